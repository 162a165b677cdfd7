// Point-prompt soft-pack detector: parameters, the 3-D bag check, outline
// thinning, and whole runs against the engine oracle on synthetic piles
// (engine and weight folder in a private mount namespace of a child).
#include <gtest/gtest.h>

#include <cmath>

#include <pcl/ModelCoefficients.h>
#include <pcl/segmentation/sac_segmentation.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "det_test_util.h"
#include "scene_test_util.h"
#include "scene_synth/scene_synth.h"
#include "sorbanet/lvm_softpack.h"
#include "zorvu_test_env.h"

using namespace dettest;
using scene_synth::Object;
using scene_synth::Scene;
using zorvutest::Engine;
using zorvutest::runIsolated;

namespace {

const std::string kWeights = kDefaultSamWeightPath;
const char* kParams = R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2000],"resolution":4,"fill_limit":0.7})";

Object object(scene_synth::Kind kind, double x, double y, double top, int label, double len, double wid,
              double height) {
  Object o;
  o.kind = kind;
  o.x = x;
  o.y = y;
  o.top_z = top;
  o.length = len;
  o.width = wid;
  o.height = height;
  o.label = label;
  o.bgr = cv::Vec3b(uchar(40 + 30 * label), uchar(200 - 20 * label), 120);
  return o;
}

Object bag(double x, double y, double top, int label) {
  return object(scene_synth::Kind::Bag, x, y, top, label, 760, 460, 150);
}

// Renders the scene and leaves its labels where the oracle reads them.
scene_synth::Frame renderFor(const Scene& s) {
  auto f = scene_synth::render(s);
  EXPECT_TRUE(cv::imwrite(kWeights + "/labels.png", f.labels));
  return f;
}

int labelOf(const scene_synth::Frame& f, const Scene& s, const Eigen::Vector3f& t) {
  const cv::Point2d px = scene_synth::projectPoint(s.camera, t.x(), t.y(), t.z());
  return f.labels.at<uint16_t>(cvRound(px.y), cvRound(px.x));
}

// Working-resolution copies of a full-size frame, as the detector makes them.
void feedHalved(LvmSoftPack& d, const scene_synth::Frame& f) {
  cv::resize(f.bgr, d.color_image_, cv::Size(f.bgr.cols / 2, f.bgr.rows / 2), 0, 0, cv::INTER_LINEAR);
  cv::resize(f.xyz, d.xyz_image_, d.color_image_.size(), 0, 0, cv::INTER_NEAREST);
}

}  // namespace

