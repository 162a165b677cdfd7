// gtof raw frames on the CPU: the per-pixel rule against a plain scalar
// reference (gains included), the worked pixels, synthetic scenes of every
// format and pixel mode, the summing pyramid against cv::boxFilter, the
// weak-pixel fill, the length table and the HDR exposure order.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "handle_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"
#include "tof_pyr_anchor.h"
#include "tof_scene.h"

namespace {

int S16(long v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : static_cast<int>(v)); }

struct Gains9 {
  float g[3][3];  // [tap][sub-frame]
};

void SetGains(const Gains9& s) {
  std::atomic<float>* v[3][3] = {{&qv::k_gtof_tap_scale_a0, &qv::k_gtof_tap_scale_a1, &qv::k_gtof_tap_scale_a2},
                                 {&qv::k_gtof_tap_scale_b0, &qv::k_gtof_tap_scale_b1, &qv::k_gtof_tap_scale_b2},
                                 {&qv::k_gtof_tap_scale_c0, &qv::k_gtof_tap_scale_c1, &qv::k_gtof_tap_scale_c2}};
  for (int t = 0; t < 3; ++t)
    for (int k = 0; k < 3; ++k) *v[t][k] = s.g[t][k];
}

const Gains9 kUnit = {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}};
const Gains9 kSkewed = {{{1.07f, 0.93f, 1.21f}, {0.88f, 1.5f, 1.0f}, {0.5f, 1.13f, 0.97f}}};

// Plain reference of one pixel; tap[k][t], binned: taps are 2 x 2 sums.
void RefPixel(int tap[3][3], bool sat, bool binned, int R, int tol, int min_amp, int max_amp, const Gains9& g,
              int* depth, int* amp) {
  auto sum3 = [](int a, int b, int c) { return S16(S16(a + b) + c); };
  auto phases = [&](int& X, int& Y, int& Z) {
    X = sum3(tap[0][0], tap[1][1], tap[2][2]);
    Y = sum3(tap[0][1], tap[1][2], tap[2][0]);
    Z = sum3(tap[0][2], tap[1][0], tap[2][1]);
    if (binned) X >>= 2, Y >>= 2, Z >>= 2;
  };
  auto amplitude = [&](int X, int Y, int Z, int& t) {
    const int mn = std::min(X, std::min(Y, Z));
    t = S16(S16(S16(X + Y) + Z) - S16(3 * mn));
    return S16((t >> 2) + (t >> 4));
  };
  const int s0 = sum3(tap[0][0], tap[0][1], tap[0][2]), s1 = sum3(tap[1][0], tap[1][1], tap[1][2]),
            s2 = sum3(tap[2][0], tap[2][1], tap[2][2]);
  int X, Y, Z, t;
  phases(X, Y, Z);
  const int A0 = amplitude(X, Y, Z, t);
  if (binned || A0 > min_amp) {
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c) {
        const double v = std::nearbyint(static_cast<double>(static_cast<float>(tap[k][c]) * g.g[c][k]));
        tap[k][c] = S16(static_cast<long>(std::max(-40000.0, std::min(40000.0, v))));
      }
    phases(X, Y, Z);
  }
  const int A = amplitude(X, Y, Z, t);
  bool moving = false;
  if (!binned) {
    const int D = std::max({std::abs(S16(s0 - s1)), std::abs(S16(s0 - s2)), std::abs(S16(s1 - s2))});
    moving = D > (std::min(std::max(s0, s1), s2) >> 3) + tol;
  }
  int N, off;
  if (X <= Y && X <= Z)
    N = S16(Z - X), off = R;
  else if (Z <= Y)
    N = S16(Y - Z), off = 0;
  else
    N = S16(X - Y), off = 2 * R;
  int d = 32767;
  if (t > 0) d = S16(static_cast<long>(std::floor(static_cast<float>(R) * (static_cast<float>(N) / t))) + off);
  const bool bad = sat || moving || t <= 0 || A < min_amp || A > max_amp || d < 0 || d > 3 * R;
  *depth = bad ? 32767 : d;
  *amp = (sat || A > 2047) ? 2047 : A;
}

// A minimal record for the decoders.
qv::TofCalculationParam Record(int format, int W, int H, int min_amp, int max_amp, int f1 = 100, int f2 = 80) {
  qv::TofCalculationParam p(format, f1, f2, 0, W, H, min_amp, max_amp, 0, 4);
  return p;
}

}  // namespace

