// gtof-family raw frames: the three-tap decoders (one to one and 2 x 2
// binned), the summing pyramid that fills weak pixels, the length check, the
// HDR exposure order and the entry.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "ov_tof_calc.h"

namespace qv {

// Decodes raw frames of three taps and three sub-frames into depth and amplitude. ParseGtofRawdata
// is the entry: CheckSize derives the layout and sizes the images, CheckHdr then locates the
// exposures, and the row decoders write the first exposure at the left of the unified images and
// the second to its right. With pyramid levels the raw data is halved by summing, decoded again
// and used to fill weak pixels of the first exposure. Vector and scalar code take the same
// saturating 16-bit steps in the same order, so they have to be changed together. Depth 32767
// marks an invalid pixel.
std::atomic<float> k_gtof_tap_scale_a0{1.0f}, k_gtof_tap_scale_a1{1.0f}, k_gtof_tap_scale_a2{1.0f};
std::atomic<float> k_gtof_tap_scale_b0{1.0f}, k_gtof_tap_scale_b1{1.0f}, k_gtof_tap_scale_b2{1.0f};
std::atomic<float> k_gtof_tap_scale_c0{1.0f}, k_gtof_tap_scale_c1{1.0f}, k_gtof_tap_scale_c2{1.0f};

// References for CheckHdr, shared by the whole process. The start values lie far apart, so a lone
// exposure with a nonnegative mean is accepted as announced until real means have been stored.
std::atomic<int> gtof_high_mean{32767};
std::atomic<int> gtof_low_mean{0};

namespace {

// Sums are clipped after each addition, as the vector operators do, so the order of operations
// matters: 30000 + 5000 - 10000 gives 22767, not 25000.
inline int16_t Sat16(int v) { return cv::saturate_cast<int16_t>(v); }
inline int16_t Add16(int16_t a, int16_t b) { return Sat16(int(a) + int(b)); }
inline int16_t Sub16(int16_t a, int16_t b) { return Sat16(int(a) - int(b)); }

// Gains of tap t (a, b, c) in sub-frame k, read once per row.
struct Gains {
  float g[3][3];  // [tap][sub-frame]
  Gains() {
    // The row works on this local copy, so a gain changed meanwhile takes effect with a later row
    // and not in the middle of one.
    const std::atomic<float>* v[3][3] = {{&k_gtof_tap_scale_a0, &k_gtof_tap_scale_a1, &k_gtof_tap_scale_a2},
                                         {&k_gtof_tap_scale_b0, &k_gtof_tap_scale_b1, &k_gtof_tap_scale_b2},
                                         {&k_gtof_tap_scale_c0, &k_gtof_tap_scale_c1, &k_gtof_tap_scale_c2}};
    for (int t = 0; t < 3; ++t)
      for (int k = 0; k < 3; ++k) g[t][k] = v[t][k]->load(std::memory_order_relaxed);
  }
};

// tap x gain, nearest with ties to even, saturated to 16 bits.
inline int16_t Scale(int16_t tap, float gain) {
  float v = static_cast<float>(tap) * gain;
  if (!(v > -32768.0f)) return v != v ? 0 : int16_t(-32768);
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(std::nearbyint(v));
}

// Sector length of a frequency (mm), 0 for an unused one.
int SectorOf(int32_t freq) {
  if (freq <= 0) return 0;
  // For freq = 100 this is 500 mm, a third of the 1500 mm period. Values from 32767 up are capped
  // to fit the 16-bit arithmetic.
  const double r = 1.5e11 / (static_cast<double>(freq) * 1e6 * 3.0);
  return r >= 32767.0 ? 32767 : static_cast<int>(r);
}

// Limits of one row's decode.
struct RowLimits {
  // Sector length in mm; valid depths run from 0 to 3 * R.
  int R;
  // Allowed difference between the sub-frame sums, on top of an eighth of their level.
  int tol;
  // max_amp serves twice: as the level at which a raw tap counts as saturated and as the upper
  // bound of the computed amplitude.
  int min_amp, max_amp;
};

// Phase samples to (depth, amplitude) of one pixel: the shared tail of both
// decoders. sat: the pixel touched the tap limit; bad: it failed another test.
inline void Finish(int16_t X, int16_t Y, int16_t Z, bool sat, bool bad, const RowLimits& l, uint16_t* depth,
                   uint16_t* amplitude) {
  // Subtracting the smallest sample removes the part common to all three. X, Y, Z = 100, 400, 200
  // leave t = 400 and A = 100 + 25 = 125.
  const int16_t mn = std::min(X, std::min(Y, Z));
  const int16_t t = Sub16(Add16(Add16(X, Y), Z), Sat16(3 * int(mn)));
  const int16_t A = Add16(static_cast<int16_t>(t >> 2), static_cast<int16_t>(t >> 4));
  int16_t N, off;
  // The smallest sample selects the sector, and N / t is the position inside it. In the example
  // above X is smallest and N = 100, so with R = 500 the depth is 500 + 500 * 100 / 400 = 625. On
  // a tie X goes before Z, and Z before Y.
  if (X <= Y && X <= Z) {
    N = Sub16(Z, X);
    off = Sat16(l.R);
  } else if (Z <= Y) {
    N = Sub16(Y, Z);
    off = 0;
  } else {
    N = Sub16(X, Y);
    off = Sat16(2 * l.R);
  }
  int16_t d = 32767;
  // A pixel without phase spread (t not positive) has no phase at all.
  if (t > 0) {
    const float q = static_cast<float>(N) / static_cast<float>(t);
    const float v = std::floor(static_cast<float>(l.R) * q);
    d = Add16(Sat16(static_cast<int>(std::max(-32768.0f, std::min(32767.0f, v)))), off);
  }
  // A zero R, as for an unused frequency, voids the pixel. The amplitude is written for invalid
  // pixels too, and the pyramid fill relies on it.
  const bool invalid = sat || bad || t <= 0 || A < l.min_amp || A > l.max_amp || d < 0 || int(d) > 3 * l.R || l.R <= 0;
  *depth = static_cast<uint16_t>(invalid ? int16_t(32767) : d);
  *amplitude = static_cast<uint16_t>((sat || A > 2047) ? int16_t(2047) : A);
}

// One pixel of parseSinglePixel; s[k] points at its taps a, b, c in sub-frame k.
inline void DecodeOne(const int16_t* s0, const int16_t* s1, const int16_t* s2, const RowLimits& l, const Gains& g,
                      uint16_t* depth, uint16_t* amplitude) {
  int16_t tap[3][3] = {{s0[0], s0[1], s0[2]}, {s1[0], s1[1], s1[2]}, {s2[0], s2[1], s2[2]}};  // [k][t]
  bool sat = false;
  // Saturation is judged on the raw taps; after a gain below one a clipped tap could fall under
  // the limit.
  for (int k = 0; k < 3; ++k)
    for (int t = 0; t < 3; ++t) sat = sat || tap[k][t] >= l.max_amp;
  // Tap t of sub-frame k enters phase sample (t - k) mod 3.
  auto samples = [&](int16_t& X, int16_t& Y, int16_t& Z) {
    // X, Y and Z each take taps a, b and c once, from three different sub-frames. A constant
    // offset of one tap therefore enters them alike and drops out with the minimum.
    X = Add16(Add16(tap[0][0], tap[1][1]), tap[2][2]);
    Y = Add16(Add16(tap[0][1], tap[1][2]), tap[2][0]);
    Z = Add16(Add16(tap[0][2], tap[1][0]), tap[2][1]);
  };
  int16_t X, Y, Z;
  samples(X, Y, Z);
  // Taken before the gains change the taps, so the motion test compares unscaled sums.
  const int16_t sum0 = Add16(Add16(tap[0][0], tap[0][1]), tap[0][2]);
  const int16_t sum1 = Add16(Add16(tap[1][0], tap[1][1]), tap[1][2]);
  const int16_t sum2 = Add16(Add16(tap[2][0], tap[2][1]), tap[2][2]);
  {
    // Trial amplitude from the raw taps: pixels at or below min_amp keep those taps, and stronger
    // ones are rebuilt from scaled taps.
    const int16_t mn = std::min(X, std::min(Y, Z));
    const int16_t t = Sub16(Add16(Add16(X, Y), Z), Sat16(3 * int(mn)));
    const int16_t A = Add16(static_cast<int16_t>(t >> 2), static_cast<int16_t>(t >> 4));
    if (A > l.min_amp) {
      for (int k = 0; k < 3; ++k)
        for (int t2 = 0; t2 < 3; ++t2) tap[k][t2] = Scale(tap[k][t2], g.g[t2][k]);
      samples(X, Y, Z);
    }
  }
  const int D =
      std::max({std::abs(int(Sub16(sum0, sum1))), std::abs(int(Sub16(sum0, sum2))), std::abs(int(Sub16(sum1, sum2)))});
  // For sums 800, 820 and 1000 the spread D is 200 and T is 820. With tol = 50 the bound is 102 +
  // 50, so the pixel counts as moving.
  const int16_t T = std::min(std::max(sum0, sum1), sum2);
  const bool moving = D > (T >> 3) + l.tol;
  Finish(X, Y, Z, sat, moving, l, depth, amplitude);
}

// One output pixel of the binning decoder from the 2 x 2 blocks at top and
// bottom (row length `stride` samples) of each sub-frame.
inline void DecodeBinnedOne(const int16_t* const* top, const int16_t* const* bot, int x, const RowLimits& l,
                            const Gains& g, uint16_t* depth, uint16_t* amplitude) {
  int16_t tap[3][3];
  bool sat = false;
  for (int k = 0; k < 3; ++k)
    for (int t = 0; t < 3; ++t) {
      // Output pixel x covers raw pixels 2x and 2x + 1 of two rows; with three taps per pixel they
      // start at sample 6x.
      const int16_t tl = top[k][6 * x + t], tr = top[k][6 * x + 3 + t];
      const int16_t bl = bot[k][6 * x + t], br = bot[k][6 * x + 3 + t];
      sat = sat || tl >= l.max_amp || tr >= l.max_amp || bl >= l.max_amp || br >= l.max_amp;
      // Unlike in DecodeOne, the gains apply whatever the amplitude, and no motion test follows.
      tap[k][t] = Scale(Add16(Add16(tl, tr), Add16(bl, br)), g.g[t][k]);
    }
  // Dividing by four brings the sum of four pixels back to the level of one, so the amplitude
  // limits keep their meaning. Doing it after the additions loses less to truncation.
  const int16_t X = static_cast<int16_t>(Add16(Add16(tap[0][0], tap[1][1]), tap[2][2]) >> 2);
  const int16_t Y = static_cast<int16_t>(Add16(Add16(tap[0][1], tap[1][2]), tap[2][0]) >> 2);
  const int16_t Z = static_cast<int16_t>(Add16(Add16(tap[0][2], tap[1][0]), tap[2][1]) >> 2);
  Finish(X, Y, Z, sat, false, l, depth, amplitude);
}

#if CV_SIMD128
using cv::v_float32x4;
using cv::v_int16x8;
using cv::v_int32x4;

inline v_int16x8 V3Min(const v_int16x8& a, const v_int16x8& b, const v_int16x8& c) {
  return cv::v_min(a, cv::v_min(b, c));
}

inline v_int16x8 ScaleV(const v_int16x8& tap, float gain) {
  v_int32x4 lo, hi;
  cv::v_expand(tap, lo, hi);
  const v_float32x4 g = cv::v_setall_f32(gain), mn = cv::v_setall_f32(-32768.0f), mx = cv::v_setall_f32(32767.0f);
  // Clamped before rounding, because v_round has no usable result for floats beyond the 32-bit
  // range.
  const v_float32x4 flo = cv::v_min(cv::v_max(cv::v_cvt_f32(lo) * g, mn), mx);
  const v_float32x4 fhi = cv::v_min(cv::v_max(cv::v_cvt_f32(hi) * g, mn), mx);
  return cv::v_pack(cv::v_round(flo), cv::v_round(fhi));
}

// Sixteen consecutive pixels (a: 0..7, b: 8..15) split into the even and the
// odd ones.
inline void EvenOdd(const v_int16x8& a, const v_int16x8& b, v_int16x8& even, v_int16x8& odd) {
  // Two neighbouring pixels share one 32-bit lane, the even one in the low half. Shifting left and
  // back right extends its sign, so the pack returns the 16-bit value unchanged.
  const v_int32x4 a32 = cv::v_reinterpret_as_s32(a), b32 = cv::v_reinterpret_as_s32(b);
  even = cv::v_pack((a32 << 16) >> 16, (b32 << 16) >> 16);
  odd = cv::v_pack(a32 >> 16, b32 >> 16);
}

// Eight lanes of Finish.
inline void FinishV(const v_int16x8& X, const v_int16x8& Y, const v_int16x8& Z, const v_int16x8& sat,
                    const v_int16x8& bad, const RowLimits& l, uint16_t* depth, uint16_t* amplitude) {
  const v_int16x8 zero = cv::v_setzero_s16();
  const v_int16x8 mn = V3Min(X, Y, Z);
  const v_int16x8 t = ((X + Y) + Z) - ((mn + mn) + mn);
  const v_int16x8 A = (t >> 2) + (t >> 4);
  const v_int16x8 xmin = (X <= Y) & (X <= Z);
  // Excluding xmin reproduces the tie order of the scalar branches. Exactly one of the three masks
  // is set in a lane, so the OR below merges the cases without mixing them.
  const v_int16x8 zmin = (Z <= Y) & ~xmin;
  const v_int16x8 ymin = ~(xmin | zmin);
  const v_int16x8 N = (xmin & (Z - X)) | (zmin & (Y - Z)) | (ymin & (X - Y));
  const v_int16x8 off = (xmin & cv::v_setall_s16(Sat16(l.R))) | (ymin & cv::v_setall_s16(Sat16(2 * l.R)));
  v_int32x4 n0, n1, t0, t1;
  cv::v_expand(N, n0, n1);
  cv::v_expand(t, t0, t1);
  const v_float32x4 r = cv::v_setall_f32(static_cast<float>(l.R));
  const v_float32x4 lo = cv::v_setall_f32(-32768.0f), hi = cv::v_setall_f32(32767.0f);
  const v_float32x4 q0 = cv::v_min(cv::v_max(r * (cv::v_cvt_f32(n0) / cv::v_cvt_f32(t0)), lo), hi);
  const v_float32x4 q1 = cv::v_min(cv::v_max(r * (cv::v_cvt_f32(n1) / cv::v_cvt_f32(t1)), lo), hi);
  // t <= 0 lanes are invalid below; their quotient only has to stay defined.
  const v_float32x4 fz = cv::v_setzero_f32();
  const v_float32x4 s0 = cv::v_select(cv::v_cvt_f32(t0) > fz, q0, fz);
  const v_float32x4 s1 = cv::v_select(cv::v_cvt_f32(t1) > fz, q1, fz);
  const v_int16x8 d = cv::v_pack(cv::v_floor(s0), cv::v_floor(s1)) + off;
  const v_int16x8 lim3 = cv::v_setall_s16(Sat16(3 * l.R));
  // R <= 0 needs no test here, since VectorLimits admits only positive sector lengths.
  const v_int16x8 invalid = sat | bad | (t <= zero) | (A < cv::v_setall_s16(Sat16(l.min_amp))) |
                            (A > cv::v_setall_s16(Sat16(l.max_amp))) | (d < zero) | (d > lim3);
  const v_int16x8 dout = cv::v_select(invalid, cv::v_setall_s16(32767), d);
  const v_int16x8 a2047 = cv::v_setall_s16(2047);
  const v_int16x8 aout = cv::v_select(sat | (A > a2047), a2047, A);
  cv::v_store(reinterpret_cast<int16_t*>(depth), dout);
  cv::v_store(reinterpret_cast<int16_t*>(amplitude), aout);
}

// The vector rules equal the scalar ones while the limits fit 16 bits.
inline bool VectorLimits(const RowLimits& l) {
  // The vector code compares in 16 bits. A max_amp of 40000 would shrink to 32767 there and flag
  // taps that the scalar test accepts. The bound on R lets 10000 (freq = 5) through but sends
  // 12500 (freq = 4) to the scalar loop.
  return l.min_amp >= -32768 && l.min_amp <= 32767 && l.max_amp >= -32768 && l.max_amp <= 32767 && l.R > 0 &&
         3 * l.R <= 32767;
}
#endif

}  // namespace

void parseSinglePixel(const int16_t* s0, const int16_t* s1, const int16_t* s2, int16_t* amplitude, int16_t* depth,
                      int n, int R, int motion_blur_tolerance, int min_amp, int max_amp, bool amplitude_output) {
  (void)amplitude_output;  // background mode overwrites the amplitude afterwards
  const RowLimits l{R, motion_blur_tolerance, min_amp, max_amp};
  const Gains g;
  uint16_t* d = reinterpret_cast<uint16_t*>(depth);
  uint16_t* a = reinterpret_cast<uint16_t*>(amplitude);
  int x = 0;
#if CV_SIMD128
  if (VectorLimits(l)) {
    const v_int16x8 maxv = cv::v_setall_s16(Sat16(max_amp)), minv = cv::v_setall_s16(Sat16(min_amp));
    const v_int32x4 tol = cv::v_setall_s32(motion_blur_tolerance);
    for (; x + 8 <= n; x += 8) {
      v_int16x8 tap[3][3];
      cv::v_load_deinterleave(s0 + 3 * x, tap[0][0], tap[0][1], tap[0][2]);
      cv::v_load_deinterleave(s1 + 3 * x, tap[1][0], tap[1][1], tap[1][2]);
      cv::v_load_deinterleave(s2 + 3 * x, tap[2][0], tap[2][1], tap[2][2]);
      v_int16x8 sat = cv::v_setzero_s16();
      for (int k = 0; k < 3; ++k)
        for (int t = 0; t < 3; ++t) sat = sat | (tap[k][t] >= maxv);
      v_int16x8 X = (tap[0][0] + tap[1][1]) + tap[2][2];
      v_int16x8 Y = (tap[0][1] + tap[1][2]) + tap[2][0];
      v_int16x8 Z = (tap[0][2] + tap[1][0]) + tap[2][1];
      const v_int16x8 sum0 = (tap[0][0] + tap[0][1]) + tap[0][2];
      const v_int16x8 sum1 = (tap[1][0] + tap[1][1]) + tap[1][2];
      const v_int16x8 sum2 = (tap[2][0] + tap[2][1]) + tap[2][2];
      const v_int16x8 mn = V3Min(X, Y, Z);
      const v_int16x8 t = ((X + Y) + Z) - ((mn + mn) + mn);
      const v_int16x8 A = (t >> 2) + (t >> 4);
      const v_int16x8 strong = A > minv;
      // Strong and weak pixels can share a group, so scaled and raw taps are chosen per lane; a
      // group without a strong pixel skips the work.
      if (cv::v_check_any(strong)) {
        for (int k = 0; k < 3; ++k)
          for (int tt = 0; tt < 3; ++tt) tap[k][tt] = cv::v_select(strong, ScaleV(tap[k][tt], g.g[tt][k]), tap[k][tt]);
        X = (tap[0][0] + tap[1][1]) + tap[2][2];
        Y = (tap[0][1] + tap[1][2]) + tap[2][0];
        Z = (tap[0][2] + tap[1][0]) + tap[2][1];
      }
      const cv::v_uint16x8 D =
          cv::v_max(cv::v_abs(sum0 - sum1), cv::v_max(cv::v_abs(sum0 - sum2), cv::v_abs(sum1 - sum2)));
      const v_int16x8 T = cv::v_min(cv::v_max(sum0, sum1), sum2) >> 3;
      cv::v_uint32x4 d0, d1;
      v_int32x4 l0, l1;
      // Widened to 32 bits because an eighth of the sum plus the tolerance may pass the 16-bit
      // range.
      cv::v_expand(D, d0, d1);
      cv::v_expand(T, l0, l1);
      const v_int16x8 moving =
          cv::v_pack(cv::v_reinterpret_as_s32(d0) > l0 + tol, cv::v_reinterpret_as_s32(d1) > l1 + tol);
      FinishV(X, Y, Z, sat, moving, l, d + x, a + x);
    }
  }
#endif
  // Takes the pixels left over from the groups of eight, or the whole row when the limits failed
  // VectorLimits.
  for (; x < n; ++x) DecodeOne(s0 + 3 * x, s1 + 3 * x, s2 + 3 * x, l, g, d + x, a + x);
}

void parseSinglePixel_binning(const int16_t* s0, const int16_t* s1, const int16_t* s2, int16_t* amplitude,
                              int16_t* depth, int n, int R, int /*motion_blur_tolerance*/, int min_amp, int max_amp,
                              bool /*amplitude_output*/, int stride) {
  const RowLimits l{R, 0, min_amp, max_amp};
  const Gains g;
  const int16_t* top[3] = {s0, s1, s2};
  // stride counts samples, not bytes, and leads to the second row of the 2 x 2 blocks.
  const int16_t* bot[3] = {s0 + stride, s1 + stride, s2 + stride};
  uint16_t* d = reinterpret_cast<uint16_t*>(depth);
  uint16_t* a = reinterpret_cast<uint16_t*>(amplitude);
  const int out = n / 2;
  int x = 0;
#if CV_SIMD128
  if (VectorLimits(l)) {
    const v_int16x8 maxv = cv::v_setall_s16(Sat16(max_amp));
    for (; x + 8 <= out; x += 8) {
      v_int16x8 tap[3][3];
      v_int16x8 sat = cv::v_setzero_s16();
      for (int k = 0; k < 3; ++k) {
        v_int16x8 t0[3], t1[3], b0[3], b1[3];
        // Sixteen raw pixels per row: the even ones, then the odd ones.
        cv::v_load_deinterleave(top[k] + 6 * x, t0[0], t0[1], t0[2]);
        cv::v_load_deinterleave(top[k] + 6 * x + 24, t1[0], t1[1], t1[2]);
        cv::v_load_deinterleave(bot[k] + 6 * x, b0[0], b0[1], b0[2]);
        cv::v_load_deinterleave(bot[k] + 6 * x + 24, b1[0], b1[1], b1[2]);
        for (int t = 0; t < 3; ++t) {
          v_int16x8 te, to, be, bo;
          EvenOdd(t0[t], t1[t], te, to);
          EvenOdd(b0[t], b1[t], be, bo);
          sat = sat | (te >= maxv) | (to >= maxv) | (be >= maxv) | (bo >= maxv);
          tap[k][t] = ScaleV((te + to) + (be + bo), g.g[t][k]);
        }
      }
      const v_int16x8 X = ((tap[0][0] + tap[1][1]) + tap[2][2]) >> 2;
      const v_int16x8 Y = ((tap[0][1] + tap[1][2]) + tap[2][0]) >> 2;
      const v_int16x8 Z = ((tap[0][2] + tap[1][0]) + tap[2][1]) >> 2;
      FinishV(X, Y, Z, sat, cv::v_setzero_s16(), l, d + x, a + x);
    }
  }
#endif
  for (; x < out; ++x) DecodeBinnedOne(top, bot, x, l, g, d + x, a + x);
}

namespace {

// Raw rows one exposure spans from its first sample: three phase blocks of
// `gtof_group_count` slices, of which the last block is read only up to the
// exposure's own frequency slices (format 2 keeps its second exposure in the
// slice after the first, so the last slice of the frame ends it).
int ExposureRows(const TofCalculationParam* param, int slice_rows) {
  // With two groups and one frequency this is 5 slices. The second exposure of such a frame starts
  // one slice in and so ends with the sixth and last slice; a count of 6 would run past the
  // buffer.
  return (2 * param->gtof_group_count + param->freq_count) * slice_rows;
}

// Rows of the decoders: i over freq_count x H output rows.
template <typename RowFn>
void DecodeRows(TofCalculationParam* param, int H, RowFn&& fn) {
  const int R1 = SectorOf(param->freq1), R2 = SectorOf(param->freq2);
  ParallelRows(param->freq_count * H, [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) fn(i, i < H ? R1 : R2);
  });
}

}  // namespace

