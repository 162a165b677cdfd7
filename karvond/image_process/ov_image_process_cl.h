// OpenCL wrappers of the handle's stages.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"

// Radial distance to Z on the GPU (kernel "distance2z", 16-bit depth only).
class ConverZ_CL : public Kernel_Param {
 public:
  ConverZ_CL();
  ~ConverZ_CL() override;

  // 0 when dst holds the result; -1 when OpenCL is not to be used (wrapper
  // made without OpenCL, GPU off, source not 16-bit); -4 for an unusable
  // source; another non-zero code when an OpenCL step failed.
  int distance2z(cv::Mat& src, cv::Mat& dst, cv::Mat& ratio, int min_depth, int max_depth, int offset);

  std::string program_source;
};
