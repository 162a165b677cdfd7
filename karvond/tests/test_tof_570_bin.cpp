// 570-family reduced parses on the CPU: the 2 x 2 binning parse against an
// independent block sum, the wrap-around pyramid-down filter, the amplitude
// driven pyramid parse and the raw-frame entry by pixel mode.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "handle_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"
#include "tof_pyr_anchor.h"
#include "tof_scene.h"

namespace {

int Decode(int code, int offset) {
  int v = cv::saturate_cast<int16_t>(code - offset);
  return v > 2048 ? v - 4096 : v;
}

// Floor of a / 4 for any sign.
int FloorQuarter(int a) { return static_cast<int>(std::floor(a / 4.0)); }

// A 640 x 480 four-phase frame of the test scene with a patch of arbitrary
// 12-bit words (saturation codes and blocks across the wrap point included).
std::vector<uint16_t> BinningFrame(const tofscene::RawOptions& o) {
  const tofscene::Scene s = tofscene::MakeScene(640, 480);
  std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
  cv::RNG rng(7);
  const size_t plane = 640 * 480;
  for (size_t g = 0; g < raw.size() / plane; ++g)
    for (int y = 200; y < 232; ++y)
      for (int x = 64; x < 160; ++x) {
        const int word = rng.uniform(0, 4096);
        raw[g * plane + y * 640 + x] = static_cast<uint16_t>(o.sensor7 ? (word + 2048) & 0xFFF : word);
      }
  return raw;
}

}  // namespace

TEST(Tof570Binning, EqualsBlockSumsThroughTheFullResolutionRule) {
  for (bool sensor7 : {false, true}) {
    tofscene::RawOptions o;
    o.freqs = {100, 80};
    o.hdr_count = 2;
    o.sensor7 = sensor7;
    o.noise = 3.0;
    const std::vector<uint16_t> raw = BinningFrame(o);
    const int offset = sensor7 ? 2048 : 0;
    qv::TofCalculationParam p(3, 100, 80, 0, 640, 480, 20, 3000, sensor7 ? 7 : 1, 4);
    cv::Mat depth, amp;
    ASSERT_EQ(0, qv::parse_570_rawdata_binning(&p, const_cast<uint16_t*>(raw.data()), static_cast<int>(raw.size() * 2),
                                               depth, amp, 150, 0, 2, 4));
    ASSERT_EQ(480, depth.rows);
    ASSERT_EQ(640, depth.cols);
    EXPECT_EQ(320, p.subframe_width);
    EXPECT_EQ(240, p.subframe_height);
    // Reference: decoded planes, 2 x 2 sums and floor division, then the
    // full-resolution decode of the binned frame with offset 0.
    const size_t plane = 640 * 480, bplane = 320 * 240;
    std::vector<int16_t> binned(bplane * 16);
    cv::Mat flagged(480, 640, CV_8U, cv::Scalar(0));
    for (int g = 0; g < 4; ++g) {
      const int e = g / 2, f = g % 2;
      for (int ph = 0; ph < 4; ++ph)
        for (int r = 0; r < 240; ++r)
          for (int c = 0; c < 320; ++c) {
            const uint16_t* src = raw.data() + (g * 4 + ph) * plane;
            int sum = 0;
            bool sat = false;
            for (int dy = 0; dy < 2; ++dy)
              for (int dx = 0; dx < 2; ++dx) {
                const int v = Decode(src[(2 * r + dy) * 640 + 2 * c + dx], offset);
                sum += v;
                sat = sat || v == 2048;
              }
            binned[(g * 4 + ph) * bplane + r * 320 + c] = static_cast<int16_t>(FloorQuarter(sum));
            if (sat) flagged.at<uint8_t>(f * 240 + r, e * 320 + c) = 1;
          }
    }
    qv::TofCalculationParam q(3, 100, 80, 0, 320, 240, 20, 3000, 1, 4);
    cv::Mat rdepth, ramp;
    ASSERT_EQ(0, qv::parse_570_rawdata(&q, binned.data(), static_cast<int>(binned.size() * 2), rdepth, ramp, 150, 0, 2,
                                       4, 0));
    int flags = 0;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) {
        if (flagged.at<uint8_t>(y, x)) {
          ++flags;
          ASSERT_EQ(1024, amp.at<uint16_t>(y, x)) << x << "," << y;
          ASSERT_EQ(32767, depth.at<uint16_t>(y, x)) << x << "," << y;
        } else {
          ASSERT_EQ(ramp.at<uint16_t>(y, x), amp.at<uint16_t>(y, x)) << x << "," << y;
          ASSERT_EQ(rdepth.at<uint16_t>(y, x), depth.at<uint16_t>(y, x)) << x << "," << y;
        }
      }
    EXPECT_GT(flags, 4);
  }
}

