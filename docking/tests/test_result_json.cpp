// Frame results: how runs fill them, their JSON document and reading it back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "qh_object.h"
#include "quorl_harbent/QuorlHarbentResult.h"

using namespace algPlatform_QH;
using json = nlohmann::json;

namespace {

// Gives null for a null pointer or a result of another type, so callers assert before using it
// where that is in doubt.
std::shared_ptr<QuorlHarbentResult> asResult(const std::shared_ptr<algPlatform::VirtualResult>& r) {
  return std::dynamic_pointer_cast<QuorlHarbentResult>(r);
}

// Builds a pose that passes as valid, with yaw in degrees. The three legs are 300 apart around x,
// so x = 100 puts them at -200, 100 and 400, with widths 100, 101 and 102.
PalletPose validPose(float x, float yaw) {
  PalletPose p;
  p.code = 0;
  p.x = x;
  p.y = 150;
  p.z = 2000;
  p.yaw = yaw;
  p.leg_count = 3;
  for (int i = 0; i < 3; ++i) {
    p.leg_centers[i] = {x + 300.0f * (i - 1), 150, 2000};
    p.leg_widths[i] = 100.0f + i;
  }
  p.cargo_points = 120;
  // These fields have to agree with each other. RejectionTable shows the reader refusing a valid
  // height with beam_valid false, with a single reference point, or with measured_points as the
  // source of an upper_edge.
  p.crossbeam.beam_valid = true;
  p.crossbeam.height_valid = true;
  p.crossbeam.height_source = "measured_edges";
  p.crossbeam.height_reference = "upper_edge";
  p.crossbeam.reference_points = {Point3f{-400, 100, 2000}, Point3f{400, 101, 2001}};
  return p;
}

// A four-pallet AI result with every field set.
QuorlHarbentResult fourPallets() {
  QuorlHarbentResult r;
  r.valid = true;
  r.ret_code = 0;
  r.error_str = "";
  // The two flags are followed by estimated_y_mm and used_y_mm. Both numbers are exact in binary,
  // so they can be compared for equality after a round trip.
  r.ground_estimation = {true, true, 812.5f, 800.0f};
  for (int i = 0; i < 4; ++i) {
    PalletInstanceResult e;
    // Ids run from 10 to 13, so an id mistaken for a list position would show up.
    e.instance_id = 10 + i;
    e.pallet_type = i == 2 ? "托盘" : "pallet";
    e.class_index = i;
    // Gives about 0.5, 0.6, 0.7 and 0.8. The first rounds to exactly 0.5 as a float, which the
    // Python test relies on.
    e.model_score = 0.1f * (i + 5);
    // Entry 1 fails but still gets a full pose below, which lets the round trip show that a failed
    // entry's pose is not carried over.
    e.code = i == 1 ? -1307 : 0;
    e.pose_level = i == 3 ? "legacy_p3d" : "p3d_mask";
    e.beam_valid = true;
    e.detection_box = {i, 2 * i, 100 + i, 50 + i};
    e.width_mm = 1200.5f;
    e.height_mm = 140.25f;
    e.pose = validPose(100.0f * i, 2.0f);
    // Unlike the yaw of PalletPose, the angle at index 3 is in radians; the JSON document gives it
    // in degrees.
    e.forklift_pose = {-2000, 100, -150, 0.05f, 0.01f, -0.02f};
    e.is_onload = i % 2 == 0;
    r.pallets.push_back(e);
  }
  return r;
}

// Runs the script with the input as its standard input and returns what it prints, final newline
// included. The script is wrapped in single quotes for the shell, so it must contain none itself.
std::string runPython(const std::string& script, const std::string& input) {
  // mkstemp replaces the X characters in place, so this has to be a writable array; afterwards it
  // holds the file name used in the command.
  char tmpl[] = "pyinXXXXXX";
  const int fd = mkstemp(tmpl);
  FILE* f = fdopen(fd, "w");
  fwrite(input.data(), 1, input.size(), f);
  // Flushes the text and closes the descriptor too, and has to come before Python starts reading.
  fclose(f);
  std::string cmd = "python3 -c '" + script + "' < " + tmpl;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(ResultBuild, FreshObjectAndInvalidSelector) {
  auto obj = qhtest::makeObject();
  // A result can be asked for before any run; it then reports an incomplete detection rather than
  // null.
  auto r = asResult(obj->getResultInternal());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->valid);
  EXPECT_EQ(r->ret_code, -100);
  EXPECT_EQ(r->error_str, "PALLET_DETECTION_INCOMPLETE");
  EXPECT_TRUE(r->pallets.empty());
  EXPECT_EQ(obj->lastResult, nullptr);  // built, not stored

  // No algorithm has been selected, so run returns 3. It still stores a result, whose frame code
  // and pose code are both -100.
  EXPECT_EQ(obj->run(), 3);
  r = asResult(obj->lastResult);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret_code, -100);
  EXPECT_EQ(r->pose.code, -100);
  EXPECT_EQ(r->pose.leg_count, 0);
  EXPECT_NE(
      qhtest::readText("log/QuorlHarbent.log").find("QuorlHarbent pipeline configuration is invalid: alg_type=-1"),
      std::string::npos);
}

