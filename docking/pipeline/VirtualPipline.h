// Abstract base of a pipeline driven frame by frame by a host: input frame,
// last result, logger, directories and the instance lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <spdlog/logger.h>
#include <opencv2/core/mat.hpp>

#include "quorl_harbent/ImageFrame.h"
#include "quorl_harbent/VirtualResult.h"

namespace algPlatform {

using CloudXYZRGB = pcl::PointCloud<pcl::PointXYZRGB>;

// Holds the state that a host and a concrete pipeline share, and declares the operations the host
// calls. The members are public, so the host can fill frame directly, and derived code reads the
// same fields. No method here locks instanceMutex; whoever touches the shared state must do so.
class VirtualPipline {
 public:
  virtual bool checkImageBufferValid() = 0;
  virtual ~VirtualPipline() = default;
  virtual int setParam(const std::string& text) = 0;
  virtual int saveConfig() = 0;
  virtual std::shared_ptr<cv::Mat> drawResultCVImage(const ImageFrame& frame,
                                                     const std::shared_ptr<VirtualResult>& result) = 0;
  virtual std::shared_ptr<CloudXYZRGB> drawResultPointCloud(const ImageFrame& frame,
                                                            const std::shared_ptr<VirtualResult>& result) = 0;
  virtual std::shared_ptr<std::string> getParam() = 0;
  virtual int run() = 0;
  virtual std::shared_ptr<std::string> getResult() = 0;
  virtual std::shared_ptr<VirtualResult> getResultInternal() = 0;
  virtual std::shared_ptr<cv::Mat> getResultCVImage() = 0;
  virtual std::shared_ptr<CloudXYZRGB> getResultPointCloud() = 0;
  virtual int setWorkID(int id) {
    workID = id;
    return 0;
  }

  // Built anew on each call, so it follows later changes: configDir "conf" and pipelineName "dock"
  // give "conf/config_dock.json".
  std::string getConfigFilePath() const { return configDir + "/config_" + pipelineName + ".json"; }

  std::mutex instanceMutex;
  ImageFrame frame;
  // Its pointer identity matters: the drawing code treats a result as current only if it is this
  // very object.
  std::shared_ptr<VirtualResult> lastResult;
  std::shared_ptr<spdlog::logger> logger;
  std::string configDir, logDir;
  std::string pipelineName;
  std::shared_ptr<cv::Mat> resultImage;
  std::shared_ptr<CloudXYZRGB> resultCloud;
  int32_t workID = 0;
};

}  // namespace algPlatform
