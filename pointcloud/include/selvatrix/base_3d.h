// Cloud statistics, extraction, oriented boxes and normals.
#pragma once
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>

#include "selvatrix/export.h"
#include "selvatrix/types.h"

namespace torVan {

// Mean of the listed points (all points when the list is empty); a cloud
// that is not dense contributes only finite points.
SELVATRIX_API Eigen::Vector3f computeCentroid(const selvatrix::CloudRGB& cloud, const std::vector<int>& indices = {});
SELVATRIX_API void getMinMax3D(const selvatrix::CloudRGB& cloud, Eigen::Vector3f& minPt, Eigen::Vector3f& maxPt,
                               const std::vector<int>& indices = {});
// Voxel grid with one cubic leaf; the last two sizes are ignored.
SELVATRIX_API selvatrix::CloudRGB downsampling(const selvatrix::CloudRGBPtr& cloud, float leaf, float leafY,
                                               float leafZ);
SELVATRIX_API selvatrix::CloudRGB extractPointCloud(const selvatrix::CloudRGBPtr& cloud,
                                                    std::vector<pcl::PointIndices>& clusters);
SELVATRIX_API selvatrix::CloudRGB extractPointCloud(const selvatrix::CloudRGBPtr& cloud,
                                                    const pcl::PointIndices::Ptr& indices, bool negative);
// Indices of the cloud not in the set, limited to the subset (which is
// sorted in place) when one is given.
SELVATRIX_API std::vector<int> extractNegativeIndices(const selvatrix::CloudRGBPtr& cloud,
                                                      const pcl::PointIndices::Ptr& set,
                                                      const pcl::PointIndices::Ptr& subset = nullptr);
SELVATRIX_API std::vector<int> extractNegativeIndices(const selvatrix::CloudRGBPtr& cloud,
                                                      const std::vector<pcl::PointIndices>& clusters,
                                                      unsigned long kept,
                                                      const pcl::PointIndices::Ptr& subset = nullptr);

// Oriented box; point q of the box frame lies at rotation * q + position.
struct OBB {
  pcl::PointXYZ min_point;
  pcl::PointXYZ max_point;
  pcl::PointXYZ position;
  Eigen::Matrix3f rotation;
};

// Box with its z axis along dir and x, y from the minimum-area rectangle
// across it. A zero or non-finite direction gives a zero box with the
// identity rotation.
SELVATRIX_API OBB getOBB(const selvatrix::CloudRGBPtr& cloud, int unused, const pcl::PointIndices::Ptr& indices,
                         const Eigen::Vector3f& dir);

}  // namespace torVan
