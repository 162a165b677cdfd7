/*
 * Estimates rigid transforms from paired poses or points, and extracts planes and clusters from
 * clouds. calibrateHandEye turns two pose lists into relative motions for sovleAXequalXB, which
 * solves rotation first and translation second, both through svdInverse. calibrateEyeInHand
 * instead reduces its poses to point pairs and fits them through calibrateByPCL. Both routes
 * finish by writing the result to a time-stamped text file. Pose lists they reject yield the
 * identity transform and a console message.
 */
#include "selvatrix/pose_estimate.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

#include <pcl/common/common.h>
#include <pcl/common/io.h>
#include <pcl/io/pcd_io.h>
#include <pcl/registration/transformation_estimation_dual_quaternion.h>
#include <pcl/registration/transformation_estimation_lm.h>
#include <pcl/registration/transformation_estimation_svd.h>
#include <pcl/sample_consensus/method_types.h>
#include <pcl/sample_consensus/model_types.h>
#include <pcl/segmentation/sac_segmentation.h>
#include <Eigen/SVD>

#include "build_variant.h"
#include "selvatrix/segment.h"

namespace torVan {

namespace {

// One-second resolution: two results in the same second share a name, and the later one replaces
// the earlier. If the local time cannot be read, the name is just "_H.txt".
std::string resultFileName() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  char buf[64] = "";
  if (localtime_r(&t, &tm)) std::strftime(buf, sizeof(buf), "%Y-%m-%d-%H-%M-%S", &tm);
  return std::string(buf) + "_H.txt";
}

// Hand-eye result file; a file that cannot be opened is silently skipped.
void writeResultFile(const std::string& name, const Eigen::Affine3f& X) {
  std::ofstream f(name, std::ios::out | std::ios::trunc);
  if (!f) return;
  f << "# Calibrated At " << name << "\n" << X.matrix();
}

// Checks that the entries are finite and nothing more. Scale or shear passes here; rodrigues2
// removes it from its own copy of the rotation.
bool isRigid(const Eigen::Affine3f& T) { return T.matrix().allFinite(); }

}  // namespace

// Cross-product matrix: skew(v) * w equals v x w, so an unknown w can be solved for linearly.
Eigen::Matrix3f skew(Eigen::Vector3f v) {
  Eigen::Matrix3f m;
  m << 0.f, -v[2], v[1], v[2], 0.f, -v[0], -v[1], v[0], 0.f;
  return m;
}