int parse_gtof_rawdata(TofCalculationParam* param, const int16_t* first, int W, int H, cv::Mat& depth,
                       cv::Mat& amplitude, int motion_blur_tolerance, int gray_mode, int index) {
  // Distance in samples between the three sub-frames: a phase block holds gtof_group_count slices
  // of H rows, with three taps per pixel.
  const size_t sub = static_cast<size_t>(3) * W * H * param->gtof_group_count;
  DecodeRows(param, H, [&](int i, int R) {
    const int16_t* r0 = first + static_cast<size_t>(i) * 3 * W;
    parseSinglePixel(r0, r0 + sub, r0 + 2 * sub, amplitude.ptr<int16_t>(i) + index * W,
                     depth.ptr<int16_t>(i) + index * W, W, R, motion_blur_tolerance, param->min_amp, param->max_amp,
                     gray_mode != 1);
  });
  // Must follow the decoding, which writes its own amplitude. Taps a = 300 and c = 600 of the
  // first sub-frame give (600 + 600) / 3 = 400. The first H rows are replaced, whatever the number
  // of frequencies.
  if (gray_mode == 1) {
    OvTime timer;
    ParallelRows(H, [&](const cv::Range& rows) {
      for (int i = rows.start; i < rows.end; ++i) {
        const int16_t* r0 = first + static_cast<size_t>(i) * 3 * W;
        int16_t* out = amplitude.ptr<int16_t>(i) + index * W;
        for (int x = 0; x < W; ++x) out[x] = static_cast<int16_t>((2 * int(r0[3 * x]) + int(r0[3 * x + 2])) / 3);
      }
    });
    LOGD("get background data ", timer.GetTotalTime(), "ms");
  }
  return 0;
}

