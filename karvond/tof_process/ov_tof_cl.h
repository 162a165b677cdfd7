// OpenCL wrappers of the iToF stages. Each run returns 0 when its outputs are
// complete; anything else sends the caller to its CPU path.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"

// Build options of the half-precision kernels: half arithmetic where the
// device has it, float arithmetic otherwise.
std::string TofHalfOptions();

namespace qv {

// Taps of a 570-family frame to amplitude and wrapped distance, every
// frequency and exposure of the frame in one launch.
class PhaseShift_CL : public Kernel_Param {
 public:
  ~PhaseShift_CL() override = default;
  int run(cv::Mat& raw, cv::Mat* amp, cv::Mat* phase, int freq_count, int hdr_count, int phase_shift_count, int min_amp,
          int max_amp, int threshold, int dcs_offset, float* ratio);
};

// Packed (depth, amplitude) frames to the unified images.
class SPLIT_DEPTH_CL : public Kernel_Param {
 public:
  SPLIT_DEPTH_CL();
  ~SPLIT_DEPTH_CL() override = default;
  int split(cv::Mat& src, cv::Mat* depth, cv::Mat* amp, int freq_count, float* scale, int flag);

  std::string program_text;
};

}  // namespace qv

// Two-frequency unwrapping of a format-7 stack (rule G).
class FREQ_FUSION_CL : public Kernel_Param {
 public:
  FREQ_FUSION_CL();
  ~FREQ_FUSION_CL() override = default;
  int freq_fusion_2(cv::Mat& src, cv::Mat* dst, float period1, float period2);

  std::string program_text;
};
