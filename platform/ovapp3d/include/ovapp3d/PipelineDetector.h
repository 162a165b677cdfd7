// Stand-in for the maker's detector base library libovApp3D: the pipeline
// base of every detector and a few point helpers.
//
// updatePara parses the JSON text into para_json_ (a text that is not JSON
// logs one level-3 line and leaves para_json_ null; nothing is thrown) and
// reads these common keys when present (wrong types are logged and skipped):
//   "rotation" [rx, ry, rz] degrees      "translation" [tx, ty, tz] mm
//   "aoi_rect" [x, y, width, height]      "aoi_min" / "aoi_max" [x, y, z] mm
//   "resolution" mm per pixel (> 0)       "debug_level" int
//   "min_cluster_size" int                "client" text
//   "label_origin" [x, y] pixels          "pipeline_option" int
//
// runPipeline derives the frame state from the host's color_image_ and
// xyz_image_ (left as they are; it may run any number of times):
//   aoi_rect_    the configured rectangle clipped to the image (whole image
//                when unset or empty after clipping);
//   scene_cloud_ every measured pixel (Z > 0.1) in the corrected frame;
//   aoi_cloud_   the scene points inside aoi_rect_ and the work volume;
//   result_cloud_ a copy of aoi_cloud_;
//   cloud_project_ plane mode 1 centred on the work volume's x, y middle at
//                resolution_ mm per pixel, and result_image_ the top-down
//                view of aoi_cloud_ through it.
// The corrected frame is getTransform() applied to each point when the
// rotation or translation norm exceeds 0.01 (detectors correct only their
// own copy of the XYZ image).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <pcl/PointIndices.h>
#include <nlohmann/json.hpp>

#include "sorbanet/DetectBase.h"

#define OVAPP3D_API __attribute__((visibility("default")))

namespace torVan {
class SegmentEuclidean;
}

class OVAPP3D_API PipelineDetector : public DetectBase {
 public:
  void init(const std::string& text) override;
  void updatePara(const std::string& json) override;
  std::string exportDefaultSettings() override;
  virtual void computePose();

  void runPipeline();
  static cv::Scalar getRandColor(int index);

  int min_cluster_size_ = 50;
  std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> aoi_cloud_;
  std::shared_ptr<torVan::SegmentEuclidean> segmenter_;
  std::string client;
  cv::Point label_origin_{20, 60};
  nlohmann::json para_json_;
  float scale_factor_ = 1.0f;
  std::vector<float> extra_settings_;

 protected:
  PipelineDetector();
  ~PipelineDetector();

 private:
  cv::Rect aoi_rect_setting_;
};

// Mean of the measured pixels (Z > 0.1) in the window of half-size r around
// the nearest pixel, clipped to the image; zero when there is none.
OVAPP3D_API Eigen::Vector3f getPoint3D(const cv::Mat& xyz, cv::Point2f pixel, int r);
// The measured points of the window of half-size r around the pixel.
OVAPP3D_API void getNeiborCloud(const cv::Mat& xyz, cv::Point pixel, pcl::PointCloud<pcl::PointXYZRGB>& out, int r);
// Pairs two clusters standing side by side: the first two numbers bound the
// gap between their centroid x values (min, max), the last two the angle
// atan2(dz, dx) between the centroids in degrees (min, max). The pair with the
// gap closest to the middle of the range wins; pair[0] is the left one.
// Returns 0 on a pair, -1 otherwise; centres receive every cluster's centroid.
OVAPP3D_API int findClusterPair(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> cloud,
                                const std::vector<pcl::PointIndices>& clusters, std::vector<Eigen::Vector3f>& centres,
                                std::vector<int>& pair, float gap_min, float gap_max, float angle_min, float angle_max);

namespace torVan {
// Top-down projection of indexed points into an 8-bit mask. The origin is the
// minimum x, y of the points; pixel (u, v) lies at origin + (u - border,
// v - border) / scale. The mask is closed with a close_size square
// close_iterations times. With flag 1.0 index_raster (CV_32S, 1 pixel per
// mm, same origin and border) holds point index + 1 (0 = no point).
class OVAPP3D_API ProjectToPlane {
 public:
  ProjectToPlane(float scale, int border, float flag);
  ~ProjectToPlane();
  // A null index list projects every point.
  void project(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, cv::Mat& image,
               const pcl::PointIndices::Ptr& indices);

  float origin_x = 0.f;
  float origin_y = 0.f;
  int close_size = 3;
  int close_iterations = 1;
  float scale;
  int border;
  float flag;
  cv::Mat index_raster;
};
}  // namespace torVan
