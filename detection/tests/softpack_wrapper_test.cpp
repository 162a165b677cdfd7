// 3-D soft-pack detector: parameters, coarse segmentation on synthetic piles,
// bags in 3-D, pick order, rendering, the safety check and whole frames.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "det_test_util.h"
#include "scene_synth/sack_pile.h"
#include "scene_synth/zup_cloud.h"
#include "scene_test_util.h"
#include "softpack_common.h"
#include "softpack_segment.h"
#include "sorbanet/softpack_wrapper.h"
#include "torvan_util/xlog.h"

namespace {
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using scene_synth::Kind;
using scene_synth::Object;
using scene_synth::Scene;

using dettest::LogCapture;

Object plate(double x, double y, double top, double len, double wid, double yaw, double tilt, int label) {
  Object o;
  o.kind = Kind::Cuboid;
  o.x = x;
  o.y = y;
  o.top_z = top;
  o.length = len;
  o.width = wid;
  o.height = 120;
  o.yaw_deg = yaw;
  o.tilt_deg = tilt;
  o.label = label;
  return o;
}

std::vector<Object> layer(int variant, double gap, double top, int first_label) {
  return scene_synth::sackLayer(variant, gap, top, first_label);
}

Scene sceneOf(std::vector<Object> objects) {
  Scene s;
  s.floor_z = 0;
  s.objects = std::move(objects);
  return s;
}

// The frame's pipeline cloud with z up, as the detector hands it over.
std::shared_ptr<Cloud> zUpCloud(const scene_synth::Frame& f) {
  auto c = std::make_shared<Cloud>();
  scene_synth::toZUpCloud(f.xyz, *c);
  return c;
}

// Ground-truth label of a camera-frame point: the label image at its pixel.
int labelAt(const scene_synth::Frame& f, const Scene& s, float x, float y, float z) {
  const cv::Point2d px = scene_synth::projectPoint(s.camera, x, y, z);
  const int u = static_cast<int>(std::lround(px.x)), v = static_cast<int>(std::lround(px.y));
  if (u < 0 || v < 0 || u >= f.labels.cols || v >= f.labels.rows) return 0;
  return f.labels.at<ushort>(v, u);
}

struct Scored {
  int label;     // majority label
  double share;  // its share of the cluster's points
};

std::vector<Scored> score(const scene_synth::Frame& f, const Scene& s, const Cloud& cloud,
                          const std::vector<pcl::PointIndices>& clusters, bool z_up) {
  std::vector<Scored> out;
  for (const auto& c : clusters) {
    std::map<int, int> count;
    for (int i : c.indices) {
      const auto& p = cloud.points.at(static_cast<size_t>(i));
      ++count[labelAt(f, s, p.x, p.y, z_up ? -p.z : p.z)];
    }
    Scored best{0, 0.0};
    for (const auto& kv : count)
      if (kv.second > best.share * static_cast<double>(c.indices.size())) {
        best.label = kv.first;
        best.share = static_cast<double>(kv.second) / static_cast<double>(c.indices.size());
      }
    out.push_back(best);
  }
  return out;
}

std::string writeParams(const std::string& name, const std::string& text) {
  std::ofstream(name) << text;
  return name;
}

// Detector parameters plus a segmenter file that leaves out the refinement
// stages (no smoothness schedule, no expansion): the region clusters go on
// as they are grown.
std::string withoutRefinement(const std::string& params) {
  writeParams("unrefined.json", R"({"kn_normal_2": 20, "numberOfNeighbours": 25, "radius": -1,
    "smoothnessThreshold": 8, "curvatureThreshold": 0.2, "rgbThreshold": 255, "distanceThreshold_XY": 30,
    "method_1": 1, "smoothList": [], "steps": [], "method_2": 2, "deep_scale": 0.05, "width_scale": 0,
    "height_scale": 0, "angleThreshold_2": 75, "aspect_T": 0.85})");
  nlohmann::json j = nlohmann::json::parse(params);
  j["detect_path"] = "unrefined.json";
  return j.dump();
}
}  // namespace

