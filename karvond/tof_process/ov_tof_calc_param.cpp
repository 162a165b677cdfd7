// The iToF calculation state: construction and normalisation of the sensor
// values, real periods from the wiggling calibration, exposure calibration.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ov_tof_calc.h"
#include "ov_tof_cl.h"

namespace qv {

// The calculation record is set up and calibrated here. Construction brings frequencies to MHz,
// derives the unambiguous range of each and reports the outcome in init_status. Calibrated periods
// can then replace those ranges, looked up by a text key built from the normalised frequencies.
// Exposure correction shifts an image in place and does nothing until both of its coefficients
// have been loaded from JSON and are nonzero.
bool FormatCounts(int input_data_format, int* freq_count, int* hdr_count) {
  static const int kFreq[8] = {1, 2, 1, 2, 3, 3, 3, 2};
  static const int kHdr[8] = {1, 1, 2, 2, 1, 1, 2, 1};
  // The outputs are left untouched on failure, so callers must test the result before using them.
  if (input_data_format < 0 || input_data_format > 7) return false;
  *freq_count = kFreq[input_data_format];
  *hdr_count = kHdr[input_data_format];
  return true;
}

std::string FrequencyKey(int32_t freq) {
  const int32_t hz = freq > 999 ? freq : static_cast<int32_t>(static_cast<double>(freq) * 1000000.0);
  // 3 x Hz in 32-bit two's-complement arithmetic.
  const int32_t key = static_cast<int32_t>(3u * static_cast<uint32_t>(hz));
  return std::to_string(key);
}

namespace {
float PeriodOf(int32_t& freq) {
  if (freq <= 0) {
    freq = 0;
    return 0.0f;
  }
  // Large values are scaled down by 1000 in the caller's field, so 100000 becomes 100 and the
  // range is 1500 mm.
  if (freq > 1000) freq = static_cast<int32_t>(freq / 1000.0);
  return static_cast<float>(1.5e11 / (static_cast<double>(freq) * 1000000.0));
}
}  // namespace

TofCalculationParam::TofCalculationParam(int input_data_format_, int freq1_, int freq2_, int freq3_,
                                         int subframe_width_, int subframe_height_, int min_amp_, int max_amp_,
                                         int tof_sensor_, int phase_shift_count_)
    : input_data_format(input_data_format_),
      freq1(freq1_),
      freq2(freq2_),
      freq3(freq3_),
      subframe_width(subframe_width_),
      subframe_height(subframe_height_),
      raw_subframe_width(subframe_width_),
      raw_subframe_height(subframe_height_),
      min_amp(min_amp_),
      max_amp(max_amp_),
      tof_sensor(tof_sensor_),
      phase_shift_count(phase_shift_count_) {
  init_status = -1;
  // Without a first frequency the periods stay 0, and init_status is how the caller learns of it.
  if (freq1 <= 0) {
    freq1 = 0;
    freq2 = 0;
    init_status = -4;
    LOGE("input frequency not correct ", freq1);
    return;
  }
  period1 = PeriodOf(freq1);
  period2 = PeriodOf(freq2);
  period3 = PeriodOf(freq3);
  const uint32_t sensor = static_cast<uint32_t>(tof_sensor);
  if (!(sensor == 0 || sensor == 1 || sensor == 2 || sensor == 7)) tof_sensor = 0;
  // The unsigned cast turns negative counts into huge ones, so -1 becomes 4 just as 9 does; 0 to 8
  // are kept.
  if (static_cast<uint32_t>(phase_shift_count) > 8) phase_shift_count = 4;
  LOGI("freq1 ", freq1, " freq2 ", freq2, " freq3 ", freq3);
  init_status = 0;
}

TofCalculationParam::~TofCalculationParam() = default;

void TofCalculationParam::SetRealT(std::map<std::string, int> periods) {
  const int32_t freqs[3] = {freq1, freq2, freq3};
  float* targets[3] = {&period1, &period2, &period3};
  for (int i = 0; i < 3; ++i) {
    auto it = periods.find(FrequencyKey(freqs[i]));
    // A frequency without an entry keeps its computed period.
    if (it != periods.end()) *targets[i] = static_cast<float>(it->second);
  }
}

void TofCalculationParam::ExposureCalib(cv::Mat& image, int exposure1, int exposure2, int exposure3) {
  if (exposurek == 0.0f || exposure0 == 0.0f) return;
  if (subframe_width <= 0 || image.empty()) return;
  const int blocks = std::min(image.cols / subframe_width, 3);
  const int exposures[3] = {exposure1, exposure2, exposure3};
  for (int i = 0; i < blocks; ++i) {
    if (exposures[i] == 0) continue;
    // With exposurek 0.01 and exposure0 500, an exposure of 1500 adds 10 to its block; the sum
    // saturates at the limits of the sample type.
    const float v = (static_cast<float>(exposures[i]) - exposure0) * exposurek;
    const int offset = cvRound(v);
    cv::Mat block = image.colRange(i * subframe_width, (i + 1) * subframe_width);
    if (block.depth() == CV_16U) {
      for (int r = 0; r < block.rows; ++r) {
        uint16_t* row = block.ptr<uint16_t>(r);
        for (int c = 0; c < block.cols * block.channels(); ++c) row[c] = cv::saturate_cast<uint16_t>(row[c] + offset);
      }
    } else {
      cv::add(block, cv::Scalar::all(offset), block, cv::noArray(), block.type());
    }
  }
}

void TofCalculationParam::ExposureCalibParam(const char* json_text) {
  // Malformed text throws, leaving both coefficients as they were.
  const nlohmann::json js = nlohmann::json::parse(json_text ? json_text : "");
  if (js.is_null()) {
    LOGE("not contain exposure_param");
    return;
  }
  if (!js.is_object()) return;
  // The keys are independent: an absent one keeps its earlier value.
  if (js.contains("exposurek")) exposurek = js["exposurek"].get<float>();
  if (js.contains("exposure0")) exposure0 = js["exposure0"].get<float>();
}

}  // namespace qv
