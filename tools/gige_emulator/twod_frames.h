// Uncompressed 2-D frames of the emulator: raw Mono8, Mono16, RGB8 and RGBa8
// pixels, packed 4:2:2 (UYVY) and planar 4:2:0 (YV12: Y plane, then V, then
// U at half size), all of a smooth colour pattern so every conversion step
// changes pixels.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ovemu {

// Pixel format of UYVY blocks (PFNC YUV422_8_UYVY). YV12 blocks go out as
// image type 14 and carry no pixel format of their own.
constexpr uint32_t kPixelUyvy = 0x0210001F;
constexpr uint16_t kImageTypeYuv420 = 14;

std::vector<uint8_t> UyvyFrame(uint32_t width, uint32_t height);  // width x height x 2 bytes
std::vector<uint8_t> Yv12Frame(uint32_t width, uint32_t height);  // width x height x 3 / 2 bytes
// Raw pixels of a PFNC Mono8, Mono16 (12 bits used), RGB8 or RGBa8 format,
// row after row; empty for another format.
std::vector<uint8_t> RawTwoDFrame(uint32_t pixel_format, uint32_t width, uint32_t height);

// A kind of 2-D frame the camera can send: how its blocks go out and the
// 2-D encoding (OV_INT_2D_ENCODE_TYPE) the camera reports for it.
struct TwoDKind {
  const char* name;  // "mono8", "mono16", "rgb8", "rgba8", "uyvy", "yv12"
  uint16_t image_type;
  uint32_t pixel_format;
  uint32_t encode;  // 0 raw pixels, 6 packed 4:2:2, 5 planar 4:2:0
};
const std::vector<TwoDKind>& TwoDKinds();
// The kind of that name; false when there is none.
bool TwoDKindNamed(const std::string& name, TwoDKind& out);
// One frame of that kind.
std::vector<uint8_t> TwoDFrame(const TwoDKind& kind, uint32_t width, uint32_t height);

}  // namespace ovemu
