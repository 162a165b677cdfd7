// Point-prompted box detector: parameters, seeds, the mask and size checks,
// adding boxes, the panel, and whole runs against the engine oracle on
// synthetic stacks (engine and weight folder in a private mount namespace).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <pcl/ModelCoefficients.h>
#include <pcl/sample_consensus/method_types.h>
#include <pcl/sample_consensus/model_types.h>
#include <pcl/segmentation/sac_segmentation.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "box_common.h"
#include "box_seed_core.h"
#include "det_test_util.h"
#include "scene_synth/scene_synth.h"
#include "scene_test_util.h"
#include "sorbanet/box_segger.h"
#include "zorvu_test_env.h"

using namespace dettest;
using scene_synth::Object;
using scene_synth::Scene;
using zorvutest::Engine;
using zorvutest::runIsolated;

namespace {

const std::string kWeights = kDefaultSamWeightPath;
const char* kParams = R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400]})";

// Two layers of 480 x 300 x 250 boxes, the middle top box turned 90 degrees.
Scene stack() {
  Scene s;
  s.objects = {boxObject(-600, -300, 1500, 0, 1), boxObject(0, -300, 1500, 90, 2), boxObject(600, -300, 1500, 0, 3),
               boxObject(-300, 350, 1750, 0, 4), boxObject(300, 350, 1750, 0, 5)};
  return s;
}

scene_synth::Frame renderFor(const Scene& s, const std::string& dir = kWeights) {
  auto f = scene_synth::render(s);
  EXPECT_TRUE(cv::imwrite(dir + "/labels.png", f.labels));
  return f;
}

const Object* nearestTruth(const Scene& s, const Eigen::Vector3f& t) {
  const Object* best = nullptr;
  double bd = 1e18;
  for (const auto& o : s.objects) {
    const double d = (Eigen::Vector3d(o.x, o.y, o.top_z) - t.cast<double>()).norm();
    if (d < bd) {
      bd = d;
      best = &o;
    }
  }
  return best;
}

}  // namespace

TEST(BoxSeggerParams, KeysErrorsAndDefaults) {
  runIsolated(Engine::None, [] {
    LogCapture log;
    BoxSegger d;
    EXPECT_EQ("BoxSegger", d.name_);
    EXPECT_EQ("v0.1.0@15:15:25Apr 23 2026", d.version_);
    EXPECT_EQ(kWeights, d.sam_.model_path_);
    EXPECT_FALSE(d.sam_.initialized_);
    EXPECT_TRUE(log.has(0, "Start to init SAM-model! __aarch64__"));
    EXPECT_TRUE(log.has(0, "SAM-model Initialized!"));
    EXPECT_EQ(40, d.seed_distance_);
    EXPECT_EQ(cv::Size(20, 20), d.min_mask_size_);

    log.clear();
    d.updatePara(R"({"fill_rate_thr":0.6,"min_box_size":[300,200],"max_box_size":[800,700],"standard_size":[500,320],
                     "layer_threshold":90,"total_iteration":2,"seed_distance":30,"min_seed_count":4,
                     "weight_path":"/w","angle_threshold":20,"halfbox_support":false,"force_random_seed":true,
                     "use_poisson":true})");
    EXPECT_FLOAT_EQ(0.6f, d.fill_rate_thr_);
    EXPECT_FLOAT_EQ(294.f, d.min_box_size_.width);
    EXPECT_FLOAT_EQ(196.f, d.min_box_size_.height);
    EXPECT_FLOAT_EQ(808.f, d.max_box_size_.width);
    EXPECT_FLOAT_EQ(707.f, d.max_box_size_.height);
    EXPECT_EQ(cv::Size2f(500, 320), d.standard_size_);
    EXPECT_FLOAT_EQ(90.f, d.layer_threshold_);
    EXPECT_EQ(2, d.total_iteration_);
    EXPECT_EQ(30, d.seed_distance_);
    EXPECT_EQ(4, d.min_seed_count_);
    EXPECT_EQ("/w", d.weight_path_);
    EXPECT_EQ("/w", d.sam_.model_path_);
    EXPECT_FLOAT_EQ(20.f, d.angle_threshold_);
    EXPECT_FALSE(d.halfbox_support_);
    EXPECT_TRUE(d.force_random_seed_);
    EXPECT_TRUE(d.use_poisson_);
    EXPECT_TRUE(log.has(1, "Min size updated to: (0.8) [294 x 196]"));
    EXPECT_TRUE(log.has(1, "Max size updated to:  [808 x 707]"));
    EXPECT_TRUE(log.has(0, "BoxSegger不支持半箱检测"));

    // Arrays of another length are ignored silently.
    log.clear();
    d.updatePara(R"({"min_box_size":[1],"max_box_size":[1,2,3],"halfbox_support":true})");
    EXPECT_FLOAT_EQ(294.f, d.min_box_size_.width);
    EXPECT_FLOAT_EQ(808.f, d.max_box_size_.width);
    EXPECT_EQ(0u, log.count("updated to"));
    EXPECT_TRUE(log.has(0, "BoxSegger支持半箱检测"));

    // A wrong type stops the reading: the weight folder after it is not applied.
    log.clear();
    d.updatePara(R"({"fill_rate_thr":0.7,"min_box_size":300,"weight_path":"/other","layer_threshold":10})");
    EXPECT_FLOAT_EQ(0.7f, d.fill_rate_thr_);
    EXPECT_EQ("/w", d.sam_.model_path_);
    EXPECT_TRUE(log.has(3, "Parse updatePara Error!"));
    EXPECT_EQ(0u, log.count("半箱检测"));
    d.updatePara(R"({"weight_path":5})");
    EXPECT_EQ("/w", d.weight_path_);
    EXPECT_EQ(2u, log.count("3|Parse updatePara Error!"));

    // A spacing of zero or less is ignored and the reading goes on.
    for (const char* bad :
         {R"({"seed_distance":0,"min_seed_count":7})", R"({"seed_distance":-5,"min_seed_count":7})"}) {
      log.clear();
      d.min_seed_count_ = 3;
      d.updatePara(bad);
      EXPECT_EQ(30, d.seed_distance_) << bad;
      EXPECT_EQ(7, d.min_seed_count_) << bad;
      EXPECT_EQ(1u, log.count("2|seed_distance must be positive")) << bad;
    }

    // Not an object: the weight folder still reaches the wrapper, the
    // half-box line is still written.
    log.clear();
    d.weight_path_ = "/again";
    d.updatePara("[1,2]");
    EXPECT_EQ("/again", d.sam_.model_path_);
    EXPECT_EQ(1u, log.count("0|BoxSegger支持半箱检测"));
  });
}

