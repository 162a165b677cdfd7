// Site box detector: parameters, box edges and rows, half boxes, groups and
// the pick choice, the pick checks and robot pose, and whole cycles on a
// synthetic bay against the engine oracle (private mount namespace).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "det_test_util.h"
#include "scene_synth/scene_synth.h"
#include "scene_test_util.h"
#include "sorbanet/dwo_box_segment.h"
#include "zorvu_test_env.h"

using namespace dettest;
using scene_synth::Object;
using scene_synth::Scene;
using zorvutest::Engine;
using zorvutest::runIsolated;

namespace {

const std::string kWeights = kDefaultSamWeightPath;
// The bar search box is centred at y = 300 (crop 50 to 550).
const char* kParams = R"({"aoi_min":[-1500,-1200,900],"aoi_max":[1500,1800,2000]})";

// Exposes the stages of the cycle.
struct Dwo : DwoBoxSegment {
  using DwoBoxSegment::choosePick;
  using DwoBoxSegment::findBarrier;
  using DwoBoxSegment::findBars;
  using DwoBoxSegment::finishPick;
};

// A bay: upright 60 x 60 bars centred at x = left_bar_x and right_bar_x
// (inner sides 30 mm further in; by default at -521 and 458), nearer the
// camera than the boxes, a 600 mm barrier above the bay centre and three
// upright boxes (left, middle, right) in one row.
Scene bay(bool left_bar = true, bool barrier = true, double barrier_len = 600, double right_bar_x = 488,
          double left_bar_x = -551) {
  using scene_synth::Kind;
  Scene s;
  s.floor_z = 2500;
  if (left_bar) s.objects.push_back(sceneObject(Kind::Bar, left_bar_x, 0, 1100, 90.5, 1200, 60, 700, 0));
  s.objects.push_back(sceneObject(Kind::Bar, right_bar_x, 0, 1100, 89.5, 1200, 60, 700, 0));
  if (barrier) s.objects.push_back(sceneObject(Kind::Beam, -31, -450, 1100, 0, barrier_len, 60, 100, 0));
  s.objects.push_back(sceneObject(Kind::Cuboid, -366, 0, 1500, 90, 480, 300, 250, 1));
  s.objects.push_back(sceneObject(Kind::Cuboid, -31, 0, 1500, 90, 480, 300, 250, 2));
  s.objects.push_back(sceneObject(Kind::Cuboid, 303, 0, 1500, 90, 480, 300, 250, 3));
  return s;
}

scene_synth::Frame renderFor(const Scene& s) {
  auto f = scene_synth::render(s);
  EXPECT_TRUE(cv::imwrite(kWeights + "/labels.png", f.labels));
  return f;
}

SamBoxRecord boxAt(float x, float y, float yaw_deg, float len, float wid, int tag) {
  SamBoxRecord b;
  const float a = yaw_deg * float(M_PI) / 180.f;
  b.pose.linear() = Eigen::AngleAxisf(a, Eigen::Vector3f::UnitZ()).toRotationMatrix();
  b.pose.translation() = Eigen::Vector3f(x, y, 1500.f);
  b.length = len;
  b.width = wid;
  b.tag = tag;
  // 3 mm per pixel, image centre at (480, 270).
  b.center = cv::Point2f(x / 3.f + 480.f, y / 3.f + 270.f);
  b.rect = cv::RotatedRect(b.center, cv::Size2f(len / 3.f, wid / 3.f), yaw_deg);
  return b;
}

// fromEulers: Rz * Ry * Rx.
Eigen::Matrix4f rigid(float rx, float ry, float rz, const Eigen::Vector3f& t) {
  const float k = float(M_PI) / 180.f;
  Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
  m.block<3, 3>(0, 0) =
      (Eigen::AngleAxisf(rz * k, Eigen::Vector3f::UnitZ()) * Eigen::AngleAxisf(ry * k, Eigen::Vector3f::UnitY()) *
       Eigen::AngleAxisf(rx * k, Eigen::Vector3f::UnitX()))
          .toRotationMatrix();
  m.block<3, 1>(0, 3) = t;
  return m;
}

}  // namespace