TEST(GtofDecode, RowsEqualAScalarReferenceUnderUnitAndSkewedGains) {
  cv::RNG rng(11);
  const int n = 37;  // four vector steps and a tail
  for (const Gains9* g : {&kUnit, &kSkewed}) {
    SetGains(*g);
    for (int trial = 0; trial < 40; ++trial) {
      const int range = trial < 20 ? 900 : 32767;  // realistic taps, then anything
      std::vector<int16_t> sub[3];
      for (auto& s : sub) {
        s.resize(3 * n);
        for (auto& v : s) v = static_cast<int16_t>(rng.uniform(-range / 8, range + 1));
      }
      const int tol = rng.uniform(0, 300), lo = rng.uniform(0, 200), hi = rng.uniform(1500, 4000);
      std::vector<int16_t> depth(n), amp(n);
      qv::parseSinglePixel(sub[0].data(), sub[1].data(), sub[2].data(), amp.data(), depth.data(), n, 500, tol, lo, hi,
                           true);
      for (int x = 0; x < n; ++x) {
        int tap[3][3];
        bool sat = false;
        for (int k = 0; k < 3; ++k)
          for (int t = 0; t < 3; ++t) {
            tap[k][t] = sub[k][3 * x + t];
            sat = sat || tap[k][t] >= hi;
          }
        int d, a;
        RefPixel(tap, sat, false, 500, tol, lo, hi, *g, &d, &a);
        ASSERT_EQ(d, static_cast<uint16_t>(depth[x]) == 32767 ? 32767 : depth[x]) << trial << " x" << x;
        ASSERT_EQ(a, amp[x]) << trial << " x" << x;
      }
      // The binning rule on two raw rows of 2n pixels.
      std::vector<int16_t> bsub[3];
      for (auto& s : bsub) {
        s.resize(2 * 6 * n);
        for (auto& v : s) v = static_cast<int16_t>(rng.uniform(-range / 8, range / 4 + 1));
      }
      qv::parseSinglePixel_binning(bsub[0].data(), bsub[1].data(), bsub[2].data(), amp.data(), depth.data(), 2 * n, 625,
                                   tol, lo, hi, true, 6 * n);
      for (int x = 0; x < n; ++x) {
        int tap[3][3];
        bool sat = false;
        for (int k = 0; k < 3; ++k)
          for (int t = 0; t < 3; ++t) {
            const int16_t* r = bsub[k].data();
            const int v[4] = {r[6 * x + t], r[6 * x + 3 + t], r[6 * n + 6 * x + t], r[6 * n + 6 * x + 3 + t]};
            for (int q : v) sat = sat || q >= hi;
            tap[k][t] = S16(S16(v[0] + v[1]) + S16(v[2] + v[3]));
          }
        int d, a;
        RefPixel(tap, sat, true, 625, tol, lo, hi, *g, &d, &a);
        ASSERT_EQ(d, depth[x]) << "binned " << trial << " x" << x;
        ASSERT_EQ(a, amp[x]) << "binned " << trial << " x" << x;
      }
    }
  }
  SetGains(kUnit);
}

TEST(GtofDecode, WorkedPixels) {
  struct Case {
    int16_t s[3][3];
    int tol, min_amp, max_amp;
    int depth, amp;
  } cases[] = {
      {{{100, 300, 500}, {500, 100, 300}, {300, 500, 100}}, 1000, 100, 4000, 833, 562},      // sector 1
      {{{100, 300, 4000}, {500, 100, 300}, {300, 500, 100}}, 1000, 100, 4000, 32767, 2047},  // one tap at the limit
      {{{400, 400, 400}, {400, 400, 400}, {400, 400, 400}}, 1000, 1, 4000, 32767, 0},        // no phase spread
      {{{200, 300, 500}, {500, 200, 300}, {300, 500, 400}}, 50, 10, 4000, 32767, -1},        // 200 > 125 + 50
      {{{200, 300, 500}, {500, 200, 300}, {300, 500, 400}}, 100, 10, 4000, -2, -1},          // 200 <= 125 + 100
  };
  for (const Case& c : cases) {
    std::vector<int16_t> sub[3];
    const int n = 9;
    for (int k = 0; k < 3; ++k)
      for (int x = 0; x < n; ++x) sub[k].insert(sub[k].end(), c.s[k], c.s[k] + 3);
    std::vector<int16_t> depth(n), amp(n);
    qv::parseSinglePixel(sub[0].data(), sub[1].data(), sub[2].data(), amp.data(), depth.data(), n, 500, c.tol,
                         c.min_amp, c.max_amp, true);
    for (int x = 0; x < n; ++x) {
      if (c.depth == -2)
        EXPECT_NE(32767, depth[x]) << c.tol;
      else
        EXPECT_EQ(c.depth, depth[x]) << c.tol << " x" << x;
      if (c.amp >= 0) EXPECT_EQ(c.amp, amp[x]);
    }
  }
}

