// One scan: slab, steepness, front projection, clusters and leg candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <opencv2/core.hpp>

#include "p3d_fixture.h"

using qhtest::P3DObject;

namespace {

// A wall facing the camera at depth z over rows 62..237: column c at x = (c - 160) * 5,
// row r at height y0 + (r - 150) * dy.
cv::Mat wall(float z, float y0, float dy) {
  cv::Mat m = cv::Mat::zeros(240, 320, CV_32FC3);
  for (int r = 0; r < 240; ++r)
    for (int c = 0; c < 320; ++c)
      m.at<cv::Vec3f>(r, c) = cv::Vec3f(static_cast<float>(c - 160) * 5.0f, y0 + static_cast<float>(r - 150) * dy, z);
  return m;
}

size_t countY(const algPlatform::CloudXYZRGB& cloud, float y) {
  return static_cast<size_t>(std::count_if(cloud.begin(), cloud.end(), [y](const auto& p) { return p.y == y; }));
}

}  // namespace

TEST(P3DDetect, SlabAndBandOfTheDefaultConfiguration) {
  // Scan height -100: cutting_y -155, slab (-308, -140), band |y + 155| <= 15.15.
  struct Case {
    float y;
    bool slab, band;
  };
  const Case cases[] = {{-308.0f, false, false}, {-307.9f, true, false},   {-170.2f, true, false},
                        {-170.1f, true, true},   {-155.0f, true, true},    {-139.9f, false, false},
                        {-140.1f, true, true},   {-139.95f, false, false}, {-140.0f, false, false}};
  P3DObject o;
  cv::Mat xyz = wall(1500.0f, 0.0f, 0.0f);
  int row = 70;
  for (const Case& c : cases) {
    xyz.row(row).setTo(cv::Scalar(0, c.y, 1500));
    for (int col = 0; col < 320; ++col) xyz.at<cv::Vec3f>(row, col)[0] = static_cast<float>(col - 160) * 5.0f;
    row += 12;  // rows apart, so no row sees another case as a neighbour
  }
  o.setFrame(xyz);
  o.scan(-100);
  ASSERT_TRUE(o->p3dFilteredCloud && o->p3dLineCloud);
  EXPECT_TRUE(o.sink->has("P3D AOI完成：ground_y=-100，cutting_y=-155，"));
  for (const Case& c : cases) {
    EXPECT_EQ(c.slab ? 316u : 0u, countY(*o->p3dFilteredCloud, c.y)) << c.y;
    EXPECT_EQ(c.band ? 316u : 0u, countY(*o->p3dLineCloud, c.y)) << c.y;
  }
  // Kept points: red 200, green 200, blue z / 10.
  const auto& p = o->p3dFilteredCloud->front();
  EXPECT_EQ(200, p.r);
  EXPECT_EQ(200, p.g);
  EXPECT_EQ(150, p.b);
  EXPECT_EQ(o->p3dFilteredCloud->size(), o->p3dFilteredCloud->width);
  EXPECT_EQ(1u, o->p3dFilteredCloud->height);
}

TEST(P3DDetect, AreaOfInterestCountsFromTwentyMillimetresBeforeMinZ) {
  P3DObject o;
  cv::Mat xyz = cv::Mat::zeros(240, 320, CV_32FC3);
  xyz.at<cv::Vec3f>(100, 100) = cv::Vec3f(0, 0, 280.0f);  // min_z - 20: counts
  xyz.at<cv::Vec3f>(100, 120) = cv::Vec3f(0, 0, 279.0f);  // min_z - 21: not
  xyz.at<cv::Vec3f>(100, 140) = cv::Vec3f(990, 0, 1000);  // outside the x range
  o.setFrame(xyz);
  EXPECT_EQ(algPlatform_QH::PALLET_NO_SEGMENT, o.scan(-100));
  EXPECT_TRUE(o.sink->has("P3D AOI为空：X/Z范围内共1点，实际Y范围=[0, 0]，当前切片范围=(-308, -140)"));
  EXPECT_TRUE(o.sink->has("P3D聚类跳过：切片点云为空"));
  EXPECT_EQ(algPlatform_QH::PALLET_NO_SEGMENT, o->currentPose.code);

  P3DObject none;
  none.setFrame(cv::Mat::zeros(240, 320, CV_32FC3));
  EXPECT_EQ(algPlatform_QH::PALLET_NO_SEGMENT, none.scan(-100));
  EXPECT_EQ("warning", none.sink->levelOf("P3D AOI为空：没有点落在配置的X/Z范围内"));
  EXPECT_TRUE(none->p3dKdTree);
}

