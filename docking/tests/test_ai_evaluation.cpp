// AI evaluation, instance conflicts and publication.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "ai_fixture.h"
#include "quorl_harbent/QuorlHarbentResult.h"

using namespace algPlatform_QH;
using pallet_hybrid::PalletInstanceGeometry;
using pallet_hybrid::PalletLegEvidence;
namespace ss = scene_synth;

namespace {

// An accepted detection whose box is the bounding rectangle of the mask's nonzero pixels. The
// cv::Mat copy shares its pixels with the argument, so detections built from one mask all look at
// the same data.
DetectionResult accepted(const cv::Mat& mask, size_t id = 0) {
  DetectionResult d;
  d.instance_id = id;
  d.score = 0.9f;
  d.class_name = "pallet";
  d.mask = std::make_shared<cv::Mat>(mask);
  const cv::Rect r = cv::boundingRect(mask);
  d.left = r.x;
  d.top = r.y;
  d.right = r.x + r.width;
  d.bottom = r.y + r.height;
  return d;
}

// A fitted pallet with its legs 400 mm apart in x, starting at x - 400. By default there are three
// legs, 60 below the reference in y. Widths count up from 100, so a leg that ends up in the wrong
// place shows in its width.
PalletInstanceGeometry geometry(double x, double y, double z, std::vector<double> legYs = {}, double yaw = 0) {
  PalletInstanceGeometry g;
  g.reference = {x, y, z};
  g.yaw_deg = yaw;
  if (legYs.empty()) legYs = {y + 60, y + 60, y + 60};
  for (size_t j = 0; j < legYs.size(); ++j) {
    PalletLegEvidence leg;
    leg.center = {x - 400.0 + 400.0 * static_cast<double>(j), legYs[j], z};
    leg.width = 100 + static_cast<double>(j);
    g.legs.push_back(leg);
  }
  g.beam_coverages = {90, 80};
  return g;
}

}  // namespace

