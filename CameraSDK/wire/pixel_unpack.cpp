/*
 * Widens packed camera pixels to 16-bit samples and works out the layout of raw 2-D formats.
 * Unpack relies on Supported and BytesFor to refuse a format or a short block before it writes
 * anything, so a new format has to be added to all three. TwoDAgrees handles two encodings itself
 * and leaves the others to TwoD.
 */
#include "pixel_unpack.h"

#include <algorithm>
#include <cstring>

namespace ovwire {
namespace pixel {

bool Supported(uint32_t f) {
  return f == kMono8 || f == kMono8s || f == kMono12 || f == kMono12Packed || f == kMono12p;
}

uint64_t BytesFor(uint32_t f, uint64_t n) {
  switch (f) {
    case kMono8:
    case kMono8s: return n;
    case kMono12: return 2 * n;
    case kMono12Packed:
    // Two pixels share three bytes and a lone last one takes two: 5 pixels need 6 + 2 = 8.
    case kMono12p: return n / 2 * 3 + (n & 1) * 2;
    default: return 0;
  }
}

bool Unpack(const uint8_t* src, uint64_t len, uint32_t f, size_t n, uint16_t* dst) {
  // Null pointers are accepted only for zero pixels, which succeeds without touching either
  // buffer.
  if (!Supported(f) || (n > 0 && (!src || !dst)) || BytesFor(f, n) > len) return false;
  const size_t pairs = n / 2;
  switch (f) {
    case kMono8:
    case kMono8s:
      for (size_t i = 0; i < n; ++i) dst[i] = src[i];
      break;
    case kMono12:
      // Little-endian samples onto a little-endian host.
      static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host");
      std::memcpy(dst, src, 2 * n);
      break;
    case kMono12Packed:
      for (size_t i = 0; i < pairs; ++i) {
        const uint8_t* b = src + 3 * i;
        // The middle byte holds both low nibbles, the first pixel's in its lower half: 12 63 45
        // gives 0x123 and 0x456.
        dst[2 * i] = static_cast<uint16_t>((b[0] << 4) | (b[1] & 0x0F));
        dst[2 * i + 1] = static_cast<uint16_t>((b[2] << 4) | (b[1] >> 4));
      }
      if (n & 1) dst[n - 1] = static_cast<uint16_t>((src[3 * pairs] << 4) | (src[3 * pairs + 1] & 0x0F));
      break;
    case kMono12p:
      for (size_t i = 0; i < pairs; ++i) {
        const uint8_t* b = src + 3 * i;
        // Here the bits run on from the least significant end, so the middle byte holds the first
        // pixel's high nibble and the second's low one: 23 61 45 gives 0x123 and 0x456.
        dst[2 * i] = static_cast<uint16_t>(b[0] | ((b[1] & 0x0F) << 8));
        dst[2 * i + 1] = static_cast<uint16_t>((b[1] >> 4) | (b[2] << 4));
      }
      if (n & 1) dst[n - 1] = static_cast<uint16_t>(src[3 * pairs] | ((src[3 * pairs + 1] & 0x0F) << 8));
      break;
  }
  return true;
}

bool TwoD(uint32_t format, int& channels, int& value_bytes) {
  const uint32_t bits = (format >> 16) & 0xFF;
  if ((format >> 24) == 0x01 && bits > 0) {
    channels = 1;
    value_bytes = bits > 8 ? 2 : 1;
  } else if ((format >> 24) == 0x02 && bits >= 24) {
    // 24 bits give three 1-byte channels, 48 three 2-byte ones, 32 and 64 four channels.
    channels = bits % 32 == 0 ? 4 : 3;
    value_bytes = std::max<int>(1, int(bits) / (8 * channels));
  } else {
    channels = 3;
    value_bytes = 1;
    return false;
  }
  // Refuses pixels that do not fill whole values: packed 12-bit mono is given 2 bytes, and 16 is
  // not 12. The outputs are set even then.
  return uint32_t(channels * value_bytes * 8) == bits;
}

bool TwoDAgrees(uint32_t encode, uint32_t format) {
  int channels = 0, value_bytes = 0;
  switch (encode) {
    case 6: return format == kYuv422Uyvy;
    case 5: return format == 0;
    default: return TwoD(format, channels, value_bytes);
  }
}

const char* TwoDExpected(uint32_t encode) {
  switch (encode) {
    case 6: return "0x0210001F (YUV422_8_UYVY)";
    case 5: return "0 (planar 4:2:0 blocks carry no pixel format)";
    default: return "a mono or RGB format of whole 1- or 2-byte values (Mono8, Mono16, RGB8, RGBa8, ...)";
  }
}

}  // namespace pixel
}  // namespace ovwire
