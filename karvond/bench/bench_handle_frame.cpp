// One 640 x 480 16-bit depth frame through the handle, at one and at four
// threads: Z (ApplyDepthToZ), median 3 x 3, flying-pixel removal (r = 1),
// hole fill (r = 2), ROI/binning and undistortion, point cloud. The anchor
// runs the same stages written with plain OpenCV calls, every work image
// made once outside the loop. Each stage is also timed alone inside the same
// frame (manual time), through the handle and through the anchor, so a gap
// between the two frames can be put on its stages. A labelled case adds the
// depth-on-colour registration (no anchor), and the GPU path runs last: the
// GPU switch is one-shot per process (put the GPU-presenting OpenCL shim
// first on the library path).
//
// Benchmark argument: the thread count (SetParallelThread for the handle,
// cv::setNumThreads for the anchor); per-stage cases also take the stage.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_common_inside.h"
#include "ov_image_filter.h"
#include "ov_image_process.h"

namespace {

constexpr int kW = 640, kH = 480;
double k_tof[9] = {500, 0, 319.5, 0, 500, 239.5, 0, 0, 1};
double d_tof[5] = {-0.12, 0.03, 0.001, -0.002, 0.0};
double k_rgb[9] = {520, 0, 320, 0, 520, 240, 0, 0, 1};
double d_rgb[5] = {0.05, -0.01, 0, 0, 0};
double rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
double trans[3] = {40, 0, 0};

// Filter settings of the frame (the settings of the "noise 1" preset and a
// middle hole-fill radius).
constexpr int kMedianR = 1, kFlyR = 1, kFillR = 2;
constexpr float kFlyK1 = 0.05f, kFlyK0 = 30.0f;

enum Stage { kZ, kMedian, kFlyPixel, kFill, kUndistort, kCloud, kStages };
const char* const kStageNames[kStages] = {"Z", "Median", "FlyPixel", "FillHole", "RoiUndistort", "PointCloud"};

// A depth scene: a floor rising towards the top, a back wall, a box in front
// with a tilted face, sensor noise, flying pixels along the box's edges
// (values between the box and what is behind it), small holes (1-4 pixels
// wide, which the fill closes) and a few larger dark patches (which stay).
cv::Mat SceneDepth() {
  cv::Mat d(kH, kW, CV_16UC1);
  cv::RNG rng(7);
  const cv::Rect box(210, 140, 200, 190);
  for (int y = 0; y < kH; ++y) {
    uint16_t* row = d.ptr<uint16_t>(y);
    for (int x = 0; x < kW; ++x) {
      double z = y > 200 ? 2600.0 - 3.0 * (y - 200) : 2600.0;  // floor, then back wall
      if (box.contains(cv::Point(x, y))) z = 900.0 + 0.8 * (x - box.x) + 0.3 * (y - box.y);
      row[x] = static_cast<uint16_t>(z + rng.uniform(-6, 7));
    }
  }
  // Flying pixels: one or two pixels on each side of the box's outline take
  // a blend of the two surfaces.
  for (int y = box.y - 2; y < box.y + box.height + 2; ++y)
    for (int x = box.x - 2; x < box.x + box.width + 2; ++x) {
      const bool edge = x < box.x + 2 || x >= box.x + box.width - 2 || y < box.y + 2 || y >= box.y + box.height - 2;
      if (!edge || rng.uniform(0, 3) == 0) continue;
      const uint16_t near_v = 900, far_v = d.at<uint16_t>(y, x) > 1200 ? d.at<uint16_t>(y, x) : 2400;
      const double a = rng.uniform(0.2, 0.8);
      d.at<uint16_t>(y, x) = static_cast<uint16_t>(near_v * a + far_v * (1 - a));
    }
  // Holes the closing fills, and dark patches it leaves open.
  for (int i = 0; i < 400; ++i) {
    const int w = rng.uniform(1, 5), h = rng.uniform(1, 5);
    d(cv::Rect(rng.uniform(4, kW - 9), rng.uniform(4, kH - 9), w, h)).setTo(0);
  }
  for (int i = 0; i < 6; ++i) d(cv::Rect(rng.uniform(10, kW - 40), rng.uniform(10, kH - 40), 24, 18)).setTo(0);
  return d;
}

void* MakeHandle() {
  void* h = nullptr;
  InitIntriAndExtri(&h, k_tof, d_tof, k_rgb, d_rgb, rot, trans, kW, kH, kW, kH);
  InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 1.0f, 0, 0, 0, 0);
  InitRoiAndBinning(&h, IMAGE_RGB, 0.0f, 1.0f, 0, 0, 0, 0);
  return h;
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The handle's frame; t receives the seconds of each stage.
struct HandleFrame {
  void* h = MakeHandle();
  const cv::Mat depth = SceneDepth();
  cv::Mat frame = depth.clone();
  bool rgbd = false;
  ~HandleFrame() { ReleaseHandle(&h); }

