// Edge masks of the dToF pipelines: the region the lens model maps onto an
// upright rectangle, border margins, and the pass that blanks depth and
// amplitude outside the mask. remove_mask_auto is the operator common to all
// families; the Rin31 mask operator builds on the same pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "ov_dtof_common.h"

namespace qv {
class IntrInfo;
}

namespace dtof {

// The six keys both mask operators read, with their defaults.
class mask_param : public dtof_operator_param_base {
 public:
  int mask_enable = 1;
  int max_amp = 10000;
  int left_mask = 0;
  int right_mask = 0;
  int up_mask = 0;
  int down_mask = 0;
};

// Reads the keys present in params (a non-object changes nothing) and logs
// the "remove_mask >>>>" line under the caller's source name.
void ReadMaskParams(const nlohmann::json& params, mask_param* p, const char* src);

// The handle's camera model when K and D are set; otherwise null after the
// "intr module uninitialized or empty Intric :" line. The caller holds the
// handle's mutex.
const qv::IntrInfo* CameraModel(void* handle, const char* src);

// Polygon mask (255 inside, 0 outside) of rows x cols: the border midpoints
// undistorted, the rectangle through them sampled at 44 points and projected
// back. omni admits the omnidirectional model (16); catch_errors turns
// exceptions of the projection and of the mask making into -26 (OpenCV) or
// -1 (other) after a log line, otherwise they leave the call. -16 after
// "unsupport distort model" for a model outside the admitted ones.
int EdgePolygonMask(const qv::IntrInfo& intr, int rows, int cols, bool omni, bool catch_errors, const char* src,
                    cv::Mat* out);

// A deep copy of auto_mask with the border margins cleared: columns
// x <= left and x >= cols - right, rows y <= up and y >= rows - down.
cv::Mat MarginMask(const cv::Mat& auto_mask, int left, int right, int up, int down);

// Zeroes depth and amplitude (CV_16UC1) wherever mask (CV_8UC1, 0 or 255) is
// 0, sixteen pixels at a time, split over the worker threads. False after an
// error line when the images are not 16-bit images of the mask's size.
bool ApplyMask(const cv::Mat& mask, cv::Mat& depth, cv::Mat& amplitude, const char* src);

// The pass itself over n contiguous entries: d and a become 0 where m is 0.
void MaskSpan(const uint8_t* m, uint16_t* d, uint16_t* a, size_t n);

}  // namespace dtof

// What the mask operators share: the polygon mask of init, the margins of
// the parameter record cut out of it, the frame size. Their lines carry the
// source name src.
class dtof_mask_operator : public dtof_operator_base {
 public:
  class custom_param : public dtof::mask_param {};
  std::shared_ptr<dtof_operator_param_base> init_param(const nlohmann::json& params) override;
  int update_param(const nlohmann::json& params, std::shared_ptr<dtof_operator_param_base> param) override;

  int rows = 0;
  int cols = 0;
  cv::Mat mask;
  cv::Mat auto_mask;

 protected:
  explicit dtof_mask_operator(const char* src) : src_(src) {}
  // Locks the handle's mutex into lock and returns its camera model, or null
  // after the camera-model error line; sets rows and cols from info.
  const qv::IntrInfo* LockModel(void* handle, const InputInfo& info, std::unique_lock<std::recursive_mutex>* lock);
  const char* src_;
};

class remove_mask_auto : public dtof_mask_operator {
 public:
  remove_mask_auto() : dtof_mask_operator("ov_dtof_common.cpp") {}
  int init(const nlohmann::json& params, std::string dir, const InputInfo& info, void* handle) override;
  int work(std::vector<PackDataHistogram>& packs, const ProcessParams& params,
           std::shared_ptr<dtof_operator_param_base> param, void* handle) override;
};
