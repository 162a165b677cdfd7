// Index-set algebra, statistics and extraction, boxes, planes and drawing.
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <pcl/common/centroid.h>
#include <pcl/common/common.h>
#include <opencv2/imgproc.hpp>

#include "selvatrix/base_3d.h"
#include "selvatrix/common_3d.h"
#include "selvatrix/plane.h"
#include "selvatrix/visualization.h"

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using V = std::vector<int>;

namespace {

// The three default colour values differ, so a test can tell the channels apart.
// CorrespondencesCoverAndRepaint reads the default red of 10 back from a copied point.
pcl::PointXYZRGB pt(float x, float y, float z, uint8_t r = 10, uint8_t g = 20, uint8_t b = 30) {
  pcl::PointXYZRGB p(r, g, b);
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

// Point i has x = i, so the x of an extracted point tells which source index it came from.
Cloud::Ptr lineCloud(int n) {
  Cloud::Ptr c(new Cloud);
  for (int i = 0; i < n; ++i) c->push_back(pt(static_cast<float>(i), 0, 0));
  return c;
}

pcl::PointIndices clusterOf(V v) {
  pcl::PointIndices c;
  c.indices = std::move(v);
  return c;
}

}  // namespace

// ---------------------------------------------------------------- sets

TEST(SelvaTrixSets, MultisetOperatorsFollowSortedRangeSemantics) {
  // Repeats count: a value found m times in a and n times in b appears min(m, n) times in andR,
  // max(m, n) times in orR and max(m - n, 0) times in minusR. In the first case 2 occurs twice in
  // a and three times in b, which gives two, three and none. Results come out sorted even when the
  // inputs are not.
  struct Case {
    V a, b, andR, orR, minusR;
  } cases[] = {
      {{3, 1, 2, 2}, {2, 2, 2, 5, 1}, {1, 2, 2}, {1, 2, 2, 2, 3, 5}, {3}},
      {{4, 1, 4, 7}, {4}, {4}, {1, 4, 4, 7}, {1, 4, 7}},
      {{4, 1}, {}, {}, {1, 4}, {1, 4}},
      {{}, {1}, {}, {1}, {}},
      {{}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Copies taken before any operator runs. The results are sorted, and an operator that sorted
    // its operands directly to get there would differ from these at the end of the loop.
    const V a0 = c.a, b0 = c.b;
    EXPECT_EQ((c.a && c.b), c.andR);
    EXPECT_EQ((c.a || c.b), c.orR);
    EXPECT_EQ(c.a - c.b, c.minusR);
    V inPlace = c.a;
    inPlace -= c.b;
    EXPECT_EQ(inPlace, c.minusR);
    EXPECT_EQ(c.a, a0);  // operands never reordered
    EXPECT_EQ(c.b, b0);
  }
}

TEST(SelvaTrixSets, ClusterListsFlattenBeforeDifference) {
  const std::vector<pcl::PointIndices> cl = {clusterOf({1, 2}), clusterOf({2, 3})};
  // The clusters flatten to {1, 2, 2, 3} with the shared 2 kept twice, so both 2s on the left are
  // cancelled. Merging them into a set first would leave {2, 5}.
  EXPECT_EQ((V{2, 2, 5} - cl), (V{5}));
  V a{2, 2, 5};
  a -= cl;
  EXPECT_EQ(a, (V{5}));
  EXPECT_EQ((cl - V{}), (V{1, 2, 2, 3}));
  // Only one of the two 2s is removed, since each element on the right cancels a single match.
  EXPECT_EQ((cl - V{2}), (V{1, 2, 3}));
  const std::vector<pcl::PointIndices> other = {clusterOf({3, 9})};
  EXPECT_EQ(cl - other, (V{1, 2, 2}));
}

TEST(SelvaTrixSets, ClusterConcatenationCopiesWholeClusters) {
  std::vector<pcl::PointIndices> a = {clusterOf({5, 1})}, b = {clusterOf({2})};
  // Set on one cluster only, to show that concatenation carries the header along with the indices.
  a[0].header.frame_id = "A";
  EXPECT_TRUE((std::vector<pcl::PointIndices>{} + std::vector<pcl::PointIndices>{}).empty());
  const auto ab = a + b;
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_EQ(ab[0].indices, (V{5, 1}));
  EXPECT_EQ(ab[0].header.frame_id, "A");
  EXPECT_EQ(ab[1].indices, (V{2}));
  a += b;
  ASSERT_EQ(a.size(), 2u);
  // Source and destination are the same vector here, so growing it can move the elements while
  // they are still being read. The two checks below confirm that the second half repeats the first
  // in order.
  a += a;  // self-append doubles the list
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[2].indices, (V{5, 1}));
  EXPECT_EQ(a[3].indices, (V{2}));
}

TEST(SelvaTrixSets, RotationMovesPositionsOnly) {
  Cloud c;
  c.push_back(pt(1, 0, 0, 7, 8, 9));
  c.push_back(pt(std::nanf(""), 2, 3));
  c.is_dense = false;
  c.header.frame_id = "cam";
  // A quarter turn about z takes (1, 0, 0) to (0, 1, 0). The cosine of the float angle is not
  // exactly zero, hence the tolerance on the first two checks.
  const Eigen::Matrix3f rz =
      Eigen::AngleAxisf(static_cast<float>(M_PI / 2), Eigen::Vector3f::UnitZ()).toRotationMatrix();
  const Cloud r = c * rz;
  EXPECT_NEAR(r[0].x, 0.f, 1e-6f);
  EXPECT_NEAR(r[0].y, 1.f, 1e-6f);
  EXPECT_EQ(r[0].r, 7);
  EXPECT_EQ(r[0].b, 9);
  EXPECT_TRUE(std::isnan(r[1].x));
  // Multiplying by the matrix would spread the NaN in x to the other coordinates, because NaN
  // times zero is still NaN. An unchanged y of 2 shows that the point was skipped.
  EXPECT_EQ(r[1].y, 2.f);  // non-finite points left as they are
  EXPECT_EQ(r.header.frame_id, "cam");
  const Cloud same = c * Eigen::Matrix3f::Identity();
  EXPECT_EQ(same[0].getVector3fMap(), c[0].getVector3fMap());
  Cloud inPlace = c;
  inPlace *= rz;
  EXPECT_EQ(inPlace[0].getVector3fMap(), r[0].getVector3fMap());
}

// ------------------------------------------------------ statistics

TEST(SelvaTrixStats, CentroidMatchesPclAndGuardsEmptyInput) {
  Cloud c;
  c.push_back(pt(0, 0, 0));
  c.push_back(pt(2, 4, 6));
  // An empty index list stands for the whole cloud, giving the mean of both points. The list {1}
  // in the next check selects the second point alone.
  EXPECT_EQ(torVan::computeCentroid(c, {}), Eigen::Vector3f(1, 2, 3));
  EXPECT_EQ(torVan::computeCentroid(c, {1}), Eigen::Vector3f(2, 4, 6));

  Cloud mixed = c;
  // With is_dense false PCL leaves non-finite points out of both the sum and the count, so the
  // infinite point must not shift the mean.
  mixed.push_back(pt(std::numeric_limits<float>::infinity(), 0, 0));
  mixed.is_dense = false;
  Eigen::Vector4f ref;
  pcl::compute3DCentroid(mixed, ref);
  EXPECT_TRUE(torVan::computeCentroid(mixed, {}).isApprox(ref.head<3>()));

  Cloud bad;
  bad.push_back(pt(std::nanf(""), 1, 1));
  bad.is_dense = false;
  // Points that are all non-finite give NaN, while a cloud without points gives zero, as checked
  // next. Callers have to handle the two cases separately.
  EXPECT_TRUE(torVan::computeCentroid(bad, {}).array().isNaN().all());

  EXPECT_EQ(torVan::computeCentroid(Cloud(), {}), Eigen::Vector3f::Zero());
}

TEST(SelvaTrixStats, MinMaxMatchesPclAndKeepsStartValuesWhenEmpty) {
  Cloud::Ptr c(new Cloud);
  // The fixed seed gives the same points on each run.
  cv::RNG rng(3);
  for (int i = 0; i < 200; ++i) c->push_back(pt(rng.uniform(-5.f, 5.f), rng.uniform(-5.f, 5.f), rng.uniform(0.f, 9.f)));
  // Only x is NaN, while y and z lie far above the random ranges. If the point were filtered by
  // coordinate instead of being dropped whole, the upper bounds would become 100.
  c->push_back(pt(std::nanf(""), 100, 100));
  c->is_dense = false;
  Eigen::Vector3f lo, hi;
  torVan::getMinMax3D(*c, lo, hi, {});
  pcl::PointXYZRGB rlo, rhi;
  pcl::getMinMax3D(*c, rlo, rhi);
  EXPECT_EQ(lo, rlo.getVector3fMap());
  EXPECT_EQ(hi, rhi.getVector3fMap());

  // lo and hi still hold the previous result, so this also shows that they are reset. The returned
  // bounds are inverted, with lo above hi, which marks that no point was seen.
  torVan::getMinMax3D(Cloud(), lo, hi, {});
  EXPECT_EQ(lo, Eigen::Vector3f::Constant(FLT_MAX));
  EXPECT_EQ(hi, Eigen::Vector3f::Constant(-FLT_MAX));
}

TEST(SelvaTrixStats, DownsamplingUsesOneCubicLeaf) {
  Cloud::Ptr c(new Cloud);
  // The 0.01 offset keeps points off the cell borders: along each axis five values (0.01 to 0.41)
  // fall below 0.5 and five (0.51 to 0.91) above it.
  for (int x = 0; x < 10; ++x)
    for (int y = 0; y < 10; ++y) c->push_back(pt(x * 0.1f + 0.01f, y * 0.1f + 0.01f, 0));
  // A zero or negative leaf size gives an empty cloud rather than the unfiltered input.
  EXPECT_TRUE(torVan::downsampling(c, 0.f, 1.f, 1.f).empty());
  EXPECT_TRUE(torVan::downsampling(c, -1.f, 1.f, 1.f).empty());
  // Only the first size counts. If y used its own leaf of 0.01, the ten rows would stay apart and
  // give 2 x 10 = 20 points; with 7 in the next call it would be 2 x 1 = 2.
  const Cloud a = torVan::downsampling(c, 0.5f, 0.01f, 0.01f);
  const Cloud b = torVan::downsampling(c, 0.5f, 7.f, 9.f);
  EXPECT_EQ(a.size(), 4u);  // 2 x 2 cells of 0.5
  EXPECT_EQ(b.size(), a.size());
}

TEST(SelvaTrixExtract, ClusterExtractionKeepsOrderAndChecksRange) {
  const Cloud::Ptr c = lineCloud(4);
  std::vector<pcl::PointIndices> cl = {clusterOf({2, 0}), clusterOf({2})};
  // Points follow cluster order and then index order, and point 2 is copied twice because both
  // clusters name it.
  const Cloud out = torVan::extractPointCloud(c, cl);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].x, 2.f);
  EXPECT_EQ(out[1].x, 0.f);
  EXPECT_EQ(out[2].x, 2.f);
  EXPECT_EQ(out.width, 3u);
  EXPECT_EQ(out.height, 1u);
  // Index 4 is one past the end of a four-point cloud, the smallest index that has to throw.
  std::vector<pcl::PointIndices> bad = {clusterOf({4})};
  EXPECT_THROW(torVan::extractPointCloud(c, bad), std::out_of_range);
}

