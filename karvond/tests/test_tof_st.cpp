// ST raw frames on the CPU: synthetic scenes of several formats and widths,
// the worked numbers, saturation in the differential sums, the length rule
// and the raw-frame entry through frequency fusion.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "handle_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"
#include "tof_scene.h"

namespace {

size_t StLength(int W, int H, int blocks) { return 2 * static_cast<size_t>(W) * 2 * (8 + 3 * blocks * H); }

// A frame of uniform images: L_g and R_g of every block hold lv[g] and rv[g].
std::vector<int16_t> UniformFrame(int W, int H, const int lv[3], const int rv[3]) {
  std::vector<int16_t> raw(StLength(W, H, 1) / 2, 0);
  for (int g = 0; g < 3; ++g)
    for (int y = 0; y < H; ++y) {
      int16_t* row = raw.data() + (4 + g * H + y) * 2 * W;
      for (int x = 0; x < W; ++x) {
        row[x] = static_cast<int16_t>(lv[g]);
        row[W + x] = static_cast<int16_t>(rv[g]);
      }
    }
  return raw;
}

}  // namespace

TEST(StParse, ScenesOfSeveralFormatsAndWidths) {
  struct Case {
    int format, W, H;
    std::vector<int> freqs;
    int hdr;
  } cases[] = {
      {0, 64, 48, {100}, 1}, {3, 64, 48, {100, 80}, 2}, {6, 48, 32, {100, 80, 60}, 2}, {1, 36, 20, {100, 50}, 1}};
  for (const Case& c : cases) {
    tofscene::Scene s = tofscene::MakeScene(c.W, c.H);
    tofscene::StOptions o;
    o.freqs = c.freqs;
    o.hdr_count = c.hdr;
    std::vector<cv::Mat> expected;
    const std::vector<int16_t> raw = tofscene::StFrame(s, o, &expected);
    qv::TofCalculationParam p(c.format, c.freqs[0], c.freqs.size() > 1 ? c.freqs[1] : 0,
                              c.freqs.size() > 2 ? c.freqs[2] : 0, c.W, c.H, 100, 20000, 2, 4);
    ASSERT_EQ(0, qv::parse_ST_rawdata(&p, const_cast<int16_t*>(raw.data()), static_cast<int>(raw.size() * 2),
                                      p.unified_depth, p.unified_amp, 0, 0, 0, 0));
    ASSERT_EQ(static_cast<int>(c.freqs.size()) * c.H, p.unified_depth.rows);
    ASSERT_EQ(c.hdr * c.W, p.unified_depth.cols);
    int checked = 0;
    for (size_t f = 0; f < c.freqs.size(); ++f) {
      const double period = tofscene::Period(c.freqs[f]);
      for (int y = 0; y < c.H; ++y)
        for (int x = 0; x < c.W; ++x) {
          const int got = p.unified_depth.at<uint16_t>(static_cast<int>(f) * c.H + y, x);
          const int by = y & ~1, bx = x & ~1;
          if (s.amplitude.at<double>(by, bx) < 100) {
            EXPECT_EQ(32767, got) << "weak " << y << "," << x;
            continue;
          }
          // The exact demodulation of the integer sums, and the scene itself.
          double e = std::fabs(got - expected[f].at<double>(y, x));
          e = std::min(e, period - e);
          EXPECT_LE(e, 1.0) << c.format << " f" << f << " " << y << "," << x;
          double t = std::fabs(got - tofscene::Wrapped(s.distance.at<double>(by, bx), c.freqs[f]));
          t = std::min(t, period - t);
          EXPECT_LE(t, 1.0) << c.format << " f" << f << " " << y << "," << x;
          // Every value fills its 2 x 2 block.
          EXPECT_EQ(got, p.unified_depth.at<uint16_t>(static_cast<int>(f) * c.H + by, bx));
          if (c.hdr == 2)  // the dim exposure holds the same phase
            EXPECT_NEAR(got, p.unified_depth.at<uint16_t>(static_cast<int>(f) * c.H + y, c.W + x), 2.0);
          ++checked;
        }
    }
    EXPECT_GT(checked, c.W * c.H / 2);
  }
}

