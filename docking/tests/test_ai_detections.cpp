// Segmentation detections through the V3 test double, their overlaps and the preview.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "ai_fixture.h"

using namespace algPlatform_QH;
using nlohmann::json;

namespace {

// Vertical stripes of a 640 x 480 label image: stripe k (columns
// edges[k]..edges[k+1]) holds label k + 1.
cv::Mat stripes(const std::vector<int>& edges, int rows = 480, int cols = 640) {
  // Stripes fill only rows 100 to 199, so a stripe of w columns has 100 * w pixels, and every area
  // ratio between masks equals the ratio of their columns. Label 0 stays as background.
  cv::Mat l = cv::Mat::zeros(rows, cols, CV_8UC1);
  // Comparing k + 1 with the size keeps the unsigned arithmetic from wrapping on an empty list;
  // fewer than two edges draw nothing.
  for (size_t k = 0; k + 1 < edges.size(); ++k)
    l(cv::Rect(edges[k], 100, edges[k + 1] - edges[k], 100)).setTo(static_cast<int>(k + 1));
  return l;
}

// One entry of the scores document. The parts are label numbers whose stripes together form the
// mask, and the box is centre x, centre y, width, height. Empty arguments leave their member out,
// and the box then follows the mask, as the IoU values logged in the nested chain test show.
json det(float score, int cls, std::vector<int> parts = {}, std::vector<float> box = {}) {
  json j{{"score", score}, {"class", cls}};
  if (!parts.empty()) j["union"] = parts;
  if (!box.empty()) j["box"] = box;
  return j;
}

const cv::Mat kImage(480, 640, CV_8UC3, cv::Scalar(30, 30, 30));

// Runs one whole inference in the constructor, so a test only states labels, scores and threshold
// and then reads rc and dets. The object o stays alive with the result because the log checks read
// its sink afterwards.
struct Infer {
  qhtest::AIObject o;
  std::vector<DetectionResult> dets;
  int rc = 0;
  Infer(const cv::Mat& labels, const json& scores, float minScore = 0.1f) {
    o->minAcceptScore = minScore;
    o.loadOracle(labels, scores.dump());
    rc = o->inferAIDetections(kImage, dets);
  }
  // Instance ids in output order. An id numbers a detection in the order the model returned it, so
  // this list shows both the sorting and what was dropped.
  std::vector<size_t> ids() const {
    std::vector<size_t> v;
    for (const auto& d : dets) v.push_back(d.instance_id);
    return v;
  }
};

}  // namespace