TEST(SelvaTrixExtract, IndexSetExtractionBothWays) {
  const Cloud::Ptr c = lineCloud(5);
  pcl::PointIndices::Ptr set(new pcl::PointIndices);
  set->indices = {3, 1, 3};
  // The positive direction keeps the order and the repeats of the set, giving points 3, 1, 3.
  const Cloud pos = torVan::extractPointCloud(c, set, false);
  ASSERT_EQ(pos.size(), 3u);
  EXPECT_EQ(pos[0].x, 3.f);
  EXPECT_EQ(pos[2].x, 3.f);
  // The negative direction returns the points not named, in cloud order. The repeated 3 makes no
  // difference: 0, 2 and 4 remain.
  const Cloud neg = torVan::extractPointCloud(c, set, true);
  ASSERT_EQ(neg.size(), 3u);
  EXPECT_EQ(neg[0].x, 0.f);
  EXPECT_EQ(neg[1].x, 2.f);
  EXPECT_EQ(neg[2].x, 4.f);
}

TEST(SelvaTrixExtract, NegativeIndicesWithSubsetsAndClusters) {
  const Cloud::Ptr c5 = lineCloud(5);
  pcl::PointIndices::Ptr set(new pcl::PointIndices);
  set->indices = {1, 3};
  EXPECT_EQ(torVan::extractNegativeIndices(c5, set), (V{0, 2, 4}));
  pcl::PointIndices::Ptr subset(new pcl::PointIndices);
  subset->indices = {4, 0, 1};
  // With a subset the complement is taken inside it, so {0, 1, 4} without {1, 3} leaves {0, 4}.
  // Index 2 is absent because the subset never held it.
  EXPECT_EQ(torVan::extractNegativeIndices(c5, set, subset), (V{0, 4}));
  EXPECT_EQ(subset->indices, (V{0, 1, 4}));  // sorted in place
  pcl::PointIndices::Ptr empty(new pcl::PointIndices);
  // An empty subset means no candidates and gives an empty result, unlike leaving the argument
  // out, which means the whole cloud.
  EXPECT_TRUE(torVan::extractNegativeIndices(c5, set, empty).empty());

  const Cloud::Ptr c6 = lineCloud(6);
  const std::vector<pcl::PointIndices> cl = {clusterOf({0, 1}), clusterOf({2}), clusterOf({3})};
  // The last argument names the one cluster that is not subtracted. Clusters 0 and 2 remove {0, 1}
  // and {3}, so index 2 from cluster 1 survives together with the unclustered 4 and 5.
  EXPECT_EQ(torVan::extractNegativeIndices(c6, cl, 1ul), (V{2, 4, 5}));
  // The cast of -1 gives the largest unsigned long, which matches no cluster, so all three are
  // subtracted.
  EXPECT_EQ(torVan::extractNegativeIndices(c6, cl, static_cast<unsigned long>(-1)), (V{4, 5}));
}

