/*
 * Selects points of a coloured cloud by coordinate and colour bounds, normal direction, neighbour
 * statistics, neighbour count within a radius, or minimum spacing. The functions share no state,
 * and each works either on the whole cloud or, where it takes one, on a subset of indices.
 * Versions that return indices give positions in the original cloud even for a subset, so the
 * result of one filter can be the subset of the next. The two parallel versions gather per-point
 * results first and apply the keep test afterwards in a serial pass, which keeps the output order
 * stable.
 */
#include "selvatrix/cloud_filters.h"

#include <cmath>
#include <iostream>

#include <pcl/filters/radius_outlier_removal.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <opencv2/core.hpp>

#include "selvatrix/segment.h"

namespace torVan {

using selvatrix::CloudRGB;
using selvatrix::CloudRGBPtr;
using selvatrix::NormalsPtr;

namespace {

using PointT = pcl::PointXYZRGB;

inline bool finitePoint(const PointT& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// A zero vector comes back unchanged, which avoids dividing by zero; its dot product with every
// finite normal is then 0, an angle of 90 degrees.
inline Eigen::Vector3f normalised(Eigen::Vector3f d) {
  if (d.squaredNorm() > 0) d /= d.norm();
  return d;
}

// PCL's statistical filter averages past the neighbours it found when a
// cloud holds fewer than k + 1 points; such calls give an empty result.
// Neighbours are searched in the whole cloud, also for a subset: the cloud
// must hold k + 1 points, the subset may be smaller.
bool statisticalUsable(const CloudRGBPtr& cloud, int k) {
  return cloud && k > 0 && cloud->size() >= static_cast<size_t>(k) + 1;
}

}  // namespace

// The bounds are inclusive, and a null subset means the whole cloud. A NaN coordinate fails every
// comparison, so such a point counts as not outside and is kept when negative is false. A subset
// index beyond the cloud makes at() throw.
std::vector<int> condFilter(const CloudRGBPtr& cloud, const Eigen::Vector3f& lo, const Eigen::Vector3f& hi,
                            bool negative, const pcl::PointIndices::Ptr& subset) {
  std::vector<int> out;
  auto test = [&](int i) {
    const PointT& p = cloud->points.at(static_cast<size_t>(i));
    const bool outside = p.x < lo.x() || p.x > hi.x() || p.y < lo.y() || p.y > hi.y() || p.z < lo.z() || p.z > hi.z();
    if (outside == negative) out.push_back(i);
  };
  if (subset) {
    out.reserve(subset->indices.size());
    for (int i : subset->indices) test(i);
  } else {
    out.reserve(cloud->size());
    for (size_t i = 0; i < cloud->size(); ++i) test(static_cast<int>(i));
  }
  return out;
}

// Here a point must pass all six inclusive ranges, colour included, to count as inside. A NaN
// coordinate therefore makes it not inside, the reverse of the index version above.
CloudRGB condFilter(const CloudRGBPtr& cloud, const PointT& lo, const PointT& hi, bool negative) {
  CloudRGB out;
  for (const auto& p : cloud->points) {
    const bool inside = lo.x <= p.x && p.x <= hi.x && lo.y <= p.y && p.y <= hi.y && lo.z <= p.z && p.z <= hi.z &&
                        lo.r <= p.r && p.r <= hi.r && lo.g <= p.g && p.g <= hi.g && lo.b <= p.b && p.b <= hi.b;
    if (inside != negative) out.push_back(p);
  }
  return out;
}

// The absolute dot product ignores the sign of a normal: one at 175 degrees to dir counts as 5
// degrees and passes an angle of 10. The computed angle thus stays within 0 to 90 degrees. Normals
// must have unit length, as only dir is normalised here.
int normalFilter(const NormalsPtr& normals, std::vector<int>& out, float angle, Eigen::Vector3f dir, bool negative) {
  out.clear();
  dir = normalised(dir);
  const float limit = angle * 0.017453292f;
  for (size_t i = 0; i < normals->size(); ++i) {
    const auto& n = (*normals)[i];
    const float dot = n.normal_x * dir.x() + n.normal_y * dir.y() + n.normal_z * dir.z();
    const float a = std::acos(std::fabs(dot));
    const bool inside = limit > a;
    if (inside != negative) out.push_back(static_cast<int>(i));
  }
  return static_cast<int>(out.size());
}

// Normals and points are paired by index. The output is emptied before any point is copied, so it
// must not be the input cloud.
int normalFilter(const CloudRGBPtr& cloud, const NormalsPtr& normals, CloudRGB& out, float angle, Eigen::Vector3f dir,
                 bool negative) {
  out.points.clear();
  out.width = 0;
  out.height = 0;
  std::vector<int> selected;
  normalFilter(normals, selected, angle, dir, negative);
  for (int i : selected) out.push_back(cloud->points.at(static_cast<size_t>(i)));
  return static_cast<int>(out.size());
}

// Unlike the versions above, this one keeps the sign of the dot product, so angles run from 0 to
// 180 degrees and opposite normals differ. A NaN angle fails the tests of both modes and is
// dropped either way.
CloudRGB normalFilter(const CloudRGBPtr& cloud, const NormalsPtr& normals, float lowest, float highest,
                      Eigen::Vector3f dir, bool negative) {
  CloudRGB out;
  // A reversed range gives an empty cloud even with negative set.
  if (highest < lowest) return out;
  const float lo = static_cast<float>(static_cast<double>(lowest) * 3.141592653589793 / 180.0);
  const float hi = static_cast<float>(static_cast<double>(highest) * 3.141592653589793 / 180.0);
  dir = normalised(dir);
  const size_t n = std::min(normals->size(), cloud->size());
  for (size_t i = 0; i < n; ++i) {
    const auto& nn = (*normals)[i];
    const float a = std::acos(nn.normal_x * dir.x() + nn.normal_y * dir.y() + nn.normal_z * dir.z());
    const bool keep = negative ? (a < lo || a > hi) : (lo <= a && a <= hi);
    if (keep) out.push_back((*cloud)[i]);
  }
  return out;
}

// An empty subset means the whole cloud, so a caller whose earlier selection came out empty must
// stop before calling this. The same holds for the other filters that take the subset as a vector.
void statisticalFilter(const CloudRGBPtr& cloud, int k, float stddevMul, std::vector<int>& out,
                       std::vector<int> subset) {
  out.clear();
  if (!statisticalUsable(cloud, k)) return;
  pcl::StatisticalOutlierRemoval<PointT> sor;
  sor.setInputCloud(cloud);
  sor.setMeanK(k);
  sor.setStddevMulThresh(static_cast<double>(stddevMul));
  if (!subset.empty()) sor.setIndices(pcl::IndicesPtr(new pcl::Indices(subset.begin(), subset.end())));
  pcl::Indices kept;
  sor.filter(kept);
  out.assign(kept.begin(), kept.end());
}

// A null subset selects the whole cloud here; the neighbours come from the whole cloud in either
// case.
CloudRGB statisticalFilter(const CloudRGBPtr& cloud, int k, float stddevMul, const pcl::PointIndices::Ptr& subset) {
  CloudRGB out;
  if (!statisticalUsable(cloud, k)) return out;
  pcl::StatisticalOutlierRemoval<PointT> sor;
  sor.setInputCloud(cloud);
  sor.setMeanK(k);
  sor.setStddevMulThresh(static_cast<double>(stddevMul));
  if (subset) sor.setIndices(subset);
  sor.filter(out);
  return out;
}

void radiusFilter(const CloudRGBPtr& cloud, float radius, int minNeighbours, std::vector<int>& out,
                  std::vector<int> subset) {
  out.clear();
  pcl::RadiusOutlierRemoval<PointT> ror;
  ror.setInputCloud(cloud);
  ror.setRadiusSearch(static_cast<double>(radius));
  ror.setMinNeighborsInRadius(minNeighbours);
  if (!subset.empty()) ror.setIndices(pcl::IndicesPtr(new pcl::Indices(subset.begin(), subset.end())));
  pcl::Indices kept;
  ror.filter(kept);
  out.assign(kept.begin(), kept.end());
}

CloudRGB radiusFilter(const CloudRGBPtr& cloud, float radius, int minNeighbours, const pcl::PointIndices::Ptr& subset) {
  CloudRGB out;
  pcl::RadiusOutlierRemoval<PointT> ror;
  ror.setInputCloud(cloud);
  ror.setRadiusSearch(static_cast<double>(radius));
  ror.setMinNeighborsInRadius(minNeighbours);
  if (subset) ror.setIndices(subset);
  ror.filter(out);
  return out;
}

// Computes each point's mean distance to its k nearest neighbours and keeps points up to mean +
// stddevMul * stddev of those values. With a subset the tree holds only the subset, so neighbours
// outside it do not count, in contrast to statisticalFilter.
void parallel_statisticalFilter(const CloudRGBPtr& cloud, int k, float stddevMul, std::vector<int>& out,
                                std::vector<int> subset) {
  out.clear();
  if (!cloud || k <= 0 || !(stddevMul > 0)) return;
  const size_t n = subset.empty() ? cloud->size() : subset.size();
  if (n < static_cast<size_t>(k) + 1) return;
  auto at = [&](size_t i) { return subset.empty() ? static_cast<int>(i) : subset[i]; };

  // Non-finite points are in no tree; they take no part in the statistics
  // and are never kept (one of them would otherwise turn every mean into NaN).
  size_t held = 0;
  // Going through at() also range-checks every index here, before the worker threads read the
  // cloud with unchecked access.
  for (size_t i = 0; i < n; ++i) held += finitePoint(cloud->points.at(static_cast<size_t>(at(i)))) ? 1 : 0;
  if (held < static_cast<size_t>(k) + 1) return;

  pcl::KdTreeFLANN<PointT> tree(true);
  if (subset.empty())
    tree.setInputCloud(cloud);
  else
    tree.setInputCloud(cloud, pcl::IndicesConstPtr(new pcl::Indices(subset.begin(), subset.end())));

  std::vector<float> meanDist(n, 0.f);
  // Bytes rather than vector<bool>, whose packed bits would make threads writing neighbouring
  // entries race. Each iteration writes only its own slot, so no lock is needed.
  std::vector<char> valid(n, 0);
  cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& r) {
    pcl::Indices idx;
    std::vector<float> d;
    for (int i = r.start; i < r.end; ++i) {
      if (!finitePoint((*cloud)[static_cast<size_t>(at(static_cast<size_t>(i)))])) continue;
      // The index passed is a position in the subset, not in the cloud; the tree maps it through
      // its own indices, just as at() does. One extra neighbour is requested because the query
      // point finds itself.
      const int found = tree.nearestKSearch(i, k + 1, idx, d);
      if (found < 2) continue;
      double sum = 0.0;
      // The tree returns squared distances, nearest first, so entry 0 is the zero distance to the
      // point itself and is skipped.
      for (int j = 1; j < found; ++j) sum += std::sqrt(static_cast<double>(d[static_cast<size_t>(j)]));
      meanDist[static_cast<size_t>(i)] = static_cast<float>(sum / (found - 1));
      valid[static_cast<size_t>(i)] = 1;
    }
  });

