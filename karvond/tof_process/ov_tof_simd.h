// Vector helpers of the iToF calibration loops (OpenCV universal intrinsics).
#pragma once

#include <opencv2/core/hal/intrin.hpp>

namespace qv {

#if CV_SIMD128
// Eight 16-bit samples as two float halves.
inline void WidenU16(const cv::v_uint16x8& v, cv::v_float32x4& lo, cv::v_float32x4& hi) {
  cv::v_uint32x4 a, b;
  cv::v_expand(v, a, b);
  lo = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a));
  hi = cv::v_cvt_f32(cv::v_reinterpret_as_s32(b));
}

// Float results stored as samples: truncated toward zero, saturated to
// 0..65535; where the input sample was 0 it stays 0.
inline cv::v_uint16x8 StoreNonZero(const cv::v_uint16x8& in, const cv::v_float32x4& lo, const cv::v_float32x4& hi) {
  const cv::v_float32x4 zero = cv::v_setzero_f32(), top = cv::v_setall_f32(65535.0f);
  const cv::v_uint16x8 r =
      cv::v_pack_u(cv::v_trunc(cv::v_min(cv::v_max(lo, zero), top)), cv::v_trunc(cv::v_min(cv::v_max(hi, zero), top)));
  return cv::v_select(in == cv::v_setzero_u16(), in, r);
}
#endif

}  // namespace qv