// -------------------------------------------------------------- OBB

namespace {

// Fills the cuboid with 11 x 11 x 5 points, centred on t after the turn by R. The grid reaches
// both ends of each side, so the measured extents are sx, sy and sz themselves: with sx = 8 the
// local x runs from -4 to 4.
Cloud::Ptr cuboid(float sx, float sy, float sz, const Eigen::Matrix3f& R, const Eigen::Vector3f& t) {
  Cloud::Ptr c(new Cloud);
  for (int i = 0; i <= 10; ++i)
    for (int j = 0; j <= 10; ++j)
      for (int k = 0; k <= 4; ++k) {
        const Eigen::Vector3f local((i / 10.f - 0.5f) * sx, (j / 10.f - 0.5f) * sy, (k / 4.f - 0.5f) * sz);
        const Eigen::Vector3f w = R * local + t;
        c->push_back(pt(w.x(), w.y(), w.z()));
      }
  return c;
}

}  // namespace

TEST(SelvaTrixObb, RecoversRotatedCuboidAboutZ) {
  const Eigen::Matrix3f R = Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitZ()).toRotationMatrix();
  const Eigen::Vector3f t(10, -4, 3);
  const Cloud::Ptr c = cuboid(8, 2, 1, R, t);
  const torVan::OBB box = torVan::getOBB(c, 1, nullptr, Eigen::Vector3f(0, 0, 1));
  const Eigen::Vector3f size = box.max_point.getVector3fMap() - box.min_point.getVector3fMap();
  // Side lengths along the box's x and y as OpenCV's rectangle reports them.
  std::vector<cv::Point2f> xy;
  for (const auto& p : c->points) xy.emplace_back(p.x, p.y);
  const cv::RotatedRect rr = cv::minAreaRect(xy);
  // Larger side is compared with larger side, because OpenCV may report the same rectangle with
  // width and height swapped.
  EXPECT_NEAR(std::max(size.x(), size.y()), std::max(rr.size.width, rr.size.height), 1e-3f);
  EXPECT_NEAR(std::min(size.x(), size.y()), std::min(rr.size.width, rr.size.height), 1e-3f);
  EXPECT_NEAR(size.z(), 1.f, 1e-4f);
  EXPECT_TRUE(box.position.getVector3fMap().isApprox(t, 1e-4f));
  // Rotation about z only, orthonormal, z axis kept.
  EXPECT_TRUE(box.rotation.col(2).isApprox(Eigen::Vector3f::UnitZ(), 1e-5f));
  EXPECT_TRUE((box.rotation.transpose() * box.rotation).isIdentity(1e-5f));
  // Every point lies inside the box.
  for (const auto& p : c->points) {
    // The transpose undoes the rotation, which takes the point into the box frame. min_point and
    // max_point are offsets from position along the box axes, not world coordinates.
    const Eigen::Vector3f q = box.rotation.transpose() * (p.getVector3fMap() - box.position.getVector3fMap());
    EXPECT_TRUE((q.array() >= box.min_point.getVector3fMap().array() - 1e-3f).all());
    EXPECT_TRUE((q.array() <= box.max_point.getVector3fMap().array() + 1e-3f).all());
  }
  EXPECT_EQ(box.position.data[3], 1.f);
  // The box is the cuboid itself: its eight corners are the cuboid's corners
  // (a box mirrored about the rectangle's axis has the same side lengths but
  // other corners).
  std::vector<Eigen::Vector3f> corners;
  for (float x : {box.min_point.x, box.max_point.x})
    for (float y : {box.min_point.y, box.max_point.y})
      for (float z : {box.min_point.z, box.max_point.z})
        corners.push_back(box.rotation * Eigen::Vector3f(x, y, z) + box.position.getVector3fMap());
  // Half the sides of the 8 x 2 x 1 cuboid. Each true corner is matched to the nearest box corner,
  // since the order of the box corners is not fixed.
  for (float x : {-4.f, 4.f})
    for (float y : {-1.f, 1.f})
      for (float z : {-0.5f, 0.5f}) {
        const Eigen::Vector3f want = R * Eigen::Vector3f(x, y, z) + t;
        float nearest = std::numeric_limits<float>::max();
        for (const auto& c8 : corners) nearest = std::min(nearest, (c8 - want).norm());
        EXPECT_LT(nearest, 1e-3f) << want.transpose();
      }
}