// Converts a rotation to a vector along its axis whose length is the angle in radians. The SVD
// first replaces the input by the nearest orthogonal matrix. A quarter turn about z has rz = 2, s
// = 1 and c = 0, so r = (0, 0, 2) * (pi/2) / 2 = (0, 0, pi/2).
Eigen::Vector3f rodrigues2(const Eigen::Matrix3f& Rin) {
  Eigen::JacobiSVD<Eigen::Matrix3f, Eigen::ColPivHouseholderQRPreconditioner> svd(
      Rin, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3f R = svd.matrixU() * svd.matrixV().transpose();
  const double rx = R(2, 1) - R(1, 2), ry = R(0, 2) - R(2, 0), rz = R(1, 0) - R(0, 1);
  const double s = std::sqrt((rx * rx + ry * ry + rz * rz) / 4.0);
  const double c = (static_cast<double>(R(0, 0)) + R(1, 1) + R(2, 2) - 1.0) / 2.0;
  const double theta = c > 1 ? 0.0 : (c < -1 ? M_PI : std::acos(c));
  Eigen::Vector3d r;
  // s is sin(theta), and the general formula below would divide by almost nothing here. The sign
  // of c separates an angle near 0 from one near pi.
  if (s < 1e-6) {
    if (c > 0) {
      r.setZero();
    } else {
      // At a half turn R = 2kk^T - I, so (R(0,0) + 1) / 2 is the squared axis component kx. With
      // tx taken as non-negative, R(0,1) and R(0,2) give the signs of ty and tz.
      double tx = std::sqrt(std::max((R(0, 0) + 1.0) / 2.0, 0.0));
      double ty = std::sqrt(std::max((R(1, 1) + 1.0) / 2.0, 0.0)) * (R(0, 1) < 0 ? -1.0 : 1.0);
      double tz = std::sqrt(std::max((R(2, 2) + 1.0) / 2.0, 0.0)) * (R(0, 2) < 0 ? -1.0 : 1.0);
      // When x is the smallest component those two entries may be zero, so R(1,2) settles the
      // sign. For the axis (0, 1, -1)/sqrt(2), ty and tz both start at 0.707, but R(1,2) = -1
      // flips tz.
      if (std::fabs(tx) < std::fabs(ty) && std::fabs(tx) < std::fabs(tz) && ((R(1, 2) > 0) != (ty * tz > 0))) tz = -tz;
      r = Eigen::Vector3d(tx, ty, tz);
      r *= theta / r.norm();
    }
  } else {
    r = Eigen::Vector3d(rx, ry, rz) * (theta / (2.0 * s));
  }
  return r.cast<float>();
}

// Pseudo-inverse: multiplied by b it gives the least-squares solution of smallest norm. Full U is
// m by m, so memory grows with the square of the row count.
Eigen::MatrixXf svdInverse(Eigen::MatrixXf A, int m, int n) {
  if (A.rows() != m || A.cols() != n) A.conservativeResize(m, n);
  Eigen::JacobiSVD<Eigen::MatrixXf, Eigen::ColPivHouseholderQRPreconditioner> svd(
      A, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::MatrixXf sigmaPlus = Eigen::MatrixXf::Zero(n, m);
  const auto& sv = svd.singularValues();
  // Directions with almost no singular value count as unconstrained and contribute zero instead of
  // a huge factor: (4, 2, 0) becomes (0.25, 0.5, 0).
  for (int i = 0; i < std::min(m, n); ++i) sigmaPlus(i, i) = sv[i] > 1e-6f ? 1.f / sv[i] : 0.f;
  return svd.matrixV() * sigmaPlus * svd.matrixU().transpose();
}

// Pairs are matched by index; a size mismatch or no usable pair returns identity. Fixing X fully
// takes two motions about non-parallel axes, since a single one leaves a turn about its axis and a
// shift along it open.
Eigen::Affine3f sovleAXequalXB(std::vector<Eigen::Affine3f>& Ain, std::vector<Eigen::Affine3f>& Bin) {
  Eigen::Affine3f X = Eigen::Affine3f::Identity();
  if (Ain.size() != Bin.size()) {
    std::cout << "A and B must be same size. " << std::endl;
    return X;
  }
  // A motion without rotation has no axis (0/0); such pairs carry no
  // information for either stage and are left out.
  std::vector<Eigen::Affine3f> A, B;
  std::vector<Eigen::Vector3f> rA, rB;
  std::vector<size_t> pairIndex;
  for (size_t i = 0; i < Ain.size(); ++i) {
    if (!isRigid(Ain[i]) || !isRigid(Bin[i])) continue;
    const Eigen::Vector3f a = rodrigues2(Ain[i].linear());
    const Eigen::Vector3f b = rodrigues2(Bin[i].linear());
    // The negated comparisons also reject a NaN length, and they keep thA and thB below nonzero.
    if (!(a.norm() > 1e-6f) || !(b.norm() > 1e-6f)) continue;
    A.push_back(Ain[i]);
    B.push_back(Bin[i]);
    rA.push_back(a);
    rB.push_back(b);
    pairIndex.push_back(i);
  }
  const int n = static_cast<int>(A.size());
  if (n == 0) {
    std::cout << "No motion pair with a rotation to calibrate from." << std::endl;
    return X;
  }

  Eigen::MatrixXf M = Eigen::MatrixXf::Zero(3 * n, 3);
  Eigen::VectorXf b = Eigen::VectorXf::Zero(3 * n);
  for (int i = 0; i < n; ++i) {
    const float thA = rA[i].norm(), thB = rB[i].norm();
    // Rescaled to length 2 sin(angle/2), the vectors satisfy skew(PA + PB) * x = PB - PA, which is
    // linear in x, the axis of X times tan(half its angle).
    const Eigen::Vector3f PA = 2.f * std::sin(thA / 2.f) * rA[i] / thA;
    const Eigen::Vector3f PB = 2.f * std::sin(thB / 2.f) * rB[i] / thB;
    M.block<3, 3>(3 * i, 0) = skew(PA + PB);
    b.segment<3>(3 * i) = PB - PA;
  }
  const Eigen::Vector3f x = svdInverse(M, 3 * n, 3) * b;
  // Changes the length from tan(half angle) to 2 sin(half angle), as the matrix formula expects.
  // For a quarter turn about z, x = (0, 0, 1), P = (0, 0, 1.414) and p2 = 2, so the identity term
  // vanishes.
  const Eigen::Vector3f P = 2.f * x / std::sqrt(1.f + x.squaredNorm());
  const float p2 = P.squaredNorm();
  const Eigen::Matrix3f R =
      (1.f - p2 / 2.f) * Eigen::Matrix3f::Identity() + 0.5f * (P * P.transpose() + std::sqrt(4.f - p2) * skew(P));

  // The translation part of AX = XB rearranges to (RA - I) t = R tB - tA. R must be final by now,
  // and its error carries over into t.
  M.setZero();
  b.setZero();
  for (int i = 0; i < n; ++i) {
    M.block<3, 3>(3 * i, 0) = A[i].linear() - Eigen::Matrix3f::Identity();
    b.segment<3>(3 * i) = R * B[i].translation() - A[i].translation();
  }
  const Eigen::Vector3f t = svdInverse(M, 3 * n, 3) * b;
  X.linear() = R;
  X.translation() = t;
  X.matrix().row(3) << 0.f, 0.f, 0.f, 1.f;

  // Report only; X stays as it is. The Euler angles are in radians and can wrap, so a large
  // difference need not mean a poor fit.
  for (int i = 0; i < n; ++i) {
    const Eigen::Affine3f AX = A[i] * X, XB = X * B[i];
    const float dist = (AX.translation() - XB.translation()).norm();
    const Eigen::Vector3f ea = AX.linear().eulerAngles(0, 1, 2);
    const Eigen::Vector3f eb = XB.linear().eulerAngles(0, 1, 2);
    std::cout << pairIndex[static_cast<size_t>(i)] << " Dist Error: " << dist
              << ". Rotation Error: " << (ea - eb).transpose() << std::endl;
  }
  const std::string name = resultFileName();
  std::printf("Calibration Finished. Saved at %s.\n", name.c_str());
  std::fflush(stdout);
  std::cout << "H: " << X.matrix() << std::endl;
  writeResultFile(name, X);
  return X;
}

// Forms one relative motion per pair j < i, so 3 poses give 3 motions and 10 give 45. P and Q must
// correspond by index. Two poses would give a single motion, too little to fix X.
Eigen::Affine3f calibrateHandEye(std::vector<Eigen::Affine3f>& P, std::vector<Eigen::Affine3f>& Q, HandEyeType type) {
  const size_t n = P.size();
  if (n <= 2) {
    std::cout << "At lease 3 point-pairs." << std::endl;
    return Eigen::Affine3f::Identity();
  }
  if (Q.size() != n) {
    std::cout << "Robot and camera pose lists must be of the same size." << std::endl;
    return Eigen::Affine3f::Identity();
  }
  if (type != EYE_TO_HAND && type != EYE_IN_HAND) {
    std::cout << "Unknown hand-eye type " << static_cast<int>(type) << "." << std::endl;
    return Eigen::Affine3f::Identity();
  }
  std::printf("Start to calibrate with %d point-pairs.\n", static_cast<int>(n));
  std::fflush(stdout);
  std::vector<Eigen::Affine3f> A, B;
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = j + 1; i < n; ++i) {
      // The setups differ in what stays constant over the poses: P[i]^-1 * X * Q[i] for
      // EYE_TO_HAND, P[i] * X * Q[i] for EYE_IN_HAND. Equating poses i and j gives the A of each
      // branch, with the same B for both.
      if (type == EYE_TO_HAND) {
        A.push_back(P[i] * P[j].inverse(Eigen::Affine));
      } else {
        A.push_back(P[i].inverse(Eigen::Affine) * P[j]);
      }
      B.push_back(Q[i] * Q[j].inverse(Eigen::Affine));
      if (type == EYE_IN_HAND) {
        std::cout << std::endl << (j + 1) << " - " << std::endl;
        std::cout << "A: " << A.back().matrix() << std::endl;
        std::cout << "B: " << B.back().matrix() << std::endl;
      }
    }
  }
  std::printf("Size of A & B Matrix: %d\n", static_cast<int>(A.size()));
  std::fflush(stdout);
  return sovleAXequalXB(A, B);
}