TEST(LvmSoftPackParams, KeysOrderAndModelRetry) {
  runIsolated(Engine::None, [] {
    LogCapture log;
    LvmSoftPack d;
    EXPECT_EQ("lvm_softpack", d.name_);
    EXPECT_EQ("2.0.1 Apr 23 2026", d.version_);
    EXPECT_EQ(4, d.pipeline_option_);
    EXPECT_EQ(kWeights, d.sam_wrapper_.model_path_);
    EXPECT_FALSE(d.sam_wrapper_.initialized_);
    EXPECT_EQ(1u, log.count("Zorvu library not loaded, skipping zorvuInit."));

    // Not an object: nothing of ours changes, the model load is retried.
    d.updatePara("[1, 2]");
    EXPECT_EQ(2u, log.count("Zorvu library not loaded, skipping zorvuInit."));
    EXPECT_EQ(60, d.seed_distance_);

    log.clear();
    d.updatePara(R"({"min_size_2d":[100.9,70.2],"length_range":[500.7,900],"ratio_limit":[1.2,2.0],
                     "fill_limit":0.8,"layer_threshold":90,"seed_distance":33.9,
                     "aligned_intric":[1000,1001,950,560]})");
    EXPECT_EQ(cv::Vec2i(100, 70), d.min_size_2d_);
    EXPECT_EQ(cv::Vec2i(500, 900), d.length_range_);
    EXPECT_EQ(cv::Vec2f(1.2f, 2.0f), d.ratio_limit_);
    EXPECT_FLOAT_EQ(0.8f, d.fill_limit_);
    EXPECT_FLOAT_EQ(90.f, d.layer_threshold_);
    EXPECT_EQ(33, d.seed_distance_);
    EXPECT_EQ(cv::Vec4f(1000, 1001, 950, 560), d.aligned_intric_);
    EXPECT_TRUE(log.has(1, "min_size_2d updated to: [100 x 70]"));
    EXPECT_TRUE(log.has(1, "length_range updated to: [500, 900]"));
    EXPECT_TRUE(log.has(1, "seed_distance_ updated to: 33"));
    EXPECT_TRUE(log.has(1, "aligned_intric updated to: 950, 560\nf: 1000, 1001"));

    log.clear();
    d.updatePara(R"({"min_size_2d":[100],"length_range":[1,2,3]})");
    EXPECT_EQ(cv::Vec2i(100, 70), d.min_size_2d_);
    EXPECT_EQ(0u, log.count("updated to"));

    // A wrong type ends the reading: later keys and the model retry are skipped.
    log.clear();
    d.updatePara(R"({"seed_distance":"far","fill_limit":0.5,"aligned_intric":[1,2,3,4]})");
    EXPECT_EQ(1u, log.count("2|updatePara exception catched: "));
    EXPECT_EQ(0u, log.count("zorvuInit"));
    EXPECT_FLOAT_EQ(0.8f, d.fill_limit_);
    EXPECT_EQ(cv::Vec4f(1000, 1001, 950, 560), d.aligned_intric_);

    // A number beyond int is refused like a wrong type (no undefined conversion).
    log.clear();
    d.updatePara(R"({"min_size_2d":[1e30,5],"fill_limit":0.5})");
    EXPECT_EQ(1u, log.count("2|updatePara exception catched: "));
    EXPECT_EQ(cv::Vec2i(100, 70), d.min_size_2d_);
    EXPECT_FLOAT_EQ(0.8f, d.fill_limit_);

    // A spacing that is not positive is refused and reading goes on.
    for (const char* text : {R"({"seed_distance":0,"fill_limit":0.6})", R"({"seed_distance":-5,"fill_limit":0.6})"}) {
      log.clear();
      d.updatePara(text);
      EXPECT_EQ(33, d.seed_distance_);
      EXPECT_FLOAT_EQ(0.6f, d.fill_limit_);
      EXPECT_EQ(1u, log.count("2|seed_distance "));
    }
  });
}

TEST(LvmSoftPackUnits, ContourFilterMeansRunsOfEight) {
  std::vector<cv::Point> eight, seventeen;
  for (int i = 0; i < 8; ++i) eight.emplace_back(i, -i);
  EXPECT_EQ(eight, LvmSoftPack::contourFilter(eight, 8));
  for (int i = 0; i < 17; ++i) seventeen.emplace_back(i, 2 * i - 9);
  // Runs 0..7, 8..15 and 16; means truncate toward zero.
  EXPECT_EQ((std::vector<cv::Point>{{3, -2}, {11, 14}, {16, 23}}), LvmSoftPack::contourFilter(seventeen, 8));
  EXPECT_TRUE(LvmSoftPack::contourFilter({}, 8).empty());
}

