// The 3-D fit of one AI pallet instance: slice analysis at one height and
// the levelled, size-gated search over up to nine slice heights.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "pallet_hybrid/PalletInstanceGeometry.h"
#include "pallet_hybrid/PalletSliceContext.h"

namespace algPlatform_QH::pallet_hybrid {

// One slice of a masked instance: legs, crossbeam coverage and pose, or a
// PalletGeometryFailure (std::invalid_argument for unusable images).
PalletInstanceGeometry analyzePalletSlice(PalletSliceContext& context, const cv::Mat& xyz, const cv::Mat& mask);

PalletInstanceGeometry fitP3DInstanceAtSlice(const cv::Mat& xyz, const cv::Mat& mask, int32_t slice_y, int32_t min_z,
                                             const LegDetectionModes& modes);

PalletInstanceGeometry fitPalletInstanceGeometry(const PalletInstanceInput& input, const cv::Mat& xyz,
                                                 const PalletInstanceThresholds& thresholds, int32_t min_z,
                                                 const LegDetectionModes& modes);

struct LevelingRollEstimate {
  double roll_rad = 0.0;
  double edge_coverage = 0.0;
  size_t edge_points = 0;
  size_t edge_inliers = 0;
};

// Roll of the instance's upper edge line (radians), from its x-binned top points.
LevelingRollEstimate estimateLevelingRoll(const SliceCloud& cloud);

// Linear pixel indices -> sorted, unique indices into the instance cloud.
void remapPixelIndicesToCloud(const cv::Mat& index_map, const PalletInstanceInput& input, std::vector<size_t>& indices);

// The failure reported when no slice height was accepted: the code of the
// first failure of the highest rank (crossbeam, bars, incline, candidates,
// legs, others; -6 when none), and the text listing the counts per code.
PalletGeometryFailure noSliceFailure(const std::vector<int32_t>& failures, double leveling_roll_deg,
                                     const LevelingRollEstimate& roll);

// Slice heights (leveled y, mm) in trial order for a y range [lo, hi].
std::vector<int32_t> slicePositions(int32_t lo, int32_t hi);

}  // namespace algPlatform_QH::pallet_hybrid
