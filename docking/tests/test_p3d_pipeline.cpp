// The P3D pipeline: scan heights, multi-level selection, work area, ground
// estimation, counter and timing, and the published result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "p3d_fixture.h"
#include "quorl_harbent/QuorlHarbentResult.h"

using algPlatform_QH::PalletPose;
using algPlatform_QH::QuorlHarbentResult;
using qhtest::P3DObject;
namespace ss = scene_synth;

namespace {
constexpr double kGround = 600;

const QuorlHarbentResult& result(P3DObject& o) { return dynamic_cast<const QuorlHarbentResult&>(*o->lastResult); }

// Heights handed to detect, in order, read back from its AOI lines.
std::vector<int> scannedHeights(const qhtest::LineSink& sink) {
  std::vector<int> h;
  const std::string key = "P3D AOI完成：ground_y=";
  for (const auto& l : sink.lines) {
    const auto at = l.second.find(key);
    if (at != std::string::npos) h.push_back(std::stoi(l.second.substr(at + key.size())));
  }
  return h;
}
}  // namespace

TEST(P3DPipeline, SingleLevelHeightsNearestTheBaseFirst) {
  struct Case {
    int32_t dist, h0, h1;
    std::vector<int> heights;
    bool warned;
  };
  const Case cases[] = {
      {30, -30, 60, {-100, -130, -70, -160}, false},
      {0, 0, 0, {-100}, false},
      {0, -30, 0, {-100}, true},
      {-5, 0, 60, {-100}, true},
      {40, -90, 0, {-100, -60, -20}, false},  // negative h0 scans lower down (larger y)
  };
  for (const Case& c : cases) {
    P3DObject o;
    o->groundY = -100;
    o->levelDist = c.dist;
    o->groundExtraH0 = c.h0;
    o->groundExtraH1 = c.h1;
    o.setFrame(cv::Mat::zeros(240, 320, CV_32FC3));
    EXPECT_EQ(0, o->P3DPipeline());
    EXPECT_EQ(c.heights, scannedHeights(*o.sink)) << c.dist << "," << c.h0 << "," << c.h1;
    EXPECT_EQ(c.warned ? 1u : 0u, o.sink->count("忽略地面补偿扫描：level_distance=")) << c.dist;
    if (c.heights.size() == 4) EXPECT_TRUE(o.sink->has("额外扫描高度，共4层：-100, -130, -70, -160, "));
    EXPECT_EQ(algPlatform_QH::PALLET_NO_SEGMENT, o->frameCode);
    EXPECT_EQ(algPlatform_QH::PALLET_NO_SEGMENT, result(o).ret_code);
  }
}

TEST(P3DPipeline, FindsAPalletAndPublishesCameraAndForkliftPoses) {
  P3DObject o;
  o->groundY = static_cast<int32_t>(kGround);
  o->installationT = {10.0f, 1200.0f, 300.0f};
  const auto f = ss::renderPallets(qhtest::palletScene(50, 1900, 3, kGround));
  o.setFrame(f.xyz, f.bgr);
  ASSERT_EQ(0, o->P3DPipeline());
  EXPECT_EQ(0, o->frameCode);
  const auto& r = result(o);
  ASSERT_TRUE(r.valid);
  ASSERT_EQ(1u, r.pallets.size());
  EXPECT_NEAR(50.0, r.pose.x, 5.0);
  EXPECT_NEAR(1900.0, r.pose.z, 5.0);
  EXPECT_NEAR(3.0, r.pose.yaw, 0.5);
  EXPECT_EQ("legacy_p3d", r.pallets[0].pose_level);
  // Forklift frame: x forward = t.z - z, y = x + t.x, z = t.y - y.
  EXPECT_NEAR(300.0 - r.pose.z, r.forklift_pose[0], 1e-3);
  EXPECT_NEAR(r.pose.x + 10.0, r.forklift_pose[1], 1e-3);
  EXPECT_NEAR(1200.0 - r.pose.y, r.forklift_pose[2], 1e-3);
  EXPECT_TRUE(o.sink->has("几何检测完成：相机坐标=("));
  EXPECT_TRUE(o.sink->has("P3D published 1 pallet result(s), 1 valid, ret_code=0, error="));
  ASSERT_TRUE(o->resultImage && o->resultCloud);
  EXPECT_EQ(f.bgr.size(), o->resultImage->size());
  EXPECT_GT(o->resultCloud->size(), 1000u);

  // The JSON document reads back into the same pose.
  QuorlHarbentResult back;
  ASSERT_EQ(0, back.fromJson(*o->lastResult->toJson()));
  EXPECT_TRUE(back.valid);
  ASSERT_EQ(1u, back.pallets.size());
  EXPECT_NEAR(r.pose.x, back.pallets[0].pose.x, 1e-3);
  EXPECT_NEAR(r.pose.z, back.pallets[0].pose.z, 1e-3);
  EXPECT_NEAR(r.pose.yaw, back.pallets[0].pose.yaw, 1e-3);
  EXPECT_EQ(3, back.pallets[0].pose.leg_count);
}

