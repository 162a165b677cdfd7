// Per-thread set of the depth filters' OpenCL wrappers kept between calls.
// Two threads never share a wrapper. Other modules keep their own records.
#pragma once

#include <memory>

class MedianFilter_CL;
class CrossFilter_CL;
class RectFilter_CL;
class RmFlyPixelFilter_CL;
class BilateralFilter_CL;

class CL_PARAMS {
 public:
  // The calling thread's instance; created on its first call, destroyed at thread exit.
  static CL_PARAMS* GetInstance();

  CL_PARAMS() = default;
  ~CL_PARAMS();
  CL_PARAMS(const CL_PARAMS&) = delete;
  CL_PARAMS& operator=(const CL_PARAMS&) = delete;

  std::shared_ptr<MedianFilter_CL> median_cl;
  std::shared_ptr<CrossFilter_CL> cross_cl;
  std::shared_ptr<RectFilter_CL> rect_cl;
  std::shared_ptr<RmFlyPixelFilter_CL> rmflypix_cl;
  std::shared_ptr<BilateralFilter_CL> bilateral_cl;
};
