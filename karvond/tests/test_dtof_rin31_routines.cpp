// Rin31 shared routines against OpenCV or brute-force references.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <opencv2/imgproc.hpp>

#include "rin31_module.h"

namespace {

// Output row i is read from source row kOrder[i], so output row 1 comes from source row 4. The
// table has 16 entries, which is why the binning tests use exactly 16 rows.
constexpr uint8_t kOrder[16] = {0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15};

// Random histograms of rows x cols x 96 signed words in [lo, hi).
std::vector<int16_t> RandomHist(int rows, int cols, int lo, int hi, uint64_t seed) {
  std::vector<int16_t> v(static_cast<size_t>(rows) * cols * kRin31Bins);
  // The Mat is only a header over v's storage, so filling it writes straight into the vector; v
  // must not be resized while m is in use.
  cv::Mat m(1, static_cast<int>(v.size()), CV_16SC1, v.data());
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  return v;
}

}  // namespace

TEST(Rin31Routines, BinningIsAnUnnormalisedReplicatedBoxFilterPerBinSaturated) {
  const int rows = 16, cols = 13;
  // The first range cannot saturate, as nine values of at most 300 give 2700. The other two can
  // reach sums near 180000 and -180000, so they exercise both clamps of the signed 16-bit output.
  const struct { int lo, hi; } ranges[] = {{-300, 300}, {0, 20000}, {-20000, 0}};
  for (const auto& rg : ranges) {
    const auto src = RandomHist(rows, cols, rg.lo, rg.hi, 7 + rg.lo);
    std::vector<int16_t> dst(src.size(), 0);
    fast_hist3x3binning(src.data(), rows, cols, kOrder, dst.data());
    for (int b = 0; b < kRin31Bins; ++b) {
      cv::Mat plane(rows, cols, CV_32FC1), ref;
      // The plane is built in output order, so a pixel's vertical neighbours are the rows adjacent
      // after reordering, not those adjacent in src.
      for (int i = 0; i < rows; ++i)
        for (int x = 0; x < cols; ++x)
          plane.at<float>(i, x) = src[(static_cast<size_t>(kOrder[i]) * cols + x) * kRin31Bins + b];
      // With normalisation off the filter returns a plain sum. Nine 16-bit values stay far below
      // 2^24, so float holds the sum exactly and equality can be tested.
      cv::boxFilter(plane, ref, CV_32F, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_REPLICATE);
      for (int i = 0; i < rows; ++i)
        for (int x = 0; x < cols; ++x)
          ASSERT_EQ(dst[(static_cast<size_t>(i) * cols + x) * kRin31Bins + b],
                    cv::saturate_cast<int16_t>(ref.at<float>(i, x)))
              << "bin " << b << " at " << i << "," << x << " range " << rg.lo;
    }
  }
}

TEST(Rin31Routines, BinningRowRangesComposeTheWholeFrame) {
  const int rows = 16, cols = 9;
  const auto src = RandomHist(rows, cols, -32768, 32767, 3);
  std::vector<int16_t> whole(src.size()), parts(src.size());
  fast_hist3x3binning(src.data(), rows, cols, kOrder, whole.data());
  // The end row is exclusive, giving slices 0-5, 5-10, 10-15 and a last one of a single row. A
  // slice must still read neighbour rows outside its own range, or the sums at the seams would
  // differ from the whole frame.
  for (int r = 0; r < rows; r += 5)
    fast_hist3x3binning_rows(src.data(), rows, cols, kOrder, parts.data(), r, std::min(rows, r + 5));
  EXPECT_EQ(whole, parts);
}

