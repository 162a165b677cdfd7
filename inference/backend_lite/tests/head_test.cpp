// Head base configuration, the FCN head and the CenterPoint head.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "CenterPoint.h"
#include "FCN.h"
#include "ShadowTensorXarray.h"
#include "lite_test_util.h"

using namespace ZORVU_LITE;
using namespace litetest;
using json = nlohmann::json;

namespace {

json fcnCfg(json names, json thresh) { return json{{"class_names", names}, {"conf_thresh", thresh}}; }

}  // namespace

TEST(HeadConfig, ThresholdsDefaultsAndWarnings) {
  FCN* h = nullptr;
  std::shared_ptr<FCN> keep;
  // Construction happens inside the lambda so its warnings are captured, while keep holds the head
  // alive for the checks after it. Class b has no threshold and falls back to 0.7, which leaves
  // 0.4 as the minimum.
  std::string err = StderrOf([&] { keep = std::make_shared<FCN>(fcnCfg({{"a", 0}, {"b", 1}}, {{"a", 0.4}})); });
  h = keep.get();
  EXPECT_EQ(err, "Waring! Cannot find conf_thresh for b in config file! Using defualt value\n");
  EXPECT_FLOAT_EQ(h->classConfThresh.at("a"), 0.4f);
  EXPECT_FLOAT_EQ(h->classConfThresh.at("b"), 0.7f);
  EXPECT_FLOAT_EQ(h->minConfThresh, 0.4f);
  EXPECT_EQ(h->name, "Head_00");
  EXPECT_EQ(h->key(), "Head_00-SSFC");

  // A plain number is not taken as a threshold for all classes: both names are reported as missing
  // and get 0.7, not 0.5.
  err = StderrOf([&] { keep = std::make_shared<FCN>(fcnCfg({{"a", 0}, {"b", 1}}, 0.5)); });
  EXPECT_EQ(err,
            "Waring! Cannot find conf_thresh for a in config file! Using defualt value\n"
            "Waring! Cannot find conf_thresh for b in config file! Using defualt value\n");
  EXPECT_FLOAT_EQ(keep->minConfThresh, 0.7f);

  // Indices are converted to int, so 2.9 becomes 2 and true becomes 1. Names a and b both claim
  // index 0, which the reverse map can hold only once.
  keep = std::make_shared<FCN>(
      fcnCfg({{"a", 0}, {"b", 0}, {"c", 2.9}, {"d", true}}, {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}));
  EXPECT_EQ(keep->classIndexToName.at(0), "b");  // the later name in key order wins
  EXPECT_EQ(keep->classNameToIndex.at("c"), 2);
  EXPECT_EQ(keep->classNameToIndex.at("d"), 1);
  EXPECT_FLOAT_EQ(keep->minConfThresh, 1.0f);

  // An empty array and a null both iterate zero times and so count as no classes, unlike the
  // number 5 in the error table below.
  for (json empty : {json::array(), json()}) {
    keep = std::make_shared<FCN>(fcnCfg(empty, json::object()));
    EXPECT_TRUE(keep->classIndexToName.empty());
  }
}

