// Leg hypotheses and the slice analysis on hand-made slices with known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "pallet_hybrid/InstanceFit.h"

using namespace algPlatform_QH;
using namespace algPlatform_QH::pallet_hybrid;

namespace {

constexpr float kZ = 1500.0f;

// A band of a pallet front at slice_y = 0 (projection origin 105): legs of
// 5 mm point rows from y = -40 to +10, a crossbeam from y = -120 to -45 in
// the gaps (its lower edge at -45), depth z = kZ + x * tan(yaw).
struct Band {
  float yawDeg = 0.0f;
  std::vector<std::pair<float, float>> legs;  // centre x, width
  bool beam = true;
  float zOf(float x) const { return kZ + x * std::tan(yawDeg * static_cast<float>(M_PI) / 180.0f); }
  PalletSliceContext context(bool two = true, bool three = true, bool four = true) const {
    PalletSliceContext ctx;
    ctx.slice_y = 0;
    ctx.projection_origin_y = 105;
    ctx.two_leg = two;
    ctx.three_leg = three;
    ctx.four_leg = four;
    for (const auto& [cx, w] : legs)
      for (float x = cx - w / 2; w > 0 && x <= cx + w / 2 + 1e-3f; x += 5.0f)
        for (float y = -40.0f; y <= 10.0f; y += 5.0f) add(ctx, x, y, zOf(x));
    if (beam)
      for (size_t k = 0; k + 1 < legs.size(); ++k)
        for (float x = legs[k].first + legs[k].second / 2 + 5; x < legs[k + 1].first - legs[k + 1].second / 2;
             x += 5.0f)
          for (float y = -120.0f; y <= -45.0f; y += 5.0f) add(ctx, x, y, zOf(x));
    return ctx;
  }
  std::vector<LegCandidate> candidates() const {
    std::vector<LegCandidate> c;
    for (const auto& [cx, w] : legs) c.emplace_back(cx, 0.0f, zOf(cx), w);
    return c;
  }
  static void add(PalletSliceContext& ctx, float x, float y, float z) {
    pcl::PointXYZRGB p;
    p.x = x;
    p.y = y;
    p.z = z;
    ctx.band_pixel_indices.push_back(ctx.band_cloud->size());
    ctx.band_cloud->push_back(p);
  }
};

Band threeLegs() { return Band{0.0f, {{-400, 100}, {0, 100}, {400, 100}}}; }
Band twoLegs() { return Band{0.0f, {{-300, 100}, {300, 100}}}; }

}  // namespace

TEST(LegHypotheses, ThreeLegsAcceptedWithCrossbeamEdge) {
  for (float voxel : {0.0f, 5.0f}) {
    Band b = threeLegs();
    auto ctx = b.context();
    ctx.voxel_size_mm = voxel;
    ASSERT_EQ(0, ctx.fitThreeLegHypothesis(b.candidates()));
    EXPECT_EQ(-99, ctx.pose.code);
    EXPECT_EQ(3, ctx.pose.leg_count);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(-400 + 400 * j, ctx.pose.leg_centers[j].x, 5.0);
    EXPECT_NEAR(-45.0f, ctx.pose.y, 1e-3);  // the crossbeam's lowest row
    EXPECT_NEAR(0.0f, ctx.pose.roll, 1e-3);
    EXPECT_EQ((std::vector<int32_t>{100, 100}), ctx.beam_coverages);
    EXPECT_FALSE(ctx.leg_pixel_indices[0].empty());
    EXPECT_TRUE(ctx.leg_pixel_indices[3].empty());
  }
}