TEST(SoftPackWrapper, ConstructionAndParameters) {
  SoftPackWrapper d;
  EXPECT_EQ("SP_Wrapper", d.name_);
  EXPECT_EQ("v1.3.0@May  7 2026", d.version_);
  EXPECT_EQ(20.f, d.resolution_);
  EXPECT_EQ(3.0f, d.scale_factor_);
  ASSERT_TRUE(d.segmenter_ && d.detection_cloud_);
  {
    LogCapture log;
    d.segmenter_->minSize = 7;
    d.updatePara("{}");
    EXPECT_TRUE(log.has(2, "转移矩阵为空！"));
    EXPECT_TRUE(log.has(0, "工具坐标系为空"));
    EXPECT_TRUE(log.has(2, "未启用大尺寸拆分"));
    EXPECT_TRUE(log.starts(
        0, "## SoftPackDetector parameter-updated, detect_path=()\n client=, multi_outputs=1\n sort_methd=0"));
    EXPECT_EQ(400, d.segmenter_->minSize);  // reset to the defaults
    EXPECT_EQ(0.84f, d.fill_limit_);
  }
  {
    LogCapture log;
    d.updatePara(R"({"transf": {"R": [0, 0, 90], "t": [100, 0, 0]}, "level_height": 80, "level_dist": 50,
                     "safe_distance": 65.9, "length_limit": [400, 800, 900], "width_limit": [300, 500],
                     "enable_split": true, "multi_outputs": false})");
    EXPECT_TRUE((d.transf_matrix_.linear() * Eigen::Vector3f::UnitX()).isApprox(Eigen::Vector3f::UnitY(), 1e-5f));
    EXPECT_TRUE(d.transf_matrix_.translation().isApprox(Eigen::Vector3f(100, 0, 0)));
    EXPECT_EQ(80.f, d.level_height_);
    EXPECT_EQ(65, d.safe_distance_);
    EXPECT_EQ(480.f, d.length_limit_[0]);
    EXPECT_EQ(300.f, d.width_limit_[0]);
    EXPECT_EQ(500.f, d.width_limit_[1]);
    EXPECT_FALSE(d.multi_outputs_);
    EXPECT_TRUE(log.has(0, "包含转移矩阵！"));
    EXPECT_TRUE(log.has(2, "启用大尺寸拆分"));
  }
  {
    LogCapture log;
    d.updatePara(R"({"level_dist": 50, "safe_distance": true})");
    EXPECT_EQ(50.f, d.level_height_);
    EXPECT_EQ(1, d.safe_distance_);
    EXPECT_FALSE(log.has(3, "Parse updatePara Error!"));
    // "t" missing: the rotation is kept, the keys after "tool" are not read.
    d.updatePara(R"({"tool": {"R": [0, 0, 45]}, "only_rz": true, "level_dist": 70})");
    EXPECT_EQ(50.f, d.level_height_);
    EXPECT_TRUE(log.has(3, "Parse updatePara Error!"));
    EXPECT_FALSE(d.only_rz_);  // after the failing key
    EXPECT_NEAR(45.f, std::atan2(d.tool_matrix_(1, 0), d.tool_matrix_(0, 0)) * 57.29578f, 1e-3f);
    EXPECT_TRUE(d.tool_matrix_.translation().isZero());
  }
  {
    LogCapture log;
    d.updatePara(R"({"safe_distance": "65", "detect_occlusion": false})");
    EXPECT_TRUE(log.has(3, "Parse updatePara Error!"));
    EXPECT_TRUE(d.detect_occlusion_);
  }
  // The segmenter file: stored only with the ".json" ending, reloaded by
  // every later update, its errors logged.
  writeParams("seg.json", R"({"minSize": 300, "maxSize": 900})");
  writeParams("seg.JSON", R"({"minSize": 200, "maxSize": 900})");
  d.updatePara(R"({"detect_path": "seg.JSON"})");
  EXPECT_EQ("", d.detect_path_);
  EXPECT_EQ(400, d.segmenter_->minSize);
  d.updatePara(R"({"detect_path": "seg.json"})");
  EXPECT_EQ(300, d.segmenter_->minSize);
  d.segmenter_->minSize = 5;
  d.updatePara("{}");
  EXPECT_EQ(300, d.segmenter_->minSize);
  {
    LogCapture log;
    writeParams("seg.json", R"({"minSize": 1 ])");
    d.updatePara("{}");
    EXPECT_TRUE(log.starts(3, "Parsing para error: seg.json\n"));
    writeParams("seg.json", R"({"minSize": 1, "maxSize": "a"})");
    d.updatePara("{}");
    EXPECT_TRUE(log.starts(3, "Parsing para error: seg.json\n"));
    std::remove("seg.json");
    d.updatePara("{}");
    EXPECT_TRUE(log.has(2, "set3DConfigFile config file NOT existed! seg.json"));
    EXPECT_EQ(300, d.segmenter_->minSize);
  }
  EXPECT_TRUE(torVan::is_end_with("a.json", ".json"));
  EXPECT_FALSE(torVan::is_end_with("json", ".json"));
  EXPECT_FALSE(torVan::is_end_with("a.JSON", ".json"));
  EXPECT_TRUE(torVan::is_end_with("x", ""));
}