// The box's x axis lies along the footprint's longer side whatever the
// rectangle's angle: a 10 x 4 x 1 cuboid turned about z has extents 10, 4
// and 1 in the box's own axes, and its x axis is the cuboid's, pointing
// towards +x (the way the pick frames of the detectors turn their long
// axis), so the yaw lies in (-90, 90]; a side exactly across x may point
// either way. With z kept, y follows: the frame stays right-handed.
TEST(SelvaTrixObb, LongerSideOnXAtEveryTurn) {
  for (float deg : {0.f, 30.f, -30.f, 45.f, 60.f, -60.f, 89.f, -89.f, 90.f, 91.f, 120.f, 150.f, 179.f, -135.f}) {
    SCOPED_TRACE(deg);
    const Eigen::Matrix3f R =
        Eigen::AngleAxisf(deg * static_cast<float>(M_PI) / 180.f, Eigen::Vector3f::UnitZ()).toRotationMatrix();
    const Cloud::Ptr c = cuboid(10, 4, 1, R, Eigen::Vector3f(3, -2, 5));
    const torVan::OBB box = torVan::getOBB(c, 1, nullptr, Eigen::Vector3f::UnitZ());
    const Eigen::Vector3f size = box.max_point.getVector3fMap() - box.min_point.getVector3fMap();
    EXPECT_NEAR(10.f, size.x(), 1e-3f);
    EXPECT_NEAR(4.f, size.y(), 1e-3f);
    EXPECT_NEAR(1.f, size.z(), 1e-4f);
    // The absolute value accepts either direction along the axis. Which way it points is checked
    // separately below, where that is defined.
    EXPECT_NEAR(1.f, std::fabs(box.rotation.col(0).dot(R.col(0))), 1e-5f);
    // R(0, 0) is the cosine of the turn. At 90 degrees it is only rounding noise, so its sign says
    // nothing about direction; at 89 it is about 0.017 and the check still runs.
    if (std::fabs(R(0, 0)) > 1e-3f) {
      // At 120 degrees the cosine is -0.5, so the cuboid axis is negated and the expected yaw is
      // -60. Both branches are converted to Vector3f because Eigen gives them different expression
      // types.
      const Eigen::Vector3f want = R(0, 0) > 0.f ? Eigen::Vector3f(R.col(0)) : Eigen::Vector3f(-R.col(0));
      EXPECT_NEAR(1.f, box.rotation.col(0).dot(want), 1e-5f) << box.rotation.col(0).transpose();
      EXPECT_NEAR(1.f, box.rotation.col(1).dot(Eigen::Vector3f::UnitZ().cross(want)), 1e-5f);
    }
    // A determinant of +1 rules out a mirrored frame, which the length checks alone would let
    // through.
    EXPECT_NEAR(1.f, box.rotation.determinant(), 1e-5f);
  }
}

