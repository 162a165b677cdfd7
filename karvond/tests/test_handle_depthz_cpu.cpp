// CPU conversion between radial distance and Z, against a double-precision
// reference of z = trunc(d * ratio + offset) with inclusive bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ov_image_process_depthz.h"

namespace {

// One pixel's input, settings and expected 16-bit result; the name labels a failing row.
struct Case {
  const char* name;
  uint16_t d;
  float ratio;
  int offset, minimum, maximum;
  uint16_t expected;
};

TEST(HandleDepthToZCpu, SixteenBitTable) {
  // The rows pin the order of steps: scale, add the offset, truncate, clamp to 0..65535, then test
  // the bounds. For example 997 * 0.1 = 99.7 becomes 99 and fails a minimum of 100, while 60000 +
  // 10000 is clamped to 65535 before it is compared with 100000.
  const std::vector<Case> cases = {
      {"plain", 1000, 0.5f, 0, 0, 65535, 500},
      {"offset", 1000, 0.5f, 20, 0, 65535, 520},
      {"lower bound inclusive", 1000, 0.5f, 0, 500, 600, 500},
      {"upper bound inclusive", 1000, 0.5f, 0, 400, 500, 500},
      {"below minimum", 1000, 0.5f, 0, 501, 600, 0},
      {"above maximum", 1000, 0.5f, 0, 0, 499, 0},
      {"truncated below minimum", 997, 0.1f, 0, 100, 200, 0},  // 99.7 -> 99
      {"truncated onto maximum", 201, 0.5f, 0, 0, 100, 100},   // 100.5 -> 100
      {"minimum above maximum", 1000, 0.5f, 0, 600, 400, 0},
      {"negative result", 100, 1.0f, -500, -1000, 1000, 0},
      {"zero stays zero", 0, 1.0f, 300, -1000, 1000, 0},
      {"saturates instead of wrapping", 60000, 1.0f, 10000, 0, 100000, 65535},
  };
  for (const auto& tc : cases) {
    cv::Mat depth(1, 1, CV_16UC1, cv::Scalar(tc.d));
    cv::Mat ratio(1, 1, CV_32FC1, cv::Scalar(tc.ratio));
    ASSERT_EQ(0, qv::DepthToZCpu(depth, ratio, tc.offset, tc.minimum, tc.maximum)) << tc.name;
    EXPECT_EQ(tc.expected, depth.at<uint16_t>(0, 0)) << tc.name;
  }
}

// Rays of an ideal pinhole camera; the factor is 1 / |(x, y, 1)|.
cv::Mat PinholeRatio(int w, int h, double fx, double fy, double cx, double cy) {
  cv::Mat ratio(h, w, CV_32FC1);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      // For the 64 x 48 camera used below, pixel (0, 0) has x = -31.5 / 50 = -0.63 and y = -23.5 /
      // 52 = -0.452, which gives a factor of about 0.790.
      const double x = (c - cx) / fx, y = (r - cy) / fy;
      ratio.at<float>(r, c) = static_cast<float>(1.0 / std::sqrt(x * x + y * y + 1.0));
    }
  return ratio;
}

TEST(HandleDepthToZCpu, WholeImageMatchesReferenceWithinOne) {
  const int w = 64, h = 48;
  cv::Mat ratio = PinholeRatio(w, h, 50.0, 52.0, 31.5, 23.5);
  cv::Mat depth(h, w, CV_16UC1);
  cv::RNG rng(3);
  // The upper limit of an integer fill is exclusive, so depths run from 0 to 7999. Some results
  // therefore fall below 200 and others above 6000, exercising both bounds.
  rng.fill(depth, cv::RNG::UNIFORM, 0, 8000);
  depth.at<uint16_t>(5, 5) = 0;
  cv::Mat before = depth.clone();
  ASSERT_EQ(0, qv::DepthToZCpu(depth, ratio, 15, 200, 6000));
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const double d = before.at<uint16_t>(r, c);
      double z = std::trunc(d * ratio.at<float>(r, c) + 15.0);
      if (d == 0 || z < 200 || z > 6000) z = 0;
      const int got = depth.at<uint16_t>(r, c);
      // Float rounding may move a value across an integer or a bound.
      if (std::abs(got - z) > 1) {
        EXPECT_TRUE((z == 0 && (got == 200 || got == 6000)) || (got == 0 && (z == 200 || z == 6000)))
            << r << "," << c << " got " << got << " want " << z;
      }
    }
  EXPECT_EQ(0, depth.at<uint16_t>(5, 5));
}

