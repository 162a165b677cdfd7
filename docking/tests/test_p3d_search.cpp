// Leg searches: synthetic pallets end to end through one scan, and the
// boundary rules of each search on hand-made candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "p3d/LegSearchUtil.h"
#include "p3d_fixture.h"

using algPlatform_QH::LegCandidate;
using algPlatform_QH::PalletPose;
using qhtest::P3DObject;
namespace ss = scene_synth;

namespace {
constexpr double kGround = 600;

struct PalletCase {
  double x, z, yaw;
  double noise;
  bool half;         // 320 x 240 camera
  double tol = 5.0;  // pose x, z (mm)
};

ss::PalletFrame render(const PalletCase& c, const ss::PalletOptions& opt = {}) {
  auto scene = qhtest::palletScene(c.x, c.z, c.yaw, kGround, opt);
  if (c.half) scene.camera = ss::halfCamera();
  scene.noise_sigma = c.noise;
  scene.dropout = c.noise > 0 ? 0.02 : 0.0;
  scene.seed = static_cast<unsigned>(c.x + c.z + c.yaw * 10 + 1000);
  return ss::renderPallets(scene);
}
}  // namespace

TEST(P3DTriLegs, FindsEurPalletsWithPoseAndCrossbeamEdge) {
  // Beyond about 8 degrees the first pixel of a block's side face joins the
  // slice and pulls the leg centres a few millimetres toward it.
  const PalletCase cases[] = {{0, 1800, 0, 0, false},           {-150, 2200, 5, 0, false},
                              {120, 1500, -8, 0, false},        {60, 2800, 3, 0, true},
                              {-40, 2000, -3, 2, false},        {200, 1700, 10, 2, true, 10.0},
                              {-300, 2500, -12, 0, false, 10.0}};
  for (const PalletCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "x=" << c.x << " z=" << c.z << " yaw=" << c.yaw << " noise=" << c.noise);
    P3DObject o;
    const auto f = render(c);
    const auto& t = f.truth.front();
    o.setFrame(f.xyz);
    ASSERT_EQ(0, o.scan(static_cast<int32_t>(kGround)));
    const PalletPose& p = o->currentPose;
    EXPECT_EQ(0, p.code);
    EXPECT_EQ(3, p.leg_count);
    EXPECT_NEAR(t.middle_leg.x, p.x, c.tol);
    EXPECT_NEAR(t.middle_leg.z, p.z, c.tol);
    EXPECT_NEAR(c.yaw, p.yaw, 0.5);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(t.legs[k].x, p.leg_centers[k].x, 2 * c.tol) << k;
      EXPECT_NEAR(t.legs[k].z, p.leg_centers[k].z, 2 * c.tol) << k;
      EXPECT_EQ(kGround - 55, p.leg_centers[k].y);
      EXPECT_NEAR(145.0, p.leg_widths[k], 25.0) << k;
    }
    EXPECT_TRUE(p.crossbeam.beam_valid);
    EXPECT_EQ("measured_edges", p.crossbeam.height_source);
    EXPECT_EQ("lower_edge", p.crossbeam.height_reference);
    EXPECT_NEAR(t.beam_lower_y, p.y, 10.0);
    EXPECT_NEAR(0.0, p.roll, 1.5);
    EXPECT_EQ(0, p.cargo_points);
    EXPECT_FALSE(o->onloadFlag);
  }
}

TEST(P3DTriLegs, LoadOnTheDeckCountsCargoAndRollIsMeasured) {
  ss::PalletOptions loaded;
  loaded.load_height = 400;
  P3DObject o;
  o.setFrame(render({30, 2000, 4, 0, false}, loaded).xyz);
  ASSERT_EQ(0, o.scan(static_cast<int32_t>(kGround)));
  EXPECT_GT(o->currentPose.cargo_points, 99);
  EXPECT_TRUE(o->onloadFlag);

  // A rolled pallet: the right side of the crossbeam is higher (smaller y).
  auto scene = qhtest::palletScene(0, 1800, 0, kGround);
  scene.pallets[0] = ss::makePallet(0, 1800, 0, 2.0);
  const auto f = ss::renderPallets(scene);
  P3DObject r;
  r.setFrame(f.xyz);
  ASSERT_EQ(0, r.scan(static_cast<int32_t>(kGround)));
  EXPECT_NEAR(-2.0, r->currentPose.roll, 1.0);
  EXPECT_TRUE(r.sink->has("托盘自身翻滚角="));
}

