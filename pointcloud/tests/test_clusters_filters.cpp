// Neighbour lists, clustering and filters against PCL's own routines.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include <gtest/gtest.h>
#include <pcl/features/normal_3d.h>
#include <pcl/filters/radius_outlier_removal.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <opencv2/core.hpp>

#include "selvatrix/cloud.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/segment.h"

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using V = std::vector<int>;

namespace {

// The coordinates are assigned after construction because the constructor used here takes the
// colour channels alone. Callers that don't test colour rely on the 10, 20, 30 defaults.
pcl::PointXYZRGB pt(float x, float y, float z, uint8_t r = 10, uint8_t g = 20, uint8_t b = 30) {
  pcl::PointXYZRGB p(r, g, b);
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

// Gaussian blobs plus uniform noise; deterministic.
Cloud::Ptr blobs(int perBlob, int noise, uint64_t seed = 7) {
  // Each call starts its own generator from the seed, so two calls with the same arguments draw
  // the same sequence. Adding or removing a draw shifts every later point, and with it the
  // clusters and outliers the tests see.
  cv::RNG rng(seed);
  Cloud::Ptr c(new Cloud);
  const Eigen::Vector3f centres[] = {{0, 0, 0}, {3, 0, 0}, {0, 3, 1}, {3, 3, 2}};
  // Blob points come first and in blob order: with perBlob 60, indices 0 to 59 belong to the first
  // centre and 180 to 239 to the fourth. The neighbour test picks its subset by this layout.
  for (const auto& ctr : centres)
    for (int i = 0; i < perBlob; ++i)
      c->push_back(pt(ctr.x() + static_cast<float>(rng.gaussian(0.2)), ctr.y() + static_cast<float>(rng.gaussian(0.2)),
                      ctr.z() + static_cast<float>(rng.gaussian(0.2))));
  for (int i = 0; i < noise; ++i)
    c->push_back(pt(rng.uniform(-2.f, 5.f), rng.uniform(-2.f, 5.f), rng.uniform(-2.f, 4.f)));
  return c;
}

// Neither the order of points in a cluster nor the order of clusters is specified between
// implementations, so both are removed: indices are sorted inside each cluster and the set orders
// the clusters. Order, where it matters, must be tested separately.
std::set<V> asSets(const std::vector<pcl::PointIndices>& cl) {
  std::set<V> s;
  for (const auto& c : cl) {
    V v = c.indices;
    std::sort(v.begin(), v.end());
    s.insert(v);
  }
  return s;
}

// Reference result for the clustering tests. A cluster is kept when its size lies between mn and
// mx inclusive, and the returned indices refer to the full cloud even when a subset is given.
std::vector<pcl::PointIndices> pclClusters(const Cloud::Ptr& c, float tol, int mn, int mx, const V& subset = {}) {
  pcl::EuclideanClusterExtraction<pcl::PointXYZRGB> ec;
  ec.setClusterTolerance(tol);
  ec.setMinClusterSize(mn);
  ec.setMaxClusterSize(mx);
  ec.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(new pcl::search::KdTree<pcl::PointXYZRGB>));
  ec.setInputCloud(c);
  // PCL uses the whole cloud when no indices are set, whereas an empty index list would mean no
  // points. An empty subset therefore has to skip this call.
  if (!subset.empty()) ec.setIndices(pcl::IndicesPtr(new pcl::Indices(subset)));
  std::vector<pcl::PointIndices> out;
  ec.extract(out);
  return out;
}

}  // namespace

// ------------------------------------------------------- neighbours

