// Model fits, ICP, region growing, hand-eye and registration, image clouds.
#include <dirent.h>
#include <dlfcn.h>
#include <png.h>

#include <ctime>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <pcl/common/transforms.h>
#include <pcl/io/pcd_io.h>
#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgcodecs.hpp>

#include "selvatrix/cloud.h"
#include "selvatrix/cloud_fitting.h"
#include "selvatrix/plane.h"
#include "selvatrix/pose_estimate.h"

// A clock whose local time cannot be determined: this program's
// localtime_r comes before the C library's and fails while the flag is set.
static bool g_no_local_time = false;
// C linkage gives this function the plain symbol name that other code links against, and the
// signature has to agree with the C library's declaration. A null return is how localtime_r
// reports failure.
extern "C" struct tm* localtime_r(const time_t* t, struct tm* out) noexcept {
  using Fn = struct tm* (*)(const time_t*, struct tm*);
  // RTLD_NEXT looks for the next definition after this one, which is the C library's. Looking the
  // name up normally could find this function again and recurse. The static is initialised on the
  // first call and reused.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "localtime_r"));
  return g_no_local_time ? nullptr : real(t, out);
}

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using CloudXYZ = pcl::PointCloud<pcl::PointXYZ>;

namespace {

pcl::PointXYZRGB pt(float x, float y, float z, uint8_t r = 10, uint8_t g = 20, uint8_t b = 30) {
  pcl::PointXYZRGB p(r, g, b);
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

Cloud::Ptr noisyPlane(float z0, int n, float noise, uint64_t seed = 1) {
  cv::RNG rng(seed);
  Cloud::Ptr c(new Cloud);
  for (int i = 0; i < n; ++i)
    c->push_back(pt(rng.uniform(-1.f, 1.f), rng.uniform(-1.f, 1.f), z0 + static_cast<float>(rng.gaussian(noise))));
  return c;
}

// Collects calibration result files from the working directory, in whatever order readdir gives.
// The callers check the number of files, so the tests need a directory without results from
// earlier runs.
std::vector<std::string> resultFiles() {
  std::vector<std::string> out;
  DIR* d = opendir(".");
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    // The length test comes first because compare would throw on a name shorter than the suffix;
    // it also demands at least one character before it.
    if (n.size() > 6 && n.compare(n.size() - 6, 6, "_H.txt") == 0) out.push_back(n);
  }
  closedir(d);
  return out;
}

// The angle stays between 0.3 and 1.2 radians, away from 0, where a rotation axis is undefined,
// and from pi, where its sign is ambiguous. Hand-eye solutions are badly conditioned near both.
Eigen::Affine3f randomPose(cv::RNG& rng, float tScale) {
  Eigen::Vector3f axis(rng.uniform(-1.f, 1.f), rng.uniform(-1.f, 1.f), rng.uniform(-1.f, 1.f));
  Eigen::Affine3f T = Eigen::Affine3f::Identity();
  T.rotate(Eigen::AngleAxisf(rng.uniform(0.3f, 1.2f), axis.normalized()));
  // pretranslate adds the shift on the left, so it is stored as drawn. A plain translate after the
  // rotation would turn the vector first, though its length would stay the same.
  T.pretranslate(
      Eigen::Vector3f(rng.uniform(-tScale, tScale), rng.uniform(-tScale, tScale), rng.uniform(-tScale, tScale)));
  return T;
}

// Appends one pose to OpenCV's separate lists of 3x3 rotations and 3x1 translations, in double
// precision. R and t must grow together, as calibrateHandEye pairs them by position.
void toCv(const Eigen::Affine3f& T, std::vector<cv::Mat>& R, std::vector<cv::Mat>& t) {
  cv::Mat r, tt;
  Eigen::Matrix3d rd = T.linear().cast<double>();
  Eigen::Vector3d td = T.translation().cast<double>();
  cv::eigen2cv(rd, r);
  cv::eigen2cv(td, tt);
  R.push_back(r);
  t.push_back(tt);
}

}  // namespace

// ---------------------------------------------------------- fitting

TEST(SelvaTrixFit, SacModelFitTable) {
  const Cloud::Ptr plane = noisyPlane(5.f, 400, 0.002f);
  // An unknown sampling method, such as 7 or -1, still gives a fit, whereas an unsupported model
  // is refused. Method and model are therefore not validated alike.
  struct Case {
    int model, method;
    bool ok;
  } cases[] = {{0, 0, true}, {0, 1, true}, {0, 2, true}, {0, 7, true}, {0, -1, true}, {7, 0, false}, {-1, 0, false}};
  for (const auto& cs : cases) {
    torVan::FITTING_Param p{0, 0.01f, 200, 0.1f, cs.model, cs.method, 0.f, 0.f};
    pcl::PointIndices in;
    // A recognisable entry, so that the refused models can be shown to leave the caller's indices
    // alone, and successful ones to replace them.
    in.indices = {42};
    pcl::ModelCoefficients co;
    EXPECT_EQ(torVan::sacModelFit(plane, p, in, co), cs.ok);
    if (!cs.ok) {
      EXPECT_EQ(in.indices, std::vector<int>{42});  // outputs untouched
      continue;
    }
    ASSERT_EQ(co.values.size(), 4u);
    const Eigen::Vector4f c(co.values[0], co.values[1], co.values[2], co.values[3]);
    EXPECT_NEAR(std::fabs(c[2]), 1.f, 1e-3f);
    // The fit may return the plane with either sign. The ratio d / c cancels it: the plane z = 5
    // is z - 5 = 0 or -z + 5 = 0, and both give -5.
    EXPECT_NEAR(c[3] / c[2], -5.f, 1e-2f);
    // The threshold 0.01 is five times the noise of 0.002, so nearly all 400 points should fit;
    // 300 leaves room for the random sampling.
    EXPECT_GT(in.indices.size(), 300u);
  }
}