TEST(CoarseSegment, FailureCodes) {
  struct Case {
    const char* what;
    std::function<void(SoftPackSegment&, Cloud&)> setup;
    int code;
    const char* line;
  } cases[] = {
      {"empty", [](SoftPackSegment&, Cloud& c) { c.clear(); }, -1, "(sps) 输入点云为空"},
      {"sample distance 0", [](SoftPackSegment& s, Cloud&) { s.sampleDistance = 0.f; }, -3,
       "欧式滤波后，点云过少，只有=0"},
      {"angle above 90", [](SoftPackSegment& s, Cloud&) { s.angleThreshold = 95.f; }, -4, "二次法线滤波后点云过少"},
      {"no region",
       [](SoftPackSegment& s, Cloud&) {
         s.minSize = 350;
         s.curvatureThreshold = -1.f;
         s.smoothnessThreshold = 0.01f;
         s.distanceThreshold_XY = 0.f;
       },
       -5, "开始RegionGrow 居然为空！"},
  };
  const Scene scene = sceneOf({plate(0, 0, 1800, 600, 400, 0, 0, 1)});
  const auto frame = scene_synth::render(scene);
  for (const auto& k : cases) {
    SoftPackSegment s;
    auto cloud = zUpCloud(frame);
    k.setup(s, *cloud);
    Cloud out;
    std::vector<pcl::PointIndices> clusters(2);
    Pile pile;
    pile.state = 1;
    LogCapture log;
    EXPECT_EQ(k.code, s.coarseSegment(cloud, out, clusters, pile)) << k.what;
    EXPECT_TRUE(log.has(3, k.line)) << k.what;
    EXPECT_TRUE(clusters.empty()) << k.what;
    EXPECT_EQ(-1, pile.state);
    EXPECT_EQ(k.code >= -3, out.empty()) << k.what;
  }
}

namespace {
struct PileCase {
  const char* what;
  std::vector<Object> objects;
  std::vector<int> top_labels;
  double yaw;  // of the whole pile
  bool folds = false;
};

std::vector<Object> turned(std::vector<Object> v, double yaw) {
  const double c = std::cos(yaw * M_PI / 180), s = std::sin(yaw * M_PI / 180);
  for (auto& o : v) {
    const double x = o.x, y = o.y;
    o.x = c * x - s * y;
    o.y = s * x + c * y;
    o.yaw_deg += yaw;
  }
  return v;
}
}  // namespace

// On every pile each cluster keeps at least 90 % of its points in one true
// bag and every top bag gets exactly one cluster.
TEST(CoarseSegment, OneClusterPerTopBag) {
  std::vector<Object> two = layer(0, 20, 1950, 1);
  for (const auto& o : layer(1, 20, 1800, 11)) two.push_back(o);
  const PileCase cases[] = {
      {"layout 0", layer(0, 20, 1800, 1), {1, 2, 3, 4, 5}, 0},
      {"layout 1", layer(1, 20, 1800, 1), {1, 2, 3, 4, 5}, 0},
      {"touching", layer(0, 0, 1800, 1), {1, 2, 3, 4, 5}, 0},
      {"turned 12 degrees", turned(layer(1, 20, 1800, 1), 12), {1, 2, 3, 4, 5}, 12},
      {"two layers", two, {11, 12, 13, 14, 15}, 0},
      // Flattened to one point per x-y cell, mapped back to the nearest points.
      {"layout 0 flattened", layer(0, 20, 1800, 1), {1, 2, 3, 4, 5}, 0, true},
  };
  for (const auto& k : cases) {
    const Scene scene = sceneOf(k.objects);
    const auto frame = scene_synth::render(scene);
    SoftPackSegment s;
    s.smoothFolds = k.folds;
    Cloud out;
    std::vector<pcl::PointIndices> clusters;
    Pile pile;
    ASSERT_EQ(0, s.coarseSegment(zUpCloud(frame), out, clusters, pile)) << k.what;
    for (const auto& c : clusters)
      for (int i : c.indices) ASSERT_LT(static_cast<size_t>(i), out.size()) << k.what;
    ASSERT_EQ(out.size(), s.segCloud->size());
    const auto scores = score(frame, scene, out, clusters, true);
    std::map<int, int> per_label;
    for (size_t i = 0; i < scores.size(); ++i) {
      EXPECT_GE(scores[i].share, 0.9) << k.what << " cluster " << i << " label " << scores[i].label;
      ++per_label[scores[i].label];
    }
    for (int l : k.top_labels) EXPECT_EQ(1, per_label[l]) << k.what << " label " << l;
    // The pile: box around the layer, angle of the whole pile.
    if (k.yaw == 0 && k.top_labels[0] == 1 && !k.folds) {
      const double w = k.what == std::string("touching") ? 1520 : 1540,
                   h = k.what == std::string("touching") ? 1220 : 1240;
      EXPECT_NEAR(0.0, pile.centerX, 30) << k.what;
      EXPECT_NEAR(0.0, pile.centerY, 30) << k.what;
      EXPECT_NEAR(w, pile.sizeX, 80) << k.what;
      EXPECT_NEAR(h, pile.sizeY, 80) << k.what;
      EXPECT_LT(pile.sizeX, w + 1);
      EXPECT_NEAR(0.0, pile.angle, 2) << k.what;
    }
    if (k.yaw != 0) {
      EXPECT_NEAR(k.yaw, std::abs(pile.angle), 2.5) << k.what;
    }
    EXPECT_EQ(-1, pile.state) << k.what;  // the prior is off
  }
}