TEST(LvmSoftPackUnits, CheckBag3DMeasuresAFlatBag) {
  Scene s;
  s.objects = {object(scene_synth::Kind::Cuboid, 60, -40, 1000, 1, 600, 400, 100)};
  s.objects[0].yaw_deg = 25;
  const auto f = scene_synth::render(s);
  LvmSoftPack d;
  feedHalved(d, f);
  cv::Mat label;
  cv::resize(f.labels == 1, label, d.color_image_.size(), 0, 0, cv::INTER_NEAREST);
  std::vector<std::vector<cv::Point>> c;
  cv::findContours(label, c, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  ASSERT_EQ(1u, c.size());
  BagInfo5D b;
  b.contour = LvmSoftPack::contourFilter(c[0], 8);
  auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  const cv::Vec3i lwh = d.checkBag3D(b, cloud);
  EXPECT_NEAR(600, lwh[0], 5);
  EXPECT_NEAR(400, lwh[1], 5);
  EXPECT_EQ(0, lwh[2]);
  EXPECT_GT(cloud->size(), 1000u);
  // The rectangle is the 3-D one seen in the working image.
  const double px_per_mm = 1033.5 / 1000.0 / 2.0;
  EXPECT_NEAR(600 * px_per_mm, std::max(b.rect.size.width, b.rect.size.height), 5);
  EXPECT_NEAR(400 * px_per_mm, std::min(b.rect.size.width, b.rect.size.height), 5);
  const cv::Point2d centre = scene_synth::projectPoint(s.camera, 60, -40, 1000);
  EXPECT_NEAR(centre.x / 2, b.rect.center.x, 2);
  EXPECT_NEAR(centre.y / 2, b.rect.center.y, 2);

  // Too few upward points: the fixed (10, 10, 10) and no points.
  BagInfo5D tiny;
  tiny.contour = {{300, 100}, {304, 100}, {304, 104}, {300, 104}};
  auto none = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  EXPECT_EQ(cv::Vec3i(10, 10, 10), d.checkBag3D(tiny, none));
  EXPECT_TRUE(none->empty());
}

TEST(LvmSoftPackUnits, ImageCodesEndAsMinusOne) {
  LvmSoftPack d;
  d.seeds_ = {SeedPoint{{10, 20}, {}, 0, 0, {}}};
  d.run();  // no colour image
  EXPECT_EQ(-1, d.getResult());
  EXPECT_EQ(cv::Size(800, 600), d.result_image_.size());
  EXPECT_EQ(cv::Vec3b(0, 0, 255), d.result_image_.at<cv::Vec3b>(40, 20));  // the earlier run's seed, doubled

  LogCapture log;
  d.color_image_ = cv::Mat(100, 200, CV_8UC3, cv::Scalar(1, 2, 3));
  d.xyz_image_ = cv::Mat(100, 201, CV_32FC3, cv::Scalar(0, 0, 0));
  d.run();
  EXPECT_TRUE(log.has(3, "RGB和XYZ图像尺寸不匹配"));
  EXPECT_EQ(-1, d.getResult());
  EXPECT_EQ(cv::Size(200, 100), d.result_image_.size());
  EXPECT_TRUE(d.result_poses_.empty());
}

TEST(LvmSoftPackOracle, TopLayerBagsAndIntrinsicsCorrection) {
  runIsolated(Engine::Oracle, [] {
    Scene s;
    s.objects = {bag(-780, -240, 1500, 1), bag(0, -240, 1500, 2), bag(780, -240, 1500, 3), bag(-390, 240, 1601, 4),
                 bag(390, 240, 1601, 5)};
    const auto f = renderFor(s);
    LvmSoftPack d;
    ASSERT_TRUE(d.sam_wrapper_.initialized_);
    d.updatePara(kParams);
    feed(d, f);
    d.run();
    ASSERT_EQ(0, d.getResult());
    EXPECT_EQ(cv::Size(1920, 1080), d.result_image_.size());
    EXPECT_EQ(cv::Size(960, 540), d.color_image_.size());
    std::set<int> picked, below;
    for (const auto& b : d.bags_) {
      const int label = labelOf(f, s, b.pose.translation());
      ASSERT_GE(label, 1);
      (b.below ? below : picked).insert(label);
      const auto& o = s.objects[label - 1];
      EXPECT_LT(std::hypot(b.pose.translation().x() - o.x, b.pose.translation().y() - o.y), 60.0) << label;
      // The upward-facing part of a 760 x 460 dome (normals within 45 degrees).
      EXPECT_NEAR(720, b.length, 40);
      EXPECT_NEAR(420, b.width, 40);
    }
    EXPECT_EQ((std::set<int>{1, 2, 3}), picked);
    EXPECT_EQ((std::set<int>{4, 5}), below);  // accepted, but under the pick layer
    EXPECT_EQ(3u, d.result_poses_.size());
    for (const auto& p : d.result_poses_) {
      EXPECT_LE(labelOf(f, s, p.translation()), 3);
      EXPECT_GT(p.linear().col(2).z(), 0.95f);
      EXPECT_GE(p.linear().col(0).x(), 0.f);
    }

    // The top seed's point projects onto twice its working pixel.
    ASSERT_FALSE(d.seeds_.empty());
    const SeedPoint& top = d.seeds_[0];
    const cv::Vec3f P = d.xyz_image_.at<cv::Vec3f>(top.pt);
    const cv::Matx33d K(d.aligned_intric_[0], 0, d.aligned_intric_[2], 0, d.aligned_intric_[1], d.aligned_intric_[3], 0,
                        0, 1);
    std::vector<cv::Point2d> uv;
    cv::projectPoints(std::vector<cv::Point3d>{cv::Point3d(P[0], P[1], P[2])}, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                      K, cv::noArray(), uv);
    EXPECT_NEAR(2.0 * top.pt.x, uv[0].x, 1e-2);
    EXPECT_NEAR(2.0 * top.pt.y, uv[0].y, 1e-2);

    // A second run on the same scene starts from the corrected values.
    const cv::Vec4f first = d.aligned_intric_;
    feed(d, f);
    d.run();
    EXPECT_EQ(0, d.getResult());
    EXPECT_NEAR(first[2], d.aligned_intric_[2], 1e-3);
    EXPECT_NEAR(first[3], d.aligned_intric_[3], 1e-3);
  });
}

TEST(LvmSoftPackOracle, TiltedBagZAxisFollowsItsSurface) {
  runIsolated(Engine::Oracle, [] {
    Scene s;
    Object o = object(scene_synth::Kind::Cuboid, 100, 50, 1400, 1, 760, 460, 120);
    o.tilt_deg = 20;
    o.yaw_deg = 10;
    s.objects = {o};
    const auto f = renderFor(s);
    LvmSoftPack d;
    d.updatePara(kParams);
    feed(d, f);
    d.run();
    ASSERT_EQ(0, d.getResult());
    ASSERT_EQ(1u, d.result_poses_.size());
    // Reference: the plane through the bag's top-face points.
    auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
    for (int y = 0; y < f.labels.rows; y += 2)
      for (int x = 0; x < f.labels.cols; x += 2) {
        if (f.labels.at<uint16_t>(y, x) != 1) continue;
        const cv::Vec3f p = f.xyz.at<cv::Vec3f>(y, x);
        cloud->push_back(pcl::PointXYZ(p[0], p[1], p[2]));
      }
    pcl::SACSegmentation<pcl::PointXYZ> sac;
    sac.setModelType(pcl::SACMODEL_PLANE);
    sac.setMethodType(pcl::SAC_RANSAC);
    sac.setDistanceThreshold(2.0);
    sac.setInputCloud(cloud);
    pcl::PointIndices inliers;
    pcl::ModelCoefficients coeff;
    sac.segment(inliers, coeff);
    ASSERT_EQ(4u, coeff.values.size());
    Eigen::Vector3f n(coeff.values[0], coeff.values[1], coeff.values[2]);
    n.normalize();
    const Eigen::Vector3f z = d.result_poses_[0].linear().col(2);
    const double angle = std::acos(std::min(1.0, double(std::abs(n.dot(z))))) * 180.0 / M_PI;
    EXPECT_LT(angle, 2.0) << z.transpose() << " vs " << n.transpose();
    EXPECT_GT(std::acos(double(z.z())) * 180.0 / M_PI, 15.0);  // really tilted
  });
}

TEST(LvmSoftPackOracle, SecondPassPrompts) {
  runIsolated(Engine::Oracle, [] {
    // Two halves of one flat bag, one label each: each half alone is too
    // short (tag -1); the pair prompt reaches into the other half and their
    // union is the whole bag.
    Scene s;
    s.objects = {object(scene_synth::Kind::Cuboid, -190, 0, 1500, 1, 380, 460, 100),
                 object(scene_synth::Kind::Cuboid, 190, 0, 1500, 2, 380, 460, 100)};
    auto f = renderFor(s);
    LvmSoftPack d;
    d.updatePara(
        std::string(R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2000],"resolution":4,"seed_distance":120})"));
    feed(d, f);
    LogCapture log;
    d.run();
    EXPECT_EQ(2u, log.count("2|length too small: "));
    EXPECT_EQ(1u, log.count(", t=-1"));
    ASSERT_EQ(0, d.getResult());
    ASSERT_EQ(1u, d.bags_.size());
    EXPECT_NEAR(760, d.bags_[0].length, 10);
    EXPECT_NEAR(460, d.bags_[0].width, 10);

    // One object too long for a bag (tag -2): the second prompt puts two
    // positive points and one negative point on it, which leaves nothing.
    s.objects = {object(scene_synth::Kind::Cuboid, 0, 0, 1500, 3, 1000, 460, 100)};
    f = renderFor(s);
    LvmSoftPack e;
    e.updatePara(
        std::string(R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2000],"resolution":4,"seed_distance":120})"));
    feed(e, f);
    log.clear();
    e.run();
    EXPECT_GE(log.count("2|length too big: "), 1u);
    EXPECT_GE(log.count(", t=-2"), 1u);
    EXPECT_EQ(-1, e.getResult());
    EXPECT_TRUE(e.bags_.empty());
  });
}

