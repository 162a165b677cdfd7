// BoxDetector steps on hand-made data, without the service.
#include <gtest/gtest.h>

#include <cmath>

#include <pcl/ModelCoefficients.h>
#include <pcl/sample_consensus/method_types.h>
#include <pcl/sample_consensus/model_types.h>
#include <pcl/segmentation/sac_segmentation.h>
#include <opencv2/imgproc.hpp>

#include "det_test_util.h"
#include "scene_synth/scene_synth.h"
#include "sorbanet/box_detector.h"
#include "sorbanet/cloud_project.h"

using namespace dettest;

namespace {

// A detector without its connection thread (the two-text constructor).
struct Det : BoxDetector {
  // The volume is wide enough to hold the synthetic faces at z = 1500, so a test that wants an
  // out-of-volume result only has to move a bound.
  Det() : BoxDetector("", "") {
    aoi_min_ = cv::Point3f(-3000, -3000, 500);
    aoi_max_ = cv::Point3f(3000, 3000, 2400);
  }
};

// The scene holds a single object with label 1 and its top at z = 1500, so callers select its
// pixels by that label and compare depths with 1500.
scene_synth::Frame oneBox(double length, double width, double tilt = 0, double yaw = 0) {
  scene_synth::Scene s;
  scene_synth::Object o;
  o.length = length;
  o.width = width;
  o.height = 200;
  o.top_z = 1500;
  o.tilt_deg = tilt;
  o.yaw_deg = yaw;
  o.label = 1;
  s.objects.push_back(o);
  return scene_synth::render(s);
}

// The opened mask's outer contour, as the mask processing hands it over.
std::vector<cv::Point> contourOf(const cv::Mat& labels, int label) {
  cv::Mat mask = labels == label;
  std::vector<std::vector<cv::Point>> cs;
  // Without chain approximation every border pixel stays in the contour, so its size is a pixel
  // count; the choice of the longest contour below depends on that.
  cv::findContours(mask, cs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  size_t best = 0;
  for (size_t i = 1; i < cs.size(); ++i)
    if (cs[i].size() > cs[best].size()) best = i;
  // With no contour, best is still 0 and would index an empty vector, so an absent label gives an
  // empty contour.
  return cs.empty() ? std::vector<cv::Point>() : cs[best];
}

}  // namespace

TEST(BoxDetectorUnits, UpdateParaKeysOrderAndErrors) {
  // Declared before the detector, so the log sink is still in place while the detector is
  // destroyed.
  LogCapture log;
  Det d;
  d.updatePara(R"({"fill_rate_thr":0.5,"min_box_size":[250,150],"max_box_size":[800,700],
                  "standard_size":[500,320],"halfbox_support":false,"key_words":"carton","safe_distance":80.7,
                  "output_all":false,"detect_occlusion":false})");
  EXPECT_FLOAT_EQ(0.5f, d.fill_rate_thr_);
  // The limits are stored with a margin: the minimum shrinks by 2 % (250 to 245, 150 to 147) and
  // the maximum grows by 1 % (800 to 808).
  EXPECT_NEAR(245.f, d.min_box_size_.width, 1e-3);
  EXPECT_NEAR(147.f, d.min_box_size_.height, 1e-3);
  EXPECT_NEAR(808.f, d.max_box_size_.width, 1e-3);
  EXPECT_EQ(cv::Size2f(500, 320), d.standard_size_);
  EXPECT_FALSE(d.halfbox_support_);
  EXPECT_EQ("carton", d.key_words_);
  // The fraction is cut off, not rounded: 80.7 becomes 80.
  EXPECT_EQ(80, d.safe_distance_);
  EXPECT_FALSE(d.output_all_);
  EXPECT_FALSE(d.detect_occlusion_);
  EXPECT_TRUE(log.has(1, "Min size updated to: (0.8) [245 x 147]"));
  EXPECT_TRUE(log.has(0, "BoxDetector不支持半箱检测"));

  log.clear();
  // An array that does not have two elements is skipped without an error, and the limits from the
  // first update stay.
  d.updatePara(R"({"min_box_size":[1,2,3]})");
  EXPECT_NEAR(245.f, d.min_box_size_.width, 1e-3);
  EXPECT_EQ(0u, log.count("Min size"));