  double sum = 0.0, sqSum = 0.0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!valid[i]) continue;
    sum += meanDist[i];
    sqSum += meanDist[i] * meanDist[i];
    ++count;
  }
  if (count == 0) return;
  double mean = 0.0, stddev = 0.0;
  if (count == 1) {
    mean = sum;
  } else {
    mean = sum / static_cast<double>(count);
    // Sample variance from running sums: mean distances 1, 1 and 4 give sum 6, sqSum 18 and
    // variance (18 - 12) / 2 = 3. With stddevMul 1 the threshold is 2 + 1.73 = 3.73, so the third
    // point is dropped. Rounding can push the variance just below zero, hence the clamp before the
    // root.
    const double variance = (sqSum - sum * sum / static_cast<double>(count)) / static_cast<double>(count - 1);
    stddev = std::sqrt(variance > 0 ? variance : 0.0);
  }
  const float threshold = static_cast<float>(mean + static_cast<double>(stddevMul) * stddev);
  for (size_t i = 0; i < n; ++i)
    if (valid[i] && meanDist[i] <= threshold) out.push_back(at(i));
}

void parallel_radiusFilter(const CloudRGBPtr& cloud, float radius, int minNeighbours, std::vector<int>& out,
                           const std::vector<int>& subset) {
  out.clear();
  std::vector<std::vector<int>> lists;
  calculateAdjacentPoints(cloud, radius, lists, minNeighbours + 1, subset);
  // A list needs more than minNeighbours entries: with 3, at least 4. A negative value wraps to a
  // huge number, so nothing is kept.
  const auto need = static_cast<size_t>(static_cast<long long>(minNeighbours));
  for (size_t i = 0; i < lists.size(); ++i)
    if (lists[i].size() > need) out.push_back(subset.empty() ? static_cast<int>(i) : subset[i]);
}