TEST(P3DDetect, ErrorsBeforeTheSlab) {
  P3DObject o;
  EXPECT_EQ(algPlatform_QH::PALLET_NO_DATA, o->detect());
  EXPECT_EQ("error", o.sink->levelOf("P3D检测失败：点云输入尚未完成预处理"));
  EXPECT_EQ(algPlatform_QH::PALLET_NO_DATA, o->currentPose.code);
  o.setFrame(wall(1500, -155, 2));
  EXPECT_EQ(algPlatform_QH::PALLET_NO_GROUND, o.scan(-401));
  EXPECT_EQ("error", o.sink->levelOf("P3D检测失败：无效地面高度 ground_y=-401"));
  EXPECT_NE(algPlatform_QH::PALLET_NO_GROUND, o.scan(-400));
}

TEST(P3DDetect, SteepnessOfRampsAcrossAndAlongTheSlice) {
  // A ramp whose depth grows by `slope` mm per 5 mm of x between columns 100 and 200.
  struct Case {
    float slope;  // dz per column
    bool steep;
  };
  for (Case c : {Case{14.9f, false}, Case{15.1f, true}, Case{25.0f, true}}) {
    P3DObject o;
    cv::Mat xyz = wall(1500.0f, -155.0f, 2.0f);
    for (int r = 0; r < 240; ++r)
      for (int col = 100; col < 320; ++col)
        xyz.at<cv::Vec3f>(r, col)[2] = 1500.0f + c.slope * static_cast<float>(std::min(col, 200) - 100);
    o.setFrame(xyz);
    o.scan(-100);
    // Band rows are those within 15.15 mm of -155: rows 143..157.
    size_t noiseInRamp = 0;
    for (const auto& p : *o->p3dNoiseCloud) {
      EXPECT_EQ(255, p.r);
      EXPECT_EQ(25, p.g);
      EXPECT_EQ(25, p.b);
      noiseInRamp += p.x > -300.0f && p.x < 200.0f ? 1 : 0;
    }
    // Columns 101..199 have a ramp on both sides.
    EXPECT_EQ(c.steep ? 99u * 15u : 0u, noiseInRamp) << c.slope;
    // Steep points outside the band are dropped, not kept in the slab.
    for (const auto& p : *o->p3dFilteredCloud)
      if (c.steep) ASSERT_FALSE(p.x > -295.0f && p.x < 195.0f) << p.x << "," << p.y;
  }

  // Along the slice: depth jumps between rows only count in the band.
  P3DObject o;
  cv::Mat xyz = wall(1500.0f, -155.0f, 2.0f);
  for (int col = 0; col < 320; ++col) {
    xyz.at<cv::Vec3f>(150, col)[2] = 1600.0f;  // in the band: its neighbours see a 100 mm jump over 2 mm
    xyz.at<cv::Vec3f>(110, col)[2] = 1600.0f;  // above the band: kept
  }
  o.setFrame(xyz);
  o.scan(-100);
  EXPECT_EQ(316u * 3u, o->p3dNoiseCloud->size());
  EXPECT_EQ(316u, countY(*o->p3dFilteredCloud, -155.0f + (110 - 150) * 2.0f));
}

