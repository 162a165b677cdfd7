// Rin31 dToF family: shared image and histogram routines and the operators
// of the Rin31 pipeline (centroid peak finder, peak calibration, selection).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "ov_common_inside.h"
#include "ov_dtof_common.h"
#include "ov_dtof_mask.h"

// Lines of the Rin31 operators carry one source name whichever file emits them.
#define RLOG(lvl, ...) DTOF_LOG_AS("rin31_module.cpp", lvl, ##__VA_ARGS__)

// ---------------------------------------------------------------------------
// Shared routines.

constexpr int kRin31Bins = 96;

// 3x3 box sum (16-bit signed, saturating) of rows x cols histograms of 96
// words. Output image row i takes input row table[i]; borders replicate.
void fast_hist3x3binning(const int16_t* src, int rows, int cols, const uint8_t* table, int16_t* dst);
// The same for output rows [row_begin, row_end) only.
void fast_hist3x3binning_rows(const int16_t* src, int rows, int cols, const uint8_t* table, int16_t* dst, int row_begin,
                              int row_end);

// Mean of the non-zero values in a (2 (k / 2) + 1)-square window, clipped.
std::vector<uint16_t> meanFilter(const std::vector<uint16_t>& img, int width, int height, int k);
void getSobelGradientDirection(const cv::Mat& src, cv::Mat& grad_x, cv::Mat& grad_y, cv::Mat& direction);
void cannyOnU16ConvertToU8(const cv::Mat& src, cv::Mat& u8, cv::Mat& edges, double low, double high);
int minamp_process(int rows, int cols, uint16_t* depth, uint16_t* amplitude, int min_amp);
// Rows and cols must be multiples of 8 (-4 otherwise, images untouched).
int minamp_process_fast(int rows, int cols, uint16_t* depth, uint16_t* amplitude, int min_amp);
std::vector<uint8_t> dilate_mask_fast(const std::vector<uint8_t>& mask, int width, int height, int rx, int ry);
std::vector<uint16_t> findLocalMaxima(const std::vector<uint16_t>& img, int rows, int cols, int k);
void savebin(const std::string& path, const void* data, size_t len);

// ---------------------------------------------------------------------------
// One peak of a histogram.
struct PeakRin31 {
  int left_bin = 0;
  int right_bin = 0;
  int aux0 = 0;
  int aux1 = 0;
  int aux2 = 0;
  int max_bin = 0;
  float centroid = -1.0f;
  int area = 0;
  std::vector<int32_t> aux_values;
  bool operator<(const PeakRin31& o) const { return centroid < o.centroid; }
};

// Correlation of 96 bins with 17 taps centred on tap 8; negative results 0.
void conv_line2(const uint16_t* h, const int16_t* taps, int32_t* f);
// Peak search of one histogram of `bins` words: the baseline is taken off
// h in place (saturating at 0), the result is correlated with the
// 2 radius + 1 taps centred on tap `radius` (taps beyond the bins left out,
// negative results 0) into f, and up to two local maxima become peaks,
// windowed where f falls to 1/20 of them and nearest first; a centroid
// beyond bins - 5 keeps neither area nor position. Returns the peak count.
int find_peak2(uint16_t* h, int bins, int radius, uint16_t base, const int16_t* taps, int32_t* f, PeakRin31* peaks);
// The peak search alone on a filtered curve of `bins` values.
int find_peak2(const int32_t* f, int bins, PeakRin31* peaks);

// Correlations of hist[offset .. offset + range - 1] (clipped to the
// bin_count bins) with the fixed taps of the 208 ps bin time (19 taps,
// centred on tap 9) or of the 416 ps bin time (9 taps, centred on tap 4);
// taps beyond the histogram are left out.
std::vector<int32_t> conv_line208(const uint16_t* hist, int bin_count, int offset, int range);
std::vector<int32_t> conv_line416(const uint16_t* hist, int bin_count, int offset, int range);
// The strongest peak of hist[offset .. offset + range - 1], filtered with
// conv_line208 (bin time 208) or conv_line416 (any other): its window where
// the curve falls to 1/20 of the maximum, area and centroid, every bin
// counted from the histogram's start. A fresh record when no bin qualifies.
PeakRin31 find_peak1(const uint16_t* hist, int bin_count, int offset, int range, int bin_time);

// ---------------------------------------------------------------------------
// Operators.

// The Rin31 operators work on frames of rows x cols pixels (raw_height x
// raw_width of InputInfo).
class rin31_operator : public dtof_operator_base {
 public:
  int rows = 0;
  int cols = 0;
};

