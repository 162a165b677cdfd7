// Rin31 OpenCL two-peak kernel: word-for-word against a CPU transcription of
// the kernel (its width fractions in half precision where the device has
// it, as the kernel then computes them) on synthetic and random histograms, against the CPU peak search
// on a clean scene, the operator's word mapping, and the fall-back to the CPU
// search when the kernel cannot run. DtofProcess refuses a capture whose
// depth buffer cannot be mapped back.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "dtof_rin30_mle_ref.h"
#include "dtof_test_util.h"
#include "gpu_test_common_util.h"
#include "rin31_module.h"

using dtest::json;
using dtest::Step;
namespace syn = dtof_synth;

namespace {

// Exact checks run the device kernel on prepared histograms, then recompute each pixel on the CPU
// and compare its eight output words and its 96 bins. Frame-level checks drive the whole operator
// instead, once in a child process with the GPU enabled and once in the parent on the CPU, and
// pass the records between them through a file. The last test goes through the exported capture
// calls. The kernel overwrites the bins it reads, so a histogram is cloned or refilled before it
// is used again.
constexpr int kB = 96;

uint16_t SatRte(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 65535.0f) return 65535;
  return static_cast<uint16_t>(std::nearbyint(v));
}

// The kernel's rule for one interior pixel, written out on the CPU. The
// fraction of the width's end bins is computed in F: float, as a device
// without cl_khr_fp16 computes it, or mle_ref::Half, as the board does.
template <class F>
void RefPixel(uint16_t* src, uint16_t t, uint16_t b, const int16_t* c, float ratio, uint16_t* out) {
  // Subtracts the baseline with a floor at 0 and stores the result in src as well as h. The write
  // to src is deliberate output: Compare later holds it against the bins the kernel left behind.
  uint16_t h[kB];
  for (int i = 0; i < kB; ++i) src[i] = h[i] = src[i] > b ? static_cast<uint16_t>(src[i] - b) : 0;
  // The CPU path's own correlation: the device must sum the same integers.
  int32_t f[kB];
  conv_line2(h, c, f);
  // A maximum must be no lower than its left neighbour and strictly higher than its right one, so
  // a plateau is reported once, at its last bin: 5, 9, 9, 4 yields bin 2. Bin 0 is compared with
  // itself on the left, and the last bin needs no right neighbour.
  std::vector<std::pair<int, int>> cand;  // (value, bin) of every local maximum
  for (int i = 0; i < kB; ++i)
    if (f[i] >= f[std::max(i - 1, 0)] && (i == kB - 1 || f[i] > f[i + 1])) cand.push_back({f[i], i});
  // The four slots keep the four largest values; among equals the earliest.
  std::stable_sort(cand.begin(), cand.end(), [](auto& a, auto& b2) { return a.first > b2.first; });
  // Zero and negative maxima take no slot, so a histogram with no positive correlation ends with
  // all eight words 0.
  std::vector<std::pair<int, int>> slots;
  for (auto& x : cand)
    if (slots.size() < 4 && x.first > 0) slots.push_back(x);
  // The early-bin rule (bin 6 or below with a value under 2000) runs after the cut to four slots.
  // A weak early peak therefore still uses up a slot, and a fifth maximum is not promoted when it
  // is dropped. Changing the order of the two loops would change the words.
  std::vector<std::pair<int, int>> kept;
  for (auto& x : slots)
    if (kept.size() < 2 && !(x.second <= 6 && x.first < 2000)) kept.push_back(x);
  uint16_t amp[2] = {0, 0}, dist[2] = {0, 0}, wid[2] = {0, 0};
  for (size_t k = 0; k < kept.size(); ++k) {
    // Moves from the maximum of the filtered curve to the highest raw bin within one step, the
    // earliest on a tie. If all the bins looked at are 0, the index becomes 0, because nothing
    // exceeds the starting top.
    int idx = kept[k].second, top = 0, at = 0;
    for (int n = std::max(idx - 1, 0); n <= std::min(idx + 1, kB - 1); ++n)
      if (h[n] > top) top = h[n], at = n;
    idx = at;
    // Integer halving makes this 0 for a top of 0 or 1. The width then stays at 1.0 and no walk is
    // made.
    const int half = top >> 1;
    float width = 1.0f;
    if (half != 0) {
      float side[2] = {0.0f, 0.0f};
      for (int dir = 0; dir < 2; ++dir) {
        // Walks outward from the peak, adding 1 for a bin above half and an interpolated part for
        // the first bin at or below it. With top 100, half 50 and neighbours 80 then 30, a side
        // gets 1 + (80 - 50) / (80 - 30) = 1.6. A walk that runs off the histogram keeps its whole
        // bins and adds no fraction.
        int last = top;
        for (int n = dir == 0 ? idx - 1 : idx + 1; n >= 0 && n < kB; n += dir == 0 ? -1 : 1) {
          if (h[n] > half) {
            side[dir] += 1.0f;
            last = h[n];
            continue;
          }
          // Both operands are converted to F before the division, so in half precision the
          // differences are rounded as well as the quotient. Dividing in float and converting
          // afterwards could give another last digit.
          if (last != h[n])
            side[dir] += static_cast<float>(F(static_cast<float>(last - half)) / F(static_cast<float>(last - h[n])));
          break;
        }
      }
      // The width is in sixteenths of a bin: two sides of 1.6 give 51.2, stored as 51.
      width = (side[0] + side[1]) * 16.0f;
    }
    wid[k] = SatRte(width);
    // One twentieth of the filtered peak value, cut to an integer: 1999 gives 99. It uses the
    // value at the original maximum, not at the bin chosen above.
    const int thr = static_cast<int>(static_cast<float>(kept[k].first) / 20.0f);
    // The index is stored before the threshold is tested, so the first bin at or below the
    // threshold still belongs to the window. Without such a bin the window stops after eight steps
    // or at the end of the histogram.
    int back = 0, front = 0;
    for (int j = 1; j <= 8 && idx - j >= 0; ++j)
      if (back = j, f[idx - j] <= thr) break;
    for (int j = 1; j <= 8 && idx + j < kB; ++j)
      if (front = j, f[idx + j] <= thr) break;
    // The sums are 64-bit because up to 17 correlation values of 32 bits, further multiplied by
    // the bin number, can exceed 32 bits.
    int64_t a = 0, m = 0;
    for (int n = idx - back; n <= idx + front; ++n) a += f[n], m += static_cast<int64_t>(f[n]) * n;
    float centroid = static_cast<float>(m) / (1e-10f + static_cast<float>(a));
    // Works out as area x 256 / total: an area of 4000 with a total of 1000 gives 1024. The tiny
    // term is lost beside a nonzero total, but with a total of 0 it turns a positive area into a
    // huge value that saturates at 65535.
    float amplitude = static_cast<float>(a) * 512.0f / (1e-10f + static_cast<float>(t)) / 2.0f;
    // Clears distance and amplitude together but leaves the width, so such a peak can still show a
    // nonzero width word.
    if (centroid > 91.0f) centroid = amplitude = 0.0f;
    amp[k] = SatRte(amplitude);
    // Distance is in 1/64 bin, so bin 40 reads 2560 and the largest possible value is 91 x 64 =
    // 5824.
    dist[k] = SatRte(centroid * 64.0f);
    // Adding 1 before dividing by 3 rounds the mean to nearest: a sum of 5 gives 2, a sum of 4
    // gives 1. At either end of the histogram the end bin is counted twice. The mean is taken
    // after baseline subtraction, and a peak below ratio x baseline loses all three of its words.
    const unsigned m3 = (h[std::max(idx - 1, 0)] + h[idx] + h[std::min(idx + 1, kB - 1)] + 1u) / 3u;
    if (static_cast<float>(m3) < ratio * static_cast<float>(b)) amp[k] = dist[k] = wid[k] = 0;
  }
  // Nearer peak first. A missing peak has distance 0, so a single return ends up in the second
  // place: distances {2560, 0} give p = 1 and q = 0.
  const int p = dist[0] < dist[1] ? 0 : 1, q = 1 - p;
  const uint16_t w[8] = {amp[p], dist[p], amp[q], dist[q], wid[p], wid[q], 0, 0};
  std::copy(w, w + 8, out);
}

