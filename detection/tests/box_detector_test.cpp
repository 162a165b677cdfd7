// BoxDetector end to end: synthetic stacks, the fake SAM3 service in a
// private network namespace (localhost:9090 is fixed).
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "det_test_util.h"
#include "scene_synth/scene_synth.h"
#include "scene_test_util.h"
#include "sorbanet/box_detector.h"

using namespace dettest;
using scene_synth::Object;
using scene_synth::Scene;

namespace {

// Depths are in millimetres and grow downwards, so 1500 is above 1800. The tops used in these
// tests, 1300 to 1800, all lie inside this area.
const char* kParams = R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400]})";

double yawOf(const Eigen::Affine3f& pose) {
  const Eigen::Vector3f x = pose.linear().col(0);
  return std::atan2(x.y(), x.x()) * 180.0 / M_PI;
}

// Smallest difference of two axis directions, degrees (modulo 180).
double axisDiff(double a, double b) {
  // A box turned by half a turn looks the same. For 179 and -179 the remainder is 178, and the
  // shorter way round gives 2.
  double d = std::fmod(std::abs(a - b), 180.0);
  return std::min(d, 180.0 - d);
}

// The truth object whose top centre is nearest to the pose.
const Object* nearestTruth(const Scene& s, const Eigen::Vector3f& t) {
  // Stays null for a scene without objects. The pointer goes into s.objects, so it holds only as
  // long as that list is unchanged.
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

TEST(BoxDetectorE2E, TopLayerPosesAtTopCentres) {
  DET_ENTER_NETNS();
  Scene s;
  // Labels 1 to 4 are the top layer at 1500; 5 and 6 lie 300 mm deeper and must be detected but
  // not picked.
  s.objects = {boxObject(-800, -350, 1500, 0, 1),  boxObject(-200, -350, 1500, 10, 2),
               boxObject(500, -350, 1500, -20, 3), boxObject(1000, 250, 1500, 90, 4),
               boxObject(-700, 400, 1800, 0, 5),   boxObject(0, 400, 1800, 5, 6)};
  const auto f = renderTo(s);
  Child server;
  startFakeServer(server, {"--labels", "labels.png"});
  BoxDetector d;
  ASSERT_TRUE(waitConnected(d));
  d.updatePara(kParams);
  feed(d, f);
  d.run();
  std::vector<Eigen::Affine3f> poses;
  ASSERT_EQ(0, d.getResult(poses)) << readFile("srv.log");
  ASSERT_EQ(4u, poses.size());
  for (const auto& p : poses) {
    const Object* o = nearestTruth(s, p.translation());
    ASSERT_NE(nullptr, o);
    EXPECT_LE(o->label, 4) << "a lower-layer box was picked";
    EXPECT_LT((p.translation() - Eigen::Vector3f(o->x, o->y, o->top_z)).norm(), 5.f) << o->label;
    EXPECT_LT(axisDiff(yawOf(p), o->yaw_deg), 2.0) << o->label << " yaw " << yawOf(p);
    EXPECT_NEAR(1.f, p.linear().col(2).z(), 1e-3);  // z axis points down into the box
  }
  EXPECT_EQ(6u, d.boxes_.size());
  EXPECT_EQ(4u, d.picked_boxes_.size());
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  d.getResultCloud(cloud);
  EXPECT_GT(cloud.size(), 1000u);
  const cv::Mat img = d.getResultImage();
  EXPECT_EQ(f.bgr.size(), img.size());
  EXPECT_TRUE(std::filesystem::exists("debug/sam3_res.jpg"));
}

TEST(BoxDetectorE2E, HalvesAreMergedAndABlockedPairFails) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    Scene s;
    // Two strips of 98 mm at the long sides of a 248 mm wide box: each a half
    // box, their centroids 150 mm (half the standard width) apart.
    s.objects = {boxObject(0, 0, 1500, 90, 1, 480, 248)};
    // Turned by 90 degrees, the box covers x from -124 to 124 and this neighbour -310 to -210, at
    // the same height: a gap of 86 mm.
    if (blocked) s.objects.push_back(boxObject(-260, 0, 1500, 0, 0, 100, 100));  // unlabelled neighbour
    const auto f = renderTo(s);
    // The first pass enters the namespace and the second stays in it, which is why the server has
    // to be stopped at the end of each pass: the port is the same.
    if (!blocked) DET_ENTER_NETNS();
    Child server;
    // 0.395 of the 248 mm width gives the strips of 98 mm.
    startFakeServer(server, {"--labels", "labels.png", "--half-masks", "0.395"});
    BoxDetector d;
    ASSERT_TRUE(waitConnected(d));
    d.updatePara(kParams);
    feed(d, f);
    LogCapture log;
    d.run();
    std::vector<Eigen::Affine3f> poses;
    const int code = d.getResult(poses);
    // Both passes must find the two halves, so that the blocked one fails at merging and not
    // earlier.
    EXPECT_EQ(2u, d.half_clouds_.size());
    if (!blocked) {
      ASSERT_EQ(0, code);
      ASSERT_EQ(1u, poses.size());
      EXPECT_LT((poses[0].translation() - Eigen::Vector3f(0, 0, 1500)).norm(), 8.f);
      EXPECT_NEAR(480, d.boxes_[0].size.width, 15);
      // The two strips put together, 2 x 98 = 196, and not the full 248 of the box.
      EXPECT_NEAR(196, d.boxes_[0].size.height, 15);
    } else {
      EXPECT_EQ(-200, code);
      EXPECT_TRUE(poses.empty());
      EXPECT_EQ(1u, log.count("半箱合并失败"));
    }
    server.stop();
  }
}

