// AI stages beside anchors doing the same job with OpenCV or PCL directly:
// the masked instance cloud, the instance fit and the detection overlaps.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <pcl/ModelCoefficients.h>
#include <pcl/filters/extract_indices.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <pcl/segmentation/sac_segmentation.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pallet_hybrid/InstanceFit.h"
#include "pipeline/QuorlHarbent.h"
#include "scene_synth/pallet_scene.h"

using namespace algPlatform_QH;
namespace ss = scene_synth;

namespace {

// Makes a fresh object for a benchmark, with its directories created before the constructor
// receives them. Logging is off so that message output does not enter the timings.
std::unique_ptr<QuorlHarbent> makeObject() {
  std::filesystem::create_directories("bench_ai/cfg");
  std::filesystem::create_directories("bench_ai/log");
  auto o = std::make_unique<QuorlHarbent>("bench_ai/cfg", "bench_ai/log");
  o->logger->set_level(spdlog::level::off);
  o->alg_type = 0;
  return o;
}

// A 1280 x 720 frame of random depth with a 20 % elliptic mask.
struct MaskFrame {
  cv::Mat xyz, mask;
  MaskFrame() {
    // The matrix must be allocated first, because randu fills an existing array and takes size and
    // type from it.
    xyz.create(720, 1280, CV_32FC3);
    // The bounds apply per channel: x from -900 to 900, y from -500 to 500 and z from 400 to 3800.
    // No pixel has zero depth, so every masked pixel carries a point.
    cv::randu(xyz, cv::Scalar(-900, -500, 400), cv::Scalar(900, 500, 3800));
    mask = cv::Mat::zeros(720, 1280, CV_8UC1);
    // The area is pi * 330 * 178, about 184,500 of 921,600 pixels. The ellipse spans columns 310
    // to 970 and rows 182 to 538, so the image border cuts nothing off.
    cv::ellipse(mask, {640, 360}, {330, 178}, 0, 0, 360, cv::Scalar(255), cv::FILLED);  // 20 %
  }
};
// Built on first use and then shared, so the stage and its anchor work on identical data.
const MaskFrame& maskFrame() {
  static const MaskFrame f;
  return f;
}

// The object and the frame are set up before the loop and stay out of the timing. The counter
// reports the real mask share beside the result.
void BM_BuildMaskedPalletCloud(benchmark::State& st) {
  auto o = makeObject();
  const auto& f = maskFrame();
  for (auto _ : st) benchmark::DoNotOptimize(o->buildMaskedPalletCloud(f.mask, f.xyz));
  st.counters["mask_share"] = cv::countNonZero(f.mask) / double(f.mask.total());
}
BENCHMARK(BM_BuildMaskedPalletCloud)->Unit(benchmark::kMicrosecond);

void BM_BuildMaskedPalletCloud_Anchor(benchmark::State& st) {
  const auto& f = maskFrame();
  for (auto _ : st) {
    // The pixel list and the cloud are created inside the loop, so their allocation is part of the
    // measured cost.
    std::vector<cv::Point> px;
    cv::findNonZero(f.mask, px);
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    cloud.reserve(px.size());
    for (const auto& p : px) {
      // findNonZero returns points as (column, row), and at() accepts a cv::Point in that order,
      // so no swap is needed.
      const auto& v = f.xyz.at<cv::Vec3f>(p);
      pcl::PointXYZRGB q;
      q.x = v[0];
      q.y = v[1];
      q.z = v[2];
      cloud.push_back(q);
    }
    benchmark::DoNotOptimize(cloud.data());
  }
}
BENCHMARK(BM_BuildMaskedPalletCloud_Anchor)->Unit(benchmark::kMicrosecond);

// The frame is kept with the cloud cut from it because the fit takes both the instance input and
// the full xyz image.
struct Instance {
  ss::PalletFrame frame;
  pallet_hybrid::PalletInstanceInput input;
};
const Instance& instance() {
  static const Instance inst = [] {
    ss::PalletScene s;
    // The principal point is the middle of the pixel grid: (1280 - 1) / 2 = 639.5 and (720 - 1) /
    // 2 = 359.5.
    s.camera = ss::Camera{1280, 720, 1050, 1050, 639.5, 359.5};
    s.noise_sigma = 1.5;
    s.ground_y = 400;  // a low camera close to the pallet: about 60k points
    s.pallets.push_back(ss::makePallet(40, 1300, 3));
    Instance i;
    i.frame = ss::renderPallets(s);
    auto o = makeObject();
    // Comparing the label image with 1 gives a mask of 255 where the label matches and 0
    // elsewhere, so only that instance's pixels enter the cloud.
    i.input = o->buildMaskedPalletCloud(i.frame.labels == 1, i.frame.xyz);
    return i;
  }();
  return inst;
}

// Times the fit alone, as rendering and masking happen once in instance(). The counter gives the
// cloud size, without which the time says little.
void BM_FitPalletInstanceGeometry(benchmark::State& st) {
  const auto& inst = instance();
  const pallet_hybrid::PalletInstanceThresholds th;
  const pallet_hybrid::LegDetectionModes modes{true, true, true};
  for (auto _ : st)
    benchmark::DoNotOptimize(pallet_hybrid::fitPalletInstanceGeometry(inst.input, inst.frame.xyz, th, 300, modes));
  st.counters["points"] = static_cast<double>(inst.input.cloud->size());
}
BENCHMARK(BM_FitPalletInstanceGeometry)->Unit(benchmark::kMicrosecond);

// The same points through a plain PCL chain: voxel grid, clusters of a 30 mm
// slice, and a RANSAC line through the crossbeam band.
void BM_FitPalletInstanceGeometry_Anchor(benchmark::State& st) {
  const auto& inst = instance();
  const auto cloud = inst.input.cloud;
  std::vector<float> ys;
  for (const auto& p : cloud->points) ys.push_back(p.y);
  std::sort(ys.begin(), ys.end());
  // Takes the median height, the upper of the two middle values for an even count. It needs at
  // least one point, and it is found before the loop, so the sort is not timed.
  const float mid = ys[ys.size() / 2];
  for (auto _ : st) {
    // The thinned grid does not feed the later steps, which read the full cloud. Only its cost and
    // its size count.
    auto grid = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    pcl::VoxelGrid<pcl::PointXYZRGB> vg;
    vg.setLeafSize(5, 5, 5);
    vg.setInputCloud(cloud);
    vg.filter(*grid);
    auto slice = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    auto beam = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    for (const auto& p : cloud->points) {
      // With a median of 300, the slice holds y from 285 to 315 inclusive and the beam band y
      // strictly between 180 and 260. Smaller y is higher up, so the band lies above the slice.
      if (std::fabs(p.y - mid) <= 15) slice->push_back(p);
      if (p.y < mid - 40 && p.y > mid - 120) beam->push_back(p);
    }
    auto tree = std::make_shared<pcl::search::KdTree<pcl::PointXYZRGB>>();
    tree->setInputCloud(slice);
    std::vector<pcl::PointIndices> clusters;
    pcl::EuclideanClusterExtraction<pcl::PointXYZRGB> ec;
    ec.setClusterTolerance(30);
    ec.setMinClusterSize(8);
    // The slice size as upper limit means no cluster is rejected for being too large.
    ec.setMaxClusterSize(static_cast<int>(slice->size()));
    ec.setSearchMethod(tree);
    ec.setInputCloud(slice);
    ec.extract(clusters);
    pcl::SACSegmentation<pcl::PointXYZRGB> sac;
    sac.setModelType(pcl::SACMODEL_LINE);
    sac.setMethodType(pcl::SAC_RANSAC);
    sac.setDistanceThreshold(10);
    sac.setInputCloud(beam);
    pcl::PointIndices inliers;
    pcl::ModelCoefficients coeffs;
    // Too small a band skips the line fit; the inlier list then stays empty and adds 0 to the sum
    // below.
    if (beam->size() > 2) sac.segment(inliers, coeffs);
    // Summing the three sizes makes each step's result count as used, so none can be optimised
    // away.
    benchmark::DoNotOptimize(clusters.size() + inliers.indices.size() + grid->size());
  }
}
BENCHMARK(BM_FitPalletInstanceGeometry_Anchor)->Unit(benchmark::kMicrosecond);

// 50 detections whose boxes nest pairwise, each with a 1280 x 720 mask.
std::vector<DetectionResult> detections() {
  std::vector<DetectionResult> d(50);
  // The fixed seed gives the same boxes in every run, so timings stay comparable.
  std::mt19937 rng(3);
  for (size_t k = 0; k < d.size(); ++k) {
    // Each corner offset lies between 100 and 139, so boxes reach at most x 1039 and y 639, inside
    // the image. Any two overlap by at least 861 x 461 pixels, so no pair is trivially disjoint.
    const int x = 100 + static_cast<int>(rng() % 40), y = 100 + static_cast<int>(rng() % 40);
    d[k].left = x;
    d[k].top = y;
    d[k].right = x + 900;
    d[k].bottom = y + 500;
    d[k].mask = std::make_shared<cv::Mat>(cv::Mat::zeros(720, 1280, CV_8UC1));
    cv::rectangle(*d[k].mask, cv::Rect(x, y, 900, 500), cv::Scalar(255), cv::FILLED);
  }
  return d;
}

// One iteration covers each unordered pair once: 50 * 49 / 2 = 1225 overlaps.
void BM_DetectionOverlaps(benchmark::State& st) {
  const auto d = detections();
  for (auto _ : st)
    for (size_t a = 0; a < d.size(); ++a)
      for (size_t b = a + 1; b < d.size(); ++b) benchmark::DoNotOptimize(computeDetectionOverlap(d[a], d[b]));
}
BENCHMARK(BM_DetectionOverlaps)->Unit(benchmark::kMillisecond);

void BM_DetectionOverlaps_Anchor(benchmark::State& st) {
  const auto d = detections();
  // Kept outside the loop so that bitwise_and allocates it once and then reuses the buffer.
  cv::Mat both;
  for (auto _ : st)
    for (size_t a = 0; a < d.size(); ++a)
      for (size_t b = a + 1; b < d.size(); ++b) {
        // Works on the whole 1280 x 720 masks without using the boxes, and yields only the
        // intersection area.
        cv::bitwise_and(*d[a].mask, *d[b].mask, both);
        benchmark::DoNotOptimize(cv::countNonZero(both));
      }
}
BENCHMARK(BM_DetectionOverlaps_Anchor)->Unit(benchmark::kMillisecond);

}  // namespace
