// Soft-pack (bag) detector with point prompts: seeds on the pile's top
// layer prompt an on-device segment-anything engine, each mask is checked in
// 2-D and 3-D, and the top layer's bags become pick poses.
#pragma once
#include <string>
#include <vector>

#include "ovapp3d/PipelineDetector.h"
#include "sorbanet/downsampling.h"
#include "sorbanet/zorvu_wrapper.h"

// One candidate prompt point.
struct SeedPoint {
  cv::Point pt;                    // working-image pixel
  cv::Point3f xyz;                 // its 3-D point (mm, camera frame)
  int id = -1;                     // position in the final seed list
  int tag = -1;                    // tag of its first mask
  std::vector<cv::Point> contour;  // thinned outline of a rejected first mask
};

// One candidate bag. Tags: 0 valid, -1 too small, -2 too long, -3 fill,
// aspect or taken centre, -10 no depth on the pose axis.
struct BagInfo5D {
  int index = 0;
  cv::Point seed;
  int tag = -1;
  std::vector<cv::Point> contour;
  cv::RotatedRect rect{cv::Point2f(0.f, 0.f), cv::Size2f(0.f, 0.f), 0.f};
  float aspect_ratio = 0.01f;
  float fill_rate = 0.f;
  cv::Point center{0, 0};
  cv::Point end_a{0, 0};
  cv::Point end_b{0, 0};
  Eigen::Affine3f pose = Eigen::Affine3f::Identity();
  int length = 0;
  int width = 0;
  int height = 0;
  int below = 0;
};

class SORBANET_API LvmSoftPack : public PipelineDetector {
 public:
  LvmSoftPack();
  ~LvmSoftPack();

  void updatePara(const std::string& json) override;
  void run() override;

  std::vector<SeedPoint> getSeedPoints();
  Eigen::Vector3f getNormalByPoint(cv::Point p, int half, int step);
  void detect2D();
  static std::vector<cv::Point> contourFilter(const std::vector<cv::Point>& outline, int n);
  int checkBagByContour(BagInfo5D& bag, std::vector<std::vector<cv::Point>>& outlines, cv::Mat& drawing);
  cv::Vec3i checkBag3D(BagInfo5D& bag, pcl::PointCloud<pcl::PointXYZRGB>::Ptr& cloud);
  void computeBagPose(std::vector<BagInfo5D>& bags);
  void renderResult();

  cv::Vec4f aligned_intric_{1033.5131f, 1033.7904f, 940.0f, 565.073f};  // fx, fy, cx, cy
  cv::Mat occupied_mask_;
  int seed_distance_ = 60;
  float layer_threshold_ = 85.f;
  cv::Vec2i min_size_2d_{80, 60};
  cv::Vec2i length_range_{560, 820};
  float fill_limit_ = 0.85f;
  cv::Vec2f ratio_limit_{1.34f, 1.86f};
  std::vector<BagInfo5D> bags_;
  std::vector<SeedPoint> seeds_;
  ZorvuWrapper sam_wrapper_;
};
