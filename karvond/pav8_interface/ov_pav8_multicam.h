// Multi-camera interference detection: the block grids it compares and the
// state that links frames. Internal to libKarvond.
#pragma once

#include <cstdint>
#include <set>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"

namespace qv {
namespace pav8 {

// Grid cells ordered by row, then column.
struct cvPointComparotor {
  bool operator()(const cv::Point& a, const cv::Point& b) const { return a.y != b.y ? a.y < b.y : a.x < b.x; }
};
using CellSet = std::set<cv::Point, cvPointComparotor>;

// Detector state kept in the global handle between calls.
class MultiCameraDetector : public param_handle_base {
 public:
  ~MultiCameraDetector() override = default;

  cv::Mat prev_near;  // near-depth grid of the last call (16-bit)
  int32_t counter = 0;
  CellSet prev_jump;
};

// Block size of a depth image: 20 pixels, 10 below 480 rows.
int DetectBlockSize(int rows);

// Per block of b x b pixels: the 15th percentile of the non-zero depth values
// (0 when none) and the 95th percentile of all amplitude values. Both images
// are 16-bit, one channel, of one size.
void DetectGrids(const cv::Mat& depth, const cv::Mat& amp, int b, cv::Mat* near_grid, cv::Mat* amp_grid);

// Value of rank trunc((n - 1) * p) of n values (ascending), by selection;
// reorders the values. n > 0.
uint16_t Percentile(uint16_t* values, int n, double p);

}  // namespace pav8
}  // namespace qv
