// The twin box detector on the centred square cut: parameters, its own
// constants, and whole runs against the engine oracle at 1280 x 1024.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "det_test_util.h"
#include "scene_synth/scene_synth.h"
#include "scene_test_util.h"
#include "sorbanet/general_box.h"
#include "zorvu_test_env.h"

using namespace dettest;
using scene_synth::Object;
using scene_synth::Scene;
using zorvutest::Engine;
using zorvutest::runIsolated;

namespace {

const std::string kWeights = kDefaultSamWeightPath;
const char* kParams = R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400]})";

Scene stack1280() {
  Scene s;
  s.camera.width = 1280;
  s.camera.height = 1024;
  s.camera.cx = 640;
  s.camera.cy = 512;
  s.objects = {boxObject(-300, -250, 1800, 0, 1), boxObject(300, -250, 1800, 90, 2), boxObject(0, 300, 1800, 0, 3),
               boxObject(-500, 350, 2050, 0, 4)};
  return s;
}

// The engine sees the square cut: its labels are cut the same way.
scene_synth::Frame renderSquare(const Scene& s) {
  auto f = scene_synth::render(s);
  const int side = std::min(f.labels.rows, f.labels.cols);
  const cv::Rect sq((f.labels.cols - side) / 2, (f.labels.rows - side) / 2, side, side);
  EXPECT_TRUE(cv::imwrite(kWeights + "/labels.png", f.labels(sq)));
  return f;
}

}  // namespace

TEST(GeneralBoxParams, KeysAndOwnDefaults) {
  runIsolated(Engine::None, [] {
    LogCapture log;
    GeneralBox d;
    EXPECT_EQ("GeneralBox", d.name_);
    EXPECT_EQ("v0.0.5@15:15:25Apr 23 2026", d.version_);
    EXPECT_EQ(60, d.seed_distance_);
    EXPECT_EQ(kWeights, d.sam_.model_path_);
    d.updatePara(R"({"fill_rate_thr":0.8,"min_box_size":[300,200],"seed_distance":50,"weight_path":"/w",
                     "halfbox_support":false,"image_binning":true,"total_iteration":5})");
    EXPECT_FLOAT_EQ(0.8f, d.fill_rate_thr_);
    EXPECT_FLOAT_EQ(294.f, d.min_box_size_.width);
    EXPECT_EQ(50, d.seed_distance_);
    EXPECT_EQ("/w", d.sam_.model_path_);
    EXPECT_FALSE(d.halfbox_support_);
    EXPECT_TRUE(d.image_binning_);
    EXPECT_TRUE(log.has(0, "GeneralBox不支持半箱检测"));
    log.clear();
    d.updatePara(R"({"halfbox_support":"yes","image_binning":false})");
    EXPECT_TRUE(log.has(3, "Parse updatePara Error!"));
    EXPECT_TRUE(d.image_binning_);
  });
}

