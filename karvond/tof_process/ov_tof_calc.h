// iToF calculation state of a processing handle and the multi-frequency
// unwrapping engine it holds. Internal to libKarvond.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "ov_common_inside.h"

class FREQ_FUSION_CL;

namespace qv {

class PhaseShift_CL;
class PhaseShift_CL_Binning;

// Gains of the gtof taps: the letter names the tap, the digit the phase
// sub-frame. Process-wide, 1.0 until the algorithm parameters set them
// (atomics: the parameter file may be reloaded while frames are parsed).
extern std::atomic<float> k_gtof_tap_scale_a0, k_gtof_tap_scale_a1, k_gtof_tap_scale_a2;
extern std::atomic<float> k_gtof_tap_scale_b0, k_gtof_tap_scale_b1, k_gtof_tap_scale_b2;
extern std::atomic<float> k_gtof_tap_scale_c0, k_gtof_tap_scale_c1, k_gtof_tap_scale_c2;

// Region means last accepted as the high and the low gtof exposure; shared by
// every handle.
extern std::atomic<int> gtof_high_mean;
extern std::atomic<int> gtof_low_mean;

// Frequency and exposure blocks of a unified image by data format (0..7);
// false for any other format.
bool FormatCounts(int input_data_format, int* freq_count, int* hdr_count);

// Key of per-frequency tables: decimal text of 3 x the frequency in Hz
// (a value above 999 is taken as already in Hz).
std::string FrequencyKey(int32_t freq);

// Two- and three-frequency unwrapping of single pixels.
class FreqFusion {
 public:
  bool init2(float f1, float f2, float r1, float r2);
  float work2(float d1, float d2) const;
  bool init3(float f1, float f2, float f3, float r1, float r2, float r3);
  float work3(float d1, float d2, float d3) const;

  bool use_three_freqs = false;
  bool fix_period = true;
  float sigma = 0.1f;
  float k_threefreqfusion_threshold_scale = 0.8f;
  int32_t distance_source = -1;
  float proj_x[3] = {0, 0, 0};
  float proj_y[3] = {0, 0, 0};
  float period1 = 0, period2 = 0, period3 = 0;
  float cached_freqs[3] = {0, 0, 0};
  // y key -> entries (x key, wrap counts k1, k2, k3)
  std::map<int, std::vector<std::pair<int, std::array<float, 3>>>> segment_map;
  float match_radius = 0;
  float crt_scale2 = 0;
  float crt_scale1 = 0;
  int32_t crt_inverse = 0;
  int32_t crt_modulus = 0;
  bool low_second_freq = false;
};

class TofCalculationParam : public param_handle_base {
 public:
  TofCalculationParam(int input_data_format, int freq1, int freq2, int freq3, int subframe_width, int subframe_height,
                      int min_amp, int max_amp, int tof_sensor, int phase_shift_count);
  ~TofCalculationParam() override;

  void SetRealT(std::map<std::string, int> periods);
  void ExposureCalib(cv::Mat& image, int exposure1, int exposure2, int exposure3);
  void ExposureCalibParam(const char* json_text);

  // Entry of the 570 family (tof_sensor 1 and 7).
  int Parse570Rawdata(void* data, int data_lenth, int motion_blur_tolerance, int gray_mode, int hdr_flag,
                      int pixel_mode, int pyr_binning);

  // Entry of the gtof family (tof_sensor 0), its length check and the order
  // of the exposures of an HDR frame.
  int ParseGtofRawdata(void* data, int data_lenth, int motion_blur_tolerance, int gray_mode, int hdr_flag,
                       int pixel_mode, int pyr_binning);
  int CheckSize(int length, int pixel_mode, int hdr_flag);
  void CheckHdr(const int16_t* raw, const int16_t** first, const int16_t** second, int hdr_flag, bool check);