// Holds one histogram per row of hist, row y * cols + x for pixel (x, y), and eight output words
// per pixel in out. Copying the struct copies cv::Mat headers that share their data, so an
// independent run needs clones.
struct KernelCase {
  cv::Mat hist, out, total, base, coeffs;
  int rows, cols;
};

// Fills out with 0xABCD so that a pixel the kernel does not write can be recognised. The hist,
// total and base matrices are left uninitialised for the caller to fill, and taps must hold at
// least 17 values.
KernelCase MakeCase(int rows, int cols, const std::vector<int16_t>& taps) {
  KernelCase k{cv::Mat(rows * cols, kB, CV_16UC1),
               cv::Mat(rows, cols * 8, CV_16UC1, cv::Scalar(0xABCD)),
               cv::Mat(rows, cols, CV_16UC1),
               cv::Mat(rows, cols, CV_16UC1),
               cv::Mat(1, 17, CV_16SC1),
               rows,
               cols};
  for (int i = 0; i < 17; ++i) k.coeffs.at<int16_t>(0, i) = taps[i];
  return k;
}

// Runs the kernel and the transcription; "" when every word agrees.
std::string Compare(KernelCase& k, int base_ratio) {
  // The reference needs the bins as they were before the call, since the kernel subtracts the
  // baseline in place.
  const cv::Mat hist0 = k.hist.clone();
  find_peak_Centroid_rin31::DT_CL cl;
  const int r = cl.find_peak_cl_2peaks_v2_0(&k.hist, &k.out, &k.total, &k.base, &k.coeffs, base_ratio, k.cols, k.rows);
  if (r != 0) return "kernel " + std::to_string(r);
  int bad = 0;
  std::string first;
  for (int y = 0; y < k.rows; ++y)
    for (int x = 0; x < k.cols; ++x) {
      const uint16_t* got = k.out.ptr<uint16_t>(y) + 8 * x;
      const int id = y * k.cols + x;
      uint16_t want[8];
      cv::Mat h = hist0.row(id).clone();
      // Border pixels must keep the 0xABCD fill and their original bins; the reference is not run
      // for them, so h stays an unmodified copy.
      const bool border = x == 0 || y == 0 || x + 1 == k.cols || y + 1 == k.rows;
      if (border) {
        std::fill(want, want + 8, 0xABCD);
      } else {
        // Picks the precision from the device that just ran the kernel. Calling this earlier, or
        // fixing one type, would produce false differences in the width words.
        const auto ref = CL_CONTEXT::GetInstance()->has_half ? RefPixel<mle_ref::Half> : RefPixel<float>;
        ref(h.ptr<uint16_t>(), k.total.at<uint16_t>(y, x), k.base.at<uint16_t>(y, x), k.coeffs.ptr<int16_t>(),
                 static_cast<float>(base_ratio / 15.0), want);
      }
      const bool words = std::equal(want, want + 8, got);
      // Also compares all 192 bytes of bins, which catches a wrong subtraction even where the
      // words happen to agree.
      const bool bins = std::memcmp(h.data, k.hist.ptr<uint16_t>(id), kB * 2) == 0;
      if (!words || !bins) {
        // Details are kept for the first bad pixel, as device/reference pairs; later ones are just
        // counted.
        if (bad++ == 0) {
          first = "pixel " + std::to_string(x) + "," + std::to_string(y) + (bins ? "" : " bins") + ":";
          for (int i = 0; i < 8; ++i) first += " " + std::to_string(got[i]) + "/" + std::to_string(want[i]);
        }
      }
    }
  return bad ? std::to_string(bad) + " pixels differ, first " + first : "";
}

