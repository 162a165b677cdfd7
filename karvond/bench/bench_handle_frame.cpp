// One 640 x 480 frame through the handle: SetSrcImage, ApplyDepthToZ, ROI,
// undistortion, ApplyRgbD and GetPointCloud; on the CPU with one and with N
// threads, then on the GPU path, beside the same job written with plain
// OpenCV calls. The GPU switch is one-shot per process, so the GPU case runs
// last (put the GPU-presenting OpenCL shim first on the library path).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_common_inside.h"
#include "ov_image_process.h"

namespace {

constexpr int kW = 640, kH = 480;
double k_tof[9] = {500, 0, 319.5, 0, 500, 239.5, 0, 0, 1};
double d_tof[5] = {-0.12, 0.03, 0.001, -0.002, 0.0};
double k_rgb[9] = {520, 0, 320, 0, 520, 240, 0, 0, 1};
double d_rgb[5] = {0.05, -0.01, 0, 0, 0};
double rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
double trans[3] = {40, 0, 0};

cv::Mat Depth() {
  cv::Mat d(kH, kW, CV_16UC1);
  cv::RNG rng(1);
  rng.fill(d, cv::RNG::UNIFORM, 500, 4000);
  return d;
}

void* MakeHandle() {
  void* h = nullptr;
  InitIntriAndExtri(&h, k_tof, d_tof, k_rgb, d_rgb, rot, trans, kW, kH, kW, kH);
  InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 1.0f, 0, 0, 0, 0);
  InitRoiAndBinning(&h, IMAGE_RGB, 0.0f, 1.0f, 0, 0, 0, 0);
  return h;
}

void RunHandle(benchmark::State& state) {
  void* h = MakeHandle();
  const cv::Mat depth = Depth();
  cv::Mat frame = depth.clone();
  auto one = [&]() -> int {
    OvMat d = CvMat2OvMat(frame, true);
    OvMat cloud;
    SetSrcImage(h, d, OvMat(), OvMat());
    ApplyDepthToZ(h, 0, 0, 65535);
    ApplyRoiAndBinning(h, IMAGE_TOF);
    ApplyUndistort(h, IMAGE_TOF);
    ApplyRgbD(h);
    const int ret = GetPointCloud(h, &cloud, -1);
    benchmark::DoNotOptimize(cloud.data);
    return ret;
  };
  one();  // warm-up: builds the kernels and work images
  for (auto _ : state) {
    state.PauseTiming();
    depth.copyTo(frame);  // the CPU path converts in place
    state.ResumeTiming();
    if (one() != 0) state.SkipWithError("GetPointCloud failed");
  }
  ReleaseHandle(&h);
}

void BM_Handle_Cpu_1Thread(benchmark::State& state) {
  SetParallelThread(1);
  RunHandle(state);
}
BENCHMARK(BM_Handle_Cpu_1Thread)->Unit(benchmark::kMillisecond);

void BM_Handle_Cpu_NThreads(benchmark::State& state) {
  SetParallelThread(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  RunHandle(state);
  SetParallelThread(1);
}
BENCHMARK(BM_Handle_Cpu_NThreads)->Unit(benchmark::kMillisecond);

// The anchor: Z by a per-pixel factor, undistortion by remap, points from
// rays, moved into the colour camera and projected with projectPoints, the
// nearest depth kept per colour pixel, then the cloud on the colour grid.
void BM_OpenCV_SameJob(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const cv::Mat K(3, 3, CV_64F, k_tof), D(5, 1, CV_64F, d_tof), Kc(3, 3, CV_64F, k_rgb), Dc(5, 1, CV_64F, d_rgb);
  const cv::Mat R(3, 3, CV_64F, rot), T(3, 1, CV_64F, trans);
  std::vector<cv::Point2f> px;
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) px.emplace_back(static_cast<float>(c), static_cast<float>(r));
  std::vector<cv::Point2f> norm;
  cv::undistortPoints(px, norm, K, D);
  cv::Mat ratio(kH, kW, CV_32FC1);
  for (size_t i = 0; i < norm.size(); ++i)
    ratio.at<float>(static_cast<int>(i) / kW, static_cast<int>(i) % kW) =
        1.0f / std::sqrt(norm[i].x * norm[i].x + norm[i].y * norm[i].y + 1.0f);
  cv::Mat mx, my;
  cv::initUndistortRectifyMap(K, D, cv::Mat(), K, cv::Size(kW, kH), CV_32FC1, mx, my);
  cv::Mat rays_x(kH, kW, CV_32FC1), rays_y(kH, kW, CV_32FC1);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      rays_x.at<float>(r, c) = static_cast<float>((c - k_tof[2]) / k_tof[0]);
      rays_y.at<float>(r, c) = static_cast<float>((r - k_tof[5]) / k_tof[4]);
    }
  const cv::Mat depth = Depth();
  for (auto _ : state) {
    cv::Mat df, z, zu, xs, ys;
    depth.convertTo(df, CV_32F);
    cv::multiply(df, ratio, z);
    cv::remap(z, zu, mx, my, cv::INTER_NEAREST);
    cv::multiply(zu, rays_x, xs);
    cv::multiply(zu, rays_y, ys);
    cv::Mat pts;
    cv::merge(std::vector<cv::Mat>{xs, ys, zu}, pts);
    std::vector<cv::Point2f> proj;
    cv::Mat rvec;
    cv::Rodrigues(R, rvec);
    cv::projectPoints(pts.reshape(3, kW * kH), rvec, T, Kc, Dc, proj);
    cv::Mat reg(kH, kW, CV_32FC1, cv::Scalar(0));
    const float* zp = zu.ptr<float>();
    for (int i = 0; i < kW * kH; ++i) {
      const int u = cvRound(proj[i].x), v = cvRound(proj[i].y);
      if (zp[i] <= 0 || u < 0 || v < 0 || u >= kW || v >= kH) continue;
      float& cell = reg.at<float>(v, u);
      if (cell == 0 || zp[i] < cell) cell = zp[i];
    }
    cv::Mat cx, cy, cloud;
    cv::multiply(reg, rays_x, cx);
    cv::multiply(reg, rays_y, cy);
    cv::merge(std::vector<cv::Mat>{cx, cy, reg}, cloud);
    benchmark::DoNotOptimize(cloud.data);
  }
}
BENCHMARK(BM_OpenCV_SameJob)->Unit(benchmark::kMillisecond);

void BM_Handle_Gpu(benchmark::State& state) {
  qv::G_QV_CL_CACHE_PATH = std::filesystem::temp_directory_path().string() + "/ov_bench_clc/";
  SetEnableGpu(true);
  if (!GetGpuEnable()) {
    state.SkipWithError("no OpenCL GPU device");
    for (auto _ : state) {}
    return;
  }
  SetParallelThread(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  RunHandle(state);
}
BENCHMARK(BM_Handle_Gpu)->Unit(benchmark::kMillisecond);

}  // namespace
