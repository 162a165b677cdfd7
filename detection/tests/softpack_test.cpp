// Cloud and contour utilities against PCL, OpenCV and brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <pcl/filters/voxel_grid.h>
#include <opencv2/imgproc.hpp>

#include "softpack_common.h"

namespace {
using CloudXYZ = pcl::PointCloud<pcl::PointXYZ>;
using CloudRGB = pcl::PointCloud<pcl::PointXYZRGB>;

// The fixed seed makes a cloud repeatable within one build. The order in which the three
// coordinate arguments draw from rng is unspecified in C++, so tests should compare against a
// reference and not hard-code coordinates. The anchor is pushed even when n is 0.
std::shared_ptr<CloudXYZ> randomCloud(size_t n, unsigned seed) {
  auto c = std::make_shared<CloudXYZ>();
  // Points away from the cell borders of a 25 mm grid anchored at the origin,
  // where PCL's grid (multiples of the leaf) and ours (the minimum) agree.
  std::mt19937 rng(seed);
  // 24 x 24 x 16 = 9216 possible cells, so 20000 points put about two in a cell on average and the
  // centroids really are means.
  std::uniform_int_distribution<int> cell(-12, 11), zcell(32, 47);
  std::uniform_real_distribution<float> j(1.f, 24.f);
  // This is the minimum on every axis, since the lowest random x is 25 * -12 + 1 = -299. It is
  // also a multiple of 25, which makes both grids line up.
  c->push_back(pcl::PointXYZ(-300.f, -300.f, 800.f));
  for (size_t i = 1; i < n; ++i)
    c->push_back(pcl::PointXYZ(25.f * cell(rng) + j(rng), 25.f * cell(rng) + j(rng), 25.f * zcell(rng) + j(rng)));
  return c;
}

// Lexicographic order lets two clouds be compared index by index whatever order their cells were
// emitted in. Points must be free of NaN, which would break the ordering std::sort relies on.
std::vector<Eigen::Vector3f> sorted(const CloudXYZ& c) {
  std::vector<Eigen::Vector3f> v;
  for (const auto& p : c.points) v.push_back(p.getVector3fMap());
  std::sort(v.begin(), v.end(), [](const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
    return std::tie(a.x(), a.y(), a.z()) < std::tie(b.x(), b.y(), b.z());
  });
  return v;
}
}  // namespace

TEST(Downsampling, SameCentroidsAsPclVoxelGridForAnyWorkerCount) {
  auto in = randomCloud(20000, 1);
  CloudXYZ ref;
  pcl::VoxelGrid<pcl::PointXYZ> vg;
  vg.setInputCloud(in);
  vg.setLeafSize(25.f, 25.f, 25.f);
  vg.filter(ref);
  const auto want = sorted(ref);
  // Zero, negative and large worker counts must give the same cloud as a single worker.
  for (int workers : {1, 3, 4, 8, 0, 33, -1}) {
    auto out = std::make_shared<CloudXYZ>();
    downsampling(in, out, 25.f, 25.f, 25.f, workers);
    // Fatal on mismatch, because the loop below indexes want with positions from got.
    ASSERT_EQ(ref.size(), out->size()) << workers;
    EXPECT_EQ(out->size(), out->width);
    EXPECT_EQ(1u, out->height);
    const auto got = sorted(*out);
    // isApprox is relative to the vector norm: with z of at least 800, 1e-4 allows roughly 0.1 mm.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i].isApprox(want[i], 1e-4f)) << workers << " " << i;
  }
}

