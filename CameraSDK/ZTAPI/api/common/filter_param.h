// Depth-filter settings of one camera as its "filter.json" gives them. Every
// flag and number is atomic on its own, so a reader of single settings never
// sees a torn value while another thread copies a record in; texts and lists
// are guarded by the stores that hold whole records.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ZTAPI {

// x1, y1, x2, y2 as the file gives them; x limited by the width, y by the height.
struct Rect {
  int32_t x1 = 0;
  int32_t y1 = 0;
  int32_t x2 = 0;
  int32_t y2 = 0;
};

namespace filter_detail {
template <typename T>
inline void copy(std::atomic<T>& to, const std::atomic<T>& from) {
  to.store(from.load());
}
}  // namespace filter_detail

class CameraFilterParam {
 public:
  CameraFilterParam() { std::memset(&file_status, 0, sizeof(file_status)); }
  CameraFilterParam(const CameraFilterParam& o) : CameraFilterParam() { *this = o; }
  CameraFilterParam& operator=(const CameraFilterParam& o);

  std::atomic<bool> ampfilter_enable{false};
  std::atomic<bool> overexposure_enable{false};
  std::atomic<bool> median_enable{false};
  std::atomic<bool> rmflypix_enable{false};
  std::atomic<bool> l1smooth_enable{false};
  std::atomic<int32_t> min_amp{50};
  std::atomic<int32_t> max_amp{1650};
  std::atomic<int32_t> suit_amp{1000};
  std::atomic<int32_t> min_hdr_amp{50};
  std::atomic<int32_t> max_hdr_amp{1650};
  std::atomic<int32_t> overexposure_r{1};
  std::atomic<int32_t> overexposure_thr{1800};
  std::atomic<int32_t> median_k{3};
  std::atomic<int32_t> rmflypix_r{3};
  std::atomic<int32_t> image_width{0};
  std::atomic<int32_t> image_height{0};
  std::atomic<float> rmflypix_k1{0.05f};
  std::atomic<float> rmflypix_k0{0.02f};
  std::atomic<bool> register_cmd_changed{false};
  std::atomic<bool> enable_save{false};
  std::string caminfoid;
  std::string file_path;
  std::string register_cmd;
  std::vector<Rect> rm_area;
  std::vector<Rect> det_area;
  struct stat file_status;
};

class PavRin_CameraFilterParam {
 public:
  PavRin_CameraFilterParam() = default;
  PavRin_CameraFilterParam(const PavRin_CameraFilterParam& o) { *this = o; }
  PavRin_CameraFilterParam& operator=(const PavRin_CameraFilterParam& o);

  std::atomic<bool> calculated_on_device{true};
  std::atomic<bool> global_enable{false};
  std::atomic<bool> binning_enable{false};
  std::atomic<bool> binning_canny_output{false};
  std::atomic<bool> mode_enable{false};
  std::atomic<bool> floodfill_enable{false};
  std::atomic<bool> smoothdepth_enable{false};
  std::atomic<int32_t> global_value{-1};
  std::atomic<int32_t> low_thr{0};
  std::atomic<int32_t> high_thr{0};
  std::atomic<float> depth_scale{0.0f};
  std::atomic<int32_t> mode_interval{50};
  std::atomic<int32_t> mode_threshold{3};
  std::atomic<float> distance_k{0.05f};
  std::atomic<float> distance_b{50.0f};
  std::atomic<float> floodfill_threshold{20.0f};
  std::atomic<int32_t> iter_times{5};
  std::atomic<float> beta{0.01f};
  std::atomic<float> enhence{0.0f};
  CameraFilterParam common;
};

class Nok_CameraFilterParam {
 public:
  Nok_CameraFilterParam() = default;
  Nok_CameraFilterParam(const Nok_CameraFilterParam& o) { *this = o; }
  Nok_CameraFilterParam& operator=(const Nok_CameraFilterParam& o);

  std::atomic<bool> gauss_enable{false};
  std::atomic<bool> median_rgb_enable{false};
  std::atomic<bool> rmflypix_rgb_enable{false};
  std::atomic<bool> linergbamp_enable{false};
  std::atomic<bool> is_showyaxis{false};
  std::atomic<int32_t> gauss_ksize{3};
  std::atomic<int32_t> gauss_threshold{50};
  std::atomic<float> gauss_sigma{0.1f};
  std::atomic<int32_t> input_x{-1};
  std::atomic<int32_t> median_rgb_k{1};
  std::atomic<int32_t> rmflypix_rgb_r{3};
  std::atomic<int32_t> max_linergb_rows{2};
  std::atomic<int32_t> max_linergb_amp{220};
  std::atomic<int32_t> index_sum_val{500};
  std::atomic<float> extra_float{0.5f};
  CameraFilterParam common;
};

// One matrix of a Rin5 filter file; the data is shared with its owner.
struct FilterMatrixSlot {
  int32_t rows = 0;
  int32_t cols = 0;
  float* data = nullptr;
  std::shared_ptr<float> owner;
};

class Rin5_CameraFilterParam {
 public:
  Rin5_CameraFilterParam() = default;
  Rin5_CameraFilterParam(const Rin5_CameraFilterParam& o) { *this = o; }
  // Copies flags, numbers and the common part; the matrices and the two texts
  // belong to the working copy of one load and stay as they are.
  Rin5_CameraFilterParam& operator=(const Rin5_CameraFilterParam& o);

  std::atomic<bool> mean_enable{false};
  std::atomic<bool> mode_enable{false};
  std::atomic<bool> floodfill_enable{false};
  std::atomic<int32_t> mean_r{0};
  std::atomic<int32_t> mode_interval{50};
  std::atomic<int32_t> mode_threshold{3};
  std::atomic<float> distance_k{0.05f};
  std::atomic<float> distance_b{50.0f};
  std::atomic<float> floodfill_threshold{5.0f};
  std::atomic<bool> set_temp_ca{false};
  std::atomic<bool> set_mask{false};
  std::atomic<bool> set_little_signal{false};
  std::atomic<bool> set_integral{false};
  std::atomic<bool> set_pclm{false};
  std::atomic<bool> set_depth_cal{false};
  std::atomic<bool> select_table{false};
  FilterMatrixSlot matrix_slots[4];
  std::string ip_addr;
  std::string service_info;
  CameraFilterParam common;
};

}  // namespace ZTAPI