TEST(Tof570Binning, WorkedBlocksSaturationAndLength) {
  // Format 0, two phases: I = B0, Q = -B1 with B1 = 0, so the amplitude is |B0|.
  struct Case {
    int s[4];
    int amp, depth;  // depth -1: half a period of 100 MHz (180 degrees)
  } cases[] = {{{10, 11, 12, 14}, 11, 0}, {{-3, -3, -3, -2}, 3, -1}, {{10, 11, 0x800, 14}, 1024, 32767}};
  for (const Case& c : cases) {
    std::vector<uint16_t> raw(640 * 480 * 2, 0);
    raw[0] = static_cast<uint16_t>(c.s[0] & 0xFFF);
    raw[1] = static_cast<uint16_t>(c.s[1] & 0xFFF);
    raw[640] = static_cast<uint16_t>(c.s[2] & 0xFFF);
    raw[641] = static_cast<uint16_t>(c.s[3] & 0xFFF);
    qv::TofCalculationParam p(0, 100, 0, 0, 640, 480, 0, 3000, 1, 2);
    cv::Mat depth, amp;
    ASSERT_EQ(0,
              qv::parse_570_rawdata_binning(&p, raw.data(), static_cast<int>(raw.size() * 2), depth, amp, 0, 0, 0, 2));
    EXPECT_EQ(c.amp, amp.at<uint16_t>(0, 0));
    EXPECT_EQ(c.depth < 0 ? 750 : c.depth, depth.at<uint16_t>(0, 0));
  }
  htest::CaptureLog();
  qv::TofCalculationParam p(3, 100, 80, 0, 640, 480, 0, 3000, 1, 4);
  std::vector<uint16_t> raw(9830400 / 2, 0);
  cv::Mat depth(3, 3, CV_16UC1, cv::Scalar(9)), amp = depth.clone();
  EXPECT_EQ(-11, qv::parse_570_rawdata_binning(&p, raw.data(), 9830399, depth, amp, 0, 0, 0, 4));
  EXPECT_EQ(1, htest::Count("size not match. data_format 3 length: 9830399!=307200", 2));
  EXPECT_EQ(3, depth.rows);
  EXPECT_EQ(0, qv::parse_570_rawdata_binning(&p, raw.data(), 9830400, depth, amp, 0, 0, 0, 4));
  EXPECT_EQ(480, depth.rows);
  EXPECT_EQ(640, depth.cols);
  EXPECT_EQ(-4, qv::parse_570_rawdata_binning(&p, nullptr, 9830400, depth, amp, 0, 0, 0, 4));
  p.input_data_format = 8;
  EXPECT_EQ(-4, qv::parse_570_rawdata_binning(&p, raw.data(), 9830400, depth, amp, 0, 0, 0, 4));
  EXPECT_EQ(1, htest::Count("unsupported format! 8", 2));
  // A phase count the decode has no rule for: amplitude 0, depth invalid under min_amp > 0.
  p.input_data_format = 0;
  p.min_amp = 5;
  ASSERT_EQ(0, qv::parse_570_rawdata_binning(&p, raw.data(), 9830400, depth, amp, 0, 0, 0, 3));
  EXPECT_EQ(0, cv::countNonZero(amp));
  EXPECT_EQ(320 * 240, cv::countNonZero(depth == 32767));
}