TEST(P3DPipeline, WorkAreaCodes) {
  // A pallet closer than min_z: frame -20, the pose keeps code 0. The slab
  // reaches 20 mm before min_z; the two-leg search checks no minimum depth.
  P3DObject o;
  o->groundY = static_cast<int32_t>(kGround);
  o->minZ = 1515;
  o->twoLeg = 1;
  o->threeLeg = 0;
  ss::PalletOptions twoLegs;
  twoLegs.hidden_block = 1;
  o.setFrame(ss::renderPallets(qhtest::palletScene(0, 1500, 0, kGround, twoLegs)).xyz);
  ASSERT_EQ(0, o->P3DPipeline());
  EXPECT_EQ(algPlatform_QH::PALLET_TOO_CLOSE, o->frameCode);
  EXPECT_EQ(0, o->currentPose.code);
  EXPECT_EQ("debug", o.sink->levelOf("托盘距离过近：z="));
  EXPECT_FALSE(result(o).valid);
  EXPECT_EQ("PALLET_TOO_CLOSE", result(o).error_str);

  // The slab never holds points beyond the area, so the other two are checked on poses.
  struct Case {
    float x, z;
    int32_t code;
    const char* log;
  };
  const Case cases[] = {
      {0, 1514.9f, algPlatform_QH::PALLET_TOO_CLOSE, "托盘距离过近：z=1514.9，min_z=1515"},
      {0, 1515, 0, nullptr},
      {0, 4000, 0, nullptr},
      {0, 4000.5f, algPlatform_QH::PALLET_TOO_FAR, "托盘距离过远：z=4000.5，max_z=4000"},
      {-980, 2000, 0, nullptr},
      {-980.5f, 2000, algPlatform_QH::PALLET_OUTSIDE_LATERAL_RANGE, "托盘横向超出范围：x=-980.5，range=[-980,980]"},
      {981, 2000, algPlatform_QH::PALLET_OUTSIDE_LATERAL_RANGE, "托盘横向超出范围：x=981，range=[-980,980]"},
  };
  for (const Case& c : cases) {
    PalletPose p;
    p.x = c.x;
    p.z = c.z;
    EXPECT_EQ(c.code, o->checkWorkArea(p, true)) << c.x << "," << c.z;
    if (c.log) EXPECT_TRUE(o.sink->has(c.log)) << c.log;
    const size_t before = o.sink->lines.size();
    EXPECT_EQ(c.code, o->checkWorkArea(p, false));
    EXPECT_EQ(before, o.sink->lines.size());
  }
}

TEST(P3DPipeline, MultiLevelKeepsTheLastSuccessfulLevel) {
  ss::PalletScene scene;
  scene.ground_y = kGround;
  scene.pallets.push_back(ss::makePallet(0, 1900, 0));
  ss::Pallet upper = ss::makePallet(-60, 1950, 2);
  upper.lift = 150;
  scene.pallets.push_back(upper);
  const auto f = ss::renderPallets(scene);

  P3DObject o;
  o->groundY = static_cast<int32_t>(kGround);
  o->multiLevel = 1;
  o->levelHeight = 150;
  o->autoGround = true;
  o->groundEstimation.enabled = true;
  o.setFrame(f.xyz);
  ASSERT_EQ(0, o->P3DPipeline());
  EXPECT_EQ((std::vector<int>{150, 300, 450, 600}), scannedHeights(*o.sink));
  ASSERT_EQ(4u, o->levelPoses.size());
  EXPECT_NE(0, o->levelPoses[0].code);
  EXPECT_NE(0, o->levelPoses[1].code);
  EXPECT_EQ(0, o->levelPoses[2].code);
  EXPECT_EQ(0, o->levelPoses[3].code);
  EXPECT_EQ(0, o->frameCode);
  // The last successful height (the ground level) wins.
  EXPECT_NEAR(0.0, o->currentPose.x, 5.0);
  EXPECT_NEAR(1900.0, o->currentPose.z, 5.0);
  EXPECT_NEAR(-60.0, o->levelPoses[2].x, 5.0);
  // The upper pallet rests on the lower one's crossbeam region: the lower one is loaded.
  EXPECT_TRUE(o->onloadFlag);
  const auto& r = result(o);
  ASSERT_EQ(2u, r.pallets.size());
  EXPECT_NEAR(-60.0, r.pallets[0].pose.x, 5.0);
  EXPECT_NEAR(0.0, r.pallets[1].pose.x, 5.0);
  EXPECT_TRUE(o.sink->has("启用多层扫描，层高=150"));
  EXPECT_TRUE(o.sink->has("选择托盘扫描高度=600"));
  EXPECT_TRUE(o.sink->has("多层扫描结果：\ny=150, ret="));
  // Ground estimate reported, the scan used the configured ground; used_y_mm is g.
  EXPECT_TRUE(o->groundEstimation.valid);
  ASSERT_TRUE(o->groundEstimation.estimated_y_mm);
  EXPECT_NEAR(kGround, *o->groundEstimation.estimated_y_mm, 3.0);
  ASSERT_TRUE(o->groundEstimation.used_y_mm);
  EXPECT_EQ(600.0f, *o->groundEstimation.used_y_mm);

  // No level succeeds: the last level's code and pose.
  P3DObject none;
  none->groundY = static_cast<int32_t>(kGround);
  none->multiLevel = 1;
  none.setFrame(cv::Mat::zeros(240, 320, CV_32FC3));
  ASSERT_EQ(0, none->P3DPipeline());
  EXPECT_EQ(algPlatform_QH::PALLET_NO_SEGMENT, none->frameCode);
  EXPECT_EQ(algPlatform_QH::PALLET_NO_SEGMENT, none->currentPose.code);
  EXPECT_TRUE(none.sink->has("暂存失败扫描高度=150，错误码=-6"));
  EXPECT_TRUE(result(none).pallets.empty());
}

