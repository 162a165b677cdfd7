// Geometry helpers against independent references (Eigen, OpenCV, PCL).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include <pcl/common/centroid.h>
#include <pcl/common/common.h>
#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "private_rand.h"
#include "sorbanet/DetectBase.h"

namespace {
// Radians per degree: rotation_ holds degrees, while zyx() and torVan::fromEulers take radians.
constexpr float kDeg = 0.017453293f;

// The empty run() lets the tests set members and call the getters directly, with no detection in
// between.
struct Base : DetectBase {
  void run() override {}
};

// Angles are in radians. The rightmost factor acts first, so a vector turns about X, then Y, then
// Z, all of them fixed axes.
Eigen::Matrix3f zyx(float rx, float ry, float rz) {
  return (Eigen::AngleAxisf(rz, Eigen::Vector3f::UnitZ()) * Eigen::AngleAxisf(ry, Eigen::Vector3f::UnitY()) *
          Eigen::AngleAxisf(rx, Eigen::Vector3f::UnitX()))
      .toRotationMatrix();
}
}  // namespace

TEST(DetectBase, GetTransformMatchesAngleAxisComposition) {
  Base b;
  struct Case {
    float rx, ry, rz;
  } cases[] = {{0, 0, 0}, {90, 0, 90}, {10, 20, 30}, {-45, 170, -5}, {0.001f, 0, 0}};
  for (const auto& c : cases) {
    b.rotation_ = Eigen::Vector3f(c.rx, c.ry, c.rz);
    b.translation_ = Eigen::Vector3f(1, -2, 3);
    const Eigen::Affine3f T = b.getTransform();
    EXPECT_TRUE(T.linear().isApprox(zyx(c.rx * kDeg, c.ry * kDeg, c.rz * kDeg), 1e-5f)) << c.rx << " " << c.ry;
    EXPECT_EQ(Eigen::Vector3f(1, -2, 3), T.translation());
    EXPECT_EQ(Eigen::RowVector4f(0, 0, 0, 1), T.matrix().row(3));
    // getTransform() also leaves its result in pose_transform_, so the member and the returned
    // value must agree.
    EXPECT_TRUE(T.isApprox(b.pose_transform_));
  }
  // This pair of angles exposes the order of rotation: +Y goes to +Z by the X turn and stays there
  // under the Z turn, while +X is untouched by the X turn and then goes to +Y. In the reverse
  // order +Y would end at -X.
  b.rotation_ = Eigen::Vector3f(90, 0, 90);
  const Eigen::Affine3f T = b.getTransform();
  EXPECT_TRUE((T.linear() * Eigen::Vector3f(0, 1, 0)).isApprox(Eigen::Vector3f(0, 0, 1), 1e-5f));
  EXPECT_TRUE((T.linear() * Eigen::Vector3f(1, 0, 0)).isApprox(Eigen::Vector3f(0, 1, 0), 1e-5f));
  // 5e-5 degrees about Y is below 1e-6 rad and leaves no factor; about X it stays.
  b.rotation_ = Eigen::Vector3f(0, 5e-5f, 0);
  // 5e-5 degrees is about 8.7e-7 rad. The comparison is exact, so it holds only if the Y factor is
  // left out; multiplied in, it would leave terms of that size off the diagonal.
  EXPECT_EQ(Eigen::Matrix3f::Identity(), b.getTransform().linear());
  b.rotation_ = Eigen::Vector3f(5e-5f, 0, 0);
  EXPECT_NE(Eigen::Matrix3f::Identity(), b.getTransform().linear());
}

TEST(DetectBase, GettersBeforeAnyRunAndCloudCopy) {
  Base b;
  EXPECT_TRUE(b.getResultImage().empty());
  // Starts with three entries so that the emptiness check below shows getResult() clearing the
  // caller's vector, even when it returns -100.
  std::vector<Eigen::Affine3f> poses(3);
  EXPECT_EQ(-100, b.getResult(poses));
  EXPECT_TRUE(poses.empty());
  EXPECT_EQ("{\"detector_key\" : \"detectbase\"}", b.exportDefaultSettings());
  EXPECT_EQ(31u, b.exportDefaultSettings().size());
  b.result_cloud_ = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  b.result_cloud_->resize(5);
  b.result_cloud_->width = 7;  // inconsistent with the point count
  b.result_cloud_->height = 3;
  b.result_cloud_->header.frame_id = "cam";
  pcl::PointCloud<pcl::PointXYZRGB> out;
  b.getResultCloud(out);
  // The copy takes its shape from the five points, as one row of 5, and not from the stored 7 x 3;
  // the header still comes across.
  EXPECT_EQ(5u, out.size());
  EXPECT_EQ(5u, out.width);
  EXPECT_EQ(1u, out.height);
  EXPECT_EQ("cam", out.header.frame_id);
  b.result_image_ = cv::Mat(4, 4, CV_8UC1, cv::Scalar(9));
  // Assigning a cv::Mat shares its pixels, so the 9 survives setTo(0) only if getResultImage()
  // hands out a deep copy.
  cv::Mat img = b.getResultImage();
  img.setTo(0);
  EXPECT_EQ(9, b.result_image_.at<uchar>(0, 0));
}

