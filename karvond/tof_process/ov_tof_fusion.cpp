// Frequency fusion (two frequencies, three frequencies direct or through the
// projection table) and HDR fusion of the unified images.
#include <algorithm>

#include <opencv2/core/hal/intrin.hpp>

#include "ov_thread_slot.h"
#include "ov_tof_calc.h"
#include "ov_tof_cl.h"

namespace qv {

namespace {

// Merges images of several frequencies, or of two exposures, into one image per frame. Frequencies
// are stacked in src, so the sample of the next frequency lies one output height further down;
// exposures sit side by side within a row. The entry functions prepare the FreqFusion tables
// before the parallel rows start, and the rows then just read them. Two-frequency pixels run in
// groups of eight through vector code, which refuses a group when a lane leaves its exact range
// and leaves that group to the scalar rule.
inline const uint16_t* Row(const cv::Mat& m, int r) { return m.ptr<uint16_t>(r); }

// Every output pixel (y, x) from the samples at rows y, y + H and y + 2H.
template <typename F>
void ForEachTriple(const cv::Mat& src, cv::Mat& dst, F&& fn) {
  const int H = dst.rows, W = dst.cols;
  ParallelRows(H, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uint16_t* s1 = Row(src, y);
      const uint16_t* s2 = Row(src, y + H);
      const uint16_t* s3 = Row(src, y + 2 * H);
      uint16_t* out = dst.ptr<uint16_t>(y);
      for (int x = 0; x < W; ++x) out[x] = fn(s1[x], s2[x], s3[x]);
    }
  });
}

}  // namespace

#if CV_SIMD128
namespace {

using cv::v_float32x4;
using cv::v_int32x4;

// Nearest integer of 0 <= x < 2^22, halves up. floor(x + 0.5) is not: the sum
// rounds the largest float below 0.5 up to 1.
inline v_int32x4 RoundHalfUp(const v_float32x4& x) {
  const v_int32x4 t = cv::v_trunc(x);
  const v_float32x4 frac = x - cv::v_cvt_f32(t);  // exact
  // A true comparison is a lane of -1, so subtracting it adds one: 2.5 truncates to 2 and becomes
  // 3.
  return t - cv::v_reinterpret_as_s32(frac >= cv::v_setall_f32(0.5f));
}

// work2 of four pixels with the scalar rule's arithmetic; false when a lane
// lies outside the range where the vector steps are exact (that group then
// takes the scalar rule).
bool Work2x4(const FreqFusion& f, const v_float32x4& d1, const v_float32x4& d2, v_float32x4& out) {
  const v_float32x4 zero = cv::v_setzero_f32(), half = cv::v_setall_f32(0.5f);
  const v_float32x4 limit = cv::v_setall_f32(4194304.0f);  // 2^22
  const v_float32x4 p1 = cv::v_setall_f32(f.period1);
  if (f.fix_period && f.low_second_freq) {
    const v_float32x4 q = cv::v_abs(d2 - d1) / p1;
    // Below 2^22 a float still resolves quarters, so truncation and fraction are exact. The test q
    // != q catches the NaN that a zero period can produce.
    if (cv::v_check_any(q >= limit) || cv::v_check_any(q != q)) return false;
    const v_float32x4 phi = q - cv::v_cvt_f32(cv::v_floor(q));
    const v_float32x4 band = cv::v_abs(phi - half), sigma = cv::v_setall_f32(f.sigma);
    // The scalar rule compares in double: lanes within rounding of the band edge go there.
    if (cv::v_check_any(cv::v_abs(band - sigma) < cv::v_setall_f32(1e-6f))) return false;
    const v_float32x4 reject = (sigma > band) & (d2 < cv::v_setall_f32(5000.0f));
    const v_float32x4 rounded = cv::v_cvt_f32(RoundHalfUp(q));  // q >= 0: halves away from zero
    out = cv::v_select(reject, zero, p1 * rounded + d1);
    return true;
  }
  // The scalar rule answers d1 in this case.
  if (f.crt_modulus <= 0) return false;
  const v_float32x4 x = cv::v_setall_f32(f.crt_scale2) * d2 - cv::v_setall_f32(f.crt_scale1) * d1;
  const v_float32x4 ax = cv::v_abs(x);
  if (cv::v_check_any(ax >= limit) || cv::v_check_any(x != x)) return false;
  const v_int32x4 ra = RoundHalfUp(ax);
  // Rounding the magnitude and restoring the sign turns halves up into halves away from zero, as
  // std::round does: -2.5 becomes -3.
  const v_int32x4 r = cv::v_select(cv::v_reinterpret_as_s32(x < zero), cv::v_setzero_s32() - ra, ra);
  const v_int32x4 prod = r * cv::v_setall_s32(f.crt_inverse);
  const v_int32x4 big = cv::v_setall_s32(1 << 24);
  // Integers up to 2^24 convert to float without loss; larger products are left to the scalar
  // remainder.
  if (cv::v_check_any(prod >= big) || cv::v_check_any(prod <= cv::v_setzero_s32() - big)) return false;
  const v_int32x4 n = cv::v_setall_s32(f.crt_modulus);
  // A floored quotient replaces the signed remainder: -8 by 5 gives -2 and k = 2. The float
  // division may land one off, so the two selects below pull k back into 0..n - 1.
  const v_int32x4 quot = cv::v_floor(cv::v_cvt_f32(prod) / cv::v_cvt_f32(n));
  v_int32x4 k = prod - quot * n;
  k = cv::v_select(k < cv::v_setzero_s32(), k + n, k);
  k = cv::v_select(k >= n, k - n, k);
  out = cv::v_cvt_f32(k) * p1 + d1;
  return true;
}

// Unwrapped distances as 16-bit samples: out of range is invalid (0).
inline cv::v_uint16x8 StoreEight(const v_float32x4& lo, const v_float32x4& hi) {
  const v_float32x4 zero = cv::v_setzero_f32(), top = cv::v_setall_f32(65536.0f);
  // Lanes outside the 16-bit range and NaN fail the comparison and become 0, which also discards
  // whatever truncation made of them; the pack then has nothing left to saturate.
  const v_int32x4 a =
      cv::v_select(cv::v_reinterpret_as_s32((lo >= zero) & (lo < top)), cv::v_trunc(lo), cv::v_setzero_s32());
  const v_int32x4 b =
      cv::v_select(cv::v_reinterpret_as_s32((hi >= zero) & (hi < top)), cv::v_trunc(hi), cv::v_setzero_s32());
  return cv::v_pack_u(a, b);
}

// Samples of at most 65535 stay positive when read as signed 32-bit values, so the signed
// conversion to float is exact.
inline void Widen(const uint16_t* p, v_float32x4& lo, v_float32x4& hi) {
  cv::v_uint32x4 a, b;
  cv::v_expand(cv::v_load(p), a, b);
  lo = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a));
  hi = cv::v_cvt_f32(cv::v_reinterpret_as_s32(b));
}