TEST(P3DTriLegs, NearestOfTwoPalletsIsChosen) {
  ss::PalletScene scene;
  scene.ground_y = kGround;
  scene.pallets.push_back(ss::makePallet(-480, 2600, 0, 0, {ss::PalletFace::Eur800}));
  scene.pallets.push_back(ss::makePallet(480, 1700, 0, 0, {ss::PalletFace::Eur800}));
  for (bool nearSecond : {true, false}) {
    P3DObject o;
    o->minHole = 300;  // the 800 side has 327.5 mm gaps
    o->minX = -2000;
    o->maxX = 2000;
    auto s2 = scene;
    if (!nearSecond) std::swap(s2.pallets[0].z, s2.pallets[1].z);
    const auto g = ss::renderPallets(s2);
    o.setFrame(g.xyz);
    ASSERT_EQ(0, o.scan(static_cast<int32_t>(kGround)));
    const auto& want = nearSecond ? g.truth[1] : g.truth[0];
    EXPECT_NEAR(want.middle_leg.x, o->currentPose.x, 5.0) << nearSecond;
    EXPECT_NEAR(want.middle_leg.z, o->currentPose.z, 5.0) << nearSecond;
  }
}

TEST(P3DTwoLegs, PalletWithAHiddenMiddleBlock) {
  ss::PalletOptions opt;
  opt.hidden_block = 1;
  for (const PalletCase& c :
       {PalletCase{0, 1800, 0, 0, false}, PalletCase{-120, 2300, 6, 2, false}, PalletCase{90, 1600, -4, 0, true}}) {
    SCOPED_TRACE(testing::Message() << "x=" << c.x << " z=" << c.z << " yaw=" << c.yaw);
    P3DObject o;
    o->twoLeg = 1;
    o->threeLeg = 0;
    const auto f = render(c, opt);
    o.setFrame(f.xyz);
    ASSERT_EQ(0, o.scan(static_cast<int32_t>(kGround)));
    const PalletPose& p = o->currentPose;
    EXPECT_EQ(2, p.leg_count);
    EXPECT_NEAR(f.truth[0].middle_leg.x, p.x, 5.0);
    EXPECT_NEAR(f.truth[0].middle_leg.z, p.z, 5.0);
    EXPECT_NEAR(c.yaw, p.yaw, 0.5);
    EXPECT_EQ("measured_points", p.crossbeam.height_source);
    EXPECT_NEAR(f.truth[0].beam_lower_y - 15.0, p.y, 12.0);
    EXPECT_EQ(0.0f, p.leg_widths[2]);
    EXPECT_TRUE(o.sink->has("开始检测双腿：[700, 1600]"));
  }
}

TEST(P3DQuadLegs, FourBlockPallet) {
  ss::PalletOptions opt;
  opt.face = ss::PalletFace::FourBlock;
  for (const PalletCase& c : {PalletCase{0, 2000, 0, 0, false}, PalletCase{80, 2400, 5, 2, false}}) {
    P3DObject o;
    o->fourLeg = 1;
    o->threeLeg = 0;
    const auto f = render(c, opt);
    o.setFrame(f.xyz);
    ASSERT_EQ(0, o.scan(static_cast<int32_t>(kGround))) << c.yaw;
    const PalletPose& p = o->currentPose;
    EXPECT_EQ(4, p.leg_count);
    EXPECT_NEAR(f.truth[0].middle_leg.x, p.x, 5.0);
    EXPECT_NEAR(f.truth[0].middle_leg.z, p.z, 5.0);
    EXPECT_NEAR(c.yaw, p.yaw, 0.5);
    EXPECT_EQ(kGround - 100, p.y);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(f.truth[0].legs[k].x, p.leg_centers[k].x, 8.0);
  }
}

// ---- boundary rules on hand-made candidates ----