// The taps sum to 2, so a constant level nearly cancels: a level of 100 contributes 200 where all
// 17 taps lie inside the histogram.
const std::vector<int16_t> kTaps = {-5, -5, -5, -5, -1, 3, 9, 8, 7, 5, 3, -2, -2, -2, -2, -2, -2};

// Adds a Gaussian to whatever the bins already hold, so calls can be stacked for two peaks. The
// sum is capped before the cast, which then drops the fraction.
void Pulse(uint16_t* h, double centre, double height, double sigma) {
  for (int i = 0; i < kB; ++i) {
    const double v = h[i] + height * std::exp(-0.5 * (i - centre) * (i - centre) / (sigma * sigma));
    h[i] = static_cast<uint16_t>(std::min(65535.0, v));
  }
}

syn::Scene TestScene() {
  syn::Scene s;
  s.distance = syn::Box(1700, 1100, 20, 40, 60, 200);
  s.second = syn::Plane(2600);
  s.amplitude = 700;
  s.seed = 9;
  return s;
}

// Records of one frame through the peak finder.
std::vector<PeakResult> FindPeaks(std::vector<uint16_t>& raw, std::string* log_summary) {
  find_peak_Centroid_rin31 op;
  std::vector<PackDataHistogram> packs(1);
  packs[0].info = syn::Info();
  const json params{{"bin_time1", 208}};
  if (op.init(params, ".", packs[0].info, nullptr) != 0) return {};
  auto prm = op.init_param(params);
  packs[0].hist_data = raw.data();
  packs[0].hist_bytes = raw.size() * 2;
  if (op.work(packs, dtest::Params(), prm, nullptr) != 0 || packs[0].peak_data == nullptr) return {};
  if (log_summary) {
    *log_summary = "gpu:" + std::to_string(htest::Count("208ps gpu xf start", 0)) +
                   " error:" + std::to_string(htest::Count("find_peak_cl_2peaks error", 2)) +
                   " svm:" + std::to_string(GetSVMBlock(op.binned_hist) != nullptr);
    // The records are the kernel's words, mapped field by field.
    if (htest::Count("find_peak_cl_2peaks error", 2) == 0) {
      // Compares interior pixels with the raw kernel output; any mismatch appends " mapping",
      // which makes the caller's exact string comparison fail. Skipped after a kernel error, when
      // the records come from the CPU search.
      const PeakResult* p = static_cast<const PeakResult*>(packs[0].peak_data);
      for (int y = 1; y + 1 < syn::kRows; ++y)
        for (int x = 1; x + 1 < syn::kCols; ++x) {
          const uint16_t* w = op.peak_out.ptr<uint16_t>(y) + 8 * x;
          const PeakResult& r = p[y * syn::kCols + x];
          if (r.amp1 != w[0] || r.dist1 != w[1] || r.amp2 != w[2] || r.dist2 != w[3] || r.width1 != w[4] ||
              r.width2 != w[5])
            *log_summary += " mapping";
        }
    }
  }
  const PeakResult* p = static_cast<const PeakResult*>(packs[0].peak_data);
  // Copies the records out while op and packs are still alive.
  return std::vector<PeakResult>(p, p + syn::kRows * syn::kCols);
}