// Eight pixels of rule A (`rule_a`) or rule B at x; false sends them to the scalar loop.
bool FuseEight(const FreqFusion& f, const uint16_t* s1, const uint16_t* s2, uint16_t* out, float r1, float r2,
               bool rule_a) {
  v_float32x4 d1[2], d2[2], w[2];
  Widen(s1, d1[0], d1[1]);
  Widen(s2, d2[0], d2[1]);
  // Nothing has been written when a half is refused, so the caller can redo the eight pixels.
  for (int h = 0; h < 2; ++h)
    if (!Work2x4(f, d1[h], d2[h], w[h])) return false;
  cv::v_uint16x8 res = StoreEight(w[0], w[1]);
  const cv::v_uint16x8 a = cv::v_load(s1), b = cv::v_load(s2);
  const v_float32x4 vr1 = cv::v_setall_f32(r1), vr2 = cv::v_setall_f32(r2);
  if (rule_a) {
    // Packing saturates a 32-bit mask of ones to a 16-bit mask of ones, so the comparisons of both
    // halves line up with the sample lanes.
    const cv::v_uint16x8 ok1 = cv::v_pack(cv::v_reinterpret_as_u32(d1[0] < vr1), cv::v_reinterpret_as_u32(d1[1] < vr1));
    const cv::v_uint16x8 ok2 = cv::v_pack(cv::v_reinterpret_as_u32(d2[0] < vr2), cv::v_reinterpret_as_u32(d2[1] < vr2));
    const cv::v_uint16x8 zero = cv::v_setzero_u16();
    res = cv::v_select(ok1 & ok2, res, cv::v_select(ok1, a, cv::v_select(ok2, b, zero)));
  } else {
    const cv::v_uint16x8 bad = cv::v_pack(cv::v_reinterpret_as_u32((d1[0] > vr1) | (d2[0] > vr2)),
                                          cv::v_reinterpret_as_u32((d1[1] > vr1) | (d2[1] > vr2)));
    res = cv::v_select(bad, cv::v_setzero_u16(), res);
  }
  cv::v_store(out, res);
  return true;
}

}  // namespace
#endif