// Recomputes the masked cloud pixel by pixel and compares cloud, index map, reduced mask and
// counters. The limits apply to x and z, not to y.
TEST(AIEvaluation, MaskedCloudMatchesBruteForce) {
  qhtest::AIObject o;
  o->minX = -500;
  o->maxX = 500;
  o->minZ = 1000;
  o->maxZ = 2000;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-800, 2500);
  // About a third of the mask is 0 and the rest takes values from 1 to 200, so code that expects
  // 255 for a set pixel would fail.
  cv::Mat xyz(90, 120, CV_32FC3), mask(90, 120, CV_8UC1);
  for (int r = 0; r < xyz.rows; ++r)
    for (int c = 0; c < xyz.cols; ++c) {
      xyz.at<cv::Vec3f>(r, c) = {u(rng), u(rng), std::abs(u(rng))};
      mask.at<uchar>(r, c) = static_cast<uchar>(rng() % 3 == 0 ? 0 : 1 + rng() % 200);
    }
  // Boundaries: on the limits is inside; z of 0.1 is not valid; non-finite is not valid.
  xyz.at<cv::Vec3f>(0, 0) = {-500, 0, 1000};
  xyz.at<cv::Vec3f>(0, 1) = {500, 0, 2000};
  xyz.at<cv::Vec3f>(0, 2) = {0, 0, 0.1f};
  xyz.at<cv::Vec3f>(0, 3) = {NAN, 0, 1500};
  xyz.at<cv::Vec3f>(0, 4) = {0, INFINITY, 1500};
  // The whole first row is set, so the boundary pixels above depend on their coordinates and not
  // on the random mask.
  mask.row(0).setTo(9);
  mask(cv::Rect(16, 30, 70, 20)).setTo(0);  // long empty runs
  // A first cloud of every pixel leaves its storage behind for the second.
  o->buildMaskedPalletCloud(cv::Mat(90, 120, CV_8UC1, cv::Scalar(5)), cv::Mat(90, 120, CV_32FC3, cv::Scalar(0, 0, 1500)));
  // The earlier call filled every pixel, so stale indices or mask values would show here if reused
  // storage were not reset.
  const auto in = o->buildMaskedPalletCloud(mask, xyz);
  size_t maskPixels = 0, valid = 0, n = 0;
  for (int r = 0; r < xyz.rows; ++r)
    for (int c = 0; c < xyz.cols; ++c) {
      if (!mask.at<uchar>(r, c)) {
        EXPECT_EQ(-1, in.index_map.at<int32_t>(r, c));
        EXPECT_EQ(0, in.mask.at<uchar>(r, c));
        continue;
      }
      // Counted before the validity check: mask pixels include those without depth, valid ones
      // include those outside the work area, and only the last count equals the cloud size.
      ++maskPixels;
      const auto p = xyz.at<cv::Vec3f>(r, c);
      const bool ok = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) && p[2] > 0.1f;
      valid += ok;
      const bool inside = ok && p[0] >= -500 && p[0] <= 500 && p[2] >= 1000 && p[2] <= 2000;
      if (!inside) {
        EXPECT_EQ(-1, in.index_map.at<int32_t>(r, c));
        EXPECT_EQ(0, in.mask.at<uchar>(r, c));
        continue;
      }
      // Points are numbered row by row without gaps, so the map leads from a pixel straight to its
      // point and holds -1 where there is none. ASSERT stops at the first mismatch, because all
      // later numbers would be shifted too.
      ASSERT_EQ(static_cast<int32_t>(n), in.index_map.at<int32_t>(r, c));
      // A kept pixel retains its own mask value instead of being set to 255.
      EXPECT_EQ(mask.at<uchar>(r, c), in.mask.at<uchar>(r, c));
      const auto& q = (*in.cloud)[n++];
      EXPECT_EQ(p[0], q.x);
      EXPECT_EQ(p[2], q.z);
      EXPECT_EQ(255, q.a);
    }
  EXPECT_EQ(maskPixels, in.mask_pixels);
  EXPECT_EQ(valid, in.valid_xyz);
  EXPECT_EQ(n, in.in_range);
  EXPECT_EQ(n, in.cloud->size());
  EXPECT_EQ(0, in.index_map.at<int32_t>(0, 0));
  EXPECT_EQ(1, in.index_map.at<int32_t>(0, 1));
  EXPECT_EQ(-1, in.index_map.at<int32_t>(0, 2));
  // The cloud is a flat list of kept points, no longer organized like the image; the index map is
  // the way back to pixels.
  EXPECT_EQ(n, in.cloud->width);
  EXPECT_TRUE(in.cloud->is_dense);

  struct Bad {
    cv::Mat mask, xyz;
    const char* text;
  };
  // Each case breaks one condition, and the last differs only in width, 100 against 120 columns.
  // The exact text matters because the evaluation copies it into its log line.
  for (const auto& b :
       {Bad{cv::Mat(), xyz, "masked pallet cloud requires a non-empty CV_8UC1 mask"},
        Bad{cv::Mat(90, 120, CV_32FC1), xyz, "masked pallet cloud requires a non-empty CV_8UC1 mask"},
        Bad{mask, cv::Mat(90, 120, CV_32FC1), "masked pallet cloud requires a non-empty CV_32FC3 XYZ image"},
        Bad{mask.colRange(0, 100), xyz, "mask and organized XYZ sizes must match"}}) {
    try {
      o->buildMaskedPalletCloud(b.mask, b.xyz);
      // Reached only if the call did not throw.
      ADD_FAILURE() << b.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(b.text, e.what());
    }
  }
}

