// 570-family raw frames, reduced: the 2 x 2 binning parse, the wrap-around
// pyramid-down filter of raw samples and the amplitude-driven pyramid parse.
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_thread_slot.h"
#include "ov_tof_calc.h"
#include "ov_tof_cl.h"

namespace qv {

namespace {

// Raw 16-bit phase samples are reduced 2 x 2 in two ways: an arithmetic mean per block, decoded
// straight into half-size images, and a wrap-around mean applied repeatedly to build coarser
// levels whose values replace weak pixels of the full-size images. Both share a block load that
// brings samples onto the 4096-periodic code and reports the saturation code 2048. The pyramid
// parse tries the OpenCL kernel first and falls back to the CPU. The CPU path rewrites the
// record's sub-frame size and amplitude limits for each coarser level, and a guard puts them back
// before the merge reads them.
constexpr int kBinRawW = 640, kBinRawH = 480;
constexpr int kBinW = kBinRawW / 2, kBinH = kBinRawH / 2;

inline int16_t Sat16(int v) { return cv::saturate_cast<int16_t>(v); }

// Removes the offset and folds values above 2048 down by one period. With offset 2048, raw 5000
// becomes 2952 and then -1144, while raw 4096 becomes exactly 2048 and is kept, because that value
// marks saturation. Decoding a result again with offset 0 leaves it unchanged.
inline int16_t DecodeSample(int16_t s, int dcs_offset) {
  int v = Sat16(s - dcs_offset);
  if (v > 2048) v -= 4096;
  return static_cast<int16_t>(v);
}

// Half of x + y rounded towards minus infinity, without leaving 16 bits.
inline int HalfFloor(int x, int y) { return (x >> 1) + (y >> 1) + (x & y & 1); }

// Mean of two decoded samples on the 4096-periodic code circle.
inline int WrapMean(int x, int y) {
  int m = HalfFloor(x, y);
  // Codes half a period or more apart are closer across the wrap, so the mean moves by half a
  // period. For 2000 and -1900 the plain mean 50 becomes 2098, then -1998. Inputs in -2048..2047
  // never yield 2048, so a mean can't be mistaken for saturation.
  if (std::abs(x - y) >= 2048) m += 2048;
  if (m >= 2048) m -= 4096;
  return m;
}

// Sum of a 2 x 2 block of decoded samples, saturating pairwise, floor mean.
inline int16_t BinMean(int a, int b, int c, int d) {
  // Saturating pair by pair reproduces the 16-bit vector additions in BinRow, so both paths give
  // equal results.
  return static_cast<int16_t>(Sat16(Sat16(a + b) + Sat16(c + d)) >> 2);
}

#if CV_SIMD128
inline cv::v_int16x8 DecodeV(const cv::v_int16x8& s, const cv::v_int16x8& off) {
  const cv::v_int16x8 v = s - off;  // saturating
  return cv::v_select(v > cv::v_setall_s16(2048), v - cv::v_setall_s16(4096), v);
}

inline cv::v_int16x8 WrapMeanV(const cv::v_int16x8& x, const cv::v_int16x8& y) {
  const cv::v_int16x8 one = cv::v_setall_s16(1);
  cv::v_int16x8 m = (x >> 1) + (y >> 1) + (x & y & one);
  // The absolute difference is unsigned 16-bit, so it can't overflow; above 2047 is the scalar
  // test for 2048 or more.
  const cv::v_int16x8 far = cv::v_reinterpret_as_s16(cv::v_absdiff(x, y) > cv::v_setall_u16(2047));
  m = m + (far & cv::v_setall_s16(2048));
  return cv::v_select(m > cv::v_setall_s16(2047), m - cv::v_setall_s16(4096), m);
}

// Decoded 2 x 2 blocks of eight output columns from two raw rows: v[0], v[1]
// the even and odd samples of r0, v[2], v[3] those of r1; lanes holding a
// saturated sample are set in the result.
inline cv::v_int16x8 LoadBlocksV(const int16_t* r0, const int16_t* r1, const cv::v_int16x8& off, cv::v_int16x8 v[4]) {
  cv::v_load_deinterleave(r0, v[0], v[1]);
  cv::v_load_deinterleave(r1, v[2], v[3]);
  const cv::v_int16x8 sat = cv::v_setall_s16(2048);
  cv::v_int16x8 any = cv::v_setzero_s16();
  for (int k = 0; k < 4; ++k) {
    v[k] = DecodeV(v[k], off);
    any = any | (v[k] == sat);
  }
  return any;
}
#endif

// Scalar form of the same block load.
inline bool LoadBlock(const int16_t* r0, const int16_t* r1, int dcs_offset, int v[4]) {
  v[0] = DecodeSample(r0[0], dcs_offset);
  v[1] = DecodeSample(r0[1], dcs_offset);
  v[2] = DecodeSample(r1[0], dcs_offset);
  v[3] = DecodeSample(r1[1], dcs_offset);
  return v[0] == 2048 || v[1] == 2048 || v[2] == 2048 || v[3] == 2048;
}

// One binned row of one phase: out[c] = floor mean of the decoded block, and
// flag[c] set where a decoded sample of the block is the saturation code.
void BinRow(const int16_t* r0, const int16_t* r1, int out_w, int dcs_offset, int16_t* out, uint8_t* flag) {
  int c = 0;
#if CV_SIMD128
  const cv::v_int16x8 off = cv::v_setall_s16(Sat16(dcs_offset));
  // Sat16 would clamp an offset outside 16 bits, whereas the scalar decode subtracts the full int;
  // such offsets therefore go entirely through the scalar loop.
  if (dcs_offset >= -32768 && dcs_offset <= 32767)
    for (; c + 8 <= out_w; c += 8) {
      cv::v_int16x8 v[4];
      const cv::v_int16x8 f = LoadBlocksV(r0 + 2 * c, r1 + 2 * c, off, v);
      cv::v_store(out + c, ((v[0] + v[1]) + (v[2] + v[3])) >> 2);
      cv::v_uint8x16 f8 = cv::v_pack(cv::v_reinterpret_as_u16(f) & cv::v_setall_u16(1), cv::v_setzero_u16());
      uint8_t tmp[16];
      cv::v_store(tmp, f8);
      // Flags are OR-ed in because one flag row collects saturation over the phases of a pixel;
      // the caller clears it before the first phase.
      for (int k = 0; k < 8; ++k) flag[c + k] |= tmp[k];
    }
#endif
  for (; c < out_w; ++c) {
    int v[4];
    if (LoadBlock(r0 + 2 * c, r1 + 2 * c, dcs_offset, v)) flag[c] = 1;
    out[c] = BinMean(v[0], v[1], v[2], v[3]);
  }
}

void GetCounts(const TofCalculationParam* param, int* freq_count, int* hdr_count, bool* ok) {
  *ok = FormatCounts(param->input_data_format, freq_count, hdr_count);
  if (!*ok) LOGE("unsupported format! ", param->input_data_format);
}

void EnsureImages(cv::Mat& depth, cv::Mat& amplitude, int rows, int cols) {
  // Matching images keep their buffers and old contents; if either one differs, both are set to
  // zeros of the requested size.
  if (depth.rows != rows || depth.cols != cols || depth.type() != CV_16UC1 || amplitude.size() != depth.size() ||
      amplitude.type() != CV_16UC1) {
    depth = cv::Mat::zeros(rows, cols, CV_16UC1);
    amplitude = cv::Mat::zeros(rows, cols, CV_16UC1);
  }
}

// Host access to images the OpenCL path may have left mapped on the device.
int MapForCpu(cv::Mat& depth, cv::Mat& amplitude) {
  if (IsGpuEnable() != 1) return 0;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  return (ctx->MapToCPUMem(depth) != 0 || ctx->MapToCPUMem(amplitude) != 0) ? -27 : 0;
}

void SubtractBackgroundOffset(TofCalculationParam* param, cv::Mat& amplitude) {
  // Unsigned subtraction saturates, so for sensor 7 a background of 1500 becomes 0 and 2500
  // becomes 500.
  if (param->tof_sensor == 7) cv::subtract(amplitude, cv::Scalar::all(2000), amplitude);
  LOGD("get background data ");
}

// Restores the sub-frame size and amplitude limits of the record on every
// way out of a pyramid parse.
class RecordGuard {
 public:
  // The record is held by plain pointer and must outlive the guard. Values are saved here, so the
  // guard has to be created before the first change.
  explicit RecordGuard(TofCalculationParam* p)
      : p_(p), w_(p->subframe_width), h_(p->subframe_height), lo_(p->min_amp), hi_(p->max_amp) {}
  ~RecordGuard() { Restore(); }
  void Restore() {
    p_->subframe_width = w_;
    p_->subframe_height = h_;
    p_->min_amp = lo_;
    p_->max_amp = hi_;
  }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;