  std::shared_ptr<PhaseShift_CL> phase_shift_cl;
  std::shared_ptr<PhaseShift_CL_Binning> phase_shift_binning_cl;
  std::shared_ptr<FREQ_FUSION_CL> freq_fusion_cl;
  int32_t input_data_format;
  int32_t freq1, freq2, freq3;                  // MHz, 0 = unused
  float period1 = 0, period2 = 0, period3 = 0;  // unambiguous range, mm
  int32_t subframe_width, subframe_height;
  int32_t raw_subframe_width, raw_subframe_height;
  int32_t min_amp, max_amp;
  int32_t freq_count = 2, hdr_count = 2, gtof_group_count = 2;
  int32_t tof_sensor;
  int32_t phase_shift_count;
  int32_t st_option = 0;
  bool fix_period = true;
  bool check_exposure = true;
  float sigma = 0.1f;
  float exposurek = 0;
  float exposure0 = 0;
  cv::Mat unified_depth;
  cv::Mat unified_amp;
  std::vector<cv::Mat> pyr_work0;  // raw levels
  std::vector<cv::Mat> pyr_work1;  // depth levels
  std::vector<cv::Mat> pyr_work2;  // amplitude levels
  cv::Mat binned_raw;
  cv::Mat hdr_depth, hdr_amp;
  cv::Mat fused_depth, fused_amp;
  FreqFusion fusion;
  int32_t init_status = -1;
};

// Full-resolution parse of a 570-family frame into depth and amplitude.
int parse_570_rawdata(TofCalculationParam* param, void* data, int length, cv::Mat& depth, cv::Mat& amplitude,
                      int motion_blur_tolerance, int gray_mode, int hdr_flag, int phase_shift_count, int dcs_offset);

// 2 x 2 binning parse of 640 x 480 raw sub-frames into 320 x 240 images; sets
// the record's sub-frame size to 320 x 240.
int parse_570_rawdata_binning(TofCalculationParam* param, void* data, int length, cv::Mat& depth, cv::Mat& amplitude,
                              int motion_blur_tolerance, int gray_mode, int hdr_flag, int phase_shift_count);

// Full-resolution parse whose weak pixels take the values of the finest
// coarser level (pyr_binning levels) with enough amplitude.
int parse_570_rawdata_pyrbinning(TofCalculationParam* param, void* data, int length, cv::Mat& depth, cv::Mat& amplitude,
                                 int motion_blur_tolerance, int gray_mode, int hdr_flag, int phase_shift_count,
                                 int pyr_binning, int dcs_offset);

// Halves 16-bit raw samples in both directions by a wrap-around mean of the
// decoded 2 x 2 block (2048 where any is saturated); the result is decoded.
void pyrDownCustom570(cv::Mat src, cv::Mat& dst, int dcs_offset);

// Per-pixel decode of one row of a group (n = 2 or 4 phase rows): the CPU
// rule of the 570 family, eight pixels per step with a scalar tail.
void Decode570Row(const int16_t* const* phases, int n, int width, float factor, int dcs_offset, int tolerance,
                  int min_amp, int max_amp, uint16_t* depth, uint16_t* amplitude);

// gtof decoders: one exposure (first sample `first`) into columns
// [index * W, (index + 1) * W) of the images, one to one or from 2 x 2 raw
// blocks; both always return 0.
int parse_gtof_rawdata(TofCalculationParam* param, const int16_t* first, int W, int H, cv::Mat& depth,
                       cv::Mat& amplitude, int motion_blur_tolerance, int gray_mode, int index);
int parse_gtof_rawdata_binning(TofCalculationParam* param, const int16_t* first, int W, int H, cv::Mat& depth,
                               cv::Mat& amplitude, int motion_blur_tolerance, int gray_mode, int index);
// One output row of each decoder (n pixels; n raw pixels for the binning
// decoder, whose bottom raw row lies `stride` samples below the top one).
void parseSinglePixel(const int16_t* s0, const int16_t* s1, const int16_t* s2, int16_t* amplitude, int16_t* depth,
                      int n, int R, int motion_blur_tolerance, int min_amp, int max_amp, bool amplitude_output);
void parseSinglePixel_binning(const int16_t* s0, const int16_t* s1, const int16_t* s2, int16_t* amplitude,
                              int16_t* depth, int n, int R, int motion_blur_tolerance, int min_amp, int max_amp,
                              bool amplitude_output, int stride);
// 2 x 2 sums of three-tap raw pixels (saturating); a block that reaches
// `limit` gets `limit` in all three taps.
void pyrDownCustomGPixel(cv::Mat src, cv::Mat& dst, int limit);
// Weak pixels of the first exposure take the depth of the first of `levels`
// summed levels with enough amplitude.
int parse_gtof_rawdata_pyrbinning(TofCalculationParam* param, const int16_t* first, int W, int H, cv::Mat& depth,
                                  cv::Mat& amplitude, int motion_blur_tolerance, int gray_mode, int index, int levels);

// ST-family frame into the unified images (tof_sensor 2).
int parse_ST_rawdata(TofCalculationParam* param, void* raw, int data_lenth, cv::Mat& depth, cv::Mat& amplitude,
                     int motion_blur_tolerance, int gray_mode, int hdr_flag, int phase_delay_ns);

// Fusion routines of the frequency and HDR stages.
int freq_fusion(TofCalculationParam* param, cv::Mat& src, cv::Mat& dst, cv::Mat& amplitude);
int freq3_fusion(TofCalculationParam* param, cv::Mat& src, cv::Mat& dst);
int freq3_fusion_lut(TofCalculationParam* param, cv::Mat& src, cv::Mat& dst);
int hdr_fusion(TofCalculationParam* param, cv::Mat& amp_in, cv::Mat& depth_in, cv::Mat& amp_out, cv::Mat& depth_out,
               int mode, float ratio);

// CPU rules of the two-frequency fusion, rows [0, H) of dst from rows y and
// y + H of src. Rule A: format 7 fallback; rule B: other formats.
void FuseTwoRuleA(const FreqFusion& f, const cv::Mat& src, cv::Mat& dst, float r1, float r2);
void FuseTwoRuleB(const FreqFusion& f, const cv::Mat& src, cv::Mat& dst, float r1, float r2);

// Unwrapped float distance as a 16-bit sample: out of range is invalid (0).
inline uint16_t StoreDistance(float v) {
  if (!(v >= 0.0f) || v >= 65536.0f) return 0;
  return static_cast<uint16_t>(static_cast<uint32_t>(v));
}

}  // namespace qv
