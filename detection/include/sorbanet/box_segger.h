// Box detector with point prompts: seeds over the area of interest prompt
// an on-device segment-anything engine, every mask is checked in 2-D and
// measured in 3-D, and the top layer's boxes become pick poses.
#pragma once
#include <string>
#include <vector>

#include "ovapp3d/PipelineDetector.h"
#include "sorbanet/downsampling.h"
#include "sorbanet/zorvu_wrapper.h"

// One box of the point-prompted box detectors (BoxSegger, its site variant
// and GeneralBox share the record).
struct SamBoxRecord {
  Eigen::Affine3f pose = Eigen::Affine3f::Identity();                      // long side, cross, depth; top centre (mm)
  float length = 0.f;                                                      // longer side of the top (mm)
  float width = 0.f;                                                       // shorter side of the top (mm)
  cv::RotatedRect rect{cv::Point2f(0.f, 0.f), cv::Size2f(0.f, 0.f), 0.f};  // working-image pixels
  cv::Point2f center{0.f, 0.f};
  cv::Point2f axis_a{0.f, 0.f};
  cv::Point2f axis_b{0.f, 0.f};
  std::vector<cv::Point> contour;
  int tag = 0;
  int group = 0;
  float spare[4] = {0.f, 0.f, 0.f, 0.f};
};

class SORBANET_API BoxSegger : public PipelineDetector {
 public:
  using BoxBase = SamBoxRecord;

  BoxSegger();
  ~BoxSegger();

  void updatePara(const std::string& json) override;
  void run() override;

  void renderResult();
  void detect2D();
  void detectByUniformSeeds(std::vector<BoxBase>& boxes);
  void checkBySeeds2(std::vector<cv::Point>& seeds, cv::Mat& image, std::vector<BoxBase>& boxes, cv::Mat& out);
  int checkContourBySeed(std::vector<cv::Point> points, BoxBase& box, std::vector<int> labels, int mode);
  int checkValidContour(cv::Mat& mask, std::vector<cv::Point>& contour);
  int boxRefine(BoxBase& box, cv::Size image_size, int index, bool relaxed);
  void safeAddBox(std::vector<BoxBase>& boxes, BoxBase& box);

  std::vector<BoxBase> boxes_;
  cv::Size2f min_box_size_{240.f, 145.f};
  cv::Size2f max_box_size_{800.f, 720.f};
  cv::Size2f standard_size_{480.f, 300.f};
  cv::Size min_mask_size_{20, 20};
  float layer_threshold_ = 125.f;
  cv::Mat aoi_mask_;
  cv::Mat occupied_mask_;
  cv::Mat occupied_rect_;
  int seed_distance_ = 40;
  int total_iteration_ = 1;
  float angle_threshold_ = 30.f;
  bool halfbox_support_ = true;
  int min_seed_count_ = 3;
  Eigen::Vector3f left_bar_{-9999.f, 0.f, 0.f};
  Eigen::Vector3f right_bar_{9999.f, 0.f, 0.f};
  Eigen::Vector3f top_barrier_{0.f, -9999.f, 0.f};
  bool random_seed_ = false;
  bool use_poisson_ = false;
  float limit_y_ = -2000.f;
  bool limit_y_enabled_ = false;
  std::vector<cv::Point> seeds_;
  bool force_random_seed_ = false;
  std::string weight_path_ = kDefaultSamWeightPath;
  ZorvuWrapper sam_;
  float fill_rate_thr_ = 0.75f;
  cv::Mat color_work_;
  cv::Mat xyz_work_;
  std::vector<BoxBase> picked_boxes_;
  cv::Mat remained_mask_;
};
