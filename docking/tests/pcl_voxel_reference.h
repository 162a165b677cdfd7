// PCL's voxel grid over a cloud of any extent: the cloud is cut into slabs
// of whole cells along z, each small enough for the grid's integer cell
// index, and the slabs' outputs are joined in order of z. Cells do not
// depend on where a slab starts (cell = floor(coordinate / leaf)), so the
// joined cloud is what one grid over the whole cloud would give without
// its index limit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>
#include <memory>

#include <pcl/common/common.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace qhtest {

inline void pclVoxelGridAnyExtent(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& in, float leaf,
                                  pcl::PointCloud<pcl::PointXYZRGB>& out) {
  out.clear();
  if (in->empty()) return;
  const float inv = 1.0f / leaf;
  pcl::PointXYZRGB lo, hi;
  pcl::getMinMax3D(*in, lo, hi);
  const int64_t dx = static_cast<int64_t>((hi.x - lo.x) * inv) + 2, dy = static_cast<int64_t>((hi.y - lo.y) * inv) + 2;
  const int64_t cellsPerSlab = std::max<int64_t>(1, std::numeric_limits<int32_t>::max() / 2 / (dx * dy) - 2);
  const auto slabOf = [&](float z) {
    const auto cz = static_cast<int64_t>(std::floor(z * inv));
    return cz >= 0 ? cz / cellsPerSlab : -((-cz - 1) / cellsPerSlab) - 1;
  };
  const int64_t first = slabOf(lo.z);
  std::vector<pcl::PointCloud<pcl::PointXYZRGB>::Ptr> slabs(static_cast<size_t>(slabOf(hi.z) - first + 1));
  for (const auto& p : *in) {
    auto& slab = slabs[static_cast<size_t>(slabOf(p.z) - first)];
    if (!slab) slab = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    slab->push_back(p);
  }
  pcl::VoxelGrid<pcl::PointXYZRGB> grid;
  grid.setLeafSize(leaf, leaf, leaf);
  pcl::PointCloud<pcl::PointXYZRGB> part;
  for (const auto& slab : slabs) {
    if (!slab) continue;
    grid.setInputCloud(slab);
    grid.filter(part);
    out.insert(out.end(), part.begin(), part.end());
  }
}

}  // namespace qhtest