// Float images follow a different rule from 16-bit ones: values below 1 pass through unchanged,
// results keep their fraction, and the bounds apply to the untruncated value.
TEST(HandleDepthToZCpu, FloatDepthAndOtherTypes) {
  cv::Mat ratio(1, 5, CV_32FC1, cv::Scalar(0.5f));
  cv::Mat depth = (cv::Mat_<float>(1, 5) << 0.5f, -3.0f, 1000.0f, 201.0f, 5000.0f);
  ASSERT_EQ(0, qv::DepthToZCpu(depth, ratio, 0, 0, 100));
  EXPECT_FLOAT_EQ(0.5f, depth.at<float>(0, 0));  // below 1: left alone
  EXPECT_FLOAT_EQ(-3.0f, depth.at<float>(0, 1));
  EXPECT_FLOAT_EQ(0.0f, depth.at<float>(0, 2));  // 500 > 100
  EXPECT_FLOAT_EQ(0.0f, depth.at<float>(0, 3));  // 100.5 > 100: no truncation for float
  EXPECT_FLOAT_EQ(0.0f, depth.at<float>(0, 4));
  cv::Mat depth2 = (cv::Mat_<float>(1, 1) << 201.0f);
  cv::Mat ratio2(1, 1, CV_32FC1, cv::Scalar(0.5f));
  // The same 100.5 that a maximum of 100 rejected above is kept with its fraction once the maximum
  // is 101.
  ASSERT_EQ(0, qv::DepthToZCpu(depth2, ratio2, 0, 0, 101));
  EXPECT_FLOAT_EQ(100.5f, depth2.at<float>(0, 0));

  cv::Mat bytes(1, 5, CV_8UC1, cv::Scalar(9));
  EXPECT_EQ(-4, qv::DepthToZCpu(bytes, ratio, 0, 0, 100));
  EXPECT_EQ(9, bytes.at<uint8_t>(0, 0));
  // Two rows against a one-row ratio. The sizes must match exactly, since each pixel is multiplied
  // by the factor at its own position.
  cv::Mat wrong_size(2, 5, CV_16UC1, cv::Scalar(9));
  EXPECT_EQ(-4, qv::DepthToZCpu(wrong_size, ratio, 0, 0, 100));
}

TEST(HandleDepthToZCpu, NonContinuousImageIsAddressedByRows) {
  cv::Mat big(4, 6, CV_16UC1, cv::Scalar(1000));
  // The view covers rows 1 to 2 and columns 1 to 4, so its rows are 8 bytes long but 12 bytes
  // apart. Code that ran straight through memory would hit the border pixels.
  cv::Mat view = big(cv::Rect(1, 1, 4, 2));
  ASSERT_FALSE(view.isContinuous());
  cv::Mat ratio(2, 4, CV_32FC1, cv::Scalar(0.25f));
  ASSERT_EQ(0, qv::DepthToZCpu(view, ratio, 0, 0, 65535));
  // Exactly the 4 x 2 pixels of the view become 1000 * 0.25 = 250; the other 16 of the 24 keep
  // their value.
  EXPECT_EQ(cv::countNonZero(big == 250), 8);
  EXPECT_EQ(cv::countNonZero(big == 1000), 16);
}

TEST(HandleZToDepthCpu, RoundTripUpToTwoTruncations) {
  const int w = 32, h = 24;
  cv::Mat ratio = PinholeRatio(w, h, 30.0, 30.0, 15.5, 11.5);
  cv::Mat depth(h, w, CV_16UC1);
  cv::RNG rng(5);
  rng.fill(depth, cv::RNG::UNIFORM, 300, 7000);
  const cv::Mat original = depth.clone();
  ASSERT_EQ(0, qv::DepthToZCpu(depth, ratio, 0, 0, 65535));
  ASSERT_EQ(0, qv::ZToDepthCpu(depth, ratio));
  cv::Mat diff;
  cv::absdiff(depth, original, diff);
  double worst = 0;
  cv::minMaxLoc(diff, nullptr, &worst);
  // The smallest factor here, in the corners, is about 0.841. A loss below 1 in Z is thus below
  // 1.19 in distance, and the second truncation adds less than 1, so the whole-number difference
  // cannot exceed 2.
  EXPECT_LE(worst, 2.0);

  cv::Mat big = (cv::Mat_<uint16_t>(1, 2) << 60000, 0);
  cv::Mat half(1, 2, CV_32FC1, cv::Scalar(0.5f));
  // 60000 / 0.5 is 120000, which does not fit in 16 bits.
  ASSERT_EQ(0, qv::ZToDepthCpu(big, half));
  EXPECT_EQ(65535, big.at<uint16_t>(0, 0));  // saturated, not wrapped
  EXPECT_EQ(0, big.at<uint16_t>(0, 1));
}

