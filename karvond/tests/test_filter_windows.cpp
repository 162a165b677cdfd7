// Rectangular-window and cross-window filters on the CPU.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "test_filter_util.h"
#include "test_filter_window_ref.h"

using ftest::Rec;

// Runs the same depths through the float and the 16-bit form of the filter and holds each float
// pixel to the reference in test_filter_window_ref.h. Depths are whole numbers, so a window's
// float sum is exact and strict equality holds whatever order the filter adds in.
TEST(FilterRect, InteriorFollowsTheRuleBordersCopiedOrCleared) {
  for (float avg : {1.0f, 3.0f}) {
    cv::Mat d16 = ftest::Depth(23, 31, static_cast<uint64_t>(avg * 10), 5), f;
    d16.convertTo(f, CV_32F);
    // The -1 fill exposes pixels the filter leaves unwritten, since neither a cleared nor a copied
    // pixel can be -1.
    cv::Mat out(f.size(), CV_32FC1, cv::Scalar(-1)), o16(f.size(), CV_16UC1);
    OvMat o = Rec(out), p = Rec(o16);
    ASSERT_EQ(0, ApplyRectFilter(Rec(f), &o, 40.0f, avg));
    ASSERT_EQ(0, ApplyRectFilter(Rec(d16), &p, 40.0f, avg));
    for (int i = 0; i < f.rows; ++i)
      for (int j = 0; j < f.cols; ++j) {
        const float got = out.at<float>(i, j);
        // Columns are tested before rows, so the corners count as side border and must be 0, not
        // copied.
        if (j < 2 || j > f.cols - 3) {
          ASSERT_EQ(0.0f, got);
        } else if (i == 0 || i == f.rows - 1) {
          ASSERT_EQ(f.at<float>(i, j), got);
        } else {
          ASSERT_EQ(wref::RectPixel(f, i, j, 40.0f, avg), got) << i << "," << j;
          ASSERT_EQ(static_cast<uint16_t>(got), o16.at<uint16_t>(i, j));  // 16-bit: the mean truncated
        }
      }
  }
}

// At least 7 of the 15 window pixels must agree before a pixel gets a value. The hole at (3,4) has
// 14 valid neighbours with no spread and balanced offsets, so even a fill limit of 0 lets it
// become 1000.
TEST(FilterRect, EdgeCases) {
  cv::Mat flat(7, 9, CV_16UC1, cv::Scalar(1000)), out(7, 9, CV_16UC1);
  flat.at<uint16_t>(3, 4) = 0;
  OvMat o = Rec(out);
  ASSERT_EQ(0, ApplyRectFilter(Rec(flat), &o, 0.0f, 1.0f));
  EXPECT_EQ(1000, out.at<uint16_t>(3, 4));  // a single hole filled
  EXPECT_EQ(1000, out.at<uint16_t>(2, 5));
  cv::Mat lone(7, 9, CV_16UC1, cv::Scalar(0));
  lone.at<uint16_t>(3, 4) = 800;
  // The buffer still holds the previous result, so a zero count also shows that rejected pixels
  // are overwritten.
  ASSERT_EQ(0, ApplyRectFilter(Rec(lone), &o, 0.0f, 1.0f));
  EXPECT_EQ(0, cv::countNonZero(out));
  cv::Mat line(7, 9, CV_16UC1, cv::Scalar(2000));
  // Only the three pixels of its own column match the centre, fewer than 7, so a one-pixel line is
  // erased.
  line.col(4).setTo(1000);
  ASSERT_EQ(0, ApplyRectFilter(Rec(line), &o, 0.0f, 1.0f));
  EXPECT_EQ(0, out.at<uint16_t>(3, 4));
  cv::Mat side(7, 9, CV_16UC1, cv::Scalar(0));  // valid only at columns j-1, j+1, j+2: unbalanced
  for (int r = 2; r <= 4; ++r)
    for (int c : {3, 5, 6}) side.at<uint16_t>(r, c) = 1000;
  // Nine valid pixels with no spread pass the other two conditions, but the column offsets sum to
  // 3 * (-1 + 1 + 2) = 6, above the limit of 3, so the hole stays.
  ASSERT_EQ(0, ApplyRectFilter(Rec(side), &o, 100.0f, 1.0f));
  EXPECT_EQ(0, out.at<uint16_t>(3, 4));
  cv::Mat wrong(3, 3, CV_16UC1);
  OvMat w = Rec(wrong);
  EXPECT_EQ(-4, ApplyRectFilter(Rec(flat), &w, 0.0f, 1.0f));
  ftest::Handle h;
  EXPECT_EQ(-3, ApplyRectFilter2(nullptr, 0, 1));
  EXPECT_EQ(-4, ApplyRectFilter2(h.h(), 0, 1));
  h.p->cur_depth = flat;
  ASSERT_EQ(0, ApplyRectFilter2(h.h(), 0, 1));
  // On success the current depth shares the buffer of rect_out.
  EXPECT_EQ(h.p->cur_depth.data, h.p->rect_out.data);
}

