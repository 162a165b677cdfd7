// Depth to Z on 640 x 480 16-bit depth at one thread: the CPU path beside
// the same job in plain OpenCV calls with a precomputed factor image
// (convert to float, multiply, convert back). Both convert a copy of the
// source in place, in work images made once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "ov_common_inside.h"
#include "ov_image_process_depthz.h"

namespace {

cv::Mat Depth() {
  cv::Mat d(480, 640, CV_16UC1);
  cv::RNG rng(1);
  rng.fill(d, cv::RNG::UNIFORM, 500, 4000);
  return d;
}

cv::Mat Ratio() {
  cv::Mat r(480, 640, CV_32FC1);
  for (int y = 0; y < r.rows; ++y)
    for (int x = 0; x < r.cols; ++x) {
      const double u = (x - 319.5) / 500.0, v = (y - 239.5) / 500.0;
      r.at<float>(y, x) = static_cast<float>(1.0 / std::sqrt(u * u + v * v + 1.0));
    }
  return r;
}

void BM_DepthToZCpu(benchmark::State& st) {
  SetParallelThread(1);
  const cv::Mat src = Depth(), ratio = Ratio();
  cv::Mat work = src.clone();
  for (auto _ : st) {
    src.copyTo(work);  // the conversion runs in place
    qv::DepthToZCpu(work, ratio, static_cast<int>(st.range(0)), 0, 65535);
    benchmark::DoNotOptimize(work.data);
  }
}
// argument: the offset added (0 unless configured)
BENCHMARK(BM_DepthToZCpu)->Arg(0)->Arg(15)->Unit(benchmark::kMicrosecond);

void BM_Anchor_ConvertMultiplyConvert(benchmark::State& st) {
  cv::setNumThreads(1);
  const cv::Mat src = Depth(), ratio = Ratio();
  cv::Mat f(src.size(), CV_32FC1), work = src.clone();
  for (auto _ : st) {
    src.copyTo(work);
    work.convertTo(f, CV_32F);
    cv::multiply(f, ratio, f);
    f.convertTo(work, CV_16U);
    benchmark::DoNotOptimize(work.data);
  }
}
BENCHMARK(BM_Anchor_ConvertMultiplyConvert)->Unit(benchmark::kMicrosecond);

}  // namespace