TEST(SelvaTrixNeighbours, RadiusAndKListsMatchBruteForce) {
  Cloud::Ptr c = blobs(60, 40);
  c->push_back(pt(std::nanf(""), 0, 0));
  // push_back does not update is_dense, so the flag is cleared by hand once a NaN point is in the
  // cloud; code that trusts the flag would otherwise skip its finite checks.
  c->is_dense = false;
  const float radius = 0.3f;
  const int k = 5;
  const size_t nanIdx = c->size() - 1;
  // The cloud has 4 * 60 + 40 = 280 points plus the NaN at 280. The subset has six entries, five
  // of them finite, which is exactly k, so each finite query can still fill its list. It is
  // deliberately unsorted, to show that results follow subset position.
  const V subsets[] = {{}, {5, 70, 130, 200, static_cast<int>(nanIdx), 3}};
  for (const V& subset : subsets) {
    std::vector<V> rl, kl;
    std::vector<std::vector<float>> rd, kd;
    // The type of the second argument picks the search: a float is a radius, an int a neighbour
    // count. The 0 is the radius form's limit on list length and here means no limit, since the
    // lists are compared with every point in range.
    torVan::calculateAdjacentPoints(c, radius, rl, rd, 0, subset);
    torVan::calculateAdjacentPoints(c, k, kl, kd, subset);
    const size_t n = subset.empty() ? c->size() : subset.size();
    ASSERT_EQ(rl.size(), n);
    ASSERT_EQ(kl.size(), n);
    // Candidate neighbours: the subset's points (or all), finite only.
    V pool;
    if (subset.empty())
      for (size_t i = 0; i < c->size(); ++i) pool.push_back(static_cast<int>(i));
    else
      pool = subset;
    for (size_t i = 0; i < n; ++i) {
      // List i belongs to the i-th query, which is a position in the subset and not a cloud index.
      // For the subset above, list 1 describes cloud point 70.
      const int qi = subset.empty() ? static_cast<int>(i) : subset[i];
      const auto& q = (*c)[static_cast<size_t>(qi)];
      std::vector<std::pair<float, int>> all;
      // A NaN query leaves the candidate list empty, so the radius comparison below expects an
      // empty list for it rather than a missing one.
      if (std::isfinite(q.x))
        for (int j : pool) {
          const auto& p = (*c)[static_cast<size_t>(j)];
          if (!std::isfinite(p.x)) continue;
          all.emplace_back((p.getVector3fMap() - q.getVector3fMap()).squaredNorm(), j);
        }
      // Pairs sort by squared distance first and index second, so entry j is the j-th nearest
      // candidate and can be compared directly with the k-nearest distances.
      std::sort(all.begin(), all.end());
      V within;
      // The distances are squared, so the limit is radius * radius, and a point exactly on the
      // sphere counts as a neighbour.
      for (const auto& e : all)
        if (e.first <= radius * radius) within.push_back(e.second);
      V got = rl[i];
      std::sort(got.begin(), got.end());
      std::sort(within.begin(), within.end());
      EXPECT_EQ(got, within) << "query " << qi;
      if (std::isfinite(q.x)) {
        EXPECT_NE(std::find(rl[i].begin(), rl[i].end(), qi), rl[i].end());  // itself
        // This has to be an ASSERT: the lines after it index the list up to k - 1.
        ASSERT_EQ(kl[i].size(), static_cast<size_t>(k));
        EXPECT_EQ(kl[i][0], qi);
        // Distances are compared instead of indices, because equally distant neighbours may come
        // in either order. The tolerance has an absolute and a relative part: at a squared
        // distance of 1 it is 2e-5, near zero about 1e-5.
        for (int j = 0; j < k; ++j)
          EXPECT_NEAR(kd[i][static_cast<size_t>(j)], all[static_cast<size_t>(j)].first,
                      1e-5f * (1.f + all[static_cast<size_t>(j)].first));
      } else {
        EXPECT_TRUE(kl[i].empty());
      }
    }
  }
}

TEST(SelvaTrixNeighbours, LimitsAndInvalidArguments) {
  Cloud::Ptr c = blobs(50, 0);
  std::vector<V> lists;
  // A positive limit caps each list at that many entries. Points in a blob with spread 0.2 have
  // far more than three neighbours within 1.0, so the cap really takes effect.
  torVan::calculateAdjacentPoints(c, 1.0f, lists, 3);
  ASSERT_EQ(lists.size(), c->size());
  for (const auto& l : lists) EXPECT_LE(l.size(), 3u);
  // The vector still holds 200 lists from the call before, so finding it empty after radius 0
  // proves that a refused call clears its output.
  for (float r : {0.f, -1.f}) {
    torVan::calculateAdjacentPoints(c, r, lists, 0);
    EXPECT_TRUE(lists.empty());
  }
  // The integer argument selects the k-nearest form, whose guard against a negative count is
  // separate from the radius one.
  torVan::calculateAdjacentPoints(c, -2, lists);
  EXPECT_TRUE(lists.empty());
  Cloud::Ptr empty(new Cloud);
  torVan::calculateAdjacentPoints(empty, 0.5f, lists, 0);
  EXPECT_TRUE(lists.empty());
  torVan::calculateAdjacentPoints(empty, 3, lists);
  EXPECT_TRUE(lists.empty());
}

TEST(SelvaTrixNeighbours, ResolutionIsMeanNearestSpacing) {
  Cloud::Ptr grid(new Cloud);
  for (int i = 1; i <= 10; ++i)
    for (int j = 1; j <= 10; ++j) grid->push_back(pt(i * 0.5f, j * 0.5f, 1));
  // Every grid point, corners included, has a neighbour at 0.5 along x or y, so the mean of the
  // nearest distances is 0.5 as well.
  EXPECT_NEAR(torVan::computeCloudResolution(grid), 0.5f, 1e-6f);
  Cloud::Ptr one(new Cloud);
  one->push_back(pt(1, 1, 1));
  // A lone point has no neighbour to measure, so the mean would divide by a count of zero; the
  // agreed answer is 0. The same holds below for a cloud with no finite points and for an empty
  // one.
  EXPECT_EQ(torVan::computeCloudResolution(one), 0.f);
  Cloud::Ptr origin(new Cloud);
  origin->push_back(pt(0, 0, 0));
  origin->push_back(pt(0, 0, 0));
  EXPECT_EQ(torVan::computeCloudResolution(origin), 0.f);
  Cloud::Ptr nan(new Cloud);
  nan->push_back(pt(std::nanf(""), 0, 0));
  nan->push_back(pt(std::nanf(""), 1, 0));
  nan->is_dense = false;
  EXPECT_EQ(torVan::computeCloudResolution(nan), 0.f);
  EXPECT_EQ(torVan::computeCloudResolution(Cloud::Ptr(new Cloud)), 0.f);
}