// The caller's cloud is its own: changing it leaves the pipeline's alone.
TEST(ResultBuild, ResultCloudIsACopy) {
  auto obj = qhtest::makeObject();
  // Before the first run the caller gets an empty cloud, not a null pointer.
  ASSERT_TRUE(obj->getResultPointCloud());
  EXPECT_TRUE(obj->getResultPointCloud()->empty()) << "no result yet";
  EXPECT_EQ(obj->run(), 3);
  ASSERT_TRUE(obj->resultCloud);
  // The failed run leaves an allocated but unfilled cloud, so the test adds one point of its own
  // to have something to copy.
  obj->resultCloud->push_back(pcl::PointXYZRGB(1, 2, 3, 10, 20, 30));
  auto first = obj->getResultPointCloud();
  ASSERT_EQ(1u, first->size());
  EXPECT_NE(obj->resultCloud, first);
  (*first)[0].x = 99;
  // Changes the size as well as a coordinate, so sharing either the cloud or its points would show
  // in the checks below.
  first->push_back(pcl::PointXYZRGB(4, 5, 6, 0, 0, 0));
  const auto again = obj->getResultPointCloud();
  ASSERT_EQ(1u, again->size());
  EXPECT_EQ(1.0f, (*again)[0].x);
  EXPECT_EQ(1.0f, (*obj->resultCloud)[0].x);
}

TEST(ResultBuild, P3dEntriesYawLimitAndLevels) {
  auto obj = qhtest::makeObject();
  // The inputs are set by hand and buildResult is called directly, so no detection has to run.
  obj->alg_type = 1;
  obj->frameCode = 0;
  // A yaw of 0.3 rad (17.2 degrees) is beyond the limit.
  obj->currentPose = validPose(0, 0.3f * 57.29578f);
  obj->groundEstimation = {true, true, 700.0f, 690.0f};
  auto r = asResult(obj->buildResult());
  ASSERT_EQ(r->pallets.size(), 1u);
  // With the only entry rejected for its angle, the frame takes over -23 although frameCode was 0,
  // and the forklift pose is reset.
  EXPECT_EQ(r->pallets[0].code, -23);
  EXPECT_EQ(r->pallets[0].pose.code, -23);
  EXPECT_EQ(r->pallets[0].forklift_pose, ForkliftPose{});
  EXPECT_FALSE(r->valid);
  EXPECT_EQ(r->ret_code, -23);
  EXPECT_EQ(r->error_str, "ANGLE_EXCEEDED");
  // The estimate is kept for information, but an invalid frame has no used value. The reader
  // enforces the same rule: RejectionTable contains a used_y_mm in a frame with valid false.
  EXPECT_TRUE(r->ground_estimation.estimated_y_mm.has_value());
  EXPECT_FALSE(r->ground_estimation.used_y_mm.has_value());
  const json doc = json::parse(*r->toJson());
  // A rejected pose is written as null, so a reader cannot mistake it for a position at zero.
  EXPECT_TRUE(doc["pallets"][0]["camera_pose"].is_null());
  EXPECT_TRUE(doc["pallets"][0]["forklift_pose"].is_null());
  EXPECT_TRUE(doc["ground_estimation"]["used_y_mm"].is_null());
  EXPECT_EQ(doc["ground_estimation"]["estimated_y_mm"], 700.0);

  // Multi-level: six valid levels give four entries, the last one reported.
  obj->multiLevel = 1;
  obj->levelPoses.clear();
  // The levels have x = 0, 10, 20, 30, 40 and 50; the first four are kept. The current pose gets
  // 77, which no level has, so the reported x tells where it came from.
  for (int i = 0; i < 6; ++i) obj->levelPoses.push_back(validPose(10.0f * i, 1.0f));
  obj->currentPose = validPose(77, 1.0f);
  r = asResult(obj->buildResult());
  ASSERT_EQ(r->pallets.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r->pallets[i].instance_id, i);
    EXPECT_EQ(r->pallets[i].pose_level, "legacy_p3d");
    EXPECT_TRUE(r->pallets[i].is_onload);
  }
  EXPECT_TRUE(r->valid);
  EXPECT_EQ(r->pose.x, 77.0f);  // within 15 degrees: the current pose stays

  // Current pose beyond the limit: the last valid entry is reported instead.
  obj->currentPose = validPose(77, 40.0f);
  // At 40 degrees the current pose is replaced by entry 3, so x is 10 * 3 = 30. A value of 50
  // would mean the dropped sixth level had been used.
  r = asResult(obj->buildResult());
  EXPECT_EQ(r->pose.x, 30.0f);
}