  log.clear();
  d.updatePara(R"({"fill_rate_thr":0.6,"min_box_size":[300,200],"max_box_size":"big","layer_threshold":1})");
  // An update that fails midway is not rolled back: the values read before the bad key remain,
  // here 0.6 and 300 * 0.98 = 294.
  EXPECT_FLOAT_EQ(0.6f, d.fill_rate_thr_);
  EXPECT_NEAR(294.f, d.min_box_size_.width, 1e-3);
  EXPECT_FLOAT_EQ(125.f, d.layer_threshold_);  // after the faulty key: not read
  EXPECT_TRUE(log.has(3, "Parse updatePara Error!"));
  // The half-box message is missing because the error ends the update before it is reached.
  EXPECT_EQ(0u, log.count("半箱检测"));

  log.clear();
  d.updatePara("[1,2]");
  // The text holds no keys at all, yet the message appears: it follows the stored flag, still
  // false from the first update.
  EXPECT_EQ(1u, log.count("BoxDetector不支持半箱检测"));
  EXPECT_EQ(0u, log.count("Parse updatePara Error!"));
  // A value of the wrong type leaves the old key words in place.
  d.updatePara(R"({"key_words":5})");
  EXPECT_EQ("carton", d.key_words_);
}

TEST(BoxDetectorUnits, NotConnectedRunReportsAndDraws) {
  LogCapture log;
  Det d;
  d.run();
  EXPECT_EQ(-100, d.getResult());
  EXPECT_TRUE(log.has(4, "Sevice is not connected"));
  EXPECT_TRUE(d.getResultImage().empty());
  // The image starts black, so any non-zero channel value after the run was drawn by it.
  d.color_image_ = cv::Mat(300, 1200, CV_8UC3, cv::Scalar(0, 0, 0));
  d.run();
  const cv::Mat img = d.getResultImage();
  ASSERT_FALSE(img.empty());
  // countNonZero takes one channel only, so the three colour channels are laid out as one.
  EXPECT_GT(cv::countNonZero(img.reshape(1)), 100);  // the red message
  // The list starts with one pose to prove that a failed result empties the caller's list and does
  // not just leave it alone.
  std::vector<Eigen::Affine3f> poses{Eigen::Affine3f::Identity()};
  EXPECT_EQ(-100, d.getResult(poses));
  EXPECT_TRUE(poses.empty());
}

TEST(BoxDetectorUnits, GetPoint3D1Windows) {
  cv::Mat xyz = cv::Mat::zeros(40, 40, CV_32FC3);
  xyz.at<cv::Vec3f>(0, 0) = cv::Vec3f(1, 2, 10);
  xyz.at<cv::Vec3f>(0, 1) = cv::Vec3f(50, 50, 50);
  // Corner: only the corner pixel (counted four times) qualifies.
  EXPECT_EQ(cv::Point3f(1, 2, 10), BoxDetector::getPoint3D1(xyz, cv::Point2f(0, 0), 5));
  // No pixel in this window has depth, so the result is the zero point and not a division by a
  // zero count.
  EXPECT_EQ(cv::Point3f(0, 0, 0), BoxDetector::getPoint3D1(xyz, cv::Point2f(20, 20), 5));
  EXPECT_EQ(cv::Point3f(0, 0, 0), BoxDetector::getPoint3D1(xyz, cv::Point2f(20, 20), 0));
  // Negative Z with |Z| > 1 counts; pairs need both pixels valid.
  xyz(cv::Rect(10, 10, 21, 21)).setTo(cv::Scalar(3, 4, -700));
  // The patch is uniform, so the mean of the valid pixels is exactly its value, whichever way the
  // fractional centre is rounded.
  EXPECT_EQ(cv::Point3f(3, 4, -700), BoxDetector::getPoint3D1(xyz, cv::Point2f(20.4f, 19.6f), 10));
  EXPECT_EQ(cv::Point3f(0, 0, 0), BoxDetector::getPoint3D1(xyz, cv::Point2f(NAN, 3), 10));
}