TEST(Eulers, FromEulersAndBackMatchEigen) {
  const Eigen::Matrix3f R = torVan::fromEulers(0.3f, -0.2f, 1.1f);
  EXPECT_TRUE(R.isApprox(zyx(0.3f, -0.2f, 1.1f), 1e-6f));
  EXPECT_EQ(Eigen::Matrix3f(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitX())), torVan::fromEulers(0.5f, 5e-7f, 0));
  // Inputs and expected angles are in degrees. Every rotation has a second triple (x±180, 180-y,
  // z±180), and the middle case expects that one: 10, 60, 30 comes back as 10-180, 180-60, 30-180.
  struct Case {
    float x, y, z, ex, ey, ez;
  } cases[] = {{10, 20, 30, 10, 20, 30}, {10, 60, 30, -170, 120, -150}, {10, 20, -30, 10, 20, -30}};
  for (const auto& c : cases) {
    const Eigen::Vector3f e = rotMatrix2Eulers(zyx(c.x * kDeg, c.y * kDeg, c.z * kDeg));
    EXPECT_NEAR(c.ex, e.x(), 1e-3) << c.y;
    EXPECT_NEAR(c.ey, e.y(), 1e-3);
    EXPECT_NEAR(c.ez, e.z(), 1e-3);
    // Whatever the branch, the triple describes the same rotation.
    EXPECT_TRUE(zyx(e.x() * kDeg, e.y() * kDeg, e.z() * kDeg).isApprox(zyx(c.x * kDeg, c.y * kDeg, c.z * kDeg), 1e-4f));
  }
}

TEST(PrivateRand, FollowsTheCLibrarySequenceWithoutTouchingIt) {
  std::srand(77);
  std::vector<int> host;
  for (int i = 0; i < 5; ++i) host.push_back(std::rand());
  std::srand(1234);
  const int host_next = std::rand();
  // Reseeding puts the host back at the start of the 1234 sequence. The private calls then run
  // before its next std::rand(), so any use of the shared state would change that value.
  std::srand(1234);
  sorbanet::privateSrand(77);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(host[static_cast<size_t>(i)], sorbanet::privateRand());
  EXPECT_EQ(host_next, std::rand());  // the host's sequence went on undisturbed
}

TEST(Poisson, SamplesAreFarApartInsideAndMaximal) {
  const double W = 100, H = 80, r = 10;
  const auto s = generatePoissonSamples(W, H, r, 30);
  ASSERT_GT(s.size(), 20u);
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_TRUE(s[i].x >= 0 && s[i].x < W && s[i].y >= 0 && s[i].y < H);
    for (size_t j = i + 1; j < s.size(); ++j) EXPECT_GE(cv::norm(s[i] - s[j]), r);
  }
  // Maximal in practice: few grid points farther than 2r from every sample.
  int holes = 0;
  for (int y = 0; y < H; y += 2)
    for (int x = 0; x < W; x += 2) {
      double best = 1e9;
      for (const auto& p : s) best = std::min(best, cv::norm(p - cv::Point(x, y)));
      // Adds 1 when the nearest sample is over 20 away. A perfectly filled area would leave
      // nothing beyond r, so 2r gives slack for small gaps.
      holes += best > 2 * r;
    }
  EXPECT_EQ(0, holes);
  // Same second, same list (seeded from the time, in whole seconds).
  const auto a = generatePoissonSamples(50, 50, 5, 10), b = generatePoissonSamples(50, 50, 5, 10);
  if (a.size() == b.size()) EXPECT_EQ(a, b);
  // With 0 as the last argument only the first sample remains; an area of zero width gives none at
  // all.
  EXPECT_EQ(1u, generatePoissonSamples(50, 50, 5, 0).size());
  EXPECT_TRUE(generatePoissonSamples(0, 50, 5, 10).empty());
}