int parse_gtof_rawdata_binning(TofCalculationParam* param, const int16_t* first, int W, int H, cv::Mat& depth,
                               cv::Mat& amplitude, int motion_blur_tolerance, int gray_mode, int index) {
  const size_t stride = static_cast<size_t>(6) * W;  // samples of one raw row
  const size_t sub = stride * 2 * H * param->gtof_group_count;
  DecodeRows(param, H, [&](int i, int R) {
    const int16_t* r0 = first + static_cast<size_t>(2 * i) * stride;
    parseSinglePixel_binning(r0, r0 + sub, r0 + 2 * sub, amplitude.ptr<int16_t>(i) + index * W,
                             depth.ptr<int16_t>(i) + index * W, 2 * W, R, motion_blur_tolerance, param->min_amp,
                             param->max_amp, gray_mode != 1, static_cast<int>(stride));
  });
  if (gray_mode == 1) {
    OvTime timer;
    ParallelRows(H, [&](const cv::Range& rows) {
      for (int i = rows.start; i < rows.end; ++i) {
        const int16_t* t = first + static_cast<size_t>(2 * i) * stride;
        const int16_t* b = t + stride;
        int16_t* out = amplitude.ptr<int16_t>(i) + index * W;
        for (int x = 0; x < W; ++x) {
          // Four pixels are averaged per tap before the weighting, and each division truncates:
          // sums 1202 and 2403 become 300 and 600 and give 400.
          const int sa = t[6 * x] + t[6 * x + 3] + b[6 * x] + b[6 * x + 3];
          const int sc = t[6 * x + 2] + t[6 * x + 5] + b[6 * x + 2] + b[6 * x + 5];
          out[x] = static_cast<int16_t>(((sa / 4) * 2 + sc / 4) / 3);
        }
      }
    });
    LOGD("get background data ", timer.GetTotalTime(), "ms");
  }
  return 0;
}

