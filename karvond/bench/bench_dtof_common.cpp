// Common dToF operators beside OpenCV anchors doing comparable work, one
// thread: the minimum-amplitude keep test on a 240 x 180 frame against an
// unnormalised 3 x 3 box sum plus a compare, and the peak reordering of 16
// words per pixel against cv::split of the records as a 16-channel image.
#include <benchmark/benchmark.h>

#include <cstring>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_dtof_operators.h"

using nlohmann::json;

namespace {

constexpr int kRows = 240, kCols = 180;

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
    d0.copyTo(d);
    a0.copyTo(a);
    cv::boxFilter(a, sum, -1, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_REPLICATE);
    cv::compare(sum, 400, keep, cv::CMP_GE);
    benchmark::DoNotOptimize(keep.data);
  }
}
BENCHMARK(BM_Anchor_BoxFilter3x3Compare)->Unit(benchmark::kMicrosecond);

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
  const cv::Mat view(kRows, kCols, CV_16UC(16), Records().data());
  std::vector<cv::Mat> planes(16);
  for (auto& p : planes) p.create(kRows, kCols, CV_16UC1);
  for (auto _ : state) {
    cv::split(view, planes);
    benchmark::DoNotOptimize(planes[15].data);
  }
}
BENCHMARK(BM_Anchor_Split16)->Unit(benchmark::kMicrosecond);

}  // namespace
