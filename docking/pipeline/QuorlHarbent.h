// The docking pipeline object: configuration, the state of the two
// detection pipelines ("p3d" leg search, "ai" instance segmentation) and
// the pose of the current frame. Every entry point is reached with
// instanceMutex held by the interface layer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/search/kdtree.h>
#include <Eigen/Core>

#include "VirtualPipline.h"
#include "VoxelThinning.h"
#include "ai/DetectionResult.h"
#include "p3d/LegCandidate.h"
#include "pallet_hybrid/PalletInstanceGeometry.h"
#include "quorl_harbent/PalletRecords.h"

namespace algPlatform_QH {

class ZorvuInference;

class QuorlHarbent : public algPlatform::VirtualPipline {
 public:
  QuorlHarbent(const std::string& configDir, const std::string& logDir);
  ~QuorlHarbent() override;
  QuorlHarbent(const QuorlHarbent&) = delete;
  QuorlHarbent& operator=(const QuorlHarbent&) = delete;

  bool checkImageBufferValid() override;
  int setParam(const std::string& text) override;
  int saveConfig() override;
  std::shared_ptr<cv::Mat> drawResultCVImage(const algPlatform::ImageFrame& frame,
                                             const std::shared_ptr<algPlatform::VirtualResult>& result) override;
  std::shared_ptr<algPlatform::CloudXYZRGB> drawResultPointCloud(
      const algPlatform::ImageFrame& frame, const std::shared_ptr<algPlatform::VirtualResult>& result) override;
  std::shared_ptr<std::string> getParam() override;
  int run() override;
  std::shared_ptr<std::string> getResult() override;
  std::shared_ptr<algPlatform::VirtualResult> getResultInternal() override;
  std::shared_ptr<cv::Mat> getResultCVImage() override;
  std::shared_ptr<algPlatform::CloudXYZRGB> getResultPointCloud() override;
  int setWorkID(int id) override;
  static std::shared_ptr<std::string> getVersion();

  // Forklift frame (x, y, z mm; yaw, pitch, roll radians).
  ForkliftPose getPoseInForklift(const PalletPose& pose) const;
  ForkliftPose getPoseInForklift() const { return getPoseInForklift(currentPose); }
  Eigen::Matrix3f getInstallationRotationMatrix() const;

  std::shared_ptr<algPlatform::VirtualResult> buildResult() const;

  // Pipelines; the AI model bridge.
  int P3DPipeline();
  void publishP3DResult();
  // Work-area code of a found pose (0 inside), with the debug line when asked.
  int32_t checkWorkArea(const PalletPose& pose, bool log) const;
  // P3D stages: working input, ground, one scan and the leg searches.
  int prepareP3DInput(const cv::Mat& xyz);
  Eigen::Matrix3f getP3DRotationMatrix() const;
  int reflectRectify();
  std::optional<float> estimateGroundHeight(const cv::Mat& xyz, int32_t min_x, int32_t max_x, int32_t min_z,
                                            int32_t max_z) const;
  int detect();
  void buildP3DProjection();
  int searchTriLegs(const std::vector<LegCandidate>& candidates, std::shared_ptr<algPlatform::CloudXYZRGB>& render);
  int searchTwoLegs(const std::vector<LegCandidate>& candidates, std::shared_ptr<algPlatform::CloudXYZRGB>& render);
  int searchQuadLegs(const std::vector<LegCandidate>& candidates, std::shared_ptr<algPlatform::CloudXYZRGB>& render);
  int AIPipeline();
  void resetAIFrameState();
  // The AI lists and canvases only (configuration changes and P3D frames).
  void clearAIFrameLists();
  // AI frame stages.
  int inferAIDetections(const cv::Mat& image, std::vector<DetectionResult>& detections);
  void rejectAIInstanceConflicts(std::vector<DetectionResult>& detections);
  cv::Mat drawDets(const cv::Mat& image, const std::vector<DetectionResult>& detections) const;
  cv::Mat drawAIPreview(const cv::Mat& image, const std::vector<DetectionResult>& detections) const;
  void evaluateAIDetections(const cv::Mat& xyz, std::vector<DetectionResult>& detections);
  pallet_hybrid::PalletInstanceInput buildMaskedPalletCloud(const cv::Mat& mask, const cv::Mat& xyz) const;
  bool isAIPointInsideWorkArea(const cv::Vec3d& point) const;
  void publishAIResults(const std::vector<DetectionResult>& detections, cv::Mat preview);
  void applyInstallationRotationToXYZ(cv::Mat& xyz) const;
  int finishAIFatalFailure(int32_t frameCodeValue, int runCode);
  // Ends the frame with a default pose carrying the code and stores its result.
  int endFrame(int32_t frameCodeValue, int runCode);
  int initModel();