// -------------------------------------------------------- clusters

TEST(SelvaTrixCluster, OwnAndPclFormsMatchEuclideanClusterExtraction) {
  const Cloud::Ptr c = blobs(150, 30);
  const float tol = 0.25f;
  // The cloud has 4 * 150 + 30 = 630 points. A minimum of 1 keeps single noise points as clusters,
  // 20 drops small groups, and a maximum of 140 rejects a blob whose 150 points have joined up.
  // The fourth case gets its subset of 210 indices below.
  struct Case {
    int mn, mx;
    V subset;
  } cases[] = {{1, 100000, {}}, {20, 100000, {}}, {5, 140, {}}, {1, 100000, {}}};
  // Subset: every third point.
  for (size_t i = 0; i < c->size(); i += 3) cases[3].subset.push_back(static_cast<int>(i));
  for (const auto& cs : cases) {
    const auto ref = asSets(pclClusters(c, tol, cs.mn, cs.mx, cs.subset));
    std::vector<pcl::PointIndices> own, viaPcl;
    torVan::parallel_euclideanCluster(c, own, tol, cs.mn, cs.mx, cs.subset);
    torVan::euclideanCluster(c, viaPcl, tol, cs.mn, cs.mx, cs.subset);
    EXPECT_EQ(asSets(own), ref);
    EXPECT_EQ(asSets(viaPcl), ref);
    // The parallel form promises largest cluster first. The set comparison above cannot see order,
    // so it is checked here, with equal sizes allowed.
    for (size_t i = 1; i < own.size(); ++i) EXPECT_GE(own[i - 1].indices.size(), own[i].indices.size());
  }
}

TEST(SelvaTrixCluster, OwnFormSizeBoundsAndListAddressing) {
  Cloud::Ptr c(new Cloud);
  // With spacing 0.1 and radius 0.15 each point reaches just its direct neighbours, as the next
  // one is 0.2 away. The five points therefore form one cluster through chaining alone.
  for (int i = 0; i < 5; ++i) c->push_back(pt(static_cast<float>(i) * 0.1f, 0, 0));  // chain of 5
  c->push_back(pt(10, 0, 0));                                                        // alone
  c->push_back(pt(std::nanf(""), 0, 0));
  c->is_dense = false;
  std::vector<V> lists;
  torVan::calculateAdjacentPoints(c, 0.15f, lists, 0);
  std::vector<pcl::PointIndices> out;
  // The sizes include the NaN point: its neighbour list is empty, yet it still seeds a cluster of
  // one, hence 5, 1, 1. A maximum of 0 means no upper bound in this form, a maximum of 4 drops the
  // chain, and a negative minimum yields nothing.
  struct Case {
    int mn, mx;
    std::vector<size_t> sizes;
  } cases[] = {{1, 0, {5, 1, 1}}, {2, 0, {5}}, {1, 4, {1, 1}}, {-1, 0, {}}, {6, 0, {}}};
  for (const auto& cs : cases) {
    torVan::euclideanCluster(c, out, lists, cs.mn, cs.mx);
    std::vector<size_t> sizes;
    for (const auto& cl : out) sizes.push_back(cl.indices.size());
    EXPECT_EQ(sizes, cs.sizes) << cs.mn << " " << cs.mx;
  }
  // Discovery order: seed first, then breadth-first.
  torVan::euclideanCluster(c, out, lists, 2, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].indices, (V{0, 1, 2, 3, 4}));
  // Lists per subset position; mismatched list counts give nothing.
  const V subset = {4, 3, 5};
  std::vector<V> subLists;
  torVan::calculateAdjacentPoints(c, 0.15f, subLists, 0, subset);
  torVan::euclideanCluster(c, out, subLists, 1, 0, subset);
  EXPECT_EQ(asSets(out), (std::set<V>{{3, 4}, {5}}));
  // Two lists for three subset entries cannot be matched up, and the output left over from the
  // previous call must be cleared too.
  std::vector<V> wrong(2);
  torVan::euclideanCluster(c, out, wrong, 1, 0, subset);
  EXPECT_TRUE(out.empty());
}

