// Image-cloud files, conversions, cloud-to-cloud PCL filters and normals.
#pragma once
#include <string>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <opencv2/core.hpp>

#include "selvatrix/export.h"

extern "C" SELVATRIX_API const char* VQ_VERSION;
SELVATRIX_API const char* getSelvaTrixVersion();

namespace torVan {

// 16-bit PNG with X, Y, Z x 10 per pixel and the save time in its first
// 23 bytes. 1 written, 0 not written, -1 wrong image type.
SELVATRIX_API int saveImageCloud(const cv::Mat& xyz, const std::string& path);
SELVATRIX_API int loadImageCloud(const std::string& path, cv::Mat& xyz);
SELVATRIX_API int loadImageCloud(const std::string& path, pcl::PointCloud<pcl::PointXYZRGB>& cloud);
SELVATRIX_API int loadImageCloud(const std::string& path, pcl::PointCloud<pcl::PointXYZ>& cloud);
SELVATRIX_API cv::Mat png16Sto32F(const cv::Mat& img, float& zmin, float& zmax);
// Empty image for a step below 1.
SELVATRIX_API cv::Mat cloud2depthVis(pcl::PointCloud<pcl::PointXYZ>::Ptr cloud, int step);
// bounds: xmin, xmax, ymin, ymax, zmin, zmax. -1 for a wrong type or a step below 1.
SELVATRIX_API int convertXyzToCloud(const cv::Mat& xyz, const float* bounds, pcl::PointCloud<pcl::PointXYZRGB>& cloud,
                                    int step);

// Cloud-to-cloud filters; each returns the number of output points.
SELVATRIX_API int filterCloudZ(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out,
                               float lower, float upper);
SELVATRIX_API int filterCloudZ(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZ>& out,
                               float lower, float upper);
SELVATRIX_API int voxelFilter(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out,
                              float leaf);
SELVATRIX_API int voxelFilter(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZ>& out,
                              float leaf);
// -1 (output untouched) unless max > min + 0.01 on every axis.
SELVATRIX_API int cropByMinMax(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out,
                               Eigen::Vector4f minPt, Eigen::Vector4f maxPt);
SELVATRIX_API int cropByMinMax(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZ>& out,
                               Eigen::Vector4f minPt, Eigen::Vector4f maxPt);
SELVATRIX_API void getSubCloud(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out,
                               const pcl::PointIndices& indices);
SELVATRIX_API void getSubCloud(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZ>& out,
                               const pcl::PointIndices& indices);
SELVATRIX_API void giveCloudColor(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out,
                                  int r, int g, int b);

// Normals from k neighbours when k > 0, else from the radius when it is
// positive, else none; oriented towards the viewpoint.
SELVATRIX_API pcl::PointCloud<pcl::Normal> estimateNormals(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& cloud, int k,
                                                           float radius, const pcl::PointIndices::Ptr& indices,
                                                           const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& surface,
                                                           const pcl::PointXYZ& viewpoint);
// Radius search when k < 3, else k nearest neighbours.
SELVATRIX_API void computeNormals(const pcl::PointCloud<pcl::PointXYZ>::Ptr& cloud,
                                  pcl::PointCloud<pcl::Normal>& normals, float radius, int k);
SELVATRIX_API void computeNormals(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& cloud,
                                  pcl::PointCloud<pcl::Normal>& normals, float radius, int k);

}  // namespace torVan
