// Normal, contour and debug-drawing utilities of the soft-pack segmentation.
#pragma once
#include <memory>
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/common/transforms.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "sorbanet/downsampling.h"

namespace torVan {
// Candidates (all normals when empty) whose angle acos(n . dir) lies in
// [min_deg, max_deg], or outside it with `outside`; empty when max < min.
std::vector<int> normalFilter(const std::shared_ptr<pcl::PointCloud<pcl::Normal>>& normals, float min_deg,
                              float max_deg, Eigen::Vector3f dir, bool outside, const std::vector<int>& candidates);
// Circular Gaussian smoothing of a closed contour, half window k.
void smothContour(std::vector<cv::Point>& contour, int k, double sigma);
void addBoxToCloud(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, Eigen::Vector3f min_pt,
                   Eigen::Vector3f max_pt, float spacing);

// Region grower over a coloured cloud with its own normals. Neighbours come
// from a capped radius search; `discriminate` judges each member/neighbour
// pair (colour, normal angle, horizontal distance, upright normals,
// convexity). Low-curvature members carry the growth on. All members are
// public: the user writes the settings directly.
class RegionGrowing {
 public:
  RegionGrowing();
  // Not virtual: users hold the object through a pointer to this type.
  ~RegionGrowing() = default;

  // Copies the cloud; an empty cloud leaves tree and resolution as they were.
  void setInputCloud(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud);
  // Clears `regions`, grows, and sorts them by size, largest first. Throws
  // std::out_of_range for an entry of indices_ outside the cloud (when used).
  void extract(std::vector<pcl::PointIndices>& regions);
  // 0: j does not join i's region; 1: joins but does not grow it; 2: joins
  // and grows it.
  virtual int discriminate(int i, int j, float sq_distance);

  std::shared_ptr<pcl::PointCloud<pcl::Normal>> normals_;
  std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> cloud_;
  std::shared_ptr<std::vector<int>> indices_;
  int number_of_neighbours_ = 20;
  int min_region_size_ = 1;
  int max_region_size_ = 2147483647;
  float smoothness_cos_ = 0.9945219f;
  float curvature_threshold_ = 0.2f;
  float radius_ = -1.0f;
  int rgb_threshold_ = 255;
  float distance_threshold_xy_ = -1.0f;
  std::shared_ptr<pcl::KdTreeFLANN<pcl::PointXYZRGB>> search_tree_;
  float sq_distance_xy_ = 0.f;
  int sq_rgb_limit_ = 0;
  std::vector<int> all_indices_;
  std::vector<int> region_seeds_;
  float cloud_resolution_ = 0.0f;
  bool use_indices_ = false;
  float search_radius_ = 0.f;
};

// Bounds of the listed points (read with range checks), finite points only
// when the cloud is not dense; +FLT_MAX / -FLT_MAX when none counts.
void indexBounds(const pcl::PointCloud<pcl::PointXYZRGB>& cloud, const std::vector<int>& indices, Eigen::Vector3f& lo,
                 Eigen::Vector3f& hi);

// All indices of the clusters, cluster after cluster, duplicates kept.
std::vector<int> extractIndices(const std::vector<pcl::PointIndices>& clusters);

// PCL's transformPointCloud with the rotation of `angle` degrees about the
// (not normalised) axis and the translation; only the indexed points when
// the indices are not empty.
template <typename PointT>
void rotatePointCloud(const pcl::PointCloud<PointT>& in, pcl::PointCloud<PointT>& out, const float axis[3], float angle,
                      const float translation[3], bool copy_all_fields, const pcl::PointIndices& indices) {
  Eigen::Affine3f t = Eigen::Affine3f::Identity();
  t.translation() << translation[0], translation[1], translation[2];
  t.rotate(Eigen::AngleAxisf(angle * static_cast<float>(M_PI) / 180.f, Eigen::Vector3f(axis[0], axis[1], axis[2])));
  if (indices.indices.empty())
    pcl::transformPointCloud(in, out, t, copy_all_fields);
  else
    pcl::transformPointCloud(in, indices, out, t, copy_all_fields);
}
}  // namespace torVan

namespace sorbanet {
// A shared index list holding `v`, as the cloud services take it.
inline std::shared_ptr<pcl::PointIndices> sharedIndices(std::vector<int> v) {
  auto p = std::make_shared<pcl::PointIndices>();
  p->indices = std::move(v);
  return p;
}
}  // namespace sorbanet

// Row of the cut between the two bands of a five-slot layout (`rects`,
// `ious` hold at least five entries). Pixel reads stay in the image, and
// fewer than five slots or scores give cut_y back.
int getCutY(const cv::Mat& pattern, const std::vector<cv::Rect>& rects, const std::vector<float>& ious,
            float iou_threshold, int value_threshold, int cut_y, int max_shift, int mode);
