// Short names for the cloud types of the library's signatures, kept out of
// namespace torVan so callers' own names there never collide with them.
#pragma once
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace selvatrix {
using CloudRGB = pcl::PointCloud<pcl::PointXYZRGB>;
using CloudRGBPtr = CloudRGB::Ptr;
using NormalsPtr = pcl::PointCloud<pcl::Normal>::Ptr;
}  // namespace selvatrix