TEST(BoxDetectorUnits, CheckValidContourCodes) {
  LogCapture log;
  Det d;
  d.xyz_copy_ = cv::Mat(400, 600, CV_32FC3, cv::Scalar(0, 0, 1500));
  // One recognisable point, to show that a rejected empty mask does not overwrite the caller's
  // contour.
  std::vector<cv::Point> c{{1, 1}};
  cv::Mat mask = cv::Mat::zeros(400, 600, CV_8UC1);
  EXPECT_EQ(2, d.checkValidContour(mask, c));
  EXPECT_EQ(1u, c.size());  // untouched
  EXPECT_TRUE(log.has(2, "-----------------> No contour after erode & dilate!"));
  // At the same length of 300 pixels the height alone decides the code: 50 gives 3, while 20 gives
  // 2.
  struct Case {
    cv::Rect r;
    int code;
  } cases[] = {{{100, 100, 200, 200}, 0}, {{100, 100, 300, 50}, 3}, {{100, 100, 300, 20}, 2}};
  for (const auto& k : cases) {
    mask.setTo(0);
    mask(k.r).setTo(255);
    EXPECT_EQ(k.code, d.checkValidContour(mask, c)) << k.r;
  }
  // A ring counts its hole as filled.
  mask.setTo(0);
  // The ring spans radii 85 to 115, so its own pixels cover only about 45 % of the outer disc; it
  // passes because the area inside the outer contour counts.
  cv::circle(mask, cv::Point(300, 200), 100, cv::Scalar(255), 30);
  EXPECT_EQ(0, d.checkValidContour(mask, c));
  // No depth at the mean point; outside the area of interest.
  mask.setTo(0);
  mask(cv::Rect(100, 100, 200, 200)).setTo(255);
  // The block's mean point is about (199.5, 199.5), in the middle of this zeroed patch, while the
  // rest of the mask keeps its depth.
  d.xyz_copy_(cv::Rect(180, 180, 40, 40)).setTo(0);
  EXPECT_EQ(1, d.checkValidContour(mask, c));
  // The hole in the depth is still there. All points have x = y = 0, so lower bounds of 10 put
  // them outside, and the code is now 99 and no longer 1.
  d.aoi_min_ = cv::Point3f(10, 10, 0);
  EXPECT_EQ(99, d.checkValidContour(mask, c));
}

TEST(BoxDetectorUnits, BoxRefineTagsBySize) {
  // Tag 2 marks faces that are too small and 3 those too large. Of the small ones only 480 x 90 is
  // also kept as a half box: 480 x 30 is too thin for that and 200 x 60 too short.
  struct Case {
    double len, wid;
    int tag;
    size_t halves;
  } cases[] = {{480, 300, 0, 0}, {480, 90, 2, 1},  {480, 30, 2, 0}, {480, 360, 3, 0},
               {600, 300, 3, 0}, {200, 300, 2, 0}, {200, 60, 2, 0}};
  // Near the stack's edge (the box centre 100 mm from it) the tags are the
  // same: the edge allowance is only for a length at its upper limit.
  for (float left_edge : {-9999.f, -100.f})
    for (const auto& k : cases) {
      SCOPED_TRACE(left_edge);
      // A new detector for each case, because boxRefine stores half boxes in the detector and the
      // count below must cover this case alone.
      Det d;
      d.left_edge_x_ = left_edge;
      const auto f = oneBox(k.len, k.wid);
      d.xyz_copy_ = f.xyz;
      BoxDetector::BoxBase box;
      box.contour = contourOf(f.labels, 1);
      EXPECT_EQ(k.tag, d.boxRefine(box, f.xyz.size(), 100, false)) << k.len << "x" << k.wid;
      EXPECT_EQ(k.halves, d.half_clouds_.size()) << k.len << "x" << k.wid;
      // The measured width is the longer side whatever the object's own order: 200 x 300 gives
      // width 300 and height 200.
      EXPECT_NEAR(std::max(k.len, k.wid), box.size.width, 12) << k.len << "x" << k.wid;
      EXPECT_NEAR(std::min(k.len, k.wid), box.size.height, 12) << k.len << "x" << k.wid;
      EXPECT_NEAR(1500, box.top_z, 1);
    }
}

