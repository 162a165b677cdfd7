// Scan-line flood fill of the region-removal filter, exposed for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace qv {
namespace filt {

struct FFillSegment {
  uint16_t y, left, right, prev_left, prev_right;
  int8_t dir;
};

struct ConnectedComp {
  cv::Rect rect{0, 0, 0, 0};
  cv::Point seed{-1, -1};
  int32_t label = -1;
  int32_t area = 0;
};

struct RelDiffParams {
  float low_scale, high_scale, tolerance;
};

// 8-connected fill of the mask (value in bits 8-15 of flags, mask only);
// a candidate joins when |u - v| <= k * v + b against a taken neighbour u.
int FloodFillCore(cv::Mat* image, cv::Mat* mask, cv::Point seed, uint16_t fill_value, ConnectedComp* comp, float k,
                  float b, int32_t flags, std::shared_ptr<std::vector<FFillSegment>>& stack,
                  std::shared_ptr<std::vector<FFillSegment>>& taken, int32_t max_area);

int floodFillGrad_CnIR(cv::Mat& img, cv::Mat& mask, cv::Point seed, uint16_t fill_value, uint8_t mask_value,
                       int32_t flags, const RelDiffParams& diff, ConnectedComp* region,
                       std::vector<FFillSegment>* stack, std::vector<FFillSegment>* taken, int32_t max_area);

}  // namespace filt
}  // namespace qv