// Tap products exactly halfway between two integers go to the even one, in
// the vector columns 0-7 as in the scalar column 8; a product a hair below
// one half is 0.
TEST(GtofDecode, HalfwayTapProductsRoundToEvenInEveryColumn) {
  struct Case {
    float gain;  // every tap
    int16_t x;   // the taps of X (a0, b1, c2); Y from 300s, Z from 500s
    int depth, amp;
  };
  const float below_half = std::nextafter(0.5f, 0.0f);
  const Case cases[] = {
      {0.5f, 101, 833, 281},        // 50.5 -> 50: X 150, Y 450, Z 750, t 900
      {0.5f, 103, 834, 277},        // 51.5 -> 52: X 156, t 888
      {0.5f, -101, 800, 468},       // -50.5 -> -50: X -150, t 1500
      {below_half, 1, 812, 375},    // 0.49999997 -> 0: X 0, Y 150, Z 250, t 1200
  };
  const int n = 9;
  for (const Case& c : cases) {
    SetGains({{{c.gain, c.gain, c.gain}, {c.gain, c.gain, c.gain}, {c.gain, c.gain, c.gain}}});
    const int16_t px[3][3] = {{c.x, 300, 500}, {500, c.x, 300}, {300, 500, c.x}};
    std::vector<int16_t> sub[3];
    for (int k = 0; k < 3; ++k)
      for (int x = 0; x < n; ++x) sub[k].insert(sub[k].end(), px[k], px[k] + 3);
    std::vector<int16_t> depth(n), amp(n);
    qv::parseSinglePixel(sub[0].data(), sub[1].data(), sub[2].data(), amp.data(), depth.data(), n, 500, 100, 100,
                         4000, true);
    for (int x = 0; x < n; ++x) {
      EXPECT_EQ(c.depth, depth[x]) << c.x << " column " << x;
      EXPECT_EQ(c.amp, amp[x]) << c.x << " column " << x;
    }
  }
  // Binned: the taps of X sum to 101 over the 2 x 2 block (25, 25, 25, 26).
  SetGains({{{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}}});
  std::vector<int16_t> raw[3];
  for (int k = 0; k < 3; ++k) {
    raw[k].resize(2 * 6 * n);
    for (int row = 0; row < 2; ++row)
      for (int x = 0; x < 2 * n; ++x)
        for (int t = 0; t < 3; ++t) {
          const bool is_x = t == k;  // a0, b1, c2
          const bool last = row == 1 && x % 2 == 1;
          const bool z_tap = t == (k + 2) % 3;  // c0, a1, b2
          raw[k][row * 6 * n + 3 * x + t] = static_cast<int16_t>(is_x ? (last ? 26 : 25) : z_tap ? 125 : 75);
        }
  }
  std::vector<int16_t> depth(n), amp(n);
  qv::parseSinglePixel_binning(raw[0].data(), raw[1].data(), raw[2].data(), amp.data(), depth.data(), 2 * n, 625, 0,
                               10, 4000, true, 6 * n);
  for (int x = 0; x < n; ++x) {
    // X = 3 x 50 >> 2 = 37, Y = 3 x 150 >> 2 = 112, Z = 3 x 250 >> 2 = 187: t 225, N 150.
    EXPECT_EQ(1041, depth[x]) << "binned column " << x;
    EXPECT_EQ(70, amp[x]) << "binned column " << x;
  }
  SetGains(kUnit);
}