TEST(SelvaTrixObb, DirectionsAndDegenerateInputs) {
  const Cloud::Ptr c = cuboid(4, 2, 1, Eigen::Matrix3f::Identity(), Eigen::Vector3f(0, 0, 5));
  // The direction has length 2, so this also shows that it is normalized before it becomes the z
  // axis.
  const torVan::OBB down = torVan::getOBB(c, 1, nullptr, Eigen::Vector3f(0, 0, -2));
  EXPECT_TRUE(down.rotation.col(2).isApprox(-Eigen::Vector3f::UnitZ(), 1e-5f));
  EXPECT_TRUE(down.position.getVector3fMap().isApprox(Eigen::Vector3f(0, 0, 5), 1e-4f));

  // Zero direction: a zero box, never NaN.
  const torVan::OBB zero = torVan::getOBB(c, 1, nullptr, Eigen::Vector3f::Zero());
  EXPECT_TRUE(zero.rotation.isIdentity());
  EXPECT_EQ(zero.max_point.getVector3fMap(), Eigen::Vector3f::Zero());

  // Non-finite points are dropped before the rectangle.
  Cloud::Ptr withNan(new Cloud(*c));
  withNan->push_back(pt(std::nanf(""), 0, 0));
  withNan->is_dense = false;
  const torVan::OBB a = torVan::getOBB(c, 1, nullptr, Eigen::Vector3f::UnitZ());
  const torVan::OBB b = torVan::getOBB(withNan, 1, nullptr, Eigen::Vector3f::UnitZ());
  EXPECT_TRUE(a.rotation.isApprox(b.rotation));
  EXPECT_TRUE(b.max_point.getVector3fMap().allFinite());

  // An empty index set keeps the start bounds.
  pcl::PointIndices::Ptr none(new pcl::PointIndices);
  // A null index pointer means all points, while a non-null empty set means none. The bounds then
  // stay inverted at +infinity and -infinity, so callers must not compute a size from them;
  // position stays at zero.
  const torVan::OBB e = torVan::getOBB(c, 1, none, Eigen::Vector3f::UnitZ());
  EXPECT_TRUE(std::isinf(e.min_point.x) && e.min_point.x > 0);
  EXPECT_TRUE(std::isinf(e.max_point.x) && e.max_point.x < 0);
  EXPECT_EQ(e.position.getVector3fMap(), Eigen::Vector3f::Zero());
}

// ----------------------------------------------------------- planes