TEST(Downsampling, EdgeCases) {
  auto out = std::make_shared<CloudXYZ>();
  // A stale point in the output shows that old contents are dropped even when a zero x leaf yields
  // no result.
  out->push_back(pcl::PointXYZ(1, 2, 3));
  downsampling(randomCloud(100, 2), out, 0.f, 1.f, 1.f, 1);
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(0u, out->width);
  EXPECT_EQ(0u, out->height);
  downsampling(std::make_shared<CloudXYZ>(), out, 10.f, 10.f, 10.f, 1);
  EXPECT_TRUE(out->empty());

  // (10, 0, 0) behaves as (10, 10, 10); 0.4 and 0.6 leaf from the minimum share
  // cell 0, 1.5 leaf lies in cell 1.
  auto in = std::make_shared<CloudXYZ>();
  in->push_back(pcl::PointXYZ(0, 0, 0));
  in->push_back(pcl::PointXYZ(4, 0, 0));
  in->push_back(pcl::PointXYZ(6, 0, 0));
  in->push_back(pcl::PointXYZ(15, 0, 0));
  in->push_back(pcl::PointXYZ(std::nanf(""), 0, 0));  // skipped
  in->is_dense = false;
  downsampling(in, out, 10.f, 0.f, -1.f, 2);
  const auto got = sorted(*out);
  ASSERT_EQ(2u, got.size());
  // Cell 0 averages x = 0, 4 and 6, giving 10 / 3.
  EXPECT_NEAR(10.f / 3.f, got[0].x(), 1e-5);
  EXPECT_NEAR(15.f, got[1].x(), 1e-5);

  // Too many cells for 64-bit labels: warn and copy, like PCL.
  auto wide = std::make_shared<CloudXYZ>();
  wide->push_back(pcl::PointXYZ(-1e30f, -1e30f, -1e30f));
  wide->push_back(pcl::PointXYZ(1e30f, 1e30f, 1e30f));
  downsampling(wide, out, 1e-3f, 1e-3f, 1e-3f, 1);
  EXPECT_EQ(2u, out->size());

  // Labels keep all 64 bits: cells 2^32 apart stay apart.
  auto far = std::make_shared<CloudXYZ>();
  far->push_back(pcl::PointXYZ(0, 0, 0));
  far->push_back(pcl::PointXYZ(0, 0, 4294967296.f));
  far->push_back(pcl::PointXYZ(1, 0, 0));
  // The y leaf puts everything in one layer. A z index of 2^32 cut to 32 bits would become 0 and
  // merge the second point with the first.
  downsampling(far, out, 1.f, 1e9f, 1.f, 1);
  EXPECT_EQ(3u, out->size());
}

TEST(Downsampling, ColourFirstPointOrAverage) {
  auto in = std::make_shared<CloudRGB>();
  for (int i = 0; i < 12; ++i) {
    pcl::PointXYZRGB p;
    // Points 5 and 9 share a cell. The others sit 30 apart from x = 100 upwards, so with a 10 leaf
    // each is alone.
    p.x = (i == 5 || i == 9) ? 1.f : 100.f + 30.f * i;
    p.y = p.z = 0;
    p.r = p.g = p.b = 0;
    if (i == 5) p.r = 255;
    if (i == 9) p.b = 255;
    in->push_back(p);
  }
  auto out = std::make_shared<CloudRGB>();
  // Splitting 12 points in order into four equal shares would separate 5 and 9, so the first
  // colour has to mean the lowest index across workers.
  for (int workers : {1, 4}) {
    downsampling(in, out, 10.f, 10.f, 10.f, workers, false);
    auto it = std::find_if(out->begin(), out->end(), [](const pcl::PointXYZRGB& p) { return p.x < 5.f; });
    ASSERT_NE(out->end(), it);
    EXPECT_EQ(255, it->r) << workers;
    EXPECT_EQ(0, it->b);
    downsampling(in, out, 10.f, 10.f, 10.f, workers, true);
    it = std::find_if(out->begin(), out->end(), [](const pcl::PointXYZRGB& p) { return p.x < 5.f; });
    ASSERT_NE(out->end(), it);
    // The mean of 255 and 0 is 127.5, truncated to 127.
    EXPECT_EQ(127, it->r);
    EXPECT_EQ(127, it->b);
  }
}

TEST(NormalFilter, MatchesBruteForceAngles) {
  auto normals = std::make_shared<pcl::PointCloud<pcl::Normal>>();
  std::mt19937 rng(4);
  std::normal_distribution<float> g;
  for (int i = 0; i < 300; ++i) {
    Eigen::Vector3f n(g(rng), g(rng), g(rng));
    n.normalize();
    normals->push_back(pcl::Normal(n.x(), n.y(), n.z()));
  }
  // A NaN normal belongs to neither result, so the outside set is not simply the complement of the
  // inside set.
  normals->push_back(pcl::Normal(std::nanf(""), 0, 1));
  // The length of 2 checks that the direction is normalised; the expected angle below needs only
  // normal_z because the axis is z.
  const Eigen::Vector3f dir(0, 0, 2);
  for (bool outside : {false, true}) {
    const auto kept = torVan::normalFilter(normals, 10.f, 60.f, dir, outside, {});
    std::vector<int> want;
    for (int i = 0; i < int(normals->size()); ++i) {
      const auto& n = (*normals)[size_t(i)];
      const double a = std::acos(double(n.normal_x) * 0 + double(n.normal_y) * 0 + double(n.normal_z)) * 180.0 / M_PI;
      if (std::isnan(a)) continue;
      if (std::abs(a - 10) < 1e-3 || std::abs(a - 60) < 1e-3) continue;  // too close to call in float
      const bool in = a >= 10 && a <= 60;
      if (in != outside) want.push_back(i);
    }
    // k2 keeps the order of kept, so comparing it with want also demands ascending indices. Extra
    // indices are dropped here and show up in the size comparison instead.
    std::vector<int> k2;
    for (int i : kept)
      if (std::find(want.begin(), want.end(), i) != want.end()) k2.push_back(i);
    EXPECT_EQ(want, k2);
    EXPECT_EQ(want.size(), kept.size());
  }
  auto two = std::make_shared<pcl::PointCloud<pcl::Normal>>();
  two->push_back(pcl::Normal(0, 0, 1));
  two->push_back(pcl::Normal(0, 0, -1));
  EXPECT_EQ(std::vector<int>{0}, torVan::normalFilter(two, 0, 30, dir, false, {}));
  EXPECT_EQ(std::vector<int>{1}, torVan::normalFilter(two, 0, 30, dir, true, {}));
  // A reversed range selects nothing, even in outside mode.
  EXPECT_TRUE(torVan::normalFilter(two, 30, 0, dir, true, {}).empty());
  // The last argument limits the candidates, and an empty list means all normals. Here 0 fails the
  // outside test and 7 is past the end of the cloud, leaving 1.
  EXPECT_EQ(std::vector<int>{1}, torVan::normalFilter(two, 0, 30, dir, true, {1, 0, 7}));
}

