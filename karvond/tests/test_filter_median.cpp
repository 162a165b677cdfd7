// Median, flying-pixel and bilateral filters on the CPU against OpenCV
// references and the rules written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "ov_image_filter_priv.h"
#include "test_filter_util.h"

using ftest::Rec;

TEST(FilterMedian, EqualsOpenCvMedianWithReplicatedBorder) {
  struct Case {
    int rows, cols, r, ksize;
  };
  const Case cases[] = {{48, 64, 1, 3}, {37, 53, 2, 5}, {30, 30, 7, 5}, {7, 9, 1, 3}, {6, 12, 2, 5}};
  uint64_t seed = 1;
  for (const auto& c : cases) {
    cv::Mat src = ftest::Depth(c.rows, c.cols, seed++), ref, dst(c.rows, c.cols, CV_16UC1);
    cv::medianBlur(src, ref, c.ksize);
    OvMat in = Rec(src), out = Rec(dst);
    ASSERT_EQ(0, ApplyMedianFilter(&in, &out, c.r));
    EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF)) << c.rows << "x" << c.cols << " r" << c.r;
    EXPECT_EQ(out.data, dst.data);
  }
}

// The 3x3 row loop of 16-bit images against cv::medianBlur: widths around
// the vector width, one to three rows, the full value range, strided views
// in and out, one and four threads, both lane forms.
TEST(FilterMedian, RowLoopEqualsOpenCvMedian3) {
  struct Case {
    int rows, cols;
  };
  const Case cases[] = {{1, 1},  {1, 9},  {2, 7},   {3, 3},    {3, 8},    {5, 15},
                        {9, 16}, {4, 17}, {33, 31}, {64, 100}, {480, 640}};
  cv::RNG rng(5);
  for (const int threads : {1, 4}) {
    SetParallelThread(threads);
    for (const auto& c : cases) {
      cv::Mat big(c.rows + 4, c.cols + 6, CV_16UC1), out_big(c.rows + 2, c.cols + 3, CV_16UC1, cv::Scalar(7));
      rng.fill(big, cv::RNG::UNIFORM, 0, 65536);
      big.row(1).setTo(0);
      big.at<uint16_t>(0, 0) = 65535;
      for (const bool view : {false, true}) {
        cv::Mat src = view ? big(cv::Rect(3, 2, c.cols, c.rows)) : big(cv::Rect(0, 0, c.cols, c.rows)).clone();
        cv::Mat dst = view ? out_big(cv::Rect(1, 1, c.cols, c.rows)) : cv::Mat(c.rows, c.cols, CV_16UC1);
        cv::Mat ref;
        cv::medianBlur(src, ref, 3);
        for (const bool lanes : {false, true}) {
          dst.setTo(1);
          qv::filt::Median3x3U16(src, dst, lanes);
          EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF))
              << c.rows << "x" << c.cols << " view " << view << " threads " << threads << " signed " << lanes;
        }
      }
      // nothing outside the output view is written: not the row below it,
      // which the last rows' worker could reach
      cv::Mat outside = out_big.clone();
      outside(cv::Rect(1, 1, c.cols, c.rows)).setTo(7);
      EXPECT_EQ(0, cv::countNonZero(outside != 7)) << c.rows << "x" << c.cols << " threads " << threads;
    }
  }
  SetParallelThread(1);
}

TEST(FilterMedian, PassThroughInPlaceAndErrors) {
  cv::Mat src = ftest::Depth(6, 20, 3);
  const cv::Mat orig = src.clone();
  cv::Mat dst(6, 20, CV_16UC1, cv::Scalar(7));
  for (int r : {0, -2, 3}) {  // r = 3: 2r is not below 6 rows
    OvMat in = Rec(src), out = Rec(dst);
    ASSERT_EQ(0, ApplyMedianFilter(&in, &out, r));
    EXPECT_EQ(out.data, src.data) << r;
  }
  EXPECT_EQ(0, cv::norm(src, orig, cv::NORM_INF));
  // In place: a null output pixel pointer.
  cv::Mat ref;
  cv::medianBlur(src, ref, 3);
  OvMat in = Rec(src), out;
  ASSERT_EQ(0, ApplyMedianFilter(&in, &out, 1));
  EXPECT_EQ(out.data, src.data);
  EXPECT_EQ(0, cv::norm(src, ref, cv::NORM_INF));
  // Errors: no pixels, a radius whose doubling overflows, a wrong output.
  OvMat none;
  EXPECT_EQ(-4, ApplyMedianFilter(&none, &out, 1));
  in = Rec(src);
  EXPECT_EQ(-4, ApplyMedianFilter(&in, &out, 1 << 30));
  cv::Mat small(3, 3, CV_16UC1);
  OvMat bad = Rec(small);
  EXPECT_EQ(-4, ApplyMedianFilter(&in, &bad, 1));
}

