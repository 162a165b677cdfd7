// The row-vectorised bilateral filter and the packed-bit hole fill against
// plain per-pixel versions of the same arithmetic: results must be identical
// bit for bit on every size, border and parameter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "test_filter_util.h"

using ftest::Rec;

namespace {

cv::Mat BilateralPlain(const cv::Mat& amp, const cv::Mat& depth, float sigma_a, float sigma_d) {
  const int rows = amp.rows, cols = amp.cols;
  const float ca = 3.0f * sigma_a, cd = 3.0f * sigma_d;
  cv::Mat dst(depth.size(), CV_16UC1);
  for (int i = 0; i < rows; ++i)
    for (int x = 0; x < cols; ++x) {
      const float ap = amp.at<uint16_t>(i, x), dp = depth.at<uint16_t>(i, x);
      float acc = 0.0f, wsum = 0.0f;
      for (int y = i - 2; y <= i + 2; ++y) {
        if (y < 0 || y >= rows) continue;
        for (int c = x - 2; c <= x + 2; ++c) {
          if (c < 0 || c >= cols) continue;
          const float av = amp.at<uint16_t>(y, c), dv = depth.at<uint16_t>(y, c);
          const float da = std::fabs(av - ap), dd = std::fabs(dv - dp);
          const float wa = da < ca ? ca - da : 0.0f;
          const float wd = dd < cd ? cd - dd : 0.0f;
          const float w = wa * wd;
          wsum += w;
          acc = std::fmaf(dv, w, acc);
        }
      }
      const float q = acc / wsum;
      dst.at<uint16_t>(i, x) = std::isnan(q) ? 0 : q >= 65535.0f ? 65535 : static_cast<uint16_t>(q);
    }
  return dst;
}

cv::Mat FillPlain(const cv::Mat& src, int r) {
  cv::Mat valid = src != 0, closed, dst = src.clone();
  cv::morphologyEx(valid, closed, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1)), cv::Point(-1, -1), 1,
                   cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  for (int y = r; y < src.rows - r; ++y)
    for (int x = r; x < src.cols - r; ++x) {
      if (src.at<uint16_t>(y, x) != 0 || closed.at<uint8_t>(y, x) == 0) continue;
      for (int s = 1; s <= r; ++s) {
        const uint16_t a = src.at<uint16_t>(y, x + s), b = src.at<uint16_t>(y - s, x);
        const uint16_t c = src.at<uint16_t>(y, x - s), e = src.at<uint16_t>(y + s, x);
        if (a || b || c || e) {
          dst.at<uint16_t>(y, x) = std::max({a, b, c, e});
          break;
        }
      }
    }
  return dst;
}

cv::Mat Random16(int rows, int cols, uint64_t seed, int lo, int hi, int zeros_every) {
  cv::Mat m(rows, cols, CV_16UC1);
  cv::RNG rng(seed);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      m.at<uint16_t>(y, x) = rng.uniform(0, zeros_every) == 0 ? 0 : static_cast<uint16_t>(rng.uniform(lo, hi));
  return m;
}

}  // namespace

