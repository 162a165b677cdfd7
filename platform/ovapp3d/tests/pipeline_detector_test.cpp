/*
 * Checks parameter reading, the frame pipeline and the point, pairing and projection helpers on
 * small synthetic data whose results can be worked out by hand. Probe makes the base class
 * constructible and exposes runPipeline through run, and floorImage supplies the XYZ images. The
 * tests set parameters through updatePara before running, as a host would, and compare clouds,
 * pictures and source images afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovapp3d/PipelineDetector.h"
#include "sorbanet/cloud_project.h"
#include "torvan_util/xlog.h"

namespace {
// The base class has a protected constructor and destructor, so a derived type is needed to create
// one.
struct Probe : PipelineDetector {
  void run() override { runPipeline(); }
};

// XYZ image of a flat floor at z with a raised 20 x 20 pixel block.
cv::Mat floorImage(int w, int h, float z) {
  cv::Mat xyz(h, w, CV_32FC3);
  // Pixel (x, y) holds the point (2x, 2y, z), so expected coordinates follow directly from pixel
  // positions.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) xyz.at<cv::Vec3f>(y, x) = cv::Vec3f(float(x) * 2.f, float(y) * 2.f, z);
  return xyz;
}
}  // namespace

TEST(PipelineDetector, UpdateParaReadsCommonKeysAndSurvivesBadText) {
  std::vector<std::string> lines;
  // The sink stores the level in front of the text and captures lines by reference, so it has to
  // be removed before lines goes out of scope.
  torvan_util::SetLogSink([&](int, int level, const std::string& t) { lines.push_back(std::to_string(level) + t); });
  Probe d;
  d.updatePara(R"({"rotation":[1,2,3],"translation":[4,5,6],"aoi_rect":[10,20,30,40],"aoi_min":[-1,-2,-3],
                  "aoi_max":[7,8,9],"resolution":4,"debug_level":2,"min_cluster_size":77,"client":"c1",
                  "label_origin":[5,6],"pipeline_option":3})");
  EXPECT_EQ(Eigen::Vector3f(1, 2, 3), d.rotation_);
  EXPECT_EQ(Eigen::Vector3f(4, 5, 6), d.translation_);
  EXPECT_EQ(cv::Point3f(-1, -2, -3), d.aoi_min_);
  EXPECT_EQ(cv::Point3f(7, 8, 9), d.aoi_max_);
  EXPECT_FLOAT_EQ(4.f, d.resolution_);
  EXPECT_EQ(2, d.debug_level);
  EXPECT_EQ(77, d.min_cluster_size_);
  EXPECT_EQ("c1", d.client);
  EXPECT_EQ(cv::Point(5, 6), d.label_origin_);
  EXPECT_EQ(3, d.pipeline_option_);

  lines.clear();
  EXPECT_NO_THROW(d.updatePara("{not json"));
  EXPECT_TRUE(d.para_json_.is_null());
  // One line in total shows that the failed parse returns before any key is looked up.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ('3', lines[0][0]);
  // Wrong types are skipped, the rest still read.
  d.updatePara(R"({"rotation":"x","resolution":-1,"debug_level":1})");
  EXPECT_EQ(Eigen::Vector3f(1, 2, 3), d.rotation_);
  EXPECT_FLOAT_EQ(4.f, d.resolution_);
  // The key after the two refused ones is still read, so one bad value does not end the scan.
  EXPECT_EQ(1, d.debug_level);
  torvan_util::SetLogSink(nullptr);
}

TEST(PipelineDetector, RunPipelineBuildsCloudsFromTheImagesIdempotently) {
  Probe d;
  d.xyz_image_ = floorImage(40, 30, 1000.f);
  d.xyz_image_.at<cv::Vec3f>(0, 0) = cv::Vec3f(0, 0, 0);  // no measurement
  d.color_image_ = cv::Mat(30, 40, CV_8UC3, cv::Scalar(10, 20, 30));
  d.updatePara(R"({"aoi_rect":[5,5,10,10],"aoi_min":[-1000,-1000,500],"aoi_max":[1000,1000,1500],"resolution":2})");
  const cv::Mat before = d.xyz_image_.clone();
  d.run();
  // The second run would double the cloud sizes if points were appended, or shift them if the
  // source image were changed.
  d.run();
  EXPECT_EQ(0, cv::norm(before, d.xyz_image_, cv::NORM_INF));
  EXPECT_EQ(40u * 30u - 1u, d.scene_cloud_->size());
  // Columns and rows 5 to 14 give coordinates from 10 to 28 mm, well inside the box, so the 10 x
  // 10 rectangle alone sets the count.
  EXPECT_EQ(100u, d.aoi_cloud_->size());
  EXPECT_EQ(100u, d.result_cloud_->size());
  EXPECT_EQ(cv::Rect(5, 5, 10, 10), d.aoi_rect_);
  const auto& p = d.aoi_cloud_->points[0];
  // The image colour (10, 20, 30) is in blue, green, red order, so red is 30.
  EXPECT_EQ(30, p.r);
  EXPECT_EQ(10, p.b);
  // Projection in mode 1 and a top-down view where the points project.
  ASSERT_TRUE(d.cloud_project_);
  EXPECT_EQ(1, d.cloud_project_->plane_mode);
  ASSERT_FALSE(d.result_image_.empty());
  // Projects the point again and truncates as runPipeline does, which shows that the stored
  // projection fits the picture.
  const cv::Point2f uv = d.cloud_project_->project(p);
  EXPECT_EQ(cv::Vec3b(10, 20, 30), d.result_image_.at<cv::Vec3b>(int(uv.y), int(uv.x)));
}

TEST(PipelineDetector, RunPipelineAppliesTheCorrectionToTheClouds) {
  Probe d;
  d.xyz_image_ = floorImage(4, 3, 1000.f);
  d.color_image_ = cv::Mat(3, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  d.updatePara(R"({"translation":[0,0,-100],"aoi_rect":[100,100,5,5]})");
  d.run();
  EXPECT_EQ(cv::Rect(0, 0, 4, 3), d.aoi_rect_);  // a rectangle outside the image means all of it
  ASSERT_EQ(12u, d.scene_cloud_->size());
  EXPECT_FLOAT_EQ(900.f, d.scene_cloud_->points[0].z);
  // The cloud point moved from 1000 to 900 while the source pixel kept its value.
  EXPECT_FLOAT_EQ(1000.f, d.xyz_image_.at<cv::Vec3f>(0, 0)[2]);
}

TEST(PipelineDetector, PointHelpers) {
  cv::Mat xyz = floorImage(10, 10, 500.f);
  xyz.at<cv::Vec3f>(0, 0)[2] = 0.f;
  // Clipped window at the corner: pixels (0..1, 0..1) minus the empty one.
  const Eigen::Vector3f p = getPoint3D(xyz, cv::Point2f(0.f, 0.f), 1);
  // The three measured pixels have x values 2, 0 and 2, so the mean is 4/3.
  EXPECT_NEAR((2.f + 0.f + 2.f) / 3.f, p.x(), 1e-5);
  EXPECT_NEAR(500.f, p.z(), 1e-5);
  cv::Mat empty = cv::Mat::zeros(10, 10, CV_32FC3);
  EXPECT_EQ(Eigen::Vector3f::Zero(), getPoint3D(empty, cv::Point2f(5.f, 5.f), 3));
  // The window starts at 47, beyond the ten columns, so nothing is left after clipping.
  EXPECT_EQ(Eigen::Vector3f::Zero(), getPoint3D(xyz, cv::Point2f(50.f, 50.f), 3));
  pcl::PointCloud<pcl::PointXYZRGB> n;
  getNeiborCloud(xyz, cv::Point(5, 5), n, 2);
  // Half-size 2 gives a full 5 x 5 window here; the corner case below keeps four pixels, one of
  // them unmeasured.
  EXPECT_EQ(25u, n.size());
  getNeiborCloud(xyz, cv::Point(0, 0), n, 1);
  EXPECT_EQ(3u, n.size());
  EXPECT_EQ(PipelineDetector::getRandColor(3), PipelineDetector::getRandColor(3));
  EXPECT_NE(PipelineDetector::getRandColor(3), PipelineDetector::getRandColor(4));
}

TEST(PipelineDetector, FindClusterPairUsesGapAndAngle) {
  auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  auto add = [&](float x, float z) {
    pcl::PointXYZRGB p;
    p.x = x;
    p.y = 0;
    p.z = z;
    cloud->push_back(p);
  };
  add(0, 1000);     // cluster 0
  add(1000, 1010);  // cluster 1: gap 1000, angle ~0.57 deg
  add(3000, 1000);  // cluster 2: far
  std::vector<pcl::PointIndices> clusters(3);
  clusters[0].indices = {0};
  clusters[1].indices = {1};
  clusters[2].indices = {2};
  std::vector<Eigen::Vector3f> centres;
  std::vector<int> pair;
  ASSERT_EQ(0, findClusterPair(cloud, clusters, centres, pair, 900, 1150, -7, 7));
  EXPECT_EQ((std::vector<int>{0, 1}), pair);
  EXPECT_EQ(3u, centres.size());
  // A steep step between them is no pair.
  cloud->points[1].z = 1300;
  // The step of 300 over 1000 is about 16.7 degrees, above the limit of 7, and the other gaps of
  // 2000 and 3000 are out of range.
  EXPECT_NE(0, findClusterPair(cloud, clusters, centres, pair, 900, 1150, -7, 7));
}

TEST(ProjectToPlane, MaskOriginAndIndexRaster) {
  auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  for (int i = 0; i < 3; ++i) {
    pcl::PointXYZRGB p;
    // The points at x 100, 104 and 108 fall on mask columns 4, 6 and 8 at scale 0.5 with border 4.
    p.x = 100.f + 4.f * i;
    p.y = 50.f;
    p.z = 0.f;
    cloud->push_back(p);
  }
  torVan::ProjectToPlane proj(0.5f, 4, 1.0f);
  proj.close_size = 3;
  proj.close_iterations = 1;
  cv::Mat mask;
  proj.project(cloud, mask, nullptr);
  EXPECT_FLOAT_EQ(100.f, proj.origin_x);
  EXPECT_FLOAT_EQ(50.f, proj.origin_y);
  ASSERT_EQ(CV_8UC1, mask.type());
  EXPECT_EQ(255, mask.at<uchar>(4, 4));
  EXPECT_EQ(255, mask.at<uchar>(4, 8));
  EXPECT_EQ(255, mask.at<uchar>(4, 5));  // closed gap between neighbours
  EXPECT_EQ(0, mask.at<uchar>(0, 0));
  ASSERT_EQ(CV_32SC1, proj.index_raster.type());
  EXPECT_EQ(1, proj.index_raster.at<int>(4, 4));
  // The raster has one pixel per mm, so the third point lies at 8 + 4 = 12 and holds index 2 plus
  // 1.
  EXPECT_EQ(3, proj.index_raster.at<int>(4, 12));
  // The closing touches only the mask; pixels between points stay 0 here.
  EXPECT_EQ(0, proj.index_raster.at<int>(4, 5));
}
