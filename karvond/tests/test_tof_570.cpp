// 570-family raw frames on the CPU: the per-pixel decode against OpenCV's
// fastAtan2 and magnitude, the frame layout, the errors and gray mode.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "handle_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"
#include "tof_scene.h"

namespace {

// Checks the decode of raw phase samples into depth and amplitude at three depths: single rows,
// whole frames, and the handle interface. A plain scalar decoder works out expected pixels for
// random rows, while fixed tables pin the hand-computed cases. Frame tests build their input from
// a synthetic scene and compare the result with its known distance and amplitude, so they also
// cover the order of exposures, frequencies and phases. Two output values act as marks throughout:
// amplitude 1024 for a flagged pixel and depth 32767 for an invalid one.
struct Decoded {
  cv::Mat depth, amp;
};

// Reference decode of one group: taps -> (I, Q) by the family's rule, then
// cv::magnitude and cv::fastAtan2 for the arithmetic.
Decoded Reference(const std::vector<cv::Mat>& taps_raw, int offset, float factor, int tol, int lo, int hi) {
  const int n = static_cast<int>(taps_raw.size());
  const int rows = taps_raw[0].rows, cols = taps_raw[0].cols;
  std::vector<cv::Mat> taps(n);
  for (int p = 0; p < n; ++p) {
    taps[p].create(rows, cols, CV_32S);
    for (int i = 0; i < rows * cols; ++i) {
      // The subtraction runs in int and then clamps, so -32768 less 2048 stays -32768 instead of
      // wrapping to a positive sample.
      int v = cv::saturate_cast<int16_t>(static_cast<int>(taps_raw[p].at<int16_t>(i / cols, i % cols)) - offset);
      // Codes above 2048 are the negative half of the 12-bit range: 4095 becomes -1. The
      // comparison must stay strict, because 2048 itself is the saturation mark tested below.
      if (v > 2048) v -= 4096;
      taps[p].at<int>(i / cols, i % cols) = v;
    }
  }
  cv::Mat I(rows, cols, CV_32F), Q(rows, cols, CV_32F), flag(rows, cols, CV_8U, cv::Scalar(0));
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      int P[4];
      bool f = false;
      for (int p = 0; p < n; ++p) {
        P[p] = taps[p].at<int>(y, x);
        f = f || P[p] == 2048;
      }
      // Words outside 12 bits can push a sum or difference past 16 bits: 28671 - (-32768) = 61439
      // clamps to 32767.
      auto s16 = [](int v) { return static_cast<int>(cv::saturate_cast<int16_t>(v)); };
      if (n == 4) {
        I.at<float>(y, x) = static_cast<float>(s16(P[0] - P[2]));
        Q.at<float>(y, x) = static_cast<float>(s16(P[3] - P[1]));
        // The two opposite pairs of taps should have sums of nearly equal size. Taps 20, 30, 20,
        // 25 give |55| and |40|, a difference of 15, which a tolerance of 10 rejects.
        const int diff = std::abs(std::abs(s16(P[1] + P[3])) - std::abs(s16(P[0] + P[2])));
        // Compared as unsigned 16-bit values, a tolerance of -1 becomes 65535. The difference is
        // at most 32768, so -1 turns the check off.
        if (static_cast<uint16_t>(diff) > static_cast<uint16_t>(tol)) f = true;
      } else {
        I.at<float>(y, x) = static_cast<float>(P[0]);
        Q.at<float>(y, x) = static_cast<float>(s16(-P[1]));
      }
      flag.at<uint8_t>(y, x) = f;
    }
  cv::Mat mag;
  cv::magnitude(I, Q, mag);
  Decoded d;
  d.depth.create(rows, cols, CV_16UC1);
  d.amp.create(rows, cols, CV_16UC1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // cvRound sends halves to the even integer, and the clamp is needed because two 16-bit
      // components can reach a length of about 46341.
      int16_t a = cv::saturate_cast<int16_t>(cvRound(mag.at<float>(y, x)));
      if (n == 4) a = static_cast<int16_t>(a >> 1);
      // The mark is written after the halving; set earlier, it would come out as 512 for four
      // phases.
      if (flag.at<uint8_t>(y, x)) a = 1024;
      const float phi = cv::fastAtan2(Q.at<float>(y, x), I.at<float>(y, x));
      int16_t depth = cv::saturate_cast<int16_t>(cvRound(phi * factor));
      // An unflagged amplitude that happens to be 1024 also loses its depth. Both limits are
      // inclusive, so an amplitude equal to lo or hi keeps it.
      if (a == 1024 || a < static_cast<int16_t>(lo) || a > static_cast<int16_t>(hi)) depth = 32767;
      d.depth.at<uint16_t>(y, x) = static_cast<uint16_t>(depth);
      d.amp.at<uint16_t>(y, x) = static_cast<uint16_t>(a);
    }
  return d;
}