namespace {
constexpr float kH = -55.0f;  // slice height for scan height 0, cutting height 55

struct Bench {
  P3DObject o;
  Bench() {
    o->p3dScanHeight = 0;
    o->p3dFilteredCloud = std::make_shared<algPlatform::CloudXYZRGB>();
    o->projectionColor = cv::Mat::zeros(160, 512, CV_32FC3);
    o->projectionDepth = cv::Mat::zeros(160, 512, CV_16UC1);
  }
  // Points for the kd-tree searches.
  void setCloud(const std::vector<Eigen::Vector3f>& pts) {
    auto c = std::make_shared<algPlatform::CloudXYZRGB>();
    for (const auto& p : pts) c->push_back(pcl::PointXYZRGB(p.x(), p.y(), p.z(), 200, 200, 200));
    o->p3dFilteredCloud = c;
    o->p3dKdTree->setInputCloud(c);
  }
  int tri(const std::vector<LegCandidate>& c) { return o->searchTriLegs(c, o->p3dRenderCloud); }
  int two(const std::vector<LegCandidate>& c) { return o->searchTwoLegs(c, o->p3dRenderCloud); }
  int quad(const std::vector<LegCandidate>& c) { return o->searchQuadLegs(c, o->p3dRenderCloud); }
};

LegCandidate leg(float x, float z = 1500.0f, float w = 100.0f) { return LegCandidate(x, kH, z, w); }

// Crossbeam hits of the three-leg bench: legs at -500, 0, 500 (width 100) sample
// columns 167..255 and 257..345 (45 each); row 61 is the first bar row.
void barHits(cv::Mat& pc, int gap, int hits, float z = 1500.0f) {
  const int first = gap == 0 ? 167 : 257;
  for (int i = 0; i < hits; ++i) {
    const int c = first + 2 * i;
    pc.at<cv::Vec3f>(61, c) = cv::Vec3f(static_cast<float>((c - 256) * 5), -100.0f, z);
  }
}
}  // namespace

TEST(P3DTriLegs, TripleFormation) {
  using namespace algPlatform_QH;
  struct Case {
    std::vector<float> xs;
    int code;
  };
  const Case cases[] = {
      {{0, 400}, PALLET_FEW_LEGS},
      {{0, 700, 1401}, PALLET_FEW_LEG_CANDIDATES},  // a gap of 700 is not below max_hole
      {{0, 699.9f, 1399.8f}, PALLET_NO_BARS},       // 699 and 699 form a triple
      {{0, 335, 670}, PALLET_FEW_LEG_CANDIDATES},   // a gap of 335 is not above min_hole
      {{0, 400, 891}, PALLET_FEW_LEG_CANDIDATES},   // gaps differ by 91
      {{0, 400, 890}, PALLET_NO_BARS},              // by 90
  };
  for (const Case& c : cases) {
    Bench b;
    std::vector<LegCandidate> cand;
    for (float x : c.xs) cand.push_back(leg(x));
    const PalletPose before = b.o->currentPose;
    EXPECT_EQ(c.code, b.tri(cand)) << c.xs.back();
    EXPECT_EQ(before.code, b.o->currentPose.code);
  }
  // Bend: 7 degrees off a straight line with angle_limit 6.5 forms no triple, 6 does.
  for (auto [deg, code] : {std::pair<float, int>{7.0f, PALLET_FEW_LEG_CANDIDATES}, {6.0f, PALLET_NO_BARS}}) {
    Bench b;
    const float r = deg * 0.017453292f;
    EXPECT_EQ(code, b.tri({leg(0), leg(500), leg(500 + 500 * std::cos(r), 1500 + 500 * std::sin(r))})) << deg;
  }
  // A first candidate starts at most one triple.
  Bench one;
  EXPECT_EQ(PALLET_NO_BARS, one.tri({leg(0), leg(400), leg(780), leg(800)}));
  EXPECT_TRUE(one.o.sink->has("三腿候选0未检测到完整横梁：0%, 0%"));
  EXPECT_FALSE(one.o.sink->has("三腿候选1"));
  Bench two;
  EXPECT_EQ(PALLET_NO_BARS, two.tri({leg(0), leg(400), leg(800), leg(1200)}));
  EXPECT_TRUE(two.o.sink->has("三腿候选1未检测到完整横梁"));
}

