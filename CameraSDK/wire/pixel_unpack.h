// Unpacking of depth and amplitude pixels of GigE Vision stream blocks into
// 16-bit samples, for the pixel formats the cameras send, and the layout of
// raw 2-D pixels.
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

constexpr uint32_t kYuv422Uyvy = 0x0210001F;

// Channels and bytes a value of a raw 2-D pixel in `format`: PFNC keeps the
// bits a pixel in bits 16-23 and marks mono formats 0x01 and colour 0x02 in
// the top byte. An unknown format counts as 8-bit colour of three channels;
// false then, and for a format whose pixel is not whole values of one or
// two bytes (packed mono, 4:2:2).
bool TwoD(uint32_t format, int& channels, int& value_bytes);
// Whether an uncompressed 2-D block of `format` is what a camera of 2-D
// encoding `encode` (OV_INT_2D_ENCODE_TYPE) sends: packed 4:2:2 (6) comes
// as UYVY, planar 4:2:0 (5) without a format of its own (0), raw pixels
// (other encodings) in a format TwoD knows.
bool TwoDAgrees(uint32_t encode, uint32_t format);
// What TwoDAgrees takes for `encode`, for a log line.
const char* TwoDExpected(uint32_t encode);

// Planar 4:2:0 (YV12) of `height` luma rows: the rows of `width` bytes the
// image takes, the chroma rows below the luma counted up (an odd height
// keeps its last chroma row): height + ceil(height / 2).
inline uint64_t PlanarRows(uint64_t height) { return height + (height + 1) / 2; }
// Bytes a camera sends of such an image: 12 bits a pixel, rounded up.
inline uint64_t PlanarBlockBytes(uint64_t width, uint64_t height) { return (width * height * 3 + 1) / 2; }

}  // namespace pixel
}  // namespace ovwire
