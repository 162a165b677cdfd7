// Parallel voxel-grid downsampling of XYZ and XYZRGB clouds.
#pragma once
#include <memory>

namespace pcl {
struct PointXYZ;
struct PointXYZRGB;
template <typename PointT>
class PointCloud;
}  // namespace pcl

#define SORBANET_API __attribute__((visibility("default")))

// One point per occupied voxel (the mean of its points) into `out`, which
// must point to a cloud; width = voxel count, height 1, in no particular
// order. A y or z leaf size that is not positive takes the x leaf size;
// nothing comes out for an empty input or a non-positive x leaf. Non-finite
// points are skipped. workers outside 1..32 means 8. When the voxel count
// would overflow 64 bits the input is copied unchanged, with a warning.
SORBANET_API void downsampling(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& in,
                               std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& out, float leaf_x, float leaf_y,
                               float leaf_z, int workers);
// average_colour false keeps the colour of each voxel's first point.
SORBANET_API void downsampling(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& in,
                               std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& out, float leaf_x, float leaf_y,
                               float leaf_z, int workers, bool average_colour);