// Fits H so that it maps source[i] onto target[i]; the clouds must correspond by index. m starts
// as identity, which is the result for a null cloud or an unknown method.
Eigen::Affine3f calibrateByPCL(std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> source,
                               std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> target, EstimateMethods method) {
  Eigen::Affine3f H = Eigen::Affine3f::Identity();
  Eigen::Matrix4f m = H.matrix();
  using P = pcl::PointXYZ;
  if (source && target) {
    switch (method) {
      case ESTIMATE_SVD:
        pcl::registration::TransformationEstimationSVD<P, P, float>().estimateRigidTransformation(*source, *target, m);
        break;
      case ESTIMATE_DUAL_QUATERNION:
        pcl::registration::TransformationEstimationDualQuaternion<P, P, float>().estimateRigidTransformation(
            *source, *target, m);
        break;
      case ESTIMATE_LM:
        pcl::registration::TransformationEstimationLM<P, P, float>().estimateRigidTransformation(*source, *target, m);
        break;
      default: std::cout << "Unknown estimation method " << static_cast<int>(method) << "." << std::endl; break;
    }
  }
  H.matrix() = m;
  std::cout << "Estimated H: " << std::endl << H.matrix() << std::endl;
  return H;
}

template <typename PointT>
int XSavePCD(const std::string& path, const pcl::PointCloud<PointT>& cloud) {
  if (cloud.empty()) {
    std::printf("::[Save] Empty Cloud for %s.\n", path.c_str());
    std::fflush(stdout);
    return -1;
  }
  std::printf("::[Save] PCD at [%s]. PTS [%d]\n", path.c_str(), static_cast<int>(cloud.size()));
  std::fflush(stdout);
  try {
    pcl::PCDWriter writer;
    return writer.writeBinary(path, cloud);
  } catch (const std::exception& e) {
    std::printf("::[Save] Failed for %s: %s\n", path.c_str(), e.what());
    std::fflush(stdout);
    return -1;
  }
}

