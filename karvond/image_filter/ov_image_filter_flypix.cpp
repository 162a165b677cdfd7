// Flying-pixel removal: a pixel whose window spans more depth than
// v * k1 + k0 is cleared.
#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/core/hal/intrin.hpp>
#include <vector>

#include "cl_params.h"
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"
#include "ov_simd_fma.h"
#include "ov_thread_slot.h"

extern const char ovcl_rmflypixel_filter[];

using qv::filt::Empty;

std::string& RmFlyPixelProgramText() { return RmFlyPixelFilter_CL::rmFlyPixel(); }

std::string& RmFlyPixelFilter_CL::rmFlyPixel() {
  static std::string kernels(ovcl_rmflypixel_filter);
  return kernels;
}

int RmFlyPixelFilter_CL::run(cv::Mat& in, cv::Mat* out, int ksize, float k1, float k0) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (in.channels() != 1 || Empty(in)) {
    FLOG_E("input illegal");
    return -4;
  }
  const std::string tn = GetCvTypeName(in.type());
  if (tn != "ushort") return -1;
  if (!qv::filt::FitsBlockKernel(in, out)) return -1;
  int ret =
      Init(rmFlyPixel(), ksize == 3 ? "rmFlyPixelFilter3_u" : "rmFlyPixelFilter5_u", FilterTypeOptions(tn, 1), tn);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  cv::Mat src = out->data == in.data ? in.clone() : in;
  if ((ret = qv::filt::BindBlockImages(*this, src, *out)) != 0 || (ret = SetKernelArg(6, sizeof(float), &k1)) != 0 ||
      (ret = SetKernelArg(7, sizeof(float), &k0)) != 0 || (ret = RunKernel(16, 16, src.cols / 4, src.rows / 4)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY);
  return GetOutputImage(*out, 1, OV_CL_WRITE_ONLY);
}