// Compares the overlap figures with areas computed by OpenCV on random boxes. The fixed seed
// repeats the same pairs, so a failure can be reproduced.
TEST(AIDetections, OverlapMatchesOpenCVAreasAndCounts) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> u(0, 300);
  for (int k = 0; k < 40; ++k) {
    DetectionResult a, b;
    const cv::Rect ra(u(rng), u(rng), 20 + u(rng), 20 + u(rng));
    // The second box starts at most 15 pixels off and is at most 10 pixels smaller, so many pairs
    // reach high containment. Its sides stay positive, since the first box is at least 20 wide and
    // high.
    cv::Rect rb(ra.x + u(rng) / 20, ra.y + u(rng) / 20, ra.width - u(rng) / 30, ra.height - u(rng) / 30);
    // Every fourth pair is independent instead, which brings in weakly overlapping and disjoint
    // boxes.
    if (k % 4 == 0) rb = cv::Rect(u(rng), u(rng), 10 + u(rng), 10 + u(rng));
    for (auto [d, r] : {std::pair<DetectionResult*, cv::Rect>{&a, ra}, {&b, rb}}) {
      d->left = r.x;
      d->top = r.y;
      d->right = r.x + r.width;
      d->bottom = r.y + r.height;
      d->mask = std::make_shared<cv::Mat>(cv::Mat::zeros(720, 1280, CV_8UC1));
      // An ellipse inside each box makes the mask ratios differ from the box ratios, so returning
      // one in place of the other would show.
      cv::ellipse(*d->mask, (r.tl() + r.br()) / 2, r.size() / 2, 0, 0, 360, cv::Scalar(255), cv::FILLED);
    }
    const auto o = computeDetectionOverlap(a, b);
    const auto o2 = computeDetectionOverlap(b, a);
    // The intersection of disjoint cv::Rects is an empty rectangle with area 0, so both expected
    // ratios become 0 without a special case.
    const double inter = (ra & rb).area(), uni = ra.area() + rb.area() - inter;
    EXPECT_FLOAT_EQ(static_cast<float>(inter / uni), o.bbox_iou);
    EXPECT_FLOAT_EQ(static_cast<float>(inter / std::min(ra.area(), rb.area())), o.bbox_containment);
    EXPECT_EQ(o.bbox_iou, o2.bbox_iou);
    EXPECT_EQ(o.mask_containment, o2.mask_containment);
    // Masks are compared only once the boxes nest by at least 0.85. Below that both mask figures
    // stay 0, which means not computed rather than no overlap.
    if (o.bbox_containment >= 0.85f) {
      cv::Mat both;
      cv::bitwise_and(*a.mask, *b.mask, both);
      const double ci = cv::countNonZero(both), ca = cv::countNonZero(*a.mask), cb = cv::countNonZero(*b.mask);
      EXPECT_FLOAT_EQ(static_cast<float>(ci / (ca + cb - ci)), o.mask_iou);
      EXPECT_FLOAT_EQ(static_cast<float>(ci / std::min(ca, cb)), o.mask_containment);
    } else {
      EXPECT_EQ(0.0f, o.mask_iou);
      EXPECT_EQ(0.0f, o.mask_containment);
    }
  }
  // Values 1 and 2 share no bit: an empty AND.
  DetectionResult a, b;
  // Identical boxes give a containment of 1, so the mask comparison is certain to run in the two
  // cases below.
  a.right = b.right = a.bottom = b.bottom = 10;
  a.mask = std::make_shared<cv::Mat>(10, 10, CV_8UC1, cv::Scalar(1));
  b.mask = std::make_shared<cv::Mat>(10, 10, CV_8UC1, cv::Scalar(2));
  const auto o = computeDetectionOverlap(a, b);
  EXPECT_EQ(1.0f, o.bbox_iou);
  EXPECT_EQ(0.0f, o.mask_iou);
  EXPECT_EQ(0.0f, o.mask_containment);
  // Unequal mask sizes: no mask values.
  b.mask = std::make_shared<cv::Mat>(10, 11, CV_8UC1, cv::Scalar(1));
  // The masks differ by one column here. Both have overlapping nonzero pixels, so the 0 comes from
  // the size check and not from an empty intersection.
  EXPECT_EQ(0.0f, computeDetectionOverlap(a, b).mask_containment);
}

// Left and top are rounded down, right and bottom up, and then each is limited to the image. The
// box at 100.4, 50.6 of 11 x 7 spans 94.9 to 105.9 and 47.1 to 54.1, which gives 94, 47, 106, 55.
// A box wholly outside collapses to an empty one on the border and is still returned.
TEST(AIDetections, BoxesAreClampedToTheImage) {
  struct Row {
    std::vector<float> box;  // cx, cy, w, h
    int left, top, right, bottom;
  };
  const std::vector<Row> rows = {
      {{10, 240, 30, 20}, 0, 230, 25, 250},      {{630, 240, 30, 20}, 615, 230, 640, 250},
      {{100.4f, 50.6f, 11, 7}, 94, 47, 106, 55}, {{-50, -50, 20, 20}, 0, 0, 0, 0},
      {{700, 500, 20, 20}, 640, 480, 640, 480},  {{320, 470, 10, 40}, 315, 450, 325, 480},
  };
  json scores = json::object();
  // Scores fall by 0.1 per row, so the output, sorted by score, keeps the row order. All rows
  // share class and mask, but their boxes are disjoint, so none suppresses another.
  for (size_t k = 0; k < rows.size(); ++k) scores[std::to_string(k + 1)] = det(0.9f - 0.1f * k, 0, {1}, rows[k].box);
  Infer r(stripes({0, 300}), scores);
  ASSERT_EQ(0, r.rc);
  ASSERT_EQ(rows.size(), r.dets.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& d = r.dets[k];
    EXPECT_EQ(rows[k].left, d.left) << k;
    EXPECT_EQ(rows[k].top, d.top) << k;
    EXPECT_EQ(rows[k].right, d.right) << k;
    EXPECT_EQ(rows[k].bottom, d.bottom) << k;
  }
}