TEST(BoxDetectorE2E, OccluderAboveTheStackCancelsThePick) {
  DET_ENTER_NETNS();
  Scene s;
  s.objects = {boxObject(-300, 0, 1500, 0, 1), boxObject(300, 0, 1500, 0, 2)};
  Object bar = boxObject(0, -600, 1300, 0, 0, 900, 60);  // a beam hanging 200 mm above, no label
  bar.kind = scene_synth::Kind::Beam;
  s.objects.push_back(bar);
  const auto f = renderTo(s);
  Child server;
  startFakeServer(server, {"--labels", "labels.png"});
  BoxDetector d;
  ASSERT_TRUE(waitConnected(d));
  d.updatePara(kParams);
  feed(d, f);
  d.run();
  std::vector<Eigen::Affine3f> poses;
  EXPECT_EQ(-200, d.getResult(poses));
  EXPECT_TRUE(poses.empty());
  EXPECT_GT(d.scene_cloud_->size(), 600u);
  // Only what is clearly above the box tops may be in this cloud: the beam at 1300 passes, a top
  // at 1500 would fail the 1480 limit.
  for (const auto& p : d.scene_cloud_->points) EXPECT_LT(p.z, 1480.f);

  // Without the safety check the two boxes are picked.
  d.updatePara(R"({"detect_occlusion":false})");
  feed(d, f);
  d.run();
  EXPECT_EQ(0, d.getResult(poses));
  EXPECT_EQ(2u, poses.size());
}

// Nothing listens on the port in the private namespace, so the run must report the missing service
// as -100, distinct from the -200 for an area with points but no pick.
TEST(BoxDetectorE2E, NoServiceReportsMinus100AndDestroysQuickly) {
  DET_ENTER_NETNS();
  const auto f = renderTo(Scene{});
  auto d = std::make_unique<BoxDetector>();
  d->updatePara(kParams);
  feed(*d, f);
  LogCapture log;
  d->run();
  EXPECT_EQ(-100, d->getResult());
  EXPECT_TRUE(log.has(4, "Sevice is not connected"));
  EXPECT_FALSE(d->getResultImage().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  // Held by unique_ptr so that the destructor alone can be timed: it must not wait long for a
  // service that never came. The pause before it is not counted.
  d.reset();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.6);
}