TEST(Rin31Routines, MeanFilterMatchesBruteForce) {
  const int w = 23, h = 17;
  cv::Mat img(h, w, CV_16UC1);
  cv::RNG(5).fill(img, cv::RNG::UNIFORM, 0, 3000);
  img.setTo(0, img < 1200);            // many zeros
  img(cv::Rect(0, 0, 6, 6)).setTo(0);  // all-zero windows
  std::vector<uint16_t> v(img.begin<uint16_t>(), img.end<uint16_t>());
  // The radius is k / 2, so even sizes act as the next odd one: 4 and 5 both give radius 2, and 8
  // gives a window 9 wide.
  for (int k : {1, 3, 4, 5, 8}) {
    const auto out = meanFilter(v, w, h, k);
    ASSERT_EQ(out.size(), v.size());
    const int r = k / 2;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint64_t s = 0, n = 0;
        // Zeros enter neither the sum nor the count, and the window is clipped at the borders. A
        // window holding 0, 1500 and 2001 gives 3501 / 2 = 1750, truncated; one with no valid
        // pixel gives 0.
        for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
          for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
            if (uint16_t p = v[yy * w + xx]) s += p, ++n;
        ASSERT_EQ(out[y * w + x], n ? s / n : 0) << k << " " << x << "," << y;
      }
  }
  EXPECT_TRUE(meanFilter(v, w, h, 0).empty());
  EXPECT_TRUE(meanFilter(v, w + 1, h, 3).empty());
}