namespace {

// A flat working-resolution XYZ image (300 x 200 pixels, 2 mm per pixel)
// with depth only inside the given polygons, each at its own Z.
struct Plateau {
  std::vector<cv::Point> polygon;
  float z;
};

cv::Mat plateaus(const std::vector<Plateau>& tops) {
  cv::Mat xyz(200, 300, CV_32FC3, cv::Scalar::all(0));
  for (const auto& t : tops) {
    cv::Mat mask(xyz.size(), CV_8UC1, cv::Scalar(0));
    cv::fillConvexPoly(mask, t.polygon, cv::Scalar(255));
    for (int r = 0; r < xyz.rows; ++r)
      for (int c = 0; c < xyz.cols; ++c)
        if (mask.at<uchar>(r, c)) xyz.at<cv::Vec3f>(r, c) = cv::Vec3f(2.f * (c - 150), 2.f * (r - 100), t.z);
  }
  return xyz;
}

std::vector<cv::Point> corners(const cv::RotatedRect& r) {
  cv::Point2f p[4];
  r.points(p);
  return {p[0], p[1], p[2], p[3]};
}

BagInfo5D bagAt(const cv::RotatedRect& rect, int index) {
  BagInfo5D b;
  b.rect = rect;
  b.index = index;
  b.tag = 0;
  b.contour = corners(rect);
  return b;
}

// True when every pixel the text covers on a blank image has the colour in
// `image`: the text was drawn there as given.
bool showsText(const cv::Mat& image, const std::string& text, cv::Point org, double scale, const cv::Vec3b& colour,
               int thickness) {
  cv::Mat ref(image.size(), CV_8UC1, cv::Scalar(0));
  cv::putText(ref, text, org, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), thickness, cv::LINE_8);
  int covered = 0;
  for (int r = 0; r < ref.rows; ++r)
    for (int c = 0; c < ref.cols; ++c) {
      if (!ref.at<uchar>(r, c)) continue;
      ++covered;
      if (image.at<cv::Vec3b>(r, c) != colour) return false;
    }
  return covered > 0;
}

}  // namespace