 private:
  TofCalculationParam* p_;
  int32_t w_, h_, lo_, hi_;
};

bool PyramidOnGpu(TofCalculationParam* param, void* data, cv::Mat& depth, cv::Mat& amplitude, int freq_count,
                  int hdr_count, int n, int tolerance, int pyr_binning, int dcs_offset);

}  // namespace

// The CPU pyramid: levels halved by pyrDownCustom570, parsed one by one, and
// the finest level with enough amplitude per pixel.
int PyramidOnCpu(TofCalculationParam* param, void* data, int length, cv::Mat& depth, cv::Mat& amplitude,
                 int motion_blur_tolerance, int gray_mode, int hdr_flag, int n, int pyr_binning, int dcs_offset);

// Taking src by value keeps a reference to its buffer, so dst.create may replace the storage when
// the same Mat is passed as both. An odd last row or column is dropped.
void pyrDownCustom570(cv::Mat src, cv::Mat& dst, int dcs_offset) {
  const int rows = src.rows / 2, cols = src.cols / 2;
  if (dst.rows != rows || dst.cols != cols || dst.type() != src.type() || dst.data == src.data)
    dst.create(rows, cols, src.type());
  if (rows == 0 || cols == 0) return;
  ParallelRows(rows, [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const int16_t* s0 = src.ptr<int16_t>(2 * i);
      const int16_t* s1 = src.ptr<int16_t>(2 * i + 1);
      int16_t* out = dst.ptr<int16_t>(i);
      int j = 0;
#if CV_SIMD128
      if (dcs_offset >= -32768 && dcs_offset <= 32767) {
        const cv::v_int16x8 off = cv::v_setall_s16(Sat16(dcs_offset)), sat = cv::v_setall_s16(2048);
        for (; j + 8 <= cols; j += 8) {
          cv::v_int16x8 v[4];
          const cv::v_int16x8 any = LoadBlocksV(s0 + 2 * j, s1 + 2 * j, off, v);
          // One saturated sample makes the whole output 2048 instead of vanishing in a mean, and
          // the next level decodes that 2048 unchanged, so saturation spreads upwards. Pairs are
          // averaged within a row first and then across rows, as in the scalar tail; another
          // grouping could round or wrap differently.
          cv::v_store(out + j, cv::v_select(any, sat, WrapMeanV(WrapMeanV(v[0], v[1]), WrapMeanV(v[2], v[3]))));
        }
      }
#endif
      for (; j < cols; ++j) {
        int v[4];
        out[j] = LoadBlock(s0 + 2 * j, s1 + 2 * j, dcs_offset, v)
                     ? int16_t(2048)
                     : static_cast<int16_t>(WrapMean(WrapMean(v[0], v[1]), WrapMean(v[2], v[3])));
      }
    }
  });
}

