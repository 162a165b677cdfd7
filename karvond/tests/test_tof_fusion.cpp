// Multi-frequency unwrapping against a brute-force search, frequency and HDR
// fusion of synthetic stacks, the CPU split of packed unified images and the
// whole chain to Z.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <opencv2/core.hpp>

#include "handle_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"
#include "tof_scene.h"

namespace {

// Wrap counts of the best agreement over the combined range (all
// combinations), as unwrapped distance of the first frequency.
double BruteForce2(double d1, double d2, double r1, double r2, double range) {
  // Strict comparison below keeps the first minimum, so a tie goes to the smallest wrap counts.
  // The result is the first frequency's distance plus whole periods, the same form that work2 is
  // expected to return.
  double best = std::numeric_limits<double>::max(), out = 0;
  for (int k1 = 0; k1 * r1 < range; ++k1)
    for (int k2 = 0; k2 * r2 < range; ++k2) {
      const double e = std::fabs((d1 + k1 * r1) - (d2 + k2 * r2));
      if (e < best) {
        best = e;
        out = d1 + k1 * r1;
      }
    }
  return out;
}

// Range after which both wrapped distances repeat together: the period of the greatest common
// divisor. For 100 and 80 that is 20, so 7500 mm, which is 5 x 1500 and also 4 x 1875.
double Combined(int f1, int f2) {
  const int g = std::gcd(f1, f2);
  return tofscene::Period(g);
}

}  // namespace

TEST(TofUnwrap, TwoFrequencyConstants) {
  qv::FreqFusion f;
  EXPECT_FALSE(f.init2(0, 80, 1500, 1875));
  ASSERT_TRUE(f.init2(100, 80, 1500, 1875));
  // Both frequencies divided by their common 20 give 5 and 4. The modulus is that 5, and the
  // inverse is 4 because 4 x 4 = 16 leaves 1 modulo 5.
  EXPECT_EQ(5, f.crt_modulus);
  EXPECT_EQ(4, f.crt_inverse);
  EXPECT_FALSE(f.low_second_freq);
  f.crt_modulus = 77;  // cached: same frequencies build nothing
  EXPECT_TRUE(f.init2(100, 80, 1500, 1875));
  EXPECT_EQ(77, f.crt_modulus);
  // Changed frequencies must rebuild and so drop the 77 planted above; a second frequency of 20
  // also switches to the period method.
  ASSERT_TRUE(f.init2(100, 20, 1500, 7500));
  EXPECT_TRUE(f.low_second_freq);
  ASSERT_TRUE(f.init2(100, 80, 1500, 1875));
  EXPECT_FALSE(f.low_second_freq);  // the period method ends with the low frequency
}

TEST(TofUnwrap, TwoFrequenciesEqualTheBruteForceSearch) {
  struct Case {
    int f1, f2;
    bool fix_period;
  };
  // The 100/20 pair runs twice, with and without fix_period, because only the run with it set may
  // answer 0 for a rejected pixel.
  const Case cases[] = {{100, 80, true}, {100, 20, true}, {96, 60, true}, {100, 20, false}};
  for (const Case& c : cases) {
    qv::FreqFusion f;
    f.fix_period = c.fix_period;
    const double r1 = tofscene::Period(c.f1), r2 = tofscene::Period(c.f2), range = Combined(c.f1, c.f2);
    ASSERT_TRUE(f.init2(c.f1, c.f2, static_cast<float>(r1), static_cast<float>(r2)));
    // Rejections are counted apart from wrong distances so that a failure says which of the two
    // happened. The sweep starts at 3 mm, so 0 is not a correct answer for a sample.
    int rejected = 0;
    // The sweep stays 3 mm inside both ends because 0 and the full range have the same phases, and
    // rounding to whole millimetres could carry a sample from one end to the other.
    for (double d = 3; d < range - 3; d += 7.0) {
      // Whole millimetres, as the 16-bit images hold them. This alone puts the result up to 0.5 mm
      // off d, hence the tolerance of 1.0 against d below.
      const float d1 = static_cast<float>(std::round(tofscene::Wrapped(d, c.f1)));
      const float d2 = static_cast<float>(std::round(tofscene::Wrapped(d, c.f2)));
      const float got = f.work2(d1, d2);
      if (got == 0.0f && c.fix_period && c.f2 <= 20) {
        ++rejected;
        continue;
      }
      // Both sides are d1 plus a whole number of first periods, so they differ by float rounding
      // or by at least one full period. The tight bound therefore tests the wrap count itself.
      EXPECT_NEAR(BruteForce2(d1, d2, r1, r2, range), got, 1e-2) << c.f1 << "/" << c.f2 << " d " << d;
      EXPECT_NEAR(d, got, 1.0) << c.f1 << "/" << c.f2;
    }
    EXPECT_EQ(0, rejected) << c.f1 << "/" << c.f2;
  }
  // The period method rejects the half-period band below 5000 mm only.
  qv::FreqFusion f;
  ASSERT_TRUE(f.init2(100, 20, 1500, 7500));
  // (850 - 100) / 1500 = 0.5 lies exactly between 0 and 1 wraps, so neither can be preferred and
  // the pixel becomes 0.
  EXPECT_EQ(0.0f, f.work2(100, 850));
  EXPECT_EQ(0.0f, f.work2(100, 100 + 750 + 3000));           // q = 2.5, d2 below 5000
  // With d2 = 5350 the half is no longer rejected: 4 wraps give 4 x 1500 + 100 = 6100.
  EXPECT_FLOAT_EQ(6100.0f, f.work2(100, 100 + 750 + 4500));  // q = 3.5 -> 4, halves away from zero
}

