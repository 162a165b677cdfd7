// Voxel grid with members, band radius search and front projection of a slice context.
#include "pallet_hybrid/PalletSliceContext.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <opencv2/core.hpp>

namespace torVan {

// Supplies the point handling behind a slice fit: thinning a cloud to voxels, finding band points
// near a position, and drawing the band into a front view. The voxel grid keeps the input indices
// behind each voxel, so a search can run on the thinned cloud and still return exact
// full-resolution points. buildSearchIndex must run after the band is filled and before
// searchBandRadius, which otherwise finds nothing; buildFrontProjection depends only on the band
// and its origin.
Eigen::Vector3f arrayCenter(const std::vector<Eigen::Vector3f>& points) {
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  for (const auto& p : points) sum += p;
  return sum / static_cast<float>(points.size());
}

}  // namespace torVan

namespace algPlatform_QH::pallet_hybrid {

namespace {

// floor(v / voxel) as a 64-bit key; values beyond the range saturate instead of overflowing.
int64_t voxelKey(float v, double voxel) {
  // Floor, not truncation, keeps the cells around zero the same size as the others: with 5 mm
  // voxels, 3 gives key 0 and -3 gives key -1.
  const double k = std::floor(static_cast<double>(v) / voxel);
  // The negated comparison also sends NaN to the minimum key, so the cast below never sees it.
  if (!(k > -9.2e18)) return std::numeric_limits<int64_t>::min();
  if (!(k < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(k);
}

}  // namespace

std::pair<SliceCloud::Ptr, std::vector<std::vector<int32_t>>> voxelizeWithMembers(const SliceCloud::Ptr& cloud,
                                                                                  float voxel) {
  auto out = std::make_shared<SliceCloud>();
  std::vector<std::vector<int32_t>> members;
  const size_t n = cloud ? cloud->size() : 0;
  out->reserve(n);
  members.reserve(n);
  const double v = voxel;
  std::map<std::array<int64_t, 3>, size_t> keys;
  for (size_t i = 0; i < n; ++i) {
    const auto& p = (*cloud)[i];
    const std::array<int64_t, 3> key{voxelKey(p.x, v), voxelKey(p.y, v), voxelKey(p.z, v)};
    // The stored value is the voxel's position in out, which is also its position in members. With
    // 5 mm voxels, x = 12 and 14 share key 2 while 15 opens key 3.
    auto found = keys.emplace(key, out->size());
    if (found.second) {
      out->push_back(p);
      members.emplace_back();
    }
    members[found.first->second].push_back(static_cast<int32_t>(i));
  }
  out->width = static_cast<uint32_t>(out->size());
  out->height = 1;
  out->is_dense = true;
  return {out, std::move(members)};
}

void PalletSliceContext::buildSearchIndex() {
  search_index = std::make_shared<pcl::search::KdTree<pcl::PointXYZRGB>>(true);
  if (voxel_size_mm > 0.0f) {
    auto grid = voxelizeWithMembers(band_cloud, voxel_size_mm);
    search_cloud = grid.first;
    search_members = std::move(grid.second);
  } else {
    // Shares the band cloud instead of copying it; points added afterwards would not be in the
    // index.
    search_cloud = band_cloud;
  }
  // The kd-tree refuses an empty cloud; searches then find nothing.
  if (search_cloud && !search_cloud->empty()) search_index->setInputCloud(search_cloud);
}

void PalletSliceContext::searchBandRadius(const pcl::PointXYZRGB& query, std::vector<int32_t>& indices,
                                          std::vector<float>& squared_distances, float r) const {
  indices.clear();
  squared_distances.clear();
  if (!search_index || !search_cloud || search_cloud->empty() || !search_index->getInputCloud()) return;
  std::vector<int> found;
  std::vector<float> d2;
  if (!(voxel_size_mm > 0.0f)) {
    search_index->radiusSearch(query, r, found, d2, 0);
    indices.assign(found.begin(), found.end());
    squared_distances = std::move(d2);
    return;
  }
  const double v = voxel_size_mm;
  // A voxel's stored point can lie up to one voxel diagonal (size times the square root of 3) from
  // its other members, so the search is widened by that much: 72 mm becomes about 80.7 mm for 5 mm
  // voxels. The exact distance test on the members then removes the surplus.
  search_index->radiusSearch(query, static_cast<double>(r) + v * 1.7320508, found, d2, 0);
  std::vector<std::pair<float, int32_t>> kept;
  const float r2 = r * r;
  for (int voxel : found) {
    for (int32_t n : search_members.at(static_cast<size_t>(voxel))) {
      const auto& p = band_cloud->points.at(static_cast<size_t>(n));
      const float dx = p.x - query.x, dy = p.y - query.y, dz = p.z - query.z;
      const float dist2 = dx * dx + dy * dy + dz * dz;
      if (dist2 <= r2) kept.emplace_back(dist2, n);
    }
  }
  // Pairs compare by distance first and band index second, so equal distances come out in a fixed
  // order.
  std::stable_sort(kept.begin(), kept.end());
  indices.reserve(kept.size());
  squared_distances.reserve(kept.size());
  for (const auto& k : kept) {
    indices.push_back(k.second);
    squared_distances.push_back(k.first);
  }
}

// Truncation toward zero puts x = -4 and x = 4 both into column 256, making the centre column
// nearly 10 mm wide; x = 352 gives column 326.
double projectionColumnOf(float x) { return static_cast<double>(std::trunc(x / 5.0f)) + 256.0; }

double projectionRowOf(float y, int32_t origin_y) {
  return static_cast<double>(std::trunc((y - static_cast<float>(origin_y)) / 5.0f)) + 80.0;
}

void PalletSliceContext::buildFrontProjection() {
  depth_projection = cv::Mat::zeros(kProjectionRows, kProjectionCols, CV_16UC1);
  xyz_projection = cv::Mat::zeros(kProjectionRows, kProjectionCols, CV_32FC3);
  if (!band_cloud) return;
  for (const auto& p : band_cloud->points) {
    const double c = projectionColumnOf(p.x);
    const double r = projectionRowOf(p.y, projection_origin_y);
    // The limits leave room for the block written below, one row up, two rows down and two columns
    // to either side, so it never leaves the matrix.
    if (!std::isfinite(c) || !std::isfinite(r) || c < 2 || c >= kProjectionCols - 2 || r < 1 ||
        r >= kProjectionRows - 2)
      continue;
    const int ci = static_cast<int>(c), ri = static_cast<int>(r);
    // Rounds and clips to 0..65535. Zero doubles as the mark of an empty cell.
    const uint16_t d = cv::saturate_cast<uint16_t>(p.z);
    const uint16_t here = depth_projection.at<uint16_t>(ri, ci);
    // The nearer point wins, but depth is compared only at the centre cell; the 4 x 5 block then
    // replaces its neighbours whatever they hold, so the order of the band points matters.
    if (here != 0 && here <= d) continue;
    for (int rr = ri - 1; rr <= ri + 2; ++rr) {
      auto* dp = depth_projection.ptr<uint16_t>(rr);
      auto* xp = xyz_projection.ptr<cv::Vec3f>(rr);
      for (int cc = ci - 2; cc <= ci + 2; ++cc) {
        dp[cc] = d;
        // Stores the point's own coordinates, so a cell can hold an x or y up to two cells away
        // from its position.
        xp[cc] = cv::Vec3f(p.x, p.y, p.z);
      }
    }
  }
}

}  // namespace algPlatform_QH::pallet_hybrid
