// Slice context services against brute-force references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <tuple>

#include <opencv2/core.hpp>

#include "pallet_hybrid/PalletSliceContext.h"

using namespace algPlatform_QH::pallet_hybrid;

namespace {

pcl::PointXYZRGB pt(float x, float y, float z) {
  pcl::PointXYZRGB p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

// The seed is fixed, so a failure can be repeated. The tests compute their expected values from
// the cloud itself and do not depend on particular coordinates.
SliceCloud::Ptr randomCloud(unsigned seed, size_t n, float spread) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-spread, spread);
  auto c = std::make_shared<SliceCloud>();
  for (size_t i = 0; i < n; ++i) c->push_back(pt(u(rng), u(rng), 1500.0f + u(rng)));
  return c;
}

}  // namespace

TEST(SliceContext, VoxelMembersMatchBruteForceGrouping) {
  for (float voxel : {5.0f, 7.5f, 30.0f}) {
    auto cloud = randomCloud(3, 3000, 120.0f);
    const auto [grid, members] = voxelizeWithMembers(cloud, voxel);
    // Reference: the voxel of every point by its own key, first point represents.
    std::map<std::tuple<long, long, long>, std::vector<int32_t>> ref;
    // The map is sorted by key, but the grid lists voxels in the order in which the cloud first
    // touches them, so that order is recorded separately.
    std::vector<std::tuple<long, long, long>> firstSeen;
    for (size_t i = 0; i < cloud->size(); ++i) {
      const auto& p = (*cloud)[i];
      // floor, not truncation: with a 5 mm voxel, x = -2 gives floor(-0.4) = -1 and x = 2 gives 0.
      // Truncation would merge both into voxel 0.
      const auto key = std::make_tuple(static_cast<long>(std::floor(double(p.x) / voxel)),
                                       static_cast<long>(std::floor(double(p.y) / voxel)),
                                       static_cast<long>(std::floor(double(p.z) / voxel)));
      if (!ref.count(key)) firstSeen.push_back(key);
      ref[key].push_back(static_cast<int32_t>(i));
    }
    ASSERT_EQ(ref.size(), grid->size());
    ASSERT_EQ(grid->size(), members.size());
    EXPECT_EQ(grid->width, grid->size());
    for (size_t v = 0; v < grid->size(); ++v) {
      const auto& want = ref[firstSeen[v]];
      EXPECT_EQ(want, members[v]) << "voxel " << v;
      // The voxel is represented by its first member, an actual cloud point, and not by the mean
      // of its members.
      EXPECT_EQ((*cloud)[static_cast<size_t>(want[0])].x, (*grid)[v].x);
    }
  }
}

TEST(SliceContext, VoxelRadiusSearchEqualsBruteForce) {
  for (unsigned seed : {1u, 2u, 3u}) {
    PalletSliceContext ctx;
    ctx.voxel_size_mm = 5.0f;
    ctx.band_cloud = randomCloud(seed, 4000, 150.0f);
    // Duplicates give equal distances: the order then goes by index.
    for (int k = 0; k < 50; ++k) ctx.band_cloud->push_back((*ctx.band_cloud)[static_cast<size_t>(k)]);
    ctx.buildSearchIndex();
    EXPECT_LT(ctx.search_cloud->size(), ctx.band_cloud->size());
    std::mt19937 rng(seed + 10);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    // The smallest radius is below the voxel size on purpose. In a 5 mm voxel a member can lie
    // almost 5 * sqrt(3) = 8.7 mm from its representative, so a search that tested representatives
    // against r alone would miss points.
    for (float r : {3.0f, 12.5f, 40.0f, 72.0f}) {
      for (int q = 0; q < 5; ++q) {
        const auto query = q == 0 ? (*ctx.band_cloud)[7] : pt(u(rng), u(rng), 1500.0f + u(rng));
        std::vector<int32_t> idx;
        std::vector<float> d2;
        ctx.searchBandRadius(query, idx, d2, r);
        std::vector<std::pair<float, int32_t>> want;
        for (size_t i = 0; i < ctx.band_cloud->size(); ++i) {
          const auto& p = (*ctx.band_cloud)[i];
          const float dx = p.x - query.x, dy = p.y - query.y, dz = p.z - query.z;
          // Distances are compared for exact equality below, so this stays in float like the
          // searched values. The limit is inclusive: a point exactly at r belongs to the result.
          const float dd = dx * dx + dy * dy + dz * dz;
          if (dd <= r * r) want.emplace_back(dd, static_cast<int32_t>(i));
        }
        std::sort(want.begin(), want.end());
        // ASSERT rather than EXPECT, because the loop below indexes idx by the expected size.
        ASSERT_EQ(want.size(), idx.size()) << "r " << r;
        for (size_t k = 0; k < want.size(); ++k) {
          EXPECT_EQ(want[k].second, idx[k]);
          EXPECT_EQ(want[k].first, d2[k]);
        }
      }
    }
  }
}