TEST(GtofDecode, BackgroundAndFourIdenticalPixels) {
  // Gray mode: (2a + c) / 3 truncated toward zero in the first H rows.
  qv::TofCalculationParam p = Record(1, 8, 2, 0, 4000);
  p.gtof_group_count = 2;
  p.freq_count = 2;
  for (int sign : {1, -1}) {
    std::vector<int16_t> raw(9 * 2 * 8 * 2 * 2, 0);
    for (size_t i = 0; i < raw.size(); i += 3) {
      raw[i] = static_cast<int16_t>(100 * sign);
      raw[i + 2] = static_cast<int16_t>(50 * sign);
    }
    cv::Mat depth = cv::Mat::zeros(4, 8, CV_16UC1), amp = cv::Mat::zeros(4, 8, CV_16UC1);
    qv::parse_gtof_rawdata(&p, raw.data(), 8, 2, depth, amp, 1000, 1, 0);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 8; ++c) EXPECT_EQ(83 * sign, static_cast<int16_t>(amp.at<uint16_t>(r, c)));
    for (int r = 2; r < 4; ++r)  // second frequency rows: the normal amplitude
      for (int c = 0; c < 8; ++c) EXPECT_EQ(0, amp.at<uint16_t>(r, c));
  }
  // Four identical raw pixels decode as the one pixel.
  for (const Gains9* g : {&kUnit, &kSkewed}) {
    SetGains(*g);
    tofscene::Scene s = tofscene::MakeScene(24, 8);
    s.saturated.setTo(0);
    tofscene::GtofOptions o;
    const std::vector<int16_t> one = tofscene::GtofFrame(s, o);
    o.binned = true;
    const std::vector<int16_t> four = tofscene::GtofFrame(s, o);
    qv::TofCalculationParam a = Record(0, 24, 8, 5, 4000), b = Record(0, 24, 8, 5, 4000);
    ASSERT_EQ(0, a.ParseGtofRawdata(const_cast<int16_t*>(one.data()), one.size() * 2, 1000, 0, 0, 0, 0));
    ASSERT_EQ(0, b.ParseGtofRawdata(const_cast<int16_t*>(four.data()), four.size() * 2, 1000, 0, 0, 1, 0));
    if (g == &kUnit) {
      EXPECT_EQ(0, cv::norm(a.unified_depth, b.unified_depth, cv::NORM_INF));
      EXPECT_EQ(0, cv::norm(a.unified_amp, b.unified_amp, cv::NORM_INF));
    } else {
      // Gains round a four times larger tap in the binned sums: the phases
      // differ by rounding only.
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 24; ++x) {
          const int da = a.unified_depth.at<uint16_t>(y, x), db = b.unified_depth.at<uint16_t>(y, x);
          if (s.amplitude.at<double>(y, x) < 100) continue;
          EXPECT_NEAR(da, db, 2) << y << "," << x;
        }
    }
  }
  SetGains(kUnit);
}

namespace {

// Checks a decoded unified image against the scene (both halves when HDR).
void ExpectScene(const tofscene::Scene& s, const tofscene::GtofOptions& o, const cv::Mat& depth, const cv::Mat& amp,
                 int exposures, double tol_dim) {
  const int W = s.width, H = s.height;
  int checked = 0;
  for (size_t f = 0; f < o.freqs.size(); ++f) {
    const int R = tofscene::GtofSector(o.freqs[f]);
    for (int e = 0; e < exposures; ++e)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          if (s.saturated.at<uint8_t>(y, x) || s.amplitude.at<double>(y, x) < 100) continue;
          const double w = std::fmod(s.distance.at<double>(y, x), 3.0 * R);
          const int got = depth.at<uint16_t>(static_cast<int>(f) * H + y, e * W + x);
          ASSERT_NE(32767, got) << f << " e" << e << " " << y << "," << x;
          double err = std::fabs(got - w);
          err = std::min(err, 3.0 * R - err);  // across the wrap point
          EXPECT_LE(err, e == 0 ? 1.0 : tol_dim) << f << " e" << e << " " << y << "," << x;
          if (e == 0) EXPECT_EQ((3 * R >> 2) + (3 * R >> 4), amp.at<uint16_t>(static_cast<int>(f) * H + y, x));
          ++checked;
        }
  }
  EXPECT_GT(checked, W * H / 2);
}

}  // namespace

TEST(GtofParse, EveryFormatAndPixelModeGivesTheScene) {
  tofscene::Scene s = tofscene::MakeScene(64, 48);
  struct Case {
    int format, hdr_flag, pixel_mode, exposures;
    std::vector<int> freqs;
  } cases[] = {{0, 0, 0, 1, {100}},     {1, 0, 0, 1, {100, 80}}, {2, 2, 0, 2, {50}},    {3, 2, 0, 2, {100, 80}},
               {3, 0, 0, 1, {100, 80}}, {3, 2, 1, 2, {100, 80}}, {1, 2, 1, 1, {80, 50}}};
  for (const Case& c : cases) {
    tofscene::GtofOptions o;
    o.format = c.format;
    o.freqs = c.freqs;
    o.both_exposures = c.hdr_flag == 2;
    o.binned = c.pixel_mode != 0;
    const std::vector<int16_t> raw = tofscene::GtofFrame(s, o);
    qv::TofCalculationParam p(c.format, c.freqs[0], c.freqs.size() > 1 ? c.freqs[1] : 0, 0, 64, 48, 20, 4000, 0, 4);
    ASSERT_EQ(
        0, p.ParseGtofRawdata(const_cast<int16_t*>(raw.data()), raw.size() * 2, 1000, 0, c.hdr_flag, c.pixel_mode, 0))
        << c.format;
    ASSERT_EQ(static_cast<int>(c.freqs.size()) * 48, p.unified_depth.rows);
    ASSERT_EQ((c.format >= 2 ? 2 : 1) * 64, p.unified_depth.cols);
    SCOPED_TRACE(testing::Message() << "format " << c.format << " mode " << c.pixel_mode);
    ExpectScene(s, o, p.unified_depth, p.unified_amp, c.exposures, 3.0);
    // Saturated scene pixels of the bright exposure.
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(32767, p.unified_depth.at<uint16_t>(k, (3 * k + 1) % 64));
      EXPECT_EQ(2047, p.unified_amp.at<uint16_t>(k, (3 * k + 1) % 64));
    }
  }
}

