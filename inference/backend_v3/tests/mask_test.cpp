#include <gtest/gtest.h>

#include <cmath>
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

TEST(V3Mask, SeparateCoefficientTensorAndZeroLogit) {
  ImageTransform t = identity(320, 320);
  ModelPackage p = package(2, {"a"});
  // Prediction without coefficients, then a [1, N, k] coefficient tensor.
  auto pred = prediction({{100, 100, 40, 40, 0.9f}, {250, 250, 40, 40, 0.8f}}, true);
  auto coef = makeTensor({1, 2, 2}, {1.0f, 0.0f, 0.0f, 1.0f});
  // Plane 0 is +1 everywhere, plane 1 is 0: the second box's logit is exactly 0.
  auto proto = prototypes(2, 80, 80, true, [](int j, int, int) { return j == 0 ? 1.0f : 0.0f; });
  auto res = postprocess({pred, coef, proto}, p, t, 0.25f, 0.5f, nullptr);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(cv::countNonZero(dynamic_cast<InstanceSegmentationResultE*>(res[0].get())->segmat), 1600);
  // A mask with no pixel is still image-sized, and the result stays.
  auto* empty = dynamic_cast<InstanceSegmentationResultE*>(res[1].get());
  EXPECT_EQ(empty->segmat.size(), cv::Size(320, 320));
  EXPECT_EQ(cv::countNonZero(empty->segmat), 0);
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
  auto viaMatrix = projectMasks(protoCF, nine, t, false);
  auto viaMatrixCL = projectMasks(protoCL, {nine[0], nine[4]}, t, false);
  ASSERT_EQ(viaMatrix.size(), 9u);
  int nonEmpty = 0;
  for (int i = 0; i < 9; ++i) {
    auto viaBox = projectMasks(protoCF, {nine[i]}, t, false);
    cv::Mat a = decodeProjectedMask(viaBox[0], nine[i], t, false, nullptr, nullptr);
    cv::Mat b = decodeProjectedMask(viaMatrix[i], nine[i], t, false, nullptr, nullptr);
    // Sums may differ in their last bit; allow a handful of boundary pixels.
    EXPECT_LE(cv::countNonZero(a != b), 3) << i;
    nonEmpty += cv::countNonZero(a) > 0 ? 1 : 0;
    if (i == 0 || i == 4) {
      cv::Mat c = decodeProjectedMask(viaMatrixCL[i == 0 ? 0 : 1], nine[i], t, false, nullptr, nullptr);
      EXPECT_LE(cv::countNonZero(a != c), 3) << i;
    }
  }
  EXPECT_GE(nonEmpty, 6);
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
  // Centre clamps to 100 and width 10: region [95, 105) clipped is [96, 100) -> non-empty;
  // a zero-size box has an empty region.
  ModelPackage p = package(2, {"a"});
  auto pred = prediction({{50, 50, 0, 0, 0.9f, 1.0f}, {20, 20, 10, 10, 0.1f, 1.0f}}, true);
  auto proto = prototypes(1, 25, 25, true, [](int, int, int) { return 1.0f; });
  auto res = postprocess({pred, proto}, p, t, 0.25f, 0.5f, nullptr);
  ASSERT_EQ(res.size(), 1u);
  auto* r = dynamic_cast<InstanceSegmentationResultE*>(res[0].get());
  EXPECT_EQ(r->segmat.size(), cv::Size(100, 100));
  EXPECT_EQ(cv::countNonZero(r->segmat), 0);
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
