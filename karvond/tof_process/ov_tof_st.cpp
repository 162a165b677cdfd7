// ST-family raw frames: three differential phase groups per frequency and
// exposure, demodulated per 2 x 2 block of raw pixels with the sensor's fixed
// per-column phase pattern.
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "ov_tof_calc.h"

namespace qv {

namespace {

// Turns one raw frame into a depth image and an amplitude image. parse_ST_rawdata checks format,
// sizes and buffer length, finds the left and right images of the three groups for each frequency
// and exposure, and hands rows of 2 x 2 blocks to DemodRow in parallel. There each block becomes
// three differences, whose angle plus a column offset is scaled to depth and whose magnitude is
// the amplitude. A vector path and a scalar path carry out the same steps, so a change to one
// needs the same change in the other.
constexpr float kC1 = 57.283626556396484f, kC3 = -18.66744613647461f, kC5 = 8.914000511169434f,
                kC7 = -2.539724588394165f;
constexpr float kHalf = 0.5f, kSqrt3Half = 0.8660254f;
// Keeps 0 / 0 from giving NaN when X and Y are both 0. A non-zero maximum is at least 0.5, where
// adding this leaves the float unchanged.
const float kGuard = static_cast<float>(2.220446049250313e-16);

inline int16_t Sat16(int v) { return cv::saturate_cast<int16_t>(v); }

// diff(U, V) of the 2 x 2 block at column 2c: every step saturates.
inline int16_t BlockDiff(const int16_t* u0, const int16_t* u1, const int16_t* v0, const int16_t* v1, int c) {
  // The order of the steps is part of the result, because clipping loses information. With u0 =
  // 30000, 30000 and v0 = 10000, 10000 the sum clips to 32767 and the subtractions leave 12767,
  // not 40000 clipped to 32767.
  int16_t s = Sat16(int(u0[2 * c + 1]) + u0[2 * c]);
  s = Sat16(int(s) - v0[2 * c]);
  s = Sat16(int(s) - v0[2 * c + 1]);
  s = Sat16(int(s) + Sat16(int(u1[2 * c + 1]) + u1[2 * c]));
  s = Sat16(int(s) - v1[2 * c]);
  return Sat16(int(s) - v1[2 * c + 1]);
}

// Odd polynomial for the arctangent in degrees, meant for t in 0..1. At t = 1 it gives about
// 44.99, so the caller folds steeper ratios to 90 minus the angle of the inverse ratio.
inline float AtanDeg(float t) {
  const float t2 = t * t;
  return t * (kC1 + t2 * (kC3 + t2 * (kC5 + t2 * kC7)));
}

inline int16_t RoundSat(float v) {
  // The negated test also catches NaN, which becomes 0. Casting NaN or an out-of-range float to
  // int16_t would be undefined.
  if (!(v > -32768.0f)) return v != v ? 0 : int16_t(-32768);
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(std::nearbyint(v));
}

// Per-row inputs: the six image rows 2r and 2r + 1 (L0, R0, L1, R1, L2, R2).
struct StRows {
  const int16_t* top[6];
  const int16_t* bot[6];
};

inline void DemodOne(const StRows& s, int c, const float* col_offset, float m, int16_t lo, int16_t hi, bool valid,
                     int16_t* depth, int16_t* amp) {
  const int16_t z0 = BlockDiff(s.top[0], s.bot[0], s.top[1], s.bot[1], c);
  // Group 1 enters as R minus L, while groups 0 and 2 enter as L minus R. The signs in X and Y
  // depend on this swap.
  const int16_t z1 = BlockDiff(s.top[3], s.bot[3], s.top[2], s.bot[2], c);
  const int16_t z2 = BlockDiff(s.top[4], s.bot[4], s.top[5], s.bot[5], c);
  const float f0 = z0, f1 = z1, f2 = z2;
  // Differences 100, 50 and -50 give X = 150 and Y = 0, so the angle is 0 and the amplitude 150;
  // the magnitude is not normalized.
  const float X = f0 + kHalf * (f1 - f2), Y = kSqrt3Half * (f1 + f2);
  const int16_t A = RoundSat(std::sqrt(X * X + Y * Y));
  const float ax = std::fabs(X), ay = std::fabs(Y);
  const float t = std::min(ax, ay) / (std::max(ax, ay) + kGuard);
  float a = ax >= ay ? AtanDeg(t) : 90.0f - AtanDeg(t);
  // Unfolds the first-quadrant angle by the signs of X and Y. For a = 30 with both negative, it
  // becomes 150 and then 210.
  if (X < 0) a = 180.0f - a;
  if (Y < 0) a = 360.0f - a;
  float phi = a + col_offset[c % 6];
  // Truncation toward zero leaves a remainder between -360 and 360 with the sign of phi, so
  // negative values need one more turn added.
  phi = phi - std::trunc(phi / 360.0f) * 360.0f;
  if (phi < 0.0f) phi += 360.0f;  // a negative delay offset
  int16_t d = RoundSat(phi * m);
  // 32767 marks a depth without a valid measurement. Amplitudes equal to lo or hi still pass, and
  // the amplitude itself is stored even when the depth is rejected.
  if (!valid || A > hi || A < lo) d = 32767;
  *depth = d;
  *amp = A;
}

#if CV_SIMD128
using cv::v_float32x4;
using cv::v_int16x8;
using cv::v_int32x4;

// Handles eight blocks, so it reads 16 samples from each row. The 16-bit vector + and - saturate,
// and the grouping repeats the order of BlockDiff to clip at the same points.
inline v_int16x8 BlockDiffV(const int16_t* u0, const int16_t* u1, const int16_t* v0, const int16_t* v1) {
  v_int16x8 ue, uo, be, bo, ve, vo, we, wo;
  cv::v_load_deinterleave(u0, ue, uo);
  cv::v_load_deinterleave(u1, be, bo);
  cv::v_load_deinterleave(v0, ve, vo);
  cv::v_load_deinterleave(v1, we, wo);
  return (((((uo + ue) - ve) - vo) + (bo + be)) - we) - wo;
}

inline v_float32x4 AtanDegV(const v_float32x4& t) {
  const v_float32x4 t2 = t * t;
  v_float32x4 p = cv::v_setall_f32(kC5) + t2 * cv::v_setall_f32(kC7);
  p = cv::v_setall_f32(kC3) + t2 * p;
  p = cv::v_setall_f32(kC1) + t2 * p;
  return t * p;
}

// Four lanes: depth (rounded) and amplitude (rounded) as int32.
inline void DemodV(const v_float32x4& f0, const v_float32x4& f1, const v_float32x4& f2, const v_float32x4& offs,
                   float m, v_int32x4& depth, v_int32x4& amp) {
  const v_float32x4 X = f0 + cv::v_setall_f32(kHalf) * (f1 - f2);
  const v_float32x4 Y = cv::v_setall_f32(kSqrt3Half) * (f1 + f2);
  amp = cv::v_round(cv::v_sqrt(X * X + Y * Y));
  const v_float32x4 ax = cv::v_abs(X), ay = cv::v_abs(Y), zero = cv::v_setzero_f32();
  const v_float32x4 t = cv::v_min(ax, ay) / (cv::v_max(ax, ay) + cv::v_setall_f32(kGuard));
  const v_float32x4 p = AtanDegV(t);
  v_float32x4 a = cv::v_select(ax >= ay, p, cv::v_setall_f32(90.0f) - p);
  a = cv::v_select(X < zero, cv::v_setall_f32(180.0f) - a, a);
  a = cv::v_select(Y < zero, cv::v_setall_f32(360.0f) - a, a);
  v_float32x4 phi = a + offs;
  const v_float32x4 full = cv::v_setall_f32(360.0f);
  phi = phi - cv::v_cvt_f32(cv::v_trunc(phi / full)) * full;
  phi = cv::v_select(phi < zero, phi + full, phi);
  const v_float32x4 v =
      cv::v_min(cv::v_max(phi * cv::v_setall_f32(m), cv::v_setall_f32(-32768.0f)), cv::v_setall_f32(32767.0f));
  depth = cv::v_round(v);
}
#endif

void DemodRow(const StRows& s, int half_w, const float* table, float m, int16_t lo, int16_t hi, bool valid, int16_t* d0,
              int16_t* d1, int16_t* a0, int16_t* a1) {
  int c = 0;
#if CV_SIMD128
  // DemodV has no test for an invalid frequency, so such rows go entirely through the scalar loop,
  // which writes 32767 as depth.
  if (valid)
    for (; c + 8 <= half_w; c += 8) {
      const v_int16x8 z0 = BlockDiffV(s.top[0] + 2 * c, s.bot[0] + 2 * c, s.top[1] + 2 * c, s.bot[1] + 2 * c);
      const v_int16x8 z1 = BlockDiffV(s.top[3] + 2 * c, s.bot[3] + 2 * c, s.top[2] + 2 * c, s.bot[2] + 2 * c);
      const v_int16x8 z2 = BlockDiffV(s.top[4] + 2 * c, s.bot[4] + 2 * c, s.top[5] + 2 * c, s.bot[5] + 2 * c);
      v_int32x4 z[3][2];
      cv::v_expand(z0, z[0][0], z[0][1]);
      cv::v_expand(z1, z[1][0], z[1][1]);
      cv::v_expand(z2, z[2][0], z[2][1]);
      v_int32x4 dd[2], aa[2];
      // Each half takes four consecutive column offsets. As c is a multiple of 8, c % 6 is 0, 2 or
      // 4 and the highest entry read is 4 + 4 + 3 = 11; at c = 8 the halves read entries 2..5 and
      // 6..9.
      for (int h = 0; h < 2; ++h)
        DemodV(cv::v_cvt_f32(z[0][h]), cv::v_cvt_f32(z[1][h]), cv::v_cvt_f32(z[2][h]),
               cv::v_load(table + (c % 6) + 4 * h), m, dd[h], aa[h]);
      const v_int16x8 A = cv::v_pack(aa[0], aa[1]);
      v_int16x8 D = cv::v_pack(dd[0], dd[1]);
      D = cv::v_select((A > cv::v_setall_s16(hi)) | (A < cv::v_setall_s16(lo)), cv::v_setall_s16(32767), D);
      v_int16x8 dl, dh, al, ah;
      // Zipping a vector with itself doubles each lane, which spreads one block result over its
      // two columns. Both output rows then get the same data.
      cv::v_zip(D, D, dl, dh);
      cv::v_zip(A, A, al, ah);
      cv::v_store(d0 + 2 * c, dl);
      cv::v_store(d0 + 2 * c + 8, dh);
      cv::v_store(d1 + 2 * c, dl);
      cv::v_store(d1 + 2 * c + 8, dh);
      cv::v_store(a0 + 2 * c, al);
      cv::v_store(a0 + 2 * c + 8, ah);
      cv::v_store(a1 + 2 * c, al);
      cv::v_store(a1 + 2 * c + 8, ah);
    }
#endif
  // Finishes what the vector loop left: with half_w = 20 that is blocks 16..19, or the whole row
  // if the vector loop did not run.
  for (; c < half_w; ++c) {
    int16_t d, a;
    DemodOne(s, c, table, m, lo, hi, valid, &d, &a);
    d0[2 * c] = d0[2 * c + 1] = d1[2 * c] = d1[2 * c + 1] = d;
    a0[2 * c] = a0[2 * c + 1] = a1[2 * c] = a1[2 * c + 1] = a;
  }
}

}  // namespace

int parse_ST_rawdata(TofCalculationParam* param, void* raw, int data_lenth, cv::Mat& depth, cv::Mat& amplitude,
                     int /*motion_blur_tolerance*/, int /*gray_mode*/, int /*hdr_flag*/, int phase_delay_ns) {
  int freq_count = 0, hdr_count = 0;
  if (!FormatCounts(param->input_data_format, &freq_count, &hdr_count)) {
    LOGE("unsupported format! ", param->input_data_format);
    return -4;
  }
  const int W = param->subframe_width, H = param->subframe_height;
  if (raw == nullptr || W <= 0 || H <= 0 || W % 2 != 0 || H % 2 != 0) {
    LOGE("input illegal frame or subframe ", W, " x ", H);
    return -4;
  }
  // Every row the parse reads: 4 leading rows and the blocks.
  const int64_t rows_read = 4 + static_cast<int64_t>(3) * freq_count * hdr_count * H;
  // A raw row holds 2 * W samples of two bytes, hence 4 * W bytes. With W = 240, H = 180, two
  // frequencies and one exposure, 1084 rows need 1040640 bytes.
  if (data_lenth < 0 || rows_read * 4 * W > data_lenth) {
    LOGE("size not match. data_format ", param->input_data_format, " length: ", data_lenth);
    return -11;
  }
  // Outputs that already have the right size and type are written in place; others are replaced.
  if (depth.rows != freq_count * H || depth.cols != hdr_count * W || depth.type() != CV_16UC1 ||
      amplitude.size() != depth.size() || amplitude.type() != CV_16UC1) {
    depth = cv::Mat::zeros(freq_count * H, hdr_count * W, CV_16UC1);
    amplitude = cv::Mat::zeros(freq_count * H, hdr_count * W, CV_16UC1);
  }
  if (IsGpuEnable() == 1) {
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    if (ctx->MapToCPUMem(depth) != 0 || ctx->MapToCPUMem(amplitude) != 0) return -27;
  }
  int freqs[3] = {param->freq1, param->freq2, param->freq3};
  // Values above 1000 are brought to the scale used below, so 100000 and 100 both mean 100.
  for (int& f : freqs)
    if (f > 1000) f /= 1000;
  const int16_t* frame = static_cast<const int16_t*>(raw);
  const size_t row_len = static_cast<size_t>(2) * W;
  const int16_t lo = Sat16(param->min_amp), hi = Sat16(param->max_amp);
  for (int k = 0; k < freq_count; ++k) {
    const int f = freqs[k];
    const bool valid = f > 0;
    // Depth per degree: at f = 100 a full turn is 1500, or about 4.17 per degree.
    const float m = valid ? static_cast<float>(1.5e11 / (static_cast<double>(f) * 1e6) / 360.0) : 0.0f;
    // The delay is turned into degrees at this frequency. For f = 100 and a delay of 1 it is 36,
    // so E is -21, and the wrap in the demodulation brings negative sums back into range.
    const float E = static_cast<float>(15.0 - 360.0 * f * 1e6 * phase_delay_ns * 1e-9);
    for (int e = 0; e < hdr_count; ++e) {
      const int16_t* img[6];
      for (int g = 0; g < 3; ++g) {
        // Exposures alternate fastest, then groups, then frequencies. With two exposures, k = 1, g
        // = 2 and e = 1 give n = 11.
        const int64_t n = (3 * k + g) * static_cast<int64_t>(hdr_count) + e;
        const int16_t* block = frame + (4 + n * H) * row_len;
        img[2 * g] = block;          // L_g
        img[2 * g + 1] = block + W;  // R_g
      }
      uint16_t* dblock = depth.ptr<uint16_t>(k * H) + e * W;
      uint16_t* ablock = amplitude.ptr<uint16_t>(k * H) + e * W;
      const size_t dstep = depth.step1(), astep = amplitude.step1();
      // Work is split by block rows, and each one owns output rows 2r and 2r + 1, so workers never
      // write the same row.
      ParallelRows(H / 2, [&](const cv::Range& rows) {
        float table[14];
        for (int i = 0; i < 14; ++i) table[i] = static_cast<float>(60 * (i % 6)) + E;
        for (int r = rows.start; r < rows.end; ++r) {
          StRows s;
          for (int i = 0; i < 6; ++i) {
            s.top[i] = img[i] + static_cast<size_t>(2 * r) * row_len;
            s.bot[i] = s.top[i] + row_len;
          }
          // Depth and amplitude are never negative here, so the signed values read back unchanged
          // as uint16_t.
          int16_t* d0 = reinterpret_cast<int16_t*>(dblock + static_cast<size_t>(2 * r) * dstep);
          int16_t* a0 = reinterpret_cast<int16_t*>(ablock + static_cast<size_t>(2 * r) * astep);
          DemodRow(s, W / 2, table, m, lo, hi, valid, d0, d0 + dstep, a0, a0 + astep);
        }
      });
    }
  }
  return 0;
}

}  // namespace qv
