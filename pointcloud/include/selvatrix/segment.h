// Neighbour lists, cloud spacing and Euclidean clustering.
#pragma once
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "selvatrix/export.h"
#include "selvatrix/types.h"

namespace torVan {

// Neighbours within radius (octree traversal order), at most `limit` per
// point when limit > 0. A radius <= 0 leaves the outputs empty.
SELVATRIX_API void calculateAdjacentPoints(const selvatrix::CloudRGBPtr& cloud, float radius,
                                           std::vector<std::vector<int>>& neighbours, int limit,
                                           const std::vector<int>& subset = {});
SELVATRIX_API void calculateAdjacentPoints(const selvatrix::CloudRGBPtr& cloud, float radius,
                                           std::vector<std::vector<int>>& neighbours,
                                           std::vector<std::vector<float>>& sqrDistances, int limit,
                                           const std::vector<int>& subset = {});
// k nearest neighbours. A negative k leaves the outputs empty.
SELVATRIX_API void calculateAdjacentPoints(const selvatrix::CloudRGBPtr& cloud, int k,
                                           std::vector<std::vector<int>>& neighbours,
                                           const std::vector<int>& subset = {});
SELVATRIX_API void calculateAdjacentPoints(const selvatrix::CloudRGBPtr& cloud, int k,
                                           std::vector<std::vector<int>>& neighbours,
                                           std::vector<std::vector<float>>& sqrDistances,
                                           const std::vector<int>& subset = {});

// Mean distance from a point to its nearest other point.
SELVATRIX_API float computeCloudResolution(const selvatrix::CloudRGBPtr& cloud);

// Breadth-first clustering over precomputed neighbour lists.
SELVATRIX_API void euclideanCluster(const selvatrix::CloudRGBPtr& cloud, std::vector<pcl::PointIndices>& clusters,
                                    const std::vector<std::vector<int>>& neighbours, int minSize, int maxSize,
                                    const std::vector<int>& subset = {});
// PCL's Euclidean cluster extraction.
SELVATRIX_API void euclideanCluster(const selvatrix::CloudRGBPtr& cloud, std::vector<pcl::PointIndices>& clusters,
                                    float tolerance, int minSize, int maxSize, const std::vector<int>& subset = {});
SELVATRIX_API void parallel_euclideanCluster(const selvatrix::CloudRGBPtr& cloud,
                                             std::vector<pcl::PointIndices>& clusters, float radius, int minSize,
                                             int maxSize, const std::vector<int>& subset = {});

class SELVATRIX_API SegmentEuclidean {
 public:
  SegmentEuclidean();
  ~SegmentEuclidean();

  void setParameter(int minSize, int maxSize, float tolerance);
  void setInputCloud(const pcl::PointCloud<pcl::PointXYZ>::Ptr& input);
  void setInputCloud(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& input);
  std::vector<pcl::PointIndices> getClusters();
  // Grey copy of the cloud with every stored cluster in a random colour.
  void getRenderResult(pcl::PointCloud<pcl::PointXYZRGB>& out);

  int minClusterSize;
  int maxClusterSize;
  float clusterTolerance;
  pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud;
  std::vector<pcl::PointIndices> clusters;
};

}  // namespace torVan