TEST(LegHypotheses, ThreeLegRejectionCodes) {
  struct Row {
    const char* name;
    Band band;
    int32_t code;
  };
  Band spacing = threeLegs();
  spacing.legs = {{-400, 100}, {0, 100}, {100, 100}};  // second spacing equals the mean width
  Band bend7 = threeLegs(), bend6 = threeLegs();
  const std::vector<Row> rows = {
      {"spacing", spacing, PALLET_FEW_LEG_CANDIDATES},
      {"no crossbeam", Band{0.0f, {{-400, 100}, {0, 100}, {400, 100}}, false}, PALLET_NO_BARS},
      {"yaw 31", Band{31.0f, {{-400, 100}, {0, 100}, {400, 100}}}, PALLET_EXCESSIVE_INCLINE},
  };
  for (const auto& r : rows) {
    auto ctx = r.band.context();
    EXPECT_EQ(r.code, ctx.fitThreeLegHypothesis(r.band.candidates())) << r.name;
    EXPECT_EQ(-99, ctx.pose.code);
    EXPECT_TRUE(ctx.beam_coverages.empty()) << r.name;
  }
  // Two or four candidates are not a three-leg pallet.
  auto ctx = threeLegs().context();
  EXPECT_EQ(PALLET_FEW_LEGS, ctx.fitThreeLegHypothesis(twoLegs().candidates()));
  // A bend of 7 degrees between the spans fails, 6 degrees goes on.
  for (auto [deg, code] : {std::pair<float, int32_t>{7.0f, PALLET_FEW_LEG_CANDIDATES}, {6.0f, 0}}) {
    Band b = threeLegs();
    auto c = b.candidates();
    const float t = std::tan(deg * static_cast<float>(M_PI) / 180.0f);
    c[2].mean_z() = kZ + 400.0f * t;  // the second span turns away
    auto ctx2 = b.context();
    const int32_t got = ctx2.fitThreeLegHypothesis(c);
    if (code == 0)
      EXPECT_NE(PALLET_FEW_LEG_CANDIDATES, got) << deg;
    else
      EXPECT_EQ(code, got) << deg;
  }
}

TEST(LegHypotheses, ShortCrossbeamRadiusKeepsTheDefaultHeight) {
  // Legs 100 mm apart: the search radius 100 - 120 is not positive.
  Band b{0.0f, {{-100, 40}, {0, 40}, {100, 40}}};
  auto ctx = b.context();
  ASSERT_EQ(0, ctx.fitThreeLegHypothesis(b.candidates()));
  EXPECT_EQ(-65.0f, ctx.pose.y);
  EXPECT_EQ(0.0f, ctx.pose.roll);
}

// Three legs with crossbeam points placed by hand: 10 at (-230, -50) and 10
// at (230, -70) on the front plane z = kZ, so the edges are -50 and -70: y =
// -60, roll = atan2(-20, 460). The coverage comes from points 60 mm behind
// the plane. Each row adds points that fail one crossbeam test, or pass it at
// its limit, where they would become the left edge (-21, -20) if kept.
TEST(LegHypotheses, ThreeLegCrossbeamPointsPassEveryTest) {
  struct Row {
    const char* what;
    int count;
    float x, y, z;
    float want_y, want_roll;
  };
  const std::vector<Row> rows = {
      {"none", 0, 0, 0, 0, -60.0f, -2.4895529f},
      {"179 mm from the middle leg", 30, -179, -21, kZ, -60.0f, -2.4895529f},
      // Left mean x (-2300 - 5400) / 40 = -192.5: the strip holds only x = -180.
      {"180 mm from the middle leg", 30, -180, -21, kZ, -45.5f, -6.6153998f},  // atan2(-49, 422.5)
      {"31 mm behind the plane", 1, -230, -21, kZ + 31, -60.0f, -2.4895529f},
      {"31 mm in front of the plane", 1, -230, -21, kZ - 31, -60.0f, -2.4895529f},
      {"30 mm behind the plane", 1, -230, -21, kZ + 30, -45.5f, -6.0803177f},  // atan2(-49, 460)
      {"19 mm above the slice", 1, -230, -19, kZ, -60.0f, -2.4895529f},
      {"20 mm above the slice", 1, -230, -20, kZ, -45.0f, -6.2034479f},  // atan2(-50, 460)
  };
  for (const auto& r : rows) {
    Band b = threeLegs();
    b.beam = false;
    auto ctx = b.context();
    for (float x : {-345.0f, 55.0f})
      for (float dx = 0; dx <= 290; dx += 5)
        for (float y = -120; y <= -45; y += 5) Band::add(ctx, x + dx, y, kZ + 60);
    for (int k = 0; k < 10; ++k) {
      Band::add(ctx, -230, -50, kZ);
      Band::add(ctx, 230, -70, kZ);
    }
    for (int k = 0; k < r.count; ++k) Band::add(ctx, r.x, r.y, r.z);
    ASSERT_EQ(0, ctx.fitThreeLegHypothesis(b.candidates())) << r.what;
    EXPECT_EQ((std::vector<int32_t>{100, 100}), ctx.beam_coverages) << r.what;
    EXPECT_EQ(0.0f, ctx.pose.x) << r.what;
    EXPECT_EQ(r.want_y, ctx.pose.y) << r.what;
    EXPECT_NEAR(r.want_roll, ctx.pose.roll, 1e-5) << r.what;
  }
}

