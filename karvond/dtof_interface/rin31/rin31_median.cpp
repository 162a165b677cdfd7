// Rin31 depth median: OpenCV's 3 x 3 median or a zero-aware one that ignores
// missing distances and clears pixels among too many of them, optionally
// followed by the flood-fill filter that drops small regions.
#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_image_filter.h"
#include "rin31_module.h"

using nlohmann::json;

namespace {

void ReadFloat(const json& j, const char* key, float* field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  *field = it->is_boolean() ? (it->get<bool>() ? 1.0f : 0.0f) : it->get<float>();
}

}  // namespace

namespace {

// Scalar rule for one inner pixel of the copy t.
uint16_t ZeroAwarePixel(const uint16_t* const rows3[3], int c, int zero_count) {
  uint16_t v[9];
  int n = 0;
  for (int k = 0; k < 3; ++k)
    for (int dc = -1; dc <= 1; ++dc)
      if (rows3[k][c + dc] != 0) v[n++] = rows3[k][c + dc];
  if (9 - n >= zero_count || n == 0) return 0;
  std::nth_element(v, v + n / 2, v + n, std::greater<uint16_t>());
  return v[n / 2];
}

}  // namespace

#if CV_SIMD128
namespace {

// Eight pixels from the nine shifted rows of their windows: zeros sort to
// the bottom of the nine values, so the non-zero median sits at ascending
// index 8 - n / 2 for n non-zero values.
inline cv::v_uint16x8 ZeroAwareEight(cv::v_uint16x8 v[9], const cv::v_uint16x8& limit) {
  const cv::v_uint16x8 one = cv::v_setall_u16(1), zero = cv::v_setzero_u16();
  cv::v_uint16x8 z = zero;
  for (int k = 0; k < 9; ++k) z = z + ((v[k] == zero) & one);
  // A 25-comparator sorting network for nine values, its indices fixed at
  // compile time so the values stay in registers.
#define OV_SORT2(a, b)                                    \
  {                                                       \
    const cv::v_uint16x8 lo = cv::v_min(v[a], v[b]);      \
    v[b] = cv::v_max(v[a], v[b]);                         \
    v[a] = lo;                                            \
  }
  OV_SORT2(0, 1) OV_SORT2(3, 4) OV_SORT2(6, 7) OV_SORT2(1, 2) OV_SORT2(4, 5) OV_SORT2(7, 8) OV_SORT2(0, 1)
  OV_SORT2(3, 4) OV_SORT2(6, 7) OV_SORT2(0, 3) OV_SORT2(3, 6) OV_SORT2(0, 3) OV_SORT2(1, 4) OV_SORT2(4, 7)
  OV_SORT2(1, 4) OV_SORT2(2, 5) OV_SORT2(5, 8) OV_SORT2(2, 5) OV_SORT2(1, 3) OV_SORT2(5, 7) OV_SORT2(2, 6)
  OV_SORT2(4, 6) OV_SORT2(2, 4) OV_SORT2(2, 3) OV_SORT2(5, 6)
#undef OV_SORT2
  // n = 9 - z, so the index 8 - n / 2 is 4 + z / 2: 4 .. 8.
  const cv::v_uint16x8 idx = cv::v_setall_u16(4) + cv::v_shr<1>(z);
  cv::v_uint16x8 med = zero;
  for (int k = 4; k < 9; ++k) med = med | ((idx == cv::v_setall_u16(static_cast<uint16_t>(k))) & v[k]);
  return cv::v_select(z < limit, med, zero);
}

}  // namespace
#endif

void ZeroAwareMedian3x3(cv::Mat& depth, int zero_count) {
  cv::Mat copy;
  ZeroAwareMedian3x3(depth, zero_count, copy);
}