TEST(BoxSeggerOracle, MissingModelThenCorrectedWeightPath) {
  runIsolated(Engine::Oracle, [] {
    const std::string good = zorvutest::cwd() + "/weights";
    std::filesystem::create_directories(good);
    const Scene s = stack();
    const auto f = renderFor(s, good);  // the default folder holds no labels: the engine refuses it
    LogCapture log;
    BoxSegger d;
    ASSERT_FALSE(d.sam_.initialized_);
    d.updatePara(kParams);
    feed(d, f);
    d.run();
    EXPECT_EQ(-99, d.getResult());
    EXPECT_TRUE(log.has(4, "Model not initialized!"));
    const cv::Mat img = d.getResultImage();
    ASSERT_EQ(f.bgr.size(), img.size());
    EXPECT_GT(cv::norm(img, f.bgr, cv::NORM_L1), 0.0);            // the text is drawn
    EXPECT_EQ(cv::Vec3b(0, 0, 255), img.at<cv::Vec3b>(200, 32));  // on the red line of the "M"

    d.updatePara(std::string(R"({"weight_path":")") + good + "\"}");
    ASSERT_TRUE(d.sam_.initialized_);
    // A loaded model stays loaded when the folder changes again.
    d.updatePara(R"({"weight_path":"/nowhere"})");
    EXPECT_TRUE(d.sam_.initialized_);
    feed(d, f);
    d.run();
    EXPECT_EQ(0, d.getResult());
  });
}

TEST(BoxSeggerOracle, StackTopLayerInPickOrder) {
  runIsolated(Engine::Oracle, [] {
    const Scene s = stack();
    const auto f = renderFor(s);
    BoxSegger d;
    ASSERT_TRUE(d.sam_.initialized_);
    d.updatePara(kParams);
    feed(d, f);
    d.run();
    std::vector<Eigen::Affine3f> poses;
    ASSERT_EQ(0, d.getResult(poses));
    EXPECT_EQ(cv::Size(960, 540), d.color_image_.size());
    EXPECT_EQ(cv::Size(960, 540), d.xyz_work_.size());
    EXPECT_EQ(cv::Size(960, 540), d.getResultImage().size());
    ASSERT_EQ(3u, poses.size());
    ASSERT_EQ(3u, d.picked_boxes_.size());
    const float t = 0.6f * d.min_box_size_.height;
    for (size_t i = 0; i < poses.size(); ++i) {
      const Object* o = nearestTruth(s, poses[i].translation());
      ASSERT_NE(nullptr, o);
      EXPECT_LE(o->label, 3) << "a lower-layer box was picked";
      EXPECT_EQ(static_cast<int>(i) + 1, o->label) << "pick order";
      EXPECT_LT((poses[i].translation() - Eigen::Vector3f(o->x, o->y, o->top_z)).norm(), 5.f) << o->label;
      EXPECT_NEAR(1.f, poses[i].linear().col(2).z(), 1e-3);
      EXPECT_GE(poses[i].linear().col(0).x(), 0.f);
      // The x axis runs along the long side: across the image for the turned box.
      EXPECT_GT(std::abs(poses[i].linear().col(0)[o->label == 2 ? 1 : 0]), 0.99f) << o->label;
      EXPECT_EQ(static_cast<int>(i), d.picked_boxes_[i].tag);
      EXPECT_NEAR(480.f, d.picked_boxes_[i].length, 25.f);
      EXPECT_NEAR(300.f, d.picked_boxes_[i].width, 25.f);
      if (i > 0) {
        EXPECT_FALSE(sorbanet::pickBefore(poses[i].translation(), poses[i - 1].translation(), t));
      }
    }
    EXPECT_EQ(3u, d.boxes_.size());
    EXPECT_FALSE(d.seeds_.empty());
    for (const auto& p : d.seeds_) EXPECT_EQ(0, (p.x - 24) % 48) << p;
  });
}

