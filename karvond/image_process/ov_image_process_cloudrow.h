// One row of an organised point cloud: (z x, z y, z) per pixel with
// z = depth / ratio and (x, y) the first two values of the pixel's ray;
// (0, 0, 0) where z is below 1 or not a number. Every output value is
// written, so the cloud needs no clearing first. Four pixels at a time with
// OpenCV's universal intrinsics; the division and the products are the
// plain loop's single-precision operations, so results are equal bit for bit.
#pragma once

#include <cstdint>

#include <opencv2/core/hal/intrin.hpp>

namespace qv {

namespace cloud_detail {

inline void CloudPixel(float z, const float* ray, float* dst) {
  if (!(z >= 1.0f)) {  // below one unit, negative or NaN: no depth
    dst[0] = dst[1] = dst[2] = 0.0f;
    return;
  }
  dst[0] = z * ray[0];
  dst[1] = z * ray[1];
  dst[2] = z;
}

#if CV_SIMD128
inline void CloudQuad(const cv::v_float32x4& z, const float* ray, float* dst) {
  const cv::v_float32x4 keep = z >= cv::v_setall_f32(1.0f);  // false for NaN
  cv::v_float32x4 rx, ry, rz;
  cv::v_load_deinterleave(ray, rx, ry, rz);
  cv::v_store_interleave(dst, (z * rx) & keep, (z * ry) & keep, z & keep);
}
#endif

}  // namespace cloud_detail

// depth: cols values; ray and dst: 3 * cols floats.
inline void CloudRow(const uint16_t* depth, const float* ray, float* dst, int cols, float ratio) {
  int c = 0;
#if CV_SIMD128
  const cv::v_float32x4 vratio = cv::v_setall_f32(ratio);
  for (; c + 8 <= cols; c += 8) {
    cv::v_uint32x4 d0, d1;
    cv::v_expand(cv::v_load(depth + c), d0, d1);
    cloud_detail::CloudQuad(cv::v_cvt_f32(cv::v_reinterpret_as_s32(d0)) / vratio, ray + 3 * c, dst + 3 * c);
    cloud_detail::CloudQuad(cv::v_cvt_f32(cv::v_reinterpret_as_s32(d1)) / vratio, ray + 3 * c + 12, dst + 3 * c + 12);
  }
#endif
  for (; c < cols; ++c) cloud_detail::CloudPixel(static_cast<float>(depth[c]) / ratio, ray + 3 * c, dst + 3 * c);
}

inline void CloudRow(const float* depth, const float* ray, float* dst, int cols, float ratio) {
  int c = 0;
#if CV_SIMD128
  const cv::v_float32x4 vratio = cv::v_setall_f32(ratio);
  for (; c + 4 <= cols; c += 4) cloud_detail::CloudQuad(cv::v_load(depth + c) / vratio, ray + 3 * c, dst + 3 * c);
#endif
  for (; c < cols; ++c) cloud_detail::CloudPixel(depth[c] / ratio, ray + 3 * c, dst + 3 * c);
}

}  // namespace qv
