// The 570 raw frame the iToF benchmarks run on.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace tofbench {

constexpr int kW = 640, kH = 480;

// Format 3 (two frequencies, two exposures), four phases of 12-bit codes.
inline std::vector<uint16_t> RawFrame() {
  std::vector<uint16_t> raw(static_cast<size_t>(kW) * kH * 4 * 4);
  const double pi = 3.14159265358979323846;
  for (size_t g = 0; g < 4; ++g)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double phi = 2 * pi * std::fmod(600.0 + 5.0 * x + 2.0 * y, 1500.0) / 1500.0;
        for (int p = 0; p < 4; ++p) {
          const int v = static_cast<int>(std::lround(100 + 800 * std::cos(phi + p * pi / 2)));
          raw[(g * 4 + p) * kW * kH + static_cast<size_t>(y) * kW + x] = static_cast<uint16_t>(v < 0 ? v + 4096 : v);
        }
      }
  return raw;
}

// gtof format 3 (two frequencies, both exposures): the phase samples of a
// tilted plane spread over the taps of the three sub-frames; the second
// exposure a quarter as bright.
inline std::vector<int16_t> GtofFrame() {
  const size_t P = static_cast<size_t>(kW) * kH, exposure = 9 * 2 * P;
  std::vector<int16_t> raw(2 * exposure);
  for (int e = 0; e < 2; ++e)
    for (int f = 0; f < 2; ++f) {
      const int R = f == 0 ? 500 : 625;
      const double spread = (e == 0 ? 800.0 : 200.0) * R / 625.0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const double w = std::fmod(600.0 + 5.0 * x + 2.0 * y, 3.0 * R);
          const int s = static_cast<int>(w / R);
          const double t = (w - s * R) / R;
          const int lo = 100, a = lo + static_cast<int>(t * spread), b = lo + static_cast<int>((1 - t) * spread);
          int ph[3];
          if (s == 1)
            ph[0] = lo, ph[2] = a, ph[1] = b;
          else if (s == 0)
            ph[2] = lo, ph[1] = a, ph[0] = b;
          else
            ph[1] = lo, ph[0] = a, ph[2] = b;
          for (int k = 0; k < 3; ++k)
            for (int tap = 0; tap < 3; ++tap)
              raw[e * exposure + ((k * 2 + f) * P + static_cast<size_t>(y) * kW + x) * 3 + tap] =
                  static_cast<int16_t>(ph[(tap - k + 3) % 3]);
        }
    }
  return raw;
}

// ST format 1 (two frequencies): 4 leading rows, three phase groups of
// (L | R) rows per frequency, 4 trailing rows.
inline std::vector<int16_t> StFrame() {
  const size_t row = 2 * static_cast<size_t>(kW);
  std::vector<int16_t> raw(row * (8 + 6 * kH), 0);
  const double pi = 3.14159265358979323846;
  for (int k = 0; k < 2; ++k)
    for (int g = 0; g < 3; ++g)
      for (int y = 0; y < kH; ++y) {
        int16_t* r = raw.data() + (4 + (3 * k + g) * kH + y) * row;
        for (int x = 0; x < kW; ++x) {
          const double alpha = std::fmod(3.0 * x + 1.0 * y, 360.0);
          const int z = static_cast<int>(std::lround(900 * std::cos((alpha - 60.0 * g) * pi / 180.0) / 8.0));
          r[x] = static_cast<int16_t>(1000 + (g == 1 ? -z : z));
          r[kW + x] = static_cast<int16_t>(1000 - (g == 1 ? -z : z));
        }
      }
  return raw;
}

}  // namespace tofbench
