// The soft-pack region grower against PCL's region growing and small scenes
// with a known answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include <pcl/features/normal_3d.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/region_growing.h>

#include "softpack_common.h"

namespace {
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using Normals = pcl::PointCloud<pcl::Normal>;

pcl::PointXYZRGB pt(float x, float y, float z, std::uint8_t grey = 200) {
  pcl::PointXYZRGB p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.r = p.g = p.b = grey;
  p.a = 255;
  return p;
}

pcl::Normal nrm(Eigen::Vector3f n, float curvature = 0.f) {
  n.normalize();
  pcl::Normal o;
  o.normal_x = n.x();
  o.normal_y = n.y();
  o.normal_z = n.z();
  o.curvature = curvature;
  return o;
}

// A grid of points on z = f(x, y) over [x0, x1) x [y0, y1) with its exact
// upward normals.
template <class F>
void addSurface(Cloud& c, Normals& n, float x0, float x1, float y0, float y1, float step, F f) {
  for (float x = x0; x < x1; x += step)
    for (float y = y0; y < y1; y += step) {
      const float h = 0.01f;
      const float z = f(x, y);
      const float fx = (f(x + h, y) - f(x - h, y)) / (2 * h), fy = (f(x, y + h) - f(x, y - h)) / (2 * h);
      c.push_back(pt(x, y, z));
      n.push_back(nrm(Eigen::Vector3f(-fx, -fy, 1.f)));
    }
}

std::set<std::set<int>> asSets(const std::vector<pcl::PointIndices>& regions) {
  std::set<std::set<int>> s;
  for (const auto& r : regions) s.insert(std::set<int>(r.indices.begin(), r.indices.end()));
  return s;
}

struct Grown {
  std::vector<pcl::PointIndices> regions;
  torVan::RegionGrowing rg;
};

void grow(torVan::RegionGrowing& rg, const Cloud& c, const Normals& n, std::vector<pcl::PointIndices>& out) {
  rg.setInputCloud(std::make_shared<Cloud>(c));
  *rg.normals_ = n;
  rg.extract(out);
}
}  // namespace

// Separate smooth patches (planes at several tilts, a gentle dome, a
// cylinder section), noisy and with PCL's own normals: the same region sets
// as pcl::RegionGrowing with the same smoothness and curvature, residual off.
TEST(RegionGrowing, SameRegionsAsPclOnSeparatePatches) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.f, 0.3f);
  Cloud c;
  Normals exact;
  addSurface(c, exact, 0, 300, 0, 200, 10, [](float, float) { return 0.f; });
  addSurface(c, exact, 500, 800, 0, 250, 10, [](float x, float) { return 0.15f * x; });
  addSurface(c, exact, 0, 260, 400, 700, 10, [](float, float y) { return 500.f - 0.3f * y; });
  addSurface(c, exact, 500, 800, 400, 700, 10, [](float x, float y) {
    const float dx = x - 650.f, dy = y - 550.f;
    return 300.f - (dx * dx + dy * dy) / 4000.f;
  });
  addSurface(c, exact, 1000, 1300, 0, 300, 10,
             [](float x, float) { return std::sqrt(std::max(0.f, 600.f * 600.f - (x - 1150.f) * (x - 1150.f))); });
  for (auto& p : c.points) p.z += noise(rng);
  auto cloud = std::make_shared<Cloud>(c);
  auto normals = std::make_shared<Normals>();
  pcl::NormalEstimation<pcl::PointXYZRGB, pcl::Normal> ne;
  ne.setInputCloud(cloud);
  ne.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(new pcl::search::KdTree<pcl::PointXYZRGB>));
  ne.setKSearch(16);
  ne.setViewPoint(0.f, 0.f, 5000.f);
  ne.compute(*normals);

  for (float smooth_deg : {6.f, 12.f}) {
    pcl::RegionGrowing<pcl::PointXYZRGB, pcl::Normal> ref;
    ref.setInputCloud(cloud);
    ref.setInputNormals(normals);
    ref.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(new pcl::search::KdTree<pcl::PointXYZRGB>));
    ref.setNumberOfNeighbours(20);
    ref.setMinClusterSize(50);
    ref.setSmoothModeFlag(true);
    ref.setSmoothnessThreshold(smooth_deg * static_cast<float>(M_PI) / 180.f);
    ref.setCurvatureTestFlag(true);
    ref.setCurvatureThreshold(0.2f);
    ref.setResidualTestFlag(false);
    std::vector<pcl::PointIndices> want;
    ref.extract(want);

    torVan::RegionGrowing rg;
    rg.min_region_size_ = 50;
    rg.number_of_neighbours_ = 20;
    rg.radius_ = 25.f;
    rg.smoothness_cos_ = std::cos(smooth_deg * static_cast<float>(M_PI) / 180.f);
    std::vector<pcl::PointIndices> got;
    grow(rg, c, *normals, got);
    EXPECT_EQ(5u, want.size()) << smooth_deg;
    EXPECT_EQ(asSets(want), asSets(got)) << smooth_deg;
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].indices.size(), got[i].indices.size());
    EXPECT_EQ(got.size(), rg.region_seeds_.size());
    EXPECT_NEAR(10.f, rg.cloud_resolution_, 0.5f);
  }
}

