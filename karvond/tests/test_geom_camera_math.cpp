// Camera math without images: polynomial solvers, the omnidirectional model,
// model detection and point undistortion against OpenCV's own inverses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

#include "ov_image_process_impl.h"
#include "scaramuzza_model.h"

namespace {

std::vector<double> Sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GeomSolvers, CubicCases) {
  struct Case {
    double a, b, c;
    int n;
    double x[3];
  } cases[] = {
      {-6, 11, -6, 3, {1, 3, 2}},
      {0, 0, -1, 1, {1, -0.5, 0.8660254037844386}},
      {-3, 3, -1, 2, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    double x[3] = {0, 0, 0};
    EXPECT_EQ(solveP3(x, c.a, c.b, c.c), c.n) << c.a << " " << c.b << " " << c.c;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], c.x[i], 1e-9) << i;
  }
}

TEST(GeomSolvers, QuarticKnownRoots) {
  // (x-1)(x-2)(x-3)(x-4)
  auto r = Sorted(solve_quartic(-10, 35, -50, 24));
  ASSERT_EQ(r.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[i], i + 1, 1e-9);
  // (x^2+1)(x-2)(x+5): two real roots
  // = (x^2+1)(x^2+3x-10) = x^4 + 3x^3 - 9x^2 + 3x - 10
  r = Sorted(solve_quartic(3, -9, 3, -10));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NEAR(r[0], -5, 1e-9);
  EXPECT_NEAR(r[1], 2, 1e-9);
  // No real root: (x^2+1)(x^2+4)
  EXPECT_TRUE(solve_quartic(0, 5, 0, 4).empty());
  // Double root listed twice: (x-1)^2 (x-2)(x-3) = x^4 -7x^3 +17x^2 -17x + 6
  r = Sorted(solve_quartic(-7, 17, -17, 6));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_NEAR(r[0], 1, 1e-6);
  EXPECT_NEAR(r[1], 1, 1e-6);
  // The general form divides by the leading coefficient.
  auto g = Sorted(solveQuartic(2, -20, 70, -100, 48));
  ASSERT_EQ(g.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(g[i], i + 1, 1e-9);
  EXPECT_NEAR(Mycbrt(27.0), 3.0, 1e-12);
}

// A wide-angle omnidirectional calibration (Scaramuzza form).
struct Omni {
  cv::Mat K = (cv::Mat_<double>(3, 3) << 1.002, 0.001, 322.5, -0.002, 1, 241.25, 0, 0, 1);
  cv::Mat D = (cv::Mat_<double>(6, 1) << -300.0, 0.0, 1.2e-3, -1.5e-6, 2.0e-9, 0.0);
};

TEST(GeomOmni, CentreAndRoundTrip) {
  Omni m;
  std::vector<cv::Point2f> px = {{322.5f, 241.25f}, {100.f, 50.f}, {600.f, 400.f}, {320.f, 10.f}};
  std::vector<cv::Point2f> p2;
  std::vector<cv::Point3f> p3;
  undistort_points_scaramuzza(px, p2, m.K, m.D);
  undistort_points_scaramuzza(px, p3, m.K, m.D);
  ASSERT_EQ(p2.size(), px.size());
  ASSERT_EQ(p3.size(), px.size());
  EXPECT_FLOAT_EQ(p2[0].x, 0.f);
  EXPECT_FLOAT_EQ(p2[0].y, 0.f);
  EXPECT_FLOAT_EQ(p3[0].z, -1.f);  // a0 / |a0|
  for (size_t i = 1; i < px.size(); ++i) {
    // 2-D form is x/z, 3-D form x/|z| with z < 0 here.
    EXPECT_NEAR(p2[i].x, -p3[i].x, 1e-5);
    EXPECT_NEAR(p2[i].y, -p3[i].y, 1e-5);
  }
  // Projection inverts back-projection.
  std::vector<cv::Point2f> back;
  projectPoints_scaramuzza(p3, cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), m.K, m.D, back);
  for (size_t i = 0; i < px.size(); ++i) {
    EXPECT_NEAR(back[i].x, px[i].x, 2e-3) << i;
    EXPECT_NEAR(back[i].y, px[i].y, 2e-3) << i;
  }
  // A rotation given as a 3x3 matrix and as a vector gives the same result.
  cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.05, -0.02, 0.1), R;
  cv::Rodrigues(rvec, R);
  std::vector<cv::Point2f> a, b;
  cv::Mat t = (cv::Mat_<float>(3, 1) << 0.1f, 0.f, 0.f);
  projectPoints_scaramuzza(p3, rvec, t, m.K, m.D, a);
  projectPoints_scaramuzza(p3, R, t, m.K, m.D, b);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].x, b[i].x, 1e-4);
    EXPECT_NEAR(a[i].y, b[i].y, 1e-4);
  }
}