TEST(BoxSeggerOracle, SecondPassTurnsUnpromptedAreasIntoBoxes) {
  runIsolated(Engine::Oracle, [] {
    Scene s = stack();
    s.objects[2].label = 0;  // the engine never answers for this box
    const auto f = renderFor(s);
    BoxSegger d;
    d.updatePara(kParams);
    feed(d, f);
    d.run();
    ASSERT_EQ(0, d.getResult());
    ASSERT_EQ(3u, d.picked_boxes_.size());
    const Eigen::Vector3f t = d.picked_boxes_[2].pose.translation();
    EXPECT_LT((t - Eigen::Vector3f(600, -300, 1500)).norm(), 8.f);
    EXPECT_FALSE(d.remained_mask_.empty());

    // With the second pass left nothing to find, the unlabelled box is missed.
    s.objects[2].top_z = 1750;
    s.objects[2].y = -350;
    const auto g = renderFor(s);
    feed(d, g);
    d.run();
    EXPECT_EQ(0, d.getResult());
    EXPECT_EQ(2u, d.picked_boxes_.size());
  });
}

TEST(BoxSeggerOracle, FailureCodes) {
  runIsolated(Engine::Oracle, [] {
    const Scene s = stack();
    const auto f = renderFor(s);
    LogCapture log;
    BoxSegger d;
    d.updatePara(kParams);

    d.color_image_ = cv::Mat();
    d.xyz_image_ = f.xyz.clone();
    d.run();
    EXPECT_EQ(-10, d.getResult());
    EXPECT_TRUE(log.has(3, "输入无RGB图像"));

    // Images wider than 999 are halved to one size first: mismatch a narrower pair.
    cv::resize(f.bgr, d.color_image_, cv::Size(960, 540), 0, 0, cv::INTER_LINEAR);
    cv::resize(f.xyz, d.xyz_image_, cv::Size(640, 480), 0, 0, cv::INTER_NEAREST);
    d.run();
    EXPECT_EQ(-1, d.getResult());
    EXPECT_TRUE(log.has(3, "Invalid rgb or xyz image or different size!"));

    // A work volume that holds nothing.
    d.updatePara(R"({"aoi_min":[-3000,-3000,3000],"aoi_max":[3000,3000,4000]})");
    feed(d, f);
    d.run();
    EXPECT_EQ(-2, d.getResult());
    EXPECT_EQ(1u, log.count("3|Too few filtered points in AOI, only "));

    // Layer threshold 0: no final seed.
    d.updatePara(R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400],"layer_threshold":0})");
    feed(d, f);
    d.run();
    EXPECT_EQ(-2, d.getResult());
    EXPECT_TRUE(log.has(3, "区域内无有效点"));

    // Too few seeds for the minimum count: -9, the panel states it.
    log.clear();
    d.updatePara(R"({"layer_threshold":125,"min_seed_count":1000})");
    feed(d, f);
    d.run();
    EXPECT_EQ(-9, d.getResult());
    EXPECT_TRUE(log.has(3, "区域内无有效点"));
    const cv::Mat img = d.getResultImage();
    ASSERT_EQ(cv::Size(960, 540), img.size());
    // Darkened panel (350 x 60 at (4, 4)) over the colour image.
    cv::Mat colour;
    cv::resize(f.bgr, colour, img.size(), 0, 0, cv::INTER_LINEAR);
    EXPECT_LE(img.at<cv::Vec3b>(60, 300)[1], colour.at<cv::Vec3b>(60, 300)[1] / 2 + 1);
    EXPECT_EQ(colour.at<cv::Vec3b>(70, 300), img.at<cv::Vec3b>(70, 300));
  });
}

TEST(BoxSeggerOracle, PoseCorrectionFrames) {
  runIsolated(Engine::Oracle, [] {
    const Scene s = stack();
    const auto f = renderFor(s);
    BoxSegger d;
    d.updatePara(R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400],"rotation":[4,-3,10],
                     "translation":[20,-10,5]})");
    feed(d, f);
    d.run();
    std::vector<Eigen::Affine3f> poses;
    ASSERT_EQ(0, d.getResult(poses));
    ASSERT_EQ(3u, poses.size());
    ASSERT_EQ(3u, d.picked_boxes_.size());
    const Eigen::Affine3f T = d.getTransform();
    for (size_t i = 0; i < poses.size(); ++i) {
      // Picked boxes are back in camera coordinates, at the true top centres.
      const Eigen::Vector3f cam = d.picked_boxes_[i].pose.translation();
      const Object* o = nearestTruth(s, cam);
      EXPECT_LT((cam - Eigen::Vector3f(o->x, o->y, o->top_z)).norm(), 6.f) << o->label;
      // Result poses stay in the corrected frame.
      EXPECT_LT((poses[i].translation() - T * cam).norm(), 1e-2f);
    }
    // The result cloud holds camera-frame points: the axis marks of a pick
    // pose lie on its camera-frame position.
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    d.getResultCloud(cloud);
    const Eigen::Vector3f c0 = d.picked_boxes_[0].pose.translation();
    double best = 1e9;
    for (const auto& p : cloud.points) best = std::min(best, double((p.getVector3fMap() - c0).norm()));
    EXPECT_LT(best, 5.0);
  });
}