// Greedy thinning: each point still available is output and takes every point within radius out of
// play. The result depends on visiting order: for points at 0, 0.6 and 1.2 on a line and radius 1,
// starting at 0 keeps 0 and 1.2, while starting at 0.6 keeps only that one.
int uniformsampling(const CloudRGBPtr& cloud, float radius, CloudRGB& out, std::vector<int> subset) {
  out.points.clear();
  out.width = 0;
  out.height = 0;
  if (!cloud || (subset.empty() && cloud->empty())) return 0;
  pcl::KdTreeFLANN<PointT> tree(true);
  tree.setInputCloud(cloud);
  std::vector<char> available(cloud->size(), 1);
  pcl::Indices idx;
  std::vector<float> d;
  auto visit = [&](int c) {
    if (!available.at(static_cast<size_t>(c))) return;
    const PointT& p = cloud->points.at(static_cast<size_t>(c));
    // A non-finite point skips the search and removes only itself, yet is still output. Neighbours
    // outside the subset are marked too, which has no effect since they are never visited.
    if (finitePoint(p) && tree.radiusSearch(p, static_cast<double>(radius), idx, d, 0) > 0)
      for (int q : idx) available[static_cast<size_t>(q)] = 0;
    available[static_cast<size_t>(c)] = 0;
    out.push_back(p);
  };
  if (subset.empty()) {
    for (size_t i = 0; i < cloud->size(); ++i) visit(static_cast<int>(i));
  } else {
    for (int c : subset) visit(c);
  }
  return static_cast<int>(out.size());
}

}  // namespace torVan
