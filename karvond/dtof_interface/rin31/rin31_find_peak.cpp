// Rin31 centroid peak finder: unpacks the raw histogram blocks, sums each
// pixel's histogram with its 3x3 neighbours unless its own signal is strong,
// removes a baseline, filters with 17 taps and locates up to two peaks by
// centroid.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "rin31_module.h"

using nlohmann::json;

namespace {

// Turns one raw frame into peak_results, one record per pixel with up to two peaks and a signal
// ratio. init() sizes the shared images and must succeed before work(), which checks the frame and
// hands it to find_peak_208(). That method fills raw_hist, raw_sum and total_count, then
// binned_hist, binning_totalcount and base, each stage finishing before the next reads it. The
// peaks then come from the OpenCL kernel or from CpuPeakLoop(), and the packet is left pointing at
// peak_results. find_peak1() is a separate single-peak search with fixed taps, outside this path.
constexpr int kBlockWords = 256;
// Raw row, within a group of eight, that holds each image row: image row 1 lies in raw row 4,
// image row 10 in raw row 8 + 1 = 9.
constexpr uint8_t kRowInterleave[8] = {0, 4, 1, 5, 2, 6, 3, 7};

}  // namespace

// ---------------------------------------------------------------------------
// Filters and peak searches of one histogram.

namespace {

// f[i] = the correlation at bin first + i of the bin_count bins of h with the
// 2 r + 1 taps centred on tap r, for i < count; taps beyond the bins are left
// out. 32-bit sums that wrap, as the device kernel's do.
void Correlate(const uint16_t* h, int bin_count, int first, int count, const int16_t* taps, int r, int32_t* f) {
  for (int i = 0; i < count; ++i) {
    const int b = first + i;
    uint32_t s = 0;
    // Clipping j to the bins keeps tap and bin aligned: with b = 2 and r = 8 the first product is
    // taps[6] * h[0]. A 16-bit tap times a 16-bit bin still fits an int, so only the unsigned sum
    // can wrap.
    for (int j = std::max(0, b - r); j <= std::min(bin_count - 1, b + r); ++j)
      s += static_cast<uint32_t>(static_cast<int32_t>(taps[j - b + r]) * h[j]);
    f[i] = static_cast<int32_t>(s);
  }
}

// The best and the second local maximum of f (bins 0 .. n - 1); value 0 is
// none. The last bin never qualifies; of equal values the earlier bin stays
// best.
struct Maxima {
  // v[0] >= v[1] holds throughout, so a second maximum exists only together with a first.
  int32_t v[2] = {0, 0};
  int bin[2] = {0, 0};
};
Maxima LocalMaxima(const int32_t* f, int n) {
  Maxima m;
  for (int i = 0; i < n; ++i) {
    // >= on the left and > on the right make a plateau count once, at its last bin. Since v[1]
    // starts at 0, only positive values pass. For {0, 5, 5, 2, 9, 1} the result is 9 at bin 4 and
    // 5 at bin 2.
    if (f[i] >= f[std::max(i - 1, 0)] && f[i] > f[std::min(i + 1, n - 1)] && f[i] > m.v[1]) {
      if (f[i] > m.v[0]) {
        // The old best moves down to second before it is overwritten.
        m.v[1] = m.v[0], m.bin[1] = m.bin[0];
        m.v[0] = f[i], m.bin[0] = i;
      } else {
        m.v[1] = f[i], m.bin[1] = i;
      }
    }
  }
  return m;
}

// The peak at bin p of f: the window where f falls to 1/20 of f[p] (the bins
// at or below that stay outside), its area and centroid, every bin counted
// offset further on.
PeakRin31 Window(const int32_t* f, int n, int p, int offset) {
  PeakRin31 pk;
  pk.max_bin = p + offset;
  // Callers pass a positive f[p], so f[p] > thr and bin p itself is inside: the area cannot be 0
  // when the centroid divides by it. For {0, 10, 30, 20, 1} and p = 2, thr is 1, the window is
  // bins 1 to 3, the area 60 and the centroid 130 / 60 = 2.17.
  const int32_t thr = f[p] / 20;
  // Nothing but the threshold or the end of f stops the walk, so the windows of two peaks can
  // overlap when no bin between them falls low enough.
  int left = p - 1;
  while (left >= 0 && f[left] > thr) --left;
  int right = p + 1;
  while (right < n && f[right] > thr) ++right;
  int64_t area = 0, moment = 0;
  for (int i = left + 1; i < right; ++i) {
    area += f[i];
    moment += static_cast<int64_t>(f[i]) * (i + offset);
  }
  pk.left_bin = left + 1 + offset;
  pk.right_bin = right - 1 + offset;
  pk.area = static_cast<int>(area);
  pk.centroid = static_cast<float>(moment) / static_cast<float>(area);
  return pk;
}

// The taps add up to -4, so a flat level of 10 filters to -40 away from the ends and cannot become
// a maximum. The largest tap lies three before the centre tap 9, so a single filled bin 20 peaks
// at bin 23 of the output.
constexpr int16_t kTaps208[19] = {-5, -5, -5, -5, -1, 3, 9, 8, 7, 5, 3, -2, -2, -2, -2, -2, -2, -3, -3};
// These taps add up to 1, so a flat level of 10 filters to 10; the centre tap 4 is the largest and
// shifts nothing.
constexpr int16_t kTaps416[9] = {-4, -4, 1, 4, 5, 4, 3, -4, -4};

// Filters only the bins offset .. offset + range - 1 that exist, while the taps still reach bins
// outside that range. Negative results are kept.
std::vector<int32_t> FixedTaps(const uint16_t* hist, int bin_count, int offset, int range, const int16_t* taps,
                               int r) {
  // With offset -3 and range 10 this gives first = 0 and count = 7; a range wholly outside the
  // bins gives a count of 0 or less and an empty result.
  const int first = std::max(offset, 0);
  const int count = std::min(offset + range, bin_count) - first;
  std::vector<int32_t> f(static_cast<size_t>(std::max(count, 0)));
  if (!f.empty()) Correlate(hist, bin_count, first, count, taps, r, f.data());
  return f;
}

}  // namespace