TEST(AIEvaluation, PerInstanceCodes) {
  qhtest::AIObject o;
  o->minX = -980;
  o->maxX = 980;
  const auto f = ss::renderPallets(qhtest::hdScene({ss::makePallet(0, 2000, 0)}));
  // Comparing the label image with 1 gives a mask of 255 on the pallet and 0 elsewhere.
  const cv::Mat pallet = f.labels == 1;
  std::vector<DetectionResult> d;
  d.push_back(accepted(pallet, 0));
  // Same mask as the first, so only the code set below can keep it from getting a geometry.
  d.push_back(accepted(pallet, 1));
  d.back().code = PALLET_AI_MODEL_SCORE_TOO_LOW;
  d.back().mask.reset();
  d.push_back(accepted(pallet.colRange(0, 100), 2));  // another size
  cv::Mat sky = cv::Mat::zeros(f.xyz.size(), CV_8UC1);
  // 20 rows of 1280 columns are the 25600 mask pixels in the log line below.
  sky.rowRange(0, 20).setTo(255);  // no depth above the pallet
  d.push_back(accepted(sky, 3));
  o->evaluateAIDetections(f.xyz, d);
  // There is one geometry slot per detection, left empty for rejected ones, so the index of a
  // detection is also the index of its geometry.
  ASSERT_EQ(4u, o->aiGeometries.size());
  EXPECT_EQ(0, d[0].code);
  ASSERT_TRUE(o->aiGeometries[0]);
  // A code set before the evaluation is kept and not replaced by a later one.
  EXPECT_EQ(PALLET_AI_MODEL_SCORE_TOO_LOW, d[1].code);
  EXPECT_FALSE(o->aiGeometries[1]);
  EXPECT_EQ(PALLET_AI_MASK_XYZ_FUSION_FAILED, d[2].code);
  EXPECT_EQ(PALLET_AI_VALID_XYZ_TOO_FEW, d[3].code);
  EXPECT_EQ(4u, o->aiDetections.size());
  // The sink collects lines over the whole test, so the later checks search the earlier lines as
  // well.
  const auto& s = *o.sink;
  EXPECT_TRUE(
      s.has("Pallet instance 1 rejected by 2D coarse filter: score=0.900, reason=PALLET_AI_MODEL_SCORE_TOO_LOW"));
  EXPECT_TRUE(s.has("Pallet instance 2 mask-to-XYZ rejected: mask and organized XYZ sizes must match"));
  EXPECT_TRUE(s.has("Pallet mask cloud 3: mask_pixels=25600, valid_xyz=0, in_range=0, in_range_ratio=0.00%"));
  EXPECT_TRUE(s.has("Pallet instance 3 has no valid XYZ under its mask"));
  EXPECT_TRUE(s.has("AI P3D geometry 0: cloud="));
  EXPECT_TRUE(s.has("minimum_beam="));
  EXPECT_EQ("warning", s.levelOf("Pallet instance 3 has no valid XYZ"));

  // A failing fit carries its own code. (The reference is a mean of points inside the
  // work area, so -1206 is reached through isAIPointInsideWorkArea only; see WorkAreaCoverageBoundary.)
  o->aiGeometries.clear();
  // No pallet in the scene is 5 m wide, so the fit has to end with the width rejection.
  o->aiThresholds.min_pallet_width_mm = 5000;
  std::vector<DetectionResult> d3{accepted(pallet)};
  o->evaluateAIDetections(f.xyz, d3);
  EXPECT_EQ(PALLET_AI_PALLET_WIDTH_TOO_SMALL, d3[0].code);
  EXPECT_TRUE(s.has("Pallet geometry 0 rejected: Mask cloud width below minimum (PALLET_AI_PALLET_WIDTH_TOO_SMALL)"));

  // A fit that throws something else than a rejection: heights beyond the integer range.
  o->aiThresholds.min_pallet_width_mm = 500;
  o->aiGeometries.clear();
  // The points span 1170 mm in x, enough for the 500 mm minimum restored above, so the fit gets
  // past the width. Their y of about 1e10 is beyond a 32-bit integer, whose maximum is about
  // 2.1e9. Floats of that size are 1024 apart, so the step of 2048 still yields two distinct
  // heights.
  cv::Mat far(20, 40, CV_32FC3);
  for (int r = 0; r < far.rows; ++r)
    for (int c = 0; c < far.cols; ++c)
      far.at<cv::Vec3f>(r, c) = {-600.0f + 30.0f * c, 1e10f + 2048.0f * (r % 2), 2000.0f};
  std::vector<DetectionResult> d4{accepted(cv::Mat(20, 40, CV_8UC1, cv::Scalar(1)))};
  o->evaluateAIDetections(far, d4);
  // Any such exception becomes a code on its detection and does not leave the evaluation.
  EXPECT_EQ(PALLET_AI_GEOMETRY_INTERNAL_ERROR, d4[0].code);
  EXPECT_TRUE(
      s.has("Pallet geometry 0 failed unexpectedly: Slice position exceeds supported integer range "
            "(PALLET_AI_GEOMETRY_INTERNAL_ERROR)"));

  // An empty frame: nothing logged, nothing kept.
  o->aiGeometries.clear();
  const size_t lines = s.lines.size();
  std::vector<DetectionResult> none;
  o->evaluateAIDetections(f.xyz, none);
  EXPECT_TRUE(o->aiGeometries.empty());
  // The list from the previous call must be gone, or an empty frame would keep showing old
  // detections.
  EXPECT_TRUE(o->aiDetections.empty());
  EXPECT_EQ(lines, s.lines.size());
}