void pyrDownCustomGPixel(cv::Mat src, cv::Mat& dst, int limit) {
  // Counts whole output pixels; an odd last row or column of the source is left out.
  const int rows = src.rows / 2, px = (src.cols / 3) / 2, cols = 3 * px;
  if (dst.rows != rows || dst.cols != cols || dst.type() != src.type() || dst.data == src.data)
    dst.create(rows, cols, src.type());
  if (rows == 0 || px == 0) return;
  const int16_t lim = Sat16(limit);
  // Limits outside the 16-bit range are settled here: one at or below -32768 is reached by every
  // sample, one above 32767 by none. Comparing with the clipped lim would count a sample of 32767
  // as a hit.
  const bool all = limit <= -32768, none = limit > 32767;
  ParallelRows(rows, [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const int16_t* s0 = src.ptr<int16_t>(2 * i);
      const int16_t* s1 = src.ptr<int16_t>(2 * i + 1);
      int16_t* out = dst.ptr<int16_t>(i);
      int x = 0;
#if CV_SIMD128
      if (!all && !none) {
        const v_int16x8 lv = cv::v_setall_s16(lim);
        for (; x + 8 <= px; x += 8) {
          v_int16x8 a[4][3];  // top even/odd pixels, bottom even/odd pixels
          cv::v_load_deinterleave(s0 + 6 * x, a[0][0], a[0][1], a[0][2]);
          cv::v_load_deinterleave(s0 + 6 * x + 24, a[1][0], a[1][1], a[1][2]);
          cv::v_load_deinterleave(s1 + 6 * x, a[2][0], a[2][1], a[2][2]);
          cv::v_load_deinterleave(s1 + 6 * x + 24, a[3][0], a[3][1], a[3][2]);
          v_int16x8 r[3];
          v_int16x8 hit = cv::v_setzero_s16();
          for (int t = 0; t < 3; ++t) {
            v_int16x8 te, to, be, bo;
            EvenOdd(a[0][t], a[1][t], te, to);
            EvenOdd(a[2][t], a[3][t], be, bo);
            hit = hit | (te >= lv) | (to >= lv) | (be >= lv) | (bo >= lv);
            r[t] = (te + to) + (be + bo);
          }
          // One saturated sample among the twelve turns the whole output pixel into the limit, so
          // the decoder, given the same max_amp, still flags it as saturated.
          for (int t = 0; t < 3; ++t) r[t] = cv::v_select(hit, lv, r[t]);
          cv::v_store_interleave(out + 3 * x, r[0], r[1], r[2]);
        }
      }
#endif
      for (; x < px; ++x) {
        const int16_t* tl = s0 + 6 * x;
        const int16_t* bl = s1 + 6 * x;
        bool hit = all;
        int16_t r[3];
        for (int t = 0; t < 3; ++t) {
          if (!none) hit = hit || tl[t] >= lim || tl[3 + t] >= lim || bl[t] >= lim || bl[3 + t] >= lim;
          // Sums rather than means lift weak pixels: 20, 30, 25 and 25 become 100, so the signal
          // grows about fourfold per level.
          r[t] = Add16(Add16(tl[t], tl[3 + t]), Add16(bl[t], bl[3 + t]));
        }
        for (int t = 0; t < 3; ++t) out[3 * x + t] = hit ? lim : r[t];
      }
    }
  });
}

