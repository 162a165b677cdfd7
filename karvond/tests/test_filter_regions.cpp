// Hole fill against OpenCV's closing, flood-fill region removal against
// cv::connectedComponents, the over-exposure and depth-range filters.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "ov_image_filter_floodfill.h"
#include "test_filter_util.h"

using ftest::Rec;

TEST(FilterFillHole, FillsExactlyTheClosedHolesAwayFromTheMargin) {
  for (int r = 1; r <= 3; ++r) {
    cv::Mat src = ftest::Depth(40, 52, 30 + r, 6);
    cv::Mat valid = src != 0, closed;
    valid /= 255;
    cv::morphologyEx(valid, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1)));
    cv::Mat dst(src.size(), CV_16UC1);
    OvMat out = Rec(dst);
    ASSERT_EQ(0, ApplyFillFilter(Rec(src), &out, r));
    for (int y = 0; y < src.rows; ++y)
      for (int x = 0; x < src.cols; ++x) {
        const uint16_t s = src.at<uint16_t>(y, x), d = dst.at<uint16_t>(y, x);
        if (s != 0) {
          ASSERT_EQ(s, d);
          continue;
        }
        const bool inner = y >= r && y < src.rows - r && x >= r && x < src.cols - r;
        if (!inner || closed.at<uint8_t>(y, x) == 0) {
          ASSERT_EQ(0, d) << y << "," << x;
          continue;
        }
        uint16_t expect = 0;
        for (int k = 1; k <= r && expect == 0; ++k)
          expect = std::max({src.at<uint16_t>(y, x + k), src.at<uint16_t>(y - k, x), src.at<uint16_t>(y, x - k),
                             src.at<uint16_t>(y + k, x)});
        ASSERT_EQ(expect, d) << "r" << r << " at " << y << "," << x;
      }
    // In place gives the same as a separate buffer (searches read the unfilled image).
    cv::Mat inplace = src.clone();
    OvMat none;
    ASSERT_EQ(0, ApplyFillFilter(Rec(inplace), &none, r));
    EXPECT_EQ(0, cv::norm(inplace, dst, cv::NORM_INF));
  }
}

TEST(FilterFillHole, EdgeCases) {
  cv::Mat d(11, 11, CV_16UC1, cv::Scalar(800));
  d(cv::Rect(6, 0, 5, 11)).setTo(1200);
  d.at<uint16_t>(5, 5) = 0;  // between 800 (left) and 1200 (right)
  OvMat none;
  ASSERT_EQ(0, ApplyFillFilter(Rec(d), &none, 1));
  EXPECT_EQ(1200, d.at<uint16_t>(5, 5));
  cv::Mat small(4, 4, CV_16UC1, cv::Scalar(5));
  none = OvMat();
  EXPECT_EQ(-4, ApplyFillFilter(Rec(small), &none, 2));  // smaller than 2r + 1
  EXPECT_EQ(-4, ApplyFillFilter(Rec(small), &none, -1));
  ftest::Handle h;
  h.p->cur_depth = d;
  EXPECT_EQ(-4, ApplyFillFilter2(h.h(), 4));
  EXPECT_EQ(0, ApplyFillFilter2(h.h(), 3));
  EXPECT_EQ(-3, ApplyFillFilter2(nullptr, 1));
}