TEST(SelvaTrixCluster, SegmentEuclideanClassAndRender) {
  Cloud::Ptr c(new Cloud);
  cv::RNG rng(11);
  // Two patches four units apart, against a tolerance of 0.2, cannot merge, while hundreds of
  // points per unit square keep each patch connected.
  for (int i = 0; i < 500; ++i) c->push_back(pt(rng.uniform(0.f, 1.f), rng.uniform(0.f, 1.f), 0));
  for (int i = 0; i < 300; ++i) c->push_back(pt(rng.uniform(5.f, 6.f), rng.uniform(0.f, 1.f), 0));
  torVan::SegmentEuclidean seg;
  EXPECT_EQ(seg.minClusterSize, 20);
  EXPECT_EQ(seg.maxClusterSize, 20000);
  EXPECT_FLOAT_EQ(seg.clusterTolerance, 0.01f);
  seg.setParameter(10, 400, 0.2f);
  seg.setInputCloud(c);
  auto cl = seg.getClusters();
  ASSERT_EQ(cl.size(), 1u);  // the 500-point cluster is above the maximum
  EXPECT_EQ(cl[0].indices.size(), 300u);
  // The maximum is inclusive, as 500 keeps the 500-point patch. A negative value means no limit,
  // but 0 admits no cluster, unlike the list-based function where 0 lifts the limit.
  struct Case {
    int mx;
    size_t n;
  } cases[] = {{-1, 2}, {0, 0}, {500, 2}};
  for (const auto& cs : cases) {
    seg.setParameter(10, cs.mx, 0.2f);
    EXPECT_EQ(seg.getClusters().size(), cs.n);
  }
  // The last case above is replaced by an unlimited maximum, and cl is refreshed with it, because
  // the colour checks below index both of its clusters.
  seg.setParameter(10, -1, 0.2f);
  cl = seg.getClusters();
  Cloud a, b;
  seg.getRenderResult(a);
  seg.getRenderResult(b);
  ASSERT_EQ(a.size(), c->size());
  // One colour per cluster, repeated between calls within the process.
  const auto& p0 = a[static_cast<size_t>(cl[0].indices[0])];
  for (int i : cl[0].indices) {
    EXPECT_EQ(a[static_cast<size_t>(i)].rgba, p0.rgba);
  }
  // Each channel is a remainder modulo 255, so 254 is the highest value and 255 cannot occur.
  EXPECT_LE(p0.r, 254);
  // Two calls within one second paint alike; retry if a second boundary
  // fell between them.
  auto samePaint = [](const Cloud& x, const Cloud& y) {
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].rgba != y[i].rgba) return false;
    return true;
  };
  for (int attempt = 0; attempt < 3 && !samePaint(a, b); ++attempt) {
    seg.getRenderResult(a);
    seg.getRenderResult(b);
  }
  EXPECT_TRUE(samePaint(a, b));
  EXPECT_NE(a[static_cast<size_t>(cl[0].indices[0])].rgba, a[static_cast<size_t>(cl[1].indices[0])].rgba);
  // Untouched process-wide generator: rand() continues its own sequence.
  std::srand(5);
  const int r1 = std::rand();
  std::srand(5);
  seg.getRenderResult(a);
  EXPECT_EQ(std::rand(), r1);

  // The colours are those srand(time) followed by rand() % 255 per channel
  // gives, cluster by cluster; retry if a second boundary fell in between.
  bool compared = false;
  for (int attempt = 0; attempt < 3 && !compared; ++attempt) {
    const std::time_t before = std::time(nullptr);
    seg.getRenderResult(a);
    // The seed is known for certain just when the clock shows the same second before and after the
    // call. Otherwise the attempt is dropped, and the compared flag makes sure that at least one
    // attempt was really checked.
    if (std::time(nullptr) != before) continue;
    compared = true;
    std::srand(static_cast<unsigned>(before));
    for (const auto& cluster : cl) {
      // Declarators in one declaration are evaluated left to right, so red, green and blue take
      // three consecutive numbers. Passing the three calls as function arguments would leave their
      // order open.
      const int r = std::rand() % 255, g = std::rand() % 255, b = std::rand() % 255;
      const auto& p = a[static_cast<size_t>(cluster.indices[0])];
      EXPECT_EQ(p.r, r);
      EXPECT_EQ(p.g, g);
      EXPECT_EQ(p.b, b);
    }
  }
  EXPECT_TRUE(compared);

  // Uncoloured input keeps only xyz.
  pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
  xyz->push_back(pcl::PointXYZ(1, 2, 3));
  torVan::SegmentEuclidean s2;
  s2.setInputCloud(xyz);
  ASSERT_EQ(s2.cloud->size(), 1u);
  EXPECT_EQ((*s2.cloud)[0].z, 3.f);
  Cloud grey;
  s2.getRenderResult(grey);
  // One point is below the default minimum of 20, so it belongs to no cluster and shows the value
  // for unclustered points.
  EXPECT_EQ(grey[0].r, 48);
}