TEST(LegHypotheses, TwoAndFourLegsAccepted) {
  Band two = twoLegs();
  auto ctx = two.context();
  auto c = two.candidates();
  ASSERT_EQ(0, fitTwoOrFourLegHypothesis(ctx, c));
  EXPECT_EQ(2, ctx.pose.leg_count);
  EXPECT_NEAR(0.0f, ctx.pose.x, 1e-3);
  EXPECT_NEAR(-45.0f, ctx.pose.y, 1e-3);
  EXPECT_EQ(1u, ctx.beam_coverages.size());
  EXPECT_EQ(-99, ctx.pose.code);

  Band four{0.0f, {{-600, 100}, {-200, 100}, {200, 100}, {700, 100}}};
  auto ctx4 = four.context();
  auto c4 = four.candidates();
  ASSERT_EQ(0, fitTwoOrFourLegHypothesis(ctx4, c4));
  EXPECT_EQ(4, ctx4.pose.leg_count);
  EXPECT_NEAR(0.0f, ctx4.pose.x, 1e-3);  // midpoint of the inner pair
  EXPECT_EQ(3u, ctx4.beam_coverages.size());
}

TEST(LegHypotheses, TwoLegCrossbeamFailures) {
  // Coverage from points behind the front plane (within 120 mm of the leg
  // line but more than 30 mm off the plane), crossbeam points placed by hand.
  auto base = [] {
    Band b = twoLegs();
    b.beam = false;
    auto ctx = b.context();
    for (float x = -245; x < 250; x += 5)
      for (float y = -120; y <= -45; y += 5) Band::add(ctx, x, y, kZ + 60);
    return ctx;
  };
  {
    auto ctx = base();
    for (int k = 0; k < 9; ++k) Band::add(ctx, -200.0f + k, -60.0f, kZ);
    for (int k = 0; k < 20; ++k) Band::add(ctx, 200.0f + k, -60.0f, kZ);
    auto c = twoLegs().candidates();
    EXPECT_EQ(PALLET_AI_CROSSBEAM_CANDIDATES_TOO_FEW, fitTwoOrFourLegHypothesis(ctx, c));
  }
  {
    auto ctx = base();
    for (int k = 0; k < 20; ++k) Band::add(ctx, -200.0f + k, -60.0f, kZ);
    for (int k = 0; k < 10; ++k) {
      Band::add(ctx, 60.0f, -60.0f, kZ);  // right points 100 mm either side of their mean
      Band::add(ctx, 240.0f, -60.0f, kZ);
    }
    auto c = twoLegs().candidates();
    EXPECT_EQ(PALLET_AI_CROSSBEAM_FIT_FAILED, fitTwoOrFourLegHypothesis(ctx, c));
  }
  {
    Band b = twoLegs();
    b.beam = false;
    auto ctx = b.context();
    auto c = b.candidates();
    EXPECT_EQ(PALLET_NO_BARS, fitTwoOrFourLegHypothesis(ctx, c));
    auto c3 = threeLegs().candidates();
    EXPECT_EQ(PALLET_FEW_LEGS, fitTwoOrFourLegHypothesis(ctx, c3));
  }
}

