// OpenCL wrappers of the depth filters. One of each lives per thread in
// CL_PARAMS; run() returns 0 when the result is in *out, anything else sends
// the caller to its CPU path.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"

// Program texts (kernels medianFilter3_u/5_u/3/5, macros T, T1, T4, cn).
std::string& MedianProgramText();
std::string& RmFlyPixelProgramText();
// "-D T=<t> -D T1=<t> -D T4=<t>4 -D cn=<n>".
std::string FilterTypeOptions(const std::string& type_name, int channels);

class MedianFilter_CL : public Kernel_Param {
 public:
  int run(cv::Mat& in, cv::Mat* out, int ksize);
  static std::string& median();
};

class RmFlyPixelFilter_CL : public Kernel_Param {
 public:
  int run(cv::Mat& in, cv::Mat* out, int ksize, float k1, float k0);
  static std::string& rmFlyPixel();
};

class BilateralFilter_CL : public Kernel_Param {
 public:
  int run(cv::Mat& amplitude, cv::Mat& depth, cv::Mat* out, float sigma_a, float sigma_d);
  static std::string& bilateralFilter();
};

class RectFilter_CL : public Kernel_Param {
 public:
  int run(cv::Mat& in, cv::Mat* out, float threshold_fill, float threshold_avg);
  static std::string& rectfilter();
};

class CrossFilter_CL : public Kernel_Param {
 public:
  int run(cv::Mat& in, cv::Mat* out, float level);
  static std::string& crossfilter();
};