TEST(SliceContext, FullResolutionSharesTheBandCloud) {
  PalletSliceContext ctx;
  ctx.band_cloud = randomCloud(5, 500, 50.0f);
  // voxel_size_mm keeps its default here and no grid is made. The search cloud is the band cloud
  // itself, so search indices are already band indices and no member lists are needed.
  ctx.buildSearchIndex();
  EXPECT_EQ(ctx.band_cloud.get(), ctx.search_cloud.get());
  EXPECT_TRUE(ctx.search_members.empty());
  std::vector<int32_t> idx;
  std::vector<float> d2;
  ctx.searchBandRadius((*ctx.band_cloud)[0], idx, d2, 20.0f);
  ASSERT_FALSE(idx.empty());
  // The query is point 0, at distance 0 from itself, so it heads the sorted result.
  EXPECT_EQ(0, idx[0]);
  EXPECT_TRUE(std::is_sorted(d2.begin(), d2.end()));
}

TEST(SliceContext, EmptyBandGivesEmptySearchAndProjection) {
  for (float voxel : {0.0f, 5.0f}) {
    PalletSliceContext ctx;
    ctx.voxel_size_mm = voxel;
    ctx.buildSearchIndex();
    ctx.buildFrontProjection();
    EXPECT_TRUE(ctx.search_cloud->empty());
    // The outputs start with old content to prove that a search without hits clears them.
    std::vector<int32_t> idx{1};
    std::vector<float> d2{1.0f};
    ctx.searchBandRadius(pt(0, 0, 0), idx, d2, 100.0f);
    EXPECT_TRUE(idx.empty() && d2.empty());
    EXPECT_EQ(0, cv::countNonZero(ctx.depth_projection));
    // The projections get their full 160 x 512 size even when there is nothing to project.
    EXPECT_EQ(160, ctx.depth_projection.rows);
    EXPECT_EQ(512, ctx.xyz_projection.cols);
  }
}

TEST(SliceContext, StaleMemberIndexRaisesOutOfRange) {
  PalletSliceContext ctx;
  ctx.voxel_size_mm = 5.0f;
  ctx.band_cloud = randomCloud(6, 100, 30.0f);
  ctx.buildSearchIndex();
  // The member lists still refer to all 100 points, and the radius of 200 covers the whole cloud,
  // so the search reaches an index of 10 or more. Any change to band_cloud after
  // buildSearchIndex() calls for a new build.
  ctx.band_cloud->resize(10);
  std::vector<int32_t> idx;
  std::vector<float> d2;
  EXPECT_THROW(ctx.searchBandRadius(pt(0, 0, 1500), idx, d2, 200.0f), std::out_of_range);
}