// Three frequencies, two phases: a block at 180 degrees in every frequency
// group lies half a period of that frequency away.
TEST(Tof570Binning, EachOfThreeFrequenciesUsesItsOwnPeriod) {
  const size_t plane = 640 * 480;
  std::vector<uint16_t> raw(plane * 2 * 3, 0);
  for (size_t f = 0; f < 3; ++f)
    for (size_t i : {size_t(0), size_t(1), size_t(640), size_t(641)}) raw[f * 2 * plane + i] = 0xFFD;  // -3
  qv::TofCalculationParam p(4, 100, 75, 50, 640, 480, 0, 3000, 1, 2);
  cv::Mat depth, amp;
  ASSERT_EQ(0, qv::parse_570_rawdata_binning(&p, raw.data(), static_cast<int>(raw.size() * 2), depth, amp, 0, 0, 0, 2));
  ASSERT_EQ(3 * 240, depth.rows);
  const int half_period[3] = {750, 1000, 1500};
  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(3, amp.at<uint16_t>(f * 240, 0)) << f;
    EXPECT_NEAR(half_period[f], depth.at<uint16_t>(f * 240, 0), 1) << f;
    EXPECT_EQ(0, depth.at<uint16_t>(f * 240, 1)) << f;
  }
}

TEST(Tof570Binning, GrayModeHoldsTheBlockMeansOfThePhaseZeroWords) {
  for (int sensor : {1, 7}) {
    std::vector<uint16_t> raw(640 * 480 * 4 * 2);
    cv::RNG rng(sensor);
    for (auto& w : raw) w = static_cast<uint16_t>(rng.uniform(0, 4096));
    qv::TofCalculationParam p(2, 100, 0, 0, 640, 480, 0, 3000, sensor, 4);  // one frequency, two exposures
    cv::Mat depth, amp;
    ASSERT_EQ(0,
              qv::parse_570_rawdata_binning(&p, raw.data(), static_cast<int>(raw.size() * 2), depth, amp, 0, 1, 0, 4));
    for (int e = 0; e < 2; ++e)
      for (int r = 0; r < 240; r += 7)
        for (int c = 0; c < 320; c += 3) {
          const uint16_t* t = raw.data() + e * 4 * 640 * 480;
          const double mean = (t[2 * r * 640 + 2 * c] + t[2 * r * 640 + 2 * c + 1] + t[(2 * r + 1) * 640 + 2 * c] +
                               t[(2 * r + 1) * 640 + 2 * c + 1]) /
                              4.0;
          const double want = sensor == 7 ? std::max(0.0, mean - 2000) : mean;
          ASSERT_NEAR(want, amp.at<uint16_t>(r, e * 320 + c), 0.5) << e << " " << r << "," << c;
        }
  }
}

TEST(Tof570PyrDown, WrapAroundMeanTableInEveryColumn) {
  struct Case {
    int a, b, c, d, offset, want;
  } cases[] = {
      {2047, 2047, -2047, -2047, 0, -2048},  // opposite sides of the wrap point
      {100, 101, 100, 101, 0, 100},
      {-100, -101, -100, -101, 0, -101},
      {5, 2048, 5, 5, 0, 2048},  // any saturated sample (0x800)
      {2048 + 7, 2048 + 9, 2048 + 7, 2048 + 9, 2048, 8},
      {2047, 2046, 2045, 2044, 0, 2045},
      {-2047, -2047, -2047, -2046, 0, -2047},
      {2000, -2000, 2000, -2000, 0, -2048},
      {1000, -1000, 1000, -1000, 0, 0},
  };
  for (const Case& k : cases) {
    // 2 x 36 source: 18 destination columns, grouped steps and a tail.
    cv::Mat src(2, 36, CV_16SC1);
    auto code = [&](int v) { return static_cast<int16_t>(k.offset == 0 ? (v & 0xFFF) : v); };
    for (int x = 0; x < 36; x += 2) {
      src.at<int16_t>(0, x) = code(k.a);
      src.at<int16_t>(0, x + 1) = code(k.b);
      src.at<int16_t>(1, x) = code(k.c);
      src.at<int16_t>(1, x + 1) = code(k.d);
    }
    cv::Mat dst;
    qv::pyrDownCustom570(src, dst, k.offset);
    ASSERT_EQ(1, dst.rows);
    ASSERT_EQ(18, dst.cols);
    for (int j = 0; j < 18; ++j) EXPECT_EQ(k.want, dst.at<int16_t>(0, j)) << k.a << "," << k.b << " col " << j;
  }
  cv::Mat big(3840, 640, CV_16SC1, cv::Scalar(3)), out;
  qv::pyrDownCustom570(big, out, 0);
  EXPECT_EQ(1920, out.rows);
  EXPECT_EQ(320, out.cols);
  // Odd sizes drop the last row and column; an existing destination is reused.
  cv::Mat odd(5, 19, CV_16SC1, cv::Scalar(1));
  cv::Mat reuse(2, 9, CV_16SC1);
  const uchar* before = reuse.data;
  qv::pyrDownCustom570(odd, reuse, 0);
  EXPECT_EQ(before, reuse.data);
  EXPECT_EQ(0, cv::norm(reuse, cv::Mat(2, 9, CV_16SC1, cv::Scalar(1)), cv::NORM_INF));
}

