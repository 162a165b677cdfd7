// The binning phase-shift kernels and the ST kernel on PoCL against scalar
// references of their steps, and the 570 pyramid parse on the device against
// the scene and the CPU pyramid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "gpu_test_common_util.h"
#include "handle_test_util.h"
#include "ov_thread_slot.h"
#include "ov_tof_calc.h"
#include "ov_tof_cl.h"
#include "ov_tof_process.h"
#include "tof_scene.h"

namespace {

// Clamps to the 16-bit range in place of wrapping, so 40000 becomes 32767, the same value that
// marks an invalid phase. The cast drops the fraction toward zero.
int Sat16(double v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : static_cast<int>(v)); }

// Unpacks a 12-bit two's complement sample after taking off the offset: 4095 becomes -1 and 2049
// becomes -2047. The value 2048 is left as it is, and Reference relies on that to recognise a
// saturated tap.
int16_t Decode(int16_t s, int dcs) {
  int16_t v = static_cast<int16_t>(s - dcs);
  if (v > 2048) v = static_cast<int16_t>(v - 4096);
  return v;
}

// Amplitude and phase of one tap set (single samples or sums), as the kernels
// compute them: float, narrowed toward zero with saturation.
void AmpPhase(const int t[4], int n, float ratio, int* a, int* p) {
  float q, i, s;
  if (n == 4) {
    q = static_cast<float>(t[3]) - static_cast<float>(t[1]);
    i = static_cast<float>(t[0]) - static_cast<float>(t[2]);
    s = std::sqrt(q * q + i * i) / 2.0f;
  } else {
    q = 1.732f * (static_cast<float>(t[2]) - static_cast<float>(t[1]));
    i = 2.0f * static_cast<float>(t[0]) - static_cast<float>(t[2]) - static_cast<float>(t[1]);
    s = std::sqrt(q * q + 0.5625f * i * i) / 2.0f;
  }
  // The angle is taken in units of pi and moved into 0 to 2, so ratio is half a period. For taps
  // 10, -10, -10, 10 both differences are 20: the amplitude is 14, and the phase is 0.25 x 750 =
  // 187 after truncation.
  float ph = std::atan2(q, i) / static_cast<float>(M_PI);
  if (ph < 0.0f) ph += 2.0f;
  *a = Sat16(std::trunc(s));
  *p = Sat16(std::trunc(ph * ratio));
  // With three taps, a phase that comes out as a full period is folded to 0, since both name the
  // same angle.
  if (n == 3 && *p == Sat16(std::trunc(2.0f * ratio))) *p = 0;
}

struct BinRef {
  // A phase of 32767 stands for no usable phase. The amplitude is kept even then, and it is the
  // pixel's own also where the phase was borrowed from a larger area.
  cv::Mat amp, phase;  // int32
};

