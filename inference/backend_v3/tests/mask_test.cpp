#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "Postprocess.h"
#include "pp_util.h"

using namespace pptest;
using ZORVU_V3::InstanceSegmentationResultE;
using ZORVU_V3::RotatedInstanceSegmentationResultE;

namespace {

// k planes of H x W, each plane j filled by fn(j, y, x); channel-first or -last.
Tensor prototypes(int k, int H, int W, bool channelFirst, const std::function<float(int, int, int)>& fn) {
  std::vector<float> v(size_t(k) * H * W);
  for (int j = 0; j < k; ++j)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        v[channelFirst ? (size_t(j) * H + y) * W + x : (size_t(y) * W + x) * k + j] = fn(j, y, x);
  return channelFirst ? makeTensor({1, k, H, W}, v) : makeTensor({1, H, W, k}, v);
}

Candidate cand(float cx, float cy, float w, float h, std::vector<float> coef, const ImageTransform& t, int cls = 0,
               float score = 0.9f, float angle = 0) {
  Candidate c;
  c.cx = cx;
  c.cy = cy;
  c.width = w;
  c.height = h;
  c.coefficients = std::move(coef);
  c.classIndex = cls;
  c.score = score;
  c.angle = angle;
  return restore(c, t);
}

}  // namespace

TEST(V3Mask, ConstantPrototypesGiveTheBoxRegion) {
  // 640x480 source letterboxed into 640x640: padY 80.
  ImageTransform t;
  t.sourceWidth = 640;
  t.sourceHeight = 480;
  t.inputWidth = t.inputHeight = 640;
  t.scale = 1.0f;
  t.padY = 80;
  ModelPackage p = package(2, {"pallet"});
  for (bool cf : {true, false}) {
    // cx, cy, w, h, score, two inline coefficients
    auto pred = prediction({{320, 320, 100, 60, 0.9f, 1.0f, -0.5f}, {100, 500, 50, 50, 0.1f, 1, 1}}, true);
    auto proto = prototypes(2, 160, 160, cf, [](int j, int, int) { return j == 0 ? 1.0f : 1.0f; });
    PostprocessTimings tm;
    auto res = postprocess({pred, proto}, p, t, 0.25f, 0.5f, &tm);
    ASSERT_EQ(res.size(), 1u);
    auto* r = dynamic_cast<InstanceSegmentationResultE*>(res[0].get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, "InstanceSegmentationResult");
    ASSERT_EQ(r->segmat.type(), CV_8UC1);
    ASSERT_EQ(r->segmat.size(), cv::Size(640, 480));
    EXPECT_EQ(cv::countNonZero(r->segmat), 100 * 60);
    EXPECT_EQ(cv::boundingRect(r->segmat), cv::Rect(270, 210, 100, 60));
    double maxv;
    cv::minMaxLoc(r->segmat, nullptr, &maxv);
    EXPECT_EQ(maxv, 255.0);
    EXPECT_EQ(r->cy, 240.0f);
  }
}

// The result-building time spans all mask work: it holds the four mask stage
// times, which are disjoint parts of it (no bound on how long anything takes).
TEST(V3Mask, ResultBuildTimeHoldsTheMaskStages) {
  ImageTransform t = identity(640, 640);
  ModelPackage p = package(2, {"pallet"});
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 6; ++i) rows.push_back({80.0f + 90 * i, 320, 60, 200, 0.9f, 1.0f, 0.5f});
  auto pred = prediction(rows, true);
  auto proto = prototypes(2, 160, 160, true, [](int j, int y, int x) { return j == 0 ? 0.01f * (x - y) : 1.0f; });
  PostprocessTimings tm;
  auto res = postprocess({pred, proto}, p, t, 0.25f, 0.5f, &tm);
  ASSERT_EQ(res.size(), 6u);
  const double stages = tm.maskProjectionMs + tm.maskResizeMs + tm.maskRegionMs + tm.maskNmsMs;
  EXPECT_GT(tm.maskProjectionMs, 0.0);
  EXPECT_GT(tm.maskResizeMs + tm.maskRegionMs, 0.0);
  EXPECT_GT(tm.maskNmsMs, 0.0);
  EXPECT_GE(tm.resultBuildMs, stages * (1 - 1e-12)) << "mask stages " << stages;
  EXPECT_GT(tm.resultBuildMs, 0.0);
}

