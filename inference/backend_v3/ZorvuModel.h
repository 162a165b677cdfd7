// The object behind a V3 handle: package, NPU back end, thresholds, lock.
#pragma once

#include <sched.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Backend.h"
#include "InferenceRecords.h"
#include "ModelPackage.h"
#include "zorvu_v3/ZorvuV3Result.h"

namespace spdlog {
class logger;
}

namespace zorvu::v3::internal {

using ResultMap = std::map<std::string, std::vector<std::shared_ptr<ZORVU_V3::VirtualResultE>>>;

// The cores the inference threads are pinned to: the four Cortex-A76 cores
// (4-7) of the RK3588 and nothing else.
cpu_set_t bigCoreSet();

class ZorvuModel {
 public:
  ZorvuModel(const std::string& modelPath, std::shared_ptr<spdlog::logger> logger);
  ~ZorvuModel();

  cv::Mat preprocess(const cv::Mat& image, ImageTransform& transform) const;
  std::shared_ptr<ResultMap> inference(const cv::Mat& image);

  float confidence() const;
  float iou() const;
  std::string backendName() const;
  void setConfidence(float value);
  void setIou(float value);
  void setDebug(bool debug);
  void setThreads(int count);

  const ModelPackage& packageInfo() const { return package; }
  const std::shared_ptr<spdlog::logger>& log() const { return logger; }

 private:
  ModelPackage package;
  std::unique_ptr<Backend> backend;
  mutable std::mutex mutex;
  float confidence_ = 0.25f;
  float iou_ = 0.7f;
  bool debug = false;
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace zorvu::v3::internal