TEST(AIDetections, LowScoresAndUnusableMasksStayMarked) {
  const json scores = {{"1", det(0.3f, 0)},
                       {"2", det(0.05f, 0)},
                       {"3", det(0.9f, 1)},
                       {"4", {{"score", 0.8}, {"class", 2}, {"mask", "small"}}},
                       {"5", {{"score", 0.7}, {"class", 2}, {"mask", "float"}}},
                       {"6", {{"score", 0.6}, {"class", 2}, {"mask", "empty"}}}};
  // With the accept threshold at 0.5, only the score 0.3 is marked low among those the model
  // returns.
  Infer r(stripes({0, 50, 100, 150, 200, 250, 300}), scores, 0.5f);
  ASSERT_EQ(0, r.rc);
  // 0.05 is below the model's threshold of 0.1; 0.3 comes back and is marked.
  ASSERT_EQ(5u, r.dets.size());
  // Label 2 never comes back, so labels 1, 3, 4, 5 and 6 get the ids 0 to 4. Sorting by score then
  // puts label 3 (id 1) first and the low-score label 1 (id 0) last.
  EXPECT_EQ((std::vector<size_t>{1, 2, 3, 4, 0}), r.ids());
  EXPECT_EQ(0, r.dets[0].code);
  ASSERT_TRUE(r.dets[0].mask);
  EXPECT_EQ(100 * 50, cv::countNonZero(*r.dets[0].mask));
  // The three unusable masks, of wrong size, wrong type and empty, stay in the list with a code
  // but without a mask. Later steps must therefore look at the code before they touch the mask.
  for (size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(PALLET_AI_MASK_INVALID, r.dets[k].code);
    EXPECT_FALSE(r.dets[k].mask);
  }
  EXPECT_EQ(PALLET_AI_MODEL_SCORE_TOO_LOW, r.dets[4].code);
  EXPECT_FALSE(r.dets[4].mask);
  EXPECT_TRUE(r.o.sink->has(
      "Pallet inference model_canvas=640x384, source=640x480, raw_detections=5, retained_detections=5, low_score=1, "
      "invalid_mask=3, same_class_suppressed=0, cross_class_suppressed=0"));

  // A threshold below 0.1 is handed to the model as it is.
  Infer low(stripes({0, 50, 100}), {{"1", det(0.07f, 0)}, {"2", det(0.04f, 0)}}, 0.05f);
  // 0.07 lies above the threshold of 0.05 and 0.04 below it, so one detection returns and it is
  // accepted.
  ASSERT_EQ(1u, low.dets.size());
  EXPECT_EQ(0, low.dets[0].code);
}

TEST(AIDetections, EqualScoresKeepTheModelOrder) {
  Infer r(stripes({0, 50, 100, 150, 200}),
          {{"1", det(0.5f, 0)}, {"2", det(0.9f, 1)}, {"3", det(0.5f, 2)}, {"4", det(0.7f, 0)}});
  // Ids 0 and 2 both score 0.5 and keep their order, which an unstable sort would not guarantee.
  EXPECT_EQ((std::vector<size_t>{1, 3, 0, 2}), r.ids());
}

TEST(AIDetections, NestedSameClassChainKeepsOneRepresentative) {
  // Stripes of 10, 10, 80, 10, 10 columns: A = 1..3, B = 2..4, C = 3..5. A and
  // B, B and C nest by 0.9; A and C only by 0.8 and are not linked directly.
  const cv::Mat labels = stripes({100, 110, 120, 200, 210, 220});
  // Suppression works on connected groups. The third detection overlaps the first by only 80 of
  // 100 columns, yet it belongs to the group through the second, and the group keeps its highest
  // score.
  Infer r(labels, {{"1", det(0.9f, 0, {1, 2, 3})},
                   {"2", det(0.8f, 0, {2, 3, 4})},
                   {"3", det(0.7f, 0, {3, 4, 5})},
                   {"4", det(0.6f, 1, {1, 2, 3, 4, 5})}});
  ASSERT_EQ(0, r.rc);
  // The box-nested class-1 detection is suppressed across classes by the representative (0.9 / 0.9).
  EXPECT_EQ((std::vector<size_t>{0}), r.ids());
  // One line per suppressed member. For the first pair 90 columns are shared out of 110 covered,
  // hence the IoU of 0.818 and the containment of 90 / 100.
  EXPECT_EQ(2u, r.o.sink->count("rule=same_class_nested_component"));
  EXPECT_TRUE(
      r.o.sink->has("Pallet overlap suppression type=same_class_dedup: kept instance=0 class=pallet "
                    "score=0.900, suppressed instance=1 class=pallet score=0.800, rule="
                    "same_class_nested_component, bbox_iou=0.818, bbox_containment=0.900, mask_iou=0.818, "
                    "mask_containment=0.900"));
  EXPECT_TRUE(r.o.sink->has("same_class_suppressed=2, cross_class_suppressed=1"));

  // Same class, box IoU 0.7 without nesting: both stay.
  Infer iou(stripes({100, 130, 200, 230}), {{"1", det(0.9f, 0, {1, 2})}, {"2", det(0.8f, 0, {2, 3})}});
  // The two share 70 columns and cover 130, an IoU of 0.54 and a containment of 0.7. That IoU
  // would suppress across classes (see the next test) but does not within one class.
  EXPECT_EQ(2u, iou.dets.size());
}

