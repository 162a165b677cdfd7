/*
 * Finds the neighbours of cloud points and groups points into clusters by distance. One route
 * fills a table of neighbour lists in parallel, by octree radius search or k-d tree, and then
 * grows clusters serially over that table; parallel_euclideanCluster chains the two. The other
 * route, used by the tolerance overload and by SegmentEuclidean, leaves the work to PCL. An empty
 * subset stands for the whole cloud throughout. SegmentEuclidean keeps its own cloud and last
 * clusters, so call setInputCloud, then getClusters, then getRenderResult.
 */
#include "selvatrix/segment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <unordered_map>

#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/octree/octree_search.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <opencv2/core.hpp>

namespace torVan {

using selvatrix::CloudRGB;
using selvatrix::CloudRGBPtr;
using selvatrix::NormalsPtr;

namespace {

using PointT = pcl::PointXYZRGB;

inline bool finitePoint(const PointT& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

inline size_t queryCount(const CloudRGBPtr& cloud, const std::vector<int>& subset) {
  return subset.empty() ? cloud->size() : subset.size();
}

// Maps a table slot to a cloud index: with subset {7, 3}, slot 0 belongs to point 7 and slot 1 to
// point 3.
inline int queryIndex(const std::vector<int>& subset, int i) { return subset.empty() ? i : subset[i]; }

// Slot i holds the neighbours of query i as cloud indices, with squared distances if asked for. A
// limit of 0 means no limit. A null cloud or non-positive radius leaves the table without slots,
// while a non-finite point keeps its slot with an empty list, so positions still match the
// queries.
void radiusLists(const CloudRGBPtr& cloud, float radius, std::vector<std::vector<int>>& neighbours,
                 std::vector<std::vector<float>>* sqrDistances, int limit, const std::vector<int>& subset) {
  neighbours.clear();
  if (sqrDistances) sqrDistances->clear();
  if (!(radius > 0) || !cloud) return;  // the octree needs a positive voxel size
  const size_t n = queryCount(cloud, subset);
  neighbours.resize(n);
  if (sqrDistances) sqrDistances->resize(n);
  if (n == 0) return;

  // A voxel edge equal to the search diameter means a query sphere overlaps at most two voxels
  // along each axis.
  pcl::octree::OctreePointCloudSearch<PointT> octree(static_cast<double>(radius + radius));
  if (subset.empty()) {
    octree.setInputCloud(cloud);
  } else {
    octree.setInputCloud(cloud, pcl::IndicesConstPtr(new pcl::Indices(subset.begin(), subset.end())));
  }
  // setInputCloud merely stores the cloud; without this call the tree holds no points and searches
  // find nothing.
  octree.addPointsFromInputCloud();
  const auto maxNn = static_cast<pcl::uindex_t>(limit);
  // No lock is needed: the outer vectors already have their final size, each iteration writes its
  // own slot, and the tree is just read.
  cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& r) {
    std::vector<float> scratch;
    for (int i = r.start; i < r.end; ++i) {
      const PointT& q = (*cloud)[static_cast<size_t>(queryIndex(subset, i))];
      auto& list = neighbours[static_cast<size_t>(i)];
      list.clear();
      std::vector<float>& d = sqrDistances ? (*sqrDistances)[static_cast<size_t>(i)] : scratch;
      d.clear();
      if (!finitePoint(q)) continue;
      octree.radiusSearch(q, static_cast<double>(radius), list, d, maxNn);
    }
  });
}

// The count k includes the query point itself. A negative k leaves no slots at all, whereas k = 0
// gives one empty list per query.
void knnLists(const CloudRGBPtr& cloud, int k, std::vector<std::vector<int>>& neighbours,
              std::vector<std::vector<float>>* sqrDistances, const std::vector<int>& subset) {
  neighbours.clear();
  if (sqrDistances) sqrDistances->clear();
  if (k < 0 || !cloud) return;
  const size_t n = queryCount(cloud, subset);
  neighbours.resize(n);
  if (sqrDistances) sqrDistances->resize(n);
  if (n == 0 || k == 0) return;

  pcl::KdTreeFLANN<PointT> tree(sqrDistances != nullptr);
  if (subset.empty()) {
    tree.setInputCloud(cloud);
  } else {
    tree.setInputCloud(cloud, pcl::IndicesConstPtr(new pcl::Indices(subset.begin(), subset.end())));
  }
  cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& r) {
    std::vector<float> scratch;
    for (int i = r.start; i < r.end; ++i) {
      auto& list = neighbours[static_cast<size_t>(i)];
      std::vector<float>& d = sqrDistances ? (*sqrDistances)[static_cast<size_t>(i)] : scratch;
      list.assign(static_cast<size_t>(k), 0);
      d.assign(static_cast<size_t>(k), 0.f);
      // A non-finite point is in no tree and has no neighbours.
      if (!finitePoint((*cloud)[static_cast<size_t>(queryIndex(subset, i))])) {
        list.clear();
        d.clear();
        continue;
      }
      // Takes the slot i, not queryIndex(subset, i): the tree was given the subset and resolves i
      // through it, so mapping first would apply the subset twice.
      const int found = tree.nearestKSearch(i, k, list, d);
      // A tree with fewer than k points fills part of the list. Cutting it to the found count
      // removes padding zeros that would read as point 0.
      list.resize(static_cast<size_t>(std::max(found, 0)));
      d.resize(list.size());
    }
  });
}

}  // namespace