TEST(V3Mask, SeparateCoefficientTensorAndZeroLogit) {
  ImageTransform t = identity(320, 320);
  ModelPackage p = package(2, {"a"});
  // Prediction without coefficients, then a coefficient tensor of three
  // coefficients for the two anchors, [1, k, N] or [1, N, k].
  auto pred = prediction({{100, 100, 40, 40, 0.9f}, {250, 250, 40, 40, 0.8f}}, true);
  // Planes +1, 0, -1: the first box's logit is 1 - 0.5, the second's exactly 0.
  auto proto = prototypes(3, 80, 80, true, [](int j, int, int) { return 1.0f - j; });
  for (bool coefficientsFirst : {true, false}) {
    SCOPED_TRACE(coefficientsFirst ? "[1, k, N]" : "[1, N, k]");
    auto coef = prediction({{1.0f, 0.0f, 0.5f}, {0.0f, 1.0f, 0.0f}}, coefficientsFirst);
    auto res = postprocess({pred, coef, proto}, p, t, 0.25f, 0.5f, nullptr);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(cv::countNonZero(dynamic_cast<InstanceSegmentationResultE*>(res[0].get())->segmat), 1600);
    // A mask with no pixel is still image-sized, and the result stays.
    auto* empty = dynamic_cast<InstanceSegmentationResultE*>(res[1].get());
    EXPECT_EQ(empty->segmat.size(), cv::Size(320, 320));
    EXPECT_EQ(cv::countNonZero(empty->segmat), 0);
  }
}

TEST(V3Mask, BoxPathAndMatrixPathAgree) {
  ImageTransform t;
  t.sourceWidth = 800;
  t.sourceHeight = 600;
  t.inputWidth = t.inputHeight = 640;
  t.scale = 0.8f;
  t.padY = 80;
  auto wave = [](int j, int y, int x) { return std::sin(0.11f * x + 0.07f * y * (j + 1)) + 0.3f * j - 0.2f; };
  const int k = 4;
  auto protoCF = prototypes(k, 160, 160, true, wave);
  auto protoCL = prototypes(k, 160, 160, false, wave);
  std::vector<Candidate> nine;
  for (int i = 0; i < 9; ++i)
    nine.push_back(cand(80.0f + 55 * i, 150.0f + 30 * i, 70, 90, {1.0f, -0.5f + 0.1f * i, 0.25f, -0.3f}, t));
  auto viaBox = projectMasks(protoCF, nine, t, false, MaskPath::Box);
  auto viaBoxCL = projectMasks(protoCL, nine, t, false, MaskPath::Box);
  auto viaMatrix = projectMasks(protoCF, nine, t, false, MaskPath::Matrix);
  auto viaMatrixCL = projectMasks(protoCL, nine, t, false, MaskPath::Matrix);
  ASSERT_EQ(viaMatrix.size(), 9u);
  ASSERT_EQ(viaBoxCL.size(), 9u);
  int nonEmpty = 0;
  for (int i = 0; i < 9; ++i) {
    // Both layouts take the same roundings on the box path.
    EXPECT_EQ(cv::norm(viaBox[i], viaBoxCL[i], cv::NORM_INF), 0.0) << i;
    cv::Mat a = decodeProjectedMask(viaBox[i], nine[i], t, false, nullptr, nullptr);
    // Sums may differ in their last bit; allow a handful of boundary pixels.
    for (const auto* other : {&viaMatrix, &viaMatrixCL}) {
      cv::Mat b = decodeProjectedMask((*other)[i], nine[i], t, false, nullptr, nullptr);
      EXPECT_LE(cv::countNonZero(a != b), 3) << i;
    }
    nonEmpty += cv::countNonZero(a) > 0 ? 1 : 0;
  }
  EXPECT_GE(nonEmpty, 6);
}

// Prototype values of mixed magnitudes and signs (2^-40 … 2^40, zeros and
// subnormals among them), reproducible.
float mixedValue(int j, int y, int x) {
  uint32_t h = uint32_t(j) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(x) * 83492791u;
  h = (h ^ (h >> 13)) * 0x5bd1e995u;
  h ^= h >> 15;
  if (h % 23 == 0) return 0.0f;
  if (h % 29 == 0) return (h & 1 ? -1.0f : 1.0f) * 1e-40f;
  const float mantissa = 1.0f + float(h >> 9 & 0x7FFFFF) / float(1 << 23);
  return std::ldexp(h & 1 ? -mantissa : mantissa, int(h >> 2 & 63) % 81 - 40);
}

