// The OpenCL paths of the depth filters, colour conversion and the JPEG
// decoder beside OpenCV's UMat and CPU anchors. OpenCV's UMat runs OpenCL
// only where its own runtime finds a device; the UMat anchors say in their
// label which way they ran (on this build machine: the CPU). Run with the
// GPU-presenting OpenCL shim first on the library path:
//   LD_LIBRARY_PATH=build/gpu-shim build/bench/karvond_bench_filter_gpu
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <opencv2/core/ocl.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench_gpu.h"
#include "ov_algo_params.h"
#include "ov_common_inside.h"
#include "ov_image_filter.h"
#include "ov_image_process_color.h"

namespace {

// The generator is seeded with 1 on each call, so every case using this image gets the same
// pixels. About one pixel in 13 is 0. The rest step up by 600 between columns 319 and 320 and rise
// by 1 per row, with noise of -15 to 15: row 100 holds 1085 to 1115 on the left. The largest
// possible value, 1600 + 479 + 15 = 2094, fits 16 bits.
cv::Mat Depth() {
  cv::Mat d(480, 640, CV_16UC1);
  cv::RNG rng(1);
  for (int y = 0; y < d.rows; ++y)
    for (int x = 0; x < d.cols; ++x)
      d.at<uint16_t>(y, x) =
          static_cast<uint16_t>(rng.uniform(0, 13) == 0 ? 0 : (x < 320 ? 1000 : 1600) + y + rng.uniform(-15, 16));
  return d;
}

OvMat Rec(cv::Mat& m) { return CvMat2OvMat(m, true); }

void BM_MedianCl(benchmark::State& st) {
  // Leaves the benchmark when no GPU is on. It has to stand before the matrices, since only those
  // made after the switch live in shared memory.
  NEED_GPU
  cv::Mat src = Depth(), dst(src.size(), CV_16UC1);
  auto body = [&] {
    OvMat in = Rec(src), out = Rec(dst);
    ApplyMedianFilter(&in, &out, static_cast<int>(st.range(0)));
  };
  body();  // builds the program outside the timing
  for (auto _ : st) body();
}
BENCHMARK(BM_MedianCl)->Arg(1)->Arg(2);

void BM_Anchor_MedianBlurUMat(benchmark::State& st) {
  cv::UMat src = Depth().getUMat(cv::ACCESS_READ), dst;
  cv::medianBlur(src, dst, 2 * static_cast<int>(st.range(0)) + 1);
  st.SetLabel(cv::ocl::useOpenCL() ? "OpenCV OpenCL" : "no OpenCV OpenCL: CPU");
  for (auto _ : st) {
    cv::medianBlur(src, dst, 2 * static_cast<int>(st.range(0)) + 1);
    // Mapping the result to the host makes the loop wait for it. With OpenCL in use, medianBlur
    // may only have queued the work, and the time would then cover little more than the queueing.
    dst.getMat(cv::ACCESS_READ);
  }
}
BENCHMARK(BM_Anchor_MedianBlurUMat)->Arg(1)->Arg(2);

void BM_FlyPixelCl(benchmark::State& st) {
  NEED_GPU
  cv::Mat src = Depth(), dst(src.size(), CV_16UC1);
  auto body = [&] {
    OvMat in = Rec(src), out = Rec(dst);
    // The same settings as Arg(1) of BM_FlyPixel in the CPU benchmark, so the two times can be
    // compared.
    ApplyRmflypixelFilter(&in, &out, 1, 0.04f, 20);
  };
  body();
  for (auto _ : st) body();
}
BENCHMARK(BM_FlyPixelCl);

void BM_BilateralCl(benchmark::State& st) {
  NEED_GPU
  cv::Mat src = Depth(), amp(src.size(), CV_16UC1, cv::Scalar(300)), dst(src.size(), CV_16UC1);
  auto body = [&] {
    OvMat out = Rec(dst);
    // Matches the CPU benchmark's argument 500, which is in tenths: 500 / 10 = 50.
    ApplyBilateralFilter(Rec(amp), Rec(src), &out, 50, 50);
  };
  body();
  for (auto _ : st) body();
}
BENCHMARK(BM_BilateralCl);

void BM_FilterChainGpu(benchmark::State& st) {
  NEED_GPU
  qv::ALGO_PARAMS h;
  cv::Mat src = Depth();
  h.cur_ampt = cv::Mat(src.size(), CV_16UC1, cv::Scalar(300));
  const char* json = R"({"filter_mode": 3, "filter_func": [
      {"func_name": "median", "is_enable": true, "func_param": {"r": 1}},
      {"func_name": "rmFlyPix", "is_enable": true, "func_param": {"r": 1, "k1": 0.05, "k0": 30}},
      {"func_name": "floodfill", "is_enable": true, "func_param": {"threshold": 20, "distance_k": 0.02, "distance_b": 10}},
      {"func_name": "kalman", "is_enable": true, "func_param": {"rest_diff": 0.01}}]})";
  auto body = [&] {
    // Assigning a cv::Mat shares src's pixels and copies none. h outlives the passes, so cur_depth
    // is set again before each one, whatever matrix the previous pass left there.
    h.cur_depth = src;
    ApplyFilter(&h, json, false);
  };
  body();
  for (auto _ : st) body();
}
BENCHMARK(BM_FilterChainGpu);

void BM_ConvertColorUyvyCl(benchmark::State& st) {
  NEED_GPU
  qv::ALGO_PARAMS h;
  cv::Mat src(480, 640, CV_8UC2);
  cv::RNG(2).fill(src, cv::RNG::UNIFORM, 16, 236);
  auto body = [&] {
    h.cur_rgb = src;
    ApplyConvertColor(&h, cv::COLOR_YUV2BGR_UYVY);
  };
  body();
  for (auto _ : st) body();
}
BENCHMARK(BM_ConvertColorUyvyCl);

void BM_JpegToImage2Cl(benchmark::State& st) {
  NEED_GPU
  cv::Mat pic(1080, 1920, CV_8UC3);
  cv::RNG(3).fill(pic, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(pic, pic, cv::Size(9, 9), 3);
  // 4:4:4, the sampling the kernels decode.
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // Pitch 0 means packed rows of 1920 * 3 = 5760 bytes, which holds for a matrix allocated whole.
  // buf goes in null, so TurboJPEG allocates it; the bytes are copied into s before tjFree
  // releases it.
  tjCompress2(tj, pic.data, 1920, 0, 1080, TJPF_BGR, &buf, &len, TJSAMP_444, 90, 0);
  std::vector<uchar> s(buf, buf + len);
  tjFree(buf);
  tjDestroy(tj);
  cv::Mat dst(1080, 1920, CV_8UC3);
  void* handle = nullptr;
  auto body = [&] {
    OvMat out = Rec(dst);
    JpegToImage2(&handle, reinterpret_cast<char*>(s.data()), static_cast<int>(s.size()), &out);
  };
  body();
  for (auto _ : st) body();
  // The cast is needed because deleting through void* would not run the destructor. A handle that
  // is still null makes this a no-op.
  delete static_cast<qv::ALGO_PARAMS*>(handle);
}
BENCHMARK(BM_JpegToImage2Cl);

}  // namespace
