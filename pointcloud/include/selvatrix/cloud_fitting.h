// Sample-consensus model fits, ICP and region growing.
#pragma once
#include <cstdint>
#include <vector>

#include <pcl/ModelCoefficients.h>
#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>

#include "selvatrix/export.h"
#include "selvatrix/types.h"

namespace torVan {

// Nothing here has a default initialiser, so a local instance holds indeterminate numbers until
// each field is set; value-initialising it with empty braces starts them all at zero. The fields
// are four bytes wide each, and reserved occupies the first slot, so dropping it would shift those
// behind it.
struct FITTING_Param {
  int32_t reserved;
  float distanceThreshold;
  int32_t maxIterations;
  float normalDistanceWeight;
  int32_t modelType;   // PCL model number, 0 to 6
  int32_t methodType;  // PCL method number, 0 to 6; others use RANSAC
  float radiusMin;
  float radiusMax;
};

// As with the fit settings, the fields start indeterminate unless the caller initialises them.
struct ICP_Param {
  float maxCorrespondenceDistance;
  float transformationEpsilon;
  float euclideanFitnessEpsilon;
  int32_t maxIterations;
};

struct CLUSTER_Param {
  int32_t normalKSearch;
  // PCL's own region growing takes this angle in radians, so it has to be converted on the way
  // there: 3 degrees is about 0.0524.
  float smoothnessThreshold;  // degrees
  int32_t minClusterSize;
  int32_t maxClusterSize;
  int32_t numberOfNeighbours;
  int32_t curvatureThreshold;
};

// False only for an unsupported model number.
SELVATRIX_API bool sacModelFit(const selvatrix::CloudRGBPtr& cloud, const FITTING_Param& param,
                               pcl::PointIndices& inliers, pcl::ModelCoefficients& coefficients);
// No status is returned, so a caller can judge the outcome only from the two output arguments. The
// subset may be left out because it defaults to null.
SELVATRIX_API void extractLine(const selvatrix::CloudRGBPtr& cloud, float distance, int maxIterations,
                               pcl::PointIndices& inliers, pcl::ModelCoefficients& coefficients,
                               const pcl::PointIndices::Ptr& subset = nullptr);
SELVATRIX_API void extractPlane(const selvatrix::CloudRGBPtr& cloud, float distance, int maxIterations,
                                pcl::PointIndices& inliers, pcl::ModelCoefficients& coefficients,
                                const pcl::PointIndices::Ptr& subset = nullptr);
// True when ICP converged; the matrix is written only then.
SELVATRIX_API bool icpMatch(const selvatrix::CloudRGBPtr& source, const selvatrix::CloudRGBPtr& target,
                            const ICP_Param& param, Eigen::Matrix4f& transformation, float& score,
                            selvatrix::CloudRGBPtr aligned);
SELVATRIX_API int regionGrowCluster(const selvatrix::CloudRGBPtr& cloud, const CLUSTER_Param& param,
                                    std::vector<pcl::PointIndices>& clusters);

}  // namespace torVan