TEST(GtofParse, LengthTableFormatsAndSizes) {
  struct Case {
    int format, pixel_mode, hdr_flag;
    long length;
    int result;
    const char* message;
  } cases[] = {
      {0, 0, 0, 18L * 320 * 240, 0, nullptr},
      {0, 0, 0, 18L * 320 * 240 + 1, -11, "E_FORMAT_SINGLE_FREQ_NON_HDR : size not match !"},
      {0, 1, 0, 4 * 18L * 320 * 240, 0, nullptr},
      {1, 0, 0, 36L * 320 * 240, 0, nullptr},
      {1, 0, 0, 18L * 320 * 240, -11, "E_FORMAT_DUAL_FREQ_NON_HDR : size not match !"},
      {2, 0, 0, 35L * 320 * 240, -11, "E_FORMAT_SINGLE_FREQ_HDR : size not match !"},
      {3, 0, 2, 72L * 320 * 240, 0, nullptr},
      {3, 0, 0, 72L * 320 * 240, -11, "E_FORMAT_DUAL_FREQ_HDR : size not match !"},
      {3, 0, 0, 36L * 320 * 240, 0, nullptr},
      {7, 0, 0, 36L * 320 * 240, -4, "unsupported format! 7"},
  };
  htest::CaptureLog();
  std::vector<int16_t> raw(4 * 18 * 320 * 240 + 2, 0);
  for (const Case& c : cases) {
    htest::ClearLog();
    qv::TofCalculationParam p(c.format, 100, 80, 0, 320, 240, 10, 4000, 0, 4);
    p.check_exposure = false;
    EXPECT_EQ(c.result,
              p.ParseGtofRawdata(raw.data(), static_cast<int>(c.length), 1000, 0, c.hdr_flag, c.pixel_mode, 0))
        << c.format << " " << c.length;
    if (c.message) {
      EXPECT_EQ(1, htest::Count(c.message, 2)) << c.message;
      EXPECT_TRUE(p.unified_depth.empty());
    }
  }
  // A format change reallocates; the same format again reuses.
  qv::TofCalculationParam p(0, 100, 80, 0, 16, 8, 10, 4000, 0, 4);
  ASSERT_EQ(0, p.ParseGtofRawdata(raw.data(), 18 * 16 * 8, 1000, 0, 0, 0, 0));
  const uchar* before = p.unified_depth.data;
  ASSERT_EQ(0, p.ParseGtofRawdata(raw.data(), 18 * 16 * 8, 1000, 0, 0, 0, 0));
  EXPECT_EQ(before, p.unified_depth.data);
  p.input_data_format = 1;
  ASSERT_EQ(0, p.ParseGtofRawdata(raw.data(), 36 * 16 * 8, 1000, 0, 0, 0, 0));
  EXPECT_EQ(16, p.unified_depth.rows);
  // Pyramid levels that do not fit, and a null frame, are refused before any write.
  qv::TofCalculationParam q(0, 100, 0, 0, 20, 12, 10, 4000, 0, 4);
  for (int levels : {-1, 2, 3}) {
    EXPECT_EQ(-4, q.ParseGtofRawdata(raw.data(), 18 * 20 * 12, 1000, 0, 0, 0, levels)) << levels;
    EXPECT_TRUE(q.unified_depth.empty());
  }
  EXPECT_EQ(-4, q.ParseGtofRawdata(nullptr, 18 * 20 * 12, 1000, 0, 0, 0, 0));
}

namespace {

// A format-2 frame of 16 x 8 whose two exposures have region means v1, v2.
std::vector<int16_t> MeansFrame(int mean1, int mean2) {
  // Taps (x, x, 4v - 2x): region mean (4v) / 4 = v.
  const size_t P = 16 * 8;
  std::vector<int16_t> raw(18 * P);
  for (int k = 0; k < 3; ++k)
    for (int slice = 0; slice < 2; ++slice) {
      const int v = slice == 0 ? mean1 : mean2, x = (4 * v) / 3;
      int16_t* p = raw.data() + (k * 2 + slice) * 3 * P;
      for (size_t i = 0; i < P; ++i) {
        p[3 * i] = p[3 * i + 1] = static_cast<int16_t>(x);
        p[3 * i + 2] = static_cast<int16_t>(4 * v - 2 * x);
      }
    }
  return raw;
}

}  // namespace

