// Library routines beside their PCL / OpenCV anchors on 100k-point clouds.
// Arg 0 of the library cases is OpenCV's thread count (1 = single thread,
// 0 = OpenCV's default pool).
#include <benchmark/benchmark.h>
#include <pcl/filters/radius_outlier_removal.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "selvatrix/base_3d.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/segment.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// 100k points: 20 surface patches of 4.5k points plus 10k scattered.
const Cloud::Ptr& scene() {
  // Built once, on the first call; later calls return the same cloud, so all cases work on
  // identical points.
  static const Cloud::Ptr c = [] {
    Cloud::Ptr out(new Cloud);
    // The fixed seed repeats the cloud from run to run. Adding, removing or reordering draws
    // changes the points that follow.
    cv::RNG rng(42);
    for (int patch = 0; patch < 20; ++patch) {
      // Centres form a grid of five columns and four rows, 400 apart: patch 7 lands at (800, 400).
      // Patches reach 150 from the centre in x and y, which leaves a gap of 100, far above
      // kTolerance.
      const float cx = static_cast<float>(patch % 5) * 400.f, cy = static_cast<float>(patch / 5) * 400.f;
      const float cz = 1000.f + static_cast<float>(rng.uniform(-50, 50));
      for (int i = 0; i < 4500; ++i) {
        pcl::PointXYZRGB p;
        p.x = cx + rng.uniform(-150.f, 150.f);
        p.y = cy + rng.uniform(-150.f, 150.f);
        // Needs p.x set first: the patch is a plane rising 0.05 per unit of x, with Gaussian noise
        // of deviation 1.
        p.z = cz + 0.05f * p.x + static_cast<float>(rng.gaussian(1.0));
        out->push_back(p);
      }
    }
    // This box encloses the patches, so sparse points lie both around and among them.
    for (int i = 0; i < 10000; ++i) {
      pcl::PointXYZRGB p;
      p.x = rng.uniform(-200.f, 1800.f);
      p.y = rng.uniform(-200.f, 1400.f);
      p.z = rng.uniform(800.f, 1300.f);
      out->push_back(p);
    }
    return out;
  }();
  return c;
}

// The library cases and their PCL anchors share these values; change them here so that both sides
// still do the same work.
constexpr float kTolerance = 12.f;
constexpr int kMinSize = 50;
constexpr int kK = 10;
constexpr float kStd = 1.0f;
// A patch holds 4500 points on 300 x 300, or 0.05 per square unit, so this radius finds about 15
// neighbours there, well over kMinNeighbours, while a scattered point far from a patch rarely has
// one.
constexpr float kRadius = 10.f;
constexpr int kMinNeighbours = 3;

// OpenCV takes a negative count as a reset to its default, whereas 0 would switch threading off,
// so Arg 0 is mapped to -1. The setting is process-wide, and range(0) needs a case registered with
// an Arg.
void setThreads(const benchmark::State& st) { cv::setNumThreads(static_cast<int>(st.range(0)) == 1 ? 1 : -1); }

void BM_parallel_euclideanCluster(benchmark::State& st) {
  setThreads(st);
  std::vector<pcl::PointIndices> out;
  for (auto _ : st) {
    torVan::parallel_euclideanCluster(scene(), out, kTolerance, kMinSize, 0);
    // Marks the result as used, so the compiler can't drop the work being timed.
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["clusters"] = static_cast<double>(out.size());
}

void BM_pcl_EuclideanClusterExtraction(benchmark::State& st) {
  std::vector<pcl::PointIndices> out;
  for (auto _ : st) {
    // A new extractor and search tree per iteration keep the tree build inside the measured time.
    pcl::EuclideanClusterExtraction<pcl::PointXYZRGB> ec;
    ec.setClusterTolerance(kTolerance);
    ec.setMinClusterSize(kMinSize);
    // A limit equal to the cloud size rules out no cluster.
    ec.setMaxClusterSize(static_cast<pcl::uindex_t>(scene()->size()));
    ec.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(new pcl::search::KdTree<pcl::PointXYZRGB>));
    ec.setInputCloud(scene());
    // Keeps the counter below to the last iteration's clusters.
    out.clear();
    ec.extract(out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["clusters"] = static_cast<double>(out.size());
}

void BM_parallel_statisticalFilter(benchmark::State& st) {
  setThreads(st);
  std::vector<int> out;
  for (auto _ : st) {
    torVan::parallel_statisticalFilter(scene(), kK, kStd, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["kept"] = static_cast<double>(out.size());
}

void BM_pcl_StatisticalOutlierRemoval(benchmark::State& st) {
  // Asking for indices rather than a filtered cloud matches the output of the library's filter.
  pcl::Indices out;
  for (auto _ : st) {
    pcl::StatisticalOutlierRemoval<pcl::PointXYZRGB> sor;
    sor.setInputCloud(scene());
    sor.setMeanK(kK);
    sor.setStddevMulThresh(kStd);
    sor.filter(out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["kept"] = static_cast<double>(out.size());
}

void BM_parallel_radiusFilter(benchmark::State& st) {
  setThreads(st);
  std::vector<int> out;
  for (auto _ : st) {
    torVan::parallel_radiusFilter(scene(), kRadius, kMinNeighbours, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["kept"] = static_cast<double>(out.size());
}

void BM_pcl_RadiusOutlierRemoval(benchmark::State& st) {
  pcl::Indices out;
  for (auto _ : st) {
    pcl::RadiusOutlierRemoval<pcl::PointXYZRGB> ror;
    ror.setInputCloud(scene());
    ror.setRadiusSearch(kRadius);
    ror.setMinNeighborsInRadius(kMinNeighbours);
    ror.filter(out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["kept"] = static_cast<double>(out.size());
}

void BM_getOBB(benchmark::State& st) {
  const Eigen::Vector3f up(0, 0, 1);
  for (auto _ : st) {
    const torVan::OBB box = torVan::getOBB(scene(), 1, nullptr, up);
    benchmark::DoNotOptimize(box.position.x);
  }
}

// The flat counterpart of BM_getOBB, whose direction is z. The projection to x, y is done before
// the loop, so only the rectangle search is timed.
void BM_cv_minAreaRect(benchmark::State& st) {
  std::vector<cv::Point2f> pts;
  pts.reserve(scene()->size());
  for (const auto& p : scene()->points) pts.emplace_back(p.x, p.y);
  for (auto _ : st) {
    const cv::RotatedRect r = cv::minAreaRect(pts);
    benchmark::DoNotOptimize(r.angle);
  }
}

}  // namespace

BENCHMARK(BM_pcl_EuclideanClusterExtraction)->Unit(benchmark::kMillisecond);
// Real time is used because the main thread's CPU time would leave out work done by the pool's
// other threads.
BENCHMARK(BM_parallel_euclideanCluster)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pcl_StatisticalOutlierRemoval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parallel_statisticalFilter)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pcl_RadiusOutlierRemoval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parallel_radiusFilter)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cv_minAreaRect)->Unit(benchmark::kMillisecond);
// Sets no thread count itself: in a full run it inherits the default pool from the Arg(0) case
// before it.
BENCHMARK(BM_getOBB)->Unit(benchmark::kMillisecond);