TEST(Tof570PyrDown, RandomWordsAgainstAPlainIntegerReference) {
  cv::Mat src(40, 90, CV_16SC1);
  cv::randu(src, cv::Scalar(-32768), cv::Scalar(32768));
  for (int offset : {0, 2048}) {
    cv::Mat dst;
    qv::pyrDownCustom570(src, dst, offset);
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 45; ++j) {
        int v[4];
        bool sat = false;
        for (int k = 0; k < 4; ++k) {
          v[k] = Decode(src.at<int16_t>(2 * i + k / 2, 2 * j + k % 2), offset);
          sat = sat || v[k] == 2048;
        }
        auto wm = [](int x, int y) {
          int m = static_cast<int>(std::floor((x + y) / 2.0));
          if (std::abs(x - y) >= 2048) m += 2048;
          return m >= 2048 ? m - 4096 : m;
        };
        const int want = sat ? 2048 : wm(wm(v[0], v[1]), wm(v[2], v[3]));
        ASSERT_EQ(want, dst.at<int16_t>(i, j)) << offset << " " << i << "," << j;
      }
  }
}

// The benchmark's whole-image anchor does the same job: equal word for word
// on 12-bit codes (wrap crossings and saturation codes), on any 16-bit word,
// with odd sizes, a reused destination and the SIMD groups and the tail.
TEST(Tof570PyrDown, EqualsTheWholeImageAnchor) {
  cv::RNG rng(11);
  tofanchor::PyrDown570 anchor;
  const cv::Size sizes[] = {{640, 64}, {37, 9}, {2, 2}, {18, 4}};
  for (const cv::Size& size : sizes)
    for (bool codes : {true, false})
      for (int offset : {0, 2048, -1000}) {
        cv::Mat src(size, CV_16SC1);
        if (codes) {
          rng.fill(src, cv::RNG::UNIFORM, 0, 4096);
          for (int k = 0; k < src.rows * src.cols / 50; ++k)
            src.at<int16_t>(rng.uniform(0, src.rows), rng.uniform(0, src.cols)) = static_cast<int16_t>(2048 + offset);
        } else {
          rng.fill(src, cv::RNG::UNIFORM, -32768, 32768);
        }
        cv::Mat ours(1, 1, CV_16SC1), want;
        qv::pyrDownCustom570(src, ours, offset);
        anchor.Run(src, want, offset);
        ASSERT_EQ(want.size(), ours.size());
        EXPECT_EQ(0, cv::norm(ours, want, cv::NORM_INF)) << size << " codes " << codes << " offset " << offset;
      }
}

namespace {

// Scene for the pyramid: 64 x 32, regions of amplitude 900 (level 0 is
// enough), 90 (level 1), 20 (level 2) and 4 (no level), on 4 x 4 blocks.
struct PyrScene {
  tofscene::Scene s = tofscene::MakeScene(64, 32);
  cv::Mat want_level = cv::Mat(32, 64, CV_32S);
  PyrScene() {
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) {
        const int region = (x / 16);
        static const double amp[4] = {900, 90, 20, 4};
        static const int level[4] = {0, 1, 2, -1};
        s.amplitude.at<double>(y, x) = amp[region];
        s.distance.at<double>(y, x) = 800 + 40 * (y / 4) + 10 * (x / 4);
        want_level.at<int>(y, x) = level[region];
      }
    s.saturated.setTo(0);
  }
};

}  // namespace

