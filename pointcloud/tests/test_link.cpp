// A consumer linked against the shared library alone: every public header
// compiles and what it declares resolves through the exported symbols.
#include <gtest/gtest.h>

#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/cloud_fitting.h"
#include "selvatrix/common_3d.h"
#include "selvatrix/plane.h"
#include "selvatrix/pose_estimate.h"
#include "selvatrix/segment.h"
#include "selvatrix/visualization.h"

TEST(SelvaTrixLink, PublicApiResolvesThroughExports) {
  EXPECT_EQ(std::string(getSelvaTrixVersion()), std::string(VQ_VERSION));
  // The operands sit in parentheses because the preprocessor would otherwise split the macro
  // argument at the comma in {3, 1}.
  EXPECT_EQ((std::vector<int>{3, 1} && std::vector<int>{1}), std::vector<int>{1});
  EXPECT_EQ((std::vector<int>{3, 1} || std::vector<int>{2}), (std::vector<int>{1, 2, 3}));

  pcl::PointCloud<pcl::PointXYZRGB>::Ptr c(new pcl::PointCloud<pcl::PointXYZRGB>);
  // A flat grid of 6 columns by 5 rows, 0.1 apart at z = 1: x runs from 0 to 0.5 and y from 0 to
  // 0.4. The cluster, box and filter checks below rely on this spacing.
  for (int i = 0; i < 30; ++i) {
    pcl::PointXYZRGB p;
    p.x = static_cast<float>(i % 6) * 0.1f;
    p.y = static_cast<float>(i / 6) * 0.1f;
    p.z = 1.f;
    c->push_back(p);
  }
  const pcl::PointCloud<pcl::PointXYZRGB> r = *c * Eigen::Matrix3f::Identity();
  EXPECT_EQ(r.size(), c->size());

  torVan::SegmentEuclidean seg;
  seg.setParameter(5, 100, 0.15f);
  seg.setInputCloud(c);
  // Neighbours 0.1 apart are within 0.15 and the 30 points lie between 5 and 100, so the whole
  // grid is one cluster.
  EXPECT_EQ(seg.getClusters().size(), 1u);

  const torVan::OBB box = torVan::getOBB(c, 1, nullptr, Eigen::Vector3f::UnitZ());
  EXPECT_NEAR(box.max_point.x - box.min_point.x, 0.5f, 1e-4f);
  torVan::add_OBB(c, box, 0.1f, Eigen::Vector3i(1, 2, 3));

  torVan::Plane plane(std::vector<Eigen::Vector3f>{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, 0);
  // The three points span z = 1 and the normal points to +z, so a point at z = 3 is at +2.
  EXPECT_NEAR(plane.signedDistance(Eigen::Vector3f(0, 0, 3)), 2.f, 1e-6f);

  std::vector<int> kept;
  torVan::parallel_radiusFilter(c, 0.15f, 1, kept);
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(torVan::XSavePCD("link.pcd", *c), 0);
  torVan::FITTING_Param fp{0, 0.01f, 50, 0.1f, 9, 0, 0, 0};
  pcl::PointIndices in;
  pcl::ModelCoefficients co;
  EXPECT_FALSE(torVan::sacModelFit(c, fp, in, co));
  // A skew-symmetric matrix equals its negated transpose.
  EXPECT_TRUE(torVan::skew(Eigen::Vector3f(1, 2, 3)).isApprox(-torVan::skew(Eigen::Vector3f(1, 2, 3)).transpose()));
}