// Millimetres per degree of phase: at 100 MHz the period is 1500 mm, so the factor is about
// 4.1667.
float Factor(int f) { return static_cast<float>(tofscene::Period(f) / 360.0); }

}  // namespace

TEST(Tof570Decode, EqualsTheOpenCvReferenceExactly) {
  struct Case {
    int width, phases, offset, tolerance, lo, hi;
  };
  // Widths 61, 13 and 7 are not multiples of eight, so they leave columns over after the groups of
  // eight; width 7 has no full group at all.
  const Case cases[] = {{64, 4, 0, 300, 5, 1500},  {61, 4, 2048, 40, 0, 30000}, {64, 2, 0, -1, 5, 2000},
                        {13, 2, 2048, 0, -5, 100}, {8, 4, 0, -1, 0, 32767},     {7, 4, 0, 65535, 30, 900}};
  cv::RNG rng(7);
  for (const Case& c : cases) {
    const int rows = 9;
    std::vector<cv::Mat> taps(c.phases);
    std::vector<const int16_t*> ptrs(c.phases);
    for (auto& t : taps) {
      t.create(rows, c.width, CV_16SC1);
      for (int i = 0; i < rows * c.width; ++i) {
        // Mostly 12-bit codes; some saturation marks, some words outside 12 bits.
        const int kind = rng.uniform(0, 40);
        // About one sample in 40 is the saturation mark, shifted so that it reads 2048 once the
        // offset is removed, and about one in 40 is an arbitrary 16-bit word.
        int v = kind == 0 ? 2048 + c.offset : kind == 1 ? rng.uniform(-32768, 32768) : rng.uniform(0, 4096) + c.offset;
        t.at<int16_t>(i / c.width, i % c.width) = cv::saturate_cast<int16_t>(v);
      }
    }
    const Decoded ref = Reference(taps, c.offset, Factor(80), c.tolerance, c.lo, c.hi);
    cv::Mat depth(rows, c.width, CV_16UC1), amp(rows, c.width, CV_16UC1);
    for (int y = 0; y < rows; ++y) {
      for (int p = 0; p < c.phases; ++p) ptrs[p] = taps[p].ptr<int16_t>(y);
      qv::Decode570Row(ptrs.data(), c.phases, c.width, Factor(80), c.offset, c.tolerance, c.lo, c.hi,
                       depth.ptr<uint16_t>(y), amp.ptr<uint16_t>(y));
    }
    // A maximum norm of 0 demands equality in each pixel; no rounding difference is tolerated.
    EXPECT_EQ(0, cv::norm(depth, ref.depth, cv::NORM_INF)) << c.width << " " << c.phases;
    EXPECT_EQ(0, cv::norm(amp, ref.amp, cv::NORM_INF)) << c.width << " " << c.phases;
  }
}