int parse_570_rawdata_binning(TofCalculationParam* param, void* data, int length, cv::Mat& depth, cv::Mat& amplitude,
                              int motion_blur_tolerance, int gray_mode, int /*hdr_flag*/, int phase_shift_count) {
  // The size is written before the checks, so it stays 320 x 240 on error returns too.
  param->subframe_width = kBinW;
  param->subframe_height = kBinH;
  const int32_t freqs[3] = {param->freq1, param->freq2, param->freq3};
  float factor[3];
  // Millimetres per degree of phase: 100 MHz gives a range of 1500 mm and a factor of about 4.167.
  // A frequency of 0 divides to infinity, but the loop below reads just the first freq_count
  // entries.
  for (int k = 0; k < 3; ++k) factor[k] = static_cast<float>((1.5e11 / (static_cast<double>(freqs[k]) * 1e6)) / 360.0);
  const int dcs_offset = param->tof_sensor == 7 ? 2048 : 0;
  int freq_count = 0, hdr_count = 0;
  bool ok;
  GetCounts(param, &freq_count, &hdr_count, &ok);
  if (!ok) return -4;
  const int n = phase_shift_count;
  if (data == nullptr || n < 1) {  // gray mode reads phase image 0 of each exposure
    LOGE("input illegal frame or phase_shift_count ", n);
    return -4;
  }
  const size_t plane = static_cast<size_t>(kBinRawW) * kBinRawH;
  const int64_t needed = static_cast<int64_t>(plane) * 2 * n * hdr_count * freq_count;
  if (length < 0 || needed > length) {
    LOGE("size not match. data_format ", param->input_data_format, " length: ", length, "!=", plane);
    return -11;
  }
  LOGD("freq_count:", freq_count, " hdr_count:", hdr_count);
  // Frequencies are stacked downwards and exposures lie side by side: two of each give an image of
  // 480 rows by 640 columns.
  EnsureImages(depth, amplitude, freq_count * kBinH, hdr_count * kBinW);
  if (MapForCpu(depth, amplitude) != 0) return -27;
  const int16_t* raw = static_cast<const int16_t*>(data);
  const int16_t lo = static_cast<int16_t>(param->min_amp);
  for (int f = 0; f < freq_count; ++f)
    for (int e = 0; e < hdr_count; ++e) {
      // The raw order runs through the frequencies of one exposure before the next exposure. With
      // n = 4 and two frequencies, exposure 1 of frequency 0 is group 2 and starts 8 planes into
      // the data.
      const int16_t* group = raw + static_cast<size_t>(n) * plane * (e * freq_count + f);
      ParallelRows(kBinH, [&](const cv::Range& rows) {
        int16_t binned[4][kBinW];
        uint8_t flag[kBinW];
        for (int r = rows.start; r < rows.end; ++r) {
          uint16_t* drow = depth.ptr<uint16_t>(f * kBinH + r) + e * kBinW;
          uint16_t* arow = amplitude.ptr<uint16_t>(f * kBinH + r) + e * kBinW;
          // Other phase counts aren't decoded, which also keeps p within the four binned rows:
          // amplitude becomes 0, and depth 32767 if the minimum amplitude is positive, else 0.
          if (n != 2 && n != 4) {
            std::fill(arow, arow + kBinW, uint16_t(0));
            std::fill(drow, drow + kBinW, static_cast<uint16_t>(0 < lo ? 32767 : 0));
            continue;
          }
          std::memset(flag, 0, sizeof(flag));
          const int16_t* taps[4];
          for (int p = 0; p < n; ++p) {
            const int16_t* r0 = group + p * plane + static_cast<size_t>(2 * r) * kBinRawW;
            BinRow(r0, r0 + kBinRawW, kBinW, dcs_offset, binned[p], flag);
            taps[p] = binned[p];
          }
          // A flagged block carries the saturation code into the decode, which
          // then marks it; binned means of unflagged blocks stay below it.
          for (int c = 0; c < kBinW; ++c)
            if (flag[c]) binned[0][c] = 2048;
          // The offset is 0 because BinRow has already removed it; passing dcs_offset again would
          // shift the codes twice.
          Decode570Row(taps, n, kBinW, factor[f], 0, motion_blur_tolerance, param->min_amp, param->max_amp, drow, arow);
        }
      });
    }
  if (gray_mode == 1) {
    // Gray mode overwrites the top image block of each exposure with phase image 0 of its first
    // frequency, area-averaged to half size. The block is a view of the right size and type, so
    // resize writes into amplitude itself.
    for (int e = 0; e < hdr_count; ++e) {
      const cv::Mat tap0(kBinRawH, kBinRawW, CV_16UC1,
                         const_cast<int16_t*>(raw + static_cast<size_t>(n) * plane * (e * freq_count)));
      cv::Mat block = amplitude(cv::Rect(e * kBinW, 0, kBinW, kBinH));
      cv::resize(tap0, block, block.size(), 0.5, 0.5, cv::INTER_AREA);
    }
    SubtractBackgroundOffset(param, amplitude);
  }
  return 0;
}