TEST(TofUnwrap, ThreeFrequencyTable) {
  qv::FreqFusion f;
  EXPECT_FALSE(f.init3(100, 80, 40, 1500, 1875, 3750));
  EXPECT_FALSE(f.init3(100, 80, 40, 1500, 1875, 3750));  // fails every time
  // A fresh object keeps whatever the refused builds left behind out of the table test.
  f = qv::FreqFusion();
  const int f1 = 100, f2 = 80, f3 = 60;
  const double r[3] = {tofscene::Period(f1), tofscene::Period(f2), tofscene::Period(f3)};
  ASSERT_TRUE(f.init3(f1, f2, f3, r[0], r[1], r[2]));
  size_t entries = 0;
  for (const auto& e : f.segment_map) entries += e.second.size();
  // Within 7500 mm the wrap count changes at 4 inner points for 1500 mm, 3 for 1875 mm and 2 for
  // 2500 mm, with none shared. That makes 10 stretches with distinct wrap triples, one entry each.
  EXPECT_EQ(10u, entries);
  EXPECT_EQ(-1, f.distance_source);
  const double range = tofscene::Period(20);  // 7500 mm
  for (double d = 2; d < range - 2; d += 11.0) {
    float w[3];
    const int freqs[3] = {f1, f2, f3};
    for (int j = 0; j < 3; ++j) w[j] = static_cast<float>(std::round(tofscene::Wrapped(d, freqs[j])));
    // Brute force over all wrap-count triples.
    double best = 1e300, want = 0;
    for (int k1 = 0; k1 * r[0] < range; ++k1)
      for (int k2 = 0; k2 * r[1] < range; ++k2)
        for (int k3 = 0; k3 * r[2] < range; ++k3) {
          const double u1 = w[0] + k1 * r[0], u2 = w[1] + k2 * r[1], u3 = w[2] + k3 * r[2];
          const double e = std::fabs(u1 - u2) + std::fabs(u2 - u3) + std::fabs(u1 - u3);
          if (e < best) {
            best = e;
            // Unlike work2, the three-frequency result is the mean of all three unwrapped
            // distances, so the reference has to average too rather than return the first one.
            want = (u1 + u2 + u3) / 3.0;
          }
        }
    EXPECT_NEAR(want, f.work3(w[0], w[1], w[2]), 0.01) << d;
  }
  EXPECT_EQ(0.0f, f.work3(1500, 10, 10));  // p1 = 1: outside [0, 1)
  EXPECT_EQ(0.0f, f.work3(-1, 10, 10));
}

namespace {

// A handle whose current images are a stack of wrapped distances of `freqs`.
void* StackHandle(int format, const std::vector<int>& freqs, const tofscene::Scene& s, cv::Mat& depth, cv::Mat& amp) {
  const int W = s.width, H = s.height, F = static_cast<int>(freqs.size());
  // The handle works on these buffers without copying, as the pass-through test shows by comparing
  // data pointers. The caller must keep both images alive while it uses the handle.
  depth.create(F * H, W, CV_16UC1);
  amp.create(F * H, W, CV_16UC1);
  for (int f = 0; f < F; ++f)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        depth.at<uint16_t>(f * H + y, x) =
            static_cast<uint16_t>(std::lround(tofscene::Wrapped(s.distance.at<double>(y, x), freqs[f])));
        // The value names its origin: the hundreds give the sub-frame and the rest the column.
        // Pixel (0, 0) thus reads 100 from the first sub-frame and 200 from the second, which the
        // tests use to see which rows were kept.
        amp.at<uint16_t>(f * H + y, x) = static_cast<uint16_t>(100 * (f + 1) + x);
      }
  void* h = nullptr;
  // Frequencies the stack does not have are passed as 0. The 0 and 4000 after the size are the
  // amplitude limits, and the 1 is the sensor.
  if (InitTofCalculationParam(&h, format, freqs[0], F > 1 ? freqs[1] : 0, F > 2 ? freqs[2] : 0, W, H, 0, 4000, 1, 4) !=
      0)
    return nullptr;
  if (SetSrcImage(h, htest::Rec(depth), htest::Rec(amp), OvMat()) != 0) return nullptr;
  return h;
}

}  // namespace

TEST(TofFrequencyFusion, SyntheticStacksGiveTheTruth) {
  struct Case {
    int format;
    std::vector<int> freqs;
    bool lut;
  };
  const Case cases[] = {
      {1, {100, 80}, false}, {1, {96, 60}, false}, {4, {100, 80, 60}, true}, {4, {100, 80, 20}, false}};
  for (const Case& c : cases) {
    const tofscene::Scene s = tofscene::MakeScene(40, 12, 5200.0);
    cv::Mat depth, amp;
    void* h = StackHandle(c.format, c.freqs, s, depth, amp);
    ASSERT_NE(nullptr, h);
    // Chooses between the three-frequency table and the direct path. It has to be set before the
    // fusion call, since the table is built inside that call.
    htest::P(h)->tof_calc_param->fusion.use_three_freqs = c.lut;
    ASSERT_EQ(0, ApplyFrequencyFusion(h));
    const cv::Mat& out = htest::P(h)->cur_depth;
    ASSERT_EQ(12, out.rows);
    ASSERT_EQ(40, out.cols);
    EXPECT_EQ(1, htest::P(h)->process_mark.depth_freq_fusion);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 40; ++x) {
        const double truth = s.distance.at<double>(y, x);
        // The direct three-frequency path unwraps the first two frequencies.
        if (c.freqs.size() == 3 && !c.lut && truth >= Combined(c.freqs[0], c.freqs[1])) continue;
        EXPECT_NEAR(truth, out.at<uint16_t>(y, x), 1.0) << c.format << " " << x << "," << y;
      }
    EXPECT_EQ(100, htest::P(h)->cur_ampt.at<uint16_t>(0, 0));  // first amplitude sub-frame
    ReleaseHandle(&h);
  }
}