TEST(SelvaTrixFit, CylinderRadiusLimitsApply) {
  Cloud::Ptr cyl(new Cloud);
  // The tube has 60 points round and 20 along, 1200 in all, with radius 0.5 and a height of 0.95.
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 20; ++j) {
      const float a = static_cast<float>(i) / 60.f * 2.f * static_cast<float>(M_PI);
      cyl->push_back(pt(0.5f * std::cos(a), 0.5f * std::sin(a), j * 0.05f));
    }
  torVan::FITTING_Param p{0, 0.01f, 1000, 0.1f, 5, 0, 0.4f, 0.6f};
  pcl::PointIndices in;
  pcl::ModelCoefficients co;
  ASSERT_TRUE(torVan::sacModelFit(cyl, p, in, co));
  // A cylinder has seven coefficients: a point on the axis, the axis direction and, at index 6,
  // the radius.
  ASSERT_EQ(co.values.size(), 7u);
  EXPECT_NEAR(co.values[6], 0.5f, 0.02f);
  p.radiusMin = 1.0f;  // excludes the true radius
  p.radiusMax = 2.0f;
  pcl::PointIndices in2;
  pcl::ModelCoefficients co2;
  // The call still reports success with limits that rule out the true radius, so the return value
  // alone does not prove a good fit. The inlier count does, falling below half of the first run,
  // which is why the second run has its own outputs.
  ASSERT_TRUE(torVan::sacModelFit(cyl, p, in2, co2));
  EXPECT_LT(in2.indices.size(), in.indices.size() / 2);
}

TEST(SelvaTrixFit, FixedLineAndPlaneFits) {
  Cloud::Ptr c = noisyPlane(2.f, 300, 0.001f);
  for (int i = 0; i < 100; ++i) c->push_back(pt(5.f + i * 0.01f, 5.f, 5.f));  // a line off the plane
  // Zero and negative iteration counts must still produce the plane, so extractPlane cannot hand
  // them on as a literal number of tries.
  for (int iters : {0, -3, 100}) {
    pcl::PointIndices in;
    pcl::ModelCoefficients co;
    torVan::extractPlane(c, 0.01f, iters, in, co);
    ASSERT_EQ(co.values.size(), 4u);
    EXPECT_NEAR(std::fabs(co.values[2]), 1.f, 1e-3f);
    EXPECT_GE(in.indices.size(), 290u);
  }
  pcl::PointIndices::Ptr lineOnly(new pcl::PointIndices);
  // Indices 300 to 399 are the line points, appended after the 300 plane points. Without this
  // restriction a line through the plane could win, since the plane contains more points.
  for (int i = 300; i < 400; ++i) lineOnly->indices.push_back(i);
  pcl::PointIndices in;
  pcl::ModelCoefficients co;
  torVan::extractLine(c, 0.01f, 0, in, co, lineOnly);
  // A line has six coefficients, a point and then a direction. Index 3 is the x part of the
  // direction, whose sign is arbitrary.
  ASSERT_EQ(co.values.size(), 6u);
  EXPECT_NEAR(std::fabs(co.values[3]), 1.f, 1e-3f);  // direction along x
  EXPECT_EQ(in.indices.size(), 100u);
}

TEST(SelvaTrixFit, IcpRecoversSmallMotionAndTints) {
  Cloud::Ptr src(new Cloud);
  cv::RNG rng(5);
  for (int i = 0; i < 400; ++i) {
    const float u = rng.uniform(-1.f, 1.f), v = rng.uniform(-1.f, 1.f);
    // The curvature in u gives the matching something to hold on to; a flat patch could slide
    // within its own plane with hardly any change in error.
    src->push_back(pt(u, v, 0.3f * u * u + 0.2f * v, 10, 30, 40));
  }
  Eigen::Affine3f T = Eigen::Affine3f::Identity();
  // The motion is small, 0.05 radians and a shift of about 0.037, because ICP pairs nearest points
  // and needs a close start to settle on the right solution.
  T.rotate(Eigen::AngleAxisf(0.05f, Eigen::Vector3f(0.2f, 0.3f, 1).normalized()));
  T.pretranslate(Eigen::Vector3f(0.03f, -0.02f, 0.01f));
  Cloud::Ptr tgt(new Cloud);
  pcl::transformPointCloud(*src, *tgt, T.matrix());
  torVan::ICP_Param p{0.5f, 1e-10f, 1e-10f, 200};
  // The zero matrix and the negative score are values no successful match can return, so the
  // checks below prove that both outputs were written.
  Eigen::Matrix4f m = Eigen::Matrix4f::Zero();
  float score = -1;
  Cloud::Ptr aligned(new Cloud);
  ASSERT_TRUE(torVan::icpMatch(src, tgt, p, m, score, aligned));
  EXPECT_TRUE(m.isApprox(T.matrix(), 1e-3f)) << m;
  EXPECT_LT(score, 1e-6f);
  ASSERT_EQ(aligned->size(), src->size());
  EXPECT_EQ((*aligned)[0].g, 250);
  EXPECT_EQ((*aligned)[0].r, static_cast<uint8_t>(10 - 20));  // wraps to 246

  // ICP cannot start: matrix untouched, aligned cloud kept but tinted.
  Cloud::Ptr keep(new Cloud);
  keep->push_back(pt(1, 1, 1, 100, 0, 0));
  Eigen::Matrix4f untouched = Eigen::Matrix4f::Constant(7.f);
  // An empty source makes the match fail. The infinite score lets a caller that keeps the lowest
  // score discard the attempt without looking at the return value.
  EXPECT_FALSE(torVan::icpMatch(Cloud::Ptr(new Cloud), tgt, p, untouched, score, keep));
  EXPECT_EQ(untouched, Eigen::Matrix4f::Constant(7.f));
  EXPECT_TRUE(std::isinf(score));
  ASSERT_EQ(keep->size(), 1u);
  EXPECT_EQ((*keep)[0].r, 80);
}

TEST(SelvaTrixFit, RegionGrowingSplitsFacesAndSurvivesNoCluster) {
  Cloud::Ptr c(new Cloud);
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 30; ++j) {
      // Each pass adds one floor point and one wall point, 900 of each. The faces are more than a
      // unit apart with a spacing of 0.02, so growth cannot cross from one to the other.
      c->push_back(pt(i * 0.02f, j * 0.02f, 0.f));
      c->push_back(pt(i * 0.02f + 2.f, 0.f, j * 0.02f + 0.5f));
    }
  std::vector<pcl::PointIndices> cl;
  torVan::CLUSTER_Param p{10, 5.f, 50, 100000, 15, 1};
  EXPECT_EQ(torVan::regionGrowCluster(c, p, cl), 2);
  ASSERT_EQ(cl.size(), 2u);
  EXPECT_NEAR(static_cast<double>(cl[0].indices.size()), 900.0, 60.0);
  // The minimum exceeds the 1800 points in the cloud, so no region can qualify, and the two
  // clusters from the first call must be cleared.
  p.minClusterSize = 5000;
  EXPECT_EQ(torVan::regionGrowCluster(c, p, cl), 0);
  EXPECT_TRUE(cl.empty());
}