TEST(ResultBuild, AiReportsTheFirstValidEntry) {
  auto obj = qhtest::makeObject();
  obj->alg_type = 0;
  obj->frameCode = 0;
  // Entry 1 carries an error, yet the frame stays usable because entry 0 is valid; the frame takes
  // its pose and load flag from there.
  obj->aiResults = fourPallets().pallets;
  auto r = asResult(obj->buildResult());
  EXPECT_EQ(r->pallets.size(), 4u);
  EXPECT_EQ(r->pose.x, 0.0f);
  EXPECT_TRUE(r->is_onload);
  // A failed frame keeps its entries for inspection, but the reported pose carries the frame code
  // and the forklift pose is back to its default.
  obj->frameCode = -1002;
  r = asResult(obj->buildResult());
  EXPECT_EQ(r->pallets.size(), 4u);
  EXPECT_EQ(r->pose.code, -1002);
  EXPECT_EQ(r->forklift_pose, ForkliftPose{});
}

TEST(ResultJson, RoundTripKeepsEveryEntry) {
  QuorlHarbentResult a = fourPallets();
  const std::string text = *a.toJson();
  QuorlHarbentResult b;
  // fromJson returns 0 when it accepts the document and 1 when it refuses it.
  ASSERT_EQ(b.fromJson(text), 0) << text;
  EXPECT_EQ(b.valid, a.valid);
  EXPECT_EQ(b.ret_code, a.ret_code);
  EXPECT_EQ(b.ground_estimation.estimated_y_mm, a.ground_estimation.estimated_y_mm);
  EXPECT_EQ(b.ground_estimation.used_y_mm, a.ground_estimation.used_y_mm);
  ASSERT_EQ(b.pallets.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const auto &x = a.pallets[i], &y = b.pallets[i];
    EXPECT_EQ(y.instance_id, x.instance_id);
    EXPECT_EQ(y.pallet_type, x.pallet_type);
    EXPECT_EQ(y.class_index, x.class_index);
    // Exact equality holds because a float widened to double for the document converts back to the
    // same float.
    EXPECT_EQ(y.model_score, x.model_score);
    EXPECT_EQ(y.code, x.code);
    EXPECT_EQ(y.pose_level, x.pose_level);
    EXPECT_EQ(y.detection_box.width, x.detection_box.width);
    EXPECT_EQ(y.width_mm, x.width_mm);
    EXPECT_EQ(y.height_mm, x.height_mm);
    // Applies to entry 1. Its camera_pose is null in the document, so only the code comes back and
    // the leg count is 0 instead of the original 3.
    if (x.code != 0) {
      EXPECT_EQ(y.pose.code, x.code);
      EXPECT_EQ(y.pose.leg_count, 0);
      continue;
    }
    EXPECT_EQ(y.pose.x, x.pose.x);
    EXPECT_EQ(y.pose.yaw, x.pose.yaw);
    EXPECT_EQ(y.pose.leg_count, x.pose.leg_count);
    EXPECT_EQ(y.pose.leg_widths, x.pose.leg_widths);
    EXPECT_EQ(y.pose.leg_centers[2].x, x.pose.leg_centers[2].x);
    EXPECT_EQ(y.pose.cargo_points, x.pose.cargo_points);
    EXPECT_EQ(y.is_onload, x.is_onload);
    // A tolerance is needed here: the angles are turned from radians into degrees for the document
    // and back again, which can change the last bits.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(y.forklift_pose[k], x.forklift_pose[k], 1e-6f);
    // Only entry 3 has this level, so the crossbeam details are compared for that one alone.
    if (x.pose_level == "legacy_p3d") {
      EXPECT_TRUE(y.pose.crossbeam.height_valid);
      EXPECT_EQ(y.pose.crossbeam.height_reference, "upper_edge");
      EXPECT_EQ(y.pose.crossbeam.reference_points[1].y, 101.0f);
    }
  }
  // The frame pose is filled from the entries when reading; the first valid one has x = 0.
  EXPECT_EQ(b.pose.x, 0.0f);
}