// Scalar transcription of the kernel steps for one block of rows x cols.
BinRef Reference(const std::vector<cv::Mat>& taps, int n, int min_amp, int max_amp, int threshold, float ratio, int pyr,
                 int dcs) {
  // Works in blocks of 4 x 4, so rows and columns must be multiples of four and the taps equal in
  // size. Each block yields amplitude and phase at three levels: the single pixel, the 2 x 2
  // quadrant and the whole block. Depending on pyr, a pixel too weak on its own takes the phase of
  // a coarser level.
  const int rows = taps[0].rows, cols = taps[0].cols;
  BinRef out{cv::Mat(rows, cols, CV_32S), cv::Mat(rows, cols, CV_32S)};
  for (int by = 0; by < rows; by += 4)
    for (int bx = 0; bx < cols; bx += 4) {
      int v[4][4][4];  // [tap][r][c]
      for (int t = 0; t < n; ++t)
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c) v[t][r][c] = Decode(taps[t].at<int16_t>(by + r, bx + c), dcs);
      int la[2][2], lp[2][2], a2, p2;
      int all[4] = {0, 0, 0, 0};
      for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
          int s[4] = {0, 0, 0, 0};
          for (int t = 0; t < n; ++t) {
            // The cast after each addition reproduces 16-bit arithmetic. Four decoded samples
            // reach at most 8192 and fit.
            s[t] = static_cast<int16_t>(
                static_cast<int16_t>(static_cast<int16_t>(v[t][2 * qy][2 * qx] + v[t][2 * qy][2 * qx + 1]) +
                                     v[t][2 * qy + 1][2 * qx]) +
                v[t][2 * qy + 1][2 * qx + 1]);
          }
          AmpPhase(s, n, ratio, &la[qy][qx], &lp[qy][qx]);
        }
      // the kernel adds the quadrant sums as (q00 + q01) + (q10 + q11)
      for (int t = 0; t < n; ++t) {
        int q[2][2];
        for (int qy = 0; qy < 2; ++qy)
          for (int qx = 0; qx < 2; ++qx)
            q[qy][qx] = static_cast<int16_t>(
                static_cast<int16_t>(static_cast<int16_t>(v[t][2 * qy][2 * qx] + v[t][2 * qy][2 * qx + 1]) +
                                     v[t][2 * qy + 1][2 * qx]) +
                v[t][2 * qy + 1][2 * qx + 1]);
        // Here the width does matter: sixteen samples of 2048 add up to 32768, which wraps to
        // -32768 in 16 bits. Summing in int would differ from a 16-bit kernel on such a block.
        all[t] =
            static_cast<int16_t>(static_cast<int16_t>(q[0][0] + q[0][1]) + static_cast<int16_t>(q[1][0] + q[1][1]));
      }
      AmpPhase(all, n, ratio, &a2, &p2);
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          int t[4] = {0, 0, 0, 0};
          bool sat = false;
          for (int k = 0; k < n; ++k) {
            t[k] = v[k][r][c];
            sat = sat || t[k] == 2048;
          }
          int a, p;
          AmpPhase(t, n, ratio, &a, &p);
          // One saturated tap makes the computed amplitude meaningless, so 1024 replaces it as a
          // marker. This has to come before the next test, which invalidates the phase on that
          // value.
          if (sat) a = 1024;
          if (a == 1024 || a > max_amp) p = 32767;
          if (n == 4) {
            // Compares the sums of opposite taps, which share the same offset when the signal is
            // consistent. Taps 100, 20, -30, 10 give 70 and 30, a difference of 40, which a
            // threshold of 60 accepts.
            const int s13 = std::abs(static_cast<int16_t>(t[0] + t[2])),
                      s24 = std::abs(static_cast<int16_t>(t[1] + t[3]));
            if (static_cast<uint16_t>(std::abs(s13 - s24)) > static_cast<uint16_t>(threshold)) p = 32767;
          }
          int test = a;
          // Falls back from fine to coarse with the same minimum at each level. With a minimum of
          // 25, a pixel of amplitude 10 in a quadrant of 30 takes the quadrant's phase. If the
          // quadrant has just 12 and the block 48, level 2 takes the block's. The borrowed phase
          // replaces even one rejected above, but a saturated pixel does not borrow, as its 1024
          // is not weak.
          if (pyr > 0 && a < min_amp) p = lp[r / 2][c / 2], test = la[r / 2][c / 2];
          if (pyr > 1 && test < min_amp && a2 >= min_amp) p = p2, test = a2;
          if (test < min_amp) p = 32767;
          out.amp.at<int>(by + r, bx + c) = a;
          out.phase.at<int>(by + r, bx + c) = p;
        }
    }
  return out;
}

void StartCapture() {
  // Messages of earlier tests are dropped first, because the tests below count log entries.
  htest::ClearLog();
  htest::CaptureLog();
}

}  // namespace

