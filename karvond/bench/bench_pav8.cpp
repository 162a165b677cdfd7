// The Pav8 pipeline on a 640 x 480 two-frequency 570 frame (two exposures),
// output mode 1 onto a 1280 x 1024 colour camera:
// - ParseRawDCS with the GPU off, beside the same job written with plain
//   OpenCV calls (cv::phase / cv::magnitude decode, whole-image unwrapping,
//   cv::remap undistortion, cv::projectPoints registration);
// - ProcessDataMain beside its stages called directly on the handle;
// - ParseRawDCS on PoCL last (the GPU switch holds for the process; run with
//   the GPU-presenting OpenCL shim first on the library path).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"
#include "ov_tof_process.h"

#include "bench_gpu.h"
#include "bench_tof_frame.h"
#include "tof_scene.h"

namespace {

using tofbench::kH;
using tofbench::kW;

constexpr int kRgbW = 1280, kRgbH = 1024;

// The tests' synthetic scene (plane, steps, a region beyond one period),
// four phases per frequency and exposure.
std::vector<uint16_t> Frame570() {
  tofscene::RawOptions o;
  o.freqs = {100, 80};
  o.hdr_count = 2;
  return tofscene::RawFrame(tofscene::MakeScene(kW, kH), o);
}
double k_tof[9] = {500, 0, 319.5, 0, 502, 241.5, 0, 0, 1};
double d_tof[5] = {-0.08, 0.02, 0.001, -0.001, 0.0};
double k_rgb[9] = {1000, 0, 641.5, 0, 1001, 509.5, 0, 0, 1};
double d_rgb[5] = {0.03, -0.01, 0.0005, 0.0, 0.002};
double rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
double trans[3] = {-25.0, 0.5, 1.5};

VariableParam Mode1() {
  VariableParam v{};
  v.enable_align_rgbtodepth = 1;
  v.enable_undistort = 1;
  v.exposure1 = 4;
  v.exposure2 = 1;
  v.max_depth = 65535;
  return v;
}

// The global handle set up once from a calibration file in a folder of its own.
bool SetUpOnce(bool gpu) {
  static bool done = false;
  if (done) return true;
  std::string dir = std::filesystem::temp_directory_path().string() + "/ov_bench_pav8";
  std::filesystem::create_directories(dir);
  SetConfigPath(dir);
  const std::string calib = dir + "/calib.json";
  nlohmann::json intrs = {
      {"Intr_TOF", std::vector<double>(k_tof, k_tof + 9)}, {"distCoeffs_TOF", std::vector<double>(d_tof, d_tof + 5)},
      {"Intr_RGB", std::vector<double>(k_rgb, k_rgb + 9)}, {"distCoeffs_RGB", std::vector<double>(d_rgb, d_rgb + 5)},
      {"RDtoRGB", std::vector<double>(rot, rot + 9)},      {"TDtoRGB", std::vector<double>(trans, trans + 3)}};
  std::ofstream(calib) << nlohmann::json{{"Intrs", intrs}}.dump();
  qv::G_QV_CL_CACHE_PATH = dir + "/clc/";
  Pav8AlgoParam p{kW, kH, kRgbW, kRgbH, 3, 0, 0, 0, 0, 0, 0, 100, 80, 0, 1, 4, 20, 3000, 0, 0, gpu ? 1 : 0};
  done = InitPav8Params(calib.c_str(), p) == 0;
  return done;
}

void BM_Pav8_ParseRawDCS_Mode1(benchmark::State& st) {
  if (!SetUpOnce(false)) {
    st.SkipWithError("InitPav8Params failed");
    return;
  }
  std::vector<uint16_t> raw = Frame570();
  const VariableParam v = Mode1();
  OvMat d, a;
  for (auto _ : st) {
    if (ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &d, &a, v) != 0) st.SkipWithError("frame failed");
    benchmark::DoNotOptimize(d.data);
  }
}
BENCHMARK(BM_Pav8_ParseRawDCS_Mode1)->Unit(benchmark::kMillisecond);

