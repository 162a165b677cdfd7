// REMAP_CL on the OpenCL device (run with a GPU-presenting runtime on the
// library path) beside OpenCV's remap through cv::UMat, which runs OpenCL
// only where OpenCV's own runtime finds a device (its label says which).
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_common_inside.h"
#include "ov_image_process_impl.h"

namespace {

const cv::Mat kKc = (cv::Mat_<double>(3, 3) << 1000, 0, 640, 0, 1000, 360, 0, 0, 1);
const cv::Mat kDc = (cv::Mat_<double>(5, 1) << -0.1, 0.03, 0.0005, -0.0003, 0);

void RemapCl(benchmark::State& st, bool ours) {
  const cv::Size size(1280, 720);
  cv::Mat mx, my;
  if (ours) {
    SetEnableGpu(true);
    if (!GetGpuEnable()) {
      st.SkipWithError("no OpenCL GPU device");
      return;
    }
    // Built after the switch, as the handle's maps are: shared memory, no copies.
    cv::initUndistortRectifyMap(kKc, kDc, cv::Mat(), kKc, size, CV_32FC1, mx, my);
    cv::Mat src(size, CV_8UC3), dst;
    cv::randu(src, 0, 250);
    for (auto _ : st) {
      qv::ov_remap(src, dst, mx, my, 1);
      benchmark::DoNotOptimize(dst.data);
    }
  } else {
    cv::initUndistortRectifyMap(kKc, kDc, cv::Mat(), kKc, size, CV_32FC1, mx, my);
    cv::ocl::setUseOpenCL(true);
    cv::UMat src(size, CV_8UC3), dst, umx = mx.getUMat(cv::ACCESS_READ), umy = my.getUMat(cv::ACCESS_READ);
    cv::randu(src, 0, 250);
    st.SetLabel(cv::ocl::useOpenCL() ? "OpenCV OpenCL" : "no OpenCV OpenCL: CPU");
    for (auto _ : st) {
      cv::remap(src, dst, umx, umy, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
      cv::Mat host = dst.getMat(cv::ACCESS_READ);
      benchmark::DoNotOptimize(host.data);
    }
  }
}
BENCHMARK_CAPTURE(RemapCl, REMAP_CL_colour, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RemapCl, cv_UMat_remap_colour, false)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void RemapClDepth(benchmark::State& st) {
  SetEnableGpu(true);
  if (!GetGpuEnable()) {
    st.SkipWithError("no OpenCL GPU device");
    return;
  }
  const cv::Size size(640, 480);
  cv::Mat mx, my, src(size, CV_16UC1), dst;
  cv::initUndistortRectifyMap(kKc, kDc, cv::Mat(), kKc, size, CV_32FC1, mx, my);
  cv::randu(src, 0, 5000);
  for (auto _ : st) {
    qv::ov_remap(src, dst, mx, my, 0);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(RemapClDepth)->Unit(benchmark::kMillisecond);
}  // namespace
