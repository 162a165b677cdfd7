// Soft-pack detector: pick order, robot poses, safety check and rendering.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "sam3_shared.h"
#include "selvatrix/visualization.h"
#include "softpack_pick.h"
#include "sorbanet/sam3_softpack.h"
#include "xlog_stream.h"

// Gathers the current parameters into one settings object and leaves the ordering and the robot
// poses to pickTopLayer(). Both 4x4 matrices are taken as affine transforms, so their bottom row
// must be 0 0 0 1.
void Sam3Softpack::processRobots() {
  sorbanet::PickSettings s;
  s.sort_method = sort_method_;
  s.level_height = level_height_;
  s.transf = Eigen::Affine3f(transf_matrix_);
  s.tool = Eigen::Affine3f(tool_matrix_);
  s.multi_outputs = multi_outputs_;
  s.aoi_min = aoi_min_;
  s.aoi_max = aoi_max_;
  sorbanet::pickTopLayer(bags_, below_bags_, bag_total_, s, result_poses_, result_code_, result_cloud_);
}

// Returns false only when the space above the top bag is occupied. A cycle without bags or with an
// error code counts as safe, so that run() keeps the original code instead of overwriting it with
// -200.
bool Sam3Softpack::runSaftyCheck() {
  if (result_code_ != 0 || bags_.empty()) {
    SLOG(1) << "No result, safe!";
    return true;
  }
  SLOG(1) << "## Start to run safty checking ...";
  const Eigen::Vector3f top = sorbanet::topBagCentre(bags_);
  // Height above the bags means a smaller z: with the top at 1500 and a distance of 100, the
  // logged limit is 1400.
  SLOG(1) << "  top point: " << sorbanet::vecText(top)
          << ", safety_z: " << top.z() - static_cast<float>(safe_distance_);
  if (sorbanet::occlusionCheck(top.z(), safe_distance_, aoi_cloud_, cloud_project_, result_image_, scene_cloud_, -20))
    return true;
  result_code_ = -20;
  result_poses_.clear();
  return false;
}