int parse_gtof_rawdata_pyrbinning(TofCalculationParam* param, const int16_t* first, int W, int H, cv::Mat& depth,
                                  cv::Mat& amplitude, int motion_blur_tolerance, int /*gray_mode*/, int /*index*/,
                                  int levels) {
  // The work lists live in param, so the reduced raw buffers can be reused for the next frame when
  // the sizes match.
  std::vector<cv::Mat>& pyr_raw = param->pyr_work0;
  std::vector<cv::Mat>& pyr_depth = param->pyr_work1;
  std::vector<cv::Mat>& pyr_amp = param->pyr_work2;
  pyr_depth.resize(levels + 1);
  pyr_amp.resize(levels + 1);
  pyr_raw.resize(levels + 2);
  // A header over the caller's buffer, without a copy. It serves as a source and is not written,
  // which is why the const_cast does no harm.
  pyr_raw[0] = cv::Mat(ExposureRows(param, H), 3 * W, CV_16SC1, const_cast<int16_t*>(first));
  pyr_depth[0] = depth;
  pyr_amp[0] = amplitude;
  int wk = W, hk = H;
  for (int k = 1; k <= levels; ++k) {
    pyrDownCustomGPixel(pyr_raw[k - 1], pyr_raw[k], param->max_amp);
    wk /= 2;
    hk /= 2;
    pyr_depth[k] = cv::Mat(param->freq_count * hk, wk, CV_16UC1);
    pyr_amp[k] = cv::Mat(param->freq_count * hk, wk, CV_16UC1);
    // Level k is decoded at its own size with index 0, as its images are one exposure wide. Gray
    // mode is off because the fill below compares amplitudes.
    parse_gtof_rawdata(param, pyr_raw[k].ptr<int16_t>(), wk, hk, pyr_depth[k], pyr_amp[k], motion_blur_tolerance, 0, 0);
  }
  const int min_amp = param->min_amp;
  const int cols = std::min(W, depth.cols);
  ParallelRows(param->freq_count * H, [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) {
      uint16_t* drow = depth.ptr<uint16_t>(i);
      const uint16_t* arow = amplitude.ptr<uint16_t>(i);
      for (int j = 0; j < cols; ++j) {
        if (int(arow[j]) > min_amp) continue;
        // Goes from fine to coarse and stops at the first level that is bright enough. With H =
        // 240 and k = 2, row 245 maps to 61, which is row 1 of the second frequency; this holds
        // because H is divisible by 2^k.
        for (int k = 1; k <= levels; ++k)
          if (int(pyr_amp[k].at<uint16_t>(i >> k, j >> k)) > min_amp) {
            drow[j] = pyr_depth[k].at<uint16_t>(i >> k, j >> k);
            break;
          }
      }
    }
  });
  return 0;
}