// Correlates with 17 taps centred on tap 8 and raises negative results to 0. Both branches give
// the same values, since zero padding adds nothing where Correlate() leaves taps out.
void conv_line2(const uint16_t* h, const int16_t* taps, int32_t* f) {
#if CV_SIMD128
  // Eight zeros in front let hp + i + k stand for bin i - 8 + k without an index check; the zeros
  // behind cover the last taps and the four-lane load.
  int32_t hp[8 + kRin31Bins + 8 + 4] = {};
  for (int i = 0; i < kRin31Bins; ++i) hp[8 + i] = h[i];
  cv::v_int32x4 tv[17];
  for (int k = 0; k < 17; ++k) tv[k] = cv::v_setall_s32(taps[k]);
  for (int i = 0; i < kRin31Bins; i += 4) {
    cv::v_int32x4 acc = cv::v_setzero_s32();
    for (int k = 0; k < 17; ++k) acc = acc + tv[k] * cv::v_load(hp + i + k);
    cv::v_store(f + i, cv::v_max(acc, cv::v_setzero_s32()));
  }
#else
  Correlate(h, kRin31Bins, 0, kRin31Bins, taps, 8, f);
  for (int i = 0; i < kRin31Bins; ++i) f[i] = std::max(f[i], 0);
#endif
}