TEST(SmothContour, CircularGaussianConvolution) {
  std::vector<cv::Point> c;
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> jitter(-6, 6);
  for (int i = 0; i < 60; ++i) {
    const double a = 2 * M_PI * i / 60;
    c.emplace_back(int(200 + 100 * std::cos(a)) + jitter(rng), int(200 + 80 * std::sin(a)) + jitter(rng));
  }
  for (int k : {3, 5}) {
    auto s = c;
    torVan::smothContour(s, k, 0.0);
    // With sigma 0 OpenCV derives it from the kernel size, 7 taps for k = 3. The weights sum to 1.
    const cv::Mat g = cv::getGaussianKernel(2 * k + 1, 0.0, CV_64F);
    ASSERT_EQ(c.size(), s.size());
    const int n = int(c.size());
    for (int i = 0; i < n; ++i) {
      double x = 0, y = 0;
      for (int j = -k; j <= k; ++j) {
        // Adding n before the second modulo handles negative remainders: i = 0, j = -3 gives -3 +
        // 60 = 57.
        const auto& p = c[size_t(((i + j) % n + n) % n)];
        x += g.at<double>(j + k) * p.x;
        y += g.at<double>(j + k) * p.y;
      }
      EXPECT_NEAR(std::trunc(x), s[size_t(i)].x, 1.0) << i;
      EXPECT_NEAR(std::trunc(y), s[size_t(i)].y, 1.0) << i;
    }
  }
  auto same = c;
  torVan::smothContour(same, 0, 0.0);
  EXPECT_EQ(c, same);
  std::vector<cv::Point> empty;
  torVan::smothContour(empty, 3, 0.0);
  EXPECT_TRUE(empty.empty());
  // k >= n wraps around the contour.
  std::vector<cv::Point> tri{{0, 0}, {30, 0}, {0, 30}};
  // Nine taps over three points visit each one three times, so every x is pulled near the mean (0
  // + 30 + 0) / 3 = 10.
  torVan::smothContour(tri, 4, 0.0);
  EXPECT_EQ(3u, tri.size());
  for (const auto& p : tri) EXPECT_NEAR(10, p.x, 3);
}

TEST(AddBoxToCloud, EdgesInColourOrNothing) {
  auto cloud = std::make_shared<CloudRGB>();
  // This existing point must survive, as boxes are appended; the colour loop therefore starts at
  // index 1.
  cloud->push_back(pcl::PointXYZRGB());
  torVan::addBoxToCloud(cloud, Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(100, 50, 5), 10.f);
  EXPECT_EQ(1u, cloud->size());  // 5 thick: thinner than the spacing
  torVan::addBoxToCloud(cloud, Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(100, 50, 20), 10.f);
  ASSERT_GT(cloud->size(), 20u);
  EXPECT_EQ(cloud->size(), cloud->width);
  for (size_t i = 1; i < cloud->size(); ++i) {
    const auto& p = (*cloud)[i];
    EXPECT_EQ(255, p.r);
    EXPECT_EQ(248, p.g);
    EXPECT_EQ(220, p.b);
    EXPECT_TRUE(p.x >= -1e-3 && p.x <= 100.001 && p.z >= -1e-3 && p.z <= 20.001);
  }
}
