// Soft-pack segmenter: coarse segmentation, the pile and its state.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <opencv2/imgproc.hpp>

#include "selvatrix/base_3d.h"
#include "selvatrix/cloud.h"
#include "selvatrix/cloud_filters.h"
#include "selvatrix/common_3d.h"
#include "selvatrix/segment.h"
#include "softpack_common.h"
#include "softpack_segment.h"
#include "xlog_stream.h"

namespace {

using Cloud = SoftPackSegment::Cloud;
using CloudPtr = SoftPackSegment::CloudPtr;

// Normal i belongs to point i, so the result no longer fits once the cloud is filtered or reduced.
std::shared_ptr<pcl::PointCloud<pcl::Normal>> normalsOf(const CloudPtr& cloud, int k) {
  return std::make_shared<pcl::PointCloud<pcl::Normal>>(
      torVan::estimateNormals(cloud, k, 0.f, nullptr, nullptr, pcl::PointXYZ(0.f, 0.f, 0.f)));
}

// coarseSegment uses this to hand out the filtered cloud that the returned cluster indices refer
// to.
void copyCloud(const Cloud& in, Cloud& out) {
  out.header = in.header;
  out.points = in.points;
  out.width = in.width;
  out.height = in.height;
  out.is_dense = in.is_dense;
  out.sensor_origin_ = in.sensor_origin_;
  out.sensor_orientation_ = in.sensor_orientation_;
}

}  // namespace

std::vector<pcl::PointIndices> SoftPackSegment::growRegions() {
  std::vector<pcl::PointIndices> regions;
  regionGrower->extract(regions);
  return regions;
}

// Fills `work` with the filtered scene and segCloud with the cloud to segment. Without smoothFolds
// both hold the same points in the same order, which mapClustersToWork relies on. Returns -3 when
// too few points remain, else 0.
int SoftPackSegment::prepareSegCloud(const CloudPtr& scene, const CloudPtr& work) {
  *work = torVan::downsampling(scene, sampleDistance, sampleDistance, sampleDistance);
  SLOG(0) << "点云下采样 from " << scene->size() << " --> " << work->size();
  auto normals = normalsOf(work, kn_normal_1);
  *work = torVan::normalFilter(work, normals, 80.f, 100.f, Eigen::Vector3f(0.f, 0.f, 1.f), true);
  SLOG(0) << "初步滤波后 " << work->size();
  *work = torVan::statisticalFilter(work, nr_k, stddev_mult, nullptr);
  SLOG(0) << "统计滤波后 " << work->size() << ", smooth_fold=" << (smoothFolds ? 1 : 0);
  {
    std::vector<pcl::PointIndices> parts;
    // The cloud's own size as upper limit keeps a large group from being refused. With
    // sampleDistance 3, gaps up to 10 are bridged.
    torVan::euclideanCluster(work, parts, sampleDistance + 7.f, minSize, static_cast<int>(work->size()), {});
    *work = torVan::extractPointCloud(work, parts);
    SLOG(0) << "欧式分割后，点云=" << work->size() << ", cluseter=" << parts.size();
  }
  if (smoothFolds) {
    // One point per x-y cell: the cube-leaf service cannot take a z leaf.
    CloudPtr flat = std::make_shared<Cloud>();
    // The 5000 leaf makes a cell taller than any cloud of smaller z extent, so each x-y column
    // becomes one point at its mean height, which levels the folds.
    downsampling(work, flat, sampleDistance, sampleDistance, 5000.f, 4, true);
    segCloud = flat;
  } else {
    segCloud = std::make_shared<Cloud>(*work);
  }
  // The signed comparison keeps a negative minSize from turning into a huge unsigned number.
  if (static_cast<long long>(segCloud->size()) < minSize) {
    SLOG(3) << "欧式滤波后，点云过少，只有=" << segCloud->size();
    return -3;
  }
  return 0;
}

// Turns settings into working limits and leaves the settings as they are. A zero tolerance_2 or
// scale_short means "derive", whereas a zero width or height limit is taken literally and a
// negative one means "derive". With length_1 400 and length_2 600, the ratio is 0.6, widths run
// from 300 to 500 and heights from 450 to 750.
void SoftPackSegment::deriveLimits() {
  pileTolerance = tolerance_2 > 0.f ? tolerance_2 : sampleDistance + stepPile;
  shortSideRatio = scale_short > 0.f ? scale_short : length_2 / (length_1 + length_2);
  maxWidthLimit = maxWidth < 0.f ? 1.25f * length_1 : maxWidth;
  minWidthLimit = minWidth < 0.f ? 0.75f * length_1 : minWidth;
  maxHeightLimit = maxHeight < 0.f ? 1.25f * length_2 : maxHeight;
  minHeightLimit = minHeight < 0.f ? 0.75f * length_2 : minHeight;
  expandAngle = angleThreshold_2 < 0.f ? angleThreshold : angleThreshold_2;
}