TEST(DwoParams, MatricesBarBoxAndStops) {
  runIsolated(Engine::None, [] {
    LogCapture log;
    DwoBoxSegment d;
    EXPECT_EQ("DwoBoxSegment", d.name_);
    EXPECT_EQ("0.2.1Apr 23 2026", d.version_);
    EXPECT_TRUE(d.limit_y_enabled_);
    EXPECT_TRUE(log.has(0, "DwoBoxSegment: SAM-model Initialized!"));
    EXPECT_EQ(Eigen::Vector4f(0, 0, 0, 1), d.bar_aoi_min_);
    EXPECT_EQ(Eigen::Vector4f(0, 0, 0, 1), d.bar_aoi_max_);

    log.clear();
    d.updatePara(R"({"aoi_min":[-1000,-800,900],"aoi_max":[1200,600,2000],
                     "transf":{"R":[10,20,30],"t":[100,200,300]},"tool":{"R":[0,0,90],"t":[0,0,150]},
                     "bar_dz":60,"min_z_offset":30,"bar_edge_thr":90,"overlap_threshold":5,"safe_distance":500})");
    EXPECT_TRUE(d.transf_matrix_.isApprox(rigid(10, 20, 30, {100, 200, 300}), 1e-5f)) << d.transf_matrix_;
    EXPECT_TRUE(d.tool_matrix_.isApprox(rigid(0, 0, 90, {0, 0, 150}), 1e-5f));
    EXPECT_FLOAT_EQ(60.f, d.bar_dz_);
    EXPECT_FLOAT_EQ(30.f, d.min_z_offset_);
    EXPECT_FLOAT_EQ(90.f, d.bar_edge_thr_);
    EXPECT_FLOAT_EQ(5.f, d.overlap_threshold_);
    EXPECT_FLOAT_EQ(500.f, d.safe_distance_);
    EXPECT_EQ(Eigen::Vector4f(-1000, -100 - 250, 900, 1), d.bar_aoi_min_);
    EXPECT_EQ(Eigen::Vector4f(1200, -100 + 250, 1300, 1), d.bar_aoi_max_);
    EXPECT_FLOAT_EQ(900.f, d.saved_min_z_);
    EXPECT_TRUE(log.has(0, "包含转移矩阵！"));
    EXPECT_TRUE(log.has(1, "half_y: -100"));

    // "transf" without "R": nothing after it is read, silently.
    log.clear();
    d.updatePara(R"({"aoi_min":[-900,-800,950],"transf":{"t":[1,2,3]},"bar_dz":10,"safe_distance":1})");
    EXPECT_FLOAT_EQ(60.f, d.bar_dz_);
    EXPECT_FLOAT_EQ(500.f, d.safe_distance_);
    EXPECT_FLOAT_EQ(900.f, d.saved_min_z_);
    EXPECT_EQ(0u, log.count("Parse updatePara Error!"));

    log.clear();
    d.updatePara("{}");
    EXPECT_TRUE(log.has(2, "转移矩阵为空！"));
    EXPECT_TRUE(log.has(0, "工具坐标系为空"));
  });
}

TEST(DwoUnits, EdgesRowsAndFold) {
  runIsolated(Engine::None, [] {
    DwoBoxSegment d;
    float f, b, l, r;
    // -44 degrees lies horizontally, -45 does not; 170 folds to -10.
    EXPECT_TRUE(d.edgeY(boxAt(0, 0, -44, 480, 300, 0), f, b, l, r));
    EXPECT_FALSE(d.edgeY(boxAt(0, 0, -45, 480, 300, 0), f, b, l, r));
    EXPECT_TRUE(d.edgeY(boxAt(100, 50, 170, 480, 300, 0), f, b, l, r));
    // Horizontal: x offset from the length, y offset from the width.
    EXPECT_TRUE(d.edgeY(boxAt(100, 50, 0, 480, 300, 0), f, b, l, r));
    EXPECT_FLOAT_EQ(200.f, f);
    EXPECT_FLOAT_EQ(-100.f, b);
    EXPECT_FLOAT_EQ(-140.f, l);
    EXPECT_FLOAT_EQ(340.f, r);
    // Upright: x offset from the width, y offset from the length.
    EXPECT_FALSE(d.edgeY(boxAt(100, 50, 90, 480, 300, 0), f, b, l, r));
    EXPECT_NEAR(290.f, f, 1e-3);
    EXPECT_NEAR(-190.f, b, 1e-3);
    EXPECT_NEAR(-50.f, l, 1e-3);
    EXPECT_NEAR(250.f, r, 1e-3);

    // Spans overlapping by exactly the threshold count as one row.
    d.overlap_threshold_ = 20.f;
    EXPECT_TRUE(d.areBoxesInSameRow(100, 0, 120, 80, 0, 0));
    EXPECT_FALSE(d.areBoxesInSameRow(100, 0, 119.9f, 80.1f, 0, 0));
    EXPECT_TRUE(d.areBoxesInSameRow(200, 0, 200, 0, 10, 0));
    EXPECT_FALSE(d.areBoxesInSameRow(200, 0, 200, 0, 10.5f, 0));
  });
}

// The site detector's masks pass the same 2-D check: both rectangle sides
// strictly between 20 and 220 pixels (a filled w x h block has sides w - 1
// and h - 1); a side of 20 or less is "small" (2), any other rejection 3.
TEST(DwoUnits, MaskSideBounds) {
  runIsolated(Engine::None, [] {
    DwoBoxSegment d;
    d.xyz_work_ = xyzPlane(960, 540, 1500.f, 3.f);
    const struct {
      int w, h, code;
    } cases[] = {{220, 101, 0}, {221, 101, 3}, {101, 221, 3}, {22, 101, 0}, {21, 101, 2}, {101, 22, 0}, {101, 21, 2}};
    for (const auto& c : cases) {
      cv::Mat mask = cv::Mat::zeros(540, 960, CV_8UC1);
      mask(cv::Rect(300, 200, c.w, c.h)).setTo(255);
      std::vector<cv::Point> contour;
      EXPECT_EQ(c.code, d.checkValidContour(mask, contour)) << c.w - 1 << " x " << c.h - 1;
    }
  });
}

