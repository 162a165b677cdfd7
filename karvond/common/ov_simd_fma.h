// a * b + c rounded once, as std::fmaf rounds it, four lanes at a time in
// OpenCV's universal intrinsics. Where the vector unit fuses (64-bit Arm, x86
// built with FMA) that is v_fma. Elsewhere the product of two floats is exact
// in double (48 significant bits at most, no overflow or underflow for float
// operands), the sum is formed in double and checked with Knuth's two-sum:
// when its error term is zero the double sum is the exact result and one
// rounding to float gives what fmaf gives. Lanes whose sum is not exact
// (operands far apart in magnitude, NaN, infinities) clear `exact`; the
// caller then takes that block through std::fmaf. Include only from sources.
#pragma once

#include <opencv2/core/hal/intrin.hpp>

#if CV_SIMD128 && (CV_FMA3 || (CV_NEON && defined(__aarch64__)))
#define OV_SIMD_FMA_F32 1
#define OV_SIMD_FMA_FUSED 1
namespace qv {
namespace simd {
inline cv::v_float32x4 FmaF32(const cv::v_float32x4& a, const cv::v_float32x4& b, const cv::v_float32x4& c,
                              bool& exact) {
  exact = true;
  return cv::v_fma(a, b, c);
}

inline cv::v_float32x4 FmaF32Exact(const cv::v_float32x4& a, const cv::v_float32x4& b, const cv::v_float32x4& c) {
  return cv::v_fma(a, b, c);
}
}  // namespace simd
}  // namespace qv
#elif CV_SIMD128 && CV_SIMD128_64F
#define OV_SIMD_FMA_F32 1
namespace qv {
namespace simd {
// s + err == x + y exactly, for any finite x and y (round to nearest).
inline cv::v_float64x2 TwoSum(const cv::v_float64x2& x, const cv::v_float64x2& y, cv::v_float64x2& err) {
  const cv::v_float64x2 s = x + y;
  const cv::v_float64x2 yy = s - x;
  err = (x - (s - yy)) + (y - yy);
  return s;
}

inline cv::v_float32x4 FmaF32(const cv::v_float32x4& a, const cv::v_float32x4& b, const cv::v_float32x4& c,
                              bool& exact) {
  cv::v_float64x2 e0, e1;
  const cv::v_float64x2 lo = TwoSum(cv::v_cvt_f64(a) * cv::v_cvt_f64(b), cv::v_cvt_f64(c), e0);
  const cv::v_float64x2 hi = TwoSum(cv::v_cvt_f64_high(a) * cv::v_cvt_f64_high(b), cv::v_cvt_f64_high(c), e1);
  const cv::v_float64x2 zero = cv::v_setzero_f64();
  exact = cv::v_check_all((e0 == zero) & (e1 == zero));  // NaN compares unequal
  return cv::v_cvt_f32(lo, hi);
}

// As FmaF32 where the caller has shown that a * b + c is exact in double.
inline cv::v_float32x4 FmaF32Exact(const cv::v_float32x4& a, const cv::v_float32x4& b, const cv::v_float32x4& c) {
  const cv::v_float64x2 lo = cv::v_cvt_f64(a) * cv::v_cvt_f64(b) + cv::v_cvt_f64(c);
  const cv::v_float64x2 hi = cv::v_cvt_f64_high(a) * cv::v_cvt_f64_high(b) + cv::v_cvt_f64_high(c);
  return cv::v_cvt_f32(lo, hi);
}
}  // namespace simd
}  // namespace qv
#endif

#ifdef OV_SIMD_FMA_F32
#include <cmath>
namespace qv {
namespace simd {
// a * b + c rounded once in every lane: FmaF32 where it is exact, std::fma
// lane by lane where it is not.
inline cv::v_float32x4 FmaF32Rounded(const cv::v_float32x4& a, const cv::v_float32x4& b, const cv::v_float32x4& c) {
  bool exact = true;
  const cv::v_float32x4 r = FmaF32(a, b, c, exact);
  if (exact) return r;
  float al[4], bl[4], cl[4];
  cv::v_store(al, a);
  cv::v_store(bl, b);
  cv::v_store(cl, c);
  for (int l = 0; l < 4; ++l) cl[l] = std::fma(al[l], bl[l], cl[l]);
  return cv::v_load(cl);
}
}  // namespace simd
}  // namespace qv
#endif
