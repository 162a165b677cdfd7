// Result rendering: the annotated image and the coloured cloud.
#include <gtest/gtest.h>

#include <pcl/filters/voxel_grid.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

#include "p3d_fixture.h"
#include "pcl_voxel_reference.h"
#include "pipeline/VoxelThinning.h"
#include "quorl_harbent/QuorlHarbentResult.h"

using algPlatform_QH::QuorlHarbentResult;
using qhtest::P3DObject;
namespace ss = scene_synth;

namespace {
constexpr double kGround = 600;

int countColour(const cv::Mat& img, cv::Vec3b bgr, cv::Rect roi = cv::Rect()) {
  cv::Mat m;
  cv::inRange(roi.area() ? img(roi) : img, cv::Scalar(bgr[0], bgr[1], bgr[2]), cv::Scalar(bgr[0], bgr[1], bgr[2]), m);
  return cv::countNonZero(m);
}

// The same text drawn by hand.
cv::Mat withText(const cv::Mat& base, const std::string& t, cv::Point at, cv::Scalar colour) {
  cv::Mat m = base.clone();
  cv::putText(m, t, at, cv::FONT_HERSHEY_SIMPLEX, 0.4, colour, 1, cv::LINE_8);
  return m;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// A P3D frame with one pallet, run through the pipeline.
void runPallet(P3DObject& o, const cv::Mat& colour = cv::Mat(), bool projected = false) {
  o->groundY = static_cast<int32_t>(kGround);
  o->showProjected = projected ? 1 : 0;
  o->minZ = 1000;
  o->maxZ = 3000;
  const auto f = ss::renderPallets(qhtest::palletScene(0, 1900, 0, kGround));
  o.setFrame(f.xyz, colour);
  ASSERT_EQ(0, o->P3DPipeline());
  ASSERT_EQ(0, o->frameCode);
}

size_t voxelCount(const algPlatform::CloudXYZRGB::Ptr& in) {
  algPlatform::CloudXYZRGB out;
  qhtest::pclVoxelGridAnyExtent(in, 10.0f, out);
  return out.size();
}

// Same points in the same order: positions to float-sum accuracy, colours exactly.
void expectSameCloud(const algPlatform::CloudXYZRGB& want, const algPlatform::CloudXYZRGB& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto &a = want[i], &b = got[i];
    for (int k = 0; k < 3; ++k)
      ASSERT_NEAR(a.data[k], b.data[k], 0.01f + 2e-6f * std::fabs(a.data[k])) << "point " << i << " axis " << k;
    ASSERT_EQ(a.rgba, b.rgba) << "point " << i;
  }
}

// The measured pixels of an XYZ image with their colours (byte 0 as red).
algPlatform::CloudXYZRGB::Ptr measured(const cv::Mat& xyz, const cv::Mat& bgr) {
  auto all = std::make_shared<algPlatform::CloudXYZRGB>();
  for (int r = 0; r < xyz.rows; ++r)
    for (int c = 0; c < xyz.cols; ++c) {
      const cv::Vec3f q = xyz.at<cv::Vec3f>(r, c);
      const cv::Vec3b b = bgr.at<cv::Vec3b>(r, c);
      if (q[2] > 0.1f) all->push_back(pcl::PointXYZRGB(q[0], q[1], q[2], b[0], b[1], b[2]));
    }
  return all;
}
}  // namespace

TEST(Rendering, RejectsResultsOfAnotherType) {
  struct Other : algPlatform::VirtualResult {
    std::shared_ptr<std::string> toJson() override { return nullptr; }
    int fromJson(const std::string&) override { return 1; }
  };
  P3DObject o;
  for (const std::shared_ptr<algPlatform::VirtualResult>& r :
       {std::shared_ptr<algPlatform::VirtualResult>(), std::shared_ptr<algPlatform::VirtualResult>(new Other)}) {
    EXPECT_FALSE(o->drawResultCVImage(o->frame, r));
    const auto cloud = o->drawResultPointCloud(o->frame, r);
    ASSERT_TRUE(cloud);
    EXPECT_TRUE(cloud->empty());
  }
  EXPECT_EQ(4u, o.sink->count("result is not QuorlHarbentResult"));
}

