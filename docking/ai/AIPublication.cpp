// Publication of the evaluated AI instances: result entries with camera and
// forklift poses, the forklift yaw limit, preview labels and the frame code.
#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "pipeline/QuorlHarbent.h"

namespace algPlatform_QH {

namespace {
// The forklift pose holds its angles in radians, while the camera pose is filled from degrees. The
// limit is compared in radians and kRadToDeg serves the log.
constexpr float kMaxForkliftYaw = 0.2617994f;  // 15 degrees
constexpr float kRadToDeg = 57.29578f;
const cv::Scalar kValidLabel(40, 220, 40);
const cv::Scalar kRejectLabel(255, 80, 0);

// Detections with these codes get no result entry and do not influence the frame code either.
bool notPublished(int32_t code) {
  return code == PALLET_AI_REFERENCE_OUT_OF_WORK_AREA || code == PALLET_AI_WORK_AREA_COVERAGE_TOO_LOW ||
         code == PALLET_AI_MODEL_SCORE_TOO_LOW;
}
}  // namespace

// Turns detections into aiResults in their given order, then derives the frame code, pose and
// onload flag from them. It expects cleared lists and finished geometries. Accepted instances also
// go into aiValidInstances and levelPoses, which grow together.
void QuorlHarbent::publishAIResults(const std::vector<DetectionResult>& detections, cv::Mat preview) {
  size_t valid = 0;
  auto label = [&](const DetectionResult& d, const std::string& text, const cv::Scalar& colour) {
    cv::putText(preview, text, cv::Point(d.left, std::min(d.top + 32, preview.rows - 4)), cv::FONT_HERSHEY_SIMPLEX,
                0.42, colour, 1, cv::LINE_8);
  };
  for (size_t i = 0; i < detections.size(); ++i) {
    const DetectionResult& d = detections[i];
    if (notPublished(d.code)) continue;
    // The index this entry will get in aiResults; it falls behind i once a detection has been left
    // out.
    const size_t output = aiResults.size();
    PalletInstanceResult R;
    R.instance_id = d.instance_id;
    R.pallet_type = d.class_name;
    R.class_index = d.class_index;
    R.model_score = d.score;
    R.code = d.code;
    // Stored as left, top, width and height. Inverted edges, such as left 100 and right 80, give a
    // width of 0 instead of -20.
    R.detection_box = {d.left, d.top, std::max(d.right - d.left, 0), std::max(d.bottom - d.top, 0)};
    if (d.code == 0 && i < aiGeometries.size() && aiGeometries[i]) {
      const auto& G = *aiGeometries[i];
      R.pose_level = G.pose_level;
      R.beam_valid = G.beam_valid;
      R.width_mm = static_cast<float>(G.width_mm);
      R.height_mm = static_cast<float>(G.height_mm);
      PalletPose P;
      P.x = static_cast<float>(G.reference[0]);
      P.y = static_cast<float>(G.reference[1]);
      P.z = static_cast<float>(G.reference[2]);
      P.yaw = static_cast<float>(G.yaw_deg);
      P.pitch = static_cast<float>(G.pitch_deg);
      P.roll = static_cast<float>(G.roll_deg);
      P.code = 0;
      P.leg_count = static_cast<int32_t>(G.legs.size());
      for (size_t j = 0; j < G.legs.size() && j < 4; ++j) {
        P.leg_centers[j] = {static_cast<float>(G.legs[j].center[0]), static_cast<float>(G.legs[j].center[1]),
                            static_cast<float>(G.legs[j].center[2])};
        P.leg_widths[j] = static_cast<float>(G.legs[j].width);
      }
      R.pose = P;
      R.forklift_pose = getPoseInForklift(R.pose);
      R.is_onload = false;
      const float yaw = R.forklift_pose[3];
      // A yaw of 14 degrees (0.244) passes and one of 16 degrees (0.279) does not, in either
      // direction. A yaw that is not finite is handled like an excessive one.
      if (std::isfinite(yaw) && std::fabs(yaw) <= kMaxForkliftYaw) {
        // Stores the index into detections and aiGeometries, not the one into aiResults.
        aiValidInstances.push_back(i);
        levelPoses.push_back(R.pose);
        ++valid;
        const auto& F = R.forklift_pose;
        logger->info(
            "AI pallet published: output={}, instance={}, model_score={:.3f}, pose_level={}, camera=({:.1f},{:.1f},"
            "{:.1f}, yaw={:.2f}, pitch={:.2f}, roll={:.2f}), forklift=({:.1f},{:.1f},{:.1f}, yaw={:.2f}, "
            "pitch={:.2f}, roll={:.2f})",
            output, i, d.score, R.pose_level, P.x, P.y, P.z, P.yaw, P.pitch, P.roll, F[0], F[1], F[2], F[3] * kRadToDeg,
            F[4] * kRadToDeg, F[5] * kRadToDeg);
        label(d, "PALLET #" + std::to_string(valid), kValidLabel);
        aiResults.push_back(std::move(R));
        continue;
      }
      // An excessive yaw keeps the camera pose, marked with the code, but clears the forklift
      // pose. The detection itself is const and keeps code 0.
      R.code = ANGLE_EXCEEDED;
      R.pose.code = ANGLE_EXCEEDED;
      R.forklift_pose = {};
      R.is_onload = false;
    } else {
      // Accepted detections without geometry land here as well. They need an error code, or an
      // entry without a pose would look valid.
      if (R.code == 0) R.code = PALLET_AI_GEOMETRY_INTERNAL_ERROR;
      R.pose = PalletPose();
      R.pose.leg_count = 0;
      R.pose.code = R.code;
      R.forklift_pose = {};
      R.is_onload = false;
    }
    // drawAIPreview has already written the other reject codes, but it ran before the yaw check
    // and still saw code 0 for this one.
    if (R.code == ANGLE_EXCEEDED) label(d, "REJECT ANGLE_EXCEEDED", kRejectLabel);
    logger->info("AI abnormal pallet retained: output={}, instance={}, model_score={:.3f}, ret_code={}, error={}",
                 output, i, d.score, R.code, PalletErrorCodeName(R.code));
    aiResults.push_back(std::move(R));
  }

  if (valid > 0) {
    // A positive valid count means an entry with code 0 exists, so there is a result to
    // dereference.
    const auto it = findFirstValidInstanceResult(aiResults.begin(), aiResults.end());
    currentPose = it->pose;
    onloadFlag = it->is_onload;
    frameCode = PALLET_OK;
    currentPose.code = PALLET_OK;
    logger->info("AI published {} pallet result(s), {} valid", aiResults.size(), valid);
  } else {
    const bool angle =
        std::any_of(aiResults.begin(), aiResults.end(), [](const auto& r) { return r.code == ANGLE_EXCEEDED; });
    // The numerically smallest code among the retained detections wins. The search starts from the
    // angle code if any entry has it, otherwise from the no-instance code, so a detection's own
    // code replaces the start value only when it is lower.
    int32_t code = angle ? ANGLE_EXCEEDED : PALLET_AI_NO_INSTANCE;
    for (const auto& d : detections)
      if (d.code != 0 && !notPublished(d.code)) code = std::min(code, d.code);
    frameCode = code;
    currentPose = PalletPose();
    currentPose.code = code;
    currentPose.leg_count = 0;
    onloadFlag = false;
    logger->warn("AI produced no valid pallet: {}, retained_abnormal={}", PalletErrorCodeName(code), aiResults.size());
  }
  // The result is built after the frame code, pose and flag are final. The preview is moved away
  // next, so no label may be drawn after this point.
  lastResult = buildResult();
  resultImage = std::make_shared<cv::Mat>(std::move(preview));
  ++frameCounter;
}

}  // namespace algPlatform_QH