namespace {

// Two samples below their limits are unwrapped together, while a single valid one passes through
// as it is. With limits 1500 and 1875, samples 1500 and 250 give 250, and samples 1500 and 1875
// give 0.
inline uint16_t RuleA(const FreqFusion& f, uint16_t a, uint16_t b, float r1, float r2) {
  const float d1 = a, d2 = b;
  const bool ok1 = d1 < r1, ok2 = d2 < r2;
  if (ok1 && ok2) return StoreDistance(f.work2(d1, d2));
  if (ok1) return a;
  if (ok2) return b;
  return 0;
}

// One sample beyond its limit voids the pixel, with no fallback to the other. A sample equal to
// its limit still counts, unlike in RuleA.
inline uint16_t RuleB(const FreqFusion& f, uint16_t a, uint16_t b, float r1, float r2) {
  const float d1 = a, d2 = b;
  return (d1 > r1 || d2 > r2) ? 0 : StoreDistance(f.work2(d1, d2));
}

void FuseTwo(const FreqFusion& f, const cv::Mat& src, cv::Mat& dst, float r1, float r2, bool rule_a) {
  const int H = dst.rows, W = dst.cols;
  ParallelRows(H, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uint16_t* s1 = Row(src, y);
      const uint16_t* s2 = Row(src, y + H);
      uint16_t* out = dst.ptr<uint16_t>(y);
      for (int x = 0; x < W;) {
#if CV_SIMD128
        // The 8-bit lane masks below are exact only for r1, r2 below 65536 (always here).
        if (x + 8 <= W && FuseEight(f, s1 + x, s2 + x, out + x, r1, r2, rule_a)) {
          x += 8;
          continue;
        }
#endif
        // Handles a refused group or the tail, at most eight pixels, so that the next group can
        // take the vector path again.
        const int end = std::min(W, x + 8);
        for (; x < end; ++x) out[x] = rule_a ? RuleA(f, s1[x], s2[x], r1, r2) : RuleB(f, s1[x], s2[x], r1, r2);
      }
    }
  });
}

}  // namespace

void FuseTwoRuleA(const FreqFusion& f, const cv::Mat& src, cv::Mat& dst, float r1, float r2) {
  FuseTwo(f, src, dst, r1, r2, true);
}

void FuseTwoRuleB(const FreqFusion& f, const cv::Mat& src, cv::Mat& dst, float r1, float r2) {
  FuseTwo(f, src, dst, r1, r2, false);
}

int freq_fusion(TofCalculationParam* param, cv::Mat& src, cv::Mat& dst, cv::Mat& /*amplitude*/) {
  LOGD("fix_period:", param->fix_period ? 1 : 0, " sigma:", param->sigma);
  const int H = dst.rows;
  // Without a second, different frequency there is nothing to unwrap, and the first image is
  // copied.
  if (param->freq2 == 0 || param->freq2 == param->freq1) {
    src.rowRange(0, H).copyTo(dst);
    return 0;
  }
  FreqFusion& tables = param->fusion;
  if (!tables.init2(static_cast<float>(param->freq1), static_cast<float>(param->freq2), param->period1,
                    param->period2)) {
    LOGE("init freq_fusion failed!");
    return -4;
  }
  if (param->input_data_format == 7) {
    // A nonzero result of the OpenCL path falls through to the CPU. With the GPU enabled both
    // images must then be mapped first, since the row loops read and write through plain pointers.
    if (SlotOf(param->freq_fusion_cl).freq_fusion_2(src, &dst, param->period1, param->period2) == 0) {
      LOGD(" OPENCL");
      return 0;
    }
    if (IsGpuEnable() == 1) {
      CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
      if (ctx->MapToCPUMem(src) != 0 || ctx->MapToCPUMem(dst) != 0) return -27;
    }
    FuseTwoRuleA(tables, src, dst, param->period1, param->period2);
    return 0;
  }
  FuseTwoRuleB(tables, src, dst, param->period1, param->period2);
  return 0;
}

int freq3_fusion(TofCalculationParam* param, cv::Mat& src, cv::Mat& dst) {
  LOGD("fix_period:", param->fix_period ? 1 : 0, " sigma:", param->sigma);
  const int H = dst.rows, W = dst.cols;
  if (param->freq2 == 0 || param->freq3 == 0) {
    LOGI("freq not correct ", param->freq2, " ", param->freq3);
    src.rowRange(0, H).copyTo(dst);
    return 0;
  }
  if (src.rows != 3 * H) {
    LOGE("image size not correct.", "[", src.cols, " x ", src.rows, "]");
    return -11;
  }
  FreqFusion& tables = param->fusion;
  // The table path sets itself up with init3, so this branch comes before init2. Running init2
  // first would overwrite the shared cache and force init3 to rebuild its table.
  if (tables.use_three_freqs) return freq3_fusion_lut(param, src, dst);
  if (!tables.init2(static_cast<float>(param->freq1), static_cast<float>(param->freq2), param->period1,
                    param->period2)) {
    LOGE("init freq_fusion failed!");
    return -4;
  }
  const float r1 = param->period1, r2 = param->period2, r3 = param->period3;
  ForEachTriple(src, dst, [&](uint16_t a, uint16_t b, uint16_t c) -> uint16_t {
    const float d1 = a, d2 = b, d3 = c;
    // The third frequency is a fallback here: its sample is used, without unwrapping, when one of
    // the first two exceeds its period.
    if (d2 <= r2 && d1 <= r1) return StoreDistance(tables.work2(d1, d2));
    return d3 <= r3 ? c : 0;
  });
  LOGD("[", W, " x ", H, "]");
  return 0;
}