TEST(SliceContext, FrontProjectionMatchesBruteForceZBuffer) {
  PalletSliceContext ctx;
  ctx.slice_y = 300;
  ctx.projection_origin_y = 405;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> ux(-1400.0f, 1400.0f), uy(-450.0f, 450.0f), uz(800.0f, 3000.0f);
  // Depths are rounded to steps of 50 so that many points tie, which puts the rule for equal
  // depths to work.
  for (int i = 0; i < 3000; ++i) ctx.band_cloud->push_back(pt(ux(rng), uy(rng), std::round(uz(rng) / 50) * 50));
  ctx.buildFrontProjection();
  // Reference: points in cloud order; the centre cell decides, then a 4 x 5 block is painted.
  cv::Mat depth = cv::Mat::zeros(160, 512, CV_16UC1);
  cv::Mat xyz = cv::Mat::zeros(160, 512, CV_32FC3);
  for (const auto& p : ctx.band_cloud->points) {
    // trunc rounds toward zero, so every x between -5 and 5 falls into column 256, which is twice
    // as wide as its neighbours.
    const double c = std::trunc(p.x / 5.0f) + 256.0;
    const double r = std::trunc((p.y - 405.0f) / 5.0f) + 80.0;
    // These limits keep the whole block on the image: columns ci - 2 to ci + 2 stay within 0 to
    // 511, rows ri - 1 to ri + 2 within 0 to 159.
    if (c < 2 || c >= 510 || r < 1 || r >= 158) continue;
    const int ci = int(c), ri = int(r);
    const int d = std::clamp(int(std::lround(p.z)), 0, 65535);
    // Zero means empty, and on equal depth the earlier point stays. Only the centre is tested, so
    // a block may cover nearer values in its outer cells; the result depends on the order of the
    // cloud.
    if (depth.at<uint16_t>(ri, ci) != 0 && depth.at<uint16_t>(ri, ci) <= d) continue;
    depth(cv::Rect(ci - 2, ri - 1, 5, 4)).setTo(d);
    xyz(cv::Rect(ci - 2, ri - 1, 5, 4)).setTo(cv::Scalar(p.x, p.y, p.z));
  }
  EXPECT_EQ(0, cv::norm(depth, ctx.depth_projection, cv::NORM_INF));
  EXPECT_EQ(0, cv::norm(xyz, ctx.xyz_projection, cv::NORM_INF));
}

TEST(SliceContext, ProjectionCellRules) {
  PalletSliceContext ctx;
  ctx.projection_origin_y = 105;
  auto& c = *ctx.band_cloud;
  c.push_back(pt(0, 0, 2000));     // column 256, row 59
  // Row is trunc((y - 105) / 5) + 80, so y = 2 gives -20 + 80 = 60. The first point's block covers
  // rows 58 to 61, so this centre already holds 2000; 1500 is nearer and repaints rows 59 to 62.
  c.push_back(pt(2, 2, 1500));     // same cell, nearer: takes it
  c.push_back(pt(3, 3, 1500.2f));  // same integer depth: stays out
  c.push_back(pt(1270, 0, 100));   // column 510: out
  c.push_back(pt(-1265, 0, 100));  // column 3: in
  c.push_back(pt(0, -400, 100));   // row -21: out
  c.push_back(pt(0, 495, 100));    // row 158: out
  ctx.buildFrontProjection();
  EXPECT_EQ(1500, ctx.depth_projection.at<uint16_t>(59, 256));
  // X still belongs to the point at x = 2: 1500.2 rounds to 1500, which is not nearer than the
  // stored 1500.
  EXPECT_EQ(2.0f, ctx.xyz_projection.at<cv::Vec3f>(59, 256)[0]);
  EXPECT_EQ(1500, ctx.depth_projection.at<uint16_t>(61, 258));  // one more row below than above
  EXPECT_EQ(0, ctx.depth_projection.at<uint16_t>(57, 256));
  EXPECT_EQ(100, ctx.depth_projection.at<uint16_t>(59, 3));
  // A block centred on column 510 would reach column 512, one past the edge, so the point is
  // dropped whole instead of being clipped.
  EXPECT_EQ(0, cv::countNonZero(ctx.depth_projection.colRange(505, 512)));
  EXPECT_EQ(0, cv::countNonZero(ctx.depth_projection.rowRange(156, 160)));
  EXPECT_EQ(0, cv::countNonZero(ctx.depth_projection.rowRange(0, 1)));
}

TEST(SliceContext, ArrayCenterIsTheComponentMean) {
  // Worked by component: (1 + 3 + 5) / 3 = 3, (2 + 4 + 0) / 3 = 2, (3 + 5 - 2) / 3 = 2. An empty
  // list gives NaN and does not throw, so callers have to test for it.
  const auto m = torVan::arrayCenter({{1, 2, 3}, {3, 4, 5}, {5, 0, -2}});
  EXPECT_FLOAT_EQ(3.0f, m.x());
  EXPECT_FLOAT_EQ(2.0f, m.y());
  EXPECT_FLOAT_EQ(2.0f, m.z());
  EXPECT_TRUE(std::isnan(torVan::arrayCenter({}).x()));
}
