// GPU JPEG decoder: libjpeg-turbo undoes the entropy coding, OpenCL kernels
// dequantise, inverse-transform and convert to blue-green-red.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"

class Jpeg_CL : public Kernel_Param {
 public:
  Jpeg_CL();
  ~Jpeg_CL() override;
  // 0 when the colour image is in *out; anything else: decode on the CPU.
  int decode(char* data, int size, OvMat* out);

  cv::Mat in_mat;   // coefficients, 64 per block, blocks in MCU order
  cv::Mat yuv_mat;  // samples, 64 per block
  cv::Mat rgb_mat;  // the decoder's own colour output (never a caller's buffer)
  std::string program_source;
};
