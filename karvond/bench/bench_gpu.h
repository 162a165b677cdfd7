// The GPU switch of the OpenCL benchmarks: turned on once, on first need
// (from then on every matrix lives in shared memory). Run such programs with
// the GPU-presenting OpenCL shim first on the library path.
#pragma once

#include "ov_common_inside.h"

namespace ovbench {

inline bool GpuOn() {
  static bool on = [] {
    qv::G_QV_CL_CACHE_PATH = "./cl_cache/";
    SetEnableGpu(true);
    return GetGpuEnable();
  }();
  return on;
}

}  // namespace ovbench

#define NEED_GPU                                                                  \
  if (!ovbench::GpuOn()) {                                                        \
    st.SkipWithError("no OpenCL GPU (run with the GPU shim on LD_LIBRARY_PATH)"); \
    return;                                                                       \
  }
