// Camera-model stages on the CPU, each beside the OpenCV routine it replaces.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_common_function.h"
#include "ov_image_process_impl.h"

namespace {

const cv::Mat kK = (cv::Mat_<double>(3, 3) << 520, 0, 318, 0, 522, 243, 0, 0, 1);
// Coefficients in OpenCV's order: k1, k2, p1, p2, k3.
const cv::Mat kD = (cv::Mat_<double>(5, 1) << -0.15, 0.06, 0.001, -0.0007, -0.01);
const cv::Mat kKc = (cv::Mat_<double>(3, 3) << 1000, 0, 640, 0, 1000, 360, 0, 0, 1);
const cv::Mat kDc = (cv::Mat_<double>(5, 1) << -0.1, 0.03, 0.0005, -0.0003, 0);

// For each output pixel, mx and my hold the source position to sample. The empty rotation counts
// as identity, and K serves as the new camera matrix too, so focal lengths and centre stay as they
// were.
struct Maps {
  cv::Mat mx, my;
  Maps(cv::Size size, const cv::Mat& K, const cv::Mat& D) {
    cv::initUndistortRectifyMap(K, D, cv::Mat(), K, size, CV_32FC1, mx, my);
  }
};

void Remap(benchmark::State& st, cv::Size size, int type, int interp, bool ours) {
  // The width alone picks the camera: 640 takes kK and kD, any other width takes kKc and kDc. The
  // maps are built before the loop, so only the remapping is timed.
  Maps m(size, size.width == 640 ? kK : kKc, size.width == 640 ? kD : kDc);
  cv::Mat src(size, type), dst;
  cv::randu(src, 0, 250);
  for (auto _ : st) {
    if (ours)
      qv::ov_remap(src, dst, m.mx, m.my, interp);
    else
      cv::remap(src, dst, m.mx, m.my, interp, cv::BORDER_CONSTANT, cv::Scalar());
    benchmark::DoNotOptimize(dst.data);
  }
}
// The number after the type is the interpolation: 0 is cv::INTER_NEAREST, which never blends
// depths across an edge, and 1, used for colour, is cv::INTER_LINEAR.
BENCHMARK_CAPTURE(Remap, depth_ov_remap, cv::Size(640, 480), CV_16UC1, 0, true);
BENCHMARK_CAPTURE(Remap, depth_cv_remap, cv::Size(640, 480), CV_16UC1, 0, false);
BENCHMARK_CAPTURE(Remap, colour_ov_remap, cv::Size(1280, 720), CV_8UC3, 1, true);
BENCHMARK_CAPTURE(Remap, colour_cv_remap, cv::Size(1280, 720), CV_8UC3, 1, false);

void GenerateMap(benchmark::State& st, bool ours) {
  qv::IntrInfo m;
  m.InitTof(kK, kD, 640, 480, 5);
  qv::RoiBinningParam roi(640, 480, 1.f, 0, 0, 640, 480);
  cv::Mat mx, my;
  for (auto _ : st) {
    if (ours) {
      m.generateMap(IMAGE_TOF, 0.f, &roi);
    } else {
      cv::initUndistortRectifyMap(kK, kD, cv::Mat(), kK, cv::Size(640, 480), CV_32FC1, mx, my);
    }
  }
}
BENCHMARK_CAPTURE(GenerateMap, generateMap_tof, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenerateMap, cv_initUndistortRectifyMap, false)->Unit(benchmark::kMillisecond);

void UndistortPoints(benchmark::State& st, bool ours) {
  std::vector<cv::Point2f> px, out;
  for (int r = 0; r < 480; ++r)
    for (int c = 0; c < 640; ++c) px.emplace_back(float(c), float(r));
  // Deep copies, since copying a cv::Mat header would still share the pixels of the file-wide
  // constants.
  cv::Mat K = kK.clone(), D = kD.clone();
  // With both flags set, iteration stops at 20 rounds or at an error below 0.01, whichever comes
  // first. The anchor passes no new camera matrix, so its results are normalised coordinates, not
  // pixels: (318, 243), the centre in kK, gives (0, 0).
  const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.01);
  for (auto _ : st) {
    if (ours)
      Undistort(px, out, K, D);
    else
      cv::undistortPoints(px, out, K, D, cv::noArray(), cv::noArray(), crit);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK_CAPTURE(UndistortPoints, Undistort_307200, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UndistortPoints, cv_undistortPoints_307200, false)->Unit(benchmark::kMillisecond);

struct Scene {
  qv::IntrInfo m;
  qv::RoiBinningParam tof_roi{640, 480, 1.f, 0, 0, 640, 480};
  qv::RoiBinningParam rgb_roi{1280, 720, 1.f, 0, 0, 1280, 720};
  cv::Mat depth = cv::Mat(480, 640, CV_16UC1);
  Scene() {
    SetLogPath(nullptr, 2, true);  // errors to the console
    m.InitTof(kK, kD, 640, 480, 5);
    // Identity rotation and a shift of 50 along x. The anchor in Sparse writes this 50 out by
    // hand, so the two must change together.
    m.InitRgb(kKc, kDc, cv::Mat::eye(3, 3, CV_64F), (cv::Mat_<double>(3, 1) << 50, 0, 0), 1280, 720, 5);
    m.generateMap(IMAGE_TOF, 0.5f, &tof_roi);
    m.generateMap(IMAGE_RGB, 0.5f, &rgb_roi);
    cv::randu(depth, 500, 3000);
  }
};

void Sparse(benchmark::State& st, bool ours) {
  Scene s;
  cv::Mat out, aout, none;
  std::vector<cv::Point3f> pts(640 * 480);
  std::vector<cv::Point2f> img;
  for (auto _ : st) {
    if (ours) {
      if (s.m.alignTOFtoRGBSparse(s.depth, &out, none, &aout, false, false, 1.f) != 0) {
        st.SkipWithError("registration failed");
        return;
      }
    } else {
      // Anchor: the same points through cv::projectPoints, then a scatter.
      for (int i = 0; i < 480; ++i)
        for (int j = 0; j < 640; ++j) {
          const cv::Vec3f r = s.m.rays_rot.at<cv::Vec3f>(i, j);
          const float d = s.depth.at<uint16_t>(i, j);
          // Moves the point into the colour camera's frame: a ray (0.1, 0, 1) at depth 1000
          // becomes (150, 0, 1000). The shift is already in the point, which is why projectPoints
          // gets zero rotation and translation.
          pts[i * 640 + j] = cv::Point3f(r[0] * d + 50, r[1] * d, r[2] * d);
        }
      cv::projectPoints(pts, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), s.m.intr_rgb_roi, kDc, img);
      out.create(720, 1280, CV_16UC1);
      // create keeps the existing buffer when size and type match, and the scatter writes only the
      // pixels it hits, so without this the previous pass would show through.
      out.setTo(0);
      for (size_t n = 0; n < img.size(); ++n) {
        // The cast truncates towards zero: 12.9 gives column 12, and -0.4 gives column 0 and
        // passes the range test.
        const int c = static_cast<int>(img[n].x), r = static_cast<int>(img[n].y);
        // img keeps the order of pts, so n is also the depth pixel's index: n = 645 is row 1,
        // column 5. When several points land on one pixel, the last one written stays.
        if (c >= 0 && c < 1280 && r >= 0 && r < 720) out.at<uint16_t>(r, c) = s.depth.ptr<uint16_t>()[n];
      }
    }
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK_CAPTURE(Sparse, alignTOFtoRGBSparse, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sparse, cv_projectPoints_scatter, false)->Unit(benchmark::kMillisecond);

void Dense(benchmark::State& st, int threads) {
  Scene s;
  // The thread count outlasts this benchmark, so it is put back to 1 at the end. The scene is
  // built before the change and outside the timing.
  SetParallelThread(threads);
  cv::Mat out, aout, none;
  for (auto _ : st) {
    if (s.m.alignTOFtoRGB(s.depth, &out, none, &aout, false, 1.f) != 0) {
      st.SkipWithError("registration failed");
      // break, where Sparse returns, so that the thread count is still reset after a failure.
      break;
    }
    benchmark::DoNotOptimize(out.data);
  }
  SetParallelThread(1);
}
BENCHMARK_CAPTURE(Dense, alignTOFtoRGB_1_thread, 1)->Unit(benchmark::kMillisecond);
// The thread count is read once, when the benchmark is registered at program start.
BENCHMARK_CAPTURE(Dense, alignTOFtoRGB_all_threads, static_cast<int>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond);

}  // namespace