TEST(BoxSeggerSeeds, GridOriginPitchAndScreens) {
  runIsolated(Engine::None, [] {
    BoxSegger d;
    d.updatePara(kParams);
    // A flat plane, a plane tilted 35 degrees on the right and a 60 mm step in the lower part.
    const int W = 960, H = 540;
    cv::Mat xyz = xyzPlane(W, H, 1500.f, 3.f);
    const float k = std::tan(35.f * float(M_PI) / 180.f);
    for (int r = 0; r < H; ++r)
      for (int c = 700; c < W; ++c) xyz.at<cv::Vec3f>(r, c)[2] = 1500.f + (c - 700) * 3.f * k;
    d.color_image_ = cv::Mat(H, W, CV_8UC3, cv::Scalar(90, 90, 90));
    d.xyz_image_ = xyz;
    d.runPipeline();
    d.detect2D();
    std::set<std::pair<int, int>> seeds;
    for (const auto& p : d.seeds_) seeds.insert({p.x, p.y});
    ASSERT_FALSE(seeds.empty());
    for (const auto& p : d.seeds_) {
      EXPECT_EQ(0, (p.x - 24) % 48) << p;
      EXPECT_EQ(0, (p.y - 24) % 48) << p;
      EXPECT_LT(p.x, 700) << "seed on the tilted part";
    }
    EXPECT_TRUE(seeds.count({24, 24}));
    EXPECT_TRUE(seeds.count({648, 504}));

    // Bar points at the plane's depth: seeds within 45 mm of the bars' inner
    // sides are dropped, so is the strip by the left bar.
    d.left_bar_ = Eigen::Vector3f(-900.f, 0.f, 1450.f);
    d.right_bar_ = Eigen::Vector3f(600.f, 0.f, 1450.f);
    d.xyz_image_ = xyz;
    d.color_image_ = cv::Mat(H, W, CV_8UC3, cv::Scalar(90, 90, 90));
    d.seeds_.clear();
    d.detect2D();
    ASSERT_FALSE(d.seeds_.empty());
    for (const auto& p : d.seeds_) {
      const cv::Vec3f P = xyz.at<cv::Vec3f>(p);
      EXPECT_GE(P[0], -900.f + 45.f) << p;
      EXPECT_LE(P[0], 600.f - 45.f) << p;
      EXPECT_FALSE(P[0] < -855.f) << p;
    }
    // Step test near the bars' depth: a seed 36 rows below a 60 mm step is dropped.
    for (int r = 0; r < 300; ++r)
      for (int c = 0; c < 700; ++c) xyz.at<cv::Vec3f>(r, c)[2] = 1560.f;
    d.xyz_image_ = xyz;
    d.color_image_ = cv::Mat(H, W, CV_8UC3, cv::Scalar(90, 90, 90));
    d.updatePara(R"({"layer_threshold":200})");
    d.seeds_.clear();
    d.detect2D();
    std::set<int> rows;
    for (const auto& p : d.seeds_) rows.insert(p.y);
    EXPECT_FALSE(rows.count(312)) << "312 - 36 lies on the step";
    EXPECT_TRUE(rows.count(360));
  });
}

TEST(BoxSeggerSeeds, RandomOriginLatchAndPoissonSpacing) {
  runIsolated(Engine::None, [] {
    BoxSegger d;
    d.updatePara(R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400],"force_random_seed":true})");
    d.xyz_image_ = xyzPlane(960, 540, 1500.f, 3.f);
    d.color_image_ = cv::Mat(540, 960, CV_8UC3, cv::Scalar(90, 90, 90));
    d.detect2D();
    EXPECT_TRUE(d.random_seed_);
    ASSERT_FALSE(d.seeds_.empty());
    // Origins in 0 to 47 (a seed at the image border may fall outside the eroded area).
    const int x0 = d.seeds_[0].x % 48, y0 = d.seeds_[0].y % 48;
    for (const auto& p : d.seeds_) {
      EXPECT_EQ(x0, p.x % 48) << p;
      EXPECT_EQ(y0, p.y % 48) << p;
    }
    // The latch stays when the switch is turned off again.
    d.updatePara(R"({"force_random_seed":false})");
    d.xyz_image_ = xyzPlane(960, 540, 1500.f, 3.f);
    d.seeds_.clear();
    d.detect2D();
    EXPECT_TRUE(d.random_seed_);

    d.updatePara(R"({"use_poisson":true})");
    d.seeds_.clear();
    d.xyz_image_ = xyzPlane(960, 540, 1500.f, 3.f);
    d.detect2D();
    ASSERT_GT(d.seeds_.size(), 20u);
    const double r = 48 * 1.05;
    for (size_t i = 0; i < d.seeds_.size(); ++i)
      for (size_t j = i + 1; j < d.seeds_.size(); ++j)
        EXPECT_GE(cv::norm(d.seeds_[i] - d.seeds_[j]), r - 1.0) << i << " " << j;
  });
}