// The anchor: each (frequency, exposure) group decoded with whole-image
// operations; HDR by taking the dim exposure where the bright one clipped;
// unwrapping by trying every whole period of the first frequency against the
// second; Z by a per-pixel ray factor; undistortion by cv::remap; points moved
// into the colour camera and projected with cv::projectPoints, the nearest
// depth (and its amplitude) kept per colour pixel.
void BM_Anchor_Pav8_OpenCv(benchmark::State& st) {
  std::vector<uint16_t> raw = Frame570();
  const cv::Mat K(3, 3, CV_64F, k_tof), D(5, 1, CV_64F, d_tof), Kc(3, 3, CV_64F, k_rgb), Dc(5, 1, CV_64F, d_rgb);
  const cv::Mat R(3, 3, CV_64F, rot), T(3, 1, CV_64F, trans);
  std::vector<cv::Point2f> px, norm;
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) px.emplace_back(static_cast<float>(c), static_cast<float>(r));
  cv::undistortPoints(px, norm, K, D);
  cv::Mat ratio(kH, kW, CV_32FC1), rays_x(kH, kW, CV_32FC1), rays_y(kH, kW, CV_32FC1);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      const cv::Point2f n = norm[static_cast<size_t>(r) * kW + c];
      ratio.at<float>(r, c) = 1.0f / std::sqrt(n.x * n.x + n.y * n.y + 1.0f);
      rays_x.at<float>(r, c) = static_cast<float>((c - k_tof[2]) / k_tof[0]);
      rays_y.at<float>(r, c) = static_cast<float>((r - k_tof[5]) / k_tof[4]);
    }
  cv::Mat mx, my;
  cv::initUndistortRectifyMap(K, D, cv::Mat(), K, cv::Size(kW, kH), CV_32FC1, mx, my);
  cv::Mat rvec;
  cv::Rodrigues(R, rvec);
  const float period[2] = {1500.0f, 1875.0f};
  cv::Mat phase[2][2], mag[2][2];
  for (auto _ : st) {
    for (int g = 0; g < 4; ++g) {
      cv::Mat taps[4];
      for (int p = 0; p < 4; ++p) {
        cv::Mat t(kH, kW, CV_16SC1, raw.data() + (static_cast<size_t>(g) * 4 + p) * kW * kH), fold;
        cv::compare(t, 2048, fold, cv::CMP_GT);
        cv::subtract(t, cv::Scalar(4096), taps[p], fold);
        t.copyTo(taps[p], ~fold);
      }
      cv::Mat i16, q16, fi, fq;
      cv::subtract(taps[0], taps[2], i16);
      cv::subtract(taps[3], taps[1], q16);
      i16.convertTo(fi, CV_32F);
      q16.convertTo(fq, CV_32F);
      const int f = g % 2, e = g / 2;
      cv::magnitude(fi, fq, mag[f][e]);
      cv::phase(fi, fq, phase[f][e], true);
      phase[f][e] *= period[f] / 360.0f;
    }
    cv::Mat d1 = phase[0][0].clone(), d2 = phase[1][0].clone(), amp = mag[0][0].clone(), dim;
    cv::compare(mag[0][0], 2000.0f, dim, cv::CMP_GT);
    phase[0][1].copyTo(d1, dim);
    phase[1][1].copyTo(d2, dim);
    cv::Mat best(kH, kW, CV_32FC1, cv::Scalar(0)), best_err(kH, kW, CV_32FC1, cv::Scalar(1e9)), cand, err, wrapped,
        better;
    for (int k = 0; k < 5; ++k) {
      cand = d1 + k * period[0];
      wrapped = cand - d2;
      // distance of (cand - d2) to the nearest multiple of the second period
      cv::Mat q = wrapped / period[1], qi;
      q.convertTo(qi, CV_32S);
      qi.convertTo(qi, CV_32F);
      err = cv::abs(wrapped - qi * period[1]);
      cv::compare(err, best_err, better, cv::CMP_LT);
      cand.copyTo(best, better);
      err.copyTo(best_err, better);
    }
    cv::Mat z, zu, au, xs, ys, pts;
    cv::multiply(best, ratio, z);
    cv::remap(z, zu, mx, my, cv::INTER_NEAREST);
    cv::remap(amp, au, mx, my, cv::INTER_NEAREST);
    cv::multiply(zu, rays_x, xs);
    cv::multiply(zu, rays_y, ys);
    cv::merge(std::vector<cv::Mat>{xs, ys, zu}, pts);
    std::vector<cv::Point2f> proj;
    cv::projectPoints(pts.reshape(3, kW * kH), rvec, T, Kc, Dc, proj);
    cv::Mat reg(kRgbH, kRgbW, CV_16UC1, cv::Scalar(0)), reg_amp(kRgbH, kRgbW, CV_16UC1, cv::Scalar(0));
    const float* zp = zu.ptr<float>();
    const float* ap = au.ptr<float>();
    for (int i = 0; i < kW * kH; ++i) {
      const int u = cvRound(proj[i].x), w = cvRound(proj[i].y);
      if (zp[i] <= 0 || u < 0 || w < 0 || u >= kRgbW || w >= kRgbH) continue;
      uint16_t& cell = reg.at<uint16_t>(w, u);
      const uint16_t zi = cv::saturate_cast<uint16_t>(zp[i]);
      if (cell == 0 || zi < cell) {
        cell = zi;
        reg_amp.at<uint16_t>(w, u) = cv::saturate_cast<uint16_t>(ap[i]);
      }
    }
    benchmark::DoNotOptimize(reg.data);
    benchmark::DoNotOptimize(reg_amp.data);
  }
}
BENCHMARK(BM_Anchor_Pav8_OpenCv)->Unit(benchmark::kMillisecond);