TEST(TofFrequencyFusion, RulesAAndBAgainstAScalarReference) {
  struct Case {
    float f2, r2;
    int width;
  };
  // Remainder theorem and the period method, vector steps and scalar tails.
  const Case cases[] = {{80, 1875, 13}, {80, 1875, 64}, {20, 7500, 29}, {20, 7500, 48}};
  for (const Case& c : cases) {
    qv::FreqFusion f;
    const float r1 = 1500, r2 = c.r2;
    ASSERT_TRUE(f.init2(100, c.f2, r1, r2));
    cv::Mat src(2 * 5, c.width, CV_16UC1);
    cv::RNG rng(c.width);
    // The ranges run up to 99 past each period, so the random pixels also reach the invalid
    // branches of both rules, not just the planted ones.
    rng.fill(src.rowRange(0, 5), cv::RNG::UNIFORM, 0, 1600);
    rng.fill(src.rowRange(5, 10), cv::RNG::UNIFORM, 0, static_cast<int>(r2) + 100);
    src.at<uint16_t>(0, 0) = 32767;
    src.at<uint16_t>(5, 1) = 32767;
    src.at<uint16_t>(0, 2) = 1500;  // exactly the period: valid under B, invalid under A
    src.at<uint16_t>(5, 2) = 100;
    src.at<uint16_t>(1, 3) = 100;  // half a period apart (period method: rejected below 5000)
    src.at<uint16_t>(6, 3) = 850;
    cv::Mat a(5, c.width, CV_16UC1), b(5, c.width, CV_16UC1);
    qv::FuseTwoRuleA(f, src, a, r1, r2);
    qv::FuseTwoRuleB(f, src, b, r1, r2);
    // Mirrors StoreDistance: the fraction is cut off, and anything outside 16 bits becomes 0.
    auto store = [](float v) { return (v < 0 || v >= 65536) ? 0 : static_cast<int>(v); };
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < c.width; ++x) {
        const float d1 = src.at<uint16_t>(y, x), d2 = src.at<uint16_t>(y + 5, x);
        int want_a;
        // Rule A needs each distance strictly below its period. When only one qualifies, that one
        // is stored as it is, without unwrapping; when neither does, the pixel is 0.
        if (d1 < r1 && d2 < r2)
          want_a = store(f.work2(d1, d2));
        else if (d1 < r1)
          want_a = static_cast<int>(d1);
        else if (d2 < r2)
          want_a = static_cast<int>(d2);
        else
          want_a = 0;
        // Rule B has no fallback: one distance above its period voids the pixel. Equality still
        // passes, which is the difference planted in column 2.
        const int want_b = (d1 > r1 || d2 > r2) ? 0 : store(f.work2(d1, d2));
        ASSERT_EQ(want_a, a.at<uint16_t>(y, x)) << c.f2 << " " << y << "," << x;
        ASSERT_EQ(want_b, b.at<uint16_t>(y, x)) << c.f2 << " " << y << "," << x;
      }
    EXPECT_EQ(100, a.at<uint16_t>(0, 2));
    // Rule B unwraps the pair 1500 and 100. For 80 MHz, (100 - 1500) / 375 rounds to -4, which
    // maps to 4 wraps, so the value is 4 x 1500 + 1500 = 7500 instead of the plain 100.
    EXPECT_NE(100, b.at<uint16_t>(0, 2));
    EXPECT_EQ(0, b.at<uint16_t>(0, 0));
    // Rule A falls back to the second distance here. This needs the random value at (5, 0) to lie
    // below r2, so a new seed or width can break the check without any fault in the rule.
    EXPECT_EQ(src.at<uint16_t>(5, 0), a.at<uint16_t>(0, 0));
    if (c.f2 == 20) {
      EXPECT_EQ(0, b.at<uint16_t>(1, 3));
    }
  }
  // Out-of-range unwrapped values are invalid, never their low 16 bits.
  EXPECT_EQ(0, qv::StoreDistance(70000.0f));
  EXPECT_EQ(0, qv::StoreDistance(-3.0f));
  // The limit is checked on the float and the fraction is cut afterwards, so a value just under
  // 65536 is still stored.
  EXPECT_EQ(65535, qv::StoreDistance(65535.9f));
}