// The type of the second argument picks the search: a float is a radius, an int is a neighbour
// count. Passing 5 where 5.f was meant selects the k-nearest overload.
void calculateAdjacentPoints(const CloudRGBPtr& cloud, float radius, std::vector<std::vector<int>>& neighbours,
                             int limit, const std::vector<int>& subset) {
  radiusLists(cloud, radius, neighbours, nullptr, limit, subset);
}

void calculateAdjacentPoints(const CloudRGBPtr& cloud, float radius, std::vector<std::vector<int>>& neighbours,
                             std::vector<std::vector<float>>& sqrDistances, int limit, const std::vector<int>& subset) {
  radiusLists(cloud, radius, neighbours, &sqrDistances, limit, subset);
}

void calculateAdjacentPoints(const CloudRGBPtr& cloud, int k, std::vector<std::vector<int>>& neighbours,
                             const std::vector<int>& subset) {
  knnLists(cloud, k, neighbours, nullptr, subset);
}

void calculateAdjacentPoints(const CloudRGBPtr& cloud, int k, std::vector<std::vector<int>>& neighbours,
                             std::vector<std::vector<float>>& sqrDistances, const std::vector<int>& subset) {
  knnLists(cloud, k, neighbours, &sqrDistances, subset);
}

// Mean distance from a point to its nearest other point. Points at x = 1, 2 and 4 have spacings 1,
// 1 and 2, so the result is 1.33. A null cloud, fewer than two points or no finite point gives 0.
float computeCloudResolution(const CloudRGBPtr& cloud) {
  if (!cloud || cloud->size() <= 1) return 0.f;
  size_t finite = 0;
  for (const auto& p : cloud->points) finite += finitePoint(p) ? 1 : 0;
  if (finite == 0) return 0.f;
  pcl::KdTreeFLANN<PointT> tree(false);
  tree.setInputCloud(cloud);
  std::vector<float> spacing(cloud->size(), -1.f);
  cv::parallel_for_(cv::Range(0, static_cast<int>(cloud->size())), [&](const cv::Range& r) {
    pcl::Indices idx(2);
    std::vector<float> d(2);
    for (int i = r.start; i < r.end; ++i) {
      const PointT& p = (*cloud)[static_cast<size_t>(i)];
      if (!finitePoint(p)) continue;
      // Points exactly at the origin do not add a spacing of their own, but they stay in the tree
      // and can still be another point's neighbour. Their -1 entry is left out of the mean.
      if (p.x == 0.f && p.y == 0.f && p.z == 0.f) continue;
      const int found = tree.nearestKSearch(i, 2, idx, d);
      // The nearest hit is the point itself at distance 0, so d[1] belongs to the next one. A
      // duplicate point yields spacing 0 and still counts.
      spacing[static_cast<size_t>(i)] = found >= 2 ? std::sqrt(d[1]) : 0.f;
    }
  });
  float sum = 0.f;
  int count = 0;
  for (float s : spacing)
    if (s >= 0.f) {
      sum += s;
      ++count;
    }
  return count > 0 ? sum / static_cast<float>(count) : 0.f;
}