namespace {

// Zero-isolated regions (any two 8-neighbours join): regions below `thr`
// pixels go; a region of exactly `thr` pixels goes only when it spans more
// than one 25 x 25 tile (each of its parts is then small in its tile).
cv::Mat RegionReference(const cv::Mat& src, int thr) {
  cv::Mat labels, stats, cent;
  const int n = cv::connectedComponentsWithStats(src != 0, labels, stats, cent, 8, CV_32S);
  std::vector<bool> remove(n, false);
  std::vector<int> tile(n, -1);
  std::vector<bool> multi(n, false);
  for (int y = 0; y < src.rows; ++y)
    for (int x = 0; x < src.cols; ++x) {
      const int l = labels.at<int>(y, x);
      if (l == 0) continue;
      const int t = (y / 25) * 1000 + x / 25;
      if (tile[l] == -1) tile[l] = t;
      if (tile[l] != t) multi[l] = true;
    }
  for (int l = 1; l < n; ++l) {
    const int area = stats.at<int>(l, cv::CC_STAT_AREA);
    remove[l] = area < thr || (area == thr && multi[l]);
  }
  cv::Mat out = src.clone();
  for (int y = 0; y < src.rows; ++y)
    for (int x = 0; x < src.cols; ++x)
      if (remove[labels.at<int>(y, x)]) out.at<uint16_t>(y, x) = 0;
  return out;
}

}  // namespace

TEST(FilterFloodFill, ZeroIsolatedRegionsMatchConnectedComponents) {
  struct Case {
    int rows, cols, thr, density;
  };
  const Case cases[] = {{60, 80, 20, 45}, {53, 77, 8, 55}, {100, 120, 40, 50}, {30, 26, 3, 40}};
  uint64_t seed = 3;
  for (const auto& c : cases) {
    cv::RNG rng(seed++);
    cv::Mat src(c.rows, c.cols, CV_16UC1, cv::Scalar(0));
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x)
        if (rng.uniform(0, 100) < c.density) src.at<uint16_t>(y, x) = static_cast<uint16_t>(rng.uniform(300, 9000));
    const cv::Mat ref = RegionReference(src, c.thr);
    cv::Mat dst(src.size(), CV_16UC1);
    OvMat out = Rec(dst);
    // A large absolute tolerance joins every pair of valid neighbours.
    ASSERT_EQ(0, ApplyFloodfilledFilter(Rec(src), &out, c.thr, 0.0f, 70000.0f));
    EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF)) << c.rows << "x" << c.cols << " thr " << c.thr;
  }
}

TEST(FilterFloodFill, PatchesTilesSlopesAndDiagonals) {
  cv::Mat d(60, 60, CV_16UC1, cv::Scalar(0));
  d(cv::Rect(5, 5, 4, 5)).setTo(1000);    // 20 pixels inside tile (0,0)
  d(cv::Rect(23, 30, 4, 5)).setTo(1000);  // 20 pixels across the border x = 25
  d(cv::Rect(40, 40, 3, 3)).setTo(900);   // 9 pixels plus a diagonal neighbour
  d.at<uint16_t>(43, 43) = 905;
  OvMat none;
  cv::Mat a = d.clone();
  ASSERT_EQ(0, ApplyFloodfilledFilter(Rec(a), &none, 20, 0.02f, 10));
  EXPECT_EQ(20, cv::countNonZero(a(cv::Rect(5, 5, 4, 5))));
  EXPECT_EQ(0, cv::countNonZero(a(cv::Rect(23, 30, 4, 5))));
  EXPECT_EQ(0, cv::countNonZero(a(cv::Rect(40, 40, 4, 4))));
  // A slope: neighbours differ by 5, ends by 295; one region, it stays.
  cv::Mat slope(10, 60, CV_16UC1);
  for (int x = 0; x < 60; ++x) slope.col(x).setTo(1000 + 5 * x);
  cv::Mat s2 = slope.clone();
  none = OvMat();
  ASSERT_EQ(0, ApplyFloodfilledFilter(Rec(s2), &none, 100, 0.0f, 6));
  EXPECT_EQ(0, cv::norm(s2, slope, cv::NORM_INF));
  // Its 600 pixels form one region: a threshold above that removes it whole.
  none = OvMat();
  ASSERT_EQ(0, ApplyFloodfilledFilter(Rec(s2), &none, 601, 0.0f, 6));
  EXPECT_EQ(0, cv::countNonZero(s2));
  // A tolerance below the step of 5 cuts it into columns of 10 pixels: they
  // survive a threshold of 10 and go at 11.
  cv::Mat s3 = slope.clone();
  none = OvMat();
  ASSERT_EQ(0, ApplyFloodfilledFilter(Rec(s3), &none, 10, 0.0f, 4));
  EXPECT_EQ(0, cv::norm(s3, slope, cv::NORM_INF));
  none = OvMat();
  ASSERT_EQ(0, ApplyFloodfilledFilter(Rec(s3), &none, 11, 0.0f, 4));
  EXPECT_EQ(0, cv::countNonZero(s3));
  // Threshold 0 acts as 3: a two-pixel speck goes.
  cv::Mat speck(8, 8, CV_16UC1, cv::Scalar(0));
  speck.at<uint16_t>(3, 3) = speck.at<uint16_t>(3, 4) = 500;
  cv::Mat sdst(8, 8, CV_16UC1);
  OvMat out = Rec(sdst);
  ASSERT_EQ(0, ApplyFloodfilledFilter(Rec(speck), &out, 0, 0.02f, 10));
  EXPECT_EQ(0, cv::countNonZero(sdst));
  EXPECT_EQ(2, cv::countNonZero(speck));  // separate output: input untouched
}

