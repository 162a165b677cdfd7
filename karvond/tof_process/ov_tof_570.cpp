// 570-family raw frames: per-pixel decode of the phase taps, the
// full-resolution parse (OpenCL first, CPU rows otherwise) and the entry.
#include <cfloat>
#include <cmath>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>

#include "ov_thread_slot.h"
#include "ov_tof_calc.h"
#include "ov_tof_cl.h"

namespace qv {

namespace {

// fastAtan2 coefficients (degrees).
constexpr float kP1 = 0.9997878412794807f * 57.29577951308232f;
// These odd powers approximate atan on a ratio from 0 to 1; AtanDeg extends the result to the full
// circle.
constexpr float kP3 = -0.3258083974640975f * 57.29577951308232f;
constexpr float kP5 = 0.1555786518463281f * 57.29577951308232f;
constexpr float kP7 = -0.04432655554792128f * 57.29577951308232f;
// Keeps the division in AtanDeg defined when i and q are both zero: the ratio becomes 0 and so
// does the angle.
const float kEps = static_cast<float>(DBL_EPSILON);

// Clamps to 16 bits so that the scalar path matches the saturating vector operations of
// DecodeEight.
inline int16_t Sat16(int v) { return cv::saturate_cast<int16_t>(v); }

// Turns a 12-bit two's-complement code into a signed value: 4095 becomes -1, while 2048 stays 2048
// and serves as the saturation code. With offset 2048 the raw value 4096 is the one that ends at
// 2048. Values already decoded pass unchanged with offset 0.
inline int16_t DecodeTap(int16_t s, int dcs_offset) {
  int v = Sat16(s - dcs_offset);
  if (v > 2048) v -= 4096;
  return static_cast<int16_t>(v);
}

// Angle of (i, q) in degrees, from 0 to 360. The polynomial covers 0 to 45 degrees; the folds then
// restore the octant, the sign of i and the sign of q, and must run in that order. For i = -1, q =
// 1 the ratio is 1, giving about 45, and the i fold makes it 135.
inline float AtanDeg(float i, float q) {
  const float ax = std::fabs(i), ay = std::fabs(q);
  const float c = std::min(ax, ay) / (std::max(ax, ay) + kEps);
  const float c2 = c * c;
  float a = (((kP7 * c2 + kP5) * c2 + kP3) * c2 + kP1) * c;
  if (ax < ay) a = 90.0f - a;
  if (i < 0) a = 180.0f - a;
  if (q < 0) a = 360.0f - a;
  return a;
}

// Decodes one pixel from n taps, n being 2 or 4. factor is millimetres per degree, so at 100 MHz
// (period 1500 mm, factor about 4.167) an angle of 90 degrees gives 375. A rejected pixel gets
// depth 32767.
void DecodePixel(const int16_t* const* phases, int n, int x, float factor, int dcs_offset, uint16_t tol,
                 int16_t min_amp, int16_t max_amp, uint16_t* depth, uint16_t* amplitude) {
  int16_t p[4] = {0, 0, 0, 0};
  bool flagged = false;
  for (int k = 0; k < n; ++k) {
    p[k] = DecodeTap(phases[k][x], dcs_offset);
    flagged = flagged || p[k] == 2048;
  }
  int16_t i, q;
  if (n == 4) {
    // Opposite taps share the same background, so it cancels in the differences, which leaves
    // twice the cosine and sine parts.
    i = Sat16(p[0] - p[2]);
    q = Sat16(p[3] - p[1]);
    const int s13 = std::abs(static_cast<int>(Sat16(p[1] + p[3])));
    const int s02 = std::abs(static_cast<int>(Sat16(p[0] + p[2])));
    // For a still pixel both opposite pairs sum to twice the background; a gap above the tolerance
    // means the taps disagree, as they do under motion.
    if (static_cast<uint16_t>(std::abs(s13 - s02)) > tol) flagged = true;
  } else {
    i = p[0];
    // The second of two taps carries the negated sine. Sat16 turns -(-32768) into 32767.
    q = Sat16(-static_cast<int>(p[1]));
  }
  const float fi = i, fq = q;
  int16_t a = Sat16(cvRound(std::sqrt(fi * fi + fq * fq)));
  // The four-phase differences doubled the amplitude, so it is halved here, rounding down.
  if (n == 4) a = static_cast<int16_t>(a >> 1);
  // 1024 is the amplitude marker of a rejected pixel, and the test below relies on it.
  if (flagged) a = 1024;
  // An angle just under 360 degrees rounds up to the full period, for example 1500 at 100 MHz, and
  // is not wrapped to 0.
  int16_t d = Sat16(cvRound(AtanDeg(fi, fq) * factor));
  // Both amplitude limits are inclusive.
  if (a == 1024 || a < min_amp || a > max_amp) d = 32767;
  depth[x] = static_cast<uint16_t>(d);
  amplitude[x] = static_cast<uint16_t>(a);
}

#if CV_SIMD128
// Vector form of DecodeTap; the subtraction of off saturates, as Sat16 does.
inline cv::v_int16x8 DecodeTaps(const int16_t* src, const cv::v_int16x8& off) {
  const cv::v_int16x8 v = cv::v_load(src) - off;
  const cv::v_int16x8 big = v > cv::v_setall_s16(2048);
  return cv::v_select(big, v - cv::v_setall_s16(4096), v);
}

inline cv::v_float32x4 AtanDeg(const cv::v_float32x4& i, const cv::v_float32x4& q) {
  const cv::v_float32x4 zero = cv::v_setzero_f32();
  const cv::v_float32x4 ax = cv::v_abs(i), ay = cv::v_abs(q);
  const cv::v_float32x4 c = cv::v_min(ax, ay) / (cv::v_max(ax, ay) + cv::v_setall_f32(kEps));
  const cv::v_float32x4 c2 = c * c;
  cv::v_float32x4 a = cv::v_setall_f32(kP7) * c2 + cv::v_setall_f32(kP5);
  a = a * c2 + cv::v_setall_f32(kP3);
  a = a * c2 + cv::v_setall_f32(kP1);
  a = a * c;
  // The selects replace the branches of the scalar version and keep their order.
  a = cv::v_select(ax < ay, cv::v_setall_f32(90.0f) - a, a);
  a = cv::v_select(i < zero, cv::v_setall_f32(180.0f) - a, a);
  a = cv::v_select(q < zero, cv::v_setall_f32(360.0f) - a, a);
  return a;
}

// Eight pixels at x; the same arithmetic as DecodePixel.
void DecodeEight(const int16_t* const* phases, int n, int x, float factor, const cv::v_int16x8& off,
                 const cv::v_uint16x8& tol, const cv::v_int16x8& min_amp, const cv::v_int16x8& max_amp, uint16_t* depth,
                 uint16_t* amplitude) {
  const cv::v_int16x8 sat = cv::v_setall_s16(2048);
  cv::v_int16x8 p[4];
  cv::v_int16x8 flag = cv::v_setzero_s16();
  for (int k = 0; k < n; ++k) {
    p[k] = DecodeTaps(phases[k] + x, off);
    // A comparison sets all bits of a matching lane, so flags can be joined with OR and used
    // directly as a select mask.
    flag = flag | (p[k] == sat);
  }
  cv::v_int16x8 i, q;
  if (n == 4) {
    i = p[0] - p[2];
    q = p[3] - p[1];
    // The absolute values are unsigned, so |-32768| fits, and the tolerance test below is an
    // unsigned comparison as in DecodePixel.
    const cv::v_uint16x8 s13 = cv::v_abs(p[1] + p[3]);
    const cv::v_uint16x8 s02 = cv::v_abs(p[0] + p[2]);
    flag = flag | cv::v_reinterpret_as_s16(cv::v_absdiff(s13, s02) > tol);
  } else {
    i = p[0];
    q = cv::v_setzero_s16() - p[1];
  }
  cv::v_int32x4 i0, i1, q0, q1;
  // Squares and angles need float lanes, four to a register, so each half is widened and computed
  // separately.
  cv::v_expand(i, i0, i1);
  cv::v_expand(q, q0, q1);
  const cv::v_float32x4 fi0 = cv::v_cvt_f32(i0), fi1 = cv::v_cvt_f32(i1);
  const cv::v_float32x4 fq0 = cv::v_cvt_f32(q0), fq1 = cv::v_cvt_f32(q1);
  // v_pack saturates to 16 bits, matching Sat16(cvRound(...)).
  cv::v_int16x8 a =
      cv::v_pack(cv::v_round(cv::v_sqrt(fi0 * fi0 + fq0 * fq0)), cv::v_round(cv::v_sqrt(fi1 * fi1 + fq1 * fq1)));
  if (n == 4) a = a >> 1;
  a = cv::v_select(flag, cv::v_setall_s16(1024), a);
  const cv::v_float32x4 f = cv::v_setall_f32(factor);
  cv::v_int16x8 d = cv::v_pack(cv::v_round(AtanDeg(fi0, fq0) * f), cv::v_round(AtanDeg(fi1, fq1) * f));
  const cv::v_int16x8 invalid = (a == cv::v_setall_s16(1024)) | (a < min_amp) | (a > max_amp);
  d = cv::v_select(invalid, cv::v_setall_s16(32767), d);
  cv::v_store(reinterpret_cast<int16_t*>(depth + x), d);
  cv::v_store(reinterpret_cast<int16_t*>(amplitude + x), a);
}
#endif

}  // namespace

// Decodes one row from n tap pointers. Whole groups of eight go through DecodeEight and the rest
// through DecodePixel: a width of 642 takes 80 vector steps and 2 scalar ones.
void Decode570Row(const int16_t* const* phases, int n, int width, float factor, int dcs_offset, int tolerance,
                  int min_amp, int max_amp, uint16_t* depth, uint16_t* amplitude) {
  // A tolerance of -1 becomes 65535, which no difference exceeds, so it turns the motion check
  // off.
  const uint16_t tol = static_cast<uint16_t>(tolerance);
  // The limits are narrowed to 16 bits without clamping, so they must fit int16_t.
  const int16_t lo = static_cast<int16_t>(min_amp), hi = static_cast<int16_t>(max_amp);
  int x = 0;
#if CV_SIMD128
  const cv::v_int16x8 off = cv::v_setall_s16(Sat16(dcs_offset));
  const cv::v_uint16x8 vtol = cv::v_setall_u16(tol);
  const cv::v_int16x8 vlo = cv::v_setall_s16(lo), vhi = cv::v_setall_s16(hi);
  // The vector subtraction saturates like Sat16(s - offset) only for offsets
  // that fit 16 bits; others take the scalar rule.
  if (dcs_offset >= -32768 && dcs_offset <= 32767)
    for (; x + 8 <= width; x += 8) DecodeEight(phases, n, x, factor, off, vtol, vlo, vhi, depth, amplitude);
#endif
  // Continues at the x the vector loop reached, or covers the whole row if that loop did not run.
  for (; x < width; ++x) DecodePixel(phases, n, x, factor, dcs_offset, tol, lo, hi, depth, amplitude);
}

// Input is ordered by exposure, then frequency, then phase plane; output stacks frequencies
// vertically and puts exposures side by side. Returns 0 on success, -4 for unsupported parameters,
// -11 for a missing or short buffer and -27 if mapping the outputs fails.
int parse_570_rawdata(TofCalculationParam* param, void* data, int length, cv::Mat& depth, cv::Mat& amplitude,
                      int motion_blur_tolerance, int gray_mode, int /*hdr_flag*/, int phase_shift_count,
                      int dcs_offset) {
  const int32_t freqs[3] = {param->freq1, param->freq2, param->freq3};
  double factor[3];
  float ratio[3];
  for (int k = 0; k < 3; ++k) {
    factor[k] = (1.5e11 / (static_cast<double>(freqs[k]) * 1e6)) / 360.0;
    // Half the period in millimetres, 750 at 100 MHz; only the OpenCL kernel takes it, while the
    // CPU rows use factor.
    ratio[k] = static_cast<float>(factor[k] * 180.0);
  }
  int freq_count = 0, hdr_count = 0;
  if (!FormatCounts(param->input_data_format, &freq_count, &hdr_count)) {
    LOGE("unsupported format! ", param->input_data_format);
    return -4;
  }
  const int n = phase_shift_count;
  // The tap arrays here and in the decoders hold four entries.
  if (n != 2 && n != 4) {
    LOGE("unsupported phase_shift_count! ", n);
    return -4;
  }
  const int W = param->subframe_width, H = param->subframe_height;
  if (W <= 0 || H <= 0) {
    LOGE("input illegal subframe ", W, " x ", H);
    return -4;
  }
  // Bytes needed, at 2 per sample, in 64 bits so the product does not overflow: 640 x 480 with 4
  // phases, 2 exposures and 2 frequencies needs 9830400. A longer buffer is accepted and its tail
  // ignored.
  const int64_t needed = static_cast<int64_t>(W) * H * 2 * n * hdr_count * freq_count;
  if (data == nullptr || length < 0 || needed > length) {
    LOGE("size not match. data_format ", param->input_data_format, " subframeBytes ", W * H, " phase_shift ", n,
         " hdr_count ", hdr_count, " freq_count ", freq_count, " length: ", length);
    return -11;
  }
  LOGD("freq_count:", freq_count, " hdr_count:", hdr_count);
  // Outputs that already have the right shape and type are reused, so repeated frames avoid
  // reallocation.
  if (depth.rows != freq_count * H || depth.cols != hdr_count * W || depth.type() != CV_16UC1 ||
      amplitude.size() != depth.size() || amplitude.type() != CV_16UC1) {
    depth = cv::Mat::zeros(freq_count * H, hdr_count * W, CV_16UC1);
    amplitude = cv::Mat::zeros(freq_count * H, hdr_count * W, CV_16UC1);
  }
  const int16_t* raw = static_cast<const int16_t*>(data);
  // A header over the caller's buffer, with no copy.
  cv::Mat frame(H * n * hdr_count * freq_count, W, CV_16UC1, data);
  PhaseShift_CL& kernel = SlotOf(param->phase_shift_cl);
  // Any nonzero result falls through to the CPU rows.
  if (kernel.run(frame, &amplitude, &depth, freq_count, hdr_count, n, param->min_amp, param->max_amp,
                 motion_blur_tolerance, dcs_offset, ratio) == 0) {
    LOGD("OPENCL ");
  } else {
    if (IsGpuEnable() == 1) {
      CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
      // The CPU rows write through depth and amplitude pointers, so both are mapped before the
      // first row is decoded.
      if (ctx->MapToCPUMem(depth) != 0 || ctx->MapToCPUMem(amplitude) != 0) return -27;
    }
    const size_t plane = static_cast<size_t>(W) * H;
    for (int f = 0; f < freq_count; ++f) {
      for (int e = 0; e < hdr_count; ++e) {
        // With two frequencies, exposure 1 of frequency 0 is group 2.
        const int16_t* group = raw + static_cast<size_t>(n) * plane * (e * freq_count + f);
        const float fac = static_cast<float>(factor[f]);
        // Each row writes only its own output span, so rows can run in parallel.
        ParallelRows(H, [&](const cv::Range& rows) {
          for (int r = rows.start; r < rows.end; ++r) {
            const int16_t* taps[4];
            for (int p = 0; p < n; ++p) taps[p] = group + p * plane + static_cast<size_t>(r) * W;
            Decode570Row(taps, n, W, fac, dcs_offset, motion_blur_tolerance, param->min_amp, param->max_amp,
                         depth.ptr<uint16_t>(f * H + r) + e * W, amplitude.ptr<uint16_t>(f * H + r) + e * W);
          }
        });
      }
    }
    LOGD("cpu ");
  }
  // Replaces the amplitude of the first frequency block with the undecoded first tap of each
  // exposure. It runs after the decode, so depth validity still rests on the computed amplitude.
  if (gray_mode == 1) {
    const size_t plane = static_cast<size_t>(W) * H;
    for (int e = 0; e < hdr_count; ++e) {
      const uint16_t* tap0 = reinterpret_cast<const uint16_t*>(raw + static_cast<size_t>(n) * plane * (e * freq_count));
      for (int r = 0; r < H; ++r)
        std::memcpy(amplitude.ptr<uint16_t>(r) + e * W, tap0 + static_cast<size_t>(r) * W, W * sizeof(uint16_t));
    }
    // The unsigned subtraction saturates: 2100 becomes 100 and 1500 becomes 0.
    if (param->tof_sensor == 7) cv::subtract(amplitude, cv::Scalar::all(2000), amplitude);
    LOGD("get background data ");
  }
  return 0;
}

// Picks the parser by pixel_mode: 2 bins, 1 halves the frame before parsing, and other values
// parse it as it is. Results go to unified_depth and unified_amp.
int TofCalculationParam::Parse570Rawdata(void* data, int data_lenth, int motion_blur_tolerance, int gray_mode,
                                         int hdr_flag, int pixel_mode, int pyr_binning) {
  int ret;
  if (data == nullptr) {
    LOGE("input illegal frame");
    ret = -4;
  } else if (pixel_mode == 2) {
    ret = parse_570_rawdata_binning(this, data, data_lenth, unified_depth, unified_amp, motion_blur_tolerance,
                                    gray_mode, hdr_flag, phase_shift_count);
  } else {
    const int dcs_offset = tof_sensor == 7 ? 2048 : 0;
    if (pixel_mode == 1) {
      // Halve the whole frame first; the halved samples are already decoded.
      const int rows = data_lenth / (2 * 640);
      // Rows of 640 two-byte samples; halving needs at least two of them.
      if (rows < 2) {
        LOGE("size not match. data_format ", input_data_format, " length: ", data_lenth);
        ret = -11;
      } else {
        // Removes the sensor offset during the halving, which is why the parser below gets offset
        // 0. A frame of 2457600 bytes has 1920 rows and shrinks to 960 rows of 320 samples, a
        // quarter of the length.
        pyrDownCustom570(cv::Mat(rows, 640, CV_16SC1, data), binned_raw, dcs_offset);
        ret =
            parse_570_rawdata_pyrbinning(this, binned_raw.data, data_lenth / 4, unified_depth, unified_amp,
                                         motion_blur_tolerance, gray_mode, hdr_flag, phase_shift_count, pyr_binning, 0);
      }
    } else {
      ret = parse_570_rawdata_pyrbinning(this, data, data_lenth, unified_depth, unified_amp, motion_blur_tolerance,
                                         gray_mode, hdr_flag, phase_shift_count, pyr_binning, dcs_offset);
    }
  }
  if (ret != 0) LOGE("ERROR:");
  return ret;
}

}  // namespace qv
