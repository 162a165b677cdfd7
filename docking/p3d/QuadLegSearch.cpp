// Pallets showing four legs in a row: quadruples whose neighbour distances fit
// the hole windows, with equal outer gaps and a nearly straight row.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "p3d/LegSearchUtil.h"

namespace algPlatform_QH {

// Builds one four-leg pose by trying index-ordered quadruples of candidates, pruning on each
// neighbour distance before the next leg is tried. Fitting quadruples are collected first, then
// ranked by how near the midpoint of their two inner legs lies to the origin, and the nearest one
// is written to currentPose. Fewer than four candidates, or no fitting quadruple, return
// PALLET_FEW_LEGS before currentPose is touched.
int QuorlHarbent::searchQuadLegs(const std::vector<LegCandidate>& cand, std::shared_ptr<algPlatform::CloudXYZRGB>&) {
  const size_t n = cand.size();
  if (n < 4) {
    logger->warn("四腿搜索候选不足：{}", n);
    return PALLET_FEW_LEGS;
  }
  const float hole = static_cast<float>(maxHole);
  const float middleHole = 1.2f * hole;
  const float holeDiff = static_cast<float>(maxHoleDiff);

  std::vector<std::array<size_t, 4>> quads;
  for (size_t i = 0; i + 3 < n; ++i) {
    const Eigen::Vector3f L0 = p3d::legPosition(cand[i]);
    for (size_t j = i + 1; j + 2 < n; ++j) {
      const Eigen::Vector3f L1 = p3d::legPosition(cand[j]);
      const float d01 = (L1 - L0).norm();
      // The negated form also turns away a NaN distance, and the lower bound keeps the later
      // division by d01 away from zero.
      if (!(d01 >= 80.0f && d01 <= hole)) continue;
      bool found = false;
      for (size_t k = j + 1; k + 1 < n; ++k) {
        const Eigen::Vector3f L2 = p3d::legPosition(cand[k]);
        const float d12 = (L2 - L1).norm();
        if (!(d12 >= 80.0f && d12 <= middleHole)) continue;
        for (size_t m = k + 1; m < n; ++m) {
          const Eigen::Vector3f L3 = p3d::legPosition(cand[m]);
          const float d23 = (L3 - L2).norm();
          if (!(d23 >= 120.0f && d23 <= hole)) continue;
          const Eigen::Vector3f u1 = (L1 - L0) / d01, u2 = (L2 - L1) / d12, u3 = (L3 - L2) / d23;
          const float a1 = p3d::bendAngle(u1.dot(u2)), a2 = p3d::bendAngle(u2.dot(u3));
          // Outer gaps of 400 and 430 differ by 30 and pass only when holeDiff is above 30; the
          // middle gap is left out of this comparison.
          if (std::fabs(d01 - d23) < holeDiff && a1 < angleLimit && a2 < angleLimit) {
            quads.push_back({i, j, k, m});
            found = true;
            break;
          }
          found = false;
        }
      }
      if (found) break;  // this first leg has its row
    }
  }
  if (quads.empty()) return PALLET_FEW_LEGS;

  const auto innerDistance = [&](const std::array<size_t, 4>& q) {
    return ((p3d::legPosition(cand[q[1]]) + p3d::legPosition(cand[q[2]])) / 2.0f).norm();
  };
  std::stable_sort(quads.begin(), quads.end(), [&](const std::array<size_t, 4>& a, const std::array<size_t, 4>& b) {
    return innerDistance(a) < innerDistance(b);
  });
  const auto& q = quads.front();
  const LegCandidate &L0 = cand[q[0]], &L1 = cand[q[1]], &L2 = cand[q[2]], &L3 = cand[q[3]];
  currentPose.x = (L1.center_x() + L2.center_x()) / 2.0f;
  currentPose.z = (L1.mean_z() + L2.mean_z()) / 2.0f;
  // The height comes from the scan height alone, not from the legs.
  currentPose.y = static_cast<float>(p3dScanHeight) - 100.0f;
  // The outer legs give the longest baseline: 50 of depth over 1000 across is atan(0.05), about
  // 2.9 degrees.
  currentPose.yaw = std::atan((L3.mean_z() - L0.mean_z()) / (L3.center_x() - L0.center_x())) * p3d::kRadToDeg;
  currentPose.leg_count = 4;
  for (int k = 0; k < 4; ++k) {
    const LegCandidate& c = cand[q[static_cast<size_t>(k)]];
    currentPose.leg_centers[static_cast<size_t>(k)] = {c.center_x(), c.slice_y(), c.mean_z()};
    currentPose.leg_widths[static_cast<size_t>(k)] = c.width();
  }
  return 0;
}

}  // namespace algPlatform_QH