TEST(LvmSoftPackPoses, PickLayerEndsAtTheLayerThreshold) {
  // Two bags side by side; the second lies dz deeper than the first.
  const struct {
    float dz;
    bool second_below;
  } cases[] = {{0.f, false}, {84.5f, false}, {85.f, true}, {85.5f, true}, {400.f, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.dz);
    const cv::RotatedRect a(cv::Point2f(80, 100), cv::Size2f(80, 50), 0), b(cv::Point2f(220, 100), cv::Size2f(80, 50), 0);
    LvmSoftPack d;
    ASSERT_EQ(85.f, d.layer_threshold_);
    d.xyz_image_ = plateaus({{corners(a), 1000.f}, {corners(b), 1000.f + k.dz}});
    d.result_image_ = cv::Mat(400, 600, CV_8UC3, cv::Scalar(100, 100, 100));
    std::vector<BagInfo5D> bags = {bagAt(b, 2), bagAt(a, 1)};
    d.computeBagPose(bags);
    ASSERT_EQ(2u, bags.size());
    // Sorted from the top down (the first bag is never deeper).
    EXPECT_FLOAT_EQ(1000.f, bags[0].pose.translation().z());
    EXPECT_FLOAT_EQ(1000.f + k.dz, bags[1].pose.translation().z());
    EXPECT_EQ(0, bags[0].below);
    EXPECT_EQ(k.second_below ? 1 : 0, bags[1].below);
    EXPECT_EQ(k.second_below ? 1u : 2u, d.result_poses_.size());
  }
}

