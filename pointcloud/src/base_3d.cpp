/*
 * Computes centroids, extents and oriented boxes of coloured clouds, and selects or excludes
 * points by index list. The centroid and extent functions share one point walker, in which an
 * empty index list stands for the whole cloud, and they test coordinates for finiteness only when
 * the cloud is not marked dense. The complement functions rest on PCL's index extraction, and the
 * cluster version first merges its lists and then calls the plain one. The box function works on
 * an XYZ copy that it rotates twice, then combines the inverse rotations into the box pose. No
 * state is kept between calls.
 */
#include "selvatrix/base_3d.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <iterator>

#include <pcl/common/transforms.h>
#include <pcl/filters/extract_indices.h>
#include <opencv2/imgproc.hpp>

#include "selvatrix/cloud.h"

namespace torVan {

using selvatrix::CloudRGB;
using selvatrix::CloudRGBPtr;
using selvatrix::NormalsPtr;

namespace {

inline bool finitePoint(const pcl::PointXYZRGB& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// A selection that happens to come out empty therefore visits every point, so callers must handle
// that case first if they mean "no points". Indices go through at(), which throws
// std::out_of_range; a negative index turns into a huge size_t and throws as well.
template <typename F>
void forEachListed(const CloudRGB& cloud, const std::vector<int>& indices, F&& f) {
  if (indices.empty()) {
    for (const auto& p : cloud.points) f(p);
  } else {
    for (int i : indices) f(cloud.points.at(static_cast<size_t>(i)));
  }
}

}  // namespace

Eigen::Vector3f computeCentroid(const CloudRGB& cloud, const std::vector<int>& indices) {
  float sx = 0, sy = 0, sz = 0;
  size_t count = 0;
  // The flag is taken at its word: a NaN inside a cloud marked dense reaches the sums and makes
  // the result NaN.
  const bool dense = cloud.is_dense;
  forEachListed(cloud, indices, [&](const pcl::PointXYZRGB& p) {
    if (!dense && !finitePoint(p)) return;
    sx += p.x;
    sy += p.y;
    sz += p.z;
    ++count;
  });
  // Nothing listed at all: a defined zero instead of 0/0.
  if (indices.empty() && cloud.points.empty()) return Eigen::Vector3f::Zero();
  const float n = static_cast<float>(count);
  return Eigen::Vector3f(sx / n, sy / n, sz / n);
}

// When no point is visited, the outputs keep their starting values, FLT_MAX for the minimum and
// -FLT_MAX for the maximum, so min > max tells the caller that there is no extent.
void getMinMax3D(const CloudRGB& cloud, Eigen::Vector3f& minPt, Eigen::Vector3f& maxPt,
                 const std::vector<int>& indices) {
  Eigen::Vector3f lo = Eigen::Vector3f::Constant(FLT_MAX);
  Eigen::Vector3f hi = Eigen::Vector3f::Constant(-FLT_MAX);
  const bool dense = cloud.is_dense;
  forEachListed(cloud, indices, [&](const pcl::PointXYZRGB& p) {
    if (!dense && !finitePoint(p)) return;
    const Eigen::Vector3f v(p.x, p.y, p.z);
    lo = lo.cwiseMin(v);
    hi = hi.cwiseMax(v);
  });
  minPt = lo;
  maxPt = hi;
}

// One edge length serves all three axes. A leaf that is zero, negative or NaN returns an empty
// cloud, not an unfiltered copy.
CloudRGB downsampling(const CloudRGBPtr& cloud, float leaf, float /*leafY*/, float /*leafZ*/) {
  CloudRGB out;
  if (leaf > 0) voxelFilter(cloud, out, leaf);
  return out;
}

// Points follow cluster order, and an index listed in two clusters is copied twice. The result is
// unorganised, since push_back sets the height to 1.
CloudRGB extractPointCloud(const CloudRGBPtr& cloud, std::vector<pcl::PointIndices>& clusters) {
  CloudRGB out;
  for (const auto& c : clusters)
    for (int i : c.indices) out.push_back(cloud->points.at(static_cast<size_t>(i)));
  return out;
}

CloudRGB extractPointCloud(const CloudRGBPtr& cloud, const pcl::PointIndices::Ptr& indices, bool negative) {
  pcl::ExtractIndices<pcl::PointXYZRGB> ex;
  ex.setIndices(indices);
  ex.setInputCloud(cloud);
  ex.setNegative(negative);
  CloudRGB out;
  ex.filter(out);
  return out;
}

// Returns the cloud indices that are not in set, limited to subset when one is given. With six
// points, set {1, 3} and subset {5, 3, 0}, the complement is {0, 2, 4, 5} and the result {0, 5}.
std::vector<int> extractNegativeIndices(const CloudRGBPtr& cloud, const pcl::PointIndices::Ptr& set,
                                        const pcl::PointIndices::Ptr& subset) {
  pcl::ExtractIndices<pcl::PointXYZRGB> ex;
  ex.setNegative(true);
  ex.setIndices(set);
  ex.setInputCloud(cloud);
  pcl::Indices complement;
  ex.filter(complement);
  if (!subset) return std::vector<int>(complement.begin(), complement.end());
  // set_intersection needs both ranges ascending. This sorts the caller's own list, which stays
  // reordered after the call.
  std::sort(subset->indices.begin(), subset->indices.end());
  std::sort(complement.begin(), complement.end());
  std::vector<int> out;
  std::set_intersection(subset->indices.begin(), subset->indices.end(), complement.begin(), complement.end(),
                        std::back_inserter(out));
  // A subset listing a point twice yields it once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Excludes every cluster but the kept one, so the result holds the kept cluster and the points in
// no cluster. With six points, clusters {0, 1}, {2, 3}, {4} and kept = 1, it returns {2, 3, 5}. A
// kept value past the last cluster excludes them all.
std::vector<int> extractNegativeIndices(const CloudRGBPtr& cloud, const std::vector<pcl::PointIndices>& clusters,
                                        unsigned long kept, const pcl::PointIndices::Ptr& subset) {
  pcl::PointIndices::Ptr set(new pcl::PointIndices);
  for (size_t i = 0; i < clusters.size(); ++i) {
    if (i == kept) continue;
    set->indices.insert(set->indices.end(), clusters[i].indices.begin(), clusters[i].indices.end());
  }
  return extractNegativeIndices(cloud, set, subset);
}

OBB getOBB(const CloudRGBPtr& cloud, int /*unused*/, const pcl::PointIndices::Ptr& indices,
           const Eigen::Vector3f& dir) {
  OBB box;
  box.rotation = Eigen::Matrix3f::Identity();
  box.min_point = box.max_point = box.position = pcl::PointXYZ(0.f, 0.f, 0.f);
  const float len = dir.norm();
  // Written as a negation so that a NaN length is refused along with zero. The caller then gets
  // the identity rotation and zero corners set above.
  if (!(len > 0) || !std::isfinite(len)) {
    std::cout << "getOBB: invalid direction." << std::endl;
    return box;
  }

  pcl::PointCloud<pcl::PointXYZ> work;
  work.header = cloud->header;
  work.is_dense = cloud->is_dense;
  work.sensor_origin_ = cloud->sensor_origin_;
  work.sensor_orientation_ = cloud->sensor_orientation_;
  if (indices) {
    work.points.reserve(indices->indices.size());
    for (int i : indices->indices) {
      const auto& p = cloud->points.at(static_cast<size_t>(i));
      work.points.emplace_back(p.x, p.y, p.z);
    }
    work.width = static_cast<uint32_t>(work.points.size());
    work.height = 1;
  } else {
    work.points.reserve(cloud->size());
    for (const auto& p : cloud->points) work.points.emplace_back(p.x, p.y, p.z);
    work.width = cloud->width;
    work.height = cloud->height;
  }

  // This axis is perpendicular to both dir and z, so turning by theta about it brings dir onto z.
  // For dir = (1, 0, 0) it is (0, -1, 0) with 90 degrees. For dir along +z the axis is zero, the
  // guard avoids 0/0, and the zero angle yields the identity.
  Eigen::Vector3f axis(dir.y(), -dir.x(), 0.f);
  if (axis.squaredNorm() > 0) axis /= axis.norm();
  const float theta = std::acos(dir.z() / len);
  const Eigen::Matrix3f R1 = Eigen::AngleAxis<float>(theta, axis).toRotationMatrix();
  Eigen::Matrix4f T1 = Eigen::Matrix4f::Identity();
  T1.block<3, 3>(0, 0) = R1;
  pcl::transformPointCloud(work, work, T1, true);

  // Non-finite points would poison the rectangle; they are dropped here.
  std::vector<cv::Point2f> pts;
  pts.reserve(work.size());
  for (const auto& p : work.points)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) pts.emplace_back(p.x, p.y);
  cv::RotatedRect rect;
  // With no points the default rectangle stays, whose corners coincide; phi is then atan2(0, 0) =
  // 0 and R2 the identity.
  if (!pts.empty()) rect = cv::minAreaRect(pts);

  // Turn the rectangle's longer side onto x. The side is read from the
  // rectangle's corners, so the result does not depend on how the OpenCV
  // release reports its angle.
  cv::Point2f corner[4];
  rect.points(corner);
  cv::Point2f side = corner[1] - corner[0];
  const cv::Point2f other = corner[2] - corner[1];
  if (other.dot(other) > side.dot(side)) side = other;
  float phi = std::atan2(side.y, side.x);
  const float halfPi = static_cast<float>(M_PI / 2);
  // A side and its reverse describe the same line, so phi is folded into (-90, 90] degrees: 135
  // becomes -45, and -90 becomes 90.
  if (phi > halfPi) phi -= static_cast<float>(M_PI);
  if (phi <= -halfPi) phi += static_cast<float>(M_PI);
  const Eigen::Matrix3f R2 = Eigen::AngleAxis<float>(phi, Eigen::Vector3f::UnitZ()).toRotationMatrix();
  Eigen::Matrix4f T2inv = Eigen::Matrix4f::Identity();
  T2inv.block<3, 3>(0, 0) = R2.inverse();
  pcl::transformPointCloud(work, work, T2inv, true);

  Eigen::Vector3f lo = Eigen::Vector3f::Constant(FLT_MAX);
  Eigen::Vector3f hi = Eigen::Vector3f::Constant(-FLT_MAX);
  for (const auto& p : work.points) {
    if (!work.is_dense && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
    const Eigen::Vector3f v(p.x, p.y, p.z);
    lo = lo.cwiseMin(v);
    hi = hi.cwiseMax(v);
  }
  const Eigen::Vector3f c = (lo + hi) / 2.f;
  const Eigen::Vector3f h = (hi - lo) / 2.f;
  const Eigen::Matrix3f R1inv = R1.inverse();
  box.min_point = pcl::PointXYZ(-h.x(), -h.y(), -h.z());
  box.max_point = pcl::PointXYZ(h.x(), h.y(), h.z());
  // The points were turned by R1 and then by the inverse of R2, so R1inv * R2 leads back to cloud
  // coordinates. The centre c takes the same way back, while the corners stay in the box's own
  // frame.
  box.rotation = R1inv * R2;
  const Eigen::Vector3f pos = R1inv * (R2 * c);
  box.position = pcl::PointXYZ(pos.x(), pos.y(), pos.z());
  return box;
}

}  // namespace torVan