TEST(P3DDetect, ProjectionKeepsTheNearestPointOfEachCell) {
  P3DObject o;
  o->p3dScanHeight = -100;
  auto cloud = std::make_shared<algPlatform::CloudXYZRGB>();
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> tu(-50, 49), tv(-19, 19);
  std::uniform_real_distribution<float> frac(0.0f, 4.99f), z(500.0f, 4000.0f);
  // Cells on a lattice of 5 columns by 4 rows, so the written blocks tile without overlap.
  struct Tile {
    uint16_t depth = 0;
    cv::Vec3f xyz;
  };
  std::map<std::pair<int, int>, Tile> expected;
  for (int i = 0; i < 3000; ++i) {
    const int u = tu(rng) * 5, v = tv(rng) * 4;
    pcl::PointXYZRGB p;
    p.x = static_cast<float>(u) * 5.0f + (u >= 0 ? frac(rng) : -frac(rng));
    p.y = -100.0f + static_cast<float>(v) * 5.0f + (v >= 0 ? frac(rng) : -frac(rng));
    p.z = std::floor(z(rng)) + 0.3f;  // no halves: the rounding of ties is not the point here
    cloud->push_back(p);
    const uint16_t d = static_cast<uint16_t>(std::lround(p.z));
    Tile& t = expected[{u, v}];
    if (t.depth == 0 || d < t.depth) t = {d, cv::Vec3f(p.x, p.y, p.z)};
  }
  // Borders of the projection: u 254 and v -80 or 78 are outside.
  for (auto [x, y] : {std::pair<float, float>{1270.0f, -100.0f},
                      {1269.9f, -100.0f},
                      {0.0f, -100.0f - 400.0f},
                      {0.0f, -100.0f + 390.0f}})
    cloud->push_back(pcl::PointXYZRGB(x, y, 1000.0f, 1, 2, 3));
  o->p3dFilteredCloud = cloud;
  o->buildP3DProjection();

  cv::Mat want = cv::Mat::zeros(160, 512, CV_16UC1);
  for (const auto& [cell, t] : expected)
    for (int r = cell.second + 79; r <= cell.second + 82; ++r)
      for (int c = cell.first + 254; c <= cell.first + 258; ++c) {
        want.at<uint16_t>(r, c) = t.depth;
        ASSERT_EQ(t.xyz, o->projectionColor.at<cv::Vec3f>(r, c));
      }
  // x = 1269.9 lands in column block 507..511 of row block 79..82.
  want(cv::Rect(507, 79, 5, 4)).setTo(1000);
  EXPECT_EQ(0.0, cv::norm(want, o->projectionDepth, cv::NORM_INF));
  EXPECT_EQ(cv::Size(512, 160), o->projectionDisplay.size());
  EXPECT_EQ(100, o->projectionDisplay.at<cv::Vec3b>(80, 509)[0]);
  EXPECT_EQ(cv::Size(256, 80), o->projectionPreview.size());

  // Two points in one cell: the smaller depth wins whatever the order.
  for (bool nearFirst : {true, false}) {
    auto two = std::make_shared<algPlatform::CloudXYZRGB>();
    pcl::PointXYZRGB a(1, -99, 900, 0, 0, 0), b(2, -98, 1200, 0, 0, 0);
    two->push_back(nearFirst ? a : b);
    two->push_back(nearFirst ? b : a);
    o->p3dFilteredCloud = two;
    o->buildP3DProjection();
    EXPECT_EQ(900, o->projectionDepth.at<uint16_t>(80, 256));
    EXPECT_EQ(1.0f, o->projectionColor.at<cv::Vec3f>(80, 256)[0]);
  }
}

namespace {
// Wall segments of the given widths at depth 1500, 400 mm apart, 40 columns each.
cv::Mat segments(const std::vector<float>& widths) {
  cv::Mat m = cv::Mat::zeros(240, 320, CV_32FC3);
  for (size_t k = 0; k < widths.size(); ++k) {
    const float x0 = -900.0f + 400.0f * static_cast<float>(k);
    for (int i = 0; i < 40; ++i) {
      const int col = 10 + static_cast<int>(k) * 50 + i;
      for (int r = 0; r < 240; ++r)
        m.at<cv::Vec3f>(r, col) = cv::Vec3f(x0 + widths[k] * static_cast<float>(i) / 39.0f,
                                            -155.0f + static_cast<float>(r - 150) * 2.0f, 1500);
    }
  }
  return m;
}
}  // namespace

