// Soft-pack segmenter refinement: iterative optimisation, groove profiles,
// cuts and fusion, the pile-aware update, expansion and clean-up; bag
// splitting and aligning of the detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

#include "det_test_util.h"
#include "detect_helper.h"
#include "scene_synth/sack_pile.h"
#include "scene_synth/zup_cloud.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "softpack_common.h"
#include "softpack_pick.h"
#include "softpack_segment.h"
#include "sorbanet/softpack_wrapper.h"
#include "torvan_util/xlog.h"

namespace {
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using Clusters = std::vector<pcl::PointIndices>;

using dettest::LogCapture;

pcl::PointXYZRGB pt(float x, float y, float z) {
  pcl::PointXYZRGB p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.r = p.g = p.b = 200;
  return p;
}

// Grid points over [x0, x0 + w] x [y0, y0 + h] at height z(x, y), appended;
// their positions.
std::vector<int> addGrid(
    Cloud& c, float x0, float y0, float w, float h, float step,
    const std::function<float(float, float)>& z = [](float, float) { return 0.f; }) {
  std::vector<int> idx;
  for (float x = x0; x <= x0 + w + 1e-3f; x += step)
    for (float y = y0; y <= y0 + h + 1e-3f; y += step) {
      idx.push_back(static_cast<int>(c.size()));
      c.push_back(pt(x, y, z(x, y)));
    }
  c.width = static_cast<std::uint32_t>(c.size());
  c.height = 1;
  return idx;
}

pcl::PointIndices cl(std::vector<int> v) {
  pcl::PointIndices c;
  c.indices = std::move(v);
  return c;
}

std::shared_ptr<pcl::PointIndices> ptr(std::vector<int> v) {
  auto p = std::make_shared<pcl::PointIndices>();
  p->indices = std::move(v);
  return p;
}

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The effective limits that coarseSegment derives from the lengths.
void deriveLimits(SoftPackSegment& s) {
  s.maxWidthLimit = 1.25f * s.length_1;
  s.minWidthLimit = 0.75f * s.length_1;
  s.maxHeightLimit = 1.25f * s.length_2;
  s.minHeightLimit = 0.75f * s.length_2;
  s.shortSideRatio = s.length_2 / (s.length_1 + s.length_2);
  s.expandAngle = s.angleThreshold_2;
}

// The segmenter's working cloud and region grower as coarseSegment leaves
// them before the iterative optimisation.
void prepareGrower(SoftPackSegment& s, const std::shared_ptr<Cloud>& cloud) {
  s.segCloud = cloud;
  auto& rg = *s.regionGrower;
  rg.setInputCloud(cloud);
  *rg.normals_ = torVan::estimateNormals(cloud, s.kn_normal_2, 0.f, nullptr, nullptr, pcl::PointXYZ(0, 0, 0));
  rg.use_indices_ = false;
  rg.number_of_neighbours_ = s.numberOfNeighbours;
  rg.min_region_size_ = s.minSize;
  rg.radius_ = s.radius;
  rg.smoothness_cos_ = std::cos(s.smoothnessThreshold * static_cast<float>(M_PI) / 180.f);
  rg.curvature_threshold_ = s.curvatureThreshold;
  rg.rgb_threshold_ = s.rgbThreshold;
  rg.distance_threshold_xy_ = s.distanceThreshold_XY;
  deriveLimits(s);
}

// Rendered sacks as the segmenter sees them: z up, 20 mm voxels, only the
// surfaces within 45 degrees of level.
std::shared_ptr<Cloud> sackCloud(const std::vector<scene_synth::Object>& objects) {
  scene_synth::Scene scene;
  scene.floor_z = 0;
  scene.objects = objects;
  const auto frame = scene_synth::render(scene);
  auto raw = std::make_shared<Cloud>();
  scene_synth::toZUpCloud(frame.xyz, *raw);
  auto down = std::make_shared<Cloud>(torVan::downsampling(raw, 20.f, 20.f, 20.f));
  auto normals = std::make_shared<pcl::PointCloud<pcl::Normal>>(
      torVan::estimateNormals(down, 20, 0.f, nullptr, nullptr, pcl::PointXYZ(0, 0, 0)));
  const std::vector<int> up = torVan::normalFilter(normals, 45.f, 135.f, Eigen::Vector3f(0, 0, 1), true, {});
  return std::make_shared<Cloud>(torVan::extractPointCloud(down, ptr(up), false));
}

std::string stdoutOf(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

Eigen::Vector3f lo3(const Cloud& c, const std::vector<int>& idx) {
  Eigen::Vector3f lo, hi;
  torVan::indexBounds(c, idx, lo, hi);
  return lo;
}
Eigen::Vector3f hi3(const Cloud& c, const std::vector<int>& idx) {
  Eigen::Vector3f lo, hi;
  torVan::indexBounds(c, idx, lo, hi);
  return hi;
}
}  // namespace

// ---------------------------------------------------------------------------
// Iterative optimisation

// Two sacks touching side by side are handed over as one region; the
// re-growing with smaller smoothness angles parts them.
TEST(IterativeOptimization, TouchingBagsComeApart) {
  auto cloud = sackCloud({scene_synth::sack(-230, 0, 90, 1800, 1), scene_synth::sack(230, 0, 90, 1800, 2)});
  SoftPackSegment s;
  prepareGrower(s, cloud);
  std::vector<float> sched;
  ASSERT_TRUE(s.isFindBest(sched));
  std::vector<int> all(cloud->size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  Clusters rg{cl(all)}, out;
  float w = 0, h = 0;
  ASSERT_FALSE(s.cluster_isOK("whole", ptr(all), w, h));  // two bags fail the check
  stdoutOf([&] { s.iterativeOptimization(sched, -1, rg, out); });
  ASSERT_EQ(2u, out.size());
  std::set<int> sides;
  for (const auto& c : out) {
    int left = 0;
    for (int i : c.indices) left += cloud->points.at(static_cast<size_t>(i)).x < 0.f;
    const double share = std::max(left, static_cast<int>(c.indices.size()) - left) / double(c.indices.size());
    EXPECT_GE(share, 0.9);
    EXPECT_GE(static_cast<int>(c.indices.size()), s.minSize);
    sides.insert(2 * left > static_cast<int>(c.indices.size()) ? 0 : 1);
  }
  EXPECT_EQ(2u, sides.size());
}

// A level plate larger than a bag cannot be parted at any angle: every angle
// is tried, the cluster is given up and its points go to the grow-back.
TEST(IterativeOptimization, UnsplittableClusterIsGivenUp) {
  auto cloud = std::make_shared<Cloud>();
  const std::vector<int> plate = addGrid(*cloud, 0, 0, 1400, 700, 20);
  SoftPackSegment s;
  s.printParams = true;
  s.maxSize = 5000;
  prepareGrower(s, cloud);
  std::vector<float> sched;
  ASSERT_TRUE(s.isFindBest(sched));
  Clusters rg{cl(plate)}, out;
  LogCapture log;
  const std::string printed = stdoutOf([&] { s.iterativeOptimization(sched, -1, rg, out); });
  EXPECT_TRUE(out.empty());
  for (float a : sched) {
    std::ostringstream line;
    line << "smooth : " << a << "\n";
    EXPECT_NE(std::string::npos, printed.find(line.str())) << a;
  }
  EXPECT_NE(std::string::npos, printed.find("0 continue to cluster!"));
  EXPECT_TRUE(log.has(0, "rg: cluster =0 @1622"));
  EXPECT_TRUE(log.has(0, "!cluster coarse: 0, 1663"));
  // The grow-back re-grew the cleaned plate (prior off) and found it too big.
  ASSERT_EQ(1u, rg.size());
  EXPECT_GT(rg[0].indices.size(), plate.size() - 80);
  EXPECT_NE(std::string::npos, printed.find("clusters_rg[0] ---> "));
}

// A small clump of left-over points joins the nearest bag only when it lies
// within the bag's half diagonal (about 444 mm) and the second bag beyond it.
TEST(IterativeOptimization, MergingReach) {
  struct Case {
    float second_y;  // centre of the second bag; the clump lies at y = 300
    bool joins;
  } cases[] = {{1000.f, true}, {700.f, false}};
  for (const auto& k : cases) {
    auto cloud = std::make_shared<Cloud>();
    const std::vector<int> a = addGrid(*cloud, -300, -200, 600, 400, 20);
    const std::vector<int> b = addGrid(*cloud, -300, k.second_y - 200, 600, 400, 20);
    const std::vector<int> clump = addGrid(*cloud, -30, 270, 60, 60, 10);
    SoftPackSegment s;
    prepareGrower(s, cloud);
    std::vector<float> sched;
    ASSERT_TRUE(s.isFindBest(sched));
    Clusters rg{cl(a), cl(b), cl(clump)}, out;
    stdoutOf([&] { s.iterativeOptimization(sched, -1, rg, out); });
    ASSERT_EQ(2u, out.size()) << k.second_y;
    std::map<int, int> in;
    for (size_t c = 0; c < out.size(); ++c)
      for (int i : out[c].indices)
        if (std::binary_search(clump.begin(), clump.end(), i)) ++in[static_cast<int>(c)];
    const double centre_a = lo3(*cloud, out[0].indices).y() < 0 ? 0 : 1;
    if (k.joins) {
      EXPECT_GT(in[static_cast<int>(centre_a)], static_cast<int>(clump.size()) / 2) << k.second_y;
      EXPECT_EQ(0, in[1 - static_cast<int>(centre_a)]);
    } else {
      EXPECT_TRUE(in.empty()) << k.second_y;
    }
  }
}

// ---------------------------------------------------------------------------
// discreteCurve

namespace {
// Least-squares line z = a + b y over the same binned profile and the
// smallest residual over the middle two thirds.
float referenceMinz(const Cloud& c, float bin) {
  float ymin = FLT_MAX, ymax = -FLT_MAX;
  for (const auto& p : c.points) ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
  const int bins = static_cast<int>((ymax - ymin) / bin) + 1;
  std::vector<double> sy(bins, 0), sz(bins, 0);
  std::vector<int> n(bins, 0);
  for (const auto& p : c.points) {
    const int b = static_cast<int>(static_cast<float>(static_cast<int>(p.y - ymin)) / bin);
    sy[b] += p.y, sz[b] += p.z, ++n[b];
  }
  std::vector<double> ys, zs;
  for (int b = 0; b < bins; ++b)
    if (n[b]) ys.push_back(sy[b] / n[b]), zs.push_back(sz[b] / n[b]);
  const int m = static_cast<int>(ys.size());
  Eigen::MatrixXd A(m, 2);
  Eigen::VectorXd z(m);
  for (int k = 0; k < m; ++k) A(k, 0) = 1, A(k, 1) = ys[k], z(k) = zs[k];
  const Eigen::Vector2d line = A.colPivHouseholderQr().solve(z);
  double best = DBL_MAX;
  for (int k = m / 6; k <= 5 * (m / 6); ++k) best = std::min(best, zs[k] - (line(0) + line(1) * ys[k]));
  return static_cast<float>(best);
}

// Two level bag tops along y with a groove `depth` deep between them (a
// 60 mm bottom, 30 mm walls) centred at y = `centre`, and their positions;
// some noise-free spread in x.
std::vector<int> profileCloud(Cloud& c, float depth, float angle_deg = 0.f, float centre = 0.f) {
  const float a = angle_deg * static_cast<float>(M_PI) / 180.f;
  std::vector<int> idx;
  for (float y = -450.f; y <= 450.f; y += 5.f)
    for (float x = -100.f; x <= 100.f; x += 25.f) {
      const float z = -depth * std::min(1.f, std::max(0.f, (60.f - std::abs(y - centre)) / 30.f));
      // Turned by -angle so that discreteCurve's turn by +angle restores it.
      idx.push_back(static_cast<int>(c.size()));
      c.push_back(pt(std::cos(a) * x + std::sin(a) * y, -std::sin(a) * x + std::cos(a) * y, z));
    }
  c.width = static_cast<std::uint32_t>(c.size());
  c.height = 1;
  return idx;
}
}  // namespace

TEST(DiscreteCurve, GrooveFlatAndUndefined) {
  SoftPackSegment s;
  // A 40 mm groove, seen along y (angle 0) and along x (angle 90).
  for (float angle : {0.f, 90.f}) {
    auto cloud = std::make_shared<Cloud>();
    const std::vector<int> idx = profileCloud(*cloud, 40.f, angle);
    s.segCloud = cloud;
    const float minz = s.discreteCurve(ptr(idx), angle);
    EXPECT_NEAR(-40.f, minz, 5.f) << angle;
    Cloud turned;
    const float axis[3] = {0, 0, 1}, t[3] = {0, 0, 0};
    torVan::rotatePointCloud(*cloud, turned, axis, angle, t, true, pcl::PointIndices());
    EXPECT_NEAR(referenceMinz(turned, s.sampleDistance), minz, 0.5f) << angle;
  }
  // The groove moved along the 900 mm profile (46 bins of 20 mm): the
  // middle range is bins 7..35, y -310..270. A groove whose 60 mm bottom
  // reaches into it counts (most of its 40 mm below the line); one whose
  // bottom lies outside, a dip at the profile's ends, does not.
  const struct {
    float centre;
    bool found;
  } moved[] = {{-360.f, false}, {-350.f, false}, {-330.f, true}, {0.f, true},
               {250.f, true},   {280.f, true},   {310.f, false}, {320.f, false}};
  for (const auto& m : moved) {
    auto cloud = std::make_shared<Cloud>();
    const std::vector<int> idx = profileCloud(*cloud, 40.f, 0.f, m.centre);
    s.segCloud = cloud;
    const float minz = s.discreteCurve(ptr(idx), 0.f);
    if (m.found) {
      EXPECT_LT(minz, -25.f) << m.centre;
      EXPECT_NEAR(referenceMinz(*cloud, s.sampleDistance), minz, 0.5f) << m.centre;
    } else {
      EXPECT_GT(minz, -10.f) << m.centre;
    }
  }
  // Two level tops touching without a groove.
  {
    auto cloud = std::make_shared<Cloud>();
    const std::vector<int> idx = profileCloud(*cloud, 0.f);
    s.segCloud = cloud;
    EXPECT_GT(s.discreteCurve(ptr(idx), 0.f), -10.f);
  }
  // Monotone: level, then rising in the last bins; the only turning point
  // lies outside the middle range.
  {
    auto cloud = std::make_shared<Cloud>();
    const std::vector<int> idx =
        addGrid(*cloud, 0, 0, 100, 900, 10, [](float, float y) { return std::max(0.f, y - 800.f); });
    s.segCloud = cloud;
    EXPECT_EQ(FLT_MAX, s.discreteCurve(ptr(idx), 0.f));
  }
  // Empty, one and two bins.
  {
    auto cloud = std::make_shared<Cloud>();
    const std::vector<int> one = addGrid(*cloud, 0, 0, 100, 10, 5);
    const std::vector<int> two = addGrid(*cloud, 0, 100, 100, 30, 10);
    s.segCloud = cloud;
    EXPECT_EQ(FLT_MAX, s.discreteCurve(ptr({}), 0.f));
    EXPECT_EQ(FLT_MAX, s.discreteCurve(nullptr, 0.f));
    EXPECT_EQ(FLT_MAX, s.discreteCurve(ptr(one), 0.f));
    EXPECT_EQ(FLT_MAX, s.discreteCurve(ptr(two), 0.f));
    EXPECT_THROW(s.discreteCurve(ptr({static_cast<int>(cloud->size())}), 0.f), std::out_of_range);
  }
}

// ---------------------------------------------------------------------------
// cutX_h, cutX_v, fusion

TEST(Cuts, CutXVByScores) {
  auto cloud = std::make_shared<Cloud>();
  const std::vector<int> plate = addGrid(*cloud, 0, 0, 1380, 400, 20);  // 70 x 21 points
  SoftPackSegment s;
  s.segCloud = cloud;
  ASSERT_EQ(0.f, s.minz_cut_1);
  const size_t F = plate.size() - 4;  // the corners have too few neighbours
  const auto x = [&](int i) { return cloud->points.at(static_cast<size_t>(i)).x; };
  struct Case {
    std::vector<float> scores;
    int row;
    std::vector<float> cuts;  // cut lines in x; none: the filtered cluster whole
  } cases[] = {
      {{0, 0, 0.9f, 0.9f, 0.9f}, 1, {460, 920}},
      {{0.9f, 0.9f, 0.9f, 0, 0}, 0, {460, 920}},
      {{0.9f, 0.9f, 0, 0, 0}, 0, {690}},
      {{0, 0.9f, 0.9f, 0.9f, 0.9f}, 0, {690}},
      {{0.9f, 0, 0.9f, 0, 0}, 0, {}},  // filled slots that are not neighbours
      {{0, 0, 0.61f, 0.6f, 0.9f}, 1, {}},
  };
  for (const auto& k : cases) {
    Clusters out;
    s.cutX_v(cl(plate), out, k.scores, k.row);
    ASSERT_EQ(k.cuts.size() + 1, out.size()) << k.cuts.size();
    size_t total = 0;
    for (size_t p = 0; p < out.size(); ++p) {
      total += out[p].indices.size();
      const float from = p == 0 ? -1e9f : k.cuts[p - 1], to = p == k.cuts.size() ? 1e9f : k.cuts[p];
      for (int i : out[p].indices) {
        EXPECT_GE(x(i), from);
        EXPECT_LT(x(i), to);
      }
    }
    EXPECT_EQ(F, total);
  }
  // Nothing reaches minSize: the input itself, corners included.
  Clusters out;
  const std::vector<int> small(plate.begin(), plate.begin() + 300);
  s.cutX_v(cl(small), out, {0.9f, 0.9f, 0.9f, 0, 0}, 0);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(small, out[0].indices);
  out.clear();
  s.cutX_v(cl({}), out, {0.9f, 0.9f, 0.9f, 0, 0}, 0);
  ASSERT_EQ(1u, out.size());
  EXPECT_TRUE(out[0].indices.empty());
  // With the profile check on, a level plate has no groove: kept whole.
  s.minz_cut_1 = -10.f;
  out.clear();
  const std::string printed = stdoutOf([&] { s.cutX_v(cl(plate), out, {0.9f, 0.9f, 0.9f, 0, 0}, 0); });
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(F, out[0].indices.size());
  EXPECT_NE(std::string::npos, printed.find("cutX_v_12 --> minz_1 = ")) << printed;
  EXPECT_NE(std::string::npos, printed.find("cutX_v_23 --> minz_2 = ")) << printed;
}

// Three bag tops on a plate that rises along y, with a narrow groove just
// left of each cut line (x 460 and 920), its far wall ending on the edge of
// a profile bin. Measured straight across (along x) a 40 mm groove reads
// 11.4 mm below the profile's line and is cut at -11, a 37 mm one reads
// 10.6 mm and is kept. Measured a degree off, the rows far from the first
// drift up to 5 mm across that bin edge and the 40 mm groove reads under
// 10.2 mm.
TEST(Cuts, CutXVGrooveDepthNearTheThreshold) {
  const auto groove = [](float x, float centre, float depth) {
    return -depth * std::max(0.f, 1.f - std::abs(x - centre) / 6.f);
  };
  struct Case {
    float depth;
    size_t pieces;
  } cases[] = {{40.f, 3}, {37.f, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.depth);
    auto cloud = std::make_shared<Cloud>();
    std::vector<int> plate;
    for (float y = 0.f; y <= 400.f; y += 10.f)
      for (float x = 0.f; x <= 1380.f; x += 2.f) {
        plate.push_back(static_cast<int>(cloud->size()));
        cloud->push_back(pt(x, y, 0.2f * y + groove(x, 454.f, k.depth) + groove(x, 914.f, k.depth)));
      }
    cloud->width = static_cast<std::uint32_t>(cloud->size());
    cloud->height = 1;
    SoftPackSegment s;
    s.segCloud = cloud;
    s.minz_cut_1 = -11.f;
    Clusters out;
    stdoutOf([&] { s.cutX_v(cl(plate), out, {0.9f, 0.9f, 0.9f, 0, 0}, 0); });
    ASSERT_EQ(k.pieces, out.size());
    if (k.pieces == 3) {
      EXPECT_LT(hi3(*cloud, out[0].indices).x(), 460.f);
      EXPECT_GE(lo3(*cloud, out[1].indices).x(), 460.f);
      EXPECT_LT(hi3(*cloud, out[1].indices).x(), 920.f);
      EXPECT_GE(lo3(*cloud, out[2].indices).x(), 920.f);
    }
  }
}

TEST(Cuts, CutXHAtTheMiddleUnlessLevel) {
  auto cloud = std::make_shared<Cloud>();
  // Two 380 mm tops with a 40 mm groove at x = 400 between them.
  const std::vector<int> pair = addGrid(
      *cloud, 0, 0, 800, 300, 10, [](float x, float) { return -40.f * std::max(0.f, 1 - std::abs(x - 400) / 60); });
  SoftPackSegment s;
  s.segCloud = cloud;
  for (float cut : {0.f, -10.f}) {
    s.minz_cut_1 = cut;
    Clusters out;
    s.cutX_h(cl(pair), out);
    ASSERT_EQ(2u, out.size()) << cut;
    EXPECT_EQ(pair.size(), out[0].indices.size() + out[1].indices.size());
    EXPECT_LT(hi3(*cloud, out[0].indices).x(), 400.f);
    EXPECT_GE(lo3(*cloud, out[1].indices).x(), 400.f);
  }
  auto flat = std::make_shared<Cloud>();
  const std::vector<int> level = addGrid(*flat, 0, 0, 800, 300, 10);
  s.segCloud = flat;
  Clusters out;
  const std::string printed = stdoutOf([&] { s.cutX_h(cl(level), out); });
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(level, out[0].indices);
  EXPECT_EQ(0u, printed.find("cutX_h --> minz = ")) << printed;
}

namespace {
// A segmenter over a 1380 x 1240 pile box with the pile prior in use.
void pileBox(SoftPackSegment& s, float w = 1380.f, float h = 1240.f) {
  s.pilePrior = 0;
  deriveLimits(s);
  s.pileMin = pt(0, 0, -50);
  s.pileMax = pt(w, h, 50);
}
}  // namespace

TEST(Fusion, MergeRemoveAndBand) {
  auto cloud = std::make_shared<Cloud>();
  // Pile state 0: slot 0 is x < 460, y < 760; slot 2 is x >= 920, y < 760.
  const std::vector<int> in0 = addGrid(*cloud, 40, 100, 380, 500, 20);
  const std::vector<int> a = addGrid(*cloud, 940, 460, 200, 400, 20);      // 3/4 in slot 2
  const std::vector<int> band = addGrid(*cloud, 1000, 100, 300, 200, 20);  // in slot 2
  const std::vector<int> b = addGrid(*cloud, 1160, 460, 200, 400, 20);     // 3/4 in slot 2
  SoftPackSegment s;
  s.segCloud = cloud;
  pileBox(s);
  ASSERT_EQ(0.6f, s.iou_T_1);
  // State -1 and 2: untouched.
  for (int state : {-1, 2}) {
    Clusters list{cl({}), cl(in0), cl(a)};
    s.fusion(list, state, -1);
    EXPECT_EQ(3u, list.size());
  }
  // The empty cluster goes; the band follows its cluster and stays out.
  Clusters list{cl({}), cl(in0), cl(band), cl(a), cl(b)};
  s.fusion(list, 0, 2);
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(in0, list[0].indices);
  EXPECT_EQ(band, list[1].indices);
  std::vector<int> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(ab, list[2].indices);
  // Without a band the band's own piece merges too (slot 2, whole).
  Clusters all{cl(in0), cl(band), cl(a), cl(b)};
  s.fusion(all, 0, -1);
  ASSERT_EQ(2u, all.size());
  std::vector<int> bab = band;
  bab.insert(bab.end(), ab.begin(), ab.end());
  EXPECT_EQ(bab, all[1].indices);
}

// ---------------------------------------------------------------------------
// Pile-aware update

namespace {
// Level tops of the 3 + 2 layout (pile state 0) at 10 mm spacing: three
// standing 460 x 760 at y in [0, 760], two lying 760 x 460 at y in [780,
// 1240]; pile state 1 has the lying row first (y in [0, 460]) and the
// standing one after (y in [480, 1240]). `z` lifts single tops.
struct Layer {
  std::shared_ptr<Cloud> cloud = std::make_shared<Cloud>();
  std::vector<std::vector<int>> tops;
  explicit Layer(std::function<float(int, float, float)> z = nullptr, int state = 0) {
    const auto zf = [&](int k) { return [k, z](float x, float y) { return z ? z(k, x, y) : 0.f; }; };
    const float standing = state == 0 ? 0.f : 480.f, lying = state == 0 ? 780.f : 0.f;
    for (int k = 0; k < 3; ++k) tops.push_back(addGrid(*cloud, 460.f * k, standing, 450, 760, 10, zf(k)));
    tops.push_back(addGrid(*cloud, 0, lying, 680, 460, 10, zf(3)));
    tops.push_back(addGrid(*cloud, 700, lying, 680, 460, 10, zf(4)));
  }
};

// Records of the first layer as judgePileState leaves them.
void recordLayer(SoftPackSegment& s, const Clusters& clusters, const std::vector<int>& other = {}) {
  s.layerMasks.clear();
  s.layerAreas.clear();
  s.topLayerIds.clear();
  s.otherLayerIds = other;
  s.recordLayers = true;
  for (size_t i = 0; i < clusters.size(); ++i) {
    if (std::find(other.begin(), other.end(), static_cast<int>(i)) != other.end()) continue;
    cv::Mat m;
    int area = 0;
    ASSERT_TRUE(s.getMask(clusters[i], m, area));
    s.topLayerIds.push_back(static_cast<int>(i));
  }
  s.recordLayers = false;
}

int owner(const Layer& l, int i) {
  for (size_t k = 0; k < l.tops.size(); ++k)
    if (std::binary_search(l.tops[k].begin(), l.tops[k].end(), i)) return static_cast<int>(k);
  return -1;
}
}  // namespace

// One region holding a standing and a lying bag is cut between the rows, in
// either pile state and on either side; with the profile check on
// (minz_cut_1 below 0) a level region shows no groove there and stays whole,
// and no cluster is trimmed after.
TEST(UpdateClusters, CrossRowRegionIsCutAtTheBoundary) {
  const struct {
    int state;
    size_t standing, lying;
    float minz_cut;
  } cases[] = {{0, 0, 3, 0.f}, {0, 2, 4, 0.f}, {1, 0, 3, 0.f}, {1, 2, 4, 0.f}, {0, 0, 3, -10.f}, {1, 2, 4, -10.f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " bags " << c.standing << " and " << c.lying
                                    << " minz_cut_1 " << c.minz_cut);
    Layer l(nullptr, c.state);
    SoftPackSegment s;
    s.sampleDistance = 10.f;
    s.segCloud = l.cloud;
    s.minz_cut_1 = c.minz_cut;
    pileBox(s);
    std::vector<int> cross = l.tops[c.standing];
    cross.insert(cross.end(), l.tops[c.lying].begin(), l.tops[c.lying].end());
    Clusters clusters{cl(cross)};
    for (size_t k = 0; k < l.tops.size(); ++k)
      if (k != c.standing && k != c.lying) clusters.push_back(cl(l.tops[k]));
    const Clusters before = clusters;
    recordLayer(s, clusters);
    const std::string printed = stdoutOf([&] { s.updateClusters_rg(clusters, c.state); });
    // Every point comes back once.
    std::vector<int> all = torVan::extractIndices(clusters);
    EXPECT_EQ(l.cloud->size(), all.size());
    EXPECT_EQ(all.size(), std::set<int>(all.begin(), all.end()).size());
    if (c.minz_cut < 0.f) {
      EXPECT_NE(std::string::npos, printed.find("pileState = " + std::to_string(c.state) + " : cutY -->")) << printed;
      std::set<std::vector<int>> got, want;
      for (const auto& k : clusters) got.insert(sorted(k.indices));
      for (const auto& k : before) want.insert(sorted(k.indices));
      EXPECT_TRUE(got == want) << "clusters cut or trimmed";
      continue;
    }
    EXPECT_EQ(std::string::npos, printed.find("cutY -->")) << printed;
    // No piece mixes the two bags; the standing bag keeps its top apart
    // from a 50 mm band next to the cut, which runs along the lying bag's
    // edge (y 780 in state 0, 460 in state 1).
    const pcl::PointIndices* band = nullptr;
    std::vector<int> lying;
    for (const auto& k : clusters) {
      std::set<int> owners;
      for (int i : k.indices) owners.insert(owner(l, i));
      EXPECT_EQ(1u, owners.size());
      if (*owners.begin() == static_cast<int>(c.lying)) lying.insert(lying.end(), k.indices.begin(), k.indices.end());
      const bool near = c.state == 0 ? lo3(*l.cloud, k.indices).y() > 600.f : hi3(*l.cloud, k.indices).y() < 640.f;
      if (*owners.begin() == static_cast<int>(c.standing) && near) band = &k;
    }
    EXPECT_EQ(l.tops[c.lying], sorted(lying));
    ASSERT_TRUE(band);
    const float lo = lo3(*l.cloud, band->indices).y(), hi = hi3(*l.cloud, band->indices).y();
    EXPECT_NEAR(c.state == 0 ? 780.f : 460.f, c.state == 0 ? lo + 50.f : hi - 50.f, 1.f) << lo << " " << hi;
  }
}

// A deep cluster among several first-layer records passes unchanged.
TEST(UpdateClusters, DeepClustersPassUnchanged) {
  Layer l([](int k, float x, float) { return k == 1 ? 0.4f * (x - 460.f) : 0.f; });  // 180 mm rise
  SoftPackSegment s;
  s.sampleDistance = 10.f;
  s.deep_T = 150.f;
  s.segCloud = l.cloud;
  pileBox(s);
  Clusters clusters;
  for (const auto& t : l.tops) clusters.push_back(cl(t));
  recordLayer(s, clusters);
  stdoutOf([&] { s.updateClusters_rg(clusters, 0); });
  bool found = false;
  for (const auto& c : clusters) found = found || sorted(c.indices) == l.tops[1];
  EXPECT_TRUE(found);
}

TEST(UpdateClusters, ModifyVTrimsLongClusters) {
  auto cloud = std::make_shared<Cloud>();
  // 460 wide and 1200 long in y; a seed (600 x 400) beside it.
  const auto make = [&](float step) {
    cloud->clear();
    const std::vector<int> lon =
        addGrid(*cloud, 0, 0, 460, 1200, 20, [step](float, float y) { return y > 600.f ? step : 0.f; });
    const std::vector<int> seed = addGrid(*cloud, 600, 1000, 600, 400, 20);
    return std::make_pair(lon, seed);
  };
  SoftPackSegment s;
  s.segCloud = cloud;
  deriveLimits(s);
  const float depth = s.length_1 + 30.f;  // 790
  for (int state : {0, 1}) {
    const auto [lon, seed] = make(0.f);
    Clusters out;
    s.modify_V({cl(lon), cl(seed)}, out, depth, state);
    ASSERT_EQ(2u, out.size());
    const Eigen::Vector3f lo = lo3(*cloud, out[0].indices), hi = hi3(*cloud, out[0].indices);
    if (state == 0) {
      EXPECT_EQ(0.f, lo.y());
      EXPECT_LE(hi.y(), 790.f);
      EXPECT_GE(hi.y(), 770.f);
    } else {
      EXPECT_GE(lo.y(), 410.f);
      EXPECT_LE(lo.y(), 430.f);
      EXPECT_EQ(1200.f, hi.y());
    }
    // The rest went to the seed, which comes last.
    EXPECT_EQ(lon.size() + seed.size(), out[0].indices.size() + out[1].indices.size());
  }
  // Band means 42 mm apart (9 of 40 rows raised 80 mm against 30 of 40):
  // only the higher band stays; nothing is placed.
  const auto [lon, seed] = make(80.f);
  Clusters out;
  const std::string printed = stdoutOf([&] { s.modify_V({cl(lon), cl(seed)}, out, depth, 0); });
  EXPECT_NE(std::string::npos, printed.find("deep_dif = 42 >= 40")) << printed;
  ASSERT_EQ(2u, out.size());
  EXPECT_NEAR(410.f, lo3(*cloud, out[0].indices).y(), 10.f);
  EXPECT_EQ(seed, out[1].indices);
}

// ---------------------------------------------------------------------------
// Expansion and clean-up

namespace {
// A level floor at 20 mm spacing and the positions inside a box around a
// centre.
std::vector<int> inside(const Cloud& c, float cx, float cy, float w, float h) {
  std::vector<int> v;
  for (size_t i = 0; i < c.size(); ++i)
    if (std::abs(c.points[i].x - cx) <= w / 2 && std::abs(c.points[i].y - cy) <= h / 2)
      v.push_back(static_cast<int>(i));
  return v;
}
}  // namespace

TEST(ApplyExpand, GrowsToBagSize) {
  struct Case {
    const char* what;
    int method;
    float w, h;
    float want_w, want_h;
  } cases[] = {
      {"aabb 400 x 300", 0, 400, 300, 760, 460},
      {"obb 400 x 300", 1, 400, 300, 760, 460},
      {"aabb 350 x 340 nearly square", 0, 350, 340, 350, 340},
      {"obb 350 x 340 nearly square", 1, 350, 340, 350, 340},
  };
  for (const auto& k : cases) {
    auto cloud = std::make_shared<Cloud>();
    addGrid(*cloud, -1000, -800, 2000, 1600, 20);
    SoftPackSegment s;
    s.segCloud = cloud;
    s.method_2 = k.method;
    s.minSize = 100;
    s.width_scale = s.height_scale = -1.f;
    deriveLimits(s);
    Clusters list{cl(inside(*cloud, 100, 40, k.w, k.h))};
    s.applyExpand(list);
    ASSERT_EQ(1u, list.size());
    const Eigen::Vector3f lo = lo3(*cloud, list[0].indices), hi = hi3(*cloud, list[0].indices);
    EXPECT_NEAR(k.want_w, hi.x() - lo.x(), 40.f) << k.what;
    EXPECT_NEAR(k.want_h, hi.y() - lo.y(), 40.f) << k.what;
    EXPECT_NEAR(100.f, 0.5f * (lo.x() + hi.x()), 20.f) << k.what;
    EXPECT_NEAR(40.f, 0.5f * (lo.y() + hi.y()), 20.f) << k.what;
  }
}

// Clusters lower than the stratification limit, and every cluster with
// fixed fractions of 0, keep their footprint (axis-aligned and oriented
// boxes); the lower of two touching clusters cannot take the higher one's
// points.
TEST(ApplyExpand, StratificationFixedFractionsAndOrder) {
  auto cloud = std::make_shared<Cloud>();
  addGrid(*cloud, -1000, -800, 2000, 1600, 20, [](float x, float) { return x < 0 ? 100.f : 0.f; });
  SoftPackSegment s;
  s.segCloud = cloud;
  s.minSize = 100;
  deriveLimits(s);
  const std::vector<int> high = inside(*cloud, -500, 0, 400, 300), low = inside(*cloud, 500, 0, 400, 300);
  for (int method : {0, 1})
    for (float fixed : {-1.f, 0.f}) {
      s.method_2 = method;
      s.width_scale = s.height_scale = fixed;
      Clusters list{cl(low), cl(high)};
      s.applyExpand(list);
      const Eigen::Vector3f lo = lo3(*cloud, list[0].indices), hi = hi3(*cloud, list[0].indices);
      EXPECT_NEAR(400.f, hi.x() - lo.x(), 20.f) << method << " " << fixed;
      EXPECT_NEAR(300.f, hi.y() - lo.y(), 20.f) << method << " " << fixed;
      const Eigen::Vector3f l2 = lo3(*cloud, list[1].indices), h2 = hi3(*cloud, list[1].indices);
      EXPECT_NEAR(fixed < 0 ? 760.f : 400.f, h2.x() - l2.x(), 40.f) << method << " " << fixed;
      EXPECT_NEAR(fixed < 0 ? 460.f : 300.f, h2.y() - l2.y(), 40.f) << method << " " << fixed;
    }
  s.method_2 = 0;
  // Two touching clusters on one sloping floor, the first higher: it grows
  // first (over the free column between them), and the second, growing over
  // the first's side, cannot take its points.
  auto slope = std::make_shared<Cloud>();
  addGrid(*slope, -1000, -800, 2000, 1600, 20, [](float x, float) { return -0.01f * x; });
  s.segCloud = slope;
  s.width_scale = s.height_scale = -1.f;
  s.deep_scale = 10.f;  // the boxes hold the whole slope
  const std::vector<int> first = inside(*slope, -210, 0, 400, 300), second = inside(*slope, 210, 0, 400, 300);
  Clusters list{cl(second), cl(first)};
  s.applyExpand(list);
  const std::vector<int> grown_first = sorted(list[1].indices), grown_second = sorted(list[0].indices);
  std::vector<int> both;
  std::set_intersection(grown_first.begin(), grown_first.end(), grown_second.begin(), grown_second.end(),
                        std::back_inserter(both));
  EXPECT_TRUE(both.empty());
  // Both keep their own points (the final outlier filter may drop a few
  // at the corners).
  const auto kept = [](const std::vector<int>& own, const std::vector<int>& grown) {
    size_t n = 0;
    for (int i : own) n += std::binary_search(grown.begin(), grown.end(), i);
    return static_cast<double>(n) / static_cast<double>(own.size());
  };
  EXPECT_GT(kept(first, grown_first), 0.97);
  EXPECT_GT(kept(second, grown_second), 0.97);
  EXPECT_LT(lo3(*slope, grown_first).x(), -500.f);
  EXPECT_GT(hi3(*slope, grown_second).x(), 500.f);
}

TEST(ApplyExpand, EmptyClustersAndBoxes) {
  auto cloud = std::make_shared<Cloud>();
  addGrid(*cloud, 0, 0, 400, 400, 20);
  SoftPackSegment s;
  s.segCloud = cloud;
  deriveLimits(s);
  Clusters list{cl({})};
  s.applyExpand(list);
  EXPECT_TRUE(list[0].indices.empty());  // not grown over the whole scene
  // No point in the box, and a tolerance of 0: the collected points.
  const Eigen::Vector3f far(5000, 5000, 0);
  EXPECT_TRUE(s.applyExpandAABB(cloud, far, far, 1, 0, 24, 0, 0, 0, nullptr).empty());
  const auto box = s.applyExpandAABB(cloud, Eigen::Vector3f(0, 0, -1), Eigen::Vector3f(100, 100, 1), 1, 0, 0.f, 0.5f,
                                     0.f, 0.f, nullptr);
  EXPECT_EQ(static_cast<size_t>(8 * 6), box.size());  // x in [0, 150], y in [0, 100]
  EXPECT_TRUE(
      s.applyExpandAABB(cloud, Eigen::Vector3f(0, 0, -1), Eigen::Vector3f(100, 100, 1), 1, 0, 0.f, 0, 0, 0, ptr({}))
          .empty());
}

TEST(SmothContour, TrimsTheOutlineOnly) {
  auto cloud = std::make_shared<Cloud>();
  // Voxel-like points: the first column on the cell edge, the others 5 mm
  // into their cells.
  std::vector<int> plate;
  for (int i = 0; i < 31; ++i)
    for (int j = 0; j < 21; ++j) {
      plate.push_back(static_cast<int>(cloud->size()));
      cloud->push_back(pt(i == 0 ? 0.f : 20.f * i + 5.f, j == 0 ? 0.f : 20.f * j + 5.f, 0.f));
    }
  SoftPackSegment s;
  s.segCloud = cloud;
  pcl::PointIndices c = cl(plate);
  const std::vector<int> removed = s.smothContour(c);
  EXPECT_TRUE(std::is_sorted(removed.begin(), removed.end()));
  EXPECT_EQ(plate.size(), removed.size() + c.indices.size());
  // Only points near the corners go; every edge keeps its middle.
  for (int i : removed) {
    const auto& p = cloud->points[static_cast<size_t>(i)];
    const float dx = std::min(p.x, 605.f - p.x), dy = std::min(p.y, 405.f - p.y);
    EXPECT_LT(dx + dy, 80.f) << p.x << " " << p.y;
  }
  EXPECT_LE(removed.size(), 4u * 6u);
  // Two separate parts: unchanged.
  const std::vector<int> other = addGrid(*cloud, 1000, 0, 200, 200, 20);
  std::vector<int> two = plate;
  two.insert(two.end(), other.begin(), other.end());
  pcl::PointIndices t = cl(two);
  EXPECT_TRUE(s.smothContour(t).empty());
  EXPECT_EQ(two, t.indices);
}

TEST(DeleteMisidentification, RemovesGroovedLowerClusters) {
  auto cloud = std::make_shared<Cloud>();
  // Measured tops are never exactly level: half a millimetre of ripple.
  const auto ripple = [](float x, float y) { return 0.5f * std::sin(0.37f * x + 0.91f * y); };
  const auto grooveX = [&](float cx, float z0) {
    return [=](float x, float y) { return z0 + ripple(x, y) - 60.f * std::max(0.f, 1 - std::abs(x - cx) / 60); };
  };
  const auto level = [&](float z0) { return [=](float x, float y) { return z0 + ripple(x, y); }; };
  const std::vector<int> top = addGrid(*cloud, -2000, 0, 760, 460, 20, level(300));
  const std::vector<int> grooved = addGrid(*cloud, -1000, 0, 760, 460, 20, grooveX(-620, 0));
  const std::vector<int> near_top = addGrid(*cloud, 0, 0, 760, 460, 20, grooveX(380, 290));
  const std::vector<int> square = addGrid(*cloud, 1000, 0, 460, 460, 20, grooveX(1230, 0));
  const std::vector<int> flat = addGrid(*cloud, 2000, 0, 760, 460, 20, level(0));
  const std::vector<int> grooved_y = addGrid(*cloud, 3000, 0, 460, 760, 20, [&](float x, float y) {
    return ripple(x, y) - 60.f * std::max(0.f, 1 - std::abs(y - 380) / 60);
  });
  for (int method : {0, 1}) {
    SoftPackSegment s;
    s.segCloud = cloud;
    s.method_2 = method;
    s.minz_cut_2 = -20.f;
    Clusters list{cl(top), cl(grooved), cl(near_top), cl({}), cl(square), cl(flat), cl(grooved_y)};
    LogCapture log;
    s.deleteMisidentification(list);
    ASSERT_EQ(5u, list.size()) << method;
    EXPECT_EQ(top, list[0].indices);
    EXPECT_EQ(near_top, list[1].indices);
    EXPECT_TRUE(list[2].indices.empty());
    EXPECT_EQ(square, list[3].indices);
    EXPECT_EQ(flat, list[4].indices);
    EXPECT_TRUE(log.starts(2, "Erase --> minz = -")) << method;
    EXPECT_TRUE(log.starts(1, "中间高度和两侧的差：minz=")) << method;
  }
}

// ---------------------------------------------------------------------------
// Bag splitting and aligning

namespace {
BagPose bagOf(int length, int width, int code = 0, float yaw_deg = 0.f) {
  BagPose b;
  b.length = length;
  b.width = width;
  b.check_code = code;
  b.side_ratio = static_cast<float>(width) / static_cast<float>(length);
  b.fill_rate = 0.9f;
  b.pose.linear() = Eigen::AngleAxisf(yaw_deg * static_cast<float>(M_PI) / 180.f, Eigen::Vector3f::UnitZ()).matrix();
  return b;
}
}  // namespace

TEST(RunSplitting, HalvesAndRefusals) {
  SoftPackWrapper d;
  d.enable_split_ = true;
  // Reference size: the mean of the accepted bags.
  d.bags_ = {bagOf(600, 400), bagOf(610, 410), bagOf(620, 420)};
  d.irregular_bags_ = {bagOf(500, 300, 1)};
  {
    LogCapture log;
    d.runSplitting();
    EXPECT_TRUE(log.has(1, "开始拆分大尺寸软包 std_len: 610, 410"));
    EXPECT_FALSE(log.starts(1, "origin size ratio: "));
    EXPECT_EQ(3u, d.bags_.size());
  }
  // An 820 x 600 bag at 30 degrees, its points on a 10 mm grid.
  const float yaw = 30.f;
  BagPose big = bagOf(820, 600, 2, yaw);
  big.pose.translation() = Eigen::Vector3f(100.f, -50.f, 1800.f);
  auto cloud = std::make_shared<Cloud>();
  for (float u = -405.f; u <= 405.f; u += 10.f)
    for (float v = -295.f; v <= 295.f; v += 10.f) {
      const Eigen::Vector3f p = big.pose * Eigen::Vector3f(u, v, 0.f);
      big.indices.indices.push_back(static_cast<int>(cloud->size()));
      cloud->push_back(pt(p.x(), p.y(), p.z()));
    }
  d.detection_cloud_ = cloud;
  d.bags_ = {bagOf(600, 410), bagOf(600, 410)};
  d.irregular_bags_ = {big, bagOf(740, 430, 2), bagOf(800, 500, 3)};
  LogCapture log;
  d.runSplitting();
  EXPECT_TRUE(log.has(1, "origin size ratio: 1.36667, 1.46341"));
  EXPECT_TRUE(log.has(1, "new size ratio: 1, 1, sum: 2"));
  EXPECT_TRUE(log.has(2, "size too small, no segment!"));  // the 740 x 430 bag
  ASSERT_EQ(4u, d.bags_.size());
  EXPECT_EQ(3u, d.irregular_bags_.size());
  EXPECT_EQ(2, d.irregular_bags_[0].check_code);
  const Eigen::Matrix3f R = big.pose.linear();
  for (int k = 0; k < 2; ++k) {
    const BagPose& h = d.bags_[2 + static_cast<size_t>(k)];
    EXPECT_EQ(600, h.length);
    EXPECT_EQ(410, h.width);
    EXPECT_EQ(0, h.check_code);
    EXPECT_EQ(big.side_ratio, h.side_ratio);
    EXPECT_EQ(big.fill_rate, h.fill_rate);
    EXPECT_EQ(0.f, h.rect.size.width);
    EXPECT_TRUE(h.pose.linear().col(0).isApprox(R.col(1), 1e-5f));
    EXPECT_TRUE(h.pose.linear().col(1).isApprox(-R.col(0), 1e-5f));
    EXPECT_TRUE(h.pose.linear().col(2).isApprox(R.col(2), 1e-5f));
    // First the half on the +x side of the bag, centred 205 mm out.
    const Eigen::Vector3f want = big.pose * Eigen::Vector3f(k == 0 ? 205.f : -205.f, 0.f, 0.f);
    EXPECT_LT((h.pose.translation() - want).norm(), 6.f) << k;
    EXPECT_EQ(big.indices.indices.size() / 2, h.indices.indices.size());
    EXPECT_EQ(0u, h.indices.header.seq);
  }
  // A too-big bag whose points all lie on one side gives only that half.
  BagPose one = big;
  one.indices.indices.clear();
  for (int i : big.indices.indices)
    if ((big.pose.inverse() * cloud->points[static_cast<size_t>(i)].getVector3fMap()).x() > 0.f)
      one.indices.indices.push_back(i);
  d.bags_ = {bagOf(600, 410)};
  d.irregular_bags_ = {one};
  d.runSplitting();
  EXPECT_EQ(2u, d.bags_.size());
  // Switched off, or nothing rejected: not even the first line.
  d.enable_split_ = false;
  LogCapture quiet;
  d.runSplitting();
  d.enable_split_ = true;
  d.irregular_bags_.clear();
  d.runSplitting();
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(RunAligning, OrderAndGroups) {
  struct Case {
    std::vector<float> yaws;
    std::vector<float> order;
    const char* printed;
    const char* groups;
  } cases[] = {
      {{10, 12, 80}, {80, 10, 12}, "3\n", "分组数量: 1"},
      {{20, -28, -30}, {-30, -28, 20}, "2\n1\n", "分组数量: 2"},
  };
  for (const auto& k : cases) {
    SoftPackWrapper d;
    d.enable_align_ = true;
    for (float y : k.yaws) d.bags_.push_back(bagOf(600, 400, 0, y));
    LogCapture log;
    const std::string printed = stdoutOf([&] { d.runAligning(); });
    EXPECT_EQ(k.printed, printed);
    EXPECT_TRUE(log.has(0, k.groups));
    EXPECT_TRUE(log.has(0, "start to run aligning, total bags: 3"));
    for (size_t i = 0; i < k.order.size(); ++i)
      EXPECT_NEAR(k.order[i], sorbanet::foldedYaw(d.bags_[i].pose.linear().col(0)), 1e-3f);
  }
  SoftPackWrapper d;
  d.enable_align_ = true;
  d.bags_ = {bagOf(600, 400)};
  LogCapture log;
  EXPECT_EQ("", stdoutOf([&] { d.runAligning(); }));
  EXPECT_TRUE(log.has(0, "start to run aligning, total bags: 1"));
  EXPECT_FALSE(log.starts(0, "分组数量"));
}