// Writes the structs as raw bytes. Parent and child are the same program, so the layout matches
// when LoadRecords reads them back.
void SaveRecords(const std::vector<PeakResult>& recs, const char* path) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(PeakResult));
}

// A file that cannot be opened gives no records, which the callers notice as a size mismatch with
// the CPU result.
std::vector<PeakResult> LoadRecords(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<PeakResult> recs(bytes.size() / sizeof(PeakResult));
  std::memcpy(recs.data(), bytes.data(), recs.size() * sizeof(PeakResult));
  return recs;
}

}  // namespace

TEST(Rin31Gpu, KernelMatchesItsCpuTranscriptionOnSyntheticHistograms) {
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    // 19 x 21 pixels (not whole work groups), one case per interior pixel.
    KernelCase k = MakeCase(19, 21, kTaps);
    std::mt19937 rng(5);
    for (int y = 0; y < k.rows; ++y)
      for (int x = 0; x < k.cols; ++x) {
        const int id = y * k.cols + x;
        uint16_t* h = k.hist.ptr<uint16_t>(id);
        const uint16_t base = static_cast<uint16_t>(rng() % 200);
        std::fill(h, h + kB, base);
        for (int i = 0; i < kB; ++i) h[i] = static_cast<uint16_t>(h[i] + rng() % 8);
        k.base.at<uint16_t>(y, x) = base;
        // Stays at 500 or above, so amplitudes divide by a real total except in the case below
        // that sets it to 0.
        k.total.at<uint16_t>(y, x) = static_cast<uint16_t>(500 + rng() % 60000);
        switch (id % 9) {
          case 0: break;                             // flat at the baseline
          case 1: Pulse(h, 3.0, 40.0, 1.0); break;   // weak near the start
          case 2: Pulse(h, 3.0, 900.0, 1.0); break;  // strong near the start
          case 3: Pulse(h, 20 + rng() % 60, 300 + rng() % 3000, 1.5); break;
          case 4:
            Pulse(h, 15 + rng() % 30, 200 + rng() % 2000, 1.3);
            Pulse(h, 50 + rng() % 40, 200 + rng() % 2000, 1.8);
            break;
          case 5: Pulse(h, 93.5, 2000.0, 1.2); break;  // centroid beyond 91
          case 6:
            Pulse(h, 40.0, 60000.0, 2.0);  // saturating area
            k.total.at<uint16_t>(y, x) = 0;
            break;
          case 7: Pulse(h, 60.0, 1.0 + rng() % 3, 0.5); break;  // raw peak of 0..2
          default: Pulse(h, 30 + rng() % 50, 100.0 + rng() % 200, 1.0); break;
        }
      }
    // An untouched master copy. Reusing one histogram across the ratios would subtract the
    // baseline twice, and reusing out would leave old words in place of the fill. The totals and
    // baselines are shared because Compare does not change them.
    const KernelCase keep{k.hist.clone(), k.out.clone(), k.total, k.base, k.coeffs, k.rows, k.cols};
    // Divided by 15 in Compare: a factor of 1, no baseline test at all, and about 2.67.
    for (int ratio : {15, 0, 40}) {
      KernelCase run{keep.hist.clone(), keep.out.clone(), keep.total, keep.base, keep.coeffs, k.rows, k.cols};
      const std::string d = Compare(run, ratio);
      if (!d.empty()) return "ratio " + std::to_string(ratio) + ": " + d;
    }
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}

