// Soft-pack segmenter: iterative re-growing of oversized clusters, growth
// of small clusters to bag size, outline smoothing and removal of
// misidentified clusters below the top.
#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>

#include <pcl/common/centroid.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <opencv2/imgproc.hpp>

#include "ovapp3d/PipelineDetector.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/common_3d.h"
#include "selvatrix/segment.h"
#include "softpack_common.h"
#include "softpack_segment.h"
#include "xlog_stream.h"

namespace {

using Cloud = SoftPackSegment::Cloud;

using sorbanet::sharedIndices;

// Takes degrees. A smaller angle gives a larger cosine, so tightening the growth raises
// smoothness_cos_: 8 degrees gives about 0.990, 2 degrees about 0.9994.
float toCos(float deg) { return std::cos(deg * static_cast<float>(M_PI) / 180.f); }

// Growth fraction that brings an extent to its target, or 0 when the
// cluster must not grow along it (an extent of 0 never grows).
float autoFraction(bool frozen, float extent, float target) {
  // The negated test also catches a NaN extent, and it keeps zero out of the division below.
  if (frozen || extent >= target || !(extent > 0.f)) return 0.f;
  // Half of the missing length as a share of the extent, because the expanded box adds the
  // fraction on both sides. Extent 400 and target 460 give 60 * 0.5 / 400 = 0.075, which is 30 per
  // side.
  return static_cast<float>((static_cast<double>(target) - extent) * 0.5 / extent);
}

// Points of the subset (or the whole cloud when none) that pass the test,
// then the largest Euclidean cluster of them when the tolerance is positive.
template <class Inside>
std::vector<int> collectAndCluster(const std::shared_ptr<Cloud>& cloud,
                                   const std::shared_ptr<pcl::PointIndices>& subset, int min_size, int max_size,
                                   float tolerance, Inside inside) {
  std::vector<int> got;
  if (subset) {
    // Subset indices are bounds-checked by at(), so a list that belongs to another cloud throws
    // instead of reading stray memory.
    for (int i : subset->indices)
      if (inside(cloud->points.at(static_cast<size_t>(i)))) got.push_back(i);
  } else {
    for (size_t i = 0; i < cloud->size(); ++i)
      if (inside(cloud->points[i])) got.push_back(static_cast<int>(i));
  }
  // Without a positive tolerance the points inside the box come back as they are, and min_size and
  // max_size play no part. A NaN tolerance takes this path too.
  if (got.empty() || !(tolerance > 0.f)) return got;
  std::vector<pcl::PointIndices> parts;
  torVan::parallel_euclideanCluster(cloud, parts, tolerance, min_size, max_size, got);
  // When no part meets the size limits the result is empty, even though points passed the box
  // test. applyExpand stores that result, so the cluster then becomes empty.
  return parts.empty() ? std::vector<int>() : parts.front().indices;
}

}  // namespace

// Grows regions again on the given points only, with the configured angle and curvature. The
// grower is shared state that splitOversized retunes, so the thresholds are set here on every
// call. The subset and min_size stay set afterwards, and the next user has to set its own.
std::vector<pcl::PointIndices> SoftPackSegment::regrowSubset(const std::vector<int>& subset, int min_size) {
  auto& rg = *regionGrower;
  rg.use_indices_ = true;
  *rg.indices_ = subset;
  rg.min_region_size_ = min_size;
  rg.smoothness_cos_ = toCos(smoothnessThreshold);
  // Kept in degrees beside the cosine; the two must change together, as they do in splitOversized.
  grow_smooth_ = smoothnessThreshold;
  rg.curvature_threshold_ = curvatureThreshold;
  return growRegions();
}

