// Exported dToF functions of libKarvond: open a dToF module in a processing
// handle, write and read its parameter record, and process raw frames into
// the handle's depth and amplitude images.
#pragma once

#include "ov_common_function.h"
#include "ov_dtof_types.h"

extern "C" {
OV_EXPORT int InitDtofHandle(void** handle, const char* config_dir, const InputInfo* info);
OV_EXPORT int SetDtofConfig(void* handle, const ProcessParams* params);
OV_EXPORT int GetDtofConfig(void* handle, ProcessParams* params);
OV_EXPORT int DtofProcess(void* handle, void* raw, int raw_size);
}
