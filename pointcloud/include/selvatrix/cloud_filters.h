// Point selections and the library's own outlier filters.
#pragma once
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>

#include "selvatrix/export.h"
#include "selvatrix/types.h"

namespace torVan {

// Indices inside the closed box (or outside it when negative).
SELVATRIX_API std::vector<int> condFilter(const selvatrix::CloudRGBPtr& cloud, const Eigen::Vector3f& minPt,
                                          const Eigen::Vector3f& maxPt, bool negative,
                                          const pcl::PointIndices::Ptr& subset = nullptr);
// Points inside the position and colour box.
SELVATRIX_API selvatrix::CloudRGB condFilter(const selvatrix::CloudRGBPtr& cloud, const pcl::PointXYZRGB& lower,
                                             const pcl::PointXYZRGB& upper, bool negative);

// Normals within `angle` degrees of the direction's axis (either sense).
SELVATRIX_API int normalFilter(const selvatrix::NormalsPtr& normals, std::vector<int>& out, float angle,
                               Eigen::Vector3f dir, bool negative);
SELVATRIX_API int normalFilter(const selvatrix::CloudRGBPtr& cloud, const selvatrix::NormalsPtr& normals,
                               selvatrix::CloudRGB& out, float angle, Eigen::Vector3f dir, bool negative);
// Points whose normal makes an angle in [lowest, highest] degrees with dir.
SELVATRIX_API selvatrix::CloudRGB normalFilter(const selvatrix::CloudRGBPtr& cloud,
                                               const selvatrix::NormalsPtr& normals, float lowest, float highest,
                                               Eigen::Vector3f dir, bool negative);

SELVATRIX_API void statisticalFilter(const selvatrix::CloudRGBPtr& cloud, int k, float stddevMul, std::vector<int>& out,
                                     std::vector<int> subset = {});
SELVATRIX_API selvatrix::CloudRGB statisticalFilter(const selvatrix::CloudRGBPtr& cloud, int k, float stddevMul,
                                                    const pcl::PointIndices::Ptr& subset = nullptr);
SELVATRIX_API void radiusFilter(const selvatrix::CloudRGBPtr& cloud, float radius, int minNeighbours,
                                std::vector<int>& out, std::vector<int> subset = {});
SELVATRIX_API selvatrix::CloudRGB radiusFilter(const selvatrix::CloudRGBPtr& cloud, float radius, int minNeighbours,
                                               const pcl::PointIndices::Ptr& subset = nullptr);
SELVATRIX_API void parallel_statisticalFilter(const selvatrix::CloudRGBPtr& cloud, int k, float stddevMul,
                                              std::vector<int>& out, std::vector<int> subset = {});
SELVATRIX_API void parallel_radiusFilter(const selvatrix::CloudRGBPtr& cloud, float radius, int minNeighbours,
                                         std::vector<int>& out, const std::vector<int>& subset = {});

// Keeps a candidate when no earlier kept point lies within radius of it.
SELVATRIX_API int uniformsampling(const selvatrix::CloudRGBPtr& cloud, float radius, selvatrix::CloudRGB& out,
                                  std::vector<int> subset = {});

}  // namespace torVan