// Splits one cluster that failed the size check by growing it again at successive angles from the
// schedule. Good smaller pieces go straight to `clusters`, while the largest piece is carried to
// the next angle until it fits, cannot become a bag, or the schedule ends. Leftovers go back to
// `clusters_rg` for the caller to check. `w` and `h` are only scratch output of cluster_isOK.
void SoftPackSegment::splitOversized(const std::vector<float>& smoothValues,
                                     const std::shared_ptr<pcl::PointIndices>& current,
                                     std::vector<pcl::PointIndices>& clusters_rg,
                                     std::vector<pcl::PointIndices>& clusters, float& w, float& h) {
  auto& rg = *regionGrower;
  rg.use_indices_ = true;
  *rg.indices_ = current->indices;
  // Fragments of any size are wanted here, since the largest piece must be compared with its
  // subset; minSize is applied by hand below.
  rg.min_region_size_ = 1;
  bool productive = false;
  for (float s : smoothValues) {
    // On a descending schedule this tighter curvature limit stays in force for the remaining
    // angles, so it has to be undone after the loop.
    if (s < 2.5f) rg.curvature_threshold_ = 0.01f;
    if (printParams) std::cout << "smooth : " << s << std::endl;
    rg.smoothness_cos_ = toCos(s);
    grow_smooth_ = s;
    std::vector<pcl::PointIndices> pieces = growRegions();
    // Nothing grown from a non-empty subset: no angle can do better.
    if (pieces.empty()) break;
    std::sort(pieces.begin(), pieces.end(), [](const pcl::PointIndices& a, const pcl::PointIndices& b) {
      return a.indices.size() > b.indices.size();
    });
    auto largest = std::make_shared<pcl::PointIndices>(pieces[0]);
    // The largest piece needs its own pair of sizes, because the loop over the other pieces
    // overwrites w and h before the limits are tested.
    float pw = 0.f, ph = 0.f;
    const bool ok = cluster_isOK("clusters_temp[0]", largest, pw, ph);
    for (size_t k = 1; k < pieces.size(); ++k) {
      auto piece = std::make_shared<pcl::PointIndices>(pieces[k]);
      if (static_cast<long long>(piece->indices.size()) < minSize ||
          !cluster_isOK("clusters_temp[" + std::to_string(k) + "]", piece, w, h))
        continue;
      clusters.push_back(pieces[k]);
      // Accepted points leave `current`, so they cannot turn up again in the rest that is regrown
      // below.
      current->indices -= pieces[k].indices;
      productive = true;
    }
    if (!ok) {
      // If the angle shed something, the next one works on the largest piece alone. If the piece
      // is as big as the subset, the subset stays and only the angle changes.
      if (largest->indices.size() < rg.indices_->size()) {
        // Width is the longer side. A piece already below the maximum on one side and below the
        // minimum on the other can only get smaller by splitting, so stricter angles are
        // pointless.
        if ((pw < maxWidthLimit && ph < minHeightLimit) || (pw < minWidthLimit && ph < maxHeightLimit)) break;
        *rg.indices_ = largest->indices;
      }
      continue;
    }
    // A piece that fits but has too few points is not accepted, yet the search still ends, because
    // smaller angles would not add points to it.
    if (static_cast<long long>(largest->indices.size()) >= minSize) {
      clusters.push_back(*largest);
      productive = true;
    }
    // `current` was reduced only by accepted pieces, so the rest also holds fragments shed at
    // earlier angles while the subset was being narrowed.
    const std::vector<int> rest = torVan::extractNegativeIndices(segCloud, largest, current);
    // Regrown parts are queued only after a piece was accepted. Each queued rest is therefore
    // smaller than the cluster it came from, which keeps the caller's growing list from running on
    // without end.
    if (productive && !rest.empty()) {
      std::vector<pcl::PointIndices> regrown = regrowSubset(rest, minSize);
      for (auto& r : regrown) clusters_rg.push_back(std::move(r));
    }
    break;
  }
  // The next oversized cluster starts with this grower and sets the curvature only below 2.5
  // degrees, so the configured value must be back in place.
  rg.curvature_threshold_ = curvatureThreshold;
}

