// Points of a 640 x 480 depth image beside their anchor: GetXYZ (ray table
// times depth, interleaved x, y, z) vs cv::multiply of the depth with the
// three ray planes.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <opencv2/core.hpp>
#include <vector>

#include "interface_gige.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  static bool& opened(DeviceGige& d) { return d.is_opened; }
};
}  // namespace ZTAPI

namespace {

using namespace ZTAPI;
constexpr int W = 640, H = 480;

std::vector<uint16_t> Depth() {
  std::vector<uint16_t> d(W * H);
  cv::Mat m(H, W, CV_16U, d.data());
  cv::randu(m, 500, 4000);
  return d;
}

// Ray table of K = [500, 500, 319.5, 239.5] without distortion.
std::vector<float> Rays() {
  std::vector<float> t(3 * W * H);
  for (int v = 0; v < H; ++v)
    for (int u = 0; u < W; ++u) {
      float* e = &t[3 * (v * W + u)];
      e[0] = (u - 319.5f) / 500, e[1] = (v - 239.5f) / 500, e[2] = 1;
    }
  return t;
}

void BM_GetXYZ(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  static std::vector<uint16_t> depth = Depth();
  InterfaceGige gige;
  int32_t type = 1005;
  gige.m_device.reset(new DeviceGige(type, 0));
  DeviceGigeTestAccess::opened(*gige.m_device) = true;
  gige.m_process_mv_up = 0;
  gige.m_image_process_info.tof_width = W;
  gige.m_image_process_info.tof_height = H;
  gige.m_rays = std::make_shared<std::vector<float>>(Rays());
  // A published frame of the depth image; nothing but the interface holds
  // it, so each request makes its points again.
  ZTAPI::Frame& f = *gige.workFrame();
  f.depth_out = std::copy(depth.begin(), depth.end(), f.depth.shape<uint16_t>(W, H)) - depth.size();
  f.placed = true;
  gige.publishWork(OV_SUCCESS);
  for (auto _ : state) {
    float* p = nullptr;
    int w, h, n;
    if (!gige.GetXYZ(p, w, h, n)) state.SkipWithError("GetXYZ failed");
    benchmark::DoNotOptimize(p);
  }
  DeviceGigeTestAccess::opened(*gige.m_device) = false;
}
BENCHMARK(BM_GetXYZ)->Unit(benchmark::kMillisecond);

void BM_GetXYZ_Anchor_CvMultiply(benchmark::State& state) {
  static std::vector<uint16_t> depth = Depth();
  static std::vector<float> rays = Rays();
  cv::Mat planes[3];
  cv::split(cv::Mat(H, W, CV_32FC3, rays.data()), planes);
  cv::Mat z, xyz[3], out(H, W, CV_32FC3);
  for (auto _ : state) {
    cv::Mat(H, W, CV_16U, depth.data()).convertTo(z, CV_32F);
    for (int i = 0; i < 3; ++i) cv::multiply(z, planes[i], xyz[i]);
    cv::merge(xyz, 3, out);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_GetXYZ_Anchor_CvMultiply)->Unit(benchmark::kMillisecond);

}  // namespace