TEST(Contour, PointsInsideMatchPointPolygonTest) {
  // Of the grid 0, 5, 10, 15 only 0 and 5 fall within the square. Points on its border count as
  // inside, and x runs fastest in the list.
  EXPECT_EQ((std::vector<cv::Point>{{0, 0}, {5, 0}, {0, 5}, {5, 5}}),
            getPointsInsideContour(cv::Size(20, 20), {{0, 0}, {9, 0}, {9, 9}, {0, 9}}, 5));
  EXPECT_TRUE(getPointsInsideContour(cv::Size(20, 20), {{30, 30}, {40, 30}, {40, 40}}, 1).empty());
  EXPECT_TRUE(getPointsInsideContour(cv::Size(20, 20), {{0, 0}, {9, 0}, {9, 9}}, 0).empty());
  const std::vector<cv::Point> poly{{10, 5}, {80, 20}, {60, 70}, {30, 60}, {5, 40}};
  for (int step : {1, 3, 7}) {
    const auto in = getPointsInsideContour(cv::Size(100, 90), poly, step);
    // Index of the next unmatched entry. It advances only when the grid point equals that entry,
    // so an extra or misplaced point stalls it and the final size check fails.
    size_t k = 0;
    for (int y = 0; y < 90; y += step)
      for (int x = 0; x < 100; x += step) {
        const double d = cv::pointPolygonTest(poly, cv::Point2f(float(x), float(y)), true);
        const bool listed = k < in.size() && in[k] == cv::Point(x, y);
        if (listed) ++k;
        // Points within one pixel of the outline may go either way, since drawing a polygon and
        // measuring its distance can disagree there.
        if (d > 1.0) EXPECT_TRUE(listed) << x << "," << y;
        if (d < -1.0) EXPECT_FALSE(listed) << x << "," << y;
      }
    EXPECT_EQ(in.size(), k);  // row-major order
  }
}

TEST(CloudElementary, MatchesPclMinMaxAndCentroid) {
  auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-500, 500);
  for (int i = 0; i < 500; ++i) {
    pcl::PointXYZRGB p;
    p.x = u(rng);
    p.y = u(rng);
    p.z = std::abs(u(rng)) + 1;
    cloud->push_back(p);
  }
  cloud->points[7].x = std::numeric_limits<float>::quiet_NaN();
  // With is_dense false PCL tests each point for finite coordinates; left true, the NaN would
  // spread into the reference centroid.
  cloud->is_dense = false;
  pcl::PointIndices idx;
  for (int i = 0; i < 500; i += 3) idx.indices.push_back(i);
  // 7 is not a multiple of 3, so the NaN point has to be added by hand to be part of the
  // selection.
  idx.indices.push_back(7);
  const CloudElementary e(cloud, idx);
  Eigen::Vector4f lo, hi, c;
  pcl::getMinMax3D(*cloud, idx.indices, lo, hi);
  pcl::compute3DCentroid(*cloud, idx.indices, c);
  EXPECT_TRUE(e.min_pt.head<3>().isApprox(lo.head<3>()));
  EXPECT_TRUE(e.max_pt.head<3>().isApprox(hi.head<3>()));
  EXPECT_TRUE(e.centroid.isApprox(c, 1e-5f));
  EXPECT_TRUE(e.size.head<3>().isApprox((hi - lo).head<3>()));
  // num_points is the size of the selection, 168 here, and includes the NaN point that the
  // centroid leaves out.
  EXPECT_EQ(static_cast<int64_t>(idx.indices.size()), e.num_points);

  const CloudElementary none(cloud, pcl::PointIndices());
  EXPECT_EQ(Eigen::Vector4f(0, 0, 0, 1), none.centroid);
  EXPECT_EQ(Eigen::Vector4f::Zero(), none.size);
  const CloudElementary null_cloud(nullptr, std::string("x"));
  EXPECT_EQ(Eigen::Vector4f(0, 0, 0, 1), null_cloud.centroid);
  EXPECT_EQ(0, null_cloud.num_points);

  // The name form skips |z| <= 1e-6.
  cloud->points[1].z = 0;
  // Makes point 7 finite again, so is_dense can truthfully return to true and only point 1 is
  // skipped: 500 - 1 = 499.
  cloud->points[7].x = 1;
  cloud->is_dense = true;
  const CloudElementary named(cloud, std::string("c"));
  EXPECT_EQ(499, named.num_points);
  std::vector<int> all;
  for (int i = 0; i < 500; ++i)
    if (i != 1) all.push_back(i);
  pcl::compute3DCentroid(*cloud, all, c);
  EXPECT_TRUE(named.centroid.isApprox(c, 1e-5f));
}