int parse_570_rawdata_pyrbinning(TofCalculationParam* param, void* data, int length, cv::Mat& depth, cv::Mat& amplitude,
                                 int motion_blur_tolerance, int gray_mode, int hdr_flag, int phase_shift_count,
                                 int pyr_binning, int dcs_offset) {
  int freq_count = 0, hdr_count = 0;
  bool ok;
  GetCounts(param, &freq_count, &hdr_count, &ok);
  if (!ok) return -4;
  if (data == nullptr) {
    LOGE("input illegal frame");
    return -4;
  }
  const int W = param->subframe_width, H = param->subframe_height, n = phase_shift_count;
  // Each level must halve exactly, and the coarsest must be at least 8 wide. For 640 x 480, 5
  // passes (20 x 15), but 6 fails because 480 isn't a multiple of 64. The cap of 14 also bounds
  // the level count to 15, within the 16 thresholds of the CPU merge.
  if (pyr_binning < 0 || pyr_binning > 14 || W <= 0 || H <= 0 || W % (1 << pyr_binning) != 0 ||
      H % (1 << pyr_binning) != 0 || (W >> pyr_binning) < 8) {
    LOGE("unsupported pyr_binning ", pyr_binning, " for ", W, " x ", H);
    return -4;
  }
  const int64_t needed = static_cast<int64_t>(W) * H * 2 * n * hdr_count * freq_count;
  if (length < 0 || needed > length) {
    LOGE("size not match. data_format ", param->input_data_format, " length: ", length);
    return -11;
  }
  if (pyr_binning == 0) {
    // No coarser level: the full-resolution parse is the whole pyramid.
    const int ret = parse_570_rawdata(param, data, length, depth, amplitude, motion_blur_tolerance, gray_mode, hdr_flag,
                                      n, dcs_offset);
    if (ret != 0) return ret;
  } else {
    LOGD("freq_count:", freq_count, " hdr_count:", hdr_count);
    EnsureImages(depth, amplitude, freq_count * H, hdr_count * W);
    // False covers a disabled GPU as well as a failed kernel, so the CPU branch computes both
    // images again from the raw data.
    if (PyramidOnGpu(param, data, depth, amplitude, freq_count, hdr_count, n, motion_blur_tolerance, pyr_binning,
                     dcs_offset)) {
      LOGD("OPENCL ");
    } else {
      const int ret = PyramidOnCpu(param, data, length, depth, amplitude, motion_blur_tolerance, gray_mode, hdr_flag, n,
                                   pyr_binning, dcs_offset);
      if (ret != 0) return ret;
    }
  }
  // The background replaces every computed amplitude, whichever way the
  // images were filled: exposure 0 of the first frequency only.
  if (gray_mode == 1) {
    amplitude.setTo(0);
    const cv::Mat tap0(H, W, CV_16SC1, data);
    // The samples are read as signed here, so negative ones saturate to 0 in the unsigned image.
    tap0.convertTo(amplitude(cv::Rect(0, 0, W, H)), CV_16U);
    SubtractBackgroundOffset(param, amplitude);
  }
  return 0;
}

