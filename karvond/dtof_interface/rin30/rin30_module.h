// Rin30 dToF family: point-spread glare prediction (its block, tile and
// window records and the tile and window rules are shared with the Rin31
// glare operator, which uses other block and tile sizes), and the operators
// that select peaks from the peak-word planes and shape the images.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "ov_dtof_common.h"

// Lines of the Rin30 operators carry one source name whichever file emits them.
#define R30LOG(lvl, ...) DTOF_LOG_AS("rin30_module.cpp", lvl, ##__VA_ARGS__)

// One block of the frame condensed: distance of its brightest return, its
// point-spread energy and its amplitude-weighted centre.
struct glare_block {
  int depth = 0;
  float energy = 0.0f;
  float centre_x = 0.0f;
  float centre_y = 0.0f;
};

// Main and second surface of one tile and the glare predicted at each.
struct glare_tile {
  uint16_t main_depth = 0;
  uint16_t main_glare = 0;
  uint16_t second_depth = 0;
  uint16_t second_glare = 0;
};

// Distances strictly between lower and upper below level are glare.
struct glare_window {
  int lower = 0;
  int upper = 0;
  uint16_t level = 0;
};

namespace dtof_glare {

// Distance groups of a tile's (amplitude, distance) pairs (distances not 0):
// sorted by distance, neighbours closer than 101 share a group; main is the
// mean of the most populated group, second the mean of the first other group
// at least second_gap away (0 if none). Returns false when pairs is empty.
bool TileDepths(std::vector<std::pair<int, int>>& pairs, int second_gap, int* main_depth, int* second_depth);
// The same on n bare distances (not 0), which it may reorder.
bool TileDepths(int* dist, int n, int second_gap, int* main_depth, int* second_depth);

// Windows of (level, distance) pairs: sorted by distance, each opens
// (d - half, d + half) unless it lies less than 101 above the previous pair,
// which widens the last window and keeps the larger level.
void BuildWindows(std::vector<std::pair<int, int>>& level_dist, int half, std::vector<glare_window>* out);
// The same on n pairs, writing at most n windows to out; returns their number.
int BuildWindows(std::pair<int, int>* level_dist, int n, int half, glare_window* out);

// Clears one return (amplitude and distance) when the first window holding
// its distance has a level above the amplitude and the amplitude is below
// amp_cap. Returns true when the return was cleared.
bool RemoveInWindows(const glare_window* windows, int n, uint16_t* amp, uint16_t* dist, int amp_cap);
inline bool RemoveInWindows(const std::vector<glare_window>& windows, uint16_t* amp, uint16_t* dist, int amp_cap) {
  return RemoveInWindows(windows.data(), static_cast<int>(windows.size()), amp, dist, amp_cap);
}

// Glare level of a sum, truncated and saturated to 16 bits.
uint16_t GlareLevel(float sum);

// A tile's record from its surfaces: main and second surface (second_gap
// apart) of its returns, given as TileDepths takes them, and glare(t) at
// each. Zero without returns.
template <class Glare, class... Returns>
glare_tile MakeTile(int second_gap, Glare glare, Returns&&... returns) {
  glare_tile t;
  int main_d = 0, second_d = 0;
  if (!TileDepths(std::forward<Returns>(returns)..., second_gap, &main_d, &second_d)) return t;
  t.main_depth = static_cast<uint16_t>(main_d);
  t.main_glare = glare(main_d);
  if (second_d != 0) {
    t.second_depth = static_cast<uint16_t>(second_d);
    t.second_glare = glare(second_d);
  }
  return t;
}

// A tile's (level, distance) pairs whose level and distance are set: at most
// two, written to out; returns their number.
inline int TilePairs(const glare_tile& t, std::pair<int, int>* out) {
  int n = 0;
  if (t.main_glare && t.main_depth) out[n++] = {t.main_glare, t.main_depth};
  if (t.second_glare && t.second_depth) out[n++] = {t.second_glare, t.second_depth};
  return n;
}

inline void AddTilePairs(const glare_tile& t, std::vector<std::pair<int, int>>* pairs) {
  std::pair<int, int> p[2];
  pairs->insert(pairs->end(), p, p + TilePairs(t, p));
}

}  // namespace dtof_glare