namespace {

// The two-frequency remainder rule on one pixel with its rounding done in
// double (exact for a float argument): halves away from zero.
int CrtReference(const qv::FreqFusion& f, float d1, float d2) {
  // This stays in float on purpose: the reference has to start from the same slightly inexact
  // quotient as the code under test, and only the rounding after it is done more precisely.
  const float x = f.crt_scale2 * d2 - f.crt_scale1 * d1;
  // In float, 0.49999997 + 0.5 would itself round up to 1.0 and floor would then give 1. In double
  // the sum stays below 1 and gives 0.
  const double m = std::floor(std::fabs(static_cast<double>(x)) + 0.5);
  const int32_t r = static_cast<int32_t>(x < 0 ? -m : m);
  // The product is formed unsigned because signed overflow is undefined. Cast back, it can be
  // negative, and % keeps the sign: -4 x 4 = -16 leaves -1 modulo 5.
  int32_t k = static_cast<int32_t>(static_cast<uint32_t>(r) * static_cast<uint32_t>(f.crt_inverse)) % f.crt_modulus;
  // Moves the remainder into 0 to modulus - 1, so -1 becomes 4 and k is a usable count of first
  // periods.
  if (k < 0) k += f.crt_modulus;
  const float v = static_cast<float>(k) * f.period1 + d1;
  return (v >= 0.0f && v < 65536.0f) ? static_cast<int>(v) : 0;
}

}  // namespace

TEST(TofFrequencyFusion, HalfwayWrapCountsRoundTheSameInEveryColumn) {
  // A wrap count a hair below one half (the largest float below 0.5) is 0:
  // columns 0-7 take the vector steps, column 8 the scalar tail.
  struct Case {
    float f1, f2, r1, r2;
    uint16_t d1, d2, want;
  };
  // Each row puts the quotient at one half on paper. For 60/40 the common step is 1250 mm and (627
  // - 2) / 1250 = 0.5; the float result falls just short, so no wrap is added and d1 itself is
  // expected.
  const Case cases[] = {
      {100, 50, 1500, 3000, 3, 753, 3},  // 0.49999997 x 1500 would give 1503
      {60, 40, 2500, 3750, 2, 627, 2},
      {100, 40, 1500, 3750, 4, 379, 4},
      {100, 20, 10924.001f, 7500, 100, 5562, 100},  // period method: q = 5462 / 10924.001
  };
  for (const Case& c : cases) {
    qv::FreqFusion f;
    ASSERT_TRUE(f.init2(c.f1, c.f2, c.r1, c.r2));
    // All nine columns hold the same pair, so a difference between columns can only come from the
    // vector and scalar paths rounding differently.
    cv::Mat src(2, 9, CV_16UC1), a(1, 9, CV_16UC1), b(1, 9, CV_16UC1);
    src.row(0).setTo(c.d1);
    src.row(1).setTo(c.d2);
    qv::FuseTwoRuleA(f, src, a, c.r1, c.r2);
    qv::FuseTwoRuleB(f, src, b, c.r1, c.r2);
    for (int x = 0; x < 9; ++x) {
      EXPECT_EQ(c.want, a.at<uint16_t>(0, x)) << c.f1 << "/" << c.f2 << " column " << x;
      EXPECT_EQ(c.want, b.at<uint16_t>(0, x)) << c.f1 << "/" << c.f2 << " column " << x;
    }
  }
  // Every input pair of three frequency sets (several hundred such ties
  // each), nearly all of them in vector columns.
  const float sets[][2] = {{100, 50}, {60, 40}, {100, 40}};
  for (const auto& fs : sets) {
    qv::FreqFusion f;
    const float r1 = static_cast<float>(tofscene::Period(static_cast<int>(fs[0])));
    const float r2 = static_cast<float>(tofscene::Period(static_cast<int>(fs[1])));
    ASSERT_TRUE(f.init2(fs[0], fs[1], r1, r2));
    // The extra row and column bring in distances equal to the period, which rule B accepts. The
    // row index is d1 and the column index d2, so the image lists every whole-millimetre pair.
    const int H = static_cast<int>(r1) + 1, W = static_cast<int>(r2) + 1;
    cv::Mat src(2 * H, W, CV_16UC1), out(H, W, CV_16UC1);
    for (int y = 0; y < H; ++y) {
      src.row(y).setTo(y);
      for (int x = 0; x < W; ++x) src.at<uint16_t>(H + y, x) = static_cast<uint16_t>(x);
    }
    qv::FuseTwoRuleB(f, src, out, r1, r2);
    // Every mismatch is counted but only the first three are printed, because one rounding error
    // could otherwise flood the log from millions of pairs.
    int wrong = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (out.at<uint16_t>(y, x) != CrtReference(f, static_cast<float>(y), static_cast<float>(x)) && ++wrong <= 3)
          ADD_FAILURE() << fs[0] << "/" << fs[1] << " d1 " << y << " d2 " << x << ": " << out.at<uint16_t>(y, x);
    EXPECT_EQ(0, wrong) << fs[0] << "/" << fs[1];
  }
}