// Reduces segCloud to points with near-vertical normals, sets up the region grower on them and
// grows the first regions. Returns -4 when too few points pass and -5 when no region is found.
int SoftPackSegment::growUprightRegions(std::vector<int>& back_map, std::vector<pcl::PointIndices>& regions) {
  auto normals = normalsOf(segCloud, kn_normal_1);
  // Within angleThreshold of z or of -z: outside [a, 180 - a]; nothing
  // passes once a exceeds 90.
  const std::vector<int> upright =
      torVan::normalFilter(normals, angleThreshold, 180.f - angleThreshold, Eigen::Vector3f(0.f, 0.f, 1.f), true, {});
  SLOG(0) << "二次法线滤波后 " << upright.size();
  if (static_cast<long long>(upright.size()) < minSize / 2) {
    SLOG(3) << "二次法线滤波后点云过少";
    return -4;
  }
  SLOG(0) << "开始RegionGrow";
  auto upright_ptr = std::make_shared<pcl::PointIndices>();
  upright_ptr->indices = upright;
  segCloud = std::make_shared<Cloud>(torVan::extractPointCloud(segCloud, upright_ptr, false));
  // Entry i is the index that point i had before the reduction: with upright points {4, 7, 9}, new
  // point 1 was point 7. This needs the extraction to keep the order of the list.
  back_map = upright_ptr->indices;

  // The earlier normals are indexed by the larger cloud, so they are estimated again. The grower
  // returns nothing when the counts of normals and points differ.
  grow_normals_ = normalsOf(segCloud, kn_normal_2);
  auto& rg = *regionGrower;
  rg.setInputCloud(segCloud);
  *rg.normals_ = *grow_normals_;
  rg.use_indices_ = false;
  // Without a positive setting the grower keeps the neighbour count it already has.
  if (numberOfNeighbours > 0) rg.number_of_neighbours_ = numberOfNeighbours;
  rg.min_region_size_ = minSize;
  rg.radius_ = radius;
  // The grower compares cosines: 30 degrees becomes about 0.866, and a smaller angle gives a
  // higher, stricter limit.
  rg.smoothness_cos_ = std::cos(smoothnessThreshold * static_cast<float>(M_PI) / 180.f);
  // Kept in degrees for judgePileState, which must know the angle the current regions were grown
  // with.
  grow_smooth_ = smoothnessThreshold;
  rg.curvature_threshold_ = curvatureThreshold;
  rg.rgb_threshold_ = rgbThreshold;
  rg.distance_threshold_xy_ = distanceThreshold_XY;
  regions = growRegions();
  SLOG(0) << "RegionGrow 后结果=" << regions.size();
  if (regions.empty()) {
    SLOG(3) << "开始RegionGrow 居然为空！";
    return -5;
  }
  return 0;
}

// Rewrites cluster indices from the reduced segCloud to `work`. It has to run while segCloud is
// still the cloud the clusters were grown on.
void SoftPackSegment::mapClustersToWork(std::vector<pcl::PointIndices>& clusters, const std::vector<int>& back_map,
                                        const CloudPtr& work) {
  if (!smoothFolds) {
    for (auto& c : clusters) {
      c.header = pcl::PCLHeader();
      for (int& i : c.indices) i = back_map.at(static_cast<size_t>(i));
    }
    return;
  }
  // Flattened points are column means and not members of `work`, so each takes its nearest point
  // there. Two means may pick the same point, so a mapped cluster can hold an index twice.
  pcl::KdTreeFLANN<pcl::PointXYZRGB> tree;
  tree.setInputCloud(work);
  std::vector<int> nn(1);
  std::vector<float> d(1);
  for (auto& c : clusters) {
    c.header = pcl::PCLHeader();
    std::vector<int> mapped;
    mapped.reserve(c.indices.size());
    for (int i : c.indices)
      if (tree.nearestKSearch(segCloud->points.at(static_cast<size_t>(i)), 1, nn, d) > 0) mapped.push_back(nn[0]);
    c.indices.swap(mapped);
  }
}

