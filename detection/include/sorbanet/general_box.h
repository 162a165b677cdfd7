// Twin of the point-prompted box detector for full-resolution cameras: it
// works on the centred square cut of the images, with its own morphology and
// size constants, and applies no pose correction.
#pragma once
#include <string>
#include <vector>

#include "sorbanet/box_segger.h"

class SORBANET_API GeneralBox : public PipelineDetector {
 public:
  using BoxBase = SamBoxRecord;

  GeneralBox();
  ~GeneralBox();

  void updatePara(const std::string& json) override;
  void run() override;

  void detect2D();
  void detectByUniformSeeds(std::vector<BoxBase>& boxes);
  void checkBySeeds2(std::vector<cv::Point>& seeds, cv::Mat& image, std::vector<BoxBase>& boxes, cv::Mat& out);
  int checkContourBySeed(std::vector<cv::Point> points, BoxBase& box, std::vector<int> labels, int mode);
  int checkValidContour(cv::Mat& mask, std::vector<cv::Point>& contour);
  int boxRefine(BoxBase& box, cv::Size image_size, int index, bool relaxed);
  void safeAddBox(std::vector<BoxBase>& boxes, BoxBase& box);

  cv::Size2f min_box_size_{240.f, 145.f};
  cv::Size2f max_box_size_{800.f, 720.f};
  cv::Size2f standard_size_{480.f, 300.f};
  float layer_threshold_ = 125.f;
  cv::Mat aoi_mask_;
  cv::Mat occupied_mask_;
  cv::Mat occupied_rect_;
  int seed_distance_ = 60;
  float angle_threshold_ = 30.f;
  bool halfbox_support_ = true;
  bool image_binning_ = false;  // accepted and kept; no stage reads it
  Eigen::Vector3f left_bar_{-9999.f, 0.f, 0.f};
  Eigen::Vector3f right_bar_{9999.f, 0.f, 0.f};
  Eigen::Vector3f top_barrier_{0.f, -9999.f, 0.f};
  bool random_seed_ = false;
  std::string weight_path_ = kDefaultSamWeightPath;
  ZorvuWrapper sam_;
  float fill_rate_thr_ = 0.75f;
  cv::Mat color_work_;
  cv::Mat xyz_work_;
  std::vector<BoxBase> picked_boxes_;
  cv::Mat remained_mask_;
};
