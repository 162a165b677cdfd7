/*
 * Hand-built output tensors go through postprocess, and single candidates go through restore,
 * boxIou and nms, to pin down thresholds, ordering, clamping and error texts. Where a test builds
 * its rows with prediction, each row is one anchor, so the same numbers can be laid out
 * channel-first or channel-last and must decode alike. The identity transform keeps expected
 * coordinates equal to the numbers in the rows; the letterbox test replaces it to check the
 * mapping back to the source image. Expected values are compared exactly where the arithmetic has
 * no rounding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "Postprocess.h"
#include "pp_util.h"

using namespace pptest;
using ZORVU_V3::BBoxResultE;
using ZORVU_V3::RBBoxResultE;

namespace {

// Every ordered comparison with NaN is false, so a NaN score can neither beat a running best nor
// reach a threshold.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Returns the text of the runtime_error thrown, or an empty string when decoding succeeds, so
// comparing with an expected text also fails if nothing was thrown. Other exception types pass
// through to the test runner.
std::string ppError(const std::vector<Tensor>& outs, const ModelPackage& p) {
  try {
    postprocess(outs, p, identity(640, 640), 0.25f, 0.5f, nullptr);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Goes through restore so that derived fields such as x1 and area are filled as in real decoding.
// Centres and sizes must stay within 0 to 1000, or the clamping in restore changes them.
Candidate box(float cx, float cy, float w, float h, float score, int cls, uint64_t anchor, float angle = 0) {
  Candidate c;
  c.cx = cx;
  c.cy = cy;
  c.width = w;
  c.height = h;
  c.score = score;
  c.classIndex = cls;
  c.anchor = anchor;
  c.angle = angle;
  return restore(c, identity(1000, 1000));
}

}  // namespace

// The first two boxes are shifted by 2 pixels: intersection 48 * 50 = 2400, union 2600, IoU about
// 0.92, so the lower score goes. Two labels give 4 + 2 = 6 channels for the seven anchors.
TEST(V3Decode, DetectionLayoutsAgreeAndThresholdsHold) {
  // cx, cy, w, h, score class 0, score class 1
  std::vector<std::vector<float>> rows = {
      {100, 100, 50, 50, 0.9f, 0.1f},   // kept
      {102, 100, 50, 50, 0.8f, 0.2f},   // same class, IoU > 0.5: suppressed
      {300, 300, 40, 40, 0.1f, 0.25f},  // exactly at the threshold: kept as class 1
      {50, 50, 10, 10, kNaN, kNaN},     // NaN score: never a candidate
      {kNaN, 200, 10, 10, 0.95f, 0},    // NaN box: skipped, not parked on the border
      {500, 500, 10, 10, 0.2499f, 0},   // below the threshold
      {600, 600, 10, 10, -3, -2},       // a square [1, 6, 6] would read channel-first
  };
  ModelPackage p = package(1, {"pallet", "box"});
  std::vector<std::vector<float>> got;
  for (bool cf : {true, false}) {
    PostprocessTimings tm;
    auto res = postprocess({prediction(rows, cf)}, p, identity(640, 640), 0.25f, 0.5f, &tm);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(tm.channelFirst, cf);
    EXPECT_EQ(tm.anchors, 7u);
    EXPECT_EQ(tm.channels, 6u);
    // Counted before suppression: 0.9, 0.8 and 0.25 pass. The row with the NaN centre is not
    // counted although its score is 0.95.
    EXPECT_EQ(tm.candidates, 3u);
    EXPECT_EQ(tm.boxNmsSuppressed, 1u);
    EXPECT_FLOAT_EQ(tm.nmsThreshold, 0.5f);
    EXPECT_TRUE(tm.optimized && tm.neon);
    std::vector<float> flat;
    for (auto& r : res) {
      auto* b = dynamic_cast<BBoxResultE*>(r.get());
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->type, "BBoxResult");
      EXPECT_EQ(b->head_info, "OD26");
      EXPECT_TRUE(b->prev_ID.empty());
      EXPECT_EQ(b->raw_width, 640);
      flat.insert(flat.end(), {b->cx, b->cy, b->width, b->height, b->score, float(b->classIndex)});
    }
    // Results come in descending score order, and the comparison has no tolerance because the
    // identity transform leaves the coordinates unchanged.
    EXPECT_EQ(flat, (std::vector<float>{100, 100, 50, 50, 0.9f, 0, 300, 300, 40, 40, 0.25f, 1}));
    got.push_back(flat);
    // Index 1 holds the 0.25 box of class 1, so its name must be the second label.
    auto* first = dynamic_cast<BBoxResultE*>(res[1].get());
    EXPECT_EQ(first->className, "box");
  }
  EXPECT_EQ(got[0], got[1]);
}

TEST(V3Decode, ResultIdentifiersIncrease) {
  ModelPackage p = package(1, {"a"});
  auto t = prediction({{10, 10, 4, 4, 0.9f}, {100, 100, 4, 4, 0.8f}}, true);
  auto r1 = postprocess({t}, p, identity(640, 640), 0.25f, 0.5f, nullptr);
  auto r2 = postprocess({t}, p, identity(640, 640), 0.25f, 0.5f, nullptr);
  std::vector<uint64_t> ids;
  for (auto* list : {&r1, &r2})
    for (auto& r : *list) {
      // rfind with position 0 is a starts-with test; the prefix is 8 characters long, which is
      // where the number begins.
      ASSERT_EQ(r->ID.rfind("zorvuv3-", 0), 0u);
      ids.push_back(std::stoull(r->ID.substr(8)));
    }
  ASSERT_EQ(ids.size(), 4u);
  // The step of one must also hold between the last result of the first call and the first of the
  // second, so numbering does not restart per call.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
}

TEST(V3Nms, IouBoundaryClassesOrderAndCount) {
  // [0,3]x[0,1] and [1,4]x[0,1]: intersection 2, union 4, IoU exactly 0.5.
  Candidate a = box(1.5f, 0.5f, 3, 1, 0.9f, 0, 0), b = box(2.5f, 0.5f, 3, 1, 0.8f, 0, 1);
  EXPECT_FLOAT_EQ(boxIou(a, b, false), 0.5f);
  struct Case {
    float threshold;
    int classB;
    size_t kept;
  };
  // Suppression needs an IoU strictly above the threshold: 0.5 against 0.5 keeps both, 0.49 drops
  // b. Boxes of different classes never suppress each other here, even at threshold 0.
  for (Case c : {Case{0.5f, 0, 2}, Case{0.49f, 0, 1}, Case{0.49f, 1, 2}, Case{0.0f, 1, 2}}) {
    Candidate bb = b;
    bb.classIndex = c.classB;
    EXPECT_EQ(nms({a, bb}, c.threshold, 300, false, true).size(), c.kept) << c.threshold << " " << c.classB;
  }
  // Equal scores: lower anchor first, regardless of input order.
  Candidate x = box(10, 10, 2, 2, 0.5f, 0, 7), y = box(50, 50, 2, 2, 0.5f, 0, 3);
  auto kept = nms({x, y}, 0.5f, 300, false, true);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].anchor, 3u);
  // The walk stops at M kept; without suppression it is a plain cut.
  Candidate z = box(90, 90, 2, 2, 0.4f, 0, 9);
  EXPECT_EQ(nms({x, y, z}, 0.5f, 2, false, true).size(), 2u);
  // With suppression on, the repeated a would be removed at threshold 0; with it off, the count is
  // just the limit of 2.
  EXPECT_EQ(nms({a, b, a}, 0.0f, 2, false, false).size(), 2u);
}

// Compares the set of kept anchors with OpenCV's result on random rotated boxes; the order of the
// kept boxes is not compared.
TEST(V3Nms, RotatedMatchesOpenCvNmsBoxes) {
  uint32_t seed = 12345;
  // A linear congruential generator whose unsigned arithmetic wraps at 32 bits, so the fixed seed
  // repeats the sequence on each run. The top 24 bits fit a float exactly and give a fraction
  // below 1. The seed carries on across thresholds, so each one gets new boxes.
  auto rnd = [&seed](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  for (float thr : {0.1f, 0.3f, 0.5f, 0.7f}) {
    std::vector<Candidate> cands;
    std::vector<cv::RotatedRect> rects;
    std::vector<float> scores;
    // OpenCV scores a box lying wholly inside another as IoU 1, so such
    // pairs are left out of the set compared.
    while (cands.size() < 60) {
      // The index counts accepted boxes only, so a rejected draw reuses it and anchors stay equal
      // to positions in rects. Scores run from 0.30 to 0.89 without ties, which leaves the
      // processing order unambiguous.
      const uint64_t i = cands.size();
      Candidate c =
          box(rnd(100, 300), rnd(100, 300), rnd(20, 80), rnd(10, 60), 0.3f + i * 0.01f, 0, i, rnd(-1.5f, 1.5f));
      // Candidates hold the angle in radians while RotatedRect takes degrees.
      cv::RotatedRect rr(cv::Point2f(c.cx, c.cy), cv::Size2f(c.width, c.height), c.angle * 180.0f / 3.1415927f);
      bool contained = false;
      for (const auto& other : rects) {
        std::vector<cv::Point2f> poly;
        contained = contained || cv::rotatedRectangleIntersection(rr, other, poly) == cv::INTERSECT_FULL;
      }
      if (contained) continue;
      cands.push_back(c);
      rects.push_back(rr);
      scores.push_back(c.score);
    }
    std::vector<int> idx;
    // The score limit of 0 filters nothing, since scores start at 0.3. The returned indices can be
    // compared directly with anchors.
    cv::dnn::NMSBoxes(rects, scores, 0.0f, thr, idx);
    std::set<uint64_t> ref(idx.begin(), idx.end());
    std::set<uint64_t> ours;
    for (auto& c : nms(cands, thr, 300, true, true)) ours.insert(c.anchor);
    EXPECT_EQ(ours, ref) << "threshold " << thr;
  }
  // Touching along an edge, or at one corner: IoU 0.
  EXPECT_EQ(boxIou(box(0.5f, 0.5f, 1, 1, 1, 0, 0), box(1.5f, 0.5f, 1, 1, 1, 0, 1), true), 0.0f);
  // Both boxes reach (6, 6), one from 4 to 6 and the other from 6 to 8 on each axis, and share no
  // area.
  EXPECT_EQ(boxIou(box(5, 5, 2, 2, 1, 0, 0), box(7, 7, 2, 2, 1, 0, 1), true), 0.0f);
}

// The second box differs from the first by only 0.02 radians and is suppressed, leaving 0.9 and
// 0.7. Angles must come out unchanged, including the negative one.
TEST(V3Decode, RotatedDetectionKeepsAngle) {
  // cx, cy, w, h, score, angle
  auto pred = prediction(
      {{200, 200, 80, 20, 0.9f, 0.5f}, {200, 200, 80, 20, 0.8f, 0.52f}, {400, 100, 30, 30, 0.7f, -1}}, false);
  auto res = postprocess({pred}, package(3, {"a"}), identity(640, 640), 0.25f, 0.5f, nullptr);
  ASSERT_EQ(res.size(), 2u);
  auto* r = dynamic_cast<RBBoxResultE*>(res[0].get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, "RBBoxResult");
  EXPECT_EQ(r->angle, 0.5f);
  EXPECT_EQ(dynamic_cast<RBBoxResultE*>(res[1].get())->angle, -1.0f);
}

TEST(V3Decode, EndToEndFormSkipsSuppression) {
  ModelPackage p = package(1, {"a", "b", "c", "d"});
  p.endToEnd = true;
  p.maxDetections = 3;
  // x1, y1, x2, y2, score, class
  auto pred = prediction({{10, 10, 30, 50, 0.9f, 2.5f},
                          {10, 10, 30, 50, 0.8f, 2.5f},  // identical box, kept: no suppression
                          {0, 0, 5, 5, 0.95f, -0.5f},    // class -1: skipped
                          {0, 0, 5, 5, 0.7f, 0.4f},
                          {0, 0, 5, 5, 0.6f, 1.0f}},  // cut by maxDetections
                         false);
  PostprocessTimings tm;
  auto res = postprocess({pred}, p, identity(640, 640), 0.25f, 0.5f, &tm);
  // Of five rows, the one with class -1 is skipped and the remaining four are cut to three.
  ASSERT_EQ(res.size(), 3u);
  auto* b = dynamic_cast<BBoxResultE*>(res[0].get());
  // Class values are rounded with halves away from zero: 2.5 gives 3 and -0.5 gives -1. Rounding
  // halves to even would give 2 and 0 instead.
  EXPECT_EQ(b->classIndex, 3);
  // Corners (10, 10) and (30, 50) become centre (20, 30) and size 20 x 40.
  EXPECT_EQ(b->cx, 20);
  EXPECT_EQ(b->cy, 30);
  EXPECT_EQ(b->width, 20);
  EXPECT_EQ(b->height, 40);
  // An IoU cannot exceed 1, so 1.1 stands for no suppression and replaces the 0.5 passed in.
  EXPECT_FLOAT_EQ(tm.nmsThreshold, 1.1f);
  // The counter is candidates minus kept boxes, 4 - 3, so it also includes the box cut by the
  // limit.
  EXPECT_EQ(tm.boxNmsSuppressed, 1u);
}

TEST(V3Decode, LetterboxRestoreAndClamping) {
  // A 1280 x 720 image halved to 640 x 360 and centred in 640 x 640, which leaves (640 - 360) / 2
  // = 140 rows of padding at the top.
  ImageTransform t;
  t.sourceWidth = 1280;
  t.sourceHeight = 720;
  t.inputWidth = t.inputHeight = 640;
  t.scale = 0.5f;
  t.padX = 0;
  t.padY = 140;
  Candidate c;
  c.cx = 320;
  c.cy = 320;
  c.width = 100;
  c.height = 50;
  Candidate r = restore(c, t);
  // Padding is removed before dividing by the scale: x is 320 / 0.5 = 640 and y is (320 - 140) /
  // 0.5 = 360.
  EXPECT_EQ(r.cx, 640);
  EXPECT_EQ(r.cy, 360);
  EXPECT_EQ(r.width, 200);
  EXPECT_EQ(r.height, 100);
  EXPECT_EQ(r.x1, 540);
  EXPECT_EQ(r.area, 20000);
  // Past the right border: centre clamped to the width; left of the image: 0 with its width kept.
  c.cx = 700;
  c.width = 1000;
  r = restore(c, t);
  EXPECT_EQ(r.cx, 1280);
  // The width maps to 1000 / 0.5 = 2000 and is clamped to the image width, separately from the
  // centre.
  EXPECT_EQ(r.width, 1280);
  c.cx = -10;
  c.width = 20;
  r = restore(c, t);
  EXPECT_EQ(r.cx, 0);
  EXPECT_EQ(r.width, 40);
  // The left edge is computed from the clamped centre, 0 - 40 / 2, and is not itself clamped to
  // the image.
  EXPECT_EQ(r.x1, -20);
  // Stretched input: y is mapped with the height ratio, not the width ratio.
  ImageTransform s = t;
  s.padY = 0;
  s.scaleY = 640.0f / 720.0f;
  c.cy = 320;
  c.height = 64;
  r = restore(c, s);
  // 320 / (640 / 720) = 360 and 64 / (640 / 720) = 72; the width ratio of 0.5 would give 640 and
  // 128.
  EXPECT_FLOAT_EQ(r.cy, 360.0f);
  EXPECT_FLOAT_EQ(r.height, 72.0f);
}

TEST(V3Decode, NormalizedBoxesScaleByInputSize) {
  ModelPackage p = package(1, {"a"});
  // The non-square input shows which side scales which value: x and width are multiplied by 640, y
  // and height by 320.
  p.normalizedBoxes = true;
  p.inputWidth = 640;
  p.inputHeight = 320;
  auto res =
      postprocess({prediction({{0.5f, 0.5f, 0.25f, 0.5f, 0.9f}}, true)}, p, identity(640, 320), 0.25f, 0.5f, nullptr);
  ASSERT_EQ(res.size(), 1u);
  auto* b = dynamic_cast<BBoxResultE*>(res[0].get());
  EXPECT_EQ(b->cx, 320);
  EXPECT_EQ(b->cy, 160);
  EXPECT_EQ(b->width, 160);
  EXPECT_EQ(b->height, 160);
}

TEST(V3Decode, ShapeErrors) {
  ModelPackage od = package(1, {"a"});
  ModelPackage is = package(2, {"a"});
  // With one label the detection form needs 4 + 1 = 5 channels. No output at all and a [1, 7, 10]
  // tensor, where neither side is 5, end in the same error.
  EXPECT_EQ(ppError({}, od), "prediction shape does not match the packaged YOLO26 task metadata");
  EXPECT_EQ(ppError({makeTensor({1, 7, 10}, {})}, od),
            "prediction shape does not match the packaged YOLO26 task metadata");
  // The prediction is the same in both segmentation cases; the absent prototype is reported first,
  // and only with one present does the lack of coefficients show.
  EXPECT_EQ(ppError({makeTensor({1, 5, 10}, {})}, is), "segmentation model returned no prototype tensor");
  EXPECT_EQ(ppError({makeTensor({1, 5, 10}, {}), makeTensor({1, 32, 8, 8}, {})}, is),
            "segmentation prediction has no mask coefficient tensor");
  // A [1, base, base] prediction is channel-first.
  PostprocessTimings tm;
  // The all-zero scores stay below 0.25, so the call returns without detections and only the
  // layout choice matters.
  postprocess({makeTensor({1, 5, 5}, {})}, od, identity(640, 640), 0.25f, 0.5f, &tm);
  EXPECT_TRUE(tm.channelFirst);
  // Ten outputs whose levels do not halve fall back to the common form.
  std::vector<Tensor> ten;
  for (int l = 0; l < 3; ++l) {
    ten.push_back(makeTensor({1, 4, 8, 8}, {}));
    ten.push_back(makeTensor({1, 1, 8, 8}, {}));
    ten.push_back(makeTensor({1, 2, 8, 8}, {}));
  }
  ten.push_back(makeTensor({1, 2, 16, 16}, {}));
  EXPECT_EQ(ppError(ten, is), "prediction shape does not match the packaged YOLO26 task metadata");
}

TEST(V3Decode, ClassScanMatchesTheScalarRule) {
  // Ties, NaN and -inf over 37 anchors: vector blocks plus a scalar tail.
  const int N = 37, nc = 7;
  const float values[] = {0.1f, 0.5f, 0.5f, kNaN, -std::numeric_limits<float>::infinity(), 0.9f, 0.3f};
  uint32_t seed = 99;
  std::vector<std::vector<float>> rows;
  for (int a = 0; a < N; ++a) {
    // Centres are 20 apart with boxes 4 wide, so no two overlap and each anchor can be told from
    // its x position.
    std::vector<float> r = {float(10 + 20 * a), 10, 4, 4};
    for (int c = 0; c < nc; ++c) {
      seed = seed * 1103515245u + 12345u;
      r.push_back(values[(seed >> 16) % 7]);
    }
    rows.push_back(r);
  }
  ModelPackage p = package(1, std::vector<std::string>(nc, "c"));
  // Above the 37 anchors, so the limit cannot hide a missing or extra result.
  p.maxDetections = 1000;
  for (bool cf : {true, false}) {
    // The very low score threshold admits every finite score but not minus infinity, and an IoU
    // threshold of 1 suppresses nothing.
    auto res = postprocess({prediction(rows, cf)}, p, identity(1000, 100), -1e30f, 1.0f, nullptr);
    std::map<int, std::pair<float, int>> got;
    for (auto& r : res) {
      auto* b = dynamic_cast<BBoxResultE*>(r.get());
      // Inverts the centre formula to find the anchor: x = 730 gives (730 - 10) / 20 = 36.
      got[int((b->cx - 10) / 20)] = {b->score, b->classIndex};
    }
    for (int a = 0; a < N; ++a) {
      // The reference scan uses a strict comparison, so the lowest class index wins a tie and NaN
      // is passed over.
      float best = -std::numeric_limits<float>::infinity();
      int idx = 0;
      for (int c = 0; c < nc; ++c)
        if (rows[a][4 + c] > best) {
          best = rows[a][4 + c];
          idx = c;
        }
      // A row holding only NaN and minus infinity never raises best, and must produce no result.
      if (std::isinf(best)) {
        EXPECT_EQ(got.count(a), 0u) << a;
        continue;
      }
      ASSERT_EQ(got.count(a), 1u) << a;
      EXPECT_EQ(got[a].first, best) << a;
      EXPECT_EQ(got[a].second, idx) << a;
    }
  }
}
