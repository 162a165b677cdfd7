// The instance fit: slice positions, levelling, size gates, failures and
// synthetic pallets with a known pose.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ai_fixture.h"
#include "pallet_hybrid/InstanceFit.h"

using namespace algPlatform_QH;
using namespace algPlatform_QH::pallet_hybrid;
namespace ss = scene_synth;

namespace {

// Keeps the rendered frame beside the input made from it, because the fit needs the full XYZ image
// and the tests need the truth.
struct Instance {
  ss::PalletFrame frame;
  PalletInstanceInput input;
};

Instance instanceOf(qhtest::AIObject& o, const ss::PalletScene& scene, int label = 1) {
  Instance i;
  i.frame = ss::renderPallets(scene);
  i.input = o->buildMaskedPalletCloud(i.frame.labels == label, i.frame.xyz);
  return i;
}

// Builds a flat cloud of n points at depth 2000, spread evenly in x from -width/2 to width/2. n
// must be at least 2, since the step divides by n - 1.
PalletInstanceInput flatInput(size_t n, float width, float height) {
  PalletInstanceInput in;
  in.cloud = std::make_shared<SliceCloud>();
  for (size_t i = 0; i < n; ++i) {
    pcl::PointXYZRGB p;
    p.x = -width / 2 + width * static_cast<float>(i) / static_cast<float>(n - 1);
    // y cycles through four rows from 101 to 101 + height: a height of 3 gives 101, 102, 103 and
    // 104.
    p.y = 101.0f + static_cast<float>(i % 4) * height / 3.0f;
    p.z = 2000.0f;
    in.cloud->push_back(p);
  }
  // The mask is empty and the index map holds only -1, so the images offer no pixel of the
  // instance. Tests with this input can reach the checks on the cloud, the images and the slice
  // range, but not a fitted slice.
  in.mask = cv::Mat::zeros(10, 10, CV_8UC1);
  in.index_map = cv::Mat(10, 10, CV_32SC1, cv::Scalar(-1));
  return in;
}

const cv::Mat kXyz10 = cv::Mat::zeros(10, 10, CV_32FC3);

}  // namespace

TEST(InstanceFit, SlicePositionsInTrialOrder) {
  struct Row {
    int32_t lo, hi;
    std::vector<int32_t> want;
  };
  // The trial starts inside the range and works outward, lower value first, with the two ends
  // last. For 100..300 that is 200, then 175 and 225, and so on in steps of 25 to 100 and 300. A
  // range with lo above hi gives no position.
  const std::vector<Row> rows = {
      {100, 300, {200, 175, 225, 150, 250, 125, 275, 100, 300}},
      {0, 40, {20, 5, 35, 0, 40}},
      {0, 15, {5, 0, 15}},
      {105, 100, {}},
      {-300, -100, {-200, -225, -175, -250, -150, -275, -125, -300, -100}},
  };
  for (const auto& r : rows) EXPECT_EQ(r.want, slicePositions(r.lo, r.hi)) << r.lo << ".." << r.hi;
}

TEST(InstanceFit, ChosenFailureAndItsText) {
  LevelingRollEstimate roll;
  roll.edge_inliers = 10;
  roll.edge_points = 20;
  // Five slices failed with -1602 and four with -3, which makes the nine tried and the two counts
  // in the text. The printed leveling_roll is the second argument; roll supplies only the edge
  // counts.
  const auto f = noSliceFailure({-1602, -3, -1602, -3, -1602, -3, -1602, -3, -1602}, 1.5, roll);
  EXPECT_EQ(PALLET_AI_CROSSBEAM_FIT_FAILED, f.code);
  EXPECT_STREQ(
      "No valid enabled leg/beam slice in instance (tried 9; code:count -1602:5 -3:4; leveling_roll=1.5; "
      "edge_inliers=10/20)",
      f.what());
  struct Row {
    std::vector<int32_t> failures;
    int32_t chosen;
  };
  // The choice goes by rank, not by frequency. The first of -1601 and -1602 in trial order beats
  // the other codes listed with it; below them -5 beats -8, -8 beats -2 and -3, -2 beats -4, and
  // -4 beats -7. An empty list gives -6.
  for (const auto& r : std::vector<Row>{{{-3, -1602, -5, -1601}, -1602},
                                        {{-3, -1601, -5, -1602}, -1601},
                                        {{-2, -3, -8}, -8},
                                        {{-2, -8, -5}, -5},
                                        {{-4, -2}, -2},
                                        {{-4, -7}, -4},
                                        {{-6}, -6},
                                        {{}, -6}})
    EXPECT_EQ(r.chosen, noSliceFailure(r.failures, 0, {}).code) << r.failures.size();
  EXPECT_STREQ("No valid enabled leg/beam slice in instance (tried 0; code:count; leveling_roll=0; edge_inliers=0/0)",
               noSliceFailure({}, 0, {}).what());
}