TEST(FilterFloodFill, RelativeToleranceScalesWithTheCandidatesDepth) {
  // Chains of three pixels, alone in a tile each, threshold 3: a chain stays
  // only when both links pass. A fill reaches the right (or lower) pixel v
  // from the left (or upper) one u and accepts it when
  // (1 - k) v - b <= u <= (1 + k) v + b, so rising and falling chains with
  // the same steps differ.
  const float k = 0.1f, b = 2.0f;
  auto accept = [&](int u, int v) {
    const float fv = static_cast<float>(v), fu = static_cast<float>(u);
    return std::fma(1.0f - k, fv, -b) <= fu && fu <= std::fma(1.0f + k, fv, b);
  };
  const struct {
    int d[3];
    bool kept;
  } chains[] = {
      {{1000, 1108, 1228}, true},   // 108 <= 110.8 + 2, 120 <= 122.8 + 2; from u: 100 + 2, 110.8 + 2
      {{1228, 1108, 1000}, false},  // 120 > 110.8 + 2
      {{2000, 2215, 2000}, false},  // 215 <= 221.5 + 2 rising, 215 > 200 + 2 falling
      {{2000, 2190, 2000}, true},   // 190 <= 219 + 2 and 190 <= 200 + 2
      {{500, 540, 580}, true},     {{580, 540, 500}, true},  // 40 <= 54 + 2 and 40 <= 50 + 2
      {{500, 556, 500}, false},                              // 56 <= 55.6 + 2 rising, 56 > 50 + 2 falling
  };
  const int n = static_cast<int>(sizeof chains / sizeof chains[0]);
  cv::Mat d(25, 25 * n, CV_16UC1, cv::Scalar(0));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(accept(chains[i].d[0], chains[i].d[1]) && accept(chains[i].d[1], chains[i].d[2]), chains[i].kept) << i;
    for (int j = 0; j < 3; ++j) {
      d.at<uint16_t>(5, 25 * i + 5 + j) = static_cast<uint16_t>(chains[i].d[j]);    // a row
      d.at<uint16_t>(10 + j, 25 * i + 15) = static_cast<uint16_t>(chains[i].d[j]);  // a column
    }
  }
  cv::Mat out(d.size(), CV_16UC1);
  OvMat rec = Rec(out);
  ASSERT_EQ(0, ApplyFloodfilledFilter(Rec(d), &rec, 3, k, b));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(cv::countNonZero(out(cv::Rect(25 * i + 5, 5, 3, 1))), chains[i].kept ? 3 : 0) << "row " << i;
    EXPECT_EQ(cv::countNonZero(out(cv::Rect(25 * i + 15, 10, 1, 3))), chains[i].kept ? 3 : 0) << "column " << i;
  }
}

