// Hand-eye calibration, point-set registration and plane fits.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <Eigen/Geometry>

#include "selvatrix/export.h"

namespace torVan {

enum HandEyeType { EYE_TO_HAND = 0, EYE_IN_HAND = 1 };
enum EstimateMethods { ESTIMATE_SVD = 0, ESTIMATE_DUAL_QUATERNION = 1, ESTIMATE_LM = 2 };

SELVATRIX_API Eigen::Matrix3f skew(Eigen::Vector3f v);
// Rotation vector (axis x angle) of the rotation nearest to R.
SELVATRIX_API Eigen::Vector3f rodrigues2(const Eigen::Matrix3f& R);
// Pseudo-inverse (n x m) of the m x n matrix A; singular values <= 1e-6 dropped.
SELVATRIX_API Eigen::MatrixXf svdInverse(Eigen::MatrixXf A, int m, int n);
// Tsai-Lenz solution of A*X = X*B over matched motions; writes the
// hand-eye result file "<local time>_H.txt".
SELVATRIX_API Eigen::Affine3f sovleAXequalXB(std::vector<Eigen::Affine3f>& A, std::vector<Eigen::Affine3f>& B);
SELVATRIX_API Eigen::Affine3f calibrateHandEye(std::vector<Eigen::Affine3f>& P, std::vector<Eigen::Affine3f>& Q,
                                               HandEyeType type);

// H with H * source_i ~ target_i.
SELVATRIX_API Eigen::Affine3f calibrateByPCL(std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> source,
                                             std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> target,
                                             EstimateMethods method);
// Camera-to-flange transform from one fixed marker seen at several flange poses.
SELVATRIX_API Eigen::Affine3f calibrateEyeInHand(const std::vector<Eigen::Vector3f>& markers,
                                                 const std::vector<Eigen::Affine3f>& poses, const Eigen::Vector3f& mark,
                                                 EstimateMethods method);
// Binary PCD; -1 for an empty cloud or a failed write, else the writer's result.
template <typename PointT>
SELVATRIX_API int XSavePCD(const std::string& path, const pcl::PointCloud<PointT>& cloud);
extern template SELVATRIX_API int XSavePCD<pcl::PointXYZRGB>(const std::string&,
                                                             const pcl::PointCloud<pcl::PointXYZRGB>&);
extern template SELVATRIX_API int XSavePCD<pcl::PointXYZ>(const std::string&, const pcl::PointCloud<pcl::PointXYZ>&);

SELVATRIX_API std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> getMaxSegment(
    std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> cloud, float tolerance, int minSize);
// (a, b, c, d, largest inlier z, smallest inlier z); (0, 0, 1, 0, 0, 0) when no plane.
SELVATRIX_API Eigen::VectorXf planeFitting(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& cloud,
                                           float threshold, bool ransac);
SELVATRIX_API Eigen::VectorXf planeFitting(const std::vector<Eigen::Vector3f>& points, float threshold, bool ransac);

}  // namespace torVan