TEST(StParse, WorkedNumbersAndSaturatedSums) {
  const int W = 32, H = 4;
  struct Case {
    int l[3], r[3];
    int min_amp, max_amp;
    int column;  // half-resolution column checked
    int depth, amp;
  } cases[] = {
      // z = (4000, -4000, -8000): X = 6000, Y = -10392.3, angle 300; column 7 adds 60 + 15 -> 15 deg, 62 mm
      {{500, 500, -1000}, {-500, -500, 1000}, 1, 32767, 7, 62, 12000},  // group 1 is R - L
      {{100, 0, 0}, {0, 0, 0}, 1, 32767, 0, 62, 400},                   // z0 = 400, angle 0: 15 deg
      {{100, 0, 0}, {0, 0, 0}, 1, 32767, 1, 312, 400},                  // column 1: 75 deg
      {{7, 7, 7}, {7, 7, 7}, 1, 32767, 0, 32767, 0},                    // no signal
      {{100, 0, 0}, {0, 0, 0}, 1, 399, 0, 32767, 400},                  // above max_amp
      // 30000 - (-30000) over four pixels saturates at 32767 instead of wrapping
      {{30000, 0, 0}, {-30000, 0, 0}, 1, 32767, 0, 62, 32767},
  };
  for (const Case& c : cases) {
    const std::vector<int16_t> raw = UniformFrame(W, H, c.l, c.r);
    qv::TofCalculationParam p(0, 100, 0, 0, W, H, c.min_amp, c.max_amp, 2, 4);
    ASSERT_EQ(0, qv::parse_ST_rawdata(&p, const_cast<int16_t*>(raw.data()), static_cast<int>(raw.size() * 2),
                                      p.unified_depth, p.unified_amp, 0, 0, 0, 0));
    for (int y = 0; y < H; ++y)
      for (int dx = 0; dx < 2; ++dx) {
        EXPECT_EQ(c.depth, p.unified_depth.at<uint16_t>(y, 2 * c.column + dx)) << c.l[0] << " col " << c.column;
        EXPECT_EQ(c.amp, p.unified_amp.at<uint16_t>(y, 2 * c.column + dx)) << c.l[0];
      }
  }
  // A phase delay of 5 ns at 100 MHz: E = 15 - 180 = -165 deg; the negative
  // phase wraps to 195 deg instead of becoming a negative distance.
  const int l[3] = {100, 0, 0}, r[3] = {0, 0, 0};
  const std::vector<int16_t> raw = UniformFrame(W, H, l, r);
  qv::TofCalculationParam p(0, 100, 0, 0, W, H, 1, 32767, 2, 4);
  ASSERT_EQ(0, qv::parse_ST_rawdata(&p, const_cast<int16_t*>(raw.data()), static_cast<int>(raw.size() * 2),
                                    p.unified_depth, p.unified_amp, 0, 0, 0, 5));
  EXPECT_EQ(static_cast<int>(std::nearbyint(195.0f * 4.1666665f)), p.unified_depth.at<uint16_t>(0, 0));
  EXPECT_EQ(static_cast<int>(std::nearbyint(255.0f * 4.1666665f)), p.unified_depth.at<uint16_t>(0, 2));
}

