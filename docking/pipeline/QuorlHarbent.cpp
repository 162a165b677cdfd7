// The docking object: construction, per-frame dispatch and the result getters.
#include "QuorlHarbent.h"

#include <cmath>

#include <pcl/search/kdtree.h>

#include "OvLogger.h"
#include "ai/ZorvuInference.h"
#include "config/DefaultConfig.h"
#include "quorl_harbent/QuorlHarbentResult.h"

namespace algPlatform_QH {

namespace {
// Runs one camera frame through the configured detection pipeline and turns the outcome into the
// result the getters hand out. run() replaces the previous cloud and ground estimate, then picks a
// pipeline by alg_type. buildResult() reads the frame state left behind, so frameCode, currentPose
// and the pose lists must be set before it is called. It also applies this forklift yaw limit,
// which can turn a frame with found pallets into an ANGLE_EXCEEDED result.
constexpr float kMaxForkliftYaw = 0.2617994f;  // 15 degrees

// The limit is inclusive and works in both directions: -0.20 rad passes, 0.30 rad fails, and so
// does NaN.
bool yawAccepted(const ForkliftPose& f) { return std::isfinite(f[3]) && std::fabs(f[3]) <= kMaxForkliftYaw; }

bool present(const std::shared_ptr<cv::Mat>& m) { return m && m->data && m->dims > 0 && m->total() > 0; }

// The id is the list position before the push, so ids start at 0 without gaps. An entry over the
// yaw limit stays listed with its camera coordinates, but with ANGLE_EXCEEDED in both codes and a
// zeroed forklift pose.
void appendLegacyEntry(QuorlHarbentResult& result, const QuorlHarbent& obj, const PalletPose& pose, bool loaded) {
  PalletInstanceResult e;
  e.instance_id = result.pallets.size();
  e.pallet_type = "pallet";
  e.pose_level = obj.alg_type == 1 ? "legacy_p3d" : "legacy_single";
  e.pose = pose;
  e.beam_valid = pose.crossbeam.beam_valid;
  e.forklift_pose = obj.getPoseInForklift(pose);
  e.is_onload = loaded;
  if (!yawAccepted(e.forklift_pose)) {
    e.code = ANGLE_EXCEEDED;
    e.pose.code = ANGLE_EXCEEDED;
    e.forklift_pose = {};
  }
  result.pallets.push_back(std::move(e));
}
}  // namespace

QuorlHarbent::QuorlHarbent(const std::string& configDirArg, const std::string& logDirArg) {
  defaultParams = kDefaultConfigJson;
  pipelineName = "QuorlHarbent";
  configDir = configDirArg;
  logDir = logDirArg;
  logger = algPlatform::initOvLogger(pipelineName, logDir + "/" + pipelineName + ".log");
  p3dKdTree = std::make_shared<pcl::search::KdTree<pcl::PointXYZRGB>>(true);
}

QuorlHarbent::~QuorlHarbent() {
  // Own members go first while the logger is still registered.
  model.reset();
  p3dKdTree.reset();
  algPlatform::releaseOvLogger(logger);
  logger.reset();
}

bool QuorlHarbent::checkImageBufferValid() {
  // p3d needs the XYZ image alone; any other alg_type, including the unset -1, needs the colour
  // image as well.
  if (alg_type == 1) return present(frame.xyz_image);
  return present(frame.color_image) && present(frame.xyz_image);
}

int QuorlHarbent::run() {
  resultCloud = std::make_shared<algPlatform::CloudXYZRGB>();
  groundEstimation = GroundEstimation();
  if (alg_type == 1) {
    groundEstimation.enabled = autoGround;
    return P3DPipeline();
  }
  if (alg_type == 0) {
    if (model) return AIPipeline();
    resetAIFrameState();
    logger->error("QuorlHarbent AI model is not initialized");
    return finishAIFatalFailure(PALLET_AI_INFERENCE_FAILED, 5);
  }
  logger->error("QuorlHarbent pipeline configuration is invalid: alg_type={}", alg_type);
  return endFrame(PALLET_DETECTION_INCOMPLETE, 3);
}

int QuorlHarbent::endFrame(int32_t frameCodeValue, int runCode) {
  // Set before buildResult() runs, because it takes the result's code, text and validity from
  // frameCode.
  frameCode = frameCodeValue;
  currentPose = PalletPose();
  currentPose.code = frameCodeValue;
  lastResult = buildResult();
  return runCode;
}

std::shared_ptr<algPlatform::VirtualResult> QuorlHarbent::buildResult() const {
  auto r = std::make_shared<QuorlHarbentResult>();
  r->frame_value = frame.frame_value;
  r->time = std::chrono::system_clock::now();
  r->ret_code = frameCode;
  r->error_str = PalletErrorCodeName(frameCode);
  r->valid = frameCode == 0;
  r->ground_estimation = groundEstimation;

  bool invalid = false;
  if (alg_type == 0) {
    // Copied for error frames too, so aiResults must already describe this frame.
    r->pallets = aiResults;
    if (!r->valid) {
      invalid = true;
    } else {
      auto it = findFirstValidInstanceResult(r->pallets.begin(), r->pallets.end());
      if (it != r->pallets.end()) {
        r->pose = it->pose;
        r->forklift_pose = it->forklift_pose;
        r->is_onload = it->is_onload;
      }
    }
  } else if (frameCode != 0) {
    invalid = true;
  } else {
    if (alg_type == 1 && multiLevel != 0) {
      for (const PalletPose& p : levelPoses) {
        // Stops at four entries. Levels with a nonzero code are skipped and do not count; 100 or
        // more cargo points mark a level as loaded.
        if (r->pallets.size() > 3) break;
        if (p.code == 0) appendLegacyEntry(*r, *this, p, p.cargo_points > 99);
      }
    } else {
      appendLegacyEntry(*r, *this, currentPose, onloadFlag);
    }
    if (!r->pallets.empty()) {
      r->pose = currentPose;
      r->forklift_pose = getPoseInForklift(currentPose);
      r->is_onload = onloadFlag;
    }
  }

  if (!invalid) {
    if (r->pallets.empty()) return r;
    const PalletInstanceResult* chosen = nullptr;
    if (alg_type == 0) {
      auto it = findFirstValidInstanceResult(r->pallets.begin(), r->pallets.end());
      if (it != r->pallets.end()) chosen = &*it;
    } else {
      // Searched from the back: with entries 0, 1 and 2 and entry 2 over the yaw limit, entry 1 is
      // chosen.
      for (auto it = r->pallets.rbegin(); it != r->pallets.rend(); ++it)
        if (it->code == 0) {
          chosen = &*it;
          break;
        }
    }
    if (!chosen) {
      r->valid = false;
      r->ret_code = ANGLE_EXCEEDED;
      r->error_str = "ANGLE_EXCEEDED";
      invalid = true;
    } else {
      // currentPose stays the top-level pose while its own yaw is accepted. At 20 degrees, with an
      // accepted level at 10, the level's pose replaces it.
      if (!yawAccepted(r->forklift_pose)) {
        r->pose = chosen->pose;
        r->forklift_pose = chosen->forklift_pose;
        r->is_onload = chosen->is_onload;
      }
      return r;
    }
  }
  r->pose = PalletPose();
  r->pose.code = r->ret_code;
  r->pose.leg_count = 0;
  r->forklift_pose = {};
  r->is_onload = false;
  // QuorlHarbentResult::fromJson rejects a used ground height in a failed result, so it is dropped
  // here; the estimate stays.
  r->ground_estimation.used_y_mm.reset();
  return r;
}

std::shared_ptr<algPlatform::VirtualResult> QuorlHarbent::getResultInternal() {
  if (lastResult) return lastResult;
  return buildResult();
}

std::shared_ptr<std::string> QuorlHarbent::getResult() {
  auto r = getResultInternal();
  if (!r) return nullptr;
  return r->toJson();
}

std::shared_ptr<cv::Mat> QuorlHarbent::getResultCVImage() {
  if (!lastResult) return nullptr;
  resultImage = QuorlHarbent::drawResultCVImage(frame, lastResult);
  return resultImage;
}

std::shared_ptr<algPlatform::CloudXYZRGB> QuorlHarbent::getResultPointCloud() {
  auto out = std::make_shared<algPlatform::CloudXYZRGB>();
  // A deep copy, so the caller's cloud is independent of resultCloud. Without a stored result the
  // caller gets an empty cloud, not null.
  if (lastResult && resultCloud) *out = *resultCloud;
  return out;
}

int QuorlHarbent::setWorkID(int id) {
  workID = id;
  return 0;
}

std::shared_ptr<std::string> QuorlHarbent::getVersion() { return std::make_shared<std::string>("V3.0.2.260929"); }

}  // namespace algPlatform_QH
