// Soft-pack detector: pick order, robot poses, safety check and rendering.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "sam3_shared.h"
#include "selvatrix/visualization.h"
#include "sorbanet/sam3_softpack.h"
#include "sort_util.h"
#include "xlog_stream.h"

namespace {
std::string v3(const Eigen::Vector3f& v) {
  std::ostringstream o;
  o << v.x() << ", " << v.y() << ", " << v.z();
  return o.str();
}
}  // namespace

void Sam3Softpack::processRobots() {
  SLOG(0) << "processRobots"
          << ": " << result_poses_.size();
  below_bags_.clear();
  if (bags_.empty()) {
    result_code_ = -5;
    SLOG(2) << "未检测出软包!";
    bag_total_ = 0;
    return;
  }
  bag_total_ = static_cast<int>(bags_.size());
  const auto zOf = [](const BagBase& b) { return b.pose.translation().z(); };
  std::sort(bags_.begin(), bags_.end(), [&](const BagBase& a, const BagBase& b) { return zOf(a) < zOf(b); });
  SLOG(1) << ">>> 排序后 = " << bags_.size();
  if (level_height_ > 20.f) {
    const float z0 = zOf(bags_.front());
    if (result_cloud_) {
      auto cloud = result_cloud_;
      torVan::add_AABB(cloud,
                       Eigen::Vector3f(static_cast<float>(aoi_min_.x * 0.8), static_cast<float>(aoi_min_.y * 0.8), z0),
                       Eigen::Vector3f(static_cast<float>(aoi_max_.x * 0.8), static_cast<float>(aoi_max_.y * 0.8),
                                       z0 + level_height_),
                       30.f, Eigen::Vector3i(255, 255, 0));
    }
    while (bags_.size() > 1 && zOf(bags_.back()) > z0 + level_height_) {
      below_bags_.push_back(bags_.back());
      bags_.pop_back();
    }
  }
  SLOG(1) << ">>> 选择上层 = " << bags_.size();
  const auto byKey = [this](auto less) { std::sort(bags_.begin(), bags_.end(), less); };
  const auto t = [](const BagBase& b) { return b.pose.translation(); };
  switch (sort_method_) {
    case 0: break;
    case 1:
      SLOG(0) << "按X+方向排行";
      byKey([&](const BagBase& a, const BagBase& b) { return t(a).x() < t(b).x(); });
      break;
    case 2:
      SLOG(0) << "X-方向排行";
      byKey([&](const BagBase& a, const BagBase& b) { return t(a).x() > t(b).x(); });
      break;
    case 3:
      SLOG(0) << "按Y+方向排行";
      byKey([&](const BagBase& a, const BagBase& b) { return t(a).y() < t(b).y(); });
      break;
    case 4:
      SLOG(0) << "按Y-方向排行";
      byKey([&](const BagBase& a, const BagBase& b) { return t(a).y() > t(b).y(); });
      break;
    default:
      SLOG(0) << "按Y分层；然后按X排序";
      // Rows within 200 mm are not a strict weak order: the tolerant sort.
      sorbanet::toleranceSort(bags_, [&](const BagBase& a, const BagBase& b) {
        if (std::abs(t(a).y() - t(b).y()) > 200.f) return t(a).y() < t(b).y();
        return t(a).x() < t(b).x();
      });
  }
  SLOG(0) << ">>> 转到机器人坐标系 <<< ||| ";
  result_poses_.clear();
  result_code_ = 0;
  const bool identity_tool = tool_matrix_.isApprox(Eigen::Matrix4f::Identity());
  const Eigen::Affine3f tool(tool_matrix_);
  if (!identity_tool)
    SLOG(0) << "tool matrix: " << v3(rotMatrix2Eulers(tool.linear())) << ", t: " << v3(tool.translation());
  SLOG(0) << "@@相机下坐标系: ";
  for (size_t i = 0; i < bags_.size(); ++i) {
    const Eigen::Matrix3f R = bags_[i].pose.linear();
    const float incline = std::acos(R(2, 2)) * 57.29578f;
    SLOG(0) << i << "_xyz: " << v3(bags_[i].pose.translation()) << "\neulers: " << v3(rotMatrix2Eulers(R))
            << ", incline:" << incline;
  }
  SLOG(0) << "@@机器人下坐标系: ";
  const Eigen::Affine3f transf(transf_matrix_);
  int k = 0;
  for (const auto& bag : bags_) {
    const Eigen::Affine3f P = transf * bag.pose;
    Eigen::Affine3f robot = P;
    if (!identity_tool) {
      SLOG(0) << k++ << "_xyz: " << v3(P.translation()) << " | eulers: " << v3(rotMatrix2Eulers(P.linear()));
      const Eigen::Affine3f T = P * tool;
      const float rz = std::atan2(T(1, 0), T(0, 0)) * 57.29578f;
      if (rz > -90.f && rz < 90.f)
        robot = T;
      else
        robot = (P * Eigen::AngleAxisf(static_cast<float>(M_PI), Eigen::Vector3f::UnitZ())) * tool;
    }
    result_poses_.push_back(robot);
    if (!multi_outputs_) break;
  }
}

bool Sam3Softpack::runSaftyCheck() {
  if (result_code_ != 0 || bags_.empty()) {
    SLOG(1) << "No result, safe!";
    return true;
  }
  SLOG(1) << "## Start to run safty checking ...";
  Eigen::Vector3f top(0.f, 0.f, 999909.f);
  for (const auto& b : bags_)
    if (b.pose.translation().z() < top.z()) top = b.pose.translation();
  SLOG(1) << "  top point: " << v3(top) << ", safety_z: " << top.z() - static_cast<float>(safe_distance_);
  if (sorbanet::occlusionCheck(top.z(), safe_distance_, aoi_cloud_, cloud_project_, result_image_, scene_cloud_, -20))
    return true;
  result_code_ = -20;
  result_poses_.clear();
  return false;
}

void Sam3Softpack::renderResult() {
  auto addContourPoints = [this](const BagBase& b, const cv::Scalar& rgb) {
    if (!result_cloud_ || xyz_image_.empty()) return;
    for (const auto& px : getPointsInsideContour(color_image_.size(), b.contour, 3)) {
      if (px.x >= xyz_image_.cols || px.y >= xyz_image_.rows) continue;
      const cv::Vec3f& P = xyz_image_.at<cv::Vec3f>(px.y, px.x);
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
      const float len = i == 0 ? 260.f : std::max(150.f - 10.f * static_cast<float>(i), 20.f);
      torVan::add_axis(result_cloud_, pose, len);
    }
  if (result_image_.empty()) return;
  const int n = static_cast<int>(bags_.size());
  // The panel is clipped to the image.
  const cv::Rect panel = cv::Rect(4, 8, 460, 24 * n + 44) & cv::Rect(0, 0, result_image_.cols, result_image_.rows);
  if (panel.area() > 0) {
    cv::Mat roi = result_image_(panel);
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
      const cv::Scalar bgr = getRandColor(static_cast<int>(bags_.size() + i));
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
      float angle = 0.f;
      if (r.norm() >= 1e-6f) {
        angle = std::atan2(r.y(), r.x()) * 180.f / static_cast<float>(M_PI);
        if (angle > 90.f) angle -= 180.f;
        if (angle < -90.f) angle += 180.f;
      }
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
