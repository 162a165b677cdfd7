// Rin30 CPU peak search: the smoothing routines against brute force and the
// peak runs of find_peak on synthetic 64-bin histograms.
#include <gtest/gtest.h>

#include <cmath>

#include "rin30_module.h"

namespace {

std::vector<uint16_t> Pulses(const std::vector<std::pair<double, double>>& centre_height, double ambient = 20) {
  std::vector<uint16_t> h(64);
  for (int b = 0; b < 64; ++b) {
    double v = ambient;
    for (const auto& ch : centre_height) v += ch.second * std::exp(-0.5 * std::pow((b - ch.first) / 1.2, 2));
    h[b] = static_cast<uint16_t>(std::lround(v));
  }
  return h;
}

}  // namespace

TEST(Rin30FindPeak, SmoothingAgainstBruteForce) {
  std::vector<uint16_t> src(40);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>((i * 7919) % 1000);
  for (const int r : {0, 1, 2, 3}) {
    std::vector<uint16_t> out;
    blur_line(src.data(), 40, r, out);
    ASSERT_EQ(out.size(), 40u);
    for (int o = 0; o < 40; ++o) {
      double s = 0;
      int c = 0;
      for (int i = std::max(0, o - r); i <= std::min(39, o + r); ++i) s += src[i], ++c;
      EXPECT_EQ(out[o], static_cast<uint16_t>(std::floor(s / c + 0.5))) << r << " " << o;
    }
  }
  std::vector<uint16_t> g(40);
  gaussianblur_line3(src.data(), 40, g);
  for (int i = 1; i < 39; ++i)
    EXPECT_EQ(g[i], std::lround(0.43047237 * src[i] + 0.28476378 * (src[i - 1] + src[i + 1]))) << i;
  EXPECT_EQ(g[0], std::lround((0.43047237 * src[0] + 0.28476378 * src[1]) * 1.3981396));
  EXPECT_EQ(g[39], std::lround((0.43047237 * src[39] + 0.28476378 * src[38]) * 1.3981396));
  // A flat line stays flat, edges included (renormalised taps).
  std::vector<uint16_t> flat(8, 500), f(8);
  gaussianblur_line3(flat.data(), 8, f);
  EXPECT_EQ(f, flat);
  std::vector<uint16_t> one = {7}, o1(1);
  gaussianblur_line3(one.data(), 1, o1);
  EXPECT_EQ(o1[0], 7);
}

TEST(Rin30FindPeak, PeaksOfSyntheticHistograms) {
  // Two pulses: both, in scan order, each around its centre.
  auto h = Pulses({{20, 400}, {45, 150}});
  auto peaks = find_peak(h.data(), 64, 0, false);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_NEAR(peaks[0].argmax, 20, 1);
  EXPECT_NEAR(peaks[1].argmax, 45, 1);
  EXPECT_GT(peaks[0].height, peaks[1].height);
  for (const auto& p : peaks) {
    EXPECT_LT(p.start, p.argmax);
    EXPECT_GT(p.end, p.argmax);
    EXPECT_EQ(p.position, -1.0f);
  }
  // Three pulses: the two highest remain, in scan order.
  h = Pulses({{12, 100}, {30, 500}, {50, 300}});
  peaks = find_peak(h.data(), 64, 0, true);  // the plot flag changes nothing
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_NEAR(peaks[0].argmax, 30, 1);
  EXPECT_NEAR(peaks[1].argmax, 50, 1);
  // A flat histogram has no peak; bin 0 takes bin 1's value.
  std::vector<uint16_t> flat(64, 30);
  flat[0] = 9000;
  EXPECT_TRUE(find_peak(flat.data(), 64, 0, false).empty());
  EXPECT_EQ(flat[0], 30);
  // A rise that is still open at the last bin counts only when it starts after bin 0.
  std::vector<uint16_t> ramp(64);
  for (int b = 0; b < 64; ++b) ramp[b] = static_cast<uint16_t>(b < 58 ? 20 : 20 + 100 * (b - 57));
  peaks = find_peak(ramp.data(), 64, 0, false);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0].end, 63);
  std::vector<uint16_t> tiny = {1, 2};
  EXPECT_TRUE(find_peak(tiny.data(), 2, 0, false).empty());
}