TEST(V3Mask, BoxPathRoundsEachStepOnceLikeThePlainLoop) {
  // Two cells where rounding the exact double sum to float differs from
  // fma's single rounding: -(2^24 + 2) + (1 + 2^-20)(1 - 2^-20) must give
  // -16777218 (the double sum is a tie that rounds to -16777216), and
  // (2^24 + 2) + the same product must give 16777218 (not 16777220).
  const float up = 1.0f + std::ldexp(1.0f, -20), down = 1.0f - std::ldexp(1.0f, -20);
  ASSERT_EQ(std::fma(up, down, -16777218.0f), -16777218.0f);
  ASSERT_EQ(float(double(up) * double(down) + -16777218.0), -16777216.0f);
  ASSERT_EQ(std::fma(up, down, 16777218.0f), 16777218.0f);
  ASSERT_EQ(float(double(up) * double(down) + 16777218.0), 16777220.0f);
  // Among float's subnormals (spacing 2^-149): an odd multiple plus
  // 2^-150 (1 - 2^-40) stays put, while the double sum is the midpoint and
  // rounds up to the even neighbour.
  const float odd = std::ldexp(1.0f, -127) + std::ldexp(1.0f, -149);
  const float upTiny = std::ldexp(up, -75), downTiny = std::ldexp(down, -75);
  ASSERT_EQ(std::fma(upTiny, downTiny, odd), odd);
  ASSERT_EQ(float(double(upTiny) * double(downTiny) + double(odd)), odd + std::ldexp(1.0f, -149));

  const int k = 6, H = 23, W = 45;
  const cv::Point tieDown(9, 7), tieUp(30, 12), tieTiny(40, 18);
  auto value = [&](int j, int y, int x) {
    const cv::Point p(x, y);
    if (p == tieDown || p == tieUp) {
      if (j == 4) return p == tieDown ? -16777218.0f : 16777218.0f;
      return j == 5 ? down : 0.0f;
    }
    if (p == tieTiny) return j == 4 ? odd : j == 5 ? downTiny : 0.0f;
    return mixedValue(j, y, x);
  };
  // Source = input = 4x the prototype grid.
  ImageTransform t = identity(4 * W, 4 * H);
  std::vector<Candidate> cands = {
      cand(90, 46, 180, 92, {0.75f, -3.0e5f, 1.0e-6f, -1.5f, 1.0f, up}, t),  // the whole plane
      cand(57, 33, 31, 21, {-2.5f, 0.125f, 7.0e3f, 0.3f, 1.0f, up}, t),      // odd widths
      cand(170, 80, 30, 30, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, upTiny}, t),      // at the corner
      cand(50, 50, 0, 0, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, up}, t),             // no extent: all zero
  };
  for (bool cf : {true, false}) {
    auto proto = prototypes(k, H, W, cf, value);
    auto maps = projectMasks(proto, cands, t, false, MaskPath::Box);
    ASSERT_EQ(maps.size(), cands.size());
    for (size_t i = 0; i < cands.size(); ++i) {
      const cv::Rect R = prototypeRect(cands[i], t, false, H, W);
      cv::Mat expected = cv::Mat::zeros(H, W, CV_32F);
      for (int y = R.y; y < R.br().y; ++y)
        for (int x = R.x; x < R.br().x; ++x) {
          float acc = 0.0f;
          for (int j = 0; j < k; ++j) acc = std::fma(cands[i].coefficients[j], value(j, y, x), acc);
          expected.at<float>(y, x) = acc;
        }
      ASSERT_EQ(maps[i].size(), cv::Size(W, H));
      ASSERT_TRUE(maps[i].isContinuous());
      EXPECT_EQ(std::memcmp(maps[i].data, expected.data, sizeof(float) * H * W), 0) << cf << " " << i;
    }
    EXPECT_EQ(maps[0].at<float>(tieDown), -16777218.0f);
    EXPECT_EQ(maps[0].at<float>(tieUp), 16777218.0f);
    EXPECT_EQ(maps[2].at<float>(tieTiny), odd);
    EXPECT_EQ(prototypeRect(cands[0], t, false, H, W), cv::Rect(0, 0, W, H));
    EXPECT_TRUE(prototypeRect(cands[3], t, false, H, W).empty());
    EXPECT_EQ(cv::countNonZero(maps[3]), 0);
  }
}