int freq3_fusion_lut(TofCalculationParam* param, cv::Mat& src, cv::Mat& dst) {
  FreqFusion& tables = param->fusion;
  // init3 refuses sets whose reduced factors share a divisor, such as 100, 80 and 40, and the call
  // then ends with -4.
  if (!tables.init3(static_cast<float>(param->freq1), static_cast<float>(param->freq2),
                    static_cast<float>(param->freq3), param->period1, param->period2, param->period3)) {
    LOGE("init threefreqfustion lut failed!");
    return -4;
  }
  ForEachTriple(src, dst,
                [&](uint16_t a, uint16_t b, uint16_t c) -> uint16_t { return StoreDistance(tables.work3(a, b, c)); });
  return 0;
}

int hdr_fusion(TofCalculationParam* param, cv::Mat& amp_in, cv::Mat& depth_in, cv::Mat& amp_out, cv::Mat& depth_out,
               int /*mode*/, float ratio) {
  const int W = param->subframe_width, H = param->subframe_height;
  const bool has_amp = amp_in.data != nullptr && amp_in.total() > 0;
  const int R = depth_out.rows;
  if (param->tof_sensor == 7 && ratio > 0.0f && has_amp) {
    // Rule A: the low exposure where the amplitudes disagree with the exposure ratio.
    cv::parallel_for_(cv::Range(0, R), LambdaParallelLoopBody([&](const cv::Range& rows) {
                        for (int i = rows.start; i < rows.end; ++i) {
                          const uint16_t* d = Row(depth_in, i);
                          const uint16_t* a = Row(amp_in, i);
                          uint16_t* dout = depth_out.ptr<uint16_t>(i);
                          // The depth output may have more rows than one sub-frame; amplitudes are
                          // merged for the first H rows.
                          uint16_t* aout = i < H ? amp_out.ptr<uint16_t>(i) : nullptr;
                          for (int j = 0; j < W; ++j) {
                            const uint16_t a1 = a[j], a2 = a[W + j];
                            // Testing a2 > 100 first also keeps the division away from zero. With
                            // ratio 4, amplitudes 2000 and 800 give 2.5, which is 1.5 off, so the
                            // second depth is taken.
                            const bool low =
                                a2 > 100 && std::fabs(static_cast<float>(a1) / static_cast<float>(a2) - ratio) > 0.5f;
                            dout[j] = low ? d[W + j] : d[j];
                            if (aout) aout[j] = cv::saturate_cast<uint16_t>(static_cast<int>(a1) + a2);
                          }
                        }
                      }));
    return 0;
  }
  // Rule B: the first exposure unless it is invalid.
  ParallelRows(R, [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) {
      const uint16_t* d = Row(depth_in, i);
      uint16_t* dout = depth_out.ptr<uint16_t>(i);
      const uint16_t* a = has_amp && i < H ? Row(amp_in, i) : nullptr;
      uint16_t* aout = a ? amp_out.ptr<uint16_t>(i) : nullptr;
      int j = 0;
#if CV_SIMD128
      // Depths of 32767 and above count as invalid. When both exposures are invalid, the value of
      // the second passes on to the output.
      const cv::v_uint16x8 invalid = cv::v_setall_u16(32767);
      for (; j + 8 <= W; j += 8) {
        const cv::v_uint16x8 d1 = cv::v_load(d + j), d2 = cv::v_load(d + W + j);
        cv::v_store(dout + j, cv::v_select(d1 >= invalid, d2, d1));
        // This 16-bit addition saturates, matching the saturate_cast of the tail loop.
        if (aout) cv::v_store(aout + j, cv::v_load(a + j) + cv::v_load(a + W + j));
      }
#endif
      for (; j < W; ++j) {
        dout[j] = d[j] >= 32767 ? d[W + j] : d[j];
        if (aout) aout[j] = cv::saturate_cast<uint16_t>(static_cast<int>(a[j]) + a[W + j]);
      }
    }
  });
  return 0;
}

}  // namespace qv
