// Edge masks of the dToF pipelines: the region the lens model maps onto an
// upright rectangle, border margins, and the pass that blanks depth and
// amplitude outside the mask. remove_mask_auto is the operator common to all
// families; the Rin31 mask operator builds on the same pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

class remove_mask_auto : public dtof_operator_base {
 public:
  class custom_param : public dtof::mask_param {};
  DTOF_OPERATOR_OVERRIDES();

  int rows = 0;
  int cols = 0;
  cv::Mat mask;
  cv::Mat auto_mask;
};