// The average share of a plane the rectangles may cover for the box way to
// be chosen (the rule is linear in the area, so halving finds it).
double breakEvenShare(uint64_t plane, uint64_t k, bool cf, int threads, uint64_t n = 10) {
  double lo = 0.0, hi = 64.0;
  for (int step = 0; step < 60; ++step) {
    const double mid = (lo + hi) / 2;
    (boxPathCheaper(uint64_t(mid * double(n * plane)), n, plane, k, cf, threads) ? lo : hi) = mid;
  }
  return lo;
}

TEST(V3Mask, SwitchOverFollowsTheWorkNotTheCount) {
  const uint64_t plane = 160 * 160, k = 32;
  for (bool cf : {true, false}) {
    const double share = breakEvenShare(plane, k, cf, 1);
    EXPECT_GT(share, 0.0);
    // The same share decides alike for any count: nothing happens at 8 or 9.
    for (uint64_t n : {1, 4, 8, 9, 16, 32, 50, 100, 1000}) {
      const double whole = double(n) * plane;
      EXPECT_TRUE(boxPathCheaper(uint64_t(0.98 * share * whole), n, plane, k, cf, 1)) << n;
      EXPECT_FALSE(boxPathCheaper(uint64_t(1.02 * share * whole) + 1, n, plane, k, cf, 1)) << n;
      EXPECT_TRUE(boxPathCheaper(0, n, plane, k, cf, 1)) << n;
    }
    // Threads share the box rows (not the product); fewer channels leave less
    // work to save against clearing the maps.
    EXPECT_GT(breakEvenShare(plane, k, cf, 4), share);
    EXPECT_LT(breakEvenShare(plane, 4, cf, 1), share);
  }
  // Channel-last pixels cost the box way more.
  EXPECT_LT(breakEvenShare(plane, k, false, 1), breakEvenShare(plane, k, true, 1));
}

TEST(V3Mask, DecodedMasksAreTheSameOnBothSidesOfTheSwitchOver) {
  // Planes 1, x, y, x² + y² on a 40 x 40 grid; candidate i's coefficients make
  // the logit r² - (x - a)² - (y - b)² (prototype units), a disc at its box
  // centre. All values are exact in float, so both ways give the same sums.
  const int G = 40;
  ImageTransform t = identity(4 * G, 4 * G);
  auto planes = [](int j, int y, int x) {
    const float u = float(x), v = float(y);
    return j == 0 ? 1.0f : j == 1 ? u : j == 2 ? v : u * u + v * v;
  };
  // One thread, so that the sweep below crosses the switch-over wherever the
  // box way is dearer per value than the product.
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (bool cf : {true, false}) {
    auto proto = prototypes(4, G, G, cf, planes);
    bool seen[2] = {false, false};
    // Boxes from a few percent of the plane to all of it, three per scene.
    for (int side = 24; side <= 160; side += 8) {
      std::vector<Candidate> cands;
      uint64_t area = 0;
      for (int i = 0; i < 3; ++i) {
        const float cx = std::clamp(30.0f + 50 * i, side / 2.0f, 160 - side / 2.0f), cy = 80.0f;
        const float a = (cx - 1.5f) / 4, b = (cy - 1.5f) / 4, r = side / 8.0f - 0.5f;
        cands.push_back(cand(cx, cy, float(side), float(side), {r * r - a * a - b * b, 2 * a, 2 * b, -1.0f}, t));
        area += prototypeRect(cands.back(), t, false, G, G).area();
      }
      const bool box = boxPathCheaper(area, 3, uint64_t(G) * G, 4, cf, 1);
      seen[box] = true;
      auto automatic = projectMasks(proto, cands, t, false);
      auto viaBox = projectMasks(proto, cands, t, false, MaskPath::Box);
      auto viaMatrix = projectMasks(proto, cands, t, false, MaskPath::Matrix);
      for (size_t i = 0; i < cands.size(); ++i) {
        // The automatic choice is the way the rule names (the maps differ
        // outside the rectangles, where only the box way leaves zeros).
        EXPECT_EQ(cv::norm(automatic[i], box ? viaBox[i] : viaMatrix[i], cv::NORM_INF), 0.0) << side;
        if (prototypeRect(cands[i], t, false, G, G).area() < G * G) {
          EXPECT_GT(cv::norm(viaBox[i], viaMatrix[i], cv::NORM_INF), 0.0) << side;
        }
        cv::Mat m = decodeProjectedMask(automatic[i], cands[i], t, false, nullptr, nullptr);
        cv::Mat mb = decodeProjectedMask(viaBox[i], cands[i], t, false, nullptr, nullptr);
        cv::Mat mm = decodeProjectedMask(viaMatrix[i], cands[i], t, false, nullptr, nullptr);
        EXPECT_EQ(cv::countNonZero(m != mb), 0) << side << " " << i;
        EXPECT_EQ(cv::countNonZero(m != mm), 0) << side << " " << i;
        // The disc of radius side / 2 - 2 pixels, inside its box.
        const double radius = side / 2.0 - 2.0;
        EXPECT_NEAR(cv::countNonZero(m), CV_PI * radius * radius, 2 * CV_PI * radius + 8) << side << " " << i;
      }
    }
    EXPECT_TRUE(seen[true]);
    // Where the box way is dearer per value the sweep crosses the switch-over.
    if (breakEvenShare(uint64_t(G) * G, 4, cf, 1) < 0.5) {
      EXPECT_TRUE(seen[false]) << "layout " << cf;
    }
  }
  cv::setNumThreads(threads);
}

