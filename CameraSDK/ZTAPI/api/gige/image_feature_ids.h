// Feature ids the image half of the GigE interface reads from the device's
// parameter cache.
#pragma once
#include <cstdint>

namespace ZTAPI {
namespace feature {
constexpr int32_t OV_INT_MIN_DEPTH = 1011;
constexpr int32_t OV_INT_MAX_DEPTH = 1012;
constexpr int32_t OV_INT_3D_BINNING_MODE = 1025;
constexpr int32_t OV_INT_2D_BINNING_MODE = 1045;
constexpr int32_t OV_INT_2D_IMAGE_OUTPUT_FORMAT = 1048;
constexpr int32_t OV_INT_2D_ENCODE_TYPE = 1053;
constexpr int32_t OV_INT_TOF_GLOBAL_OFFSET = 1061;
constexpr int32_t OV_INT_ALGORITHM_MODE = 1065;
constexpr int32_t OV_INT_TRIGGER_MODE = 1069;
constexpr int32_t OV_INT_RGBD_ALIGN_MODE = 1077;
constexpr int32_t OV_BOOL_ENABLE_3D_DEPTH_STREAM = 3002;
constexpr int32_t OV_BOOL_ENABLE_3D_AMP_STREAM = 3003;
constexpr int32_t OV_BOOL_ENABLE_3D_UNDISTORT = 3007;
constexpr int32_t OV_BOOL_ENABLE_2D_STREAM = 3011;
constexpr int32_t OV_BOOL_ENABLE_2D_UNDISTORT = 3015;
constexpr int32_t OV_BOOL_ENABLE_TOF_DISTANCETOZ = 3104;
constexpr int32_t OV_BOOL_ENABLE_GRAY_DATA = 3105;
constexpr int32_t OV_BOOL_ENABLE_TOF_DEPTH_CALIBE = 3106;
constexpr int32_t OV_BOOL_ENABLE_DTOF_STREAM = 3120;
}  // namespace feature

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
