// Organised point cloud of a handle: (Z x, Z y, Z) per pixel with Z = depth /
// depth_ratio and (x, y) the pixel's undistorted normalised coordinates
// (reference rays from OpenCV's undistortPoints).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "handle_test_util.h"
#include "ov_image_process_cloudrow.h"

namespace {

using htest::Camera;
using htest::P;
using htest::Rec;

cv::Mat ReferenceRays(const Camera& cam) {
  std::vector<cv::Point2f> px, norm;
  for (int r = 0; r < cam.tof_h; ++r)
    for (int c = 0; c < cam.tof_w; ++c) px.emplace_back(static_cast<float>(c), static_cast<float>(r));
  Camera c = cam;
  cv::Mat K(3, 3, CV_64F, c.k_tof), D(5, 1, CV_64F, c.d_tof);
  cv::undistortPoints(px, norm, K, D, cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-14));
  cv::Mat rays(cam.tof_h, cam.tof_w, CV_64FC2);
  for (size_t i = 0; i < norm.size(); ++i)
    rays.at<cv::Vec2d>(static_cast<int>(i) / cam.tof_w, static_cast<int>(i) % cam.tof_w) =
        cv::Vec2d(norm[i].x, norm[i].y);
  return rays;
}

TEST(HandleCloud, RawCloudMatchesReferenceRays) {
  const Camera cam;
  void* h = htest::Calibrated(cam);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, SetDepthRatio(h, 2.0f));
  cv::Mat depth = htest::RandomDepth(48, 64, 0, 6000, 50);
  depth.at<uint16_t>(0, 0) = 1;  // 0.5 after the ratio: no point
  depth.at<uint16_t>(0, 1) = 2;  // exactly 1: a point
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  OvMat out;
  ASSERT_EQ(0, GetPointCloud(h, &out, 0));
  ASSERT_EQ(48, out.rows);
  ASSERT_EQ(64, out.cols);
  ASSERT_EQ(CV_32F, out.depth);
  ASSERT_EQ(3, out.channels);
  const cv::Mat cloud = htest::View(out);
  const cv::Mat rays = ReferenceRays(cam);
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c) {
      const cv::Vec3f p = cloud.at<cv::Vec3f>(r, c);
      const double z = depth.at<uint16_t>(r, c) / 2.0;
      if (z < 1.0) {
        ASSERT_EQ(cv::Vec3f(0, 0, 0), p) << r << "," << c;
        continue;
      }
      const cv::Vec2d ray = rays.at<cv::Vec2d>(r, c);
      ASSERT_FLOAT_EQ(static_cast<float>(z), p[2]);
      ASSERT_NEAR(z * ray[0], p[0], 1e-3 * z) << r << "," << c;
      ASSERT_NEAR(z * ray[1], p[1], 1e-3 * z) << r << "," << c;
    }
  EXPECT_EQ(1.0f, cloud.at<cv::Vec3f>(0, 1)[2]);
  ReleaseHandle(&h);
}

TEST(HandleCloud, StageStateChoosesTheGrid) {
  void* h = htest::Calibrated();
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 0.5f, 0, 0, 0, 0));
  cv::Mat depth = htest::RandomDepth(48, 64, 100, 6000, 51);
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  // A record that still carries pixels is a caller buffer: start empty each time.
  OvMat out;
  ASSERT_EQ(0, GetPointCloud(h, &out, -1));  // nothing ran yet: raw grid
  EXPECT_EQ(48, out.rows);
  ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
  out = OvMat();
  ASSERT_EQ(0, GetPointCloud(h, &out, -1));
  EXPECT_EQ(24, out.rows);
  EXPECT_EQ(32, out.cols);
  EXPECT_FLOAT_EQ(depth.at<uint16_t>(2, 4), htest::View(out).at<cv::Vec3f>(1, 2)[2]);
  out = OvMat();
  ASSERT_EQ(0, GetPointCloud(h, &out, 0));  // raw grid from the depth kept before binning
  EXPECT_EQ(48, out.rows);
  EXPECT_FLOAT_EQ(depth.at<uint16_t>(3, 5), htest::View(out).at<cv::Vec3f>(3, 5)[2]);

  // A new frame without the ROI stage: its own depth, never the last frame's.
  cv::Mat next(48, 64, CV_16UC1, cv::Scalar(1234));
  ASSERT_EQ(0, SetSrcImage(h, Rec(next), OvMat(), OvMat()));
  out = OvMat();
  ASSERT_EQ(0, GetPointCloud(h, &out, 0));
  EXPECT_FLOAT_EQ(1234.0f, htest::View(out).at<cv::Vec3f>(3, 5)[2]);

  // Registration on demand (of the binned depth the model's maps expect).
  ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
  out = OvMat();
  ASSERT_EQ(0, GetPointCloud(h, &out, ENABLE_RGBD));
  EXPECT_EQ(1, P(h)->process_mark.depth_align_rgb);
  EXPECT_EQ(72, out.rows);
  EXPECT_EQ(96, out.cols);
  EXPECT_EQ(P(h)->intr_info->rgbd_depth.data, P(h)->cur_depth.data);
  ReleaseHandle(&h);
}