  int Run(std::array<double, kStages>& t) {
    depth.copyTo(frame);  // the CPU path converts the caller's frame in place
    OvMat cloud;
    const Clock::time_point t0 = Clock::now();
    int ret = SetSrcImage(h, CvMat2OvMat(frame, true), OvMat(), OvMat());
    if (ret == 0) ret = ApplyDepthToZ(h, 0, 0, 65535);
    const Clock::time_point t1 = Clock::now();
    if (ret == 0) ret = ApplyMedianFilter2(h, kMedianR);
    const Clock::time_point t2 = Clock::now();
    if (ret == 0) ret = ApplyRmflypixelFilter2(h, kFlyR, kFlyK1, kFlyK0);
    const Clock::time_point t3 = Clock::now();
    if (ret == 0) ret = ApplyFillFilter2(h, kFillR);
    const Clock::time_point t4 = Clock::now();
    if (ret == 0) ret = ApplyRoiAndBinning(h, IMAGE_TOF);
    if (ret == 0) ret = ApplyUndistort(h, IMAGE_TOF);
    if (ret == 0 && rgbd) ret = ApplyRgbD(h);
    const Clock::time_point t5 = Clock::now();
    if (ret == 0) ret = GetPointCloud(h, &cloud, -1);
    const Clock::time_point t6 = Clock::now();
    benchmark::DoNotOptimize(cloud.data);
    t = {Seconds(t0, t1), Seconds(t1, t2), Seconds(t2, t3), Seconds(t3, t4), Seconds(t4, t5), Seconds(t5, t6)};
    return ret;
  }
};

// The anchor: the same stages in plain OpenCV calls over work images made
// once. Z: the factor image 1 / |ray|; median: cv::medianBlur; flying pixel:
// erode of the depth with zeros as 65535, dilate of the depth with values of
// 32767 or more as 0, the spread against v * k1 + k0 and the clearing; hole
// fill: closing of the validity mask, then each hole pixel inside the margin
// takes the largest of its four axial neighbours at the first distance
// (1 .. r) where one has depth, which is dilation by a cross of that radius
// (the hole itself is 0); undistortion: cv::remap with fixed-point maps,
// nearest as the library does on 16-bit depth; cloud: depth times the ray
// images, merged.
struct OpenCVFrame {
  const cv::Mat depth = SceneDepth();
  cv::Mat ratio, map_x, map_y, map_xy, rays_x, rays_y;
  cv::Mat el_win, el_close, el_cross[kFillR + 1];
  // work images
  cv::Mat df, z, med, zeros, min_c, max_c, mn, mx, spread, thr, clear, below, fly, valid, closed, hole, filled,
      grown[kFillR + 1], empty, still, undist, zf, xs, ys, cloud;
  std::vector<cv::Mat> planes{3};