TEST(FilterMedian, ZeroHandling) {
  cv::Mat flat(9, 9, CV_16UC1, cv::Scalar(1000));
  flat.at<uint16_t>(4, 4) = 0;
  OvMat in = Rec(flat), out;
  ASSERT_EQ(0, ApplyMedianFilter(&in, &out, 1));
  EXPECT_EQ(1000, flat.at<uint16_t>(4, 4));
  flat(cv::Rect(3, 3, 3, 3)).setTo(0);
  in = Rec(flat);
  out = OvMat();
  ASSERT_EQ(0, ApplyMedianFilter(&in, &out, 1));
  EXPECT_EQ(0, flat.at<uint16_t>(4, 4));
}

TEST(FilterMedian, HandleForm) {
  EXPECT_EQ(-3, ApplyMedianFilter2(nullptr, 1));
  ftest::Handle h;
  EXPECT_EQ(-4, ApplyMedianFilter2(h.h(), 1));
  cv::Mat src = ftest::Depth(24, 32, 5), ref1, ref2;
  const cv::Mat orig = src.clone();
  cv::medianBlur(src, ref1, 5);
  cv::medianBlur(ref1, ref2, 3);
  h.p->cur_depth = src;
  ASSERT_EQ(0, ApplyMedianFilter2(h.h(), 2));
  EXPECT_EQ(h.p->cur_depth.data, h.p->median_out.data);
  ASSERT_EQ(0, ApplyMedianFilter2(h.h(), 1));  // second run: in place on the work image
  EXPECT_EQ(0, cv::norm(h.p->cur_depth, ref2, cv::NORM_INF));
  EXPECT_EQ(0, cv::norm(src, orig, cv::NORM_INF));  // the caller's frame is not written
}

namespace {

// The fly-pixel rule from OpenCV morphology: minimum with zeros as 65535,
// maximum without values of 32767 or more, windows clipped to the image.
cv::Mat FlyReference(const cv::Mat& src, int r, float k1, float k0) {
  cv::Mat mn = src.clone(), mx = src.clone();
  mn.setTo(65535, src == 0);
  mx.setTo(0, src >= 32767);
  // Past the image on every side the window is the whole image.
  const int w = 2 * std::min(r, std::max(src.rows, src.cols)) + 1;
  cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(w, w));
  cv::erode(mn, mn, k);
  cv::dilate(mx, mx, k);
  cv::Mat out = src.clone();
  for (int y = 0; y < src.rows; ++y)
    for (int x = 0; x < src.cols; ++x) {
      const uint16_t v = src.at<uint16_t>(y, x);
      if (v == 0) continue;
      const int a = mn.at<uint16_t>(y, x), b = mx.at<uint16_t>(y, x);
      if (b < a || static_cast<float>(b - a) > std::fmaf(v, k1, k0)) out.at<uint16_t>(y, x) = 0;
    }
  return out;
}

}  // namespace