TEST(P3DPipeline, GroundEstimationScansFromTheEstimate) {
  P3DObject o;
  o->groundY = -100;  // not used with auto_ground
  o->autoGround = true;
  o->groundEstimation.enabled = true;
  o.setFrame(ss::renderPallets(qhtest::palletScene(0, 1800, 0, 630)).xyz);
  ASSERT_EQ(0, o->P3DPipeline());
  EXPECT_EQ(0, o->frameCode);
  ASSERT_TRUE(o->groundEstimation.estimated_y_mm);
  EXPECT_NEAR(630.0, *o->groundEstimation.estimated_y_mm, 3.0);
  ASSERT_TRUE(o->groundEstimation.used_y_mm);
  EXPECT_EQ(static_cast<float>(std::lround(*o->groundEstimation.estimated_y_mm)), *o->groundEstimation.used_y_mm);
  const auto doc = nlohmann::json::parse(*o->lastResult->toJson());
  EXPECT_EQ(true, doc.dump().find("used_y_mm") != std::string::npos);

  // No ground in view: -4, run code 0, counted, enabled but not valid.
  P3DObject bare;
  bare->autoGround = true;
  bare->groundEstimation.enabled = true;
  bare.setFrame(cv::Mat::zeros(240, 320, CV_32FC3));
  EXPECT_EQ(0, bare->P3DPipeline());
  EXPECT_EQ(algPlatform_QH::PALLET_NO_GROUND, bare->frameCode);
  EXPECT_EQ(1, bare->frameCounter);
  EXPECT_EQ("warning", bare.sink->levelOf("P3D地面初始化失败：没有足够的地面高度及空间覆盖支持"));
  const auto& g = result(bare).ground_estimation;
  EXPECT_TRUE(g.enabled);
  EXPECT_FALSE(g.valid);
  EXPECT_FALSE(g.estimated_y_mm);
  EXPECT_FALSE(g.used_y_mm);
}

TEST(P3DPipeline, CounterTimingAndInputFailures) {
  P3DObject o;
  // No XYZ at all: -1, run code 1, not counted, no display.
  o->frame.xyz_image.reset();
  EXPECT_EQ(1, o->P3DPipeline());
  EXPECT_EQ(algPlatform_QH::PALLET_NO_DATA, o->frameCode);
  EXPECT_EQ(0, o->frameCounter);
  EXPECT_EQ("error", o.sink->levelOf("P3D输入缺少XYZ图"));
  EXPECT_TRUE(o->p3dDisplay.empty());
  // Rejected by preparation: the display carries the failure text.
  o.setFrame(cv::Mat(240, 320, CV_16UC3, cv::Scalar::all(1)));
  EXPECT_EQ(1, o->P3DPipeline());
  EXPECT_EQ(0, o->frameCounter);
  EXPECT_FALSE(o->p3dDisplay.empty());
  EXPECT_EQ(2u, o.sink->count("detector to run, ground_y=-100, install=0"));  // counter still 0
  for (int i = 0; i < 13; ++i) {
    o.setFrame(cv::Mat::zeros(240, 320, CV_32FC3));
    EXPECT_EQ(0, o->P3DPipeline());
  }
  EXPECT_EQ(13, o->frameCounter);
  EXPECT_EQ(4u, o.sink->count("detector to run"));  // counters 0 (three times) and 12
  EXPECT_EQ(15u, o.sink->count("P3D timing: run_code="));
  EXPECT_EQ(2u, o.sink->count("P3D timing: run_code=1, total_ms="));
  EXPECT_EQ(2u, o.sink->count("P3D published 0 pallet result(s), 0 valid, ret_code=-1, error=PALLET_NO_DATA"));

  // Mirror repair switched on without an intensity image: a warning, the frame goes on.
  o->reflectRectifyOn = 1;
  o.setFrame(cv::Mat::zeros(240, 320, CV_32FC3));
  EXPECT_EQ(0, o->P3DPipeline());
  EXPECT_EQ("warning", o.sink->levelOf("运行镜像修复失败：未提供强度图"));
  o->intensityImage = cv::Mat::ones(4, 4, CV_8UC1);
  EXPECT_EQ(0, o->P3DPipeline());
  EXPECT_TRUE(o.sink->has("镜像修复结果=-1"));
}
