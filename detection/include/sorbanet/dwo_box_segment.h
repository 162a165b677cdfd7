// Site variant of the point-prompted box detector for storage bays framed
// by two upright bars and a top barrier: it finds the bars and the barrier,
// narrows the box search to the bay, merges half boxes, chooses one box of
// the left, middle or right group and reports its robot pose.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sorbanet/box_segger.h"

class SORBANET_API DwoBoxSegment : public BoxSegger {
 public:
  DwoBoxSegment();
  ~DwoBoxSegment();

  void updatePara(const std::string& json) override;
  void run() override;

  void detectHalfBox2();
  void refineBox(BoxBase& box, const std::vector<cv::Point>& contour_a, const std::vector<cv::Point>& contour_b);
  bool edgeY(BoxBase box, float& front_y, float& back_y, float& left_x, float& right_x);
  void filterNeighbor(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& in,
                      pcl::PointCloud<pcl::PointXYZRGB>& out, int unused);
  bool areBoxesInSameRow(float front_a, float back_a, float front_b, float back_b, float right_b, float left_a);

  float left_bar_x_ = -521.f;
  float right_bar_x_ = 458.f;
  float bar_dz_ = 75.f;
  float min_z_offset_ = 40.f;
  Eigen::Vector2f ref_size_{480.f, 320.f};  // x: length, y: width
  BoxBase pick_box_;
  float safe_distance_ = 550.f;
  Eigen::Matrix4f transf_matrix_ = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f tool_matrix_ = Eigen::Matrix4f::Identity();
  // Zero corners until the first updatePara: the bar search then finds nothing.
  Eigen::Vector4f bar_aoi_min_{0.f, 0.f, 0.f, 1.f};
  Eigen::Vector4f bar_aoi_max_{0.f, 0.f, 0.f, 1.f};
  float saved_min_z_ = 0.f;
  float bar_edge_thr_ = 100.f;
  int last_code_ = -100;
  float overlap_threshold_ = 0.1f;

 protected:
  // The two bars and the front limit of the box search; false ends the cycle.
  bool findBars(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& bar_cloud);
  // The top barrier and the narrowed work volume; false ends the cycle.
  bool findBarrier(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& barrier_cloud);
  // Groups, pick choice and panel; false ends the cycle.
  bool choosePick();
  // Blocking and size tests, clearances and robot pose.
  void finishPick();
};
