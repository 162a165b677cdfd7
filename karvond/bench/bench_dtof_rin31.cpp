// Rin31 per-frame cost beside OpenCV anchors doing the same amount of work:
// the CPU peak finder (unpack, 3x3 histogram sums, baseline, 17-tap filter,
// peak search) against cv::boxFilter 3x3 over the 96 bin planes plus
// cv::filter2D 1x17 along the bins, with one and with all threads; and
// calibration plus selection against the same rules as whole-image OpenCV
// calls; the per-pixel peak search in its general form beside its fixed
// 96-bin pieces.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "dtof_cv_anchors.h"
#include "dtof_rin31_synth.h"
#include "ov_dtof_mask.h"
#include "ov_image_process.h"
#include "rin31_module.h"

namespace syn = dtof_synth;
using nlohmann::json;

namespace {

int AllThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

std::vector<uint16_t>& Raw() {
  static std::vector<uint16_t> raw = [] {
    syn::Scene s;
    s.distance = syn::Box(1800, 1200, 20, 60, 70, 180);
    s.second = syn::Plane(2500);
    s.amplitude = 600;
    return syn::Frame(s);
  }();
  return raw;
}

struct FinderRig {
  find_peak_Centroid_rin31 op;
  std::vector<PackDataHistogram> packs = std::vector<PackDataHistogram>(1);
  std::shared_ptr<dtof_operator_param_base> prm;
  ProcessParams pp{};
  FinderRig() {
    const json params{{"bin_time1", 208}};
    packs[0].info = syn::Info();
    op.init(params, ".", packs[0].info, nullptr);
    prm = op.init_param(params);
    packs[0].hist_data = Raw().data();
    packs[0].hist_bytes = Raw().size() * 2;
  }
  int Run() { return op.work(packs, pp, prm, nullptr); }
};

void FindPeak(benchmark::State& state, int threads) {
  SetParallelThread(threads);
  FinderRig rig;
  rig.Run();
  for (auto _ : state)
    if (rig.Run() != 0) state.SkipWithError("find_peak failed");
  SetParallelThread(1);
}
void BM_FindPeakRin31_Cpu_1Thread(benchmark::State& state) { FindPeak(state, 1); }
void BM_FindPeakRin31_Cpu_AllThreads(benchmark::State& state) { FindPeak(state, AllThreads()); }
BENCHMARK(BM_FindPeakRin31_Cpu_1Thread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindPeakRin31_Cpu_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void Anchor(benchmark::State& state, int threads) {
  SetParallelThread(threads);
  // The same 96 x 240 x 96 bins: as 96 planes for the box sum and as one
  // 96-bin row per pixel for the filter.
  std::vector<cv::Mat> planes(96);
  cv::RNG rng(1);
  for (auto& p : planes) {
    p.create(96, 240, CV_16SC1);
    rng.fill(p, cv::RNG::UNIFORM, 0, 300);
  }
  cv::Mat rows(96 * 240, 96, CV_16SC1), filtered;
  rng.fill(rows, cv::RNG::UNIFORM, 0, 3000);
  const cv::Mat taps = (cv::Mat_<float>(1, 17) << -5, -5, -5, -5, -1, 3, 9, 8, 7, 5, 3, -2, -2, -2, -2, -2, -2);
  std::vector<cv::Mat> summed(96);
  for (auto _ : state) {
    for (int b = 0; b < 96; ++b)
      cv::boxFilter(planes[b], summed[b], -1, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_REPLICATE);
    cv::filter2D(rows, filtered, CV_32F, taps, cv::Point(8, 0), 0, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(filtered.data);
  }
  SetParallelThread(1);
}
void BM_Anchor_BoxFilterFilter2D_1Thread(benchmark::State& state) { Anchor(state, 1); }
void BM_Anchor_BoxFilterFilter2D_AllThreads(benchmark::State& state) { Anchor(state, AllThreads()); }
BENCHMARK(BM_Anchor_BoxFilterFilter2D_1Thread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_BoxFilterFilter2D_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-pixel peak search of one frame (the 96 x 240 histograms of the
// benchmark scene): the general form called with 96 bins and radius 8,
// as the CPU peak loop calls it, beside its fixed 96-bin pieces called one by
// one (a plain saturating loop for the baseline, conv_line2, the search of
// the filtered curve).
struct PeakSearchRig {
  std::vector<uint16_t> hists;
  std::vector<uint16_t> bases;
  std::vector<int16_t> taps = {-5, -5, -5, -5, -1, 3, 9, 8, 7, 5, 3, -2, -2, -2, -2, -2, -2};
  PeakSearchRig() {
    syn::Scene s;
    s.distance = syn::Box(1800, 1200, 20, 60, 70, 180);
    s.second = syn::Plane(2500);
    s.amplitude = 600;
    hists = syn::Bins(s);
    for (size_t px = 0; px < hists.size() / 96; ++px) {
      uint32_t sum = 0;
      for (int i = 0; i < 96; ++i) sum += hists[px * 96 + i];
      bases.push_back(static_cast<uint16_t>(sum / 96));
    }
  }
};

// search(h, base, taps) on every histogram of a fresh copy of the frame.
template <class Search>
void PeakSearchFrame(benchmark::State& state, Search search) {
  PeakSearchRig rig;
  std::vector<uint16_t> work(rig.hists.size());
  for (auto _ : state) {
    std::memcpy(work.data(), rig.hists.data(), work.size() * 2);
    int found = 0;
    for (size_t px = 0; px < rig.bases.size(); ++px) found += search(&work[px * 96], rig.bases[px], rig.taps.data());
    benchmark::DoNotOptimize(found);
  }
}

void BM_FindPeak2_96Bins_GeneralForm(benchmark::State& state) {
  int32_t f[96];
  PeakRin31 peaks[2];
  PeakSearchFrame(state, [&](uint16_t* h, uint16_t b, const int16_t* taps) {
    return find_peak2(h, 96, 8, b, taps, f, peaks);
  });
}
BENCHMARK(BM_FindPeak2_96Bins_GeneralForm)->Unit(benchmark::kMillisecond);

void BM_Anchor_FindPeak2_96Bins_FixedParts(benchmark::State& state) {
  int32_t f[96];
  PeakRin31 peaks[2];
  PeakSearchFrame(state, [&](uint16_t* h, uint16_t b, const int16_t* taps) {
    for (int i = 0; i < 96; ++i) h[i] = h[i] > b ? static_cast<uint16_t>(h[i] - b) : 0;
    conv_line2(h, taps, f);
    return find_peak2(f, 96, peaks);
  });
}
BENCHMARK(BM_Anchor_FindPeak2_96Bins_FixedParts)->Unit(benchmark::kMillisecond);

// Calibration plus selection of one frame's records, restored before every
// pass (both sides pay the copy), beside the same rules as whole-image
// OpenCV calls.
struct CalibSelectRig {
  FinderRig finder;
  std::vector<PeakResult> original, recs;
  void* h = nullptr;
  calib_peak_rin31 calib;
  select_peak_rin31 select;
  std::shared_ptr<dtof_operator_param_base> cprm, sprm;
  std::vector<PackDataHistogram> packs = std::vector<PackDataHistogram>(1);
  ProcessParams pp{};
  CalibSelectRig() {
    finder.Run();
    const PeakResult* found = static_cast<const PeakResult*>(finder.packs[0].peak_data);
    original.assign(found, found + syn::kRows * syn::kCols);
    recs = original;
    double k[9] = {200, 0, 119.5, 0, 200, 47.5, 0, 0, 1};
    double d[5] = {0, 0, 0, 0, 0};
    InitTofIntri(&h, k, d, syn::kCols, syn::kRows);
    const json cp{{"bin_time1", 208}};
    calib.init(cp, ".", finder.packs[0].info, h);
    select.init(json::object(), ".", finder.packs[0].info, h);
    calib.zero_offset.assign(syn::kRows * syn::kCols, -20.0f);
    calib.spad_coeff = {40, 0.5f, -10, 100, 0.7f, -18};
    calib.laser_coeff = {60, 0.3f, -9};
    cprm = calib.init_param(cp);
    sprm = select.init_param(json::object());
    packs[0].info = finder.packs[0].info;
    packs[0].peak_data = recs.data();
    packs[0].peak_bytes = recs.size() * sizeof(PeakResult);
    pp.laser_temp = 45;
    pp.tof_temp = 38;
  }
  ~CalibSelectRig() { ReleaseHandle(&h); }
  void Restore() { std::memcpy(recs.data(), original.data(), recs.size() * sizeof(PeakResult)); }
};

void BM_CalibSelectRin31(benchmark::State& state) {
  SetParallelThread(1);
  CalibSelectRig rig;
  for (auto _ : state) {
    rig.Restore();
    if (rig.calib.work(rig.packs, rig.pp, rig.cprm, rig.h) != 0 || rig.select.work(rig.packs, rig.pp, rig.sprm, rig.h) != 0)
      state.SkipWithError("failed");
    benchmark::DoNotOptimize(rig.packs[0].depth.data);
  }
}
BENCHMARK(BM_CalibSelectRin31)->Unit(benchmark::kMicrosecond);

void BM_Anchor_CalibSelectSameJob(benchmark::State& state) {
  SetParallelThread(1);
  CalibSelectRig rig;
  cv_anchor::CalibSelectRin31 anchor;
  cv::Mat depth, amplitude;
  const auto& cp = *static_cast<calib_peak_rin31::custom_param*>(rig.cprm.get());
  const auto& sp = *static_cast<select_peak_rin31::custom_param*>(rig.sprm.get());
  for (auto _ : state) {
    rig.Restore();
    anchor.Run(rig.calib, cp, sp, rig.pp, rig.recs.data(), syn::kRows, syn::kCols, depth, amplitude);
    benchmark::DoNotOptimize(depth.data);
  }
}
BENCHMARK(BM_Anchor_CalibSelectSameJob)->Unit(benchmark::kMicrosecond);

}  // namespace

// The zero-aware 3 x 3 median of a 96 x 240 depth image with a tenth of its
// pixels missing, beside cv::medianBlur 3 x 3 on the same image (another
// job) and beside the same rule in whole-image OpenCV calls, one thread.
namespace {

cv::Mat MedianInput() {
  cv::Mat d(syn::kRows, syn::kCols, CV_16UC1);
  cv::RNG rng(3);
  for (int y = 0; y < d.rows; ++y)
    for (int x = 0; x < d.cols; ++x)
      d.at<uint16_t>(y, x) = static_cast<uint16_t>(rng.uniform(0, 10) == 0 ? 0 : 1200 + x + rng.uniform(-20, 21));
  return d;
}

void BM_MedianFilterRin31(benchmark::State& state) {
  cv::setNumThreads(1);  // the anchor's thread count
  const cv::Mat src = MedianInput();
  cv::Mat d = src.clone(), copy;
  for (auto _ : state) {
    src.copyTo(d);
    ZeroAwareMedian3x3(d, 4, copy);  // the copy kept, as the operator keeps it
    benchmark::DoNotOptimize(d.data);
  }
}
BENCHMARK(BM_MedianFilterRin31)->Unit(benchmark::kMicrosecond);

void BM_Anchor_MedianBlur3x3(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat src = MedianInput();
  cv::Mat d = src.clone(), out;
  for (auto _ : state) {
    src.copyTo(d);
    cv::medianBlur(d, out, 3);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Anchor_MedianBlur3x3)->Unit(benchmark::kMicrosecond);

// The same rule in whole-image OpenCV calls.
void BM_Anchor_ZeroAwareMedianSameJob(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat src = MedianInput();
  cv::Mat d = src.clone();
  cv_anchor::ZeroAwareMedian anchor;
  for (auto _ : state) {
    src.copyTo(d);
    anchor.Run(d, 4);
    benchmark::DoNotOptimize(d.data);
  }
}
BENCHMARK(BM_Anchor_ZeroAwareMedianSameJob)->Unit(benchmark::kMicrosecond);

}  // namespace

// Glare removal over one frame of peak records (a wall, a bright patch and
// weak returns at its distance), beside cv::boxFilter 5 x 5 plus cv::compare
// over the amplitude image (a small part of the job) and beside the whole
// rule transcribed, one thread.
namespace {

std::vector<PeakResult> GlareFrame() {
  std::vector<PeakResult> f(static_cast<size_t>(syn::kRows) * syn::kCols, PeakResult{300, 0, 1000, 0, 0, 0, 0, 0});
  for (int y = 32; y < 56; ++y)
    for (int x = 80; x < 128; ++x) {
      PeakResult& r = f[static_cast<size_t>(y) * syn::kCols + x];
      r.amp2 = 40;
      r.dist2 = 2000;
      if (y >= 40 && y < 48 && x >= 96 && x < 104) r = PeakResult{60000, 0, 2000, 0, 0, 0, 0, 0};
    }
  return f;
}

void BM_RemoveGlareRin31(benchmark::State& state) {
  cv::setNumThreads(1);
  remove_glare_rin31 op;
  std::vector<PackDataHistogram> packs(1);
  packs[0].info = syn::Info();
  op.init(json::object(), ".", packs[0].info, nullptr);
  auto prm = op.init_param(json::object());
  const auto src = GlareFrame();
  auto f = src;
  packs[0].peak_data = f.data();
  packs[0].peak_bytes = f.size() * sizeof(PeakResult);
  for (auto _ : state) {
    f = src;
    if (op.work(packs, ProcessParams{}, prm, nullptr) != 0) state.SkipWithError("remove_glare failed");
  }
}
BENCHMARK(BM_RemoveGlareRin31)->Unit(benchmark::kMicrosecond);

void BM_Anchor_BoxFilter5x5Compare(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto src = GlareFrame();
  cv::Mat amp(syn::kRows, syn::kCols, CV_16UC1), ampf, mean, mask;
  for (size_t i = 0; i < src.size(); ++i) amp.at<uint16_t>(static_cast<int>(i)) = std::max(src[i].amp1, src[i].amp2);
  auto f = src;
  for (auto _ : state) {
    f = src;
    amp.convertTo(ampf, CV_32F);
    cv::boxFilter(ampf, mean, CV_32F, cv::Size(5, 5));
    mean *= 0.2;
    cv::compare(ampf, mean, mask, cv::CMP_LT);
    benchmark::DoNotOptimize(mask.data);
  }
}
BENCHMARK(BM_Anchor_BoxFilter5x5Compare)->Unit(benchmark::kMicrosecond);

// The same rules as whole-image OpenCV calls and plain loops.
void BM_Anchor_RemoveGlareSameJob(benchmark::State& state) {
  cv::setNumThreads(1);
  remove_glare_rin31::custom_param prm;
  const auto src = GlareFrame();
  auto f = src;
  cv_anchor::RemoveGlareRin31 anchor;
  for (auto _ : state) {
    f = src;
    anchor.Run(f.data(), syn::kRows, syn::kCols, prm);
    benchmark::DoNotOptimize(f.data());
  }
}
BENCHMARK(BM_Anchor_RemoveGlareSameJob)->Unit(benchmark::kMicrosecond);

}  // namespace

// The automatic edge mask of a barrel-distorted lens applied to a 96 x 240
// depth and amplitude pair, beside cv::Mat::setTo(0, mask) on both, one thread.
namespace {

struct MaskRig {
  void* h = nullptr;
  remove_mask_auto op;
  std::shared_ptr<dtof_operator_param_base> prm;
  std::vector<PackDataHistogram> packs = std::vector<PackDataHistogram>(1);
  cv::Mat depth = cv::Mat(syn::kRows, syn::kCols, CV_16UC1, cv::Scalar(1500));
  cv::Mat amplitude = cv::Mat(syn::kRows, syn::kCols, CV_16UC1, cv::Scalar(700));
  MaskRig() {
    double k[9] = {200, 0, 119.5, 0, 200, 47.5, 0, 0, 1};
    double d[5] = {-0.3, 0, 0, 0, 0};
    InitTofIntri(&h, k, d, syn::kCols, syn::kRows);
    packs[0].info = syn::Info();
    op.init(json::object(), ".", packs[0].info, h);
    prm = op.init_param(json{{"left_mask", 2}, {"right_mask", 2}});
    packs[0].depth = depth;
    packs[0].amplitude = amplitude;
  }
  ~MaskRig() { ReleaseHandle(&h); }
};

void BM_RemoveMaskAuto(benchmark::State& state) {
  cv::setNumThreads(1);
  MaskRig rig;
  for (auto _ : state) {
    if (rig.op.work(rig.packs, ProcessParams{}, rig.prm, nullptr) != 0) state.SkipWithError("remove_mask failed");
    benchmark::DoNotOptimize(rig.depth.data);
  }
}
BENCHMARK(BM_RemoveMaskAuto)->Unit(benchmark::kMicrosecond);

void BM_Anchor_SetToMask(benchmark::State& state) {
  cv::setNumThreads(1);
  MaskRig rig;
  const cv::Mat removed = rig.op.mask == 0;
  for (auto _ : state) {
    rig.depth.setTo(0, removed);
    rig.amplitude.setTo(0, removed);
    benchmark::DoNotOptimize(rig.depth.data);
  }
}
BENCHMARK(BM_Anchor_SetToMask)->Unit(benchmark::kMicrosecond);

}  // namespace