TEST(V3Mask, RotatedMaskStaysInsideTheRotatedBox) {
  ImageTransform t = identity(200, 200);
  Candidate c = cand(100, 100, 120, 30, {1.0f}, t, 0, 0.9f, 0.6f);
  auto proto = prototypes(1, 50, 50, true, [](int, int, int) { return 1.0f; });
  auto maps = projectMasks(proto, {c}, t, true);
  cv::Rect region;
  cv::Mat mask = decodeProjectedMask(maps[0], c, t, true, nullptr, &region);
  EXPECT_EQ(region, candidateOutputRoi(c, t, true));
  // Every mask pixel lies inside the rotated rectangle (one pixel of slack for rasterising).
  cv::RotatedRect rr(cv::Point2f(100, 100), cv::Size2f(120, 30), 0.6f * 180.0f / 3.1415927f);
  cv::Point2f pts[4];
  rr.points(pts);
  std::vector<cv::Point2f> poly(pts, pts + 4);
  int outside = 0, inside = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x)
      if (mask.at<uint8_t>(y, x)) {
        ++inside;
        if (cv::pointPolygonTest(poly, cv::Point2f(float(x), float(y)), true) < -1.0) ++outside;
      }
  EXPECT_EQ(outside, 0);
  // The corners of the axis-aligned region are outside the rotated box and stay 0.
  EXPECT_EQ(mask.at<uint8_t>(region.y, region.x), 0);
  EXPECT_NEAR(inside, 120 * 30, 300);
}

TEST(V3Mask, SuppressionByPixelsAndClass) {
  cv::Mat m1 = cv::Mat::zeros(100, 100, CV_8UC1);
  m1(cv::Rect(10, 10, 40, 40)).setTo(255);
  cv::Rect r(10, 10, 40, 40);
  struct Case {
    float threshold;
    int secondClass;
    bool secondAccepted;
  };
  for (Case c : {Case{0.5f, 0, false}, Case{0.999f, 0, false}, Case{1.0f, 0, true}, Case{0.0f, 1, true}}) {
    std::vector<AcceptedMask> acc;
    EXPECT_TRUE(acceptMask(m1, r, 0, c.threshold, acc));
    EXPECT_EQ(acceptMask(m1.clone(), r, c.secondClass, c.threshold, acc), c.secondAccepted) << c.threshold;
  }
  // An empty mask (empty region) is accepted and never suppresses another.
  std::vector<AcceptedMask> acc;
  cv::Mat zero = cv::Mat::zeros(100, 100, CV_8UC1);
  EXPECT_TRUE(acceptMask(zero, cv::Rect(), 0, 0.0f, acc));
  EXPECT_TRUE(acceptMask(zero, cv::Rect(), 0, 0.0f, acc));
  EXPECT_EQ(acc[0].area, 0);
  // Half overlap: IoU 1/3 suppresses only below that.
  cv::Mat m2 = cv::Mat::zeros(100, 100, CV_8UC1);
  m2(cv::Rect(30, 10, 40, 40)).setTo(255);
  for (float thr : {0.3f, 0.34f}) {
    std::vector<AcceptedMask> a2;
    acceptMask(m1, r, 0, thr, a2);
    EXPECT_EQ(acceptMask(m2, cv::Rect(30, 10, 40, 40), 0, thr, a2), thr > 1.0f / 3.0f) << thr;
  }
}

