// Register log names and the feature-register table.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "OvFeatureIds.h"
#include "cam_test_util.h"
#include "device_component.h"

namespace {

// Checks two tables of the ZTAPI library, address to log text and feature id to register, against
// full copies written out below. Two short tests try chosen entries and some misses, and two
// exhaustive ones compare each row in both content and number. The exhaustive tests also tie the
// tables together: feature names must match the public id list, and feature registers are looked
// up in the log-name table to pin exactly which have no text. The tests share only the constant
// copies here and the library's own tables, so an entry added to the library needs its row here
// and new expected totals.
struct Named {
  // The lookup key. It must be unique, since the library table is required to be strictly
  // ascending and is compared with these rows one by one.
  uint32_t address;
  // Compared character by character, so the leading and trailing spaces, the case of the hex
  // digits and the odd spellings are all part of the expected value. Tidying a text here makes the
  // comparison fail.
  const char* text;
};

// Every named address of the camera, area by area as the camera's register
// map lists them (within an area the two columns one after the other).
const Named kNamed[] = {
    // GigE Vision bootstrap area (26)
    {0x00000000, " STOP_STREAM_VALUE(0X00000000) "},
    {0x00000001, " START_STREAM_VALUE(0X00000001) "},
    {0x00000002, " CTRL_CHANNEL_PRI(0X00000002) "},
    {0x00000008, " HIGH_MAC_REG(0X00000008) "},
    {0x0000000C, " LOW_MAC_REG(0X0000000C) "},
    {0x00000088, " FIREWARE_VER_REQ(0X00000088) "},
    {0x000000A8, " MANUFACTURER_INFO_REG(0X000000A8) "},
    {0x000000D8, " SN_REG(0X000000D8) "},
    {0x00000200, " FIRST_URL_REG(0X00000200) "},
    {0x00000400, " SECOND_URL_REG(0X00000400) "},
    {0x0000064C, " IP_REG(0X0000064C) "},
    {0x0000065C, " IP_MASK_REG(0X0000065C) "},
    {0x0000066C, " IP_GETWAY_REG(0X0000066C) "},
    {0x00000670, " OV_INT_LINK_SPEED(0x00000670) "},
    {0x00000904, " NUM_OF_STREAM_CHANNELS(0X00000904) "},
    {0x0000092C, " STREAM_CHANN_CAPABILITY(0X0000092C) "},
    {0x00000930, " MESS_CHANNEL_CAPABILITY(0X00000930) "},
    {0x00000934, " GVCP_CAPABILITY_ADDR(0X00000934) "},
    {0x00000938, " HEART_TIME_REG(0X00000938) "},
    {0x0000093C, " H264_TIMESTAMPH_REG(0X0000093C) "},
    {0x00000940, " H264_TIMESTAMPL_REG(0X00000940) "},
    {0x00000A00, " CTRL_REG_ADDR(0X00000A00) "},
    {0x00000A04, " PRI_APP_PORT(0X00000A04) "},
    {0x00000D00, " GVSP_RECV_PORT_REG(0X00000D00) "},
    {0x00000D04, " GVSP_RECV_SIZE_REG(0X00000D04) "},
    {0x00000D18, " GVSP_RECV_IP_REG(0X00000D18) "},
    // device settings and commands (51)
    {0x10000000, " START_STREAM_REG(0X10000000) "},
    {0x10000008, " OV_CMD_RESTART_DEVICE(0x10000008) "},
    {0x1000000C, " OV_STRING_FIRMWARE_NAME(0x1000000c) "},
    {0x10000010, " OV_CMD_RESET_PARAM(0x10000010) "},
    {0x10000014, " OV_CMD_SAVE_PARAM(0x10000014) "},
    {0x10000018, " OV_BOOL_ENABLE_DHCP(0x10000018) "},
    {0x1000001C, " OV_BOOL_ENABLE_GRAY_DATA(0x1000001c) "},
    {0x10000020, " OV_BOOL_ENABLE_3D_AMP_STREAM(0x10000020) "},
    {0x10000024, " OV_BOOL_ENABLE_3D_DEPTH_STREAM(0x10000024) "},
    {0x10000028, " OV_BOOL_ENABLE_2D_STREAM(0x10000028) "},
    {0x1000003C, " OV_BOOL_ENABLE_2D_TO_DEPTH(0x1000003c) "},
    {0x10000040, " OV_CMD_SAVE_DEFAULT_PARARM(0x10000040) "},
    {0x10000044, " OV_BOOL_ENABLE_RESEND(0x10000044) "},
    {0x10000048, " SENSOR_TYPE_REG(0X10000048) "},
    {0x1000004C, " USER_SENSOR_ADDR_REG(0X1000004C) "},
    {0x10000050, " USER_SENSOR_REG_VAL_REG(0X10000050) "},
    {0x10000054, " OV_INT_TRIGGER_MODE(0x10000054) "},
    {0x10000058, " OV_INT_2D_ENCODE_TYPE(0x10000058) "},
    {0x1000005C, " OV_INT_ALGORITHM_MODE(0x1000005C) "},
    {0x10000060, " AVOID_SET_RET(0X10000060) "},
    {0x10000064, " HARDWARE_STATUS_REG(0X10000064) "},
    {0x10000068, " OV_INT_WORK_MODE(0x10000068) "},
    {0x1000006C, " OV_INT_MODBUS_ADDR(0x1000006c) "},
    {0x10000070, " yat5_obstacle_mode_reg(0X10000070) "},
    {0x10000074, "OV_BOOL_ENABLE_MULTI_MACHINE(0x10000074) "},
    {0x10000078, "OV_INT_HARDWARE_TRIGGER_FILTER_TIME(0x10000078) "},
    {0x1000007C, "OV_INT_TRIGGER_MIN_PERIOD_TIME(0x1000007C) "},
    {0x10000084, "OV_BOOL_ENABLE_MULTI_EXPOSURE_HDR(0x10000084) "},
    {0x10000088, "OV_INT_CALCULATE_UP(0x10000088)"},
    {0x1000008C, "OV_INT_CAN_BAUD_RATE(0x1000008C) "},
    {0x10000090, "OV_BOOL_ENABLE_SYNC_FRAME(0x10000090) "},
    {0x10000094, "OV_INT_SAVE_PARAMS_GROUP(0x10000094) "},
    {0x10000098, "OV_INT_3D_AUTO_EXPOSURE_MAX(0x10000098) "},
    {0x100000A0, "OV_INT_3D_AUTO_EXPOSURE_MIN(0x100000A0)"},
    {0x100000A4, "OV_INT_TOF_ROI_INDEX(0x100000A4) "},
    {0x100000A8, "OV_INT_TRIGGER_FRAME_COUNT(0x100000A8) "},
    {0x100000AC, "OV_INT_IO_WORK_MODE(0x100000AC) "},
    {0x100000B0, "OV_INT_IO_OUTPUT_STATE(0x100000B0) "},
    {0x100000B4, "OV_INT_TOF1_REAL_FREQ1(0x100000B4) "},
    {0x100000B8, "OV_INT_TOF1_REAL_FREQ2(0x100000B8) "},
    {0x100000BC, "OV_INT_TOF1_REAL_FREQ3(0x100000BC) "},
    {0x100000C0, "OV_INT_TOF2_REAL_FREQ1(0x100000C0) "},
    {0x100000C4, "OV_INT_TOF2_REAL_FREQ2(0x100000C4) "},
    {0x100000C8, "OV_INT_TOF2_REAL_FREQ3(0x100000C8) "},
    {0x100000CC, "OV_INT_TRIGGER_DELAY_TIME(0x100000CC) "},
    {0x100000D0, "OV_INT_CAN_NODE_ID(0x100000D0) "},
    {0x100000D4, "OV_INT_CAN_PROTOCOL_TYPE(0x100000D4) "},
    {0x100000D8, "OV_INT_FILTER_DETECT_LOW_SIGNAL(0x100000D8) "},
    {0x100000E8, "OV_INT_3D_FREQ_MODE(0x100000E8)"},
    {0x10000114, "OV_INT_IO_HARDWARE_WORK_MODE(0x10000114) "},
    {0x10000118, "OV_BOOL_ENABLE_TERM_RESISTOR(0x10000118) "},
    // 2-D (colour) camera (13)
    {0x10001004, " OV_INT_2D_IMAGE_WIDTH(0x10001004) "},
    {0x10001008, " OV_INT_2D_IMAGE_HEIGHT(0x10001008) "},
    {0x1000102C, " OV_INT_RGB_FPS(0x1000102C) "},
    {0x10001030, " OV_INT_2D_BINNING_MODE(0x10001030) "},
    {0x10001038, "OV_FLOAT_DEVICE_TEMPERATURE_LIMIT(0x10001038) "},
    {0x1000103C, " OV_BOOL_ENABLE_2D_HFLIP(0x1000103c) "},
    {0x10001040, " OV_BOOL_ENABLE_2D_VFLIP(0x10001040) "},
    {0x10001044, " OV_INT_2D_MANUAL_GAIN(0x10001044) "},
    {0x10001050, " OV_INT_2D_MANUAL_EXPOSURE(0x10001050) "},
    {0x1000107C, " OV_BOOL_ENABLE_2D_UNDISTORT(0x1000107c) "},
    {0x10001098, " OV_INT_2D_UNDISTORT_SCALE(0x10001098) "},
    {0x100010D8, " OV_BOOL_ENABLE_2D_AUTO_EXPOSURE(0x100010d8) "},
    {0x100010DC, " OV_INT_2D_AUTO_EXPOSURE_LEVEL(0x100010dc) "},
    // 3-D (time-of-flight) camera (70)
    {0x10002004, " OV_INT_3D_IMAGE_WIDTH(0x10002004) "},
    {0x10002008, " OV_INT_3D_IMAGE_HEIGHT(0x10002008) "},
    {0x1000200C, " OV_INT_RAW_WIDTH(0x1000200c) "},
    {0x10002010, " OV_INT_RAW_HEIGHT(0x10002010) "},
    {0x10002014, " OV_INT_3D_IMAGE_OFFSET_X(0x10002014) "},
    {0x10002018, " OV_INT_3D_IMAGE_OFFSET_Y(0x10002018) "},
    {0x1000201C, " TOF_Roi_brx(0x1000201c) "},
    {0x10002020, " TOF_Roi_bry(0x10002020) "},
    {0x1000202C, " OV_INT_3D_FPS(0x1000202C) "},
    {0x10002030, " OV_INT_3D_BINNING_MODE(0x10002030) "},
    {0x10002034, " TOF_SENSOR_TEMPERATURE_REG(0X10002034) "},
    {0x10002038, " TEMPERATURE_REG(0X10002038) "},
    {0x1000203C, " OV_BOOL_ENABLE_3D_HFLIP(0x1000203c) "},
    {0x10002040, " OV_BOOL_ENABLE_3D_VFLIP(0x10002040) "},
    {0x10002044, " OV_INT_GAIN(0x10002044) "},
    {0x10002050, "OV_INT_THIRD_FREQ(0x10002050) "},
    {0x10002054, "OV_INT_THIRD_FREQ_HIGH_EXPOSURE(0x10002054) "},
    {0x10002058, "OV_INT_THIRD_FREQ_MID_EXPOSURE(0x10002058) "},
    {0x1000205C, "OV_INT_THIRD_FREQ_LOW_EXPOSURE(0x1000205C) "},
    {0x10002060, "OV_INT_THIRD_EXPOSURE(0x10002060) "},
    {0x10002064, "OV_INT_SECOND_FREQ_MID_EXPOSURE(0x10002064) "},
    {0x10002068, " OV_INT_TOF_FREQMODE(0x10002068) "},
    {0x1000206C, " OV_INT_FIRST_FREQ(0x1000206c) "},
    {0x10002070, " OV_INT_SECOND_FREQ(0x10002070) "},
    {0x10002074, " OV_BOOL_ENABLE_TOF_WIGGLING(0x10002074) "},
    {0x10002078, " OV_BOOL_ENABLE_TOF_TEMP(0x10002078) "},
    {0x1000207C, " OV_BOOL_ENABLE_3D_UNDISTORT(0x1000207c) "},
    {0x10002080, " OV_BOOL_ENABLE_TOF_DISTANCETOZ(0x10002080) "},
    {0x10002084, " OV_INT_MIN_AMPLITUDE(0x10002084) "},
    {0x10002088, " OV_INT_MAX_AMPLITUDE(0x10002088) "},
    {0x1000208C, " OV_BOOL_ENABLE_TOF_FPPN(0x1000208C) "},
    {0x10002090, " OV_INT_TOF_GLOBAL_OFFSET(0x10002090) "},
    {0x10002094, " OV_BOOL_ENABLE_TOF_DEPTH_CALIBE(0x10002094) "},
    {0x10002098, " OV_INT_3D_UNDISTORT_SCALE(0x10002098) "},
    {0x1000209C, " OV_INT_FIRST_EXPOSURE(0x1000209C) "},
    {0x100020A0, " OV_INT_SECOND_EXPOSURE(0x100020A0) "},
    {0x100020A4, " OV_INT_TOF_PLUSEH(0x100020A4) "},
    {0x100020A8, " OV_INT_TOF_PLUSEL(0x100020A8) "},
    {0x100020AC, " TOF_E_MedianFilter(0x100020ac) "},
    {0x100020B0, " TOF_MedianFilterRadus(0x100020b0) "},
    {0x100020B4, " TOF_E_AmpFilter(0x100020b4) "},
    {0x100020B8, " TOF_E_RmFlyFilter(0x100020b8) "},
    {0x100020BC, " TOF_RmFlyFilterRadus(0x100020bc) "},
    {0x100020C0, " TOF_RmFlyFilterK1(0x100020c0) "},
    {0x100020C4, " TOF_RmFlyFilterK0(0x100020c4) "},
    {0x100020C8, " OV_INT_TOF_FUSION_AMP(0x100020c8) "},
    {0x100020CC, " OV_BOOL_ENABLE_HDR(0x100020cc) "},
    {0x100020D0, " OV_INT_MAX_DEPTH(0x100020d0) "},
    {0x100020D4, " OV_INT_MIN_DEPTH(0x100020d4) "},
    {0x100020D8, "OV_BOOL_ENABLE_3D_AUTO_EXPOSURE(0x100020d8) "},
    {0x100020DC, "OV_INT_3D_AUTO_EXPOSURE_LEVEL(0x100020dc) "},
    {0x100020E0, "OV_BOOL_ENABLE_LASER_BRIGHT(0x100020e0) "},
    {0x100020E4, "OV_INT_ROI_MODE(0x100020E4) "},
    {0x100020E8, "OV_INT_DEPTH_MODE(0x100020E8) "},
    {0x100020EC, "OV_INT_TOF_DATA_MODE(0x100020EC) "},
    {0x10002110, "OV_INT_SECOND_FREQ_HIGH_EXPOSURE(0x10002110) "},
    {0x10002114, "OV_INT_SECOND_FREQ_LOW_EXPOSURE(0x10002114) "},
    {0x10002200, "OV_INT_TOF2_FIRST_FREQ(0x10002200) "},
    {0x10002204, "OV_INT_TOF2_SECOND_FREQ(0x10002204) "},
    {0x10002208, "OV_INT_TOF2_THIRD_FREQ(0x10002208) "},
    {0x1000220C, "OV_INT_TOF2_FIRST_FREQ_HIGH_EXPOSURE(0x1000220C) "},
    {0x10002210, "OV_INT_TOF2_FIRST_FREQ_LOW_EXPOSURE(0x10002210) "},
    {0x10002214, "OV_INT_TOF2_FIRST_FREQ_MID_EXPOSURE(0x10002214) "},
    {0x10002218, "OV_INT_TOF2_SECOND_FREQ_HIGH_EXPOSURE(0x10002218) "},
    {0x1000221C, "OV_INT_TOF2_SECOND_FREQ_LOW_EXPOSURE(0x1000221C) "},
    {0x10002220, "OV_INT_TOF2_SECOND_FREQ_MID_EXPOSURE(0x10002220) "},
    {0x10002224, "OV_INT_TOF2_THIRD_FREQ_HIGH_EXPOSURE(0x10002224) "},
    {0x10002228, "OV_INT_TOF2_THIRD_FREQ_LOW_EXPOSURE(0x10002228) "},
    {0x1000222C, "OV_INT_TOF2_THIRD_FREQ_MID_EXPOSURE(0x1000222C) "},
    {0x10002230, "OV_FLOAT_TOF2_TEMPERATURE(0x10002230) "},
    // direct time-of-flight (3)
    {0x1000301C, "OV_INT_DTOF_IMAGE_WIDTH(0x1000301C) "},
    {0x10003020, "OV_INT_DTOF_IMAGE_HEIGHT(0x10003020) "},
    {0x100030CC, "OV_BOOL_ENABLE_DTOF_STREAM(0x100030CC) "},
    // system and application (14)
    {0x10007000, " CAMERA_TYPE_REG(0X10007000) "},
    {0x1000701C, " AVOID_IO_RESULT_REG(0X1000701C) "},
    {0x10007020, "OV_BOOL_ENABLE_BACKGROUND_AMP(0x10007020) "},
    {0x1000702C, "OV_BOOL_ENABLE_APD_CALIB(0x1000702c) "},
    {0x10007030, "OV_FLOAT_APD_TEMPERATURE(0x10007030) "},
    {0x10007034, "OV_FLOAT_APD_VOLTAGE(0x10007034) "},
    {0x10007038, "OV_BOOL_ENABLE_BUILD_MAP(0x10007038) "},
    {0x1000703C, "OV_INI_RELOC_DEBUG_MODE(0x1000703C) "},
    {0x10007040, "OV_BOOL_ENABLE_LOCATION(0x10007040) "},
    {0x10007044, "OV_CMD_SOFTWARE_TRIGGER(0x10007044) "},
    {0x10007048, "privilege_reg(0x10007048) "},
    {0x1000704C, "OV_INT_LVDS_DELAY_TIME(0x1000704C) "},
    {0x10007058, "OV_INT_MULTI_DETEC_LEVEL(0x10007058)"},
    {0x1000707C, " OV_INT_POWER_MODE(0x1000707C) "},
    // device-memory blocks (25)
    {0x10008000, " ALGO_VER_REG(0X10008000) "},
    {0x10008020, " RGB_INTR_PARAM_REG(0X10008020) "},
    {0x10008068, " TOF_INTR_PARAM_REG(0X10008068) "},
    {0x100080C8, " TOF_EXTR_REG(0X100080C8) "},
    {0x10008128, " FILTER_MEM_ADDR(0X10008128) "},
    {0x10008D28, " CAPABILITY_ADDR(0X10008D28) "},
    {0x10009928, " ALGOR_PARAM_ADDR(0X10009928) "},
    {0x1000A528, " ALGOR_VER_ADDR(0X1000A528) "},
    {0x1000B128, " MODIFY_MAC_ADDR(0X1000B128) "},
    {0x1000B138, " MODIFY_SN_ADDR(0X1000B138) "},
    {0x1000B148, " MODIFY_VENID_ADDR(0X1000B148) "},
    {0x1000B158, " SET_TIME_ADDR(0X1000B158) "},
    {0x1000B178, " SDK_DATA_ADDR(0X1000B178) "},
    {0x1002B178, " DEV_OS_IMG_VER_ADDR(0X1002B178) "},
    {0x1002B1D0, "reloc_pose_addr(0x1002b1d0) "},
    {0x1002B1F0, "odom_addr(0x1002b1f0) "},
    {0x1002BDF0, "reloc_map_name_addr(0x1002bdf0) "},
    {0x1002BFF0, "raw_size_info_addr(0x1002bff0) "},
    {0x1002D5F0, "app_set_cmd_addr(0x1002d5f0) "},
    {0x1002E1F0, "tof_rgb_intr_json_mem_addr(0x1002e1f0) "},
    {0x1002EDF0, "tof_rgb_intr_json_mem_addr2(0x1002edf0) "},
    {0x10030000, " DEBUG_SYNC_TIME_ADDR(0X10030000) "},
    {0x1005C000, " USER_DATA_ADDR(0X1000C000) "},
    {0x1007C000, "OV_STRING_CUSTOM_ID(0x1007C000)"},
    {0x1007D800, " CAMERA_CALIB_ORI_PARAM_REG(0X1007D800) "},
    // registers above 0x40000000 (1)
    {0x40002608, "OV_INT_FPGA_REG(0x40002608)"},
};

// One row joins three facts that are checked separately: the id must be a key of CUS_REG, that key
// must map to reg, and name, when there is one, must carry the same id in the public feature list.
struct Feature {
  // Unique over the table; a second row with the same id is reported as a failure before the
  // library table is looked at.
  int32_t id;
  // May occur in two rows. Three registers do, for example 0x10002094 under ids 1737 and 3106, so
  // a register alone does not identify a feature.
  uint32_t reg;
  const char* name;  // empty: no public name
};

// Every feature register, group by group.
const Feature kFeatures[] = {
    // integer features, ids 1000-1999 (100)
    {1001, 0x1000209C, "OV_INT_FIRST_EXPOSURE"},
    {1002, 0x100020A0, "OV_INT_SECOND_EXPOSURE"},
    {1003, 0x10002060, "OV_INT_THIRD_EXPOSURE"},
    {1005, 0x10002044, "OV_INT_GAIN"},
    {1011, 0x100020D4, "OV_INT_MIN_DEPTH"},
    {1012, 0x100020D0, "OV_INT_MAX_DEPTH"},
    {1013, 0x10002084, "OV_INT_MIN_AMPLITUDE"},
    {1014, 0x10002088, "OV_INT_MAX_AMPLITUDE"},
    {1018, 0x10000068, "OV_INT_WORK_MODE"},
    {1019, 0x00000670, "OV_INT_LINK_SPEED"},
    {1021, 0x10002004, "OV_INT_3D_IMAGE_WIDTH"},
    {1022, 0x10002008, "OV_INT_3D_IMAGE_HEIGHT"},
    {1023, 0x10002014, "OV_INT_3D_IMAGE_OFFSET_X"},
    {1024, 0x10002018, "OV_INT_3D_IMAGE_OFFSET_Y"},
    {1025, 0x10002030, "OV_INT_3D_BINNING_MODE"},
    {1027, 0x100000E8, "OV_INT_3D_FREQ_MODE"},
    {1036, 0x100020DC, "OV_INT_3D_AUTO_EXPOSURE_LEVEL"},
    {1037, 0x10000098, "OV_INT_3D_AUTO_EXPOSURE_MAX"},
    {1038, 0x100000A0, "OV_INT_3D_AUTO_EXPOSURE_MIN"},
    {1041, 0x10001004, "OV_INT_2D_IMAGE_WIDTH"},
    {1042, 0x10001008, "OV_INT_2D_IMAGE_HEIGHT"},
    {1045, 0x10001030, "OV_INT_2D_BINNING_MODE"},
    {1049, 0x10000124, "OV_INT_2D_ENCODE_RATIO"},
    {1051, 0x10001050, "OV_INT_2D_MANUAL_EXPOSURE"},
    {1052, 0x10001044, "OV_INT_2D_MANUAL_GAIN"},
    {1053, 0x10000058, "OV_INT_2D_ENCODE_TYPE"},
    {1054, 0x100010DC, "OV_INT_2D_AUTO_EXPOSURE_LEVEL"},
    {1061, 0x10002090, "OV_INT_TOF_GLOBAL_OFFSET"},
    {1062, 0x10002098, "OV_INT_3D_UNDISTORT_SCALE"},
    {1065, 0x1000005C, "OV_INT_ALGORITHM_MODE"},
    {1066, 0x1000006C, "OV_INT_MODBUS_ADDR"},
    {1069, 0x10000054, "OV_INT_TRIGGER_MODE"},
    {1070, 0x10000088, "OV_INT_CALCULATE_UP"},
    {1072, 0x1000008C, "OV_INT_CAN_BAUD_RATE"},
    {1073, 0x100000D0, "OV_INT_CAN_NODE_ID"},
    {1074, 0x100000D4, "OV_INT_CAN_PROTOCOL_TYPE"},
    {1075, 0x10000094, "OV_INT_SAVE_PARAMS_GROUP"},
    {1077, 0x1000003C, "OV_INT_RGBD_ALIGN_MODE"},
    {1080, 0x1000301C, "OV_INT_DTOF_IMAGE_WIDTH"},
    {1081, 0x10003020, "OV_INT_DTOF_IMAGE_HEIGHT"},
    {1082, 0x10000124, ""},
    {1085, 0x10000078, "OV_INT_HARDWARE_TRIGGER_FILTER_TIME"},
    {1086, 0x1000007C, "OV_INT_TRIGGER_MIN_PERIOD_TIME"},
    {1087, 0x100000CC, "OV_INT_TRIGGER_DELAY_TIME"},
    {1088, 0x100000A8, "OV_INT_TRIGGER_FRAME_COUNT"},
    {1094, 0x100000D8, "OV_INT_FILTER_DETECT_LOW_SIGNAL"},
    {1181, 0x10000128, "OV_INT_DEVICE_ERROR_CODE"},
    {1501, 0x1000206C, "OV_INT_FIRST_FREQ"},
    {1502, 0x10002070, "OV_INT_SECOND_FREQ"},
    {1503, 0x10002068, "OV_INT_TOF_FREQMODE"},
    {1505, 0x100020C8, "OV_INT_TOF_FUSION_AMP"},
    {1508, 0x100020A4, "OV_INT_TOF_PLUSEH"},
    {1509, 0x100020A8, "OV_INT_TOF_PLUSEL"},
    {1510, 0x1000202C, "OV_INT_3D_FPS"},
    {1511, 0x1000102C, "OV_INT_RGB_FPS"},
    {1512, 0x1000200C, "OV_INT_RAW_WIDTH"},
    {1513, 0x10002010, "OV_INT_RAW_HEIGHT"},
    {1520, 0x10001098, "OV_INT_2D_UNDISTORT_SCALE"},
    {1522, 0x1000703C, "OV_INI_RELOC_DEBUG_MODE"},
    {1530, 0x100000AC, "OV_INT_IO_WORK_MODE"},
    {1531, 0x100000B0, "OV_INT_IO_OUTPUT_STATE"},
    {1532, 0x10000114, "OV_INT_IO_HARDWARE_WORK_MODE"},
    {1533, 0x10007070, "OV_INT_IO_INPUT_STATUS"},
    {1534, 0x1000706C, "OV_INT_IO_OUTPUT_STATUS"},
    {1603, 0x10007068, "OV_INT_PATTERN_INDEX"},
    {1701, 0x10002050, "OV_INT_THIRD_FREQ"},
    {1702, 0x100020E4, "OV_INT_ROI_MODE"},
    {1703, 0x100020E8, "OV_INT_DEPTH_MODE"},
    {1704, 0x100020EC, "OV_INT_TOF_DATA_MODE"},
    {1705, 0x10002110, "OV_INT_SECOND_FREQ_HIGH_EXPOSURE"},
    {1706, 0x10002114, "OV_INT_SECOND_FREQ_LOW_EXPOSURE"},
    {1707, 0x10002064, "OV_INT_SECOND_FREQ_MID_EXPOSURE"},
    {1708, 0x10002054, "OV_INT_THIRD_FREQ_HIGH_EXPOSURE"},
    {1709, 0x1000205C, "OV_INT_THIRD_FREQ_LOW_EXPOSURE"},
    {1710, 0x10002058, "OV_INT_THIRD_FREQ_MID_EXPOSURE"},
    {1711, 0x10002200, "OV_INT_TOF2_FIRST_FREQ"},
    {1712, 0x10002204, "OV_INT_TOF2_SECOND_FREQ"},
    {1713, 0x10002208, "OV_INT_TOF2_THIRD_FREQ"},
    {1720, 0x1000220C, "OV_INT_TOF2_FIRST_FREQ_HIGH_EXPOSURE"},
    {1721, 0x10002210, "OV_INT_TOF2_FIRST_FREQ_LOW_EXPOSURE"},
    {1722, 0x10002214, "OV_INT_TOF2_FIRST_FREQ_MID_EXPOSURE"},
    {1723, 0x10002218, "OV_INT_TOF2_SECOND_FREQ_HIGH_EXPOSURE"},
    {1724, 0x1000221C, "OV_INT_TOF2_SECOND_FREQ_LOW_EXPOSURE"},
    {1725, 0x10002220, "OV_INT_TOF2_SECOND_FREQ_MID_EXPOSURE"},
    {1726, 0x10002224, "OV_INT_TOF2_THIRD_FREQ_HIGH_EXPOSURE"},
    {1727, 0x10002228, "OV_INT_TOF2_THIRD_FREQ_LOW_EXPOSURE"},
    {1728, 0x1000222C, "OV_INT_TOF2_THIRD_FREQ_MID_EXPOSURE"},
    {1729, 0x100000A4, "OV_INT_TOF_ROI_INDEX"},
    {1730, 0x100000B4, "OV_INT_TOF1_REAL_FREQ1"},
    {1731, 0x100000B8, "OV_INT_TOF1_REAL_FREQ2"},
    {1732, 0x100000BC, "OV_INT_TOF1_REAL_FREQ3"},
    {1733, 0x100000C0, "OV_INT_TOF2_REAL_FREQ1"},
    {1734, 0x100000C4, "OV_INT_TOF2_REAL_FREQ2"},
    {1735, 0x100000C8, "OV_INT_TOF2_REAL_FREQ3"},
    {1736, 0x100020F4, "OV_INT_TOF_CALIB_MODE"},
    {1737, 0x10002094, "OV_INT_3D_DEBUG_MODE"},
    {1738, 0x1000011C, "OV_INT_3D_GLARE_LEVEL"},
    {1750, 0x1000704C, "OV_INT_LVDS_DELAY_TIME"},
    {1751, 0x10007058, "OV_INT_MULTI_DETEC_LEVEL"},
    {1755, 0x1000707C, "OV_INT_POWER_MODE"},
    // float features, ids 2000-2999 (4)
    {2009, 0x10001038, "OV_FLOAT_DEVICE_TEMPERATURE_LIMIT"},
    {2103, 0x10007030, "OV_FLOAT_APD_TEMPERATURE"},
    {2104, 0x10007034, "OV_FLOAT_APD_VOLTAGE"},
    {2105, 0x10002230, "OV_FLOAT_TOF2_TEMPERATURE"},
    // boolean features, ids 3000-3999 (30)
    {3002, 0x10000024, "OV_BOOL_ENABLE_3D_DEPTH_STREAM"},
    {3003, 0x10000020, "OV_BOOL_ENABLE_3D_AMP_STREAM"},
    {3004, 0x1000203C, "OV_BOOL_ENABLE_3D_HFLIP"},
    {3005, 0x10002040, "OV_BOOL_ENABLE_3D_VFLIP"},
    {3006, 0x100020D8, "OV_BOOL_ENABLE_3D_AUTO_EXPOSURE"},
    {3007, 0x1000207C, "OV_BOOL_ENABLE_3D_UNDISTORT"},
    {3009, 0x100020CC, "OV_BOOL_ENABLE_HDR"},
    {3011, 0x10000028, "OV_BOOL_ENABLE_2D_STREAM"},
    {3012, 0x100010D8, "OV_BOOL_ENABLE_2D_AUTO_EXPOSURE"},
    {3013, 0x1000103C, "OV_BOOL_ENABLE_2D_HFLIP"},
    {3014, 0x10001040, "OV_BOOL_ENABLE_2D_VFLIP"},
    {3015, 0x1000107C, "OV_BOOL_ENABLE_2D_UNDISTORT"},
    {3016, 0x1000003C, "OV_BOOL_ENABLE_2D_TO_DEPTH"},
    {3017, 0x10007020, "OV_BOOL_ENABLE_BACKGROUND_AMP"},
    {3018, 0x10000074, "OV_BOOL_ENABLE_MULTI_MACHINE"},
    {3019, 0x10000084, "OV_BOOL_ENABLE_MULTI_EXPOSURE_HDR"},
    {3020, 0x10000090, "OV_BOOL_ENABLE_SYNC_FRAME"},
    {3021, 0x10000118, "OV_BOOL_ENABLE_TERM_RESISTOR"},
    {3101, 0x10002074, "OV_BOOL_ENABLE_TOF_WIGGLING"},
    {3102, 0x10002078, "OV_BOOL_ENABLE_TOF_TEMP"},
    {3103, 0x1000208C, "OV_BOOL_ENABLE_TOF_FPPN"},
    {3104, 0x10002080, "OV_BOOL_ENABLE_TOF_DISTANCETOZ"},
    {3105, 0x1000001C, "OV_BOOL_ENABLE_GRAY_DATA"},
    {3106, 0x10002094, "OV_BOOL_ENABLE_TOF_DEPTH_CALIBE"},
    {3108, 0x10000044, "OV_BOOL_ENABLE_RESEND"},
    {3110, 0x100020E0, "OV_BOOL_ENABLE_LASER_BRIGHT"},
    {3112, 0x1000702C, "OV_BOOL_ENABLE_APD_CALIB"},
    {3113, 0x10007038, "OV_BOOL_ENABLE_BUILD_MAP"},
    {3114, 0x10007040, "OV_BOOL_ENABLE_LOCATION"},
    {3120, 0x100030CC, "OV_BOOL_ENABLE_DTOF_STREAM"},
    // string feature (1)
    {4003, 0x1000000C, "OV_STRING_FIRMWARE_NAME"},
    // command features, ids 5000-5999 (5)
    {5003, 0x10000008, "OV_CMD_RESTART_DEVICE"},
    {5007, 0x10000010, "OV_CMD_RESET_PARAM"},
    {5008, 0x10007044, "OV_CMD_SOFTWARE_TRIGGER"},
    {5101, 0x10000014, "OV_CMD_SAVE_PARAM"},
    {5102, 0x10000040, "OV_CMD_SAVE_DEFAULT_PARARM"},
    // depth-filter and region features, ids 100-108 (9)
    {100, 0x1000201C, "TOF_Roi_brx"},
    {101, 0x10002020, "TOF_Roi_bry"},
    {102, 0x100020AC, "TOF_E_MedianFilter"},
    {103, 0x100020B4, "TOF_E_AmpFilter"},
    {104, 0x100020B8, "TOF_E_RmFlyFilter"},
    {105, 0x100020B0, "TOF_MedianFilterRadus"},
    {106, 0x100020BC, "TOF_RmFlyFilterRadus"},
    {107, 0x100020C0, "TOF_RmFlyFilterK1"},
    {108, 0x100020C4, "TOF_RmFlyFilterK0"},
};

// "(" + the address in eight hexadecimal digits + ")" of a log name, read
// back as a number; false when the text shows none.
bool ShownAddress(const std::string& text, uint32_t& shown) {
  // The first parenthesis counts; texts may start with a space or not, so the address has no fixed
  // position and everything below is measured from here.
  const size_t open = text.find('(');
  // The shown form takes 12 characters: the parenthesis, "0x", eight digits and the closing one at
  // open + 11. The size test stands before the index so that a short text is never read past its
  // end. "OV_INT_CALCULATE_UP(0x10000088)" just fits: open is 19 and the size is 31, which equals
  // 19 + 12.
  if (open == std::string::npos || text.size() < open + 12 || text[open + 11] != ')') return false;
  // Both "0x" and "0X" occur in the table, hence the folding to upper case. The cast to unsigned
  // char is needed because toupper is undefined for negative char values.
  if (text[open + 1] != '0' || std::toupper(static_cast<unsigned char>(text[open + 2])) != 'X') return false;
  const std::string digits = text.substr(open + 3, 8);
  // std::stoul alone would not be strict enough: it stops quietly at the first character that is
  // no hex digit, and throws when there is none at the start. Testing all eight first turns both
  // cases into a plain false.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  // Eight hex digits give at most 0xFFFFFFFF, which fits unsigned long on every platform, so the
  // conversion cannot go out of range and the cast loses nothing.
  shown = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
  // The output is written only on this path; after a false result the caller's variable still
  // holds its old value.
  return true;
}

}  // namespace

