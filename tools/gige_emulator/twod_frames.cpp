/*
 * Generates deterministic test images: three small functions turn a pixel position into luma, blue
 * and red values, and the frame builders lay these out in the wanted pixel format. A table ties
 * each kind's name to its format and encoding, and callers look a kind up there before asking for
 * its frame. There is no shared mutable state, so the same arguments give the same bytes.
 */
#include "twod_frames.h"

#include <cstddef>

namespace ovemu {

namespace {
// The modulo keeps the sum inside a byte: luma runs from 16 to 235, and blue and red below stay
// under 230.
uint8_t luma(uint32_t x, uint32_t y) { return static_cast<uint8_t>(16 + (x * 3 + y * 5) % 220); }
uint8_t blue(uint32_t x, uint32_t y) { return static_cast<uint8_t>(40 + (x * 7 + y) % 180); }
uint8_t red(uint32_t x, uint32_t y) { return static_cast<uint8_t>(60 + (x + y * 9) % 170); }

constexpr uint32_t kMono8 = 0x01080001, kMono16 = 0x01100007, kRgb8 = 0x02180014, kRgba8 = 0x02200016;
}  // namespace

std::vector<uint8_t> UyvyFrame(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t(w) * h * 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x + 1 < w; x += 2) {
      // Two pixels share four bytes, with chroma taken at x / 2. With an odd width the last column
      // has no partner and stays zero.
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
      // For a 4x2 frame, plane is 8 and quarter is 2: V fills bytes 8-9 and U bytes 10-11.
      const size_t i = size_t(y) * (w / 2) + x;
      out[plane + i] = red(x, y);
      out[plane + quarter + i] = blue(x, y);
    }
  return out;
}

std::vector<uint8_t> RawTwoDFrame(uint32_t format, uint32_t w, uint32_t h) {
  size_t bytes = 0;
  switch (format) {
    case kMono8: bytes = 1; break;
    case kMono16: bytes = 2; break;
    case kRgb8: bytes = 3; break;
    case kRgba8: bytes = 4; break;
    default: return {};
  }
  std::vector<uint8_t> out(size_t(w) * h * bytes);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &out[(size_t(y) * w + x) * bytes];
      if (format == kMono16) {
        // At x = 5, y = 2 luma is 41, so v = 41 * 16 + 5 = 661 (0x0295), stored as 95 02.
        const uint16_t v = static_cast<uint16_t>(luma(x, y) << 4 | (x & 15));  // little-endian
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        continue;
      }
      const uint8_t px[4] = {red(x, y), luma(x, y), blue(x, y), 255};
      if (bytes == 1)
        p[0] = px[1];
      else
        for (size_t k = 0; k < bytes; ++k) p[k] = px[k];
    }
  return out;
}

const std::vector<TwoDKind>& TwoDKinds() {
  static const std::vector<TwoDKind> kinds = {
      {"mono8", 4, kMono8, 0}, {"mono16", 4, kMono16, 0},  {"rgb8", 4, kRgb8, 0},
      {"rgba8", 4, kRgba8, 0}, {"uyvy", 4, kPixelUyvy, 6}, {"yv12", kImageTypeYuv420, 0, 5},
  };
  return kinds;
}

bool TwoDKindNamed(const std::string& name, TwoDKind& out) {
  for (const TwoDKind& k : TwoDKinds())
    if (name == k.name) {
      out = k;
      return true;
    }
  return false;
}

std::vector<uint8_t> TwoDFrame(const TwoDKind& kind, uint32_t w, uint32_t h) {
  if (kind.encode == 6) return UyvyFrame(w, h);
  if (kind.encode == 5) return Yv12Frame(w, h);
  return RawTwoDFrame(kind.pixel_format, w, h);
}

}  // namespace ovemu