TEST(ResultJson, KeyOrderAndWideningAsPythonReadsThem) {
  QuorlHarbentResult a = fourPallets();
  // Python dictionaries keep the order of the text, while nlohmann::json sorts its keys and would
  // hide a change of order. The script uses double quotes because runPython wraps it in single
  // ones.
  const std::string out = runPython(
      "import json,sys\n"
      "d=json.load(sys.stdin)\n"
      "print(list(d.keys()))\n"
      "print(list(d[\"pallets\"][3].keys()))\n"
      "print(repr(d[\"pallets\"][0][\"model_score\"]))\n"
      "print(d[\"pallets\"][2][\"pallet_type\"])\n",
      *a.toJson());
  EXPECT_EQ(out,
            "['schema', 'valid', 'ret_code', 'error_str', 'units', 'ground_estimation', 'count', 'pallets']\n"
            "['instance_id', 'pallet_type', 'class_index', 'model_score', 'ret_code', 'error_str', 'pose_level', "
            "'beam_valid', 'detection_box', 'validation', 'camera_pose', 'forklift_pose', 'pallet', 'crossbeam']\n"
            "0.5\n"
            "托盘\n");
  QuorlHarbentResult tenth;
  PalletInstanceResult e;
  // Shows the widening: 0.1f is not exactly 0.1, and as a double it prints as 0.10000000149011612.
  e.model_score = 0.1f;
  tenth.pallets.push_back(e);
  EXPECT_NE(tenth.toJson()->find("0.10000000149011612"), std::string::npos);
  QuorlHarbentResult nan;
  // JSON has no NaN, so the value has to be written as null even though the flags call the
  // estimate valid.
  nan.ground_estimation = {true, true, NAN, std::nullopt};
  EXPECT_TRUE(json::parse(*nan.toJson())["ground_estimation"]["estimated_y_mm"].is_null());
}

