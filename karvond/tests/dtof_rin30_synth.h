// Rin30 raw frame synthesiser shared by the dToF tests and benchmarks (the
// Rin31 one is dtof_rin31_synth.h).
//
// A frame is raw_width 240 rows x raw_height 180 pixels, one record of 68
// words per pixel: 64 bins, then the shot count as word 64 + word 65 x 4096.
// Image rows are stored exchanged in pairs (image row r at raw row r ^ 1).
// Each pixel's return is a pulse of the template shape (a Gaussian of sigma
// 1.2 bins, point-sampled; the template holds five samples per bin with the
// centre at sample 25) at the scene's distance over an ambient level, with an
// optional dead-time pile-up applied forward, seeded Poisson noise and
// optionally saturated pixels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dtof_rin31_synth.h"
#include "ov_dtof_types.h"

namespace dtof_synth30 {

constexpr int kRows = 240;
constexpr int kCols = 180;
constexpr int kBins = 64;
constexpr int kWords = 68;
constexpr double kSigma = 1.2;

// Millimetres per bin of bintime picoseconds (the calibration's scale).
inline double BinMm(int bintime) { return bintime * 1e-12 * 149896232960.0; }

inline double Shape(double x) { return std::exp(-0.5 * (x / kSigma) * (x / kSigma)); }

inline InputInfo Info(int rows = kRows, int cols = kCols, const char* mode = "A1B1",
                      uint32_t type = DTOF_TAG_RAW_HIST) {
  InputInfo info = dtof_synth::Info(1, mode, type);
  info.raw_width = rows;
  info.raw_height = cols;
  info.pixelsize = kWords * 2;
  return info;
}

struct Scene {
  int rows = kRows;
  int cols = kCols;
  int bintime = 1000;
  // Distance (mm) of the return at image (row, col); <= 0: no return.
  std::function<double(int, int)> distance = [](int, int) { return 3000.0; };
  // Optional second return (mm); <= 0: none.
  std::function<double(int, int)> second = nullptr;
  double amplitude = 150.0;  // counts at the pulse centre
  double second_amplitude = 60.0;
  double ambient = 20.0;  // counts per bin
  int shots = 2000;
  int dead_bins = 0;  // > 0: pile-up with this dead time applied forward
  bool noise = true;
  uint64_t seed = 1;
  // Pixels whose every bin is driven to 1000 counts.
  std::function<bool(int, int)> saturated = nullptr;
};

// Expected counts of the 64 bins of image pixel (r, c), before pile-up.
inline std::vector<double> Expected(const Scene& s, int r, int c) {
  std::vector<double> v(kBins, s.ambient);
  auto pulse = [&](double d, double amp) {
    if (d <= 0) return;
    const double mu = d / BinMm(s.bintime);
    for (int b = 0; b < kBins; ++b) v[b] += amp * Shape(b - mu);
  };
  pulse(s.distance(r, c), s.amplitude);
  if (s.second) pulse(s.second(r, c), s.second_amplitude);
  if (s.saturated && s.saturated(r, c)) std::fill(v.begin(), v.end(), 1000.0);
  return v;
}

// Counts a detector with a dead time of dead bins keeps of the expected
// counts e (bins before bin 0 hold the recorded ambient level).
inline std::vector<double> PileUp(const std::vector<double>& e, int dead, double shots) {
  if (dead <= 0) return e;
  std::vector<double> r(e.size());
  const double amb = e[0] * shots / (shots + e[0] * dead);
  for (size_t i = 0; i < e.size(); ++i) {
    double D = 0;
    for (int j = static_cast<int>(i) - dead; j < static_cast<int>(i); ++j) D += j < 0 ? amb : r[j];
    r[i] = std::max(0.0, e[i] * (shots - D) / shots);
  }
  return r;
}

// The raw frame: records of image row r stored at raw row r ^ 1.
inline std::vector<uint16_t> Frame(const Scene& s) {
  std::vector<uint16_t> raw(static_cast<size_t>(s.rows) * s.cols * kWords, 0);
  std::mt19937_64 rng(s.seed);
  for (int r = 0; r < s.rows; ++r)
    for (int c = 0; c < s.cols; ++c) {
      const int rr = (r ^ 1) < s.rows ? (r ^ 1) : r;
      uint16_t* rec = &raw[(static_cast<size_t>(rr) * s.cols + c) * kWords];
      const auto e = PileUp(Expected(s, r, c), s.dead_bins, s.shots);
      for (int b = 0; b < kBins; ++b) {
        double v = e[b];
        if (s.noise) v = static_cast<double>(std::poisson_distribution<int>(v)(rng));
        rec[b] = static_cast<uint16_t>(std::min(32767.0, std::round(v)));
      }
      rec[64] = static_cast<uint16_t>(s.shots % 4096);
      rec[65] = static_cast<uint16_t>(s.shots / 4096);
      rec[66] = rec[67] = 0x5A5A;  // words no reader uses
    }
  return raw;
}

// Pulse template of nvals 32-bit samples, five per bin, centre at sample 25.
inline std::vector<int32_t> TemplateHalf(int nvals = 64, double peak = 100000.0) {
  std::vector<int32_t> t(nvals);
  for (int i = 0; i < nvals; ++i) t[i] = static_cast<int32_t>(std::lround(peak * Shape((i - 25) / 5.0)));
  return t;
}

// wave_template_simple.bin: the template for histogram 0, then for histogram 1.
inline void WriteSimpleTemplate(const std::string& path, const std::vector<int32_t>& h0,
                                const std::vector<int32_t>& h1) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(h0.data()), static_cast<std::streamsize>(h0.size() * 4));
  f.write(reinterpret_cast<const char*>(h1.data()), static_cast<std::streamsize>(h1.size() * 4));
}

// The CPU search's table for bintime: row nn + 8u holds, for a pulse centred
// u / step bins before sample 4 of a window (step = bintime / (bintime / 5)),
// its samples 0..7 normalised by samples 0..nn, and in column 8 the sum of
// samples 0..nn of a pulse of height 1. Sixteen offsets.
inline std::vector<float> CpuTemplateTable(int bintime, int offsets = 16) {
  const double step = bintime / (bintime / 5);
  std::vector<float> t(static_cast<size_t>(offsets) * 8 * 9);
  for (int u = 0; u < offsets; ++u)
    for (int nn = 0; nn < 8; ++nn) {
      const double centre = 4.0 - u / step;
      double sum = 0;
      for (int l = 0; l <= nn; ++l) sum += Shape(l - centre);
      float* row = &t[static_cast<size_t>(nn + 8 * u) * 9];
      for (int l = 0; l < 8; ++l) row[l] = static_cast<float>(Shape(l - centre) / sum);
      row[8] = static_cast<float>(sum);
    }
  return t;
}

// wave_template.bin: the table as 32-bit values with 12 fraction bits.
inline void WriteTemplateTable(const std::string& path, const std::vector<float>& table) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (float v : table) {
    const int32_t q = static_cast<int32_t>(std::lround(v * 4096.0));
    f.write(reinterpret_cast<const char*>(&q), 4);
  }
}

// Scenes.
inline std::function<double(int, int)> Plane(double d0, double per_col = 0.0, double per_row = 0.0) {
  return [=](int r, int c) { return d0 + per_col * c + per_row * r; };
}

}  // namespace dtof_synth30
