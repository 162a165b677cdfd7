// Soft-pack segmenter: parameters, pile-state layout test, smoothness
// schedule and cluster checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include <pcl/filters/statistical_outlier_removal.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "det_test_util.h"
#include "softpack_common.h"
#include "softpack_segment.h"
#include "torvan_util/xlog.h"

namespace {
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

using dettest::LogCapture;

// Runs f with standard output captured and returns what it printed. GoogleTest allows one stdout
// capturer at a time, so a call must not be nested inside another, and expectations placed inside
// f still report as usual.
std::string stdoutOf(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

pcl::PointXYZRGB pt(float x, float y, float z) {
  pcl::PointXYZRGB p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

// Points every `step` over a rectangle, appended to the cloud; their indices.
pcl::PointIndices addRect(Cloud& c, float x0, float y0, float w, float h, float step, float z = 0.f) {
  // Indices continue from the current cloud size, so repeated calls on one cloud give disjoint
  // index sets that can stand for separate clusters.
  pcl::PointIndices idx;
  // The 1e-3 slack keeps the far edge when summed float steps overshoot it slightly. Both ends
  // count: 900 x 500 at step 25 gives 37 x 21 = 777 points, a number the size check's printed line
  // relies on.
  for (float x = x0; x <= x0 + w + 1e-3f; x += step)
    for (float y = y0; y <= y0 + h + 1e-3f; y += step) {
      idx.indices.push_back(static_cast<int>(c.size()));
      c.push_back(pt(x, y, z));
    }
  return idx;
}
}  // namespace

TEST(SoftPackSegment, DefaultsAndRestore) {
  SoftPackSegment s;
  EXPECT_EQ(75.f, s.angleThreshold_2);
  EXPECT_EQ(1, s.method_1);
  EXPECT_EQ(std::vector<float>({5.f, 3.5f, 0.5f}), s.smoothList);
  EXPECT_EQ(std::vector<float>({0.5f, 0.15f}), s.steps);
  EXPECT_EQ(std::vector<float>({6.f, 4.f, 2.f}), s.cutoffSmooth);
  EXPECT_EQ(std::vector<float>({2.f, 1.f, 0.5f}), s.step_cutoff);
  EXPECT_EQ(-1, s.pilePrior);
  EXPECT_EQ(20.f, s.sampleDistance);
  EXPECT_EQ(24.f, s.cutTolerance);
  EXPECT_EQ(100.f, s.maskValue);
  EXPECT_EQ(4, s.maskMargin);
  ASSERT_TRUE(s.segCloud && s.regionGrower);
  // The defaults satisfy the schedule and pile-state tests.
  std::vector<float> sched;
  EXPECT_TRUE(s.isFindBest(sched));
  // With the default pilePrior of -1 the gate refuses, so it is set to 0 here to let the default
  // cutoff lists decide the answer.
  s.pilePrior = 0;
  EXPECT_TRUE(s.isJudgePileState());

  // Moves a sample of settings away from their defaults, with printParams on, so the restore below
  // has something to undo and could echo if it cleared the flag too late.
  s.setParameter(R"({"printParams": true, "sampleDistance": 10, "minSize": 3, "maxSize": 9, "smoothFolds": true,
                     "nr_k": 7, "stddev_mult": 1.5, "usePilePrior": true})");
  LogCapture log;
  const std::string out = stdoutOf([&] { s.restoreDefault(); });
  EXPECT_EQ("", out);  // printParams is cleared before the setters echo
  EXPECT_TRUE(log.has(0, "Para-reset to default @97"));
  EXPECT_FALSE(s.printParams);
  // sampleDistance is not among the restored settings: the 10 written above survives, while the
  // other values written with it go back to their defaults.
  EXPECT_EQ(10.f, s.sampleDistance);
  EXPECT_EQ(400, s.minSize);
  EXPECT_EQ(1020, s.maxSize);
  EXPECT_FALSE(s.smoothFolds);
  EXPECT_EQ(50, s.nr_k);
  EXPECT_EQ(3.f, s.stddev_mult);
  EXPECT_EQ(-1, s.pilePrior);
}

// Every setting restoreDefault puts back, with its default and a value its
// JSON key sets first (pilePrior is set through the "usePilePrior" key).
TEST(SoftPackSegment, EveryDefaultAfterConstructionAndRestore) {
  using nlohmann::json;
  // One setting per row: how to read it, its default, and a differing value to write. Going
  // through json lets ints, floats, bools and lists share one table and one comparison.
  struct Row {
    const char* key;
    std::function<json(const SoftPackSegment&)> get;
    json def;
    json set;              // written under the key
    json after = nullptr;  // the setting after the write, when not `set`
  };
// Turns the member name into the JSON key and builds the reader from the same token, so the two
// cannot drift apart. The variadic part carries the default, the value to set and, where needed,
// the differing read-back.
#define SP_ROW(field, ...) {#field, [](const SoftPackSegment& s) { return json(s.field); }, __VA_ARGS__}
  using V = std::vector<float>;
  const Row rows[] = {
      {"usePilePrior", [](const SoftPackSegment& s) { return json(s.pilePrior); }, -1, true, 0},
      SP_ROW(printParams, false, true),
      SP_ROW(showCloud, false, true),
      SP_ROW(smoothFolds, false, true),
      SP_ROW(nr_k, 50, 7),
      SP_ROW(stddev_mult, 3.0f, 1.5f),
      SP_ROW(tolerance_1, -1.0f, 12.0f),
      SP_ROW(kn_normal_1, 20, 9),
      SP_ROW(angleThreshold, 45.0f, 30.0f),
      SP_ROW(minSize, 400, 300),
      SP_ROW(maxSize, 1020, 900),
      SP_ROW(kn_normal_2, 20, 11),
      SP_ROW(numberOfNeighbours, 25, 12),
      SP_ROW(radius, -1.0f, 3.0f),
      SP_ROW(smoothnessThreshold, 8.0f, 4.0f),
      SP_ROW(curvatureThreshold, 0.2f, 0.5f),
      SP_ROW(rgbThreshold, 255, 6),
      SP_ROW(distanceThreshold_XY, 30.0f, 7.0f),
      SP_ROW(method_1, 1, 0),
      SP_ROW(smoothList, V({5.0f, 3.5f, 0.5f}), V({4.0f})),
      SP_ROW(steps, V({0.5f, 0.15f}), V()),
      SP_ROW(tolerance_2, -1.0f, 9.0f),
      SP_ROW(percentage_T, 0.85f, 0.5f),
      SP_ROW(stepPile, 10.0f, 2.0f),
      SP_ROW(length_1, 760.0f, 800.0f),
      SP_ROW(length_2, 460.0f, 500.0f),
      SP_ROW(scale_short, -1.0f, 0.3f),
      SP_ROW(minWidth, -1.0f, 1.0f),
      SP_ROW(maxWidth, -1.0f, 2.0f),
      SP_ROW(minHeight, -1.0f, 3.0f),
      SP_ROW(maxHeight, -1.0f, 4.0f),
      SP_ROW(cutoffSmooth, V({6.0f, 4.0f, 2.0f}), V({3.0f})),
      SP_ROW(step_cutoff, V({2.0f, 1.0f, 0.5f}), V({1.0f})),
      SP_ROW(iou_T_0, 0.2f, 0.1f),
      SP_ROW(iou_T_1, 0.6f, 0.7f),
      SP_ROW(stratification, 65.0f, 1.0f),
      SP_ROW(diff_z_T, 200.0f, 3.0f),
      SP_ROW(deep_T, 180.0f, 4.0f),
      SP_ROW(method_2, 1, 2),
      SP_ROW(deep_scale, 0.05f, 1.0f),
      SP_ROW(width_scale, 0.0f, 2.0f),
      SP_ROW(height_scale, 0.0f, 3.0f),
      SP_ROW(angleThreshold_2, 75.0f, -1.0f),
      SP_ROW(aspect_T, 0.85f, 0.5f),
      SP_ROW(minz_cut_1, 0.0f, -5.0f),
      SP_ROW(minz_cut_2, 0.0f, -6.0f),
  };
#undef SP_ROW
  SoftPackSegment s;
  json doc = json::object();
  // Checks the constructed values and collects every row into one document. Writing all keys at
  // once matters because several setters act on a group and ignore it when a key is missing.
  for (const Row& r : rows) {
    EXPECT_EQ(r.def, r.get(s)) << "constructed: " << r.key;
    doc[r.key] = r.set;
  }
  // The document turns printParams on, so the setters echo. The capture keeps that text out of the
  // test output.
  stdoutOf([&] { s.setParameter(doc.dump()); });
  // A null `after` means the value reads back as written. The usePilePrior row is the exception:
  // true is written and pilePrior becomes 0.
  for (const Row& r : rows) EXPECT_EQ(r.after.is_null() ? r.set : r.after, r.get(s)) << "set: " << r.key;
  stdoutOf([&] { s.restoreDefault(); });
  for (const Row& r : rows) EXPECT_EQ(r.def, r.get(s)) << "restored: " << r.key;
}

TEST(SoftPackSegment, SetParameterGroups) {
  // Each text is applied to a fresh segmenter, then checked. The cases show that a group needs all
  // its keys (minSize alone changes nothing, nor do the two lengths without scale_short), that
  // numbers are converted (400.7 becomes 400, true becomes 1) and that a document which is not an
  // object is ignored.
  struct Case {
    const char* text;
    std::function<bool(const SoftPackSegment&)> check;
  } cases[] = {
      {"{}", [](const SoftPackSegment& s) { return s.minSize == 400 && s.sampleDistance == 20.f; }},
      {"[1, 2]", [](const SoftPackSegment& s) { return s.minSize == 400; }},
      {R"({"minSize": 300})", [](const SoftPackSegment& s) { return s.minSize == 400 && s.maxSize == 1020; }},
      {R"({"minSize": 400.7, "maxSize": 900})",
       [](const SoftPackSegment& s) { return s.minSize == 400 && s.maxSize == 900; }},
      {R"({"sampleDistance": true})", [](const SoftPackSegment& s) { return s.sampleDistance == 1.f; }},
      {R"({"usePilePrior": true})", [](const SoftPackSegment& s) { return s.pilePrior == 0; }},
      {R"({"usePilePrior": false})", [](const SoftPackSegment& s) { return s.pilePrior == -1; }},
      {R"({"length_1": 800, "length_2": 500})", [](const SoftPackSegment& s) { return s.length_1 == 760.f; }},
      {R"({"length_1": 800, "length_2": 500, "scale_short": 0.3})",
       [](const SoftPackSegment& s) { return s.length_1 == 800.f && s.length_2 == 500.f && s.scale_short == 0.3f; }},
      {R"({"minWidth": 1, "maxWidth": 2, "minHeight": 3, "maxHeight": 4})",
       [](const SoftPackSegment& s) {
         return s.minWidth == 1.f && s.maxWidth == 2.f && s.minHeight == 3.f && s.maxHeight == 4.f;
       }},
      {R"({"tolerance_2": 5, "percentage_T": 0.5, "stepPile": 2})",
       [](const SoftPackSegment& s) { return s.tolerance_2 == 5.f && s.percentage_T == 0.5f && s.stepPile == 2.f; }},
      {R"({"stratification": 1, "iou_T_0": 0.1, "iou_T_1": 0.7, "diff_z_T": 3, "deep_T": 4, "cutoffSmooth": [],
           "step_cutoff": [1]})",
       [](const SoftPackSegment& s) {
         // An empty list is accepted for cutoffSmooth at this point; the setter stores it, and
         // usability of the lists is judged later by the pile-state gate.
         return s.cutoffSmooth.empty() && s.step_cutoff == std::vector<float>({1.f}) && s.iou_T_1 == 0.7f &&
                s.deep_T == 4.f;
       }},
      {R"({"method_2": 2.9, "deep_scale": 1, "width_scale": 2, "height_scale": 3, "angleThreshold_2": -1, "aspect_T": 0.5})",
       [](const SoftPackSegment& s) { return s.method_2 == 2 && s.angleThreshold_2 == -1.f && s.aspect_T == 0.5f; }},
  };
  for (const auto& c : cases) {
    // A new segmenter per case keeps one case's settings from satisfying or spoiling the next
    // check.
    SoftPackSegment s;
    s.setParameter(c.text);
    EXPECT_TRUE(c.check(s)) << c.text;
  }
  // Errors: syntax throws before anything; a type error keeps the groups
  // before it.
  SoftPackSegment s;
  // The truncated text fails in the parser, so no setter has run and the same segmenter can serve
  // the checks that follow.
  EXPECT_THROW(s.setParameter("{\"minSize\": "), nlohmann::json::parse_error);
  // A number is not taken for a bool here, although the cases above show that a bool is taken for
  // a number.
  EXPECT_THROW(s.setParameter(R"({"printParams": 1})"), nlohmann::json::type_error);
  // The bad entry is smoothList, a string where a list is needed. It sits in the middle group, so
  // the text has complete groups both before it and after it.
  EXPECT_THROW(s.setParameter(R"({"minSize": 300, "maxSize": 900, "angleThreshold": 30, "kn_normal_1": 9,
      "kn_normal_2": 1, "numberOfNeighbours": 2, "radius": 3, "smoothnessThreshold": 4, "curvatureThreshold": 5,
      "rgbThreshold": 6, "distanceThreshold_XY": 7, "method_1": 0, "smoothList": "5", "steps": [],
      "tolerance_2": 9, "percentage_T": 9, "stepPile": 9})"),
               nlohmann::json::type_error);
  // The size and normal groups come before the failing one and keep their new values.
  EXPECT_EQ(300, s.minSize);
  EXPECT_EQ(30.f, s.angleThreshold);
  // method_1 belongs to the failing group and keeps its default of 1 although the text holds a
  // valid 0 for it.
  EXPECT_EQ(1, s.method_1);
  // The group with tolerance_2 follows the failing one and is not reached, so the 9 is not stored.
  EXPECT_EQ(-1.f, s.tolerance_2);
}