void ZeroAwareMedian3x3(cv::Mat& depth, int zero_count, cv::Mat& copy) {
  const int rows = depth.rows, cols = depth.cols;
  if (rows < 3 || cols < 3) return;
  depth.copyTo(copy);
  const cv::Mat& t = copy;
  cv::parallel_for_(
      cv::Range(1, rows - 1), qv::LambdaParallelLoopBody([&](cv::Range range) {
        for (int r = range.start; r < range.end; ++r) {
          const uint16_t* rows3[3] = {t.ptr<uint16_t>(r - 1), t.ptr<uint16_t>(r), t.ptr<uint16_t>(r + 1)};
          uint16_t* out = depth.ptr<uint16_t>(r);
          int c = 1;
#if CV_SIMD128
          const cv::v_uint16x8 limit = cv::v_setall_u16(static_cast<uint16_t>(std::min(std::max(zero_count, 0), 10)));
          for (; c + 8 <= cols - 1 || (c < cols - 1 && cols - 1 - 8 >= 1); c += 8) {
            // The last chunk overlaps the one before: it only reads the copy.
            if (c + 8 > cols - 1) c = cols - 1 - 8;
            cv::v_uint16x8 v[9];
            for (int k = 0; k < 3; ++k)
              for (int dc = -1; dc <= 1; ++dc) v[3 * k + dc + 1] = cv::v_load(rows3[k] + c + dc);
            cv::v_store(out + c, ZeroAwareEight(v, limit));
          }
#endif
          for (; c < cols - 1; ++c) out[c] = ZeroAwarePixel(rows3, c, zero_count);
        }
      }));
}

int median_filter_rin31::init(const json&, std::string, const InputInfo& info, void*) {
  if (!rin31::SensorSupported(info)) return -4;
  rows = info.raw_height;
  cols = info.raw_width;
  result_image = cv::Mat::zeros(rows, cols, CV_16UC1);
  return 0;
}

std::shared_ptr<dtof_operator_param_base> median_filter_rin31::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int median_filter_rin31::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  if (params.is_object()) {
    dtof::ReadInt(params, "medianfilter_enable", &p->medianfilter_enable);
    dtof::ReadInt(params, "self_med_enable", &p->self_med_enable);
    dtof::ReadInt(params, "zero_count", &p->zero_count);
    dtof::ReadInt(params, "flood_fill_enable", &p->flood_fill_enable);
    ReadFloat(params, "max_dist_k", &p->max_dist_k);
    ReadFloat(params, "max_dist_b", &p->max_dist_b);
    dtof::ReadInt(params, "threshold", &p->threshold);
  }
  RLOG(0, "median_filter >>>> medianfilter_enable:", p->medianfilter_enable, ",self_med_enable:", p->self_med_enable,
       ",zero_count:", p->zero_count, ",flood_fill_enable:", p->flood_fill_enable, ",max_dist_k:", p->max_dist_k,
       ",max_dist_b:", p->max_dist_b, ",threshold:", p->threshold);
  return 0;
}

int median_filter_rin31::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                              std::shared_ptr<dtof_operator_param_base> param, void*) {
  if (pp.nhist < 0 || static_cast<size_t>(pp.nhist) >= packs.size()) return -1;
  PackDataHistogram& e = packs[static_cast<size_t>(pp.nhist)];
  if (e.depth.data == nullptr || e.depth.empty()) {
    RLOG(-1, "depth empty");
    return -1;
  }
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -4;
  if (p->medianfilter_enable == 0) return 0;
  if (e.depth.rows != rows || e.depth.cols != cols || e.depth.type() != CV_16UC1) {
    RLOG(2, "depth size not supported: ", e.depth.rows, " x ", e.depth.cols, ", ", rows, " x ", cols, " needed");
    return -4;
  }
  if (p->self_med_enable == 0)
    cv::medianBlur(e.depth, e.depth, 3);
  else
    ZeroAwareMedian3x3(e.depth, p->zero_count, median_copy_);
  if (p->flood_fill_enable != 0) {
    RLOG(-1, "flood fill filter");
    OvMat in = CvMat2OvMat(e.depth, true);
    OvMat out = CvMat2OvMat(result_image, true);
    ApplyFloodfilledFilter(in, &out, p->threshold, p->max_dist_k, p->max_dist_b);
    // The depth shows result_image's pixels; holding result_image itself keeps
    // the buffer alive for as long as the view.
    if (out.data != nullptr && out.data == result_image.data && out.rows == result_image.rows &&
        out.cols == result_image.cols && out.depth == result_image.depth() && out.channels == 1)
      e.depth = result_image;
    else
      e.depth = OvMat2CvMat(out);
  }
  return 0;
}

RIN31_AUTO_REGISTER();