// Between classes a box IoU of 0.5 is enough by itself; otherwise the boxes and the masks both
// have to nest. The rows sit on either side of these limits.
TEST(AIDetections, CrossClassSuppressionRules) {
  // A: columns 0..99; the second detection's box and mask are chosen per row.
  struct Row {
    const char* name;
    std::vector<int> edges;   // stripes
    std::vector<int> bParts;  // B's mask stripes
    std::vector<float> bBox;  // B's box
    bool suppressed;
    const char* rule;
  };
  // In the first row B's box is the right half of A's, so the IoU is 50 / 100, and the limit
  // itself counts. In the nested rows the boxes share 36 columns of 104, too little for the IoU
  // rule, but 36 of B's 40. B's mask then decides: 36 of 38 columns is 0.947 and suppresses, 36 of
  // 42 is 0.857 and does not.
  const std::vector<Row> rows = {
      {"iou 0.5", {0, 50, 100}, {2}, {75, 150, 50, 100}, true, "rule=bbox_iou, bbox_iou=0.500"},
      {"nested 0.95", {0, 64, 100, 102}, {2, 3}, {84, 150, 40, 100}, true, "rule=nested_containment"},
      {"nested 0.85", {0, 64, 100, 106}, {2, 3}, {84, 150, 40, 100}, false, ""},
  };
  for (const auto& row : rows) {
    Infer r(stripes(row.edges),
            {{"1", det(0.9f, 0, {1, 2}, {50, 150, 100, 100})}, {"2", det(0.8f, 1, row.bParts, row.bBox)}});
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(row.suppressed ? 1u : 2u, r.dets.size()) << row.name;
    if (row.suppressed) {
      EXPECT_TRUE(r.o.sink->has("type=cross_class_nms: kept instance=0 class=pallet")) << row.name;
      EXPECT_TRUE(r.o.sink->has(row.rule)) << row.name;
    }
  }
  // The bbox_iou line carries no mask values.
  Infer r(stripes({0, 50, 100}),
          {{"1", det(0.9f, 0, {1, 2}, {50, 150, 100, 100})}, {"2", det(0.8f, 1, {2}, {75, 150, 50, 100})}});
  // B's mask lies wholly inside A's here, yet the box rule is the one reported, and the line
  // leaves out mask figures.
  EXPECT_FALSE(r.o.sink->has("mask_iou"));
}

// Bad input and bad model output end the call with different codes, while a frame without results
// is a success.
TEST(AIDetections, FailuresEndTheFrame) {
  qhtest::AIObject o;
  o.loadOracle(stripes({0, 50}), R"({"1": {"score": 0.9}})");
  std::vector<DetectionResult> d;
  EXPECT_EQ(PALLET_AI_PREPROCESSING_FAILED, o->inferAIDetections(cv::Mat(), d));
  EXPECT_EQ(PALLET_AI_PREPROCESSING_FAILED, o->inferAIDetections(cv::Mat(10, 10, CV_8UC4), d));
  EXPECT_TRUE(
      o.sink->has("QuorlHarbent AI preprocessing failed for 10x10 input: ZorvuV3 requires non-empty CV_8UC3 input"));
  // A non-finite box fails the whole frame.
  {
    // This object loads its own directory, where the config asks the double for a non-finite box.
    // The input has the 64 x 48 size given as resolution in that config.
    qhtest::AIObject nan;
    qhtest::oracleModel("nan", R"("fault": "nan_box")");
    nan->model = std::make_shared<ZorvuInference>("nan");
    std::vector<DetectionResult> v;
    EXPECT_EQ(PALLET_AI_INFERENCE_FAILED, nan->inferAIDetections(cv::Mat(48, 64, CV_8UC3), v));
    EXPECT_TRUE(nan.sink->has("ZorvuV3 result adaptation failed: ZorvuV3 returned an invalid bounding box/score"));
  }
  // A width of 0 from the model is an error, unlike a box that becomes empty only through clamping
  // to the image.
  Infer zero(stripes({0, 50}), {{"1", det(0.9f, 0, {1}, {10, 10, 0, 10})}});
  EXPECT_EQ(PALLET_AI_INFERENCE_FAILED, zero.rc);
  // No results: an empty list.
  Infer none(cv::Mat::zeros(480, 640, CV_8UC1), json::object());
  // A caller has to tell "nothing seen" from a failure by this 0, since the list is empty in both.
  EXPECT_EQ(0, none.rc);
  EXPECT_TRUE(none.dets.empty());
  EXPECT_TRUE(none.o.sink->has("raw_detections=0, retained_detections=0"));
}