// Values exactly halfway between two integers go to the even one. A width of
// 18 gives nine half-resolution columns: 0-7 in vector steps, 8 in the scalar
// tail, which shares its phase offset (column mod 6) with column 2.
TEST(StParse, HalfwayValuesRoundToEvenInEveryColumn) {
  const int W = 18, H = 2;
  struct Case {
    int l[3], r[3];
    int depth[6];  // per column mod 6, -1: compared between the columns only
    int amp;
  } cases[] = {
      // z0 = 400, angle 0: (15 + 60 k) x 4.1666665 = 62.499998, 312.5, 562.5, 812.49994, 1062.5, 1312.5
      {{100, 0, 0}, {0, 0, 0}, {62, 312, 562, 812, 1062, 1312}, 400},
      // z = (4, 36, 1184): X = -570, Y = 0.8660254 x 1220, amplitude 1200.5
      {{1, 0, 296}, {0, 9, 0}, {-1, -1, -1, -1, -1, -1}, 1200},
  };
  for (const Case& c : cases) {
    const std::vector<int16_t> raw = UniformFrame(W, H, c.l, c.r);
    qv::TofCalculationParam p(0, 100, 0, 0, W, H, 1, 32767, 2, 4);
    ASSERT_EQ(0, qv::parse_ST_rawdata(&p, const_cast<int16_t*>(raw.data()), static_cast<int>(raw.size() * 2),
                                      p.unified_depth, p.unified_amp, 0, 0, 0, 0));
    for (int col = 0; col < W / 2; ++col)
      for (int y = 0; y < H; ++y)
        for (int dx = 0; dx < 2; ++dx) {
          const int d = p.unified_depth.at<uint16_t>(y, 2 * col + dx);
          EXPECT_EQ(c.amp, p.unified_amp.at<uint16_t>(y, 2 * col + dx)) << c.l[0] << " column " << col;
          EXPECT_EQ(p.unified_depth.at<uint16_t>(0, 2 * (col % 6)), d) << c.l[0] << " column " << col;
          if (c.depth[col % 6] >= 0) EXPECT_EQ(c.depth[col % 6], d) << c.l[0] << " column " << col;
        }
  }
}

TEST(StParse, LengthFormatAndSizeRules) {
  htest::CaptureLog();
  const int W = 32, H = 8;
  std::vector<int16_t> raw(StLength(W, H, 4), 0);
  const int full = static_cast<int>(2 * 2 * W * (4 + 3 * 2 * 2 * H));  // format 3: every row read
  struct Case {
    int format, w, h, length, result;
    const char* message;
  } cases[] = {
      {3, W, H, full, 0, nullptr},
      {3, W, H, full - 1, -11, "size not match. data_format 3 length: "},
      {3, W, H, 12 * W * H * 4, -11, "size not match."},  // the image bytes alone miss the leading rows
      {8, W, H, full, -4, "unsupported format! 8"},
      {0, 31, H, full, -4, nullptr},
      {0, W, 7, full, -4, nullptr},
  };
  for (const Case& c : cases) {
    htest::ClearLog();
    qv::TofCalculationParam p(c.format, 100, 80, 0, c.w, c.h, 10, 4000, 2, 4);
    EXPECT_EQ(c.result, qv::parse_ST_rawdata(&p, raw.data(), c.length, p.unified_depth, p.unified_amp, 0, 0, 0, 0))
        << c.format << " " << c.length;
    if (c.result != 0) EXPECT_TRUE(p.unified_depth.empty());
    if (c.message) EXPECT_EQ(1, htest::Count(c.message, 2)) << c.message;
  }
}

TEST(StEntry, RawFramesThroughTheExportsAndFusionGiveTheScene) {
  tofscene::Scene s = tofscene::MakeScene(64, 48);
  tofscene::StOptions o;
  o.freqs = {100, 80};
  const std::vector<int16_t> raw = tofscene::StFrame(s, o);
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 1, 100, 80, 0, 64, 48, 100, 20000, 2, 4));
  ASSERT_EQ(0,
            RawtoUnifiedData(h, const_cast<int16_t*>(raw.data()), static_cast<int>(raw.size() * 2), 1000, 0, 2, 0, 0));
  OvMat d, a;
  ASSERT_EQ(0, GetUnifiedIamge(h, &d, &a));
  ASSERT_EQ(0, SetSrcImage(h, d, a, OvMat{}));
  ASSERT_EQ(0, ApplyHdrFusion(h, 0, 1.0f));
  ASSERT_EQ(0, ApplyFrequencyFusion(h));
  const cv::Mat out = htest::P(h)->cur_depth;
  ASSERT_EQ(cv::Size(64, 48), out.size());
  int checked = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const int by = y & ~1, bx = x & ~1;
      if (s.amplitude.at<double>(by, bx) < 100) continue;
      EXPECT_NEAR(s.distance.at<double>(by, bx), out.at<uint16_t>(y, x), 2.0) << y << "," << x;
      ++checked;
    }
  EXPECT_GT(checked, 2000);
  EXPECT_EQ(-4, RawtoUnifiedData(h, nullptr, static_cast<int>(raw.size() * 2), 1000, 0, 2, 0, 0));
  ReleaseHandle(&h);
}