// Gives scattered unclaimed points to the one cluster they plainly belong to. The centroids are
// taken before anything is attached, so the order of the points does not influence the result.
// Needs at least one cluster, which the caller checks.
void SoftPackSegment::attachNearCentres(const std::vector<int>& all, std::vector<pcl::PointIndices>& clusters_rg,
                                        std::vector<pcl::PointIndices>& clusters) {
  auto centres = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
  for (const auto& c : clusters) {
    // PCL leaves the centroid untouched for an empty index list, hence the zero start. A centre is
    // pushed even then, so that centre numbers stay equal to cluster numbers.
    Eigen::Vector4f m = Eigen::Vector4f::Zero();
    pcl::compute3DCentroid(*segCloud, c.indices, m);
    centres->push_back(pcl::PointXYZ(m.x(), m.y(), m.z()));
  }
  std::vector<int> remaining = torVan::extractNegativeIndices(segCloud, clusters, ULONG_MAX, sharedIndices(all));
  clusters_rg = regrowSubset(remaining, 1);
  // Larger groups are withheld from attaching and stay in `clusters_rg`; only scraps remain. With
  // minSize 400 the integer division gives 133, so a group of 134 points is withheld.
  for (const auto& r : clusters_rg)
    if (static_cast<long long>(r.indices.size()) > minSize / 3) remaining -= r.indices;
  // Square of half the bag's diagonal. For 760 by 460 it is (577600 + 211600) / 4 = 197300, a
  // radius of about 444. It stays squared because the tree returns squared distances.
  const float r2 = (length_1 * length_1 + length_2 * length_2) / 4.f;
  // Sorted results are required: d[0] must be the nearest centre and d[1] the second.
  pcl::KdTreeFLANN<pcl::PointXYZ> tree(true);
  tree.setInputCloud(centres);
  std::vector<int> nn(2);
  std::vector<float> d(2);
  for (int i : remaining) {
    const auto& p = segCloud->points.at(static_cast<size_t>(i));
    // With a single cluster there is no second centre, so nothing is attached.
    if (tree.nearestKSearch(pcl::PointXYZ(p.x, p.y, p.z), 2, nn, d) != 2) continue;
    // The point must lie within reach of exactly one centre. Between two bags both distances are
    // below r2, the owner is unclear and the point is left out.
    if (d[0] < r2 && r2 < d[1]) clusters[static_cast<size_t>(nn[0])].indices.push_back(i);
  }
}