TEST(V3Mask, BoxOutsideImageGivesEmptyMaskAndResult) {
  ImageTransform t = identity(100, 100);
  ModelPackage p = package(2, {"a"});
  auto proto = prototypes(1, 25, 25, true, [](int, int, int) { return 1.0f; });
  // A box of no height or width has an empty region, also where its centre
  // is clamped onto an edge of the image; the result stays.
  const struct {
    const char* name;
    float cx, cy, w, h;
  } cases[] = {
      {"inside", 50, 50, 0, 0},
      {"on the top edge", 20, -5, 10, 0},
      {"on the left edge", -5, 20, 0, 10},
      {"on the bottom edge", 20, 105, 10, 0},
      {"on the right edge", 105, 20, 0, 10},
  };
  for (const auto& c : cases) {
    auto pred = prediction({{c.cx, c.cy, c.w, c.h, 0.9f, 1.0f}, {20, 20, 10, 10, 0.1f, 1.0f}}, true);
    auto res = postprocess({pred, proto}, p, t, 0.25f, 0.5f, nullptr);
    ASSERT_EQ(res.size(), 1u) << c.name;
    auto* r = dynamic_cast<InstanceSegmentationResultE*>(res[0].get());
    EXPECT_EQ(r->segmat.size(), cv::Size(100, 100)) << c.name;
    EXPECT_EQ(cv::countNonZero(r->segmat), 0) << c.name;
  }
}

TEST(V3Mask, ProjectionErrors) {
  ImageTransform t = identity(64, 64);
  auto proto = prototypes(3, 16, 16, true, [](int, int, int) { return 1.0f; });
  Candidate a = cand(10, 10, 4, 4, {1, 2}, t), b = cand(20, 20, 4, 4, {1, 2, 3}, t);
  try {
    projectMasks(proto, {a}, t, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mask prototype channels do not match YOLO26 mask coefficients");
  }
  try {
    projectMasks(proto, {b, a}, t, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inconsistent YOLO26 mask coefficient count");
  }
  EXPECT_TRUE(projectMasks(proto, {}, t, false).empty());
  EXPECT_TRUE(projectMasks(makeTensor({1, 3, 16}, {}), {b}, t, false).empty());
}

TEST(V3Mask, TenOutputRawSegmentation) {
  // 64x64 input: levels 8x8, 4x4, 2x2; prototypes 16x16; one class, k = 1.
  ImageTransform t = identity(64, 64);
  ModelPackage p = package(2, {"a"});
  std::vector<Tensor> outs;
  const int sizes[3] = {8, 4, 2};
  for (int l = 0; l < 3; ++l) {
    const int s = sizes[l];
    std::vector<float> dist(4 * s * s, 1.0f);  // l, t, r, b = 1 stride
    std::vector<float> logits(s * s, -10.0f);
    if (l == 0) logits[0] = 2.0f;  // one confident anchor at row 0, column 0
    if (l == 1) {
      logits[5] = 3.0f;  // confident, but its box is not finite: dropped
      dist[5] = std::numeric_limits<float>::quiet_NaN();
    }
    outs.push_back(makeTensor({1, 4, s, s}, dist));
    outs.push_back(makeTensor({1, s, s, 1}, logits));  // channel-last scores
    outs.push_back(makeTensor({1, 1, s, s}, std::vector<float>(s * s, 1.0f)));
  }
  outs.push_back(prototypes(1, 16, 16, true, [](int, int, int) { return 1.0f; }));
  PostprocessTimings tm;
  auto res = postprocess(outs, p, t, 0.25f, 0.5f, &tm);
  ASSERT_EQ(res.size(), 1u);
  auto* r = dynamic_cast<InstanceSegmentationResultE*>(res[0].get());
  EXPECT_NEAR(r->score, 0.8808f, 1e-4);
  // Anchor centre (4, 4), stride 8: x1 = -4, x2 = 12.
  EXPECT_EQ(r->cx, 4.0f);
  EXPECT_EQ(r->cy, 4.0f);
  EXPECT_EQ(r->width, 16.0f);
  EXPECT_EQ(r->height, 16.0f);
  EXPECT_EQ(cv::countNonZero(r->segmat), 12 * 12);
  EXPECT_EQ(tm.anchors, 64u + 16u + 4u);
  EXPECT_EQ(tm.channels, 5u);
  EXPECT_TRUE(tm.channelFirst);
}