TEST(BoxDetectorUnits, BoxRefineEarlyTagsAndTiltAgainstPcl) {
  LogCapture log;
  {
    Det d;
    BoxDetector::BoxBase box;
    // The detector has no point image here, so the tag must come from the contour's 99 points
    // alone.
    box.contour.assign(99, cv::Point(5, 5));
    EXPECT_EQ(2, d.boxRefine(box, cv::Size(100, 100), 100, false));
    EXPECT_TRUE(log.has(0, "contour=99, tag=2 "));
  }
  {
    Det d;
    const auto f = oneBox(480, 300);
    d.xyz_copy_ = f.xyz;
    // The face lies at z = 1500, beyond the new upper bound of 1400.
    d.aoi_max_.z = 1400;  // the whole face lies outside the work volume
    BoxDetector::BoxBase box;
    box.contour = contourOf(f.labels, 1);
    EXPECT_EQ(1, d.boxRefine(box, f.xyz.size(), 104, false));
    EXPECT_TRUE(log.has(2, "idx: 104 Out of AOI!"));
  }
  // The two angles lie on either side of the tilt limit: 20 degrees must pass and 30 must be
  // refused.
  for (double tilt : {20.0, 30.0}) {
    Det d;
    const auto f = oneBox(480, 300, tilt);
    d.xyz_copy_ = f.xyz;
    BoxDetector::BoxBase box;
    box.contour = contourOf(f.labels, 1);
    log.clear();
    const int tag = d.boxRefine(box, f.xyz.size(), 100, false);
    // The angle is read back from the log line. If that line is missing, -1 stays and the
    // comparison below fails.
    double logged = -1;
    for (const auto& l : log.lines())
      if (l.rfind("1|垂直夹角 >>>> ", 0) == 0) logged = std::stod(l.substr(std::string("1|垂直夹角 >>>> ").size()));
    // PCL's own plane fit over the face.
    pcl::PointCloud<pcl::PointXYZ> face;
    for (int y = 0; y < f.labels.rows; y += 3)
      for (int x = 0; x < f.labels.cols; x += 3)
        if (f.labels.at<uint16_t>(y, x) == 1) {
          const cv::Vec3f p = f.xyz.at<cv::Vec3f>(y, x);
          face.push_back(pcl::PointXYZ(p[0], p[1], p[2]));
        }
    pcl::SACSegmentation<pcl::PointXYZ> seg;
    seg.setModelType(pcl::SACMODEL_PLANE);
    seg.setMethodType(pcl::SAC_RANSAC);
    seg.setDistanceThreshold(5.0);
    seg.setInputCloud(face.makeShared());
    pcl::PointIndices inl;
    pcl::ModelCoefficients coef;
    seg.segment(inl, coef);
    // A failed fit leaves the coefficients empty, so this must stop the test before values[2] is
    // read.
    ASSERT_EQ(4u, coef.values.size());
    // The plane normal has unit length, so its z component is the cosine of the tilt: about 0.94
    // for 20 degrees. The absolute value is needed because the normal may point either way.
    const double pcl_tilt = std::acos(std::abs(coef.values[2])) * 180.0 / M_PI;
    // The reference fit is checked against the scene first, so a failure of the next line points
    // to the detector.
    EXPECT_NEAR(tilt, pcl_tilt, 1.0);
    EXPECT_NEAR(pcl_tilt, logged, 1.0) << tilt;
    if (tilt > 26.5) {
      EXPECT_EQ(1, tag);
      EXPECT_TRUE(log.has(2, "倾角太大了！ 不是垂直摆放"));
    } else {
      EXPECT_NE(1, tag);
    }
  }
}

TEST(BoxDetectorUnits, SafeAddBoxKeepsTheWiderFace) {
  Det d;
  auto box = [](float cx, float shorter, int index) {
    BoxDetector::BoxBase b;
    b.rect = cv::RotatedRect(cv::Point2f(cx, 100), cv::Size2f(300, shorter), 0);
    b.index = index;
    return b;
  };
  std::vector<BoxDetector::BoxBase> list;
  auto a = box(100, 200, 1);
  d.safeAddBox(list, a);
  ASSERT_EQ(1u, list.size());
  // The centres are 10 apart, so the boxes overlap, and the shorter side decides: 220 beats 200
  // and takes the place in the list.
  auto wider = box(110, 220, 2);
  d.safeAddBox(list, wider);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(2, list[0].index);
  auto narrower = box(105, 100, 3);
  d.safeAddBox(list, narrower);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(2, list[0].index);
  // This box spans x from 450 to 750 and the listed one from -40 to 260, so they do not overlap
  // and both stay.
  auto apart = box(600, 200, 4);
  d.safeAddBox(list, apart);
  EXPECT_EQ(2u, list.size());
  // Overlapping two narrower boxes: the first is replaced, the second erased.
  auto both = box(350, 600, 5);
  // Now 1000 long, it spans x from -150 to 850 and covers both listed boxes; its shorter side of
  // 600 exceeds their 220 and 200.
  both.rect.size = cv::Size2f(1000, 600);
  d.safeAddBox(list, both);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(5, list[0].index);
  // Three narrower overlapped boxes: list unchanged.
  std::vector<BoxDetector::BoxBase> three{box(0, 50, 6), box(10, 50, 7), box(20, 50, 8)};
  auto big = box(10, 400, 9);
  d.safeAddBox(three, big);
  EXPECT_EQ(3u, three.size());
}