// A host that marks stages done but never made a ROI/binning setting: the
// rays as the camera model holds them and the current depth. Raw rays exist
// (ROI/binning marked: the raw cloud); the undistorted and colour rays come
// only with a setting, so those flags find no grid of the depth's size.
// Without a camera model the call is refused.
TEST(HandleCloud, MarksWithoutSettingFallBackToTheCurrentDepth) {
  htest::CaptureLog();
  const Camera cam;
  const cv::Mat rays = ReferenceRays(cam);
  const cv::Mat depth = htest::RandomDepth(48, 64, 100, 6000, 53);
  ProcessMark roi{}, undistort{}, colour{};
  roi.depth_roi_binning = 1;
  undistort.depth_roi_binning = undistort.depth_undistort = 1;
  colour.depth_align_rgb = 1;
  const struct {
    const char* name;
    const ProcessMark& mark;
    int flag, result;
  } cases[] = {
      {"ROI/binning marked", roi, -1, 0},
      {"ROI/binning asked", roi, ENABLE_ROI_BINNING, 0},
      {"undistortion marked", undistort, -1, -11},
      {"registration marked", colour, -1, -11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* h = htest::Calibrated(cam);
    cv::Mat d = depth.clone();
    ASSERT_EQ(0, SetSrcImage(h, Rec(d), OvMat(), OvMat()));
    ASSERT_EQ(0, SetProcessMark(h, c.mark));
    htest::ClearLog();
    OvMat out;
    ASSERT_EQ(c.result, GetPointCloud(h, &out, c.flag));
    EXPECT_EQ(0, htest::Count("input PARAMS_HANDLE is NULL! roi"));
    EXPECT_EQ(c.result != 0, htest::Count("size not match. ", 2) == 1);
    EXPECT_FALSE(P(h)->tof_roi_param) << "no setting made on the way";
    if (c.result == 0) {
      ASSERT_EQ(48, out.rows);
      ASSERT_EQ(64, out.cols);
      const cv::Mat cloud = htest::View(out);
      for (int r = 0; r < 48; ++r)
        for (int col = 0; col < 64; ++col) {
          const double z = depth.at<uint16_t>(r, col);
          const cv::Vec2d ray = rays.at<cv::Vec2d>(r, col);
          const cv::Vec3f p = cloud.at<cv::Vec3f>(r, col);
          ASSERT_FLOAT_EQ(static_cast<float>(z), p[2]) << r << "," << col;
          ASSERT_NEAR(z * ray[0], p[0], 1e-3 * z) << r << "," << col;
          ASSERT_NEAR(z * ray[1], p[1], 1e-3 * z) << r << "," << col;
        }
    }
    ReleaseHandle(&h);
  }
  void* bare = nullptr;
  ASSERT_EQ(0, CreateHandle(&bare));
  cv::Mat d = depth.clone();
  ASSERT_EQ(0, SetSrcImage(bare, Rec(d), OvMat(), OvMat()));
  ASSERT_EQ(0, SetProcessMark(bare, roi));
  htest::ClearLog();
  OvMat out;
  EXPECT_EQ(-3, GetPointCloud(bare, &out, -1));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! intri", 2));
  EXPECT_EQ(nullptr, out.data);
  ReleaseHandle(&bare);
}

TEST(HandleCloud, CallerBuffers) {
  htest::CaptureLog();
  void* h = htest::Calibrated();
  cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(500));
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));

  cv::Mat wrong(10, 10, CV_32FC3, cv::Scalar::all(7));
  OvMat w = Rec(wrong);
  htest::ClearLog();
  EXPECT_EQ(-11, GetPointCloud(h, &w, 0));
  EXPECT_EQ(1, htest::Count("image size not match 10 10 [64 x 48]", 2));
  EXPECT_EQ(7.0f, wrong.at<cv::Vec3f>(0, 0)[0]) << "untouched";
  cv::Mat ints(48, 64, CV_32SC3);
  OvMat i = Rec(ints);
  EXPECT_EQ(-4, GetPointCloud(h, &i, 0));

  cv::Mat mine(48, 64, CV_32FC3, cv::Scalar::all(-1));
  OvMat m = Rec(mine);
  ASSERT_EQ(0, GetPointCloud(h, &m, 0));
  EXPECT_EQ(mine.data, m.data);
  EXPECT_EQ(500.0f, mine.at<cv::Vec3f>(24, 32)[2]);
  // The library's own buffer afterwards is not the caller's.
  OvMat lib;
  ASSERT_EQ(0, GetPointCloud(h, &lib, 0));
  EXPECT_NE(mine.data, lib.data);
  EXPECT_EQ(500.0f, mine.at<cv::Vec3f>(24, 32)[2]);
  ReleaseHandle(&h);
}