// The row loops (universal intrinsics) against the plain per-pixel rule
// they replace, bit for bit: every 16-bit value, ratios from a lens and from
// the awkward corners (tiny, huge, negative, NaN, infinite, subnormal),
// offsets and bounds that saturate, widths that leave a tail.
uint16_t PlainDepthToZ(uint16_t d, float ratio, int offset, int minimum, int maximum) {
  // Zero is handled before the arithmetic; otherwise an offset of 300 would turn it into 300.
  if (d == 0) return 0;
  // The fused form rounds once. A separate multiply and add could differ in the last bit, and this
  // comparison is exact.
  const float z = std::fmaf(static_cast<float>(d), ratio, static_cast<float>(offset));
  // Writing the test as !(z > 0) sends NaN to 0 together with negatives. The upper limit is
  // checked before the cast because converting a float that is out of range for int is undefined.
  const int t = !(z > 0.0f) ? 0 : (z >= 65535.0f ? 65535 : static_cast<int>(z));
  // The bounds see the clamped integer: -400 has become 0 by now, so it passes a minimum of -1000.
  return (t < minimum || t > maximum) ? 0 : static_cast<uint16_t>(t);
}

float PlainDepthToZ(float v, float ratio, int offset, int minimum, int maximum) {
  // The negated comparison also catches NaN, so NaN, negatives and values below 1 are returned
  // with their bits unchanged.
  if (!(v >= 1.0f)) return v;
  const float z = std::fmaf(v, ratio, static_cast<float>(offset));
  // NaN fails both comparisons and is therefore returned rather than zeroed. The bounds are
  // compared as floats, so 2147483647 is rounded up to 2147483648.
  return (z < static_cast<float>(minimum) || z > static_cast<float>(maximum)) ? 0.0f : z;
}

// The draw in the test below uses 0 to 15 as indices, so its limit of 16 must follow the length of
// this table.
const float kSpecialRatios[] = {0.0f,     -0.0f, 1e-30f, 1e-7f, 0.1f, 0.5f,     0.99999994f, 1.0f,
                                1.00001f, 3.0f,  1e30f,  -0.5f, NAN,  INFINITY, -INFINITY,   1e-40f};
// Besides ordinary ranges, the sets hold offsets that push 16-bit results past either end, a range
// that admits only 0, and one with its minimum above its maximum.
const struct {
  int offset, minimum, maximum;
} kBounds[] = {{0, 0, 65535},           {15, 200, 6000}, {-500, -1000, 1000}, {70000, 0, 100000}, {1 << 30, 0, 65535},
               {-(1 << 30), -5, 65535}, {3, 0, 0},       {-7, 100, 50},       {-1, 0, 65535},     {1, 0, 2147483647}};