namespace {

// Candidates are kept as signed 16-bit codes whose order is the order the
// window needs, so each window is plain signed minima and maxima:
// MinCode(s) = s + 32767 puts zeros (the minimum's 65535) on top and keeps
// 1..65535 in order below; MaxCode(s) = s + 1 keeps 0..32766 in order as
// 1..32767 and sends 32767 and above to 0 or below, under a zero's code 1.
inline int16_t MinCode(uint16_t s) { return static_cast<int16_t>(static_cast<uint16_t>(s + 32767)); }
inline int16_t MaxCode(uint16_t s) { return static_cast<int16_t>(static_cast<uint16_t>(s + 1)); }
constexpr int16_t kMinNeutral = 32767;  // a zero's code, the largest
constexpr int16_t kMaxNeutral = 1;      // code of 0, the floor of every maximum

// The decision for pixels [from, to) of one row from the padded column
// codes: a pixel whose window spans more than fmaf(v, k1, k0), or whose
// window holds no candidate, is cleared.
void RmFlyPixelDecide(const uint16_t* s, const int16_t* cmin, const int16_t* cmax, uint16_t* d, int from, int to, int r,
                      float k1, float k0) {
  for (int x = from; x < to; ++x) {
    const uint16_t v = s[x];
    if (v == 0) {
      d[x] = 0;
      continue;
    }
    int16_t cmn = kMinNeutral, cmx = kMaxNeutral;
    for (int k = -r; k <= r; ++k) {
      cmn = std::min(cmn, cmin[x + k]);
      cmx = std::max(cmx, cmax[x + k]);
    }
    const uint16_t mn = cmn == kMinNeutral ? 65535 : static_cast<uint16_t>(cmn - 32767);
    const uint16_t mx = static_cast<uint16_t>(cmx - 1);
    const float thr = std::fmaf(static_cast<float>(v), k1, k0);
    d[x] = (mx < mn || static_cast<float>(mx - mn) > thr) ? 0 : v;
  }
}

// Whether v * k1 + k0 is exact in double for every 16-bit v: both terms are
// multiples of the smaller of the two ulps (v is an integer), so the sum is
// exact while its bound stays within 52 bits of that step (one bit of margin
// for the rounding of the bound itself).
bool ThresholdSumExact(float k1, float k0) {
  if (!std::isfinite(k1) || !std::isfinite(k0)) return false;
  int step = INT_MAX;
  if (k1 != 0.0f) step = std::min(step, std::ilogb(k1) - 23);  // subnormals: smaller still, safe
  if (k0 != 0.0f) step = std::min(step, std::ilogb(k0) - 23);
  if (step == INT_MAX) return true;
  const double bound = 65535.0 * std::fabs(static_cast<double>(k1)) + std::fabs(static_cast<double>(k0));
  return bound == 0.0 || std::ilogb(bound) + 1 - step <= 52;
}

// Candidates (zeros out of the minimum, values of 32767 or more out of the
// maximum), the square window's minimum and maximum (windows clipped at the
// image edge, as OpenCV's rectangular erode / dilate), then the decision,
// fused into one pass over rows: each stripe of rows keeps two padded row
// buffers of column minima and maxima and writes its output rows at once,
// eight values at a time. Any radius is safe. src and dst must differ.
void RmFlyPixelCpu(const cv::Mat& src, cv::Mat& dst, int r, float k1, float k0) {
  const int rows = src.rows, cols = src.cols;
  const bool sum_exact = ThresholdSumExact(k1, k0);
  qv::ParallelRows(rows, [&](cv::Range range) {
    std::vector<int16_t> buffers(2 * (static_cast<size_t>(cols) + 2 * r));
    int16_t* cmin = buffers.data() + r;   // column minimum codes, padded
    int16_t* cmax = cmin + cols + 2 * r;  // column maximum codes, padded
    std::fill(cmin - r, cmin, kMinNeutral);
    std::fill(cmin + cols, cmin + cols + r, kMinNeutral);
    std::fill(cmax - r, cmax, kMaxNeutral);
    std::fill(cmax + cols, cmax + cols + r, kMaxNeutral);
    for (int y = range.start; y < range.end; ++y) {
      const int y0 = std::max(0, y - r), y1 = std::min(rows - 1, y + r);
      int x = 0;
#if CV_SIMD128
      const cv::v_uint16x8 min_bias = cv::v_setall_u16(32767), max_bias = cv::v_setall_u16(1);
      for (; x + 8 <= cols; x += 8) {
        cv::v_int16x8 mn = cv::v_setall_s16(kMinNeutral), mx = cv::v_setall_s16(kMaxNeutral);
        for (int yy = y0; yy <= y1; ++yy) {
          const cv::v_uint16x8 v = cv::v_load(src.ptr<uint16_t>(yy) + x);
          mn = cv::v_min(mn, cv::v_reinterpret_as_s16(cv::v_add_wrap(v, min_bias)));
          mx = cv::v_max(mx, cv::v_reinterpret_as_s16(cv::v_add_wrap(v, max_bias)));
        }
        cv::v_store(cmin + x, mn);
        cv::v_store(cmax + x, mx);
      }
#endif
      for (; x < cols; ++x) {
        int16_t mn = kMinNeutral, mx = kMaxNeutral;
        for (int yy = y0; yy <= y1; ++yy) {
          const uint16_t v = src.ptr<uint16_t>(yy)[x];
          mn = std::min(mn, MinCode(v));
          mx = std::max(mx, MaxCode(v));
        }
        cmin[x] = mn;
        cmax[x] = mx;
      }
      const uint16_t* s = src.ptr<uint16_t>(y);
      uint16_t* d = dst.ptr<uint16_t>(y);
      x = 0;
#ifdef OV_SIMD_FMA_F32
      const cv::v_float32x4 vk1 = cv::v_setall_f32(k1), vk0 = cv::v_setall_f32(k0);
      for (; x + 8 <= cols; x += 8) {
        cv::v_int16x8 cmn = cv::v_load(cmin + x - r), cmx = cv::v_load(cmax + x - r);
        for (int k = -r + 1; k <= r; ++k) {
          cmn = cv::v_min(cmn, cv::v_load(cmin + x + k));
          cmx = cv::v_max(cmx, cv::v_load(cmax + x + k));
        }
        // decoded; a window of zeros decodes to 0 here, but its centre is 0
        const cv::v_uint16x8 wmn = cv::v_sub_wrap(cv::v_reinterpret_as_u16(cmn), cv::v_setall_u16(32767));
        const cv::v_uint16x8 wmx = cv::v_sub_wrap(cv::v_reinterpret_as_u16(cmx), cv::v_setall_u16(1));
        const cv::v_uint16x8 v = cv::v_load(s + x);
        cv::v_uint32x4 v0, v1, g0, g1;
        cv::v_expand(v, v0, v1);
        cv::v_expand(cv::v_sub_wrap(wmx, wmn), g0, g1);  // wraps only where it is cleared anyway
        const cv::v_float32x4 f0 = cv::v_cvt_f32(cv::v_reinterpret_as_s32(v0));
        const cv::v_float32x4 f1 = cv::v_cvt_f32(cv::v_reinterpret_as_s32(v1));
        cv::v_float32x4 t0, t1;
        if (sum_exact) {
          t0 = qv::simd::FmaF32Exact(f0, vk1, vk0);
          t1 = qv::simd::FmaF32Exact(f1, vk1, vk0);
        } else {
          bool exact0 = true, exact1 = true;
          t0 = qv::simd::FmaF32(f0, vk1, vk0, exact0);
          t1 = qv::simd::FmaF32(f1, vk1, vk0, exact1);
          if (!exact0 || !exact1) {
            RmFlyPixelDecide(s, cmin, cmax, d, x, x + 8, r, k1, k0);
            continue;
          }
        }
        // NaN thresholds compare false and clear nothing, as in the plain rule
        const cv::v_int32x4 far0 = cv::v_reinterpret_as_s32(cv::v_cvt_f32(cv::v_reinterpret_as_s32(g0)) > t0);
        const cv::v_int32x4 far1 = cv::v_reinterpret_as_s32(cv::v_cvt_f32(cv::v_reinterpret_as_s32(g1)) > t1);
        const cv::v_uint16x8 clear = cv::v_reinterpret_as_u16(cv::v_pack(far0, far1)) | (wmx < wmn);
        cv::v_store(d + x, v & ~clear);
      }
#endif
      RmFlyPixelDecide(s, cmin, cmax, d, x, cols, r, k1, k0);
    }
  });
}

}  // namespace