  OpenCVFrame() {
    const cv::Mat K(3, 3, CV_64F, k_tof), D(5, 1, CV_64F, d_tof);
    std::vector<cv::Point2f> px;
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) px.emplace_back(static_cast<float>(c), static_cast<float>(r));
    std::vector<cv::Point2f> norm;
    cv::undistortPoints(px, norm, K, D);
    ratio.create(kH, kW, CV_32FC1);
    for (size_t i = 0; i < norm.size(); ++i)
      ratio.at<float>(static_cast<int>(i) / kW, static_cast<int>(i) % kW) =
          1.0f / std::sqrt(norm[i].x * norm[i].x + norm[i].y * norm[i].y + 1.0f);
    // Fixed-point maps: what OpenCV offers for a remap repeated with the
    // same maps (the library keeps its maps as source indices likewise).
    cv::initUndistortRectifyMap(K, D, cv::Mat(), K, cv::Size(kW, kH), CV_32FC1, map_x, map_y);
    cv::convertMaps(map_x, map_y, map_xy, cv::noArray(), CV_16SC2, true);
    rays_x.create(kH, kW, CV_32FC1);
    rays_y.create(kH, kW, CV_32FC1);
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) {
        rays_x.at<float>(r, c) = static_cast<float>((c - k_tof[2]) / k_tof[0]);
        rays_y.at<float>(r, c) = static_cast<float>((r - k_tof[5]) / k_tof[4]);
      }
    el_win = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * kFlyR + 1, 2 * kFlyR + 1));
    el_close = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * kFillR + 1, 2 * kFillR + 1));
    for (int s = 1; s <= kFillR; ++s) {
      el_cross[s] = cv::Mat::zeros(2 * s + 1, 2 * s + 1, CV_8U);
      el_cross[s].row(s).setTo(1);
      el_cross[s].col(s).setTo(1);
    }
    std::array<double, kStages> t;
    Run(t);  // makes every work image
  }

  void Run(std::array<double, kStages>& t) {
    const Clock::time_point t0 = Clock::now();
    depth.convertTo(df, CV_32F);
    cv::multiply(df, ratio, z, 1.0, CV_16U);
    const Clock::time_point t1 = Clock::now();
    cv::medianBlur(z, med, 2 * kMedianR + 1);
    const Clock::time_point t2 = Clock::now();
    cv::compare(med, 0, zeros, cv::CMP_EQ);
    med.copyTo(min_c);
    min_c.setTo(65535, zeros);
    cv::threshold(med, max_c, 32766, 0, cv::THRESH_TOZERO_INV);
    cv::erode(min_c, mn, el_win);
    cv::dilate(max_c, mx, el_win);
    cv::subtract(mx, mn, spread, cv::noArray(), CV_32F);
    med.convertTo(thr, CV_32F, kFlyK1, kFlyK0);
    cv::compare(spread, thr, clear, cv::CMP_GT);
    cv::compare(mx, mn, below, cv::CMP_LT);
    cv::bitwise_or(clear, below, clear);
    med.copyTo(fly);
    fly.setTo(0, clear);
    const Clock::time_point t3 = Clock::now();
    cv::compare(fly, 0, valid, cv::CMP_NE);
    cv::morphologyEx(valid, closed, cv::MORPH_CLOSE, el_close, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::morphologyDefaultBorderValue());
    cv::subtract(closed, valid, hole);
    hole.rowRange(0, kFillR).setTo(0);
    hole.rowRange(kH - kFillR, kH).setTo(0);
    hole.colRange(0, kFillR).setTo(0);
    hole.colRange(kW - kFillR, kW).setTo(0);
    fly.copyTo(filled);
    for (int s = 1; s <= kFillR; ++s) {
      cv::dilate(fly, grown[s], el_cross[s]);
      if (s == 1) {
        grown[s].copyTo(filled, hole);
      } else {
        cv::compare(filled, 0, empty, cv::CMP_EQ);
        cv::bitwise_and(empty, hole, still);
        grown[s].copyTo(filled, still);
      }
    }
    const Clock::time_point t4 = Clock::now();
    cv::remap(filled, undist, map_xy, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
    const Clock::time_point t5 = Clock::now();
    undist.convertTo(zf, CV_32F);
    cv::multiply(zf, rays_x, planes[0]);
    cv::multiply(zf, rays_y, planes[1]);
    planes[2] = zf;
    cv::merge(planes, cloud);
    const Clock::time_point t6 = Clock::now();
    benchmark::DoNotOptimize(cloud.data);
    t = {Seconds(t0, t1), Seconds(t1, t2), Seconds(t2, t3), Seconds(t3, t4), Seconds(t4, t5), Seconds(t5, t6)};
  }
};

double Sum(const std::array<double, kStages>& t) {
  double s = 0;
  for (double v : t) s += v;
  return s;
}

void SetThreads(int n) {
  SetParallelThread(n);  // also cv::setNumThreads(n)
  cv::setNumThreads(n);
}

