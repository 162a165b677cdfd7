// The camera's register map as the library knows it: log names of register
// addresses and the table from feature id to feature register.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace ZTAPI {

// Listed name of an address, or "unknow address" (with a warning line).
const char* get_regname(const uint32_t& address);

struct RegName {
  uint32_t address;
  const char* name;
};
// The table `get_regname` searches: `count` entries, ascending by address.
const RegName* regname_table(size_t& count);

// Feature id to the device register that holds the feature.
extern const std::unordered_map<int32_t, uint32_t> CUS_REG;

// Register addresses the library uses by name.
enum : uint32_t {
  HIGH_MAC_REG = 0x0008,
  LOW_MAC_REG = 0x000C,
  FIREWARE_VER_REQ = 0x0088,
  MANUFACTURER_INFO_REG = 0x00A8,
  SN_REG = 0x00D8,
  FIRST_URL_REG = 0x0200,
  SECOND_URL_REG = 0x0400,
  IP_REG = 0x064C,
  IP_MASK_REG = 0x065C,
  IP_GETWAY_REG = 0x066C,
  HEART_TIME_REG = 0x0938,
  CTRL_REG_ADDR = 0x0A00,
  GVSP_RECV_PORT_REG = 0x0D00,
  GVSP_RECV_SIZE_REG = 0x0D04,
  GVSP_RECV_IP_REG = 0x0D18,
  START_STREAM_REG = 0x10000000,
  HARDWARE_STATUS_REG = 0x10000064,
  TOF_SENSOR_TEMPERATURE_REG = 0x10002034,
  TEMPERATURE_REG = 0x10002038,
  CAMERA_TYPE_REG = 0x10007000,
  ALGO_VER_REG = 0x10008000,
  RGB_INTR_PARAM_REG = 0x10008020,
  TOF_INTR_PARAM_REG = 0x10008068,
  TOF_EXTR_REG = 0x100080C8,
  FILTER_MEM_ADDR = 0x10008128,
  CAPABILITY_ADDR = 0x10008D28,
  ALGOR_PARAM_ADDR = 0x10009928,
  ALGOR_VER_ADDR = 0x1000A528,
  SDK_DATA_ADDR = 0x1000B178,
  DEV_OS_IMG_VER_ADDR = 0x1002B178,
  APP_SET_CMD_ADDR = 0x1002D5F0,
  TOF_RGB_INTR_JSON_MEM_ADDR = 0x1002E1F0,
  TOF_RGB_INTR_JSON_MEM_ADDR2 = 0x1002EDF0,
  USER_DATA_ADDR = 0x1005C000,
  CUSTOM_ID_ADDR = 0x1007C000,
  CAMERA_CALIB_ORI_PARAM_REG = 0x1007D800,
};

}  // namespace ZTAPI