// Two planes tilted 11.3 degrees meeting along x = 0: at a ridge they join
// across the normal change, in a valley (a crease between two bags) they
// stay apart. A tilt beyond about 25.8 degrees never joins.
TEST(RegionGrowing, RidgeJoinsValleyAndSteepStayApart) {
  struct Case {
    const char* what;
    float slope;  // dz/d|x|
    size_t regions;
  } cases[] = {{"ridge", -0.2f, 1}, {"valley", 0.2f, 2}, {"steep ridge", -0.6f, 2}};
  for (const auto& k : cases) {
    Cloud c;
    Normals n;
    addSurface(c, n, -200, 200, 0, 200, 10, [&](float x, float) { return k.slope * std::abs(x + 5.f); });
    torVan::RegionGrowing rg;
    rg.radius_ = 15.f;
    rg.distance_threshold_xy_ = 30.f;
    rg.smoothness_cos_ = std::cos(8.f * static_cast<float>(M_PI) / 180.f);
    std::vector<pcl::PointIndices> got;
    grow(rg, c, n, got);
    EXPECT_EQ(k.regions, got.size()) << k.what;
    size_t total = 0;
    for (const auto& r : got) total += r.indices.size();
    EXPECT_EQ(c.size(), total) << k.what;
  }
}

// One scan line across a fold at t = -5, laid along x and along y: the two
// points either side (t = -10 and 0, level with each other) have normals
// tilted 11.3 degrees towards and away from each other along the line. The
// line offers no diagonal neighbours, so the two sides join only across the
// fold, and only at a ridge. At 20 degrees the normals (22.6 apart) still
// differ and the convexity test decides.
TEST(RegionGrowing, ScanLineAcrossAFoldInEitherAxis) {
  struct Case {
    const char* what;
    float slope;  // dz/d|t + 5|
    float smooth_deg;
    size_t regions;
  } cases[] = {
      {"ridge", -0.2f, 8.f, 1}, {"valley", 0.2f, 8.f, 2}, {"ridge", -0.2f, 20.f, 1}, {"valley", 0.2f, 20.f, 2}};
  for (bool along_x : {true, false})
    for (const auto& k : cases) {
      Cloud c;
      Normals n;
      const auto fold = [&](float t) { return k.slope * std::abs(t + 5.f); };
      if (along_x)
        addSurface(c, n, -50, 51, 0, 1, 10, [&](float x, float) { return fold(x); });
      else
        addSurface(c, n, 0, 1, -50, 51, 10, [&](float, float y) { return fold(y); });
      ASSERT_EQ(11u, c.size());
      torVan::RegionGrowing rg;
      rg.radius_ = 15.f;
      rg.distance_threshold_xy_ = 30.f;
      rg.smoothness_cos_ = std::cos(k.smooth_deg * static_cast<float>(M_PI) / 180.f);
      std::vector<pcl::PointIndices> got;
      grow(rg, c, n, got);
      EXPECT_EQ(k.regions, got.size()) << k.what << " " << k.smooth_deg << (along_x ? " along x" : " along y");
      if (k.regions == 2 && got.size() == 2) {  // the side of t = 0 .. 50 first
        EXPECT_EQ(6u, got[0].indices.size());
        EXPECT_EQ(5u, got[1].indices.size());
      }
    }
}

