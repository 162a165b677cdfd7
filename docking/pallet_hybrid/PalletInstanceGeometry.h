// Records of the 3-D fit of one AI pallet instance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

namespace algPlatform_QH::pallet_hybrid {

// Plain records that carry limits, enabled leg counts and the masked cloud into the fit, and
// evidence and pose out of it. A slice that yields no pose is reported by throwing
// PalletGeometryFailure, so a returned PalletInstanceGeometry stands for an accepted slice.
struct PalletInstanceThresholds {
  double min_pallet_width_mm = 500.0;
  double max_pallet_width_mm = 9999.0;
  double min_pallet_height_mm = 100.0;
  double max_pallet_height_mm = 9999.0;
  double structure_voxel_size_mm = 5.0;  // 0: full resolution only
};

// A slice whose leg count is not enabled here is rejected, not tried with another hypothesis.
struct LegDetectionModes {
  bool two_leg = false;
  bool three_leg = true;
  bool four_leg = false;
};

struct PalletInstanceInput {
  pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud;
  cv::Mat mask;       // CV_8UC1
  cv::Mat index_map;  // CV_32SC1, -1 where no point
  size_t mask_pixels = 0;
  size_t valid_xyz = 0;
  size_t in_range = 0;
};

struct PalletLegEvidence {
  std::array<double, 3> center{};
  double width = 0.0;
  // analyzePalletSlice fills these with linear pixel indices, row * cols + column.
  std::vector<size_t> point_indices;
};

struct PalletInstanceGeometry {
  // Counts nonzero mask pixels, including those without a finite point.
  size_t cloud_points = 0;
  size_t filtered_points = 0;
  size_t slice_points = 0;
  size_t search_cloud_points = 0;
  // Counts voxels when a voxel size is set, otherwise equals slice_points.
  size_t search_slice_points = 0;
  size_t clusters = 0;
  size_t slices_tried = 0;
  bool full_resolution_fallback = false;
  double cutting_y = 0.0;
  double width_mm = 0.0;
  double height_mm = 0.0;
  double leveling_roll_deg = 0.0;
  double edge_coverage = 0.0;
  size_t edge_points = 0;
  size_t edge_inliers = 0;
  std::vector<PalletLegEvidence> legs;
  bool beam_valid = false;
  std::vector<int32_t> beam_coverages;
  cv::Vec3d reference{0.0, 0.0, 0.0};
  double yaw_deg = 0.0;
  double pitch_deg = 0.0;
  double roll_deg = 0.0;
  // The legs' point_indices joined in leg order.
  std::vector<size_t> leg_point_indices;
  std::string pose_level = "p3d_mask";
};

// A rejection of the fit, carrying its result code.
class PalletGeometryFailure : public std::runtime_error {
 public:
  PalletGeometryFailure(int32_t failureCode, const std::string& message)
      : std::runtime_error(message), code(failureCode) {}
  int32_t code;
};

}  // namespace algPlatform_QH::pallet_hybrid