TEST(InstanceFit, InputChecks) {
  const LegDetectionModes modes;
  const PalletInstanceThresholds th;
  try {
    // 99 points is one below the limit. This is a PalletGeometryFailure with a code, whereas
    // images that do not fit together raise std::invalid_argument, so a caller can tell a poor
    // instance from a wrong call.
    fitPalletInstanceGeometry(flatInput(99, 800, 200), kXyz10, th, 300, modes);
    FAIL();
  } catch (const PalletGeometryFailure& f) {
    EXPECT_EQ(PALLET_AI_FILTERED_CLOUD_TOO_SMALL, f.code);
    EXPECT_STREQ("Instance has too few valid points", f.what());
  }
  // 100 points pass on to the image checks.
  EXPECT_THROW(fitPalletInstanceGeometry(flatInput(100, 800, 200), cv::Mat::zeros(10, 11, CV_32FC3), th, 300, modes),
               std::invalid_argument);
  PalletInstanceInput in = flatInput(100, 800, 200);
  // The size is right and only the element type is wrong: the map must hold 32-bit integers, not
  // floats.
  in.index_map = cv::Mat::zeros(10, 10, CV_32FC1);
  try {
    fitPalletInstanceGeometry(in, kXyz10, th, 300, modes);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("AI P3D geometry requires aligned XYZ, mask and index map", e.what());
  }
}

TEST(InstanceFit, FlatInstanceTriesNoPosition) {
  PalletInstanceThresholds th;
  // The cloud is only 3 mm high, so a minimum height above that would end the fit at the size
  // gate, before the slice range is worked out.
  th.min_pallet_height_mm = 0;
  // Leveled y from 101 to 104: lo 105 > hi 100.
  try {
    fitPalletInstanceGeometry(flatInput(400, 800, 3), kXyz10, th, 300, LegDetectionModes{});
    FAIL();
  } catch (const PalletGeometryFailure& f) {
    EXPECT_EQ(PALLET_NO_SEGMENT, f.code);
    // find() returning 0 means that the text starts with this prefix. The edge counts after it are
    // left open, because the cloud is 800 mm wide and therefore goes through the levelling
    // estimate.
    EXPECT_EQ(0u, std::string(f.what()).find("No valid enabled leg/beam slice in instance (tried 0; code:count; "
                                             "leveling_roll=0; edge_inliers="))
        << f.what();
  }
}