TEST(FilterFastPath, BilateralMatchesPlainLoop) {
  const cv::Size sizes[] = {{1, 1}, {3, 2}, {4, 5}, {5, 3}, {9, 7}, {13, 6}, {17, 9}, {64, 31}, {131, 40}};
  // Limits 3 * sigma that are whole in units of 1, 1/2, 1/4 or 1/8 up to
  // 4096 units, with 25 times their product below 2^24, take exact integer
  // weights (sigma 273 is the largest such pair, 274 the first past it;
  // 4096 / 3 with 1 and 170.625 with 0.125 reach 4096 and 4095 units); 3.3e16 makes
  // the weighted sum overflow to infinity while the weights stay finite;
  // 5000.1 with 21845.1 mixes weights so far apart that a running sum is not
  // exact in double.
  const float sigmas[][2] = {{50, 50},           {0, 10},          {0.37f, 1.9f},      {7.3f, 3.1f},
                             {400, 2000},        {1e30f, 1e30f},   {-5, 20},           {NAN, 20},
                             {20000, 0.5f},      {37.5f, 37.5f},   {1365, 1365},       {4096 / 3.0f, 1},
                             {1366, 5},          {12.25f, 1.125f}, {170.625f, 0.125f}, {683, 0.5f},
                             {3.3e16f, 3.3e16f}, {-0.0f, 12},      {5000.1f, 21845.1f}};
  uint64_t seed = 1;
  for (const cv::Size& sz : sizes)
    for (const auto& sg : sigmas)
      for (int kind = 0; kind < 3; ++kind) {
        cv::Mat dep = kind == 0 ? ftest::Depth(sz.height, sz.width, seed, 5)
                                : Random16(sz.height, sz.width, seed, kind == 1 ? 900 : 0, kind == 1 ? 1100 : 65536, 7);
        cv::Mat amp = Random16(sz.height, sz.width, seed + 100, kind == 2 ? 0 : 200, kind == 2 ? 65536 : 400, 50);
        ++seed;
        cv::Mat dst(dep.size(), CV_16UC1, cv::Scalar(7));
        OvMat out = Rec(dst);
        ASSERT_EQ(0, ApplyBilateralFilter(Rec(amp), Rec(dep), &out, sg[0], sg[1]));
        cv::Mat ref = BilateralPlain(amp, dep, sg[0], sg[1]);
        ASSERT_EQ(0, cv::norm(ref, dst, cv::NORM_INF)) << sz << " sigma " << sg[0] << "," << sg[1] << " kind " << kind;
      }
}

// A window whose running sum, formed exactly in double, is not exact there
// and would round twice to the wrong float: pixel (2, 2) sums 21 depths of
// 13238 at the full weight, one of 13217 and last one of 205 at a weight so
// small that the double sum lands on a midpoint between floats. Found by
// search; the vector path must notice and take the pixel as the plain loop.
TEST(FilterFastPath, BilateralSumRoundedTwiceMatchesPlainLoop) {
  const float sigma_a = 0x1.aa401ap-10f, sigma_d = 0x1.0f8aaap+12f;  // limits 0.00487... and 13034
  cv::Mat amp(5, 12, CV_16UC1, cv::Scalar(1000)), dep(5, 12, CV_16UC1, cv::Scalar(0));
  for (int pos = 0; pos < 22; ++pos) dep.at<uint16_t>(pos / 5, pos % 5) = 13238;
  dep.at<uint16_t>(0, 0) = 13217;
  dep.at<uint16_t>(4, 4) = 205;
  cv::Mat dst(dep.size(), CV_16UC1);
  OvMat out = Rec(dst);
  ASSERT_EQ(0, ApplyBilateralFilter(Rec(amp), Rec(dep), &out, sigma_a, sigma_d));
  EXPECT_EQ(13237, dst.at<uint16_t>(2, 2));  // 13236 when the double sum is rounded again
  EXPECT_EQ(0, cv::norm(BilateralPlain(amp, dep, sigma_a, sigma_d), dst, cv::NORM_INF));
}

TEST(FilterFastPath, FillMatchesPlainLoop) {
  const cv::Size sizes[] = {{1, 1}, {3, 3}, {7, 5}, {63, 9}, {64, 12}, {65, 11}, {130, 70}, {200, 140}};
  uint64_t seed = 1;
  for (int threads : {1, 4}) {  // the row passes split over the library's threads
    SetParallelThread(threads);
    for (const cv::Size& sz : sizes)
      for (int r : {0, 1, 2, 3, 5, 31, 63, 64, 70})
        for (int zeros : {2, 4, 13}) {
          if (sz.width < 2 * r + 1 || sz.height < 2 * r + 1) continue;
          cv::Mat src = Random16(sz.height, sz.width, seed++, 1, 65536, zeros);
          cv::Mat dst(src.size(), CV_16UC1, cv::Scalar(3));
          OvMat out = Rec(dst);
          ASSERT_EQ(0, ApplyFillFilter(Rec(src), &out, r));
          cv::Mat ref = FillPlain(src, r);
          ASSERT_EQ(0, cv::norm(ref, dst, cv::NORM_INF))
              << sz << " r " << r << " zeros 1/" << zeros << " threads " << threads;
        }
  }
  SetParallelThread(1);
}

