// Set algebra on index lists and cluster lists, and rotation of coloured
// clouds. Declared in the global namespace so unqualified expressions on
// the standard containers find them.
#pragma once
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>

#include "selvatrix/export.h"

// Operands are treated as sorted multisets; results are ascending.
SELVATRIX_API std::vector<int> operator&&(std::vector<int> a, std::vector<int> b);
SELVATRIX_API std::vector<int> operator||(std::vector<int> a, std::vector<int> b);
SELVATRIX_API std::vector<int> operator-(const std::vector<int>& a, const std::vector<int>& b);
SELVATRIX_API std::vector<int>& operator-=(std::vector<int>& a, const std::vector<int>& b);
SELVATRIX_API std::vector<int> operator-(const std::vector<int>& a, const std::vector<pcl::PointIndices>& b);
SELVATRIX_API std::vector<int>& operator-=(std::vector<int>& a, const std::vector<pcl::PointIndices>& b);
SELVATRIX_API std::vector<int> operator-(const std::vector<pcl::PointIndices>& a, const std::vector<int>& b);
SELVATRIX_API std::vector<int> operator-(const std::vector<pcl::PointIndices>& a,
                                         const std::vector<pcl::PointIndices>& b);
// Concatenation of cluster lists; nothing is merged.
SELVATRIX_API std::vector<pcl::PointIndices> operator+(const std::vector<pcl::PointIndices>& a,
                                                       const std::vector<pcl::PointIndices>& b);
SELVATRIX_API std::vector<pcl::PointIndices>& operator+=(std::vector<pcl::PointIndices>& a,
                                                         const std::vector<pcl::PointIndices>& b);
// x, y, z of every point multiplied by the matrix; colours and layout kept.
SELVATRIX_API pcl::PointCloud<pcl::PointXYZRGB> operator*(const pcl::PointCloud<pcl::PointXYZRGB>& cloud,
                                                          const Eigen::Matrix3f& m);
SELVATRIX_API pcl::PointCloud<pcl::PointXYZRGB>& operator*=(pcl::PointCloud<pcl::PointXYZRGB>& cloud,
                                                            const Eigen::Matrix3f& m);