TEST(Rendering, MissingXyzDrawsTheFailureOnTheColourImageOrABlankOne) {
  P3DObject o;
  const cv::Mat colour(480, 640, CV_8UC3, cv::Scalar(30, 60, 90));
  o.setFrame(cv::Mat(), colour);
  o->frame.xyz_image.reset();
  EXPECT_EQ(1, o->P3DPipeline());
  EXPECT_TRUE(same(withText(colour, "Failed: err=-1", {4, 16}, cv::Scalar(0, 0, 255)), *o->resultImage));
  EXPECT_TRUE(o->resultCloud->empty());
  EXPECT_EQ(1u, o.sink->count("Cannot build result point cloud without CV_32FC3 XYZ input"));

  o->frame.color_image.reset();
  EXPECT_EQ(1, o->P3DPipeline());
  const cv::Mat blank(240, 320, CV_8UC3, cv::Scalar(10, 10, 10));
  EXPECT_TRUE(same(withText(blank, "Failed: err=-1", {4, 16}, cv::Scalar(0, 0, 255)), *o->resultImage));

  // Rejected by preparation: the display image keeps "Input Empty!" and gets the failure text.
  o.setFrame(cv::Mat());
  EXPECT_EQ(1, o->P3DPipeline());
  EXPECT_EQ(cv::Size(320, 240), o->resultImage->size());
  EXPECT_GT(countColour(*o->resultImage, {0, 0, 255}), 200);
}

TEST(Rendering, DisplayModeTextsLegsAndInset) {
  P3DObject o;
  runPallet(o, cv::Mat(), true);
  const cv::Mat& img = *o->resultImage;
  ASSERT_EQ(cv::Size(320, 240), img.size());
  // Leg pixels of the three legs in their own reds; boxes in green; markers in blue.
  EXPECT_GT(countColour(img, {2, 2, 120}), 20);
  EXPECT_GT(countColour(img, {2, 2, 160}), 20);
  EXPECT_GT(countColour(img, {2, 2, 200}), 20);
  EXPECT_EQ(0, countColour(img, {2, 2, 240}));
  EXPECT_GT(countColour(img, {0, 255, 0}, cv::Rect(0, 40, 208, 200)), 60);
  EXPECT_GT(countColour(img, {255, 0, 0}, cv::Rect(0, 40, 208, 200)), 30);
  // Texts: the cyan lines and the magenta forklift line in the upper left.
  EXPECT_GT(countColour(img, {20, 255, 255}, cv::Rect(0, 0, 200, 60)), 30);
  EXPECT_GT(countColour(img, {230, 20, 230}, cv::Rect(0, 16, 200, 20)), 30);
  // Inset at the top right: frame, work area of z 1000..3000 (rows 9 and 89, columns 17 and 95).
  const cv::Rect inset(320 - 112, 0, 112, 98);
  EXPECT_EQ(cv::Vec3b(102, 102, 102), img.at<cv::Vec3b>(0, 208));
  EXPECT_EQ(cv::Vec3b(128, 128, 128), img.at<cv::Vec3b>(1, 208 + 1));
  EXPECT_EQ(cv::Vec3b(192, 192, 192), img.at<cv::Vec3b>(50, 208 + 17));
  EXPECT_EQ(cv::Vec3b(192, 192, 192), img.at<cv::Vec3b>(50, 208 + 95));
  EXPECT_EQ(cv::Vec3b(192, 192, 192), img.at<cv::Vec3b>(9, 208 + 50));
  EXPECT_GT(countColour(img, {0, 255, 0}, inset), 10);  // leg markers
  EXPECT_GT(countColour(img, {0, 0, 255}, inset), 10);  // x arrow
  // Line points (red 200, green 200, blue z / 10 = 190) at z 1900: row 49 - (1900 - 2000) / 25 = 53.
  EXPECT_GT(countColour(img, {190, 200, 200}, inset), 5);

  // Without the inset, the top right keeps the depth display.
  P3DObject plain;
  runPallet(plain, cv::Mat(), false);
  EXPECT_EQ(0, countColour(*plain->resultImage, {192, 192, 192}));
}

TEST(Rendering, FitsTheDisplayIntoTheColourImage) {
  P3DObject o;
  runPallet(o, cv::Mat(), true);
  const cv::Mat display = o->resultImage->clone();

  P3DObject vga;
  runPallet(vga, cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3)), true);
  cv::Mat ref;
  cv::resize(display, ref, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
  EXPECT_TRUE(same(ref, *vga->resultImage));

  P3DObject hd;
  runPallet(hd, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3)), true);
  const cv::Mat& img = *hd->resultImage;
  ASSERT_EQ(cv::Size(1280, 720), img.size());
  cv::resize(display, ref, cv::Size(960, 720), 0, 0, cv::INTER_LINEAR);
  EXPECT_TRUE(same(ref, img(cv::Rect(160, 0, 960, 720))));
  EXPECT_EQ(0, cv::countNonZero(img.colRange(0, 160).reshape(1)));
  EXPECT_EQ(0, cv::countNonZero(img.colRange(1120, 1280).reshape(1)));

  // A smaller colour image shrinks the display with area interpolation.
  P3DObject small;
  runPallet(small, cv::Mat(120, 200, CV_8UC3, cv::Scalar(1, 2, 3)), true);
  cv::resize(display, ref, cv::Size(160, 120), 0, 0, cv::INTER_AREA);
  EXPECT_TRUE(same(ref, (*small->resultImage)(cv::Rect(20, 0, 160, 120))));
}