// Spot checks of the address lookup: hits from different areas of the map, including its lowest
// and highest listed address, then two misses together with the warning they log.
TEST(RegisterMap, LogNames) {
  struct Case {
    uint32_t address;
    const char* name;
  };
  // Each element spells out Case so that the braced list has a type the loop can deduce. The picks
  // cover the variations in the texts: with and without surrounding spaces, "0x" and "0X",
  // lower-case digits, a lower-case name, and 0x1005C000, whose text shows 0X1000C000.
  for (Case c : {Case{0x0A00, " CTRL_REG_ADDR(0X00000A00) "}, Case{0x10000088, "OV_INT_CALCULATE_UP(0x10000088)"},
                 Case{0x1007C000, "OV_STRING_CUSTOM_ID(0x1007C000)"}, Case{0x1005C000, " USER_DATA_ADDR(0X1000C000) "},
                 Case{0x0000, " STOP_STREAM_VALUE(0X00000000) "}, Case{0x40002608, "OV_INT_FPGA_REG(0x40002608)"},
                 Case{0x1000200C, " OV_INT_RAW_WIDTH(0x1000200c) "}, Case{0x10007048, "privilege_reg(0x10007048) "}}) {
    // EXPECT_STREQ compares the characters, not the pointers. The std::hex part affects only the
    // failure message, where the address then reads like the entries of the table.
    EXPECT_STREQ(c.name, ZTAPI::get_regname(c.address)) << std::hex << c.address;
  }
  // Created after the hits above, so the count below covers the two misses alone.
  camtest::LogCapture cap;
  // A miss gives this fixed text and not a null pointer, so the result can be compared as a string
  // here. The address lies in the gap between the listed 0x1000B178 and 0x1002B178.
  EXPECT_STREQ("unknow address", ZTAPI::get_regname(0x1000C004));
  // Eight below the listed 0x40002608, so a lookup that settled for the nearest entry instead of
  // an exact match would be caught.
  EXPECT_STREQ("unknow address", ZTAPI::get_regname(0x40002600));
  // Exactly one line per miss. It has to be an ASSERT, because the next check reads element 0 and
  // must not run on an empty list.
  ASSERT_EQ(2u, cap.Lines().size());
  // Fixes the whole line: the level prefix, the wording, and the address in lower-case hex without
  // "0x".
  EXPECT_EQ("warning| not found this regaddr, maybe is user custom addr, regaddr:1000c004", cap.Lines()[0]);
}