// Point-spread glare removal over the planes amplitude 1, distance 1,
// amplitude 2, distance 2 (16-bit, edited in place). 0 done, 1 empty input.
int remove_glare_psf_rin30_impl(std::vector<cv::Mat>& images, float highlight_scale, int dep_thr1, int dep_thr2,
                                int fn);

// ---------------------------------------------------------------------------
// Peak selection and image shaping. Planes 8s + {0, 2, 3, 5} of an element
// are amplitude 1, distance 1, amplitude 2 and distance 2 of peak set s.

class select_peak_rin30 : public dtof_operator_base {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int interp_d0 = 1800;
    int interp_d1 = 2300;
    int select_second_peak_dist = 300;
    int ultra_low_ref = 0;
  };
  DTOF_OPERATOR_OVERRIDES();
};

class select_peak_rin30elite : public dtof_operator_base {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int use_energy_dist = 0;
    int hist1_hist2_dist_diff_thr = 500;
    int interp_d0 = 1800;
    int interp_d1 = 2300;
    int lowexpo_min_amp = 200;
    int remove_highexpo_dist = 1000;
  };
  DTOF_OPERATOR_OVERRIDES();

  int rows = 0;
  int cols = 0;
};

class select_peak_rin30apex : public dtof_operator_base {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int min_dep_thr = 0;
    int merge = 0;
  };
  DTOF_OPERATOR_OVERRIDES();

  int rows = 0;
  int cols = 0;
};

class merge_peak_rin30apex : public dtof_operator_base {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int interp_d0_32 = 1200;
    int interp_d1_32 = 1800;
    int thr = 300;
  };
  DTOF_OPERATOR_OVERRIDES();

  int rows = 0;
  int cols = 0;
};

class rotate_image_rin30 : public dtof_operator_base {
 public:
  int init(const nlohmann::json& params, std::string dir, const InputInfo& info, void* handle) override;
  int update_param(const nlohmann::json& params, std::shared_ptr<dtof_operator_param_base> param) override;
  int work(std::vector<PackDataHistogram>& packs, const ProcessParams& params,
           std::shared_ptr<dtof_operator_param_base> param, void* handle) override;

  cv::Mat rotated_depth;
  cv::Mat rotated_amplitude;
};

class split_amp_dep_rin30 : public dtof_operator_base {
 public:
  int init(const nlohmann::json& params, std::string dir, const InputInfo& info, void* handle) override;
  int update_param(const nlohmann::json& params, std::shared_ptr<dtof_operator_param_base> param) override;
  int work(std::vector<PackDataHistogram>& packs, const ProcessParams& params,
           std::shared_ptr<dtof_operator_param_base> param, void* handle) override;

  int rows = 0;
  int cols = 0;
};

// ---------------------------------------------------------------------------
// Maximum-likelihood peak finder (OpenCL only).

class find_peak_MLE : public dtof_operator_base {
 public:
  // One GPU pass over a raw frame: optional 3x3 binning, peak windows with
  // pile-up correction, template fit, amplitudes and positions.
  class MLE_CL : public Kernel_Param {
   public:
    int work(const void* raw, int bintime1, int peak2_ratio, int enable_binning1, int hardware_binning1,
             int amb_noise_level, cv::Mat& raw_buffer, int rows, int cols, cv::Mat& binning_buffer,
             cv::Mat& peak_buffer, cv::Mat& result_buffer, cv::Mat wave_template);
    int gpu_hist3x3binning(cv::Mat& raw_buffer, int rows, int cols, cv::Mat& binning_buffer);

