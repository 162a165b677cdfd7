// Pallets showing two legs: pairs within the leg spacing range, incline,
// width and crossbeam checks, crossbeam height from the points above the slice.
#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "p3d/LegSearchUtil.h"
#include "selvatrix/cloud.h"

namespace algPlatform_QH {

// Pairs up leg candidates by spacing, turns each pair that passes the incline, width and crossbeam
// checks into a pose, and keeps the pose with the lowest sum of distance and weighted yaw. The
// pose itself comes from the candidates as given; refined copies only steer where the projection
// image is read. Too few candidates or no pair in range return PALLET_FEW_LEGS_DOUBLE, and pairs
// that all fail a check return PALLET_NO_BARS_DOUBLE, whichever check it was. currentPose is
// written only on success.
int QuorlHarbent::searchTwoLegs(const std::vector<LegCandidate>& cand, std::shared_ptr<algPlatform::CloudXYZRGB>&) {
  logger->info("开始检测双腿：[{}, {}]", legDistMin, legDistMax);
  const size_t n = cand.size();
  if (n < 2) return PALLET_FEW_LEGS_DOUBLE;

  std::vector<cv::Point> pairs;
  const float dMin = static_cast<float>(legDistMin), dMax = static_cast<float>(legDistMax);
  for (size_t i = 0; i + 1 < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      const float d = (p3d::legPosition(cand[j]) - p3d::legPosition(cand[i])).norm();
      // The point is just a pair of indices, x for the first leg and y for the second.
      if (dMin < d && d < dMax) pairs.emplace_back(static_cast<int>(i), static_cast<int>(j));
    }
  if (pairs.empty()) return PALLET_FEW_LEGS_DOUBLE;

  const float h = static_cast<float>(p3dScanHeight - cuttingHeight);
  std::vector<PalletPose> poses;
  for (const cv::Point& pr : pairs) {
    const LegCandidate& a = cand[static_cast<size_t>(pr.x)];
    const LegCandidate& b = cand[static_cast<size_t>(pr.y)];
    // atan2 keeps the sign of the lateral step, so a second leg to the left of the first gives an
    // angle beyond 90 degrees and fails any limit below that.
    const float theta = std::atan2(b.mean_z() - a.mean_z(), b.center_x() - a.center_x()) * p3d::kRadToDeg;
    if (std::fabs(theta) > static_cast<float>(maxIncline) + 0.5f) continue;

    PalletPose pose;
    pose.x = (a.center_x() + b.center_x()) / 2.0f;
    pose.z = (a.mean_z() + b.mean_z()) / 2.0f;
    pose.leg_count = 2;
    pose.leg_centers[0] = {a.center_x(), a.slice_y(), a.mean_z()};
    pose.leg_centers[1] = {b.center_x(), b.slice_y(), b.mean_z()};
    pose.leg_widths[0] = a.width();
    pose.leg_widths[1] = b.width();

    // The refinement only moves the projection columns.
    LegCandidate legs[2] = {a, b};
    int column[2], row[2];
    for (int k = 0; k < 2; ++k) {
      p3d::refineLeg(*this, legs[k], h, 20.1f);
      column[k] = p3d::projectionColumn(legs[k].center_x());
      row[k] = p3d::projectionRow(p3dScanHeight, legs[k].slice_y());
    }

    const float diff = std::fabs(a.width() - b.width());
    float ratio = a.width() / b.width();
    if (ratio < 1.0f) ratio = 1.0f / ratio;
    if (diff > static_cast<float>(maxLegwidthDiff) || ratio > 4.0f) continue;

    const int first = column[0] + 1, last = column[1] - 1;
    const int columns = (last - first) / 2 + 1;
    const int zref = static_cast<int>(std::trunc(pose.z));
    int best = 0;
    // Each row is scored on its own and the best one counts, so the beam must show in a single
    // row; the three-leg search accepts a hit from any row of its band.
    for (int r = row[0] - 8; r >= row[0] - 10 - barSearchY; r -= 2) {
      int score = 0;
      for (int c = first; c <= last; c += 2) {
        if (!(c > 0 && c < 512 && r >= 0 && r < 160)) continue;
        const int d0 = projectionDepth.at<uint16_t>(r, c), d1 = projectionDepth.at<uint16_t>(r, c - 1);
        if (std::abs(zref - d0) < barCheckDist || std::abs(zref - d1) < barCheckDist) ++score;
      }
      best = std::max(best, score);
    }
    // Leg columns 200 and 301 give first 201, last 300 and 99 / 2 + 1 = 50 samples; a best row of
    // 40 is 80 percent.
    const int coverage = columns >= 1 ? best * 100 / columns : 0;
    if (coverage < barPercent) continue;

    pose.yaw =
        std::atan((pose.leg_centers[1].z - pose.leg_centers[0].z) / (pose.leg_centers[1].x - pose.leg_centers[0].x)) *
        p3d::kRadToDeg;
    pose.y = h - 65.0f;
    pose.crossbeam.beam_valid = true;
    pose.crossbeam.height_source = "slice_fallback";
    auto beam = std::make_shared<algPlatform::CloudXYZRGB>();
    for (int i : p3d::radiusIndices(*this, Eigen::Vector3f(pose.x, h - 55.0f, pose.z), 100.0)) {
      const auto& p = (*p3dFilteredCloud)[static_cast<size_t>(i)];
      if (p.y <= h - 20.0f && std::fabs(p.z - pose.z) <= 32.0f) beam->push_back(p);
    }
    beam->width = static_cast<uint32_t>(beam->size());
    beam->height = 1;
    // Below 25 points the slice fallback set above stays in place.
    if (beam->size() >= 25) {
      algPlatform::CloudXYZRGB thin;
      torVan::voxelFilter(beam, thin, 15.0f);
      bool any = false;
      float lowest = 0.0f;
      for (const auto& p : thin) {
        if (!thin.is_dense && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
        // y grows downwards, so the largest y is the beam's lowest point.
        if (!any || p.y > lowest) lowest = p.y;
        any = true;
      }
      if (any) {
        // With h = 1000 the fallback is 935, while a lowest point at 970 gives 955.
        pose.y = lowest - 15.0f;
        pose.crossbeam.height_source = "measured_points";
      }
    }
    poses.push_back(pose);
  }
  if (poses.empty()) return PALLET_NO_BARS_DOUBLE;
  std::stable_sort(poses.begin(), poses.end(), [](const PalletPose& p, const PalletPose& q) {
    return std::fabs(p.x) + std::fabs(p.z) + 10.0f * std::fabs(p.yaw) <
           std::fabs(q.x) + std::fabs(q.z) + 10.0f * std::fabs(q.yaw);
  });
  currentPose = poses.front();
  return 0;
}

}  // namespace algPlatform_QH