// stage < 0: the whole frame.
void HandleCase(benchmark::State& state, int stage, bool rgbd) {
  SetThreads(static_cast<int>(state.range(0)));
  HandleFrame f;
  f.rgbd = rgbd;
  std::array<double, kStages> t;
  if (f.Run(t) != 0) {  // warm-up: builds the kernels and work images
    state.SkipWithError("the handle's frame failed");
    for (auto _ : state) {}
    return;
  }
  for (auto _ : state) {
    if (f.Run(t) != 0) {
      state.SkipWithError("the handle's frame failed");
      break;
    }
    state.SetIterationTime(stage < 0 ? Sum(t) : t[stage]);
  }
  SetThreads(1);
}

// Pixels where the library's plain filter, run on the anchor's own input of
// that stage, differs from the anchor's stage: 0 says the anchor does the
// same job. (The anchor's Z rounds where the library truncates, so the
// stages after it see slightly different depths; each comparison here starts
// from the anchor's image.)
void CountDifferences(benchmark::State& state, OpenCVFrame& f) {
  auto differing = [](const cv::Mat& a, const cv::Mat& b) { return static_cast<double>(cv::countNonZero(a != b)); };
  cv::Mat out(kH, kW, CV_16UC1);
  OvMat in = CvMat2OvMat(f.z, true), o = CvMat2OvMat(out, true);
  ApplyMedianFilter(&in, &o, kMedianR);
  state.counters["median_diff_px"] = differing(out, f.med);
  in = CvMat2OvMat(f.med, true);
  o = CvMat2OvMat(out, true);
  ApplyRmflypixelFilter(&in, &o, kFlyR, kFlyK1, kFlyK0);
  state.counters["flypixel_diff_px"] = differing(out, f.fly);
  o = CvMat2OvMat(out, true);
  ApplyFillFilter(CvMat2OvMat(f.fly, true), &o, kFillR);
  state.counters["fillhole_diff_px"] = differing(out, f.filled);
}

void OpenCVCase(benchmark::State& state, int stage) {
  SetThreads(static_cast<int>(state.range(0)));
  OpenCVFrame f;
  if (stage < 0) CountDifferences(state, f);
  std::array<double, kStages> t;
  for (auto _ : state) {
    f.Run(t);
    state.SetIterationTime(stage < 0 ? Sum(t) : t[stage]);
  }
  SetThreads(1);
}

void BM_Frame_Handle(benchmark::State& state) { HandleCase(state, -1, false); }
BENCHMARK(BM_Frame_Handle)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Frame_OpenCV(benchmark::State& state) { OpenCVCase(state, -1); }
BENCHMARK(BM_Frame_OpenCV)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// Per stage, inside the whole frame: BM_Stage_<stage>_Handle beside
// BM_Stage_<stage>_OpenCV. ROI/binning has nothing to do here (no ROI, no
// binning) and is timed with the undistortion.
const bool kStagesRegistered = [] {
  for (int s = 0; s < kStages; ++s) {
    const std::string name = std::string("BM_Stage_") + kStageNames[s];
    benchmark::RegisterBenchmark((name + "_Handle").c_str(), [s](benchmark::State& st) { HandleCase(st, s, false); })
        ->Arg(1)
        ->Arg(4)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((name + "_OpenCV").c_str(), [s](benchmark::State& st) { OpenCVCase(st, s); })
        ->Arg(1)
        ->Arg(4)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

// Not in the anchor: the frame with the depth registered on the colour grid
// before the cloud.
void BM_Frame_Handle_WithRgbD_NoAnchor(benchmark::State& state) { HandleCase(state, -1, true); }
BENCHMARK(BM_Frame_Handle_WithRgbD_NoAnchor)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Frame_Handle_Gpu(benchmark::State& state) {
  qv::G_QV_CL_CACHE_PATH = std::filesystem::temp_directory_path().string() + "/ov_bench_clc/";
  SetEnableGpu(true);
  if (!GetGpuEnable()) {
    state.SkipWithError("no OpenCL GPU device");
    for (auto _ : state) {}
    return;
  }
  HandleCase(state, -1, false);
}
BENCHMARK(BM_Frame_Handle_Gpu)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
