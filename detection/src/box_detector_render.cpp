// Safety check over the working cloud and the result image summary.
#include <cmath>
#include <ctime>

#include <opencv2/imgproc.hpp>

#include "box_common.h"
#include "detect_helper.h"
#include "sam3_shared.h"
#include "sorbanet/box_detector.h"
#include "xlog_stream.h"

// Passes when there is no result to protect. Otherwise the highest of all boxes, picked or not, is
// the reference for the occlusion check.
bool BoxDetector::runSaftyCheck() {
  if (result_code_ != 0 || boxes_.empty()) {
    SLOG(1) << "No result, safe!";
    return true;
  }
  SLOG(1) << "## Start to run safty checking ...";
  // The z start lies far beyond a working depth, so the first box replaces it; smaller z means
  // higher.
  Eigen::Vector3f top(0.f, 0.f, 999909.f);
  for (const auto& b : boxes_)
    if (b.pose.translation().z() < top.z()) top = b.pose.translation();
  SLOG(1) << "  top point: " << top.transpose() << ", safety_z: " << top.z() - static_cast<float>(safe_distance_);
  if (sorbanet::occlusionCheck(top.z(), safe_distance_, aoi_cloud_, cloud_project_, result_image_, scene_cloud_, -200))
    return true;
  result_code_ = -200;
  result_poses_.clear();
  return false;
}

void BoxDetector::renderResult() {
  SLOG(1) << "to renderResult";
  std::vector<sorbanet::PanelEntry> entries;
  for (size_t i = 0; i < result_poses_.size(); ++i) {
    // Three lists are read by the same index. This relies on pickTopLayer() having sorted boxes_
    // with the picked boxes in front.
    const BoxBase& pb = picked_boxes_.at(i);
    entries.push_back({pb.rect, boxes_.at(i).center, result_poses_[i].translation(), pb.size.width, pb.size.height});
  }
  sorbanet::drawBoxPanel(result_image_, result_code_, static_cast<int>(boxes_.size()), entries, sorbanet::kSeggerPanel);
}
