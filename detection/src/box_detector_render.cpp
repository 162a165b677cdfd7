// Safety check over the working cloud and the result image summary.
#include <cmath>
#include <ctime>

#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "sam3_shared.h"
#include "sorbanet/box_detector.h"
#include "xlog_stream.h"

bool BoxDetector::runSaftyCheck() {
  if (result_code_ != 0 || boxes_.empty()) {
    SLOG(1) << "No result, safe!";
    return true;
  }
  SLOG(1) << "## Start to run safty checking ...";
  Eigen::Vector3f top(0.f, 0.f, 999909.f);
  for (const auto& b : boxes_)
    if (b.pose.translation().z() < top.z()) top = b.pose.translation();
  SLOG(1) << "  top point: " << top.transpose() << ", safety_z: " << top.z() - static_cast<float>(safe_distance_);
  if (sorbanet::occlusionCheck(top.z(), safe_distance_, aoi_cloud_, cloud_project_, result_image_, scene_cloud_, -200))
    return true;
  result_code_ = -200;
  result_poses_.clear();
  return false;
}

void BoxDetector::renderResult() {
  SLOG(1) << "to renderResult";
  if (result_image_.empty()) return;
  const int n = static_cast<int>(result_poses_.size());
  // The text band is clipped to the image.
  const cv::Rect band = cv::Rect(4, 4, 350, 24 * n + 60) & cv::Rect(0, 0, result_image_.cols, result_image_.rows);
  if (band.area() > 0) {
    cv::Mat roi = result_image_(band);
    roi.convertTo(roi, -1, 0.5);
  }
  char text[160];
  if (result_code_ != 0) {
    std::snprintf(text, sizeof(text), "Failed, code=%d", result_code_);
    cv::putText(result_image_, text, cv::Point(12, 36), cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(0, 0, 255), 2,
                cv::LINE_8);
  } else {
    std::snprintf(text, sizeof(text), "box: %d/%d", n, static_cast<int>(boxes_.size()));
    cv::putText(result_image_, text, cv::Point(12, 36), cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(0, 215, 255), 2,
                cv::LINE_8);
    for (int i = 0; i < n; ++i) {
      const BoxBase& pb = picked_boxes_.at(static_cast<size_t>(i));
      cv::Point2f c[4];
      pb.rect.points(c);
      for (int k = 0; k < 4; ++k)
        cv::line(
            result_image_, cv::Point(static_cast<int>(std::lround(c[k].x)), static_cast<int>(std::lround(c[k].y))),
            cv::Point(static_cast<int>(std::lround(c[(k + 1) % 4].x)), static_cast<int>(std::lround(c[(k + 1) % 4].y))),
            cv::Scalar(192, 192, 192), 2, cv::LINE_AA);
      const cv::Point2f bc = boxes_.at(static_cast<size_t>(i)).center;
      std::snprintf(text, sizeof(text), "B%d", i);
      cv::putText(result_image_, text,
                  cv::Point(static_cast<int>(std::lround(bc.x - 12.f)), static_cast<int>(std::lround(bc.y - 6.f))),
                  cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(42, 42, 165), 2, cv::LINE_8);
      const Eigen::Vector3f t = result_poses_[static_cast<size_t>(i)].translation();
      std::snprintf(text, sizeof(text), "B%d [%.0f, %0.f, %.0f], %.0fx%.0f", i, t.x(), t.y(), t.z(), pb.size.width,
                    pb.size.height);
      cv::putText(result_image_, text, cv::Point(12, 24 * i + 62), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                  cv::Scalar(192, 192, 192), 1, cv::LINE_8);
    }
  }
  const std::time_t now = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&now, &tmv);
  char stamp[64];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d/%H-%M-%S", &tmv);
  cv::putText(result_image_, stamp, cv::Point(12, result_image_.rows - 12), cv::FONT_HERSHEY_SIMPLEX, 0.4,
              cv::Scalar(192, 192, 192), 1, cv::LINE_8);
}