class find_peak_Centroid_rin31 : public rin31_operator {
 public:
  class DT_CL : public Kernel_Param {
   public:
    ~DT_CL() override {}
    int find_peak_cl_2peaks_v2_0(cv::Mat* binned_hist, cv::Mat* peak_out, cv::Mat* binning_totalcount, cv::Mat* base,
                                 cv::Mat* coeffs, int base_ratio, int cols, int rows);
  };

  class custom_param : public dtof_operator_param_base {
   public:
    int binning_enable = 1;
    int base_ratio = 15;
    int bin_time1 = 0;
    int bin_time2 = 0;
    int peak_type = 0;
    std::vector<int16_t> conv_coeffs = {-5, -5, -5, -5, -1, 3, 9, 8, 7, 5, 3, -2, -2, -2, -2, -2, -2};
  };

  DTOF_OPERATOR_OVERRIDES();
  ~find_peak_Centroid_rin31() override;
  virtual int find_peak_208(void* raw, int binning_enable, int base_ratio, const std::vector<short>& conv_coeffs,
                            PeakResult** out);

  std::unique_ptr<DT_CL> peak_kernel;
  uint8_t row_order[96] = {};
  int work_mode = 0;
  std::vector<uint16_t> total_count;
  cv::Mat base;
  cv::Mat raw_sum;
  cv::Mat raw_hist;
  cv::Mat peak_out;
  cv::Mat binned_hist;
  cv::Mat binning_totalcount;
  std::vector<PeakResult> peak_results;

 private:
  void CpuPeakLoop(const std::vector<short>& taps);
  uint16_t SignalRatio(int r, int c) const;
};

class calib_peak_rin31 : public rin31_operator {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int bin_time1 = 0;
    int bin_time2 = 0;
    int enable_remove_high_amp = 1;
  };

  DTOF_OPERATOR_OVERRIDES();
  virtual float laser_temp_comp(float t);
  virtual float spad_temp_comp(float t);

  std::vector<float> zero_offset;
  std::vector<float> amp_param;
  std::vector<float> laser_coeff;
  std::vector<float> spad_coeff;
  float reference_laser_temp = 0.0f;
  float reference_spad_temp = 0.0f;
  int offset_value = 0;

 private:
  int LoadZeroOffset(const nlohmann::json& doc, const std::string& dir);
};

class select_peak_rin31 : public rin31_operator {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int enable_strong_peak = 1;
    int enable_remove_dust = 0;
    int enable_peakwidth = 1;
    int peakw = 240;
    int remove_min_dep = 200;
    int remove_min_dep_amp = 100;
  };

  DTOF_OPERATOR_OVERRIDES();

  cv::Mat depth_buffer;
  cv::Mat amplitude_buffer;
};

class median_filter_rin31 : public rin31_operator {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int medianfilter_enable = 1;
    int self_med_enable = 1;
    int zero_count = 4;
    int flood_fill_enable = 0;
    float max_dist_k = 0.04f;
    float max_dist_b = 60.0f;
    int threshold = 10;
  };

  DTOF_OPERATOR_OVERRIDES();

  cv::Mat result_image;

 private:
  cv::Mat median_copy_;  // the depth before the median, kept between frames
};

class remove_glare_rin31 : public rin31_operator {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int enable_remove_glare = 1;
    int condition_amp = 7000;
    int condition_ref = 1300;
    int ref_min_degree1 = 1500;
    int ref_min_degree2 = 1000;
    int min_reflectivity = 10;
    int ref_min_ultra = 65;
    int high_num = 30;
    int reflect_dis = 600;
    int min_reflectivity_near = 10;
    int col_rad1 = 2;
    int row_rad1 = 0;
    int col_rad2 = 6;
    int row_rad2 = 0;
    int highlight_scale = 800;
    int dep_thr1 = 100;
    int dep_thr2 = 200;
    int xishu = 8;
    float ratio = 1.0f;
  };

  DTOF_OPERATOR_OVERRIDES();

 private:
  // Work images kept from frame to frame, and e^(a / highlight_scale) of
  // every amplitude a for the scale they were made for.
  cv::Mat amax_, low_, sum_, count_, nonzero_;
  std::vector<float> exp_of_amp_;
  int exp_scale_ = 0;
};

class remove_near_noise_rin31 : public rin31_operator {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int enable_remove_near_noise = 1;
    int start_id = 220;
    int mindis_val = 100;
    int mindis_count = 10;
  };
  DTOF_OPERATOR_OVERRIDES();
};

