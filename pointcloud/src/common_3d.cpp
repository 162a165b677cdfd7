/*
 * Gives index lists and cluster lists set-like operators, and lets a cloud be multiplied by a 3x3
 * matrix. The index operators sort copies of their operands and run the standard set algorithms on
 * them, so results are ascending and the original order is lost. Cluster lists are first flattened
 * to plain indices for subtraction, while addition keeps the clusters separate.
 */
#include "selvatrix/common_3d.h"

#include <algorithm>
#include <iterator>

#include <pcl/common/transforms.h>

namespace {

// Duplicates survive: an index found in two clusters appears twice and then cancels two
// occurrences in a subtraction.
std::vector<int> flatten(const std::vector<pcl::PointIndices>& clusters) {
  std::vector<int> out;
  for (const auto& c : clusters) out.insert(out.end(), c.indices.begin(), c.indices.end());
  return out;
}

// Multiset difference of two ascending ranges.
std::vector<int> sortedDifference(std::vector<int> a, std::vector<int> b) {
  // The set algorithms require sorted ranges; the parameters are copies, so the caller's vectors
  // keep their order. Repeats are counted: {1, 1, 2} minus {1} leaves {1, 2}.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<int> out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

Eigen::Matrix4f rotationOnly(const Eigen::Matrix3f& m) {
  Eigen::Matrix4f t = Eigen::Matrix4f::Identity();
  t.block<3, 3>(0, 0) = m;
  return t;
}

}  // namespace

// An overloaded && does not short-circuit, so both operands are always evaluated. A repeated value
// is kept as often as in the operand holding fewer of it.
std::vector<int> operator&&(std::vector<int> a, std::vector<int> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<int> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// A repeated value is kept as often as in the operand holding more of it: {1, 1, 2} with {1, 3}
// gives {1, 1, 2, 3}.
std::vector<int> operator||(std::vector<int> a, std::vector<int> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<int> out;
  out.reserve(std::max(a.size(), b.size()));
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<int> operator-(const std::vector<int>& a, const std::vector<int>& b) { return sortedDifference(a, b); }

std::vector<int>& operator-=(std::vector<int>& a, const std::vector<int>& b) {
  a = sortedDifference(a, b);
  return a;
}

std::vector<int> operator-(const std::vector<int>& a, const std::vector<pcl::PointIndices>& b) {
  return sortedDifference(a, flatten(b));
}

std::vector<int>& operator-=(std::vector<int>& a, const std::vector<pcl::PointIndices>& b) {
  a = sortedDifference(a, flatten(b));
  return a;
}

std::vector<int> operator-(const std::vector<pcl::PointIndices>& a, const std::vector<int>& b) {
  return sortedDifference(flatten(a), b);
}

std::vector<int> operator-(const std::vector<pcl::PointIndices>& a, const std::vector<pcl::PointIndices>& b) {
  return sortedDifference(flatten(a), flatten(b));
}

// Joins the lists without merging clusters, so an index present on both sides stays in both.
std::vector<pcl::PointIndices> operator+(const std::vector<pcl::PointIndices>& a,
                                         const std::vector<pcl::PointIndices>& b) {
  std::vector<pcl::PointIndices> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<pcl::PointIndices>& operator+=(std::vector<pcl::PointIndices>& a, const std::vector<pcl::PointIndices>& b) {
  // Copy first: appending a list to itself doubles it.
  const std::vector<pcl::PointIndices> right(b);
  a.insert(a.end(), right.begin(), right.end());
  return a;
}

// Each point p becomes m * p although the matrix stands on the right. There is no translation, so
// a rotation turns about the origin and not the cloud's centre; colours are copied along.
pcl::PointCloud<pcl::PointXYZRGB> operator*(const pcl::PointCloud<pcl::PointXYZRGB>& cloud, const Eigen::Matrix3f& m) {
  pcl::PointCloud<pcl::PointXYZRGB> out;
  pcl::transformPointCloud(cloud, out, rotationOnly(m), true);
  return out;
}

pcl::PointCloud<pcl::PointXYZRGB>& operator*=(pcl::PointCloud<pcl::PointXYZRGB>& cloud, const Eigen::Matrix3f& m) {
  pcl::transformPointCloud(cloud, cloud, rotationOnly(m), true);
  return cloud;
}