// Runs filtering, region growing, pile estimation, refinement and splitting in turn, stopping at
// the first non-zero step code; an empty scene gives -1. Cluster indices refer to the reduced
// segCloud until mapClustersToWork, and to `work` and out_cloud afterwards.
int SoftPackSegment::coarseSegment(const CloudPtr& scene, Cloud& out_cloud, std::vector<pcl::PointIndices>& clusters,
                                   Pile& pile) {
  // Results are reset before the first check, so an early return leaves no clusters or pile from
  // the previous scene.
  segCloud = std::make_shared<Cloud>();
  out_cloud.points.clear();
  out_cloud.width = 0;
  out_cloud.height = 0;
  clusters.clear();
  pile = Pile();
  auto work = std::make_shared<Cloud>();
  if (!scene || scene->empty()) {
    SLOG(3) << "(sps) 输入点云为空";
    return -1;
  }
  SLOG(1) << "coarseSegment"
          << "started, use-prior: " << pilePrior;
  if (int rc = prepareSegCloud(scene, work); rc != 0) return rc;
  copyCloud(*work, out_cloud);
  deriveLimits();
  std::vector<int> back_map;
  std::vector<pcl::PointIndices> regions;
  if (int rc = growUprightRegions(back_map, regions); rc != 0) return rc;

  pile = getPile(regions);
  if (isJudgePileState()) segmentWithPrior(regions, pile);
  std::vector<float> smooth_values;
  if (isFindBest(smooth_values))
    iterativeOptimization(smooth_values, pile.state, regions, clusters);
  else
    clusters = regions;
  {
    SLOG(0) << "After iterativeOptimization, cluster coarse: " << clusters.size();
    for (const auto& c : clusters) SLOG(0) << "  clu_size:" << c.indices.size();
  }
  // Splitting measures distances in the reduced segCloud, so it comes before the mapping to
  // `work`.
  euclideanCluster(clusters);
  mapClustersToWork(clusters, back_map, work);
  // The clusters now index `work`, so segCloud must be switched to it before the expansion and
  // clean-up steps.
  segCloud = std::make_shared<Cloud>(*work);
  if (method_2 == 0 || method_2 == 1) applyExpand(clusters);

  if (minz_cut_2 < 0.f) deleteMisidentification(clusters);
  return 0;
}

// Splits each cluster into connected parts, drops those under minSize and leaves the rest smallest
// first, the reverse of the grower's order. With sampleDistance 4 the joining distance is 10.
void SoftPackSegment::euclideanCluster(std::vector<pcl::PointIndices>& clusters) {
  std::vector<pcl::PointIndices> parts;
  for (const auto& c : clusters) {
    if (c.indices.empty()) continue;
    pcl::EuclideanClusterExtraction<pcl::PointXYZRGB> ec;
    ec.setClusterTolerance(2.5 * static_cast<double>(sampleDistance));
    // The setter takes an unsigned value, so a negative minSize would wrap to a huge minimum.
    ec.setMinClusterSize(static_cast<pcl::uindex_t>(std::max(minSize, 0)));
    ec.setMaxClusterSize(std::numeric_limits<pcl::uindex_t>::max());
    ec.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(new pcl::search::KdTree<pcl::PointXYZRGB>(false)));
    ec.setInputCloud(segCloud);
    // Restricting the search to this cluster's points keeps a neighbouring cluster from bridging
    // two parts.
    ec.setIndices(pcl::IndicesPtr(new pcl::Indices(c.indices.begin(), c.indices.end())));
    std::vector<pcl::PointIndices> split;
    ec.extract(split);
    for (auto& s : split)
      if (static_cast<long long>(s.indices.size()) >= minSize) parts.push_back(std::move(s));
  }
  if (parts.size() > 1)
    std::sort(parts.begin(), parts.end(), [](const pcl::PointIndices& a, const pcl::PointIndices& b) {
      return a.indices.size() < b.indices.size();
    });
  clusters.swap(parts);
}