TEST(P3DTriLegs, WidthInclineAndCoverageChecks) {
  using namespace algPlatform_QH;
  struct Case {
    const char* what;
    float w0, w2;
    float dz;  // depth of leg 2 relative to leg 0 (sets the incline)
    int hits0, hits1;
    int code;
  };
  const float tan154 = std::tan(15.4f * 0.017453292f) * 1000.0f, tan156 = std::tan(15.6f * 0.017453292f) * 1000.0f;
  const Case cases[] = {
      {"widths differ by 75", 80, 155, 0, 36, 36, 0},
      {"widths differ by 76", 80, 156, 0, 36, 36, PALLET_LEG_WIDTH_MISMATCH},
      {"ratio 4.05", 20, 81, 0, 36, 36, 0},
      {"ratio above 4.05", 20, 82, 0, 36, 36, PALLET_LEG_WIDTH_MISMATCH},
      {"incline 15.4", 100, 100, tan154, 36, 36, 0},
      {"incline 15.6", 100, 100, tan156, 36, 36, PALLET_EXCESSIVE_INCLINE},
      {"coverage exactly 80", 100, 100, 0, 36, 36, 0},
      {"coverage one column short", 100, 100, 0, 35, 45, PALLET_NO_BARS},
      {"second gap short", 100, 100, 0, 45, 35, PALLET_NO_BARS},
  };
  for (const Case& c : cases) {
    Bench b;
    b.o->barPercent = 80;
    b.o->angleLimit = 30;  // the inclined rows bend at the middle leg
    // Leg 0 at -500, leg 1 at 0, leg 2 at 500; the incline raises leg 2 and leg 1 half as much.
    const std::vector<LegCandidate> cand = {leg(-500, 1500, c.w0), leg(0, 1500 + c.dz / 2, 100),
                                            leg(500, 1500 + c.dz, c.w2)};
    // Projection columns follow the outer legs' inner edges.
    const int col0 = static_cast<int>(std::trunc(-500 + c.w0 / 2)) / 5 + 256;
    const int col2 = static_cast<int>(std::trunc(500 - c.w2 / 2)) / 5 + 256;
    for (int i = 0; i < c.hits0; ++i) {
      const int col = col0 + 1 + 2 * i;
      if (col < 256)
        b.o->projectionColor.at<cv::Vec3f>(61, col) =
            cv::Vec3f((col - 256) * 5.f, -100, 1500 + c.dz * (col - 156) / 200.f);
    }
    for (int i = 0; i < c.hits1; ++i) {
      const int col = 257 + 2 * i;
      if (col < col2)
        b.o->projectionColor.at<cv::Vec3f>(61, col) =
            cv::Vec3f((col - 256) * 5.f, -100, 1500 + c.dz * (col - 156) / 200.f);
    }
    // The gaps sample 45 columns each only for widths of 100; scale hits for other widths.
    const int n0 = ((255) - (col0 + 1)) / 2 + 1, n1 = ((col2 - 1) - 257) / 2 + 1;
    if (c.hits0 == 36 && n0 != 45)
      for (int i = 0; i < (n0 * 80 + 99) / 100; ++i)
        b.o->projectionColor.at<cv::Vec3f>(61, col0 + 1 + 2 * i) =
            cv::Vec3f((col0 + 1 + 2 * i - 256) * 5.f, -100, 1500);
    if (c.hits1 == 36 && n1 != 45)
      for (int i = 0; i < (n1 * 80 + 99) / 100; ++i)
        b.o->projectionColor.at<cv::Vec3f>(61, 257 + 2 * i) = cv::Vec3f((1 + 2 * i) * 5.f, -100, 1500);
    const bool wasLoaded = b.o->onloadFlag;
    const int code = b.tri(cand);
    EXPECT_EQ(c.code, code) << c.what;
    if (code == 0) {
      EXPECT_EQ("slice_fallback", b.o->currentPose.crossbeam.height_source) << c.what;
      EXPECT_EQ(kH - 65.0f, b.o->currentPose.y);
      EXPECT_EQ(0.0f, b.o->currentPose.roll);
    } else {
      EXPECT_EQ(-99, b.o->currentPose.code) << c.what;
      EXPECT_EQ(wasLoaded, b.o->onloadFlag);
    }
  }
}

TEST(P3DTriLegs, CargoCountSetsTheLoadedFlagFromOneHundred) {
  for (auto [cargo, loaded] : {std::pair<int, bool>{99, false}, {100, true}}) {
    Bench b;
    barHits(b.o->projectionColor, 0, 45);
    barHits(b.o->projectionColor, 1, 45);
    // Cargo rows 45, 43, ... of the sampled columns.
    int placed = 0;
    for (int r = 45; r >= 0 && placed < cargo; r -= 2)
      for (int c = 167; c <= 345 && placed < cargo; c += 2) {
        if (c == 256) continue;  // not a sampled column
        b.o->projectionColor.at<cv::Vec3f>(r, c) = cv::Vec3f((c - 256) * 5.f, -300, 1500);
        ++placed;
      }
    ASSERT_EQ(0, b.tri({leg(-500), leg(0), leg(500)}));
    EXPECT_EQ(cargo, b.o->currentPose.cargo_points);
    EXPECT_EQ(loaded, b.o->onloadFlag);
  }
}