namespace {

// Hole layouts the vector search and the per-stripe mask rows must get
// right: a surface of values 1..65535 with the zeros laid out as named.
cv::Mat Layout(int kind, int rows, int cols, int r, uint64_t seed) {
  cv::Mat m = Random16(rows, cols, seed, 1, 65536, 1 << 30);
  switch (kind) {
    case 0:  // all zero
      m.setTo(0);
      break;
    case 1:  // no holes
      break;
    case 2:  // zero border rows and columns, holes along the margin
      m.row(0).setTo(0);
      m.row(rows - 1).setTo(0);
      m.col(0).setTo(0);
      m.col(cols - 1).setTo(0);
      for (int y = 0; y < rows; y += 3) m.at<uint16_t>(y, std::min(cols - 1, r)) = 0;
      for (int x = 0; x < cols; x += 2) m.at<uint16_t>(std::max(0, rows - 1 - r), x) = 0;
      for (int x = 1; x < cols; x += 5) m.at<uint16_t>(std::min(rows - 1, r + 1), x) = 0;
      break;
    case 3:  // square holes of side 1 .. 2r + 2 and gaps wider than the search radius
      for (int side = 1, x = 1; x + side < cols; x += side + 2, side = side % (2 * r + 2) + 1)
        m(cv::Rect(x, (x * 7) % std::max(1, rows - side), side, std::min(side, rows))).setTo(0);
      m.col(cols / 2).setTo(0);
      if (cols > 2 * r + 4) m.colRange(cols / 3, cols / 3 + r + 1).setTo(0);
      if (rows > 2 * r + 4) m.rowRange(rows / 3, rows / 3 + 2 * r).setTo(0);
      break;
    case 4:  // depth only on diagonals: the closing fills pixels the axes never reach
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
          if ((x + y) % (r + 2) != 0) m.at<uint16_t>(y, x) = 0;
      break;
    default:  // dense random zeros with runs of eight and sixteen
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
          if ((x * 31 + y * 17 + static_cast<int>(seed)) % 5 < 2 || (x / 8 + y) % 7 == 0) m.at<uint16_t>(y, x) = 0;
      break;
  }
  return m;
}

}  // namespace

TEST(FilterFastPath, FillLayoutsMatchPlainLoop) {
  // Widths around whole blocks of eight plus the margins; heights that give
  // stripes shorter than the mask rows around them at several threads.
  const cv::Size sizes[] = {{5, 5}, {11, 7}, {23, 9}, {24, 14}, {25, 13}, {71, 40}, {130, 33}};
  uint64_t seed = 7;
  for (int threads : {1, 3, 4, 7}) {
    SetParallelThread(threads);
    for (const cv::Size& sz : sizes)
      for (int r : {1, 2, 3, 5})
        for (int kind = 0; kind < 6; ++kind) {
          if (sz.width < 2 * r + 1 || sz.height < 2 * r + 1) continue;
          const cv::Mat src = Layout(kind, sz.height, sz.width, r, seed++);
          cv::Mat dst(src.size(), CV_16UC1, cv::Scalar(3));
          OvMat out = Rec(dst);
          ASSERT_EQ(0, ApplyFillFilter(Rec(const_cast<cv::Mat&>(src)), &out, r));
          const cv::Mat ref = FillPlain(src, r);
          ASSERT_EQ(0, cv::norm(ref, dst, cv::NORM_INF))
              << sz << " r " << r << " layout " << kind << " threads " << threads;
          cv::Mat inplace = src.clone();
          OvMat none;
          ASSERT_EQ(0, ApplyFillFilter(Rec(inplace), &none, r));
          ASSERT_EQ(0, cv::norm(ref, inplace, cv::NORM_INF))
              << "in place " << sz << " r " << r << " layout " << kind << " threads " << threads;
        }
  }
  SetParallelThread(1);
}
