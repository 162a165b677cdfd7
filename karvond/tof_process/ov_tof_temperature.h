// Temperature calibration: a distance offset from the sensor temperature,
// either one offset for the whole image (types 3 and 4, linear) or a
// per-pixel table of quadratics per column, row or 8 x 8 tile (types 0..2).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "ov_common_inside.h"

namespace qv {

// Uniform rule of one sample (CPU and kernel alike): the exact float sum,
// truncated toward zero and saturated to 0..65535.
inline uint16_t TemperatureAdd(uint16_t v, float offset) {
  const float s = static_cast<float>(v) + offset;
  if (!(s > 0.0f)) return 0;
  if (s >= 65535.0f) return 65535;
  return static_cast<uint16_t>(static_cast<uint32_t>(s));
}

class TempCalibParam : public param_handle_base {
 public:
  class TEMPERATURE_CL : public Kernel_Param {
   public:
    ~TEMPERATURE_CL() override = default;
    static std::string& src_code();
    int temperate(cv::Mat& image, float offset, uint16_t skip);
  };

  TempCalibParam() = default;
  TempCalibParam(const char* source, bool from_text);
  ~TempCalibParam() override = default;

  int calib(cv::Mat& image, float temperature, bool wiggling_applied);
  float getDelta(float temperature) const;
  void updateTemperature(float temperature, int rows, int cols);

  int32_t type = -1;
  std::vector<float> params;
  float last_temperature = 100000.0f;
  float t0 = 0.0f;
  cv::Mat offset_table;  // CV_32FC1
  int32_t status = -1;
  std::shared_ptr<TEMPERATURE_CL> temperature_cl;
};

}  // namespace qv