TEST(DwoUnits, HalfBoxPairs) {
  runIsolated(Engine::None, [] {
    Dwo d;
    d.xyz_work_ = xyzPlane(960, 540, 1500.f, 3.f);
    d.result_image_ = cv::Mat(540, 960, CV_8UC3, cv::Scalar(90, 90, 90));
    d.left_bar_ = Eigen::Vector3f(-9999, 0, 0);
    struct Case {
      const char* name;
      std::vector<SamBoxRecord> boxes;
      size_t after;
    } cases[] = {
        {"side by side 200 apart", {boxAt(0, 0, 0, 480, 150, 0), boxAt(0, 200, 0, 480, 150, 1)}, 1},
        {"side by side 240 apart", {boxAt(0, 0, 0, 480, 150, 0), boxAt(0, 240, 0, 480, 150, 1)}, 2},
        {"end to end 200 apart", {boxAt(0, 0, 0, 480, 150, 0), boxAt(200, 0, 0, 480, 150, 1)}, 2},
        {"272 wide is no candidate", {boxAt(0, 0, 0, 480, 272, 0), boxAt(0, 200, 0, 480, 150, 1)}, 2},
        {"three side by side across",
         {boxAt(0, -200, 0, 480, 150, 0), boxAt(0, 0, 0, 480, 150, 1), boxAt(0, 200, 0, 480, 150, 2)},
         2},
    };
    for (auto& c : cases) {
      d.picked_boxes_ = c.boxes;
      d.detectHalfBox2();
      EXPECT_EQ(c.after, d.picked_boxes_.size()) << c.name;
    }
    // The merged pair: width the sum, length the mean, tag of the first half.
    d.picked_boxes_ = {boxAt(0, 0, 0, 480, 150, 4), boxAt(0, 200, 0, 470, 150, 5), boxAt(900, 0, 0, 480, 300, 6)};
    d.picked_boxes_[0].contour = {{400, 240}, {560, 240}, {560, 290}, {400, 290}};
    d.picked_boxes_[1].contour = {{400, 306}, {560, 306}, {560, 356}, {400, 356}};
    d.detectHalfBox2();
    ASSERT_EQ(2u, d.picked_boxes_.size());
    EXPECT_EQ(4, d.picked_boxes_[0].tag);
    EXPECT_EQ(6, d.picked_boxes_[1].tag);
    // Measured again from the two halves' points: outer edges 350 apart.
    EXPECT_NEAR(480.f, d.picked_boxes_[0].length, 15.f);
    EXPECT_NEAR(350.f, d.picked_boxes_[0].width, 12.f);
    EXPECT_NEAR(100.f, d.picked_boxes_[0].pose.translation().y(), 6.f);

    // With a correction a merged box goes back to camera coordinates, also
    // when too few upward points remain to measure it again.
    d.rotation_ = Eigen::Vector3f(0, 0, 10);
    for (const bool measured : {true, false}) {
      SamBoxRecord m = boxAt(0, 100, 0, 480, 300, 1);
      const std::vector<cv::Point> a =
          measured ? std::vector<cv::Point>{{400, 240}, {560, 240}, {560, 290}, {400, 290}} : std::vector<cv::Point>{};
      const Eigen::Affine3f before = m.pose;
      d.refineBox(m, a, {});
      const Eigen::Affine3f T = d.getTransform();
      if (!measured) {
        EXPECT_TRUE(m.pose.matrix().isApprox((T.inverse() * before).matrix(), 1e-5f));
      } else {
        EXPECT_NEAR((T * m.pose).translation().z(), 1500.f, 1e-2);
      }
    }
  });
}