TEST(LegHypotheses, CoverageThresholdIsSeventyPercent) {
  // Legs at +-550 (100 wide): the gap's tested columns are 157, 159, ..., 355
  // (100 of them). A crossbeam point in column k paints columns k-2..k+2 and so
  // supports the tested columns k-2..k+3 (left of x = 0 the truncation toward
  // zero moves a point one column right): a run over 159..295 supports 70 of
  // them, over 159..293 69. The legs start 30 mm above the slice, below the
  // scanned rows.
  for (auto [last, want] : {std::pair<int, int32_t>{295, 70}, {293, 69}}) {
    PalletSliceContext ctx;
    ctx.projection_origin_y = 105;
    ctx.two_leg = true;
    for (float cx : {-550.0f, 550.0f})
      for (float x = cx - 50; x <= cx + 50; x += 5)
        for (float y = -30; y <= 10; y += 5) Band::add(ctx, x, y, kZ);
    for (int k = 159; k <= last; ++k)
      for (float y = -120; y <= -45; y += 5) Band::add(ctx, (k - 256) * 5.0f + 2.5f, y, kZ);
    std::vector<LegCandidate> c{{-550, 0, kZ, 100}, {550, 0, kZ, 100}};
    const int32_t code = fitTwoOrFourLegHypothesis(ctx, c);
    if (want == 70) {
      EXPECT_EQ(0, code);
      EXPECT_EQ((std::vector<int32_t>{70}), ctx.beam_coverages);
    } else {
      EXPECT_EQ(PALLET_NO_BARS, code);
      EXPECT_TRUE(ctx.beam_coverages.empty());
    }
  }
}

TEST(LegHypotheses, LegMovesToItsSupportFromTwentyPoints) {
  for (int support : {19, 20}) {
    Band b = twoLegs();
    b.legs[0] = {-300, 0};  // no generated leg points: added by hand below
    auto ctx = b.context();
    for (int k = 0; k < support; ++k) Band::add(ctx, -290.0f, -float(k), kZ + 10);
    auto c = twoLegs().candidates();
    ASSERT_EQ(0, fitTwoOrFourLegHypothesis(ctx, c)) << support;
    EXPECT_EQ(support == 20 ? -290.0f : -300.0f, ctx.pose.leg_centers[0].x) << support;
    EXPECT_EQ(support == 20 ? kZ + 10 : kZ, ctx.pose.leg_centers[0].z) << support;
    EXPECT_EQ(size_t(support), ctx.leg_pixel_indices[0].size());
  }
}

// --- Slice analysis on small organised images -------------------------------

namespace {

// Rows 0..6 of one XYZ image, mask on rows 2..4: three legs from the Part's example.
void exampleSlice(cv::Mat& xyz, cv::Mat& mask) {
  const std::vector<std::vector<float>> legs = {{-457.5f, -435.0f, -412.5f, -390.0f, -367.5f},
                                                {-46.75f, -21.75f, 3.25f, 28.25f, 53.25f},
                                                {372.5f, 396.25f, 420.0f, 443.75f, 467.5f}};
  const float z[3] = {1500, 1550, 1600};
  xyz = cv::Mat::zeros(7, 23, CV_32FC3);
  mask = cv::Mat::zeros(7, 23, CV_8UC1);
  for (int r = 0; r < 7; ++r) {
    int col = 3;
    for (int k = 0; k < 3; ++k, ++col)
      for (float x : legs[k]) xyz.at<cv::Vec3f>(r, col++) = cv::Vec3f(x, float(r - 3), z[k]);
  }
  for (int r = 2; r < 5; ++r)
    for (int c = 0; c < 23; ++c) mask.at<uchar>(r, c) = xyz.at<cv::Vec3f>(r, c)[2] > 0 ? 255 : 0;
}

}  // namespace

TEST(SliceAnalysis, RejectionTextListsTheCandidates) {
  cv::Mat xyz, mask;
  exampleSlice(xyz, mask);
  PalletSliceContext ctx;
  ctx.projection_origin_y = 105;
  try {
    analyzePalletSlice(ctx, xyz, mask);
    FAIL() << "accepted";
  } catch (const PalletGeometryFailure& f) {
    EXPECT_EQ(PALLET_NO_BARS, f.code);
    EXPECT_STREQ(
        "AI leg / crossbeam rejection; clusters=3; legs(x,z,width)=(-412.5,1500,90)(3.25,1550,100)(420,1600,95)",
        f.what());
  }
  EXPECT_EQ(45u, ctx.band_cloud->size());
  EXPECT_EQ(ctx.band_cloud->size(), ctx.band_pixel_indices.size());
  EXPECT_EQ(2u * 23 + 3, ctx.band_pixel_indices[0]);
}

