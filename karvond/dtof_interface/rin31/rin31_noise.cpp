// Rin31 depth clean-up after peak selection: row tails full of very near
// returns are cleared, and points on depth edges take the depth of the
// neighbour that lies along the depth gradient.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "rin31_module.h"

using nlohmann::json;

namespace {

// The frame's element, or null: an index outside the list, or (after the
// debug line) an empty image.
PackDataHistogram* Element(std::vector<PackDataHistogram>& packs, const ProcessParams& pp, bool need_amplitude,
                           const char* empty_line) {
  // The sign is tested before the cast to size_t, which would turn a negative index into a huge
  // one. The pointer returned below points into packs, so it holds only until that vector is
  // resized.
  if (pp.nhist < 0 || static_cast<size_t>(pp.nhist) >= packs.size()) return nullptr;
  PackDataHistogram& e = packs[static_cast<size_t>(pp.nhist)];
  if (e.depth.data == nullptr || e.depth.empty() ||
      (need_amplitude && (e.amplitude.data == nullptr || e.amplitude.empty()))) {
    RLOG(-1, empty_line);
    return nullptr;
  }
  return &e;
}

// The pixel loops run over the rows and cols taken in init and read 16-bit values, so an image of
// another size or type has to be turned away before them.
bool SizeMatches(const cv::Mat& m, int rows, int cols) {
  if (m.rows == rows && m.cols == cols && m.type() == CV_16UC1) return true;
  RLOG(2, "image size not supported: ", m.cols, " x ", m.rows, ", 16-bit ", cols, " x ", rows, " needed");
  return false;
}

// Neighbour offsets (dx, dy) of the eight gradient sectors; y grows downwards.
constexpr int kSector[8][2] = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}};

}  // namespace

// ---------------------------------------------------------------------------
// remove_near_noise_rin31

int remove_near_noise_rin31::init(const json&, std::string, const InputInfo& info, void*) {
  if (!rin31::SensorSupported(info)) return -4;
  rows = info.raw_height;
  cols = info.raw_width;
  return 0;
}

std::shared_ptr<dtof_operator_param_base> remove_near_noise_rin31::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int remove_near_noise_rin31::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  // The record must be this operator's own custom_param; a null pointer or another record type
  // gives -1 and no value is read.
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  dtof::ReadInt(params, "enable_remove_near_noise", &p->enable_remove_near_noise);
  dtof::ReadInt(params, "start_id", &p->start_id);
  dtof::ReadInt(params, "mindis_val", &p->mindis_val);
  dtof::ReadInt(params, "mindis_count", &p->mindis_count);
  RLOG(0, "remove_near_noise >>>> enable_remove_near_noise:", p->enable_remove_near_noise, ",start_id:", p->start_id,
       ",mindis_val:", p->mindis_val, ",mindis_count:", p->mindis_count);
  return 0;
}