// Grows clusters breadth-first along the neighbour lists. A table as long as the cloud is read by
// point index; otherwise it must have one list per seed, or the result is empty. Clusters outside
// the size limits are dropped whole, and a maxSize below 1 means no upper limit. Links are
// followed in list direction, so one-sided lists, as k-nearest search can give, make the grouping
// depend on seed order.
void euclideanCluster(const CloudRGBPtr& cloud, std::vector<pcl::PointIndices>& clusters,
                      const std::vector<std::vector<int>>& neighbours, int minSize, int maxSize,
                      const std::vector<int>& subset) {
  clusters.clear();
  if (!cloud) return;
  const size_t N = cloud->size();
  std::vector<int> allSeeds;
  if (subset.empty()) {
    allSeeds.resize(N);
    for (size_t i = 0; i < N; ++i) allSeeds[i] = static_cast<int>(i);
  }
  const std::vector<int>& seeds = subset.empty() ? allSeeds : subset;

  // Points outside the subset start as visited, which stops clusters from growing into them. An
  // index beyond the cloud throws.
  std::vector<bool> visited(N, true);
  for (int s : seeds) visited.at(static_cast<size_t>(s)) = false;

  std::unordered_map<int, size_t> seedPos;
  const bool byPoint = neighbours.size() == N;
  if (!byPoint) {
    if (neighbours.size() != seeds.size()) return;
    seedPos.reserve(seeds.size());
    for (size_t i = 0; i < seeds.size(); ++i) seedPos[seeds[i]] = i;
  }
  auto listOf = [&](int p) -> const std::vector<int>* {
    if (byPoint) return &neighbours[static_cast<size_t>(p)];
    auto it = seedPos.find(p);
    return it == seedPos.end() ? nullptr : &neighbours[it->second];
  };

  std::vector<pcl::PointIndices> kept;
  for (int s : seeds) {
    if (visited[static_cast<size_t>(s)]) continue;
    visited[static_cast<size_t>(s)] = true;
    pcl::PointIndices c;
    c.indices.push_back(s);
    // The cluster doubles as the queue. With lists 0: {1}, 1: {0, 2}, 2: {1}, seed 0 grows to 0,
    // 1, 2. Looping by index matters because push_back may move the storage.
    for (size_t head = 0; head < c.indices.size(); ++head) {
      const std::vector<int>* list = listOf(c.indices[head]);
      if (!list) continue;
      for (int q : *list) {
        if (q < 0 || static_cast<size_t>(q) >= N || visited[static_cast<size_t>(q)]) continue;
        // Marked when queued rather than when expanded, so a point reached from two members is
        // added once.
        visited[static_cast<size_t>(q)] = true;
        c.indices.push_back(q);
      }
    }
    // Unsigned comparison: a negative minimum keeps nothing.
    const size_t size = c.indices.size();
    if (size >= static_cast<size_t>(static_cast<long long>(minSize)) &&
        (maxSize < 1 || size <= static_cast<size_t>(maxSize)))
      kept.push_back(std::move(c));
  }
  std::sort(kept.begin(), kept.end(),
            [](const pcl::PointIndices& a, const pcl::PointIndices& b) { return a.indices.size() > b.indices.size(); });
  clusters = std::move(kept);
}

// A maxSize below minSize is replaced by the cloud size, so minSize 50 with maxSize 0 means no
// upper limit.
void euclideanCluster(const CloudRGBPtr& cloud, std::vector<pcl::PointIndices>& clusters, float tolerance, int minSize,
                      int maxSize, const std::vector<int>& subset) {
  clusters.clear();
  if (!cloud || cloud->empty()) return;
  pcl::EuclideanClusterExtraction<PointT> ec;
  ec.setClusterTolerance(static_cast<double>(tolerance));
  ec.setMinClusterSize(static_cast<pcl::uindex_t>(minSize));
  ec.setMaxClusterSize(static_cast<pcl::uindex_t>(maxSize < minSize ? static_cast<int>(cloud->size()) : maxSize));
  pcl::search::KdTree<PointT>::Ptr tree(new pcl::search::KdTree<PointT>(true));
  ec.setSearchMethod(tree);
  ec.setInputCloud(cloud);
  if (!subset.empty()) ec.setIndices(pcl::IndicesPtr(new pcl::Indices(subset.begin(), subset.end())));
  ec.extract(clusters);
  for (const auto& c : clusters) std::cout << "s: " << c.indices.size() << std::endl;
}

// The limit of 0 keeps complete radius lists. A limit could drop one direction of a link and make
// clusters depend on seed order.
void parallel_euclideanCluster(const CloudRGBPtr& cloud, std::vector<pcl::PointIndices>& clusters, float radius,
                               int minSize, int maxSize, const std::vector<int>& subset) {
  clusters.clear();
  std::vector<std::vector<int>> neighbours;
  calculateAdjacentPoints(cloud, radius, neighbours, 0, subset);
  euclideanCluster(cloud, clusters, neighbours, minSize, maxSize, subset);
}