int TofCalculationParam::CheckSize(int length, int pixel_mode, int hdr_flag) {
  raw_subframe_width = subframe_width;
  raw_subframe_height = subframe_height;
  if (pixel_mode != 0) {
    raw_subframe_width = 2 * subframe_width;
    raw_subframe_height = 2 * subframe_height;
  }
  const int64_t P = static_cast<int64_t>(raw_subframe_width) * raw_subframe_height;
  // Starts from the fullest layout; the formats narrow it once the length has been accepted.
  freq_count = hdr_count = gtof_group_count = 2;
  int64_t expected = 0;
  const char* name = "";
  switch (input_data_format) {
    case 0:
      // Bytes per raw pixel: three sub-frames times three taps times two bytes. A second frequency
      // or exposure doubles this.
      expected = 18 * P;
      name = "E_FORMAT_SINGLE_FREQ_NON_HDR";
      break;
    case 1:
      expected = 36 * P;
      name = "E_FORMAT_DUAL_FREQ_NON_HDR";
      break;
    case 2:
      expected = 36 * P;
      name = "E_FORMAT_SINGLE_FREQ_HDR";
      break;
    case 3:
      // The frame holds both exposures when hdr_flag is 2 and one otherwise.
      expected = (hdr_flag == 2 ? 72 : 36) * P;
      name = "E_FORMAT_DUAL_FREQ_HDR";
      break;
    default: LOGE("unsupported format! ", input_data_format); return -4;
  }
  if (length != expected) {
    LOGE(name, " : size not match !");
    return -11;
  }
  if (input_data_format == 0) freq_count = hdr_count = gtof_group_count = 1;
  if (input_data_format == 1) hdr_count = 1;
  // The group count stays 2, because the two exposures alternate slice by slice within a phase
  // block.
  if (input_data_format == 2) freq_count = 1;
  const int rows = freq_count * subframe_height, cols = hdr_count * subframe_width;
  if (unified_depth.rows != rows || unified_depth.cols != cols || unified_depth.type() != CV_16UC1 ||
      unified_amp.size() != unified_depth.size() || unified_amp.type() != CV_16UC1) {
    unified_depth = cv::Mat::zeros(rows, cols, CV_16UC1);
    unified_amp = cv::Mat::zeros(rows, cols, CV_16UC1);
  }
  return 0;
}