TEST(GeomOmni, OnAxisAndSmallPolynomial) {
  Omni m;
  std::vector<cv::Point3f> axis = {{0.f, 0.f, -5.f}};
  std::vector<cv::Point2f> out = {{1.f, 1.f}, {2.f, 2.f}};
  projectPoints_scaramuzza(axis, cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), m.K, m.D, out);
  ASSERT_EQ(out.size(), 1u);  // surplus entries dropped
  EXPECT_NEAR(out[0].x, 322.5f, 1e-3);
  EXPECT_NEAR(out[0].y, 241.25f, 1e-3);
  // A polynomial value that vanishes gives the zero point in both forms.
  cv::Mat Dz = (cv::Mat_<double>(5, 1) << 0.0, 0.0, 0.0, 0.0, 1e-9);
  std::vector<cv::Point2f> c = {{322.5f, 241.25f}};
  std::vector<cv::Point2f> o2;
  std::vector<cv::Point3f> o3;
  undistort_points_scaramuzza(c, o2, m.K, Dz);
  undistort_points_scaramuzza(c, o3, m.K, Dz);
  EXPECT_EQ(o2[0], cv::Point2f(0.f, 0.f));
  EXPECT_EQ(o3[0], cv::Point3f(0.f, 0.f, 0.f));
}

// A caller that reuses a longer output vector: it shrinks in place and the
// slot after the last projected point keeps what it held.
TEST(GeomOmni, ProjectionWritesOnlyItsOwnPoints) {
  Omni m;
  const std::vector<cv::Point2f> px = {{100.f, 50.f}, {600.f, 400.f}};
  std::vector<cv::Point3f> rays;
  undistort_points_scaramuzza(px, rays, m.K, m.D);
  const cv::Point2f guard(-7.f, -9.f);
  std::vector<cv::Point2f> out(px.size() + 1, guard);
  const cv::Point2f* slots = out.data();
  projectPoints_scaramuzza(rays, cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), m.K, m.D, out);
  ASSERT_EQ(out.size(), px.size());
  ASSERT_EQ(out.data(), slots);  // no reallocation on shrinking
  for (size_t i = 0; i < px.size(); ++i) {
    EXPECT_NEAR(out[i].x, px[i].x, 2e-3) << i;
    EXPECT_NEAR(out[i].y, px[i].y, 2e-3) << i;
  }
  // The released slot still holds the guard (a trivially destructible
  // point: shrinking leaves its bytes alone).
  EXPECT_EQ(slots[px.size()], guard);
}