TEST(BoxDetectorUnits, HalfBoxMergeDistanceOddAndBlocking) {
  auto half = [](float x, float y, float z, float angle, int id) {
    BoxDetector::HalfCloud h;
    h.cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    // Eleven points placed evenly around x, so the centroid is exactly (x, y, z).
    for (int i = -5; i <= 5; ++i) {
      pcl::PointXYZRGB p;
      p.x = x + i;
      p.y = y;
      p.z = z;
      h.cloud->push_back(p);
    }
    h.rect = cv::RotatedRect(cv::Point2f(x, y), cv::Size2f(300, 60), angle);
    h.size = cv::Size2f(480, 90);
    h.id = id;
    return h;
  };
  LogCapture log;
  {
    Det d;
    d.half_clouds_ = {half(0, 0, 1000, 0, 100), half(0, 150, 1000, 0, 101)};
    std::vector<BoxDetector::BoxBase> boxes;
    d.mergeHalfBox2(boxes);
    ASSERT_EQ(1u, boxes.size());
    // The merged pose is the midpoint of the two centroids, y = (0 + 150) / 2 = 75; the length
    // stays 480 and the widths add up to 90 + 90 = 180.
    EXPECT_TRUE(boxes[0].pose.translation().isApprox(Eigen::Vector3f(0, 75, 1000), 1e-4f));
    EXPECT_FLOAT_EQ(480, boxes[0].size.width);
    EXPECT_FLOAT_EQ(180, boxes[0].size.height);
    // Merging does not consume the halves: they stay in the list with their centroids filled in.
    EXPECT_EQ(2u, d.half_clouds_.size());
    EXPECT_NEAR(150.f, d.half_clouds_[1].centroid.y(), 1e-4);
  }
  {
    Det d;
    // Same halves as above, but 190 apart where 150 was accepted.
    d.half_clouds_ = {half(0, 0, 1000, 0, 100), half(0, 190, 1000, 0, 101)};
    std::vector<BoxDetector::BoxBase> boxes;
    d.mergeHalfBox2(boxes);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(1u, log.count("距离不符合预期，跳过配对"));
  }
  {
    Det d;
    // The first two would pair as before, but the turned third makes the number odd, and then no
    // box is produced at all.
    d.half_clouds_ = {half(0, 0, 1000, 0, 100), half(0, 150, 1000, 0, 101), half(500, 0, 1000, 90, 102)};
    std::vector<BoxDetector::BoxBase> boxes;
    d.mergeHalfBox2(boxes);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(log.has(1, "奇数个半箱， 报错处理"));
  }
  {  // Points where a neighbour of the first half would stand block the group.
    Det d;
    d.result_image_ = cv::Mat::zeros(240, 320, CV_8UC3);
    d.cloud_project_->image_size = cv::Size(320, 240);
    // The second half stands at y = +150, so these points at y = -150 lie on the free side of the
    // first one.
    for (int i = 0; i < 16; ++i) {
      pcl::PointXYZRGB p;
      p.x = float(i);
      p.y = -150;
      p.z = 1000;
      d.aoi_cloud_->push_back(p);
    }
    pcl::PointXYZRGB other;  // not counted and, in a horizontal group, not marked either
    other.x = 900;
    other.r = 7;
    d.aoi_cloud_->push_back(other);
    // Set to success first, so that the -200 below can only come from the merge.
    d.result_code_ = 0;
    d.half_clouds_ = {half(0, 0, 1000, 0, 100), half(0, 150, 1000, 0, 101)};
    std::vector<BoxDetector::BoxBase> boxes;
    d.mergeHalfBox2(boxes);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(-200, d.result_code_);
    // The blocking points are marked red in the cloud itself; index 16 is the distant point, which
    // keeps its colour.
    EXPECT_EQ(255, d.aoi_cloud_->points[0].r);
    EXPECT_EQ(7, d.aoi_cloud_->points[16].r);
    // An IoU above 0.35 with a found box removes the half before grouping.
    Det e;
    e.half_clouds_ = {half(0, 0, 1000, 0, 100), half(0, 150, 1000, 0, 101)};
    BoxDetector::BoxBase found;
    // Identical to the first half's rectangle, so the IoU is 1; the second half, 150 further in y,
    // does not touch it and remains.
    found.rect = cv::RotatedRect(cv::Point2f(0, 0), cv::Size2f(300, 60), 0);
    std::vector<BoxDetector::BoxBase> list{found};
    e.mergeHalfBox2(list);
    EXPECT_EQ(1u, e.half_clouds_.size());
  }
}

