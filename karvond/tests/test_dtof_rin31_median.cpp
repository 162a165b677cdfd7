// Rin31 median filter: the zero-aware 3 x 3 median against cv::medianBlur and
// its zero-count rules, and the operator's switches and flood fill.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "dtof_cv_anchors.h"
#include "dtof_rin31_synth.h"
#include "dtof_test_util.h"
#include "handle_test_util.h"
#include "rin31_module.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

cv::Mat RandomDepth(int rows, int cols, int lo, int hi, uint64_t seed) {
  cv::Mat m(rows, cols, CV_16UC1);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

struct Op {
  median_filter_rin31 op;
  std::shared_ptr<dtof_operator_param_base> prm;
  std::vector<PackDataHistogram> packs{1};
  explicit Op(const json& params) {
    packs[0].info = syn::Info();
    EXPECT_EQ(op.init(params, ".", packs[0].info, nullptr), 0);
    prm = op.init_param(params);
  }
  int Run(const cv::Mat& depth) {
    packs[0].depth = depth;
    return op.work(packs, dtest::Params(), prm, nullptr);
  }
};

}  // namespace

TEST(Rin31Median, WithoutZerosItIsTheOrdinaryMedian) {
  for (const cv::Size size : {cv::Size(240, 96), cv::Size(7, 5)}) {
    cv::Mat d = RandomDepth(size.height, size.width, 1, 65536, 4), ref;
    cv::medianBlur(d, ref, 3);
    const cv::Mat before = d.clone();
    ZeroAwareMedian3x3(d, 4);
    const cv::Rect inner(1, 1, size.width - 2, size.height - 2);
    EXPECT_EQ(cv::norm(d(inner), ref(inner), cv::NORM_INF), 0.0) << size;
    // The border keeps its values.
    cv::Mat border = d != before;
    border(inner).setTo(0);
    EXPECT_EQ(cv::countNonZero(border), 0);
  }
}

TEST(Rin31Median, ZeroCountsDecideBetweenTheMedianOfTheRestAndZero) {
  // 3 x 3 image: only the centre is filtered. (window, zero_count, centre).
  const struct {
    std::vector<uint16_t> w;
    int zero_count;
    uint16_t want;
  } cases[] = {
      {{0, 0, 0, 0, 10, 20, 30, 40, 50}, 4, 0},    // four zeros
      {{0, 0, 0, 60, 10, 20, 30, 40, 50}, 4, 30},  // six values: index 3 descending
      {{0, 0, 0, 60, 10, 20, 30, 40, 50}, 3, 0},  {{9, 8, 7, 6, 5, 4, 3, 2, 1}, 4, 5},  // the fifth largest
      {{9, 8, 7, 6, 5, 4, 3, 2, 1}, 0, 0},                                              // zero_count 0 clears
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 0},                                             // nothing left to take
      {{0, 0, 0, 0, 0, 0, 0, 0, 7}, 10, 7},
  };
  for (const auto& c : cases) {
    cv::Mat d(3, 3, CV_16UC1, const_cast<uint16_t*>(c.w.data()));
    cv::Mat m = d.clone();
    ZeroAwareMedian3x3(m, c.zero_count);
    EXPECT_EQ(m.at<uint16_t>(1, 1), c.want) << c.zero_count << " " << c.w[3];
    m.at<uint16_t>(1, 1) = d.at<uint16_t>(1, 1);
    EXPECT_EQ(cv::norm(m, d, cv::NORM_INF), 0.0);
  }
  // Reads come from the frame as it was: a column of zeros does not spread.
  cv::Mat d = RandomDepth(8, 8, 100, 200, 2);
  d.col(3).setTo(0);
  ZeroAwareMedian3x3(d, 4);
  for (int r = 1; r < 7; ++r) EXPECT_NE(d.at<uint16_t>(r, 3), 0) << r;
}