TEST(Tof570Pyramid, WeakPixelsTakeTheFinestLevelAboveItsThreshold) {
  PyrScene ps;
  tofscene::RawOptions o;
  o.freqs = {100};
  o.background = 0;
  const std::vector<uint16_t> raw = tofscene::RawFrame(ps.s, o);
  qv::TofCalculationParam p(0, 100, 0, 0, 64, 32, 100, 3000, 1, 4);
  cv::Mat depth, amp, depth0, amp0;
  void* frame = const_cast<uint16_t*>(raw.data());
  const int len = static_cast<int>(raw.size() * 2);
  ASSERT_EQ(0, qv::parse_570_rawdata_pyrbinning(&p, frame, len, depth0, amp0, 100, 0, 0, 4, 0, 0));
  qv::TofCalculationParam plain(0, 100, 0, 0, 64, 32, 100, 3000, 1, 4);
  cv::Mat pd, pa;
  ASSERT_EQ(0, qv::parse_570_rawdata(&plain, frame, len, pd, pa, 100, 0, 0, 4, 0));
  EXPECT_EQ(0, cv::norm(pd, depth0, cv::NORM_INF));  // no levels: the full-resolution parse
  EXPECT_EQ(0, cv::norm(pa, amp0, cv::NORM_INF));
  ASSERT_EQ(0, qv::parse_570_rawdata_pyrbinning(&p, frame, len, depth, amp, 100, 0, 0, 4, 2, 0));
  EXPECT_EQ(64, p.subframe_width);
  EXPECT_EQ(32, p.subframe_height);
  EXPECT_EQ(100, p.min_amp);
  EXPECT_EQ(3000, p.max_amp);
  ASSERT_EQ(3u, p.pyr_work1.size());
  EXPECT_EQ(8, p.pyr_work1[2].rows);  // 8 rows by 16 columns at level 2
  EXPECT_EQ(16, p.pyr_work1[2].cols);
  const int thr[3] = {100, 25, 6};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      const int k = ps.want_level.at<int>(y, x);
      if (k < 0) {
        EXPECT_EQ(amp0.at<uint16_t>(y, x), amp.at<uint16_t>(y, x));
        EXPECT_EQ(depth0.at<uint16_t>(y, x), depth.at<uint16_t>(y, x));
        continue;
      }
      const uint16_t a = p.pyr_work2[k].at<uint16_t>(y >> k, x >> k);
      ASSERT_GT(a, thr[k]) << x << "," << y;
      ASSERT_EQ(a, amp.at<uint16_t>(y, x)) << x << "," << y;
      ASSERT_EQ(p.pyr_work1[k].at<uint16_t>(y >> k, x >> k), depth.at<uint16_t>(y, x));
      // Uniform 4 x 4 blocks: every level sees the block's own distance. Level
      // 2 parses with limits 25 .. 750, so amplitude 20 qualifies for the
      // choice (above 6) but carries an invalid depth.
      if (k == 2)
        EXPECT_EQ(32767, depth.at<uint16_t>(y, x));
      else
        EXPECT_NEAR(ps.s.distance.at<double>(y, x), depth.at<uint16_t>(y, x), 2.0) << k << " " << x << "," << y;
      EXPECT_NEAR(ps.s.amplitude.at<double>(y, x), a, 2.0);
    }
}

TEST(Tof570Pyramid, RefusesLevelsThatDoNotFitBeforeAnyWrite) {
  htest::CaptureLog();
  std::vector<uint16_t> raw(64 * 32 * 4, 0);
  qv::TofCalculationParam p(0, 100, 0, 0, 64, 32, 100, 3000, 1, 4);
  cv::Mat depth(2, 2, CV_16UC1, cv::Scalar(9)), amp = depth.clone();
  for (int levels : {-1, 4, 6, 40}) {  // negative, 32 / 16 rows do not divide, fewer than 8 columns
    htest::ClearLog();
    EXPECT_EQ(-4, qv::parse_570_rawdata_pyrbinning(&p, raw.data(), 64 * 32 * 8, depth, amp, 0, 0, 0, 4, levels, 0))
        << levels;
    EXPECT_EQ(1, htest::Count("unsupported pyr_binning", 2)) << levels;
    EXPECT_EQ(2, depth.rows);
  }
  EXPECT_EQ(-11, qv::parse_570_rawdata_pyrbinning(&p, raw.data(), 64 * 32 * 8 - 1, depth, amp, 0, 0, 0, 4, 2, 0));
  EXPECT_EQ(-4, qv::parse_570_rawdata_pyrbinning(&p, nullptr, 64 * 32 * 8, depth, amp, 0, 0, 0, 4, 2, 0));
  EXPECT_EQ(2, depth.rows);
  EXPECT_EQ(64, p.subframe_width);
}