// The share of valid points inside the work area has to reach 50 %. With 100 pixels, 50 inside is
// just enough and 49 is not.
TEST(AIEvaluation, WorkAreaCoverageBoundary) {
  qhtest::AIObject o;
  o->minX = -1000;
  o->maxX = 1000;
  for (int inside : {50, 49}) {
    cv::Mat xyz(10, 10, CV_32FC3, cv::Scalar(5000, 0, 1500));  // outside in x
    // Fills row by row: k = 49 is row 4, column 9.
    for (int k = 0; k < inside; ++k) xyz.at<cv::Vec3f>(k / 10, k % 10) = {0, 0, 1500};
    std::vector<DetectionResult> d{accepted(cv::Mat(10, 10, CV_8UC1, cv::Scalar(1)))};
    o->aiGeometries.clear();
    o->evaluateAIDetections(xyz, d);
    if (inside == 50) {
      EXPECT_EQ(PALLET_AI_FILTERED_CLOUD_TOO_SMALL, d[0].code);  // passes coverage, then too few points
    } else {
      EXPECT_EQ(PALLET_AI_WORK_AREA_COVERAGE_TOO_LOW, d[0].code);
      EXPECT_TRUE(o.sink->has("Pallet instance 0 rejected by work-area coverage: 49.00% < 50.00%"));
    }
  }
  // The limit itself is inside and y is ignored, however large. A NaN coordinate is never inside.
  EXPECT_TRUE(o->isAIPointInsideWorkArea({1000, 99999, 4000}));
  EXPECT_FALSE(o->isAIPointInsideWorkArea({1001, 0, 1000}));
  EXPECT_FALSE(o->isAIPointInsideWorkArea({0, 0, NAN}));
}

