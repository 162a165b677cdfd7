// Voxel-grid thinning of coloured points for any extent: one point per
// occupied cubic cell, the mean of its points. Cells are found through a
// hash table, so no extent can overflow an index, and the table and the
// cell list live from frame to frame. Output order and values are those of
// PCL's voxel grid: groups in order, within a group cells by z, then y, then
// x (cell = floor(coordinate * (1 / leaf)) in float); per cell the mean
// position and the colour means truncated to integers.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace algPlatform_QH {

class VoxelThinner {
 public:
  explicit VoxelThinner(float leaf) : inverseLeaf_(1.0f / leaf) {}

  // Starts a new set of points; earlier cells are forgotten, storage kept.
  void begin();

  // One point of full opacity into its group's cell.
  void add(uint32_t group, float x, float y, float z, uint8_t r, uint8_t g, uint8_t b) {
    const int32_t ix = cellOf(x), iy = cellOf(y), iz = cellOf(z);
    Cell* c = last_;
    if (!c || !c->is(group, ix, iy, iz)) c = last_ = &recent(group, ix, iy, iz);
    c->sx += x;
    c->sy += y;
    c->sz += z;
    c->r += r;
    c->g += g;
    c->b += b;
    ++c->n;
  }

  // Appends the cell means to out (groups in order, cells by z, y, x).
  void emit(pcl::PointCloud<pcl::PointXYZRGB>& out);

  size_t cells() const { return cells_.size(); }

 private:
  struct Cell {
    int32_t ix, iy, iz;
    uint32_t group;
    double sx, sy, sz;
    uint32_t r, g, b, n;
    bool is(uint32_t gr, int32_t x, int32_t y, int32_t z) const { return ix == x && iy == y && iz == z && group == gr; }
  };

  int32_t cellOf(float v) const {
    // Far beyond any measurement the cells saturate instead of wrapping.
    const float f = std::floor(v * inverseLeaf_);
    return f < -2147483520.0f ? INT32_MIN : f > 2147483520.0f ? INT32_MAX : static_cast<int32_t>(f);
  }
  // Cells of the last rows of an image come back often: a small direct-mapped
  // cache in front of the table keeps those look-ups out of main memory.
  Cell& recent(uint32_t group, int32_t ix, int32_t iy, int32_t iz);
  Cell& find(uint32_t group, int32_t ix, int32_t iy, int32_t iz, uint64_t hash);
  void grow();
  void sortCells();

  float inverseLeaf_;
  std::vector<uint64_t> slots_;  // tag | cell position + 1, 0 empty; size a power of two
  std::vector<int32_t> recent_;  // cell position + 1 by the hash's low bits
  std::vector<Cell> cells_;
  std::vector<uint64_t> keys_, keysTmp_;
  std::vector<uint32_t> order_;
  Cell* last_ = nullptr;
};

}  // namespace algPlatform_QH
