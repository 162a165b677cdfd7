// Feature ids (feature_ids.h) and the pixel formats the image half of the
// GigE interface works with.
#pragma once
#include <cstdint>

#include "feature_ids.h"

namespace ZTAPI {
// Pixel formats (PFNC) of depth, amplitude and raw 2-D blocks.
namespace pfnc {
constexpr uint32_t Mono8 = 0x01080001;
constexpr uint32_t Mono8s = 0x01080002;
constexpr uint32_t Mono12 = 0x01100005;
constexpr uint32_t Mono12Packed = 0x010C0006;
constexpr uint32_t Mono16 = 0x01100007;
constexpr uint32_t Mono12p = 0x010C0047;
}  // namespace pfnc
}  // namespace ZTAPI