TEST(LvmSoftPackPoses, BagWithoutDepthAtItsEndsIsLabelledAndNotOffered) {
  // Bag 1 has depth everywhere; bag 2 only around its centre, so its axis
  // ends (a quarter of the long side away) have none.
  const cv::RotatedRect good(cv::Point2f(80, 100), cv::Size2f(80, 50), 0), bad(cv::Point2f(220, 100), cv::Size2f(80, 50), 0);
  const std::vector<cv::Point> bad_core = {{212, 92}, {228, 92}, {228, 108}, {212, 108}};
  LvmSoftPack d;
  d.xyz_image_ = plateaus({{corners(good), 1000.f}, {bad_core, 1010.f}});
  d.result_image_ = cv::Mat(400, 600, CV_8UC3, cv::Scalar(100, 100, 100));
  d.bags_ = {bagAt(good, 1), bagAt(bad, 2)};
  d.computeBagPose(d.bags_);
  ASSERT_EQ(2u, d.bags_.size());
  ASSERT_EQ(1, d.bags_[0].index);
  EXPECT_EQ(0, d.bags_[0].tag);
  EXPECT_EQ(-10, d.bags_[1].tag);
  // The failed bag keeps its centre's translation and stays in the top layer,
  // but only the good bag's pose is offered.
  EXPECT_FLOAT_EQ(1010.f, d.bags_[1].pose.translation().z());
  EXPECT_EQ(0, d.bags_[1].below);
  ASSERT_EQ(1u, d.result_poses_.size());
  EXPECT_FLOAT_EQ(1000.f, d.result_poses_[0].translation().z());

  d.renderResult();
  EXPECT_EQ(0, d.getResult());
  EXPECT_TRUE(showsText(d.result_image_, "Invalid_1", cv::Point(440, 200), 1.2, cv::Vec3b(1, 1, 1), 2));
  EXPECT_FALSE(showsText(d.result_image_, "Invalid_0", cv::Point(160, 200), 1.2, cv::Vec3b(1, 1, 1), 2));
  EXPECT_TRUE(showsText(d.result_image_, "Bags:2, top:1", cv::Point(0, 0) + d.label_origin_ * 2, 1.0,
                        cv::Vec3b(0, 220, 55), 2));

  // Bags, but none offered: no result.
  LvmSoftPack e;
  e.xyz_image_ = d.xyz_image_;
  e.result_image_ = cv::Mat(400, 600, CV_8UC3, cv::Scalar(100, 100, 100));
  e.bags_ = {bagAt(bad, 2)};
  e.computeBagPose(e.bags_);
  EXPECT_TRUE(e.result_poses_.empty());
  e.renderResult();
  EXPECT_EQ(-1, e.getResult());
  EXPECT_TRUE(showsText(e.result_image_, "Invalid_0", cv::Point(440, 200), 1.2, cv::Vec3b(1, 1, 1), 2));
}

TEST(LvmSoftPackRender, YawIsFoldedIntoPlusMinusNinety) {
  const struct {
    float yaw_deg;
    const char* shown;
  } cases[] = {{135.f, "-45.0"}, {-100.f, "80.0"}, {30.f, "30.0"}, {90.f, "90.0"}, {-90.f, "-90.0"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.yaw_deg);
    LvmSoftPack d;
    d.result_image_ = cv::Mat(400, 600, CV_8UC3, cv::Scalar(100, 100, 100));
    BagInfo5D b = bagAt(cv::RotatedRect(cv::Point2f(200, 150), cv::Size2f(60, 40), 0), 7);
    const float a = k.yaw_deg * static_cast<float>(CV_PI) / 180.f;
    b.pose.linear() = Eigen::AngleAxisf(a, Eigen::Vector3f::UnitZ()).toRotationMatrix();
    b.pose.translation() = Eigen::Vector3f(12.9f, -34.2f, 1500.7f);
    d.bags_ = {b};
    d.result_poses_ = {b.pose};
    d.renderResult();
    const cv::Point anchor = d.label_origin_ * 2;
    EXPECT_TRUE(showsText(d.result_image_, std::string("0: (12, -34, 1500) yaw=") + k.shown,
                          cv::Point(anchor.x, anchor.y + 44), 0.9, cv::Vec3b(110, 231, 222), 2));
  }
}