TEST(Rin31Routines, GradientAndEdgesMatchDirectOpenCVCalls) {
  cv::Mat src(40, 50, CV_16UC1);
  cv::RNG(9).fill(src, cv::RNG::UNIFORM, 0, 1000);
  cv::GaussianBlur(src, src, cv::Size(5, 5), 1.5);
  // Set after the blur, which would smooth them away. Blurred values stay within 0..999, so these
  // two pixels fix the minimum and maximum, and must map to exactly 0 and 255 below.
  src.at<uint16_t>(0, 0) = 0;
  src.at<uint16_t>(1, 1) = 1000;
  cv::Mat gx(src.size(), CV_32F), gy(src.size(), CV_32F), dir(src.size(), CV_32F);
  // The outputs already have the right size and type, so OpenCV can reuse their buffers; a changed
  // pointer would mean a reallocation.
  const uchar* before = gx.data;
  getSobelGradientDirection(src, gx, gy, dir);
  EXPECT_EQ(gx.data, before);  // filled in place
  cv::Mat rx, ry, rd;
  cv::Sobel(src, rx, CV_32F, 1, 0, 3);
  cv::Sobel(src, ry, CV_32F, 0, 1, 3);
  cv::phase(rx, ry, rd, true);
  EXPECT_EQ(cv::norm(gx, rx, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(gy, ry, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(dir, rd, cv::NORM_INF), 0);

  cv::Mat u8, edges, ref8, ref_edges;
  cannyOnU16ConvertToU8(src, u8, edges, 30, 90);
  cv::normalize(src, ref8, 0, 255, cv::NORM_MINMAX, CV_8U);
  EXPECT_LE(cv::norm(u8, ref8, cv::NORM_INF), 1);
  EXPECT_EQ(u8.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(u8.at<uint8_t>(1, 1), 255);
  // The reference takes the function's own u8, not ref8, because the two may differ by one level
  // and that could move an edge.
  cv::Canny(u8, ref_edges, 30, 90, 3, false);
  EXPECT_EQ(cv::countNonZero(edges != ref_edges), 0);
  EXPECT_GT(cv::countNonZero(edges), 0);

  // A constant image has no range to stretch, and the expected result is all zeros, not 255 or the
  // value itself.
  cv::Mat flat(10, 12, CV_16UC1, cv::Scalar(700));
  cannyOnU16ConvertToU8(flat, u8, edges, 30, 90);
  EXPECT_EQ(cv::countNonZero(u8), 0);
  EXPECT_EQ(cv::countNonZero(edges), 0);
}

TEST(Rin31Routines, MinampProcessRules) {
  // 3 x 3 image: the centre at 600 mm with amplitude 10, neighbours at 700
  // (within 199) or 900 (not), a depth-0 pixel that still counts.
  std::vector<uint16_t> depth = {700, 900, 0, 700, 600, 900, 900, 900, 900};
  std::vector<uint16_t> amp = {5, 100, 7, 5, 10, 100, 100, 100, 100};
  // Centre: 10 x 4 = 40, plus itself 10, plus two neighbours of 5 = 60.
  auto d = depth, a = amp;
  // The centre totals 60, so it is removed at 61 and kept at 60: the comparison is strictly less
  // than.
  minamp_process(3, 3, d.data(), a.data(), 61);
  EXPECT_EQ(d[4], 0);
  EXPECT_EQ(a[4], 0);
  EXPECT_EQ(d[2], 0);  // depth 0 is never removed
  EXPECT_EQ(a[2], 7);
  d = depth, a = amp;
  minamp_process(3, 3, d.data(), a.data(), 60);
  // Pixel (0, 0) totals 30 and is itself removed at this threshold. The centre survives only if
  // its sum uses the original amplitudes; without that neighbour it would be 55.
  EXPECT_EQ(d[4], 600);
  // Border pixel (0, 0) at 700: 5 x 4 / 2 = 10, plus 5 + 5 + 10 (600 is within 199) = 30.
  d = depth, a = amp;
  // The neighbour at 900 differs from 700 by exactly 200 and is left out. Its amplitude of 100
  // would otherwise lift the total to 130 and keep the pixel.
  minamp_process(3, 3, d.data(), a.data(), 31);
  EXPECT_EQ(d[0], 0);
  d = depth, a = amp;
  minamp_process(3, 3, d.data(), a.data(), 30);
  EXPECT_EQ(d[0], 700);
}

TEST(Rin31Routines, MinampFastMatchesAScalarReference) {
  const int rows = 16, cols = 24;
  cv::Mat dm(rows, cols, CV_16UC1), am(rows, cols, CV_16UC1);
  cv::RNG rng(11);
  rng.fill(dm, cv::RNG::UNIFORM, 500, 1100);
  rng.fill(am, cv::RNG::UNIFORM, 0, 400);
  am.at<uint16_t>(3, 3) = 65000;  // saturating sums
  am.at<uint16_t>(3, 4) = 65000;
  std::vector<uint16_t> depth(dm.begin<uint16_t>(), dm.end<uint16_t>()), amp(am.begin<uint16_t>(), am.end<uint16_t>());
  // At 0 nothing can be marked, since the floored difference is never negative. At 40000 the limit
  // is 80000, above any 16-bit sum, so every pixel is removed.
  for (int min_amp : {0, 50, 300, 40000}) {
    std::vector<uint8_t> mark(depth.size(), 0);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const int c = depth[y * cols + x];
        int s = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if (!dy && !dx) continue;
            // Clamping repeats border pixels, so the corner (0, 0) counts its own amplitude three
            // times as a neighbour; only the true centre offset is skipped.
            const int yy = std::min(rows - 1, std::max(0, y + dy)), xx = std::min(cols - 1, std::max(0, x + dx));
            if (std::abs(depth[yy * cols + xx] - c) < 200) s = std::min(65535, s + amp[yy * cols + xx]);
          }
        // The pixel's own amplitude is subtracted from the saturated sum, floored at 0. A sum of
        // 500 with own amplitude 100 leaves 400, which is marked at min_amp 300 (400 < 600) but
        // not at 50.
        mark[y * cols + x] = std::max(0, s - amp[y * cols + x]) < 2 * min_amp;
      }
    auto d = depth, a = amp;
    ASSERT_EQ(minamp_process_fast(rows, cols, d.data(), a.data(), min_amp), 0);
    for (size_t i = 0; i < d.size(); ++i) {
      ASSERT_EQ(d[i], mark[i] ? 0 : depth[i]) << i << " min_amp " << min_amp;
      ASSERT_EQ(a[i], mark[i] ? 0 : amp[i]) << i;
    }
  }
  auto d = depth, a = amp;
  // Sizes of 15 rows or 20 columns are refused with -4, and both buffers must be left untouched.
  EXPECT_EQ(minamp_process_fast(rows - 1, cols, d.data(), a.data(), 300), -4);
  EXPECT_EQ(minamp_process_fast(rows, 20, d.data(), a.data(), 300), -4);
  EXPECT_EQ(d, depth);
  EXPECT_EQ(a, amp);
}

TEST(Rin31Routines, MaskDilationMatchesCvDilate) {
  const int w = 31, h = 19;
  cv::Mat m(h, w, CV_8UC1);
  cv::RNG(4).fill(m, cv::RNG::UNIFORM, 0, 40);
  m.setTo(0, m > 2);  // sparse 1s and a few 2s, which count as unset
  std::vector<uint8_t> mask(m.begin<uint8_t>(), m.end<uint8_t>());
  // The comparison yields 255 where the mask is 1, so the reference is tested for non-zero while
  // the function's output must be exactly 1.
  const cv::Mat ones = m == 1;
  for (auto r : std::vector<std::pair<int, int>>{{0, 0}, {1, 2}, {3, 0}, {5, 4}}) {
    const auto out = dilate_mask_fast(mask, w, h, r.first, r.second);
    cv::Mat ref;
    cv::dilate(ones, ref, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r.first + 1, 2 * r.second + 1)),
               cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(out[i], ref.data[i] ? 1 : 0) << i << " rx " << r.first;
  }
  EXPECT_TRUE(dilate_mask_fast({}, w, h, 1, 1).empty());
  // A zero height with a non-empty mask returns zeros of the mask's size, whereas an empty mask
  // returns an empty vector.
  EXPECT_EQ(dilate_mask_fast(mask, w, 0, 1, 1), std::vector<uint8_t>(mask.size(), 0));
}