TEST(TofGpuBinning, KernelsEqualAScalarTranscriptionOfTheirSteps) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  const int W = 32, H = 16;
  cv::RNG rng(3);
  for (int n : {4, 3})
    for (int pyr : {0, 1, 2}) {
      // Two exposures side by side: the second block starts at element W.
      std::vector<int16_t> frame(static_cast<size_t>(2) * n * W * H);
      for (auto& s : frame) {
        // About 2 % of the samples are saturated, 58 % are weak and the rest span the full 12
        // bits. The weak ones put many pixels below the minimum of 25 without leaving their
        // quadrants empty, which the fallback needs.
        const int u = rng.uniform(0, 100);
        s = static_cast<int16_t>(u < 2 ? 2048 : (u < 60 ? rng.uniform(-40, 41) : rng.uniform(0, 4096)));
      }
      cv::Mat amp = cv::Mat::zeros(H, 2 * W, CV_16SC1), phase = cv::Mat::zeros(H, 2 * W, CV_16SC1);
      qv::PhaseShift_CL_Binning k;
      const cv::Mat src(2 * n * H, W, CV_16SC1, frame.data());
      // This is 750, half of the 1500 period, matching the phase in units of pi that it
      // multiplies.
      const float ratio = static_cast<float>(1500.0 / 360.0 * 180.0);
      ASSERT_EQ(0, k.setSrcAndDst(src, &amp, &phase, W, H, n, {ratio, 0, 0}));
      std::vector<cv::Mat> taps[2];
      for (int e = 0; e < 2; ++e) {
        cv::Mat headers[4];
        for (int t = 0; t < n; ++t) {
          // The frame is ordered by exposure, then tap, then row. With four taps, tap 2 of
          // exposure 1 starts after (4 + 2) planes of 512 samples, at 3072. The headers point into
          // the same memory as src.
          headers[t] = cv::Mat(H, W, CV_16SC1, frame.data() + (static_cast<size_t>(e) * n + t) * W * H);
          taps[e].push_back(headers[t]);
        }
        // The limits 25, 900 and 60, the ratio, the level and the zero offset must match those
        // given to Reference below, or the two sides apply different rules.
        ASSERT_EQ(0, k.run(headers, e * W, n, 25, 900, 60, ratio, pyr, 0)) << n << " " << pyr;
      }
      k.finish();
      int borrowed = 0;
      for (int e = 0; e < 2; ++e) {
        const BinRef ref = Reference(taps[e], n, 25, 900, 60, ratio, pyr, 0);
        for (int y = 0; y < H; ++y)
          for (int x = 0; x < W; ++x) {
            const int ga = amp.at<int16_t>(y, e * W + x), gp = phase.at<int16_t>(y, e * W + x);
            const int ra = ref.amp.at<int>(y, x), rp = ref.phase.at<int>(y, x);
            ASSERT_LE(std::abs(ga - ra), 1) << n << " pyr " << pyr << " " << y << "," << x;
            // A valid phase on a pixel whose own amplitude is below the minimum can only have come
            // from a coarser level.
            if (ra < 25 && rp != 32767) ++borrowed;
            if (rp == 32767 || gp == 32767) {
              EXPECT_EQ(rp, gp) << n << " pyr " << pyr << " " << y << "," << x << " amp " << ra;
              continue;
            }
            int d = std::abs(gp - rp);
            // Phases are compared around the circle: 1499 and 0 are one step apart, not 1499.
            d = std::min(d, 1500 - d);
            EXPECT_LE(d, 1) << n << " pyr " << pyr << " " << y << "," << x;
          }
      }
      if (pyr > 0) EXPECT_GT(borrowed, 10) << "the frame must exercise the quadrant phases";
    }
  // Blocks that do not tile by four, and a count without a kernel, are refused.
  std::vector<int16_t> frame(4 * 30 * 8, 0);
  cv::Mat amp = cv::Mat::zeros(8, 30, CV_16SC1), phase = cv::Mat::zeros(8, 30, CV_16SC1);
  qv::PhaseShift_CL_Binning k;
  // Setting up the images accepts a width of 30. The refusal is expected from run, since 30 is not
  // a multiple of four.
  ASSERT_EQ(0, k.setSrcAndDst(cv::Mat(32, 30, CV_16SC1, frame.data()), &amp, &phase, 30, 8, 4, {750, 0, 0}));
  cv::Mat headers[4];
  for (int t = 0; t < 4; ++t) headers[t] = cv::Mat(8, 30, CV_16SC1, frame.data() + t * 240);
  EXPECT_EQ(-4, k.run(headers, 0, 4, 25, 900, 60, 750.f, 1, 0));
  // A width of 28 does tile by four, so the same return code now has to come from the tap count of
  // 2. The log message looked for below tells the two refusals apart.
  for (int t = 0; t < 4; ++t) headers[t] = cv::Mat(8, 28, CV_16SC1, frame.data() + t * 240);
  EXPECT_EQ(-4, k.run(headers, 0, 2, 25, 900, 60, 750.f, 1, 0));
  EXPECT_EQ(1, htest::Count("init failed!phase_shift_bin_2", 2));
  k.finish();
}