// Two instances conflict when they are at most 200 mm apart in the ground plane and either their
// reference heights or their leg layers differ by less than 50 mm. Both are then rejected, since
// nothing tells which one is right.
TEST(AIConflicts, PairsAtOnePlaceAreRejectedTogether) {
  struct Row {
    const char* name;
    std::vector<PalletInstanceGeometry> geos;
    std::vector<int32_t> codes;
    size_t lines;
    const char* text;
  };
  // Moves a pallet along z only, so the distance is seen to cover z as well as x.
  const auto far = [](double dz) { return geometry(0, 500, 2000 + dz); };
  // The rows vary one condition at a time. Differences of 50 and 50 do not conflict, while a
  // reference difference of 49 does even with the leg layers 50 apart. In the chain the neighbours
  // are 180 mm apart and the ends 360 mm, so there are two conflicting pairs, yet all three are
  // rejected.
  const std::vector<Row> rows = {
      {"150 mm, 20 mm",
       {geometry(0, 500, 2000), geometry(150, 520, 2000)},
       {-1307, -1307},
       1,
       "AI instances 0 and 1 conflict: planar_distance=150.0mm, forklift_height_delta=20.0mm, "
       "leg_layer_delta=20.0mm, reference_too_close=true, same_leg_layer=true"},
      {"300 mm", {geometry(0, 500, 2000), geometry(300, 520, 2000)}, {0, 0}, 0, ""},
      {"80 mm apart, legs 30",
       {geometry(0, 500, 2000), geometry(150, 580, 2000, {590, 590, 590})},
       {-1307, -1307},
       1,
       "forklift_height_delta=80.0mm, leg_layer_delta=30.0mm, reference_too_close=false, same_leg_layer=true"},
      {"200 mm, 50 and 50", {geometry(0, 500, 2000), geometry(200, 550, 2000)}, {0, 0}, 0, ""},
      {"200 mm, 49", {geometry(0, 500, 2000), geometry(0, 549, 2200, {610, 610, 610})}, {-1307, -1307}, 1, ""},
      {"chain", {far(0), far(180), far(360)}, {-1307, -1307, -1307}, 2, ""},
      {"single", {geometry(0, 500, 2000)}, {0}, 0, ""},
  };
  for (const auto& r : rows) {
    qhtest::AIObject o;
    std::vector<DetectionResult> d(r.geos.size());
    for (const auto& g : r.geos) o->aiGeometries.emplace_back(g);
    o->rejectAIInstanceConflicts(d);
    // In the chain the middle instance has to be compared with the third although the first pair
    // already rejected it.
    for (size_t k = 0; k < d.size(); ++k) EXPECT_EQ(r.codes[k], d[k].code) << r.name << " " << k;
    EXPECT_EQ(r.lines, o.sink->count("conflict: planar_distance")) << r.name;
    if (*r.text) EXPECT_TRUE(o.sink->has(r.text)) << r.name;
  }
  // Rejected or geometry-less instances take no part.
  qhtest::AIObject o;
  std::vector<DetectionResult> d(3);
  // This one lies 10 mm from the first and would conflict with it if its code were not looked at
  // beforehand.
  d[1].code = PALLET_NO_BARS;
  o->aiGeometries = {geometry(0, 500, 2000), geometry(10, 500, 2000), std::nullopt};
  o->rejectAIInstanceConflicts(d);
  EXPECT_EQ(0, d[0].code);
  EXPECT_EQ(PALLET_NO_BARS, d[1].code);
}

// Height is the negated y. Heights of 100, 140 and 500 have the median 140, so 189.9 is within 50
// of it and 190.1 is not. Their mean of 246.7 would turn the third case round.
TEST(AIConflicts, LegLayerIsTheMedianHeight) {
  // Legs at heights 100 and 140 give 120; with 500 added, 140. Only the layers decide here.
  for (auto [legs, other, conflict] : {std::tuple<std::vector<double>, double, bool>{{-100, -140}, -169.9, true},
                                       {{-100, -140}, -170.1, false},
                                       {{-100, -140, -500}, -189.9, true},
                                       {{-100, -140, -500}, -190.1, false}}) {
    qhtest::AIObject o;
    std::vector<DetectionResult> d(2);
    // The references are 1000 apart in y at the same x and z, so only the leg layers can cause a
    // conflict.
    o->aiGeometries = {geometry(0, 0, 2000, legs), geometry(0, 1000, 2000, std::vector<double>(legs.size(), other))};
    o->rejectAIInstanceConflicts(d);
    EXPECT_EQ(conflict ? PALLET_AI_MULTI_INSTANCE_CONFLICT : 0, d[0].code) << other;
  }
}

