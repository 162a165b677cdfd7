// Lite back end hot paths beside OpenCV doing the same job:
//   FCN::process (21 x 384 x 640)     vs cv::reduceArgMax + a cv::max pass
//   CenterPoint::getLocalMaximun      vs cv::dilate (3 x 3, zero centre) + compare
//   preprocessRKV2 1280x720 -> 640x384 vs cv::resize alone
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "CenterPoint.h"
#include "FCN.h"
#include "Inferencer.h"
#include "lite_pack.h"

using namespace ZORVU_LITE;
using json = nlohmann::json;

namespace {

// One output of this size holds 21 * 384 * 640 = 5,160,960 floats.
constexpr int kClasses = 21, kRows = 384, kCols = 640;

ShadowTensor<float> segOutput() {
  // A null source leaves the buffer uninitialised, so the loop below has to write every element.
  // The fixed seed gives both segmentation benchmarks the same values.
  ShadowTensor<float> t(nullptr, 1, kClasses, kRows, kCols, ShadowFloat32);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  for (int64_t i = 0; i < t.count(); ++i) t.data[i] = u(rng);
  return t;
}

void BM_FCNProcess(benchmark::State& state) {
  json names = json::object(), thresh = json::object();
  for (int i = 0; i < kClasses; ++i) {
    names["c" + std::to_string(i)] = i;
    // Every class gets a threshold, since the head prints a warning for each one that has none.
    thresh["c" + std::to_string(i)] = 0.5;
  }
  FCN head(json{{"class_names", names}, {"conf_thresh", thresh}});
  // Built outside the timed loop, so filling the tensor is not measured.
  const std::vector<ShadowTensor<float>> outputs{segOutput()};
  for (auto _ : state) benchmark::DoNotOptimize(head.process(outputs));
}
BENCHMARK(BM_FCNProcess)->Unit(benchmark::kMillisecond);

void BM_FCNAnchorReduceArgMaxAndMax(benchmark::State& state) {
  const ShadowTensor<float> t = segOutput();
  const int sizes[] = {kClasses, kRows, kCols};
  // Wraps the tensor's memory without copying, so t must outlive planes. Axis 0 is the class,
  // which makes the reduction below yield one winner per pixel.
  const cv::Mat planes(3, sizes, CV_32F, t.data.get());
  cv::Mat idx, best;
  for (auto _ : state) {
    cv::reduceArgMax(planes, idx, 0);
    // The clone is needed because cv::max writes into best; without it the first plane would be
    // overwritten and later rounds would start from changed data. Plane k begins k * 245,760
    // floats into the buffer.
    best = cv::Mat(kRows, kCols, CV_32F, t.data.get()).clone();
    for (int k = 1; k < kClasses; ++k)
      cv::max(best, cv::Mat(kRows, kCols, CV_32F, t.data.get() + size_t(k) * kRows * kCols), best);
    benchmark::DoNotOptimize(idx.data);
    benchmark::DoNotOptimize(best.data);
  }
}
BENCHMARK(BM_FCNAnchorReduceArgMaxAndMax)->Unit(benchmark::kMillisecond);

xt::xarray<float> peakMap() {
  xt::xarray<float> a = xt::xarray<float>::from_shape({1, 1, 96, 160});
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (auto& v : a) v = u(rng);
  return a;
}

void BM_LocalMaximum(benchmark::State& state) {
  // head_cfg may be empty but has to be present, or the constructor throws.
  CenterPoint head(json{{"class_names", {{"a", 0}}}, {"conf_thresh", {{"a", 0.5}}}, {"head_cfg", json::object()}});
  const xt::xarray<float> a = peakMap();
  for (auto _ : state) benchmark::DoNotOptimize(head.getLocalMaximun(a));
}
BENCHMARK(BM_LocalMaximum)->Unit(benchmark::kMicrosecond);

void BM_LocalMaximumAnchorDilate(benchmark::State& state) {
  xt::xarray<float> a = peakMap();
  const cv::Mat plane(96, 160, CV_32F, a.data());
  cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
  // Leaving out the centre makes dil the maximum of the eight neighbours. With the centre
  // included, dil could never be below plane and the strict comparison would find nothing.
  kernel.at<uint8_t>(1, 1) = 0;
  cv::Mat dil, mask;
  for (auto _ : state) {
    // Cells outside the map count as 0, so a border cell must be positive to be a peak.
    cv::dilate(plane, dil, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::compare(plane, dil, mask, cv::CMP_GT);
    benchmark::DoNotOptimize(mask.data);
  }
}
BENCHMARK(BM_LocalMaximumAnchorDilate)->Unit(benchmark::kMicrosecond);

cv::Mat frame() {
  cv::Mat img(720, 1280, CV_8UC3);
  // The upper bound is exclusive, so bytes from 0 to 255 occur.
  cv::randu(img, 0, 256);
  return img;
}

void BM_Preprocess(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() / "lite_bench_weights").string();
  // The directory must be written before the Inferencer is constructed from it; both steps stay
  // outside the timing.
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"width", 640}, {"height", 384}}, dir);
  Inferencer inf(dir);
  const cv::Mat img = frame();
  for (auto _ : state) benchmark::DoNotOptimize(inf.preprocessRKV2(img));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Preprocess)->Unit(benchmark::kMicrosecond);

void BM_PreprocessAnchorResize(benchmark::State& state) {
  const cv::Mat img = frame();
  // Keeping out across rounds lets cv::resize reuse its buffer, so only the first round allocates.
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(img, out, cv::Size(640, 384), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_PreprocessAnchorResize)->Unit(benchmark::kMicrosecond);

}  // namespace