TEST(TofGpuBinning, PyramidParseOnTheDeviceMatchesTheSceneAndTheCpu) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  tofscene::Scene s = tofscene::MakeScene(64, 48);
  tofscene::RawOptions o;
  o.freqs = {100, 80};
  o.background = 0;
  const std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 1, 100, 80, 0, 64, 48, 20, 3000, 1, 4));
  const int before = htest::Count("OPENCL ");
  ASSERT_EQ(0,
            RawtoUnifiedData(h, const_cast<uint16_t*>(raw.data()), static_cast<int>(raw.size() * 2), 1000, 0, 2, 0, 1));
  // Exactly one new device message proves that the kernel ran. Without this check, a fallback to
  // the CPU would leave the comparison below matching the CPU against itself.
  EXPECT_EQ(before + 1, htest::Count("OPENCL "));
  OvMat d, a;
  ASSERT_EQ(0, GetUnifiedIamge(h, &d, &a));
  const cv::Mat gdepth = htest::View(d).clone(), gamp = htest::View(a).clone();
  // The CPU pyramid of the same frame.
  qv::TofCalculationParam cpu(1, 100, 80, 0, 64, 48, 20, 3000, 1, 4);
  // The switch comes after the device result has been fetched, so the parse below takes the CPU
  // path on the same frame with the same parameters.
  SetEnableGpu(false);
  ASSERT_EQ(0,
            cpu.Parse570Rawdata(const_cast<uint16_t*>(raw.data()), static_cast<int>(raw.size() * 2), 1000, 0, 2, 0, 1));
  int strong = 0, weak = 0;
  for (int f = 0; f < 2; ++f)
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        // The two frequencies are stacked in the result, so row r belongs to scene row y. Each
        // half wraps at its own period.
        const int r = f * 48 + y;
        const int g = gdepth.at<uint16_t>(r, x), c = cpu.unified_depth.at<uint16_t>(r, x);
        const double period = tofscene::Period(o.freqs[f]);
        const double truth = tofscene::Wrapped(s.distance.at<double>(y, x), o.freqs[f]);
        if (s.saturated.at<uint8_t>(y, x)) {
          EXPECT_EQ(32767, g);
          continue;
        }
        // A pixel the device rejects must also be rejected by the CPU, otherwise a kernel that
        // invalidates too much would go unnoticed.
        if (g == 32767) {
          EXPECT_EQ(32767, c) << r << "," << x;
          continue;
        }
        double e = std::fabs(g - truth);
        e = std::min(e, period - e);
        if (s.amplitude.at<double>(y, x) >= 100) {
          EXPECT_LE(e, 1.5) << r << "," << x;
          int dc = std::abs(g - c);
          dc = std::min(dc, static_cast<int>(std::lround(period)) - dc);
          EXPECT_LE(dc, 1) << "cpu " << r << "," << x;
          EXPECT_LE(std::abs(gamp.at<uint16_t>(r, x) - cpu.unified_amp.at<uint16_t>(r, x)), 1);
          ++strong;
        } else {
          // weak patch (taps of +-6 counts): the quadrant phase carries the
          // taps' rounding (about 2.5 degrees at a quadrant amplitude of 24)
          EXPECT_LE(e, 30.0) << "weak " << r << "," << x;
          ++weak;
        }
      }
  // Of 2 x 48 x 64 = 6144 pixels, this many must have gone through the strict comparison, so that
  // skipped pixels cannot hollow out the test.
  EXPECT_GT(strong, 4000);
  EXPECT_GT(weak, 100);
  ReleaseHandle(&h);
}

