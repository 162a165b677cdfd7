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

}  // namespace tofbench