// The template body lives in this source file, so another point type needs its own instantiation
// here to link elsewhere.
template SELVATRIX_API int XSavePCD<pcl::PointXYZRGB>(const std::string&, const pcl::PointCloud<pcl::PointXYZRGB>&);
template SELVATRIX_API int XSavePCD<pcl::PointXYZ>(const std::string&, const pcl::PointCloud<pcl::PointXYZ>&);

// Calibrates from one fixed mark measured at n poses. H is fitted so that H * markers[i] matches
// the mark moved into the frame of pose i; the printed poses[j] * H * markers[j] should therefore
// reproduce mark.
Eigen::Affine3f calibrateEyeInHand(const std::vector<Eigen::Vector3f>& markers,
                                   const std::vector<Eigen::Affine3f>& poses, const Eigen::Vector3f& mark,
                                   EstimateMethods method) {
  const size_t n = markers.size();
  if (poses.size() != n) {
    std::cout << "Markers and poses must be of the same size." << std::endl;
    return Eigen::Affine3f::Identity();
  }
  pcl::PointCloud<pcl::PointXYZ>::Ptr src(new pcl::PointCloud<pcl::PointXYZ>);
  pcl::PointCloud<pcl::PointXYZ>::Ptr tgt(new pcl::PointCloud<pcl::PointXYZ>);
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Vector3f q = poses[i].inverse(Eigen::Affine) * mark;
    src->push_back(pcl::PointXYZ(markers[i].x(), markers[i].y(), markers[i].z()));
    tgt->push_back(pcl::PointXYZ(q.x(), q.y(), q.z()));
  }
  const Eigen::Affine3f H = calibrateByPCL(src, tgt, method);
  std::cout << "Mark Pose: " << mark.transpose() << std::endl;
  for (size_t j = 0; j < n; ++j) {
    const Eigen::Vector3f e = poses[j] * H * markers[j];
    std::printf("Estimated mark of %d (mm): [%.1f, %.1f, %.1f] \n", static_cast<int>(j), e.x(), e.y(), e.z());
  }
  std::fflush(stdout);
  if (selvatrix_build::saveMatchCloud()) {
    pcl::PointCloud<pcl::PointXYZRGB> match;
    auto add = [&match](const Eigen::Vector3f& v, uint8_t r, uint8_t g, uint8_t b) {
      pcl::PointXYZRGB p(r, g, b);
      p.x = v.x();
      p.y = v.y();
      p.z = v.z();
      p.a = 255;
      match.push_back(p);
    };
    for (size_t i = 0; i < n; ++i) {
      add(markers[i], 222, 2, 2);
      add((*tgt)[i].getVector3fMap(), 2, 222, 2);
      add(H * markers[i], 2, 2, 222);
    }
    XSavePCD("match_.pcd", match);
  }
  const std::string name = resultFileName();
  std::printf("Calibration Finished. Saved at %s.\n", name.c_str());
  std::fflush(stdout);
  writeResultFile(name, H);
  return H;
}