TEST(TofFrequencyFusion, SizesFormatSevenAndPassThrough) {
  htest::CaptureLog();
  const tofscene::Scene s = tofscene::MakeScene(16, 4);
  cv::Mat depth, amp;
  // One sub-frame: nothing done.
  void* h = StackHandle(0, {100}, s, depth, amp);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0, ApplyFrequencyFusion(h));
  // The same data pointer means the frame was left in place, not copied, and the mark stays 0
  // since nothing was fused.
  EXPECT_EQ(depth.data, htest::P(h)->cur_depth.data);
  EXPECT_EQ(0, htest::P(h)->process_mark.depth_freq_fusion);
  ReleaseHandle(&h);
  // Second frequency equal to the first: the first sub-frame, amplitude cut, mark set.
  h = StackHandle(1, {100, 100}, s, depth, amp);
  ASSERT_EQ(0, ApplyFrequencyFusion(h));
  EXPECT_EQ(0, cv::norm(htest::P(h)->cur_depth, depth.rowRange(0, 4), cv::NORM_INF));
  EXPECT_EQ(4, htest::P(h)->cur_ampt.rows);
  EXPECT_EQ(1, htest::P(h)->process_mark.depth_freq_fusion);
  ReleaseHandle(&h);
  // Format 7 without a GPU: rule A, amplitude rows [H, 2H).
  h = StackHandle(7, {100, 80}, s, depth, amp);
  ASSERT_EQ(0, ApplyFrequencyFusion(h));
  // 200 is the first pixel of the second sub-frame, so this format keeps other amplitude rows than
  // format 1, which keeps 100.
  EXPECT_EQ(200, htest::P(h)->cur_ampt.at<uint16_t>(0, 0));
  EXPECT_NEAR(s.distance.at<double>(1, 1), htest::P(h)->cur_depth.at<uint16_t>(1, 1), 1.0);
  ReleaseHandle(&h);
  // Wrong widths and row counts.
  h = StackHandle(1, {100, 80}, s, depth, amp);
  // The image is 16 wide, so a sub-frame width of 8 is a size error with its own code, separate
  // from the row count mismatch below.
  htest::P(h)->tof_calc_param->subframe_width = 8;
  EXPECT_EQ(-11, ApplyFrequencyFusion(h));
  EXPECT_EQ(1, htest::Count("subframe_width: 8 subframe_height: 4 image size: [16 x 8]", 2));
  htest::P(h)->tof_calc_param->subframe_width = 16;
  // The image has 8 rows, while two sub-frames of 3 would need 6, so the frequencies and the image
  // no longer match.
  htest::P(h)->tof_calc_param->subframe_height = 3;
  EXPECT_EQ(-1, ApplyFrequencyFusion(h));
  EXPECT_EQ(1, htest::Count("not found matched freq and image size", 2));
  htest::P(h)->tof_calc_param.reset();
  EXPECT_EQ(-3, ApplyFrequencyFusion(h));
  EXPECT_EQ(-3, ApplyFrequencyFusion(nullptr));
  ReleaseHandle(&h);
  // Three-frequency stack with the third frequency off: the first sub-frame.
  cv::Mat d3, a3;
  h = StackHandle(4, {100, 80, 60}, s, d3, a3);
  htest::P(h)->tof_calc_param->freq3 = 0;
  htest::ClearLog();
  ASSERT_EQ(0, ApplyFrequencyFusion(h));
  EXPECT_EQ(1, htest::Count("freq not correct 80 0", 0));
  EXPECT_EQ(0, cv::norm(htest::P(h)->cur_depth, d3.rowRange(0, 4), cv::NORM_INF));
  // Refused table build.
  SetSrcImage(h, htest::Rec(d3), htest::Rec(a3), OvMat());
  // The stack is loaded again because the fusion before replaced the current depth with a single
  // sub-frame. 100/80/40 is a set that init3 refuses, and the refusal has to surface as an error
  // code.
  htest::P(h)->tof_calc_param->freq3 = 40;
  htest::P(h)->tof_calc_param->fusion.use_three_freqs = true;
  EXPECT_EQ(-4, ApplyFrequencyFusion(h));
  EXPECT_EQ(1, htest::Count("init threefreqfustion lut failed!", 2));
  ReleaseHandle(&h);
}

