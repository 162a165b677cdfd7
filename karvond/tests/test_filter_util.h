// Helpers of the depth-filter tests: images, records and a bare handle.
#pragma once

#include <memory>
#include <opencv2/core.hpp>

#include "ov_algo_params.h"
#include "ov_common_inside.h"
#include "ov_image_filter.h"

namespace ftest {

inline OvMat Rec(cv::Mat& m) { return CvMat2OvMat(m, true); }

// Noisy surfaces with holes, edges and a few spikes.
inline cv::Mat Depth(int rows, int cols, uint64_t seed, int zeros_every = 11) {
  cv::Mat d(rows, cols, CV_16UC1);
  cv::RNG rng(seed);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      int v = (x < cols / 2 ? 1000 : 1600) + y * 2 + rng.uniform(-15, 16);
      if (rng.uniform(0, zeros_every) == 0) v = 0;
      if (rng.uniform(0, 97) == 0) v = rng.uniform(200, 5000);
      d.at<uint16_t>(y, x) = static_cast<uint16_t>(v);
    }
  return d;
}

struct Handle {
  qv::ALGO_PARAMS* p = new qv::ALGO_PARAMS();
  ~Handle() { delete p; }
  void* h() { return p; }
};

}  // namespace ftest