// --------------------------------------------------------- filters

TEST(SelvaTrixFilters, StatisticalFormsMatchPcl) {
  const Cloud::Ptr c = blobs(200, 60);
  // There are 860 points. The fourth case takes every second index, 430 in all, and the fifth has
  // five entries against k = 8, where the two implementations differ on purpose.
  struct Case {
    int k;
    float mul;
    V subset;
  } cases[] = {{8, 1.0f, {}}, {20, 0.5f, {}}, {8, 2.0f, {}}, {8, 1.0f, {}}, {8, 1.0f, {}}};
  for (size_t i = 0; i < c->size(); i += 2) cases[3].subset.push_back(static_cast<int>(i));
  // Fewer subset entries than k + 1: neighbours still come from the whole cloud.
  cases[4].subset = {0, 3, 7, 11, 40};
  for (const auto& cs : cases) {
    pcl::StatisticalOutlierRemoval<pcl::PointXYZRGB> sor;
    sor.setInputCloud(c);
    sor.setMeanK(cs.k);
    sor.setStddevMulThresh(cs.mul);
    if (!cs.subset.empty()) sor.setIndices(pcl::IndicesPtr(new pcl::Indices(cs.subset)));
    pcl::Indices ref;
    sor.filter(ref);
    ASSERT_FALSE(ref.empty());
    V own, wrapped;
    torVan::statisticalFilter(c, cs.k, cs.mul, wrapped, cs.subset);
    // The sort below works on this copy, so ref keeps PCL's own order for the exact comparison
    // with the wrapper.
    V r(ref.begin(), ref.end());
    // The parallel form searches within the subset; on a subset smaller than
    // k + 1 it has nothing to measure.
    torVan::parallel_statisticalFilter(c, cs.k, cs.mul, own, cs.subset);
    std::sort(r.begin(), r.end());
    std::sort(own.begin(), own.end());
    if (cs.subset.empty() || cs.subset.size() > static_cast<size_t>(cs.k))
      EXPECT_EQ(own, r) << cs.k << " " << cs.mul;
    else
      EXPECT_TRUE(own.empty());
    EXPECT_EQ(wrapped, V(ref.begin(), ref.end()));
    pcl::PointIndices::Ptr sub;
    if (!cs.subset.empty()) {
      sub.reset(new pcl::PointIndices);
      sub->indices = cs.subset;
    }
    // This overload takes a PointIndices pointer, where null stands for the whole cloud.
    EXPECT_EQ(torVan::statisticalFilter(c, cs.k, cs.mul, sub).size(), ref.size());
  }
}