TEST(GeneralBoxUnits, OwnMaskConstantsAndSeedStep) {
  runIsolated(Engine::None, [] {
    GeneralBox d;
    d.xyz_work_ = xyzPlane(1024, 1024, 1500.f, 2.f);
    struct Case {
      cv::Rect r;
      int code;
    } cases[] = {{{100, 100, 43, 43}, 0},   {{100, 100, 41, 41}, 2},   {{100, 100, 419, 300}, 0},
                 {{100, 100, 422, 300}, 3}, {{100, 100, 221, 100}, 0}, {{100, 100, 41, 120}, 2}};
    for (const auto& c : cases) {
      cv::Mat mask = cv::Mat::zeros(1024, 1024, CV_8UC1);
      mask(c.r).setTo(255);
      std::vector<cv::Point> contour;
      EXPECT_EQ(c.code, d.checkValidContour(mask, contour)) << c.r;
    }
    // Without "seed_distance": pitch 72 from (36, 36) over a 1024 square.
    LogCapture log;
    d.updatePara(kParams);
    d.color_image_ = cv::Mat(1024, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    d.xyz_image_ = xyzPlane(1280, 1024, 1500.f, 2.f);
    d.runPipeline();
    d.detect2D();
    EXPECT_TRUE(log.has(1, "Uniform-sampling, seed points: 196"));
    EXPECT_TRUE(log.has(0, "Random seed disabled!"));
    EXPECT_EQ(0u, log.count("final seeds --->"));
    EXPECT_EQ(cv::Size(1024, 1024), d.color_work_.size());
  });
}

// Model masks are opened with a 12 x 12 square: a strip 11 pixels thick on
// the side of a box mask goes, one 12 pixels thick stays.
TEST(GeneralBoxOracle, MaskOpeningIsTwelveSquare) {
  runIsolated(Engine::Oracle, [] {
    struct Case {
      int spur;
      int width;
    } cases[] = {{11, 200}, {12, 300}};
    for (const auto& c : cases) {
      cv::Mat labels = cv::Mat::zeros(1024, 1024, CV_16UC1);
      labels(cv::Rect(300, 300, 200, 150)).setTo(1);
      labels(cv::Rect(500, 360, 100, c.spur)).setTo(1);
      ASSERT_TRUE(cv::imwrite(kWeights + "/labels.png", labels));
      GeneralBox d;
      ASSERT_TRUE(d.sam_.initialized_);
      d.updatePara(kParams);
      d.color_image_ = cv::Mat(1024, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
      d.xyz_image_ = xyzPlane(1280, 1024, 1500.f, 2.f);
      d.runPipeline();
      d.sam_.samSetImage(d.color_work_);
      GeneralBox::BoxBase box;
      d.checkContourBySeed({{400, 375}, {410, 375}}, box, {}, 0);
      ASSERT_FALSE(box.contour.empty()) << c.spur;
      const cv::Rect r = cv::boundingRect(box.contour);
      EXPECT_EQ(c.width, r.width) << c.spur;
      EXPECT_EQ(150, r.height) << c.spur;
    }
  });
}

// The second pass keeps left-over contours of at least 320 points. With no
// box found the whole area of interest is left over: a 79 px square (312
// contour points) is dropped, an 81 px square (320 points) is kept.
TEST(GeneralBoxOracle, LeftOverContoursOfAtLeast320Points) {
  runIsolated(Engine::Oracle, [] {
    ASSERT_TRUE(cv::imwrite(kWeights + "/labels.png", cv::Mat(cv::Mat::zeros(1024, 1024, CV_16UC1))));
    struct Case {
      int half_mm;
      size_t kept;
    } cases[] = {{102, 0}, {103, 1}};
    for (const auto& c : cases) {
      LogCapture log;
      GeneralBox d;
      ASSERT_TRUE(d.sam_.initialized_);
      d.updatePara(cv::format(R"({"aoi_min":[%d,%d,500],"aoi_max":[%d,%d,2400]})", -c.half_mm, -c.half_mm, c.half_mm,
                              c.half_mm));
      d.color_image_ = cv::Mat(1024, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
      d.xyz_image_ = xyzPlane(1280, 1024, 1500.f, 2.f);
      d.runPipeline();
      d.detect2D();
      EXPECT_TRUE(log.has(2, "S3_total contours: 1")) << c.half_mm;
      EXPECT_TRUE(log.has(2, "S3_valid contours: " + std::to_string(c.kept))) << c.half_mm;
      if (c.kept == 0) {
        // Nothing drawn over the dropped area: measure it.
        cv::Mat grey;
        cv::cvtColor(d.remained_mask_, grey, cv::COLOR_BGR2GRAY);
        std::vector<std::vector<cv::Point>> cs;
        cv::findContours(grey, cs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
        ASSERT_EQ(1u, cs.size());
        EXPECT_EQ(312u, cs[0].size());
      }
    }
  });
}

// A seed whose box is too small in 3-D (code 2) is retried with a second positive
// prompt one seed step (60 px) toward the next retained seed. The box to find
// starts exactly at that point, so a shorter step or another direction finds
// nothing.
TEST(GeneralBoxOracle, TooSmallSeedRetriesOneStepTowardTheNext) {
  runIsolated(Engine::Oracle, [] {
    struct Case {
      const char* name;
      cv::Point a, b;
      cv::Rect target;  // P = a + 60 (b - a) / |b - a| lies on its edge
    } cases[] = {
        {"next to the right", {300, 500}, {700, 500}, {360, 425, 200, 150}},
        {"next above", {300, 500}, {300, 100}, {225, 241, 150, 200}},
        {"target one pixel short of the step", {300, 500}, {700, 500}, {361, 425, 200, 150}},
    };
    for (const auto& c : cases) {
      cv::Mat labels = cv::Mat::zeros(1024, 1024, CV_16UC1);
      labels(cv::Rect(c.a - cv::Point(30, 30), cv::Size(60, 60))).setTo(1);
      labels(cv::Rect(c.b - cv::Point(30, 30), cv::Size(60, 60))).setTo(3);
      labels(c.target).setTo(2);
      ASSERT_TRUE(cv::imwrite(kWeights + "/labels.png", labels));
      GeneralBox d;
      ASSERT_TRUE(d.sam_.initialized_);
      d.updatePara(kParams);
      d.color_image_ = cv::Mat(1024, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
      d.xyz_image_ = xyzPlane(1280, 1024, 1500.f, 2.f);
      d.runPipeline();
      d.color_work_ = cv::Mat(1024, 1024, CV_8UC3, cv::Scalar(90, 90, 90));
      d.xyz_work_ = xyzPlane(1024, 1024, 1500.f, 2.f);
      d.sam_.samSetImage(d.color_work_);
      d.occupied_mask_ = cv::Mat::zeros(d.color_work_.size(), CV_8UC3);
      d.occupied_rect_ = d.occupied_mask_.clone();
      d.aoi_mask_ = d.occupied_mask_.clone();
      std::vector<cv::Point> seeds{c.a, c.b};
      cv::Mat view = d.color_work_.clone(), out;
      std::vector<GeneralBox::BoxBase> boxes;
      GeneralBox::BoxBase alone;
      ASSERT_EQ(2, d.checkContourBySeed({c.a, c.a}, alone, {1, 1}, 0)) << c.name;
      d.checkBySeeds2(seeds, view, boxes, out);
      const bool hit = c.target.contains(c.a + 60 * (c.b - c.a) / cv::norm(c.b - c.a));
      ASSERT_EQ(hit ? 1u : 0u, boxes.size()) << c.name;
      if (hit) {
        const cv::Point2f centre = (c.target.tl() + c.target.br()) * 0.5;
        EXPECT_LT(cv::norm(boxes[0].center - centre), 2.0) << c.name;
      }
    }
  });
}

TEST(GeneralBoxOracle, SquareCutPosesWithoutCorrection) {
  runIsolated(Engine::Oracle, [] {
    const Scene s = stack1280();
    const auto f = renderSquare(s);
    GeneralBox d;
    ASSERT_TRUE(d.sam_.initialized_);
    // Rotation and translation are configured and ignored.
    d.updatePara(R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400],"rotation":[5,5,5],
                     "translation":[30,0,0],"image_binning":true})");
    feed(d, f);
    d.run();
    std::vector<Eigen::Affine3f> poses;
    ASSERT_EQ(0, d.getResult(poses));
    EXPECT_EQ(cv::Size(1024, 1024), d.xyz_work_.size());
    EXPECT_EQ(cv::Size(1280, 1024), d.color_image_.size()) << "not halved";
    EXPECT_EQ(cv::Size(1024, 1024), d.getResultImage().size());
    ASSERT_EQ(3u, poses.size());
    ASSERT_EQ(3u, d.picked_boxes_.size());
    for (size_t i = 0; i < poses.size(); ++i) {
      const Eigen::Vector3f t = poses[i].translation();
      const Object* best = nullptr;
      for (const auto& o : s.objects)
        if (!best || std::hypot(o.x - t.x(), o.y - t.y()) < std::hypot(best->x - t.x(), best->y - t.y())) best = &o;
      EXPECT_LE(best->label, 3);
      EXPECT_LT((t - Eigen::Vector3f(best->x, best->y, best->top_z)).norm(), 5.f) << best->label;
      // Positions in the square: its centre pixel plus 128 is the full image's.
      const cv::Point2d px = scene_synth::projectPoint(s.camera, best->x, best->y, best->top_z);
      EXPECT_NEAR(px.x, d.picked_boxes_[i].center.x + 128, 2.0);
      EXPECT_NEAR(px.y, d.picked_boxes_[i].center.y, 2.0);
    }
    // Rows by y, smaller first: the two back boxes, then the front one.
    EXPECT_LT(poses[0].translation().y(), poses[2].translation().y());
    EXPECT_LT(poses[0].translation().x(), poses[1].translation().x());

    // An XYZ image smaller than the colour image: -1, no square.
    feed(d, f);
    cv::resize(f.xyz, d.xyz_image_, cv::Size(640, 512), 0, 0, cv::INTER_NEAREST);
    d.run();
    EXPECT_EQ(-1, d.getResult(poses));
    EXPECT_TRUE(poses.empty());
  });
}
