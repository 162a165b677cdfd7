// 570-family raw frames (layout of the input: fuzz_tof_raw_frame.h).
#include "fuzz_tof_raw_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzRawFrame(data, size, -1); }
