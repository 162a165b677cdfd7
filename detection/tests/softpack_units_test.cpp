// Soft-pack helpers: rotated-rectangle overlap and the windowed 3-D point.
#include <gtest/gtest.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "detect_helper.h"

using sorbanet::calcRotatedRectIOU;
using sorbanet::windowMean3D;

namespace {
double referenceIou(const cv::RotatedRect& a, const cv::RotatedRect& b) {
  std::vector<cv::Point2f> region;
  if (cv::rotatedRectangleIntersection(a, b, region) == cv::INTERSECT_NONE || region.size() < 3) return 0.0;
  std::vector<cv::Point2f> hull;
  cv::convexHull(region, hull);
  const double i = cv::contourArea(hull);
  return i / (a.size.area() + b.size.area() - i);
}
}  // namespace

TEST(SoftpackUnits, RotatedRectIouMatchesOpenCv) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(0.f, 100.f), side(1.f, 60.f), ang(-90.f, 90.f);
  int overlapping = 0;
  for (int i = 0; i < 300; ++i) {
    const cv::RotatedRect a({pos(rng), pos(rng)}, {side(rng), side(rng)}, ang(rng));
    const cv::RotatedRect b({pos(rng), pos(rng)}, {side(rng), side(rng)}, ang(rng));
    const double got = calcRotatedRectIOU(a, b), want = referenceIou(a, b);
    EXPECT_NEAR(want, got, 1e-3) << i;
    EXPECT_GE(got, 0.0);
    EXPECT_LE(got, 1.0);
    overlapping += got > 0.0;
  }
  EXPECT_GT(overlapping, 50);  // the sample exercises real intersections
  const cv::RotatedRect r({50, 50}, {40, 20}, 30);
  struct Case {
    const char* what;
    cv::RotatedRect a, b;
    double iou;
  } cases[] = {
      {"self", r, r, 1.0},
      {"nested", r, cv::RotatedRect({50, 50}, {20, 10}, 30), 0.25},
      {"nested other way", cv::RotatedRect({50, 50}, {20, 10}, 30), r, 0.25},
      {"disjoint", r, cv::RotatedRect({200, 200}, {40, 20}, 30), 0.0},
      {"half", cv::RotatedRect({0, 0}, {10, 10}, 0), cv::RotatedRect({5, 0}, {10, 10}, 0), 50.0 / 150.0},
      {"zero size", cv::RotatedRect({5, 5}, {0, 0}, 0), cv::RotatedRect({5, 5}, {0, 0}, 0), 0.0},
      {"zero inside", cv::RotatedRect({5, 5}, {0, 0}, 0), cv::RotatedRect({5, 5}, {10, 10}, 0), 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.iou, calcRotatedRectIOU(c.a, c.b), 1e-5) << c.what;
}

// Independent form of the window mean: each offset (dy, dx) of the
// (2r-1)^2 window counts when it and its mirror both hold |z| > 1, with
// weight 2 on the centre row and 2 on the centre column (4 at the centre).
TEST(SoftpackUnits, WindowMeanMatchesWeightedBruteForce) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> v(-500.f, 500.f), z(0.f, 1500.f);
  cv::Mat xyz(30, 40, CV_32FC3);
  for (int y = 0; y < xyz.rows; ++y)
    for (int x = 0; x < xyz.cols; ++x) {
      const float zz = z(rng);
      xyz.at<cv::Vec3f>(y, x) = cv::Vec3f(v(rng), v(rng), zz < 300.f ? 0.5f : zz);  // some without depth
    }
  auto brute = [&](int c, int d, int r) {
    cv::Vec3d sum(0, 0, 0);
    int n = 0;
    for (int dy = -(r - 1); dy <= r - 1; ++dy)
      for (int dx = -(r - 1); dx <= r - 1; ++dx) {
        const int y = d + dy, x = c + dx, my = d - dy, mx = c - dx;
        if (std::min({y, my}) < 0 || std::max({y, my}) >= xyz.rows || std::min({x, mx}) < 0 ||
            std::max({x, mx}) >= xyz.cols)
          continue;
        const cv::Vec3f p = xyz.at<cv::Vec3f>(y, x), q = xyz.at<cv::Vec3f>(my, mx);
        if (!(std::abs(p[2]) > 1.f && std::abs(q[2]) > 1.f)) continue;
        const int w = (dy == 0 ? 2 : 1) * (dx == 0 ? 2 : 1);
        sum += cv::Vec3d(p) * w;
        n += w;
      }
    return n ? cv::Point3f(sum[0] / n, sum[1] / n, sum[2] / n) : cv::Point3f(0, 0, 0);
  };
  // Radius 3 never reaches the sample cap; interior points only.
  for (int d = 2; d < xyz.rows - 2; d += 3)
    for (int c = 2; c < xyz.cols - 2; c += 3) {
      const cv::Point3f got = windowMean3D(xyz, cv::Point2f(c, d), 3, true), want = brute(c, d, 3);
      EXPECT_NEAR(want.x, got.x, 1e-2);
      EXPECT_NEAR(want.y, got.y, 1e-2);
      EXPECT_NEAR(want.z, got.z, 1e-2);
    }
  // Half-way positions round to even (soft packs) or away from zero (boxes).
  const cv::Point2f half(10.5f, 7.5f);
  const cv::Point3f even = windowMean3D(xyz, half, 3, true), away = windowMean3D(xyz, half, 3, false);
  const cv::Point3f wantEven = brute(10, 8, 3), wantAway = brute(11, 8, 3);
  EXPECT_NEAR(wantEven.z, even.z, 1e-2);
  EXPECT_NEAR(wantAway.z, away.z, 1e-2);
  // First and last column: only the own column; no depth within reach: zero.
  cv::Mat flat(9, 9, CV_32FC3, cv::Scalar(1, 2, 0.5));
  flat.col(0).setTo(cv::Scalar(3, 4, 100));
  flat.col(8).setTo(cv::Scalar(7, 8, 100));
  EXPECT_EQ(cv::Point3f(3, 4, 100), windowMean3D(flat, cv::Point2f(0, 4), 5, true));
  EXPECT_EQ(cv::Point3f(7, 8, 100), windowMean3D(flat, cv::Point2f(8, 4), 5, true));
  EXPECT_EQ(cv::Point3f(0, 0, 0), windowMean3D(flat, cv::Point2f(4, 4), 4, true));
}