TEST(FilterFloodFill, HandleForm) {
  EXPECT_EQ(-3, ApplyFloodfilledFilter2(nullptr, 20, 0.02f, 10));
  ftest::Handle h;
  EXPECT_EQ(-4, ApplyFloodfilledFilter2(h.h(), 20, 0.02f, 10));
  cv::Mat d(30, 30, CV_16UC1, cv::Scalar(1000));
  d.at<uint16_t>(0, 0) = 0;
  h.p->cur_depth = d;
  ASSERT_EQ(0, ApplyFloodfilledFilter2(h.h(), 20, 0.02f, 10));
  EXPECT_EQ(h.p->cur_depth.data, h.p->floodfill_out.data);
  EXPECT_EQ(899, cv::countNonZero(h.p->cur_depth));
}

TEST(FilterOverExposure, MarksWindowsAroundSaturation) {
  struct Case {
    int r, x0, y0, x1, y1;  // expected marked box
  };
  const Case cases[] = {{1, 5, 5, 5, 5}, {3, 4, 4, 6, 6}, {4, 4, 4, 7, 7}};
  for (const auto& c : cases) {
    cv::Mat amp(12, 12, CV_16UC1, cv::Scalar(100)), dep(12, 12, CV_16UC1, cv::Scalar(1000));
    amp.at<uint16_t>(5, 5) = 3000;  // equal to the threshold: marks
    amp.at<uint16_t>(9, 9) = 2999;  // below: does not
    ASSERT_EQ(0, OverExposureFilter(Rec(amp), Rec(dep), 3000, c.r));
    cv::Mat expect(12, 12, CV_16UC1, cv::Scalar(1000));
    expect(cv::Rect(c.x0, c.y0, c.x1 - c.x0 + 1, c.y1 - c.y0 + 1)).setTo(32767);
    EXPECT_EQ(0, cv::norm(expect, dep, cv::NORM_INF)) << c.r;
  }
  cv::Mat dep(8, 8, CV_16UC1, cv::Scalar(1000));
  dep.at<uint16_t>(4, 4) = 32767;
  ASSERT_EQ(0, OverExposureFilter(OvMat(), Rec(dep), 0, 3));  // marks from the depth itself
  EXPECT_EQ(9, cv::countNonZero(dep == 32767));
  EXPECT_EQ(-4, OverExposureFilter(OvMat(), Rec(dep), 0, 0));
  EXPECT_EQ(-3, OverExposureFilter2(nullptr, 10, 3));
}

TEST(FilterDepthValue, OffsetRangeAndWrap) {
  const uint16_t in[] = {105, 110, 5010, 5011, 0, 40000};
  const uint16_t want[] = {0, 100, 5000, 0, 0, 0};
  cv::Mat d(1, 6, CV_16UC1);
  for (int i = 0; i < 6; ++i) d.at<uint16_t>(0, i) = in[i];
  OvMat rec = Rec(d);
  ASSERT_EQ(0, DepthValueFilter(&rec, -10, 100, 5000, true));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(want[i], d.at<uint16_t>(0, i)) << i;
  cv::Mat e(1, 2, CV_16UC1);
  e.at<uint16_t>(0, 0) = 32767;
  e.at<uint16_t>(0, 1) = 7;
  rec = Rec(e);
  ASSERT_EQ(0, DepthValueFilter(&rec, 0, -5, 99999, false));
  EXPECT_EQ(32767, e.at<uint16_t>(0, 0));
  EXPECT_EQ(7, e.at<uint16_t>(0, 1));
  ASSERT_EQ(0, DepthValueFilter(&rec, 1, 0, 40000, false));
  EXPECT_EQ(0, e.at<uint16_t>(0, 0));  // wraps to a negative value
  OvMat empty;
  EXPECT_EQ(-4, DepthValueFilter(&empty, 0, 0, 100, false));
}
