// Public record of one camera as the exported device-list and open calls
// hand it out: 496 bytes, integers in native byte order, texts zero-ended.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OvDeviceInfo {
  uint64_t handle;
  int32_t dev_type;
  char id[32];
  char ip[32];
  char sn[32];
  char mac[32];
  char firmware_ver[32];
  char algor_ver[32];
  char internal_id[32];
  char netmask[32];
  char gateway[32];
  int32_t own_privilege_register;
  uint8_t reserved[192];
} OvDeviceInfo;

#ifdef __cplusplus
}
static_assert(sizeof(OvDeviceInfo) == 496, "public device record must stay 496 bytes");
#endif