// Halves laid across in the chain 1-3-4-2 (200 apart) pair as (1, 3),
// (2, 4), (3, 4). Groups are never joined: {1, 3, 4} and {2, 4}, so box 4
// takes part in two merges and box 1, last from the bottom, stays alone.
TEST(DwoUnits, HalfBoxGroupsShareAnIndex) {
  runIsolated(Engine::None, [] {
    LogCapture log;
    Dwo d;
    d.xyz_work_ = xyzPlane(960, 540, 1500.f, 3.f);
    d.result_image_ = cv::Mat(540, 960, CV_8UC3, cv::Scalar(90, 90, 90));
    d.left_bar_ = Eigen::Vector3f(-9999, 0, 0);
    d.picked_boxes_ = {boxAt(900, 0, 0, 480, 300, 0), boxAt(0, -300, 0, 480, 150, 10), boxAt(0, 300, 0, 480, 150, 20),
                       boxAt(0, -100, 0, 480, 150, 30), boxAt(0, 100, 0, 480, 150, 40)};
    d.detectHalfBox2();
    EXPECT_TRUE(log.has(0, "Init pairs: 3"));
    EXPECT_TRUE(log.has(1, "pair idx_ 1, 3"));
    EXPECT_TRUE(log.has(1, "pair idx_ 2, 4"));
    EXPECT_TRUE(log.has(1, "pair idx_ 3, 4"));
    EXPECT_TRUE(log.has(1, "Total combined: 2"));
    EXPECT_TRUE(log.has(0, "current group size: 3"));
    EXPECT_TRUE(log.has(0, "current group size: 2"));
    EXPECT_TRUE(log.has(1, "横箱，由下到上排序！"));
    EXPECT_TRUE(log.has(0, "合并箱体: 4, 3"));
    EXPECT_TRUE(log.has(1, "Total half-box pairs: 2"));
    // Merged (4, 3) and (2, 4) first, then the boxes used by no merge.
    std::vector<int> tags;
    for (const auto& b : d.picked_boxes_) tags.push_back(b.tag);
    EXPECT_EQ((std::vector<int>{40, 20, 0, 10}), tags);
    ASSERT_EQ(4u, d.picked_boxes_.size());
    EXPECT_FLOAT_EQ(300.f, d.picked_boxes_[0].width);
    EXPECT_FLOAT_EQ(300.f, d.picked_boxes_[1].width);
    EXPECT_FLOAT_EQ(150.f, d.picked_boxes_[3].width);
  });
}

namespace {

using SiteCloud = pcl::PointCloud<pcl::PointXYZRGB>;

// A face seen from the side: two planes at x = cx -+ 3 (the thickness the
// bar search reads the inner side from), y in [y0, y0 + h] with both ends
// sampled exactly, z from 1070 to 1130.
void sideFace(SiteCloud& c, float cx, float y0, float h) {
  const int rows = std::max(2, static_cast<int>(std::ceil(h / 6.f)) + 1);
  for (float x : {cx - 3.f, cx + 3.f})
    for (int j = 0; j < rows; ++j)
      for (float z = 1070.f; z <= 1130.f + 1e-3f; z += 6.f) {
        pcl::PointXYZRGB p;
        p.x = x;
        p.y = j + 1 == rows ? y0 + h : y0 + h * static_cast<float>(j) / static_cast<float>(rows - 1);
        p.z = z;
        c.push_back(p);
      }
}

// A barrier's front face at z = 1070: x in [x0, x0 + len] with both ends
// sampled exactly, y from -480 to -420.
void barrierFace(SiteCloud& c, float x0, float len) {
  const int cols = static_cast<int>(std::ceil(len / 6.f)) + 1;
  for (int i = 0; i < cols; ++i)
    for (float y = -480.f; y <= -420.f + 1e-3f; y += 6.f) {
      pcl::PointXYZRGB p;
      p.x = i + 1 == cols ? x0 + len : x0 + len * static_cast<float>(i) / static_cast<float>(cols - 1);
      p.y = y;
      p.z = 1070.f;
      c.push_back(p);
    }
}

// Lone points 100 mm apart around the bars and the barrier: the outlier
// filter removes them, and their spread keeps it from taking the faces'
// edge points.
void strayPoints(SiteCloud& c) {
  for (float x = -1450.f; x <= 1450.f; x += 100.f)
    for (float y : {-550.f, -250.f, 90.f, 510.f})
      for (float z : {950.f, 1250.f}) {
        pcl::PointXYZRGB p;
        p.x = x;
        p.y = y;
        p.z = z;
        c.push_back(p);
      }
}

}  // namespace