// Some rejections leave no entry at all, others are kept as abnormal entries. One valid pallet
// makes the frame succeed, whatever the others say; without one, a code is picked from the
// detections.
TEST(AIPublication, EntriesFrameCodeAndLabels) {
  struct Row {
    const char* name;
    std::vector<int32_t> codes;  // per detection; 0 with a geometry unless yaw given
    std::vector<double> yaws;    // geometry yaw per detection (degrees)
    int32_t frame;
    size_t entries;
    std::vector<size_t> valid;
  };
  // A yaw of 16 exceeds the limit and turns a code of 0 into ANGLE_EXCEEDED (-23). In both mixed
  // rows the more negative code becomes the frame's: -1303 over -23, and -23 over -5.
  const std::vector<Row> rows = {
      {"empty", {}, {}, PALLET_AI_NO_INSTANCE, 0, {}},
      {"only skipped", {-1101, -1205, -1206}, {0, 0, 0}, PALLET_AI_NO_INSTANCE, 0, {}},
      {"yaw 16", {0}, {16}, ANGLE_EXCEEDED, 1, {}},
      {"yaw 16 and -1303", {0, -1303}, {16, 0}, -1303, 2, {}},
      {"yaw 16 and -5", {0, -5}, {16, 0}, ANGLE_EXCEEDED, 2, {}},
      {"two valid", {-3, 0, 0}, {0, 2, -3}, 0, 3, {1, 2}},
      // The entry says -1699; the frame code looks only at the detections' own codes.
      {"code 0 without geometry", {0}, {-999}, PALLET_AI_NO_INSTANCE, 1, {}},
  };
  for (const auto& r : rows) {
    qhtest::AIObject o;
    std::vector<DetectionResult> d(r.codes.size());
    for (size_t k = 0; k < d.size(); ++k) {
      d[k].instance_id = 10 + k;
      d[k].code = r.codes[k];
      d[k].left = 100 + 300 * static_cast<int>(k);
      d[k].top = 100;
      d[k].right = d[k].left + 200;
      d[k].bottom = 300;
      d[k].score = 0.5f;
      d[k].class_name = "pallet";
      // A yaw of -999 stands for "no geometry". Detections with a code of their own get an empty
      // slot too, which keeps the slots aligned with the detections.
      if (r.codes[k] == 0 && r.yaws[k] > -900)
        o->aiGeometries.emplace_back(geometry(static_cast<double>(k) * 10, 500, 2000, {}, r.yaws[k]));
      else
        o->aiGeometries.emplace_back();
    }
    const int64_t frames = o->frameCounter;
    o->publishAIResults(d, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0)));
    EXPECT_EQ(r.frame, o->frameCode) << r.name;
    EXPECT_EQ(r.entries, o->aiResults.size()) << r.name;
    // These are indices into the published entries, not instance ids, which start at 10 here.
    EXPECT_EQ(r.valid, o->aiValidInstances) << r.name;
    EXPECT_EQ(r.valid.size(), o->levelPoses.size()) << r.name;
    // The counter advances for failed and empty frames too, and they also get an image and a
    // result.
    EXPECT_EQ(frames + 1, o->frameCounter) << r.name;
    ASSERT_TRUE(o->resultImage) << r.name;
    ASSERT_TRUE(o->lastResult) << r.name;
    EXPECT_EQ(r.frame, o->currentPose.code) << r.name;
    if (r.frame != 0) {
      EXPECT_EQ(0, o->currentPose.leg_count);
      EXPECT_TRUE(o.sink->has("AI produced no valid pallet: " + PalletErrorCodeName(r.frame) +
                              ", retained_abnormal=" + std::to_string(r.entries)))
          << r.name;
    }
  }
}