TEST(FilterFlyPixel, EqualsErodeDilateRule) {
  struct Case {
    int rows, cols, r;
    float k1, k0;
  };
  const Case cases[] = {{40, 56, 1, 0.05f, 30},
                        {12, 24, 1, 0.0f, 30},  // kept limits are told apart by k1 as well
                        {33, 47, 2, 0.03f, 10},
                        {20, 20, 3, 0.02f, 5},
                        {12, 5, 0, 0.0f, 0},
                        {9, 4, 6, 0.05f, 30},
                        // the eight-at-a-time rows with tails, and thresholds whose fused
                        // multiply-add rounding matters or cannot be formed in double
                        {48, 203, 1, 0.04f, 20},
                        {31, 130, 2, 0.0333333f, 0.1f},
                        {17, 64, 1, 1e-30f, 1e20f},
                        {19, 72, 3, -0.01f, 90},
                        {16, 40, 1, 0.04f, -1e-7f},
                        {16, 48, 1, NAN, 20},
                        {16, 48, 2, 0.04f, INFINITY},
                        {25, 640, 1, 0.01f, 3},
                        {21, 96, 1, 1e-38f, 0.5f},
                        {22, 88, 2, 3e9f, -7},
                        // rows taken two at a time: a single row, a pair, an odd
                        // count, windows taller than the image
                        {1, 40, 1, 0.04f, 20},
                        {2, 24, 2, 0.04f, 20},
                        {3, 17, 1, 0.05f, 30},
                        {5, 33, 2, 0.05f, 30},
                        {7, 16, 4, 0.03f, 10},
                        // radii from a filter text far beyond the image
                        {9, 13, 1 << 30, 0.05f, 30},
                        {5, 70, 1 << 20, 0.02f, 5}};
  uint64_t seed = 9;
  // stripes of odd lengths and starts when split over threads
  for (const int threads : {1, 3})
    for (const auto& c : cases) {
      SetParallelThread(threads);
      cv::Mat src = ftest::Depth(c.rows, c.cols, seed++);
      src.at<uint16_t>(std::min(1, c.rows - 1), 1) = 40000;  // left out of the maximum
      // both sides of the maximum's limit, the top value and a run of zeros
      const uint16_t specials[] = {32766, 32767, 32768, 65535, 65534, 1};
      for (int i = 0; i < 6; ++i) src.at<uint16_t>((3 + 2 * i) % c.rows, (2 + 5 * i) % c.cols) = specials[i];
      src(cv::Rect(0, std::max(0, c.rows - 2), std::min(c.cols, 9), std::min(c.rows, 2))).setTo(0);
      cv::Mat ref = FlyReference(src, c.r, c.k1, c.k0), dst(src.size(), CV_16UC1);
      OvMat in = Rec(src), out = Rec(dst);
      ASSERT_EQ(0, ApplyRmflypixelFilter(&in, &out, c.r, c.k1, c.k0));
      EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF)) << c.rows << "x" << c.cols << " r" << c.r << " k1 " << c.k1;
      // in place gives the same
      cv::Mat same = src.clone();
      OvMat io = Rec(same), io_out = io;
      ASSERT_EQ(0, ApplyRmflypixelFilter(&io, &io_out, c.r, c.k1, c.k0));
      EXPECT_EQ(0, cv::norm(ref, same, cv::NORM_INF)) << c.rows << "x" << c.cols << " r" << c.r << " in place";
    }
  SetParallelThread(1);
}