TEST(BoxDetectorUnits, SafetyCheckThresholdAndBand) {
  // One point either side of the limit: 599 points above the box are tolerated, 600 are not.
  for (int n : {599, 600}) {
    LogCapture log;
    Det d;
    // The check needs a successful result to act on; with the negative code at the end of this
    // test it returns early.
    d.result_code_ = 0;
    BoxDetector::BoxBase b;
    b.pose.translation() = Eigen::Vector3f(0, 0, 1500);
    d.boxes_ = {b};
    d.result_poses_ = {b.pose};
    d.result_image_ = cv::Mat::zeros(100, 100, CV_8UC3);
    auto add = [&](float z) {
      pcl::PointXYZRGB p;
      p.z = z;
      d.aoi_cloud_->push_back(p);
    };
    for (int i = 0; i < n; ++i) add(1400);
    add(1435);  // exactly safety_z: not an occluder, but in the band
    add(1479);
    add(1480);  // top - 20: outside the band
    const bool safe = d.runSaftyCheck();
    EXPECT_EQ(n < 600, safe);
    if (safe) {
      EXPECT_TRUE(log.has(1, "Safe!"));
      EXPECT_EQ(0, d.result_code_);
    } else {
      EXPECT_EQ(-200, d.result_code_);
      EXPECT_TRUE(d.result_poses_.empty());
      // The band holds the 600 occluders and the points at 1435 and 1479; the one at 1480 is left
      // out.
      EXPECT_EQ(602u, d.scene_cloud_->size());
    }
  }
  Det d;
  // With a failed result there is nothing to protect, so the check reports safe and looks at no
  // points.
  d.result_code_ = -9;
  LogCapture log;
  EXPECT_TRUE(d.runSaftyCheck());
  EXPECT_TRUE(log.has(1, "No result, safe!"));
}

TEST(BoxDetectorUnits, RenderClipsTheBandToSmallImages) {
  Det d;
  d.result_code_ = 0;
  for (int i = 0; i < 3; ++i) {
    BoxDetector::BoxBase b;
    b.rect = cv::RotatedRect(cv::Point2f(50, 50), cv::Size2f(20, 10), 0);
    d.boxes_.push_back(b);
    d.picked_boxes_.push_back(b);
    d.result_poses_.push_back(b.pose);
  }
  // The image is smaller than the text band, which must be cut to the image or the drawing would
  // reach outside the matrix.
  d.result_image_ = cv::Mat(60, 80, CV_8UC3, cv::Scalar(200, 200, 200));
  EXPECT_NO_THROW(d.renderResult());
  EXPECT_EQ(cv::Vec3b(100, 100, 100), d.result_image_.at<cv::Vec3b>(5, 79));  // darkened, clipped band
  d.result_image_ = cv::Mat(400, 400, CV_8UC3, cv::Scalar(200, 200, 200));
  d.renderResult();
  // The band starts at pixel 4 and halves the brightness, 200 to 100. Row 135 is its last row and
  // row 136 is unchanged, so it is 132 rows high.
  EXPECT_EQ(cv::Vec3b(100, 100, 100), d.result_image_.at<cv::Vec3b>(4 + 131, 4 + 349));
  EXPECT_EQ(cv::Vec3b(200, 200, 200), d.result_image_.at<cv::Vec3b>(4 + 132, 4 + 349));
  // Rendering must also cope with no image at all, as when a cycle ends before one is set.
  d.result_image_.release();
  EXPECT_NO_THROW(d.renderResult());
}
