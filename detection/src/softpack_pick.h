// Pick order and robot poses of the soft-pack detectors: the bags nearest
// the camera form the top layer, ordered by the chosen method and turned
// into robot poses. Each detector's bag record carries its camera-frame
// `pose`.
#pragma once
#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "detect_helper.h"
#include "selvatrix/visualization.h"
#include "sort_util.h"
#include "xlog_stream.h"

namespace sorbanet {

inline std::string vecText(const Eigen::Vector3f& v) {
  std::ostringstream o;
  o << v.x() << ", " << v.y() << ", " << v.z();
  return o.str();
}

struct PickSettings {
  int sort_method = 0;
  float level_height = 101.f;
  Eigen::Affine3f transf = Eigen::Affine3f::Identity();
  Eigen::Affine3f tool = Eigen::Affine3f::Identity();
  bool multi_outputs = true;
  cv::Point3f aoi_min;
  cv::Point3f aoi_max;
};

// Sorts `bags` nearest first, moves those deeper than the top layer to
// `below` (deepest first), applies the pick order and fills the robot poses.
// An empty list gives code -5 and leaves the poses alone.
template <class Bag>
void pickTopLayer(std::vector<Bag>& bags, std::vector<Bag>& below, int& count, const PickSettings& s,
                  std::vector<Eigen::Affine3f>& poses, int& code,
                  const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& result_cloud) {
  SLOG(0) << "processRobots"
          << ": " << poses.size();
  count = static_cast<int>(bags.size());
  below.clear();
  if (bags.empty()) {
    code = -5;
    SLOG(2) << "未检测出软包!";
    return;
  }
  const auto t = [](const Bag& b) { return b.pose.translation(); };
  std::sort(bags.begin(), bags.end(), [&](const Bag& a, const Bag& b) { return t(a).z() < t(b).z(); });
  SLOG(1) << ">>> 排序后 = " << bags.size();
  if (s.level_height > 20.f) {
    const float z0 = t(bags.front()).z();
    if (result_cloud) {
      auto cloud = result_cloud;
      torVan::add_AABB(cloud, Eigen::Vector3f(0.8f * s.aoi_min.x, 0.8f * s.aoi_min.y, z0),
                       Eigen::Vector3f(0.8f * s.aoi_max.x, 0.8f * s.aoi_max.y, z0 + s.level_height), 30.f,
                       Eigen::Vector3i(255, 255, 0));
    }
    while (bags.size() > 1 && t(bags.back()).z() > z0 + s.level_height) {
      below.push_back(bags.back());
      bags.pop_back();
    }
  }
  SLOG(1) << ">>> 选择上层 = " << bags.size();
  const auto byKey = [&bags](auto less) { std::sort(bags.begin(), bags.end(), less); };
  switch (s.sort_method) {
    case 0: break;
    case 1:
      SLOG(0) << "按X+方向排行";
      byKey([&](const Bag& a, const Bag& b) { return t(a).x() < t(b).x(); });
      break;
    case 2:
      SLOG(0) << "X-方向排行";
      byKey([&](const Bag& a, const Bag& b) { return t(a).x() > t(b).x(); });
      break;
    case 3:
      SLOG(0) << "按Y+方向排行";
      byKey([&](const Bag& a, const Bag& b) { return t(a).y() < t(b).y(); });
      break;
    case 4:
      SLOG(0) << "按Y-方向排行";
      byKey([&](const Bag& a, const Bag& b) { return t(a).y() > t(b).y(); });
      break;
    default:
      SLOG(0) << "按Y分层；然后按X排序";
      // Rows within 200 mm are not a strict weak order: the tolerant sort.
      toleranceSort(bags, [&](const Bag& a, const Bag& b) {
        if (std::abs(t(a).y() - t(b).y()) > 200.f) return t(a).y() < t(b).y();
        return t(a).x() < t(b).x();
      });
  }
  SLOG(0) << ">>> 转到机器人坐标系 <<< ||| ";
  poses.clear();
  code = 0;
  // isApprox: |tool - I|^2 <= 1e-10 * min(|tool|^2, |I|^2).
  const bool identity_tool = s.tool.matrix().isApprox(Eigen::Matrix4f::Identity());
  if (!identity_tool)
    SLOG(0) << "tool matrix: " << vecText(rotMatrix2Eulers(s.tool.linear()))
            << ", t: " << vecText(s.tool.translation());
  SLOG(0) << "@@相机下坐标系: ";
  for (size_t i = 0; i < bags.size(); ++i) {
    const Eigen::Matrix3f R = bags[i].pose.linear();
    SLOG(0) << i << "_xyz: " << vecText(t(bags[i])) << "\neulers: " << vecText(rotMatrix2Eulers(R))
            << ", incline:" << std::acos(R(2, 2)) * 57.29578f;
  }
  SLOG(0) << "@@机器人下坐标系: ";
  int k = 0;
  for (const auto& bag : bags) {
    const Eigen::Affine3f P = s.transf * bag.pose;
    Eigen::Affine3f robot = P;
    if (!identity_tool) {
      SLOG(0) << k++ << "_xyz: " << vecText(P.translation()) << " | eulers: " << vecText(rotMatrix2Eulers(P.linear()));
      const Eigen::Affine3f M = P * s.tool;
      const float yaw = std::atan2(M(1, 0), M(0, 0)) * 57.29578f;
      if (yaw > -90.f && yaw < 90.f)
        robot = M;
      else
        robot = (P * Eigen::AngleAxisf(static_cast<float>(M_PI), Eigen::Vector3f::UnitZ())) * s.tool;
    }
    poses.push_back(robot);
    if (!s.multi_outputs) break;
  }
}

// Centre of the bag nearest the camera (the first on ties).
template <class Bag>
Eigen::Vector3f topBagCentre(const std::vector<Bag>& bags) {
  Eigen::Vector3f top(0.f, 0.f, 999909.f);
  for (const auto& b : bags)
    if (b.pose.translation().z() < top.z()) top = b.pose.translation();
  return top;
}

// Bag x axis as an angle in [-90, 90] degrees (0 for a degenerate axis).
inline float foldedYaw(const Eigen::Vector3f& v) {
  if (!(v.norm() >= 1e-6f)) return 0.f;
  float yaw = static_cast<float>(static_cast<double>(std::atan2(v.y(), v.x()) * 180.f) / 3.141592653589793);
  if (yaw > 90.f) yaw -= 180.f;
  if (yaw < -90.f) yaw += 180.f;
  return yaw;
}

}  // namespace sorbanet