TEST(Rendering, OtherResultsOnTheColourImageAndCanvasTypes) {
  P3DObject o;
  runPallet(o, cv::Mat(), true);
  // A result that is not the current one: no display decorations, drawn on the colour image.
  auto old = std::make_shared<QuorlHarbentResult>(dynamic_cast<const QuorlHarbentResult&>(*o->lastResult));
  algPlatform::ImageFrame f = o->frame;
  const cv::Mat colour(300, 400, CV_8UC3, cv::Scalar(5, 5, 5));
  f.color_image = std::make_shared<cv::Mat>(colour);
  const auto img = o->drawResultCVImage(f, old);
  ASSERT_TRUE(img);
  char line1[128], line2[128];
  std::snprintf(line1, sizeof line1, "OK pallets=1 (%.0f, %.0f), %.1f", old->pose.x, old->pose.z, old->pose.yaw);
  std::snprintf(line2, sizeof line2, "R: (%.0f, %.0f, %.0f), %.1f", old->forklift_pose[0], old->forklift_pose[1],
                old->forklift_pose[2], old->forklift_pose[3] * 57.29578f);
  const cv::Mat want =
      withText(withText(colour, line1, {2, 16}, cv::Scalar(20, 255, 255)), line2, {2, 32}, cv::Scalar(230, 20, 230));
  EXPECT_TRUE(same(want, *img));

  struct Case {
    int type;
    bool supported;
  };
  for (Case c : {Case{CV_8UC1, true}, Case{CV_8UC4, true}, Case{CV_16UC3, false}, Case{CV_32FC3, false}}) {
    P3DObject p;
    algPlatform::ImageFrame g;
    g.color_image = std::make_shared<cv::Mat>(60, 80, c.type, cv::Scalar::all(7));
    auto r = std::make_shared<QuorlHarbentResult>();
    r->ret_code = -6;
    const auto out = p->drawResultCVImage(g, r);
    ASSERT_TRUE(out);
    EXPECT_EQ(CV_8UC3, out->type());
    EXPECT_EQ(c.supported ? cv::Size(80, 60) : cv::Size(320, 240), out->size()) << c.type;
    EXPECT_EQ(c.supported ? 0u : 1u, p.sink->count("结果图类型不受支持：")) << c.type;
    EXPECT_GT(countColour(*out, {0, 0, 255}), 20);  // "Failed: err=-6"
  }
}

TEST(Rendering, P3DCloudIsEveryMeasuredPixelThinnedByTenMillimetreVoxels) {
  P3DObject o;
  const auto f = ss::renderPallets(qhtest::palletScene(0, 1900, 0, kGround));
  o->groundY = static_cast<int32_t>(kGround);
  o.setFrame(f.xyz, f.bgr);
  ASSERT_EQ(0, o->P3DPipeline());
  // The ground reaches the horizon: far wider than one PCL grid can index, yet thinned all the same.
  const auto all = measured(f.xyz, f.bgr);
  algPlatform::CloudXYZRGB want;
  qhtest::pclVoxelGridAnyExtent(all, 10.0f, want);
  const auto& cloud = *o->resultCloud;
  EXPECT_LT(want.size(), all->size() * 3 / 5);
  expectSameCloud(want, cloud);
  EXPECT_EQ(cloud.size(), cloud.width);
  EXPECT_EQ(1u, cloud.height);
  EXPECT_FALSE(cloud.is_dense);
  // Colours from the colour image, byte 0 as red: the ground (90, 90, 90) and pallet wood.
  size_t ground = 0;
  for (const auto& p : cloud) ground += p.r == 90 && p.g == 90 && p.b == 90 ? 1 : 0;
  EXPECT_GT(ground, cloud.size() / 4);

  // Without a colour image: red 2 and z / 10 in green and blue.
  o.setFrame(f.xyz);
  ASSERT_EQ(0, o->P3DPipeline());
  for (const auto& p : *o->resultCloud) {
    ASSERT_EQ(2, p.r);
    ASSERT_EQ(p.g, p.b);
    ASSERT_NEAR(std::min(255.0f, p.z / 10.0f), p.g, 1.0f);
  }
  // An old invalid result gives an empty cloud and no log line.
  auto old = std::make_shared<QuorlHarbentResult>();
  const size_t lines = o.sink->lines.size();
  EXPECT_TRUE(o->drawResultPointCloud(o->frame, old)->empty());
  EXPECT_EQ(lines, o.sink->lines.size());
}