// Adds the pose axes to the cloud first, as these need no image, then draws on the result image.
// Bags are numbered by their position in `bags_`, so the labels match the pick order only after
// processRobots() has run.
void Sam3Softpack::renderResult() {
  // Tints a bag's measured points in the result cloud. The colour is expected as red, green, blue,
  // the reverse of the order used for drawing on the image.
  auto addContourPoints = [this](const BagBase& b, const cv::Scalar& rgb) {
    if (!result_cloud_ || xyz_image_.empty()) return;
    for (const auto& px : getPointsInsideContour(color_image_.size(), b.contour, 3)) {
      // The pixels are generated for the colour image's size, so they are checked against the XYZ
      // image before it is read.
      if (px.x >= xyz_image_.cols || px.y >= xyz_image_.rows) continue;
      const cv::Vec3f& P = xyz_image_.at<cv::Vec3f>(px.y, px.x);
      // Written as a negation so that a NaN depth is skipped together with zero and negative ones.
      if (!(P[2] > 0.1f)) continue;
      pcl::PointXYZRGB q;
      q.x = P[0];
      q.y = P[1];
      q.z = P[2];
      q.r = static_cast<std::uint8_t>(static_cast<int>(rgb[0]));
      q.g = static_cast<std::uint8_t>(static_cast<int>(rgb[1]));
      q.b = static_cast<std::uint8_t>(static_cast<int>(rgb[2]));
      q.a = 255;
      result_cloud_->push_back(q);
    }
  };
  if (result_cloud_)
    for (size_t i = 0; i < bags_.size(); ++i) {
      Eigen::Affine3f pose = bags_[i].pose;
      // Axis length shows the rank: 260 for the first bag, then 140, 130 and so on, down to 20
      // from the fourteenth bag on.
      const float len = i == 0 ? 260.f : std::max(150.f - 10.f * static_cast<float>(i), 20.f);
      torVan::add_axis(result_cloud_, pose, len);
    }
  if (result_image_.empty()) return;
  const int n = static_cast<int>(bags_.size());
  // The panel is clipped to the image.
  const cv::Rect panel = cv::Rect(4, 8, 460, 24 * n + 44) & cv::Rect(0, 0, result_image_.cols, result_image_.rows);
  if (panel.area() > 0) {
    cv::Mat roi = result_image_(panel);
    // Size and type stay the same, so the result is written into the image's own pixels and
    // darkens them to 60 percent.
    roi.convertTo(roi, -1, 0.6);
  }
  if (!show_irregular_) return;
  SLOG(1) << "irregular_clusters size: " << irregular_clusters_.size();
  for (const auto& b : irregular_clusters_) {
    addContourPoints(b, cv::Scalar(255, 1, 1));
    std::cout << "画出红色区域框" << std::endl;
    drawRotatedRect(result_image_, b.rect, cv::Scalar(0, 0, 255), 1);
    const cv::Point c = sorbanet::nearestPixel(b.center);
    cv::putText(result_image_, cv::format("IRR %.0f, %.0f, %.2f", b.size.height, b.size.width, b.fill_rate),
                cv::Point(c.x - 44, c.y), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(1, 1, 1), 1, cv::LINE_8);
  }
  if (below_bags_.empty()) {
    SLOG(1) << "No below bags!";
  } else {
    for (size_t i = 0; i < below_bags_.size(); ++i) {
      const auto& b = below_bags_[i];
      // The colour index continues after the top bags, so each lower bag gets an index of its own.
      const cv::Scalar bgr = getRandColor(static_cast<int>(bags_.size() + i));
      // Red and blue are swapped because the cloud helper wants red first.
      addContourPoints(b, cv::Scalar(bgr[2], bgr[1], bgr[0]));
      drawRotatedRect(result_image_, b.rect, cv::Scalar(42, 42, 165), 1);
      cv::putText(result_image_, "below", sorbanet::nearestPixel(b.center), cv::FONT_HERSHEY_SIMPLEX, 0.75,
                  cv::Scalar(1, 1, 1), 2, cv::LINE_8);
    }
  }
  if (result_code_ != 0) {
    cv::putText(result_image_, cv::format("err code=%d", result_code_), cv::Point(20, 40), cv::FONT_HERSHEY_SIMPLEX,
                1.0, cv::Scalar(0, 0, 255), 2, cv::LINE_8);
  } else {
    cv::putText(result_image_,
                cv::format("top bags: %d/%d skip %d", n, bag_total_, static_cast<int>(irregular_clusters_.size())),
                cv::Point(12, 32), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(144, 238, 144), 1, cv::LINE_8);
    for (int j = 0; j < n; ++j) {
      const auto& b = bags_[static_cast<size_t>(j)];
      const Eigen::Vector3f t = b.pose.translation();
      const Eigen::Vector3f r = b.pose.linear().col(0);
      const float angle = sorbanet::foldedYaw(r);
      // Row j has its baseline at 60 + 24*j, so bag 2 is written at 108. The leading number is the
      // one drawn beside the bag's centre.
      cv::putText(result_image_,
                  cv::format("%d [%.0f, %0.f, %.0f, angle: %.1f, %dx%d, %.2f]", j, t.x(), t.y(), t.z(), angle,
                             static_cast<int>(b.size.width), static_cast<int>(b.size.height), b.fill_rate),
                  cv::Point(12, 60 + 24 * j), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 215, 255), 1, cv::LINE_8);
      drawRotatedRect(result_image_, b.rect, getRandColor(7), 2);
      const cv::Point c = sorbanet::nearestPixel(b.center);
      cv::line(result_image_, cv::Point(c.x - 12, c.y), cv::Point(c.x + 12, c.y), cv::Scalar(0, 215, 255), 1,
               cv::LINE_8);
      cv::line(result_image_, cv::Point(c.x, c.y - 12), cv::Point(c.x, c.y + 12), cv::Scalar(0, 215, 255), 1,
               cv::LINE_8);
      cv::putText(result_image_, std::to_string(j), cv::Point(c.x - 16, c.y - 2), cv::FONT_HERSHEY_SIMPLEX, 0.75,
                  cv::Scalar(0, 220, 55), 2, cv::LINE_8);
      cv::putText(result_image_, cv::format("%.2f", b.fill_rate), cv::Point(c.x + 2, c.y + 14),
                  cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 255), 2, cv::LINE_8);
    }
  }
  SLOG(4) << "bag summary | total: " << bag_total_ << ", top: " << n << ", irregular: " << irregular_clusters_.size();
}
