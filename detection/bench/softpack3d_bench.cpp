// 3-D soft-pack segmentation beside PCL doing the same jobs: region growing,
// the coarse segmentation chain and the per-cluster outlier filter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include <pcl/features/normal_3d.h>
#include <pcl/features/normal_3d_omp.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <pcl/segmentation/region_growing.h>
#include <opencv2/core.hpp>

#include "scene_synth/sack_pile.h"
#include "scene_synth/scene_synth.h"
#include "scene_synth/zup_cloud.h"
#include "softpack_common.h"
#include "softpack_segment.h"
#include "torvan_util/xlog.h"

namespace {
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using Normals = pcl::PointCloud<pcl::Normal>;

// About 100k points on a pile of 3 x 4 domes, with normals.
struct Surface {
  // Both clouds are allocated before the constructor body runs, because it fills cloud point by
  // point and then writes into *normals.
  std::shared_ptr<Cloud> cloud = std::make_shared<Cloud>();
  std::shared_ptr<Normals> normals = std::make_shared<Normals>();
  Surface() {
    // The grid is 316 x 316 = 99,856 points, 10 apart. x covers four periods of 790 and y three of
    // 1053, which gives the twelve domes.
    for (float x = 0; x < 3160; x += 10)
      for (float y = 0; y < 3160; y += 10) {
        // u and v run from -1 at one edge of a dome to just under 1 at the other: x = 395 gives u
        // = 0, and x = 790 wraps back to -1.
        const float u = std::fmod(x, 790.f) / 395.f - 1.f, v = std::fmod(y, 1053.f) / 526.5f - 1.f;
        // Near a dome's corners u^4 + v^4 exceeds 1, so the clamp to 0 keeps sqrt from returning
        // NaN and leaves flat ground there. At u = v = 0 the height is 75.
        const float h = 75.f * std::sqrt(std::max(0.f, 1.f - u * u * u * u - v * v * v * v));
        pcl::PointXYZRGB p;
        p.x = x;
        p.y = y;
        p.z = h;
        p.r = p.g = p.b = 200;
        cloud->push_back(p);
      }
    pcl::NormalEstimationOMP<pcl::PointXYZRGB, pcl::Normal> ne;
    ne.setInputCloud(cloud);
    ne.setKSearch(16);
    // A fitted normal has no sign of its own. PCL flips it toward this viewpoint high above the
    // cloud, so normals on the flat parts agree in pointing up.
    ne.setViewPoint(0, 0, 5000);
    ne.compute(*normals);
  }
};
// Built on the first call, which the benchmarks make before their timed loops, and shared
// read-only from then on.
const Surface& surface() {
  static const Surface s;
  return s;
}

void BM_RegionGrowingExtract(benchmark::State& st) {
  // range(0) is the Arg given at registration, 1 or 4, and sets OpenCV's thread count.
  cv::setNumThreads(static_cast<int>(st.range(0)));
  const auto& s = surface();
  torVan::RegionGrowing rg;
  // On flat parts of the 10-spaced grid a circle of radius 25 holds 21 points, centre included, so
  // it is about as wide as the 20 neighbours asked for next.
  rg.radius_ = 25.f;
  rg.number_of_neighbours_ = 20;
  rg.min_region_size_ = 100;
  // This threshold is a cosine, about 0.990 for 8 degrees, while PCL's setter takes the angle in
  // radians, about 0.140. Change both together or the two runs stop being comparable.
  rg.smoothness_cos_ = std::cos(8.f * static_cast<float>(M_PI) / 180.f);
  // Input is handed over once, outside the timing. The normals are copied by value and must match
  // the cloud point for point.
  rg.setInputCloud(s.cloud);
  *rg.normals_ = *s.normals;
  std::vector<pcl::PointIndices> regions;
  for (auto _ : st) {
    rg.extract(regions);
    benchmark::DoNotOptimize(regions.data());
  }
  st.counters["regions"] = static_cast<double>(regions.size());
  // A negative count returns OpenCV to its default, so this setting does not carry over to
  // benchmarks that run later.
  cv::setNumThreads(-1);
}
// Wall-clock time is used because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_RegionGrowingExtract)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: PCL's region growing, same smoothness and curvature, 20 nearest
// neighbours, residual test off (its search tree built inside, as ours).
void BM_PclRegionGrowing(benchmark::State& st) {
  const auto& s = surface();
  std::vector<pcl::PointIndices> regions;
  for (auto _ : st) {
    // The grower is created anew in each pass, so its setup is part of the measured time.
    pcl::RegionGrowing<pcl::PointXYZRGB, pcl::Normal> rg;
    rg.setInputCloud(s.cloud);
    rg.setInputNormals(s.normals);
    rg.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(new pcl::search::KdTree<pcl::PointXYZRGB>));
    rg.setNumberOfNeighbours(20);
    rg.setMinClusterSize(100);
    rg.setSmoothnessThreshold(8.f * static_cast<float>(M_PI) / 180.f);
    // In PCL a point above this curvature can still join a region, but growth does not continue
    // from it.
    rg.setCurvatureThreshold(0.2f);
    rg.setResidualTestFlag(false);
    rg.extract(regions);
    benchmark::DoNotOptimize(regions.data());
  }
  st.counters["regions"] = static_cast<double>(regions.size());
}
BENCHMARK(BM_PclRegionGrowing)->Unit(benchmark::kMillisecond)->UseRealTime();