// With the pile prior the first layer's arrangement is judged, and the
// pile-aware update (row cuts, fusion, trimming) keeps one pure cluster per
// bag, also for touching bags.
TEST(CoarseSegment, PileStateWithPrior) {
  for (double gap : {20.0, 0.0})
    for (int variant : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "gap " << gap << " variant " << variant);
      const Scene scene = sceneOf(layer(variant, gap, 1800, 1));
      const auto frame = scene_synth::render(scene);
      SoftPackSegment s;
      s.setParameter(R"({"usePilePrior": true})");
      Cloud out;
      std::vector<pcl::PointIndices> clusters;
      Pile pile;
      testing::internal::CaptureStdout();
      ASSERT_EQ(0, s.coarseSegment(zUpCloud(frame), out, clusters, pile));
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_NE(std::string::npos, printed.find("segmentWithPrior")) << printed;
      // z is up in the segmenter: camera y is the mask's row, so variant 0
      // (three standing bags at small y) is arrangement 0.
      EXPECT_EQ(variant, pile.state);
      // Touching bags may be grown as one first-layer region; the update cuts
      // it again.
      if (gap > 0) EXPECT_EQ(5u, s.topLayerIds.size());
      EXPECT_EQ(5u, clusters.size());
      std::map<int, int> per_label;
      for (const auto& sc : score(frame, scene, out, clusters, true)) {
        EXPECT_GE(sc.share, 0.9) << sc.label;
        ++per_label[sc.label];
      }
      for (int l = 1; l <= 5; ++l) EXPECT_EQ(1, per_label[l]) << l;
    }
}

namespace {
// One frame through the detector; the poses it returns.
int runFrame(SoftPackWrapper& d, const Scene& scene, std::vector<Eigen::Affine3f>& poses) {
  const auto frame = scene_synth::render(scene);
  dettest::feed(d, frame);
  d.run();
  return d.getResult(poses);
}

double axisAngleDeg(const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
  const double c = std::abs(static_cast<double>(a.normalized().dot(b.normalized())));
  return std::acos(std::min(1.0, c)) * 180.0 / M_PI;
}
}  // namespace

// Flat tops of known size: measured sizes, the pose, and each rejection.
TEST(Detect3D, BagsFromClusters) {
  struct Case {
    const char* what;
    std::vector<Object> objects;
    const char* params;
    int check_code;  // -1: accepted
    float length, width;
    const char* line;
  } cases[] = {
      {"level 600 x 400", {plate(40, -30, 1800, 600, 400, 20, 0, 1)}, "{}", -1, 600, 400, nullptr},
      // Its upper end stands 150 mm above the centre: no safety check.
      {"tilted 30 degrees, 520 seen",
       {plate(0, 0, 1800, 400, 600, 0, 30, 1)},
       R"({"detect_occlusion": false})",
       -1,
       600,
       400,
       nullptr},
      {"side ratio", {plate(0, 0, 1800, 500, 460, 0, 0, 1)}, "{}", 3, 500, 460, "Skip for side ratio! "},
      {"L shape",
       {plate(0, -140, 1800, 700, 200, 0, 0, 1), plate(-210, 100, 1800, 280, 280, 0, 0, 2)},
       "{}",
       3,
       700,
       480,
       "Skip for fill rate! "},
      {"too long",
       {plate(0, 0, 1800, 800, 400, 0, 0, 1)},
       R"({"min_size_ratio": 0.3})",
       2,
       800,
       400,
       "Skip for size! "},
      {"too long and narrow",
       {plate(0, 0, 1800, 800, 300, 0, 0, 1)},
       R"({"min_size_ratio": 0.3})",
       1,
       800,
       300,
       "Skip for size! "},
      {"too narrow",
       {plate(0, 0, 1800, 600, 340, 0, 0, 1)},
       R"({"width_limit": [360, 480]})",
       1,
       600,
       340,
       "Skip for size! "},
      // The other size-code rows, by the limits around one 600 x 400 top.
      {"too wide",
       {plate(0, 0, 1800, 600, 400, 0, 0, 1)},
       R"({"width_limit": [300, 370]})",
       2,
       600,
       400,
       "Skip for size! "},
      {"too short",
       {plate(0, 0, 1800, 600, 400, 0, 0, 1)},
       R"({"length_limit": [650, 850]})",
       1,
       600,
       400,
       "Skip for size! "},
      {"too short and wide",
       {plate(0, 0, 1800, 600, 400, 0, 0, 1)},
       R"({"length_limit": [650, 850], "width_limit": [300, 370]})",
       2,
       600,
       400,
       "Skip for size! "},
  };
  for (const auto& k : cases) {
    SoftPackWrapper d;
    d.updatePara(withoutRefinement(k.params));
    std::vector<Eigen::Affine3f> poses;
    LogCapture log;
    const int code = runFrame(d, sceneOf(k.objects), poses);
    if (k.check_code < 0) {
      ASSERT_EQ(0, code) << k.what;
      ASSERT_EQ(1u, d.bags_.size()) << k.what;
      const BagPose& b = d.bags_[0];
      // Voxel centroids sit up to half a 20 mm cell inside a flat face's edges.
      EXPECT_NEAR(k.length - 10, b.length, 15) << k.what;
      EXPECT_NEAR(k.width - 10, b.width, 15) << k.what;
      EXPECT_GT(b.fill_rate, 0.9f) << k.what;
      EXPECT_EQ(0, b.check_code);
      const Object& o = k.objects[0];
      const double yaw = o.yaw_deg * M_PI / 180;
      // The long side: x for the level plate, y (tilted) for the other.
      const Eigen::Vector3f along = o.length > o.width ? Eigen::Vector3f(std::cos(yaw), std::sin(yaw), 0)
                                                       : Eigen::Vector3f(0, std::cos(0.5236f), std::sin(0.5236f));
      EXPECT_LT(axisAngleDeg(b.pose.linear().col(0), along), 3.0) << k.what;
      const double tol = o.tilt_deg != 0 ? 15 : 8;
      EXPECT_NEAR(o.x, b.pose.translation().x(), tol) << k.what;
      EXPECT_NEAR(o.y, b.pose.translation().y(), tol) << k.what;
      EXPECT_NEAR(o.top_z, b.pose.translation().z(), tol) << k.what;
      ASSERT_EQ(1u, poses.size());
      EXPECT_TRUE(poses[0].isApprox(b.pose));
    } else {
      EXPECT_EQ(-5, code) << k.what;
      ASSERT_EQ(1u, d.irregular_bags_.size()) << k.what;
      const BagPose& b = d.irregular_bags_[0];
      EXPECT_EQ(k.check_code, b.check_code) << k.what;
      EXPECT_NEAR(k.length - 10, b.length, 15) << k.what;
      EXPECT_NEAR(k.width - 10, b.width, 15) << k.what;
      EXPECT_TRUE(log.starts(2, k.line)) << k.what;
      EXPECT_TRUE(log.has(2, "未检测出软包!"));
    }
  }
}