// Searches an already filtered f; peaks needs room for two. Returns how many entries were filled,
// in order of centroid rather than strength.
int find_peak2(const int32_t* f, int bins, PeakRin31* peaks) {
  const Maxima m = LocalMaxima(f, bins);
  int count = 0;
  for (int k = 0; k < 2; ++k) {
    if (m.v[k] == 0) continue;
    PeakRin31& pk = peaks[count++];
    pk = Window(f, bins, m.bin[k], 0);
    // A peak this close to the end, beyond 91 for 96 bins, loses its area and centroid but still
    // counts, so its centroid of 0 sorts it in front of the other one.
    if (pk.centroid > static_cast<float>(bins - 5)) {
      pk.area = 0;
      pk.centroid = 0.0f;
    }
  }
  if (count == 2 && peaks[1].centroid < peaks[0].centroid) std::swap(peaks[0], peaks[1]);
  return count;
}

// Subtracts base from h in place, so the caller's histogram is changed and a second call would
// subtract again. taps needs 2 * radius + 1 entries and f room for bins values.
int find_peak2(uint16_t* h, int bins, int radius, uint16_t base, const int16_t* taps, int32_t* f, PeakRin31* peaks) {
  if (bins <= 0) return 0;
  // conv_line2() is fixed to this bin count and radius; other shapes take the scalar path, which
  // computes the same thing.
  if (bins == kRin31Bins && radius == 8) {
#if CV_SIMD128
    const cv::v_uint16x8 vb = cv::v_setall_u16(base);
    for (int i = 0; i < kRin31Bins; i += 8) cv::v_store(h + i, cv::v_load(h + i) - vb);  // saturating
#else
    for (int i = 0; i < kRin31Bins; ++i) h[i] = h[i] > base ? static_cast<uint16_t>(h[i] - base) : 0;
#endif
    conv_line2(h, taps, f);
  } else {
    for (int i = 0; i < bins; ++i) h[i] = h[i] > base ? static_cast<uint16_t>(h[i] - base) : 0;
    Correlate(h, bins, 0, bins, taps, radius, f);  // no taps for a negative radius
    for (int i = 0; i < bins; ++i) f[i] = std::max(f[i], 0);
  }
  return find_peak2(f, bins, peaks);
}

std::vector<int32_t> conv_line208(const uint16_t* hist, int bin_count, int offset, int range) {
  return FixedTaps(hist, bin_count, offset, range, kTaps208, 9);
}

std::vector<int32_t> conv_line416(const uint16_t* hist, int bin_count, int offset, int range) {
  return FixedTaps(hist, bin_count, offset, range, kTaps416, 4);
}

// Subtracts no baseline. Any bin_time other than 208 uses the 416 taps; an empty range or no
// positive maximum returns a default record.
PeakRin31 find_peak1(const uint16_t* hist, int bin_count, int offset, int range, int bin_time) {
  const std::vector<int32_t> f = bin_time == 208 ? conv_line208(hist, bin_count, offset, range)
                                                 : conv_line416(hist, bin_count, offset, range);
  const int n = static_cast<int>(f.size());
  if (n == 0) return PeakRin31();
  const Maxima m = LocalMaxima(f.data(), n);
  if (m.v[0] == 0) return PeakRin31();
  // f starts at bin max(offset, 0) of the histogram, so adding that puts the result back into
  // histogram bins.
  return Window(f.data(), n, m.bin[0], std::max(offset, 0));
}

// ---------------------------------------------------------------------------
// Operator.

find_peak_Centroid_rin31::~find_peak_Centroid_rin31() = default;