// Spot checks of the id-to-register table with ids from each number range, among them the pair
// 3106 and 1737 that share a register and 1082, which has no public name.
TEST(RegisterMap, FeatureRegisters) {
  struct Case {
    int id;
    uint32_t reg;
  };
  for (Case c : {Case{1512, 0x1000200C}, Case{4003, 0x1000000C}, Case{5003, 0x10000008}, Case{2103, 0x10007030},
                 Case{1019, 0x0670}, Case{3106, 0x10002094}, Case{1737, 0x10002094}, Case{1082, 0x10000124},
                 Case{100, 0x1000201C}, Case{2009, 0x10001038}}) {
    // find and count only read. That matters because the table is shared by the tests, and its
    // size is compared with an exact number elsewhere.
    auto it = ZTAPI::CUS_REG.find(c.id);
    // Ends the test when the id is absent, since the next line would otherwise dereference the end
    // iterator.
    ASSERT_NE(ZTAPI::CUS_REG.end(), it) << c.id;
    EXPECT_EQ(c.reg, it->second) << c.id;
  }
  // The depth-filter and region ids stop at 108; the two that follow must stay absent.
  EXPECT_EQ(0u, ZTAPI::CUS_REG.count(109));
  EXPECT_EQ(0u, ZTAPI::CUS_REG.count(110));
  // Registers without a log name in the table.
  camtest::LogCapture cap;
  // Id 1738 maps to 0x1000011C, which has no row among the log names, so a register can be known
  // as a feature and still have no text. at() throws for a missing id, which the test framework
  // reports as a failure.
  EXPECT_STREQ("unknow address", ZTAPI::get_regname(ZTAPI::CUS_REG.at(1738)));
}