TEST(BoxDetectorE2E, PoseCorrectionFrames) {
  DET_ENTER_NETNS();
  Scene s;
  s.objects = {boxObject(-300, 0, 1500, 0, 1), boxObject(300, 100, 1500, 30, 2)};
  const auto f = renderTo(s);
  Child server;
  startFakeServer(server, {"--labels", "labels.png"});
  BoxDetector d;
  ASSERT_TRUE(waitConnected(d));
  d.updatePara(R"({"aoi_min":[-3000,-3000,500],"aoi_max":[3000,3000,2400],"rotation":[0,0,10],
                  "translation":[100,50,0]})");
  feed(d, f);
  d.run();
  std::vector<Eigen::Affine3f> poses;
  ASSERT_EQ(0, d.getResult(poses));
  ASSERT_EQ(2u, poses.size());
  // T leads from the camera frame to the corrected one; its inverse brings a pose back to where
  // the scene was drawn.
  const Eigen::Affine3f T = d.getTransform();
  for (const auto& p : poses) {
    // Host poses stay in the corrected frame.
    const Eigen::Vector3f cam = T.inverse() * p.translation();
    const Object* o = nearestTruth(s, cam);
    EXPECT_LT((cam - Eigen::Vector3f(o->x, o->y, o->top_z)).norm(), 5.f);
    // The correction turns about z by 10 degrees, so the box drawn at 30 must come out at 40.
    EXPECT_LT(axisDiff(yawOf(p), o->yaw_deg + 10.0), 2.0);
  }
  for (const auto& b : d.picked_boxes_) {  // the detector's own records are back in the camera frame
    const Object* o = nearestTruth(s, b.pose.translation());
    EXPECT_LT((b.pose.translation() - Eigen::Vector3f(o->x, o->y, o->top_z)).norm(), 5.f);
  }
  // The result cloud is in the camera frame: its points lie on the scene's surfaces.
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  d.getResultCloud(cloud);
  ASSERT_GT(cloud.size(), 1000u);
  size_t on_top = 0;
  for (const auto& p : cloud.points) on_top += std::abs(p.z - 1500.f) < 0.5f;
  EXPECT_GT(on_top, cloud.size() / 2);
}

TEST(BoxDetectorE2E, ServiceRestartBetweenCycles) {
  DET_ENTER_NETNS();
  Scene s;
  s.objects = {boxObject(0, 0, 1500, 0, 1)};
  const auto f = renderTo(s);
  Child server;
  startFakeServer(server, {"--labels", "labels.png"});
  BoxDetector d;
  ASSERT_TRUE(waitConnected(d));
  d.updatePara(kParams);
  feed(d, f);
  d.run();
  ASSERT_EQ(0, d.getResult());

  server.stop();
  feed(d, f);
  CaptureFd err(2);
  d.run();
  const std::string e = err.release();
  EXPECT_NE(std::string::npos, e.find("Detect failed: ")) << e;
  EXPECT_EQ(-200, d.getResult());  // nothing found while the area holds points

  startFakeServer(server, {"--labels", "labels.png"}, "srv2");
  // The same detector goes on without a new waitConnected: it has to reach the restarted service
  // by itself.
  feed(d, f);
  d.run();
  EXPECT_EQ(0, d.getResult());
  EXPECT_EQ(1u, d.result_poses_.size());
}

TEST(BoxDetectorE2E, ServiceFaults) {
  DET_ENTER_NETNS();
  Scene s;
  s.objects = {boxObject(-300, 0, 1500, 0, 1), boxObject(300, 0, 1500, 0, 2)};
  const auto f = renderTo(s);
  // Server options, detector parameters and the expected outcome of one run. The low-score cases
  // together fix a rule: with output_all off, a weak box is dropped while a better one exists, yet
  // when both are weak both come out. An empty err skips the text check, but opts must not be
  // empty, as its first entry is read below.
  struct Case {
    std::vector<std::string> opts;
    std::string params;
    int code;
    size_t poses;
    std::string err;
  } cases[] = {
      {{"--exception", "5:busy"}, "{}", -200, 0, "SAM3Exception: busy"},
      {{"--short-data"}, "{}", -200, 0, ""},
      {{"--low-score-labels", "2"}, R"({"output_all":false})", 0, 1, ""},
      {{"--low-score-labels", "2"}, R"({"output_all":true})", 0, 2, ""},
      {{"--low-score-labels", "1,2"}, R"({"output_all":false})", 0, 2, ""},
      // Two boxes in one mask: only its largest outline is refined.
      {{"--merge-labels", "1,2"}, "{}", 0, 1, ""},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(k);
    Child server;
    std::vector<std::string> opts{"--labels", "labels.png"};
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    startFakeServer(server, opts, "srv" + std::to_string(k++));
    BoxDetector d;
    ASSERT_TRUE(waitConnected(d));
    d.updatePara(kParams);
    d.updatePara(c.params);
    feed(d, f);
    LogCapture log;
    CaptureFd err(2);
    d.run();
    const std::string e = err.release();
    EXPECT_EQ(c.code, d.getResult());
    EXPECT_EQ(c.poses, d.result_poses_.size());
    if (!c.err.empty()) EXPECT_NE(std::string::npos, e.find(c.err)) << e;
    // One message for each of the two masks, both of which are skipped.
    if (c.opts[0] == "--short-data") EXPECT_EQ(2u, log.count("differs from 1920 x 1080, skipped"));
  }
}
