// Soft-pack (bag) detector working purely in 3-D: its segmenter splits the
// pile into one cluster per bag, each checked, posed and ordered for picking.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <pcl/PointIndices.h>

#include "ovapp3d/PipelineDetector.h"
#include "sorbanet/downsampling.h"

class SoftPackSegment;

// One bag; indices refer to the detector's detection cloud.
struct BagPose {
  pcl::PointIndices indices;
  int check_code = 0;  // 0 accepted, 1 too small, 2 too big, 3 side ratio or fill rate
  int length = 0;      // mm, longer side
  int width = 0;       // mm, shorter side
  float side_ratio = 0.f;
  Eigen::Affine3f pose = Eigen::Affine3f::Identity();  // x along the length, z the surface normal
  cv::RotatedRect rect{cv::Point2f(0.f, 0.f), cv::Size2f(0.f, 0.f), 0.f};
  float fill_rate = 0.f;
};

class SORBANET_API SoftPackWrapper : public PipelineDetector {
 public:
  SoftPackWrapper();
  ~SoftPackWrapper();

  void updatePara(const std::string& json) override;
  void set3DConfigFile(const std::string& path);
  void run() override;

  void detect3D();
  // Too-big bags whose halves have the size of an accepted bag are cut in
  // two across their length ("enable_split").
  void runSplitting();
  // Accepted bags sorted by the direction of their long axis and counted
  // in groups pointing the same way ("enable_align").
  void runAligning();
  void getCenter(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud,
                 const std::shared_ptr<pcl::PointIndices>& indices, Eigen::Vector3f& center);
  void processRobots();
  void renderResult();
  bool runSaftyCheck();

  float max_size_ratio_ = 0.81f;
  float min_size_ratio_ = 0.52f;
  float fill_limit_ = 0.84f;
  float length_limit_[2] = {480.f, 720.f};
  float width_limit_[2] = {320.f, 480.f};
  bool enable_split_ = false;
  bool enable_align_ = false;
  int sort_methd = 0;  // pick order; no parameter key sets it
  bool render_flag_ = true;
  Eigen::Affine3f transf_matrix_ = Eigen::Affine3f::Identity();
  Eigen::Affine3f tool_matrix_ = Eigen::Affine3f::Identity();
  std::string detect_path_;
  bool multi_outputs_ = true;
  bool only_rz_ = false;
  float level_height_ = 101.0f;
  int safe_distance_ = 65;
  bool detect_occlusion_ = true;
  std::shared_ptr<SoftPackSegment> segmenter_;
  std::vector<BagPose> bags_;
  int bag_count_ = 0;
  std::vector<BagPose> below_bags_;
  std::vector<BagPose> irregular_bags_;
  std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> detection_cloud_;
  std::vector<pcl::PointIndices> clusters_;
};

namespace torVan {
// True when the text ends with the suffix (case-sensitive).
bool is_end_with(const char* text, const char* suffix);
}  // namespace torVan