// Turns coarse regions into bag-sized clusters: clean each region, accept or split it, regrow what
// is left over, attach scraps, then filter outliers. Results are appended to `clusters`, while
// `clusters_rg` is used as a work list and is overwritten on the way.
void SoftPackSegment::iterativeOptimization(const std::vector<float>& smoothValues, int state,
                                            std::vector<pcl::PointIndices>& clusters_rg,
                                            std::vector<pcl::PointIndices>& clusters) {
  // The pool of points that may still be used. Points rejected by the cleaning steps are taken
  // out, so the later regrowth cannot bring them back.
  std::vector<int> all = torVan::extractIndices(clusters_rg);
  if (printParams)
    std::cout << "cluster_isOK --> maxSize : " << maxSize << " , "
              << "maxWidth : " << maxWidthLimit << " , "
              << "maxHeight : " << maxHeightLimit << std::endl;
  float w = 0.f, h = 0.f;
  // The size is read again on each pass because splitOversized appends regrown parts, which are
  // then cleaned and checked like the first regions.
  for (size_t j = 0; j < clusters_rg.size(); ++j) {
    {
      std::vector<int> kept;
      if (!clusters_rg[j].indices.empty())
        torVan::parallel_radiusFilter(segCloud, sampleDistance + 10.f, 5, kept, clusters_rg[j].indices);
      all -= clusters_rg[j].indices - kept;
      clusters_rg[j].indices.swap(kept);
    }
    // The smoothing trims the region in place and returns what it cut.
    all -= smothContour(clusters_rg[j]);
    // A copy, not a reference: splitOversized appends to `clusters_rg`, which may reallocate, and
    // it also shrinks `current`.
    auto current = std::make_shared<pcl::PointIndices>(clusters_rg[j]);
    std::cout << j << " indices_current= " << current->indices.size() << std::endl;
    if (current->indices.empty()) continue;
    if (cluster_isOK("clusters_rg[" + std::to_string(j) + "]", current, w, h)) {
      // Too small to be a bag on its own, but its points stay in the pool and can still be regrown
      // or attached below.
      if (static_cast<long long>(current->indices.size()) < minSize) {
        SLOG(0) << "2 few points: " << current->indices.size() << " < " << minSize;
      } else {
        clusters.push_back(clusters_rg[j]);
        std::cout << "current clusters: " << clusters.size() << std::endl;
      }
      continue;
    }
    std::cout << j << " continue to cluster!" << std::endl;
    splitOversized(smoothValues, current, clusters_rg, clusters, w, h);
  }

  SLOG(0) << "rg: cluster =" << clusters.size() << " @" << 1622;
  auto all_ptr = sharedIndices(all);
  std::vector<int> remaining = torVan::extractNegativeIndices(segCloud, clusters, ULONG_MAX, all_ptr);
  // With the pile prior off (-1) the second pass needs only leftover points. With it on (0) the
  // layout must also have been recognised (state 0 or 1) and diff_z must be under its limit.
  if (!remaining.empty() && (pilePrior != 0 || (state >= 0 && diff_z < diff_z_T))) {
    clusters_rg = regrowSubset(remaining, minSize);
    for (size_t u = 0; u < clusters_rg.size(); ++u) {
      auto c = std::make_shared<pcl::PointIndices>(clusters_rg[u]);
      // Regions from this second pass are taken whole or dropped; they are not split again.
      if (cluster_isOK("clusters_rg[" + std::to_string(u) + "]", c, w, h)) clusters.push_back(clusters_rg[u]);
    }
  }

  SLOG(0) << "!cluster coarse: " << clusters.size() << ", " << 1663;
  // Without clusters there are no centres to search.
  if (!clusters.empty()) attachNearCentres(all, clusters_rg, clusters);
  // Runs last so that it also judges the points attached just before.
  statisticalFilter(clusters);
  SLOG(0) << "After statisticalFilter cluster coarse: " << clusters.size();
}

std::vector<int> SoftPackSegment::applyExpandAABB(const CloudPtr& cloud, const Eigen::Vector3f& min_pt,
                                                  const Eigen::Vector3f& max_pt, int min_size, int max_size,
                                                  float tolerance, float fx, float fy, float fz,
                                                  const std::shared_ptr<pcl::PointIndices>& subset) const {
  // The fraction applies to each side: an extent of 400 with 0.05 grows by 20 at both ends, to
  // 440. The borders count as inside.
  const Eigen::Vector3f e = max_pt - min_pt, f(fx, fy, fz);
  const Eigen::Vector3f lo = min_pt - f.cwiseProduct(e), hi = max_pt + f.cwiseProduct(e);
  return collectAndCluster(cloud, subset, min_size, max_size, tolerance, [&](const pcl::PointXYZRGB& p) {
    return lo.x() <= p.x && p.x <= hi.x() && lo.y() <= p.y && p.y <= hi.y() && lo.z() <= p.z && p.z <= hi.z();
  });
}

std::vector<int> SoftPackSegment::applyExpandOBB(const CloudPtr& cloud, const torVan::OBB& box, int min_size,
                                                 int max_size, float tolerance, float fx, float fy, float fz,
                                                 const std::shared_ptr<pcl::PointIndices>& subset) const {
  const Eigen::Vector3f bmin(box.min_point.x, box.min_point.y, box.min_point.z);
  const Eigen::Vector3f bmax(box.max_point.x, box.max_point.y, box.max_point.z);
  const Eigen::Vector3f e = bmax - bmin, f(fx, fy, fz);
  const Eigen::Vector3f lo = bmin - f.cwiseProduct(e), hi = bmax + f.cwiseProduct(e);
  const Eigen::Vector3f c(box.position.x, box.position.y, box.position.z);
  // The transpose is the inverse of a rotation, so it turns scene offsets into the box's own axes,
  // where min_point and max_point are given relative to the box position.
  const Eigen::Matrix3f axes_t = box.rotation.transpose();
  return collectAndCluster(cloud, subset, min_size, max_size, tolerance, [&](const pcl::PointXYZRGB& p) {
    const Eigen::Vector3f q = axes_t * (Eigen::Vector3f(p.x, p.y, p.z) - c);
    return lo.x() <= q.x() && q.x() <= hi.x() && lo.y() <= q.y() && q.y() <= hi.y() && lo.z() <= q.z() &&
           q.z() <= hi.z();
  });
}