int remove_near_noise_rin31::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                                  std::shared_ptr<dtof_operator_param_base> param, void*) {
  PackDataHistogram* e = Element(packs, pp, true, "depth or ampt empty");
  if (e == nullptr) return -1;
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -4;
  // The switch is tested before the image sizes, so a disabled operator returns 0 even for a frame
  // of another size.
  if (p->enable_remove_near_noise == 0) return 0;
  if (!SizeMatches(e->depth, rows, cols) || !SizeMatches(e->amplitude, rows, cols)) return -4;
  const int start = std::max(p->start_id, 0);  // a negative start counts from the row start
  if (start >= cols) return 0;
  for (int y = 0; y < rows; ++y) {
    uint16_t* d = e->depth.ptr<uint16_t>(y);
    uint16_t* a = e->amplitude.ptr<uint16_t>(y);
    int n = 0;
    // Zero depths are not counted, and column start itself is cleared below but not counted here.
    // With the default settings, eleven depths of 1 to 99 from column 221 on clear the row from
    // column 220 to its end in both images; ten leave it as it is.
    for (int x = start + 1; x < cols; ++x)
      if (d[x] > 0 && d[x] < p->mindis_val) ++n;
    if (n > p->mindis_count)
      for (int x = start; x < cols; ++x) d[x] = a[x] = 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// remove_flypts_rin31

cv::Point rin31::FlyingPointNeighbour(float degrees) {
  // Adding half a sector before the division centres each sector on its angle: 100 degrees gives
  // 122.5 / 45 = 2.7, so sector 2, the pixel above. Angles from 337.5 up belong to sector 0 again,
  // which the first test handles; without it they would land in sector 7 through the clamp.
  const int k = degrees < 337.5f ? std::min(std::max(static_cast<int>((degrees + 22.5f) / 45.0f), 0), 7) : 0;
  return {kSector[k][0], kSector[k][1]};
}

int remove_flypts_rin31::init(const json&, std::string, const InputInfo& info, void*) {
  if (!rin31::SensorSupported(info)) return -4;
  rows = info.raw_height;
  cols = info.raw_width;
  // These have the size and type that the calls in work produce, so OpenCV writes into them and
  // does not allocate anew for each frame.
  depth_copy = cv::Mat::zeros(rows, cols, CV_16UC1);
  gray_image = cv::Mat::zeros(rows, cols, CV_8UC1);
  edge_image = cv::Mat::zeros(rows, cols, CV_8UC1);
  gradient_x = cv::Mat::zeros(rows, cols, CV_32FC1);
  gradient_y = cv::Mat::zeros(rows, cols, CV_32FC1);
  gradient_direction = cv::Mat::zeros(rows, cols, CV_32FC1);
  return 0;
}

std::shared_ptr<dtof_operator_param_base> remove_flypts_rin31::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int remove_flypts_rin31::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  dtof::ReadInt(params, "enable_remove_flypts", &p->enable_remove_flypts);
  dtof::ReadInt(params, "zero_count", &p->zero_count);
  RLOG(0, "remove_flypts >>>> enable_remove_flypts:", p->enable_remove_flypts, ",zero_count:", p->zero_count);
  return 0;
}

int remove_flypts_rin31::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                              std::shared_ptr<dtof_operator_param_base> param, void*) {
  PackDataHistogram* e = Element(packs, pp, false, "depth empty");
  if (e == nullptr) return -1;
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -4;
  if (p->enable_remove_flypts == 0) return 0;
  if (!SizeMatches(e->depth, rows, cols)) return -4;
  // Depth is changed in place below, so edges, gradients and neighbour values all come from this
  // copy. Otherwise a replaced point would feed into the next one and the result would depend on
  // the scan order.
  e->depth.copyTo(depth_copy);
  cannyOnU16ConvertToU8(depth_copy, gray_image, edge_image, 30.0, 60.0);
  getSobelGradientDirection(depth_copy, gradient_x, gradient_y, gradient_direction);
  if (rows <= 40 || cols <= 40) return 0;
  // The margin of 20 pixels on each side also keeps the one-pixel step to a neighbour inside the
  // image.
  for (int y = 20; y <= rows - 21; ++y) {
    const uint8_t* edge = edge_image.ptr<uint8_t>(y);
    const uint16_t* copy = depth_copy.ptr<uint16_t>(y);
    const float* dir = gradient_direction.ptr<float>(y);
    uint16_t* out = e->depth.ptr<uint16_t>(y);
    for (int x = 20; x <= cols - 21; ++x) {
      // Only edge pixels with a depth of at most 999 are candidates, and a depth of 0 is among
      // them.
      if (edge[x] == 0 || copy[x] > 999) continue;
      const cv::Point n = rin31::FlyingPointNeighbour(dir[x]);
      const uint16_t m = depth_copy.at<uint16_t>(y + n.y, x + n.x);
      // A candidate of 900 takes a neighbour of 2099 but not one of 2100. A neighbour of 0 is
      // within the limit for every candidate, so the pixel then becomes 0.
      if (std::fabs(static_cast<float>(out[x]) - static_cast<float>(m)) < 1200.0f) out[x] = m;
    }
  }
  return 0;
}

RIN31_AUTO_REGISTER();