// Finds the points that make up the pile and derives its angle, centre and size from them. The
// state is left at -1, undecided; with no usable points a default Pile is returned.
Pile SoftPackSegment::getPile(const std::vector<pcl::PointIndices>& clusters) {
  Pile pile;
  const std::vector<int> gathered = torVan::extractIndices(clusters);
  if (gathered.empty()) return pile;
  auto gathered_ptr = std::make_shared<pcl::PointIndices>();
  gathered_ptr->indices = gathered;
  const torVan::OBB box = torVan::getOBB(segCloud, 1, gathered_ptr, Eigen::Vector3f(0.f, 0.f, 1.f));
  const float ex = box.max_point.x - box.min_point.x, ey = box.max_point.y - box.min_point.y;
  // With a prior both limits stay at the float maximum, so the whole-area shortcut below cannot be
  // taken.
  float a = std::numeric_limits<float>::max(), b = a;
  if (pilePrior == 0) {
    // With lengths 500 and 400 the limits are 1200 and 900: a larger box in both directions counts
    // entirely as the pile.
    a = std::max(2.f * length_1, 3.f * length_2);
    b = length_1 + length_2;
  }
  std::vector<int> pts;
  if (a < ex && b < ey) {
    pts = gathered;
  } else if (percentage_T > 0.f) {
    // Loosens the clustering distance until the first cluster covers percentage_T of the gathered
    // points. Starting at 15 with step 5, the twentieth and last pass uses 110.
    float t = pileTolerance, r = 0.f;
    int n = 0;
    // A pass without a cluster still counts: the search always ends.
    do {
      std::vector<pcl::PointIndices> found;
      torVan::parallel_euclideanCluster(segCloud, found, t, minSize, 0, {});
      if (!found.empty()) {
        pts = found.front().indices;
        // This && is an overload on index vectors, not the logical operator: its result has a
        // size.
        r = static_cast<float>((pts && gathered).size()) / static_cast<float>(gathered.size());
      }
      ++n;
      t += stepPile;
    } while (r < percentage_T && n != 20);
  }
  if (pts.empty()) return pile;
  std::vector<cv::Point2f> xy;
  xy.reserve(pts.size());
  Eigen::Vector3f lo, hi;
  torVan::getMinMax3D(*segCloud, lo, hi, pts);
  for (int i : pts) {
    const auto& p = segCloud->points.at(static_cast<size_t>(i));
    xy.emplace_back(p.x, p.y);
  }
  const cv::RotatedRect rect = cv::minAreaRect(xy);
  // Folds the rectangle's angle into -45 to 45 degrees: 30 gives -30, and 70 gives 20. At exactly
  // 45 the longer side picks the sign.
  const float A = std::abs(rect.angle);
  if (A < 45.f)
    pile.angle = -A;
  else if (A > 45.f)
    pile.angle = 90.f - A;
  else
    pile.angle = rect.size.width >= rect.size.height ? 45.f : -45.f;
  // These bounds are shared state: segmentWithPrior uses them to leave out points beside the pile.
  pileMin.x = lo.x();
  pileMin.y = lo.y();
  pileMin.z = lo.z();
  pileMax.x = hi.x();
  pileMax.y = hi.y();
  pileMax.z = hi.z();
  pile.centerX = 0.5f * (lo.x() + hi.x());
  pile.centerY = 0.5f * (lo.y() + hi.y());
  pile.sizeX = hi.x() - lo.x();
  pile.sizeY = hi.y() - lo.y();
  pile.state = -1;
  return pile;
}

// Lowers the smoothness angle step by step, growing the regions again each time, until
// judgePileState gives an answer other than -1. Clusters are replaced only when the state ends at
// 0 or 1.
void SoftPackSegment::segmentWithPrior(std::vector<pcl::PointIndices>& clusters, Pile& pile) {
  std::cout << "segmentWithPrior" << std::endl;
  float zlo = std::numeric_limits<float>::max(), zhi = -zlo;
  for (const auto& c : clusters)
    for (int i : c.indices) {
      const auto& p = segCloud->points.at(static_cast<size_t>(i));
      if (p.x < pileMin.x || p.x > pileMax.x || p.y < pileMin.y || p.y > pileMax.y) continue;
      zlo = std::min(zlo, p.z);
      zhi = std::max(zhi, p.z);
    }
  diff_z = zhi >= zlo ? zhi - zlo : 0.f;
  auto& rg = *regionGrower;
  float s = smoothnessThreshold;
  std::vector<pcl::PointIndices> trial = clusters, accepted;
  // With an empty schedule the loop does not run, and the clusters and state stay as they came.
  const float last = cutoffSmooth.empty() ? std::numeric_limits<float>::max() : cutoffSmooth.back();
  // Bounded: a schedule of tiny steps re-grows at most 1000 times.
  for (int pass = 0; s >= last && pass < 1000; ++pass) {
    std::cout << "smoothIni: " << s << std::endl;
    // The first pass judges the clusters passed in, which were already grown at this angle.
    if (s != smoothnessThreshold) {
      rg.smoothness_cos_ = std::cos(s * static_cast<float>(M_PI) / 180.f);
      grow_smooth_ = s;
      // Points above this curvature may still join a region but do not extend it. The setting is
      // restored after the loop.
      if (s < 2.5f) rg.curvature_threshold_ = 0.01f;
      trial = growRegions();
      if (trial.empty()) break;
      if (s >= 4.f) {
        accepted = trial;
        // Layer records hold positions in an older trial, so they are dropped and judgePileState
        // may fill them anew.
        layerMasks.clear();
        layerAreas.clear();
        topLayerIds.clear();
        otherLayerIds.clear();
      } else {
        // Trials under 4 degrees are judged but not accepted, so recording stops and the layer ids
        // keep matching the clusters that are kept.
        recordLayers = false;
      }
    }
    pile.state = judgePileState(trial);
    if (pile.state != -1) break;
    const float next = updateSmooth(s);
    if (!(next < s)) break;  // a step that does not lower s would never end
    s = next;
  }
  rg.curvature_threshold_ = curvatureThreshold;
  std::cout << "pile.state  --->  " << pile.state << std::endl;
  if (!accepted.empty() && pile.state >= 0) {
    // Points the accepted regions lost go into one extra cluster. It is appended last, so recorded
    // layer ids keep their positions.
    const std::vector<int> rest = clusters - accepted;
    if (!rest.empty()) {
      pcl::PointIndices r;
      r.indices = rest;
      accepted.push_back(std::move(r));
    }
    clusters = accepted;
  }
  if (pile.state >= 0) updateClusters_rg(clusters, pile.state);
}

