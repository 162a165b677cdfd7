// Everything one slice examination of an AI pallet instance needs: the band
// points around the slice height, their search index and front projection,
// and the pose being fitted. The caller builds a context per slice and
// discards it afterwards (a rejected slice leaves partial data behind).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>
#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "p3d/LegCandidate.h"
#include "quorl_harbent/PalletRecords.h"

namespace torVan {
// Component-wise mean (float sums); an empty list gives NaN.
Eigen::Vector3f arrayCenter(const std::vector<Eigen::Vector3f>& points);
}  // namespace torVan

namespace algPlatform_QH::pallet_hybrid {

using SliceCloud = pcl::PointCloud<pcl::PointXYZRGB>;

// Front projection: 5 mm cells, x = 0 in column 256, projection_origin_y in row 80.
constexpr int kProjectionRows = 160;
constexpr int kProjectionCols = 512;

struct PalletSliceContext {
  int32_t slice_y = 0;
  int32_t min_z = 300;
  bool two_leg = false;
  bool three_leg = true;
  bool four_leg = false;
  float voxel_size_mm = 0.0f;  // not above 0: full resolution
  int32_t projection_origin_y = 0;
  SliceCloud::Ptr band_cloud = std::make_shared<SliceCloud>();
  SliceCloud::Ptr search_cloud;
  std::vector<std::vector<int32_t>> search_members;
  std::shared_ptr<pcl::search::KdTree<pcl::PointXYZRGB>> search_index;
  cv::Mat depth_projection;  // CV_16UC1 160 x 512
  cv::Mat xyz_projection;    // CV_32FC3 160 x 512
  PalletPose pose;
  std::vector<int32_t> beam_coverages;
  std::vector<size_t> band_pixel_indices;
  std::array<std::vector<size_t>, 4> leg_pixel_indices;

  void buildSearchIndex();
  // Band points within r of the query (indices into band_cloud), nearest first.
  void searchBandRadius(const pcl::PointXYZRGB& query, std::vector<int32_t>& indices,
                        std::vector<float>& squared_distances, float r) const;
  void buildFrontProjection();
  int32_t fitThreeLegHypothesis(const std::vector<LegCandidate>& candidates);
};

// One output point per occupied voxel (the first input point of it), with the
// input indices of every voxel's points in input order.
std::pair<SliceCloud::Ptr, std::vector<std::vector<int32_t>>> voxelizeWithMembers(const SliceCloud::Ptr& cloud,
                                                                                  float voxel);

int32_t fitTwoOrFourLegHypothesis(PalletSliceContext& context, std::vector<LegCandidate>& candidates);

// Projection cell of a band point (single-precision divisions, double sums).
double projectionColumnOf(float x);
double projectionRowOf(float y, int32_t origin_y);

}  // namespace algPlatform_QH::pallet_hybrid