// Accepts one frame size and one work mode. The size check comes before the buffers because
// row_order, image_row_of and peak_out are laid out for 96 rows or 240 columns.
int find_peak_Centroid_rin31::init(const json&, std::string, const InputInfo& info, void*) {
  if (!rin31::SensorSupported(info)) return -4;
  if (info.raw_height != 96 || info.raw_width != 240) {
    RLOG(2, "frame size not supported: raw_height:", info.raw_height, ",raw_width:", info.raw_width,
         " (96 x 240 only)");
    return -4;
  }
  rows = info.raw_height;
  cols = info.raw_width;
  for (int i = 0; i < rows; ++i) row_order[i] = static_cast<uint8_t>(8 * (i / 8) + kRowInterleave[i % 8]);
  base = cv::Mat::zeros(rows, cols, CV_16UC1);
  raw_sum = cv::Mat::zeros(rows, cols, CV_16UC1);
  // raw_hist keeps one raw row per matrix row with its pixels' histograms side by side, whereas
  // binned_hist has one matrix row per pixel, at r * cols + c in image order.
  raw_hist = cv::Mat::zeros(rows, cols * kRin31Bins, CV_16UC1);
  // Eight words for each of the 240 columns.
  peak_out = cv::Mat::zeros(96, 1920, CV_16UC1);
  binned_hist = cv::Mat::zeros(rows * cols, kRin31Bins, CV_16UC1);
  binning_totalcount = cv::Mat::zeros(rows, cols, CV_16UC1);
  total_count.assign(static_cast<size_t>(rows) * cols, 0);
  peak_results.assign(static_cast<size_t>(rows) * cols, PeakResult{});
  // Stays -1 when the mode is refused, so update_param() then matches neither bin time.
  work_mode = -1;
  std::string mode;
  dtof::WorkmodeText(info, &mode);
  if (mode == "A1") {
    work_mode = 0;
    RLOG(0, "workmode:", mode);
    return 0;
  }
  RLOG(2, "workmode:", mode);
  return -4;
}

std::shared_ptr<dtof_operator_param_base> find_peak_Centroid_rin31::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

// Overwrites only the values that params gives, then derives peak_type from work_mode and
// bin_time1.
int find_peak_Centroid_rin31::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -1;
  if (params.is_object()) {
    dtof::ReadInt(params, "bin_time1", &p->bin_time1);
    dtof::ReadInt(params, "bin_time2", &p->bin_time2);
    dtof::ReadInt(params, "binning_enable", &p->binning_enable);
    dtof::ReadInt(params, "base_ratio", &p->base_ratio);
    auto it = params.find("conv_coeffs");
    if (it != params.end() && !it->is_null()) {
      if (!it->is_array()) throw json::type_error::create(302, "conv_coeffs must be a list", &*it);
      const bool nested = std::any_of(it->begin(), it->end(), [](const json& v) { return v.is_array(); });
      // A list of another length, or one with lists inside, leaves the earlier taps in force;
      // something other than a list throws.
      if (it->size() == 17 && !nested) {
        // Collected aside first, so an exception during a conversion leaves conv_coeffs whole.
        std::vector<int16_t> taps;
        for (const json& v : *it) taps.push_back(static_cast<int16_t>(dtof::JsonInteger(v, INT16_MIN, INT16_MAX)));
        p->conv_coeffs = taps;
      }
    }
  }
  // work() runs only peak_type 0; the 1 set for a bin time of 416 makes it return -4.
  if (work_mode == 0 && p->bin_time1 == 208) {
    p->peak_type = 0;
  } else if (work_mode == 0 && p->bin_time1 == 416) {
    p->peak_type = 1;
  } else {
    RLOG(2, "rin31 work mode not supported,nonlinear:", work_mode, ",bin_time1:", p->bin_time1,
         ",bin_time2:", p->bin_time2);
  }
  RLOG(0, "find_peak_Centroid >>>> binning_enable:", p->binning_enable, ",bin_time1:", p->bin_time1,
       ",bin_time2:", p->bin_time2, ",base_ratio:", p->base_ratio, ",peak_type:", p->peak_type);
  return 0;
}