// --------------------------------------------------------- hand-eye

TEST(SelvaTrixHandEye, NumericHelpersAgreeWithOpenCv) {
  const Eigen::Vector3f v(1, -2, 3), w(0.5f, 4, -1);
  // Multiplying by the skew matrix of v equals the cross product with v, the identity the hand-eye
  // equations are built on.
  EXPECT_TRUE((torVan::skew(v) * w).isApprox(v.cross(w)));

  // The list covers the special cases of a rotation vector: no rotation, where the axis is
  // undefined, exactly pi, where its sign is free, and 3.1, close to pi but still with one valid
  // sign. The fifth entry is an ordinary rotation and is used again below.
  const Eigen::Matrix3f rotations[] = {
      Eigen::Matrix3f::Identity(),
      Eigen::AngleAxisf(static_cast<float>(M_PI), Eigen::Vector3f::UnitZ()).toRotationMatrix(),
      Eigen::AngleAxisf(static_cast<float>(M_PI / 2), Eigen::Vector3f::UnitX()).toRotationMatrix(),
      Eigen::AngleAxisf(static_cast<float>(M_PI), Eigen::Vector3f(1, 1, 0).normalized()).toRotationMatrix(),
      Eigen::AngleAxisf(1.234f, Eigen::Vector3f(-1, 2, 0.5f).normalized()).toRotationMatrix(),
      Eigen::AngleAxisf(3.1f, Eigen::Vector3f(0.3f, -0.1f, 1).normalized()).toRotationMatrix(),
  };
  for (const auto& R : rotations) {
    cv::Mat rm, rv;
    Eigen::Matrix3d rd = R.cast<double>();
    cv::eigen2cv(rd, rm);
    cv::Rodrigues(rm, rv);
    const Eigen::Vector3f ref(static_cast<float>(rv.at<double>(0)), static_cast<float>(rv.at<double>(1)),
                              static_cast<float>(rv.at<double>(2)));
    const Eigen::Vector3f got = torVan::rodrigues2(R);
    // At pi the vector and its negation describe the same rotation.
    EXPECT_TRUE((got - ref).norm() < 1e-3f ||
                (std::fabs(ref.norm() - static_cast<float>(M_PI)) < 1e-3f && (got + ref).norm() < 1e-3f))
        << got.transpose() << " vs " << ref.transpose();
  }
  EXPECT_TRUE(
      torVan::rodrigues2(Eigen::AngleAxisf(static_cast<float>(M_PI / 2), Eigen::Vector3f::UnitX()).toRotationMatrix())
          .isApprox(Eigen::Vector3f(static_cast<float>(M_PI / 2), 0, 0), 1e-5f));
  // Slightly non-orthogonal input: the nearest rotation's vector.
  Eigen::Matrix3f skewed = rotations[4];
  skewed(0, 1) += 1e-3f;
  EXPECT_TRUE(torVan::rodrigues2(skewed).isApprox(torVan::rodrigues2(rotations[4]), 2e-3f));

  cv::RNG rng(2);
  Eigen::MatrixXf A(3, 2);
  // Fills the matrix row by row: i = 3 goes to row 1, column 1.
  for (int i = 0; i < 6; ++i) A(i / 2, i % 2) = rng.uniform(-1.f, 1.f);
  const Eigen::MatrixXf pinv = torVan::svdInverse(A, 3, 2);
  ASSERT_EQ(pinv.rows(), 2);
  ASSERT_EQ(pinv.cols(), 3);
  cv::Mat a, ai;
  cv::eigen2cv(A, a);
  // For a matrix that is not square, DECOMP_SVD yields the pseudo-inverse, which makes it a
  // reference for svdInverse.
  cv::invert(a, ai, cv::DECOMP_SVD);
  Eigen::MatrixXf ref;
  cv::cv2eigen(ai, ref);
  EXPECT_TRUE(pinv.isApprox(ref, 1e-4f));
  Eigen::MatrixXf d = Eigen::MatrixXf::Zero(2, 2);
  d(0, 0) = 1;
  // A singular value this small is to be treated as zero. Inverting it would put 1e7 in the
  // result, while the expected matrix has 0 there.
  d(1, 1) = 1e-7f;
  Eigen::MatrixXf expect = Eigen::MatrixXf::Zero(2, 2);
  expect(0, 0) = 1;
  EXPECT_TRUE(torVan::svdInverse(d, 2, 2).isApprox(expect));
}

