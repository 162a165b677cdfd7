/*
 * Pins the conversion between two JSON shapes for a slot result: an object with status and
 * quality, and a flat form holding one state number beside sibling keys. LegacyState reduces an
 * entry to that number, Details gathers its boxes and RepresentativeBox picks one of them;
 * LegacyResult's expected output shows the three results side by side for a whole message. Slot
 * goes the other way, from a state number to the object. The cases share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "rules/RuleEngine.h"

using namespace result_dispatcher;
using nlohmann::json;

TEST(FernoVask, LegacyState) {
  struct Case {
    json entry;
    int state;
  };
  // Quality refines the state only when status is 1, and only as an integer: 4, 2 and 3 give 2, 3
  // and 4, while 5 or 2.0 leaves 1. An entry with no integer or boolean to read gives -2.
  const std::vector<Case> cases = {
      {{{"status", 1}}, 1},
      {{{"status", 1}, {"quality", 4}}, 2},
      {{{"status", 1}, {"quality", 2}}, 3},
      {{{"status", 1}, {"quality", 3}}, 4},
      {{{"status", 1}, {"quality", 5}}, 1},
      {{{"status", 1}, {"quality", 2.0}}, 1},
      {{{"status", 0}, {"quality", 2}}, 0},
      {{{"status", -1}}, -1},
      {{{"status", 1.0}}, -2},
      {{{"quality", 2}}, -2},
      {3.5, -2},
      {true, 1},
      {false, 0},
      {7, 7},
      {nullptr, -2},
      {"1", -2},
      {json::array({1}), -2},
  };
  for (const auto& c : cases) EXPECT_EQ(fernovask::LegacyState(c.entry), c.state) << c.entry.dump();
}

TEST(FernoVask, ValidBoxAndRepresentative) {
  EXPECT_TRUE(fernovask::ValidBox({0, 0, 0, 1, 1, 1}));
  EXPECT_FALSE(fernovask::ValidBox({0, 0, 0, 1, 1}));
  EXPECT_FALSE(fernovask::ValidBox({0, 0, 0, 1, 0, 1}));
  EXPECT_FALSE(fernovask::ValidBox({0, "x", 0, 1, 1, 1}));
  // Only the first six elements are checked, so trailing extras of any type are accepted.
  EXPECT_TRUE(fernovask::ValidBox({0, 0, 0, 1, 1, 1, "extra"}));
  EXPECT_FALSE(fernovask::ValidBox({0, 0, std::numeric_limits<double>::infinity(), 1, 1, 1}));
  EXPECT_FALSE(fernovask::ValidBox(json::object()));

  // Both volumes are 8 (2*2*2 and 1*1*8), so this fixes the tie: the earlier box wins.
  EXPECT_EQ(fernovask::RepresentativeBox({{0, 0, 0, 2, 2, 2}, {0, 0, 0, 1, 1, 8}}), json({0, 0, 0, 2, 2, 2}));
  EXPECT_EQ(fernovask::RepresentativeBox({{0, 0, 0, 1, 1, 1}, "s", 5}), json({0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(fernovask::RepresentativeBox({{0, 0, 0, 1, 1, 1}, {9, 9, 9, 1, 1, 2}}), json({9, 9, 9, 1, 1, 2}));
  EXPECT_TRUE(fernovask::RepresentativeBox(json::array()).is_null());
  EXPECT_TRUE(fernovask::RepresentativeBox(5).is_null());
  // An object's values are candidates too; volume 1.5 beats 1.
  EXPECT_EQ(fernovask::RepresentativeBox({{"b", {0, 0, 0, 1, 1, 1}}, {"a", {0, 0, 0, 1, 1, 1.5}}}),
            json({0, 0, 0, 1, 1, 1.5}));
}

TEST(FernoVask, Details) {
  const json box = {0, 0, 0, 1, 1, 1};
  EXPECT_EQ(fernovask::Details({{"A1", 1}, {"A1__detailed_info", box}}, "A1"), json::array({box}));
  EXPECT_EQ(fernovask::Details({{"A1", 1}, {"A1__detail__info", box}}, "A1"), json::array({box}));
  // The sibling key counts only when the slot's own key is present.
  EXPECT_EQ(fernovask::Details({{"A1__detailed_info", box}}, "A1"), json::array());
  EXPECT_EQ(fernovask::Details({{"A1", {{"status", 1}, {"detail__info", json::array()}}}}, "A1"), json::array());
  EXPECT_EQ(fernovask::Details({{"A1", {{"status", 1}, {"detail__info", {box}}}}}, "A1"), json::array({box}));
  EXPECT_EQ(fernovask::Details(json::array(), "A1"), json::array());
}

TEST(FernoVask, LegacyResult) {
  const json in = {
      {"ret_code", 0},
      {"error_str", ""},
      {"A1",
       {{"status", 1}, {"quality", 3}, {"coverage_percent", 80.5}, {"detail__info", {{0, 0, 0, 100, 200, 300}}}}}};
  const json out = fernovask::LegacyResult(in);
  // Comparing the dump also fixes number types, since json equality treats 4 and 4.0 as equal.
  // Quality 3 becomes state 4, and the box list collapses to a single box.
  EXPECT_EQ(out.dump(),
            R"({"A1":4,"A1__detailed_info":[0,0,0,100,200,300],"A1__occupancy":80.5,"error_str":"","ret_code":0})");
  EXPECT_EQ(fernovask::LegacyResult({{"A1", true}}), json({{"A1", true}}));
  EXPECT_EQ(fernovask::LegacyResult({{"A1", {{"quality", 2}}}}), json({{"A1", {{"quality", 2}}}}));
  // An occupancy already in the input wins: 90 stays and 70 is not copied over it.
  EXPECT_EQ(fernovask::LegacyResult({{"A1", {{"status", 1}, {"coverage_percent", 70}}}, {"A1__occupancy", 90}}),
            json({{"A1", 1}, {"A1__occupancy", 90}}));
  EXPECT_EQ(fernovask::LegacyResult("text"), json("text"));
  // the input stays untouched
  EXPECT_TRUE(in["A1"].is_object());
}

TEST(FernoVask, SlotAndIsSlot) {
  EXPECT_EQ(
      fernovask::Slot(0, nullptr, -1).dump(),
      R"({"count":0,"coverage_percent":null,"detail__info":[],"is_target":-1,"quality":0,"semantic":[],"status":0,"type":null})");
  json s = fernovask::Slot(3, 55, 1);
  EXPECT_TRUE(s["count"].is_null());
  EXPECT_EQ(s["status"], 1);
  EXPECT_EQ(s["quality"], 2);
  EXPECT_EQ(s["coverage_percent"], 55);
  EXPECT_EQ(s["type"], 1);
  s = fernovask::Slot(-2, nullptr, 5);
  EXPECT_EQ(s["status"], -2);
  EXPECT_EQ(s["quality"], 0);
  EXPECT_TRUE(s["type"].is_null());
  // Inverse of the LegacyState mapping: state 4 came from quality 3, and state 2 from quality 4.
  EXPECT_EQ(fernovask::Slot(4, nullptr, 0)["quality"], 3);
  EXPECT_EQ(fernovask::Slot(2, nullptr, 2)["quality"], 4);

  // Derived sibling keys and ret_code must not pass as slots, even with integer values.
  EXPECT_FALSE(fernovask::IsSlot("A1__occupancy", 1));
  EXPECT_FALSE(fernovask::IsSlot("A1", 2.0));
  EXPECT_TRUE(fernovask::IsSlot("A1", {{"status", 0}}));
  EXPECT_FALSE(fernovask::IsSlot("", true));
  EXPECT_TRUE(fernovask::IsSlot("A1", false));
  EXPECT_FALSE(fernovask::IsSlot("ret_code", 0));
  EXPECT_FALSE(fernovask::IsSlot("A1", {{"status", "1"}}));
}