TEST(Tof570Decode, WorkedSamples) {
  struct Case {
    std::vector<int16_t> taps;
    int offset, tolerance, lo, hi;
    // A value of -1 means the field is not compared.
    int depth, amp;
  };
  const float f = Factor(100);
  // fastAtan2 is an approximation, and 45 degrees lies at 187.5 mm, right on a rounding edge. The
  // expected depth therefore comes from the same function instead of a literal.
  const int d45 = cvRound(cv::fastAtan2(200, 200) * f), d270 = cvRound(270.0f * f);
  const Case cases[] = {
      {{100, 0, -100, 0}, 0, -1, 0, 4000, 0, 100},
      {{100, -100, -100, 100}, 0, -1, 0, 4000, d45, 141},
      {{0, 100}, 0, -1, 0, 4000, d270, 100},
      {{0x800, 5, 5, 5}, 0, -1, 0, 4000, 32767, 1024},      // saturated tap
      {{0x1000, 5, 5, 5}, 2048, -1, 0, 4000, 32767, 1024},  // the same with the sensor-7 offset
      {{4095, 4095, 4095, 4095}, 0, -1, 0, 4000, 0, 0},     // 4095 reads -1 in every tap: no signal
      {{20, 30, 20, 25}, 0, 10, 0, 4000, 32767, 1024},      // |55 - 40| > 10: motion
      {{20, 30, 20, 25}, 0, -1, 0, 4000, -1, -1},           // tolerance -1 never flags
      {{100, 0, -100, 0}, 0, -1, 101, 4000, 32767, 100},    // below min_amp: amplitude kept
      {{100, 0, -100, 0}, 0, -1, 0, 99, 32767, 100},        // above max_amp
  };
  for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
    const Case& c = cases[k];
    const int n = static_cast<int>(c.taps.size());
    std::vector<const int16_t*> p(n);
    for (int i = 0; i < n; ++i) p[i] = &c.taps[i];
    // Starting from 1, which no row of the table expects, makes an output left unwritten show up.
    uint16_t depth = 1, amp = 1;
    qv::Decode570Row(p.data(), n, 1, f, c.offset, c.tolerance, c.lo, c.hi, &depth, &amp);
    if (c.depth >= 0) {
      EXPECT_EQ(c.depth, depth) << k;
    }
    if (c.amp >= 0) {
      EXPECT_EQ(c.amp, amp) << k;
    }
    // Row 7 has the taps of row 6 with the check off: I = 0 and Q = -5 give length 5, halved to 2.
    // The index is tied to the table order.
    if (k == 7) {
      EXPECT_NE(1024, amp);
    }
  }
  // 12-bit two's complement: 4095 -> -1, 2049 -> -2047.
  const int16_t a[4] = {4095, 0, 2049, 0};
  const int16_t* pa[4] = {&a[0], &a[1], &a[2], &a[3]};
  uint16_t depth, amp;
  qv::Decode570Row(pa, 4, 1, f, 0, -1, 0, 4000, &depth, &amp);
  // The result is one short of the 1024 mark, so the depth remains the angle 0 and does not turn
  // into 32767.
  EXPECT_EQ(1023, amp);  // I = -1 - (-2047) = 2046
  EXPECT_EQ(0, depth);
}

// Amplitudes and depths exactly halfway between two integers go to the even
// one, in the vector columns 0-7 as in the scalar column 8.
TEST(Tof570Decode, HalfwayValuesRoundToEvenInEveryColumn) {
  struct Case {
    int freq;
    int16_t p0, p1;  // two phases, offset 0: 12-bit codes, 2049 and above negative
    int depth, amp;  // -1: compared between the columns only
  };
  // In the first row I = 0 and Q = -100, and 2812.5 must become 2812 where rounding half up would
  // give 2813. In the fourth, the squares sum to 4633256, a quarter below 2152.5 squared; the
  // nearest float root is exactly 2152.5, which rounds to 2152.
  const Case cases[] = {
      {40, 0, 100, 2812, 100},           // 270 degrees x 10.416667 = 2812.5
      {120, 0, 4096 - 100, 312, 100},    // 90 degrees x 3.4722223 = 312.5
      {48, 4096 - 100, 0, 1562, 100},    // 180 degrees x 8.680555 = 1562.5
      {100, 1534, 4096 - 1510, -1, 2152},  // |(1534, 1510)| = 2152.5
      {100, 1564, 4096 - 1372, -1, 2080},  // 2080.5
  };
  for (const Case& c : cases) {
    const int n = 9;
    // Each column gets the same samples, so a difference between columns can only come from how
    // the row is processed.
    const std::vector<int16_t> t0(n, c.p0), t1(n, c.p1);
    const int16_t* taps[2] = {t0.data(), t1.data()};
    std::vector<uint16_t> depth(n), amp(n);
    qv::Decode570Row(taps, 2, n, Factor(c.freq), 0, -1, 0, 4000, depth.data(), amp.data());
    for (int x = 0; x < n; ++x) {
      EXPECT_EQ(depth[n - 1], depth[x]) << c.freq << " column " << x;
      EXPECT_EQ(amp[n - 1], amp[x]) << c.freq << " column " << x;
    }
    if (c.depth >= 0) EXPECT_EQ(c.depth, depth[n - 1]) << c.freq;
    EXPECT_EQ(c.amp, amp[n - 1]) << c.freq;
  }
}