TEST(SelvaTrixHandEye, RecoversKnownTransformLikeOpenCvTsai) {
  for (const auto type : {torVan::EYE_IN_HAND, torVan::EYE_TO_HAND}) {
    cv::RNG rng(type == torVan::EYE_IN_HAND ? 21 : 22);
    const Eigen::Affine3f X = randomPose(rng, 0.2f);
    const Eigen::Affine3f W = randomPose(rng, 1.0f);  // fixed target (eye-in-hand) or target on flange
    std::vector<Eigen::Affine3f> P, Q;
    std::vector<cv::Mat> Rg, tg, Rt, tt;
    for (int i = 0; i < 6; ++i) {
      const Eigen::Affine3f Pi = randomPose(rng, 0.8f);
      Eigen::Affine3f Qi;
      if (type == torVan::EYE_IN_HAND) {
        // The chain hand pose, camera mount, target in camera must equal the fixed target: Pi * X
        // * Qi = W. Solving for Qi gives this product.
        Qi = X.inverse(Eigen::Affine) * Pi.inverse(Eigen::Affine) * W;  // target in camera
        toCv(Pi, Rg, tg);
      } else {
        // Here the camera is fixed and the target rides on the hand, so X * Qi = Pi * W.
        Qi = X.inverse(Eigen::Affine) * Pi * W;  // camera fixed in the base
        // OpenCV solves the eye-in-hand form. Passing the inverted hand poses turns the
        // fixed-camera case into it, and the returned transform is then the camera in the base.
        toCv(Pi.inverse(Eigen::Affine), Rg, tg);
      }
      toCv(Qi, Rt, tt);
      P.push_back(Pi);
      Q.push_back(Qi);
    }
    const Eigen::Affine3f got = torVan::calibrateHandEye(P, Q, type);
    cv::Mat Rx, tx;
    cv::calibrateHandEye(Rg, tg, Rt, tt, Rx, tx, cv::CALIB_HAND_EYE_TSAI);
    Eigen::Matrix3d rref;
    Eigen::Vector3d tref;
    cv::cv2eigen(Rx, rref);
    cv::cv2eigen(tx, tref);
    // The result is held against the transform that generated the data and against OpenCV's
    // answer, so a mistake shared by the test's own geometry and the solver would still show.
    EXPECT_TRUE(got.linear().isApprox(X.linear(), 1e-3f)) << got.matrix();
    EXPECT_LT((got.translation() - X.translation()).norm(), 1e-3f);
    EXPECT_LT((got.linear().cast<double>() - rref).norm(), 1e-3);
    EXPECT_LT((got.translation().cast<double>() - tref).norm(), 1e-3);
  }
  // The result file: name line, then four matrix rows without a final newline.
  // Two calls: one file, or two when a second boundary fell between them.
  const auto files = resultFiles();
  ASSERT_GE(files.size(), 1u);
  ASSERT_LE(files.size(), 2u);
  std::ifstream f(files[0]);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means that
  // the text begins with this line.
  EXPECT_EQ(text.rfind("# Calibrated At " + files[0] + "\n", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d_H\.txt)")));
}

TEST(SelvaTrixHandEye, GuardsGiveIdentityNeverNaN) {
  cv::RNG rng(4);
  std::vector<Eigen::Affine3f> two = {randomPose(rng, 1), randomPose(rng, 1)};
  std::vector<Eigen::Affine3f> three = {randomPose(rng, 1), randomPose(rng, 1), randomPose(rng, 1)};
  // Two stations give a single relative motion, and a unique solution needs at least two with
  // different axes. Every refusal returns the identity, so callers cannot tell it from a real
  // identity result.
  EXPECT_TRUE(torVan::calibrateHandEye(two, two, torVan::EYE_IN_HAND).matrix().isIdentity());
  EXPECT_TRUE(torVan::calibrateHandEye(three, two, torVan::EYE_IN_HAND).matrix().isIdentity());
  EXPECT_TRUE(torVan::sovleAXequalXB(three, two).matrix().isIdentity());
  std::vector<Eigen::Affine3f> none;
  EXPECT_TRUE(torVan::sovleAXequalXB(none, none).matrix().isIdentity());
  // A value outside the enum must reach the same fallback instead of leaving the result unset.
  EXPECT_TRUE(torVan::calibrateHandEye(three, three, static_cast<torVan::HandEyeType>(5)).matrix().isIdentity());

  // Pure translations carry no rotation: skipped, not 0/0.
  Eigen::Affine3f shift = Eigen::Affine3f::Identity();
  shift.translate(Eigen::Vector3f(1, 2, 3));
  std::vector<Eigen::Affine3f> flat = {shift, shift};
  // With no rotation in any pair there is nothing to solve for, so the test asks for finite
  // numbers and not for a particular matrix.
  EXPECT_TRUE(torVan::sovleAXequalXB(flat, flat).matrix().allFinite());

  // Mixed: valid motions still solve with a pure translation among them.
  const Eigen::Affine3f X = randomPose(rng, 0.3f);
  std::vector<Eigen::Affine3f> A, B;
  for (int i = 0; i < 4; ++i) {
    const Eigen::Affine3f Ai = i == 2 ? shift : randomPose(rng, 0.5f);
    A.push_back(Ai);
    // Built so that A * X = X * B holds exactly, which makes X the expected answer. The conjugate
    // of a pure translation has no rotation either, so pair 2 is degenerate on both sides.
    B.push_back(X.inverse(Eigen::Affine) * Ai * X);
  }
  const Eigen::Affine3f got = torVan::sovleAXequalXB(A, B);
  EXPECT_TRUE(got.matrix().isApprox(X.matrix(), 1e-3f)) << got.matrix();
}

// ----------------------------------------------------- registration

TEST(SelvaTrixRegistration, EstimatorsAgreeWithUmeyama) {
  cv::RNG rng(9);
  const Eigen::Affine3f T = randomPose(rng, 100.f);
  CloudXYZ::Ptr src(new CloudXYZ), tgt(new CloudXYZ);
  // The same point pairs are stored as matrix columns for umeyama and as clouds for the library,
  // so both solve one problem.
  Eigen::Matrix3Xf a(3, 30), b(3, 30);
  for (int i = 0; i < 30; ++i) {
    const Eigen::Vector3f p(rng.uniform(-200.f, 200.f), rng.uniform(-200.f, 200.f), rng.uniform(300.f, 600.f));
    const Eigen::Vector3f q =
        T * p + Eigen::Vector3f(static_cast<float>(rng.gaussian(0.5)), static_cast<float>(rng.gaussian(0.5)),
                                static_cast<float>(rng.gaussian(0.5)));
    src->push_back(pcl::PointXYZ(p.x(), p.y(), p.z()));
    tgt->push_back(pcl::PointXYZ(q.x(), q.y(), q.z()));
    a.col(i) = p;
    b.col(i) = q;
  }
  // The false turns scale estimation off and keeps the reference a rigid motion, like the
  // estimators under test.
  const Eigen::Matrix4f ref = Eigen::umeyama(a, b, false);
  for (auto m : {torVan::ESTIMATE_SVD, torVan::ESTIMATE_DUAL_QUATERNION, torVan::ESTIMATE_LM}) {
    const Eigen::Affine3f H = torVan::calibrateByPCL(src, tgt, m);
    EXPECT_TRUE(H.linear().isApprox(ref.block<3, 3>(0, 0), 1e-3f)) << m;
    // The closed-form estimators land close to umeyama on noisy data. The iterative one stops near
    // the minimum, so it is allowed 2 units on points that lie hundreds of units away.
    EXPECT_LT((H.translation() - ref.block<3, 1>(0, 3)).norm(), m == torVan::ESTIMATE_LM ? 2.f : 0.05f) << m;
    EXPECT_TRUE(torVan::calibrateByPCL(src, src, m).matrix().isIdentity(1e-4f)) << m;
  }
}

TEST(SelvaTrixRegistration, EyeInHandRecoversTransformAndSavesMatches) {
  cv::RNG rng(12);
  const Eigen::Affine3f Hc = randomPose(rng, 50.f);
  const Eigen::Vector3f mark(400, -100, 50);
  std::vector<Eigen::Vector3f> markers;
  std::vector<Eigen::Affine3f> poses;
  for (int i = 0; i < 6; ++i) {
    const Eigen::Affine3f T = randomPose(rng, 300.f);
    poses.push_back(T);
    // The mark is fixed in the base, so pose * Hc * marker = mark at each station. Inverting that
    // chain gives what the camera would see.
    markers.push_back(Hc.inverse(Eigen::Affine) * (T.inverse(Eigen::Affine) * mark));
  }
  const Eigen::Affine3f H = torVan::calibrateEyeInHand(markers, poses, mark, torVan::ESTIMATE_SVD);
  EXPECT_TRUE(H.linear().isApprox(Hc.linear(), 1e-3f));
  EXPECT_LT((H.translation() - Hc.translation()).norm(), 0.05f);
  // The defining property, checked directly: through its own pose each observation has to land on
  // the mark.
  for (size_t j = 0; j < poses.size(); ++j) EXPECT_LT((poses[j] * H * markers[j] - mark).norm(), 0.1f);

  Cloud match;
  ASSERT_EQ(pcl::io::loadPCDFile("match_.pcd", match), 0);
  // The saved cloud holds three points per marker, told apart by colour: red at 3i, green at 3i +
  // 1 and blue at 3i + 2. The green and blue ones are the matched pair and should nearly coincide.
  ASSERT_EQ(match.size(), 3 * markers.size());
  for (size_t i = 0; i < markers.size(); ++i) {
    EXPECT_EQ(match[3 * i].r, 222);
    EXPECT_EQ(match[3 * i + 1].g, 222);
    EXPECT_EQ(match[3 * i + 2].b, 222);
    EXPECT_LT((match[3 * i + 1].getVector3fMap() - match[3 * i + 2].getVector3fMap()).norm(), 0.1f);
  }
  EXPECT_EQ(resultFiles().size(), 1u);

  // Three poses against six markers cannot be paired, so the call returns the identity.
  std::vector<Eigen::Affine3f> fewer(poses.begin(), poses.begin() + 3);
  EXPECT_TRUE(torVan::calibrateEyeInHand(markers, fewer, mark, torVan::ESTIMATE_SVD).matrix().isIdentity());
}

TEST(SelvaTrixRegistration, SavePcdResults) {
  Cloud empty;
  EXPECT_EQ(torVan::XSavePCD("e.pcd", empty), -1);
  Cloud one;
  one.push_back(pt(1, 2, 3));
  EXPECT_EQ(torVan::XSavePCD("no/such/dir/x.pcd", one), -1);  // reported, not thrown
  EXPECT_EQ(torVan::XSavePCD("one.pcd", one), 0);
  Cloud back;
  ASSERT_EQ(pcl::io::loadPCDFile("one.pcd", back), 0);
  EXPECT_EQ(back[0].getVector3fMap(), one[0].getVector3fMap());
}

TEST(SelvaTrixRegistration, LargestSegmentAndPlaneFit) {
  CloudXYZ::Ptr c(new CloudXYZ);
  cv::RNG rng(8);
  for (int i = 0; i < 500; ++i) c->push_back(pcl::PointXYZ(rng.uniform(0.f, 1.f), rng.uniform(0.f, 1.f), 0));
  for (int i = 0; i < 300; ++i) c->push_back(pcl::PointXYZ(rng.uniform(5.f, 6.f), rng.uniform(0.f, 1.f), 0));
  const auto big = torVan::getMaxSegment(c, 0.2f, 10);
  ASSERT_EQ(big->size(), 500u);
  for (const auto& p : big->points) EXPECT_LT(p.x, 1.5f);
  // No segment reaches 1000 points. The result is an empty cloud and not a null pointer, so it can
  // be dereferenced without a check.
  EXPECT_TRUE(torVan::getMaxSegment(c, 0.2f, 1000)->empty());

  std::vector<Eigen::Vector3f> flat;
  for (int i = 0; i < 50; ++i) flat.emplace_back(rng.uniform(0.f, 10.f), rng.uniform(0.f, 10.f), 5.f);
  for (bool ransac : {true, false}) {
    const Eigen::VectorXf r = torVan::planeFitting(flat, 0.1f, ransac);
    // The result always has six entries: the four plane coefficients and two more values, which
    // both equal 5 for points at height 5.
    ASSERT_EQ(r.size(), 6);
    EXPECT_NEAR(r[3] / r[2], -5.f, 1e-4f);
    EXPECT_NEAR(std::fabs(r[2]), 1.f, 1e-5f);
    EXPECT_FLOAT_EQ(r[4], 5.f);
    EXPECT_FLOAT_EQ(r[5], 5.f);
  }
  Eigen::VectorXf def(6);
  // The fallback is a plane through the origin facing up. It is returned both for too few points
  // and for points on one line, which do not determine a plane.
  def << 0, 0, 1, 0, 0, 0;
  EXPECT_EQ(torVan::planeFitting(std::vector<Eigen::Vector3f>{{1, 2, 3}, {4, 5, 6}}, 1.f, true), def);
  EXPECT_EQ(torVan::planeFitting(std::vector<Eigen::Vector3f>{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, 0.1f, true), def);
  std::vector<Eigen::Vector3f> tilted;
  for (int i = 0; i < 50; ++i) {
    const float x = rng.uniform(0.f, 10.f), y = rng.uniform(0.f, 10.f);
    tilted.emplace_back(x, y, 0.5f * x + 1.f);
  }
  const Eigen::VectorXf t = torVan::planeFitting(tilted, 0.05f, true);
  // Of the last two values the larger comes first. The heights 0.5 * x + 1 lie between 1 and 6, so
  // on 50 points the two values should be well apart.
  EXPECT_GE(t[4], t[5]);
  EXPECT_GT(t[4] - t[5], 3.f);
}

// ------------------------------------------------------ image cloud

namespace {

// Independent PNG decode: 16-bit samples in file order (R, G, B).
bool decodePng16(const std::string& path, int& w, int& h, std::vector<uint16_t>& rgb) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point with a nonzero result. It has to be set
  // before the first read call, or an error would abort the program.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  w = static_cast<int>(png_get_image_width(png, info));
  h = static_cast<int>(png_get_image_height(png, info));
  // Any other depth or channel layout would make the sample arithmetic below wrong, so the loop is
  // skipped and the function returns false with the size already filled in.
  const bool ok = png_get_bit_depth(png, info) == 16 && png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB;
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  rgb.clear();
  for (int y = 0; ok && y < h; ++y) {
    png_read_row(png, row.data(), nullptr);
    // PNG stores 16-bit samples high byte first. The bytes 48 and 57 become 48 * 256 + 57 = 12345.
    for (int i = 0; i < w * 3; ++i) rgb.push_back(static_cast<uint16_t>(row[2 * i] << 8 | row[2 * i + 1]));
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return ok;
}

cv::Mat xyzImage(int w, int h) {
  cv::Mat m(h, w, CV_32FC3);
  // X is negative in the first two columns and Y below the first row, so the signed encoding is
  // exercised, and Z differs from pixel to pixel, so swapped rows or columns would be noticed.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) m.at<cv::Vec3f>(r, c) = cv::Vec3f(c * 1.5f - 3.f, r * -2.25f, 1000.f + r * 10 + c);
  return m;
}

}  // namespace

TEST(SelvaTrixImageCloud, WrittenFileDecodesIndependently) {
  cv::Mat m = xyzImage(8, 5);
  // The three values test the encoding, tenths truncated toward zero: -1.25 becomes -12, 3276.7
  // becomes 32767, the highest signed value, and 1234.56 becomes 12345.
  m.at<cv::Vec3f>(4, 7) = cv::Vec3f(-1.25f, 3276.7f, 1234.56f);
  m.at<cv::Vec3f>(4, 6) = cv::Vec3f(std::nanf(""), 0.f, 5000.f);
  ASSERT_EQ(torVan::saveImageCloud(m, "scene.png"), 1);
  int w = 0, h = 0;
  std::vector<uint16_t> rgb;
  ASSERT_TRUE(decodePng16("scene.png", w, h, rgb));
  ASSERT_EQ(w, 8);
  ASSERT_EQ(h, 5);
  auto sample = [&](int r, int c, int ch) {
    // OpenCV keeps channels as blue, green, red while PNG stores red first, so the channel is
    // mirrored: channel 2 is found at offset 0.
    return rgb[static_cast<size_t>((r * w + c) * 3 + (2 - ch))];
  };  // PNG red = Z
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      // The stamp takes 23 bytes and a pixel has six, so it reaches into the fourth pixel. The two
      // pixels excluded next have values of their own and are checked after the loop.
      if (r == 0 && c < 4) continue;  // stamp bytes
      if (r == 4 && c >= 6) continue;
      const cv::Vec3f v = m.at<cv::Vec3f>(r, c);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(sample(r, c, ch), static_cast<uint16_t>(static_cast<int32_t>(v[ch] * 10.f))) << r << "," << c;
    }
  EXPECT_EQ(static_cast<int16_t>(sample(4, 7, 0)), -12);
  EXPECT_EQ(sample(4, 7, 1), 32767);
  EXPECT_EQ(sample(4, 7, 2), 12345);
  EXPECT_EQ(sample(4, 6, 0), 0);  // NaN stores 0
  // 5000 * 10 = 50000 exceeds the signed 16-bit range, so depth is read as unsigned, while X above
  // is read as signed.
  EXPECT_EQ(sample(4, 6, 2), 50000);
  // The first 23 bytes in matrix order (samples low byte first) hold the time.
  std::string stamp;
  // Twelve samples make 24 bytes. k / 3 is the pixel and k % 3 the channel, so k = 7 is the second
  // channel of pixel 2. The extra byte is cut off afterwards.
  for (int k = 0; k < 12; ++k) {
    const uint16_t s = sample(0, k / 3, k % 3);
    stamp.push_back(static_cast<char>(s & 0xff));
    stamp.push_back(static_cast<char>(s >> 8));
  }
  stamp.resize(23);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d/\d\d-\d\d-\d\d\.\d{3})"))) << stamp;
  // Byte 23 (high byte of the fourth pixel's second sample) is the saved value's.
  EXPECT_EQ(sample(1, 0, 0), static_cast<uint16_t>(static_cast<int32_t>(m.at<cv::Vec3f>(1, 0)[0] * 10.f)));
  // Z in that pixel is 1003, stored as 10030, whose high byte is 39; just its low byte was given
  // up to the stamp.
  EXPECT_EQ(sample(0, 3, 2) >> 8, static_cast<uint16_t>(static_cast<int32_t>(m.at<cv::Vec3f>(0, 3)[2] * 10.f)) >> 8);

  // Three outcomes are told apart: 1 for a written file, 0 for a failed write and -1 for an image
  // of the wrong type. The loaders use 0 for success instead.
  EXPECT_EQ(torVan::saveImageCloud(cv::Mat(3, 3, CV_8UC3), "bad.png"), -1);
  EXPECT_EQ(torVan::saveImageCloud(m, "no/such/dir/x.png"), 0);
  // Without a local time the call raises instead of reporting a write failure.
  g_no_local_time = true;
  std::string raised;
  try {
    torVan::saveImageCloud(m, "no_time.png");
  } catch (const std::runtime_error& e) {
    raised = e.what();
  }
  // The flag is reset before anything is checked, because every later save in this process needs
  // the clock.
  g_no_local_time = false;
  EXPECT_EQ(raised, "could not convert calendar time to local time");
  EXPECT_EQ(std::fopen("no_time.png", "rb"), nullptr);
}