// The first cluster is the largest, because PCL sorts clusters by descending size and getClusters
// keeps that order. cloud must not be null; without a cluster the result is an empty cloud.
std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> getMaxSegment(std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> cloud,
                                                              float tolerance, int minSize) {
  std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> out(new pcl::PointCloud<pcl::PointXYZ>);
  SegmentEuclidean seg;
  seg.setInputCloud(cloud);
  seg.setParameter(minSize, static_cast<int>(cloud->size()), tolerance);
  const std::vector<pcl::PointIndices> clusters = seg.getClusters();
  std::printf("total cluster size: %d.\n", static_cast<int>(clusters.size()));
  std::fflush(stdout);
  if (!clusters.empty())
    for (int i : clusters.front().indices) out->push_back(cloud->points.at(static_cast<size_t>(i)));
  return out;
}

// Returns a, b, c, d of ax + by + cz + d = 0, then the highest and lowest z among the inliers. Too
// few points or a failed fit return (0, 0, 1, 0, 0, 0), itself the plane z = 0.
Eigen::VectorXf planeFitting(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& cloud, float threshold,
                             bool ransac) {
  Eigen::VectorXf result(6);
  result << 0.f, 0.f, 1.f, 0.f, 0.f, 0.f;
  if (!cloud || cloud->size() <= 2) {
    std::printf("Warning: Not Enough Points: %d.\n", cloud ? static_cast<int>(cloud->size()) : 0);
    std::fflush(stdout);
    return result;
  }
  pcl::SACSegmentation<pcl::PointXYZ> seg;
  seg.setModelType(pcl::SACMODEL_PLANE);
  seg.setMethodType(ransac ? pcl::SAC_RANSAC : pcl::SAC_LMEDS);
  seg.setDistanceThreshold(static_cast<double>(threshold));
  seg.setOptimizeCoefficients(true);
  seg.setInputCloud(cloud);
  pcl::PointIndices inliers;
  pcl::ModelCoefficients coefficients;
  seg.segment(inliers, coefficients);
  if (coefficients.values.size() < 4 || inliers.indices.empty()) return result;
  pcl::PointCloud<pcl::PointXYZ> in;
  pcl::copyPointCloud(*cloud, inliers, in);
  pcl::PointXYZ lo, hi;
  pcl::getMinMax3D(in, lo, hi);
  result << coefficients.values[0], coefficients.values[1], coefficients.values[2], coefficients.values[3], hi.z, lo.z;
  return result;
}

Eigen::VectorXf planeFitting(const std::vector<Eigen::Vector3f>& points, float threshold, bool ransac) {
  std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> cloud(new pcl::PointCloud<pcl::PointXYZ>);
  for (const auto& p : points) cloud->push_back(pcl::PointXYZ(p.x(), p.y(), p.z()));
  return planeFitting(cloud, threshold, ransac);
}

}  // namespace torVan