TEST(GtofHdr, ExposureOrderCases) {
  htest::CaptureLog();
  struct Case {
    int high_before, low_before;
    int mean1, mean2, hdr_flag;
    bool check;
    int first_slice, second_slice;  // -1 = none
    int high_after, low_after;
    const char* message;
  } cases[] = {
      {32767, 0, 2000, 1000, 2, true, 0, 1, 2000, 1000, nullptr},
      {32767, 0, 1000, 2000, 2, true, 1, 0, 2000, 1000, "hdr revert. high_temp:1000 low_temp:2000 high_mean:32767"},
      {1100, 0, 1000, 1050, 2, true, 0, -1, 1000, 0, "both high exposure."},
      {30000, 1000, 1000, 1050, 2, true, -1, 1, 30000, 1050, "both low exposure."},
      {30000, 500, 1000, 1050, 2, true, 0, 1, 1000, 1050, "high_temp:1000 low_temp:1050"},
      {32767, 0, 1000, 2000, 2, false, 0, 1, 32767, 0, nullptr},
      {32767, 0, 10, 0, 0, true, 0, -1, 10, 0, nullptr},            // hdr_flag 0 right after start stays high
      {20000, 0, 0, 17000, 1, true, -1, 1, 20000, 17000, nullptr},  // at most 0.9 x high_mean stays low
      {20000, 0, 0, 19000, 1, true, 1, -1, 19000, 0, "real high exposure"},
      {3000, 1000, 800, 0, 0, true, -1, 0, 3000, 800, "real low exposure"},
  };
  for (const Case& c : cases) {
    htest::ClearLog();
    qv::gtof_high_mean = c.high_before;
    qv::gtof_low_mean = c.low_before;
    const std::vector<int16_t> raw = MeansFrame(c.mean1, c.mean2);
    qv::TofCalculationParam p(2, 100, 0, 0, 16, 8, 10, 4000, 0, 4);
    ASSERT_EQ(0, p.CheckSize(36 * 16 * 8, 0, c.hdr_flag));
    const int16_t *first = nullptr, *second = nullptr;
    p.CheckHdr(raw.data(), &first, &second, c.hdr_flag, c.check);
    auto slice = [&](const int16_t* q) {
      return q == nullptr ? -1 : static_cast<int>((q - raw.data()) / (3 * 16 * 8));
    };
    SCOPED_TRACE(testing::Message() << c.mean1 << "/" << c.mean2 << " flag " << c.hdr_flag);
    EXPECT_EQ(c.first_slice, slice(first));
    EXPECT_EQ(c.second_slice, slice(second));
    EXPECT_EQ(c.high_after, qv::gtof_high_mean.load());
    EXPECT_EQ(c.low_after, qv::gtof_low_mean.load());
    if (c.message) EXPECT_EQ(1, htest::Count(c.message, 2)) << c.message;
  }
  // Single-exposure formats decode their exposure whatever the flag; format 3
  // with flag 1 decodes it as the second (low) exposure.
  qv::TofCalculationParam p0(0, 100, 0, 0, 16, 8, 10, 4000, 0, 4);
  std::vector<int16_t> raw(18 * 16 * 8 * 2, 0);
  ASSERT_EQ(0, p0.CheckSize(18 * 16 * 8, 0, 1));
  const int16_t *first = nullptr, *second = nullptr;
  p0.CheckHdr(raw.data(), &first, &second, 1, true);
  EXPECT_EQ(raw.data(), first);
  EXPECT_EQ(nullptr, second);
  qv::TofCalculationParam p3(3, 100, 80, 0, 16, 8, 10, 4000, 0, 4);
  qv::gtof_high_mean = 32767;
  qv::gtof_low_mean = 0;
  ASSERT_EQ(0, p3.CheckSize(36 * 16 * 8, 0, 1));
  p3.CheckHdr(raw.data(), &first, &second, 1, true);
  EXPECT_EQ(nullptr, first);
  EXPECT_EQ(raw.data(), second);
  EXPECT_EQ(0, qv::gtof_low_mean.load());  // a real mean, not -1
}