TEST(TofHdrFusion, RulesAndShapes) {
  htest::CaptureLog();
  const int W = 24, H = 3;
  // Layout of the HDR image: the two exposures lie side by side, W columns each, and the two
  // frequencies are stacked, H rows each.
  cv::Mat depth(2 * H, 2 * W, CV_16UC1), amp(2 * H, 2 * W, CV_16UC1);
  cv::RNG rng(9);
  rng.fill(depth, cv::RNG::UNIFORM, 0, 3000);
  rng.fill(amp, cv::RNG::UNIFORM, 0, 1000);
  depth.at<uint16_t>(1, 5) = 32767;
  depth.at<uint16_t>(1, W + 5) = 1234;
  // Values above 32767 count as invalid just like 32767 itself, so the second exposure has to win
  // here too under the sensor 2 rule.
  depth.at<uint16_t>(2, 6) = 40000;
  // 40000 + 30000 = 70000 does not fit in 16 bits; the summed amplitude must stop at 65535 rather
  // than wrap to 4464.
  amp.at<uint16_t>(0, 0) = 40000;
  amp.at<uint16_t>(0, W) = 30000;
  for (int sensor : {2, 7}) {
    void* h = nullptr;
    ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, W, H, 0, 4000, sensor, 4));
    ASSERT_EQ(0, SetSrcImage(h, htest::Rec(depth), htest::Rec(amp), OvMat()));
    const float ratio = 4.0f;
    ASSERT_EQ(0, ApplyHdrFusion(h, 0, ratio));
    const cv::Mat& d = htest::P(h)->cur_depth;
    const cv::Mat& a = htest::P(h)->cur_ampt;
    ASSERT_EQ(W, d.cols);
    ASSERT_EQ(2 * H, d.rows);
    EXPECT_EQ(1, htest::P(h)->process_mark.depth_hdr_fusion);
    for (int i = 0; i < 2 * H; ++i)
      for (int j = 0; j < W; ++j) {
        const uint16_t d1 = depth.at<uint16_t>(i, j), d2 = depth.at<uint16_t>(i, W + j);
        const uint16_t a1 = amp.at<uint16_t>(i, j), a2 = amp.at<uint16_t>(i, W + j);
        uint16_t want;
        // For sensor 7 the test a2 > 100 comes first, which also keeps the division away from a
        // zero amplitude.
        if (sensor == 7)
          want = (a2 > 100 && std::fabs(static_cast<float>(a1) / a2 - ratio) > 0.5f) ? d2 : d1;
        else
          want = d1 >= 32767 ? d2 : d1;
        EXPECT_EQ(want, d.at<uint16_t>(i, j)) << sensor << " " << i << "," << j;
        // Only the first H amplitude rows receive the sum of both exposures; the rows of the
        // second frequency are expected to be 0.
        if (i < H) {
          EXPECT_EQ(std::min(65535, a1 + a2), a.at<uint16_t>(i, j)) << sensor << " " << i << "," << j;
        } else
          EXPECT_EQ(0, a.at<uint16_t>(i, j));
      }
    if (sensor == 2) {
      EXPECT_EQ(1234, d.at<uint16_t>(1, 5));
      EXPECT_EQ(depth.at<uint16_t>(2, W + 6), d.at<uint16_t>(2, 6));
    }
    EXPECT_EQ(65535, a.at<uint16_t>(0, 0));  // saturating under both rules
    // A frame without a second exposure passes through.
    cv::Mat single = depth.colRange(0, W).clone();
    ASSERT_EQ(0, SetSrcImage(h, htest::Rec(single), OvMat(), OvMat()));
    htest::ClearLog();
    EXPECT_EQ(0, ApplyHdrFusion(h, 0, ratio));
    EXPECT_EQ(1, htest::Count("Not HDR mode", -1));
    EXPECT_EQ(single.data, htest::P(h)->cur_depth.data);
    // 2W + 4 columns are neither one exposure nor two, so the call fails and the current depth
    // must still be the caller's buffer.
    cv::Mat wide(2 * H, 2 * W + 4, CV_16UC1, cv::Scalar(1));
    ASSERT_EQ(0, SetSrcImage(h, htest::Rec(wide), OvMat(), OvMat()));
    EXPECT_EQ(-11, ApplyHdrFusion(h, 0, ratio));
    EXPECT_EQ(wide.data, htest::P(h)->cur_depth.data);
    ReleaseHandle(&h);
  }
  // Rule A without amplitude uses rule B.
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, W, H, 0, 4000, 7, 4));
  ASSERT_EQ(0, SetSrcImage(h, htest::Rec(depth), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyHdrFusion(h, 0, 4.0f));
  EXPECT_EQ(1234, htest::P(h)->cur_depth.at<uint16_t>(1, 5));
  EXPECT_EQ(-3, ApplyHdrFusion(nullptr, 0, 1.0f));
  ReleaseHandle(&h);
}

// Sensor 7: the second exposure's depth only where its amplitude is above
// 100 and the amplitudes miss the exposure ratio by more than 0.5.
TEST(TofHdrFusion, SensorSevenTakesTheSecondDepthOnlyAboveOneHundred) {
  // The limits are probed from both sides: 900 / 200 = 4.5 misses the ratio 4 by exactly 0.5 and
  // keeps the first depth, while 902 / 200 = 4.51 takes the second. An a2 of 100 is still too
  // weak, 101 is enough.
  const struct {
    uint16_t a1, a2;
    bool second;
  } cases[] = {
      {800, 200, false},  {400, 200, true},   {900, 200, false},  {902, 200, true},
      {1000, 99, false},  {1000, 100, false}, {1000, 101, true},  {0, 101, true},
  };
  // One column per case, so adding a case widens the image by itself.
  const int W = sizeof(cases) / sizeof(cases[0]), H = 1;
  cv::Mat depth(2 * H, 2 * W, CV_16UC1), amp(2 * H, 2 * W, CV_16UC1);
  for (int i = 0; i < 2 * H; ++i)
    for (int j = 0; j < W; ++j) {
      // The thousands tell the exposure and the rest the column, so a wrong pick and a shifted
      // pixel look different.
      depth.at<uint16_t>(i, j) = static_cast<uint16_t>(1000 + j);
      depth.at<uint16_t>(i, W + j) = static_cast<uint16_t>(2000 + j);
      amp.at<uint16_t>(i, j) = cases[j].a1;
      amp.at<uint16_t>(i, W + j) = cases[j].a2;
    }
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, W, H, 0, 4000, 7, 4));
  ASSERT_EQ(0, SetSrcImage(h, htest::Rec(depth), htest::Rec(amp), OvMat()));
  ASSERT_EQ(0, ApplyHdrFusion(h, 0, 4.0f));
  const cv::Mat& d = htest::P(h)->cur_depth;
  ASSERT_EQ(cv::Size(W, 2 * H), d.size());
  for (int i = 0; i < 2 * H; ++i)
    for (int j = 0; j < W; ++j)
      EXPECT_EQ(cases[j].second ? 2000 + j : 1000 + j, d.at<uint16_t>(i, j))
          << "a1 " << cases[j].a1 << " a2 " << cases[j].a2 << " row " << i;
  ReleaseHandle(&h);
}