TEST(Rin31Gpu, KernelMatchesItsCpuTranscriptionOnRandomHistograms) {
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    std::mt19937 rng(77);
    // Rounds 3 and 4: taps over the whole 16-bit range, bins low enough that
    // the sums stay inside 32 bits.
    for (int round = 0; round < 5; ++round) {
      std::vector<int16_t> taps(17);
      for (auto& v : taps)
        v = static_cast<int16_t>(round >= 3 ? static_cast<int>(rng() % 65536) - 32768
                                            : static_cast<int>(rng() % 201) - 100);
      if (round == 0) taps = kTaps;
      // Forces both ends of the 16-bit range into the taps, which random draws would rarely reach.
      if (round == 4) taps[0] = -32768, taps[8] = 32767;
      KernelCase k = MakeCase(17 + (round % 3) * 16, 33, taps);
      // Bounds the sums: 17 x 32768 x 3799 = 2,116,255,744 still fits a signed 32-bit integer.
      // Round 2 can use full-range bins because its taps stay within 100 either way.
      const int top = round == 2 ? 65536 : round >= 3 ? 3800 : 4096;
      for (int i = 0; i < k.hist.rows; ++i)
        for (int j = 0; j < kB; ++j) k.hist.at<uint16_t>(i, j) = static_cast<uint16_t>(rng() % top);
      for (int y = 0; y < k.rows; ++y)
        for (int x = 0; x < k.cols; ++x) {
          k.base.at<uint16_t>(y, x) = static_cast<uint16_t>(rng() % top / 2);
          k.total.at<uint16_t>(y, x) = static_cast<uint16_t>(rng() % 65536);
        }
      const std::string d = Compare(k, static_cast<int>(rng() % 31));
      if (!d.empty()) return "round " + std::to_string(round) + ": " + d;
    }
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}