class remove_flypts_rin31 : public rin31_operator {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int enable_remove_flypts = 1;
    int zero_count = 4;
  };
  DTOF_OPERATOR_OVERRIDES();

  cv::Mat depth_copy;
  cv::Mat gray_image;
  cv::Mat edge_image;
  cv::Mat gradient_x;
  cv::Mat gradient_y;
  cv::Mat gradient_direction;
};

class remove_mask_rin31 : public dtof_mask_operator {
 public:
  remove_mask_rin31() : dtof_mask_operator("rin31_module.cpp") {}
  int init(const nlohmann::json& params, std::string dir, const InputInfo& info, void* handle) override;
  int work(std::vector<PackDataHistogram>& packs, const ProcessParams& params,
           std::shared_ptr<dtof_operator_param_base> param, void* handle) override;

  cv::Mat rays;
  std::vector<int> right_edges;

 private:
  std::string LoadCalibration(const std::string& dir, std::vector<float>* offsets);
};

// 3 x 3 median of the non-zero values of each inner pixel's window (the lower
// middle one for an even count); 0 where the window holds zero_count zeros or
// more. Border rows and columns keep their values. depth is CV_16UC1.
void ZeroAwareMedian3x3(cv::Mat& depth, int zero_count);
// The same with the copy of the input it needs kept in `copy` between calls.
void ZeroAwareMedian3x3(cv::Mat& depth, int zero_count, cv::Mat& copy);

namespace rin31 {
// Curve of (upper bound, slope, intercept) triples at t; 0 without a triple.
float EvalCurve(const std::vector<float>& coeff, float t);
// 64-bit FNV-1a over the image's pixel bytes, row by row (cols x element size each).
uint64_t Fnv1a64(const cv::Mat& img);
uint64_t Fnv1a64(const void* data, size_t len, uint64_t hash = 0xcbf29ce484222325ULL);
// The element a frame's operators work on, or null after the debug line
// "type!=RAW_HIST skip" when it holds no histogram frame.
PackDataHistogram* RawHistElement(std::vector<PackDataHistogram>& packs, const ProcessParams& pp);
// zero_offset.png's values row by row; with an image embedded in calib.json
// under "base64", each 65535 takes the next embedded value (escapes beyond
// the embedded values stay 65535). Throws std::runtime_error("PNG
// decompression failed!") when the embedded image does not decode.
std::vector<uint16_t> ZeroOffsetValues(const nlohmann::json& doc, const cv::Mat& png);
// The neighbour (dx, dy) whose depth an edge pixel takes when the depth
// gradient points at `degrees` (0 to below 360, y downwards): the one
// against the gradient, in eight sectors of 45 degrees centred on 0, 45, ...
cv::Point FlyingPointNeighbour(float degrees);
// "not supported sensor ID" check shared by the Rin31 operators.
bool SensorSupported(const InputInfo& info);
// The element's peak records, or null after an error line when the element
// holds fewer than rows x cols records.
PeakResult* PeakRecords(PackDataHistogram& e, int rows, int cols);
}  // namespace rin31

// Registration of the Rin31 operators; each Rin31 source registers them (a
// repeated key keeps one creator of the same class).
#define RIN31_AUTO_REGISTER()                                                                                      \
  static AutoRegister reg_find_peak_Centroid_rin31("find_peak", "rin31",                                           \
                                                   []() { return std::make_shared<find_peak_Centroid_rin31>(); }); \
  static AutoRegister reg_calib_peak_rin31("calib_peak", "rin31",                                                  \
                                           []() { return std::make_shared<calib_peak_rin31>(); });                 \
  static AutoRegister reg_select_peak_rin31("select_peak", "rin31",                                                \
                                            []() { return std::make_shared<select_peak_rin31>(); });               \
  static AutoRegister reg_median_filter_rin31("median_filter", "rin31",                                            \
                                              []() { return std::make_shared<median_filter_rin31>(); });           \
  static AutoRegister reg_remove_glare_rin31("remove_glare", "rin31",                                              \
                                             []() { return std::make_shared<remove_glare_rin31>(); });             \
  static AutoRegister reg_remove_near_noise_rin31("remove_near_noise", "rin31",                                    \
                                                  []() { return std::make_shared<remove_near_noise_rin31>(); });   \
  static AutoRegister reg_remove_flypts_rin31("remove_flypts", "rin31",                                            \
                                              []() { return std::make_shared<remove_flypts_rin31>(); });           \
  static AutoRegister reg_remove_mask_rin31("remove_mask", "rin31",                                                \
                                            []() { return std::make_shared<remove_mask_rin31>(); })