TEST(TofHdrFusion, FormatSevenSumsTheAmplitudeHalves) {
  const int W = 8, H = 2;
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 7, 100, 80, 0, W, H, 0, 4000, 1, 4));
  cv::Mat depth(2 * H, W, CV_16UC1, cv::Scalar(500));
  cv::Mat amp(2 * H, W, CV_16UC1);
  for (int i = 0; i < amp.rows * W; ++i) amp.at<uint16_t>(i / W, i % W) = static_cast<uint16_t>(i * 1000);
  // The fusion adds in place, inside the caller's amplitude buffer, so the expected sums need a
  // copy taken beforehand.
  cv::Mat orig = amp.clone();
  ASSERT_EQ(0, SetSrcImage(h, htest::Rec(depth), htest::Rec(amp), OvMat()));
  ASSERT_EQ(0, ApplyHdrFusion(h, 0, 1.0f));
  for (int i = 0; i < 2 * H; ++i)
    for (int j = 0; j < W; ++j) {
      // The top half receives its own value plus the one H rows below, for example 1000 + 17000 =
      // 18000 at (0, 1), while the bottom half keeps its values.
      const int want =
          i < H ? std::min(65535, orig.at<uint16_t>(i, j) + orig.at<uint16_t>(i + H, j)) : orig.at<uint16_t>(i, j);
      EXPECT_EQ(want, amp.at<uint16_t>(i, j)) << i << "," << j;
    }
  // Only amplitudes were summed, so the call succeeds without marking the depth as fused.
  EXPECT_EQ(0, htest::P(h)->process_mark.depth_hdr_fusion);
  // Fewer than 2H amplitude rows: refused, nothing changed.
  cv::Mat short_amp(H + 1, W, CV_16UC1, cv::Scalar(3));
  ASSERT_EQ(0, SetSrcImage(h, htest::Rec(depth), htest::Rec(short_amp), OvMat()));
  EXPECT_EQ(-11, ApplyHdrFusion(h, 0, 1.0f));
  EXPECT_EQ(3, short_amp.at<uint16_t>(0, 0));
  ReleaseHandle(&h);
}

TEST(TofHdrFusion, NeverWritesIntoABufferItDoesNotOwn) {
  const int W = 8, H = 2;
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, W, H, 0, 4000, 2, 4));
  // A single-exposure frame of the fused size: hdr_depth shares the caller's buffer.
  cv::Mat callers(2 * H, W, CV_16UC1, cv::Scalar(77));
  ASSERT_EQ(0, SetSrcImage(h, htest::Rec(callers), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyHdrFusion(h, 0, 1.0f));
  cv::Mat hdr(2 * H, 2 * W, CV_16UC1, cv::Scalar(5));
  // The fused result of this frame has the same W x 2H size as the buffer shared before. Reusing
  // that buffer on size alone would overwrite the caller's 77s with 5s.
  ASSERT_EQ(0, SetSrcImage(h, htest::Rec(hdr), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyHdrFusion(h, 0, 1.0f));
  EXPECT_EQ(5, htest::P(h)->cur_depth.at<uint16_t>(0, 0));
  EXPECT_EQ(77, callers.at<uint16_t>(0, 0));
  ReleaseHandle(&h);
}

TEST(TofSplit, CpuSplitEqualsOpenCvSplitAndScaledConversion) {
  htest::CaptureLog();
  struct Case {
    int format, flag, channels;
    std::vector<int> freqs;
    int hdr;
  };
  const Case cases[] = {
      {3, 1, 2, {100, 40}, 2}, {6, 1, 2, {100, 80, 60}, 2}, {0, 0, 2, {100}, 1}, {1, 1, 1, {100, 40}, 1}};
  for (const Case& c : cases) {
    const tofscene::Scene s = tofscene::MakeScene(20, 5);
    cv::Mat packed = tofscene::PackedUnified(s, c.freqs, c.hdr, c.channels);
    packed.at<uint16_t>(0, 0) = 32767;
    if (c.freqs.size() > 1 && c.channels == 2) packed.at<uint16_t>(5, 0) = 8192;  // freq2 block, 40 MHz: 1875 mm
    void* h = nullptr;
    ASSERT_EQ(0, InitTofCalculationParam(&h, c.format, c.freqs[0], c.freqs.size() > 1 ? c.freqs[1] : 0,
                                         c.freqs.size() > 2 ? c.freqs[2] : 0, 20, 5, 0, 4000, 1, 4));
    // Set beforehand so that the 0 expected at the end proves that the split clears the marks of
    // the previous frame.
    htest::P(h)->process_mark.depth_to_z = 1;
    OvMat rec = htest::Rec(packed);
    ASSERT_EQ(0, SplitUnifiedIamge(h, &rec, c.flag));
    qv::TofCalculationParam& p = *htest::P(h)->tof_calc_param;
    cv::Mat want_depth, want_amp;
    tofscene::SplitReference(packed, c.freqs, 5, c.flag != 0, want_depth, want_amp);
    EXPECT_EQ(0, cv::norm(want_depth, p.unified_depth, cv::NORM_INF)) << c.format;
    // A one-channel image carries no amplitude, so there is only a depth to compare.
    if (c.channels == 2) {
      EXPECT_EQ(0, cv::norm(want_amp, p.unified_amp, cv::NORM_INF)) << c.format;
    }
    // Only this case has 40 MHz as its second frequency in a two-channel image. The planted 8192
    // becomes 1875, half of the 3750 mm period.
    if (c.format == 3) {
      EXPECT_EQ(1875, p.unified_depth.at<uint16_t>(5, 0));
    }
    EXPECT_EQ(32767, p.unified_depth.at<uint16_t>(0, 0));  // 0 is a valid distance
    EXPECT_EQ(p.unified_depth.data, htest::P(h)->cur_depth.data);
    EXPECT_EQ(0, htest::P(h)->process_mark.depth_to_z);  // a new frame
    ReleaseHandle(&h);
  }
}

TEST(TofSplit, RefusesWhatItCannotSplit) {
  htest::CaptureLog();
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, 320, 240, 0, 4000, 1, 4));
  // Format 3 holds two exposures side by side and two frequencies stacked, so 320 x 240 needs 640
  // columns and 480 rows; here only the width is wrong.
  cv::Mat narrow(480, 320, CV_16UC2, cv::Scalar(1, 1));
  OvMat rec = htest::Rec(narrow);
  EXPECT_EQ(-4, SplitUnifiedIamge(h, &rec, 1));
  EXPECT_EQ(1, htest::Count("input illegal ", 2));
  cv::Mat ok(480, 640, CV_16UC2, cv::Scalar(1, 1));
  rec = htest::Rec(ok);
  EXPECT_EQ(-4, SplitUnifiedIamge(h, &rec, 0));  // no scaling for a stacked frame
  cv::Mat one(480, 640, CV_16UC1, cv::Scalar(1));
  rec = htest::Rec(one);
  EXPECT_EQ(-4, SplitUnifiedIamge(h, &rec, 0));
  EXPECT_EQ(-4, SplitUnifiedIamge(h, nullptr, 1));
  htest::P(h)->tof_calc_param->input_data_format = 9;
  htest::ClearLog();
  // Back to the well-formed image, so that the unknown format is the only reason left for a
  // refusal.
  rec = htest::Rec(ok);
  EXPECT_EQ(-4, SplitUnifiedIamge(h, &rec, 1));
  EXPECT_EQ(1, htest::Count("unsupported format! 9", 2));
  htest::P(h)->tof_calc_param.reset();
  EXPECT_EQ(-3, SplitUnifiedIamge(h, &rec, 1));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! TofCalculationParam", 2));
  EXPECT_EQ(-3, SplitUnifiedIamge(nullptr, &rec, 1));
  ReleaseHandle(&h);
}