TEST(P3DTriLegs, CrossbeamPointsEitherSideOfTheMiddleLeg) {
  // Nine points left of the middle leg, fifty right: no measurement; ten and fifty: measured.
  for (auto [left, measured] : {std::pair<int, bool>{9, false}, {10, true}}) {
    Bench b;
    barHits(b.o->projectionColor, 0, 45);
    barHits(b.o->projectionColor, 1, 45);
    std::vector<Eigen::Vector3f> pts;
    for (int i = 0; i < left; ++i) pts.emplace_back(-200.0f - 10.0f * i, kH - 45.0f, 1500.0f);
    for (int i = 0; i < 50; ++i) pts.emplace_back(200.0f + 3.0f * i, kH - 40.0f - (i % 2) * 2.0f, 1500.0f);
    // Leg points so the refinement keeps the centres.
    b.setCloud(pts);
    ASSERT_EQ(0, b.tri({leg(-500), leg(0), leg(500)}));
    const PalletPose& p = b.o->currentPose;
    if (!measured) {
      EXPECT_EQ("slice_fallback", p.crossbeam.height_source);
      EXPECT_EQ(0.0f, p.roll);
      EXPECT_EQ(kH - 65.0f, p.y);
      continue;
    }
    EXPECT_EQ("measured_edges", p.crossbeam.height_source);
    EXPECT_TRUE(p.crossbeam.height_valid);
    EXPECT_EQ(kH - 42.5f, p.y);  // lower edges -100 and -95 on the two sides
    EXPECT_NE(0.0f, p.roll);
  }
  // Legs too close for a search radius: (x1 - x0) - 120 <= 0 gives the fallback.
  Bench b;
  b.o->minHole = 50;
  std::vector<Eigen::Vector3f> pts;
  for (int i = 0; i < 40; ++i) pts.emplace_back(-60.0f + 3.0f * i, kH - 40.0f, 1500.0f);
  b.setCloud(pts);
  barHits(b.o->projectionColor, 0, 45);
  barHits(b.o->projectionColor, 1, 45);
  ASSERT_EQ(0, b.tri({leg(-120, 1500, 30), leg(0, 1500, 30), leg(120, 1500, 30)}));
  EXPECT_EQ("slice_fallback", b.o->currentPose.crossbeam.height_source);
  EXPECT_EQ(0.0f, b.o->currentPose.roll);
}

TEST(P3DTriLegs, RejectedTriplesReportTheOneNearestTheCentreLine) {
  Bench b;
  // Triple A (-500, -50, 400) at 1500 fails coverage; triple B (-420, 30, 480) at 3000 fails widths.
  const std::vector<LegCandidate> cand = {leg(-500), leg(-420, 3000, 60), leg(-50), leg(30, 3000),
                                          leg(400),  leg(480, 3000, 150)};
  EXPECT_EQ(algPlatform_QH::PALLET_LEG_WIDTH_MISMATCH, b.tri(cand));
  EXPECT_TRUE(b.o.sink->has("三腿候选1腿宽差异过大：difference=90，ratio=2.5"));
  EXPECT_TRUE(b.o.sink->has("三腿候选0未检测到完整横梁：0%, 0%"));
}