TEST(SelvaTrixPlane, LeastSquaresFitCases) {
  // Length of (-1, -2, 1), the normal of the first case: its points satisfy z = 1 + x + 2y, that
  // is -x - 2y + z - 1 = 0, divided by sqrt(6). The plane x = 2 cannot be written with z as a
  // function of x and y, and it yields zero coefficients just as collinear or too few points do.
  const float s6 = std::sqrt(6.f);
  struct Case {
    std::vector<Eigen::Vector3f> pts;
    Eigen::Vector4f expect;
  } cases[] = {
      {{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}}, Eigen::Vector4f(-1 / s6, -2 / s6, 1 / s6, -1 / s6)},
      {{{0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {3, 3, 5}}, Eigen::Vector4f(0, 0, 1, -5)},
      {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, Eigen::Vector4f::Zero()},             // collinear
      {{{2, 0, 0}, {2, 1, 0}, {2, 0, 1}, {2, 1, 1}}, Eigen::Vector4f::Zero()},  // x = 2
      {{{1, 2, 3}, {4, 5, 6}}, Eigen::Vector4f::Zero()},                        // too few
  };
  for (const auto& c : cases) {
    torVan::Plane p(c.pts, 0);
    // isApprox scales its tolerance by the smaller norm, so against a zero vector it would accept
    // nothing but exact zeros. The isZero branch allows for rounding there.
    EXPECT_TRUE(p.coefficients.isApprox(c.expect, 1e-5f) || (c.expect.isZero() && p.coefficients.isZero()))
        << p.coefficients.transpose();
  }
}

TEST(SelvaTrixPlane, QueriesOnPlanesAndLines) {
  torVan::Plane p(Eigen::Vector4f(0, 0, 1, -5));
  EXPECT_FLOAT_EQ(p.signedDistance(Eigen::Vector3f(1, 1, 7)), 2.f);
  // The same plane with its normal reversed, so the sign of the distance changes but not its size.
  torVan::Plane flipped(Eigen::Vector4f(0, 0, -1, 5));
  EXPECT_FLOAT_EQ(flipped.signedDistance(Eigen::Vector3f(1, 1, 7)), -2.f);
  EXPECT_TRUE(p.projectOnto(Eigen::Vector3f(1, 2, 9)).isApprox(Eigen::Vector3f(1, 2, 5)));
  EXPECT_TRUE(p.projectOnto(Eigen::Vector3f(3, 4, 5)).isApprox(Eigen::Vector3f(3, 4, 5)));

  torVan::Line3D l{Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 0, 0)};
  EXPECT_FLOAT_EQ(l.distance(Eigen::Vector3f(3, 4, 0)), 4.f);
  EXPECT_TRUE(l.projectOnto(Eigen::Vector3f(3, 4, 0)).isApprox(Eigen::Vector3f(3, 0, 0)));
  EXPECT_TRUE(l.onLine(Eigen::Vector3f(7, 0, 0)));
  // This pair brackets the onLine tolerance at about 1e-6.
  EXPECT_FALSE(l.onLine(Eigen::Vector3f(0, 1.01e-6f, 0)));
  EXPECT_TRUE(l.onLine(Eigen::Vector3f(0, 0.99e-6f, 0)));
  torVan::Line3D twice{Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(2, 0, 0)};
  // The true distance is 4. The doubled direction scales the result to 8, so the length of the
  // direction is not divided out.
  EXPECT_FLOAT_EQ(twice.distance(Eigen::Vector3f(3, 4, 0)), 8.f);  // unit length is the caller's duty
}

// ---------------------------------------------------------- drawing

TEST(SelvaTrixDraw, LineSamplingTable) {
  // Samples start at a and advance by step, so b is reached only when the length is a multiple of
  // it: length 10 with step 3 stops at 9. Equal end points give one sample, and a step of zero or
  // less gives none.
  struct Case {
    Eigen::Vector3f a, b;
    float step;
    std::vector<float> xs;
  } cases[] = {
      {{0, 0, 0}, {10, 0, 0}, 2.f, {0, 2, 4, 6, 8, 10}},
      {{0, 0, 0}, {10, 0, 0}, 3.f, {0, 3, 6, 9}},
      {{1, 1, 1}, {1, 1, 1}, 1.f, {1}},
      {{0, 0, 0}, {10, 0, 0}, 0.f, {}},
      {{0, 0, 0}, {10, 0, 0}, -1.f, {}},
  };
  for (const auto& c : cases) {
    Cloud::Ptr cl(new Cloud);
    torVan::add_line(cl, c.a, c.b, Eigen::Vector3i(1, 2, 300), c.step);
    ASSERT_EQ(cl->size(), c.xs.size());
    for (size_t i = 0; i < c.xs.size(); ++i) {
      EXPECT_FLOAT_EQ((*cl)[i].x, c.xs[i]);
      // Colour values wrap to eight bits instead of being clamped, so 300 becomes 44.
      EXPECT_EQ((*cl)[i].b, 300 & 0xff);
      EXPECT_EQ((*cl)[i].a, 255);
    }
  }
}