// A five-sack layer seen by a 640 x 480 camera: about 300k points, z up.
std::shared_ptr<Cloud> pileCloud() {
  // The lambda runs once, so rendering is paid for on the first call and both coarse benchmarks
  // get the same cloud.
  static std::shared_ptr<Cloud> cloud = [] {
    scene_synth::Scene s;
    // 640 x 480 gives 307,200 pixels. With the principal point in the middle, a focal length of
    // 700 sees about 49 degrees across.
    s.camera.width = 640;
    s.camera.height = 480;
    s.camera.fx = s.camera.fy = 700;
    s.camera.cx = 320;
    s.camera.cy = 240;
    s.floor_z = 0;
    s.objects = scene_synth::sackLayer(0, 20, 1800, 1);
    const auto f = scene_synth::render(s);
    auto c = std::make_shared<Cloud>();
    scene_synth::toZUpCloud(f.xyz, *c);
    return c;
  }();
  return cloud;
}

void BM_CoarseSegment(benchmark::State& st) {
  torvan_util::SetLogLevel(5);
  const auto cloud = pileCloud();
  SoftPackSegment s;
  // The outputs live outside the loop, so the cluster counter below reports what the last pass
  // left.
  Cloud out;
  std::vector<pcl::PointIndices> clusters;
  Pile pile;
  for (auto _ : st) {
    benchmark::DoNotOptimize(s.coarseSegment(cloud, out, clusters, pile));
  }
  st.counters["points"] = static_cast<double>(cloud->size());
  st.counters["clusters"] = static_cast<double>(clusters.size());
}
BENCHMARK(BM_CoarseSegment)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: the same filtering and growing as a PCL chain.
void BM_PclCoarseChain(benchmark::State& st) {
  const auto cloud = pileCloud();
  std::vector<pcl::PointIndices> regions;
  for (auto _ : st) {
    auto w = std::make_shared<Cloud>();
    pcl::VoxelGrid<pcl::PointXYZRGB> vg;
    vg.setInputCloud(cloud);
    vg.setLeafSize(20, 20, 20);
    // Each occupied 20-unit voxel is replaced by the centroid of its points, so the later steps
    // work on far fewer points.
    vg.filter(*w);
    auto n = std::make_shared<Normals>();
    pcl::NormalEstimationOMP<pcl::PointXYZRGB, pcl::Normal> ne;
    ne.setInputCloud(w);
    ne.setKSearch(20);
    ne.setViewPoint(0, 0, 0);
    ne.compute(*n);
    auto f = std::make_shared<Cloud>();
    pcl::StatisticalOutlierRemoval<pcl::PointXYZRGB> sor;
    sor.setInputCloud(w);
    sor.setMeanK(50);
    // A point is dropped when its mean distance to its 50 neighbours exceeds the cloud's average
    // by more than three standard deviations.
    sor.setStddevMulThresh(3.0);
    sor.filter(*f);
    std::vector<pcl::PointIndices> parts;
    pcl::EuclideanClusterExtraction<pcl::PointXYZRGB> ec;
    ec.setInputCloud(f);
    ec.setClusterTolerance(27);
    ec.setMinClusterSize(400);
    ec.extract(parts);
    // Filtering renumbered the points, and PCL's region growing needs exactly one normal per input
    // point, so normals are computed again on f with the same estimator settings.
    auto n2 = std::make_shared<Normals>();
    ne.setInputCloud(f);
    ne.compute(*n2);
    pcl::RegionGrowing<pcl::PointXYZRGB, pcl::Normal> rg;
    rg.setInputCloud(f);
    rg.setInputNormals(n2);
    rg.setNumberOfNeighbours(25);
    rg.setMinClusterSize(400);
    rg.setSmoothnessThreshold(8.f * static_cast<float>(M_PI) / 180.f);
    rg.setCurvatureThreshold(0.2f);
    rg.setResidualTestFlag(false);
    rg.extract(regions);
    benchmark::DoNotOptimize(regions.data());
  }
}
BENCHMARK(BM_PclCoarseChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Twenty clusters of 1500 points with strays.
struct Clusters {
  std::shared_ptr<Cloud> cloud = std::make_shared<Cloud>();
  std::vector<pcl::PointIndices> list;
  Clusters() {
    // The fixed seed makes each Clusters object hold the same points, so the two per-cluster
    // benchmarks get equal input.
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0.f, 40.f);
    list.resize(20);
    for (size_t k = 0; k < list.size(); ++k)
      for (int i = 0; i < 1500; ++i) {
        // The index is taken before push_back, so it names the point about to be added. Cluster k
        // owns indices 1500k to 1500k + 1499.
        list[k].indices.push_back(static_cast<int>(cloud->size()));
        pcl::PointXYZRGB p;
        // Centres lie 1000 apart, 25 standard deviations, so the clusters stay well separated.
        p.x = 1000.f * k + g(rng);
        p.y = g(rng);
        // One point in 100 is a stray, 15 per cluster. With 50 neighbours, a stray has at most 14
        // other strays to count, so at least 36 lie in the distant main body and raise its mean
        // distance.
        p.z = i % 100 == 0 ? 500.f : g(rng);
        cloud->push_back(p);
      }
  }
};