TEST(AIPublication, ValidPalletsAndTheYawLimit) {
  qhtest::AIObject o;
  std::vector<DetectionResult> d(3);
  for (size_t k = 0; k < 3; ++k) {
    d[k].instance_id = 5 + k;
    d[k].left = 100 + 400 * static_cast<int>(k);
    // The third box starts at row 700 of 720, so its label would fall below the image and has to
    // be moved up.
    d[k].top = k == 2 ? 700 : 100;
    d[k].right = d[k].left + 300;
    d[k].bottom = k == 2 ? 719 : 300;
    // 0.625, 0.75 and 0.875 are exact in binary, so the scores can be compared for equality after
    // the trip through JSON.
    d[k].score = 0.625f + 0.125f * static_cast<float>(k);
    d[k].class_name = "pallet";
  }
  auto five = geometry(0, 500, 2000, {560, 560, 560, 560, 560});
  five.width_mm = 1180.5;
  // The second yaw works out to 14.9999 degrees, just inside the limit of 15, and the third is
  // outside it.
  o->aiGeometries = {five, geometry(400, 500, 2100, {}, 15.0 * 0.2617994 / 0.2617994 - 1e-4),
                     geometry(800, 500, 2000, {}, 16)};
  const cv::Mat black(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  // The clone keeps black clean for the reference drawing further down, even if the call drew into
  // its argument.
  o->publishAIResults(d, black.clone());
  ASSERT_EQ(3u, o->aiResults.size());
  EXPECT_EQ((std::vector<size_t>{0, 1}), o->aiValidInstances);
  const auto& e0 = o->aiResults[0];
  // The id is the detection's own and not its position in the list.
  EXPECT_EQ(5u, e0.instance_id);
  EXPECT_EQ(5, e0.pose.leg_count);
  // The fourth leg has the width 100 + 3, so leg order is kept beyond three legs.
  EXPECT_EQ(103.0f, e0.pose.leg_widths[3]);
  EXPECT_EQ(1180.5f, e0.width_mm);
  EXPECT_EQ(300, e0.detection_box.width);
  EXPECT_EQ(0, o->frameCode);
  // The current pose comes from the first valid entry; the second one is at z = 2100.
  EXPECT_EQ(2000.0f, o->currentPose.z);
  EXPECT_EQ(ANGLE_EXCEEDED, o->aiResults[2].code);
  EXPECT_EQ(ANGLE_EXCEEDED, o->aiResults[2].pose.code);
  // A rejected entry carries its code but no usable forklift pose: the yaw stays 0.
  EXPECT_EQ(0.0f, o->aiResults[2].forklift_pose[3]);
  EXPECT_TRUE(o.sink->has("ret_code=-23, error=ANGLE_EXCEEDED"));
  EXPECT_TRUE(o.sink->has("AI published 3 pallet result(s), 2 valid"));
  EXPECT_TRUE(o.sink->has("AI pallet published: output=1, instance=1, model_score=0.750, pose_level=p3d_mask"));
  // Labels: "PALLET #1", "PALLET #2", and the rejected one at rows - 4.
  cv::Mat want = black.clone();
  // Label numbers start at 1, while the indices in the log lines start at 0.
  cv::putText(want, "PALLET #1", {100, 132}, 0, 0.42, cv::Scalar(40, 220, 40), 1, cv::LINE_8);
  cv::putText(want, "PALLET #2", {500, 132}, 0, 0.42, cv::Scalar(40, 220, 40), 1, cv::LINE_8);
  cv::putText(want, "REJECT ANGLE_EXCEEDED", {900, 716}, 0, 0.42, cv::Scalar(255, 80, 0), 1, cv::LINE_8);
  EXPECT_EQ(0, cv::norm(want, *o->resultImage, cv::NORM_INF));
  // The result document carries the entries.
  auto result = std::dynamic_pointer_cast<QuorlHarbentResult>(o->lastResult);
  ASSERT_TRUE(result);
  EXPECT_EQ(3u, result->pallets.size());
  EXPECT_TRUE(result->valid);
  // Each entry, published or retained, carries its detection's score, also in the JSON.
  const auto doc = nlohmann::json::parse(*result->toJson());
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(d[k].score, o->aiResults[k].model_score) << k;
    ASSERT_LT(k, result->pallets.size());
    EXPECT_EQ(d[k].score, result->pallets[k].model_score) << k;
    // JSON numbers are read as double, so the float score is widened before the comparison.
    EXPECT_EQ(static_cast<double>(d[k].score), doc["pallets"][k]["model_score"].get<double>()) << k;
  }

  // A forklift yaw of exactly the limit is accepted, one float step more is not
  // (the whole yaw comes from the mounting angle: fma(15.000001, 0.017453292, 0) == 0.2617994f).
  for (auto [forkAngle, code] : {std::pair<float, int32_t>{15.000001f, 0}, {15.0000019f, ANGLE_EXCEEDED}}) {
    // A new object for each angle, so nothing from the accepted frame can carry over into the
    // rejected one.
    qhtest::AIObject o2;
    std::vector<DetectionResult> one(1);
    o2->forkAngle = forkAngle;
    o2->aiGeometries = {geometry(0, 500, 2000)};
    o2->publishAIResults(one, black.clone());
    EXPECT_EQ(code, o2->frameCode) << forkAngle;
  }
}