// Every depth with the two spreads on either side of its threshold, for
// parameters where the threshold is near integers, far from the linear
// band, negative, beyond every spread, or not a number. Each depth sits in
// its own column between zero columns, its window spanning exactly the
// chosen spread; the rule written out above decides every pixel.
TEST(FilterFlyPixel, EveryDepthAtItsThreshold) {
  const float params[][2] = {{0.04f, 20},
                             {0.05f, 30},
                             {0.0333333f, 0.1f},
                             {0, 0},
                             {0, 10},
                             {-0.0f, -0.0f},
                             {0.25f, 3},
                             {0.5f, -0.0f},
                             {1.0f, 0.5f},
                             {0.99999f, -3.5f},
                             {2.5f, 1},
                             {-0.01f, 90},
                             {-0.5f, 100},
                             {1e-7f, 32764.5f},
                             {0.0001f, 32763.9f},
                             {0.3f, -9000},
                             {1e-30f, 1e20f},
                             {3e9f, -7},
                             {1e-38f, 0.5f},
                             {1e-45f, 2},
                             {0.04f, -1e-7f},
                             {1e10f, -1e15f},
                             {NAN, 20},
                             {0.04f, NAN},
                             {0.04f, INFINITY},
                             {0.04f, -INFINITY},
                             {INFINITY, 0},
                             {-INFINITY, 5},
                             {0.0009765625f, 7},
                             {65536.0f, -65535.0f}};
  constexpr int kDepths = 65535, kSpreads = 2;
  cv::Mat src(3, 3 * kDepths * kSpreads, CV_16UC1);
  // twice over, the second time in reverse: parameters met again and
  // parameters met after many others give the same
  for (int round = 0; round < 2; ++round)
    for (size_t pi = 0; pi < sizeof params / sizeof params[0]; ++pi) {
      const float* p = params[round == 0 ? pi : sizeof params / sizeof params[0] - 1 - pi];
      const float k1 = p[0], k0 = p[1];
      src.setTo(0);
      for (int v = 1; v <= kDepths; ++v) {
        const float t = std::fmaf(static_cast<float>(v), k1, k0);
        int spreads[kSpreads] = {0, 32765};
        if (t >= 0.0f && t < 32765.0f) spreads[0] = static_cast<int>(std::floor(t)), spreads[1] = spreads[0] + 1;
        for (int j = 0; j < kSpreads; ++j) {
          const int g = spreads[j], col = 3 * ((v - 1) * kSpreads + j) + 1;
          int lo, hi;  // window minimum and maximum around v
          if (v < 32767) {
            lo = std::max(1, std::min(v, 32766 - g));
            hi = lo + g;
          } else {  // the centre is out of the maximum
            hi = 32766;
            lo = hi - g;
          }
          src.at<uint16_t>(0, col) = static_cast<uint16_t>(lo);
          src.at<uint16_t>(1, col) = static_cast<uint16_t>(v);
          src.at<uint16_t>(2, col) = static_cast<uint16_t>(hi);
        }
      }
      const cv::Mat ref = FlyReference(src, 1, k1, k0);
      cv::Mat dst(src.size(), CV_16UC1);
      OvMat in = Rec(src), out = Rec(dst);
      ASSERT_EQ(0, ApplyRmflypixelFilter(&in, &out, 1, k1, k0));
      cv::Mat diff = ref != dst;
      std::vector<cv::Point> bad;
      cv::findNonZero(diff, bad);
      EXPECT_TRUE(bad.empty()) << "k1 " << k1 << " k0 " << k0 << ": " << bad.size() << " pixels differ, first depth "
                               << (bad.empty() ? 0 : src.at<uint16_t>(1, bad[0].x - bad[0].x % 3 + 1));
    }
}

// Callers on several threads with more parameter pairs than the filter
// keeps tables for: every result is still the rule's.
TEST(FilterFlyPixel, ThreadsWithManyParameterPairs) {
  const float params[][2] = {{0.04f, 20}, {0.05f, 30}, {0.04f, 800}, {0.05f, -30}, {-0.01f, 90}, {0.7f, 30}};
  constexpr int kPairs = 6, kThreads = 4, kRounds = 12;
  const cv::Mat src = ftest::Depth(37, 91, 77);
  std::vector<cv::Mat> refs;
  for (const auto& p : params) refs.push_back(FlyReference(src, 1 + static_cast<int>(refs.size()) % 2, p[0], p[1]));
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      cv::Mat in_copy = src.clone(), dst(src.size(), CV_16UC1);
      for (int i = 0; i < kRounds; ++i) {
        const int j = (t + i) % kPairs;
        OvMat in = Rec(in_copy), out = Rec(dst);
        if (ApplyRmflypixelFilter(&in, &out, 1 + j % 2, params[j][0], params[j][1]) != 0) ++failed;
        if (cv::norm(refs[j], dst, cv::NORM_INF) != 0) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, wrong.load());
}

TEST(FilterFlyPixel, SpikeAndEdgeCases) {
  cv::Mat flat(9, 9, CV_16UC1, cv::Scalar(1000));
  flat.at<uint16_t>(4, 4) = 1500;
  OvMat in = Rec(flat), out;
  ASSERT_EQ(0, ApplyRmflypixelFilter(&in, &out, 1, 0.05f, 30));
  EXPECT_EQ(0, cv::countNonZero(flat(cv::Rect(3, 3, 3, 3))));
  EXPECT_EQ(81 - 9, cv::countNonZero(flat));
  cv::Mat lone(5, 5, CV_16UC1, cv::Scalar(0));
  lone.at<uint16_t>(2, 2) = 700;
  in = Rec(lone);
  out = OvMat();
  ASSERT_EQ(0, ApplyRmflypixelFilter(&in, &out, 1, 0.0f, 0));
  EXPECT_EQ(700, lone.at<uint16_t>(2, 2));
  out = OvMat();
  EXPECT_EQ(0, ApplyRmflypixelFilter(&in, &out, -1, 0.05f, 30));
  EXPECT_EQ(out.data, in.data);
  cv::Mat f32(4, 4, CV_32FC1), u8(4, 4, CV_8UC1);
  OvMat a = Rec(f32), b = Rec(u8);
  EXPECT_EQ(-4, ApplyRmflypixelFilter(&a, &out, 1, 0, 0));
  EXPECT_EQ(-4, ApplyRmflypixelFilter(&b, &out, 1, 0, 0));
  EXPECT_EQ(-3, ApplyRmflypixelFilter2(nullptr, 1, 0, 0));
}