TEST(Rendering, InstanceSubCloudsTakeThePaletteInOrder) {
  P3DObject o;
  o->alg_type = 0;
  const cv::Mat xyz = ss::renderPallets(qhtest::palletScene(0, 1900, 0, kGround)).xyz;
  o->aiOrientedXyz = std::make_shared<cv::Mat>(xyz);
  o->aiOrientedRgb = std::make_shared<cv::Mat>(xyz.size(), CV_8UC3, cv::Scalar(11, 22, 33));
  // Nine detections: position p's mask covers a column band; two masks overlap.
  o->aiDetections.resize(9);
  for (int p = 0; p < 9; ++p) {
    auto m = std::make_shared<cv::Mat>(cv::Mat::zeros(xyz.size(), CV_8UC1));
    m->colRange(20 + 60 * p, 60 + 60 * p).setTo(1);
    o->aiDetections[static_cast<size_t>(p)].mask = m;
  }
  o->aiDetections[1].mask->colRange(0, 100).setTo(1);  // overlaps detection 0's band
  o->aiDetections[2].mask.reset();                     // no mask: an empty sub-cloud
  o->aiValidInstances = {1, 0, 2, 3, 4, 5, 6, 7, 8, 42};
  o->lastResult = std::make_shared<QuorlHarbentResult>();
  const auto cloud = o->drawResultPointCloud(o->frame, o->lastResult);

  const uint8_t palette[8][3] = {{255, 80, 80},  {80, 220, 80},  {80, 140, 255}, {255, 200, 40},
                                 {220, 80, 220}, {40, 220, 220}, {255, 130, 40}, {160, 100, 255}};
  // Expected sub-clouds: instance positions 0..9 take masks 1, 0, 2, ..., 8, 42 in order.
  const std::vector<int> order = {1, 0, 2, 3, 4, 5, 6, 7, 8, 42};
  std::vector<algPlatform::CloudXYZRGB::Ptr> want(order.size() + 1);
  for (auto& w : want) w = std::make_shared<algPlatform::CloudXYZRGB>();
  for (int r = 0; r < xyz.rows; ++r)
    for (int c = 0; c < xyz.cols; ++c) {
      const cv::Vec3f q = xyz.at<cv::Vec3f>(r, c);
      if (!(q[2] > 0.1f)) continue;
      size_t owner = 0;
      for (size_t i = 0; i < order.size() && owner == 0; ++i) {
        const int p = order[i];
        if (p < 9 && o->aiDetections[static_cast<size_t>(p)].mask &&
            o->aiDetections[static_cast<size_t>(p)].mask->at<uchar>(r, c))
          owner = i + 1;
      }
      want[owner]->push_back(pcl::PointXYZRGB(q[0], q[1], q[2], 0, 0, 0));
    }
  size_t total = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const size_t n = want[i]->empty() ? 0 : voxelCount(want[i]);
    total += n;
    size_t got = 0;
    for (const auto& p : *cloud) {
      if (i == 0)
        got += p.r == 11 && p.g == 22 && p.b == 33 ? 1 : 0;
      else
        got += p.r == palette[(i - 1) % 8][0] && p.g == palette[(i - 1) % 8][1] && p.b == palette[(i - 1) % 8][2];
    }
    // Positions 0 and 8 share a palette colour (8 mod 8 = 0).
    if (i == 1 || i == 9) continue;
    EXPECT_EQ(n, got) << "sub-cloud " << i;
  }
  EXPECT_EQ(total, cloud->size());
  size_t first = 0;
  for (const auto& p : *cloud) first += p.r == 255 && p.g == 80 && p.b == 80 ? 1 : 0;
  EXPECT_EQ((want[1]->empty() ? 0 : voxelCount(want[1])) + (want[9]->empty() ? 0 : voxelCount(want[9])), first);
}

