// Unpacking of depth and amplitude pixels of GigE Vision stream blocks into
// 16-bit samples, for the pixel formats the cameras send.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ovwire {
namespace pixel {

constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono8s = 0x01080002;
constexpr uint32_t kMono12 = 0x01100005;
constexpr uint32_t kMono12Packed = 0x010C0006;
constexpr uint32_t kMono12p = 0x010C0047;

bool Supported(uint32_t format);
// Bytes a block of n pixels needs (an odd count of a packed format ends in
// a half group of two bytes); 0 for an unsupported format.
uint64_t BytesFor(uint32_t format, uint64_t n);
// Unpacks n pixels into dst; false for an unsupported format or a block of
// fewer than BytesFor bytes (nothing is written then).
bool Unpack(const uint8_t* src, uint64_t len, uint32_t format, size_t n, uint16_t* dst);

}  // namespace pixel
}  // namespace ovwire