// The unified images of one parse on the CPU handle; false when unusable.
bool ParsedOnce(benchmark::State& st, OvMat* ud, OvMat* ua) {
  static std::vector<uint16_t> raw = Frame570();
  if (!SetUpOnce(false) || ParseRawData(raw.data(), static_cast<int>(raw.size() * 2), 0x002, Mode1()) != 0 ||
      GetUnifiedData(ud, ua) != 0) {
    st.SkipWithError("set-up or parse failed");
    return false;
  }
  return true;
}

// ProcessDataMain on the unified images of one parse.
void BM_Pav8_ProcessDataMain(benchmark::State& st) {
  OvMat ud, ua, d, a;
  if (!ParsedOnce(st, &ud, &ua)) return;
  const VariableParam v = Mode1();
  for (auto _ : st) {
    if (ProcessDataMain(ud, ua, &d, &a, v) != 0) st.SkipWithError("frame failed");
    benchmark::DoNotOptimize(d.data);
  }
}
BENCHMARK(BM_Pav8_ProcessDataMain)->Unit(benchmark::kMillisecond);

// The anchor of the driver: the same stages called directly on the handle.
void BM_Anchor_Pav8_StagesDirect(benchmark::State& st) {
  OvMat ud, ua, d, a;
  if (!ParsedOnce(st, &ud, &ua)) return;
  void* h = nullptr;
  GetHandle(&h);
  for (auto _ : st) {
    SetSrcImage(h, ud, ua, OvMat{});
    int ret = ApplyHdrFusion(h, 0, 4.0f);
    ret |= ApplyFrequencyFusion(h);
    ret |= ApplyDepthToZ(h, 0, 0, 65535);
    ret |= ApplyRoiAndBinning(h, IMAGE_TOF);
    ret |= ApplyUndistort(h, IMAGE_TOF);
    SetEnableAmp(h, 1);
    ret |= ApplyRgbD(h);
    GetDstImage(h, &d, &a, nullptr);
    if (ret != 0) st.SkipWithError("stage failed");
    benchmark::DoNotOptimize(d.data);
  }
}
BENCHMARK(BM_Anchor_Pav8_StagesDirect)->Unit(benchmark::kMillisecond);

// PoCL: its own process (the GPU switch and the set-up are one-shot), e.g.
// --benchmark_filter=Gpu.
void BM_Pav8_ParseRawDCS_Mode1_Gpu(benchmark::State& st) {
  if (!SetUpOnce(true) || !GetGpuEnable()) {
    st.SkipWithError("no OpenCL GPU (run alone, with the GPU shim on LD_LIBRARY_PATH)");
    return;
  }
  std::vector<uint16_t> raw = Frame570();
  const VariableParam v = Mode1();
  OvMat d, a;
  ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &d, &a, v);  // builds the kernels
  for (auto _ : st) {
    if (ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &d, &a, v) != 0) st.SkipWithError("frame failed");
    benchmark::DoNotOptimize(d.data);
  }
}
BENCHMARK(BM_Pav8_ParseRawDCS_Mode1_Gpu)->Unit(benchmark::kMillisecond);

}  // namespace