// The whole log-name table: every entry, one each, in the ascending order
// the lookup searches in; each text found by its address without a warning.
TEST(RegisterMap, EveryLogName) {
  // The sum of the group counts noted in the table: 26 + 51 + 13 + 70 + 3 + 14 + 25 + 1. It
  // catches a row lost or added here before the library is blamed for the difference.
  ASSERT_EQ(203u, std::size(kNamed));
  // A copy, because the constant array cannot be sorted in place.
  std::vector<Named> want(std::begin(kNamed), std::end(kNamed));
  // First the expected rows are tested against themselves: the address written in each text must
  // agree with the row's key, which exposes a typing slip in either column.
  for (const Named& n : want) {
    uint32_t shown = 0;
    // Stops here on an unreadable text; shown would still be 0 and the comparison below would
    // report a misleading value.
    ASSERT_TRUE(ShownAddress(n.text, shown)) << n.text;
    // The row for 0x1005C000 is the one exception: its text shows 0X1000C000. The lookup goes by
    // the key, so only the expected shown value differs.
    EXPECT_EQ(n.address == 0x1005C000 ? 0x1000C000u : n.address, shown) << n.text;
  }
  // Brings the expected rows into the order demanded of the library table, so that both can be
  // compared index by index whatever order the rows have above.
  std::sort(want.begin(), want.end(), [](const Named& a, const Named& b) { return a.address < b.address; });

  size_t count = 0;
  // The table's length comes back through count, which is why count is read only after this call.
  const ZTAPI::RegName* table = ZTAPI::regname_table(count);
  ASSERT_NE(nullptr, table);
  // Must hold before the loop: it runs up to count and indexes want with the same i, so a longer
  // library table would read past the end of want.
  ASSERT_EQ(want.size(), count);
  for (size_t i = 0; i < count; ++i) {
    // The first entry has no predecessor, hence i > 0. The strict comparison covers two rules at
    // once: a wrong order and an address listed twice both fail.
    if (i > 0) EXPECT_LT(table[i - 1].address, table[i].address) << "entry " << i << ": not ascending, or twice";
    EXPECT_EQ(want[i].address, table[i].address) << "entry " << i;
    EXPECT_STREQ(want[i].text, table[i].name) << "entry " << i;
  }

  // Opened only now, so that it sees nothing but lookups. It stays in use for the misses further
  // down, which works because the hits are first shown to have logged nothing.
  camtest::LogCapture cap;
  // Goes through the public lookup instead of the raw table, so the search itself is tested for
  // each address, including the first and last entries.
  for (const Named& n : kNamed) EXPECT_STREQ(n.text, ZTAPI::get_regname(n.address)) << std::hex << n.address;
  EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
  // One past each listed address, where that is not listed itself.
  std::set<uint32_t> listed;
  // A set gives a quick test whether the following address is itself listed.
  for (const Named& n : kNamed) listed.insert(n.address);
  size_t unlisted = 0;
  for (uint32_t a : listed) {
    // Skips addresses whose successor is a real entry. Only 0 and 1 are affected, since 0, 1 and 2
    // are all listed; the other addresses lie at least 4 apart.
    if (listed.count(a + 1)) continue;
    ++unlisted;
    // An address one too high must not fall back to the entry just below it, the typical slip of a
    // search in a sorted table. Adding 1 cannot wrap, as the highest address is 0x40002608.
    EXPECT_STREQ("unknow address", ZTAPI::get_regname(a + 1)) << std::hex << a + 1;
  }
  // 203 addresses less the two skipped ones. The fixed number makes sure the loop really tried the
  // misses.
  EXPECT_EQ(201u, unlisted);
  // One warning per miss: none left out, none doubled.
  EXPECT_EQ(unlisted, cap.Count("not found this regaddr, maybe is user custom addr"));
}