TEST(GeomOmni, NewMatrixAndMaps) {
  Omni m;
  cv::Mat nk = getOptimalNewCameraMatrix_scaramuzza(m.K, m.D, cv::Size(640, 480), 3.0);
  cv::Mat expect = (cv::Mat_<double>(3, 3) << -100, 0, 320, 0, -100, 240, 0, 0, 1);
  EXPECT_EQ(cv::norm(nk, expect, cv::NORM_INF), 0.0);

  cv::Mat mx, my, newK;
  ASSERT_EQ(initundistortMap_scaramuzza(m.K, m.D, cv::Size(64, 48), mx, my, newK), 0);
  ASSERT_FALSE(newK.empty());  // filled and handed back
  EXPECT_DOUBLE_EQ(newK.at<double>(0, 0), -100.0);
  ASSERT_EQ(mx.size(), cv::Size(64, 48));
  ASSERT_EQ(mx.type(), CV_32FC1);
  // Each map entry is the projection of the pinhole pixel's direction.
  for (int r : {0, 13, 47})
    for (int c : {0, 31, 63}) {
      std::vector<cv::Point3f> dir = {{float(c - 32.0), float(r - 24.0), -100.f}};
      std::vector<cv::Point2f> p;
      projectPoints_scaramuzza(dir, cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), m.K, m.D, p);
      EXPECT_NEAR(mx.at<float>(r, c), p[0].x, 1e-3);
      EXPECT_NEAR(my.at<float>(r, c), p[0].y, 1e-3);
    }
  // A given new matrix is used unchanged.
  cv::Mat given = (cv::Mat_<double>(3, 3) << -150, 0, 32, 0, -150, 24, 0, 0, 1);
  cv::Mat keep = given.clone();
  ASSERT_EQ(initundistortMap_scaramuzza(m.K, m.D, cv::Size(64, 48), mx, my, given), 0);
  EXPECT_EQ(cv::norm(given, keep, cv::NORM_INF), 0.0);
  // a4 = 0 has no quartic: refused, nothing built.
  cv::Mat bad = m.D.clone();
  bad.at<double>(4) = 0.0;
  cv::Mat bx, by, bk;
  EXPECT_EQ(initundistortMap_scaramuzza(m.K, bad, cv::Size(8, 8), bx, by, bk), -4);
  EXPECT_TRUE(bx.empty());
}

TEST(GeomModel, Detection) {
  cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 505, 240, 0, 0, 1);
  cv::Mat Komni = K.clone();
  Komni.at<double>(1, 1) = 1.000005;
  struct Case {
    cv::Mat K;
    cv::Mat D;
    int code;
  } cases[] = {
      {Komni, cv::Mat::zeros(5, 1, CV_64F), 16},
      {K, (cv::Mat_<double>(5, 1) << 0.1, 2e10, 0, 0, 0), 15},
      {K, (cv::Mat_<float>(1, 5) << 0.1f, 0.01f, 0, 0, 0), 5},
      {K, cv::Mat::zeros(4, 1, CV_64F), 14},
      {K, cv::Mat::zeros(8, 1, CV_64F), 14},
      {K, cv::Mat::zeros(14, 1, CV_64F), 14},
  };
  for (const auto& c : cases) EXPECT_EQ(TestDistortModel(c.K, c.D), c.code);
}

// Pinhole inverse agrees with cv::undistortPoints run with the same stop rule.
TEST(GeomUndistort, PinholeMatchesOpenCV) {
  cv::Mat K = (cv::Mat_<double>(3, 3) << 520.5, 0, 318.2, 0, 522.1, 243.7, 0, 0, 1);
  const std::vector<cv::Mat> dists = {
      (cv::Mat_<double>(5, 1) << -0.12, 0.05, 0.001, -0.0008, -0.01),
      (cv::Mat_<double>(8, 1) << 0.3, -0.1, 0.0005, 0.0002, 0.01, 0.35, -0.08, 0.02),
      (cv::Mat_<double>(12, 1) << -0.2, 0.08, 0.001, 0.0005, -0.02, 0.01, 0.0, 0.0, 0.001, -0.0005, 0.0008, 0.0002),
  };
  std::vector<cv::Point2f> px;
  for (int y = 0; y < 480; y += 37)
    for (int x = 0; x < 640; x += 41) px.emplace_back(float(x), float(y));
  px.emplace_back(639.f, 479.f);
  for (auto D : dists) {
    std::vector<cv::Point2f> ours, ref;
    Undistort(px, ours, K, D);
    cv::undistortPoints(px, ref, K, D, cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.01));
    ASSERT_EQ(ours.size(), px.size());
    for (size_t i = 0; i < px.size(); ++i) {
      // Both stop once the reprojection error is below 0.01 px.
      EXPECT_NEAR(ours[i].x, ref[i].x, 0.02 / 520) << D.rows << " " << px[i];
      EXPECT_NEAR(ours[i].y, ref[i].y, 0.02 / 520) << D.rows << " " << px[i];
    }
  }
}