// Ranks clusters by height, then lets those in the top layer vote. Returns 0 or 1 for the winning
// state, -1 when undecided, and -2 when a fine re-growth still leaves more than two clusters over
// a large height range.
int SoftPackSegment::judgePileState(const std::vector<pcl::PointIndices>& clusters) {
  const float smooth = grow_smooth_;
  if (smooth != smoothnessThreshold && diff_z > diff_z_T && clusters.size() > 2 && smooth < 4.f) {
    std::cout << "judgePileState --> diff_z = " << diff_z << " > " << diff_z_T
              << " && clusters.size() = " << clusters.size() << " > 2"
              << " && smooth = " << smooth << " < 4" << std::endl;
    return -2;
  }
  // An empty cluster keeps the lowest level and sorts to the end.
  std::vector<float> level(clusters.size(), -std::numeric_limits<float>::max());
  for (size_t i = 0; i < clusters.size(); ++i) {
    std::vector<float> z;
    z.reserve(clusters[i].indices.size());
    for (int k : clusters[i].indices) z.push_back(segCloud->points.at(static_cast<size_t>(k)).z);
    if (z.empty()) continue;
    std::sort(z.begin(), z.end(), std::greater<float>());
    // The level is the mean of the highest 40 percent: ten points use the top four, so a few low
    // points do not pull it down.
    const size_t n = static_cast<size_t>(std::floor(0.4 * static_cast<double>(z.size())));
    // Fewer than three points: the highest one is the level.
    if (n == 0) {
      level[i] = z.front();
      continue;
    }
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) sum += z[k];
    level[i] = static_cast<float>(sum / static_cast<double>(n));
  }
  std::vector<int> order(clusters.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return level[static_cast<size_t>(a)] > level[static_cast<size_t>(b)]; });
  std::vector<int> first;
  if (!order.empty()) {
    const float top = level[static_cast<size_t>(order.front())];
    for (int i : order) {
      // With the top level at 1000 and stratification 50, clusters from 950 upwards form the top
      // layer.
      const bool in_first = level[static_cast<size_t>(i)] >= top - stratification;
      if (in_first) first.push_back(i);
      if (recordLayers) (in_first ? topLayerIds : otherLayerIds).push_back(i);
    }
  }
  if (first.empty()) return -1;
  int zeros = 0, ones = 0;
  for (int i : first) {
    const int s = judgePileState_core(clusters[static_cast<size_t>(i)]);
    zeros += s == 0;
    ones += s == 1;
  }
  const int c = static_cast<int>(first.size());
  // A tall pile with more than two top clusters needs a clear majority: with five, q is 3 and a
  // state needs four votes. Otherwise it just needs more votes than the other, and a tie stays
  // undecided.
  const int q = (c > 2 && diff_z > diff_z_T) ? c / 2 + 1 : 0;
  if (zeros > std::max(q, ones)) return 0;
  if (ones > std::max(q, zeros)) return 1;
  return -1;
}