TEST(P3DDetect, CandidateWidthsAndTheClusterCountRule) {
  P3DObject o;
  o->threeLeg = 0;  // no search: four clusters needed, then -2
  o.setFrame(segments({15.0f, 54.0f, 55.0f, 218.0f, 219.0f}));
  EXPECT_EQ(algPlatform_QH::PALLET_FEW_LEGS, o.scan(-100));
  ASSERT_EQ(5u, o->p3dClusters.size());
  ASSERT_EQ(2u, o->legCandidates.size());  // 15 counts as 26; window (54, 218.75)
  EXPECT_NEAR(55.0f, o->legCandidates[0].width(), 1e-3f);
  EXPECT_NEAR(218.0f, o->legCandidates[1].width(), 1e-3f);
  EXPECT_NEAR(-900.0f + 800.0f + 27.5f, o->legCandidates[0].center_x(), 1e-3f);
  EXPECT_EQ(-155.0f, o->legCandidates[0].slice_y());
  EXPECT_EQ(1500.0f, o->legCandidates[0].mean_z());
  EXPECT_TRUE(o.sink->has("P3D聚类完成：clusters=5，leg_candidates=2，"));

  o->minLeg = 30;
  EXPECT_EQ(algPlatform_QH::PALLET_FEW_LEGS, o.scan(-100));
  ASSERT_EQ(4u, o->legCandidates.size());
  EXPECT_NEAR(26.0f, o->legCandidates[0].width(), 1e-3f);

  // Three clusters where four are required; three_leg needs three.
  P3DObject few;
  few->threeLeg = 0;
  few.setFrame(segments({100.0f, 100.0f, 100.0f}));
  EXPECT_EQ(algPlatform_QH::PALLET_NO_SEGMENT, few.scan(-100));
  EXPECT_EQ("warning", few.sink->levelOf("P3D有效聚类不足：clusters=3，required=4"));
  few->threeLeg = 1;
  EXPECT_NE(algPlatform_QH::PALLET_NO_SEGMENT, few.scan(-100));
}

TEST(P3DDetect, ClustersMatchPclEuclideanExtraction) {
  for (double noise : {0.0, 4.0}) {
    P3DObject o;
    auto scene = qhtest::palletScene(-80, 1900, 4, 600);
    scene.noise_sigma = noise;
    scene.dropout = noise > 0 ? 0.05 : 0.0;
    const auto frame = scene_synth::renderPallets(scene);
    o.setFrame(frame.xyz);
    o.scan(600);
    ASSERT_FALSE(o->p3dLineCloud->empty());
    pcl::EuclideanClusterExtraction<pcl::PointXYZRGB> ec;
    auto tree = std::make_shared<pcl::search::KdTree<pcl::PointXYZRGB>>();
    ec.setClusterTolerance(25.0);
    ec.setMinClusterSize(8);
    ec.setMaxClusterSize(static_cast<int>(o->p3dLineCloud->size()));
    ec.setSearchMethod(tree);
    ec.setInputCloud(o->p3dLineCloud);
    std::vector<pcl::PointIndices> ref;
    ec.extract(ref);
    const auto asSets = [](const std::vector<pcl::PointIndices>& v) {
      std::set<std::set<int>> s;
      for (const auto& c : v) s.insert(std::set<int>(c.indices.begin(), c.indices.end()));
      return s;
    };
    EXPECT_EQ(asSets(ref), asSets(o->p3dClusters)) << noise;
    EXPECT_GE(o->p3dClusters.size(), 3u);
    // Candidates sorted by centre.
    for (size_t i = 1; i < o->legCandidates.size(); ++i)
      EXPECT_LE(o->legCandidates[i - 1].center_x(), o->legCandidates[i].center_x());
  }
}