TEST(InstanceFit, SizeGatesAtTheirLimits) {
  qhtest::AIObject o;
  const auto inst = instanceOf(o, qhtest::hdScene({ss::makePallet(0, 2000, 0)}));
  const LegDetectionModes modes;
  // This first fit measures the pallet under the default limits. The rows then place one limit at
  // a time just beside the measured width or height.
  const auto g = fitPalletInstanceGeometry(inst.input, inst.frame.xyz, PalletInstanceThresholds{}, 300, modes);
  ASSERT_GT(g.width_mm, 1000);
  struct Row {
    // A pointer to member lets one loop set a different threshold field in each row.
    double PalletInstanceThresholds::*field;
    double value;
    int32_t code;
    const char* text;
  };
  // A thousandth of a millimetre past the limit must fail and the exact value must pass, so both
  // ends are inclusive. This relies on repeated fits of the same input measuring exactly the same
  // size.
  const double eps = 1e-3;
  const std::vector<Row> rows = {
      {&PalletInstanceThresholds::min_pallet_width_mm, g.width_mm + eps, PALLET_AI_PALLET_WIDTH_TOO_SMALL,
       "Mask cloud width below minimum"},
      {&PalletInstanceThresholds::max_pallet_width_mm, g.width_mm - eps, PALLET_AI_PALLET_WIDTH_TOO_LARGE,
       "Mask cloud width above maximum"},
      {&PalletInstanceThresholds::min_pallet_height_mm, g.height_mm + eps, PALLET_AI_PALLET_HEIGHT_TOO_SMALL,
       "Mask cloud height below minimum"},
      {&PalletInstanceThresholds::max_pallet_height_mm, g.height_mm - eps, PALLET_AI_PALLET_HEIGHT_TOO_LARGE,
       "Mask cloud height above maximum"},
  };
  for (const auto& r : rows) {
    PalletInstanceThresholds th;
    th.*(r.field) = r.value;
    try {
      fitPalletInstanceGeometry(inst.input, inst.frame.xyz, th, 300, modes);
      ADD_FAILURE() << r.text;
    } catch (const PalletGeometryFailure& f) {
      EXPECT_EQ(r.code, f.code);
      EXPECT_STREQ(r.text, f.what());
    }
    // Exactly at the limit passes.
    th.*(r.field) = r.field == &PalletInstanceThresholds::min_pallet_width_mm ||
                            r.field == &PalletInstanceThresholds::max_pallet_width_mm
                        ? g.width_mm
                        : g.height_mm;
    EXPECT_NO_THROW(fitPalletInstanceGeometry(inst.input, inst.frame.xyz, th, 300, modes)) << r.text;
  }
}

TEST(InstanceFit, LevelingRollOfARolledPallet) {
  for (double roll : {0.0, 2.0, 5.0}) {
    qhtest::AIObject o;
    const auto inst = instanceOf(o, qhtest::hdScene({ss::makePallet(0, 2000, 0, roll)}));
    // The estimate has the opposite sign to the scene's roll: a pallet rolled by 5 degrees gives
    // about -5.
    const auto r = estimateLevelingRoll(*inst.input.cloud);
    // Reference: a line through the top mask pixel of every column.
    std::vector<cv::Point2f> top;
    const cv::Mat mask = inst.frame.labels == 1;
    for (int c = 0; c < mask.cols; ++c)
      for (int row = 0; row < mask.rows; ++row)
        if (mask.at<uchar>(row, c)) {
          // Rows are scanned from the top, so the first mask pixel found in a column is its upper
          // edge, and the break keeps the lower ones out of the line.
          const auto p = inst.frame.xyz.at<cv::Vec3f>(row, c);
          top.emplace_back(p[0], p[1]);
          break;
        }
    cv::Vec4f line;
    cv::fitLine(top, line, cv::DIST_L2, 0, 0.01, 0.01);
    // fitLine may return the direction either way round, which shifts the angle by 180 degrees.
    // remainder() below folds it back: 175 becomes -5.
    const double ref = std::atan2(line[1], line[0]) * 180.0 / M_PI;
    const double got = r.roll_rad * 180.0 / M_PI;
    EXPECT_NEAR(-roll, got, 0.3) << roll;
    EXPECT_NEAR(std::remainder(ref, 180.0), got, 0.3) << roll;
    EXPECT_EQ(24u, r.edge_points);
    EXPECT_GE(r.edge_coverage, 0.55);
  }
  // Less than 200 mm of x span: not levelled.
  const auto narrow = estimateLevelingRoll(*flatInput(300, 150, 50).cloud);
  // A cloud 150 mm wide returns a zero angle with zero edge points, which tells "not levelled"
  // from a measured angle of 0.
  EXPECT_EQ(0.0, narrow.roll_rad);
  EXPECT_EQ(0u, narrow.edge_points);
}