TEST(HeadConfig, ErrorTable) {
  struct Case {
    json cfg;
    std::string what;
  };
  // The first rows show that a config that is no object gives the same text as one without
  // class_names. The number 5 fails later: the JSON library iterates a scalar as one element, and
  // asking that element for its key throws.
  const Case cases[] = {
      {json::array(), "ERROR! class_names not found in model config"},
      {json{{"conf_thresh", json::object()}}, "ERROR! class_names not found in model config"},
      {json{{"class_names", json::object()}}, "ERROR! conf_thresh not found in model config"},
      {fcnCfg(5, json::object()), "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
      {fcnCfg({{"a", "x"}}, json::object()), "[json.exception.type_error.302] type must be number, but is string"},
      {fcnCfg({{"a", 0}}, {{"a", "x"}}), "[json.exception.type_error.302] type must be number, but is string"},
  };
  for (const auto& c : cases) {
    std::string what;
    // Construction alone has to fail, and what receives the exception's text.
    StderrOf([&] { FCN f(c.cfg); }, &what);
    EXPECT_EQ(what, c.what) << c.cfg.dump();
  }
  std::string what;
  const std::string err = StderrOf(
      [&] {
        // This one succeeds without head_cfg, so the error comes from CenterPoint alone. Neither
        // config names a class, which keeps threshold warnings out of the captured text compared
        // below.
        FCN f(fcnCfg(json::array(), json::object()));
        CenterPoint c(json{{"class_names", json::object()}, {"conf_thresh", 1}});
      },
      &what);
  EXPECT_EQ(what, "ERROR! Cannot find head_cfg!");
  EXPECT_EQ(err, "ERROR! Cannot find head_cfg!\n");
}

TEST(FCNHead, ClassTableTextAndLimits) {
  json names = json::object(), thresh = json::object();
  for (int i = 0; i < 12; ++i) {
    names["c" + std::to_string(i)] = i;
    thresh["c" + std::to_string(i)] = 0.5;
  }
  FCN f(fcnCfg(names, thresh));
  // The indices are written as string keys, and the JSON library sorts those as text, so 10 and 11
  // come before 2.
  EXPECT_EQ(
      f.classesJson,
      R"({"0":"c0","1":"c1","10":"c10","11":"c11","2":"c2","3":"c3","4":"c4","5":"c5","6":"c6","7":"c7","8":"c8","9":"c9"})");
  std::shared_ptr<std::map<int, std::string>> classes;
  // getClasses prints the table as well as returning it, so the call is captured and its result is
  // carried out through classes.
  EXPECT_EQ(StdoutOf([&] { classes = f.getClasses(); }), f.classesJson + "\n ---------------------- \n");
  EXPECT_EQ(classes->at(11), "c11");

  FCN u(fcnCfg({{"\xe7\xae\xb1", 0}}, {{"\xe7\xae\xb1", 0.5}}));  // non-ASCII written as it is
  EXPECT_EQ(u.classesJson, "{\"0\":\"\xe7\xae\xb1\"}");
  std::string what;
  // A lone 0xff byte is not valid UTF-8, and the JSON library refuses to write it. Only the start
  // of the message is compared, because the rest depends on the byte and its position.
  StderrOf([&] { FCN bad(fcnCfg({{"\xff", 0}}, {{"\xff", 0.5}})); }, &what);
  EXPECT_EQ(what.rfind("[json.exception.type_error.316]", 0), 0u) << what;

  // 256 classes fit the 8-bit class map, 257 do not.
  for (int n : {256, 257}) {
    // With 256 classes the highest index is 255; one more would need index 256, which wraps to 0
    // in eight bits.
    json many = json::object(), mt = json::object();
    for (int i = 0; i < n; ++i) {
      many["k" + std::to_string(i)] = i;
      mt["k" + std::to_string(i)] = 0.5;
    }
    // Each round starts with an empty text, so text found afterwards belongs to this construction.
    what.clear();
    StderrOf([&] { FCN big(fcnCfg(many, mt)); }, &what);
    EXPECT_EQ(what.empty(), n == 256) << what;
  }
}

namespace {

// Per-pixel argmax as the head describes it, written plainly.
void plainArgMax(const ShadowTensor<float>& t, int classes, cv::Mat& cls, cv::Mat& score) {
  const int rows = t.dim2, cols = t.dim3;
  cls = cv::Mat(rows, cols, CV_8UC1);
  score = cv::Mat(rows, cols, CV_32FC1);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      // Starting at -1 means a plane wins only with a value strictly above -1; otherwise the pixel
      // keeps class 0 and score -1. The strict comparison below also leaves a tie with the lower
      // class.
      float best = -1.0f;
      int winner = 0;
      for (int k = 0; k < classes; ++k) {
        // Planes lie one after another, each row by row. With 13 rows and 37 columns, class 1, row
        // 2, column 3 is element (13 + 2) * 37 + 3 = 558.
        const float v = t.data[(size_t(k) * rows + i) * cols + j];
        if (best < v) {
          best = v;
          winner = k;
        }
      }
      cls.at<uint8_t>(i, j) = uint8_t(winner);
      score.at<float>(i, j) = best;
    }
}

FCN fcnWith(int classes) {
  json names = json::object(), thresh = json::object();
  for (int i = 0; i < classes; ++i) {
    names["n" + std::to_string(i)] = i;
    thresh["n" + std::to_string(i)] = 0.5;
  }
  return FCN(fcnCfg(names, thresh));
}

}  // namespace