TEST(CloudProject, ModesAndLocProjectSizes) {
  torVan::CloudProject p;
  p.image_size = cv::Size(320, 240);
  p.resolution = 2;
  p.center[0] = 100;
  p.center[1] = 50;
  p.center[2] = 1000;
  EXPECT_EQ(cv::Point2f(160, 120), p.project(cv::Point3f(100, 50, 1000)));
  EXPECT_EQ(cv::Point2f(160, 119), p.project(cv::Point3f(100, 52, 1000)));  // +y one step: one row higher
  p.plane_mode = 1;
  // Mode 1 ignores z, and here +y goes down: 160 + 10/2 = 165 and 120 + 2/2 = 121.
  EXPECT_EQ(cv::Point2f(165, 121), p.project(cv::Point3f(110, 52, 0)));
  p.plane_mode = 3;
  // Mode 3 ignores x and runs z to the left: 160 - 10/2 = 155 and 120 - 2/2 = 119.
  EXPECT_EQ(cv::Point2f(155, 119), p.project(cv::Point3f(0, 48, 1010)));
  p.plane_mode = 9;
  // An unknown mode puts any point at the image centre.
  EXPECT_EQ(cv::Point2f(160, 120), p.project(cv::Point3f(5, 5, 5)));

  auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  auto corners = [&](float w, float h) {
    cloud->clear();
    for (float x : {0.f, w})
      for (float y : {0.f, h}) {
        pcl::PointXYZRGB q;
        q.x = x;
        q.y = y;
        q.z = 1;
        cloud->push_back(q);
      }
  };
  corners(1000, 500);
  // At 20 per pixel the cloud spans just 50 x 25 pixels, so the 320 x 240 minimum applies.
  EXPECT_EQ(cv::Size(320, 240),
            torVan::CloudLocProject(cloud, 20, cv::Size(-1, -1), Eigen::Vector3f::Zero()).image_size);
  corners(10000, 8000);
  const torVan::CloudLocProject big(cloud, 20, cv::Size(-1, -1), Eigen::Vector3f::Zero());
  // 10000/20 = 500 and 8000/20 = 400, each enlarged by 16 percent: 580 and 464.
  EXPECT_EQ(cv::Size(580, 464), big.image_size);
  EXPECT_FLOAT_EQ(5000.f, big.center[0]);
  EXPECT_EQ(CV_8UC1, big.gray_view.type());
}

TEST(Drawing, CrossAndRotatedRect) {
  cv::Mat img = cv::Mat::zeros(50, 50, CV_8UC3);
  torVan::put_cross(img, cv::Point(25, 25), 5, cv::Scalar(255, 0, 0), 1);
  EXPECT_EQ(255, img.at<cv::Vec3b>(25, 20)[0]);
  EXPECT_EQ(255, img.at<cv::Vec3b>(30, 25)[0]);
  EXPECT_EQ(0, img.at<cv::Vec3b>(20, 20)[0]);
  // Two arms of 11 pixels share the centre: 11 + 11 - 1 = 21. Only the blue channel is set, so
  // counting over the single-channel view counts pixels.
  EXPECT_EQ(21, cv::countNonZero(img.reshape(1)));
  cv::Mat r = cv::Mat::zeros(50, 50, CV_8UC1);
  cv::RotatedRect rr(cv::Point2f(25, 25), cv::Size2f(20, 10), 0);
  drawRotatedRect(r, rr, cv::Scalar(255), 1);
  EXPECT_GT(r.at<uchar>(20, 25), 0);
  EXPECT_EQ(0, r.at<uchar>(25, 25));
}

TEST(PoseCorrection, MatchesCvTransformOnMeasuredPixelsOnly) {
  cv::Mat xyz(37, 53, CV_32FC3);
  cv::randu(xyz, cv::Scalar(-1000, -1000, -5), cv::Scalar(1000, 1000, 3000));
  xyz.at<cv::Vec3f>(3, 4)[2] = 0.1f;  // exactly 0.1: no measurement
  // Must be a clone: the correction overwrites xyz, and a plain copy would share its pixels.
  const cv::Mat before = xyz.clone();
  Eigen::Affine3f T = Eigen::Affine3f::Identity();
  T.linear() = torVan::fromEulers(0.1f, -0.2f, 0.3f);
  T.translation() = Eigen::Vector3f(10, -20, 30);
  sorbanet::correctXyzInPlace(xyz, T);
  // cv::transform takes the rotation and translation as one 3 x 4 matrix [R|t] and applies it to
  // each pixel.
  cv::Mat m(3, 4, CV_32F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m.at<float>(r, c) = T.linear()(r, c);
    m.at<float>(r, 3) = T.translation()[r];
  }
  cv::Mat ref;
  cv::transform(before, ref, m);
  for (int y = 0; y < xyz.rows; ++y)
    for (int x = 0; x < xyz.cols; ++x) {
      const cv::Vec3f got = xyz.at<cv::Vec3f>(y, x);
      // Pixels with z of 0.1f or less, negative ones included, must come back unchanged. The float
      // literal matters: 0.1f is slightly above the double 0.1, so a double threshold would let
      // the pixel at (3, 4) through.
      const cv::Vec3f want =
          before.at<cv::Vec3f>(y, x)[2] > 0.1f ? ref.at<cv::Vec3f>(y, x) : before.at<cv::Vec3f>(y, x);
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(want[k], got[k], 1e-3f) << y << "," << x;
    }
}