TEST(Rin31Routines, MaskDilationMatchesBruteForceForRadiiMinus3To3) {
  // The two passes as their text reads: a row window x - rx .. x + rx, then
  // a column window y - ry .. y + ry, each clipped; empty for a negative
  // radius. Set pixels at the buffer's first and last bytes.
  const int w = 9, h = 7;
  std::vector<uint8_t> mask(w * h, 0);
  cv::RNG rng(12);
  for (auto& v : mask) v = static_cast<uint8_t>(rng.uniform(0, 6) == 0 ? 1 : rng.uniform(0, 8) == 0 ? 3 : 0);
  mask.front() = mask.back() = 1;
  auto pass = [](const std::vector<uint8_t>& in, int w, int h, int r, bool rows) {
    std::vector<uint8_t> out(in.size(), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int c = rows ? x : y, n = rows ? w : h;
        // A negative radius puts the start past the end: c = 4 with r = -1 runs from 5 to 3, so
        // nothing is set.
        for (int k = std::max(c - r, 0); k <= std::min(c + r, n - 1); ++k)
          if (in[rows ? y * w + k : k * w + x] == 1) out[y * w + x] = 1;
      }
    return out;
  };
  for (int rx = -3; rx <= 3; ++rx)
    for (int ry = -3; ry <= 3; ++ry) {
      // The column pass reads the row pass's output, so a negative radius in either direction
      // clears the whole result.
      const auto want = pass(pass(mask, w, h, rx, true), w, h, ry, false);
      EXPECT_EQ(dilate_mask_fast(mask, w, h, rx, ry), want) << rx << "," << ry;
      if (rx < 0 || ry < 0) {
        EXPECT_EQ(want, std::vector<uint8_t>(mask.size(), 0));
      }
    }
}

TEST(Rin31Routines, LocalMaximaMatchBruteForce) {
  const int rows = 12, cols = 15;
  cv::Mat m(rows, cols, CV_16UC1);
  cv::RNG(8).fill(m, cv::RNG::UNIFORM, 0, 65535);
  std::vector<uint16_t> v(m.begin<uint16_t>(), m.end<uint16_t>());
  for (int k : {1, 3, 4, 7}) {
    const auto out = findLocalMaxima(v, rows, cols, k);
    const int r = k / 2;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        // The expected output is the maximum over the clipped window at every pixel, not a mark on
        // the peaks.
        uint16_t best = 0;
        for (int yy = std::max(0, y - r); yy <= std::min(rows - 1, y + r); ++yy)
          for (int xx = std::max(0, x - r); xx <= std::min(cols - 1, x + r); ++xx)
            best = std::max(best, v[yy * cols + xx]);
        ASSERT_EQ(out[y * cols + x], best) << k;
      }
  }
  // -3 / 2 truncates to -1, which leaves every window empty; the result is zeros of full size, not
  // an empty vector.
  EXPECT_EQ(findLocalMaxima(v, rows, cols, -3), std::vector<uint16_t>(v.size(), 0));
}

TEST(Rin31Routines, SavebinWritesTheBytes) {
  // The data contains a zero byte, so lengths are passed explicitly here and in the final
  // comparison; string functions would stop after two bytes.
  const char data[] = "\x01\x02\x00\x03";
  savebin("out.bin", data, 4);
  // Appending would leave seven bytes, and overwriting in place would leave the old fourth byte,
  // 0x03.
  savebin("out.bin", data, 3);  // truncates
  std::ifstream f("out.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string("\x01\x02\x00", 3));
}