TEST(Rin31Gpu, CorrelationSumsAgreeOnTheDeviceAndTheCpuForAny16BitTaps) {
  // Taps summing to zero over ramps: the exact correlation is flat (b x sum
  // of k x tap), so any rounding in the sums moves the local maxima and with
  // them the words. Products of full-range taps and these bins need 27 bits.
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    std::mt19937 rng(31);
    for (int round = 0; round < 4; ++round) {
      std::vector<int16_t> taps(17);
      int sum = 0, moment = 0;
      // Draws 16 taps and lets the last one cancel their sum, repeating until that last tap fits
      // 16 bits. A moment of 0 is also rejected, as the plateau would then be 0 and yield no peak
      // there.
      do {
        sum = moment = 0;
        for (int k = 0; k < 16; ++k) sum += taps[k] = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
        taps[16] = static_cast<int16_t>(-sum);
        for (int k = 0; k < 17; ++k) moment += taps[k] * (k - 8);
      } while (sum < -32767 || sum > 32767 || moment == 0);
      if (moment < 0)  // a rising ramp then gives a positive plateau
        for (auto& t : taps) t = static_cast<int16_t>(-t);
      KernelCase k = MakeCase(9, 17, taps);
      for (int i = 0; i < k.hist.rows; ++i) {
        // The largest bin is 99 + 39 x 95 = 3804, so 17 products with a tap of 32767 add up to at
        // most 2,118,976,356, inside 32 bits. A float carries 24 significant bits, too few for
        // such products.
        const int slope = 1 + static_cast<int>(rng() % 39), start = static_cast<int>(rng() % 100);
        for (int j = 0; j < kB; ++j) k.hist.at<uint16_t>(i, j) = static_cast<uint16_t>(start + slope * j);
      }
      // With no baseline the ramp keeps its slope down to bin 0; subtracting one could flatten its
      // start at 0.
      k.base.setTo(0);
      for (int y = 0; y < k.rows; ++y)
        for (int x = 0; x < k.cols; ++x) k.total.at<uint16_t>(y, x) = static_cast<uint16_t>(1 + rng() % 65535);
      const std::string d = Compare(k, 0);
      if (!d.empty()) return "round " + std::to_string(round) + ": " + d;
    }
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}

TEST(Rin31Gpu, KernelEdgeCasesHaveTheDocumentedWords) {
  // (pulse centre, height, baseline, base_ratio) -> expected shape of the words.
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    // The smallest image with an interior: pixel (1, 1), whose histogram is row 1 x 3 + 1 = 4.
    KernelCase k = MakeCase(3, 3, kTaps);
    // Refills bins, baseline and output on each call because the kernel changes them. Returns an
    // empty vector if the kernel fails and a single 1 if the first word of a border pixel changed;
    // neither has eight words, so the checks below reject both.
    auto run = [&](double centre, double height, uint16_t base, int ratio) {
      uint16_t* h = k.hist.ptr<uint16_t>(4);
      std::fill(h, h + kB, base);
      if (height > 0) Pulse(h, centre, height, 1.3);
      k.base.at<uint16_t>(1, 1) = base;
      k.total.at<uint16_t>(1, 1) = 1000;
      k.out.setTo(0xABCD);
      find_peak_Centroid_rin31::DT_CL cl;
      if (cl.find_peak_cl_2peaks_v2_0(&k.hist, &k.out, &k.total, &k.base, &k.coeffs, ratio, 3, 3) != 0)
        return std::vector<uint16_t>();
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
          if ((x != 1 || y != 1) && k.out.at<uint16_t>(y, 8 * x) != 0xABCD) return std::vector<uint16_t>{1};
      const uint16_t* w = k.out.ptr<uint16_t>(1) + 8;
      return std::vector<uint16_t>(w, w + 8);
    };
    auto show = [](const std::vector<uint16_t>& v) {
      std::string t;
      for (auto x : v) t += " " + std::to_string(x);
      return t;
    };
    auto w = run(0, 0, 100, 15);
    if (w != std::vector<uint16_t>(8, 0)) return "flat histogram" + show(w);
    // Expects the peak in words 2, 3 and 5, with the distance within one bin (64 units) of 2560.
    w = run(40.0, 800.0, 100, 15);  // one peak: second place
    if (w.size() != 8 || w[0] || w[1] || !w[2] || std::abs(w[3] - 40 * 64) > 64 || w[4] || !w[5] || w[6] || w[7])
      return "single peak" + show(w);
    w = run(40.0, 80.0, 100, 15);  // three-bin mean 80 < baseline 100
    if (w != std::vector<uint16_t>(8, 0)) return "baseline ratio 15" + show(w);
    // The same pulse survives here because the limit becomes 0 x 100 = 0, and no mean is below
    // that.
    w = run(40.0, 80.0, 100, 0);
    if (w.size() != 8 || !w[2]) return "baseline ratio 0" + show(w);
    w = run(40.0, 80.0, 0, 15);
    if (w.size() != 8 || !w[2]) return "zero baseline" + show(w);
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}