TEST(RegionGrowing, SettingsAndEdgeCases) {
  Cloud c;
  Normals n;
  addSurface(c, n, 0, 100, 0, 100, 10, [](float, float) { return 0.f; });   // 100 points
  addSurface(c, n, 300, 350, 0, 50, 10, [](float, float) { return 0.f; });  // 25 points
  const auto run = [&](const std::function<void(torVan::RegionGrowing&)>& set) {
    torVan::RegionGrowing rg;
    rg.radius_ = 15.f;
    set(rg);
    std::vector<pcl::PointIndices> got;
    grow(rg, c, n, got);
    std::vector<size_t> sizes;
    for (const auto& r : got) sizes.push_back(r.indices.size());
    return sizes;
  };
  using V = std::vector<size_t>;
  EXPECT_EQ(V({100, 25}), run([](torVan::RegionGrowing&) {}));
  EXPECT_EQ(V({100}), run([](torVan::RegionGrowing& r) { r.min_region_size_ = 26; }));
  EXPECT_EQ(V({25}), run([](torVan::RegionGrowing& r) { r.max_region_size_ = 99; }));
  // Sizes compare as unsigned 64-bit after sign extension.
  EXPECT_EQ(V(), run([](torVan::RegionGrowing& r) { r.min_region_size_ = -1; }));
  EXPECT_EQ(V({100, 25}), run([](torVan::RegionGrowing& r) { r.max_region_size_ = -1; }));
  // A subset grows only on its points; duplicates are grown once.
  EXPECT_EQ(V({3}), run([](torVan::RegionGrowing& r) {
              r.use_indices_ = true;
              *r.indices_ = {100, 101, 101, 102, 100};
            }));
  EXPECT_EQ(V(), run([](torVan::RegionGrowing& r) { r.use_indices_ = true; }));
  EXPECT_THROW(run([](torVan::RegionGrowing& r) {
                 r.use_indices_ = true;
                 *r.indices_ = {0, 125};
               }),
               std::out_of_range);
  EXPECT_THROW(run([](torVan::RegionGrowing& r) {
                 r.use_indices_ = true;
                 *r.indices_ = {-1, 3};
               }),
               std::out_of_range);

  // No cloud, or normals of another count: nothing.
  torVan::RegionGrowing rg;
  std::vector<pcl::PointIndices> got(3);
  rg.extract(got);
  EXPECT_TRUE(got.empty());
  rg.setInputCloud(std::make_shared<Cloud>(c));
  rg.normals_->resize(c.size() - 1);
  rg.extract(got);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(rg.region_seeds_.empty());
}

// Colour splits at the threshold (255 never rejects); high-curvature points
// join but never carry the growth on.
TEST(RegionGrowing, ColourAndCurvature) {
  Cloud c;
  Normals n;
  addSurface(c, n, 0, 200, 0, 10, 10, [](float, float) { return 0.f; });  // a row of 20 points
  for (size_t i = 10; i < c.size(); ++i) c.points[i].r = c.points[i].g = c.points[i].b = 0;
  const auto sizes = [&](int rgb, float curvature) {
    Normals nn = n;
    for (auto& q : nn.points) q.curvature = curvature;
    torVan::RegionGrowing rg;
    rg.radius_ = 10.5f;  // each point sees itself and its two neighbours
    rg.rgb_threshold_ = rgb;
    std::vector<pcl::PointIndices> got;
    grow(rg, c, nn, got);
    std::vector<size_t> s;
    for (const auto& r : got) s.push_back(r.indices.size());
    return s;
  };
  using V = std::vector<size_t>;
  EXPECT_EQ(V({20}), sizes(255, 0.f));
  EXPECT_EQ(V({10, 10}), sizes(115, 0.f));  // 3 x 115^2 < 3 x 200^2
  EXPECT_EQ(V({20}), sizes(200, 0.f));
  // Every point above the curvature threshold: seed plus its direct
  // neighbours, then the next free point seeds.
  const V high = sizes(255, 0.5f);
  size_t total = 0;
  for (size_t s : high) {
    EXPECT_LE(s, 3u);
    total += s;
  }
  EXPECT_EQ(20u, total);
}
