// Small pieces shared by the two-, three- and four-leg searches.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "pipeline/QuorlHarbent.h"

namespace algPlatform_QH {
namespace p3d {

constexpr float kRadToDeg = 57.29578f;

inline Eigen::Vector3f legPosition(const LegCandidate& c) {
  return Eigen::Vector3f(c.center_x(), c.slice_y(), c.mean_z());
}

// Angle between consecutive unit directions (degrees); collinear within 1e-4 is 0.
inline float bendAngle(float dot) {
  if (dot < -1.0f) return 180.0f;
  if (dot > 1.0f || std::fabs(dot - 1.0f) <= 0.0001f) return 0.0f;
  return std::acos(dot) * kRadToDeg;
}

// Projection pixel of a lateral position and a height (5 mm cells, x = 0 at
// column 256, the scan height at row 80).
inline int projectionColumn(float x) { return static_cast<int32_t>(std::trunc(x)) / 5 + 256; }
inline int projectionRow(int32_t scanHeight, float y) {
  return 80 - static_cast<int32_t>(std::trunc(static_cast<float>(scanHeight) - y)) / 5;
}

// Indices of the filtered points within radius of p (none when the tree is empty).
inline std::vector<int> radiusIndices(const QuorlHarbent& q, const Eigen::Vector3f& p, double radius) {
  std::vector<int> idx;
  std::vector<float> d2;
  if (!q.p3dKdTree || !q.p3dFilteredCloud || q.p3dFilteredCloud->empty() || !q.p3dKdTree->getInputCloud() ||
      q.p3dKdTree->getInputCloud()->empty() || !(radius > 0.0))
    return idx;
  pcl::PointXYZRGB c;
  c.x = p.x();
  c.y = p.y();
  c.z = p.z();
  q.p3dKdTree->radiusSearch(c, radius, idx, d2);
  return idx;
}

// Centroid as PCL computes it: finite points only unless the cloud is dense.
// Returns the number of points summed.
inline int centroidOf(const algPlatform::CloudXYZRGB& cloud, const std::vector<int>& idx, Eigen::Vector3f& out) {
  Eigen::Vector4f acc = Eigen::Vector4f::Zero();
  int n = 0;
  for (int i : idx) {
    const auto& p = cloud[static_cast<size_t>(i)];
    if (!cloud.is_dense && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
    acc[0] += p.x;
    acc[1] += p.y;
    acc[2] += p.z;
    ++n;
  }
  if (n > 0) out = acc.head<3>() / static_cast<float>(n);
  return n;
}

// Moves a leg copy onto the centroid of the filtered points near it, when at
// least 20 of them lie within 40 mm of the slice and within zTol of its depth.
inline bool refineLeg(const QuorlHarbent& q, LegCandidate& leg, float h, float zTol) {
  const std::vector<int> found = radiusIndices(q, legPosition(leg), 72.0);
  std::vector<int> kept;
  for (int i : found) {
    const auto& p = (*q.p3dFilteredCloud)[static_cast<size_t>(i)];
    if (std::fabs(p.y - h) < 40.0f && std::fabs(p.z - leg.mean_z()) < zTol) kept.push_back(i);
  }
  if (kept.size() < 20) return false;
  Eigen::Vector3f c;
  const int n = centroidOf(*q.p3dFilteredCloud, kept, c);
  if (n < 20 || !std::isfinite(c.x()) || !std::isfinite(c.y()) || !std::isfinite(c.z())) return false;
  leg.center_x() = c.x();
  leg.mean_z() = c.z();
  return true;
}

}  // namespace p3d
}  // namespace algPlatform_QH