namespace {

bool PyramidOnGpu(TofCalculationParam* param, void* data, cv::Mat& depth, cv::Mat& amplitude, int freq_count,
                  int hdr_count, int n, int tolerance, int pyr_binning, int dcs_offset) {
  if (IsGpuEnable() != 1) return false;
  const int W = param->subframe_width, H = param->subframe_height;
  const int32_t freqs[3] = {param->freq1, param->freq2, param->freq3};
  std::vector<double> ratios(3);
  // Half the unambiguous range in millimetres, 750 at 100 MHz, unlike the per-degree factor of the
  // binning parse.
  for (int k = 0; k < 3; ++k) ratios[k] = (1.5e11 / (static_cast<double>(freqs[k]) * 1e6)) / 360.0 * 180.0;
  PhaseShift_CL_Binning& kernel = SlotOf(param->phase_shift_binning_cl);
  const size_t plane = static_cast<size_t>(W) * H;
  const cv::Mat frame(H * n * hdr_count * freq_count, W, CV_16SC1, data);
  if (kernel.setSrcAndDst(frame, &amplitude, &depth, W, H, n, ratios) != 0) return false;
  int ret = 0;
  for (int f = 0; f < freq_count && ret == 0; ++f)
    for (int e = 0; e < hdr_count && ret == 0; ++e) {
      int16_t* group = static_cast<int16_t*>(data) + static_cast<size_t>(n) * plane * (e * freq_count + f);
      cv::Mat taps[4];
      for (int t = 0; t < n && t < 4; ++t) taps[t] = cv::Mat(H, W, CV_16SC1, group + t * plane);
      // The second argument is the index of the block's first pixel in an image hdr_count * W
      // wide: for 640 x 480, two exposures, f = 1 and e = 1 it is 614400 + 640 = 615040. More than
      // four phases fail here, since taps holds four.
      ret = n > 4 ? -1
                  : kernel.run(taps, f * hdr_count * W * H + e * W, n, param->min_amp, param->max_amp, tolerance,
                               static_cast<float>(ratios[f]), pyr_binning, dcs_offset);
    }
  // Reached after a failed run too, before the caller starts the CPU fallback on the same images.
  kernel.finish();
  return ret == 0;
}

}  // namespace