TEST(GeomUndistort, FisheyeMatchesOpenCV) {
  cv::Mat K = (cv::Mat_<double>(3, 3) << 300, 0, 320, 0, 301, 240, 0, 0, 1);
  // The marker beyond k4 tells the calibration is fisheye.
  cv::Mat D = (cv::Mat_<double>(5, 1) << 0.05, -0.01, 0.002, -0.0005, 3e10);
  std::vector<cv::Point2f> px;
  for (int y = 0; y < 480; y += 29)
    for (int x = 0; x < 640; x += 31) px.emplace_back(float(x), float(y));
  std::vector<cv::Point2f> ours, ref;
  Undistort(px, ours, K, D);
  cv::fisheye::undistortPoints(px, ref, K, D.rowRange(0, 4));
  for (size_t i = 0; i < px.size(); ++i) {
    EXPECT_NEAR(ours[i].x, ref[i].x, 1e-5) << px[i];
    EXPECT_NEAR(ours[i].y, ref[i].y, 1e-5) << px[i];
  }
  // Principal point: theta_d = 0, scale 1.
  std::vector<cv::Point2f> c = {{320.f, 240.f}}, oc;
  Undistort(c, oc, K, D);
  EXPECT_EQ(oc[0], cv::Point2f(0.f, 0.f));
}

TEST(GeomUndistort, EdgeCases) {
  cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
  cv::Mat D0 = cv::Mat::zeros(5, 1, CV_64F);
  std::vector<cv::Point2f> src, dst = {{7.f, 7.f}};
  Undistort(src, dst, K, D0);
  EXPECT_TRUE(dst.empty());
  src = {{420.f, 140.f}};
  Undistort(src, dst, K, D0);
  EXPECT_FLOAT_EQ(dst[0].x, 0.2f);
  EXPECT_FLOAT_EQ(dst[0].y, -0.2f);
  // A divergent iteration falls back to the distorted normalised position.
  // 1 + k1 r^2 vanishes at the start: the first estimate explodes.
  cv::Mat Dbad = (cv::Mat_<double>(5, 1) << -1.5625, 0, 0, 0, 0);
  src = {{0.f, 0.f}};
  Undistort(src, dst, K, Dbad);
  EXPECT_FLOAT_EQ(dst[0].x, -0.64f);
  EXPECT_FLOAT_EQ(dst[0].y, -0.48f);
}

TEST(GeomUndistort, ArrayFormMatchesPointForm) {
  const int W = 33, H = 21;
  float params[16] = {40.f,   41.f, 16.f, 10.f, -0.12f, 0.05f, 0.001f, -0.0008f,
                      -0.01f, 0.f,  0.f,  0.f,  0.001f, 0.f,   0.f,    0.f};
  std::vector<float> rays(3 * W * H);
  Undistort(rays.data(), W, H, params);
  cv::Mat K = (cv::Mat_<double>(3, 3) << params[0], 0, params[2], 0, params[1], params[3], 0, 0, 1);
  cv::Mat D(12, 1, CV_64F);
  for (int i = 0; i < 12; ++i) D.at<double>(i) = params[4 + i];
  std::vector<cv::Point2f> px, ref;
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) px.emplace_back(float(j), float(i));
  Undistort(px, ref, K, D);
  for (size_t n = 0; n < px.size(); ++n) {
    EXPECT_NEAR(rays[3 * n], ref[n].x, 1e-6);
    EXPECT_NEAR(rays[3 * n + 1], ref[n].y, 1e-6);
    const double w = 1.0 / std::sqrt(double(ref[n].x) * ref[n].x + double(ref[n].y) * ref[n].y + 1);
    EXPECT_NEAR(rays[3 * n + 2], w, 1e-6);
  }
  // Principal-point pixel (16, 10) has w exactly 1.
  EXPECT_EQ(rays[3 * (10 * W + 16) + 2], 1.0f);
}

}  // namespace