TEST(Detect3D, CenterAndNoCluster) {
  SoftPackWrapper d;
  auto cloud = std::make_shared<Cloud>();
  auto idx = std::make_shared<pcl::PointIndices>();
  // A column of 21 points at z 10 around the centre, the rest at z 0..100.
  for (int i = 0; i < 21; ++i) {
    idx->indices.push_back(static_cast<int>(cloud->size()));
    cloud->push_back(pcl::PointXYZRGB());
    cloud->back().x = static_cast<float>(i);
    cloud->back().z = 10.f;
  }
  for (float x : {-300.f, 300.f}) {
    idx->indices.push_back(static_cast<int>(cloud->size()));
    pcl::PointXYZRGB p;
    p.x = x;
    p.y = 0.f;
    p.z = x < 0 ? 0.f : 100.f;
    cloud->push_back(p);
  }
  Eigen::Vector3f c;
  d.getCenter(cloud, idx, c);
  EXPECT_NEAR(0.f, c.x(), 1e-4f);
  EXPECT_NEAR(10.f, c.z(), 1e-4f);
  idx->indices.erase(idx->indices.begin());  // 20 points: the middle of the z range
  d.getCenter(cloud, idx, c);
  EXPECT_NEAR(50.f, c.z(), 1e-4f);
  idx->indices.push_back(static_cast<int>(cloud->size()));
  EXPECT_THROW(d.getCenter(cloud, idx, c), std::out_of_range);

  // No cluster: logged, later stages still run, -5.
  LogCapture log;
  std::vector<Eigen::Affine3f> poses;
  EXPECT_EQ(-5, runFrame(d, sceneOf({}), poses));
  EXPECT_TRUE(log.has(3, "软包检测错误码---- -1"));
  EXPECT_TRUE(log.has(2, "未检测出软包!"));
  EXPECT_TRUE(log.has(1, "No below bags!"));
  EXPECT_TRUE(log.has(1, "No result, safe!"));
}

namespace {
BagPose bagAtPose(float x, float y, float z, float yaw_deg = 0.f) {
  BagPose b;
  b.pose.linear() = Eigen::AngleAxisf(yaw_deg * static_cast<float>(M_PI) / 180.f, Eigen::Vector3f::UnitZ()).matrix();
  b.pose.translation() = Eigen::Vector3f(x, y, z);
  b.length = static_cast<int>(x);  // tags the bag
  return b;
}
std::vector<int> tags(const std::vector<BagPose>& v) {
  std::vector<int> t;
  for (const auto& b : v) t.push_back(b.length);
  return t;
}
}  // namespace