TEST(TofGpuSt, KernelEqualsItsFormulaOnTheHost) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  const int W = 44, H = 6;  // not a multiple of 8: the last work item stops at the row end
  // Everyday differences at 100 MHz; then full-scale differences, whose
  // amplitudes pass 32767, and 1 MHz, whose phases pass it (both saturate).
  struct Case {
    const char* name;
    int lo, hi, max_amp;
    double mhz;
  };
  const Case cases[] = {{"everyday", -3000, 3000, 3000, 100},
                        {"full scale", -32768, 32768, 32767, 100},
                        {"long period", -32768, 32768, 32767, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::RNG rng(9);
    std::vector<cv::Mat> diffs(3);
    for (auto& m : diffs) {
      m.create(H, W, CV_16SC1);
      rng.fill(m, cv::RNG::UNIFORM, c.lo, c.hi);
    }
    // The second and third differences are halved with a shift, so 9 becomes 4 and 1 becomes 0.
    // The first pixel then has a zero denominator and a numerator of 8 x 1.732 = 13.9: 90 degrees,
    // just above the minimum amplitude of 10. The second has amplitude 0 and must be invalid.
    diffs[0].at<int16_t>(0, 0) = 0, diffs[1].at<int16_t>(0, 0) = 9, diffs[2].at<int16_t>(0, 0) = 9;  // 90 deg
    diffs[0].at<int16_t>(0, 1) = 0, diffs[1].at<int16_t>(0, 1) = 1, diffs[2].at<int16_t>(0, 1) = 1;  // no signal
    // Distance per degree: 1500 / 360 = 4.17 at 100 MHz. At 1 MHz it is 416.7, so angles above
    // about 78.6 degrees pass 32767.
    const float ratio = static_cast<float>(1.5e11 / (c.mhz * 1e6) / 360.0);
    const double period = 360.0 * ratio;
    int amp_saturated = 0, phase_saturated = 0;
    // The delay of -400 is larger than a full turn, so it exercises both the remainder and the
    // correction of negative angles.
    for (float delay : {0.0f, -400.0f}) {
      // The image is wider than the block on both sides, 44 columns to the left and 4 to the
      // right. The fill of -7 reveals a write outside the block, such as a last work item of eight
      // running past the row.
      cv::Mat amp(H, 2 * W + 4, CV_16SC1, cv::Scalar(-7)), phase(H, 2 * W + 4, CV_16SC1, cv::Scalar(-7));
      qv::ST_PhaseShift_CL k;
      ASSERT_EQ(0, k.run(&amp, &phase, diffs, W, 10, c.max_amp, 0, ratio, delay));
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          // The shift rounds toward minus infinity, -3 giving -2, where a division by 2 would give
          // -1. Small differences would then disagree in angle.
          const float d0 = diffs[0].at<int16_t>(y, x), d1 = diffs[1].at<int16_t>(y, x) >> 1,
                      d2 = diffs[2].at<int16_t>(y, x) >> 1;
          const float num = (d1 + d2) * std::sqrt(3.0f), den = (d1 - d2) + d0;
          float ph = std::atan2(num, den) / static_cast<float>(M_PI) * 180.0f;
          const float a = std::hypot(den, num);
          // The angle is advanced by 60 degrees for every second column, repeating after twelve,
          // so column 5 gets 120. The remainder keeps the sign of its input, hence the correction
          // of negative results on the next line.
          ph = std::fmod(ph + static_cast<float>(60 * ((x / 2) % 6)) + delay, 360.0f);
          if (ph < 0) ph += 360.0f;
          ph *= ratio;
          const int ra = Sat16(std::trunc(a));
          // The limits are applied to the amplitude before it is saturated. An amplitude of 40000
          // is thus above a maximum of 32767, though its stored value would equal it.
          const bool invalid = a < 10 || a > c.max_amp;
          const int rp = invalid ? 32767 : Sat16(std::trunc(ph));
          amp_saturated += a > 32768.0f;
          phase_saturated += !invalid && ph > 32768.0f;
          const int ga = amp.at<int16_t>(y, W + x), gp = phase.at<int16_t>(y, W + x);
          EXPECT_LE(std::abs(ga - ra), 1) << y << "," << x;
          // An invalid phase and one too long for 16 bits both read 32767, so this branch covers
          // the two. Circular distance would make no sense with that value.
          if (rp == 32767 || gp == 32767) {
            EXPECT_EQ(rp, gp) << y << "," << x << " amp " << a << " phase " << ph;
            continue;
          }
          double dd = std::abs(gp - rp);
          dd = std::min(dd, period - dd);
          EXPECT_LE(dd, 1.0) << y << "," << x;
        }
        for (int x = 0; x < W; ++x) EXPECT_EQ(-7, phase.at<int16_t>(y, x)) << "left of the block";
        for (int x = 2 * W; x < 2 * W + 4; ++x) EXPECT_EQ(-7, phase.at<int16_t>(y, x)) << "past the row";
      }
      if (delay == 0.0f) {
        // At 100 MHz, 90 degrees is about 375. At 1 MHz it is 37500 and saturates, so the expected
        // value passes through the same clamp. With the other delay the angle is shifted, hence
        // the condition.
        EXPECT_EQ(Sat16(std::trunc(90 * ratio)), phase.at<int16_t>(0, W));
      }
      EXPECT_EQ(32767, phase.at<int16_t>(0, W + 1));
    }
    if (c.hi > 3000) {
      EXPECT_GT(amp_saturated, 20) << "amplitudes must pass 32767";
    }
    if (c.mhz < 2) {
      EXPECT_GT(phase_saturated, 20) << "phases must pass 32767";
    }
  }
  // Exactly three difference images.
  qv::ST_PhaseShift_CL k;
  cv::Mat amp(H, W, CV_16SC1), phase(H, W, CV_16SC1);
  // The three entries share one pixel buffer, as copying a cv::Mat copies just its header. That is
  // enough for inputs that are only read.
  const std::vector<cv::Mat> diffs(3, cv::Mat(H, W, CV_16SC1, cv::Scalar(5)));
  const float ratio = 4.0f;
  EXPECT_EQ(-1, k.run(&amp, &phase, {diffs[0], diffs[1]}, 0, 10, 3000, 0, ratio, 0));
  // A block of 44 columns starting at column 1 would need 45.
  EXPECT_EQ(-1, k.run(&amp, &phase, diffs, 1, 10, 3000, 0, ratio, 0));  // the block would leave the image
}