// Returns -1 without a raw histogram element and -4 for wrong parameters, a short frame or another
// peak_type. A kernel error that the CPU search made good counts as success.
int find_peak_Centroid_rin31::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                                   std::shared_ptr<dtof_operator_param_base> param, void*) {
  PackDataHistogram* hist = rin31::RawHistElement(packs, pp);
  if (hist == nullptr) return -1;
  PackDataHistogram& e = *hist;
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -4;
  // 96 x 240 blocks of 256 words make 11,796,480 bytes; find_peak_208() reads the frame without
  // further checks.
  const size_t need = static_cast<size_t>(rows) * cols * kBlockWords * sizeof(uint16_t);
  if (e.hist_data == nullptr || e.hist_bytes < need) {
    RLOG(2, "raw frame too short: ", e.hist_bytes, " bytes, ", need, " needed");
    return -4;
  }
  std::vector<short> taps(p->conv_coeffs.begin(), p->conv_coeffs.end());
  if (p->peak_type != 0) {
    RLOG(2, "peak_type:", p->peak_type);
    return -4;
  }
  PeakResult* out = nullptr;
  const int r = find_peak_208(e.hist_data, p->binning_enable, p->base_ratio, taps, &out);
  if (out != nullptr) {
    // The packet borrows peak_results: the next frame overwrites the records, and another init()
    // may move them.
    e.peak_data = out;
    e.peak_bytes = peak_results.size() * sizeof(PeakResult);
  }
  // Only a failed map back leaves the records unreadable for the host.
  return r == -27 ? -27 : 0;
}

// Share of the pixel's own counts that fall in its bins, in steps of 1/2048: 500 of 1000 gives
// 1024. It uses the unbinned sum even where the peaks came from the 3x3 histogram.
uint16_t find_peak_Centroid_rin31::SignalRatio(int r, int c) const {
  const float t = total_count[static_cast<size_t>(r) * cols + c];
  return PeakWord(static_cast<float>(raw_sum.at<uint16_t>(r, c)) / t * 2048.0f);
}

// Works on binned_hist, base and binning_totalcount as find_peak_208() prepared them, and consumes
// the histograms by subtracting the baseline. Border pixels are skipped, having no full 3x3
// neighbourhood.
void find_peak_Centroid_rin31::CpuPeakLoop(const std::vector<short>& taps) {
  int16_t tap[17];
  // Missing taps become 0 and extra ones are dropped, so find_peak2() can read 17 in any case.
  for (int k = 0; k < 17; ++k) tap[k] = k < static_cast<int>(taps.size()) ? taps[k] : 0;
  cv::parallel_for_(cv::Range(1, rows - 1), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      // Declared inside the body, so each stripe of rows has its own scratch
                      // space.
                      int32_t f[kRin31Bins];
                      PeakRin31 peaks[2];
                      for (int r = range.start; r < range.end; ++r) {
                        for (int c = 1; c < cols - 1; ++c) {
                          uint16_t* h = binned_hist.ptr<uint16_t>(r * cols + c);
                          const float n = binning_totalcount.at<uint16_t>(r, c);
                          const int count = find_peak2(h, kRin31Bins, 8, base.at<uint16_t>(r, c), tap, f, peaks);
                          PeakResult& rec = peak_results[static_cast<size_t>(r) * cols + c];
                          rec = PeakResult{};
                          // Walks the record as consecutive 16-bit words: amplitude at 0 and 3,
                          // distance at 2 and 5. Words 1 and 4 keep the 0 from the reset above.
                          uint16_t* w = &rec.amp1;
                          for (int k = 0; k < count; ++k) {
                            // Area relative to the normaliser, times 256: area 1000 with n = 2000
                            // gives 128. The distance below is in 1/64 bin, so centroid 10.5 gives
                            // 672.
                            w[3 * k] = PeakWord(static_cast<float>(peaks[k].area) * 512.0f / n * 0.5f);
                            w[3 * k + 2] = PeakWord(peaks[k].centroid * 64.0f);
                          }
                          rec.signal = SignalRatio(r, c);
                        }
                      }
                    }),
                    static_cast<double>(qv::g_qv_thread_num));
}