   private:
    std::mutex mutex_;
  };

  class custom_param : public dtof_operator_param_base {
   public:
    int enable_binning1 = 0;
    int enable_binning2 = 0;
    int peak2_ratio = 1000;
    int hardware_binning1 = 0;
    int hardware_binning2 = 0;
    int bintime1 = 0;
    int bintime2 = 0;
    int amb_noise_level = 20;
  };
  DTOF_OPERATOR_OVERRIDES();
  void uninit() override {}

  cv::Mat raw_buffer;
  cv::Mat binning_buffer;
  cv::Mat peak_buffer;
  cv::Mat result_buffer;
  int rows = 0;
  int cols = 0;
  std::vector<cv::Mat> wave_templates;  // 8-bit, one column; empty for a missing half
  cv::Mat wave_template;
  std::shared_ptr<Kernel_Param> kernel;
  std::string workmode;
};

// The 8-bit pulse templates of wave_template_simple.bin (little-endian int32):
// the first half of the values for histogram 0, the rest for histogram 1,
// each scaled to a maximum of 255 and padded with zeros to 64 samples. A
// half whose maximum is not above 0 gives an empty image.
std::vector<cv::Mat> MleSimpleTemplates(const std::vector<uint8_t>& bytes);
// The float table of wave_template.bin: rows of 9 little-endian int32 values
// with 12 fraction bits (a trailing partial row is ignored); empty without a row.
cv::Mat MleTemplateTable(const std::vector<uint8_t>& bytes);

// ---------------------------------------------------------------------------
// Peak calibration.

// slope x + offset (fused) of the first of n rows {bound, slope, offset}
// whose bound is above x, else of the last row; 0 without a row.
float piecewise_linear(float x, const float* table, int n);

class calib_peak_rin30 : public dtof_operator_base {
 public:
  struct distance_coeff {
    std::vector<int16_t> zero_offset;
    std::vector<float> amp_param;
    std::vector<float> nonlinear_comp;
    float amp_k = 1.0f;
    float global_delay = 0.0f;
    int smoothed = 0;
  };
  class custom_param : public dtof_operator_param_base {
   public:
    int bin_time1 = 500;
    int bin_time2 = 500;
    int smooth_offset1 = 0;
  };
  DTOF_OPERATOR_OVERRIDES();
  float roi_spad_temp_comp(float x, unsigned row);
  float roi_spad_temp_comp1(float x, unsigned row);

  int extra_hist_a = 0;
  int extra_hist_b = 0;
  int rows = 0;
  int cols = 0;
  std::vector<distance_coeff> hist_coeffs;
  int ploy_fit = -1;
  float reference_laser_temp = 0.0f;
  float reference_spad_temp = 0.0f;
  std::vector<float> laser_coeff;
  std::vector<std::vector<float>> spad_coeff;
  std::vector<float> laser_coeff1;
  std::vector<std::vector<float>> spad_coeff1;
  std::vector<std::vector<float>> bad_pixel;

 private:
  void ReadCalibration(const nlohmann::json& doc);
  float AmpPolynomial(const std::vector<float>& amp_param, float a) const;
  // One histogram's peak planes 8h + {0, 2, 3, 5} calibrated in place.
  void CalibrateHistogram(const distance_coeff& r, float s, std::vector<cv::Mat>& planes, size_t h,
                          const float* roi_comp, size_t N) const;
};

// ---------------------------------------------------------------------------
// Glare removal.

// Means of the non-zero values of img (width x height) in the
// (2 (k / 2) + 1)-square window and in the 3 x 3 window of every pixel,
// clipped at the border, 0 where the window holds none.
void meanFilter(const std::vector<uint16_t>& img, int width, int height, int k, std::vector<uint16_t>& wide,
                std::vector<uint16_t>& near);

