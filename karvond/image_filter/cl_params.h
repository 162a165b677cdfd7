// Per-thread set of OpenCL kernel wrappers kept between calls: five depth
// filters and the camera model's remap. Two threads never share a wrapper.
#pragma once

#include <memory>

class Kernel_Param;

class CL_PARAMS {
 public:
  // The calling thread's instance; created on its first call, destroyed at thread exit.
  static CL_PARAMS* GetInstance();

  CL_PARAMS() = default;
  ~CL_PARAMS();
  CL_PARAMS(const CL_PARAMS&) = delete;
  CL_PARAMS& operator=(const CL_PARAMS&) = delete;

  std::shared_ptr<Kernel_Param> median_cl;     // MedianFilter_CL
  std::shared_ptr<Kernel_Param> cross_cl;      // CrossFilter_CL
  std::shared_ptr<Kernel_Param> rect_cl;       // RectFilter_CL
  std::shared_ptr<Kernel_Param> rmflypix_cl;   // RmFlyPixelFilter_CL
  std::shared_ptr<Kernel_Param> bilateral_cl;  // BilateralFilter_CL
  std::shared_ptr<Kernel_Param> remap_cl;      // REMAP_CL
};
