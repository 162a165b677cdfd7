// FPPN calibration: a per-pixel, distance-dependent correction of the fused
// depth image (fixed offsets, knee lines, raw-sample lines or interpolation
// between calibration distances), with Z or radial output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "ov_common_inside.h"

namespace qv {

// A float result stored as a sample: truncated toward zero, saturated.
inline uint16_t FppnStore(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<uint16_t>(static_cast<uint32_t>(v));
}

class FppnParam : public param_handle_base {
 public:
  FppnParam() = default;
  FppnParam(const char* source, bool from_text);
  ~FppnParam() override = default;

  // Corrects depth in place; true when it now holds Z.
  bool calib(cv::Mat& depth, const cv::Mat& z_factor, bool is_depth_to_z);
  int calib_cl(cv::Mat& depth, const cv::Mat& z_factor, bool is_depth_to_z);
  static std::string& fppn_cl();

  std::vector<float> distances;
  std::vector<int32_t> fppn_distances_reverseMap;
  std::vector<cv::Mat> fppn_images;  // N x 1 CV_16U per distance (raw forms)
  std::vector<cv::Mat> tables;       // five N x 1 CV_32F (knee and raw-linear forms)
  int32_t status = -1;
  bool isRaw = false;
  bool is_interp = false;
  int32_t is_fixed_offset = 0;
  cv::Mat fixed_offsets;  // N x 1 CV_16S
  std::shared_ptr<Kernel_Param> fppn_kernel;

 private:
  void Reject();
  bool BuildKneeTables(const std::vector<cv::Mat>& knee);
  void BuildLinearTables();
  void BuildReverseMap();
};

}  // namespace qv