TEST(GtofPyramid, SummingReductionEqualsABoxFilterSampledAtEvenPositions) {
  cv::RNG rng(5);
  for (int limit : {4000, 40000}) {
    cv::Mat src(2 * 13 + 1, 3 * (2 * 19 + 1), CV_16SC1);  // odd last row and pixel are dropped
    rng.fill(src, cv::RNG::UNIFORM, -12000, 12000);
    // Pair sums stay in 16 bits, block sums need not: one saturation at the end.
    if (limit < 32767) src.at<int16_t>(4, 3 * 6 + 1) = 32000;  // one sample of block (2, 3) over the limit
    cv::Mat dst;
    qv::pyrDownCustomGPixel(src, dst, limit);
    ASSERT_EQ(13, dst.rows);
    ASSERT_EQ(3 * 19, dst.cols);
    // Reference: per tap plane, an unnormalised 2 x 2 box sum in 32 bits,
    // sampled at the block origins and saturated.
    std::vector<cv::Mat> planes;
    cv::split(src.reshape(3), planes);
    for (int t = 0; t < 3; ++t) {
      cv::Mat wide, box, maxv;
      planes[t].convertTo(wide, CV_32S);
      cv::boxFilter(wide, box, CV_32S, cv::Size(2, 2), cv::Point(0, 0), false, cv::BORDER_REPLICATE);
      for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 19; ++x) {
          bool hit = false;
          for (int q = 0; q < 3; ++q)
            for (int dy = 0; dy < 2; ++dy)
              for (int dx = 0; dx < 2; ++dx) hit = hit || src.at<int16_t>(2 * y + dy, 3 * (2 * x + dx) + q) >= limit;
          const int expect = hit ? std::min(limit, 32767) : S16(box.at<int>(2 * y, 2 * x));
          ASSERT_EQ(expect, dst.at<int16_t>(y, 3 * x + t)) << limit << " " << y << "," << x << " tap " << t;
        }
    }
  }
}

// The benchmark's whole-image anchor does the same job: equal word for word
// over the whole 16-bit range (pair sums saturating), limits that every,
// some or no block reaches, odd sizes and the SIMD groups and the tail.
TEST(GtofPyramid, SummingReductionEqualsTheWholeImageAnchor) {
  cv::RNG rng(9);
  tofanchor::PyrDownGPixel anchor;
  const cv::Size sizes[] = {{3 * 64, 16}, {3 * 37 + 2, 9}, {6, 2}};
  for (const cv::Size& size : sizes)
    for (int limit : {4000, 30000, 32767, 40000, -32768, -40000}) {
      cv::Mat src(size, CV_16SC1);
      rng.fill(src, cv::RNG::UNIFORM, -32768, 32768);
      cv::Mat ours, want;
      qv::pyrDownCustomGPixel(src, ours, limit);
      anchor.Run(src, want, limit);
      ASSERT_EQ(want.size(), ours.size());
      EXPECT_EQ(0, cv::norm(ours, want, cv::NORM_INF)) << size << " limit " << limit;
    }
}

TEST(GtofPyramid, WeakPixelsTakeTheFirstStrongLevel) {
  // 320 x 240, one frequency, two levels; distances constant over 4 x 4
  // blocks; three weak regions: strong from level 1, from level 2, never.
  const int W = 320, H = 240;
  tofscene::Scene s;
  s.width = W;
  s.height = H;
  s.distance.create(H, W, CV_64F);
  s.amplitude.create(H, W, CV_64F);
  s.saturated = cv::Mat::zeros(H, W, CV_8U);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      s.distance.at<double>(y, x) = 300.0 + 8.0 * (x / 4) + 4.0 * (y / 4);
      double a = 900.0;
      // tap spreads 40 (strong from level 1), 10 (from level 2) and 2 (never)
      if (y >= 80 && y < 160) a = (x < 120 ? 10.0 : (x < 200 ? 40.0 : 2.0)) * 900 / 500;
      s.amplitude.at<double>(y, x) = a;
    }
  tofscene::GtofOptions o;
  const std::vector<int16_t> raw = tofscene::GtofFrame(s, o);
  qv::TofCalculationParam p(0, 100, 0, 0, W, H, 100, 4000, 0, 4);
  ASSERT_EQ(0, p.ParseGtofRawdata(const_cast<int16_t*>(raw.data()), raw.size() * 2, 1000, 0, 0, 0, 2));
  ASSERT_EQ(3u, p.pyr_work1.size());
  EXPECT_EQ(cv::Size(160, 120), p.pyr_work1[1].size());
  EXPECT_EQ(cv::Size(80, 60), p.pyr_work1[2].size());
  for (int y = 80; y < 160; ++y)
    for (int x = 0; x < W; ++x) {
      const int got = p.unified_depth.at<uint16_t>(y, x);
      ASSERT_LE(p.unified_amp.at<uint16_t>(y, x), 100);  // amplitudes are not replaced
      if (x >= 200) {
        EXPECT_EQ(32767, got) << y << "," << x;
        continue;
      }
      const int k = x < 120 ? 2 : 1;
      const double spread = x < 120 ? 10.0 : 40.0;  // tap rounding bounds the error
      EXPECT_EQ(p.pyr_work1[k].at<uint16_t>(y >> k, x >> k), got) << y << "," << x;
      EXPECT_NEAR(s.distance.at<double>(y, x), got, 1.0 + 0.5 * 500 / spread) << y << "," << x;
    }
  // The worked pixel: (101, 57) is weak at level 1 (50, 28) and filled from level 2 at (25, 14).
  EXPECT_LE(p.pyr_work2[1].at<uint16_t>(50, 28), 100);
  EXPECT_GT(p.pyr_work2[2].at<uint16_t>(25, 14), 100);
  EXPECT_EQ(p.pyr_work1[2].at<uint16_t>(25, 14), p.unified_depth.at<uint16_t>(101, 57));
}

