// OpenCL conversion of the camera's YUV layouts to three-channel colour.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"

class ConvertColor_CL : public Kernel_Param {
 public:
  // 0 when *dst holds the result; anything else: convert on the CPU.
  int convert_color(cv::Mat& src, cv::Mat* dst, int code);
  static std::string& image_process();
};
