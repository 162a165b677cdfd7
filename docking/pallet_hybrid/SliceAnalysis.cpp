// One slice of a masked pallet instance: the band around the slice height
// (flying pixels at depth jumps dropped), leg clusters at the slice height,
// and the leg hypothesis that matches their count.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "pallet_hybrid/InstanceFit.h"
#include "selvatrix/segment.h"

namespace algPlatform_QH::pallet_hybrid {

namespace {

// Takes an organized XYZ image and a mask, and yields the legs and pose of a single slice or
// throws the reason for rejecting it. collectBand fills the context's band and returns the thin
// slice inside it; the slice is clustered, optionally as voxels, and each cluster becomes a leg
// candidate. The candidate count selects the hypothesis, which reads the band from the context and
// leaves pose, coverages and leg pixels there for the final record. Because the band is appended
// to, the context must be new for each slice.
constexpr float kBandAbove = 153.0f;
constexpr float kBandBelow = 15.0f;
constexpr float kSliceHalf = 15.15f;
constexpr float kEdgeSlope = 3.0f;
constexpr int kMargin = 2;
constexpr float kClusterTolerance = 30.0f;
constexpr int kMinClusterSize = 8;

bool finite3(const cv::Vec3f& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

pcl::PointXYZRGB bandPoint(const cv::Vec3f& p) {
  pcl::PointXYZRGB q;
  q.x = p[0];
  q.y = p[1];
  q.z = p[2];
  q.r = q.g = q.b = 0;
  q.a = 255;
  return q;
}

// Points were pushed one by one, so the cloud is marked as a single unorganized row; is_dense
// holds because collectBand admits finite points only.
void finishCloud(SliceCloud& c) {
  c.width = static_cast<uint32_t>(c.size());
  c.height = 1;
  c.is_dense = true;
}

// The masked band around the slice height into ctx (pixel indices and band
// cloud), flying pixels at depth jumps dropped; the slice itself returned.
SliceCloud::Ptr collectBand(PalletSliceContext& ctx, const cv::Mat& xyz, const cv::Mat& mask, float h) {
  const float minZ = static_cast<float>(ctx.min_z);
  if (!ctx.band_cloud) ctx.band_cloud = std::make_shared<SliceCloud>();
  auto slice = std::make_shared<SliceCloud>();
  const int cols = xyz.cols;
  // The margin guarantees that the neighbours read above, below and beside a pixel exist.
  for (int i = kMargin; i < xyz.rows - kMargin; ++i) {
    const auto* row = xyz.ptr<cv::Vec3f>(i);
    const auto* up = xyz.ptr<cv::Vec3f>(i - 1);
    const auto* down = xyz.ptr<cv::Vec3f>(i + 1);
    const uchar* m = mask.ptr<uchar>(i);
    for (int j = kMargin; j < cols - kMargin; ++j) {
      if (!m[j]) continue;
      const cv::Vec3f& p = row[j];
      if (!finite3(p)) continue;
      // Reaches much farther up (smaller y) than down, since the crossbeam is sought above the
      // slice. For h = 100 the band is y from -53 to 115, both ends excluded.
      if (!(p[1] > h - kBandAbove && p[1] < h + kBandBelow)) continue;
      // A neighbour 4 mm aside is steep once its depth differs by more than 12 mm. A neighbour
      // with NaN depth, or one not beyond min_z, is not steep.
      auto steepSide = [&](const cv::Vec3f& n) {
        return n[2] > minZ && std::fabs(p[2] - n[2]) > kEdgeSlope * std::fabs(p[0] - n[0]);
      };
      // Both sides must be steep: a point on the rim of a leg has a jump on one side only and has
      // to survive, or legs would lose width.
      if (steepSide(row[j - 1]) && steepSide(row[j + 1])) continue;
      // The slice limit of 15.15 mm exceeds the band's lower limit of 15, so downwards the band
      // ends the slice first.
      const bool inSlice = std::fabs(p[1] - h) <= kSliceHalf;
      if (inSlice) {
        auto steepVertical = [&](const cv::Vec3f& n) {
          return kEdgeSlope * std::fabs(p[1] - n[1]) < std::fabs(p[2] - n[2]);
        };
        // Here one steep neighbour is enough, and the point is lost to the band as well as the
        // slice. There is no min_z condition, so an all-zero neighbour normally counts as a jump,
        // while a NaN one does not.
        if (steepVertical(up[j]) || steepVertical(down[j])) continue;
      }
      // Must stay paired with the push below: legSupport looks up a band point's pixel by its
      // index in the cloud.
      ctx.band_pixel_indices.push_back(static_cast<size_t>(i) * static_cast<size_t>(cols) + static_cast<size_t>(j));
      ctx.band_cloud->push_back(bandPoint(p));
      if (inSlice) slice->push_back(bandPoint(p));
    }
  }
  finishCloud(*ctx.band_cloud);
  finishCloud(*slice);
  return slice;
}

// Leg candidates from the clusters (of voxels, expanded to their members),
// by x; clusters without finite extent are skipped.
std::vector<LegCandidate> sliceLegCandidates(const SliceCloud& slice, const std::vector<pcl::PointIndices>& clusters,
                                             const std::vector<std::vector<int32_t>>& members, float h) {
  std::vector<LegCandidate> candidates;
  std::vector<int32_t> points;
  for (const auto& cluster : clusters) {
    points.clear();
    // Without voxels the cluster indices refer to the slice directly; otherwise each one names a
    // voxel whose members are slice points.
    if (members.empty()) {
      points.assign(cluster.indices.begin(), cluster.indices.end());
    } else {
      for (int v : cluster.indices) {
        const auto& mv = members.at(static_cast<size_t>(v));
        points.insert(points.end(), mv.begin(), mv.end());
      }
    }
    if (points.empty()) continue;
    double sx = 0, sy = 0, sz = 0;
    float lo = slice[static_cast<size_t>(points[0])].x, hi = lo;
    for (int32_t k : points) {
      const auto& p = slice[static_cast<size_t>(k)];
      sx += p.x;
      sy += p.y;
      sz += p.z;
      lo = std::min(lo, p.x);
      hi = std::max(hi, p.x);
    }
    const double n = static_cast<double>(points.size());
    const double mx = sx / n, my = sy / n, mz = sz / n;
    const float extent = hi - lo;
    if (!std::isfinite(mx) || !std::isfinite(my) || !std::isfinite(mz) || !std::isfinite(extent) || !(extent > 0.0f))
      continue;
    // The centre is the middle of the x extent, not the mean, so uneven point density does not
    // shift it; depth is the mean. Points from x = -450 to -350 give centre -400 and width 100.
    candidates.emplace_back((lo + hi) / 2.0f, h, static_cast<float>(mz), extent);
  }
  // The hypotheses depend on this order for spacing, gaps and yaw.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LegCandidate& a, const LegCandidate& b) { return a.center_x() < b.center_x(); });
  return candidates;
}

// The hypothesis matching the leg count (when enabled); throws its
// rejection with the clusters and legs seen.
void fitLegHypothesis(PalletSliceContext& ctx, std::vector<LegCandidate>& candidates, size_t clusterCount) {
  const size_t n = candidates.size();
  int32_t code;
  // The count is that of usable candidates, which can be lower than the number of clusters; the
  // rejection text below gives both.
  if ((n == 2 && ctx.two_leg) || (n == 4 && ctx.four_leg)) {
    // This function moves its candidates, so it gets a copy and the rejection text shows the
    // clustered positions.
    std::vector<LegCandidate> copy = candidates;
    code = fitTwoOrFourLegHypothesis(ctx, copy);
  } else if (n == 3 && ctx.three_leg) {
    code = ctx.fitThreeLegHypothesis(candidates);
  } else {
    throw PalletGeometryFailure(PALLET_FEW_LEG_CANDIDATES,
                                "Slice leg count is unsupported or disabled: " + std::to_string(n));
  }
  if (code == 0) return;
  std::ostringstream text;
  text << "AI leg / crossbeam rejection; clusters=" << clusterCount << "; legs(x,z,width)=";
  for (const auto& c : candidates)
    text << "(" << static_cast<double>(c.center_x()) << "," << static_cast<double>(c.mean_z()) << ","
         << static_cast<double>(c.width()) << ")";
  throw PalletGeometryFailure(code, text.str());
}

}  // namespace

PalletInstanceGeometry analyzePalletSlice(PalletSliceContext& ctx, const cv::Mat& xyz, const cv::Mat& mask) {
  // More than four rows and columns are needed because the margin of two on each side would
  // otherwise leave no pixel to examine.
  if (!xyz.data || xyz.total() == 0 || xyz.rows <= 4 || xyz.cols <= 4 || xyz.type() != CV_32FC3 ||
      mask.rows != xyz.rows || mask.cols != xyz.cols || mask.type() != CV_8UC1)
    throw std::invalid_argument("P3D instance core requires aligned XYZ/mask with a valid interior");

  const float h = static_cast<float>(ctx.slice_y);
  const SliceCloud::Ptr slice = collectBand(ctx, xyz, mask, h);
  if (slice->empty()) throw PalletGeometryFailure(PALLET_NO_SEGMENT, "P3D slice is empty");

  SliceCloud::Ptr clustering = slice;
  std::vector<std::vector<int32_t>> members;
  if (ctx.voxel_size_mm > 0.0f) {
    auto grid = voxelizeWithMembers(slice, ctx.voxel_size_mm);
    clustering = grid.first;
    members = std::move(grid.second);
  }
  torVan::SegmentEuclidean segmenter;
  segmenter.setInputCloud(clustering);
  // The minimum of eight counts voxels when a voxel size is set, so a dense but tiny patch can
  // fall below it. The upper limit is the whole cloud, so no cluster is dropped for being large.
  segmenter.setParameter(kMinClusterSize, static_cast<int>(clustering->size()), kClusterTolerance);
  const std::vector<pcl::PointIndices> clusters = segmenter.getClusters();
  // Even the smallest hypothesis needs two legs.
  if (clusters.size() < 2)
    throw PalletGeometryFailure(PALLET_NO_SEGMENT, "P3D slice clusters=" + std::to_string(clusters.size()));
  std::vector<LegCandidate> candidates = sliceLegCandidates(*slice, clusters, members, h);
  fitLegHypothesis(ctx, candidates, clusters.size());

  PalletInstanceGeometry g;
  g.cloud_points = static_cast<size_t>(cv::countNonZero(mask));
  g.filtered_points = ctx.band_cloud->size();
  g.slice_points = slice->size();
  // The search cloud is created by the hypothesis, so this can only be read after
  // fitLegHypothesis.
  g.search_cloud_points = ctx.search_cloud ? ctx.search_cloud->size() : 0;
  g.search_slice_points = clustering->size();
  g.clusters = clusters.size();
  g.cutting_y = h;
  // Keeps the index within the four entries of leg_pixel_indices, whatever the pose holds.
  const size_t legs = static_cast<size_t>(std::clamp(ctx.pose.leg_count, 0, 4));
  for (size_t j = 0; j < legs; ++j) {
    PalletLegEvidence leg;
    leg.center = {ctx.pose.leg_centers[j].x, ctx.pose.leg_centers[j].y, ctx.pose.leg_centers[j].z};
    leg.width = ctx.pose.leg_widths[j];
    leg.point_indices = ctx.leg_pixel_indices[j];
    g.leg_point_indices.insert(g.leg_point_indices.end(), leg.point_indices.begin(), leg.point_indices.end());
    g.legs.push_back(std::move(leg));
  }
  // Reached only after a hypothesis succeeded, which requires at least 70 percent coverage in each
  // leg gap.
  g.beam_valid = true;
  g.beam_coverages = ctx.beam_coverages;
  g.reference = cv::Vec3d(ctx.pose.x, ctx.pose.y, ctx.pose.z);
  g.yaw_deg = ctx.pose.yaw;
  g.roll_deg = ctx.pose.roll;
  g.pose_level = "p3d_mask";
  return g;
}

}  // namespace algPlatform_QH::pallet_hybrid