TEST(GtofEntry, RawFramesThroughTheExportsAndFusionGiveTheScene) {
  tofscene::Scene s = tofscene::MakeScene(64, 48);
  s.saturated.setTo(0);
  for (int pixel_mode : {0, 1}) {
    tofscene::GtofOptions o;
    o.format = 3;
    o.freqs = {100, 80};
    o.binned = pixel_mode == 1;
    const std::vector<int16_t> raw = tofscene::GtofFrame(s, o);
    void* h = nullptr;
    ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, 64, 48, 20, 4000, 0, 4));
    ASSERT_EQ(0, RawtoUnifiedData(h, const_cast<int16_t*>(raw.data()), static_cast<int>(raw.size() * 2), 1000, 0, 2,
                                  pixel_mode, 0));
    OvMat d, a;
    ASSERT_EQ(0, GetUnifiedIamge(h, &d, &a));
    ASSERT_EQ(0, SetSrcImage(h, d, a, OvMat{}));
    ASSERT_EQ(0, ApplyHdrFusion(h, 0, 4.0f));
    ASSERT_EQ(0, ApplyFrequencyFusion(h));
    const cv::Mat out = htest::P(h)->cur_depth;
    ASSERT_EQ(cv::Size(64, 48), out.size());
    int checked = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        if (s.amplitude.at<double>(y, x) < 100) continue;
        EXPECT_NEAR(s.distance.at<double>(y, x), out.at<uint16_t>(y, x), 3.0) << pixel_mode << " " << y << "," << x;
        ++checked;
      }
    EXPECT_GT(checked, 2000);
    ReleaseHandle(&h);
  }
  // A null frame is refused by the entry.
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 0, 100, 0, 0, 64, 48, 20, 4000, 0, 4));
  EXPECT_EQ(-4, RawtoUnifiedData(h, nullptr, 18 * 64 * 48, 1000, 0, 0, 0, 0));
  ReleaseHandle(&h);
}

TEST(GtofParse, RevertedSingleFrequencyHdrThroughThePyramidReadsOnlyTheFrame) {
  // Format 2 keeps the second exposure one slice after the first: when the
  // order is reverted, the pyramid's view of the (now first) exposure ends
  // with the frame. The frame sits in a buffer of its exact size.
  tofscene::Scene s = tofscene::MakeScene(32, 16);
  s.saturated.setTo(0);
  tofscene::GtofOptions o;
  o.format = 2;
  o.swap_exposures = true;
  for (int pixel_mode : {0, 1}) {
    o.binned = pixel_mode == 1;
    const std::vector<int16_t> frame = tofscene::GtofFrame(s, o);
    std::unique_ptr<int16_t[]> raw(new int16_t[frame.size()]);
    std::copy(frame.begin(), frame.end(), raw.get());
    qv::gtof_high_mean = 32767;
    qv::gtof_low_mean = 0;
    qv::TofCalculationParam p(2, 100, 0, 0, 32, 16, 20, 4000, 0, 4);
    ASSERT_EQ(0, p.ParseGtofRawdata(raw.get(), static_cast<int>(frame.size() * 2), 1000, 0, 2, pixel_mode, 2));
    // The bright exposure (delivered second) is decoded into the left half.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) {
        if (s.amplitude.at<double>(y, x) < 100) continue;
        const double w = std::fmod(s.distance.at<double>(y, x), 1500.0);
        EXPECT_NEAR(w, p.unified_depth.at<uint16_t>(y, x), 1.0) << pixel_mode << " " << y << "," << x;
      }
  }
}
