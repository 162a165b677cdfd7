// Steps of the anchors that do the leg detection's work with PCL directly.
#pragma once

#include <memory>
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/filters/passthrough.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <opencv2/core.hpp>

namespace qhbench {

// The work-area points of the working image's lower rows (as one scan sees them).
inline std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> workAreaPoints(const cv::Mat& work) {
  auto all = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  for (int r = 62; r < 238; ++r)
    for (int c = 2; c < 318; ++c) {
      const cv::Vec3f q = work.at<cv::Vec3f>(r, c);
      if (q[2] >= 279.9f && q[2] <= 4000.0f && q[0] >= -980.0f && q[0] <= 980.0f)
        all->push_back(pcl::PointXYZRGB(q[0], q[1], q[2], 200, 200, 200));
    }
  return all;
}

// The slab by a pass-through filter on y, then 25 mm clusters of the slab.
inline std::vector<pcl::PointIndices> slabClusters(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& all,
                                                   pcl::PointCloud<pcl::PointXYZRGB>::Ptr& slab) {
  pcl::PassThrough<pcl::PointXYZRGB> pass;
  pass.setInputCloud(all);
  pass.setFilterFieldName("y");
  pass.setFilterLimits(392.0f, 560.0f);
  pass.filter(*slab);
  std::vector<pcl::PointIndices> clusters;
  if (slab->empty()) return clusters;
  pcl::EuclideanClusterExtraction<pcl::PointXYZRGB> ec;
  ec.setClusterTolerance(25.0);
  ec.setMinClusterSize(8);
  ec.setMaxClusterSize(static_cast<int>(slab->size()));
  ec.setSearchMethod(std::make_shared<pcl::search::KdTree<pcl::PointXYZRGB>>());
  ec.setInputCloud(slab);
  ec.extract(clusters);
  return clusters;
}

}  // namespace qhbench
