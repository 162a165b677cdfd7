/*
 * Fits geometric models to a cloud, aligns two clouds with ICP and splits a cloud into smooth
 * regions, with PCL doing the numeric work. Each call sets up its own PCL objects, runs them once
 * and hands results back through reference arguments, so nothing carries over between calls. The
 * line and plane helpers share one routine with fixed settings, while the general fit takes its
 * model and method from the parameter struct. Progress and results are also printed to standard
 * output by the general fit, the alignment and the clustering.
 */
#include "selvatrix/cloud_fitting.h"

#include <cstdio>
#include <iostream>
#include <limits>

#include <pcl/console/print.h>
#include <pcl/features/normal_3d.h>
#include <pcl/registration/icp.h>
#include <pcl/sample_consensus/method_types.h>
#include <pcl/sample_consensus/model_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/region_growing.h>
#include <pcl/segmentation/sac_segmentation.h>

#include "selvatrix/cloud.h"

namespace torVan {

using selvatrix::CloudRGB;
using selvatrix::CloudRGBPtr;
using selvatrix::NormalsPtr;

namespace {

using PointT = pcl::PointXYZRGB;

// The order must match the numeric values of PCL's SAC_ constants, 0 to 6, because methodType
// indexes this table directly.
const char* const kMethodNames[] = {"SAC_RANSAC", "SAC_LMEDS",  "SAC_MSAC",  "SAC_RRANSAC",
                                    "SAC_RMSAC",  "SAC_MLESAC", "SAC_PROSAC"};

// A non-positive maxIterations falls back to 50. With optimisation on, the coefficients are
// refined from the inliers after the sampling search, so they need not match any sampled candidate
// exactly.
void fixedFit(const CloudRGBPtr& cloud, int model, int method, float distance, int maxIterations,
              pcl::PointIndices& inliers, pcl::ModelCoefficients& coefficients, const pcl::PointIndices::Ptr& subset) {
  pcl::SACSegmentation<PointT> seg;
  seg.setModelType(model);
  seg.setMethodType(method);
  seg.setDistanceThreshold(static_cast<double>(distance));
  seg.setMaxIterations(maxIterations > 0 ? maxIterations : 50);
  seg.setOptimizeCoefficients(true);
  seg.setInputCloud(cloud);
  if (subset) seg.setIndices(subset);
  seg.segment(inliers, coefficients);
}

}  // namespace

// The return value only says whether the model type was accepted. True can come with empty inliers
// when no model was found, so callers must check those as well.
bool sacModelFit(const CloudRGBPtr& cloud, const FITTING_Param& param, pcl::PointIndices& inliers,
                 pcl::ModelCoefficients& coefficients) {
  const int model = param.modelType;
  if (model < 0 || model > 6) {
    pcl::console::print_warn("Type - %d NOT implemented! \n", model);
    return false;
  }
  // In PCL's numbering 0 to 3 are plane, line and the two circles, and 4 to 6 are sphere, cylinder
  // and cone; the latter group goes through the segmenter that takes normals.
  const bool withNormals = model >= 4;
  pcl::SACSegmentation<PointT> plain;
  pcl::SACSegmentationFromNormals<PointT, pcl::Normal> fromNormals;
  // The common settings go through the base reference, and segment() reaches the derived model
  // setup by virtual dispatch. The setters for normals exist only on the derived type, so they are
  // called on fromNormals itself.
  pcl::SACSegmentation<PointT>& seg = withNormals ? fromNormals : plain;
  if (!withNormals)
    std::cout << "[Set] use model_type: "
              << "SACSegmentation" << std::endl;

  seg.setModelType(model);
  seg.setMethodType(pcl::SAC_RANSAC);
  // The cast turns a negative value into a huge one, so a single comparison guards both ends of
  // the name table. Anything out of range leaves RANSAC in place.
  if (static_cast<unsigned>(param.methodType) <= 6u) {
    std::cout << "[Set] use method type: " << kMethodNames[param.methodType] << std::endl;
    seg.setMethodType(param.methodType);
  }
  if (model == pcl::SACMODEL_CYLINDER)
    seg.setRadiusLimits(static_cast<double>(param.radiusMin), static_cast<double>(param.radiusMax));
  seg.setDistanceThreshold(static_cast<double>(param.distanceThreshold));
  seg.setMaxIterations(param.maxIterations);
  seg.setInputCloud(cloud);
  // The normals must be set before segment() runs and must match the cloud point for point.
  if (withNormals) {
    pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
    computeNormals(cloud, *normals, 0.f, 24);
    fromNormals.setInputNormals(normals);
    fromNormals.setNormalDistanceWeight(static_cast<double>(param.normalDistanceWeight));
  }
  seg.segment(inliers, coefficients);
  return true;
}

void extractLine(const CloudRGBPtr& cloud, float distance, int maxIterations, pcl::PointIndices& inliers,
                 pcl::ModelCoefficients& coefficients, const pcl::PointIndices::Ptr& subset) {
  fixedFit(cloud, pcl::SACMODEL_LINE, pcl::SAC_RANSAC, distance, maxIterations, inliers, coefficients, subset);
}

// Least median of squares ranks candidate planes by their median distance rather than by inlier
// count, so it suits clouds where more than half the points lie on the plane.
void extractPlane(const CloudRGBPtr& cloud, float distance, int maxIterations, pcl::PointIndices& inliers,
                  pcl::ModelCoefficients& coefficients, const pcl::PointIndices::Ptr& subset) {
  fixedFit(cloud, pcl::SACMODEL_PLANE, pcl::SAC_LMEDS, distance, maxIterations, inliers, coefficients, subset);
}

// The aligned pointer must not be null: it is passed by value, but the cloud behind it receives
// the transformed source points. The score is written on every call, whereas transformation keeps
// the caller's matrix unless ICP converged.
bool icpMatch(const CloudRGBPtr& source, const CloudRGBPtr& target, const ICP_Param& param,
              Eigen::Matrix4f& transformation, float& score, CloudRGBPtr aligned) {
  pcl::IterativeClosestPoint<PointT, PointT> icp;
  pcl::search::KdTree<PointT>::Ptr srcTree(new pcl::search::KdTree<PointT>(true));
  pcl::search::KdTree<PointT>::Ptr tgtTree(new pcl::search::KdTree<PointT>(true));
  // Passing false lets ICP build these trees itself from the clouds set below; true would promise
  // that they are already built.
  icp.setSearchMethodSource(srcTree, false);
  icp.setSearchMethodTarget(tgtTree, false);
  icp.setInputSource(source);
  icp.setInputTarget(target);
  icp.setMaxCorrespondenceDistance(static_cast<double>(param.maxCorrespondenceDistance));
  icp.setTransformationEpsilon(static_cast<double>(param.transformationEpsilon));
  icp.setEuclideanFitnessEpsilon(static_cast<double>(param.euclideanFitnessEpsilon));
  icp.setMaximumIterations(param.maxIterations);
  icp.align(*aligned);
  // Tints the aligned cloud so that it stands out from the target. The red value wraps modulo 256,
  // so 10 becomes 246.
  for (auto& p : aligned->points) {
    p.g = 250;
    p.r = static_cast<uint8_t>(p.r - 20);
  }
  // The score is a mean squared distance to the nearest target points, so lower is better. It
  // stays at the largest double when either cloud is null or empty.
  double fitness = std::numeric_limits<double>::max();
  if (source && target && !source->empty() && !target->empty())
    fitness = icp.getFitnessScore(std::numeric_limits<double>::max());
  const bool converged = icp.hasConverged();
  const Eigen::Matrix4f T = icp.getFinalTransformation();
  if (converged) transformation = T;
  score = static_cast<float>(fitness);
  std::cout << "icp.hasconverged: " << (converged ? 1 : 0) << std::endl;
  std::cout << "icp.score: " << score << std::endl;
  std::printf("Rotation final_transform :\n");
  std::printf("    | %6.3f %6.3f %6.3f | \n", T(0, 0), T(0, 1), T(0, 2));
  std::printf("R = | %6.3f %6.3f %6.3f | \n", T(1, 0), T(1, 1), T(1, 2));
  std::printf("    | %6.3f %6.3f %6.3f | \n", T(2, 0), T(2, 1), T(2, 2));
  std::printf("Translation vector :\n");
  std::printf("t = < %6.3f, %6.3f, %6.3f >\n\n", T(0, 3), T(1, 3), T(2, 3));
  std::fflush(stdout);
  return converged;
}

// Normals come first, because region growing compares the normals of neighbouring points. No
// indices are set on the estimator, so it yields one normal per cloud point and the two stay
// aligned. Regions outside the size limits are not reported, so the clusters need not cover the
// whole cloud.
int regionGrowCluster(const CloudRGBPtr& cloud, const CLUSTER_Param& param, std::vector<pcl::PointIndices>& clusters) {
  pcl::search::KdTree<PointT>::Ptr tree(new pcl::search::KdTree<PointT>(true));
  pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
  pcl::NormalEstimation<PointT, pcl::Normal> ne;
  ne.setSearchMethod(tree);
  ne.setInputCloud(cloud);
  ne.setKSearch(param.normalKSearch);
  ne.compute(*normals);

  pcl::RegionGrowing<PointT, pcl::Normal> rg;
  rg.setMinClusterSize(param.minClusterSize);
  rg.setMaxClusterSize(param.maxClusterSize);
  rg.setSearchMethod(tree);
  rg.setNumberOfNeighbours(static_cast<unsigned>(param.numberOfNeighbours));
  rg.setInputCloud(cloud);
  rg.setInputNormals(normals);
  // The parameter is in degrees and PCL expects radians: 3 becomes about 0.0524. The curvature
  // threshold below is not an angle and is passed on unconverted.
  rg.setSmoothnessThreshold(
      static_cast<float>(static_cast<double>(param.smoothnessThreshold) / 180.0 * 3.141592653589793));
  rg.setCurvatureThreshold(static_cast<float>(param.curvatureThreshold));
  clusters.clear();
  rg.extract(clusters);

  std::cout << "Number of clusters is equal to " << clusters.size() << std::endl;
  // With no cluster there is no first one to describe.
  if (!clusters.empty()) {
    std::cout << "First cluster has " << clusters[0].indices.size() << " points." << std::endl;
    std::cout << "These are the indices of the points of the initial" << std::endl;
    std::cout << "cloud that belong to the first cluster:" << std::endl;
  }
  return static_cast<int>(clusters.size());
}

}  // namespace torVan