TEST(BoxSeggerUnits, CheckValidContourTable) {
  runIsolated(Engine::None, [] {
    BoxSegger d;
    d.xyz_work_ = xyzPlane(960, 540, 1500.f, 3.f);
    struct Case {
      const char* name;
      cv::Rect a, b;
      int code;
    } cases[] = {
        // Sides in pixels: the rectangle of a filled w x h block is (w - 1) x (h - 1).
        // Both sides must lie strictly between 20 and 220.
        {"219 x 100", {100, 100, 220, 101}, {}, 0},
        {"220 x 100", {100, 100, 221, 101}, {}, 3},
        {"221 x 100", {100, 100, 222, 101}, {}, 3},
        {"100 x 219", {100, 100, 101, 220}, {}, 0},
        {"100 x 220", {100, 100, 101, 221}, {}, 3},
        {"20 x 100", {100, 100, 21, 101}, {}, 2},
        {"21 x 100", {100, 100, 22, 101}, {}, 0},
        {"22 x 100", {100, 100, 23, 101}, {}, 0},
        {"100 x 21", {100, 100, 101, 22}, {}, 0},
        {"100 x 20", {100, 100, 101, 21}, {}, 2},
        {"20 x 150", {100, 100, 21, 151}, {}, 2},
        {"21 x 21", {100, 100, 22, 22}, {}, 0},
        {"21 x 120, ratio 5.7: rejected, not small", {100, 100, 22, 121}, {}, 3},
        {"two blobs keep the longer outline", {50, 50, 40, 40}, {300, 300, 120, 60}, 0},
        {"thin and long, ratio 5.5", {100, 100, 166, 31}, {}, 3},
    };
    for (const auto& c : cases) {
      cv::Mat mask = cv::Mat::zeros(540, 960, CV_8UC1);
      mask(c.a).setTo(255);
      if (c.b.area() > 0) mask(c.b).setTo(255);
      std::vector<cv::Point> contour;
      EXPECT_EQ(c.code, d.checkValidContour(mask, contour)) << c.name;
      if (c.b.area() > 0) {
        EXPECT_EQ(cv::Rect(300, 300, 120, 60), cv::boundingRect(contour)) << c.name;
      }
    }
    // No depth at the contour's mean point.
    cv::Mat mask = cv::Mat::zeros(540, 960, CV_8UC1);
    mask(cv::Rect(100, 100, 120, 80)).setTo(255);
    d.xyz_work_(cv::Rect(140, 120, 40, 40)).setTo(cv::Scalar(0, 0, 0));
    std::vector<cv::Point> contour;
    EXPECT_EQ(1, d.checkValidContour(mask, contour));
    cv::Mat empty = cv::Mat::zeros(540, 960, CV_8UC1);
    contour = {cv::Point(1, 1)};
    EXPECT_EQ(2, d.checkValidContour(empty, contour));
    EXPECT_EQ(1u, contour.size()) << "left as it was";
  });
}

TEST(BoxSeggerUnits, SizeTable) {
  using sorbanet::SizeRules;
  const cv::Size2f standard(480, 300), min_box(240, 145);
  const SizeRules segger{0.65f, true, 0.95f, 0.85f, true};
  // Not relaxed, half-box support off, not turned: 312 < L < 528, 255 < W < 345.
  auto code = [&](float L, float W, bool half, bool turned = false, bool relaxed = false) {
    const auto l = sorbanet::sizeLimits(segger, standard, min_box, L, W, turned, relaxed, half);
    return sorbanet::sizeRowCode(sorbanet::sizeRow(l, L, W), l, L);
  };
  const auto l = sorbanet::sizeLimits(segger, standard, min_box, 500, 320, false, false, false);
  EXPECT_FLOAT_EQ(312.f, l.len_lo);
  EXPECT_FLOAT_EQ(528.f, l.len_hi);
  EXPECT_FLOAT_EQ(255.f, l.wid_lo);
  EXPECT_FLOAT_EQ(345.f, l.wid_hi);
  struct Case {
    float L, W;
    bool half;
    int code;
  } cases[] = {{500, 320, false, 0}, {500, 350, false, 3}, {500, 200, false, 2}, {600, 320, false, 3},
               {300, 320, false, 2}, {300, 200, false, 2}, {500, 200, true, 0},  {528, 320, false, 2}};
  for (const auto& c : cases) EXPECT_EQ(c.code, code(c.L, c.W, c.half)) << c.L << " x " << c.W << " half " << c.half;
  // Half-box support lowers the width bound to 0.35 x 300.
  EXPECT_FLOAT_EQ(105.f, sorbanet::sizeLimits(segger, standard, min_box, 500, 200, false, false, true).wid_lo);
  // A narrow top (170 / 300 < 0.61) needs 384 mm of length.
  EXPECT_FLOAT_EQ(384.f, sorbanet::sizeLimits(segger, standard, min_box, 350, 170, false, false, true).len_lo);
  EXPECT_EQ(2, code(350, 170, true));
  // A turned rectangle needs 0.85 x 480.
  EXPECT_FLOAT_EQ(408.f, sorbanet::sizeLimits(segger, standard, min_box, 400, 300, true, false, true).len_lo);
  // Relaxed: 0.95 of the length bound, 0.4 x the minimum width.
  const auto r = sorbanet::sizeLimits(segger, standard, min_box, 400, 300, false, true, false);
  EXPECT_FLOAT_EQ(312.f * 0.95f, r.len_lo);
  EXPECT_FLOAT_EQ(58.f, r.wid_lo);
  // The twin: 0.9 x 480, width bound 0.9 x 300 kept with half-box support.
  const SizeRules general{0.9f, false, 0.65f, 0.9f, false};
  const auto g = sorbanet::sizeLimits(general, standard, min_box, 400, 170, true, false, true);
  EXPECT_FLOAT_EQ(432.f, g.len_lo);
  EXPECT_FLOAT_EQ(270.f, g.wid_lo);
}