TEST(Rin31Gpu, CleanSingleReturnsAgreeWithTheCpuSearch) {
  htest::CaptureLog();
  syn::Scene s;
  // A tilted plane: every pixel one clean return, no mixed edges.
  s.distance = [](int r, int c) { return 1200.0 + 3.0 * c + 2.0 * r; };
  s.amplitude = 700;
  s.seed = 3;
  s.noise = false;  // noise in the tails widens the CPU window beyond the kernel's eight bins
  auto raw = syn::Frame(s);
  // The GPU is enabled in the child alone, which leaves the parent's later FindPeaks on the CPU
  // path.
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    std::string summary;
    const auto recs = FindPeaks(raw, &summary);
    if (recs.empty()) return "no records";
    if (summary != "gpu:1 error:0 svm:1") return summary;
    SaveRecords(recs, "gpu_records.bin");
    return "";
  });
  ASSERT_EQ(child.code, 0) << child.message;
  const auto gpu = LoadRecords("gpu_records.bin");
  const auto cpu = FindPeaks(raw, nullptr);
  ASSERT_EQ(gpu.size(), cpu.size());
  int checked = 0, off = 0;
  for (int y = 1; y + 1 < syn::kRows; ++y)
    for (int x = 1; x + 1 < syn::kCols; ++x) {
      const PeakResult& g = gpu[y * syn::kCols + x];
      const PeakResult& c = cpu[y * syn::kCols + x];
      // One return on the kernel's side, and one clearly dominant on the CPU's.
      const bool first_main = c.amp1 >= c.amp2;
      const int c_amp = first_main ? c.amp1 : c.amp2, c_dist = first_main ? c.dist1 : c.dist2;
      const int c_weak = first_main ? c.amp2 : c.amp1;
      // Compares only pixels where the kernel found one usable peak and the CPU's weaker one is at
      // most a tenth of its stronger one. Others are skipped, which is why the count is checked at
      // the end.
      if (g.amp1 != 0 || g.dist1 != 0 || g.amp2 < 50 || c_weak * 10 > c_amp) continue;
      ++checked;
      // A single peak sits in the second place of the kernel's words.
      // The kernel's window also holds the two bins where the filtered curve
      // reaches 1/20 of the peak, the CPU's stops short of them: the areas
      // differ by at most a tenth of the peak value, the centroids barely.
      if (std::abs(g.amp2 - c_amp) > c_amp / 50 + 1 || std::abs(g.dist2 - c_dist) > 4 || g.width2 == 0 ||
          g.signal != c.signal)
        if (off++ < 3)
          ADD_FAILURE() << x << "," << y << " gpu " << g.amp1 << "/" << g.dist1 << " " << g.amp2 << "/" << g.dist2
                        << " cpu " << c_amp << "/" << c_dist;
    }
  // More than half of the interior must have been compared; otherwise the loop could pass by
  // skipping pixels.
  EXPECT_GT(checked, (syn::kRows - 2) * (syn::kCols - 2) / 2);
  EXPECT_EQ(off, 0);
}

