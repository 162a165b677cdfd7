// Multi-camera interference detection on a 640 x 480 frame beside the same
// job from OpenCV calls: per-block cv::sort percentiles and a cv::dilate
// peak search on the block grid. The all-GPU Pav8G frame (640 x 480 ToF,
// 1280 x 1024 UYVY) beside the same job through OpenCV's OpenCL path on
// cv::UMat on the same device. Run the GPU cases with the GPU-presenting
// OpenCL shim first on the library path:
//   LD_LIBRARY_PATH=build/gpu-shim build/bench/karvond_bench_pav8g
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_gpu.h"
#include "ov_algo_params.h"
#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_image_process_impl.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

namespace {

constexpr int kW = 640, kH = 480, kB = 20;

// A scene with texture, a few zero pixels and an amplitude peak.
void Scene(cv::Mat* depth, cv::Mat* amp) {
  cv::RNG rng(3);
  depth->create(kH, kW, CV_16UC1);
  amp->create(kH, kW, CV_16UC1);
  rng.fill(*depth, cv::RNG::UNIFORM, 800, 4000);
  rng.fill(*amp, cv::RNG::UNIFORM, 100, 900);
  for (int i = 0; i < kW * kH; i += 7) depth->at<uint16_t>(i / kW, i % kW) = 0;
  (*amp)(cv::Rect(300, 200, 20, 20)).setTo(3000);
}

void BM_DetectMultiCamera(benchmark::State& st) {
  void* h = nullptr;
  CreateHandle(&h);
  SetHandle(h);
  qv::pav8::k_multicamdetect_level = 1;
  qv::pav8::k_multicamdetect_reset_threshold = 20;
  qv::pav8::k_multicamdetect_ratio = 0.05f;
  qv::pav8::k_multicamdetect_offset = 50.0f;
  qv::pav8::k_multicamdetect_amp_ratio = 0.05f;
  qv::pav8::k_multicamdetect_amp_offset = 20.0f;
  cv::Mat depth, amp, work;
  Scene(&depth, &amp);
  for (auto _ : st) {
    st.PauseTiming();
    depth.copyTo(work);  // blocks may be cleared in place
    st.ResumeTiming();
    benchmark::DoNotOptimize(DetectMultiCamera(CvMat2OvMat(work, true), CvMat2OvMat(amp, true)));
  }
  ReleasePav8();
}
BENCHMARK(BM_DetectMultiCamera)->Unit(benchmark::kMillisecond);

// The anchor: percentiles from a sorted copy of each block, peaks where the
// grid equals its 3 x 3 dilation and stands out from its neighbours, jumps
// against the previous grid's 7 x 7 window.
void BM_Anchor_DetectMultiCamera(benchmark::State& st) {
  cv::Mat depth, amp, work;
  Scene(&depth, &amp);
  const int gr = kH / kB, gc = kW / kB;
  cv::Mat near_grid(gr, gc, CV_16UC1), amp_grid(gr, gc, CV_16UC1), prev(gr, gc, CV_16UC1, cv::Scalar(2000));
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  for (auto _ : st) {
    st.PauseTiming();
    depth.copyTo(work);
    st.ResumeTiming();
    for (int y = 0; y < gr; ++y)
      for (int x = 0; x < gc; ++x) {
        const cv::Rect block(x * kB, y * kB, kB, kB);
        cv::Mat d = work(block).clone().reshape(1, 1), a = amp(block).clone().reshape(1, 1), ds, as;
        cv::Mat nz;
        cv::findNonZero(d, nz);
        if (nz.empty()) {
          near_grid.at<uint16_t>(y, x) = 0;
        } else {
          cv::Mat vals(1, static_cast<int>(nz.total()), CV_16UC1);
          for (int i = 0; i < vals.cols; ++i) vals.at<uint16_t>(0, i) = d.at<uint16_t>(0, nz.at<cv::Point>(i).x);
          cv::sort(vals, ds, cv::SORT_EVERY_ROW | cv::SORT_ASCENDING);
          near_grid.at<uint16_t>(y, x) = ds.at<uint16_t>(0, static_cast<int>((ds.cols - 1) * 0.15));
        }
        cv::sort(a, as, cv::SORT_EVERY_ROW | cv::SORT_ASCENDING);
        amp_grid.at<uint16_t>(y, x) = as.at<uint16_t>(0, static_cast<int>((as.cols - 1) * 0.95));
      }
    // Peaks: the maximum of the 3 x 3 window, above the second largest by t.
    cv::Mat dil, is_max, ag32, second;
    cv::dilate(amp_grid, dil, kernel);
    cv::compare(amp_grid, dil, is_max, cv::CMP_EQ);
    amp_grid.convertTo(ag32, CV_32F);
    cv::Mat masked = ag32.clone();
    std::vector<cv::Point> peaks;
    for (int y = 0; y < gr; ++y)
      for (int x = 0; x < gc; ++x) {
        if (!is_max.at<uint8_t>(y, x)) continue;
        const cv::Rect win = cv::Rect(x - 1, y - 1, 3, 3) & cv::Rect(0, 0, gc, gr);
        cv::Mat w = ag32(win).clone();
        w.at<float>(y - win.y, x - win.x) = -1.0f;
        double second_max = 0;
        cv::minMaxLoc(w, nullptr, &second_max);
        const float a = ag32.at<float>(y, x);
        if (static_cast<int>(a * 0.05f + 20.0f) < a - second_max) peaks.emplace_back(x, y);
      }
    // Jumps against the previous grid's 7 x 7 window (min distance by erosion
    // of |prev - v| per cell is the same loop; done plainly).
    int count = 0;
    for (int y = 0; y < gr; ++y)
      for (int x = 0; x < gc; ++x) {
        const int v = near_grid.at<uint16_t>(y, x);
        if (v == 0) continue;
        const cv::Rect win = cv::Rect(x - 3, y - 3, 7, 7) & cv::Rect(0, 0, gc, gr);
        cv::Mat diff;
        cv::absdiff(prev(win), cv::Scalar(v), diff);
        double dist = 0;
        cv::minMaxLoc(diff, &dist);
        if (dist > v * 0.05 + 50)
          for (const cv::Point& p : peaks) count += std::abs(p.x - x) <= 3 && std::abs(p.y - y) <= 3;
      }
    near_grid.copyTo(prev);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_Anchor_DetectMultiCamera)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The Pav8G frame.

constexpr int kTofW = 640, kTofH = 480, kRgbW = 1280, kRgbH = 1024, kF1 = 96, kF2 = 60;

std::string FreqKey(int mhz) { return std::to_string(3LL * mhz * 1000000); }

// Identity wiggling tables, pinhole depth camera, distorted colour camera.
void WriteCalib(const char* path) {
  nlohmann::json high;
  for (int f : {kF1, kF2}) {
    const double R = 1.5e5 / f;
    std::vector<int> lut(static_cast<size_t>(std::ceil(R)));
    for (size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<int>(i);
    high[FreqKey(f)] = {{"lut", lut}, {"real_T", R}, {"freq", f}};
  }
  const nlohmann::json calib = {
      {"Intrs",
       {{"Intr_TOF", {500, 0, 319.5, 0, 500, 239.5, 0, 0, 1}},
        {"distCoeffs_TOF", {0, 0, 0, 0, 0}},
        {"Intr_RGB", {1000, 0, 639.5, 0, 1000, 511.5, 0, 0, 1}},
        {"distCoeffs_RGB", {-0.12, 0.03, 0, 0, 0}},
        {"RDtoRGB", {0.9998476951563913, 0, 0.01745240643728351, 0, 1, 0, -0.01745240643728351, 0, 0.9998476951563913}},
        {"TDtoRGB", {-25.0, 0.5, 1.5}}}},
      {"high_interg", high},
      {"tempcalib_param", {{"type", 4}, {"t0", 40}, {"params", {2.5}}}}};
  std::ofstream(path) << calib.dump();
}

// A tilted plane between about 1.2 and 2.1 m as phase codes of both
// frequencies (channel 1 noise), and a textured UYVY frame.
void Frames(cv::Mat* tof, cv::Mat* rgb) {
  tof->create(2 * kTofH, kTofW, CV_16UC2);
  cv::RNG rng(5);
  for (int r = 0; r < kTofH; ++r)
    for (int c = 0; c < kTofW; ++c) {
      const double x = (c - 319.5) / 500, y = (r - 239.5) / 500, z = 1400 / (1 - 0.15 * x - 0.1 * y);
      const double d = z * std::sqrt(x * x + y * y + 1);
      const double R1 = 1.5e5 / kF1, R2 = 1.5e5 / kF2;
      tof->at<cv::Vec2w>(r, c) =
          cv::Vec2w(static_cast<uint16_t>(std::fmod(d, R1) * 16384 / R1), static_cast<uint16_t>(rng.uniform(0, 4096)));
      tof->at<cv::Vec2w>(r + kTofH, c) =
          cv::Vec2w(static_cast<uint16_t>(std::fmod(d, R2) * 16384 / R2), static_cast<uint16_t>(rng.uniform(0, 4096)));
    }
  rgb->create(kRgbH, kRgbW, CV_8UC2);
  rng.fill(*rgb, cv::RNG::UNIFORM, 0, 256);
}

VariableParam Pav8gFrame() {
  VariableParam v{};
  v.enable_wiggling = 1;
  v.temperature = 45.0f;
  v.max_depth = 65535;
  return v;
}

void BM_ProcessImagePav8G(benchmark::State& st) {
  NEED_GPU
  std::string here = ".";
  SetConfigPath(here);
  WriteCalib("pav8g_bench_calib.json");
  Pav8AlgoParam p{kTofW, kTofH, kRgbW, kRgbH, 1, 0, 0, 0, 0, 0, 0, kF1, kF2, 0, 1, 4, 20, 3000, 0, 0, 1};
  if (InitPav8Params("pav8g_bench_calib.json", p) != 0) {
    st.SkipWithError("InitPav8Params failed");
    return;
  }
  void* h = nullptr;
  GetHandle(&h);
  cv::Mat tof, rgb;
  Frames(&tof, &rgb);
  const VariableParam v = Pav8gFrame();
  auto body = [&] {
    const int r = ProcessImagePav8G(h, CvMat2OvMat(tof, true), CvMat2OvMat(rgb, true), v);
    OvMat d, c;
    GetDstImage(h, &d, nullptr, &c);
    benchmark::DoNotOptimize(static_cast<uint16_t*>(d.data)[kRgbW * kRgbH / 2]);
    return r;
  };
  if (body() != 0) {  // set-up outside the timing
    st.SkipWithError("ProcessImagePav8G failed");
    return;
  }
  for (auto _ : st) body();
  ReleasePav8();
}
BENCHMARK(BM_ProcessImagePav8G)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same frame with OpenCV's OpenCL path on cv::UMat (same
// device): per frequency phase to distance and the wiggling table (a
// nearest-neighbour cv::remap of the table by the distance), unwrapping,
// distance to Z, 3 x 3 median, flying pixels from cv::erode / cv::dilate,
// projection with cv::projectPoints on the host, the 3 x 3 minimum hole fill
// by cv::erode and the colour by cv::remap.
void BM_Anchor_Pav8gUMat(benchmark::State& st) {
  NEED_GPU
  cv::ocl::setUseOpenCL(true);
  if (!cv::ocl::useOpenCL()) {
    st.SkipWithError("OpenCV has no OpenCL device (OPENCV_OPENCL_RUNTIME, OPENCV_OPENCL_DEVICE)");
    return;
  }
  cv::Mat tof, rgb;
  Frames(&tof, &rgb);
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 1000, 0, 639.5, 0, 1000, 511.5, 0, 0, 1);
  const cv::Mat D = (cv::Mat_<double>(1, 5) << -0.12, 0.03, 0, 0, 0);
  const cv::Mat R = (cv::Mat_<double>(3, 3) << 0.9998476951563913, 0, 0.01745240643728351, 0, 1, 0,
                     -0.01745240643728351, 0, 0.9998476951563913);
  const cv::Mat t = (cv::Mat_<double>(3, 1) << -25.0, 0.5, 1.5);
  cv::Mat rvec;
  cv::Rodrigues(R, rvec);
  cv::Mat map_x, map_y;
  cv::initUndistortRectifyMap(K, D, cv::Mat(), K, cv::Size(kRgbW, kRgbH), CV_32FC1, map_x, map_y);
  // Per-pixel distance-to-Z factor and rays of the depth camera.
  cv::Mat ratio(kTofH, kTofW, CV_32F);
  std::vector<cv::Point3f> rays(static_cast<size_t>(kTofW) * kTofH);
  for (int r = 0; r < kTofH; ++r)
    for (int c = 0; c < kTofW; ++c) {
      const float x = (c - 319.5f) / 500, y = (r - 239.5f) / 500;
      ratio.at<float>(r, c) = 1 / std::sqrt(x * x + y * y + 1);
      rays[r * kTofW + c] = cv::Point3f(x, y, 1);
    }
  // The wiggling tables as one-row float images.
  const double R1 = 1.5e5 / kF1, R2 = 1.5e5 / kF2;
  auto table = [](double period) {
    cv::Mat lut(1, static_cast<int>(std::ceil(period)), CV_32F);
    for (int i = 0; i < lut.cols; ++i) lut.at<float>(0, i) = static_cast<float>(i);
    return lut.getUMat(cv::ACCESS_READ).clone();
  };
  cv::UMat lut1 = table(R1), lut2 = table(R2), zero_rows = cv::UMat::zeros(kTofH, kTofW, CV_32F);
  cv::UMat u_ratio = ratio.getUMat(cv::ACCESS_READ).clone(), u_mx = map_x.getUMat(cv::ACCESS_READ).clone(),
           u_my = map_y.getUMat(cv::ACCESS_READ).clone();
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  const float temp_delta = 12.5f;
  std::vector<cv::Point3f> pts;
  std::vector<cv::Point2f> uv;
  cv::Mat sparse(kRgbH, kRgbW, CV_16UC1);
  auto distance = [&](const cv::UMat& frame, int part, double period, const cv::UMat& lut, cv::UMat* d) {
    cv::UMat code, pos;
    cv::extractChannel(frame.rowRange(part * kTofH, (part + 1) * kTofH), code, 0);
    code.convertTo(pos, CV_32F, period / 16384);
    cv::remap(lut, *d, pos, zero_rows, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
  };
  auto body = [&] {
    cv::UMat u_tof, u_rgb, u_rgb_out, d1, d2, nf, k, v, z, z16, med, zeros, far, mn, mx, spread, limit, keep, u_sparse,
        filled;
    tof.copyTo(u_tof);
    rgb.copyTo(u_rgb);
    cv::remap(u_rgb, u_rgb_out, u_mx, u_my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(128, 0));
    distance(u_tof, 0, R1, lut1, &d1);
    distance(u_tof, 1, R2, lut2, &d2);
    cv::subtract(d2, d1, nf);
    nf.convertTo(k, CV_32S, 1.0 / R1);  // rounded to the nearest period
    k.convertTo(v, CV_32F, R1, temp_delta);
    cv::add(v, d1, v);
    cv::multiply(v, u_ratio, z);
    z.convertTo(z16, CV_16U);
    cv::medianBlur(z16, med, 3);
    // Flying pixels: spread of the 3 x 3 window (empty pixels out of the minimum).
    cv::compare(med, 0, zeros, cv::CMP_EQ);
    med.copyTo(far);
    far.setTo(65535, zeros);
    cv::erode(far, mn, kernel);
    cv::dilate(med, mx, kernel);
    cv::subtract(mx, mn, spread, cv::noArray(), CV_32F);
    med.convertTo(limit, CV_32F, 0.05, 10.0);
    cv::compare(spread, limit, keep, cv::CMP_LT);
    cv::bitwise_not(keep, keep);
    med.setTo(0, keep);
    // Projection on the host.
    const cv::Mat zh = med.getMat(cv::ACCESS_READ);
    pts.resize(rays.size());
    const uint16_t* zp = zh.ptr<uint16_t>();
    for (size_t i = 0; i < rays.size(); ++i) pts[i] = rays[i] * static_cast<float>(zp[i]);
    cv::projectPoints(pts, rvec, t, K, cv::noArray(), uv);
    sparse.setTo(0);
    for (size_t i = 0; i < pts.size(); ++i) {
      const int x = static_cast<int>(uv[i].x), y = static_cast<int>(uv[i].y);
      if (zp[i] != 0 && x > 0 && y > 0 && x < kRgbW && y < kRgbH)
        sparse.at<uint16_t>(y, x) = static_cast<uint16_t>(pts[i].z);
    }
    // Hole fill: 3 x 3 minimum of the filled neighbours.
    sparse.copyTo(u_sparse);
    cv::compare(u_sparse, 0, zeros, cv::CMP_EQ);
    u_sparse.setTo(65535, zeros);
    cv::erode(u_sparse, filled, kernel);
    cv::compare(filled, 65535, zeros, cv::CMP_EQ);
    filled.setTo(0, zeros);
    const cv::Mat a = filled.getMat(cv::ACCESS_READ), b = u_rgb_out.getMat(cv::ACCESS_READ);
    benchmark::DoNotOptimize(a.at<uint16_t>(kRgbH / 2, kRgbW / 2) + b.at<uint8_t>(kRgbH / 2, kRgbW / 2));
  };
  body();  // programs built outside the timing
  for (auto _ : st) body();
}
BENCHMARK(BM_Anchor_Pav8gUMat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