int PyramidOnCpu(TofCalculationParam* param, void* data, int length, cv::Mat& depth, cv::Mat& amplitude,
                 int motion_blur_tolerance, int gray_mode, int hdr_flag, int n, int pyr_binning, int dcs_offset) {
  const int W = param->subframe_width, H = param->subframe_height, L = pyr_binning + 1;
  LOGD("cpu ");
  std::vector<cv::Mat>& pyr_raw = param->pyr_work0;
  std::vector<cv::Mat>& pyr_depth = param->pyr_work1;
  std::vector<cv::Mat>& pyr_amp = param->pyr_work2;
  pyr_raw.resize(L);
  pyr_depth.resize(L);
  pyr_amp.resize(L);
  int ret = parse_570_rawdata(param, data, length, depth, amplitude, motion_blur_tolerance, gray_mode, hdr_flag, n,
                              dcs_offset);
  if (ret != 0) return ret;
  // Level 0 wraps the caller's data without a copy, with the phase images stacked as rows: 640 x
  // 480 with four phases and one group gives 1920 rows. As H divides by every level's step, no 2 x
  // 2 block mixes two phase images.
  pyr_raw[0] = cv::Mat((length / 2) / W, W, CV_16SC1, data);
  pyr_depth[0] = depth;
  pyr_amp[0] = amplitude;
  {
    // This scope must close before the thresholds below are computed, as they need the original
    // min_amp, not that of the coarsest level.
    RecordGuard guard(param);
    const int min0 = param->min_amp, max0 = param->max_amp;
    for (int k = 1; k < L; ++k) {
      // The first reduction removes the offset, so later reductions and the parses of coarser
      // levels use 0.
      pyrDownCustom570(pyr_raw[k - 1], pyr_raw[k], k == 1 ? dcs_offset : 0);
      const double scale = std::ldexp(1.0, -k);
      param->subframe_width = static_cast<int32_t>(W * scale);
      param->subframe_height = static_cast<int32_t>(H * scale);
      param->min_amp = static_cast<int32_t>(min0 * scale);
      param->max_amp = static_cast<int32_t>(max0 * scale);
      // Each level holds a quarter of the bytes of the one before: 2457600 becomes 614400 at level
      // 1. Capping at the real buffer size keeps the parse inside it when length isn't a whole
      // number of rows.
      const int64_t level_bytes = static_cast<int64_t>(pyr_raw[k].total()) * 2;
      const int length_k =
          static_cast<int>(std::min<int64_t>(static_cast<int64_t>(length * scale * scale), level_bytes));
      ret = parse_570_rawdata(param, pyr_raw[k].data, length_k, pyr_depth[k], pyr_amp[k], motion_blur_tolerance,
                              gray_mode, hdr_flag, n, 0);
      if (ret != 0) return ret;
    }
  }
  if (MapForCpu(depth, amplitude) != 0) return -27;
  // Merge limits fall by four per level: min_amp 64 gives 64, 16, 4, 1. Fractions are cut, so a
  // small min_amp reaches 0 and any nonzero amplitude then passes.
  uint16_t thr[16];
  for (int k = 0; k < L; ++k)
    thr[k] = static_cast<uint16_t>(static_cast<int>(param->min_amp * std::ldexp(1.0, -2 * k)));
  ParallelRows(amplitude.rows, [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) {
      uint16_t* drow = depth.ptr<uint16_t>(i);
      uint16_t* arow = amplitude.ptr<uint16_t>(i);
      for (int j = 0; j < amplitude.cols; ++j) {
        // An amplitude equal to the limit still counts as weak. If no coarser level passes either,
        // the pixel keeps its own values.
        if (arow[j] > thr[0]) continue;
        for (int k = 1; k < L; ++k) {
          // Shifting whole-image coordinates also lands in the right block, because block sizes
          // divide by the step: with H = 480 and k = 2, row 485 (row 5 of the second block) maps
          // to 121, row 1 of the level's second block.
          const uint16_t a = pyr_amp[k].at<uint16_t>(i >> k, j >> k);
          if (a > thr[k]) {
            arow[j] = a;
            drow[j] = pyr_depth[k].at<uint16_t>(i >> k, j >> k);
            break;
          }
        }
      }
    }
  });
  return 0;
}

}  // namespace qv