TEST(SelvaTrixDraw, AxesBoxesAndColours) {
  Cloud::Ptr c(new Cloud);
  torVan::add_axis(c, pcl::PointXYZ(1, 1, 1), 1.f);
  ASSERT_EQ(c->size(), 9u);
  EXPECT_TRUE((*c)[0].getVector3fMap().isApprox(Eigen::Vector3f(1.001f, 1, 1)));
  EXPECT_EQ((*c)[0].r, 255);
  EXPECT_EQ((*c)[0].g, 1);
  c->clear();
  torVan::add_axis(c, pcl::PointXYZ(0, 0, 0), -1.f);
  // A negative length draws towards negative x instead of drawing nothing.
  EXPECT_NEAR((*c)[3].x, -0.401f, 1e-6f);

  c->clear();
  Eigen::Affine3f pose = Eigen::Affine3f::Identity();
  torVan::add_axis(c, pose, 0.05f);
  EXPECT_TRUE(c->empty());
  torVan::add_axis2(c, pose, 1.f);
  ASSERT_EQ(c->size(), 9u);  // t = 0.1, 0.5, 0.9
  EXPECT_EQ((*c)[0].r, 225);

  c->clear();
  torVan::add_AABB(c, Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 1, 1), 1.f, Eigen::Vector3i(255, 255, 0));
  // Twelve unit edges with a sample at both ends. Corners are not merged, so each of the eight
  // appears three times.
  EXPECT_EQ(c->size(), 24u);

  pcl::PointCloud<pcl::PointXYZRGB> box;
  torVan::createOBBCloud(Eigen::Vector3f(2, 2, 2), Eigen::Affine3f::Identity(), box, 1.f);
  // Twelve edges of length 2 with three samples each. Four edges run along each axis, which gives
  // the 12 points per colour counted below.
  ASSERT_EQ(box.size(), 36u);
  int red = 0, green = 0, purple = 0;
  for (const auto& p : box.points) {
    red += p.r == 222;
    green += p.g == 222;
    purple += p.r == 104;
  }
  EXPECT_EQ(red, 12);
  EXPECT_EQ(green, 12);
  EXPECT_EQ(purple, 12);
  // The cloud still holds 36 points from the call above, so an empty result shows that it is
  // cleared even when the step draws nothing.
  torVan::createOBBCloud(Eigen::Vector3f(2, 2, 2), Eigen::Affine3f::Identity(), box, 0.f);
  EXPECT_TRUE(box.empty());

  std::vector<Eigen::Vector3i> voc;
  torVan::getVOCColor(9, voc);
  // Bits 0, 1 and 2 of the index set red, green and blue to 128, and bit 3 starts the next lower
  // level with 64 in red. Index 5 has bits 0 and 2, hence (128, 0, 128).
  const std::vector<Eigen::Vector3i> expect = {{0, 0, 0},     {128, 0, 0},     {0, 128, 0},
                                               {128, 128, 0}, {0, 0, 128},     {128, 0, 128},
                                               {0, 128, 128}, {128, 128, 128}, {64, 0, 0}};
  EXPECT_EQ(voc, expect);
  torVan::getVOCColor(0, voc);
  EXPECT_TRUE(voc.empty());
}

// Detectors pass their result cloud unchecked: a null one draws nothing.
TEST(SelvaTrixDraw, AxesIntoANullCloudDoNothing) {
  Eigen::Affine3f pose = Eigen::Affine3f::Identity();
  const Eigen::Vector3f x = Eigen::Vector3f::UnitX(), y = Eigen::Vector3f::UnitY(), z = Eigen::Vector3f::UnitZ();
  const std::function<void(Cloud::Ptr&)> calls[] = {
      [&](Cloud::Ptr& c) { torVan::add_axis(c, x, y, z, Eigen::Vector3f::Zero(), 1.f, 0.1f); },
      [&](Cloud::Ptr& c) { torVan::add_axis(c, Eigen::Matrix3f::Identity(), Eigen::Vector3f::Zero(), 1.f, 0.1f); },
      [&](Cloud::Ptr& c) { torVan::add_axis(c, pcl::PointXYZ(0, 0, 0), 1.f); },
      [&](Cloud::Ptr& c) { torVan::add_axis(c, pose, 1.f); },
      [&](Cloud::Ptr& c) { torVan::add_axis2(c, pose, 1.f); },
  };
  for (const auto& call : calls) {
    Cloud::Ptr none;
    call(none);
    // The pointer is passed by reference, so a call could allocate a cloud for it; it has to stay
    // null.
    EXPECT_EQ(nullptr, none);
    Cloud::Ptr some(new Cloud);
    call(some);
    // The same arguments do draw into a real cloud, so the null case above is not passing merely
    // because there was nothing to draw.
    EXPECT_FALSE(some->empty());
  }
}

TEST(SelvaTrixDraw, ObbOutlineFollowsTheBox) {
  const Eigen::Matrix3f R = Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitZ()).toRotationMatrix();
  const Cloud::Ptr cub = cuboid(6, 2, 1, R, Eigen::Vector3f(1, 2, 3));
  const torVan::OBB box = torVan::getOBB(cub, 1, nullptr, Eigen::Vector3f::UnitZ());
  Cloud::Ptr c(new Cloud);
  torVan::add_OBB(c, box, 0.5f, Eigen::Vector3i(1, 2, 3));
  ASSERT_FALSE(c->empty());
  for (const auto& p : c->points) {
    const Eigen::Vector3f q = box.rotation.transpose() * (p.getVector3fMap() - box.position.getVector3fMap());
    // The box is centred on position, so max_point holds the half extents and one absolute
    // comparison covers both opposite faces.
    const Eigen::Vector3f h = box.max_point.getVector3fMap();
    // On the surface of the box: at least two coordinates at a face.
    int onFace = 0;
    // A point on an edge has two coordinates at a face and a corner has three, while a point
    // inside a face would have only one.
    for (int a = 0; a < 3; ++a) onFace += std::fabs(std::fabs(q[a]) - h[a]) < 1e-3f;
    EXPECT_GE(onFace, 2);
  }
}