TEST(ResultJson, RejectionTable) {
  const std::string good = *fourPallets().toJson();
  // The rows go from wrong top-level shapes and types to contradictions inside a block. Booleans
  // and numbers do not stand in for each other, an estimate needs valid to be true, and 1e39 is
  // refused because it exceeds the float range of about 3.4e38. The crossbeam rows each depart
  // from the form validPose builds, down to a reference point without z.
  const char* rejected[] = {
      "",
      "[]",
      "{\"pallets\": {}}",
      "{\"valid\": 1}",
      "{\"ret_code\": true}",
      "{\"ret_code\": \"0\"}",
      R"({"ground_estimation": {"enabled": true, "valid": false, "estimated_y_mm": 12, "used_y_mm": null}})",
      R"({"ground_estimation": {"enabled": false, "valid": false, "estimated_y_mm": null}})",
      R"({"ground_estimation": {"enabled": true, "valid": true, "estimated_y_mm": "1", "used_y_mm": null}})",
      R"({"ground_estimation": {"enabled": true, "valid": true, "estimated_y_mm": 1e39, "used_y_mm": null}})",
      R"({"valid": false, "ret_code": 0, "ground_estimation": {"enabled": true, "valid": true, "estimated_y_mm": 1, "used_y_mm": 2}})",
      R"({"pallets": [1]})",
      R"({"pallets": [{"model_score": "x"}]})",
      R"({"pallets": [{"beam_valid": 1}]})",
      R"({"pallets": [{"camera_pose": {}, "crossbeam": {"height_valid": true, "height_source": "measured_points", "height_reference": "upper_edge", "reference_points": [{"x":0,"y":0,"z":0},{"x":0,"y":0,"z":0}]}, "beam_valid": true}]})",
      R"({"pallets": [{"camera_pose": {}, "crossbeam": {"height_valid": true, "height_source": "measured_edges", "height_reference": "upper_edge", "reference_points": [{"x":0,"y":0,"z":0}]}, "beam_valid": true}]})",
      R"({"pallets": [{"camera_pose": {}, "crossbeam": {"height_valid": true, "height_source": "measured_edges", "height_reference": "upper_edge", "reference_points": [{"x":0,"y":0,"z":0},{"x":0,"y":0,"z":0}]}, "beam_valid": false}]})",
      R"({"pallets": [{"camera_pose": {}, "crossbeam": {"height_valid": true, "height_source": "measured_edges", "height_reference": "upper_edge", "reference_points": [{"x":0,"y":0},{"x":0,"y":0,"z":0}]}, "beam_valid": true}]})",
      R"({"pallets": [{"camera_pose": {}, "crossbeam": {"height_valid": false}}]})",
  };
  for (const char* doc : rejected) {
    QuorlHarbentResult r;
    // Starts from a filled result, so the check below proves that a refused document also clears
    // what was there before.
    r.ground_estimation = {true, true, 1.0f, 1.0f};
    EXPECT_EQ(r.fromJson(doc), 1) << doc;
    EXPECT_FALSE(r.ground_estimation.enabled) << doc;
  }
  QuorlHarbentResult ok;
  // The full document must still pass; otherwise a reader that refused everything would satisfy
  // the table.
  EXPECT_EQ(ok.fromJson(good), 0);
}

TEST(ResultJson, OlderSinglePalletDocuments) {
  QuorlHarbentResult r;
  // Without a pallets array, the top-level pose and pallet blocks become a single entry marked
  // legacy_single. Fields may be missing, such as y and z of the leg centre.
  ASSERT_EQ(r.fromJson(R"({"valid": true, "ret_code": 0,
      "camera_pose": {"x": 5, "y": 6, "z": 1500, "yaw": 2},
      "forklift_pose": {"x": -1500, "yaw": 90},
      "pallet": {"leg_count": 7, "leg_centers": [{"x": 1}], "leg_widths": [90, 91], "is_onload": true}})"),
            0);
  ASSERT_EQ(r.pallets.size(), 1u);
  EXPECT_EQ(r.pallets[0].pose_level, "legacy_single");
  EXPECT_EQ(r.pallets[0].pose.x, 5.0f);
  // The document claims 7 legs, and the count is cut to 4.
  EXPECT_EQ(r.pallets[0].pose.leg_count, 4);
  EXPECT_EQ(r.pallets[0].pose.leg_centers[0].x, 1.0f);
  EXPECT_EQ(r.pallets[0].pose.leg_widths[1], 91.0f);
  EXPECT_TRUE(r.pallets[0].is_onload);
  // The yaw of 90 degrees arrives at index 3 as pi/2 radians.
  EXPECT_NEAR(r.pallets[0].forklift_pose[3], M_PI / 2, 1e-6);
  EXPECT_EQ(r.error_str, "");

  QuorlHarbentResult inv;
  // An empty pallets array counts as present, so no legacy entry is made. The missing error text
  // is derived from the code, which also goes into the frame pose.
  ASSERT_EQ(inv.fromJson(R"({"ret_code": -4, "pallets": []})"), 0);
  EXPECT_TRUE(inv.pallets.empty());
  EXPECT_EQ(inv.error_str, "PALLET_NO_GROUND");
  EXPECT_EQ(inv.pose.code, -4);

  QuorlHarbentResult named;
  // class_name is accepted in place of pallet_type, and the fractional id 3.9 is truncated to 3,
  // not rounded to 4.
  ASSERT_EQ(named.fromJson(R"({"valid": true, "ret_code": 0, "pallets": [{"class_name": "box", "instance_id": 3.9,
      "camera_pose": {"x": 1}}]})"),
            0);
  EXPECT_EQ(named.pallets[0].pallet_type, "box");
  EXPECT_EQ(named.pallets[0].instance_id, 3u);
  EXPECT_EQ(named.pose.x, 1.0f);
}
