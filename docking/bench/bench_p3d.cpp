// Leg detection stages beside anchors doing the same job with OpenCV or PCL
// directly: input preparation, one scan, and the result cloud.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <pcl/filters/passthrough.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "anchor_steps.h"
#include "pipeline/QuorlHarbent.h"
#include "scene_synth/pallet_scene.h"

using namespace algPlatform_QH;
namespace ss = scene_synth;

namespace {

// Makes a fresh object for each benchmark. Logging stays at info level here, so messages written
// at that level inside a timed call are part of its time.
std::unique_ptr<QuorlHarbent> makeObject() {
  std::filesystem::create_directories("bench_p3d/cfg");
  std::filesystem::create_directories("bench_p3d/log");
  auto o = std::make_unique<QuorlHarbent>("bench_p3d/cfg", "bench_p3d/log");
  o->logger->set_level(spdlog::level::info);
  o->alg_type = 1;
  o->groundY = 600;
  return o;
}

// Noise and pallet are fixed and only the camera varies, so frames from different cameras show the
// same scene.
ss::PalletFrame scene(const ss::Camera& cam) {
  ss::PalletScene s;
  s.camera = cam;
  s.noise_sigma = 2;
  s.pallets.push_back(ss::makePallet(40, 1900, 3));
  return ss::renderPallets(s);
}

const ss::PalletFrame& vga() {
  static const ss::PalletFrame f = scene(ss::PalletScene().camera);
  return f;
}
const ss::PalletFrame& qvga() {
  static const ss::PalletFrame f = scene(ss::halfCamera());
  return f;
}

// The rendered pallet with every hole filled by a wall 5 m away: no row
// without depth, none the preparation could pass over.
const cv::Mat& vgaWalled() {
  static const cv::Mat xyz = [] {
    const ss::Camera cam = ss::PalletScene().camera;
    // The clone is essential: copying a cv::Mat shares its pixels, so filling holes in a plain
    // copy would also fill them in vga() and spoil the benchmarks without the wall.
    cv::Mat m = vga().xyz.clone();
    for (int r = 0; r < m.rows; ++r)
      for (int c = 0; c < m.cols; ++c) {
        cv::Vec3f& p = m.at<cv::Vec3f>(r, c);
        // The negated test also catches NaN depth, which p[2] <= 0.1f would let through. The fill
        // is the pinhole back-projection at depth 5000: with fx = 525, a pixel 52.5 columns right
        // of cx gets x = 500.
        if (!(p[2] > 0.1f))
          p = cv::Vec3f(static_cast<float>((c - cam.cx) * 5000.0 / cam.fx),
                        static_cast<float>((r - cam.cy) * 5000.0 / cam.fy), 5000.0f);
      }
    return m;
  }();
  return xyz;
}

void prepare(benchmark::State& st, const cv::Mat& xyz) {
  auto o = makeObject();
  // A tilt about all three axes keeps the rotation from being the identity; the anchor below uses
  // the same angles, so both do the same turn.
  o->installationR = {3.0f, -5.0f, 1.5f};
  for (auto _ : st) benchmark::DoNotOptimize(o->prepareP3DInput(xyz));
}

void prepareAnchor(benchmark::State& st, const cv::Mat& xyz) {
  auto o = makeObject();
  o->installationR = {3.0f, -5.0f, 1.5f};
  const Eigen::Matrix3f R = o->getP3DRotationMatrix();
  cv::Mat M(3, 3, CV_32F);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M.at<float>(i, j) = R(i, j);
  cv::Mat small, out;
  for (auto _ : st) {
    // Nearest neighbour keeps measured points as they are. Interpolation would blend coordinates
    // across depth edges and holes into points that lie on no surface.
    cv::resize(xyz, small, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
    cv::transform(small, out, M);
    benchmark::DoNotOptimize(out.data);
  }
}

void BM_PrepareP3DInput(benchmark::State& st) { prepare(st, vga().xyz); }
BENCHMARK(BM_PrepareP3DInput);
void BM_PrepareP3DInput_Anchor(benchmark::State& st) { prepareAnchor(st, vga().xyz); }
BENCHMARK(BM_PrepareP3DInput_Anchor);
void BM_PrepareP3DInput_Walled(benchmark::State& st) { prepare(st, vgaWalled()); }
BENCHMARK(BM_PrepareP3DInput_Walled);
void BM_PrepareP3DInput_Walled_Anchor(benchmark::State& st) { prepareAnchor(st, vgaWalled()); }
BENCHMARK(BM_PrepareP3DInput_Walled_Anchor);

// The input is prepared once before the loop, so only the scan is timed. detect() works on state
// held in the object, so preparation and scan height must be set first.
void BM_Detect(benchmark::State& st) {
  auto o = makeObject();
  o->prepareP3DInput(qvga().xyz);
  o->p3dScanHeight = 600;
  for (auto _ : st) benchmark::DoNotOptimize(o->detect());
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMicrosecond);

// The slab by a pass-through filter on y, then 25 mm clusters of the slab.
void BM_Detect_Anchor(benchmark::State& st) {
  auto o = makeObject();
  o->prepareP3DInput(qvga().xyz);
  // The points are gathered outside the loop from the object's own working image, so the timed
  // part is the filter and the clustering. The slab from y 392 to 560 lies 40 to 208 above the
  // ground at 600.
  const auto all = qhbench::workAreaPoints(o->p3dXYZ);
  auto slab = std::make_shared<algPlatform::CloudXYZRGB>();
  for (auto _ : st) {
    const std::vector<pcl::PointIndices> clusters = qhbench::slabClusters(all, slab);
    benchmark::DoNotOptimize(clusters.data());
  }
}
BENCHMARK(BM_Detect_Anchor)->Unit(benchmark::kMicrosecond);

void BM_DrawResultPointCloud(benchmark::State& st) {
  auto o = makeObject();
  algPlatform::ImageFrame f;
  // Wraps only a new matrix header; the pixels stay shared with the cached frame.
  f.xyz_image = std::make_shared<cv::Mat>(vga().xyz);
  f.color_image = std::make_shared<cv::Mat>(vga().bgr);
  o->frame = f;
  // Runs once, after the frame is set, to fill the lastResult that the loop draws. Detection is
  // therefore not part of the timing.
  o->P3DPipeline();
  for (auto _ : st) benchmark::DoNotOptimize(o->drawResultPointCloud(f, o->lastResult));
}
BENCHMARK(BM_DrawResultPointCloud)->Unit(benchmark::kMicrosecond);

void BM_DrawResultPointCloud_Anchor(benchmark::State& st) {
  const cv::Mat& xyz = vga().xyz;
  const cv::Mat& bgr = vga().bgr;
  for (auto _ : st) {
    auto cloud = std::make_shared<algPlatform::CloudXYZRGB>();
    // Reserving one slot per pixel is the upper bound, so adding points never reallocates.
    cloud->reserve(xyz.total());
    for (int r = 0; r < xyz.rows; ++r)
      for (int c = 0; c < xyz.cols; ++c) {
        const cv::Vec3f q = xyz.at<cv::Vec3f>(r, c);
        // Skips pixels without depth, and NaN as well, since every comparison with NaN is false.
        if (!(q[2] > 0.1f)) continue;
        const cv::Vec3b b = bgr.at<cv::Vec3b>(r, c);
        cloud->push_back(pcl::PointXYZRGB(q[0], q[1], q[2], b[0], b[1], b[2]));
      }
    pcl::VoxelGrid<pcl::PointXYZRGB> vg;
    vg.setLeafSize(10, 10, 10);
    vg.setInputCloud(cloud);
    algPlatform::CloudXYZRGB out;
    // Replaces the points in each occupied 10 mm cell by their average, so the output has at most
    // one point per cell.
    vg.filter(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DrawResultPointCloud_Anchor)->Unit(benchmark::kMicrosecond);

}  // namespace