TEST(SelvaTrixFilters, StatisticalGuards) {
  const Cloud::Ptr c = blobs(3, 0);  // 12 points
  // Starting with two entries makes a refused call visible, since it must clear them. With 12
  // points, k = 12 would need 13 because a point is not its own neighbour; k = 11 is the largest
  // that works.
  V out{1, 2};
  struct Case {
    int k;
    float mul;
  } cases[] = {{0, 1.f}, {-3, 1.f}, {5, 0.f}, {12, 1.f}};
  for (const auto& cs : cases) {
    torVan::parallel_statisticalFilter(c, cs.k, cs.mul, out);
    EXPECT_TRUE(out.empty());
  }
  torVan::statisticalFilter(c, 12, 1.f, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(torVan::statisticalFilter(c, 12, 1.f, pcl::PointIndices::Ptr()).empty());
  torVan::parallel_statisticalFilter(c, 11, 1.f, out);
  EXPECT_FALSE(out.empty());

  // A non-finite point does not poison the statistics of the others.
  Cloud::Ptr withNan(new Cloud(*blobs(100, 20)));
  V clean;
  torVan::parallel_statisticalFilter(withNan, 8, 1.f, clean);
  withNan->push_back(pt(std::nanf(""), 0, 0));
  withNan->is_dense = false;
  V dirty;
  torVan::parallel_statisticalFilter(withNan, 8, 1.f, dirty);
  // The NaN point has index 420, after all others, so the old indices stay comparable. Equality
  // also shows that 420 itself is not reported as an inlier.
  EXPECT_EQ(dirty, clean);
}

TEST(SelvaTrixFilters, RadiusFormsMatchPcl) {
  const Cloud::Ptr c = blobs(150, 80);
  struct Case {
    float r;
    int m;
    V subset;
  } cases[] = {{0.3f, 3, {}}, {0.5f, 10, {}}, {0.2f, 0, {}}, {0.3f, 2, {}}};
  for (size_t i = 1; i < c->size(); i += 3) cases[3].subset.push_back(static_cast<int>(i));
  for (const auto& cs : cases) {
    pcl::RadiusOutlierRemoval<pcl::PointXYZRGB> ror;
    ror.setInputCloud(c);
    ror.setRadiusSearch(cs.r);
    ror.setMinNeighborsInRadius(cs.m);
    if (!cs.subset.empty()) ror.setIndices(pcl::IndicesPtr(new pcl::Indices(cs.subset)));
    pcl::Indices ref;
    ror.filter(ref);
    V wrapped;
    torVan::radiusFilter(c, cs.r, cs.m, wrapped, cs.subset);
    EXPECT_EQ(wrapped, V(ref.begin(), ref.end()));

    // The own form counts neighbours among the subset only: its reference
    // is PCL's filter on the subset's points as a cloud of their own.
    Cloud::Ptr sub(new Cloud);
    if (cs.subset.empty()) {
      *sub = *c;
    } else {
      for (int i : cs.subset) sub->push_back((*c)[static_cast<size_t>(i)]);
    }
    pcl::RadiusOutlierRemoval<pcl::PointXYZRGB> subRor;
    subRor.setInputCloud(sub);
    subRor.setRadiusSearch(cs.r);
    subRor.setMinNeighborsInRadius(cs.m);
    pcl::Indices subRef;
    subRor.filter(subRef);
    V expect;
    // PCL reports positions in the reduced cloud, which have to be mapped back to cloud indices.
    // The fourth case starts at 1 and steps by 3, so position 5 becomes index 16.
    for (int i : subRef) expect.push_back(cs.subset.empty() ? i : cs.subset[static_cast<size_t>(i)]);
    std::sort(expect.begin(), expect.end());
    V own;
    torVan::parallel_radiusFilter(c, cs.r, cs.m, own, cs.subset);
    std::sort(own.begin(), own.end());
    EXPECT_EQ(own, expect) << cs.r << " " << cs.m;
  }
  V none;
  torVan::parallel_radiusFilter(c, 0.3f, -1, none);
  EXPECT_TRUE(none.empty());
  Cloud::Ptr iso(new Cloud);
  iso->push_back(pt(0, 0, 0));
  iso->push_back(pt(0.1f, 0, 0));
  iso->push_back(pt(5, 0, 0));
  // The point itself is not counted: with a minimum of 1 the two points 0.1 apart support each
  // other and the one at x = 5 drops out. A minimum of 0 then keeps all three.
  torVan::parallel_radiusFilter(iso, 0.5f, 1, none);
  EXPECT_EQ(none, (V{0, 1}));
  torVan::parallel_radiusFilter(iso, 0.5f, 0, none);
  EXPECT_EQ(none, (V{0, 1, 2}));
}

TEST(SelvaTrixFilters, BoxAndColourSelections) {
  Cloud::Ptr c(new Cloud);
  c->push_back(pt(0, 0, 0, 5, 5, 5));
  c->push_back(pt(1, 1, 1, 10, 10, 10));
  c->push_back(pt(2, 0, 0, 20, 20, 20));
  c->push_back(pt(std::nanf(""), 0, 0, 10, 10, 10));
  const Eigen::Vector3f lo(0, 0, 0), hi(1, 1, 1);
  EXPECT_EQ(torVan::condFilter(c, lo, hi, false), (V{0, 1, 3}));  // inclusive; NaN counts as inside
  EXPECT_EQ(torVan::condFilter(c, lo, hi, true), (V{2}));
  pcl::PointIndices::Ptr sub(new pcl::PointIndices);
  // The selection keeps the order and the repeats of its index list, so the two entries for point
  // 1 both come back. An index beyond the four points throws instead of reading past the end.
  sub->indices = {2, 1, 1};
  EXPECT_EQ(torVan::condFilter(c, lo, hi, false, sub), (V{1, 1}));
  sub->indices = {9};
  EXPECT_THROW(torVan::condFilter(c, lo, hi, false, sub), std::out_of_range);
  EXPECT_TRUE(torVan::condFilter(Cloud::Ptr(new Cloud), lo, hi, false).empty());

  // This overload bounds position and colour together. The colours 5 and 10 lie exactly on the
  // limits and 20 lies above them; the plain and inverted calls return two points each.
  pcl::PointXYZRGB clo = pt(-1, -1, -1, 5, 5, 5), chi = pt(3, 3, 3, 10, 10, 10);
  clo.a = 0;
  const Cloud in = torVan::condFilter(c, clo, chi, false);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[1].r, 10);
  EXPECT_EQ(torVan::condFilter(c, clo, chi, true).size(), 2u);
}