TEST(SliceAnalysis, FailuresAndTheirTexts) {
  cv::Mat xyz, mask;
  exampleSlice(xyz, mask);
  struct Row {
    const char* name;
    std::function<void(PalletSliceContext&, cv::Mat&, cv::Mat&)> change;
    int32_t code;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"three legs off", [](auto& c, auto&, auto&) { c.three_leg = false; }, PALLET_FEW_LEG_CANDIDATES,
       "Slice leg count is unsupported or disabled: 3"},
      {"slice empty", [](auto& c, auto&, auto&) { c.slice_y = 17; }, PALLET_NO_SEGMENT, "P3D slice is empty"},
      {"one cluster", [](auto&, auto&, cv::Mat& m) { m.colRange(9, 23).setTo(0); }, PALLET_NO_SEGMENT,
       "P3D slice clusters=1"},
  };
  for (const auto& r : rows) {
    cv::Mat x = xyz.clone(), m = mask.clone();
    PalletSliceContext ctx;
    ctx.projection_origin_y = 105;
    r.change(ctx, x, m);
    try {
      analyzePalletSlice(ctx, x, m);
      ADD_FAILURE() << r.name << " accepted";
    } catch (const PalletGeometryFailure& f) {
      EXPECT_EQ(r.code, f.code) << r.name;
      EXPECT_EQ(r.text, f.what()) << r.name;
    }
  }
  // Unusable images.
  PalletSliceContext ctx;
  const cv::Mat m5 = cv::Mat::ones(5, 5, CV_8UC1);
  const cv::Mat x5(5, 5, CV_32FC3, cv::Scalar(0, 0, 1000));
  EXPECT_THROW(analyzePalletSlice(ctx, x5.rowRange(0, 4), m5.rowRange(0, 4)), std::invalid_argument);
  EXPECT_THROW(analyzePalletSlice(ctx, x5, cv::Mat::ones(5, 6, CV_8UC1)), std::invalid_argument);
  EXPECT_THROW(analyzePalletSlice(ctx, cv::Mat::ones(5, 5, CV_32FC1), m5), std::invalid_argument);
  // A 5 x 5 image scans its one interior pixel.
  PalletSliceContext one;
  try {
    analyzePalletSlice(one, x5, m5);
  } catch (const PalletGeometryFailure& f) {
    EXPECT_STREQ("P3D slice clusters=0", f.what());
  }
  EXPECT_EQ((std::vector<size_t>{12}), one.band_pixel_indices);
}

TEST(SliceAnalysis, DepthEdgeTests) {
  // Centre pixel (2, 2) of a 5 x 5 image at the slice height.
  auto run = [](const std::function<void(cv::Mat&)>& set) {
    cv::Mat xyz(5, 5, CV_32FC3, cv::Scalar(0, 0, 1000));
    set(xyz);
    cv::Mat mask = cv::Mat::ones(5, 5, CV_8UC1);
    PalletSliceContext ctx;
    try {
      analyzePalletSlice(ctx, xyz, mask);
    } catch (const PalletGeometryFailure&) {}
    return ctx.band_cloud->size();
  };
  // Both side neighbours 200 mm deeper, 10 mm away: dropped; one at z <= min_z: kept.
  EXPECT_EQ(0u, run([](cv::Mat& m) {
              m.at<cv::Vec3f>(2, 1) = {-10, 0, 1200};
              m.at<cv::Vec3f>(2, 3) = {10, 0, 1200};
            }));
  EXPECT_EQ(1u, run([](cv::Mat& m) {
              m.at<cv::Vec3f>(2, 1) = {-10, 0, 300};
              m.at<cv::Vec3f>(2, 3) = {10, 0, 1200};
            }));
  // Upper neighbour 50 mm deeper and 10 mm higher: dropped in the slice...
  EXPECT_EQ(0u, run([](cv::Mat& m) { m.at<cv::Vec3f>(1, 2) = {0, -10, 1050}; }));
  // ...but a band pixel 20 mm from the slice is not tested.
  EXPECT_EQ(1u, run([](cv::Mat& m) {
              m.at<cv::Vec3f>(2, 2) = {0, -20, 1000};
              m.at<cv::Vec3f>(1, 2) = {0, -30, 1050};
            }));
}
