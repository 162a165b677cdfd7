// Preview of the AI frame: boxes, labels, tinted masks and one status line per detection.
#include <algorithm>
#include <cstdio>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/QuorlHarbent.h"

namespace algPlatform_QH {

namespace {
const cv::Scalar kBoxColour(0, 255, 0);
const cv::Scalar kRejectColour(255, 80, 0);
const cv::Scalar kGeometryColour(40, 220, 40);
const cv::Scalar kNoGeometryColour(255, 165, 0);
}  // namespace

// Draws on a clone, so the input stays clean for other users. All usable masks are merged into one
// before tinting, which means pixels covered by two masks are tinted once, not twice.
cv::Mat QuorlHarbent::drawDets(const cv::Mat& image, const std::vector<DetectionResult>& detections) const {
  cv::Mat out = image.clone();
  cv::Mat masks = cv::Mat::zeros(image.rows, image.cols, CV_8UC1);
  bool merged = false;
  for (const auto& d : detections) {
    cv::rectangle(out, cv::Point(d.left, d.top), cv::Point(d.right, d.bottom), kBoxColour, 2, cv::LINE_8, 0);
    char score[32];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(d.score));
    // The text baseline sits 4 pixels above the box but never above row 14, so it stays visible: a
    // top of 100 gives 96, a top of 5 gives 14.
    cv::putText(out, d.class_name + " " + score, cv::Point(d.left, std::max(d.top - 4, 14)), cv::FONT_HERSHEY_SIMPLEX,
                0.45, kBoxColour, 1, cv::LINE_8);
    // A mask of another type or size is ignored, because bitwise_or needs matching arrays.
    if (d.mask && d.mask->data && d.mask->total() > 0 && d.mask->type() == CV_8UC1 && d.mask->rows == image.rows &&
        d.mask->cols == image.cols) {
      cv::bitwise_or(masks, *d.mask, masks);
      merged = true;
    }
  }
  if (merged) {
    cv::Mat tint(image.rows, image.cols, CV_8UC3, cv::Scalar(255, 0, 0));
    // Pixels outside the mask stay zero here and so pass through the weighted sum unchanged.
    // Inside, the first channel gains about half of 255 and saturates, so 200 becomes 255.
    cv::Mat masked = cv::Mat::zeros(image.rows, image.cols, CV_8UC3);
    tint.copyTo(masked, masks);
    cv::addWeighted(out, 1.0, masked, 0.5, 0.0, out);
  }
  return out;
}

// Adds the verdict below each box top, using the detection and the geometry of the same index. A
// detection with code 0 but no geometry reads "GEO rejected".
cv::Mat QuorlHarbent::drawAIPreview(const cv::Mat& image, const std::vector<DetectionResult>& detections) const {
  cv::Mat out = drawDets(image, detections);
  for (size_t i = 0; i < aiGeometries.size() && i < detections.size(); ++i) {
    const auto& d = detections[i];
    // The line is kept 4 pixels above the lower edge: with 480 rows a top of 470 gives 476, not
    // 486. The label of publishAIResults aims 16 pixels lower.
    const cv::Point at(d.left, std::min(d.top + 16, image.rows - 4));
    if (d.code != 0)
      cv::putText(out, "REJECT " + PalletErrorCodeName(d.code), at, cv::FONT_HERSHEY_SIMPLEX, 0.36, kRejectColour, 1,
                  cv::LINE_8);
    else if (aiGeometries[i])
      cv::putText(out, "GEO " + aiGeometries[i]->pose_level, at, cv::FONT_HERSHEY_SIMPLEX, 0.42, kGeometryColour, 1,
                  cv::LINE_8);
    else
      cv::putText(out, "GEO rejected", at, cv::FONT_HERSHEY_SIMPLEX, 0.42, kNoGeometryColour, 1, cv::LINE_8);
  }
  return out;
}

}  // namespace algPlatform_QH
