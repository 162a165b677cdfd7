// Filter JSON texts: the filter list clean-up and the numeric filter values,
// checked against plain nlohmann parses of the results.
#include <nlohmann/json.hpp>

#include "cam_test_util.h"
#include "filter_string.h"
#include "json_key.h"

namespace {

using nlohmann::json;
using ZTAPI::GetFilterJsonValue;
using ZTAPI::OperateFilterStringValue;
using ZTAPI::SetFilterJsonValue;

// The sample mixes what the clean-up drops and keeps: "global" has no is_enable and goes, "median"
// has one and stays, and the foreign key det_area goes too.
const char* kSample =
    R"({"filter_func":[{"func_name":"global"},{"func_name":"median","is_enable":true}],"det_area":[1]})";

// Returns a copy of the first filter with that name, or JSON null if there is none. The document
// must have the "filter_func" key, because operator[] on a const json may not be used with a
// missing key.
json filterNamed(const json& doc, const std::string& name) {
  for (const auto& f : doc["filter_func"])
    if (f.value("func_name", "") == name) return f;
  return nullptr;
}

TEST(FilterString, CleansTheListWithoutDefaults) {
  std::string text = kSample, second = "untouched";
  ASSERT_EQ(0, OperateFilterStringValue(text, "filter_func", second, false, false));
  EXPECT_EQ(json::parse(R"({"filter_func":[{"func_name":"median","is_enable":true}]})"), json::parse(text));
  // Parsing hides spacing and key order, so the exact text is compared as well.
  EXPECT_EQ(R"({"filter_func":[{"func_name":"median","is_enable":true}]})", text) << "compact, keys sorted";
  // With the fourth argument false the second text is not written; the next test passes true and
  // gets a document in it.
  EXPECT_EQ("untouched", second);
}

TEST(FilterString, AddsStandardFiltersOnce) {
  std::string text = kSample, second;
  ASSERT_EQ(0, OperateFilterStringValue(text, "filter_func", second, true, true));
  json doc = json::parse(text);
  EXPECT_EQ(1000, doc["motion_blur_tolerance"]);
  EXPECT_FALSE(doc.contains("det_area"));
  // The seven are the standard filters. The sample's own median takes the place of the standard
  // one, and "global" is gone.
  ASSERT_EQ(7u, doc["filter_func"].size()) << "no second median";
  // The existing entry keeps its is_enable of true and gains just the missing func_param, so
  // defaults fill gaps and do not overwrite.
  EXPECT_EQ(json::parse(R"({"func_name":"median","is_enable":true,"func_param":{"r":2}})"), filterNamed(doc, "median"));
  const char* names[] = {"median", "floodfill", "rmFlyPix", "bilateral", "kalman", "overexposurefilter", "L1Smooth"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(names[i], doc["filter_func"][i]["func_name"]);
  EXPECT_EQ(false, filterNamed(doc, "kalman")["is_enable"]);
  EXPECT_TRUE(filterNamed(doc, "L1Smooth")["func_param"].is_null());
  EXPECT_DOUBLE_EQ(0.02, filterNamed(doc, "floodfill")["func_param"]["distance_k"].get<double>());
  // The number kind needs its own check, because nlohmann treats 1800 and 1800.0 as equal.
  EXPECT_TRUE(filterNamed(doc, "overexposurefilter")["func_param"]["overexposure_thr"].is_number_integer());
  json split = json::parse(second);
  // The second document gets an empty filter list, while the tolerance appears in both texts.
  EXPECT_EQ(json::array(), split["filter_func"]);
  EXPECT_EQ(1000, split["motion_blur_tolerance"]);
}

// Every default the standard list brings, with its JSON number kind.
TEST(FilterString, EveryDefaultValue) {
  std::string text = "{}", second;
  ASSERT_EQ(0, OperateFilterStringValue(text, "filter_func", second, false, true));
  json doc = json::parse(text);
  const struct {
    const char* filter;  // nullptr: a top-level key
    const char* key;
    // Values are held as double for one common comparison; the flag next to them says which JSON
    // number kind the text must have.
    double value;
    bool integer;
  } keys[] = {
      {nullptr, "motion_blur_tolerance", 1000, true},
      {"median", "r", 2, true},
      {"floodfill", "distance_k", 0.02, false},
      {"floodfill", "distance_b", 10, false},
      {"floodfill", "threshold", 20, false},
      {"rmFlyPix", "k0", 20, false},
      {"rmFlyPix", "k1", 0.04, false},
      {"rmFlyPix", "r", 2, true},
      {"bilateral", "sigma_a", 1, false},
      {"bilateral", "sigma_d", 1, false},
      {"kalman", "rest_diff", 0.01, false},
      {"overexposurefilter", "overexposure_r", 10, true},
      {"overexposurefilter", "overexposure_thr", 1800, true},
  };
  size_t params = 0;
  for (const auto& f : doc["filter_func"]) {
    EXPECT_EQ(false, f["is_enable"]) << f;
    // A null func_param adds nothing. The sum of 12 is the table's 13 rows less the top-level
    // tolerance.
    if (f["func_param"].is_object()) params += f["func_param"].size();
  }
  EXPECT_EQ(12u, params) << "no parameter beyond the table";
  EXPECT_EQ(2u, doc.size()) << "only the list and the tolerance";
  for (const auto& k : keys) {
    SCOPED_TRACE(std::string(k.filter ? k.filter : "") + "/" + k.key);
    const json v = k.filter ? filterNamed(doc, k.filter)["func_param"][k.key] : doc[k.key];
    // operator[] on a non-const json adds a null for a missing key, so an absent default fails
    // here instead of throwing in get.
    ASSERT_TRUE(v.is_number());
    EXPECT_EQ(k.integer, v.is_number_integer());
    EXPECT_DOUBLE_EQ(k.value, v.get<double>());
  }
  // The next line alone could not tell a null func_param from a missing one, since operator[]
  // yields null for both.
  EXPECT_TRUE(filterNamed(doc, "L1Smooth").contains("func_param"));
  EXPECT_TRUE(filterNamed(doc, "L1Smooth")["func_param"].is_null());
}

TEST(FilterString, EdgeCases) {
  struct Case {
    const char* text;
    const char* key;
    bool defaults;
    int result;
    // With the flag off, an empty object is refused for its missing list; with it on, the list is
    // built from the seven defaults. A null list is no error in either case, but a number, a
    // string or an array document is. An unknown key returns 0 and changes nothing.
    size_t filters;  // when 0: texts unchanged
  } cases[] = {
      {"{}", "filter_func", false, -16, 0},
      {"{}", "filter_func", true, 0, 7},
      {R"({"filter_func":null})", "filter_func", true, 0, 7},
      {R"({"filter_func":null})", "filter_func", false, 0, 0},
      {"not json", "filter_func", true, -16, 0},
      {"[1,2]", "filter_func", true, -16, 0},
      {R"({"filter_func":5})", "filter_func", true, -16, 0},
      {R"({"filter_func":"x"})", "filter_func", false, -16, 0},
      {kSample, "other_key", true, 0, 0},
  };
  for (const auto& k : cases) {
    camtest::LogCapture log;
    std::string text = k.text, second = "second";
    EXPECT_EQ(k.result, OperateFilterStringValue(text, k.key, second, true, k.defaults)) << k.text;
    if (k.result != 0) EXPECT_GE(log.Lines().size(), 1u) << "a refusal says why: " << k.text;
    // A null list is kept out of this branch because its text may change although no filter is
    // expected. Without defaults, that row is checked for its result only.
    if (k.filters == 0 && std::string(k.text) != R"({"filter_func":null})") {
      EXPECT_EQ(k.text, text);
      EXPECT_EQ("second", second);
    } else if (k.filters) {
      EXPECT_EQ(k.filters, json::parse(text)["filter_func"].size()) << k.text;
    }
  }
}

TEST(FilterJson, ReadsValuesByPlace) {
  struct Case {
    // Each key has its own place: filter_level in filter_simple, smooth_level in filter_module,
    // filter_mode at the top. The int overload cuts towards zero, so -7.9 gives -7, and limits
    // 1e30 to 2147483647. Text after the closing brace is tolerated, but strings and booleans are
    // not taken as numbers.
    const char* text;
    const char* key;
    int result;
    double float_value;
    int int_value;
  } cases[] = {
      {R"({"filter_simple":{"filter_level":0.5}})", "filter_level", 0, 0.5, 0},
      {R"({"filter_module":{"smooth_level":2}})", "smooth_level", 0, 2.0, 2},
      {R"({"filter_mode":3} trailing)", "filter_mode", 0, 3.0, 3},
      {R"({"filter_mode":"2"})", "filter_mode", -16, 0, 0},
      {R"({"filter_mode":true})", "filter_mode", -16, 0, 0},
      {R"({"filter_mode":-7.9})", "filter_mode", 0, -7.9, -7},
      {R"({"filter_mode":1e30})", "filter_mode", 0, 1e30, 2147483647},
      {R"({"x":1})", "smooth_level", -16, 0, 0},
      {R"({"filter_module":4})", "smooth_level", -16, 0, 0},
      {"", "filter_mode", -16, 0, 0},
      {"[1]", "filter_mode", -16, 0, 0},
  };
  for (const auto& k : cases) {
    std::string text = k.text, key = k.key;
    // The -1 start values show that a failed read leaves the output alone.
    float f = -1.0f;
    int i = -1;
    EXPECT_EQ(k.result, GetFilterJsonValue(text, key, f)) << k.text;
    EXPECT_EQ(k.result, GetFilterJsonValue(text, key, i)) << k.text;
    EXPECT_EQ(k.text, text);
    if (k.result == 0) {
      EXPECT_FLOAT_EQ(static_cast<float>(k.float_value), f) << k.text;
      EXPECT_EQ(k.int_value, i) << k.text;
    } else {
      EXPECT_EQ(-1.0f, f);
      EXPECT_EQ(-1, i);
    }
  }
  camtest::LogCapture log;
  // filter_module is present but is a number, so the key cannot be looked up in it; the log names
  // both the group and the key.
  std::string text = R"({"filter_module":4})", key = "smooth_level";
  int v;
  GetFilterJsonValue(text, key, v);
  EXPECT_EQ(1u, log.Count(" not exist in filter_module smooth_level"));
}

TEST(FilterJson, WritesValuesByMode) {
  struct Case {
    const char* text;
    const char* key;
    int value;
    // True adds a value just where its group, or the top-level key, is absent, and otherwise
    // returns 0 with the values kept: filter_simple stays {} and filter_mode stays 1. False writes
    // where the group or key exists and gives -16 where it does not.
    bool insert;
    int result;
    const char* expect;  // compact text after the call
  } cases[] = {
      {"{}", "noise_level", 1, true, 0, R"({"filter_module":{"noise_level":1}})"},
      {R"({"filter_simple":{}, "b":1, "a":2})", "filter_level", 5, true, 0, R"({"a":2,"b":1,"filter_simple":{}})"},
      {"{}", "time_level", 3, false, -16, "{}"},
      {R"({"filter_mode":1})", "filter_mode", 2, false, 0, R"({"filter_mode":2})"},
      {R"({"filter_mode":1})", "filter_mode", 2, true, 0, R"({"filter_mode":1})"},
      {"{}", "filter_mode", 2, false, -16, "{}"},
      {R"({"filter_module":{"noise_level":4}})", "noise_level", 1, true, 0, R"({"filter_module":{"noise_level":4}})"},
      {R"({"filter_module":3})", "noise_level", 1, true, -16, R"({"filter_module":3})"},
      {"[1]", "filter_mode", 1, true, -16, "[1]"},
      {"", "filter_mode", 1, true, -16, ""},
  };
  for (const auto& k : cases) {
    std::string text = k.text, key = k.key;
    int v = k.value;
    EXPECT_EQ(k.result, SetFilterJsonValue(text, key, v, k.insert)) << k.text;
    // A successful call rewrites the text compactly with sorted keys even when no value changes,
    // as in the "b", "a" row. A refused call leaves the text as it was.
    EXPECT_EQ(k.expect, text) << k.text;
  }
  std::string text = R"({"filter_simple":{"other":1}})", key = "filter_level";
  float f = 0.1f;
  // With insert false the group must exist, but the key inside it need not: filter_level is added
  // beside "other", which is kept.
  ASSERT_EQ(0, SetFilterJsonValue(text, key, f, false));
  // The float is widened to double before it is written, so 0.1f appears with the digits of its
  // exact float value. Reading it back gives the same double.
  EXPECT_EQ(R"({"filter_simple":{"filter_level":0.10000000149011612,"other":1}})", text);
  EXPECT_EQ(json::parse(text)["filter_simple"]["filter_level"].get<double>(), static_cast<double>(0.1f));
}

TEST(FilterJson, FindNumericValues) {
  double d = -1;
  long l = -1;
  EXPECT_TRUE(ZTAPI::findJsonValueByKey(std::string(R"({"k":2.5})"), std::string("k"), &d, false));
  EXPECT_DOUBLE_EQ(2.5, d);
  EXPECT_TRUE(ZTAPI::findJsonValueByKey(std::string(R"({"k":7})"), std::string("k"), &l, false));
  EXPECT_EQ(7, l);
  camtest::LogCapture log;
  // The last argument decides about booleans: with false, true is refused and logged, and l keeps
  // the 7 from before; with true the same text is accepted.
  EXPECT_FALSE(ZTAPI::findJsonValueByKey(std::string(R"({"k":true})"), std::string("k"), &l, false));
  EXPECT_EQ(1u, log.Count("json pasrse rec exception"));
  EXPECT_EQ(7, l);
  EXPECT_TRUE(ZTAPI::findJsonValueByKey(std::string(R"({"k":true})"), std::string("k"), &l, true));
  // The key is sought at the top level of an object; neither an array element nor a nested object
  // is searched.
  EXPECT_FALSE(ZTAPI::findJsonValueByKey(std::string(R"([{"k":1}])"), std::string("k"), &d, false));
  EXPECT_FALSE(ZTAPI::findJsonValueByKey(std::string(R"({"o":{"k":1}})"), std::string("k"), &d, false));
  EXPECT_FALSE(ZTAPI::findJsonValueByKey(std::string(""), std::string("k"), &d, false));
}

}  // namespace
