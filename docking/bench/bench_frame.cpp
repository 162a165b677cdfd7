// One whole classical frame (qh_run) on a rendered pallet from 10 thousand to
// 1 million pixels, with the pipeline's own split into detection and result
// rendering, beside PCL and OpenCV doing the same work: the working image
// (resize, rotation), the slab and its 25 mm clusters, the display fitted to
// the colour image, and the coloured cloud through a 10 mm voxel grid (in
// slabs of z, so that the grid's index does not overflow on a wide scene).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../tests/pcl_voxel_reference.h"
#include "anchor_steps.h"
#include "pipeline/QuorlHarbent.h"
#include "quorl_harbent/QuorlHarbentApi.h"
#include "scene_synth/pallet_scene.h"

using namespace algPlatform_QH;
namespace ss = scene_synth;
using Clock = std::chrono::steady_clock;

namespace {

// The pipeline's own timing line: total and rendering milliseconds.
class TimingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  double total = 0, render = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    const std::string s(m.payload.data(), m.payload.size());
    if (s.rfind("P3D timing:", 0) != 0) return;
    std::sscanf(s.c_str(), "P3D timing: run_code=%*d, total_ms=%lf, result_render_ms=%lf", &total, &render);
  }
  void flush_() override {}
};

// Width x height with 1.6 : 1 sides for the given pixel count.
cv::Size sizeFor(int64_t pixels) {
  const int h = static_cast<int>(std::lround(std::sqrt(static_cast<double>(pixels) / 1.6)));
  return {static_cast<int>(std::lround(static_cast<double>(pixels) / h)), h};
}

const ss::PalletFrame& frameOf(int64_t pixels) {
  static std::map<int64_t, ss::PalletFrame> frames;
  auto it = frames.find(pixels);
  if (it != frames.end()) return it->second;
  const cv::Size s = sizeFor(pixels);
  ss::PalletScene scene;
  const double f = 525.0 * s.width / 640.0;
  scene.camera = ss::Camera{s.width, s.height, f, f, (s.width - 1) / 2.0, (s.height - 1) / 2.0};
  scene.noise_sigma = 2;
  scene.pallets.push_back(ss::makePallet(40, 1900, 3));
  return frames.emplace(pixels, ss::renderPallets(scene)).first->second;
}

struct Frame {
  std::shared_ptr<void> handle;
  QuorlHarbent* obj;
  std::shared_ptr<TimingSink> timing = std::make_shared<TimingSink>();
  explicit Frame(const ss::PalletFrame& f) {
    std::filesystem::create_directories("bench_frame");
    auto o = std::make_shared<QuorlHarbent>("bench_frame", "bench_frame");
    obj = o.get();
    handle = o;
    o->logger->sinks().clear();
    o->logger->sinks().push_back(timing);
    o->logger->set_level(spdlog::level::info);
    o->alg_type = 1;
    o->groundY = 600;
    algPlatform::ImageFrame in;
    in.xyz_image = std::make_shared<cv::Mat>(f.xyz);
    in.color_image = std::make_shared<cv::Mat>(f.bgr);
    qh_setImage(handle, in);
  }
};

void report(benchmark::State& st, double detectMs, double renderMs, size_t points) {
  const double n = static_cast<double>(st.iterations());
  st.counters["detect_ms"] = detectMs / n;
  st.counters["render_ms"] = renderMs / n;
  st.counters["cloud_points"] = static_cast<double>(points);
}

// A detector runs frame after frame: its kept buffers are in place before timing starts.
constexpr int kWarmFrames = 2;

void BM_QhRun(benchmark::State& st) {
  Frame fr(frameOf(st.range(0)));
  for (int i = 0; i < kWarmFrames; ++i) qh_run(fr.handle);
  double detect = 0, render = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(qh_run(fr.handle));
    detect += fr.timing->total - fr.timing->render;
    render += fr.timing->render;
  }
  report(st, detect, render, fr.obj->resultCloud->size());
}
BENCHMARK(BM_QhRun)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The same work with OpenCV and PCL: working image, slab clusters, display and cloud.
void BM_QhRun_Anchor(benchmark::State& st) {
  const ss::PalletFrame& f = frameOf(st.range(0));
  Frame fr(f);
  const Eigen::Matrix3f R = fr.obj->getP3DRotationMatrix();
  cv::Matx33f M;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M(i, j) = R(i, j);
  cv::Mat small, work, display(240, 320, CV_8UC3, cv::Scalar(10, 10, 10)), fitted;
  double detect = 0, render = 0;
  size_t points = 0;
  const auto frameOnce = [&] {
    const Clock::time_point t0 = Clock::now();
    if (f.xyz.cols > 320 || f.xyz.rows > 240)
      cv::resize(f.xyz, small, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
    else
      cv::copyMakeBorder(f.xyz, small, (240 - f.xyz.rows) / 2, 240 - f.xyz.rows - (240 - f.xyz.rows) / 2,
                         (320 - f.xyz.cols) / 2, 320 - f.xyz.cols - (320 - f.xyz.cols) / 2, cv::BORDER_CONSTANT);
    cv::transform(small, work, M);
    auto slab = std::make_shared<algPlatform::CloudXYZRGB>();
    const std::vector<pcl::PointIndices> clusters = qhbench::slabClusters(qhbench::workAreaPoints(work), slab);
    benchmark::DoNotOptimize(clusters.data());
    const Clock::time_point t1 = Clock::now();
    detect += std::chrono::duration<double, std::milli>(t1 - t0).count();

    const double k = std::min(static_cast<double>(f.bgr.cols) / 320, static_cast<double>(f.bgr.rows) / 240);
    cv::resize(display, fitted, cv::Size(), k, k, k < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    auto cloud = std::make_shared<algPlatform::CloudXYZRGB>();
    cloud->reserve(f.xyz.total());
    for (int r = 0; r < f.xyz.rows; ++r) {
      const cv::Vec3f* q = f.xyz.ptr<cv::Vec3f>(r);
      const cv::Vec3b* b = f.bgr.ptr<cv::Vec3b>(r);
      for (int c = 0; c < f.xyz.cols; ++c)
        if (q[c][2] > 0.1f) cloud->push_back(pcl::PointXYZRGB(q[c][0], q[c][1], q[c][2], b[c][0], b[c][1], b[c][2]));
    }
    algPlatform::CloudXYZRGB thin;
    qhtest::pclVoxelGridAnyExtent(cloud, 10.0f, thin);
    benchmark::DoNotOptimize(thin.data());
    render += msSince(t1);
    points = thin.size();
  };
  for (int i = 0; i < kWarmFrames; ++i) frameOnce();
  detect = render = 0;
  for (auto _ : st) frameOnce();
  report(st, detect, render, points);
}
BENCHMARK(BM_QhRun_Anchor)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