TEST(Tof570Entry, PixelModesEndToEndAgainstTheScene) {
  // 640 x 480 sub-frames, two frequencies, sensor 7: binning (mode 2) and
  // halving then parsing (mode 1) both give 320 x 240 depth near the scene.
  tofscene::Scene s = tofscene::MakeScene(640, 480);
  s.saturated.setTo(0);
  tofscene::RawOptions o;
  o.freqs = {100, 80};
  o.sensor7 = true;
  o.background = 0;
  const std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
  for (int mode : {2, 1}) {
    void* h = nullptr;
    ASSERT_EQ(0,
              InitTofCalculationParam(&h, 1, 100, 80, 0, mode == 1 ? 320 : 640, mode == 1 ? 240 : 480, 20, 3000, 7, 4));
    ASSERT_EQ(0, RawtoUnifiedData(h, const_cast<uint16_t*>(raw.data()), static_cast<int>(raw.size() * 2), 1000, 0, 0,
                                  mode, 0))
        << mode;
    OvMat d, a;
    ASSERT_EQ(0, GetUnifiedIamge(h, &d, &a));
    ASSERT_EQ(480, d.rows);
    ASSERT_EQ(320, d.cols);
    int checked = 0;
    for (int f = 0; f < 2; ++f)
      for (int r = 4; r < 236; r += 5)
        for (int c = 2; c < 318; c += 5) {
          // Skip blocks on a distance step, the far edge or the weak patch.
          double lo = 1e9, hi = -1e9;
          for (int k = 0; k < 4; ++k) {
            const double v = s.distance.at<double>(2 * r + k / 2, 2 * c + k % 2);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
          const double period = tofscene::Period(o.freqs[f]);
          const double mid = std::fmod((lo + hi) / 2, period);
          if (hi - lo > 20 || s.amplitude.at<double>(2 * r, 2 * c) < 100 || mid < 30 || mid > period - 30) continue;
          const uint16_t got = static_cast<const uint16_t*>(d.data)[(f * 240 + r) * 320 + c];
          EXPECT_NEAR(mid, got, 6.0) << mode << " f" << f << " " << r << "," << c;
          ++checked;
        }
    EXPECT_GT(checked, 1000);
    ReleaseHandle(&h);
  }
}

namespace {

// Wrap-around mean of a 2 x 2 block of decoded samples (half rounded down).
int WrapMeanRef(const int v[4]) {
  for (int k = 0; k < 4; ++k)
    if (v[k] == 2048) return 2048;
  auto wm = [](int x, int y) {
    int m = static_cast<int>(std::floor((x + y) / 2.0));
    if (std::abs(x - y) >= 2048) m += 2048;
    return m >= 2048 ? m - 4096 : m;
  };
  return wm(wm(v[0], v[1]), wm(v[2], v[3]));
}

// Random 16-bit words everywhere (negative ones included); phase image 0 of
// the first group also gets rows whose samples decode just below the
// saturation code, so that background values survive the 2000 of sensor 7.
std::vector<uint16_t> GrayFrame(size_t samples, int W, int H, bool sensor7, uint64_t seed) {
  std::vector<uint16_t> raw(samples);
  cv::RNG rng(seed);
  for (auto& w : raw) w = static_cast<uint16_t>(rng.uniform(0, 65536));
  for (int y = 0; y < H; y += 3)
    for (int x = 0; x < W; ++x)
      raw[static_cast<size_t>(y) * W + x] = static_cast<uint16_t>(rng.uniform(1990, 2048) + (sensor7 ? 2048 : 0));
  return raw;
}

}  // namespace

// In gray mode the pyramid parse ends with the background of exposure 0 of the
// first frequency and zeros elsewhere, with or without coarser levels;
// without levels the depth stays the decode of the frame (with levels the
// level choice reads the levels' backgrounds).
TEST(Tof570Pyramid, GrayStepKeepsOnlyTheFirstBackgroundBlock) {
  struct Case {
    int format, sensor, pixel_mode, pyr_binning;
  };
  std::vector<Case> cases;
  for (int format : {0, 3, 7})  // one group; two frequencies and two exposures; two frequencies
    for (int sensor : {1, 7})
      for (int pixel_mode : {0, 1})
        for (int pyr : {0, 1}) cases.push_back({format, sensor, pixel_mode, pyr});
  uint64_t seed = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + " sensor " + std::to_string(c.sensor) + " pixel_mode " +
                 std::to_string(c.pixel_mode) + " pyr " + std::to_string(c.pyr_binning));
    const int freq_count = c.format == 0 ? 1 : 2, hdr_count = c.format == 3 ? 2 : 1;
    // pixel_mode 1 halves rows of 640 raw samples; the record holds the halved size.
    const int rawW = c.pixel_mode == 1 ? 640 : 64, rawH = c.pixel_mode == 1 ? 480 : 32;
    const int W = c.pixel_mode == 1 ? rawW / 2 : rawW, H = c.pixel_mode == 1 ? rawH / 2 : rawH;
    const size_t samples = static_cast<size_t>(rawW) * rawH * 4 * freq_count * hdr_count;
    const std::vector<uint16_t> raw = GrayFrame(samples, rawW, rawH, c.sensor == 7, seed++);
    void* frame = const_cast<uint16_t*>(raw.data());
    const int len = static_cast<int>(samples * 2);

    // Background block: phase image 0 of group (0, 0) of the frame the
    // pyramid parse sees, as signed words, negative ones 0, minus 2000 for sensor 7.
    cv::Mat want = cv::Mat::zeros(freq_count * H, hdr_count * W, CV_16UC1);
    const int offset = c.sensor == 7 ? 2048 : 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        int v;
        if (c.pixel_mode == 1) {
          int d[4];
          for (int k = 0; k < 4; ++k)
            d[k] = Decode(static_cast<int16_t>(raw[static_cast<size_t>(2 * y + k / 2) * rawW + 2 * x + k % 2]), offset);
          v = WrapMeanRef(d);
        } else {
          v = static_cast<int16_t>(raw[static_cast<size_t>(y) * rawW + x]);
        }
        v = std::max(v, 0);
        if (c.sensor == 7) v = std::max(v - 2000, 0);
        want.at<uint16_t>(y, x) = static_cast<uint16_t>(v);
      }
    ASSERT_GT(cv::countNonZero(want), W * H / 10) << "the background must show";

    qv::TofCalculationParam gray(c.format, 100, 80, 0, W, H, 20, 3000, c.sensor, 4);
    ASSERT_EQ(0, gray.Parse570Rawdata(frame, len, 1000, 1, 0, c.pixel_mode, c.pyr_binning));
    ASSERT_EQ(want.size(), gray.unified_amp.size());
    // The halving filter's rule in the last columns of a row is its own tests' matter.
    cv::Mat checked(want.size(), CV_8U, cv::Scalar(1));
    if (c.pixel_mode == 1) checked(cv::Rect(8 * ((W - 1) / 8), 0, W - 8 * ((W - 1) / 8), H)).setTo(0);
    EXPECT_EQ(0, cv::norm(want, gray.unified_amp, cv::NORM_INF, checked));
    if (c.pyr_binning == 0) {
      qv::TofCalculationParam plain(c.format, 100, 80, 0, W, H, 20, 3000, c.sensor, 4);
      ASSERT_EQ(0, plain.Parse570Rawdata(frame, len, 1000, 0, 0, c.pixel_mode, c.pyr_binning));
      EXPECT_EQ(0, cv::norm(plain.unified_depth, gray.unified_depth, cv::NORM_INF));
    }
  }
}