// --- Preview ----------------------------------------------------------------

TEST(AIPreview, BoxesLabelsTintAndStatusLines) {
  // The expected image is drawn step by step with OpenCV and compared exactly, so position,
  // colour, font scale and drawing order all belong to what is checked.
  qhtest::AIObject o;
  const cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(200, 10, 20));
  std::vector<DetectionResult> dets(3);
  // The top of 10 would put the label baseline at 6, so it is held at 14 to keep the text inside
  // the image. The mask rectangle lies away from the box, so its pixels show the tint alone.
  dets[0] = {0, 100, 10, 300, 200, 0.87f, "pallet", 0, nullptr, 0};
  dets[0].mask = std::make_shared<cv::Mat>(cv::Mat::zeros(720, 1280, CV_8UC1));
  (*dets[0].mask)(cv::Rect(500, 400, 10, 10)).setTo(1);
  dets[1] = {1, 600, 700, 700, 719, 0.5f, "box", 1, nullptr, PALLET_AI_MASK_INVALID};
  dets[2] = {2, 900, 300, 1000, 400, 0.4f, "pallet", 0, nullptr, 0};
  // Three slots with only the first filled: the second detection has a code and the third has
  // neither code nor geometry. That gives the three kinds of status line.
  o->aiGeometries.resize(3);
  o->aiGeometries[0] = pallet_hybrid::PalletInstanceGeometry{};
  const cv::Mat out = o->drawAIPreview(image, dets);

  // The reference drawn with OpenCV directly.
  cv::Mat want = image.clone();
  // Boxes and labels come first, the tint goes over them, and the status lines are drawn last so
  // that they keep their full colour.
  for (const auto& d : dets) {
    cv::rectangle(want, cv::Point(d.left, d.top), cv::Point(d.right, d.bottom), cv::Scalar(0, 255, 0), 2);
    cv::putText(want, d.class_name + " " + cv::format("%.2f", d.score), cv::Point(d.left, std::max(d.top - 4, 14)), 0,
                0.45, cv::Scalar(0, 255, 0), 1, cv::LINE_8);
  }
  cv::Mat tint = cv::Mat::zeros(720, 1280, CV_8UC3);
  // Any nonzero mask value selects a pixel. The tint adds half of 255 to the first channel, and
  // the sum saturates instead of wrapping.
  tint.setTo(cv::Scalar(255, 0, 0), *dets[0].mask);
  cv::addWeighted(want, 1.0, tint, 0.5, 0.0, want);
  cv::putText(want, "GEO p3d_mask", cv::Point(100, 26), 0, 0.42, cv::Scalar(40, 220, 40), 1, cv::LINE_8);
  cv::putText(want, "REJECT PALLET_AI_MASK_INVALID", cv::Point(600, 716), 0, 0.36, cv::Scalar(255, 80, 0), 1,
              cv::LINE_8);
  cv::putText(want, "GEO rejected", cv::Point(900, 316), 0, 0.42, cv::Scalar(255, 165, 0), 1, cv::LINE_8);
  EXPECT_EQ(0, cv::norm(want, out, cv::NORM_INF));
  // A masked pixel with first channel 200 becomes 255, the others keep theirs.
  EXPECT_EQ(cv::Vec3b(255, 10, 20), out.at<cv::Vec3b>(405, 505));
  // The caller's image must stay as it was: cv::Mat copies share their pixels, so the preview has
  // to draw on a clone.
  EXPECT_EQ(cv::Vec3b(200, 10, 20), image.at<cv::Vec3b>(405, 505));

  // Without geometry entries: boxes and labels only, no tint without masks.
  o->aiGeometries.clear();
  dets[0].mask.reset();
  const cv::Mat plain = o->drawAIPreview(image, dets);
  EXPECT_EQ(0, cv::norm(o->drawDets(image, dets), plain, cv::NORM_INF));
  EXPECT_EQ(cv::Vec3b(200, 10, 20), plain.at<cv::Vec3b>(405, 505));
}