TEST(ProcessRobots, LayersOrdersAndTool) {
  using V = std::vector<int>;
  {
    SoftPackWrapper d;
    d.bags_ = {bagAtPose(4, 0, 1102), bagAtPose(1, 0, 1000), bagAtPose(3, 0, 1101), bagAtPose(2, 0, 1050),
               bagAtPose(5, 0, 1300)};
    d.processRobots();
    EXPECT_EQ(0, d.result_code_);
    EXPECT_EQ(5, d.bag_count_);
    EXPECT_EQ(V({1, 2, 3}), tags(d.bags_));
    EXPECT_EQ(V({5, 4}), tags(d.below_bags_));  // deepest first
    ASSERT_EQ(3u, d.result_poses_.size());
    EXPECT_TRUE(d.result_poses_[0].isApprox(d.bags_[0].pose));
  }
  {
    SoftPackWrapper d;
    d.level_height_ = 20.f;
    d.bags_ = {bagAtPose(2, 0, 1500), bagAtPose(1, 0, 1000)};
    const size_t before = d.result_cloud_->size();
    d.processRobots();
    EXPECT_EQ(V({1, 2}), tags(d.bags_));
    EXPECT_TRUE(d.below_bags_.empty());
    EXPECT_EQ(before, d.result_cloud_->size());  // no slab drawn
  }
  struct Order {
    int method;
    V want;
  } orders[] = {{0, {300, 100, 50}}, {1, {50, 100, 300}}, {2, {300, 100, 50}}, {3, {300, 100, 50}},
                {4, {50, 100, 300}}, {6, {100, 300, 50}}, {-1, {100, 300, 50}}};
  for (const auto& o : orders) {
    SoftPackWrapper d;
    d.sort_methd = o.method;
    d.bags_ = {bagAtPose(50, 400, 1002), bagAtPose(300, 0, 1000), bagAtPose(100, 150, 1001)};
    d.processRobots();
    EXPECT_EQ(o.want, tags(d.bags_)) << o.method;
  }
  // Camera to robot, and the tool with its yaw normalisation.
  SoftPackWrapper d;
  d.updatePara(R"({"transf": {"R": [0, 0, 90], "t": [100, 0, 0]}, "tool": {"R": [0, 0, 0], "t": [0, 0, 10]}})");
  d.bags_ = {bagAtPose(1, 0, 1000, 30.f), bagAtPose(2, 0, 1010, 0.f)};
  d.processRobots();
  ASSERT_EQ(2u, d.result_poses_.size());
  Eigen::Affine3f transf = Eigen::Affine3f::Identity(), tool = Eigen::Affine3f::Identity();
  transf.linear() = Eigen::AngleAxisf(static_cast<float>(M_PI / 2), Eigen::Vector3f::UnitZ()).matrix();
  transf.translation() = Eigen::Vector3f(100, 0, 0);
  tool.translation() = Eigen::Vector3f(0, 0, 10);
  // Yaw 120 after the transform: turned half a turn about its own z.
  const Eigen::Affine3f R0 = transf * bagAtPose(1, 0, 1000, 30.f).pose;
  const Eigen::Affine3f want0 = (R0 * Eigen::AngleAxisf(static_cast<float>(M_PI), Eigen::Vector3f::UnitZ())) * tool;
  EXPECT_TRUE(d.result_poses_[0].isApprox(want0, 1e-5f));
  const Eigen::Affine3f R1 = transf * bagAtPose(2, 0, 1010, 0.f).pose;  // yaw exactly 90: turned too
  EXPECT_TRUE(d.result_poses_[1].isApprox(
      (R1 * Eigen::AngleAxisf(static_cast<float>(M_PI), Eigen::Vector3f::UnitZ())) * tool, 1e-4f));
  // Only the first pose without multiple outputs; none from no bag.
  SoftPackWrapper one;
  one.multi_outputs_ = false;
  one.bags_ = {bagAtPose(1, 0, 1000), bagAtPose(2, 0, 1001), bagAtPose(3, 0, 1002)};
  one.processRobots();
  EXPECT_EQ(1u, one.result_poses_.size());
  SoftPackWrapper none;
  none.result_poses_.resize(2);
  none.processRobots();
  EXPECT_EQ(-5, none.result_code_);
  EXPECT_EQ(2u, none.result_poses_.size());  // left untouched
}

TEST(SafetyCheck, OccludedPointCountAndBand) {
  for (int n : {599, 600}) {
    SoftPackWrapper d;
    d.result_code_ = 0;
    d.bags_ = {bagAtPose(0, 0, 1000), bagAtPose(1, 0, 1040)};
    d.result_poses_.resize(2);
    d.aoi_cloud_->clear();
    for (int i = 0; i < n; ++i) d.aoi_cloud_->push_back(pcl::PointXYZRGB());
    for (auto& p : d.aoi_cloud_->points) p.z = 900.f;
    pcl::PointXYZRGB at, band, below;
    at.z = 935.f;    // exactly at the safety plane: not occluded
    band.z = 979.f;  // within the band above the top bag
    below.z = 981.f;
    d.aoi_cloud_->push_back(at);
    d.aoi_cloud_->push_back(band);
    d.aoi_cloud_->push_back(below);
    d.result_image_ = cv::Mat::zeros(240, 320, CV_8UC3);
    const bool safe = d.runSaftyCheck();
    EXPECT_EQ(n < 600, safe) << n;
    if (!safe) {
      EXPECT_EQ(-20, d.result_code_);
      EXPECT_TRUE(d.result_poses_.empty());
      EXPECT_EQ(602u, d.scene_cloud_->size());  // the occluders, then the band
    } else {
      EXPECT_EQ(2u, d.result_poses_.size());
    }
  }
  SoftPackWrapper d;
  d.result_code_ = -5;
  LogCapture log;
  EXPECT_TRUE(d.runSaftyCheck());
  EXPECT_TRUE(log.has(1, "No result, safe!"));
}