TEST(SoftPackSegment, EchoTextsAndSizeLog) {
  SoftPackSegment s;
  LogCapture log;
  const std::string quiet = stdoutOf([&] { s.setParameter(R"({"minSize": 300, "maxSize": 900})"); });
  EXPECT_EQ("", quiet);
  // The size pair is logged at level 0 even while echoing is off, so the log and the stdout echo
  // are independent.
  EXPECT_TRUE(log.has(0, "min and max size=300, 900"));
  // printParams arrives in the same document as the other keys and is applied first, which is why
  // every later group in this one call echoes.
  const std::string out = stdoutOf([&] {
    s.setParameter(R"({"printParams": true, "minSize": 1, "maxSize": 2, "usePilePrior": true, "kn_normal_2": 21,
        "numberOfNeighbours": 26, "radius": -1, "smoothnessThreshold": 8, "curvatureThreshold": 0.2,
        "rgbThreshold": 255, "distanceThreshold_XY": 30, "method_1": 1, "smoothList": [5, 3.5], "steps": [0.5]})");
  });
  // Pins the exact echo, including the block order and the two spaces after each list entry. The
  // order comes from the setters: smoothList is printed ahead of kn_normal_2 although the text
  // gives it later.
  EXPECT_EQ(
      "<setPrintParams>\nprintParams : 1\n\n"
      "<setMinMaxSize>\n(1, 2)\n\n"
      "<setPilePrior>\npilePrior : 0\n\n"
      "<setRegionGrowing>\nsmoothList : 5  3.5  \nsteps : 0.5  \nkn_normal : 21\nnumberOfNeighbours : 26\n"
      "radius : -1\nsmoothnessThreshold : 8\ncurvatureThreshold : 0.2\nrgbThreshold : 255\n"
      "distanceThreshold_XY : 30\nmethod : 1\n\n",
      out);
  // The direct setter takes a number instead of a bool. It answers -1 while echoing the 5 it was
  // given, so the return value is not the stored prior.
  const std::string prior = stdoutOf([&] { EXPECT_EQ(-1, s.setPilePrior(5)); });
  EXPECT_EQ("<setPilePrior>\npilePrior : 5\n\n", prior);
}