// The whole feature-register table, and the public ids of its feature names.
TEST(RegisterMap, EveryFeatureRegister) {
  // The group counts again: 100 + 4 + 30 + 1 + 5 + 9.
  ASSERT_EQ(149u, std::size(kFeatures));
  std::map<int32_t, uint32_t> want;
  // emplace leaves an existing key alone and returns false in second, so a repeated id is named in
  // the failure instead of silently replacing the earlier register.
  for (const Feature& f : kFeatures) EXPECT_TRUE(want.emplace(f.id, f.reg).second) << "id " << f.id << " twice";
  // Equal size plus finding each expected id in the loop below proves that the library has no
  // additional ids, so no second loop in the other direction is needed.
  ASSERT_EQ(149u, ZTAPI::CUS_REG.size());
  for (const auto& w : want) {
    auto it = ZTAPI::CUS_REG.find(w.first);
    ASSERT_NE(ZTAPI::CUS_REG.end(), it) << w.first;
    EXPECT_EQ(w.second, it->second) << w.first;
  }

  std::map<std::string, int> public_ids;
// The list macro applies this to its name and id pairs. #name turns the identifier into the string
// key, and the semicolon inside makes each pair a complete statement.
#define PUBLIC_ID(name, id) public_ids[#name] = id;
  // Expands into one assignment per public feature, filling the map from the header itself, so the
  // names need not be copied a second time.
  OV_FEATURE_ID_LIST(PUBLIC_ID)
#undef PUBLIC_ID
  std::set<int> public_values;
  // The ids alone, for the opposite question: whether a given id has a public name at all.
  for (const auto& p : public_ids) public_values.insert(p.second);
  // Runs from the table here to the public list only. A public feature without a register in the
  // table is therefore not reported.
  for (const Feature& f : kFeatures) {
    // Only id 1082 has an empty name. For it the test demands that the id is missing from the
    // public list; if it gains a name there, this fails and the row needs that name.
    if (!*f.name) {
      EXPECT_EQ(0u, public_values.count(f.id)) << f.id << " has a public name";
      // Without this, the empty string would be looked up as a name and the ASSERT below would end
      // the test.
      continue;
    }
    auto it = public_ids.find(f.name);
    // Guards the use of the iterator on the next line, and names the feature that the header
    // lacks.
    ASSERT_NE(public_ids.end(), it) << f.name;
    EXPECT_EQ(f.id, it->second) << f.name;
  }

  // Registers of two ids, and registers without a log name.
  std::map<uint32_t, std::set<int32_t>> ids_of;
  // Turns the table round, from register to the ids that use it. 149 ids fall on 146 registers,
  // because three registers have two ids each.
  for (const auto& c : ZTAPI::CUS_REG) ids_of[c.second].insert(c.first);
  std::map<uint32_t, std::set<int32_t>> shared;
  // Keeps only the registers reached by more than one id, so that a new accidental sharing shows
  // up as an extra entry.
  for (const auto& r : ids_of)
    if (r.second.size() > 1) shared.insert(r);
  // The outer parentheses are required: the preprocessor does not treat angle brackets or braces
  // as grouping, and would split the expression into several macro arguments at its commas.
  EXPECT_EQ((std::map<uint32_t, std::set<int32_t>>{
                {0x1000003C, {1077, 3016}}, {0x10000124, {1049, 1082}}, {0x10002094, {1737, 3106}}}),
            shared);
  camtest::LogCapture cap;
  std::set<uint32_t> nameless;
  // Walks the registers, not the ids, so a shared one is looked up once. Building a std::string
  // makes the comparison go by content; two char pointers would be compared as addresses.
  for (const auto& r : ids_of)
    if (std::string("unknow address") == ZTAPI::get_regname(r.first)) nameless.insert(r.first);
  // Seven registers stand for eight ids, since 0x10000124 belongs to both 1049 and 1082. Giving
  // one of them a log name in the library means removing it here and adding its row to the name
  // table above.
  EXPECT_EQ((std::set<uint32_t>{0x1000011C, 0x10000124, 0x10000128, 0x100020F4, 0x10007068, 0x1000706C, 0x10007070}),
            nameless);
}