  // Built-in configuration text.
  std::string defaultParams;

  // Pipeline selector: -1 not configured, 0 "ai", 1 "p3d".
  int32_t alg_type = -1;

  // Applied configuration (section common).
  int32_t orientation = 0;
  std::array<float, 3> installationR{};  // pitch, yaw, roll (degrees)
  std::array<float, 3> installationT{};  // x, y, z (mm)
  int32_t forkInsert = 0;
  float forkAngle = 0.0f;
  int32_t twoLeg = 0, threeLeg = 1, fourLeg = 0;
  int32_t minZ = 300, maxZ = 4000, minX = -980, maxX = 980;
  // Section ai.
  std::string modelPath;
  float minAcceptScore = 0.1f;
  pallet_hybrid::PalletInstanceThresholds aiThresholds;
  // Section p3d.
  int32_t reflectRectifyOn = 0, showProjected = 0, groundY = -100;
  bool autoGround = false;
  int32_t multiLevel = 0, levelHeight = 150, levelDist = 30, groundExtraH0 = 0, groundExtraH1 = 0;
  int32_t cuttingHeight = 55, heightMethod = 0, thickness = 15, barSearchY = 16, maxFilterIncline = 3;
  int32_t spaceDist = 25, minLeg = 65, maxLeg = 175, legDistMin = 700, legDistMax = 1600;
  int32_t minHole = 335, maxHole = 700, maxHoleDiff = 91;
  float angleLimit = 6.5f;
  int32_t maxLegwidthDiff = 75, maxIncline = 15, barCheckDist = 120, barPercent = 95;

  // AI model.
  std::shared_ptr<ZorvuInference> model;
  std::string modelKey;
  std::string modelStatus;
  std::array<int32_t, 2> modelInputSize{};

  // AI frame state.
  std::shared_ptr<cv::Mat> aiOrientedRgb, aiOrientedXyz;
  std::vector<DetectionResult> aiDetections;
  std::vector<std::optional<pallet_hybrid::PalletInstanceGeometry>> aiGeometries;
  std::vector<size_t> aiValidInstances;  // detection positions of the valid instances
  std::vector<PalletInstanceResult> aiResults;

  // P3D frame state.
  cv::Mat p3dInput, p3dXYZ, p3dDisplay, intensityImage, projectionPreview, projectionDepth, projectionColor,
      projectionDisplay;
  // Storage of the working images, kept between frames.
  cv::Mat p3dInputStore, p3dXYZStore, p3dDisplayStore, p3dRotateStore, p3dPlaneStore;
  std::shared_ptr<algPlatform::CloudXYZRGB> p3dFilteredCloud, p3dLineCloud, p3dNoiseCloud, p3dRenderCloud;
  std::shared_ptr<pcl::search::KdTree<pcl::PointXYZRGB>> p3dKdTree;
  std::vector<pcl::PointIndices> p3dClusters;
  std::vector<LegCandidate> legCandidates;
  int32_t p3dScanHeight = 0;
  std::chrono::steady_clock::time_point prepareStart{};
  int32_t p3dSliceMs = 0, p3dAoiMs = 0, p3dClusterMs = 0;
  std::vector<PalletPose> levelPoses;
  bool onloadFlag = false;

  int64_t frameCounter = 0;
  GroundEstimation groundEstimation;
  int32_t frameCode = PALLET_DETECTION_INCOMPLETE;
  PalletPose currentPose;

  // Cell table of the result cloud's thinning, kept between frames.
  VoxelThinner renderThinner{10.0f};
};

}  // namespace algPlatform_QH