TEST(Rin31Gpu, FailingKernelFallsBackToTheCpuSearch) {
  htest::CaptureLog();
  auto raw = syn::Frame(TestScene());
  // Makes the OpenCL path fail at three different stages. A new child for each keeps the fault
  // variable and any library state out of the next round and out of the parent.
  for (const char* fault : {"OV_SHIM_FAIL_ENQUEUE", "OV_SHIM_FAIL_BUILD", "OV_SHIM_FAIL_SETARG"}) {
    const auto child = ovgpu::InChild([&]() -> std::string {
      if (!ovgpu::EnableGpu()) return "gpu not enabled";
      setenv(fault, "1", 1);
      std::string summary;
      const auto recs = FindPeaks(raw, &summary);
      unsetenv(fault);
      if (recs.empty()) return "no records";
      // The kernel path must have been entered and have failed exactly once, so a run that went
      // straight to the CPU does not pass.
      if (summary != "gpu:1 error:1 svm:1") return summary;
      if (htest::Count("ERROR:", 2) < 1) return "no error line";
      SaveRecords(recs, "gpu_records.bin");
      return "";
    });
    ASSERT_EQ(child.code, 0) << fault << ": " << child.message;
    const auto gpu = LoadRecords("gpu_records.bin");
    const auto cpu = FindPeaks(raw, nullptr);
    ASSERT_EQ(gpu.size(), cpu.size());
    // The fall-back must give the same bytes as a plain CPU run, border records included.
    EXPECT_EQ(std::memcmp(gpu.data(), cpu.data(), gpu.size() * sizeof(PeakResult)), 0) << fault;
    // Guards against two equal but empty results, at a pixel on the box of the scene.
    EXPECT_GT(cpu[50 * syn::kCols + 100].amp1, 0);
  }
}

TEST(Rin31Gpu, UnmappableDepthEndsTheCallBeforeTheModuleRuns) {
  htest::CaptureLog();
  auto raw = syn::Frame(TestScene());
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    void* h = nullptr;
    double k[9] = {200, 0, 119.5, 0, 200, 47.5, 0, 0, 1};
    double d[5] = {0, 0, 0, 0, 0};
    if (InitTofIntri(&h, k, d, syn::kCols, syn::kRows) != 0) return "intrinsics";
    dtest::WritePipeline(".", json::array({json::array({Step("find_peak", "rin31", {{"bin_time1", 208}}),
                                                        Step("calib_peak", "rin31", {{"bin_time1", 208}}),
                                                        Step("select_peak", "rin31", json::object())})}));
    const InputInfo info = syn::Info();
    if (InitDtofHandle(&h, ".", &info) != 0) return "init";
    ProcessParams pp = dtest::Params(0);
    SetDtofConfig(h, &pp);
    // A normal capture comes first so that the module has a depth buffer to work on.
    if (DtofProcess(h, raw.data(), static_cast<int>(syn::kFrameBytes)) != 0) return "first capture";
    cv::Mat depth = htest::P(h)->dtof_module->depth;
    if (GetSVMBlock(depth) == nullptr) return "depth not in shared memory";
    // Hands the buffer to the device, so the next capture has to map it back and meets the
    // injected fault.
    if (CL_CONTEXT::GetInstance()->MapToGPUMem(depth) != 0) return "unmap";
    // Drops the messages of the first capture; the zero counts below then speak for the failing
    // call alone.
    htest::ClearLog();
    setenv("OV_SHIM_FAIL_MAP", "1", 1);
    const int r = DtofProcess(h, raw.data(), static_cast<int>(syn::kFrameBytes));
    unsetenv("OV_SHIM_FAIL_MAP");
    if (r != -27) return "result " + std::to_string(r);
    if (htest::Count("opeartor success") != 0 || htest::Count("process done. ") != 0) return "module ran";
    // The same handle must work again once the fault is gone, so the failed call may not leave it
    // unusable.
    if (DtofProcess(h, raw.data(), static_cast<int>(syn::kFrameBytes)) != 0) return "after the failure";
    ReleaseHandle(&h);
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}