TEST(BoxSeggerUnits, BoxRefineMeasuresAndTiltAgainstPcl) {
  runIsolated(Engine::None, [] {
    BoxSegger d;
    scene_synth::Scene s;
    s.camera = halfCamera();
    struct Case {
      double len, wid, tilt;
      int code;
    } cases[] = {{480, 300, 0, 0}, {480, 300, 20, 0}, {480, 300, 30, 1}, {700, 300, 0, 3}, {480, 400, 0, 3}};
    for (const auto& c : cases) {
      s.objects = {boxObject(0, 0, 1500, 0, 1, c.len, c.wid)};
      s.objects[0].tilt_deg = c.tilt;
      const auto f = scene_synth::render(s);
      d.xyz_work_ = f.xyz;
      SamBoxRecord b;
      cv::Mat mask = f.labels == 1;
      std::vector<std::vector<cv::Point>> cs;
      cv::findContours(mask, cs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
      ASSERT_FALSE(cs.empty());
      b.contour = cs[0];
      LogCapture log;
      EXPECT_EQ(c.code, d.boxRefine(b, cv::Size(960, 540), 7, false)) << c.len << " x " << c.wid << " @" << c.tilt;
      if (c.tilt == 0) {
        EXPECT_NEAR(c.len, b.length, 16.0);
        EXPECT_NEAR(c.wid, b.width, 12.0);
      }
      // The logged tilt against PCL's plane fit of the same measured top.
      float logged = -1;
      for (const auto& l : log.lines())
        if (l.rfind("1|垂直夹角 >>>> ", 0) == 0) logged = std::stof(l.substr(std::string("1|垂直夹角 >>>> ").size()));
      pcl::PointCloud<pcl::PointXYZ>::Ptr top(new pcl::PointCloud<pcl::PointXYZ>);
      for (int r = 0; r < 540; r += 3)
        for (int q = 0; q < 960; q += 3)
          if (f.labels.at<uint16_t>(r, q) == 1) {
            const cv::Vec3f P = f.xyz.at<cv::Vec3f>(r, q);
            // The face the camera sees best: within 45 degrees of the axis.
            if (P[2] > 0.1f && std::abs(P[2] - (1500 + std::tan(c.tilt * M_PI / 180) * P[1])) < 5)
              top->push_back({P[0], P[1], P[2]});
          }
      pcl::SACSegmentation<pcl::PointXYZ> seg;
      seg.setModelType(pcl::SACMODEL_PLANE);
      seg.setMethodType(pcl::SAC_RANSAC);
      seg.setDistanceThreshold(5);
      seg.setInputCloud(top);
      pcl::PointIndices in;
      pcl::ModelCoefficients m;
      seg.segment(in, m);
      ASSERT_EQ(4u, m.values.size());
      const double ref = std::acos(std::abs(m.values[2])) * 180 / M_PI;
      EXPECT_NEAR(ref, logged, 1.0) << c.tilt;
    }
    // Too short a contour.
    SamBoxRecord b;
    b.contour.assign(199, cv::Point(5, 5));
    LogCapture log;
    EXPECT_EQ(2, d.boxRefine(b, cv::Size(960, 540), 1, false));
    EXPECT_TRUE(log.has(0, "conture=199, tag=2 ") || log.has(0, "contour=199, tag=2 "));
  });
}

TEST(BoxSeggerUnits, SafeAddBoxTable) {
  runIsolated(Engine::None, [] {
    BoxSegger d;
    auto rec = [](float cx, float cy, float w, float h, int tag) {
      SamBoxRecord b;
      b.rect = cv::RotatedRect(cv::Point2f(cx, cy), cv::Size2f(w, h), 0.f);
      b.tag = tag;
      return b;
    };
    struct Case {
      const char* name;
      std::vector<SamBoxRecord> before;
      SamBoxRecord add;
      std::vector<int> after;
    } cases[] = {
        {"apart", {rec(100, 100, 160, 100, 1)}, rec(300, 100, 160, 100, 2), {1, 2}},
        {"wider replaces", {rec(100, 100, 160, 100, 1)}, rec(120, 100, 160, 110, 2), {2}},
        {"as wide replaces", {rec(100, 100, 160, 100, 1)}, rec(120, 100, 160, 100, 2), {2}},
        {"narrower dropped", {rec(100, 100, 160, 100, 1)}, rec(120, 100, 160, 90, 2), {1}},
        {"two narrower: first replaced, second removed",
         {rec(100, 100, 100, 60, 1), rec(5, 5, 10, 10, 9), rec(150, 100, 100, 60, 2)},
         rec(125, 100, 160, 100, 3),
         {3, 9}},
        {"three narrower: dropped",
         {rec(100, 100, 100, 60, 1), rec(125, 110, 100, 60, 2), rec(150, 100, 100, 60, 4)},
         rec(125, 100, 160, 100, 3),
         {1, 2, 4}},
    };
    for (auto& c : cases) {
      std::vector<SamBoxRecord> list = c.before;
      d.safeAddBox(list, c.add);
      std::vector<int> tags;
      for (const auto& b : list) tags.push_back(b.tag);
      EXPECT_EQ(c.after, tags) << c.name;
    }
  });
}

TEST(BoxSeggerUnits, PanelForThreePoses) {
  runIsolated(Engine::None, [] {
    BoxSegger d;
    d.result_image_ = cv::Mat(540, 960, CV_8UC3, cv::Scalar(200, 200, 200));
    d.result_code_ = 0;
    for (int i = 0; i < 3; ++i) {
      SamBoxRecord b;
      b.rect = cv::RotatedRect(cv::Point2f(600.f + 100 * i, 400.f), cv::Size2f(60, 40), 0.f);
      b.center = b.rect.center;
      b.pose.translation() = Eigen::Vector3f(10.f * i, 0, 1500);
      d.picked_boxes_.push_back(b);
      d.boxes_.push_back(b);
      d.result_poses_.push_back(b.pose);
    }
    d.renderResult();
    const cv::Mat& img = d.result_image_;
    EXPECT_EQ(cv::Vec3b(100, 100, 100), img.at<cv::Vec3b>(135, 353));  // inside 350 x 132 at (4, 4)
    EXPECT_EQ(cv::Vec3b(200, 200, 200), img.at<cv::Vec3b>(136, 353));
    EXPECT_EQ(cv::Vec3b(200, 200, 200), img.at<cv::Vec3b>(135, 354));
    // The three lines end at y = 62, 86 and 110: text pixels just above each.
    for (int y : {62, 86, 110}) {
      const cv::Mat row = img(cv::Rect(12, y - 4, 200, 1));
      EXPECT_GT(cv::norm(row, cv::Mat(row.size(), row.type(), cv::Scalar(100, 100, 100)), cv::NORM_INF), 0.0) << y;
    }
    // A panel larger than the image is clipped.
    d.result_image_ = cv::Mat(40, 100, CV_8UC3, cv::Scalar(200, 200, 200));
    d.renderResult();
    EXPECT_EQ(cv::Size(100, 40), d.result_image_.size());
  });
}

namespace {

// The detector with its engine replaced by a script: each prompt is recorded
// and answered with a filled rectangle (none: an empty mask).
struct ScriptedSam {
  std::vector<std::pair<std::vector<cv::Point>, std::vector<int>>> calls;
  std::function<cv::Rect(const std::vector<cv::Point>&, const std::vector<int>&)> answer;
  cv::Mat samPredictMask(const std::vector<cv::Point>& points, std::vector<int> labels) {
    calls.push_back({points, labels});
    cv::Mat m = cv::Mat::zeros(540, 960, CV_8UC1);
    const cv::Rect r = answer(points, labels);
    if (r.area() > 0) m(r).setTo(255);
    return m;
  }
};
struct ScriptedSegger : BoxSegger {
  ScriptedSam sam_;  // hides the engine wrapper from the seed pipeline
};

// Rectangle with corners (x0, y0) and (x1, y1), both inclusive.
cv::Rect corners(int x0, int y0, int x1, int y1) { return cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1); }

}  // namespace

