// Depth to Z and back: radial distances along each pixel's ray become
// distances along the optical axis (factor 1 / sqrt(x^2 + y^2 + 1)).
// Row loops over raw pointers, eight pixels at a time where OpenCV's
// universal intrinsics allow, with results equal bit for bit to the plain
// per-pixel rule (z = fmaf(d, ratio, offset), rounded once).
#include "ov_image_process_depthz.h"

#include <cmath>

#include "ov_image_process_util.h"
#include "ov_simd_fma.h"

namespace qv {
namespace {

// Truncates toward zero and saturates into the 16-bit range.
inline int TruncSat16(float z) {
  if (!(z > 0.0f)) return 0;  // negatives and NaN
  if (z >= 65535.0f) return 65535;
  return static_cast<int>(z);
}

// The plain rules, one pixel at a time; also the vector loops' fallback for
// blocks where the sum cannot be formed exactly.
inline void DepthToZRowScalar(uint16_t* d, const float* ratio, int from, int to, float off, int minimum, int maximum) {
  for (int x = from; x < to; ++x) {
    if (d[x] == 0) continue;
    const int z = TruncSat16(std::fmaf(static_cast<float>(d[x]), ratio[x], off));
    d[x] = (z < minimum || z > maximum) ? 0 : static_cast<uint16_t>(z);
  }
}

inline void DepthToZRowScalar(float* v, const float* ratio, int from, int to, float off, float fmin, float fmax) {
  for (int x = from; x < to; ++x) {
    if (!(v[x] >= 1.0f)) continue;  // below 1, zero, negative or NaN: no depth
    const float z = std::fmaf(v[x], ratio[x], off);
    v[x] = (z < fmin || z > fmax) ? 0.0f : z;
  }
}

#ifdef OV_SIMD_FMA_F32
// Truncation toward zero saturated to 0..65535 (negatives and NaN give 0).
inline cv::v_int32x4 TruncSat16(const cv::v_float32x4& z) {
  const cv::v_float32x4 pos = z > cv::v_setzero_f32();  // false for NaN
  const cv::v_int32x4 t = cv::v_trunc(cv::v_min(z, cv::v_setall_f32(65535.0f)));
  return t & cv::v_reinterpret_as_s32(pos);
}

// Truncation, bounds and zeros of four 16-bit depths (widened) and their Z.
inline cv::v_int32x4 KeptZ(const cv::v_uint32x4& d, const cv::v_float32x4& z, const cv::v_int32x4& vmin,
                           const cv::v_int32x4& vmax) {
  const cv::v_int32x4 t = TruncSat16(z);
  // zeros stay zero; values outside the bounds are cleared
  const cv::v_int32x4 drop = (cv::v_reinterpret_as_s32(d) == cv::v_setzero_s32()) | (t < vmin) | (t > vmax);
  return t & ~drop;
}

inline cv::v_float32x4 ToFloat(const cv::v_uint32x4& d) { return cv::v_cvt_f32(cv::v_reinterpret_as_s32(d)); }

// Packs values that already lie in 0..65535 (no saturation needed). Plain
// SSE2 has no unsigned 32-to-16-bit pack: the signed one on values moved
// down by 32768 does the same in fewer steps than a saturating emulation.
inline cv::v_uint16x8 PackKept(const cv::v_int32x4& a, const cv::v_int32x4& b) {
#if defined(CV_SSE2) && CV_SSE2 && !(defined(CV_SSE4_1) && CV_SSE4_1)
  const cv::v_int32x4 half = cv::v_setall_s32(32768);
  return cv::v_reinterpret_as_u16(cv::v_pack(a - half, b - half)) ^ cv::v_setall_u16(0x8000);
#else
  return cv::v_pack_u(a, b);
#endif
}

// With d a 16-bit integer, |offset| <= 2^20 and 2^-8 <= |ratio| <= 2^23,
// d * ratio + offset is exact in double: with e in [-8, 23] the ratio's
// exponent, both terms are multiples of 2^(e-23) (offset is an integer), and
// the sum is below 2^40 + 2^51 of those steps, inside double's 53 bits.
// Lens factors lie in (0, 1], so almost every block takes this test instead
// of the two-sum; the rest go through FmaF32.
inline bool RatiosKeepSumExact(const float* ratio) {
  const cv::v_float32x4 lo = cv::v_setall_f32(0.00390625f), hi = cv::v_setall_f32(8388608.0f);
  const cv::v_float32x4 a0 = cv::v_abs(cv::v_load(ratio)), a1 = cv::v_abs(cv::v_load(ratio + 4));
  return cv::v_check_all((a0 >= lo) & (a0 <= hi) & (a1 >= lo) & (a1 <= hi));  // NaN fails
}

#ifndef OV_SIMD_FMA_FUSED
// d * ratio + offset for four depths already shown exact in double (see
// RatiosKeepSumExact), rounded once to float: the depths go to double
// straight from their integers and the offset comes in double.
inline cv::v_float32x4 ZExact(const cv::v_uint32x4& d, const cv::v_float32x4& r, const cv::v_float64x2& off) {
  const cv::v_int32x4 di = cv::v_reinterpret_as_s32(d);
  const cv::v_float64x2 lo = cv::v_cvt_f64(di) * cv::v_cvt_f64(r) + off;
  const cv::v_float64x2 hi = cv::v_cvt_f64_high(di) * cv::v_cvt_f64_high(r) + off;
  return cv::v_cvt_f32(lo, hi);
}
#endif
#endif

void DepthToZRow(uint16_t* d, const float* ratio, int cols, float off, int minimum, int maximum) {
  int x = 0;
#ifdef OV_SIMD_FMA_F32
  const cv::v_float32x4 voff = cv::v_setall_f32(off);
  const cv::v_int32x4 vmin = cv::v_setall_s32(minimum), vmax = cv::v_setall_s32(maximum);
  const bool no_offset = off == 0.0f;
  // Bounds that keep every 16-bit result: nothing to clear.
  const bool no_bounds = minimum <= 0 && maximum >= 65535;
  const bool small_offset = off >= -1048576.0f && off <= 1048576.0f;
#ifndef OV_SIMD_FMA_FUSED
  const cv::v_float64x2 voff64 = cv::v_setall_f64(static_cast<double>(off));
#endif
  for (; x + 8 <= cols; x += 8) {
    cv::v_uint32x4 d0, d1;
    cv::v_expand(cv::v_load(d + x), d0, d1);
    const cv::v_float32x4 r0 = cv::v_load(ratio + x), r1 = cv::v_load(ratio + x + 4);
    cv::v_float32x4 z0, z1;
    if (no_offset) {
      // fmaf(d, ratio, 0) is the product rounded once; the sign of a zero
      // product, the only other difference, is lost in the truncation.
      if (no_bounds) {
        // A zero depth gives a zero, infinite or NaN product, all of which
        // truncate to 0: no test for zeros either.
        cv::v_store(d + x, PackKept(TruncSat16(ToFloat(d0) * r0), TruncSat16(ToFloat(d1) * r1)));
        continue;
      }
      cv::v_store(d + x, PackKept(KeptZ(d0, ToFloat(d0) * r0, vmin, vmax), KeptZ(d1, ToFloat(d1) * r1, vmin, vmax)));
      continue;
    }
#ifdef OV_SIMD_FMA_FUSED
    const bool exact = true;
    z0 = qv::simd::FmaF32Exact(ToFloat(d0), r0, voff);
    z1 = qv::simd::FmaF32Exact(ToFloat(d1), r1, voff);
#else
    bool exact = small_offset && RatiosKeepSumExact(ratio + x);
    if (exact) {
      z0 = ZExact(d0, r0, voff64);
      z1 = ZExact(d1, r1, voff64);
    } else {
      bool exact0 = true, exact1 = true;
      z0 = qv::simd::FmaF32(ToFloat(d0), r0, voff, exact0);
      z1 = qv::simd::FmaF32(ToFloat(d1), r1, voff, exact1);
      exact = exact0 && exact1;
    }
#endif
    if (exact)
      cv::v_store(d + x, PackKept(KeptZ(d0, z0, vmin, vmax), KeptZ(d1, z1, vmin, vmax)));
    else
      DepthToZRowScalar(d, ratio, x, x + 8, off, minimum, maximum);
  }
#endif
  DepthToZRowScalar(d, ratio, x, cols, off, minimum, maximum);
}

void DepthToZRow(float* v, const float* ratio, int cols, float off, float fmin, float fmax) {
  int x = 0;
#ifdef OV_SIMD_FMA_F32
  const cv::v_float32x4 voff = cv::v_setall_f32(off), one = cv::v_setall_f32(1.0f);
  const cv::v_float32x4 vmin = cv::v_setall_f32(fmin), vmax = cv::v_setall_f32(fmax);
  for (; x + 4 <= cols; x += 4) {
    const cv::v_float32x4 in = cv::v_load(v + x);
    bool exact = true;
    const cv::v_float32x4 z = qv::simd::FmaF32(in, cv::v_load(ratio + x), voff, exact);
    if (!exact) {
      DepthToZRowScalar(v, ratio, x, x + 4, off, fmin, fmax);
      continue;
    }
    const cv::v_float32x4 kept = z & ~((z < vmin) | (z > vmax));
    cv::v_store(v + x, cv::v_select(in >= one, kept, in));
  }
#endif
  DepthToZRowScalar(v, ratio, x, cols, off, fmin, fmax);
}

template <typename T, typename RowFn>
void ForEachRow(cv::Mat& depth, const cv::Mat& ratio, RowFn row) {
  if (depth.empty()) return;
  ParallelRows(depth.rows, [&](cv::Range rows) {
    for (int y = rows.start; y < rows.end; ++y) row(depth.ptr<T>(y), ratio.ptr<float>(y), depth.cols);
  });
}

}  // namespace

int DepthToZCpu(cv::Mat& depth, const cv::Mat& ratio, int offset, int minimum, int maximum) {
  if (depth.channels() != 1 || ratio.type() != CV_32FC1 || depth.size() != ratio.size()) return -4;
  const float off = static_cast<float>(offset);
  if (depth.depth() == CV_16U) {
    ForEachRow<uint16_t>(
        depth, ratio, [&](uint16_t* d, const float* r, int cols) { DepthToZRow(d, r, cols, off, minimum, maximum); });
    return 0;
  }
  if (depth.depth() == CV_32F) {
    const float fmin = static_cast<float>(minimum);
    const float fmax = static_cast<float>(maximum);
    ForEachRow<float>(depth, ratio,
                      [&](float* v, const float* r, int cols) { DepthToZRow(v, r, cols, off, fmin, fmax); });
    return 0;
  }
  return -4;
}

int ZToDepthCpu(cv::Mat& depth, const cv::Mat& ratio) {
  if (depth.channels() != 1 || ratio.type() != CV_32FC1 || depth.size() != ratio.size()) return -4;
  if (depth.depth() == CV_16U) {
    ForEachRow<uint16_t>(depth, ratio, [](uint16_t* d, const float* r, int cols) {
      for (int x = 0; x < cols; ++x)
        if (d[x] != 0) d[x] = static_cast<uint16_t>(TruncSat16(static_cast<float>(d[x]) / r[x]));
    });
    return 0;
  }
  if (depth.depth() == CV_32F) {
    ForEachRow<float>(depth, ratio, [](float* v, const float* r, int cols) {
      for (int x = 0; x < cols; ++x)
        if (v[x] >= 1.0f) v[x] = v[x] / r[x];
    });
    return 0;
  }
  return -4;
}

}  // namespace qv