TEST(SelvaTrixDraw, CorrespondencesCoverAndRepaint) {
  const Cloud::Ptr src = lineCloud(4);
  Cloud::Ptr tgt(new Cloud);
  for (int i = 0; i < 4; ++i) tgt->push_back(pt(static_cast<float>(i), 2, 0));
  pcl::Correspondences corr;
  for (int i = 0; i < 4; ++i) corr.emplace_back(i, i, 0.f);
  Cloud::Ptr c(new Cloud);
  // The stride of 2 picks pairs 0 and 2. Each line is 2 long and is sampled every 1, giving three
  // points. The negative colour selects a built-in one, whose blue is 153.
  torVan::addCorrespondences(c, src, tgt, corr, 1.f, 2.f, Eigen::Vector3i(-1, -1, -1));
  ASSERT_EQ(c->size(), 6u);  // correspondences 0 and 2, three samples each
  EXPECT_EQ((*c)[0].b, 153);
  // Guards: nothing drawn, and the calls return.
  c->clear();
  // Zero spacing between samples and a stride below 1 are both refused.
  torVan::addCorrespondences(c, src, tgt, corr, 0.f, 1.f, Eigen::Vector3i(1, 1, 1));
  torVan::addCorrespondences(c, src, tgt, corr, 1.f, 0.5f, Eigen::Vector3i(1, 1, 1));
  EXPECT_TRUE(c->empty());

  torVan::addCoverPointCloud(c, src, Eigen::Vector3i(9, 8, 7));
  ASSERT_EQ(c->size(), 4u);
  EXPECT_EQ((*c)[1].r, 9);
  torVan::addCoverPointCloud(c, src, Eigen::Vector3i(-1, -1, -1));
  EXPECT_EQ(c->size(), 8u);
  // Index 5 is point 1 of the second copy. A negative colour keeps the source colour, here the
  // default red of pt, whereas the first copy was painted 9.
  EXPECT_EQ((*c)[5].r, 10);

  // An empty index list repaints the whole cloud, while the list {0} below changes that point
  // alone.
  torVan::renderCloud(c, Eigen::Vector3i(1, 2, 3), {});
  for (const auto& p : c->points) EXPECT_EQ(p.g, 2);
  torVan::renderCloud(c, Eigen::Vector3i(5, 5, 5), {0});
  EXPECT_EQ((*c)[0].r, 5);
  EXPECT_EQ((*c)[1].r, 1);
  EXPECT_THROW(torVan::renderCloud(c, Eigen::Vector3i(5, 5, 5), {99}), std::out_of_range);
}

TEST(SelvaTrixDraw, ArrowAndPolygons) {
  Cloud::Ptr c(new Cloud);
  torVan::add_arrow(c, Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(10, 0, 0), Eigen::Vector3i(1, 1, 1), 1.f, 2.f, 30.f);
  // Shaft of 11 samples, then two barbs of length 2 ending near the tip.
  ASSERT_GE(c->size(), 11u + 2u * 2u);
  // The shaft fills indices 0 to 10, so 11 is the first sample of a barb. Barbs are drawn from
  // their outer end towards the tip, and that end lies at x = 10 - 2 cos 30, about 8.27.
  const Eigen::Vector3f barbStart = (*c)[11].getVector3fMap();
  EXPECT_NEAR((barbStart - Eigen::Vector3f(10, 0, 0)).norm(), 2.f, 1e-5f);
  EXPECT_NEAR(barbStart.x(), 10.f - 2.f * std::cos(static_cast<float>(M_PI / 6)), 1e-5f);

  Cloud::Ptr verts(new Cloud);
  verts->push_back(pt(0, 0, 0));
  verts->push_back(pt(2, 0, 0));
  verts->push_back(pt(2, 2, 0));
  pcl::Vertices tri, single;
  tri.vertices = {0, 1, 2};
  single.vertices = {1};
  Cloud::Ptr out(new Cloud);
  torVan::add_polygons(out, {tri, single}, verts, Eigen::Vector3i(3, 3, 3), 1.f);
  // The triangle is closed back to its first vertex and shared corners are repeated. The diagonal
  // is about 2.83 long, so it is sampled at 0, 1 and 2 and stops short of its end.
  EXPECT_EQ(out->size(), 3u + 3u + 3u + 1u);  // edges 2, 2, 2*sqrt2 long, then the lone vertex
}