TEST(InstanceFit, SyntheticPalletsFound) {
  // voxel false turns voxels off by setting their size to 0, hidden is the index of a block to
  // leave out, with -1 as the default, and noise is the sigma given to the scene.
  struct Row {
    double x, z, yaw, roll;
    ss::PalletFace face;
    bool voxel;
    int hidden = -1;
    double noise = 0;
  };
  const std::vector<Row> rows = {
      {0, 2000, 0, 0, ss::PalletFace::Eur1200, true},           {150, 2200, 8, 0, ss::PalletFace::Eur1200, true},
      {-100, 1800, 0, 4, ss::PalletFace::Eur1200, true},        {0, 2000, 15, 2, ss::PalletFace::Eur1200, true},
      {0, 2000, 0, 0, ss::PalletFace::Eur1200, false},          {0, 1600, 5, 0, ss::PalletFace::Eur800, true},
      {0, 2400, 0, 0, ss::PalletFace::FourBlock, true},         {200, 2600, 20, 0, ss::PalletFace::Eur1200, true},
      {0, 2000, 3, 5, ss::PalletFace::Eur1200, false},          {0, 2000, 0, 0, ss::PalletFace::Eur1200, true, 1},
      {40, 2000, 3, 0, ss::PalletFace::Eur1200, true, -1, 1.5},
  };
  for (const auto& r : rows) {
    qhtest::AIObject o;
    ss::PalletOptions opt;
    opt.face = r.face;
    opt.hidden_block = r.hidden;
    auto scene = qhtest::hdScene({ss::makePallet(r.x, r.z, r.yaw, r.roll, opt)});
    scene.noise_sigma = r.noise;
    const auto inst = instanceOf(o, scene);
    PalletInstanceThresholds th;
    if (!r.voxel) th.structure_voxel_size_mm = 0;
    // The four-leg mode is switched on explicitly for the FourBlock row.
    LegDetectionModes modes{true, true, true};
    const std::string tag =
        "x " + std::to_string(r.x) + " yaw " + std::to_string(r.yaw) + " roll " + std::to_string(r.roll);
    PalletInstanceGeometry g;
    try {
      g = fitPalletInstanceGeometry(inst.input, inst.frame.xyz, th, 300, modes);
    } catch (const std::exception& e) {
      // A failed fit is recorded and the loop goes on, so one bad pose does not hide the results
      // of the others.
      ADD_FAILURE() << tag << ": " << e.what();
      continue;
    }
    const auto& truth = inst.frame.truth[0];
    // At 20 degrees of yaw a block's side face joins the slice and pulls the
    // leg centres toward it by up to ~21 mm; the yaw stays within 0.2 degrees.
    const double tol = r.yaw >= 20 ? 25.0 : 10.0;
    // The leg loop indexes both lists with one counter, so a different number of legs has to stop
    // the test here.
    ASSERT_EQ(truth.legs.size(), g.legs.size()) << tag;
    for (size_t j = 0; j < g.legs.size(); ++j) {
      EXPECT_NEAR(truth.legs[j].x, g.legs[j].center[0], tol) << tag << " leg " << j;
      EXPECT_NEAR(truth.legs[j].z, g.legs[j].center[2], tol) << tag << " leg " << j;
      EXPECT_FALSE(g.legs[j].point_indices.empty());
      // Leg indices refer to points of the instance's compact cloud, not to image pixels.
      for (size_t k : g.legs[j].point_indices) EXPECT_LT(k, inst.input.cloud->size());
    }
    EXPECT_NEAR(truth.middle_leg.x, g.reference[0], tol) << tag;
    EXPECT_NEAR(truth.middle_leg.z, g.reference[2], tol) << tag;
    // The height keeps its 10 mm tolerance even at 20 degrees of yaw, where x and z are allowed
    // 25.
    EXPECT_NEAR(truth.beam_lower_y, g.reference[1], 10.0) << tag;
    EXPECT_NEAR(r.yaw, g.yaw_deg, 1.0) << tag;
    // Both fitted rolls have the opposite sign to the scene's: a roll of 5 gives about -5 in
    // roll_deg and in leveling_roll_deg. The levelling angle is held to the tighter limit, 0.3
    // against 1.0 degrees.
    EXPECT_NEAR(r.roll, -g.roll_deg, 1.0) << tag;
    EXPECT_NEAR(-r.roll, g.leveling_roll_deg, 0.3) << tag;
    // The count is that of the whole input cloud, also when voxels are in use.
    EXPECT_EQ(inst.input.cloud->size(), g.cloud_points);
    EXPECT_GE(g.slices_tried, 1u);
    EXPECT_TRUE(g.beam_valid);
    EXPECT_EQ("p3d_mask", g.pose_level);
    EXPECT_TRUE(std::is_sorted(g.leg_point_indices.begin(), g.leg_point_indices.end()));
    // Without voxels the first analysis already runs at full resolution, so there is nothing to
    // fall back to.
    if (!r.voxel) EXPECT_FALSE(g.full_resolution_fallback);
  }
}

