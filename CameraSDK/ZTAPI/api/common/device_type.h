// Camera model codes. OV_DEVICE_TYPE stays a 32-bit integer so that codes
// outside the table (which open as GigE cameras) pass unchanged.
#pragma once
#include <cstdint>
#include <string>

namespace ZTAPI {

typedef int32_t OV_DEVICE_TYPE;
enum : int32_t {
  OV_DEVICE_PAV6 = 1001,
  OV_DEVICE_PAV7 = 1002,
  OV_DEVICE_PAV8ELITE = 1003,
  OV_DEVICE_PAV8_GRAND = 1004,
  OV_DEVICE_PAV8 = 1005,
  OV_DEVICE_PAV8REV1_1 = 1006,
  OV_DEVICE_PAV8ELITEREV1_1 = 1007,
  OV_DEVICE_RIN5 = 2001,
  OV_DEVICE_RIN6 = 2002,
  OV_DEVICE_RIN6WIDEREV1 = 2003,
  OV_DEVICE_RIN6WIDEREV2 = 2004,
  OV_DEVICE_RIN6WIDEREV1_1 = 2005,
  OV_DEVICE_RIN7 = 2101,
  OV_DEVICE_RIN30 = 2108,
  OV_DEVICE_RIN30ELITE = 2109,
  OV_DEVICE_RIN30APEX = 2110,
  OV_DEVICE_RIN31 = 2201,
  OV_DEVICE_JEL5 = 3001,
  OV_DEVICE_JEL6 = 3002,
  OV_DEVICE_NOK5 = 4001,
  OV_DEVICE_NOK6 = 4002,
  OV_DEVICE_GUD7 = 5001,  // the Brisel family
  OV_DEVICE_GUD8 = 5002,
  OV_DEVICE_YAT5ELITE = 6001,
  OV_DEVICE_YAT6ELITE = 6002,
};

// The enumerator name of a code; "UNDEFINED" for any other code.
std::string GetDeviceType(OV_DEVICE_TYPE type);

}  // namespace ZTAPI