TEST(FCNHead, ClassAndScoreMapsMatchAPlainArgmax) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> q(-12, 12);  // quarter steps: many ties, values below -1
  for (auto [classes, rows, cols] :
       {std::tuple{21, 13, 37}, std::tuple{3, 1, 1}, std::tuple{5, 8, 64}, std::tuple{0, 4, 4}}) {
    FCN f = fcnWith(classes);
    // With zero classes the tensor still gets one plane, which gives the head its rows and
    // columns. No plane is compared then, so every pixel ends at class 0 and score -1.
    ShadowTensor<float> t = floatTensor(1, std::max(classes, 1), rows, cols);
    for (int64_t i = 0; i < t.count(); ++i) t.data[i] = q(rng) * 0.25f;
    // The vector holds a copy of the tensor object, but copies share one buffer, so t still shows
    // the data the head read.
    auto out = f.process({t});
    ASSERT_EQ(out->size(), 1u);
    auto* r = static_cast<SemanticSegmentationResultE*>(out->at(0).get());
    cv::Mat cls, score;
    plainArgMax(t, classes, cls, score);
    // The comparison gives a mask that is non-zero where the maps differ, so a count of 0 means
    // they are equal everywhere.
    EXPECT_EQ(cv::countNonZero(cls != r->seg_result), 0) << classes;
    EXPECT_EQ(cv::countNonZero(score != r->seg_scores), 0) << classes;
    EXPECT_EQ(r->seg_result.type(), CV_8UC1);
    EXPECT_EQ(r->seg_scores.type(), CV_32FC1);
    EXPECT_EQ(r->width, cols);
    EXPECT_EQ(r->height, rows);
    EXPECT_EQ(r->head_info, "Head_00-SSFC");
    EXPECT_EQ(r->type, "SemanticSegmentationResult");
    EXPECT_EQ(r->index_2_label, f.classesJson);
    EXPECT_TRUE(r->ID.empty() && r->prev_ID.empty());
  }
  // Equal first planes give class 0; all values below -1 give 0 and -1.
  FCN f = fcnWith(2);
  // The values are listed plane by plane: class 0 has 0.5 and -3, class 1 has 0.5 and -2. The
  // first pixel is thus a tie, and the second has nothing above -1.
  auto out = f.process({floatTensor(1, 2, 1, 2, {0.5f, -3.0f, 0.5f, -2.0f})});
  auto* r = static_cast<SemanticSegmentationResultE*>(out->at(0).get());
  EXPECT_EQ(r->seg_result.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(r->seg_result.at<uint8_t>(0, 1), 0);
  EXPECT_EQ(r->seg_scores.at<float>(0, 1), -1.0f);
}

TEST(FCNHead, RefusesMissingOrShortOutputs) {
  FCN f = fcnWith(3);
  std::string what;
  StderrOf([&] { f.process({}); }, &what);
  EXPECT_EQ(what, "ERROR! FCN head got no backbone output");
  // Two planes of 4 x 4 hold 32 values, while three classes need 48.
  StderrOf([&] { f.process({floatTensor(1, 2, 4, 4)}); }, &what);
  EXPECT_EQ(what, "ERROR! FCN head output holds fewer values than 3 classes x 4 rows x 4 columns");
}

