// Exported functions of the camera library (plain linkage).
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "OvDeviceInfo.h"
#include "ov_state.h"

#if defined(__GNUC__)
#define ZT_EXPORT __attribute__((visibility("default")))
#else
#define ZT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT const char* ZtGetErrorStateString(int code);
ZT_EXPORT const char* ZtGetErrorString(int code);
ZT_EXPORT OV_STATE ZtGetLastError(char* err, int max_size, uint64_t handle);

ZT_EXPORT const char* GetFeatureString(int32_t id);

ZT_EXPORT OV_STATE ZtSetInfoOutput(int print_level, bool enable_screen_print, const char* log_path);
ZT_EXPORT OV_STATE ZtLog(const char* text);
ZT_EXPORT OV_STATE ZtLogEx(const char* text, int level);
ZT_EXPORT OV_STATE ZtSetMaxLogFile(int count);
ZT_EXPORT OV_STATE ZtGetMaxLogFile(int* count);
ZT_EXPORT OV_STATE ZtSetMaxLogFileSize(int bytes);
ZT_EXPORT OV_STATE ZtGetMaxLogFileSize(int* bytes);

#ifdef __cplusplus
}
#endif