TEST(TofGpuBinning, GrayModeOnTheDeviceEqualsTheCpu) {
  // Gray mode replaces the amplitudes by the background taps (exposure 0,
  // first frequency) after either path: the device's images must take them
  // just as the CPU's, at full resolution and through the pyramid.
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  const int W = 64, H = 48;
  for (const int sensor : {1, 7})
    for (const int pyr : {0, 1}) {
      // The previous round ended with the device switched off for the CPU parse, so it has to be
      // switched on again before the handle is used.
      SetEnableGpu(true);
      tofscene::Scene s = tofscene::MakeScene(W, H);
      tofscene::RawOptions o;
      o.freqs = {100, 80};
      o.hdr_count = 2;
      o.sensor7 = sensor == 7;
      o.background = 2300;
      const std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
      void* h = nullptr;
      ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, W, H, 20, 3000, sensor, 4));
      const int before = htest::Count("OPENCL ");
      ASSERT_EQ(0, RawtoUnifiedData(h, const_cast<uint16_t*>(raw.data()), static_cast<int>(raw.size() * 2), 1000, 1, 2,
                                    0, pyr));
      EXPECT_EQ(before + 1, htest::Count("OPENCL ")) << "kernel did not run";
      OvMat d, a;
      ASSERT_EQ(0, GetUnifiedIamge(h, &d, &a));
      // The clones own their pixels and stay valid after the handle is released on the next line.
      const cv::Mat gdepth = htest::View(d).clone(), gamp = htest::View(a).clone();
      ReleaseHandle(&h);
      SetEnableGpu(false);
      qv::TofCalculationParam cpu(3, 100, 80, 0, W, H, 20, 3000, sensor, 4);
      ASSERT_EQ(0, cpu.Parse570Rawdata(const_cast<uint16_t*>(raw.data()), static_cast<int>(raw.size() * 2), 1000, 1, 2,
                                       0, pyr));
      ASSERT_EQ(gamp.size(), cpu.unified_amp.size());
      // No tolerance here, unlike for computed amplitudes: both paths take over integer samples,
      // so nothing is rounded.
      EXPECT_EQ(0, cv::norm(gamp, cpu.unified_amp, cv::NORM_INF)) << "sensor " << sensor << " pyramid " << pyr;
      // The background itself: tap 0 of exposure 0, 2000 less on sensor 7.
      for (const cv::Point q : {cv::Point(3, 2), cv::Point(40, 30), cv::Point(63, 47)}) {
        // Tap 0 of exposure 0 is the first plane of the frame, so the pixel index needs no further
        // offset.
        const int tap0 = static_cast<int16_t>(raw[static_cast<size_t>(q.y) * W + q.x]);
        // On sensor 7 a tap of 2310 gives 310, and one of 1900 stops at 0 instead of wrapping to a
        // large unsigned value.
        EXPECT_EQ(gamp.at<uint16_t>(q), std::max(0, tap0 - (sensor == 7 ? 2000 : 0))) << q;
      }
      if (pyr != 0) continue;  // the pyramid's depths are compared on their own above
      for (int r = 0; r < gdepth.rows; ++r)
        for (int x = 0; x < gdepth.cols; ++x) {
          const int g = gdepth.at<uint16_t>(r, x), c = cpu.unified_depth.at<uint16_t>(r, x);
          const int period = static_cast<int>(std::lround(tofscene::Period(o.freqs[r / H])));
          int diff = std::abs(g - c);
          // The period is folded in only when both sides are valid. If just one is 32767, the
          // plain difference remains large and fails, while two invalid pixels differ by 0 and
          // pass.
          if (g != 32767 && c != 32767) diff = std::min(diff, std::abs(period - diff));
          ASSERT_LE(diff, 1) << r << "," << x << " sensor " << sensor << " pyramid " << pyr;
        }
    }
}