// Voxels of 40 mm and more blur the legs, so the slice analysis fails and
// the full-resolution fit answers the same slice: the same legs as without
// voxels, and the record says so.
TEST(InstanceFit, FullResolutionFallbackIsReported) {
  qhtest::AIObject o;
  const auto inst = instanceOf(o, qhtest::hdScene({ss::makePallet(0, 2000, 0, 0, ss::PalletOptions())}));
  const LegDetectionModes modes{true, true, true};
  const auto fit = [&](double voxel) {
    PalletInstanceThresholds th;
    th.structure_voxel_size_mm = voxel;
    return fitPalletInstanceGeometry(inst.input, inst.frame.xyz, th, 300, modes);
  };
  const PalletInstanceGeometry full = fit(0.0);
  const auto& truth = inst.frame.truth[0];
  ASSERT_EQ(truth.legs.size(), full.legs.size());
  // The reference fit is checked against the truth first; otherwise the comparisons below could
  // agree on wrong legs.
  for (size_t j = 0; j < full.legs.size(); ++j) EXPECT_NEAR(truth.legs[j].x, full.legs[j].center[0], 10.0) << j;
  const struct {
    double voxel;
    bool fallback;
  } rows[] = {{0.0, false}, {5.0, false}, {20.0, false}, {40.0, true}, {160.0, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.voxel);
    PalletInstanceGeometry g;
    ASSERT_NO_THROW(g = fit(r.voxel));
    EXPECT_EQ(r.fallback, g.full_resolution_fallback);
    ASSERT_EQ(full.legs.size(), g.legs.size());
    // At 5 and 20 mm the voxel fit itself succeeds and its centres may differ slightly, so only
    // the number of legs is compared.
    if (!r.fallback) continue;
    // An equal number of tried slices shows that the fallback answers the failing slice at once,
    // before the search moves to another position.
    EXPECT_EQ(full.slices_tried, g.slices_tried);
    for (size_t j = 0; j < g.legs.size(); ++j) {
      // The fallback must repeat the reference fit, so the centres are compared to within
      // floating-point rounding and the point lists exactly.
      EXPECT_DOUBLE_EQ(full.legs[j].center[0], g.legs[j].center[0]) << j;
      EXPECT_DOUBLE_EQ(full.legs[j].center[2], g.legs[j].center[2]) << j;
      EXPECT_EQ(full.legs[j].point_indices, g.legs[j].point_indices) << j;
    }
  }
}

TEST(InstanceFit, RemapsPixelIndicesToTheCloud) {
  PalletInstanceInput in = flatInput(5, 100, 10);
  cv::Mat map(3, 4, CV_32SC1, cv::Scalar(-1));
  // A pixel index is row * 4 + column on this 3 x 4 map: (0, 1) is pixel 1, (2, 3) is pixel 11 and
  // (1, 0) is pixel 4.
  map.at<int32_t>(0, 1) = 4;
  map.at<int32_t>(2, 3) = 0;
  map.at<int32_t>(1, 0) = 2;
  std::vector<size_t> idx{11, 1, 4, 11};
  remapPixelIndicesToCloud(map, in, idx);
  // Pixels 11, 1, 4, 11 map to points 0, 4, 2, 0. The vector is rewritten in place, sorted and
  // without the duplicate.
  EXPECT_EQ((std::vector<size_t>{0, 2, 4}), idx);
  // Pixel 0 still maps to -1 here, so it has no point; pixel 12 is the first one past the 12
  // pixels of the map.
  for (size_t bad : {size_t(0), size_t(12)}) {
    std::vector<size_t> v{bad};
    EXPECT_THROW(remapPixelIndicesToCloud(map, in, v), std::invalid_argument) << bad;
  }
  // Valid points are 0 to 4. The entry is changed only now because the loop above needs pixel 0 to
  // be unmapped.
  map.at<int32_t>(0, 0) = 5;  // beyond the 5-point cloud
  std::vector<size_t> v{0};
  try {
    remapPixelIndicesToCloud(map, in, v);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Prepared instance index is outside compact cloud", e.what());
  }
}