TEST(SoftPackSegment, SmoothnessScheduleAndUpdate) {
  // A schedule walks from each list entry down to the next by the matching step and closes each
  // interval on its lower entry. For {5, 3.5} with step 0.4 that is 5, 4.6, 4.2, 3.8, and then
  // 3.5, since 3.4 would pass the end. A first entry equal to the threshold is left out: {8, 6} at
  // threshold 8 gives 7, 6.
  struct Case {
    const char* what;
    float threshold;
    std::vector<float> list, steps;
    bool ok;
    std::vector<float> want;
  } cases[] = {
      {"two intervals", 8.f, {5.f, 3.5f}, {0.4f}, true, {5.f, 4.6f, 4.2f, 3.8f, 3.5f}},
      {"starts at the threshold", 8.f, {8.f, 6.f}, {1.f}, true, {7.f, 6.f}},
      {"first above threshold", 4.f, {5.f, 3.5f}, {0.5f}, false, {}},
      {"unequal lengths", 8.f, {5.f, 3.5f}, {0.5f, 0.1f}, false, {}},
      {"not decreasing", 8.f, {5.f, 5.f}, {0.5f}, false, {}},
      {"zero step", 8.f, {5.f, 3.f}, {0.f}, false, {}},
      {"zero entry", 8.f, {5.f, 0.f}, {1.f}, false, {}},
      {"one entry", 8.f, {5.f}, {}, false, {}},
      {"more than 100000 angles", 400.f, {300.f, 0.0001f}, {0.0001f}, false, {}},
  };
  for (const auto& c : cases) {
    SoftPackSegment s;
    s.smoothnessThreshold = c.threshold;
    s.smoothList = c.list;
    s.steps = c.steps;
    // Starts with a stray value so that a refused schedule must empty the output, and an accepted
    // one must replace it.
    std::vector<float> got{99.f};
    EXPECT_EQ(c.ok, s.isFindBest(got)) << c.what;
    // The sizes are asserted first because the loop below indexes both vectors by the same
    // counter.
    ASSERT_EQ(c.want.size(), got.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(c.want[i], got[i], 1e-5f) << c.what << " " << i;
  }
  // The defaults: 5.0, 4.5, 4.0, 3.5, then 3.35 down to 0.5 by 0.15.
  SoftPackSegment s;
  std::vector<float> got;
  ASSERT_TRUE(s.isFindBest(got));
  // From 5 to 3.5 by 0.5 gives 4 angles, and the remaining 3.0 down to 0.5 by 0.15 gives 20 more.
  // The shared 3.5 appears once.
  ASSERT_EQ(24u, got.size());
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(5.f - 0.5f * i, got[static_cast<size_t>(i)], 1e-5f);
  for (int i = 4; i < 24; ++i) EXPECT_NEAR(3.5f - 0.15f * (i - 3), got[static_cast<size_t>(i)], 1e-5f) << i;

  // Uses the default cutoffs {6, 4, 2} with steps {2, 1, 0.5}. An angle takes the step of the
  // first cutoff it lies strictly above: 8 loses 2, 5 loses 1, 3 loses 0.5. At exactly 6 the next
  // step applies, giving 5, and 2 lies above no cutoff, so the answer is -1.
  const std::pair<float, float> upd[] = {{8.f, 6.f}, {5.f, 4.f}, {3.f, 2.5f}, {2.f, -1.f}, {6.f, 5.f}};
  for (const auto& u : upd) EXPECT_FLOAT_EQ(u.second, s.updateSmooth(u.first)) << u.first;

  // The gate clears the layer records and turns recording on whatever it answers.
  s.layerAreas = {1};
  s.topLayerIds = {2};
  s.recordLayers = false;
  // Refused because pilePrior is still -1. The cleared records checked next therefore show that
  // the clearing does not depend on the answer.
  EXPECT_FALSE(s.isJudgePileState());
  EXPECT_TRUE(s.recordLayers && s.layerAreas.empty() && s.topLayerIds.empty());
  s.pilePrior = 0;
  EXPECT_TRUE(s.isJudgePileState());
  // The cutoffs must strictly decrease; two equal entries are enough for a refusal.
  s.cutoffSmooth = {6.f, 6.f, 2.f};
  EXPECT_FALSE(s.isJudgePileState());
  s.cutoffSmooth = {6.f, 4.f};
  EXPECT_FALSE(s.isJudgePileState());  // step_cutoff has three
}

TEST(SoftPackSegment, MaskRectLayouts) {
  cv::Mat layout;
  std::vector<cv::Rect> r;
  // Inner area 100 x 60, ratio 0.4: t = 24, s = 36.
  ASSERT_EQ(0, SoftPackSegment::getMaskRect(layout, r, 68, 108, 4, 0.4f, 0, 0));
  const std::vector<cv::Rect> flag0 = {
      {4, 4, 33, 36}, {37, 4, 33, 36}, {70, 4, 33, 36}, {4, 40, 50, 24}, {54, 40, 50, 24}};
  EXPECT_EQ(flag0, r);
  ASSERT_EQ(CV_8UC1, layout.type());
  EXPECT_EQ(cv::Size(108, 68), layout.size());
  // Slot i is painted with 30 + 10 * i, so the labels run from 30 to 70. Each label's pixel count
  // equals its rectangle's area, which shows that no slot paints over another.
  for (size_t i = 0; i < r.size(); ++i)
    EXPECT_EQ(r[i].area(), cv::countNonZero(layout == 30 + 10 * static_cast<int>(i))) << i;
  // Three standing slots of 100 / 3 = 33 columns cover 99 of the 100 inner columns, 4 to 102.
  // Column 103 stays 0 beside them, while the two lying slots of 50 fill the full width.
  EXPECT_EQ(0, cv::countNonZero(layout.col(103).rowRange(4, 40)));  // the remainder column
  EXPECT_EQ(0, cv::countNonZero(layout.row(2)));                    // the border
  // The last argument mirrors the layout top to bottom: the lying pair moves to the top and the
  // standing three start at row 4 + 24 = 28. Slot numbering still runs from the top row.
  ASSERT_EQ(0, SoftPackSegment::getMaskRect(layout, r, 68, 108, 4, 0.4f, 0, 1));
  EXPECT_EQ(
      std::vector<cv::Rect>({{4, 4, 50, 24}, {54, 4, 50, 24}, {4, 28, 33, 36}, {37, 28, 33, 36}, {70, 28, 33, 36}}), r);
  // Pinwheel: wr = 40, wl = 60, hr = 24, hl = 36.
  ASSERT_EQ(0, SoftPackSegment::getMaskRect(layout, r, 68, 108, 4, 0.4f, 1, 0));
  // The four slots turn around an uncovered centre of 20 x 12 pixels, from column 44 and row 28:
  // 6000 inner pixels less 5760 covered leave 240.
  EXPECT_EQ(std::vector<cv::Rect>({{4, 4, 40, 36}, {44, 4, 60, 24}, {64, 28, 40, 36}, {4, 40, 60, 24}}), r);
  ASSERT_EQ(0, SoftPackSegment::getMaskRect(layout, r, 68, 108, 4, 0.4f, 1, 1));
  EXPECT_EQ(std::vector<cv::Rect>({{4, 4, 60, 24}, {64, 4, 40, 36}, {44, 40, 60, 24}, {4, 28, 40, 36}}), r);
  // An unknown mode fails with -1. The outputs still hold the previous layout at this point, so
  // the two checks below prove that failure clears them.
  EXPECT_EQ(-1, SoftPackSegment::getMaskRect(layout, r, 68, 108, 4, 0.4f, 2, 0));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(0, cv::countNonZero(layout));
}

// Scores against an independent count: the mask ANDed with each rectangle.
TEST(SoftPackSegment, IousMatchMaskAndRectangleCounts) {
  SoftPackSegment s;
  // The seed is fixed, and the expected scores are counted anew from each drawn mask, so no check
  // depends on a particular ellipse.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> cx(10, 200), ax(5, 90), ang(0, 179);
  for (int trial = 0; trial < 40; ++trial) {
    cv::Mat mask = cv::Mat::zeros(128, 208, CV_8UC1);
    cv::ellipse(mask, cv::Point(cx(rng), cx(rng) / 2 + 10), cv::Size(ax(rng), ax(rng) / 2 + 3), ang(rng), 0, 360,
                cv::Scalar(100), cv::FILLED);
    const int area = cv::countNonZero(mask);
    for (int flag : {0, 1}) {
      cv::Mat layout;
      std::vector<cv::Rect> rects;
      SoftPackSegment::getMaskRect(layout, rects, 128, 208, 4, 0.377f, 0, flag);
      std::vector<float> ious;
      // Even trials keep all slots and odd ones do not, so both settings meet both orientations of
      // the layout.
      const float got = s.getIous(mask, rects, layout, ious, area, trial % 2 == 0);
      ASSERT_EQ(rects.size(), ious.size());
      float sum = 0.f;
      int count = 0;
      for (size_t i = 0; i < rects.size(); ++i) {
        const int inter = cv::countNonZero(mask(rects[i]));
        // The overlap is divided by the smaller of the two areas, not by the union. A slot fully
        // under a large mask scores 1, and so does a small mask lying wholly inside one slot.
        const float want =
            area > 0 ? static_cast<float>(inter) / static_cast<float>(std::min(area, rects[i].area())) : 0.f;
        EXPECT_NEAR(want, ious[i], 1e-6f) << trial << " " << i;
        // The final score averages just the slots strictly above iou_T_0; slots barely touched do
        // not pull the mean down.
        if (want > s.iou_T_0) {
          sum += want;
          ++count;
        }
      }
      float mean = count ? sum / static_cast<float>(count) : 0.f;
      // Without keep-all, a mask that passes the threshold in every slot gets 0, because it then
      // says nothing about the layout.
      if (trial % 2 != 0 && count == static_cast<int>(rects.size())) mean = 0.f;
      EXPECT_NEAR(mean, got, 1e-5f) << trial;
    }
  }
  // A mask over every rectangle scores 0 without keep_all, the mean with it.
  cv::Mat full(68, 108, CV_8UC1, cv::Scalar(100)), layout;
  std::vector<cv::Rect> rects;
  std::vector<float> ious;
  SoftPackSegment::getMaskRect(layout, rects, 68, 108, 4, 0.4f, 0, 0);
  // Cloned before the first call, so the second call works on a layout that the first cannot have
  // altered.
  cv::Mat copy = layout.clone();
  EXPECT_EQ(0.f, s.getIous(full, rects, layout, ious, 68 * 108, false));
  EXPECT_FLOAT_EQ(1.f, s.getIous(full, rects, copy, ious, 68 * 108, true));
  // With no rectangles there is nothing to average, and the score is 0 instead of a division by
  // zero.
  EXPECT_EQ(0.f, s.getIous(full, {}, copy, ious, 1, false));
}

TEST(SoftPackSegment, CutRowBetweenBands) {
  // Raster 100 x 60: five slots of a mode-0 layout, a cluster (value > 100)
  // whose upper edge runs at rows 20..23 in slot 0.
  cv::Mat raster = cv::Mat::zeros(60, 100, CV_8UC1);
  const std::vector<cv::Rect> rects = {
      {0, 0, 33, 30}, {33, 0, 33, 30}, {66, 0, 33, 30}, {0, 30, 50, 30}, {50, 30, 50, 30}};
  // Makes the upper edge jagged: column x starts at row 20 + x % 4. The expected 23 is thus the
  // lowest of the edge rows, not the first or the last one met.
  for (int x = 0; x < 33; ++x) raster.rowRange(20 + x % 4, 30).col(x).setTo(150);
  raster(cv::Rect(0, 30, 50, 30)).rowRange(0, 12).setTo(150);  // slot 3 filled down to row 41
  // The slot whose score is below 0.2 supplies a candidate row, which replaces `cut` if it lies
  // within `shift` of it. Slot 0 gives 23: from 25 the distance is 2, so 23 wins; from 50 it is
  // 27, so 50 stays. An empty slot gives a row outside the raster, -1 for an upper slot and 61 for
  // a lower one, under the same distance rule.
  struct Case {
    const char* what;
    std::vector<float> ious;
    int cut, shift, want;
  } cases[] = {
      {"first low slot, within shift", {0.1f, 0.9f, 0.9f, 0.9f, 0.9f}, 25, 10, 23},
      {"first low slot, beyond shift", {0.1f, 0.9f, 0.9f, 0.9f, 0.9f}, 50, 10, 50},
      {"low slot without pixels", {0.9f, 0.1f, 0.9f, 0.9f, 0.9f}, 5, 10, -1},
      {"low slot without pixels, far", {0.9f, 0.1f, 0.9f, 0.9f, 0.9f}, 30, 10, 30},
      {"high slot from its bottom", {0.9f, 0.9f, 0.9f, 0.1f, 0.9f}, 35, 10, 41},
      {"high slot without pixels", {0.9f, 0.9f, 0.9f, 0.9f, 0.1f}, 55, 10, 61},
      {"every slot above threshold", {0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, 17, 10, 17},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, getCutY(raster, rects, c.ious, 0.2f, 100, c.cut, c.shift, 0)) << c.what;
  // Fewer than five slots, and slots reaching out of the image, stay safe.
  EXPECT_EQ(7, getCutY(raster, {rects[0]}, {0.1f}, 0.2f, 100, 7, 10, 0));
  // The first rectangle is 300 rows high in a 60-row raster. It gives the same 23 as the 30-row
  // slot, so the overhang does not change the result.
  EXPECT_EQ(23, getCutY(raster, {{0, 0, 33, 300}, rects[1], rects[2], rects[3], rects[4]},
                        {0.1f, 0.9f, 0.9f, 0.9f, 0.9f}, 0.2f, 100, 25, 10, 0));
}

namespace {
// Segmenter over a pile box of 1540 x 1240 mm in the 3 + 2 layout (three
// bags standing at low y, two lying below them), 20 mm points.
struct PileFixture {
  SoftPackSegment s;
  Cloud cloud;
  std::vector<pcl::PointIndices> bags;
  // Sets the state that judging reads directly, without running a segmentation: prior, side ratio,
  // cloud and pile box. mirrored swaps which layout the bags follow.
  explicit PileFixture(bool mirrored) {
    s.pilePrior = 0;
    s.shortSideRatio = 460.f / 1220.f;
    const float W = 1540.f, H = 1240.f;
    // Standing bags 460 wide (x) and 760 long (y); lying bags 760 x 460.
    std::vector<cv::Rect2f> r = {
        {0, 0, 460, 760}, {480, 0, 460, 760}, {960, 0, 460, 760}, {0, 780, 760, 460}, {780, 780, 760, 460}};
    // Flips the bags in y within the box, keeping their sizes: a standing bag at y 0 moves to 1240
    // - 0 - 760 = 480.
    if (mirrored)
      for (auto& q : r) q.y = H - q.y - q.height;
    // Each bag is inset by 10 mm on every side, so neighbours in a row stay 40 mm apart. A
    // standing bag has 23 x 38 = 874 points.
    for (const auto& q : r) bags.push_back(addRect(cloud, q.x + 10, q.y + 10, q.width - 20, q.height - 20, 20.f));
    // The segmenter gets its own copy of the points. Tests may move points in segCloud, while
    // `cloud` keeps the flat pile.
    s.segCloud = std::make_shared<Cloud>(cloud);
    s.pileMin = pt(0, 0, 0);
    s.pileMax = pt(W, H, 0);
  }
};
}  // namespace

TEST(SoftPackSegment, PileStateOfEachLayoutBag) {
  for (bool mirrored : {false, true}) {
    PileFixture f(mirrored);
    f.s.recordLayers = true;
    for (size_t i = 0; i < f.bags.size(); ++i) {
      // Each bag is judged alone, and a single one must be enough to tell the orientation: 0 for
      // the standing row at low y, 1 for the mirrored pile.
      std::string out = stdoutOf([&] { EXPECT_EQ(mirrored ? 1 : 0, f.s.judgePileState_core(f.bags[i])) << i; });
      EXPECT_NE(std::string::npos, out.find("iou_final_a : ")) << out;
      EXPECT_NE(std::string::npos, out.find("\tpileState : " + std::to_string(mirrored ? 1 : 0))) << out;
    }
    EXPECT_EQ(5u, f.s.layerMasks.size());  // recorded while recordLayers is set
    f.s.recordLayers = false;
    // The cout format is left as it was.
    const std::string after = stdoutOf([] { std::cout << 0.5 << std::endl; });
    EXPECT_EQ("0.5\n", after);
  }
  // A cluster spanning the whole pile follows neither; an empty one has no mask.
  PileFixture f(false);
  pcl::PointIndices all;
  for (const auto& b : f.bags) all.indices.insert(all.indices.end(), b.indices.begin(), b.indices.end());
  stdoutOf([&] { EXPECT_EQ(-1, f.s.judgePileState_core(all)); });
  const std::string none = stdoutOf([&] { EXPECT_EQ(-1, f.s.judgePileState_core(pcl::PointIndices())); });
  EXPECT_EQ("getMask return false because contoursOuter.empty()\n", none);
}

TEST(SoftPackSegment, JudgePileStateQuorumAndLayers) {
  PileFixture f(false);
  f.s.recordLayers = true;
  // A shallow pile: 0 is below the default diff_z_T of 200.
  f.s.diff_z = 0.f;
  stdoutOf([&] { EXPECT_EQ(0, f.s.judgePileState(f.bags)); });
  EXPECT_EQ(5u, f.s.topLayerIds.size());
  // One bag lowered by more than the stratification: four in the first layer.
  for (int i : f.bags[4].indices) f.s.segCloud->points[static_cast<size_t>(i)].z = -100.f;
  // Emptied by hand so that the size checked below counts this call's entries alone.
  f.s.topLayerIds.clear();
  stdoutOf([&] { EXPECT_EQ(0, f.s.judgePileState(f.bags)); });
  EXPECT_EQ(std::vector<int>({4}), f.s.otherLayerIds);
  EXPECT_EQ(4u, f.s.topLayerIds.size());
  // A deep pile with four first-layer clusters needs all four to agree
  // (quorum 3): they do here.
  f.s.diff_z = 300.f;
  stdoutOf([&] { EXPECT_EQ(0, f.s.judgePileState(f.bags)); });
  // Two bags of each layout: undecided on a deep pile as on a shallow one;
  // one vote decides a single shallow cluster.
  PileFixture m(true);
  // Starts from the fixture's flat copy, so the bag lowered above is back at z 0 and all four
  // clusters lie in one layer.
  Cloud both = f.cloud;
  std::vector<pcl::PointIndices> two_two = {f.bags[0], f.bags[1]};
  for (int k : {0, 1}) {
    pcl::PointIndices moved;
    for (int i : m.bags[static_cast<size_t>(k)].indices) {
      // The copied points get new positions at the end of the joined cloud, so their indices are
      // rebuilt, not reused.
      moved.indices.push_back(static_cast<int>(both.size()));
      both.push_back(m.cloud.points[static_cast<size_t>(i)]);
    }
    two_two.push_back(moved);
  }
  f.s.segCloud = std::make_shared<Cloud>(both);
  for (float dz : {300.f, 0.f}) {
    f.s.diff_z = dz;
    stdoutOf([&] { EXPECT_EQ(-1, f.s.judgePileState(two_two)) << dz; });
  }
  // Relies on the loop having ended with diff_z at 0. two_two[3] comes from the mirrored pile,
  // hence state 1.
  stdoutOf([&] { EXPECT_EQ(1, f.s.judgePileState({two_two[3]})); });
  // Given up: re-grown below 4 degrees on a deep pile of more than two clusters.
  f.s.grow_smooth_ = 3.f;
  f.s.diff_z = 300.f;
  const std::string out = stdoutOf([&] { EXPECT_EQ(-2, f.s.judgePileState(two_two)); });
  EXPECT_EQ("judgePileState --> diff_z = 300 > 200 && clusters.size() = 4 > 2 && smooth = 3 < 4\n", out);
  // At depth 100 the pile no longer counts as deep, so the vote runs again and the two-two tie
  // gives -1.
  f.s.diff_z = 100.f;
  stdoutOf([&] { EXPECT_EQ(-1, f.s.judgePileState(two_two)); });
}

TEST(SoftPackSegment, ClusterSizeCheck) {
  SoftPackSegment s;
  s.maxWidthLimit = 950.f;
  s.maxHeightLimit = 575.f;
  Cloud c;
  // The rectangles at step 25 have 777 to 925 points, inside the default 400 to 1020, so the two
  // rejections among them come from the limits 950 and 575. The 300 x 300 one is small enough, but
  // step 9.4 gives 32 x 32 = 1024 points, over maxSize.
  struct Case {
    const char* what;
    float w, h, step;
    int method;
    bool ok;
  } cases[] = {{"900 x 500", 900, 500, 25, 1, true},
               {"900 x 600", 900, 600, 25, 1, false},
               {"1000 x 500", 1000, 500, 25, 1, false},
               {"too many points", 300, 300, 9.4f, 1, false},
               {"axis aligned", 900, 500, 25, 0, true}};
  for (const auto& k : cases) {
    Cloud cl;
    auto idx = std::make_shared<pcl::PointIndices>(addRect(cl, 0, 0, k.w, k.h, k.step));
    s.segCloud = std::make_shared<Cloud>(cl);
    s.method_1 = k.method;
    float w = 0, h = 0;
    EXPECT_EQ(k.ok, s.cluster_isOK(k.what, idx, w, h)) << k.what << " " << idx->indices.size();
    // The dense case is left out because its last point lies at 31 * 9.4 = 291.4, not at 300.
    if (k.step > 10) {
      EXPECT_NEAR(k.w, w, 1.f) << k.what;
      EXPECT_NEAR(k.h, h, 1.f) << k.what;
    }
  }
  // Turned by 30 degrees: the rectangle measures the same, the extents more.
  Cloud cl;
  auto idx = std::make_shared<pcl::PointIndices>(addRect(cl, -450, -250, 900, 500, 25));
  for (auto& p : cl.points) {
    // Both coordinates are saved first, since p.x is overwritten before p.y is computed from it.
    const float x = p.x, y = p.y;
    p.x = x * std::cos(0.5236f) - y * std::sin(0.5236f);
    p.y = x * std::sin(0.5236f) + y * std::cos(0.5236f);
  }
  s.segCloud = std::make_shared<Cloud>(cl);
  float w = 0, h = 0;
  s.method_1 = 1;
  EXPECT_TRUE(s.cluster_isOK("turned", idx, w, h));
  EXPECT_NEAR(900.f, w, 1.f);
  EXPECT_NEAR(500.f, h, 1.f);
  s.method_1 = 0;
  // Method 0 measures along the axes: 900 * cos 30 + 500 * sin 30 is about 1029, above the limit
  // of 950, while method 1 accepted the same points.
  EXPECT_FALSE(s.cluster_isOK("turned", idx, w, h));
  EXPECT_GT(w, 1000.f);
  s.printParams = true;
  s.method_1 = 1;
  Cloud flat;
  auto fidx = std::make_shared<pcl::PointIndices>(addRect(flat, 0, 0, 900, 500, 25));
  s.segCloud = std::make_shared<Cloud>(flat);
  const std::string line = stdoutOf([&] { s.cluster_isOK("c7", fidx, w, h); });
  EXPECT_EQ("              c7 ---> points :   777 , width :  900.000 , height :  500.000 ---> ok\n", line);
  std::shared_ptr<pcl::PointIndices> bad = std::make_shared<pcl::PointIndices>();
  // The second index is one past the end: the current cloud was built from the same 900 x 500 grid
  // as cl and also has 777 points.
  bad->indices = {0, static_cast<int>(cl.size())};
  EXPECT_THROW(s.cluster_isOK("bad", bad, w, h), std::out_of_range);
}

// The per-cluster filter keeps what a sequential pcl::StatisticalOutlierRemoval
// (k, 3.0) keeps in each cluster.
TEST(SoftPackSegment, PerClusterStatisticalFilterMatchesPcl) {
  std::mt19937 rng(9);
  std::normal_distribution<float> g(0.f, 30.f);
  Cloud c;
  std::vector<pcl::PointIndices> clusters(6);
  for (size_t k = 0; k < clusters.size(); ++k) {
    for (int i = 0; i < 300; ++i) {
      clusters[k].indices.push_back(static_cast<int>(c.size()));
      c.push_back(pt(1000.f * k + g(rng), g(rng), g(rng)));
    }
    for (int i = 0; i < 5; ++i) {  // far strays
      clusters[k].indices.push_back(static_cast<int>(c.size()));
      c.push_back(pt(1000.f * k + 400.f + 50.f * i, 300.f, 0.f));
    }
    // Shuffled so that the filter must keep the order of each cluster's index list; ascending
    // indices would hide a reordering.
    std::shuffle(clusters[k].indices.begin(), clusters[k].indices.end(), rng);
  }
  // Marks one cluster to check that filtering replaces its indices but leaves its header alone.
  clusters[2].header.frame_id = "kept";
  SoftPackSegment s;
  s.nr_k = 20;
  s.segCloud = std::make_shared<Cloud>(c);
  auto got = clusters;
  s.statisticalFilter(got);
  for (size_t k = 0; k < clusters.size(); ++k) {
    auto sub = std::make_shared<Cloud>();
    // Position i in the sub-cloud matches entry i of the cluster's list, which lets the kept
    // positions be mapped back to cloud indices below.
    for (int i : clusters[k].indices) sub->push_back(c.points[static_cast<size_t>(i)]);
    pcl::StatisticalOutlierRemoval<pcl::PointXYZRGB> sor;
    sor.setInputCloud(sub);
    sor.setMeanK(20);
    sor.setStddevMulThresh(3.0);
    pcl::Indices kept;
    sor.filter(kept);
    std::vector<int> want;
    for (int i : kept) want.push_back(clusters[k].indices[static_cast<size_t>(i)]);
    EXPECT_EQ(want, got[k].indices) << k;
    // Each cluster began with 305 points, so at least as many points as there were strays must be
    // gone.
    EXPECT_LE(got[k].indices.size(), 300u);
  }
  EXPECT_EQ("kept", got[2].header.frame_id);
  std::vector<pcl::PointIndices> none;
  s.statisticalFilter(none);
  EXPECT_TRUE(none.empty());
  // With no neighbours to average over, the filter empties every cluster instead of passing it
  // through.
  s.nr_k = 0;
  s.statisticalFilter(got);
  for (const auto& g2 : got) EXPECT_TRUE(g2.indices.empty());
}

TEST(SoftPackSegment, EuclideanSplitSmallestFirst) {
  Cloud c;
  pcl::PointIndices a = addRect(c, 0, 0, 490, 90, 10);      // 50 x 10 = 500
  pcl::PointIndices b = addRect(c, 2000, 0, 290, 90, 10);   // 30 x 10 = 300
  pcl::PointIndices b2 = addRect(c, 3000, 0, 140, 90, 10);  // 15 x 10 = 150
  // Joins two patches 710 mm apart into one input cluster, which the call has to split again.
  b.indices.insert(b.indices.end(), b2.indices.begin(), b2.indices.end());
  SoftPackSegment s;
  s.sampleDistance = 10.f;
  // Lies between the two parts of the joined cluster: the 300-point part is kept and the 150-point
  // part is dropped.
  s.minSize = 200;
  s.segCloud = std::make_shared<Cloud>(c);
  std::vector<pcl::PointIndices> cl = {a, b};
  s.euclideanCluster(cl);
  // Two clusters remain, ordered by rising size although the larger one was passed in first.
  ASSERT_EQ(2u, cl.size());
  EXPECT_EQ(300u, cl[0].indices.size());
  EXPECT_EQ(500u, cl[1].indices.size());
}
