// Wiggling calibration: per-frequency correction of the wrapped distance,
// either through a lookup table (per integration time) or a constant offset
// interpolated between calibrated frequencies.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>

#include "ov_common_inside.h"

namespace qv {

// Table rule of one 16-bit sample (CPU and kernel alike): wrap by one table
// length either way, then look up; 32767 and samples still out of range stay.
inline uint16_t WigglingLookup(uint16_t raw, const int32_t* table, int n) {
  int v = static_cast<int16_t>(raw);
  if (v == 32767) return raw;
  if (v < 0)
    v += n;
  else if (v >= n)
    v -= n;
  if (v < 0 || v >= n) return raw;
  const int32_t t = table[v];
  return static_cast<uint16_t>(t < 0 ? 0 : (t > 65535 ? 65535 : t));
}

// Offset rule of one 16-bit sample: shift, narrow, wrap into [0, period].
inline uint16_t WigglingShift(uint16_t raw, float offset, int period) {
  const int16_t v = static_cast<int16_t>(raw);
  if (v == 32767) return raw;
  const float s = static_cast<float>(v) + offset;
  // Sums beyond int32 (a wild offset) saturate before the narrowing.
  const int32_t t =
      !(s == s) ? 0 : (s >= 2147483520.0f ? 2147483647 : (s <= -2147483648.0f ? INT32_MIN : static_cast<int32_t>(s)));
  int16_t w = static_cast<int16_t>(t);
  while (w > period) w = static_cast<int16_t>(w - period);
  while (w < 0) w = static_cast<int16_t>(w + period);
  return static_cast<uint16_t>(w);
}

// One calibrated frequency at one integration time.
class freqInfo {
 public:
  freqInfo() = default;
  explicit freqInfo(const nlohmann::json& entry);
  // Output of every 16-bit input under the table rule (65536 x 1 uint16),
  // built on first CPU use.
  const uint16_t* Full();
  cv::Mat lut;  // N x 1 int32
  cv::Mat full;
  int32_t freq = 0;
  double real_T = 0;
  bool valid = false;
};

class Wiggling_CL : public Kernel_Param {
 public:
  ~Wiggling_CL() override = default;
  int wiggling(cv::Mat& image, cv::Mat& table, int cols, int rows, int offset);
};

class WigglingParam : public param_handle_base {
 public:
  WigglingParam() = default;
  explicit WigglingParam(const char* path);
  ~WigglingParam() override = default;

  int calib(cv::Mat& image, std::vector<int32_t> freqs, int32_t width, int32_t height);
  int GetOffset(int32_t freq, float& offset) const;
  cv::Mat GetLut(int32_t freq) const;

  std::map<std::string, std::pair<freqInfo, freqInfo>> luts;
  std::map<std::string, int32_t> period_by_key;
  std::shared_ptr<Wiggling_CL> wiggling_cl;
  int32_t status = -1;
  std::vector<int32_t> freqs;
  std::vector<float> offsets;
  int32_t sensor_mode = 0;
};

}  // namespace qv