namespace {

// Mean of the centre region of an exposure's first slice: the per-tap means
// summed and divided by four (the fourth channel of the mean is 0).
int ExposureMean(const int16_t* exposure, int RW, int RH) {
  const cv::Mat slice(RH, RW, CV_16SC3, const_cast<int16_t*>(exposure));
  // For 640 x 480 this is a 320 x 240 window at (160, 120). A slice less than two pixels wide or
  // high leaves it empty.
  const cv::Rect centre(RW / 4, RH / 4, RW / 2, RH / 2);
  if (centre.area() == 0) return 0;
  const cv::Scalar m = cv::mean(slice(centre));
  return static_cast<int>((m[0] + m[1] + m[2] + m[3]) / 4.0);
}

}  // namespace

void TofCalculationParam::CheckHdr(const int16_t* raw, const int16_t** first, const int16_t** second, int hdr_flag,
                                   bool check) {
  const size_t P = static_cast<size_t>(raw_subframe_width) * raw_subframe_height;
  *first = (hdr_flag == 0 || hdr_flag == 2) ? raw : nullptr;
  *second = nullptr;
  // Returns before the check, so frames with a single exposure leave the stored means alone.
  if (hdr_count == 1) {
    *first = raw;  // the one exposure of the frame, whatever it was announced as
    return;
  }
  if (hdr_flag != 0) {
    // Offsets in samples: one slice of 3 * P with one frequency, or a full exposure of 18 * P with
    // two.
    if (freq_count == 1)
      *second = raw + 3 * P;
    else if (hdr_flag == 2)
      *second = raw + 9 * static_cast<size_t>(freq_count) * P;
    else
      *second = raw;  // one exposure announced as the low one
  }
  if (!check) return;
  OvTime timer;
  const int mean1 = *first ? ExposureMean(*first, raw_subframe_width, raw_subframe_height) : -1;
  const int mean2 = *second ? ExposureMean(*second, raw_subframe_width, raw_subframe_height) : -1;
  const int high = gtof_high_mean.load(), low = gtof_low_mean.load();
  const double m1 = mean1, m2 = mean2;
  if (hdr_flag == 2) {
    LOGD("high_temp:", mean1, " low_temp:", mean2);
    if (m1 > 1.1 * m2) {
      gtof_high_mean = mean1;
      gtof_low_mean = mean2;
    } else if (m1 < 0.9 * m2) {
      LOGE("hdr revert. high_temp:", mean1, " low_temp:", mean2, " high_mean:", high, " low_mean:", low);
      std::swap(*first, *second);
      gtof_high_mean = mean2;
      gtof_low_mean = mean1;
    } else if (m2 > 0.9 * high) {
      // The two means lie within about ten percent of each other, so the stored ones decide. With
      // high = 500, means of 510 and 490 exceed 450, and the second exposure is dropped.
      LOGE("both high exposure. high_temp:", mean1, " low_temp:", mean2, " high_mean:", high, " low_mean:", low);
      *second = nullptr;
      gtof_high_mean = mean1;
    } else if (m1 < 1.1 * low) {
      // Likewise with low = 100: means of 105 and 104 are alike and 105 is below 110, so the first
      // exposure is dropped.
      LOGE("both low exposure. high_temp:", mean1, " low_temp:", mean2, " high_mean:", high, " low_mean:", low);
      *first = nullptr;
      gtof_low_mean = mean2;
    } else {
      LOGE("high_temp:", mean1, " low_temp:", mean2, " high_mean:", high, " low_mean:", low);
      gtof_high_mean = mean1;
      gtof_low_mean = mean2;
    }
  } else if (hdr_flag == 0) {
    // A lone exposure keeps its slot if it is near the stored high mean or clearly above the low
    // one. Otherwise the swap moves it to the second slot and leaves the first null, so it is
    // decoded into the right-hand columns.
    if (m1 >= 0.9 * high || m1 >= 1.1 * low) {
      gtof_high_mean = mean1;
    } else {
      std::swap(*first, *second);
      gtof_low_mean = mean1;
      LOGE("real low exposure");
    }
  } else if (hdr_flag == 1) {
    // The mirror case: an exposure that is too bright for a low one moves to the first slot.
    if (m2 <= 0.9 * high || m2 <= 1.1 * low) {
      gtof_low_mean = mean2;
    } else {
      std::swap(*first, *second);
      gtof_high_mean = mean2;
      LOGE("real high exposure");
    }
  }
  LOGD(timer.GetTotalTime(), "ms");
}

