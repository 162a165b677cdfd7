#include "twod_frames.h"

#include <cstddef>

namespace ovemu {

namespace {
uint8_t luma(uint32_t x, uint32_t y) { return static_cast<uint8_t>(16 + (x * 3 + y * 5) % 220); }
uint8_t blue(uint32_t x, uint32_t y) { return static_cast<uint8_t>(40 + (x * 7 + y) % 180); }
uint8_t red(uint32_t x, uint32_t y) { return static_cast<uint8_t>(60 + (x + y * 9) % 170); }
}  // namespace

std::vector<uint8_t> UyvyFrame(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t(w) * h * 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x + 1 < w; x += 2) {
      uint8_t* p = &out[(size_t(y) * w + x) * 2];
      p[0] = blue(x / 2, y);
      p[1] = luma(x, y);
      p[2] = red(x / 2, y);
      p[3] = luma(x + 1, y);
    }
  return out;
}

std::vector<uint8_t> Yv12Frame(uint32_t w, uint32_t h) {
  const size_t plane = size_t(w) * h, quarter = plane / 4;
  std::vector<uint8_t> out(plane + 2 * quarter);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) out[size_t(y) * w + x] = luma(x, y);
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      const size_t i = size_t(y) * (w / 2) + x;
      out[plane + i] = red(x, y);
      out[plane + quarter + i] = blue(x, y);
    }
  return out;
}

}  // namespace ovemu