TEST(P3DTwoLegs, PairingAndChecks) {
  using namespace algPlatform_QH;
  struct Case {
    const char* what;
    std::vector<LegCandidate> cand;
    int rows;  // crossbeam rows painted in the depth projection
    int code;
  };
  const float t154 = std::tan(15.4f * 0.017453292f), t156 = std::tan(15.6f * 0.017453292f);
  const Case cases[] = {
      {"one candidate", {leg(0)}, 1, PALLET_FEW_LEGS_DOUBLE},
      {"exactly 700 apart", {leg(-350), leg(350)}, 1, PALLET_FEW_LEGS_DOUBLE},
      {"exactly 1600 apart", {leg(-800), leg(800)}, 1, PALLET_FEW_LEGS_DOUBLE},
      {"just over 700 apart", {leg(-350.5f), leg(350)}, 1, 0},
      {"no crossbeam", {leg(-500), leg(500)}, 0, PALLET_NO_BARS_DOUBLE},
      {"incline 15.4", {leg(-500, 1500), leg(500, 1500 + 1000 * t154)}, 1, 0},
      {"incline 15.6", {leg(-500, 1500), leg(500, 1500 + 1000 * t156)}, 1, PALLET_NO_BARS_DOUBLE},
      {"widths differ by 75", {leg(-500, 1500, 80), leg(500, 1500, 155)}, 1, 0},
      {"widths differ by 76", {leg(-500, 1500, 80), leg(500, 1500, 156)}, 1, PALLET_NO_BARS_DOUBLE},
      {"ratio 4", {leg(-500, 1500, 20), leg(500, 1500, 80)}, 1, 0},
      {"ratio above 4", {leg(-500, 1500, 20), leg(500, 1500, 81)}, 1, PALLET_NO_BARS_DOUBLE},
  };
  for (const Case& c : cases) {
    Bench b;
    // A crossbeam at the pose's depth over the whole width, rows 61 down to 43 of leg a.
    if (c.rows > 0)
      b.o->projectionDepth.rowRange(43, 62).setTo(
          cv::Scalar(1500 + (c.cand.size() > 1 ? (c.cand[1].mean_z() - 1500) / 2 : 0)));
    PalletPose before = b.o->currentPose;
    before.x = 12345.0f;
    b.o->currentPose = before;
    const int code = b.two(c.cand);
    EXPECT_EQ(c.code, code) << c.what;
    if (code != 0) EXPECT_EQ(12345.0f, b.o->currentPose.x) << c.what;
    if (code == 0) {
      EXPECT_EQ(2, b.o->currentPose.leg_count);
      EXPECT_EQ("slice_fallback", b.o->currentPose.crossbeam.height_source);
      EXPECT_EQ(kH - 65.0f, b.o->currentPose.y);
    }
  }
}

TEST(P3DTwoLegs, CoverageAndCrossbeamPointLimits) {
  // bar_percent 80 over columns 157..355 of legs at -500 (col 156) and 500 (col 356): N = 100.
  for (auto [hits, code] : {std::pair<int, int>{80, 0}, {79, algPlatform_QH::PALLET_NO_BARS_DOUBLE}}) {
    Bench b;
    b.o->barPercent = 80;
    for (int i = 0; i < hits; ++i) b.o->projectionDepth.at<uint16_t>(61, 157 + 2 * i) = 1500;
    // The right neighbour column must not count twice: leave even columns empty.
    EXPECT_EQ(code, b.two({leg(-500), leg(500)})) << hits;
  }
  // Adjacent projection columns: no sampled column, coverage 0.
  Bench adj;
  adj.o->legDistMin = 0;
  adj.o->projectionDepth.setTo(cv::Scalar(1500));
  EXPECT_EQ(algPlatform_QH::PALLET_NO_BARS_DOUBLE, adj.two({leg(0), leg(5)}));

  for (auto [count, source] : {std::pair<int, const char*>{24, "slice_fallback"}, {25, "measured_points"}}) {
    Bench b;
    b.o->projectionDepth.rowRange(43, 62).setTo(cv::Scalar(1500));
    b.setCloud(std::vector<Eigen::Vector3f>(static_cast<size_t>(count), Eigen::Vector3f(10, kH - 60.0f, 1500)));
    ASSERT_EQ(0, b.two({leg(-500), leg(500)}));
    EXPECT_EQ(source, b.o->currentPose.crossbeam.height_source);
    EXPECT_EQ(count == 25 ? kH - 75.0f : kH - 65.0f, b.o->currentPose.y);
  }
}