TEST(Tof570Parse, SceneDepthWithinOneMillimetreOfTruth) {
  const tofscene::Scene s = tofscene::MakeScene(64, 24);
  for (bool sensor7 : {false, true}) {
    tofscene::RawOptions o;
    o.freqs = {100, 80};
    o.hdr_count = 2;
    o.sensor7 = sensor7;
    std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
    qv::TofCalculationParam p(3, 100, 80, 0, 64, 24, 20, 3000, sensor7 ? 7 : 1, 4);
    cv::Mat depth, amp;
    ASSERT_EQ(0, qv::parse_570_rawdata(&p, raw.data(), static_cast<int>(raw.size() * 2), depth, amp, 100, 0, 2, 4,
                                       sensor7 ? 2048 : 0));
    // Frequencies stack downwards and exposures sit side by side: 2 x 24 rows by 2 x 64 columns.
    ASSERT_EQ(48, depth.rows);
    ASSERT_EQ(128, depth.cols);
    for (int f = 0; f < 2; ++f)
      for (int e = 0; e < 2; ++e)
        for (int y = 0; y < 24; ++y)
          for (int x = 0; x < 64; ++x) {
            const uint16_t d = depth.at<uint16_t>(f * 24 + y, e * 64 + x);
            const uint16_t a = amp.at<uint16_t>(f * 24 + y, e * 64 + x);
            const double truth = tofscene::Wrapped(s.distance.at<double>(y, x), o.freqs[f]);
            const double want_amp = s.amplitude.at<double>(y, x) * o.gain[e];
            if (e == 0 && s.saturated.at<uint8_t>(y, x)) {
              EXPECT_EQ(1024, a);
              EXPECT_EQ(32767, d);
            } else if (want_amp < 20) {
              EXPECT_EQ(32767, d) << x << "," << y;
            } else {
              EXPECT_NEAR(want_amp, a, 1.0);
              const double r = tofscene::Period(o.freqs[f]);
              // Near the wrap point the plain difference misleads: a depth of 1500 against a truth
              // of 0.3 differs by 1499.7, yet the two are 0.3 apart around the period.
              double err = std::fabs(d - truth);
              err = std::min(err, r - err);  // 0 and the period are one place
              EXPECT_LE(err, 1.0) << f << " " << e << " " << x << "," << y << " " << d << " vs " << truth;
            }
          }
  }
}

TEST(Tof570Parse, LengthFormatAndPhaseCountAreCheckedBeforeAnyWrite) {
  htest::CaptureLog();
  qv::TofCalculationParam p(3, 100, 80, 0, 640, 480, 0, 4000, 1, 4);
  // Two frequencies, two exposures and four phases make 16 planes, or 9830400 bytes. The 8 extra
  // words back the call below that passes 16 bytes more than needed, which is accepted.
  std::vector<uint16_t> raw(640 * 480 * 4 * 4 + 8, 0);
  // The odd size and the fill of 9 reveal a reallocation or a write by a refused call.
  cv::Mat depth(3, 3, CV_16UC1, cv::Scalar(9)), amp(3, 3, CV_16UC1, cv::Scalar(9));
  EXPECT_EQ(-11, qv::parse_570_rawdata(&p, raw.data(), 9830399, depth, amp, 0, 0, 2, 4, 0));
  EXPECT_EQ(1, htest::Count("size not match. data_format 3 subframeBytes 307200 phase_shift 4 hdr_count 2 "
                            "freq_count 2 length: 9830399",
                            2));
  EXPECT_EQ(9, depth.at<uint16_t>(0, 0));
  EXPECT_EQ(3, depth.rows);
  EXPECT_EQ(-4, qv::parse_570_rawdata(&p, raw.data(), 9830400, depth, amp, 0, 0, 2, 3, 0));
  EXPECT_EQ(3, depth.rows);
  EXPECT_EQ(0, qv::parse_570_rawdata(&p, raw.data(), 9830400 + 16, depth, amp, 0, 0, 2, 4, 0));
  EXPECT_EQ(960, depth.rows);
  EXPECT_EQ(1280, depth.cols);
  p.input_data_format = 8;
  htest::ClearLog();
  // Length 0 would be too short as well, so -4 instead of -11 shows that the format is judged
  // first.
  EXPECT_EQ(-4, qv::parse_570_rawdata(&p, raw.data(), 0, depth, amp, 0, 0, 2, 4, 0));
  EXPECT_EQ(1, htest::Count("unsupported format! 8", 2));
}