TEST(HandleCloud, Refusals) {
  void* bare = nullptr;
  ASSERT_EQ(0, CreateHandle(&bare));
  OvMat out;
  EXPECT_EQ(-3, GetPointCloud(bare, &out, 0));
  ReleaseHandle(&bare);
  void* h = htest::Calibrated();
  EXPECT_EQ(-11, GetPointCloud(h, &out, 0)) << "no depth";
  EXPECT_EQ(-4, GetPointCloud(h, nullptr, 0));
  cv::Mat fdepth(48, 64, CV_32FC1, cv::Scalar(250.5f));
  ASSERT_EQ(0, SetSrcImage(h, Rec(fdepth), OvMat(), OvMat()));
  out = OvMat();
  ASSERT_EQ(0, GetPointCloud(h, &out, 0));
  EXPECT_FLOAT_EQ(250.5f, htest::View(out).at<cv::Vec3f>(10, 10)[2]);
  ReleaseHandle(&h);
}

// The row kernel against the plain per-pixel rule, bit for bit: zeros where
// depth / ratio is below 1 or NaN, odd widths for the scalar tail, 16-bit and
// float sources, several ratios, rays of both signs.
TEST(HandleCloud, RowKernelEqualsPlainLoop) {
  auto plain = [](float z, const float* ray, float* dst) {
    dst[0] = dst[1] = dst[2] = 0.0f;
    if (!(z >= 1.0f)) return;
    dst[0] = z * ray[0];
    dst[1] = z * ray[1];
    dst[2] = z;
  };
  cv::RNG rng(11);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const int cols : {1, 7, 8, 13, 64, 67}) {
    for (const float ratio : {1.0f, 2.0f, 0.3f, 1000.0f, 3.7e-5f}) {
      std::vector<uint16_t> d16(cols);
      std::vector<float> df(cols), ray(3 * cols);
      const uint16_t specials16[] = {0, 1, 2, 65535, 3, 1000};
      const float specialsf[] = {0.0f, 0.999f, 1.0f, -5.0f, nan, inf, -inf, 1e-30f, 3.0e38f};
      for (int c = 0; c < cols; ++c) {
        d16[c] = c % 3 == 0 ? specials16[rng.uniform(0, 6)] : static_cast<uint16_t>(rng.uniform(0, 65536));
        df[c] = c % 3 == 0 ? specialsf[rng.uniform(0, 9)] : static_cast<float>(rng.uniform(-100.0, 70000.0));
        for (int k = 0; k < 3; ++k) ray[3 * c + k] = static_cast<float>(rng.uniform(-2.0, 2.0));
      }
      std::vector<float> got(3 * cols, 42.0f), want(3 * cols);
      qv::CloudRow(d16.data(), ray.data(), got.data(), cols, ratio);
      for (int c = 0; c < cols; ++c) plain(static_cast<float>(d16[c]) / ratio, &ray[3 * c], &want[3 * c]);
      ASSERT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float))) << cols << " " << ratio;
      std::fill(got.begin(), got.end(), 42.0f);
      qv::CloudRow(df.data(), ray.data(), got.data(), cols, ratio);
      for (int c = 0; c < cols; ++c) plain(df[c] / ratio, &ray[3 * c], &want[3 * c]);
      ASSERT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float))) << cols << " " << ratio;
    }
  }
}

}  // namespace