int TofCalculationParam::ParseGtofRawdata(void* data, int data_lenth, int motion_blur_tolerance, int gray_mode,
                                          int hdr_flag, int pixel_mode, int pyr_binning) {
  if (data == nullptr) {
    LOGE("input illegal frame");
    return -4;
  }
  const int W = subframe_width, H = subframe_height;
  // Levels of the summing pyramid beyond the binning itself.
  const int levels = pixel_mode != 0 ? pyr_binning - 1 : pyr_binning;
  // Divisibility by 2^levels lets the fill map rows and columns by shifting. A width of 640 with
  // three levels leaves 80 pixels; fewer than 8 is refused.
  if (W <= 0 || H <= 0 || pyr_binning < 0 || pyr_binning > 14 ||
      (levels > 0 && (W % (1 << levels) != 0 || H % (1 << levels) != 0 || (W >> levels) < 8))) {
    LOGE("unsupported pyr_binning ", pyr_binning, " for ", W, " x ", H);
    return -4;
  }
  // Must come before CheckHdr, which works with the raw sub-frame size and the counts set here.
  int ret = CheckSize(data_lenth, pixel_mode, hdr_flag);
  if (ret != 0) {
    LOGE("ERROR:");
    return ret;
  }
  if (IsGpuEnable() == 1) {
    CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
    if (ctx->MapToCPUMem(unified_depth) != 0 || ctx->MapToCPUMem(unified_amp) != 0) return -27;
  }
  const int16_t* raw = static_cast<const int16_t*>(data);
  const int16_t *first = nullptr, *second = nullptr;
  CheckHdr(raw, &first, &second, hdr_flag, check_exposure);
  if (pixel_mode == 0) {
    if (first) parse_gtof_rawdata(this, first, W, H, unified_depth, unified_amp, motion_blur_tolerance, gray_mode, 0);
    if (second) parse_gtof_rawdata(this, second, W, H, unified_depth, unified_amp, motion_blur_tolerance, gray_mode, 1);
  } else if (pyr_binning == 0) {
    if (first)
      parse_gtof_rawdata_binning(this, first, W, H, unified_depth, unified_amp, motion_blur_tolerance, gray_mode, 0);
    if (second)
      parse_gtof_rawdata_binning(this, second, W, H, unified_depth, unified_amp, motion_blur_tolerance, gray_mode, 1);
    return 0;
  } else {
    if (first) {
      const cv::Mat view(ExposureRows(this, raw_subframe_height), 3 * raw_subframe_width, CV_16SC1,
                         const_cast<int16_t*>(first));
      // The summed frame replaces the first exposure: it is decoded one to one here and becomes
      // level 0 of the pyramid below. ExposureRows keeps the view inside the slices that belong to
      // the exposure.
      pyrDownCustomGPixel(view, binned_raw, max_amp);
      first = binned_raw.ptr<int16_t>();
      parse_gtof_rawdata(this, first, W, H, unified_depth, unified_amp, motion_blur_tolerance, gray_mode, 0);
    }
    if (second)
      parse_gtof_rawdata_binning(this, second, W, H, unified_depth, unified_amp, motion_blur_tolerance, gray_mode, 1);
    // One halving has been spent on the binning itself, which leaves the number held in levels.
    pyr_binning -= 1;
  }
  // Weak pixels are filled for the first exposure; the second keeps its plain decode.
  if (pyr_binning > 0 && first)
    parse_gtof_rawdata_pyrbinning(this, first, W, H, unified_depth, unified_amp, motion_blur_tolerance, gray_mode, 0,
                                  pyr_binning);
  return 0;
}

}  // namespace qv