TEST(SelvaTrixFilters, NormalSelections) {
  pcl::PointCloud<pcl::Normal>::Ptr n(new pcl::PointCloud<pcl::Normal>);
  const float c30 = std::cos(static_cast<float>(M_PI / 6)), s30 = 0.5f;
  n->push_back(pcl::Normal(0, 0, 1));
  n->push_back(pcl::Normal(0, 0, -1));
  n->push_back(pcl::Normal(s30, 0, c30));  // 30 degrees
  n->push_back(pcl::Normal(1, 0, 0));      // 90 degrees
  n->push_back(pcl::Normal(std::nanf(""), 0, 0));
  V out;
  // The direction has length 5, so its length must not affect the angle. The opposite normal (0,
  // 0, -1) is selected too, which means this form measures against an undirected axis.
  EXPECT_EQ(torVan::normalFilter(n, out, 31.f, Eigen::Vector3f(0, 0, 5), false), 3);
  EXPECT_EQ(out, (V{0, 1, 2}));
  torVan::normalFilter(n, out, 31.f, Eigen::Vector3f(0, 0, 1), true);
  EXPECT_EQ(out, (V{3, 4}));
  // A zero direction gives a cosine of 0, hence 90 degrees, and the limit is exclusive: 90 is not
  // below 90. Nothing is selected and no division by zero shows up.
  torVan::normalFilter(n, out, 90.f, Eigen::Vector3f::Zero(), false);  // every angle is 90
  EXPECT_TRUE(out.empty());

  Cloud::Ptr c(new Cloud);
  // The x coordinate equals the index, so a selected point tells which normal let it through.
  for (int i = 0; i < 5; ++i) c->push_back(pt(static_cast<float>(i), 0, 0));
  Cloud sel;
  EXPECT_EQ(torVan::normalFilter(c, n, sel, 31.f, Eigen::Vector3f::UnitZ(), false), 3);
  EXPECT_EQ(sel[2].x, 2.f);
  // Nothing selected: the reused cloud is emptied down to its shape.
  EXPECT_EQ(torVan::normalFilter(c, n, sel, 90.f, Eigen::Vector3f::Zero(), false), 0);
  EXPECT_TRUE(sel.empty());
  EXPECT_EQ(sel.width, 0u);
  EXPECT_EQ(sel.height, 0u);

  // The range form uses the directed angle from 0 to 180, so the opposite normal counts as 180
  // here and not as 0. Its bounds are inclusive, and NaN fails both the plain and the inverted
  // selection.
  const Cloud range = torVan::normalFilter(c, n, 20.f, 180.f, Eigen::Vector3f::UnitZ(), false);
  ASSERT_EQ(range.size(), 3u);  // 180, 30, 90
  EXPECT_EQ(range[0].x, 1.f);
  const Cloud outside = torVan::normalFilter(c, n, 20.f, 100.f, Eigen::Vector3f::UnitZ(), true);
  ASSERT_EQ(outside.size(), 2u);  // 0 and 180; NaN in neither
  EXPECT_TRUE(torVan::normalFilter(c, n, 50.f, 10.f, Eigen::Vector3f::UnitZ(), false).empty());
  // Equal bounds are a range of one angle: 0 holds the normal along the
  // direction alone, and all but it lie outside.
  const Cloud along = torVan::normalFilter(c, n, 0.f, 0.f, Eigen::Vector3f::UnitZ(), false);
  ASSERT_EQ(along.size(), 1u);
  EXPECT_EQ(along[0].x, 0.f);
  EXPECT_EQ(torVan::normalFilter(c, n, 0.f, 0.f, Eigen::Vector3f::UnitZ(), true).size(), 3u);  // 180, 30, 90
}

TEST(SelvaTrixFilters, UniformSamplingKeepsSpacing) {
  const Cloud::Ptr c = blobs(100, 50);
  Cloud out;
  const float r = 0.3f;
  const int n = torVan::uniformsampling(c, r, out);
  ASSERT_EQ(n, static_cast<int>(out.size()));
  ASSERT_GT(n, 0);
  EXPECT_EQ(out[0].getVector3fMap(), (*c)[0].getVector3fMap());
  // Together with the loop after it this pins the result down as a valid sampling: kept points are
  // at least r apart, and no input point is left without a kept one within r. The 1e-6 absorbs
  // float rounding.
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = 0; j < i; ++j) EXPECT_GE((out[i].getVector3fMap() - out[j].getVector3fMap()).norm(), r - 1e-6f);
  // Every input point is within r of some kept point.
  for (const auto& p : c->points) {
    float best = 1e9f;
    for (const auto& q : out.points) best = std::min(best, (p.getVector3fMap() - q.getVector3fMap()).norm());
    EXPECT_LE(best, r + 1e-6f);
  }
  // Both entries name the same point, so the second is at distance 0 from a kept one and is
  // dropped.
  EXPECT_EQ(torVan::uniformsampling(c, r, out, {4, 4}), 1);
  EXPECT_EQ(torVan::uniformsampling(Cloud::Ptr(new Cloud), r, out), 0);
}

