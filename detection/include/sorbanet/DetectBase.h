// Common interface and shared state of every detector. Defined inline: the
// detection library and the outside pipeline base both compile it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

namespace torVan {
struct CloudProject;
}

class DetectBase {
 public:
  // One text per object; declared for per-object results, unused so far.
  struct ObjectRecord {
    std::string text;
  };

  virtual void init(const std::string& /*text*/) {}
  virtual void updatePara(const std::string& /*json*/) {}
  virtual void run() = 0;

  virtual int getResult(std::vector<Eigen::Affine3f>& poses) const {
    poses = result_poses_;
    return result_code_;
  }
  virtual int getResult() const { return result_code_; }

  virtual void getResultCloud(pcl::PointCloud<pcl::PointXYZRGB>& out) const {
    if (!result_cloud_) return;
    const auto& in = *result_cloud_;
    out.header = in.header;
    out.width = in.width;
    out.height = in.height;
    out.is_dense = in.is_dense;
    out.sensor_origin_ = in.sensor_origin_;
    out.sensor_orientation_ = in.sensor_orientation_;
    out.points = in.points;
    if (out.points.size() != static_cast<size_t>(out.width) * out.height) {
      out.width = static_cast<std::uint32_t>(out.points.size());
      out.height = 1;
    }
  }

  virtual cv::Mat getResultImage() const {
    if (result_image_.empty()) return cv::Mat();
    return result_image_.clone();
  }

  virtual std::string exportDefaultSettings() { return "{\"detector_key\" : \"detectbase\"}"; }

  // Correction transform R = Rz * Ry * Rx from rotation_ (degrees) and
  // translation_; a Y or Z angle of at most 1e-6 rad is skipped.
  Eigen::Affine3f getTransform() {
    const float rx = static_cast<float>(rotation_[0] * 0.017453293);
    const float ry = static_cast<float>(rotation_[1] * 0.017453293);
    const float rz = static_cast<float>(rotation_[2] * 0.017453293);
    Eigen::Quaternionf q(Eigen::AngleAxisf(rx, Eigen::Vector3f::UnitX()));
    if (std::abs(static_cast<double>(ry)) > 1e-6)
      q = Eigen::Quaternionf(Eigen::AngleAxisf(ry, Eigen::Vector3f::UnitY())) * q;
    if (std::abs(static_cast<double>(rz)) > 1e-6)
      q = Eigen::Quaternionf(Eigen::AngleAxisf(rz, Eigen::Vector3f::UnitZ())) * q;
    pose_transform_.setIdentity();
    pose_transform_.linear() = q.toRotationMatrix();
    pose_transform_.translation() = translation_;
    return pose_transform_;
  }

  std::string name_;
  int result_code_ = -100;
  std::vector<Eigen::Affine3f> result_poses_;
  std::vector<ObjectRecord> objects_;
  cv::Mat xyz_image_;
  cv::Mat color_image_;
  cv::Mat result_image_;
  std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> scene_cloud_;
  std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> result_cloud_;
  std::shared_ptr<torVan::CloudProject> cloud_project_;
  Eigen::Vector3f rotation_ = Eigen::Vector3f::Zero();
  Eigen::Vector3f translation_ = Eigen::Vector3f::Zero();
  Eigen::Affine3f pose_transform_ = Eigen::Affine3f::Identity();
  int pipeline_option_ = 0;
  cv::Rect aoi_rect_;
  float resolution_ = 2.0f;
  cv::Point3f aoi_min_{-1e6f, -1e6f, 0.0f};
  cv::Point3f aoi_max_{1e6f, 1e6f, 1e6f};
  int debug_level = 0;
  Eigen::VectorXf extra_result_;
  std::string version_;
  std::string note_;

 protected:
  DetectBase() = default;
  // Not virtual (the interface has no destructor slot): a detector is
  // destroyed through its own class, never through this base.
  ~DetectBase() = default;
  DetectBase(const DetectBase&) = delete;
  DetectBase& operator=(const DetectBase&) = delete;
};
