// Numeric feature and command ids of the camera interface that the device
// code refers to by name (the full name table is GetFeatureString's).
#pragma once
#include <cstdint>

namespace ZTAPI {
namespace feature {

constexpr int32_t OV_INT_FIRST_EXPOSURE = 1001;
constexpr int32_t OV_INT_SECOND_EXPOSURE = 1002;
constexpr int32_t OV_INT_GAIN = 1005;
constexpr int32_t OV_INT_MIN_DEPTH = 1011;
constexpr int32_t OV_INT_MAX_DEPTH = 1012;
constexpr int32_t OV_INT_MIN_AMPLITUDE = 1013;
constexpr int32_t OV_INT_CODE_MODE = 1016;
constexpr int32_t OV_INT_BIT_DEPTH = 1017;
constexpr int32_t OV_INT_LINK_SPEED = 1019;
constexpr int32_t OV_INT_3D_IMAGE_WIDTH = 1021;
constexpr int32_t OV_INT_3D_IMAGE_HEIGHT = 1022;
constexpr int32_t OV_INT_3D_IMAGE_OFFSET_X = 1023;
constexpr int32_t OV_INT_3D_IMAGE_OFFSET_Y = 1024;
constexpr int32_t OV_INT_3D_BINNING_MODE = 1025;
constexpr int32_t OV_INT_3D_DEPTH_DATA_TYPE = 1026;
constexpr int32_t OV_INT_3D_AMPLITUDE_CHANNEL = 1031;
constexpr int32_t OV_INT_3D_AMPLITUDE_GET_TYPE = 1032;
constexpr int32_t OV_INT_3D_AMPLITUDE_EXPOSURE = 1033;
constexpr int32_t OV_INT_3D_AMPLITUDE_INTENSITY = 1034;
constexpr int32_t OV_INT_3D_AMPLITUDE_DATA_TYPE = 1035;
constexpr int32_t OV_INT_2D_IMAGE_WIDTH = 1041;
constexpr int32_t OV_INT_2D_IMAGE_HEIGHT = 1042;
constexpr int32_t OV_INT_2D_BINNING_MODE = 1045;
constexpr int32_t OV_INT_2D_IMAGE_CHANNEL = 1046;
constexpr int32_t OV_INT_2D_IMAGE_DATA_TYPE = 1047;
constexpr int32_t OV_INT_ALGORITHM_MODE = 1065;
constexpr int32_t OV_INT_TRIGGER_MODE = 1069;
constexpr int32_t OV_INT_CALCULATE_UP = 1070;
constexpr int32_t OV_INT_RGBD_ALIGN_MODE = 1077;
constexpr int32_t OV_INT_FILTER_MODE = 1090;
constexpr int32_t OV_INT_FILTER_SMOOTH_LEVEL = 1091;
constexpr int32_t OV_INT_FILTER_NOISE_LEVEL = 1092;
constexpr int32_t OV_INT_FILTER_FILL_LEVEL = 1095;
constexpr int32_t OV_INT_RAW_WIDTH = 1512;
constexpr int32_t OV_INT_RAW_HEIGHT = 1513;
constexpr int32_t OV_INT_RAW_DATA_TYPE = 1514;
constexpr int32_t OV_INT_2D_UNDISTORT_SCALE = 1520;
constexpr int32_t OV_INT_PATTERN_INDEX = 1603;
constexpr int32_t OV_INT_TOF_CALIB_MODE = 1736;

constexpr int32_t OV_FLOAT_FILTER_LEVEL = 2001;
constexpr int32_t OV_FLOAT_EST_OUT_EXPOSURE = 2002;
constexpr int32_t OV_FLOAT_LIGHT_INTENSITY = 2003;
constexpr int32_t OV_FLOAT_3D_DEPTH_FPS = 2004;
constexpr int32_t OV_FLOAT_3D_AMPLITUDE_FPS = 2005;
constexpr int32_t OV_FLOAT_2D_IMAGE_FPS = 2006;
constexpr int32_t OV_FLOAT_DEVICE_TEMPERATURE = 2007;
constexpr int32_t OV_FLOAT_CONFIDENCE = 2008;
constexpr int32_t OV_FLOAT_SENSOR_TEMPERATURE = 2102;

constexpr int32_t OV_BOOL_CONNECT_STATE = 3001;
constexpr int32_t OV_BOOL_ENABLE_3D_DEPTH_STREAM = 3002;
constexpr int32_t OV_BOOL_ENABLE_3D_AMP_STREAM = 3003;
constexpr int32_t OV_BOOL_ENABLE_3D_HFLIP = 3004;
constexpr int32_t OV_BOOL_ENABLE_3D_VFLIP = 3005;
constexpr int32_t OV_BOOL_ENABLE_3D_AUTO_EXPOSURE = 3006;
constexpr int32_t OV_BOOL_ENABLE_3D_UNDISTORT = 3007;
constexpr int32_t OV_BOOL_ENABLE_ANTI_FLICKER = 3008;
constexpr int32_t OV_BOOL_ENABLE_2D_STREAM = 3011;
constexpr int32_t OV_BOOL_ENABLE_2D_AUTO_EXPOSURE = 3012;
constexpr int32_t OV_BOOL_ENABLE_2D_HFLIP = 3013;
constexpr int32_t OV_BOOL_ENABLE_2D_VFLIP = 3014;
constexpr int32_t OV_BOOL_ENABLE_2D_UNDISTORT = 3015;
constexpr int32_t OV_BOOL_ENABLE_2D_TO_DEPTH = 3016;
constexpr int32_t OV_BOOL_ENABLE_BACKGROUND_AMP = 3017;
constexpr int32_t OV_BOOL_ENABLE_MULTI_EXPOSURE_HDR = 3019;
constexpr int32_t OV_BOOL_ENABLE_TOF_TEMP = 3102;
constexpr int32_t OV_BOOL_ENABLE_GRAY_DATA = 3105;
constexpr int32_t OV_BOOL_ENABLE_TOF_DEPTH_CALIBE = 3106;
constexpr int32_t OV_BOOL_ENABLE_2D_SUPPORT = 3111;

constexpr int32_t OV_STRING_DEVICE_VERSION = 4001;
constexpr int32_t OV_STRING_FIRMWARE_NAME = 4003;
constexpr int32_t OV_STRING_FILTER_PARAMS = 4004;
constexpr int32_t OV_STRING_ALGORITHM_VERSION = 4006;
constexpr int32_t OV_STRING_FILTER_PARAMS_INNER = 4109;
constexpr int32_t OV_STRING_CAMERA_ID = 4110;
constexpr int32_t OV_STRING_QUALITY_SIGN = 4111;

constexpr int32_t OV_CMD_GET_NEW_FRAME = 5001;
constexpr int32_t OV_CMD_RETURN_VERSION = 5002;
constexpr int32_t OV_CMD_RESTART_DEVICE = 5003;
constexpr int32_t OV_CMD_WHITE_BALANCE = 5004;
constexpr int32_t OV_CMD_RESET_PARAM = 5007;
constexpr int32_t OV_CMD_SOFTWARE_TRIGGER = 5008;
constexpr int32_t OV_CMD_SAVE_PARAM = 5101;
constexpr int32_t OV_CMD_SAVE_DEFAULT_PARARM = 5102;

constexpr int32_t OV_PTR_2D_IMAGE_DATA = 6001;
constexpr int32_t OV_PTR_3D_AMP_DATA = 6002;
constexpr int32_t OV_PTR_3D_DEPTH_DATA = 6003;
constexpr int32_t OV_PTR_XYZ_DATA = 6004;
constexpr int32_t OV_PTR_2D_INTRIC_PARAM = 6005;
constexpr int32_t OV_PTR_3D_INTRIC_PARAM = 6006;
constexpr int32_t OV_PTR_3D_EXTRIC_PARAM = 6007;
constexpr int32_t OV_PTR_ALGORITHM_OUTPUT = 6008;
constexpr int32_t OV_PTR_FRAME_DATA = 6009;
constexpr int32_t OV_PTR_2D_NEW_INTRIC_PARAM = 6010;
constexpr int32_t OV_PTR_3D_NEW_INTRIC_PARAM = 6011;
constexpr int32_t OV_PTR_RAW_DATA = 6101;
constexpr int32_t OV_PTR_DEPTH_IMAGE_INFO = 6107;
constexpr int32_t OV_PTR_AMP_IMAGE_INFO = 6108;
constexpr int32_t OV_PTR_RGB_IMAGE_INFO = 6109;

}  // namespace feature
}  // namespace ZTAPI
