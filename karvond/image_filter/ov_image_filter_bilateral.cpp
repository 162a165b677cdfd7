// Amplitude-guided bilateral filter over a 5x5 window.
#include <algorithm>
#include <cmath>
#include <opencv2/core/hal/intrin.hpp>
#include <vector>

#include "cl_params.h"
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"
#include "ov_simd_fma.h"
#include "ov_thread_slot.h"

extern const char ovcl_bilateral_filter[];

using qv::filt::Empty;

std::string& BilateralFilter_CL::bilateralFilter() {
  static std::string kernels(ovcl_bilateral_filter);
  return kernels;
}

int BilateralFilter_CL::run(cv::Mat& amplitude, cv::Mat& depth, cv::Mat* out, float sigma_a, float sigma_d) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (amplitude.channels() != 1 || Empty(amplitude) || amplitude.rows != depth.rows || amplitude.cols != depth.cols) {
    FLOG_E("input illegal");
    return -4;
  }
  const std::string tn = GetCvTypeName(amplitude.type());
  if (tn.empty() || tn == "?") return -1;
  // The kernel reads 16-bit packed rows; partial blocks go to the CPU path.
  if (amplitude.type() != CV_16UC1 || depth.type() != CV_16UC1 || depth.cols % 4 != 0 || depth.rows % 4 != 0 ||
      !amplitude.isContinuous() || !depth.isContinuous() || out == nullptr || !qv::filt::SameShape(depth, *out) ||
      !out->isContinuous())
    return -1;
  int ret = Init(bilateralFilter(), "bilateralfilter_5", "", tn);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  cv::Mat src = out->data == depth.data ? depth.clone() : depth;
  cv::Mat amp = out->data == amplitude.data ? amplitude.clone() : amplitude;
  const int cols = src.cols, rows = src.rows;
  if ((ret = SetInputImage(amp, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(src, 1, OV_CL_READ_ONLY)) != 0 ||
      (ret = SetInputImage(*out, 2, OV_CL_WRITE_ONLY)) != 0 || (ret = SetKernelArg(3, sizeof(int), &cols)) != 0 ||
      (ret = SetKernelArg(4, sizeof(int), &rows)) != 0 || (ret = SetKernelArg(5, sizeof(float), &sigma_a)) != 0 ||
      (ret = SetKernelArg(6, sizeof(float), &sigma_d)) != 0 || (ret = RunKernel(16, 16, cols / 4, rows / 4)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(amp, 0, OV_CL_READ_ONLY);
  GetOutputImage(src, 1, OV_CL_READ_ONLY);
  return GetOutputImage(*out, 2, OV_CL_WRITE_ONLY);
}

namespace {

// One pixel through the plain per-sample arithmetic: the image borders, the
// row tails and any block whose sums the vector forms cannot give exactly.
inline void BilateralPixel(const cv::Mat& amp, const cv::Mat& depth, uint16_t* d, int i, int x, float ca, float cd) {
  const int rows = amp.rows, cols = amp.cols;
  const float ap = amp.ptr<uint16_t>(i)[x], dp = depth.ptr<uint16_t>(i)[x];
  float acc = 0.0f, wsum = 0.0f;
  for (int y = i - 2; y <= i + 2; ++y) {
    if (y < 0 || y >= rows) continue;
    const uint16_t* ar = amp.ptr<uint16_t>(y);
    const uint16_t* dr = depth.ptr<uint16_t>(y);
    for (int c = x - 2; c <= x + 2; ++c) {
      if (c < 0 || c >= cols) continue;
      const float da = std::fabs(static_cast<float>(ar[c]) - ap);
      const float dd = std::fabs(static_cast<float>(dr[c]) - dp);
      const float wa = da < ca ? ca - da : 0.0f;
      const float wd = dd < cd ? cd - dd : 0.0f;
      const float w = wa * wd;
      wsum += w;
      acc = std::fmaf(static_cast<float>(dr[c]), w, acc);
    }
  }
  const float q = acc / wsum;
  // The mean of 16-bit depths is below 65536 unless the weighted sum
  // overflowed (sigmas near 1e16): that saturates instead of converting an
  // infinity.
  d[x] = std::isnan(q) ? 0 : q >= 65535.0f ? 65535 : static_cast<uint16_t>(q);
}

// Limits ca and cd that are whole multiples of 2^-k (k = 0 .. 3), in those
// units at most 4096 each and with 25 * ca * cd below 2^24: counted in units
// of 2^-k every difference below a limit and every weight is a whole number,
// the sum of the weights stays below 2^24 (so float adds it exactly) and every
// running sum below 2^53. The weights come from 16-bit saturating arithmetic,
// their sum from 32-bit integers, and dv * w + acc is exact in double before
// its one rounding to float, which is then what std::fmaf gives. Scaling
// every weight and sum by 2^2k changes no rounding, and the quotient of the
// sums is the same. Returns k, or -1 for other limits.
constexpr int kWholeUnitsMax = 4096;
constexpr double kWholeWeightSumMax = 16777216.0 / 25;

inline int WholeScale(float ca, float cd) {
  for (int k = 0; k <= 3; ++k) {
    const float a = std::ldexp(ca, k), c = std::ldexp(cd, k);
    if (a >= 0.0f && a <= kWholeUnitsMax && a == std::floor(a) && c >= 0.0f && c <= kWholeUnitsMax &&
        c == std::floor(c))
      return static_cast<double>(a) * c < kWholeWeightSumMax ? k : -1;
  }
  return -1;
}

// The window rows of one output row: amplitude, depth and, where the vector
// unit does not fuse, the depth in double.
struct WindowRows {
  const uint16_t* amp[5];
  const uint16_t* depth[5];
  const double* depth_f64[5];
  int n = 0;
};

#if CV_SIMD128 && defined(OV_SIMD_FMA_F32)
inline cv::v_float32x4 Lo(const cv::v_uint16x8& v) {
  cv::v_uint32x4 a, b;
  cv::v_expand(v, a, b);
  return cv::v_cvt_f32(cv::v_reinterpret_as_s32(a));
}

inline cv::v_float32x4 Hi(const cv::v_uint16x8& v) {
  return cv::v_cvt_f32(cv::v_reinterpret_as_s32(cv::v_expand_high(v)));
}

// acc := dv * w + acc rounded once.
inline cv::v_float32x4 Fma(const cv::v_float32x4& dv, const cv::v_float32x4& w, const cv::v_float32x4& acc) {
  return qv::simd::FmaF32Rounded(dv, w, acc);
}

// One window sample for four pixels, in BilateralPixel's order.
inline void Sample(const cv::v_float32x4& av, const cv::v_float32x4& dv, const cv::v_float32x4& ap,
                   const cv::v_float32x4& dp, const cv::v_float32x4& ca, const cv::v_float32x4& cd,
                   cv::v_float32x4& acc, cv::v_float32x4& wsum) {
  const cv::v_float32x4 zero = cv::v_setzero_f32();
  const cv::v_float32x4 da = cv::v_abs(av - ap), dd = cv::v_abs(dv - dp);
  const cv::v_float32x4 wa = cv::v_select(da < ca, ca - da, zero);
  const cv::v_float32x4 wd = cv::v_select(dd < cd, cd - dd, zero);
  const cv::v_float32x4 w = wa * wd;
  wsum = wsum + w;
  acc = Fma(dv, w, acc);
}

// q -> 0 for NaN, 65535 from 65535 up (infinity included), else q truncated
// to an integer, as the scalar conversion gives.
inline cv::v_int32x4 Quotient(const cv::v_float32x4& acc, const cv::v_float32x4& wsum) {
  const cv::v_float32x4 q = acc / wsum;
  const cv::v_int32x4 top = cv::v_setall_s32(0xFFFF);
  const cv::v_int32x4 t =
      cv::v_select(cv::v_reinterpret_as_s32(q >= cv::v_setall_f32(65535.0f)), top, cv::v_trunc(q) & top);
  return cv::v_select(cv::v_reinterpret_as_s32(q != q), cv::v_setzero_s32(), t);
}

#if defined(OV_SIMD_FMA_FUSED)
using WholeAcc = cv::v_float32x4;
inline WholeAcc WholeZero() { return cv::v_setzero_f32(); }
#else
using WholeAcc = cv::v_float64x2;
inline WholeAcc WholeZero() { return cv::v_setzero_f64(); }

// acc := dv * w + acc rounded to float, two lanes held in double. The sum s
// is a whole number below 2^53, exact in double. Adding c = 1.5 * 2^(e + 29),
// 2^e the leading power of two of s, puts the sum in a binade whose step is
// the float step of s, so the addition rounds s to float (ties to even) and
// subtracting c again is exact.
inline cv::v_float64x2 FmaWhole(const cv::v_float64x2& dv, const cv::v_float64x2& w, const cv::v_float64x2& acc) {
  const cv::v_float64x2 s = dv * w + acc;
  const cv::v_uint64x2 e = cv::v_reinterpret_as_u64(s) & cv::v_setall_u64(0x7FF0000000000000);
  const cv::v_float64x2 c = cv::v_reinterpret_as_f64(e + cv::v_setall_u64(0x01D8000000000000));
  return (s + c) - c;
}
#endif

// Four pixels' share of one window sample: wi the weights as whole numbers
// (summed in wsum), dv the depths (as float where the unit fuses, else in
// double at dv_f64). acc_lo/acc_hi hold the running sums (two lanes each in
// double where the unit does not fuse).
__attribute__((always_inline)) inline void WholeAdd(const cv::v_int32x4& wi, const cv::v_uint32x4& dv,
                                                    const double* dv_f64, cv::v_int32x4& wsum, WholeAcc& acc_lo,
                                                    WholeAcc& acc_hi) {
  wsum = wsum + wi;
#if defined(OV_SIMD_FMA_FUSED)
  acc_lo = cv::v_fma(cv::v_cvt_f32(cv::v_reinterpret_as_s32(dv)), cv::v_cvt_f32(wi), acc_lo);
  (void)acc_hi;
  (void)dv_f64;
#else
  (void)dv;
  acc_lo = FmaWhole(cv::v_load(dv_f64), cv::v_cvt_f64(wi), acc_lo);
  acc_hi = FmaWhole(cv::v_load(dv_f64 + 2), cv::v_cvt_f64_high(wi), acc_hi);
#endif
}

// Eight pixels of row i from column x with limits whole in units of 2^-K.
template <int K>
inline void WholeBlock(const WindowRows& w, const uint16_t* ac, const uint16_t* dc, int x, const cv::v_uint16x8& vca,
                       const cv::v_uint16x8& vcd, uint16_t* d) {
  const cv::v_uint16x8 ap = cv::v_load(ac + x), dp = cv::v_load(dc + x);
  cv::v_int32x4 wsum0 = cv::v_setzero_s32(), wsum1 = wsum0;
  WholeAcc acc0 = WholeZero(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  for (int t = 0; t < w.n; ++t)
    for (int k = x - 2; k <= x + 2; ++k) {
      const cv::v_uint16x8 an = cv::v_load(w.amp[t] + k), dn = cv::v_load(w.depth[t] + k);
      // Saturating: ca - da where da < ca, else 0.
      cv::v_uint16x8 da = cv::v_absdiff(an, ap), dd = cv::v_absdiff(dn, dp);
      // In units of 2^-K by saturating doubling: differences past the
      // limit stay past it.
      for (int i = 0; i < K; ++i) {
        da = da + da;
        dd = dd + dd;
      }
      const cv::v_uint16x8 wa = vca - da, wd = vcd - dd;
      cv::v_uint32x4 w0, w1, d0, d1;
      cv::v_mul_expand(wa, wd, w0, w1);
#if defined(OV_SIMD_FMA_FUSED)
      cv::v_expand(dn, d0, d1);
      const double* df = nullptr;
#else
      const double* df = w.depth_f64[t] + k;
#endif
      WholeAdd(cv::v_reinterpret_as_s32(w0), d0, df, wsum0, acc0, acc1);
      WholeAdd(cv::v_reinterpret_as_s32(w1), d1, df ? df + 4 : df, wsum1, acc2, acc3);
    }
#if defined(OV_SIMD_FMA_FUSED)
  const cv::v_float32x4 lo = acc0, hi = acc2;
#else
  const cv::v_float32x4 lo = cv::v_cvt_f32(acc0, acc1), hi = cv::v_cvt_f32(acc2, acc3);
#endif
  cv::v_store(d + x, cv::v_pack_u(Quotient(lo, cv::v_cvt_f32(wsum0)), Quotient(hi, cv::v_cvt_f32(wsum1))));
}

// Eight pixels of row i from column x, any limits.
inline void AnyBlock(const WindowRows& w, const uint16_t* ac, const uint16_t* dc, int x, const cv::v_float32x4& vca,
                     const cv::v_float32x4& vcd, uint16_t* d) {
  const cv::v_uint16x8 a16 = cv::v_load(ac + x), d16 = cv::v_load(dc + x);
  const cv::v_float32x4 ap0 = Lo(a16), ap1 = Hi(a16), dp0 = Lo(d16), dp1 = Hi(d16);
  cv::v_float32x4 acc0 = cv::v_setzero_f32(), acc1 = acc0, wsum0 = acc0, wsum1 = acc0;
  for (int t = 0; t < w.n; ++t)
    for (int k = x - 2; k <= x + 2; ++k) {
      const cv::v_uint16x8 an = cv::v_load(w.amp[t] + k), dn = cv::v_load(w.depth[t] + k);
      Sample(Lo(an), Lo(dn), ap0, dp0, vca, vcd, acc0, wsum0);
      Sample(Hi(an), Hi(dn), ap1, dp1, vca, vcd, acc1, wsum1);
    }
  cv::v_store(d + x, cv::v_pack_u(Quotient(acc0, wsum0), Quotient(acc1, wsum1)));
}

// Weight for finite limit c and difference dv (whole numbers as float):
// c - dv is positive exactly when dv < c, so the larger of it and 0 is the
// weight BilateralPixel forms.
inline cv::v_float32x4 FiniteWeight(const cv::v_float32x4& c, const cv::v_uint32x4& dv) {
  return cv::v_max(c - cv::v_cvt_f32(cv::v_reinterpret_as_s32(dv)), cv::v_setzero_f32());
}

#if !defined(OV_SIMD_FMA_FUSED)
// acc := dv * w + acc rounded to float for two lanes held in double, when
// the double sum is exact (dv * w always is); lanes where it is not, or
// which are not finite, set `inexact`. With a >= b >= 0 the sum s is exact
// exactly when s - a, which is exact, equals b.
inline cv::v_float64x2 FmaChecked(const cv::v_float64x2& dv, const cv::v_float64x2& w, const cv::v_float64x2& acc,
                                  cv::v_float64x2& inexact) {
  const cv::v_float64x2 p = dv * w, s = p + acc;
  const cv::v_float64x2 a = cv::v_max(p, acc), b = cv::v_min(p, acc);
  inexact = inexact | ((s - a) != b);
  return cv::v_cvt_f64(cv::v_cvt_f32(s));
}
#endif

// Eight pixels of row i from column x with finite limits; false when a sum
// could not be formed exactly in double (the caller then takes the pixels
// one at a time).
inline bool FiniteBlock(const WindowRows& w, const uint16_t* ac, const uint16_t* dc, int x, const cv::v_float32x4& vca,
                        const cv::v_float32x4& vcd, uint16_t* d) {
  const cv::v_uint16x8 ap = cv::v_load(ac + x), dp = cv::v_load(dc + x);
  cv::v_float32x4 wsum0 = cv::v_setzero_f32(), wsum1 = wsum0;
#if defined(OV_SIMD_FMA_FUSED)
  cv::v_float32x4 acc0 = wsum0, acc1 = wsum0;
#else
  cv::v_float64x2 acc0 = cv::v_setzero_f64(), acc1 = acc0, acc2 = acc0, acc3 = acc0, inexact = acc0;
#endif
  for (int t = 0; t < w.n; ++t)
    for (int k = x - 2; k <= x + 2; ++k) {
      const cv::v_uint16x8 an = cv::v_load(w.amp[t] + k), dn = cv::v_load(w.depth[t] + k);
      cv::v_uint32x4 da0, da1, dd0, dd1;
      cv::v_expand(cv::v_absdiff(an, ap), da0, da1);
      cv::v_expand(cv::v_absdiff(dn, dp), dd0, dd1);
      const cv::v_float32x4 w0 = FiniteWeight(vca, da0) * FiniteWeight(vcd, dd0);
      const cv::v_float32x4 w1 = FiniteWeight(vca, da1) * FiniteWeight(vcd, dd1);
      wsum0 = wsum0 + w0;
      wsum1 = wsum1 + w1;
#if defined(OV_SIMD_FMA_FUSED)
      cv::v_uint32x4 d0, d1;
      cv::v_expand(dn, d0, d1);
      acc0 = cv::v_fma(cv::v_cvt_f32(cv::v_reinterpret_as_s32(d0)), w0, acc0);
      acc1 = cv::v_fma(cv::v_cvt_f32(cv::v_reinterpret_as_s32(d1)), w1, acc1);
#else
      const double* df = w.depth_f64[t] + k;
      acc0 = FmaChecked(cv::v_load(df), cv::v_cvt_f64(w0), acc0, inexact);
      acc1 = FmaChecked(cv::v_load(df + 2), cv::v_cvt_f64_high(w0), acc1, inexact);
      acc2 = FmaChecked(cv::v_load(df + 4), cv::v_cvt_f64(w1), acc2, inexact);
      acc3 = FmaChecked(cv::v_load(df + 6), cv::v_cvt_f64_high(w1), acc3, inexact);
#endif
    }
#if defined(OV_SIMD_FMA_FUSED)
  const cv::v_float32x4 lo = acc0, hi = acc1;
#else
  if (cv::v_check_any(cv::v_reinterpret_as_s64(inexact))) return false;
  const cv::v_float32x4 lo = cv::v_cvt_f32(acc0, acc1), hi = cv::v_cvt_f32(acc2, acc3);
#endif
  cv::v_store(d + x, cv::v_pack_u(Quotient(lo, wsum0), Quotient(hi, wsum1)));
  return true;
}

// The depth rows of one stripe in double, each converted once: row y sits in
// slot y % 5 while the window passes over it.
class DepthRowsF64 {
 public:
  explicit DepthRowsF64(int cols) : cols_(cols), buf_(5 * static_cast<size_t>(cols)) {}
  const double* Row(const cv::Mat& depth, int y) {
    double* r = buf_.data() + static_cast<size_t>(y % 5) * cols_;
    if (held_[y % 5] != y) {
      const uint16_t* s = depth.ptr<uint16_t>(y);
      for (int x = 0; x < cols_; ++x) r[x] = s[x];
      held_[y % 5] = y;
    }
    return r;
  }

 private:
  int cols_;
  std::vector<double> buf_;
  int held_[5] = {-1, -1, -1, -1, -1};
};
#endif

// Interior columns 2 .. cols - 3 of row i; every pixel keeps its own sums in
// BilateralPixel's window order, eight pixels at a time.
void BilateralRow(const cv::Mat& amp, const cv::Mat& depth, uint16_t* d, int i, float ca, float cd,
                  const WindowRows* w) {
  const int cols = amp.cols;
  int x = 2;
#if CV_SIMD128 && defined(OV_SIMD_FMA_F32)
  const uint16_t* ac = amp.ptr<uint16_t>(i);
  const uint16_t* dc = depth.ptr<uint16_t>(i);
  const int k = WholeScale(ca, cd);
  if (k >= 0) {
    const cv::v_uint16x8 vca = cv::v_setall_u16(static_cast<uint16_t>(std::ldexp(ca, k)));
    const cv::v_uint16x8 vcd = cv::v_setall_u16(static_cast<uint16_t>(std::ldexp(cd, k)));
    for (; x + 8 <= cols - 2; x += 8) switch (k) {
        case 0: WholeBlock<0>(*w, ac, dc, x, vca, vcd, d); break;
        case 1: WholeBlock<1>(*w, ac, dc, x, vca, vcd, d); break;
        case 2: WholeBlock<2>(*w, ac, dc, x, vca, vcd, d); break;
        default: WholeBlock<3>(*w, ac, dc, x, vca, vcd, d); break;
      }
  }
  const cv::v_float32x4 vca = cv::v_setall_f32(ca), vcd = cv::v_setall_f32(cd);
  if (std::isfinite(ca) && std::isfinite(cd)) {
    for (; x + 8 <= cols - 2; x += 8)
      if (!FiniteBlock(*w, ac, dc, x, vca, vcd, d))
        for (int c = x; c < x + 8; ++c) BilateralPixel(amp, depth, d, i, c, ca, cd);
  }
  for (; x + 8 <= cols - 2; x += 8) AnyBlock(*w, ac, dc, x, vca, vcd, d);
#else
  (void)w;
#endif
  for (; x < cols - 2; ++x) BilateralPixel(amp, depth, d, i, x, ca, cd);
}

void BilateralCpu(const cv::Mat& amp, const cv::Mat& depth, cv::Mat& dst, float sigma_a, float sigma_d) {
  const int rows = amp.rows, cols = amp.cols;
  const float ca = 3.0f * sigma_a, cd = 3.0f * sigma_d;
  qv::ParallelRows(rows, [&](cv::Range range) {
#if CV_SIMD128 && defined(OV_SIMD_FMA_F32) && !defined(OV_SIMD_FMA_FUSED)
    const bool f64_rows = std::isfinite(ca) && std::isfinite(cd);  // the whole-unit and finite blocks
    DepthRowsF64 f64(f64_rows ? cols : 0);
#endif
    for (int i = range.start; i < range.end; ++i) {
      uint16_t* d = dst.ptr<uint16_t>(i);
      if (cols <= 4) {
        for (int x = 0; x < cols; ++x) BilateralPixel(amp, depth, d, i, x, ca, cd);
        continue;
      }
      WindowRows w;
      for (int y = std::max(0, i - 2); y <= std::min(rows - 1, i + 2); ++y, ++w.n) {
        w.amp[w.n] = amp.ptr<uint16_t>(y);
        w.depth[w.n] = depth.ptr<uint16_t>(y);
#if CV_SIMD128 && defined(OV_SIMD_FMA_F32) && !defined(OV_SIMD_FMA_FUSED)
        w.depth_f64[w.n] = f64_rows ? f64.Row(depth, y) : nullptr;
#else
        w.depth_f64[w.n] = nullptr;
#endif
      }
      for (int x = 0; x < 2; ++x) BilateralPixel(amp, depth, d, i, x, ca, cd);
      BilateralRow(amp, depth, d, i, ca, cd, &w);
      for (int x = cols - 2; x < cols; ++x) BilateralPixel(amp, depth, d, i, x, ca, cd);
    }
  });
}

}  // namespace

extern "C" OV_EXPORT int ApplyBilateralFilter(OvMat amplitude, OvMat depth, OvMat* out, float sigma_a, float sigma_d) {
  FLOG_T("");
  cv::Mat amp = OvMat2CvMat(amplitude), dep = OvMat2CvMat(depth);
  if (Empty(amp) || Empty(dep) || out == nullptr) {
    FLOG_T("image empty");
    return -4;
  }
  // Both images are walked together pixel by pixel as 16-bit values.
  if (amp.rows != dep.rows || amp.cols != dep.cols || amp.type() != CV_16UC1 || dep.type() != CV_16UC1) {
    FLOG_E("input illegal");
    return -4;
  }
  OvTime timer;
  if (out->data == nullptr) *out = depth;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(dst, dep)) {
    FLOG_E("input illegal");
    return -4;
  }
  BilateralFilter_CL& kernel = qv::SlotOf(CL_PARAMS::GetInstance()->bilateral_cl);
  if (kernel.run(amp, dep, &dst, sigma_a, sigma_d) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D(timer.GetTotalTime(), "ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&amp, &dep, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  if (dst.data != dep.data) {
    dep.copyTo(dst);
    cv::Mat a = dst.data == amp.data ? amp.clone() : amp;
    BilateralCpu(a, dep, dst, sigma_a, sigma_d);
  } else {
    cv::Mat tmp = dep.clone();
    BilateralCpu(amp, dep, tmp, sigma_a, sigma_d);
    tmp.copyTo(dep);
    *out = CvMat2OvMat(dep, true);
  }
  FLOG_D(timer.GetTotalTime(), "ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyBilateralFilter2(void* handle, float sigma_a, float sigma_d) {
  qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(handle);
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::bilateral_out, [=](OvMat* in, OvMat* out) {
    OvMat amp = CvMat2OvMat(p->cur_ampt, true);
    return ApplyBilateralFilter(amp, *in, out, sigma_a, sigma_d);
  });
}