// Within the extent one PCL grid can index, the thinned cloud is that grid's output.
TEST(Rendering, P3DCloudEqualsPclVoxelGridWithinItsRange) {
  P3DObject o;
  auto f = ss::renderPallets(qhtest::palletScene(-150, 1900, 8, kGround));
  for (int r = 0; r < f.xyz.rows; ++r)
    for (int c = 0; c < f.xyz.cols; ++c)
      if (f.xyz.at<cv::Vec3f>(r, c)[2] > 4000.0f) f.xyz.at<cv::Vec3f>(r, c) = cv::Vec3f(0, 0, 0);
  o->groundY = static_cast<int32_t>(kGround);
  o.setFrame(f.xyz, f.bgr);
  o->P3DPipeline();
  pcl::VoxelGrid<pcl::PointXYZRGB> vg;
  vg.setLeafSize(10, 10, 10);
  vg.setInputCloud(measured(f.xyz, f.bgr));
  algPlatform::CloudXYZRGB want;
  vg.filter(want);
  expectSameCloud(want, *o->resultCloud);
  // A second frame through the kept cell table gives the same cloud again.
  o->P3DPipeline();
  expectSameCloud(want, *o->resultCloud);
}

// The thinner beside PCL on clouds that straddle cell borders, signs and groups.
TEST(Rendering, VoxelThinnerMatchesPclPerGroup) {
  struct Case {
    const char* name;
    float leaf, lo, hi;
    int points, groups;
  };
  const Case cases[] = {{"dense, one group", 10, -60, 60, 20000, 1},
                        {"sparse, negative and positive", 10, -3000, 3000, 5000, 1},
                        {"three groups", 10, -200, 200, 30000, 3},
                        {"fine leaf, table grows", 1, -40, 40, 60000, 2},
                        {"cell borders exactly", 10, -50, 50, 0, 1}};
  algPlatform_QH::VoxelThinner thin(10.0f);
  for (const Case& c : cases) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(c.lo, c.hi);
    std::uniform_int_distribution<int> colour(0, 255), group(0, c.groups - 1);
    std::vector<algPlatform::CloudXYZRGB::Ptr> parts(static_cast<size_t>(c.groups));
    for (auto& p : parts) p = std::make_shared<algPlatform::CloudXYZRGB>();
    std::vector<std::pair<int, pcl::PointXYZRGB>> order;
    for (int i = 0; i < c.points; ++i) {
      const auto r = static_cast<uint8_t>(colour(rng)), g = static_cast<uint8_t>(colour(rng));
      order.emplace_back(group(rng), pcl::PointXYZRGB(u(rng), u(rng), u(rng) + 2000.0f, r, g, 7));
    }
    if (c.points == 0)
      for (float x = c.lo; x <= c.hi; x += 10.0f)
        for (float y = c.lo; y <= c.hi; y += 5.0f) order.emplace_back(0, pcl::PointXYZRGB(x, y, x - y, 1, 2, 3));
    algPlatform_QH::VoxelThinner t(c.leaf);
    t.begin();
    for (const auto& [g, p] : order) {
      parts[static_cast<size_t>(g)]->push_back(p);
      t.add(static_cast<uint32_t>(g), p.x, p.y, p.z, p.r, p.g, p.b);
    }
    algPlatform::CloudXYZRGB want, got, part;
    for (const auto& p : parts) {
      if (p->empty()) continue;
      pcl::VoxelGrid<pcl::PointXYZRGB> vg;
      vg.setLeafSize(c.leaf, c.leaf, c.leaf);
      vg.setInputCloud(p);
      vg.filter(part);
      want.insert(want.end(), part.begin(), part.end());
    }
    t.emit(got);
    SCOPED_TRACE(c.name);
    expectSameCloud(want, got);
  }
}

// Coordinates no grid index can hold end in saturated cells, never in a crash.
TEST(Rendering, VoxelThinnerKeepsFarPointsApartAndSurvivesHugeOnes) {
  algPlatform_QH::VoxelThinner t(10.0f);
  t.begin();
  t.add(0, 1e12f, -1e12f, 5.0f, 10, 20, 30);
  t.add(0, 3e12f, -1e12f, 5.0f, 30, 40, 50);  // the same saturated cell
  t.add(0, 1e6f, 2e6f, 3e6f, 1, 1, 1);
  t.add(0, -1e6f, 2e6f, 3e6f, 1, 1, 1);
  t.add(1, 1e6f, 2e6f, 3e6f, 9, 9, 9);  // another group: its own cell
  algPlatform::CloudXYZRGB out;
  t.emit(out);
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ(20, out[0].r);  // z 5 first, then z 3e6 with x ascending, then group 1
  EXPECT_FLOAT_EQ(-1e6f, out[1].x);
  EXPECT_FLOAT_EQ(1e6f, out[2].x);
  EXPECT_EQ(9, out[3].r);
}