TEST(RenderResult, PanelTriadsAndFlag) {
  SoftPackWrapper d;
  d.render_flag_ = false;
  d.result_code_ = 0;
  for (int i = 0; i < 15; ++i) d.bags_.push_back(bagAtPose(10.f * i, 0, 1000));
  d.result_image_ = cv::Mat(600, 800, CV_8UC3, cv::Scalar(100, 100, 100));
  d.result_cloud_->clear();
  LogCapture log;
  d.renderResult();
  // Triads: 260, 140, 130, ... then 20 from the 14th bag on; one point of
  // each axis every 0.4 from 0.1.
  size_t want = 0;
  for (int i = 0; i < 15; ++i) {
    const float len = i == 0 ? 260.f : std::max(150.f - 10.f * i, 20.f);
    want += 3 * static_cast<size_t>(std::floor((len - 0.1f) / 0.4f + 1e-3f) + 1);
  }
  EXPECT_EQ(want, d.result_cloud_->size());
  // The panel (x 4..463, y 8..8 + 24 * 15 + 44) darkened to 0.6, nothing else drawn.
  cv::Mat expected(600, 800, CV_8UC3, cv::Scalar(100, 100, 100));
  expected(cv::Rect(4, 8, 460, 24 * 15 + 44)).setTo(cv::Scalar(60, 60, 60));
  EXPECT_EQ(0, cv::norm(expected, d.result_image_, cv::NORM_INF));
  EXPECT_TRUE(log.lines().empty());

  // No bag, code -5: a 44-pixel panel and the code in red.
  SoftPackWrapper e;
  e.result_code_ = -5;
  e.result_image_ = cv::Mat(300, 500, CV_8UC3, cv::Scalar(100, 100, 100));
  LogCapture log2;
  e.renderResult();
  EXPECT_EQ(cv::Vec3b(60, 60, 60), e.result_image_.at<cv::Vec3b>(51, 300));
  EXPECT_EQ(cv::Vec3b(100, 100, 100), e.result_image_.at<cv::Vec3b>(52, 300));
  cv::Mat red;
  cv::inRange(e.result_image_(cv::Rect(15, 10, 200, 40)), cv::Scalar(0, 0, 200), cv::Scalar(40, 40, 255), red);
  EXPECT_GT(cv::countNonZero(red), 50);
  EXPECT_TRUE(log2.has(1, "No below bags!"));
  EXPECT_TRUE(log2.has(4, "bag summary | total: 0, top: 0, irregular: 0"));
  // A panel taller than the image is clipped.
  e.result_image_ = cv::Mat(20, 20, CV_8UC3, cv::Scalar(100, 100, 100));
  e.bags_.resize(40);
  e.render_flag_ = false;
  e.renderResult();
  EXPECT_EQ(cv::Vec3b(60, 60, 60), e.result_image_.at<cv::Vec3b>(19, 19));
}