// Bars 1140 apart (centres -685 and 455) and short faces at x = 300, whose
// distance to the left bar, 985, lies nearer the pair distance the bar
// search wants (1025) and whose points lie in neither bar's inner strip:
// kept, such a face would pass for the right bar. Faces shorter than 50 mm
// in y are no bars, also two of them side by side; a barrier must be longer
// than 300 mm.
TEST(DwoUnits, ShortBarClustersAndBarrierLength) {
  runIsolated(Engine::None, [] {
    struct Piece {
      float y0, h;
    };
    const struct Case {
      const char* name;
      std::vector<Piece> pieces;
      float barrier;    // length
      float right_bar;  // found inner side of the right bar
      int code;         // of the barrier search
    } cases[] = {
        {"no face", {}, 400, 452, 0},
        {"49.9 mm", {{200, 49.9f}}, 400, 452, 0},
        {"50 mm", {{200, 50}}, 400, 297, 0},
        {"two of 30 mm 20 apart", {{200, 30}, {250, 30}}, 400, 452, 0},
        {"barrier of 300 mm", {}, 300, 452, -14},
        {"barrier of 301 mm", {}, 301, 452, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Dwo d;
      d.updatePara(kParams);
      auto cloud = std::make_shared<SiteCloud>();
      sideFace(*cloud, -685, 60, 480);
      sideFace(*cloud, 455, 60, 480);
      for (const auto& p : c.pieces) sideFace(*cloud, 300, p.y0, p.h);
      // Centred between the bars' inner sides.
      barrierFace(*cloud, (-682.f + c.right_bar) / 2 - c.barrier / 2, c.barrier);
      strayPoints(*cloud);
      d.scene_cloud_ = cloud;
      std::shared_ptr<SiteCloud> bars, barrier;
      d.result_code_ = 0;
      ASSERT_TRUE(d.findBars(bars)) << d.result_code_;
      EXPECT_NEAR(-682.f, d.left_bar_x_, 1e-3f);
      EXPECT_NEAR(c.right_bar, d.right_bar_x_, 1e-3f);
      EXPECT_EQ(c.code == 0, d.findBarrier(barrier));
      EXPECT_EQ(c.code, d.result_code_);
    }
  });
}

TEST(DwoUnits, GroupsAndChoiceTable) {
  runIsolated(Engine::None, [] {
    Dwo d;
    d.color_image_ = cv::Mat(540, 960, CV_8UC3, cv::Scalar(90, 90, 90));
    d.left_bar_x_ = -521.f;
    d.right_bar_x_ = 458.f;
    struct Case {
      const char* name;
      std::vector<SamBoxRecord> boxes;
      int chosen;  // tag, -1: none (-5)
      int group;   // of the chosen box: 0 middle, 1 left, 2 right
    } cases[] = {
        {"middle before right when its front is 30 further",
         {boxAt(-31, 50, 90, 480, 300, 0), boxAt(303, 0, 90, 480, 300, 1)},
         0,
         0},
        {"right when the middle's front is not 30 beyond its back",
         {boxAt(-31, 0, 90, 480, 300, 0), boxAt(303, 450, 90, 480, 300, 1)},
         1,
         2},
        {"middle when its front is just more than 30 beyond the right's back",
         {boxAt(-31, 0, 90, 480, 300, 0), boxAt(303, 449, 90, 480, 300, 1)},
         0,
         0},
        {"left of the left bar joins the left group", {boxAt(-600, 0, 90, 480, 300, 7)}, 7, 1},
        {"two left boxes in one row: the inner one moves to the middle",
         {boxAt(-366, 0, 90, 480, 300, 0), boxAt(-250, 223, 90, 480, 300, 1)},
         1,
         0},
        {"two boxes left of the left bar in one row: the inner one moves to the middle",
         {boxAt(-800, 0, 90, 480, 300, 0), boxAt(-600, 0, 90, 480, 300, 1)},
         1,
         0},
        {"only left and right, one row, both upright, equal reach: right",
         {boxAt(-366, 0, 90, 480, 300, 0), boxAt(303, 0, 90, 480, 300, 1)},
         1,
         2},
        {"only left and right, one row, both horizontal, equal fronts: left",
         {boxAt(-281, 0, 0, 480, 300, 0), boxAt(218, 0, 0, 480, 300, 1)},
         0,
         1},
        {"left upright, right horizontal: right", {boxAt(-366, 0, 90, 480, 300, 0), boxAt(218, 0, 0, 480, 300, 1)}, 1, 2},
        {"not one row: the right one when its front is 30 beyond the left's back",
         {boxAt(-366, -400, 90, 480, 300, 0), boxAt(303, 200, 90, 480, 300, 1)},
         1,
         2},
        {"nothing", {}, -1, 0},
    };
    for (auto& c : cases) {
      d.picked_boxes_ = c.boxes;
      d.result_code_ = 0;
      const bool ok = d.choosePick();
      if (c.chosen < 0) {
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(-5, d.result_code_) << c.name;
        EXPECT_EQ(-5, d.last_code_) << c.name;
        continue;
      }
      ASSERT_TRUE(ok) << c.name;
      EXPECT_EQ(c.chosen, d.pick_box_.tag) << c.name;
      EXPECT_EQ(c.group, d.pick_box_.group) << c.name;
    }
    // Within the bar distance of both bars: the left group.
    d.left_bar_x_ = -100.f;
    d.right_bar_x_ = 100.f;
    d.picked_boxes_ = {boxAt(0, 0, 90, 480, 150, 3)};
    ASSERT_TRUE(d.choosePick());
    EXPECT_EQ(1, d.pick_box_.group);
  });
}

// The group lists as the choice logs them: the tags of each group in order,
// read back through their translations.
struct GroupOrder {
  std::vector<int> middle, left, right;
};

GroupOrder loggedGroups(const std::vector<std::string>& lines, const std::vector<SamBoxRecord>& boxes) {
  GroupOrder g;
  const struct {
    const char* head;
    std::vector<int>* out;
  } lists[] = {{"=================midle [", &g.middle}, {"==============left [", &g.left}, {"==========right [", &g.right}};
  for (const auto& l : lists)
    for (size_t i = 0; i < boxes.size() + 1; ++i)
      for (const auto& b : boxes) {
        std::ostringstream line;
        line << "1|" << l.head << i << "]" << b.pose.translation().transpose();
        if (std::find(lines.begin(), lines.end(), line.str()) != lines.end()) l.out->push_back(b.tag);
      }
  return g;
}

TEST(DwoUnits, RowMovesAndOrderInsideGroups) {
  runIsolated(Engine::None, [] {
    Dwo d;
    d.color_image_ = cv::Mat(540, 960, CV_8UC3, cv::Scalar(90, 90, 90));
    d.left_bar_x_ = -521.f;
    d.right_bar_x_ = 458.f;
    ASSERT_FLOAT_EQ(320.f, d.ref_size_.y());
    // Upright boxes reach 150 mm to each side: x -600 and -366 are left of the
    // left bar or within 90 mm of it, 303 and 600 likewise on the right;
    // -200 to 150 are in the middle.
    struct Case {
      const char* name;
      std::vector<SamBoxRecord> boxes;
      GroupOrder order;
    } cases[] = {
        {"left pair 223 apart: one row, the larger x moves",
         {boxAt(-600, 0, 90, 480, 300, 0), boxAt(-366, 223, 90, 480, 300, 1)},
         {{1}, {0}, {}}},
        // 224 is the tolerance itself: not less (no move), not more (one row
        // for the order, nearest the middle first).
        {"left pair 224 apart: both stay, the larger x first",
         {boxAt(-600, 0, 90, 480, 300, 0), boxAt(-366, 224, 90, 480, 300, 1)},
         {{}, {1, 0}, {}}},
        {"left pair 300 apart: the front row first",
         {boxAt(-366, 0, 90, 480, 300, 0), boxAt(-600, 300, 90, 480, 300, 1)},
         {{}, {1, 0}, {}}},
        {"left pair at equal x: the second one moves",
         {boxAt(-600, 0, 90, 480, 300, 0), boxAt(-600, 100, 90, 480, 300, 1)},
         {{1}, {0}, {}}},
        {"right pair 223 apart: one row, the smaller x moves",
         {boxAt(600, 0, 90, 480, 300, 0), boxAt(303, 223, 90, 480, 300, 1)},
         {{1}, {}, {0}}},
        {"right pair 224 apart: both stay, the smaller x first",
         {boxAt(303, 0, 90, 480, 300, 0), boxAt(600, 224, 90, 480, 300, 1)},
         {{}, {}, {0, 1}}},
        {"right pair 300 apart: the front row first",
         {boxAt(303, 0, 90, 480, 300, 0), boxAt(600, 300, 90, 480, 300, 1)},
         {{}, {}, {1, 0}}},
        {"three right boxes in one row: the box named twice moves once",
         {boxAt(303, 0, 90, 480, 300, 0), boxAt(600, 10, 90, 480, 300, 1), boxAt(700, 20, 90, 480, 300, 2)},
         {{0, 1}, {}, {2}}},
        {"middle: front row first, then nearest the bay centre",
         {boxAt(150, 50, 90, 480, 300, 0), boxAt(-200, 100, 90, 480, 300, 1), boxAt(0, 0, 90, 480, 300, 2),
          boxAt(50, 400, 90, 480, 300, 3)},
         {{3, 2, 1, 0}, {}, {}}},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      d.picked_boxes_ = c.boxes;
      d.result_code_ = 0;
      ASSERT_TRUE(d.choosePick());
      const GroupOrder got = loggedGroups(log.lines(), c.boxes);
      EXPECT_EQ(c.order.middle, got.middle);
      EXPECT_EQ(c.order.left, got.left);
      EXPECT_EQ(c.order.right, got.right);
      EXPECT_TRUE(log.has(1, cv::format("DWO >> 结束 | 三种类型数量- %d | %d | %d", int(c.order.middle.size()),
                                         int(c.order.left.size()), int(c.order.right.size()))));
    }
  });
}

TEST(DwoUnits, PickChecksClearancesAndRobotPose) {
  runIsolated(Engine::None, [] {
    Dwo d;
    d.left_bar_x_ = -521.f;
    d.right_bar_x_ = 458.f;
    d.left_bar_ = Eigen::Vector3f(-521.f, 0.f, 1000.f);
    d.result_image_ = cv::Mat(540, 960, CV_8UC3, cv::Scalar(90, 90, 90));
    d.safe_distance_ = 550.f;
    // Box top at z 1000, x axis along x: after the swap 480 long, 320 wide.
    // Neighbour points: 0 (0, -435), 1 (-515, 0), 2 (0, 435), 3 (515, 0).
    auto scene = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    auto slab = [&](float cx, float cy, float z0, float z1) {
      for (int i = 0; i < 66; ++i)
        for (int j = 0; j < 66; ++j) {
          pcl::PointXYZRGB p;
          p.x = cx - 162 + 5 * i;
          p.y = cy - 162 + 5 * j;
          p.z = z0 + (z1 - z0) * i / 65.f;
          scene->push_back(p);
        }
    };
    slab(0, -435, 980, 1020);   // around the top: 0
    slab(-515, 0, 1100, 1200);  // lower: +100
    slab(0, 435, 900, 950);     // higher: -50
    // point 3: nothing there, 9999
    d.scene_cloud_ = scene;
    auto pick = [] {
      SamBoxRecord b = boxAt(0, 0, 0, 320, 480, 0);
      b.pose.translation() = Eigen::Vector3f(0, 0, 1000);
      b.center = cv::Point2f(480, 200);
      b.rect = cv::RotatedRect(b.center, cv::Size2f(100, 60), 0);
      return b;
    };
    d.pick_box_ = pick();
    d.result_code_ = 0;
    d.finishPick();
    ASSERT_EQ(0, d.result_code_);
    EXPECT_FLOAT_EQ(480.f, d.pick_box_.length);
    EXPECT_FLOAT_EQ(320.f, d.pick_box_.width);
    EXPECT_NEAR(0.f, d.pick_box_.spare[0], 1e-3);
    EXPECT_NEAR(100.f, d.pick_box_.spare[1], 3.0);
    EXPECT_NEAR(-50.f, d.pick_box_.spare[2], 3.0);
    EXPECT_FLOAT_EQ(9999.f, d.pick_box_.spare[3]);
    // No tool: rz 0; bars through the hand-eye transform only.
    ASSERT_EQ(3u, d.extra_settings_.size());
    EXPECT_FLOAT_EQ(0.f, d.extra_settings_[2]);
    EXPECT_EQ(0, d.last_code_);

    // With transform and tool, against an Eigen composition with the 180 degree fold.
    for (float yaw : {0.f, 120.f, -150.f}) {
      SCOPED_TRACE(yaw);
      d.transf_matrix_ = rigid(5, -3, 20, {100, 200, 300});
      d.tool_matrix_ = rigid(0, 0, 30, {0, 0, 150});
      d.pick_box_ = pick();
      d.pick_box_.pose.linear() =
          Eigen::AngleAxisf(yaw * float(M_PI) / 180.f, Eigen::Vector3f::UnitZ()).toRotationMatrix();
      const Eigen::Matrix4f cam = d.pick_box_.pose.matrix();
      d.result_code_ = 0;
      d.finishPick();
      ASSERT_EQ(0, d.result_code_);
      Eigen::Matrix4f P = d.transf_matrix_ * cam;
      Eigen::Matrix4f Q = P * d.tool_matrix_;
      float rz = std::atan2(Q(1, 0), Q(0, 0)) * 180.f / float(M_PI);
      if (!(rz > -90.f && rz < 90.f)) {
        P.block<3, 3>(0, 0) *= Eigen::AngleAxisf(float(M_PI), Eigen::Vector3f::UnitZ()).toRotationMatrix();
        Q = P * d.tool_matrix_;
        rz = std::atan2(Q(1, 0), Q(0, 0)) * 180.f / float(M_PI);
      }
      EXPECT_TRUE(d.pick_box_.pose.matrix().isApprox(Q, 1e-4f)) << d.pick_box_.pose.matrix() << "\n" << Q;
      EXPECT_NEAR(rz, d.extra_settings_[2], 1e-3);
      EXPECT_GT(d.extra_settings_[2], -90.f);
      EXPECT_LT(d.extra_settings_[2], 90.f);
      Eigen::Matrix4f B1 = Eigen::Matrix4f::Identity();
      B1(0, 3) = -521.f;
      EXPECT_NEAR((d.transf_matrix_ * B1 * d.tool_matrix_)(1, 3), d.extra_settings_[0], 1e-2);
    }

    // A correction: the bars go through the inverse correction, the box does not.
    d.rotation_ = Eigen::Vector3f(0, 0, 10);
    d.pick_box_ = pick();
    d.tool_matrix_.setIdentity();
    d.finishPick();
    const Eigen::Matrix4f Tc = rigid(0, 0, 10, {0, 0, 0});
    Eigen::Matrix4f B2 = Eigen::Matrix4f::Identity();
    B2(0, 3) = 458.f;
    EXPECT_NEAR((d.transf_matrix_ * Tc.inverse() * B2)(1, 3), d.extra_settings_[1], 1e-2);
    EXPECT_TRUE(d.pick_box_.pose.matrix().isApprox(d.transf_matrix_ * pick().pose.matrix(), 1e-4f));
    d.rotation_.setZero();

    // Size test: a narrow upright box far from the bars fails; near the left bar it passes.
    d.transf_matrix_.setIdentity();
    struct SizeCase {
      float x, len, wid;
      int code;
    } sizes[] = {{0, 480, 320, 0}, {0, 480, 200, -6}, {-321, 480, 200, 0}, {0, 398.4f, 265.6f, 0}, {0, 397, 320, -6}};
    for (const auto& c : sizes) {
      d.pick_box_ = boxAt(c.x, 0, 90, c.len, c.wid, 0);
      d.pick_box_.pose.translation() = Eigen::Vector3f(c.x, 0, 1000);
      d.pick_box_.center = cv::Point2f(480, 200);
      d.pick_box_.rect = cv::RotatedRect(d.pick_box_.center, cv::Size2f(60, 100), 0);
      d.result_code_ = 0;
      d.finishPick();
      EXPECT_EQ(c.code, d.result_code_) << c.x << " " << c.len << " x " << c.wid;
      if (c.code) {
        EXPECT_EQ(c.code, d.last_code_);
      }
    }

    // Blocking: something less than 55 mm behind the box top right in front of it.
    d.xyz_work_ = xyzPlane(960, 540, 1040.f, 3.f);
    d.pick_box_ = pick();
    d.result_code_ = 0;
    d.finishPick();
    EXPECT_EQ(-11, d.result_code_);
    EXPECT_EQ(-11, d.last_code_);
    d.xyz_work_ = xyzPlane(960, 540, 1060.f, 3.f);
    d.pick_box_ = pick();
    d.result_code_ = 0;
    d.finishPick();
    EXPECT_EQ(0, d.result_code_);
  });
}

TEST(DwoOracle, BayBarsBarrierAndPick) {
  runIsolated(Engine::Oracle, [] {
    // Bars 30 mm further out than the positions the detector starts from:
    // inner sides at -551 and 488.
    const Scene s = bay(true, true, 600, 518, -581);
    const auto f = renderFor(s);
    LogCapture log;
    DwoBoxSegment d;
    ASSERT_TRUE(d.sam_.initialized_);
    ASSERT_FLOAT_EQ(-521.f, d.left_bar_x_);
    ASSERT_FLOAT_EQ(458.f, d.right_bar_x_);
    d.updatePara(kParams);
    feed(d, f);
    d.run();
    if (d.getResult() != 0)
      for (const auto& l : log.lines()) std::cerr << l << "\n";
    ASSERT_EQ(0, d.getResult());
    EXPECT_NEAR(-551.f, d.left_bar_x_, 5.f);
    EXPECT_NEAR(488.f, d.right_bar_x_, 5.f);
    EXPECT_NEAR(-31.f, d.top_barrier_.x(), 25.f);
    EXPECT_LT(d.top_barrier_.y(), -450.f);
    EXPECT_NEAR(1100.f, d.top_barrier_.z(), 10.f);
    EXPECT_FLOAT_EQ(d.left_bar_x_ - 150.f, d.aoi_min_.x);
    EXPECT_FLOAT_EQ(d.right_bar_x_ + 150.f, d.aoi_max_.x);
    EXPECT_FLOAT_EQ(900.f, d.aoi_min_.z) << "the configured lower z is back";
    EXPECT_EQ(3u, d.picked_boxes_.size());
    // The middle box is chosen; the identity hand-eye leaves it in camera coordinates.
    EXPECT_EQ(0, d.pick_box_.group);
    EXPECT_LT((d.pick_box_.pose.translation() - Eigen::Vector3f(-31, 0, 1500)).norm(), 8.f);
    ASSERT_EQ(3u, d.extra_settings_.size());
    EXPECT_EQ(0, d.last_code_);
    EXPECT_FALSE(d.random_seed_);
  });
}

TEST(DwoOracle, BlockedPickTurnsRandomSeedsOnAndFailuresKeepTheVolume) {
  runIsolated(Engine::Oracle, [] {
    using scene_synth::Kind;
    Scene s = bay();
    s.objects.push_back(sceneObject(Kind::Cuboid, -31, 300, 1480, 0, 100, 100, 100, 0));
    const auto f = renderFor(s);
    DwoBoxSegment d;
    d.updatePara(kParams);
    feed(d, f);
    d.run();
    EXPECT_EQ(-11, d.getResult());
    EXPECT_EQ(-11, d.last_code_);
    // The next cycle starts with random seeds.
    feed(d, f);
    d.run();
    EXPECT_TRUE(d.random_seed_);

    struct Case {
      const char* name;
      Scene scene;
      int code;
    } cases[] = {
        {"one bar missing", bay(false), -11},
        {"bars too close for a pair", bay(true, true, 600, 180), -12},
        {"no barrier", bay(true, false), -13},
        {"short barrier", bay(true, true, 250), -14},
    };
    for (auto& c : cases) {
      const auto g = scene_synth::render(c.scene);
      feed(d, g);
      d.run();
      EXPECT_EQ(c.code, d.getResult()) << c.name;
      EXPECT_FLOAT_EQ(900.f, d.aoi_min_.z) << c.name;
      EXPECT_EQ(-11, d.last_code_) << c.name << ": failures before the box search keep the last code";
    }
  });
}

TEST(DwoOracle, NoBarSearchBoxBeforeUpdatePara) {
  runIsolated(Engine::Oracle, [] {
    const auto f = renderFor(bay());
    DwoBoxSegment d;
    feed(d, f);
    d.run();
    EXPECT_EQ(-3, d.getResult());
    EXPECT_EQ(-100, d.last_code_);
  });
}