int find_peak_Centroid_rin31::find_peak_208(void* raw, int, int base_ratio, const std::vector<short>& conv_coeffs,
                                            PeakResult** out) {
  const uint16_t* frame = static_cast<const uint16_t*>(raw);
  const size_t raw_row_words = static_cast<size_t>(cols) * kBlockWords;
  uint8_t image_row_of[96];
  // Inverse of row_order: since row_order[1] is 4, image_row_of[4] is 1.
  for (int i = 0; i < rows; ++i) image_row_of[row_order[i]] = static_cast<uint8_t>(i);

  // Unpack: bins of raw row r into raw_hist row r (pairs un-swapped); the
  // block's sum and total count belong to the image row it holds.
  cv::parallel_for_(cv::Range(0, rows), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      for (int r = range.start; r < range.end; ++r) {
                        const int ir = image_row_of[r];
                        uint16_t* hist = raw_hist.ptr<uint16_t>(r);
                        uint16_t* sums = raw_sum.ptr<uint16_t>(ir);
                        uint16_t* totals = &total_count[static_cast<size_t>(ir) * cols];
                        for (int c = 0; c < cols; ++c) {
                          const uint16_t* blk = frame + r * raw_row_words + static_cast<size_t>(c) * kBlockWords;
                          uint16_t* dst = hist + c * kRin31Bins;
#if CV_SIMD128
                          cv::v_uint16x8 acc = cv::v_setzero_u16();
                          for (int w = 0; w < kRin31Bins; w += 8) {
                            const cv::v_uint16x8 v = cv::v_load(blk + w);
                            // Lanes wrap at 16 bits, which leaves the final sum unchanged modulo
                            // 65536, so it equals the scalar branch's. Swapping the pairs does not
                            // affect it.
                            acc = cv::v_add_wrap(acc, v);
                            const cv::v_uint32x4 u = cv::v_reinterpret_as_u32(v);
                            cv::v_store(dst + w, cv::v_reinterpret_as_u16((u << 16) | (u >> 16)));
                          }
                          sums[c] = static_cast<uint16_t>(cv::v_reduce_sum(acc));
#else
                          uint32_t s = 0;
                          for (int w = 0; w < kRin31Bins; w += 2) {
                            dst[w] = blk[w + 1];
                            dst[w + 1] = blk[w];
                            s += blk[w] + blk[w + 1];
                          }
                          sums[c] = static_cast<uint16_t>(s);
#endif
                          // The low six bits of word 255 count in units of 1024: words 500 and 3
                          // give 3572.
                          totals[c] = static_cast<uint16_t>(blk[254] + (blk[255] & 63) * 1024);
                        }
                      }
                    }));

  // 3x3 sums; rows are independent, so they are split like the other loops.
  const int16_t* src16 = reinterpret_cast<const int16_t*>(raw_hist.data);
  // The binning reads raw rows above and below through row_order, so the unpacking of all rows has
  // to be complete by now.
  int16_t* dst16 = reinterpret_cast<int16_t*>(binned_hist.data);
  cv::parallel_for_(cv::Range(0, rows), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      fast_hist3x3binning_rows(src16, rows, cols, row_order, dst16, range.start, range.end);
                    }));

  // Strong pixels keep their own histogram; every interior pixel gets its
  // normaliser and baseline.
  cv::parallel_for_(cv::Range(1, rows - 1), qv::LambdaParallelLoopBody([&](cv::Range range) {
                      uint16_t groups[12];
                      for (int r = range.start; r < range.end; ++r) {
                        for (int c = 1; c < cols - 1; ++c) {
                          const uint16_t t = total_count[static_cast<size_t>(r) * cols + c];
                          uint16_t* h = binned_hist.ptr<uint16_t>(r * cols + c);
                          uint16_t norm;
                          // More than half of the counts in the bins means strong: 600 of 1000
                          // keeps its own histogram, 400 of 1000 keeps the 3x3 sum. This must
                          // follow the binning, whose result it overwrites.
                          if (static_cast<float>(raw_sum.at<uint16_t>(r, c)) / static_cast<float>(t) > 0.5f) {
                            // raw_hist is still in raw row order, hence row_order[r], while
                            // raw_sum and total_count are already in image order.
                            std::memcpy(h, raw_hist.ptr<uint16_t>(row_order[r]) + c * kRin31Bins,
                                        kRin31Bins * sizeof(uint16_t));
                            norm = t;
                          } else {
                            // The normaliser has to cover the same pixels as the histogram, so a
                            // 3x3 sum is matched by nine total counts.
                            uint32_t s = 0;
                            for (int dr = -1; dr <= 1; ++dr)
                              for (int dc = -1; dc <= 1; ++dc)
                                s += total_count[static_cast<size_t>(r + dr) * cols + c + dc];
                            norm = static_cast<uint16_t>(s);
                          }
                          binning_totalcount.at<uint16_t>(r, c) = norm;
                          for (int g = 0; g < 12; ++g) {
                            uint16_t s = 0;
                            for (int k = 0; k < 8; ++k) s = static_cast<uint16_t>(s + h[8 * g + k]);
                            groups[g] = s;
                          }
                          // Sixth smallest of the twelve 8-bin sums, so a peak filling a few
                          // groups hardly moves it. The shift turns the sum into a level per bin:
                          // 83 gives 10.
                          std::nth_element(groups, groups + 5, groups + 12);
                          base.at<uint16_t>(r, c) = static_cast<uint16_t>(groups[5] >> 3);
                        }
                      }
                    }));

  if (IsGpuEnable() == 1) {
    RLOG(0, "208ps gpu xf start");
    // Built on the first frame that takes the GPU path and reused afterwards.
    if (!peak_kernel) peak_kernel.reset(new DT_CL());
    cv::Mat coeffs(1, static_cast<int>(conv_coeffs.size()), CV_16SC1);
    for (size_t k = 0; k < conv_coeffs.size(); ++k) coeffs.at<int16_t>(0, static_cast<int>(k)) = conv_coeffs[k];
    // base_ratio goes to the kernel only; the CPU search has no use for it.
    const int r = peak_kernel->find_peak_cl_2peaks_v2_0(&binned_hist, &peak_out, &binning_totalcount, &base, &coeffs,
                                                        base_ratio, cols, rows);
    if (r != 0) {
      CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
      // The CPU search reads and writes binned_hist, so it must be mapped back first. If that
      // fails, *out is still null and work() leaves the packet's peak pointer alone.
      if (IsGpuEnable() == 1 && ctx->MapToCPUMem(binned_hist) != 0) return -27;
      if (IsGpuEnable() == 1 && ctx->MapToCPUMem(peak_out) != 0) return -27;
      RLOG(2, "find_peak_cl_2peaks error");
      // The frame still gets its records, from the CPU search.
      CpuPeakLoop(conv_coeffs);
    } else {
      cv::parallel_for_(cv::Range(1, rows - 1), qv::LambdaParallelLoopBody([&](cv::Range range) {
                          for (int y = range.start; y < range.end; ++y) {
                            const uint16_t* k = peak_out.ptr<uint16_t>(y);
                            for (int c = 1; c < cols - 1; ++c) {
                              const uint16_t* w = k + 8 * c;
                              PeakResult& rec = peak_results[static_cast<size_t>(y) * cols + c];
                              // The kernel's word order differs from the record's: its words 0 and
                              // 1 are the first amplitude and distance, 2 and 3 the second, and 4
                              // and 5 fill the record words that the CPU search leaves at 0.
                              rec = PeakResult{w[0], w[4], w[1], w[2], w[5], w[3], SignalRatio(y, c), 0};
                              if (y == 48 && c == 120 && qv::g_qv_log_level < 0)
                                RLOG(-1, "find_peak_208(120,48):peak1_amp:", rec.amp1, ",peak1_dist:", rec.dist1,
                                     ",peak2_amp:", rec.amp2, ",peak2_dist:", rec.dist2);
                            }
                          }
                        }));
    }
  } else {
    RLOG(0, "208ps cpu xf start");
    CpuPeakLoop(conv_coeffs);
  }
  *out = peak_results.data();
  RLOG(0, "208ps xf done");
  return 0;
}