TEST(P3DQuadLegs, DistanceWindowsShapeAndChoice) {
  using namespace algPlatform_QH;
  struct Case {
    const char* what;
    std::vector<float> xs;
    int code;
  };
  const Case cases[] = {
      {"80, 80, 120 fit", {0, 80, 160, 280}, 0},
      {"79.9 between the first two", {0, 79.9f, 160, 280}, PALLET_FEW_LEGS},
      {"119.9 between the last two", {0, 80, 160, 279.9f}, PALLET_FEW_LEGS},
      {"700, 840, 700 fit", {0, 700, 1540, 2240}, 0},
      {"outer gaps differ by 91", {0, 100, 200, 391}, PALLET_FEW_LEGS},
      {"outer gaps differ by 90", {0, 100, 200, 390}, 0},
  };
  for (const Case& c : cases) {
    Bench b;
    std::vector<LegCandidate> cand;
    for (float x : c.xs) cand.push_back(leg(x));
    EXPECT_EQ(c.code, b.quad(cand)) << c.what;
  }
  // An accepted row ends the search of its first leg: (-400, -250, -50, 150)
  // is taken, the nearer (-400, -200, -50, 150) is never tried.
  {
    Bench b;
    ASSERT_EQ(0, b.quad({leg(-400), leg(-250), leg(-200), leg(-50), leg(150)}));
    EXPECT_EQ(-150.0f, b.o->currentPose.x);
    EXPECT_EQ(-400.0f, b.o->currentPose.leg_centers[0].x);
    EXPECT_EQ(-250.0f, b.o->currentPose.leg_centers[1].x);
  }
  // A bend equal to the angle limit is refused, at the second leg or the third.
  for (int at : {1, 2}) {
    Bench b;
    std::vector<LegCandidate> row{leg(0), leg(150), leg(300), leg(450)};
    for (int k = at + 1; k < 4; ++k) row[static_cast<size_t>(k)] = leg(150.0f * k, 1500.0f + 20.0f * (k - at));
    std::vector<Eigen::Vector3f> L;
    for (const auto& c : row) L.push_back(p3d::legPosition(c));
    const Eigen::Vector3f u0 = (L[at] - L[at - 1]) / (L[at] - L[at - 1]).norm(),
                          u1 = (L[at + 1] - L[at]) / (L[at + 1] - L[at]).norm();
    const float bend = p3d::bendAngle(u0.dot(u1));
    ASSERT_GT(bend, 1.0f);
    b.o->angleLimit = bend;
    EXPECT_EQ(PALLET_FEW_LEGS, b.quad(row)) << at;
    b.o->angleLimit = std::nextafter(bend, 180.0f);
    EXPECT_EQ(0, b.quad(row)) << at;
  }

  Bench three;
  EXPECT_EQ(PALLET_FEW_LEGS, three.quad({leg(0), leg(400), leg(800)}));
  EXPECT_EQ("warning", three.o.sink->levelOf("四腿搜索候选不足：3"));

  // Two rows: the one whose inner legs are nearer the camera wins, found first or not.
  for (bool nearFirst : {true, false}) {
    Bench b;
    const float zA = nearFirst ? 1000.0f : 3000.0f, zB = nearFirst ? 3000.0f : 1000.0f;
    ASSERT_EQ(0, b.quad({leg(-1050, zA), leg(-900, zA), leg(-750, zA), leg(-600, zA + 10), leg(100, zB), leg(250, zB),
                         leg(400, zB), leg(550, zB)}));
    const PalletPose& p = b.o->currentPose;
    EXPECT_EQ(nearFirst ? -825.0f : 325.0f, p.x);
    EXPECT_EQ(nearFirst ? zA : zB, p.z);
    EXPECT_EQ(-100.0f, p.y);  // scan height 0 - 100
    EXPECT_EQ(4, p.leg_count);
    if (nearFirst) EXPECT_NEAR(std::atan(10.0f / 450.0f) * 57.29578f, p.yaw, 1e-4f);
    EXPECT_EQ(-99, p.code);  // not written by the search
  }
}

TEST(P3DQuadLegs, FirstLegTriesLaterSecondLegsAfterAFruitlessOne) {
  // The candidate at (100, 2150) lies 657.6 from the first leg, inside the
  // first window, but forms no row: the leg at 600 (820.1 from it) is followed
  // at 100 and 750, both outside the last window, and the leg at 700 is 884.6
  // from it, outside the middle one. The row 0, 600, 700, 1350 must still be found.
  Bench b;
  ASSERT_EQ(0, b.quad({leg(0), leg(100, 2150), leg(600), leg(700), leg(1350)}));
  const PalletPose& p = b.o->currentPose;
  EXPECT_EQ(650.0f, p.x);
  EXPECT_EQ(1500.0f, p.z);
  const float xs[4] = {0, 600, 700, 1350};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(xs[k], p.leg_centers[k].x) << k;
}