extern "C" OV_EXPORT int ApplyRmflypixelFilter(OvMat* in, OvMat* out, int r, float k1, float k0) {
  FLOG_T("");
  if (in == nullptr || out == nullptr || in->data == nullptr || in->depth != CV_16U || in->channels != 1) return -4;
  if (r < 0) {
    *out = *in;
    FLOG_D("input r not correct");
    return 0;
  }
  OvTime timer;
  cv::Mat src = OvMat2CvMat(*in);
  if (Empty(src)) return -4;
  if (out->data == nullptr) *out = *in;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(src, dst)) {
    FLOG_E("input illegal");
    return -4;
  }
  RmFlyPixelFilter_CL& kernel = qv::SlotOf(CL_PARAMS::GetInstance()->rmflypix_cl);
  if (kernel.run(src, &dst, r == 2 ? 5 : 3, k1, k0) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D("r:", r, " k0:", k0, " k1:", k1, " ", timer.GetTotalTime(), " ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  if (dst.data != src.data) {
    RmFlyPixelCpu(src, dst, r, k1, k0);
  } else {
    // in place: later rows' windows read this frame, so the output goes
    // to a work image this thread keeps between calls
    thread_local cv::Mat tmp;
    tmp.create(src.rows, src.cols, CV_16UC1);
    RmFlyPixelCpu(src, tmp, r, k1, k0);
    tmp.copyTo(src);
    *out = CvMat2OvMat(src, true);
  }
  FLOG_D("r:", r, " k0:", k0, " k1:", k1, " ", timer.GetTotalTime(), " ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyRmflypixelFilter2(void* handle, int r, float k1, float k0) {
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::rmflypix_out,
                               [=](OvMat* in, OvMat* out) { return ApplyRmflypixelFilter(in, out, r, k1, k0); });
}
