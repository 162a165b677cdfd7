// OpenCL wrappers of the iToF stages. Each run returns 0 when its outputs are
// complete; anything else sends the caller to its CPU path.
#pragma once

#include <string>
#include <vector>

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

// Taps of a 570-family frame to amplitude and phase, one launch per
// (frequency, exposure) block, with weak pixels borrowing the phase of the
// 2 x 2 (and 4 x 4) sums around them. Per frame: setSrcAndDst, run for every
// block, finish; only then may the host read the outputs.
class PhaseShift_CL_Binning : public Kernel_Param {
 public:
  ~PhaseShift_CL_Binning() override = default;
  int setSrcAndDst(const cv::Mat& src, cv::Mat* amp, cv::Mat* phase, int cols, int rows, int phase_shift_count,
                   std::vector<double> ratios);
  int run(cv::Mat* taps, int offset, int phase_shift_count, int min_amp, int max_amp, int threshold, float ratio,
          int pyr_binning, int dcs_offset);
  void finish();

  cv::Mat source;
  bool source_shared = false;  // source is a header on the caller's frame
  const uchar* source_start = nullptr;
  cv::Mat* amp = nullptr;
  cv::Mat* phase = nullptr;
  std::vector<double> ratios;
};

// ST sensor: three difference images to amplitude and phase of one sub-frame.
class ST_PhaseShift_CL : public Kernel_Param {
 public:
  int run(cv::Mat* amp, cv::Mat* phase, std::vector<cv::Mat> diffs, int offset, int min_amp, int max_amp, int threshold,
          float ratio, float hardware_delay);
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
