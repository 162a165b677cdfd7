// Result of one docking frame and its "quorl-harbent-result-v3" JSON form.
#pragma once

#include <vector>

#include "quorl_harbent/PalletRecords.h"
#include "quorl_harbent/VirtualResult.h"

namespace algPlatform_QH {

class QuorlHarbentResult : public algPlatform::VirtualResult {
 public:
  std::shared_ptr<std::string> toJson() override;
  int fromJson(const std::string& text) override;

  std::vector<PalletInstanceResult> pallets;
  GroundEstimation ground_estimation;
  PalletPose pose;
  ForkliftPose forklift_pose{};
  bool is_onload = false;
};

}  // namespace algPlatform_QH