TEST(Rin31Median, OperatorSwitchesAndSizes) {
  htest::CaptureLog();
  const cv::Mat src = RandomDepth(syn::kRows, syn::kCols, 0, 3000, 8);
  {
    Op o(json{{"medianfilter_enable", 0}, {"flood_fill_enable", 1}});
    cv::Mat d = src.clone();
    EXPECT_EQ(o.Run(d), 0);
    EXPECT_EQ(o.packs[0].depth.data, d.data);
    EXPECT_EQ(cv::norm(d, src, cv::NORM_INF), 0.0);
  }
  {
    Op o(json{{"self_med_enable", 0}});
    cv::Mat d = src.clone(), ref;
    cv::medianBlur(src, ref, 3);
    EXPECT_EQ(o.Run(d), 0);
    EXPECT_EQ(cv::norm(d, ref, cv::NORM_INF), 0.0);
  }
  {
    Op o(json::object());
    EXPECT_EQ(o.Run(cv::Mat()), -1);
    EXPECT_EQ(htest::Count("depth empty", -1), 1);
    cv::Mat small = src(cv::Rect(0, 0, 100, 50)).clone(), keep = small.clone();
    EXPECT_EQ(o.Run(small), -4);
    EXPECT_EQ(cv::norm(small, keep, cv::NORM_INF), 0.0);
  }
  InputInfo other = syn::Info(3);
  median_filter_rin31 op;
  EXPECT_EQ(op.init(json::object(), ".", other, nullptr), -4);
  Op o(json{{"zero_count", 5}, {"max_dist_k", 0.5}, {"max_dist_b", true}, {"threshold", 3.7}});
  auto* p = static_cast<median_filter_rin31::custom_param*>(o.prm.get());
  EXPECT_EQ(p->zero_count, 5);
  EXPECT_FLOAT_EQ(p->max_dist_k, 0.5f);
  EXPECT_FLOAT_EQ(p->max_dist_b, 1.0f);
  EXPECT_EQ(p->threshold, 3);
  EXPECT_EQ(htest::Count("median_filter >>>> medianfilter_enable:1,self_med_enable:1,zero_count:5,"
                         "flood_fill_enable:0,max_dist_k:0.5,max_dist_b:1,threshold:3"),
            1);
}

TEST(Rin31Median, FloodFillLeavesTheDepthOnTheResultImage) {
  // A wall at 1500 mm with a 2 x 2 speck at 400 mm: the flood fill drops the
  // speck (a region below the threshold) and keeps the wall.
  cv::Mat d(syn::kRows, syn::kCols, CV_16UC1, cv::Scalar(1500));
  d(cv::Rect(100, 40, 4, 4)).setTo(400);
  Op o(json{{"flood_fill_enable", 1}, {"self_med_enable", 0}, {"threshold", 30}});
  ASSERT_EQ(o.Run(d), 0);
  const cv::Mat& out = o.packs[0].depth;
  EXPECT_EQ(out.data, o.op.result_image.data);
  EXPECT_EQ(out.size(), d.size());
  EXPECT_EQ(out.at<uint16_t>(41, 101), 0);
  EXPECT_EQ(out.at<uint16_t>(10, 10), 1500);
}

// Random depths with missing pixels, every zero_count that matters and a few
// sizes (odd widths leave a last chunk that overlaps the one before): the
// filter and the whole-image OpenCV transcription of the rule agree.
TEST(Rin31Median, AgreesWithTheOpenCvTranscription) {
  cv_anchor::ZeroAwareMedian anchor;
  for (const cv::Size size : {cv::Size(240, 96), cv::Size(11, 4), cv::Size(3, 3)})
    for (const int zero_share : {10, 3, 2})
      for (int zero_count = -1; zero_count <= 11; ++zero_count) {
        cv::Mat d = RandomDepth(size.height, size.width, 1, 65536, static_cast<uint64_t>(zero_count + 40));
        cv::RNG rng(static_cast<uint64_t>(zero_share));
        for (int i = 0; i < d.rows * d.cols; ++i)
          if (rng.uniform(0, zero_share) == 0) d.at<uint16_t>(i) = 0;
        cv::Mat expect = d.clone();
        anchor.Run(expect, zero_count);
        ZeroAwareMedian3x3(d, zero_count);
        EXPECT_EQ(cv::norm(d, expect, cv::NORM_INF), 0.0) << size << " zero_count " << zero_count;
      }
}
