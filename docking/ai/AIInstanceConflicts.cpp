// Two accepted instances whose legs stand at nearly one place and height
// describe one pallet ambiguously: both are rejected.
#include <algorithm>
#include <cmath>
#include <vector>

#include "pipeline/QuorlHarbent.h"

namespace algPlatform_QH {

namespace {

// The planar limit is inclusive while the two height limits below are strict, so centres exactly
// 200 apart still count as near but a height difference of exactly 50 does not.
constexpr double kNearPlanar = 200.0;
constexpr double kSameHeight = 50.0;
constexpr double kSameLayer = 50.0;

struct InstanceConflictCandidate {
  size_t position = 0;
  double planar_a = 0.0;  // minus the mean leg z
  double planar_b = 0.0;  // mean leg x
  double forklift_height = 0.0;
  double leg_layer = 0.0;  // median leg height (minus y)
};

}  // namespace

// Builds one candidate per accepted instance, compares all pairs, and writes the conflict code
// only after the last pair. In a chain where A conflicts with B and B with C, all three are
// rejected even if A and C stand far apart. Entries of aiGeometries must have the same index as
// their detection.
void QuorlHarbent::rejectAIInstanceConflicts(std::vector<DetectionResult>& detections) {
  if (detections.empty()) return;
  std::vector<InstanceConflictCandidate> candidates;
  for (size_t i = 0; i < detections.size() && i < aiGeometries.size(); ++i) {
    // Instances already rejected, or without geometry, cannot reject others. The check for empty
    // legs also protects the divisions by n and the median index below.
    if (detections[i].code != 0 || !aiGeometries[i] || aiGeometries[i]->legs.empty()) continue;
    const auto& g = *aiGeometries[i];
    double sx = 0.0, sz = 0.0;
    std::vector<double> heights;
    for (const auto& leg : g.legs) {
      sx += leg.center[0];
      sz += leg.center[2];
      heights.push_back(-leg.center[1]);
    }
    const size_t n = g.legs.size();
    std::sort(heights.begin(), heights.end());
    InstanceConflictCandidate c;
    c.position = i;
    c.planar_a = -sz / static_cast<double>(n);
    c.planar_b = sx / static_cast<double>(n);
    // Sorted heights 100, 110, 400 give 110; with 100, 120, 400, 500 the two middle values average
    // to 260. One badly placed leg therefore moves the layer less than it would move a mean.
    c.leg_layer = n % 2 ? heights[n / 2] : (heights[n / 2 - 1] + heights[n / 2]) / 2.0;
    PalletPose pose;
    pose.x = static_cast<float>(g.reference[0]);
    pose.y = static_cast<float>(g.reference[1]);
    pose.z = static_cast<float>(g.reference[2]);
    pose.yaw = static_cast<float>(g.yaw_deg);
    pose.pitch = static_cast<float>(g.pitch_deg);
    pose.roll = static_cast<float>(g.roll_deg);
    pose.leg_count = static_cast<int32_t>(n);
    // Only the first four legs are copied, while leg_count keeps the full number.
    for (size_t j = 0; j < n && j < 4; ++j) {
      pose.leg_centers[j] = {static_cast<float>(g.legs[j].center[0]), static_cast<float>(g.legs[j].center[1]),
                             static_cast<float>(g.legs[j].center[2])};
      pose.leg_widths[j] = static_cast<float>(g.legs[j].width);
    }
    c.forklift_height = getPoseInForklift(pose)[2];
    candidates.push_back(c);
  }
  if (candidates.size() < 2) return;
  std::vector<bool> marked(detections.size(), false);
  for (size_t a = 0; a < candidates.size(); ++a) {
    for (size_t b = a + 1; b < candidates.size(); ++b) {
      const auto& ca = candidates[a];
      const auto& cb = candidates[b];
      const double planar = std::hypot(ca.planar_a - cb.planar_a, ca.planar_b - cb.planar_b);
      // A pair with a NaN or infinite distance is skipped, so unusable numbers never cause a
      // rejection here.
      if (!std::isfinite(planar) || !(planar <= kNearPlanar)) continue;
      const double dh = std::fabs(ca.forklift_height - cb.forklift_height);
      const double dl = std::fabs(ca.leg_layer - cb.leg_layer);
      if (!std::isfinite(dh) || !std::isfinite(dl)) continue;
      // One close height is enough: deltas of 80 in forklift height and 30 in leg layer conflict,
      // 80 and 60 do not.
      const bool tooClose = dh < kSameHeight, sameLayer = dl < kSameLayer;
      if (!tooClose && !sameLayer) continue;
      marked[ca.position] = marked[cb.position] = true;
      logger->warn(
          "AI instances {} and {} conflict: planar_distance={:.1f}mm, forklift_height_delta={:.1f}mm, "
          "leg_layer_delta={:.1f}mm, reference_too_close={}, same_leg_layer={}",
          ca.position, cb.position, planar, dh, dl, tooClose, sameLayer);
    }
  }
  for (size_t i = 0; i < detections.size(); ++i)
    if (marked[i]) detections[i].code = PALLET_AI_MULTI_INSTANCE_CONFLICT;
}

}  // namespace algPlatform_QH