namespace {

// The two thresholds differ so that a score such as 0.55 passes for a but not for b.
json pointCfg(json headCfg = json{{"stride", 16}}) {
  return json{{"class_names", {{"a", 0}, {"b", 1}}}, {"conf_thresh", {{"a", 0.5}, {"b", 0.6}}}, {"head_cfg", headCfg}};
}

// 3 x 3 dilation with a zero centre over the zero-padded map, then a strict compare.
cv::Mat dilatePeaks(const cv::Mat& plane) {
  cv::Mat padded, dil;
  // The added ring gives edge cells real zero neighbours, whatever the border handling of the
  // dilation itself.
  cv::copyMakeBorder(plane, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, 0);
  cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
  // Without this a cell would be compared with itself and could never be strictly greater.
  kernel.at<uint8_t>(1, 1) = 0;
  cv::dilate(padded, dil, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, 0);
  // The rectangle starts at (1, 1) to cut the ring off again, so both sides have the same size and
  // coordinates.
  return plane > dil(cv::Rect(1, 1, plane.cols, plane.rows));
}

}  // namespace

TEST(CenterPointHead, LocalMaximaMatchADilationOfTheZeroPaddedMap) {
  CenterPoint h(pointCfg());
  std::mt19937 rng(3);
  // Scaled by 0.125 below, the values run from -0.5 to 1.0 in 13 steps, so equal neighbours are
  // frequent.
  std::uniform_int_distribution<int> q(-4, 8);  // coarse values: plateaus and non-positive cells
  for (auto [n, c, rows, cols] :
       {std::tuple{1, 1, 96, 160}, std::tuple{2, 3, 7, 5}, std::tuple{1, 1, 1, 1}, std::tuple{1, 2, 3, 33}}) {
    xt::xarray<float> a = xt::xarray<float>::from_shape({size_t(n), size_t(c), size_t(rows), size_t(cols)});
    for (auto& v : a) v = q(rng) * 0.125f;
    auto mask = h.getLocalMaximun(a);
    ASSERT_EQ(mask->shape(), a.shape());
    // Batch and channel are flattened into one plane number, six planes for the 2 x 3 case. Each
    // has its own reference, so a mask that looked across plane borders would fail.
    for (int p = 0; p < n * c; ++p) {
      cv::Mat plane(rows, cols, CV_32F, a.data() + size_t(p) * rows * cols);
      cv::Mat ref = dilatePeaks(plane);
      // The reference mask holds 0 or 255, so it is turned into a truth value before it is
      // compared.
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
          ASSERT_EQ(mask->data()[(size_t(p) * rows + i) * cols + j], ref.at<uint8_t>(i, j) != 0)
              << p << " " << i << " " << j;
    }
  }
}

