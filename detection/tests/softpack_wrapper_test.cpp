// 3-D soft-pack detector: parameters, coarse segmentation on synthetic piles,
// bags in 3-D, pick order, rendering, the safety check and whole frames.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include <opencv2/imgproc.hpp>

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

struct LogCapture {
  std::vector<std::pair<int, std::string>> lines;
  LogCapture() {
    torvan_util::SetLogSink([this](int, int level, const std::string& t) { lines.emplace_back(level, t); });
  }
  ~LogCapture() { torvan_util::SetLogSink(nullptr); }
  bool has(int level, const std::string& t) const {
    return std::find(lines.begin(), lines.end(), std::make_pair(level, t)) != lines.end();
  }
  bool starts(int level, const std::string& t) const {
    for (const auto& l : lines)
      if (l.first == level && l.second.rfind(t, 0) == 0) return true;
    return false;
  }
};

Object bag(double x, double y, double yaw, double top, int label) {
  Object o;
  o.kind = Kind::Bag;
  o.x = x;
  o.y = y;
  o.top_z = top;
  o.length = 760;
  o.width = 460;
  o.height = 150;
  o.yaw_deg = yaw;
  o.label = label;
  o.bgr = cv::Vec3b(static_cast<uchar>(40 + 20 * label), 120, 180);
  return o;
}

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

// Five bags in the 3 + 2 layout: three standing (long side along y) and two
// lying. Variant 0 has the three at small y, variant 1 at large y.
std::vector<Object> layer(int variant, double gap, double top, int first_label, double cx = 0, double cy = 0) {
  const double h = 760 + gap + 460, y0 = -h / 2;
  double ys = y0 + 380, yl = y0 + 760 + gap + 230;
  if (variant == 1) {
    ys = -ys;
    yl = -yl;
  }
  std::vector<Object> v;
  for (int i = -1; i <= 1; ++i) v.push_back(bag(cx + i * (460 + gap), cy + ys, 90, top, first_label + i + 1));
  v.push_back(bag(cx - (380 + gap / 2), cy + yl, 0, top, first_label + 3));
  v.push_back(bag(cx + (380 + gap / 2), cy + yl, 0, top, first_label + 4));
  return v;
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
  for (int v = 0; v < f.xyz.rows; ++v)
    for (int u = 0; u < f.xyz.cols; ++u) {
      const cv::Vec3f& p = f.xyz.at<cv::Vec3f>(v, u);
      if (!(p[2] > 0.1f)) continue;
      pcl::PointXYZRGB q;
      q.x = p[0];
      q.y = p[1];
      q.z = -p[2];
      q.r = q.g = q.b = 200;
      c->push_back(q);
    }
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
  };
  for (const auto& k : cases) {
    const Scene scene = sceneOf(k.objects);
    const auto frame = scene_synth::render(scene);
    SoftPackSegment s;
    Cloud out;
    std::vector<pcl::PointIndices> clusters;
    Pile pile;
    ASSERT_EQ(0, s.coarseSegment(zUpCloud(frame), out, clusters, pile)) << k.what;
    ASSERT_EQ(out.size(), s.segCloud->size());
    const auto scores = score(frame, scene, out, clusters, true);
    std::map<int, int> per_label;
    for (size_t i = 0; i < scores.size(); ++i) {
      EXPECT_GE(scores[i].share, 0.9) << k.what << " cluster " << i << " label " << scores[i].label;
      ++per_label[scores[i].label];
    }
    for (int l : k.top_labels) EXPECT_EQ(1, per_label[l]) << k.what << " label " << l;
    // The pile: box around the layer, angle of the whole pile.
    if (k.yaw == 0 && k.top_labels[0] == 1) {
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

// With the pile prior the first layer's arrangement is judged.
TEST(CoarseSegment, PileStateWithPrior) {
  for (int variant : {0, 1}) {
    const Scene scene = sceneOf(layer(variant, 20, 1800, 1));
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
    EXPECT_EQ(5u, s.topLayerIds.size());
    EXPECT_EQ(5u, clusters.size());
  }
}