void BM_PerClusterStatisticalFilter(benchmark::State& st) {
  cv::setNumThreads(static_cast<int>(st.range(0)));
  static const Clusters c;
  SoftPackSegment s;
  s.segCloud = c.cloud;
  s.nr_k = 50;
  for (auto _ : st) {
    // A fresh copy lets each pass start from the unfiltered clusters. The PCL run copies too, so
    // both timings include that cost.
    auto list = c.list;
    s.statisticalFilter(list);
    benchmark::DoNotOptimize(list.data());
  }
  cv::setNumThreads(-1);
}
BENCHMARK(BM_PerClusterStatisticalFilter)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PclStatisticalPerCluster(benchmark::State& st) {
  static const Clusters c;
  for (auto _ : st) {
    auto list = c.list;
    for (auto& cl : list) {
      auto sub = std::make_shared<Cloud>();
      // Points are copied in the order of cl.indices, so position i in sub stands for
      // cl.indices[i] in the whole cloud.
      for (int i : cl.indices) sub->push_back(c.cloud->points[static_cast<size_t>(i)]);
      pcl::StatisticalOutlierRemoval<pcl::PointXYZRGB> sor;
      sor.setInputCloud(sub);
      sor.setMeanK(50);
      sor.setStddevMulThresh(3.0);
      pcl::Indices kept;
      sor.filter(kept);
      std::vector<int> out;
      // kept holds positions within sub, so they are mapped back: in cluster 2, which starts at
      // 3000, a kept 7 becomes 3007.
      for (int i : kept) out.push_back(cl.indices[static_cast<size_t>(i)]);
      cl.indices.swap(out);
    }
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_PclStatisticalPerCluster)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Expands to main, which runs the benchmarks registered above. A program can have only one.
BENCHMARK_MAIN();