// The second pass over the seeds the first rejected, on a plane 1.5 m away
// at 3 mm per pixel: a first-pass mask of 200 x 130 pixels is a box too large
// (tag 3), one of 80 x 50 too small (tag 2), an empty one a 2-D rejection
// (tag 1). The prompts are checked against the rules: a background point 60 %
// of the way to the farthest point of the old mask for tag 3, a point one seed
// distance towards the next retained seed for tag 2, and the C library's
// srand / rand sequence for the random offset of any other tag.
TEST(BoxSeggerUnits, SecondSeedPassPrompts) {
  runIsolated(Engine::None, [] {
    const cv::Point S0(150, 150), S1(500, 300), S2(700, 320), S3(180, 160), S4(600, 450);
    const cv::Rect big = corners(120, 130, 319, 259), box0 = corners(100, 100, 259, 199);
    const std::vector<cv::Point> seeds{S0, S1, S2, S3, S4};
    for (const int iterations : {1, 2}) {
      SCOPED_TRACE(iterations);
      ScriptedSegger d;
      d.updatePara(kParams);
      d.updatePara(std::string(R"({"total_iteration":)") + std::to_string(iterations) + "}");
      ASSERT_EQ(40, d.seed_distance_);
      d.xyz_work_ = xyzPlane(960, 540, 1500.f, 3.f);
      d.color_work_ = cv::Mat(540, 960, CV_8UC3, cv::Scalar(90, 90, 90));
      d.result_image_ = d.color_work_.clone();
      d.aoi_mask_ = cv::Mat(540, 960, CV_8UC3, cv::Scalar(0, 202, 0));
      d.occupied_mask_ = cv::Mat::zeros(540, 960, CV_8UC3);
      d.occupied_rect_ = d.occupied_mask_.clone();
      d.sam_.answer = [&](const std::vector<cv::Point>& pts, const std::vector<int>&) {
        const bool first = pts[0] == pts[1];
        if (pts[0] == S0) return first ? big : box0;
        if (first && (pts[0] == S1 || pts[0] == S2)) return cv::Rect(pts[0].x - 40, pts[0].y - 25, 81, 51);
        return cv::Rect();
      };
      sorbanet::privateSrand(1234);
      std::vector<SamBoxRecord> boxes;
      cv::Mat view = d.color_work_.clone(), out;
      sorbanet::SeedCore<ScriptedSegger>{d, sorbanet::kSeggerVariant}.checkBySeeds2(seeds, view, boxes, out);

      const auto& calls = d.sam_.calls;
      ASSERT_GE(calls.size(), seeds.size());
      for (size_t k = 0; k < seeds.size(); ++k) {
        EXPECT_EQ(std::vector<cv::Point>({seeds[k], seeds[k]}), calls[k].first) << k;
        EXPECT_EQ(std::vector<int>({1, 1}), calls[k].second) << k;
      }
      if (iterations == 1) {
        EXPECT_EQ(seeds.size(), calls.size()) << "no second pass";
        EXPECT_TRUE(boxes.empty());
        continue;
      }
      // Reference prompts. Tag 3: the farthest point of the old mask from the
      // seed is a corner of the mask as the 4 x 4 opening left it (the centred
      // anchor of an even kernel moves it one pixel right and down).
      cv::Mat opened = cv::Mat::zeros(540, 960, CV_8UC1);
      opened(big).setTo(255);
      cv::morphologyEx(opened, opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(4, 4)));
      const cv::Rect kept = cv::boundingRect(opened);
      ASSERT_EQ(big + cv::Point(1, 1), kept);
      const cv::Point far = kept.br() - cv::Point(1, 1);
      const cv::Point P0(static_cast<int>(std::lround(0.4 * S0.x)) + static_cast<int>(std::lround(0.6 * far.x)),
                         static_cast<int>(std::lround(0.4 * S0.y)) + static_cast<int>(std::lround(0.6 * far.y)));
      ASSERT_EQ(cv::Point(252, 216), P0);
      // Tag 2: 40 pixels towards the next retained seed, cut toward zero.
      const auto towards = [](cv::Point a, cv::Point b) {
        const double n = std::hypot(b.x - a.x, b.y - a.y);
        return cv::Point(static_cast<int>(std::trunc(a.x + 40 * (b.x - a.x) / n)),
                         static_cast<int>(std::trunc(a.y + 40 * (b.y - a.y) / n)));
      };
      // S3 lies inside the box accepted for S0 in this pass: skipped. S4 (tag 1)
      // takes the first two numbers of the sequence.
      std::srand(1234);
      const int r1 = std::rand(), r2 = std::rand();
      const cv::Point P4 = S4 + cv::Point(r1 % 80 - 40, r2 % 80 - 40);
      const std::vector<std::pair<std::vector<cv::Point>, std::vector<int>>> second{
          {{S0, P0}, {1, 0}},
          {{S1, towards(S1, S2)}, {1, 1}},
          {{S2, towards(S2, S3)}, {1, 1}},
          {{S4, P4}, {1, 1}},
      };
      ASSERT_EQ(seeds.size() + second.size(), calls.size());
      for (size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i].first, calls[seeds.size() + i].first) << i;
        EXPECT_EQ(second[i].second, calls[seeds.size() + i].second) << i;
      }
      EXPECT_EQ(cv::Point(539, 303), towards(S1, S2));
      // The box the second prompt of S0 found: added, its rectangle out of the area left.
      ASSERT_EQ(1u, boxes.size());
      EXPECT_EQ(0, boxes[0].tag);
      EXPECT_NEAR(480.f, boxes[0].length, 12.f);
      EXPECT_NEAR(300.f, boxes[0].width, 12.f);
      EXPECT_EQ(cv::Vec3b(0, 0, 0), out.at<cv::Vec3b>(S3));
      EXPECT_EQ(cv::Vec3b(0, 202, 0), out.at<cv::Vec3b>(S1));
    }
  });
}