TEST(SelvaTrixFilters, CloudToCloudWrappers) {
  Cloud::Ptr c(new Cloud);
  for (int i = 0; i < 10; ++i) c->push_back(pt(static_cast<float>(i), 0, static_cast<float>(i)));
  Cloud out;
  EXPECT_EQ(torVan::filterCloudZ(c, out, 2.f, 5.f), 4);  // closed range
  Cloud keep = out;
  EXPECT_EQ(torVan::cropByMinMax(c, keep, Eigen::Vector4f(0, 0, 0, 1), Eigen::Vector4f(0.005f, 1, 1, 1)), -1);
  EXPECT_EQ(keep.size(), out.size());  // untouched on rejection
  // A box is refused with -1 when its x or y extent is 0.01 or less or a bound is NaN. The first
  // case holds the points 0 to 4, both ends included, which makes five.
  struct Case {
    Eigen::Vector4f lo, hi;
    int expect;
  } cases[] = {
      {{0, -1, -1, 1}, {4, 1, 4, 1}, 5},
      {{0, -1, -1, 1}, {0.01f, 1, 4, 1}, -1},
      {{0, 0, -1, 1}, {4, 0.005f, 4, 1}, -1},
      {{0, -1, std::nanf(""), 1}, {4, 1, 4, 1}, -1},
  };
  for (const auto& cs : cases) EXPECT_EQ(torVan::cropByMinMax(c, out, cs.lo, cs.hi), cs.expect);
  // Leaves of size 2 pair up the points as 0 and 1, 2 and 3, and so on to 8 and 9. Ten points
  // become five.
  EXPECT_EQ(torVan::voxelFilter(c, out, 2.f), 5);
  EXPECT_EQ(torVan::voxelFilter(c, *c, 2.f), 5);  // output may be the input
  EXPECT_EQ(c->size(), 5u);

  pcl::PointCloud<pcl::PointXYZ>::Ptr x(new pcl::PointCloud<pcl::PointXYZ>);
  x->push_back(pcl::PointXYZ(1, 2, 3));
  x->push_back(pcl::PointXYZ(4, 5, 6));
  pcl::PointCloud<pcl::PointXYZ> xo;
  pcl::PointIndices idx;
  idx.indices = {1, 1};
  torVan::getSubCloud(x, xo, idx);
  ASSERT_EQ(xo.size(), 2u);
  EXPECT_EQ(xo[0].x, 4.f);
  torVan::getSubCloud(x, xo, pcl::PointIndices());
  EXPECT_EQ(xo.width, 0u);
  EXPECT_EQ(xo.height, 0u);
  Cloud coloured;
  torVan::giveCloudColor(x, coloured, 300, 2, 3);
  ASSERT_EQ(coloured.size(), 2u);
  // Colour arguments are ints cut to their low byte, so 300 becomes 300 - 256 = 44.
  EXPECT_EQ(coloured[1].r, 300 & 0xff);
  EXPECT_EQ(coloured[1].z, 6.f);
}

TEST(SelvaTrixNormals, MatchPclNormalEstimation) {
  Cloud::Ptr c(new Cloud);
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) c->push_back(pt(i * 0.1f, j * 0.1f, 0.3f * i * 0.1f));
  pcl::PointCloud<pcl::Normal> ref;
  pcl::NormalEstimation<pcl::PointXYZRGB, pcl::Normal> ne;
  ne.setInputCloud(c);
  ne.setKSearch(10);
  ne.setViewPoint(0, 0, 10);
  ne.compute(ref);
  // Both k = 10 and a radius of 99 are given, and the reference uses k alone, so k takes
  // precedence here. The view point must match the reference because it decides the sign of each
  // normal, which isApprox does compare.
  const pcl::PointCloud<pcl::Normal> mine =
      torVan::estimateNormals(c, 10, 99.f, nullptr, nullptr, pcl::PointXYZ(0, 0, 10));
  ASSERT_EQ(mine.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i)
    EXPECT_TRUE(mine[i].getNormalVector3fMap().isApprox(ref[i].getNormalVector3fMap(), 1e-4f));
  EXPECT_TRUE(torVan::estimateNormals(c, 0, 0.f, nullptr, nullptr, pcl::PointXYZ(0, 0, 0)).empty());
  const auto byRadius = torVan::estimateNormals(c, 0, 0.25f, nullptr, nullptr, pcl::PointXYZ(0, 0, 10));
  EXPECT_EQ(byRadius.size(), c->size());
  pcl::PointIndices::Ptr some(new pcl::PointIndices);
  some->indices = {0, 5, 7};
  EXPECT_EQ(torVan::estimateNormals(c, 10, 0.f, some, nullptr, pcl::PointXYZ(0, 0, 10)).size(), 3u);

  pcl::PointCloud<pcl::Normal> n;
  // The argument order is radius then k, the reverse of estimateNormals.
  torVan::computeNormals(c, n, 0.25f, 2);  // radius
  EXPECT_EQ(n.size(), c->size());
  torVan::computeNormals(c, n, 0.f, 3);  // k, radius ignored
  EXPECT_EQ(n.size(), c->size());
  torVan::computeNormals(c, n, 0.f, 0);  // neither: refused
  EXPECT_TRUE(n.empty());
}
