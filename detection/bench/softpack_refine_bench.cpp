// Soft-pack refinement beside PCL/Eigen doing the same jobs: re-growing of
// merged region clusters, growth of clusters in their oriented boxes, and
// the groove profile.
#include <benchmark/benchmark.h>

#include <cfloat>
#include <cmath>
#include <iostream>
#include <sstream>

#include <pcl/common/transforms.h>
#include <pcl/features/normal_3d.h>
#include <pcl/filters/crop_box.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <pcl/segmentation/region_growing.h>
#include <Eigen/Dense>

#include "scene_synth/sack_pile.h"
#include "scene_synth/scene_synth.h"
#include "scene_synth/zup_cloud.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "softpack_common.h"
#include "softpack_segment.h"
#include "torvan_util/xlog.h"

namespace {
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using Clusters = std::vector<pcl::PointIndices>;

// The vector comes in by value and is moved into the new object, so a caller's named vector is
// copied once and stays unchanged, while a temporary is not copied.
std::shared_ptr<pcl::PointIndices> ptr(std::vector<int> v) {
  auto p = std::make_shared<pcl::PointIndices>();
  p->indices = std::move(v);
  return p;
}

// Keeps the stages' console lines out of the benchmark's output.
struct Quiet {
  // sink must be declared before old: members are initialised in declaration order, and the
  // initialiser of old already uses sink's buffer.
  std::ostringstream sink;
  std::streambuf* old;
  // rdbuf installs the new buffer and returns the previous one, which is kept so that the
  // destructor can put it back.
  Quiet() : old(std::cout.rdbuf(sink.rdbuf())) {
    torvan_util::SetLogSink([](int, int, const std::string&) {});
  }
  // The body runs before the members are destroyed, so std::cout has its own buffer again by the
  // time sink goes away.
  ~Quiet() {
    std::cout.rdbuf(old);
    torvan_util::SetLogSink(nullptr);
  }
};

// A five-sack layer as the segmenter sees it (z up, 20 mm voxels, upright
// surfaces), its normals and three region clusters each holding whole
// sacks: {0, 1}, {2, 3} and {4}.
struct MergedPile {
  // Stays null until the constructor has filtered the scene. The indices in regions refer to this
  // cloud, not to the raw or downsampled one.
  std::shared_ptr<Cloud> cloud;
  pcl::PointCloud<pcl::Normal>::Ptr normals{new pcl::PointCloud<pcl::Normal>};
  Clusters regions;
  MergedPile() {
    scene_synth::Scene scene;
    scene.floor_z = 0;
    scene.objects = scene_synth::sackLayer(0, 0, 1800, 1);
    const auto frame = scene_synth::render(scene);
    auto raw = std::make_shared<Cloud>();
    scene_synth::toZUpCloud(frame.xyz, *raw);
    // The order matters: thin the cloud first, then estimate normals on the thinned points, then
    // select points by those normals.
    auto down = std::make_shared<Cloud>(torVan::downsampling(raw, 20.f, 20.f, 20.f));
    auto n = std::make_shared<pcl::PointCloud<pcl::Normal>>(
        torVan::estimateNormals(down, 20, 0.f, nullptr, nullptr, pcl::PointXYZ(0, 0, 0)));
    const std::vector<int> up = torVan::normalFilter(n, 45.f, 135.f, Eigen::Vector3f(0, 0, 1), true, {});
    // The selected points get new indices, so the normals in n no longer line up with them. They
    // are estimated again from the reduced cloud, which keeps cloud and normals equal in length
    // and order.
    cloud = std::make_shared<Cloud>(torVan::extractPointCloud(down, ptr(up), false));
    *normals = torVan::estimateNormals(cloud, 20, 0.f, nullptr, nullptr, pcl::PointXYZ(0, 0, 0));
    regions.resize(3);
    for (size_t i = 0; i < cloud->size(); ++i) {
      // Nearest sack centre (camera y is the cloud's y; x as is).
      const auto& p = cloud->points[i];
      // The search compares distances in x and y only. Because the test is a strict less-than, a
      // point equally far from two sacks goes to the one with the lower index.
      size_t best = 0;
      double d = DBL_MAX;
      for (size_t k = 0; k < scene.objects.size(); ++k) {
        const double e = std::hypot(p.x - scene.objects[k].x, p.y - scene.objects[k].y);
        if (e < d) d = e, best = k;
      }
      // Halving the sack index pairs them up: 0 and 1 go to region 0, 2 and 3 to region 1, 4 to
      // region 2. The min keeps a higher index, such as 6, inside the three regions. Each point
      // lands in exactly one region.
      regions[std::min<size_t>(best / 2, 2)].indices.push_back(static_cast<int>(i));
    }
  }
};
// The scene is rendered and prepared once, on the first call, which both users make before their
// timed loops.
const MergedPile& mergedPile() {
  static const MergedPile p;
  return p;
}

// Puts s into the state the refinement starts from: the cloud, a grower loaded with the same cloud
// and its normals, and the size limits. The grower's parameters are taken from s itself, so its
// defaults decide them. Call this before iterativeOptimization.
void setUp(SoftPackSegment& s, const MergedPile& p) {
  s.segCloud = p.cloud;
  // A reference, so what is set here stays in the grower that s owns.
  auto& rg = *s.regionGrower;
  rg.setInputCloud(p.cloud);
  *rg.normals_ = *p.normals;
  rg.number_of_neighbours_ = s.numberOfNeighbours;
  rg.radius_ = s.radius;
  rg.rgb_threshold_ = s.rgbThreshold;
  rg.distance_threshold_xy_ = s.distanceThreshold_XY;
  // The limits allow 25 percent either way: a length_1 of 800 would give a width range of 600 to
  // 1000.
  s.maxWidthLimit = 1.25f * s.length_1;
  s.minWidthLimit = 0.75f * s.length_1;
  s.maxHeightLimit = 1.25f * s.length_2;
  s.minHeightLimit = 0.75f * s.length_2;
}

void BM_IterativeOptimization(benchmark::State& st) {
  const auto& p = mergedPile();
  SoftPackSegment s;
  setUp(s, p);
  // isFindBest fills the angle schedule. The PCL benchmark gets its angles through the same call,
  // so both work through the same list.
  std::vector<float> sched;
  s.isFindBest(sched);
  // Lives until the function returns, so output is muted during the loop and restored before the
  // benchmark's results are printed.
  Quiet quiet;
  size_t found = 0;
  for (auto _ : st) {
    // Each pass gets its own copy of the merged regions and an empty output, so nothing carries
    // over from the pass before.
    Clusters rg = p.regions, out;
    s.iterativeOptimization(sched, -1, rg, out);
    found = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["clusters"] = static_cast<double>(found);
}
BENCHMARK(BM_IterativeOptimization)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: PCL's region growing on each merged cluster with the same angle
// schedule, until an angle parts it into pieces of at least minSize points.
void BM_PclRegrowSchedule(benchmark::State& st) {
  const auto& p = mergedPile();
  // Used only for its default parameters and its schedule; the growing itself is done by PCL.
  SoftPackSegment s;
  std::vector<float> sched;
  s.isFindBest(sched);
  auto xyz = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
  // Colour is dropped but the point order is kept, so p.normals and the region indices still fit
  // xyz.
  pcl::copyPointCloud(*p.cloud, *xyz);
  size_t found = 0;
  for (auto _ : st) {
    // Reset in each pass, so the counter shows the result of one pass and not a running sum.
    found = 0;
    for (const auto& c : p.regions) {
      pcl::IndicesPtr subset(new pcl::Indices(c.indices.begin(), c.indices.end()));
      for (float a : sched) {
        pcl::RegionGrowing<pcl::PointXYZ, pcl::Normal> rg;
        // Passing false tells the tree that neighbours need not come back sorted by distance.
        rg.setSearchMethod(pcl::search::KdTree<pcl::PointXYZ>::Ptr(new pcl::search::KdTree<pcl::PointXYZ>(false)));
        rg.setNumberOfNeighbours(static_cast<unsigned>(s.numberOfNeighbours));
        // With a minimum of 1 PCL throws no piece away; pieces are judged against minSize further
        // down.
        rg.setMinClusterSize(1);
        rg.setSmoothnessThreshold(a * static_cast<float>(M_PI) / 180.f);
        // Angles below 2.5 degrees use a fixed curvature threshold: 2.0 takes 0.01, while 2.5
        // already takes the value from s.
        rg.setCurvatureThreshold(a < 2.5f ? 0.01f : s.curvatureThreshold);
        rg.setResidualTestFlag(false);
        rg.setInputCloud(xyz);
        rg.setInputNormals(p.normals);
        // Restricts growing and neighbour search to this cluster, while the resulting indices
        // still refer to the whole cloud.
        rg.setIndices(subset);
        std::vector<pcl::PointIndices> pieces;
        rg.extract(pieces);
        size_t big = 0;
        // The comparison adds 1 or 0, so big counts the pieces with at least minSize points.
        for (const auto& q : pieces) big += static_cast<int>(q.indices.size()) >= s.minSize;
        // Two large pieces end the schedule; a single one does so only if the whole cluster is no
        // larger than maxSize. With a minSize of 400, pieces of 900, 850 and 30 points give big =
        // 2 and stop. A cluster for which no angle passes adds nothing to found.
        if (big >= 2 || (big == 1 && static_cast<int>(c.indices.size()) <= s.maxSize)) {
          found += big;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(found);
  }
  st.counters["clusters"] = static_cast<double>(found);
}
BENCHMARK(BM_PclRegrowSchedule)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 300k points on a gently waved floor at 10 mm spacing, and ten
// 400 x 300 clusters turned by 20 degrees.
struct Floor {
  std::shared_ptr<Cloud> cloud = std::make_shared<Cloud>();
  std::vector<torVan::OBB> boxes;
  Floor() {
    // 548 steps each way give 300,304 points, and the height stays within 20 of zero.
    for (float x = 0; x < 5480; x += 10)
      for (float y = 0; y < 5480; y += 10) {
        pcl::PointXYZRGB q;
        q.x = x;
        q.y = y;
        q.z = 20.f * std::sin(x / 700.f) * std::cos(y / 900.f);
        cloud->push_back(q);
      }
    const float c = std::cos(0.349f), s = std::sin(0.349f);
    for (int k = 0; k < 10; ++k) {
      // Integer division and remainder lay the boxes out in two rows of five: k = 7 gives cx =
      // 2800 and cy = 4000. A box reaches 250 from its centre at the corners, so with centres at
      // least 1000 apart none overlap.
      const float cx = 800.f + 1000.f * static_cast<float>(k % 5), cy = 1500.f + 2500.f * static_cast<float>(k / 5);
      std::vector<int> idx;
      for (size_t i = 0; i < cloud->size(); ++i) {
        const float dx = cloud->points[i].x - cx, dy = cloud->points[i].y - cy;
        // The offset is turned into the box's own axes before being compared with the half sizes
        // 200 and 150. For dx = 100, dy = 0 the turned offset is about (94, -34), which is inside.
        if (std::abs(c * dx + s * dy) <= 200.f && std::abs(-s * dx + c * dy) <= 150.f)
          idx.push_back(static_cast<int>(i));
      }
      boxes.push_back(torVan::getOBB(cloud, 1, ptr(idx), Eigen::Vector3f(0, 0, 1)));
    }
  }
};
const Floor& floorScene() {
  static const Floor f;
  return f;
}
// kFx, kFy and kFz are fractions of the box's extent, added at both ends by the crop below: an
// extent of 400 with 0.45 gains 180 per side and becomes 760. On the 10-spaced floor, kTol = 24
// reaches points two grid steps away.
constexpr float kFx = 0.45f, kFy = 0.27f, kFz = 0.05f, kTol = 24.f;

void BM_ApplyExpandOBB(benchmark::State& st) {
  const auto& f = floorScene();
  SoftPackSegment s;
  size_t total = 0;
  for (auto _ : st) {
    // The total is restarted per pass and sums the sizes returned for the ten boxes.
    total = 0;
    for (const auto& b : f.boxes)
      total +=
          s.applyExpandOBB(f.cloud, b, 400, static_cast<int>(f.cloud->size()), kTol, kFx, kFy, kFz, nullptr).size();
    benchmark::DoNotOptimize(total);
  }
  st.counters["points"] = static_cast<double>(total);
}
BENCHMARK(BM_ApplyExpandOBB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: the points turned into each box's frame, pcl::CropBox with the
// grown corners, then PCL's Euclidean clusters of what it kept, largest.
void BM_PclCropBoxClusters(benchmark::State& st) {
  const auto& f = floorScene();
  size_t total = 0;
  for (auto _ : st) {
    total = 0;
    for (const auto& b : f.boxes) {
      Eigen::Affine3f to_box = Eigen::Affine3f::Identity();
      // This is the inverse of the box's pose. For a pure rotation the transpose is the inverse,
      // so a point p maps to R^T p - R^T t, and the box position itself maps to the origin.
      to_box.linear() = b.rotation.transpose();
      to_box.translation() = -(b.rotation.transpose() * Eigen::Vector3f(b.position.x, b.position.y, b.position.z));
      auto local = std::make_shared<Cloud>();
      pcl::transformPointCloud(*f.cloud, *local, to_box);
      const Eigen::Vector3f lo(b.min_point.x, b.min_point.y, b.min_point.z),
          hi(b.max_point.x, b.max_point.y, b.max_point.z);
      // e is the box's size along its own axes, which is why the points had to be turned into its
      // frame first.
      const Eigen::Vector3f e = hi - lo, g(kFx, kFy, kFz);
      pcl::CropBox<pcl::PointXYZRGB> crop;
      crop.setInputCloud(local);
      // homogeneous appends a 1, since CropBox takes four-component corners. A lower corner at
      // -200 with an extent of 400 moves to -380.
      crop.setMin((lo - g.cwiseProduct(e)).homogeneous());
      crop.setMax((hi + g.cwiseProduct(e)).homogeneous());
      pcl::IndicesPtr kept(new pcl::Indices);
      // Returns indices instead of points. The transform kept the point order, so they are equally
      // valid for f.cloud, where clustering then runs; turning and shifting do not change
      // distances.
      crop.filter(*kept);
      pcl::EuclideanClusterExtraction<pcl::PointXYZRGB> ec;
      ec.setClusterTolerance(kTol);
      ec.setMinClusterSize(400);
      // An upper limit equal to the cloud's size means no cluster is rejected for being too large.
      ec.setMaxClusterSize(static_cast<pcl::uindex_t>(f.cloud->size()));
      ec.setInputCloud(f.cloud);
      ec.setIndices(kept);
      std::vector<pcl::PointIndices> parts;
      ec.extract(parts);
      // PCL returns clusters sorted from largest to smallest, so the front one is the largest. If
      // none reaches 400 points the list is empty and the box adds nothing.
      if (!parts.empty()) total += parts.front().indices.size();
    }
    benchmark::DoNotOptimize(total);
  }
  st.counters["points"] = static_cast<double>(total);
}
BENCHMARK(BM_PclCropBoxClusters)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20k points of two bag tops with a groove, along a line turned by 30 degrees.
struct Profile {
  std::shared_ptr<Cloud> cloud = std::make_shared<Cloud>();
  std::vector<int> idx;
  Profile() {
    const float a = 0.5236f;
    for (int i = 0; i < 20000; ++i) {
      // 400 steps of 2.25 along y, from -450 to 447.75, are repeated in 50 rows 4 apart in x.
      const float y = -450.f + 900.f * static_cast<float>(i % 400) / 400.f,
                  x = -100.f + 4.f * static_cast<float>(i / 400);
      pcl::PointXYZRGB q;
      // Turns the profile by -30 degrees about z, so a turn of +30 degrees brings the groove's
      // cross-section back onto the y axis.
      q.x = std::cos(a) * x + std::sin(a) * y;
      q.y = -std::sin(a) * x + std::cos(a) * y;
      // The groove is 40 deep for |y| up to 30, rises linearly and ends at |y| = 60: at |y| = 45
      // the factor is 0.5 and the depth 20. The sine adds a ripple of at most 0.5.
      q.z = -40.f * std::min(1.f, std::max(0.f, (60.f - std::abs(y)) / 30.f)) + 0.5f * std::sin(0.37f * x + 0.91f * y);
      idx.push_back(static_cast<int>(cloud->size()));
      cloud->push_back(q);
    }
  }
};
const Profile& profile() {
  static const Profile p;
  return p;
}

void BM_DiscreteCurve(benchmark::State& st) {
  const auto& p = profile();
  SoftPackSegment s;
  s.segCloud = p.cloud;
  auto idx = ptr(p.idx);
  float minz = 0.f;
  for (auto _ : st) {
    // The angle is passed as 30 here, while the Eigen run gives the same turn in radians,
    // 0.5235988.
    minz = s.discreteCurve(idx, 30.f);
    benchmark::DoNotOptimize(minz);
  }
  st.counters["minz"] = minz;
}
BENCHMARK(BM_DiscreteCurve)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Anchor: the same copy, turn and binning, an Eigen least-squares line and
// the smallest residual of the middle two thirds.
void BM_EigenProfileLine(benchmark::State& st) {
  const auto& p = profile();
  float minz = 0.f;
  for (auto _ : st) {
    Cloud copy;
    copy.points.reserve(p.idx.size());
    for (int i : p.idx) copy.points.push_back(p.cloud->points.at(static_cast<size_t>(i)));
    Eigen::Affine3f t = Eigen::Affine3f::Identity();
    t.rotate(Eigen::AngleAxisf(0.5235988f, Eigen::Vector3f::UnitZ()));
    pcl::transformPointCloud(copy, copy, t, true);
    float ymin = FLT_MAX, ymax = -FLT_MAX;
    for (const auto& q : copy.points) ymin = std::min(ymin, q.y), ymax = std::max(ymax, q.y);
    // A y range of 897.75 gives 44 + 1 = 45 bins. The extra one is needed for the points at the
    // upper end.
    const int bins = static_cast<int>((ymax - ymin) / 20.f) + 1;
    std::vector<double> sy(static_cast<size_t>(bins), 0), sz(static_cast<size_t>(bins), 0);
    std::vector<int> n(static_cast<size_t>(bins), 0);
    for (const auto& q : copy.points) {
      // The offset is first cut to a whole number, then divided: 59.9 becomes 59, then 2.95, then
      // bin 2. Cutting only lowers the value, so the index stays below bins.
      const auto b = static_cast<size_t>(static_cast<float>(static_cast<int>(q.y - ymin)) / 20.f);
      sy[b] += q.y, sz[b] += q.z, ++n[b];
    }
    std::vector<double> ys, zs;
    // Empty bins are skipped, which avoids dividing by zero. ys therefore stays in ascending order
    // but may be shorter than bins.
    for (size_t b = 0; b < n.size(); ++b)
      if (n[b]) ys.push_back(sy[b] / n[b]), zs.push_back(sz[b] / n[b]);
    const int m = static_cast<int>(ys.size());
    Eigen::MatrixXd A(m, 2);
    Eigen::VectorXd z(m);
    // Each row is (1, y), so the solution holds the line's offset in line(0) and its slope in
    // line(1).
    for (int k = 0; k < m; ++k) A(k, 0) = 1, A(k, 1) = ys[static_cast<size_t>(k)], z(k) = zs[static_cast<size_t>(k)];
    const Eigen::Vector2d line = A.colPivHouseholderQr().solve(z);
    double best = DBL_MAX;
    // With 45 filled bins m / 6 is 7, so k runs from 7 to 35 and the ends are left out. The
    // groove, around bin 22, lies inside that window. It also pulls the fitted line down by about
    // 4, so the smallest residual comes out near -36, not -40.
    for (int k = m / 6; k <= 5 * (m / 6); ++k)
      best = std::min(best, zs[static_cast<size_t>(k)] - (line(0) + line(1) * ys[static_cast<size_t>(k)]));
    minz = static_cast<float>(best);
    benchmark::DoNotOptimize(minz);
  }
  st.counters["minz"] = minz;
}
BENCHMARK(BM_EigenProfileLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
