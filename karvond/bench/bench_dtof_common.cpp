// Common and Rin30 dToF operators beside OpenCV anchors doing comparable
// work, one thread: the minimum-amplitude keep test on a 240 x 180 frame
// against an unnormalised 3 x 3 box sum plus a compare, the peak reordering of
// 16 words per pixel against cv::split of the records as a 16-channel image,
// and the Rin30 peak calibration against cv::scaleAdd over its four planes
// (a lighter job) and against its own rules as whole-image OpenCV calls.
#include <benchmark/benchmark.h>

#include <cstring>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "dtof_cv_anchors.h"
#include "ov_dtof_operators.h"
#include "rin30_module.h"

#include <fstream>

using nlohmann::json;

namespace {

constexpr int kRows = 240, kCols = 180;

// The seed is fixed, so both benchmarks that call this work on identical images. The upper bound
// of a uniform fill is exclusive: depth runs from 900 to 1399 and amplitude from 0 to 599.
void Frame(cv::Mat& d, cv::Mat& a) {
  d.create(kRows, kCols, CV_16UC1);
  a.create(kRows, kCols, CV_16UC1);
  cv::RNG rng(7);
  rng.fill(d, cv::RNG::UNIFORM, 900, 1400);
  rng.fill(a, cv::RNG::UNIFORM, 0, 600);
}

void BM_RemoveMinampNeibor3x3(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::Mat d0, a0;
  Frame(d0, a0);
  remove_minamp_neibor3x3 op;
  InputInfo info{};
  info.sensor_id = 1;
  info.raw_height = kRows;
  info.raw_width = kCols;
  op.init(json::object(), ".", info, nullptr);
  auto prm = op.init_param(json::object());
  std::vector<PackDataHistogram> packs(1);
  packs[0].depth = d0.clone();
  packs[0].amplitude = a0.clone();
  ProcessParams pp{};
  pp.min_amp = 400;
  // Both images are restored before each pass, so no pass starts from the output of the one
  // before. The copies are part of the measured time.
  for (auto _ : state) {
    d0.copyTo(packs[0].depth);
    a0.copyTo(packs[0].amplitude);
    op.work(packs, pp, prm, nullptr);
    benchmark::DoNotOptimize(packs[0].depth.data);
  }
}
BENCHMARK(BM_RemoveMinampNeibor3x3)->Unit(benchmark::kMicrosecond);

void BM_Anchor_BoxFilter3x3Compare(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::Mat d0, a0, d, a, sum, keep;
  Frame(d0, a0);
  for (auto _ : state) {
    // The depth copy is not read afterwards. It keeps the restore cost equal to the two copies in
    // BM_RemoveMinampNeibor3x3.
    d0.copyTo(d);
    a0.copyTo(a);
    // Depth -1 keeps the sum in 16 bits, which is wide enough: nine amplitudes of at most 599 add
    // up to 5391. The 400 in the compare below is the same number as pp.min_amp in the operator
    // benchmark.
    cv::boxFilter(a, sum, -1, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_REPLICATE);
    cv::compare(sum, 400, keep, cv::CMP_GE);
    benchmark::DoNotOptimize(keep.data);
  }
}
BENCHMARK(BM_Anchor_BoxFilter3x3Compare)->Unit(benchmark::kMicrosecond);

// Built on first use and then shared by reference, so the reordering and the split read the same
// 240 * 180 * 16 = 691200 words. The matrix inside is only a header over the vector's storage, so
// the fill writes straight into v.
std::vector<uint16_t>& Records() {
  static std::vector<uint16_t> w = [] {
    std::vector<uint16_t> v(static_cast<size_t>(kRows) * kCols * 16);
    cv::Mat m(1, static_cast<int>(v.size()), CV_16UC1, v.data());
    cv::RNG(3).fill(m, cv::RNG::UNIFORM, 0, 65536);
    return v;
  }();
  return w;
}

void BM_ReorderPeakDefault16(benchmark::State& state) {
  cv::setNumThreads(1);
  reorder_peak_default op;
  // The height and width fields are swapped compared with BM_RemoveMinampNeibor3x3: here
  // raw_height takes 180 and raw_width 240. CalibRig fills them the same way.
  InputInfo info{};
  info.sensor_id = 1;
  info.raw_height = kCols;  // row length
  info.raw_width = kRows;   // rows
  std::strcpy(info.workmode, "A2B1");
  op.init(json::object(), ".", info, nullptr);
  std::vector<PackDataHistogram> packs(1);
  packs[0].peak_data = Records().data();
  packs[0].peak_bytes = Records().size() * 2;
  ProcessParams pp{};
  for (auto _ : state) {
    op.work(packs, pp, nullptr, nullptr);
    benchmark::DoNotOptimize(packs[0].planes[15].data);
  }
}
BENCHMARK(BM_ReorderPeakDefault16)->Unit(benchmark::kMicrosecond);

void BM_Anchor_Split16(benchmark::State& state) {
  cv::setNumThreads(1);
  // A header over the shared records, with no copy: each pixel is one 16-channel element, so a row
  // spans 180 * 16 words. The vector must outlive the view, which its static storage ensures.
  const cv::Mat view(kRows, kCols, CV_16UC(16), Records().data());
  std::vector<cv::Mat> planes(16);
  // With the planes already at the right size and type, cv::split reuses them and the loop does
  // not time allocations.
  for (auto& p : planes) p.create(kRows, kCols, CV_16UC1);
  for (auto _ : state) {
    cv::split(view, planes);
    benchmark::DoNotOptimize(planes[15].data);
  }
}
BENCHMARK(BM_Anchor_Split16)->Unit(benchmark::kMicrosecond);

// Shared by the operator benchmark and both of its anchors, so all three start from the same
// planes; the first and the last also share the parameters and temperatures.
struct CalibRig {
  calib_peak_rin30 op;
  std::shared_ptr<dtof_operator_param_base> prm;
  std::vector<PackDataHistogram> packs = std::vector<PackDataHistogram>(1);
  std::vector<cv::Mat> original;
  CalibRig() {
    json laser = json::array(), spad = json::array();
    for (int i = 0; i < 12; ++i) {
      laser.push_back(0.1 * i);
      spad.push_back({30, 0.5, 1, 100, 0.8, -8});
    }
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before op.init is called with the same folder.
    std::ofstream("calib.json") << json{
        {"hist1_coeff", {{"zero_offset", std::vector<int>(kRows * kCols, -25)}, {"global_delay", 12}}},
        {"temp_param", {{"laser_coeff", laser}, {"spad_coeff", spad}}},
        {"reference_laser_temp", 40},
        {"reference_spad_temp", 30}}.dump();
    InputInfo info{};
    info.sensor_id = 1;
    info.raw_width = kRows;
    info.raw_height = kCols;
    std::strcpy(info.workmode, "A1B1");
    op.init(json::object(), ".", info, nullptr);
    prm = op.init_param(json{{"bin_time1", 500}});
    cv::RNG rng(9);
    for (int k = 0; k < 8; ++k) {
      cv::Mat m(kRows, kCols, CV_16UC1);
      // Plane 7 holds only 0 or 1, the other planes 1 to 59999 and so never zero.
      rng.fill(m, cv::RNG::UNIFORM, k == 7 ? 0 : 1, k == 7 ? 2 : 60000);
      original.push_back(m);
    }
    packs[0].planes.resize(8);
    // Both temperatures lie 5 above the references written to calib.json, 40 for the laser and 30
    // for the spad.
    pp.laser_temp = 45;
    pp.tof_temp = 35;
  }
  void Restore() {
    for (int k = 0; k < 8; ++k) original[k].copyTo(packs[0].planes[k]);
  }
  // Declared after the constructor but still zeroed before its body runs, so the temperatures set
  // there are kept.
  ProcessParams pp{};
};

void BM_CalibPeakRin30(benchmark::State& state) {
  cv::setNumThreads(1);
  CalibRig rig;
  for (auto _ : state) {
    rig.Restore();
    rig.op.work(rig.packs, rig.pp, rig.prm, nullptr);
    benchmark::DoNotOptimize(rig.packs[0].planes[2].data);
  }
}
BENCHMARK(BM_CalibPeakRin30)->Unit(benchmark::kMicrosecond);

void BM_Anchor_ScaleAddFourPlanes(benchmark::State& state) {
  cv::setNumThreads(1);
  CalibRig rig;
  std::vector<cv::Mat> planes(8), f(4);
  const cv::Mat offset(kRows, kCols, CV_32F, cv::Scalar(-13.0f));
  for (auto _ : state) {
    // All eight planes are copied although four are scaled, which matches the cost of
    // CalibRig::Restore.
    for (int k = 0; k < 8; ++k) rig.original[k].copyTo(planes[k]);
    int i = 0;
    for (int w : {0, 2, 3, 5}) {
      planes[w].convertTo(f[i], CV_32F);
      cv::scaleAdd(f[i], 1.17f, offset, f[i]);
      // The conversion back rounds and saturates: 1000 becomes 1170 - 13 = 1157, 1 would be
      // negative and becomes 0, and 59999 would exceed 70000 and becomes 65535.
      f[i].convertTo(planes[w], CV_16U);
      ++i;
    }
    benchmark::DoNotOptimize(planes[2].data);
  }
}
BENCHMARK(BM_Anchor_ScaleAddFourPlanes)->Unit(benchmark::kMicrosecond);

// The same rules as whole-image OpenCV calls.
void BM_Anchor_CalibPeakRin30SameJob(benchmark::State& state) {
  cv::setNumThreads(1);
  CalibRig rig;
  cv_anchor::CalibPeakRin30 anchor;
  // The cast is unchecked. It relies on rig.prm coming from init_param of the same operator class.
  const auto& prm = *static_cast<calib_peak_rin30::custom_param*>(rig.prm.get());
  for (auto _ : state) {
    rig.Restore();
    anchor.Run(rig.op, prm, rig.pp, rig.packs[0]);
    benchmark::DoNotOptimize(rig.packs[0].planes[2].data);
  }
}
BENCHMARK(BM_Anchor_CalibPeakRin30SameJob)->Unit(benchmark::kMicrosecond);

}  // namespace
