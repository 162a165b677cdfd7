// Rin31 raw frame synthesiser shared by the dToF tests and benchmarks.
//
// A frame is 96 rows x 240 pixels, one 256-word block per pixel, blocks
// row-major; image row i is stored at raw row 8 (i / 8) + {0,4,1,5,2,6,3,7}[i % 8].
// Words 0..95 hold the 96 bins with each aligned pair swapped (word 2k is
// bin 2k + 1); the total count is word 254 + (word 255 & 63) * 1024.
// A scene gives each pixel a distance; its return is a Gaussian pulse at bin
// distance / (208 ps x c / 2) over a baseline, with seeded Poisson noise and
// an optional second return.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ov_dtof_types.h"

namespace dtof_synth {

constexpr int kRows = 96;
constexpr int kCols = 240;
constexpr int kBins = 96;
constexpr int kBlockWords = 256;
constexpr size_t kFrameWords = static_cast<size_t>(kRows) * kCols * kBlockWords;
constexpr size_t kFrameBytes = kFrameWords * 2;
// Millimetres per histogram bin of 208 ps.
constexpr double kBinMm = 208e-12 * 149896232960.0;

inline int RawRow(int image_row) {
  static const int k[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  return 8 * (image_row / 8) + k[image_row % 8];
}

inline InputInfo Info(int sensor = 2, const char* mode = "A1", uint32_t type = DTOF_TAG_RAW_HIST) {
  InputInfo info;
  std::memset(&info, 0, sizeof(info));
  info.sensor_id = sensor;
  info.raw_height = kRows;
  info.raw_width = kCols;
  info.type = type;
  std::strncpy(info.workmode, mode, sizeof(info.workmode) - 1);
  info.pixelsize = 512;
  return info;
}

struct Scene {
  // Distance (mm) of the first return at image (row, col); <= 0: no return.
  std::function<double(int, int)> distance;
  // Optional second return; <= 0: none.
  std::function<double(int, int)> second = nullptr;
  double amplitude = 400.0;  // counts at the pulse centre
  double second_amplitude = 150.0;
  double sigma = 1.0;      // pulse width in bins
  double baseline = 20.0;  // counts per bin
  bool noise = true;
  uint64_t seed = 1;
  // Total count of a pixel; by default four times its bin sum, at most
  // 7281 so that nine totals still fit the finder's 16-bit normaliser (the
  // finder sums the 3x3 neighbourhood while the bins are at most half the
  // total).
  std::function<uint16_t(int, int)> total_count = nullptr;
};

// Expected counts of bin b for the scene at (row, col).
inline double Expected(const Scene& s, int r, int c, int b) {
  double v = s.baseline;
  auto pulse = [&](double d, double amp) {
    if (d <= 0) return;
    const double mu = d / kBinMm;
    const double x = (b - mu) / s.sigma;
    v += amp * std::exp(-0.5 * x * x);
  };
  pulse(s.distance(r, c), s.amplitude);
  if (s.second) pulse(s.second(r, c), s.second_amplitude);
  return v;
}

// The 96 bins of every pixel in image order, as the finder sees them.
inline std::vector<uint16_t> Bins(const Scene& s) {
  std::vector<uint16_t> bins(static_cast<size_t>(kRows) * kCols * kBins);
  std::mt19937_64 rng(s.seed);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      for (int b = 0; b < kBins; ++b) {
        const double e = Expected(s, r, c, b);
        double v = e;
        if (s.noise) v = static_cast<double>(std::poisson_distribution<int>(e)(rng));
        bins[(static_cast<size_t>(r) * kCols + c) * kBins + b] =
            static_cast<uint16_t>(std::min(65535.0, std::round(v)));
      }
  return bins;
}

// Packs image-order bins into a raw frame.
inline std::vector<uint16_t> Pack(const Scene& s, const std::vector<uint16_t>& bins) {
  std::vector<uint16_t> raw(kFrameWords, 0);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      uint16_t* blk = &raw[(static_cast<size_t>(RawRow(r)) * kCols + c) * kBlockWords];
      const uint16_t* h = &bins[(static_cast<size_t>(r) * kCols + c) * kBins];
      uint32_t sum = 0;
      for (int k = 0; k < kBins; k += 2) {
        blk[k] = h[k + 1];
        blk[k + 1] = h[k];
        sum += h[k] + h[k + 1];
      }
      for (int k = kBins; k < 254; ++k) blk[k] = 0xA5A5;  // words the finder must not read
      uint32_t total = s.total_count ? s.total_count(r, c) : std::min<uint32_t>(4 * sum, 7281);
      blk[254] = static_cast<uint16_t>(total % 1024);
      blk[255] = static_cast<uint16_t>(0xFFC0 | ((total / 1024) & 63));  // high bits are not part of the count
    }
  return raw;
}

inline std::vector<uint16_t> Frame(const Scene& s) { return Pack(s, Bins(s)); }

// Scenes.
inline std::function<double(int, int)> Plane(double d0, double per_col = 0.0, double per_row = 0.0) {
  return [=](int r, int c) { return d0 + per_col * (c - kCols / 2) + per_row * (r - kRows / 2); };
}
inline std::function<double(int, int)> Box(double floor, double top, int r0, int c0, int r1, int c1) {
  return [=](int r, int c) { return (r >= r0 && r < r1 && c >= c0 && c < c1) ? top : floor; };
}
inline std::function<double(int, int)> Step(double left, double right, int col) {
  return [=](int, int c) { return c < col ? left : right; };
}

}  // namespace dtof_synth