SegmentEuclidean::SegmentEuclidean()
    : minClusterSize(20), maxClusterSize(20000), clusterTolerance(0.01f), cloud(new pcl::PointCloud<PointT>) {}

SegmentEuclidean::~SegmentEuclidean() = default;

void SegmentEuclidean::setParameter(int minSize, int maxSize, float tolerance) {
  minClusterSize = minSize;
  maxClusterSize = maxSize;
  clusterTolerance = tolerance;
}

namespace {
template <typename In>
void copyLayout(const In& in, pcl::PointCloud<PointT>& out) {
  out.header = in.header;
  out.width = in.width;
  out.height = in.height;
  out.is_dense = in.is_dense;
  out.sensor_origin_ = in.sensor_origin_;
  out.sensor_orientation_ = in.sensor_orientation_;
}
}  // namespace

// Copies the points, so later changes to the input have no effect here. Clusters from an earlier
// cloud remain until getClusters runs again.
void SegmentEuclidean::setInputCloud(const pcl::PointCloud<pcl::PointXYZ>::Ptr& input) {
  copyLayout(*input, *cloud);
  cloud->points.resize(input->size());
  for (size_t i = 0; i < input->size(); ++i) {
    auto& p = cloud->points[i];
    p.x = (*input)[i].x;
    p.y = (*input)[i].y;
    p.z = (*input)[i].z;
  }
}

void SegmentEuclidean::setInputCloud(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& input) {
  copyLayout(*input, *cloud);
  cloud->points.assign(input->points.begin(), input->points.end());
}

// PCL gets the cloud size as its maximum, and the real limit is applied afterwards as an unsigned
// number: a maxClusterSize of -1 becomes huge and keeps everything, 0 keeps nothing. The
// largest-first order survives, which getMaxSegment relies on.
std::vector<pcl::PointIndices> SegmentEuclidean::getClusters() {
  std::vector<pcl::PointIndices> found;
  if (!cloud->empty()) {
    pcl::search::KdTree<PointT>::Ptr tree(new pcl::search::KdTree<PointT>(true));
    tree->setInputCloud(cloud);
    pcl::EuclideanClusterExtraction<PointT> ec;
    ec.setClusterTolerance(static_cast<double>(clusterTolerance));
    ec.setMinClusterSize(static_cast<pcl::uindex_t>(minClusterSize));
    ec.setMaxClusterSize(static_cast<pcl::uindex_t>(cloud->size()));
    ec.setSearchMethod(tree);
    ec.setInputCloud(cloud);
    ec.extract(found);
  }
  clusters.clear();
  const auto limit = static_cast<unsigned long long>(static_cast<long long>(maxClusterSize));
  for (auto& c : found)
    if (static_cast<unsigned long long>(c.indices.size()) <= limit) clusters.push_back(std::move(c));
  return clusters;
}

// Paints the whole cloud dark grey, then gives each cluster from the last getClusters call a
// random colour, so grey points belong to no kept cluster. Channels range from 0 to 254.
void SegmentEuclidean::getRenderResult(pcl::PointCloud<pcl::PointXYZRGB>& out) {
  copyLayout(*cloud, out);
  out.points.assign(cloud->points.begin(), cloud->points.end());
  for (auto& p : out.points) p.r = p.g = p.b = 48;
  // The C library's generator with a private state: seeded from the second
  // it draws the colours srand(time)/rand() would, without touching the
  // process-wide rand() state other code relies on.
  int32_t state[32] = {};
  // Must be zeroed: initstate_r looks at the state pointer already in the struct.
  random_data gen{};
  initstate_r(static_cast<unsigned>(std::time(nullptr)), reinterpret_cast<char*>(state), sizeof(state), &gen);
  auto draw = [&gen]() {
    int32_t v = 0;
    random_r(&gen, &v);
    return v;
  };
  for (const auto& c : clusters) {
    const auto r = static_cast<uint8_t>(draw() % 255);
    const auto g = static_cast<uint8_t>(draw() % 255);
    const auto b = static_cast<uint8_t>(draw() % 255);
    for (int i : c.indices) {
      auto& p = out.points.at(static_cast<size_t>(i));
      p.r = r;
      p.g = g;
      p.b = b;
    }
  }
}

}  // namespace torVan