// Comparing bytes tells -0 from 0 and accepts a NaN that matches bit for bit; the == operator
// would do the opposite in both cases.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(HandleDepthToZCpu, RowLoopsMatchThePlainRuleBitForBit) {
  for (const int cols : {640, 67, 8, 7}) {
    // Width 640 gives 103 rows and 65920 pixels, width 7 gives 9372 rows and 65604 pixels; each
    // width must reach at least 65536.
    const int rows = 65600 / cols + 1;  // every 16-bit value at least once (7 is odd)
    cv::Mat depth(rows, cols, CV_16UC1), fdepth(rows, cols, CV_32FC1), ratio(rows, cols, CV_32FC1);
    cv::RNG rng(cols);
    for (int i = 0; i < rows * cols; ++i) {
      const int r = i / cols, c = i % cols;
      // Since 7 shares no factor with 65536, the first 65536 indices hit each 16-bit value once,
      // in scattered order, so neighbouring pixels differ widely.
      depth.at<uint16_t>(r, c) = static_cast<uint16_t>(i * 7 % 65536);
      const int kind = i % 5;
      // One pixel in five gets a special ratio, one in five a ratio between 0.6 and 2, and the
      // rest lie between 0.3 and 1.
      ratio.at<float>(r, c) = kind == 0 ? kSpecialRatios[rng.uniform(0, 16)]
                                        : static_cast<float>(rng.uniform(0.3, 1.0) * (kind == 1 ? 2 : 1));
      // float depths: whole and fractional millimetres, below 1, huge, NaN
      const float fspecial[] = {0.0f, 0.5f, 1.0f, -3.0f, NAN, 1e30f, 65535.5f, 3.4e38f};
      // Special depths recur every 7 pixels and special ratios every 5, so the two kinds meet on
      // every 35th pixel.
      fdepth.at<float>(r, c) = i % 7 == 0 ? fspecial[rng.uniform(0, 8)] : static_cast<float>(rng.uniform(0.0, 70000.0));
    }
    for (const auto& b : kBounds) {
      // The conversion overwrites its input, so each set of bounds starts from fresh clones of the
      // same data.
      cv::Mat got = depth.clone(), fgot = fdepth.clone();
      ASSERT_EQ(0, qv::DepthToZCpu(got, ratio, b.offset, b.minimum, b.maximum));
      ASSERT_EQ(0, qv::DepthToZCpu(fgot, ratio, b.offset, b.minimum, b.maximum));
      int mismatches = 0;
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
          const float q = ratio.at<float>(r, c);
          const uint16_t want = PlainDepthToZ(depth.at<uint16_t>(r, c), q, b.offset, b.minimum, b.maximum);
          const float fwant = PlainDepthToZ(fdepth.at<float>(r, c), q, b.offset, b.minimum, b.maximum);
          const bool ok = got.at<uint16_t>(r, c) == want && SameBits(fgot.at<float>(r, c), fwant);
          // The counter advances only on a mismatch, and reporting stops after five for each set
          // of bounds to keep a broad failure readable.
          if (!ok && ++mismatches <= 5) {
            ADD_FAILURE() << cols << " cols, offset " << b.offset << " at " << r << "," << c << ": d "
                          << depth.at<uint16_t>(r, c) << " / " << fdepth.at<float>(r, c) << " ratio " << q << " got "
                          << got.at<uint16_t>(r, c) << " / " << fgot.at<float>(r, c) << " want " << want << " / "
                          << fwant;
          }
        }
    }
  }
  // a view inside a larger image: rows addressed by their own stride
  cv::Mat big(9, 40, CV_16UC1, cv::Scalar(1234));
  // A width of 33 also leaves a tail, and the rows are 80 bytes apart although only 66 belong to
  // the view.
  cv::Mat view = big(cv::Rect(3, 2, 33, 5));
  cv::Mat ratio(5, 33, CV_32FC1, cv::Scalar(0.7f));
  ASSERT_EQ(0, qv::DepthToZCpu(view, ratio, 1, 0, 65535));
  // 1234 * 0.7 + 1 is about 864.8, so each of the 165 view pixels must be 864, while the 195
  // around them stay 1234.
  EXPECT_EQ(cv::countNonZero(view == PlainDepthToZ(uint16_t{1234}, 0.7f, 1, 0, 65535)), 33 * 5);
  EXPECT_EQ(cv::countNonZero(big == 1234), 9 * 40 - 33 * 5);
}

// Where a separate multiply and add would round twice the result differs
// from the fused one; these pairs sit exactly on such a boundary.
TEST(HandleDepthToZCpu, RoundsOnceLikeFma) {
  int differing = 0;
  cv::RNG rng(11);
  cv::Mat fdepth(64, 64, CV_32FC1), ratio(64, 64, CV_32FC1);
  rng.fill(fdepth, cv::RNG::UNIFORM, 1.0, 16.0);  // products well below the sum
  rng.fill(ratio, cv::RNG::UNIFORM, 0.3, 1.0);
  cv::Mat got = fdepth.clone();
  // Results stay below 16 + 7 = 23 and the bounds are far wider, so nothing is zeroed and each
  // pixel tests the rounding alone.
  ASSERT_EQ(0, qv::DepthToZCpu(got, ratio, 7, -100000, 100000));
  for (int i = 0; i < 64 * 64; ++i) {
    const float v = fdepth.at<float>(i), q = ratio.at<float>(i);
    // volatile forces the product to be rounded to float and stored; without it the compiler could
    // fuse the two steps and remove the difference being measured.
    volatile float product = v * q;
    const float twice = product + 7.0f;
    const float once = std::fmaf(v, q, 7.0f);
    differing += !SameBits(twice, once);
    ASSERT_TRUE(SameBits(once, got.at<float>(i))) << i;
  }
  EXPECT_GT(differing, 0);  // the table does tell the two apart
}

}  // namespace