TEST(CenterPointHead, PointsPlateausBordersTiesAndThresholds) {
  CenterPoint h(pointCfg());
  const int K = 2, H = 30, W = 40;
  ShadowTensor<float> heat = floatTensor(1, K, H, W);
  // Returns a reference into the tensor's buffer, so the assignments below write the heat map
  // itself. Class 1, row 0, column 39 is element (30 + 0) * 40 + 39 = 1239.
  auto at = [&](int c, int i, int j) -> float& { return heat.data[(size_t(c) * H + i) * W + j]; };
  at(0, 2, 5) = 0.9f;                     // peak of class a
  at(0, 20, 10) = at(0, 20, 11) = 0.95f;  // plateau: no peak
  at(1, 0, 39) = 0.75f;                   // border cell, positive
  at(0, 29, 0) = 0.0f;                    // border cell at 0.0: never a peak
  at(0, 15, 15) = at(1, 15, 15) = 0.55f;  // tie: class a (0.5 threshold) wins and passes
  at(1, 25, 30) = 0.6f;                   // exactly the threshold of b: reported
  at(1, 5, 30) = 0.59f;                   // below b's threshold
  // The first 1200 values are the x offsets, all 0.25, and the second 1200 the y offsets, set to
  // 0.5 by the fill.
  std::vector<float> off(size_t(2) * H * W, 0.25f);
  std::fill(off.begin() + H * W, off.end(), 0.5f);
  auto out = h.process({heat, floatTensor(1, 2, H, W, off)});
  ASSERT_EQ(out->size(), 4u);
  struct Want {
    float x0, y0, score;
    const char* name;
    int index;
  };
  // Points come in row order of their cells, here rows 0, 2, 15 and 25, not by class or score.
  // Each coordinate is (cell + offset) * stride: the peak at row 2, column 5 gives x = 5.25 * 16 =
  // 84 and y = 2.5 * 16 = 40.
  const Want want[] = {{(39 + 0.25f) * 16, 0.5f * 16, 0.75f, "b", 1},
                       {84.0f, 40.0f, 0.9f, "a", 0},
                       {(15 + 0.25f) * 16, (15 + 0.5f) * 16, 0.55f, "a", 0},
                       {(30 + 0.25f) * 16, (25 + 0.5f) * 16, 0.6f, "b", 1}};
  for (size_t k = 0; k < 4; ++k) {
    auto* p = static_cast<PointResultE*>(out->at(k).get());
    EXPECT_FLOAT_EQ(p->x0, want[k].x0) << k;
    EXPECT_FLOAT_EQ(p->y0, want[k].y0) << k;
    EXPECT_FLOAT_EQ(p->score, want[k].score) << k;
    EXPECT_EQ(p->className, want[k].name);
    EXPECT_EQ(p->classIndex, want[k].index);
    // The raw size is the map size times the stride: 40 * 16 = 640 and 30 * 16 = 480.
    EXPECT_EQ(p->raw_width, 640);
    EXPECT_EQ(p->raw_height, 480);
    // Unlike segmentation results, points carry no head text or type, so a receiver has to tell
    // them by the head key.
    EXPECT_TRUE(p->head_info.empty() && p->type.empty());
  }
  // Finding no points gives an empty list and not a null pointer.
  EXPECT_TRUE(h.process({floatTensor(1, K, H, W), floatTensor(1, 2, H, W)})->empty());
  // zorvuGetClasses turns this null into an empty map under the head's key.
  EXPECT_EQ(h.getClasses(), nullptr);
}

TEST(CenterPointHead, StrideConfigurationAndUnknownClasses) {
  // The stride falls back to 16 when head_cfg lacks it, and also when head_cfg is not an object.
  // Only a missing head_cfg is refused.
  EXPECT_EQ(CenterPoint(pointCfg(json::object())).stride, 16);
  EXPECT_EQ(CenterPoint(pointCfg(5)).stride, 16);
  // A fractional stride is cut down to a whole number, not rounded.
  EXPECT_EQ(CenterPoint(pointCfg({{"stride", 8.7}})).stride, 8);
  EXPECT_EQ(CenterPoint(pointCfg({{"stride", 8}})).modelType, "PDCN");
  std::string what;
  // The fallback covers an absent stride only; one of the wrong type throws, even when its text
  // looks like a number.
  StderrOf([&] { CenterPoint c(pointCfg({{"stride", "8"}})); }, &what);
  EXPECT_EQ(what, "[json.exception.type_error.302] type must be number, but is string");

  // A peak in class plane 2, which the class table does not name.
  CenterPoint h(pointCfg());
  ShadowTensor<float> heat = floatTensor(1, 3, 5, 5);
  // Element (2 * 5 + 3) * 5 + 3 = 68 is plane 2, row 3, column 3.
  heat.data[(2 * 5 + 3) * 5 + 3] = 0.9f;
  heat.data[0] = 0.95f;  // a found point before it is discarded with the list
  EXPECT_THROW(
      {
        try {
          h.process({heat, floatTensor(1, 2, 5, 5)});
        } catch (const std::out_of_range& e) {
          // This text is the one the GNU standard library gives for a failed map lookup, so the
          // check depends on that library.
          EXPECT_STREQ(e.what(), "map::at");
          // Rethrown because EXPECT_THROW has to see the exception after its text was checked.
          throw;
        }
      },
      std::out_of_range);
}