TEST(TofChain, RawFrameToZ) {
  // Raw 570 frame (two frequencies, two exposures) -> unified -> HDR ->
  // frequency fusion -> Z; a pinhole camera without distortion.
  const int W = 32, H = 16;
  const tofscene::Scene s = tofscene::MakeScene(W, H, 3900.0);
  tofscene::RawOptions o;
  o.freqs = {100, 80};
  o.hdr_count = 2;
  std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
  void* h = nullptr;
  // Focal length 40 with the principal point at the middle of the 32 x 16 pixel grid, so the rays
  // are symmetric and easy to compute by hand.
  double k[9] = {40, 0, 15.5, 0, 40, 7.5, 0, 0, 1};
  double dist[5] = {0, 0, 0, 0, 0};
  ASSERT_EQ(0, InitTofIntri(&h, k, dist, W, H));
  ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, W, H, 20, 3000, 1, 4));
  ASSERT_EQ(0, RawtoUnifiedData(h, raw.data(), static_cast<int>(raw.size() * 2), 200, 0, 2, 0, 0));
  OvMat ud, ua;
  ASSERT_EQ(0, GetUnifiedIamge(h, &ud, &ua));
  ASSERT_EQ(0, SetSrcImage(h, ud, ua, OvMat()));
  // HDR fusion has to come first: it halves the width from 2W to W, and frequency fusion refuses
  // an image whose width is not the sub-frame width.
  ASSERT_EQ(0, ApplyHdrFusion(h, 0, 4.0f));
  ASSERT_EQ(0, ApplyFrequencyFusion(h));
  ASSERT_EQ(0, ApplyDepthToZ(h, 0, 0, 65535));
  OvMat z;
  ASSERT_EQ(0, GetDstImage(h, &z, nullptr, nullptr));
  ASSERT_EQ(H, z.rows);
  ASSERT_EQ(W, z.cols);
  const cv::Mat zm = htest::View(z);
  int checked = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double d = s.distance.at<double>(y, x);
      const double rx = (x - 15.5) / 40.0, ry = (y - 7.5) / 40.0;
      // The sensor measures along the ray, and Z is its share along the optical axis. In the
      // corner (0, 0) the ray length is sqrt(1 + 0.3875^2 + 0.1875^2), about 1.089, so a distance
      // of 3000 gives a Z of about 2756.
      const double want = d / std::sqrt(1 + rx * rx + ry * ry);
      if (s.amplitude.at<double>(y, x) < 20) {
        EXPECT_EQ(0, zm.at<uint16_t>(y, x)) << x << "," << y;  // weak: invalid all the way
        continue;
      }
      EXPECT_NEAR(want, zm.at<uint16_t>(y, x), 2.0) << x << "," << y;
      ++checked;
    }
  // Weak pixels skip the distance check, so without this count a scene that was mostly weak would
  // pass while testing next to nothing.
  EXPECT_GT(checked, W * H / 2);
  ReleaseHandle(&h);
}