TEST(SelvaTrixImageCloud, ReadersRoundTrip) {
  cv::Mat m = xyzImage(6, 4);
  m.at<cv::Vec3f>(3, 5) = cv::Vec3f(-1.25f, 3276.7f, 1234.56f);
  m.at<cv::Vec3f>(3, 4) = cv::Vec3f(1.f, 2.f, 5000.f);
  ASSERT_EQ(torVan::saveImageCloud(m, "rt.png"), 1);

  cv::Mat img;
  ASSERT_EQ(torVan::loadImageCloud("rt.png", img), 0);
  ASSERT_EQ(img.type(), CV_32FC3);
  // The second decimal is lost in the file, so -1.25 comes back as -1.2. The tolerance covers
  // float rounding and not the truncation.
  EXPECT_NEAR(img.at<cv::Vec3f>(3, 5)[0], -1.2f, 1e-5f);
  EXPECT_NEAR(img.at<cv::Vec3f>(3, 5)[1], 3276.7f, 1e-3f);
  EXPECT_NEAR(img.at<cv::Vec3f>(3, 5)[2], 1234.5f, 1e-3f);
  EXPECT_NEAR(img.at<cv::Vec3f>(3, 4)[2], 5000.f, 1e-3f);

  pcl::PointCloud<pcl::PointXYZ> xyz;
  ASSERT_EQ(torVan::loadImageCloud("rt.png", xyz), 0);
  EXPECT_EQ(xyz.width, 6u);
  EXPECT_EQ(xyz.height, 4u);
  // The stored 50000 is taken as signed: 50000 - 65536 = -15536, or -1553.6. The matrix and colour
  // readers return 5000 for the same pixel.
  EXPECT_NEAR(xyz.at(4, 3).z, -1553.6f, 1e-3f);  // signed Z in this reader
  EXPECT_EQ(xyz.at(4, 3).data[3], 1.f);

  Cloud col;
  // A stale value, so the check shows that the loader overwrites the frame id with the stamp from
  // the file.
  col.header.frame_id = "old";
  ASSERT_EQ(torVan::loadImageCloud("rt.png", col), 0);
  EXPECT_TRUE(std::regex_match(col.header.frame_id, std::regex(R"(\d{4}-\d\d-\d\d/\d\d-\d\d-\d\d\.\d{3})")));
  EXPECT_NEAR(col.at(4, 3).z, 5000.f, 1e-3f);
  // The farthest point sits at the top of the range: blue end of the ramp.
  EXPECT_EQ(col.at(4, 3).b, 255);
  EXPECT_EQ(col.at(4, 3).g, 0);
  EXPECT_EQ(col.at(4, 3).r, 10);
  EXPECT_TRUE(col.is_dense);

  // Grey companion image of the same size.
  cv::imwrite("rt.jpg", cv::Mat(4, 6, CV_8UC1, cv::Scalar(90)));
  ASSERT_EQ(torVan::loadImageCloud("rt.png", col), 0);
  EXPECT_NEAR(col[10].r, 90, 2);
  EXPECT_EQ(col[10].r, col[10].b);
  // Colour companion of another size: depth colouring again.
  cv::imwrite("rt.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30)));
  ASSERT_EQ(torVan::loadImageCloud("rt.png", col), 0);
  EXPECT_EQ(col.at(4, 3).b, 255);
}

TEST(SelvaTrixImageCloud, ReadersRejectBadFilesAndTinyImages) {
  Cloud col;
  pcl::PointCloud<pcl::PointXYZ> xyz;
  cv::Mat img;
  EXPECT_EQ(torVan::loadImageCloud("missing.png", img), -1);
  EXPECT_EQ(torVan::loadImageCloud("missing.png", col), -1);
  EXPECT_EQ(torVan::loadImageCloud("missing.png", xyz), -1);
  cv::imwrite("eight.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
  EXPECT_EQ(torVan::loadImageCloud("eight.png", col), -1);  // not three 16-bit channels
  EXPECT_EQ(torVan::loadImageCloud("eight.png", xyz), -1);
  // The matrix reader reports success for this readable 8-bit file but returns an empty image, so
  // its callers have to check the image as well as the code.
  EXPECT_EQ(torVan::loadImageCloud("eight.png", img), 0);
  EXPECT_TRUE(img.empty());
  EXPECT_EQ(torVan::loadImageCloud("a.png", col), -1);  // ".png" at position 1

  // 3 x 1 pixels hold 18 bytes: no stamp is written or read.
  cv::Mat tiny(1, 3, CV_32FC3, cv::Scalar(1.f, 2.f, 2000.f));
  ASSERT_EQ(torVan::saveImageCloud(tiny, "tiny.png"), 1);
  ASSERT_EQ(torVan::loadImageCloud("tiny.png", col), 0);
  EXPECT_EQ(col.header.frame_id, "");
  EXPECT_EQ(col[0].z, 2000.f);
  ASSERT_EQ(torVan::loadImageCloud("tiny.png", img), 0);
  EXPECT_EQ(img.at<cv::Vec3f>(0, 0)[0], 1.f);
}

TEST(SelvaTrixImageCloud, ConversionsAndRanges) {
  // The expected bounds fit a minimum that starts at 1300 and a maximum that starts at 1200,
  // widened by nonzero depths. For 500 and 600 that gives 500 and 1200; with zeros alone the start
  // values remain and lo exceeds hi.
  struct Case {
    float z0, z1, lo, hi;
  } cases[] = {{500, 600, 500, 1200}, {1400, 1500, 1300, 1500}, {0, 0, 1300, 1200}};
  for (const auto& cs : cases) {
    cv::Mat u(2, 2, CV_16UC3, cv::Scalar(0, 0, cs.z0 * 10));
    u.at<cv::Vec3w>(1, 1)[2] = static_cast<uint16_t>(cs.z1 * 10);
    float lo = -1, hi = -1;
    const cv::Mat f = torVan::png16Sto32F(u, lo, hi);
    EXPECT_EQ(f.type(), CV_32FC3);
    EXPECT_FLOAT_EQ(lo, cs.lo);
    EXPECT_FLOAT_EQ(hi, cs.hi);
  }
  float lo = -1, hi = -1;
  // A signed 16-bit image is refused: the result is empty and the bounds keep the values they had.
  EXPECT_TRUE(torVan::png16Sto32F(cv::Mat(2, 2, CV_16SC3), lo, hi).empty());
  EXPECT_EQ(lo, -1.f);

  const float b[6] = {-100, 100, -100, 100, 0, 3000};
  Cloud out;
  // The counts fit a margin of one step on each side: size 5 with step 1 leaves 3 * 3 = 9 pixels,
  // size 3 leaves one, and size 4 with step 2 leaves none. A step of 0 or less is an error and not
  // an empty result.
  struct Conv {
    int size, step, expect;
  } conv[] = {{3, 1, 1}, {4, 2, 0}, {5, 1, 9}, {5, 0, -1}, {5, -2, -1}};
  for (const auto& cs : conv) {
    cv::Mat m(cs.size, cs.size, CV_32FC3, cv::Scalar(1.f, 2.f, 2000.f));
    EXPECT_EQ(torVan::convertXyzToCloud(m, b, out, cs.step), cs.expect);
  }
  cv::Mat m(3, 3, CV_32FC3, cv::Scalar(1.f, 2.f, 1000.f));
  ASSERT_EQ(torVan::convertXyzToCloud(m, b, out, 1), 1);
  EXPECT_EQ(out[0].g, 100);
  EXPECT_EQ(out[0].r, 200);
  // Green: the low byte of min(255, Z / 10 truncated toward zero), signed.
  const float nb[6] = {-100, 100, -100, 100, -10000, 10000};
  const struct {
    float z;
    int green;
  } greens[] = {{1000.f, 100}, {2999.f, 255}, {2549.f, 254}, {9.9f, 0},     {-5.f, 0},
                {-50.f, 251},  {-10.f, 255},  {-2560.f, 0},  {-2570.f, 255}};
  // For example, 2999 gives 299 and is capped at 255, while -50 gives -5, whose low byte is 251.
  // The cap acts at the upper end alone, so -2570 gives -257 and wraps to 255.
  for (const auto& g : greens) {
    m.setTo(cv::Scalar(1.f, 2.f, g.z));
    ASSERT_EQ(torVan::convertXyzToCloud(m, nb, out, 1), 1);
    EXPECT_EQ(out[0].g, g.green) << g.z;
  }
  EXPECT_EQ(torVan::convertXyzToCloud(cv::Mat(3, 3, CV_16UC3), b, out, 1), -1);

  CloudXYZ::Ptr org(new CloudXYZ(4, 2));
  for (size_t i = 0; i < org->size(); ++i) (*org)[i].z = 0.01f * static_cast<float>(i) + 0.5f;
  const cv::Mat vis = torVan::cloud2depthVis(org, 2);
  ASSERT_EQ(vis.type(), CV_8UC3);
  EXPECT_EQ(vis.rows, 1);
  EXPECT_EQ(vis.cols, 2);
  // With step 2 the 4 x 2 cloud shrinks to 2 x 1, and output column 1 comes from point 2. The
  // expected value repeats the same float product and cast, because 0.52 * 100 may round to either
  // side of 52.
  EXPECT_EQ(vis.at<cv::Vec3b>(0, 1)[0], static_cast<uint8_t>(static_cast<uint32_t>((*org)[2].z * 100.f)));
  EXPECT_TRUE(torVan::cloud2depthVis(org, 0).empty());
  EXPECT_TRUE(torVan::cloud2depthVis(org, 5).empty());
}

// ------------------------------------------------------------ messages

TEST(SelvaTrixMessages, ConsoleLinesCallersRelyOn) {
  cv::RNG rng(31);
  std::vector<Eigen::Affine3f> four, two = {randomPose(rng, 1), randomPose(rng, 1)};
  for (int i = 0; i < 4; ++i) four.push_back(randomPose(rng, 1));
  // Each call is wrapped in a function so that it runs after capturing has started. The expected
  // texts must match character for character, unusual spelling and spaces included.
  struct Case {
    std::function<void()> call;
    std::string expect;
  } cases[] = {
      {[&] { torVan::calibrateHandEye(two, two, torVan::EYE_TO_HAND); }, "At lease 3 point-pairs.\n"},
      {[&] { torVan::calibrateHandEye(four, four, torVan::EYE_TO_HAND); }, "Size of A & B Matrix: 6\n"},
      {[&] { torVan::calibrateHandEye(four, four, torVan::EYE_TO_HAND); }, "Start to calibrate with 4 point-pairs.\n"},
      {[&] { torVan::sovleAXequalXB(four, two); }, "A and B must be same size. \n"},
      {[&] {
         torVan::planeFitting(std::vector<Eigen::Vector3f>{{1, 2, 3}, {4, 5, 6}}, 1.f, true);
       },
       "Warning: Not Enough Points: 2.\n"},
      {[&] {
         torVan::Plane p(std::vector<Eigen::Vector3f>{{1, 2, 3}}, 0);
       },
       "At least 3 point need to plane fitting.\n"},
      {[&] {
         torVan::Plane p(std::vector<Eigen::Vector3f>{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, 0);
       },
       "[Warning] Input Cloud has singularities. Det: 0.000000.\n"},
      {[&] {
         CloudXYZ::Ptr c(new CloudXYZ);
         for (int i = 0; i < 30; ++i) c->push_back(pcl::PointXYZ(i * 0.01f, 0, 0));
         for (int i = 0; i < 20; ++i) c->push_back(pcl::PointXYZ(5 + i * 0.01f, 0, 0));
         torVan::getMaxSegment(c, 0.05f, 5);
       },
       "total cluster size: 2.\n"},
      {[&] { torVan::saveImageCloud(cv::Mat(2, 2, CV_8UC1), "x.png"); }, "Invalid xyz image type!\n"},
      {[&] {
         cv::Mat m;
         torVan::loadImageCloud("none.png", m);
       },
       "Not a valid png file: none.png\n"},
      {[&] {
         CloudXYZ c;
         torVan::loadImageCloud("none.png", c);
       },
       "Un-supported image cloud file: none.png\n"},
      {[&] { torVan::XSavePCD("e.pcd", Cloud()); }, "::[Save] Empty Cloud for e.pcd.\n"},
  };
  for (const auto& c : cases) {
    // Capturing covers one call at a time, so a message from an earlier case cannot satisfy a
    // later one. A substring is searched, since a call may print other lines as well.
    testing::internal::CaptureStdout();
    c.call();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.expect), std::string::npos) << "expected: " << c.expect << "got: " << out;
  }
  // Eye-in-hand motions are listed pair by pair, 1-based station first.
  testing::internal::CaptureStdout();
  torVan::calibrateHandEye(four, four, torVan::EYE_IN_HAND);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n1 - \nA: "), std::string::npos);
  // With four stations the first member of a pair runs from 1 to 3, so a line for station 3 shows
  // that the last pair was reached.
  EXPECT_NE(out.find("\n3 - \nA: "), std::string::npos);
  EXPECT_NE(out.find("Calibration Finished. Saved at "), std::string::npos);
}
