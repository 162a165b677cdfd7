// The processing handle: everything one camera stream keeps between calls of
// the exported image-processing functions. Only this library reads its fields;
// callers see an untyped pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "ov_process_types.h"

// Objects the handle may own; their classes live elsewhere in the library.
class Kernel_Param;
class KalmanFilter_CL;
class dtof_module_impl;
class rgbd_CL;
class rgbd_sparse_CL;
class Jpeg_CL;
class ConvertColor_CL;
class ConverZ_CL;
class Pav8G_CL;

namespace qv {

class param_handle_base;
class IntrInfo;
class RoiBinningParam;
class TofCalculationParam;
class FppnParam;
class TempCalibParam;
class WigglingParam;
class SPLIT_DEPTH_CL;

struct ALGO_PARAMS {
  ProcessMark process_mark{};

  // Object slots, filled on first need; the handle is their only owner.
  std::shared_ptr<param_handle_base> tof_roi_param;  // qv::RoiBinningParam, depth camera
  std::shared_ptr<param_handle_base> rgb_roi_param;  // qv::RoiBinningParam, colour camera
  std::shared_ptr<IntrInfo> intr_info;               // camera model
  std::shared_ptr<TofCalculationParam> tof_calc_param;
  std::shared_ptr<FppnParam> fppn_param;
  std::shared_ptr<TempCalibParam> temp_calib_param;
  std::shared_ptr<WigglingParam> wiggling_param;
  std::shared_ptr<param_handle_base> multi_camera_detector;  // MultiCameraDetector
  std::shared_ptr<KalmanFilter_CL> kalman_cl;
  std::shared_ptr<param_handle_base> kalman_cpu;  // KalmanCpu
  std::shared_ptr<dtof_module_impl> dtof_module;
  std::shared_ptr<Pav8G_CL> pav8g_cl;
  std::shared_ptr<rgbd_CL> rgbd_cl;
  std::shared_ptr<rgbd_sparse_CL> rgbd_sparse_cl;
  std::shared_ptr<ConverZ_CL> converz_cl;
  std::shared_ptr<Jpeg_CL> jpeg_cl;
  std::shared_ptr<SPLIT_DEPTH_CL> split_depth_cl;
  std::shared_ptr<ConvertColor_CL> convert_color_cl;

  // Current images and the stages' work images (shared headers, never copies).
  cv::Mat cur_depth;
  cv::Mat cur_ampt;
  cv::Mat cur_rgb;
  cv::Mat median_out;
  cv::Mat floodfill_out;
  cv::Mat rmflypix_out;
  cv::Mat kalman_out;
  cv::Mat rect_out;
  cv::Mat bilateral_out;
  cv::Mat fillhole_out;
  cv::Mat cur_aux;
  cv::Mat depth_z_out;
  cv::Mat depth_full;  // depth before ROI/binning, for the point cloud
  cv::Mat rgb_converted;

  std::vector<cv::Mat> new_ptr_mats;  // buffers lent out by GetNewPtr

  std::recursive_mutex mutex;

  int32_t rgb_image_type = 1;  // 1 BGR, 3 YUV 4:2:0 single plane, 4 two-channel YUV 4:2:2
  float depth_ratio = 1.0f;
  int32_t enable_amp = 1;
  bool enable_rgb_to_d = true;  // cleared while a Pav8 frame's depth is being made
  int32_t quality_mode = 0;
  std::atomic<bool> is_valid{true};
};

}  // namespace qv