namespace {

// The CPU rule written out, in double where the text says so.
float CrossCpuRef(const cv::Mat& in, int i, int j, float level) {
  const float A = 2 - level, nan = std::numeric_limits<float>::quiet_NaN();
  // lround takes halves away from zero: level 1 gives rh 7, rv 4, F 3 and M 4, while level 0 gives
  // 11, 8, 7 and 2. A lower level therefore reaches further and tolerates more.
  const int rh = static_cast<int>(std::lround((1 - level) * 4.0f + 6.5));
  const int rv = static_cast<int>(std::lround((1 - level) * 4.0f + 3.5));
  const int F = 2 * static_cast<int>(std::lround((1 - level) * 2.0f + 0.5)) + 1;
  const int M = static_cast<int>(std::lround((level + 1) * 2.0f));
  const float c = in.at<float>(i, j);
  if (std::isnan(c)) return c;
  float t = c;
  int counts[2] = {0, 0};
  for (int dir = 0; dir < 2; ++dir) {
    // Clipping to the nearer border keeps pairs symmetric. In column 0 the reach is 0, so no
    // horizontal pair exists and the result is NaN.
    const int reach = dir == 0 ? std::min({rh, j, in.cols - 1 - j}) : std::min({rv, i, in.rows - 1 - i});
    float pa = c, pb = c;
    int skipped = 0;
    for (int d = 1; d <= reach; ++d) {
      const float a = dir == 0 ? in.at<float>(i, j - d) : in.at<float>(i - d, j);
      const float b = dir == 0 ? in.at<float>(i, j + d) : in.at<float>(i + d, j);
      // The limit against the centre widens with distance along the row only: at level 1 it is 1.6
      // for d = 1 and 6.4 for d = 7. The limit between successive samples stays fixed.
      const double nt = dir == 0 ? (d + 1) * 0.8 * A : A, ct = dir == 0 ? A : 0.8 * A;
      const bool ok = !std::isnan(a) && !std::isnan(b) && std::fabs(a - c) <= nt && std::fabs(b - c) <= nt &&
                      std::fabs(a - pa) <= ct && std::fabs(b - pb) <= ct;
      if (ok) {
        t += a + b;
        counts[dir] += 2;
      } else if (skipped++ > F) {
        // The old count is compared and never reset, so with F = 3 the walk ends at the fifth
        // failed pair in total, not in a row.
        break;
      }
      // Rejected samples are remembered too, so a NaN also fails the pair after it, because every
      // comparison with NaN is false.
      pa = a;
      pb = b;
    }
  }
  // Only horizontal pairs count towards M; vertical ones merely join the mean.
  if (counts[0] < M) return nan;
  const float mean = t / (counts[0] + counts[1] + 1);
  return std::fabs(mean - c) <= 1.5f ? mean : nan;
}

// NaN never equals itself, so a plain == would fail on every rejected pixel.
bool SameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

TEST(FilterCross, CpuRuleOnNoisyFloatDepth) {
  for (float level : {0.0f, 0.4f, 1.0f}) {
    cv::Mat f(26, 35, CV_32FC1);
    cv::RNG rng(static_cast<uint64_t>(level * 10 + 1));
    for (int i = 0; i < f.rows; ++i)
      for (int j = 0; j < f.cols; ++j) {
        // Neighbours can differ by about 1.2 from noise alone, so at level 1, with step limits of
        // 1 and 0.8, some pairs pass and others fail. The jump of 20 at column 17 tests an edge.
        float v = (j < 17 ? 20.0f : 40.0f) + 0.05f * i + static_cast<float>(rng.uniform(-0.6, 0.6));
        if (rng.uniform(0, 23) == 0) v = std::numeric_limits<float>::quiet_NaN();
        f.at<float>(i, j) = v;
      }
    cv::Mat out(f.size(), CV_32FC1);
    OvMat o = Rec(out);
    ASSERT_EQ(0, ApplyCrossFilter(Rec(f), &o, level));
    for (int i = 0; i < f.rows; ++i)
      for (int j = 0; j < f.cols; ++j)
        ASSERT_TRUE(SameFloat(CrossCpuRef(f, i, j, level), out.at<float>(i, j)))
            << level << " at " << i << "," << j << " " << out.at<float>(i, j);
  }
}

TEST(FilterCross, FlatSurfaceAndBorders) {
  cv::Mat flat(12, 20, CV_32FC1, cv::Scalar(30.0f)), out(12, 20, CV_32FC1);
  OvMat o = Rec(out);
  ASSERT_EQ(0, ApplyCrossFilter(Rec(flat), &o, 1.0f));
  EXPECT_EQ(30.0f, out.at<float>(6, 10));
  // Even a flat surface loses its side columns, as they have too few horizontal pairs.
  EXPECT_TRUE(std::isnan(out.at<float>(6, 0)));
  EXPECT_TRUE(std::isnan(out.at<float>(6, 19)));
  OvMat same = Rec(flat);
  EXPECT_EQ(-4, ApplyCrossFilter(Rec(flat), &same, 1.0f));  // output must be its own buffer
}

// An empty input is not refused: the output buffer is cleared and the result
// is 0, as for the in-place depth form; a missing output is still refused.
TEST(FilterWindows, EmptyInputClearsTheOutput) {
  using Filter = std::function<int(OvMat, OvMat*)>;
  const std::pair<const char*, Filter> filters[] = {
      {"rect", [](OvMat in, OvMat* out) { return ApplyRectFilter(in, out, 0.0f, 1.0f); }},
      {"cross", [](OvMat in, OvMat* out) { return ApplyCrossFilter(in, out, 1.0f); }},
  };
  for (const auto& [name, run] : filters) {
    for (int type : {CV_32FC1, CV_16UC1}) {
      // The fill of 7 makes a buffer that was not cleared visible.
      cv::Mat empty(0, 0, type), out(4, 6, type, cv::Scalar(7));
      OvMat o = Rec(out);
      EXPECT_EQ(0, run(Rec(empty), &o)) << name;
      EXPECT_EQ(0, cv::countNonZero(out)) << name;
      OvMat none = Rec(empty);
      EXPECT_EQ(0, run(Rec(empty), &none)) << name;
      EXPECT_EQ(-4, run(Rec(empty), nullptr)) << name;
    }
  }
  cv::Mat empty16(0, 0, CV_16UC1);
  EXPECT_EQ(0, ApplyCrossFilterDepth(Rec(empty16), 1.0f));
}

TEST(FilterCross, DepthPassesWeightsAndStops) {
  // Two continuing pairs: (c + 0.9 (P1 + Q1) + 0.81 (P2 + Q2)) / 4.42, truncated.
  cv::Mat row(1, 5, CV_16UC1);
  const uint16_t v[5] = {1010, 1005, 1000, 1004, 1012};
  for (int i = 0; i < 5; ++i) row.at<uint16_t>(0, i) = v[i];
  ASSERT_EQ(0, ApplyCrossFilterDepth(Rec(row), 1.0f));
  const float want = (1000 + 0.9f * (1005 + 1004) + 0.81f * (1010 + 1012)) / (2 * 0.9f + 2 * 0.81f + 1);
  // The sum is 1000 + 1808.1 + 1637.82 = 4445.92, and divided by 4.42 that is 1005.86, stored as
  // 1005.
  EXPECT_EQ(static_cast<uint16_t>(want), row.at<uint16_t>(0, 2));
  EXPECT_EQ(1005, row.at<uint16_t>(0, 1));  // reach 1: one pair only, unchanged
  cv::Mat z(1, 7, CV_16UC1, cv::Scalar(1000));
  z.at<uint16_t>(0, 1) = 0;
  ASSERT_EQ(0, ApplyCrossFilterDepth(Rec(z), 1.0f));
  EXPECT_EQ(0, z.at<uint16_t>(0, 1));
  // Had the zero been averaged in, the pixel would drop to 3520 / 4.42, about 796.
  EXPECT_EQ(1000, z.at<uint16_t>(0, 2));  // its walk stops at the zero
  cv::Mat flat(9, 9, CV_16UC1, cv::Scalar(3));
  ASSERT_EQ(0, ApplyCrossFilterDepth(Rec(flat), 0.0f));
  // A difference of 1 is allowed because a mean rounded just below 3 truncates to 2.
  EXPECT_LE(cv::norm(flat, cv::Mat(9, 9, CV_16UC1, cv::Scalar(3)), cv::NORM_INF), 1);
}

TEST(FilterCross, DepthToleranceIsTwoPercentOfValueTimesLevel) {
  // Centre c of a five-pixel line whose two pairs both sit at c + delta: the
  // walk continues only while delta <= c * level * 0.02, and then the centre
  // becomes (c + 1.71 * 2 (c + delta)) / 4.42, truncated.
  struct Case {
    float level;
    uint16_t c, delta;
    bool smoothed;
  };
  // For c = 1000 and delta = 20 the pair sum is 2040, and (1000 + 1836 + 1652.4) / 4.42 = 1015.5
  // gives 1015. The exact 2 % row requires an inclusive comparison.
  const Case cases[] = {
      {1.0f, 1000, 19, true},   // 1.9 %
      {1.0f, 1000, 20, true},   // exactly 2 %
      {1.0f, 1000, 21, false},  // 2.1 %
      {1.0f, 1000, 25, false},  // 2.5 %
      {0.5f, 2000, 20, true},   // 1 % of 2000: 2 % x 0.5
      {0.5f, 2000, 25, false},  // 1.25 %
  };
  for (const Case& k : cases) {
    for (bool column : {false, true}) {
      cv::Mat line(1, 5, CV_16UC1, cv::Scalar(k.c + k.delta));
      line.at<uint16_t>(0, 2) = k.c;
      // Transposing leaves a single column, where only vertical neighbours exist, so both
      // directions must obey the same tolerance.
      if (column) line = line.t();
      ASSERT_EQ(0, ApplyCrossFilterDepth(Rec(line), k.level));
      const float pair = 2.0f * (k.c + k.delta);
      const uint16_t want = k.smoothed ? static_cast<uint16_t>((k.c + 0.9f * pair + 0.81f * pair) / 4.42f) : k.c;
      EXPECT_EQ(want, line.at<uint16_t>(column ? 2 : 0, column ? 0 : 2))
          << "level " << k.level << " c " << k.c << " delta " << k.delta << (column ? " column" : " row");
    }
  }
}