namespace {

cv::Mat BilateralReference(const cv::Mat& amp, const cv::Mat& dep, float sa, float sd) {
  cv::Mat out(dep.size(), CV_16UC1);
  for (int i = 0; i < dep.rows; ++i)
    for (int x = 0; x < dep.cols; ++x) {
      double acc = 0, ws = 0;
      for (int y = std::max(0, i - 2); y <= std::min(dep.rows - 1, i + 2); ++y)
        for (int c = std::max(0, x - 2); c <= std::min(dep.cols - 1, x + 2); ++c) {
          const double da = std::abs(amp.at<uint16_t>(y, c) - amp.at<uint16_t>(i, x));
          const double dd = std::abs(dep.at<uint16_t>(y, c) - dep.at<uint16_t>(i, x));
          const double w = (da < 3 * sa ? 3 * sa - da : 0) * (dd < 3 * sd ? 3 * sd - dd : 0);
          ws += w;
          acc += w * dep.at<uint16_t>(y, c);
        }
      out.at<uint16_t>(i, x) = ws > 0 ? static_cast<uint16_t>(acc / ws) : 0;
    }
  return out;
}

}  // namespace

TEST(FilterBilateral, MatchesWeightedMeanWithinTruncation) {
  cv::Mat dep = ftest::Depth(30, 41, 21), amp(30, 41, CV_16UC1);
  cv::RNG(4).fill(amp, cv::RNG::UNIFORM, 100, 400);
  for (float s : {10.0f, 50.0f, 90.0f}) {
    cv::Mat ref = BilateralReference(amp, dep, s, s), dst(dep.size(), CV_16UC1);
    OvMat out = Rec(dst);
    ASSERT_EQ(0, ApplyBilateralFilter(Rec(amp), Rec(dep), &out, s, s));
    // Single against double precision: the truncated quotient may differ by one.
    EXPECT_LE(cv::norm(ref, dst, cv::NORM_INF), 1) << s;
  }
}

TEST(FilterBilateral, SigmaZeroInPlaceAndErrors) {
  cv::Mat dep = ftest::Depth(8, 8, 2), amp(8, 8, CV_16UC1, cv::Scalar(100));
  cv::Mat dst(8, 8, CV_16UC1);
  OvMat out = Rec(dst);
  ASSERT_EQ(0, ApplyBilateralFilter(Rec(amp), Rec(dep), &out, 0, 10));
  EXPECT_EQ(0, cv::countNonZero(dst));
  cv::Mat ref = BilateralReference(amp, dep, 20, 20);
  out = OvMat();
  ASSERT_EQ(0, ApplyBilateralFilter(Rec(amp), Rec(dep), &out, 20, 20));
  EXPECT_EQ(out.data, dep.data);
  EXPECT_LE(cv::norm(ref, dep, cv::NORM_INF), 1);
  cv::Mat other(4, 8, CV_16UC1);
  EXPECT_EQ(-4, ApplyBilateralFilter(Rec(other), Rec(dep), &out, 20, 20));  // sizes differ
  OvMat bad = Rec(other);
  EXPECT_EQ(-4, ApplyBilateralFilter(Rec(amp), Rec(dep), &bad, 20, 20));
  ftest::Handle h;
  h.p->cur_depth = dep;
  EXPECT_EQ(-4, ApplyBilateralFilter2(h.h(), 20, 20));  // no amplitude
  h.p->cur_ampt = amp;
  EXPECT_EQ(0, ApplyBilateralFilter2(h.h(), 20, 20));
  EXPECT_EQ(h.p->cur_depth.data, h.p->bilateral_out.data);
}