// Replaces each cluster with the candidate points found in its enlarged box. Method 0 uses a box
// along the scene axes, method 1 an oriented one; other values leave only the final outlier
// filter.
void SoftPackSegment::applyExpand(std::vector<pcl::PointIndices>& clusters) {
  auto normals = std::make_shared<pcl::PointCloud<pcl::Normal>>(
      torVan::estimateNormals(segCloud, kn_normal_2, 0.f, nullptr, nullptr, pcl::PointXYZ(0.f, 0.f, 0.f)));
  // Surfaces facing up or down within expandAngle.
  const std::vector<int> candidates =
      torVan::normalFilter(normals, expandAngle, 180.f - expandAngle, Eigen::Vector3f(0.f, 0.f, 1.f), true, {});
  std::vector<float> cz(clusters.size(), 0.f);
  for (size_t i = 0; i < clusters.size(); ++i)
    if (!clusters[i].indices.empty()) cz[i] = torVan::computeCentroid(*segCloud, clusters[i].indices).z();
  std::vector<size_t> order(clusters.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Larger z goes first, and ties keep their list order. The heights are measured once, before
  // growth, so clusters that have already grown do not shift the comparison.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cz[a] > cz[b]; });
  const int max_size = static_cast<int>(std::min<size_t>(segCloud->size(), INT_MAX));
  for (size_t P : order) {
    auto& cluster = clusters[P];
    // An empty cluster has no box: growing it would take the whole scene.
    if (cluster.indices.empty()) continue;
    // Worked out anew for each cluster, since clusters earlier in the order have already been
    // replaced by their grown versions.
    auto free_pts = sharedIndices(
        torVan::extractNegativeIndices(segCloud, clusters, static_cast<unsigned long>(P), sharedIndices(candidates)));
    const float drop = cz[order.front()] - cz[P];
    // A cluster further below the first one than the stratification stops automatic growth: at 65,
    // heights 300 and 220 differ by 80, so the second is frozen.
    const bool flat = stratification < drop;
    if (method_2 == 0) {
      Eigen::Vector3f lo, hi;
      torVan::getMinMax3D(*segCloud, lo, hi, cluster.indices);
      const float dx = hi.x() - lo.x(), dy = hi.y() - lo.y();
      const bool along_x = dx > dy;
      // The longer extent is matched to length_1 and the shorter to length_2, whichever scene axis
      // it lies on.
      const float tx = along_x ? length_1 : length_2, ty = along_x ? length_2 : length_1;
      const float ratio = along_x ? dy / dx : dx / dy;
      // Near-square clusters do not show which side is the long one, so they are frozen. With
      // aspect_T 0.85, an extent of 400 by 360 gives 0.9 and does not grow automatically.
      const bool frozen = flat || aspect_T < ratio;
      // A scale of zero or more is a fixed fraction and ignores the frozen state; a negative scale
      // selects automatic growth.
      const float fx = width_scale >= 0.f ? width_scale : autoFraction(frozen, dx, tx);
      const float fy = height_scale >= 0.f ? height_scale : autoFraction(frozen, dy, ty);
      cluster.indices =
          applyExpandAABB(segCloud, lo, hi, minSize, max_size, cutTolerance, fx, fy, deep_scale, free_pts);
    } else if (method_2 == 1) {
      const torVan::OBB box =
          torVan::getOBB(segCloud, 1, sharedIndices(cluster.indices), Eigen::Vector3f(0.f, 0.f, 1.f));
      const float wx = box.max_point.x - box.min_point.x, wy = box.max_point.y - box.min_point.y;
      const float ratio = wy / wx;
      const bool frozen = flat || aspect_T < ratio;
      const float fx = width_scale >= 0.f ? width_scale : autoFraction(frozen, wx, length_1);
      const float fy = height_scale >= 0.f ? height_scale : autoFraction(frozen, wy, length_2);
      // deep_scale widens the box in depth even when both other fractions are 0.
      cluster.indices = applyExpandOBB(segCloud, box, minSize, max_size, cutTolerance, fx, fy, deep_scale, free_pts);
    }
  }
  statisticalFilter(clusters);
}

// Trims ragged edges through a raster image of the cluster and returns the points it removed. When
// there is nothing to do, or the outline is unusable, the cluster stays unchanged and the result
// is empty.
std::vector<int> SoftPackSegment::smothContour(pcl::PointIndices& cluster) {
  if (cluster.indices.empty() || !(sampleDistance > 0.f)) return {};
  // One cell covers sampleDistance, which is why it must be positive. The border of 4 cells is the
  // same 4 added to u and v below, so both have to change together.
  torVan::ProjectToPlane projector(1.0f / sampleDistance, 4, 1.0f);
  projector.close_size = 3;
  projector.close_iterations = 1;
  cv::Mat image;
  projector.project(segCloud, image, std::make_shared<pcl::PointIndices>(cluster));
  const cv::Mat& raster = projector.index_raster;
  if (image.empty() || raster.empty()) return {};
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(image, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  // Several outlines mean the projection fell apart; rebuilding from one of them would drop the
  // other pieces.
  if (contours.size() != 1) return {};
  torVan::smothContour(contours[0], 3, 0.0);
  // A point stays when its whole projection cell lies inside the smoothed
  // outline. (Mapping the outline's cell corners onto the millimetre raster
  // and testing points there would cut every cell on the right and bottom
  // edge away, shifting the cluster by half a cell.)
  cv::Mat inside = cv::Mat::zeros(image.size(), CV_8UC1);
  cv::drawContours(inside, contours, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  const float scale = projector.scale;
  std::vector<int> rebuilt;
  for (int r = 0; r < raster.rows; ++r) {
    const int* idx = raster.ptr<int>(r);
    for (int c = 0; c < raster.cols; ++c) {
      // The raster stores the point index plus one, with 0 for an empty cell. A cell holds one
      // index, so of several points sharing a cell at most one is rebuilt and the others count as
      // removed.
      if (idx[c] == 0) continue;
      const auto& p = segCloud->points.at(static_cast<size_t>(idx[c] - 1));
      const int u = static_cast<int>((p.x - projector.origin_x) * scale) + 4;
      const int v = static_cast<int>((p.y - projector.origin_y) * scale) + 4;
      if (u >= 0 && v >= 0 && u < inside.cols && v < inside.rows && inside.at<uchar>(v, u))
        rebuilt.push_back(idx[c] - 1);
    }
  }
  // Must come before the swap, while the cluster still holds its old points.
  std::vector<int> removed = cluster.indices - rebuilt;
  cluster.indices.swap(rebuilt);
  return removed;
}

// Erases clusters at least 30 below the highest centroid whose height profile falls under
// minz_cut_2. Clusters without a clear long side are kept, because the profile needs a direction.
void SoftPackSegment::deleteMisidentification(std::vector<pcl::PointIndices>& clusters) {
  // The lowest float marks clusters without a centroid, so they cannot raise `top`.
  std::vector<float> cz(clusters.size(), -std::numeric_limits<float>::max());
  float top = -std::numeric_limits<float>::max();
  for (size_t i = 0; i < clusters.size(); ++i) {
    Eigen::Vector4f c;
    if (clusters[i].indices.empty() || pcl::compute3DCentroid(*segCloud, clusters[i].indices, c) == 0) continue;
    cz[i] = c.z();
    top = std::max(top, cz[i]);
  }
  // For a 760 by 460 bag the half length is 304, and the half widths are about 153 for the outer
  // box and 77 for the inner one.
  const float half_long = static_cast<float>(static_cast<double>(length_1) / 2.5);
  const float third = length_2 / 3.f, sixth = length_2 / 6.f;
  for (size_t i = 0; i < clusters.size();) {
    const std::vector<int>& idx = clusters[i].indices;
    // Empty clusters have no centroid; clusters near the top stay.
    if (idx.empty() || top - cz[i] < 30.f) {
      ++i;
      continue;
    }
    // Rotation changes the points in place, so each candidate starts from a fresh copy of the
    // scene.
    auto W = std::make_shared<Cloud>(*segCloud);
    float theta = 0.f;
    if (method_2 == 1) {
      std::vector<cv::Point2f> xy;
      xy.reserve(idx.size());
      for (int k : idx) xy.emplace_back(W->points.at(static_cast<size_t>(k)).x, W->points.at(static_cast<size_t>(k)).y);
      const cv::RotatedRect rect = cv::minAreaRect(xy);
      theta = std::abs(rect.angle);
      // Brings the angle to at most 45 degrees either way, then turns by 90 when the upright box
      // is taller than wide. For example 20 becomes 110 and wraps to -70, so theta ends between
      // -90 and 90.
      if (theta > 45.f) theta -= 90.f;
      const cv::Rect2f upright = rect.boundingRect2f();
      if (upright.height > upright.width) theta += 90.f;
      if (theta > 90.f) theta -= 180.f;
      const float axis[3] = {0.f, 0.f, 1.f}, shift[3] = {0.f, 0.f, 0.f};
      torVan::rotatePointCloud(*W, *W, axis, theta, shift, true, pcl::PointIndices());
    } else if (method_2 == 0) {
      Eigen::Vector3f lo, hi;
      torVan::getMinMax3D(*W, lo, hi, idx);
      theta = hi.x() - lo.x() < hi.y() - lo.y() ? 90.f : 0.f;
    }
    // Centroid and extents are measured again, because the cloud may have been rotated.
    Eigen::Vector4f c;
    pcl::compute3DCentroid(*W, idx, c);
    Eigen::Vector3f lo, hi;
    torVan::getMinMax3D(*W, lo, hi, idx);
    const float dx = hi.x() - lo.x(), dy = hi.y() - lo.y();
    Eigen::Vector3f outer_half, inner_half;
    // With aspect_T 0.85, 700 by 400 passes (595 > 400) and lies along x. For 500 by 450 neither
    // test holds (425 < 450, 382.5 < 500), so the cluster is kept.
    if (aspect_T * dx > dy) {
      outer_half = Eigen::Vector3f(half_long, third, 0.f);
      inner_half = Eigen::Vector3f(half_long, sixth, 0.f);
    } else if (aspect_T * dy > dx) {
      outer_half = Eigen::Vector3f(third, half_long, 0.f);
      inner_half = Eigen::Vector3f(sixth, half_long, 0.f);
    } else {
      ++i;
      continue;
    }
    const Eigen::Vector3f centre(c.x(), c.y(), 0.f), zlo(0.f, 0.f, lo.z()), zhi(0.f, 0.f, hi.z());
    auto strip = sharedIndices(torVan::condFilter(W, centre - outer_half + zlo, centre + outer_half + zhi, false));
    strip = sharedIndices(torVan::condFilter(W, centre - inner_half + zlo, centre + inner_half + zhi, true, strip));
    const float minz = discreteCurve(strip, theta + 90.f);
    SLOG(1) << "中间高度和两侧的差：minz=" << minz << " | thr: " << minz_cut_2;
    if (minz < minz_cut_2) {
      SLOG(2) << "Erase --> minz = " << minz << " < " << minz_cut_2;
      // Both lists shrink together and i stays, as the next cluster moves into this place. `top`
      // remains valid because the erased cluster was at least 30 below it.
      clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(i));
      cz.erase(cz.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}
