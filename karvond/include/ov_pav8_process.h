// Exported functions of the Pav8 camera pipeline: one process-wide processing
// handle, the algorithm parameter file and the filter text.
#pragma once

#include "ov_common_function.h"

extern "C" {
OV_EXPORT int GetHandle(void** handle);
OV_EXPORT int SetHandle(void* handle);
OV_EXPORT int ReleasePav8();
OV_EXPORT int SetMCIlevel(int level);
OV_EXPORT int GetMCIlevel(int* level);
OV_EXPORT int SetFilterString(const char* text);
OV_EXPORT int GetFilterString(char* buffer, int* size);
OV_EXPORT int SaveFilterFile();
}