TEST(Tof570Parse, GrayModePutsTheBackgroundIntoTheFirstFrequencyRow) {
  const tofscene::Scene s = tofscene::MakeScene(16, 4);
  tofscene::RawOptions o;
  o.freqs = {100, 80};
  o.hdr_count = 2;
  o.sensor7 = true;
  std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
  const size_t plane = 16 * 4;
  raw[0] = 2100;                  // group (0, 0), tap 0, pixel 0
  // Exposure is the slowest index: exposure 1 starts after two frequencies of four planes. The
  // word 1500 lies below the 2000 that is taken off, so its background must floor at 0.
  raw[2 * 4 * plane + 1] = 1500;  // group (0, 1), tap 0, pixel 1
  qv::TofCalculationParam p(3, 100, 80, 0, 16, 4, 0, 4000, 7, 4);
  cv::Mat depth, amp, depth_plain, amp_plain;
  // Tolerance -1 keeps the two overwritten taps from being flagged as motion. The same frame is
  // parsed without and with gray mode.
  ASSERT_EQ(0, qv::parse_570_rawdata(&p, raw.data(), static_cast<int>(raw.size() * 2), depth_plain, amp_plain, -1, 0, 2,
                                     4, 2048));
  ASSERT_EQ(0, qv::parse_570_rawdata(&p, raw.data(), static_cast<int>(raw.size() * 2), depth, amp, -1, 1, 2, 4, 2048));
  EXPECT_EQ(0, cv::norm(depth, depth_plain, cv::NORM_INF));  // depth is the normal decode
  EXPECT_EQ(100, amp.at<uint16_t>(0, 0));
  EXPECT_EQ(0, amp.at<uint16_t>(0, 16 + 1));
  for (int e = 0; e < 2; ++e)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 16; ++x) {
        if ((e == 0 && y == 0 && x == 0) || (e == 1 && y == 0 && x == 1)) continue;
        const int word = raw[2 * 4 * plane * e + y * 16 + x];
        // The background comes from the stored word, with its 2048 offset still in it, so a word
        // of 2100 gives 100.
        EXPECT_EQ(std::max(0, word - 2000), amp.at<uint16_t>(y, e * 16 + x));
        // Second frequency row: its decoded amplitude less 2000, floored at 0.
        EXPECT_EQ(std::max(0, amp_plain.at<uint16_t>(4 + y, e * 16 + x) - 2000), amp.at<uint16_t>(4 + y, e * 16 + x));
      }
}

TEST(Tof570Parse, RawFrameEntryFillsTheUnifiedViews) {
  const tofscene::Scene s = tofscene::MakeScene(32, 8);
  tofscene::RawOptions o;
  o.freqs = {100};
  o.phases = 2;
  std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 0, 100, 0, 0, 32, 8, 10, 3000, 1, 2));
  ASSERT_EQ(0, RawtoUnifiedData(h, raw.data(), static_cast<int>(raw.size() * 2), 100, 0, 0, 0, 0));
  OvMat d, a;
  ASSERT_EQ(0, GetUnifiedIamge(h, &d, &a));
  ASSERT_EQ(8, d.rows);
  ASSERT_EQ(32, d.cols);
  EXPECT_EQ(htest::P(h)->tof_calc_param->unified_depth.data, d.data);  // a view, no copy
  const uint16_t* first = static_cast<const uint16_t*>(d.data);
  EXPECT_NEAR(tofscene::Wrapped(s.distance.at<double>(0, 0), 100), first[0], 1.0);
  // Binning needs 640 x 480 sub-frames; a pyramid needs levels that divide the sub-frame.
  EXPECT_EQ(-4, RawtoUnifiedData(h, raw.data(), static_cast<int>(raw.size() * 2), 100, 0, 0, 0, 4));
  // The length 100 is too short too; the null pointer is reported first, as -4.
  EXPECT_EQ(-4, RawtoUnifiedData(h, nullptr, 100, 100, 0, 0, 0, 0));
  EXPECT_EQ(-11, RawtoUnifiedData(h, raw.data(), static_cast<int>(raw.size() * 2) - 1, 100, 0, 0, 0, 0));
  // Pixel mode 2 expects a 640 x 480 frame, so the buffer that fitted 32 x 8 is now too short.
  EXPECT_EQ(-11, RawtoUnifiedData(h, raw.data(), static_cast<int>(raw.size() * 2), 100, 0, 0, 2, 0));
  // The refused call has still changed the record: the width stays 320 afterwards, not the 32
  // given at creation.
  EXPECT_EQ(320, htest::P(h)->tof_calc_param->subframe_width);  // binning sets its own size
  ReleaseHandle(&h);
}
