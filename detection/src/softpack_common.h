// Normal, contour and debug-drawing utilities of the soft-pack segmentation.
#pragma once
#include <memory>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "sorbanet/downsampling.h"

namespace torVan {
// Candidates (all normals when empty) whose angle acos(n . dir) lies in
// [min_deg, max_deg], or outside it with `outside`; empty when max < min.
std::vector<int> normalFilter(const std::shared_ptr<pcl::PointCloud<pcl::Normal>>& normals, float min_deg,
                              float max_deg, Eigen::Vector3f dir, bool outside, const std::vector<int>& candidates);
// Circular Gaussian smoothing of a closed contour, half window k.
void smothContour(std::vector<cv::Point>& contour, int k, double sigma);
void addBoxToCloud(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, Eigen::Vector3f min_pt,
                   Eigen::Vector3f max_pt, float spacing);
}  // namespace torVan
