// Uncompressed 2-D colour frames of the emulator: packed 4:2:2 (UYVY) and
// planar 4:2:0 (YV12: Y plane, then V, then U at half size), both of a
// smooth colour pattern so every conversion step changes pixels.
#pragma once
#include <cstdint>
#include <vector>

namespace ovemu {

// Pixel format of UYVY blocks (PFNC YUV422_8_UYVY). YV12 blocks go out as
// image type 14 and carry no pixel format of their own.
constexpr uint32_t kPixelUyvy = 0x0210001F;
constexpr uint16_t kImageTypeYuv420 = 14;

std::vector<uint8_t> UyvyFrame(uint32_t width, uint32_t height);  // width x height x 2 bytes
std::vector<uint8_t> Yv12Frame(uint32_t width, uint32_t height);  // width x height x 3 / 2 bytes

}  // namespace ovemu