class remove_glare_rin30elite : public dtof_operator_base {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    int amp_floor = 0;
    int confirm_count_min = 0;
    int confirm_half_window = 0;
    int peak_count_min = 0;
    int diff_low = 0;
    int diff_high = 0;
    int remove_amp_max = 0;
    int remove_dist_min = 0;
    int dis_array_bin = 16;
    int dis_array_shfit = 4;
  };
  DTOF_OPERATOR_OVERRIDES();

  int strips = 12;
  int height = 0;
  int width = 0;
};

class remove_glare_rin30apex : public dtof_operator_base {
 public:
  class custom_param : public dtof_operator_param_base {
   public:
    float scale = 4.0f;
    int highref_thr = 5000;
    int highref_amp_thr = 1000;
    int highref_cluster_count = 20;
    int ultralowref_remove_thr = 50;
    int highref_remove_thr = 1500;
    int remove_glare_scale = 100;
    int is_enable = 0;
    int is_ultra = 0;
    float highlight_scale = 1000.0f;
    int dep_thr1 = 300;
    int dep_thr2 = 600;
    int highlight_r = 2;
    int is_psf = 1;
  };
  DTOF_OPERATOR_OVERRIDES();

  // The reflectivity method's limits: reflective (X), its amplitude (A),
  // cluster steps, ultra-low removal (U) and removal near glare (H).
  struct Limits {
    int reflective = 0, amplitude = 0, cluster_count = 0, ultra_low = 0, near_glare = 0;
  };
  static Limits ReflectivityLimits(const custom_param& p);

  int height = 0;
  int width = 0;

 private:
  int ReflectivityMethod(PackDataHistogram& e, const custom_param& p);
};

// ---------------------------------------------------------------------------
// CPU histogram peak search (library routines; instantiated for uint16_t).

struct Peak {
  float start = -1.0f;  // first bin
  int end = 0;          // last bin (exclusive while scanning, inclusive after refinement)
  int area = 0;         // sum of smoothed value minus local baseline
  int argmax = -1;      // bin of the smoothed maximum
  float position = -1.0f;
  int height = 0;  // smoothed maximum minus baseline
  std::vector<int> markers;
};

// out[o] = mean of src over bins o - r .. o + r inside 0 .. n-1, rounded
// half away from zero.
template <typename T>
void blur_line(const T* src, int n, int r, std::vector<T>& out);
// Three-tap Gaussian into out (n samples already there), the edge taps
// renormalised; with fewer than two samples out is a copy.
template <typename T>
void gaussianblur_line3(const T* src, int n, std::vector<T>& out);
// Up to two peaks of the n-bin histogram h (bin 0 takes bin 1's value): runs
// where the smoothed histogram stands above its local baseline, widened to
// their flanks. Nothing under three bins. The plot flag is accepted and
// ignored (no plotting library here).
template <typename T>
std::vector<Peak> find_peak(T* h, int n, int unused, bool plot);

// A raw histogram frame: pixel (x, y) is the record at
// data + (x + cols y) stride; bins samples, then the shot count.
template <typename T>
struct DTOF_Mat {
  T* data = nullptr;
  int rows = 0;
  int cols = 0;
  int bins = 0;
  int stride = 0;
};

// Whole-frame CPU peak search: every pixel's record (rows exchanged in pairs,
// optionally box-binned) is corrected for ambient light and pile-up, searched
// with find_peak, and each peak fitted to the template block e of f of
// `templates` (float, rows of 8 normalised samples and the area). Writes the
// 16-bit distance (mm) and amplitude images and, when results is not null,
// the record g (x + cols y) of each pixel. Frames without bins, with a record
// stride too short for the shot count or a bin width below 5 ps write nothing.
template <typename T>
void parseDTOF(DTOF_Mat<T>& raw, const cv::Mat& templates, cv::Mat& distance, cv::Mat& amplitude, int bintime,
               std::vector<cv::Point>& debug_pixels, int binning, float d, PeakResult* results, int e, int f, int g);