// Whole frames on the synthetic piles: poses at the bag centres with x along
// the 760 side; an occluder gives -100, no pose, and the occluders out.
TEST(SoftPackWrapper, WholeFrames) {
  const char* params = R"({"length_limit": [650, 850], "width_limit": [380, 540]})";
  std::vector<Object> two = layer(0, 20, 1950, 11);
  for (const auto& o : layer(1, 20, 1800, 1)) two.push_back(o);
  struct Case {
    const char* what;
    std::vector<Object> objects;
  } cases[] = {{"layout 0", layer(0, 20, 1800, 1)},
               // Turned off the voxel grid, 20 mm gaps leave voxels that mix two
               // bags; the clean-up stages of the segmenter remove such spurs.
               {"layout 1 turned", turned(layer(1, 30, 1800, 1), 12)},
               {"two layers", two}};
  // The region clusters as grown, and the default segmenter with its
  // refinement: at 20 mm voxels the domes hold more than maxSize points, so
  // the re-growing trims their slopes and the bags come out smaller.
  struct Setting {
    const char* what;
    std::string params;
    double centre_tol, size_tol;
  } settings[] = {{"unrefined", withoutRefinement(params), 15, 15}, {"defaults", params, 35, 60}};
  for (const auto& set : settings)
    for (const auto& k : cases) {
      SCOPED_TRACE(set.what);
      SoftPackWrapper d;
      d.updatePara(set.params);
      std::vector<Eigen::Affine3f> poses;
      ASSERT_EQ(0, runFrame(d, sceneOf(k.objects), poses)) << k.what;
      ASSERT_EQ(5u, poses.size()) << k.what;
      std::set<int> matched;
      for (const auto& p : poses) {
        const Eigen::Vector3f t = p.translation();
        const Object* best = nullptr;
        for (const auto& o : k.objects)
          if (o.top_z == 1800 &&
              (!best || std::hypot(o.x - t.x(), o.y - t.y()) < std::hypot(best->x - t.x(), best->y - t.y())))
            best = &o;
        ASSERT_TRUE(best);
        matched.insert(best->label);
        EXPECT_LT(std::hypot(best->x - t.x(), best->y - t.y()), set.centre_tol) << k.what << " bag " << best->label;
        EXPECT_NEAR(1800.0, t.z(), 15.0) << k.what;
        // The 760 side in the top view; the surface normal of the dome's fit.
        const double yaw = best->yaw_deg * M_PI / 180;
        Eigen::Vector3f x = p.linear().col(0);
        x.z() = 0.f;
        EXPECT_LT(axisAngleDeg(x, Eigen::Vector3f(std::cos(yaw), std::sin(yaw), 0)), 3.0)
            << k.what << " bag " << best->label;
        EXPECT_LT(axisAngleDeg(p.linear().col(2), Eigen::Vector3f::UnitZ()), 8.0) << k.what << " bag " << best->label;
      }
      EXPECT_EQ(5u, matched.size()) << k.what;
      for (const auto& b : d.bags_) {
        EXPECT_NEAR(760, b.length, set.size_tol) << k.what;
        EXPECT_NEAR(460, b.width, set.size_tol) << k.what;
      }
      EXPECT_FALSE(d.result_image_.empty());
      // The same detector on a frame without a bag answers -5 with no pose.
      EXPECT_EQ(-5, runFrame(d, sceneOf({}), poses)) << k.what;
      EXPECT_TRUE(poses.empty()) << k.what;
    }
  std::vector<Object> occluded = layer(0, 20, 1800, 1);
  occluded.push_back(plate(100, 0, 1700, 300, 300, 0, 0, 9));
  SoftPackWrapper d;
  d.updatePara(params);
  std::vector<Eigen::Affine3f> poses;
  LogCapture log;
  EXPECT_EQ(-100, runFrame(d, sceneOf(occluded), poses));
  EXPECT_TRUE(poses.empty());
  EXPECT_TRUE(log.has(1, "Not Safe, Re-detection!"));
  ASSERT_GT(d.scene_cloud_->size(), 600u);
  size_t above = 0;
  for (const auto& p : d.scene_cloud_->points) above += p.z < 1800.f - 65.f;
  EXPECT_GE(above, 600u);
  // Without the check the same frame answers.
  d.updatePara(R"({"detect_occlusion": false})");
  LogCapture log2;
  EXPECT_EQ(0, runFrame(d, sceneOf(occluded), poses));
  EXPECT_TRUE(log2.has(1, "无遮挡检测，直接返回！"));
}

// An 820 x 600 top beside two ordinary ones is rejected as too big and, with
// "enable_split", comes back as two bags across its length.
TEST(Detect3D, SplitsOversizedBag) {
  const std::vector<Object> objects = {plate(0, 0, 1800, 820, 600, 0, 0, 1), plate(-700, 0, 1800, 600, 410, 90, 0, 2),
                                       plate(700, 0, 1800, 600, 410, 90, 0, 3)};
  for (bool split : {false, true}) {
    SoftPackWrapper d;
    d.updatePara(withoutRefinement(split ? R"({"enable_split": true})" : "{}"));
    std::vector<Eigen::Affine3f> poses;
    LogCapture log;
    ASSERT_EQ(0, runFrame(d, sceneOf(objects), poses)) << split;
    ASSERT_EQ(1u, d.irregular_bags_.size());
    EXPECT_EQ(2, d.irregular_bags_[0].check_code);
    EXPECT_NEAR(820 - 10, d.irregular_bags_[0].length, 15);
    EXPECT_NEAR(600 - 10, d.irregular_bags_[0].width, 15);
    if (!split) {
      EXPECT_EQ(2u, poses.size());
      EXPECT_FALSE(log.starts(1, "开始拆分大尺寸软包"));
      continue;
    }
    EXPECT_TRUE(log.starts(1, "开始拆分大尺寸软包 std_len: "));
    ASSERT_EQ(4u, d.bags_.size());
    ASSERT_EQ(4u, poses.size());
    std::vector<float> xs;
    for (const auto& b : d.bags_) {
      if (std::abs(b.pose.translation().x()) > 500.f) continue;
      xs.push_back(b.pose.translation().x());
      EXPECT_NEAR(0.f, b.pose.translation().y(), 15.f);
      EXPECT_NEAR(1800.f, b.pose.translation().z(), 15.f);
      EXPECT_LT(axisAngleDeg(b.pose.linear().col(0), Eigen::Vector3f::UnitY()), 3.0);
      // Across the big bag: its width, and half its length.
      EXPECT_EQ(d.irregular_bags_[0].width, b.length);
      EXPECT_EQ(d.irregular_bags_[0].length / 2, b.width);
    }
    ASSERT_EQ(2u, xs.size());
    std::sort(xs.begin(), xs.end());
    EXPECT_NEAR(-205.f, xs[0], 15.f);
    EXPECT_NEAR(205.f, xs[1], 15.f);
  }
}
