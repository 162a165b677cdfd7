// One segmentation detection of the oriented colour image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

namespace algPlatform_QH {

struct DetectionResult {
  size_t instance_id = 0;  // position in the model's result list
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  float score = 0.0f;
  std::string class_name;
  int32_t class_index = 0;
  std::shared_ptr<cv::Mat> mask;  // own copy, CV_8UC1; empty when rejected in 2-D
  int32_t code = 0;
};

// Box and mask overlap of two detections (mask values only when the boxes nest).
struct DetectionOverlap {
  float bbox_iou = 0.0f;
  float bbox_containment = 0.0f;
  float mask_iou = 0.0f;
  float mask_containment = 0.0f;
};

DetectionOverlap computeDetectionOverlap(const DetectionResult& a, const DetectionResult& b);

// Non-zero pixels of two equal-size CV_8UC1 masks and of their bitwise AND, in one pass.
struct MaskCounts {
  size_t a = 0, b = 0, both = 0;
};
MaskCounts countMaskOverlap(const cv::Mat& a, const cv::Mat& b);

}  // namespace algPlatform_QH
