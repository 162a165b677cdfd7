// Camera model set-up: intake rules, model codes, ray tables against OpenCV's
// point undistortion, stereo rectification against cv::stereoRectify.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include "ov_image_process_impl.h"

namespace {

// For the small frames used below, the principal point (318, 243) lies outside the image, so all
// rays are off axis: at 64 columns, undistorted x runs from about -0.61 to -0.49.
const cv::Mat kK = (cv::Mat_<double>(3, 3) << 520, 0, 318, 0, 522, 243, 0, 0, 1);
const cv::Mat kD = (cv::Mat_<double>(5, 1) << -0.15, 0.06, 0.001, -0.0007, -0.01);

double Inf(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(GeomModel, Defaults) {
  qv::IntrInfo m;
  EXPECT_EQ(Inf(m.intr_tof, cv::Mat::zeros(3, 3, CV_64F)), 0.0);
  // cv::Size is width by height, so this is a column of five coefficients.
  EXPECT_EQ(m.dist_tof.size(), cv::Size(1, 5));
  EXPECT_EQ(Inf(m.rot_tof_to_rgb, cv::Mat::eye(3, 3, CV_64F)), 0.0);
  EXPECT_EQ(Inf(m.trans_tof_to_rgb, cv::Mat::zeros(3, 1, CV_64F)), 0.0);
  EXPECT_TRUE(m.tof_distorted && m.rgb_distorted && m.tof_intr_valid && m.rgb_intr_valid);
  EXPECT_FALSE(m.tof_inited || m.rgb_inited);
  EXPECT_EQ(m.tof_dist_model, 0);
  // No map has been generated yet; generateMap stores its scale here.
  EXPECT_EQ(m.tof_undistort_scale, -1.f);
  EXPECT_EQ(m.depth_ratio, 1.f);
  EXPECT_EQ(m.align_state, nullptr);
}

TEST(GeomModel, TofRaysMatchOpenCV) {
  qv::IntrInfo m;
  m.InitTof(kK, kD, 64, 48, 5);
  ASSERT_TRUE(m.tof_inited);
  ASSERT_EQ(m.rays.size(), cv::Size(64, 48));
  ASSERT_EQ(m.rays.type(), CV_32FC3);
  ASSERT_EQ(m.ray_inv_norm.type(), CV_32FC1);
  std::vector<cv::Point2f> px, ref;
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c) px.emplace_back(float(c), float(r));
  // Same stop rule as the ray table: at most 20 iterations or an error below 0.01 px. Two results
  // may then differ by about 0.02 / 520 = 3.8e-5, which sets the 4e-5 tolerance below.
  cv::undistortPoints(px, ref, kK, kD, cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.01));
  // One running index crosses row ends, i = 64 r + c, which needs the ray matrices to be stored
  // without gaps between rows.
  for (int i = 0; i < 48 * 64; ++i) {
    const cv::Vec3f ray = m.rays.ptr<cv::Vec3f>()[i];
    EXPECT_NEAR(ray[0], ref[i].x, 4e-5);
    EXPECT_NEAR(ray[1], ref[i].y, 4e-5);
    EXPECT_EQ(ray[2], 1.f);
    EXPECT_NEAR(m.ray_inv_norm.ptr<float>()[i], 1.0 / std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + 1), 1e-6);
  }
  // The copies follow the new intrinsics.
  EXPECT_EQ(Inf(m.intr_tof_undist_roi, m.intr_tof), 0.0);
  // The ROI matrix has its own buffer, so adjusting it for binning or crop cannot alter the model
  // intrinsics.
  EXPECT_NE(m.intr_tof_roi.data, m.intr_tof.data);
}

TEST(GeomModel, UndistortedCentreRay) {
  qv::IntrInfo m;
  cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
  m.InitTof(K, cv::Mat::zeros(5, 1, CV_64F), 640, 480, 5);
  ASSERT_EQ(m.rays.size(), cv::Size(640, 480));
  // Pixel (320, 240) is the principal point, so (320 - 320) / 500 is exactly 0 and the inverse
  // norm exactly 1. Exact comparison is therefore valid.
  EXPECT_EQ(m.rays.at<cv::Vec3f>(240, 320), cv::Vec3f(0, 0, 1));
  EXPECT_EQ(m.ray_inv_norm.at<float>(240, 320), 1.f);
  EXPECT_FALSE(m.tof_distorted);
}

TEST(GeomModel, FisheyeRaysMatchOpenCV) {
  qv::IntrInfo m;
  cv::Mat K = (cv::Mat_<double>(3, 3) << 300, 0, 32, 0, 301, 24, 0, 0, 1);
  cv::Mat D = (cv::Mat_<double>(5, 1) << 0.05, -0.01, 0.002, -0.0005, 0);
  // Code 15 selects the fisheye model, which uses the first four coefficients; the fifth is
  // padding.
  m.InitTof(K, D, 64, 48, 15);
  ASSERT_TRUE(m.tof_inited);
  std::vector<cv::Point2f> px, ref;
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c) px.emplace_back(float(c), float(r));
  cv::fisheye::undistortPoints(px, ref, K, D.rowRange(0, 4));
  for (int i = 0; i < 48 * 64; ++i) {
    EXPECT_NEAR(m.rays.ptr<cv::Vec3f>()[i][0], ref[i].x, 1e-6);
    EXPECT_NEAR(m.rays.ptr<cv::Vec3f>()[i][1], ref[i].y, 1e-6);
  }
}

TEST(GeomModel, DistortionIntake) {
  struct Case {
    cv::Mat D;
    // Only the first two coefficients decide. The second case stays undistorted at 5e-6 despite
    // 0.1 in the later entries, while 1e-5 in the first entry is enough to count.
    bool distorted;
  } cases[] = {
      {(cv::Mat_<double>(1, 4) << 0.1, 0.2, 0.003, 0.004), true},
      {(cv::Mat_<double>(5, 1) << 5e-6, -5e-6, 0.1, 0.1, 0.1), false},
      {(cv::Mat_<double>(5, 1) << 1e-5, 0, 0, 0, 0), true},
      {(cv::Mat_<float>(1, 8) << 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f), false},
  };
  for (const auto& c : cases) {
    qv::IntrInfo m;
    m.InitTof(kK, c.D, 8, 8, 0);
    EXPECT_EQ(m.tof_distorted, c.distorted);
    // Whatever shape and type came in, the stored vector is a 64-bit column of at least five rows,
    // so later code can index it one way.
    EXPECT_EQ(m.dist_tof.cols, 1);
    EXPECT_GE(m.dist_tof.rows, 5);
    EXPECT_EQ(m.dist_tof.type(), CV_64FC1);
  }
  qv::IntrInfo m;
  // Code 0 asks for detection. Four coefficients alone would not be the five-element model, so the
  // padding has to happen first.
  m.InitTof(kK, (cv::Mat_<double>(1, 4) << 0.1, 0.2, 0.003, 0.004), 8, 8, 0);
  cv::Mat expect = (cv::Mat_<double>(5, 1) << 0.1, 0.2, 0.003, 0.004, 0);
  EXPECT_EQ(Inf(m.dist_tof, expect), 0.0);
  EXPECT_EQ(m.tof_dist_model, 5);  // detected on the padded vector
  // Missing intrinsics: set up, but flagged invalid.
  qv::IntrInfo n;
  n.InitTof(cv::Mat(), kD, 8, 8, 5);
  EXPECT_TRUE(n.tof_inited);
  EXPECT_FALSE(n.tof_intr_valid);
}

TEST(GeomModel, ModelCodes) {
  // Codes 6, 8, 12 and 14 are all stored as 14, while 3 and 15 are kept. Code 0 is replaced by the
  // detected model, here 14 for eight coefficients. Refused codes such as 17 and -1 are still
  // stored, so the stored code alone does not tell that a camera is usable.
  struct Case {
    int code;
    cv::Mat D;
    bool ok;
    int stored;
  } cases[] = {
      {6, kD, true, 14},   {8, kD, true, 14},   {12, kD, true, 14},
      {14, kD, true, 14},  {3, kD, true, 3},    {15, kD, true, 15},
      {17, kD, false, 17}, {-1, kD, false, -1}, {0, cv::Mat::zeros(8, 1, CV_64F), true, 14},
  };
  for (const auto& c : cases) {
    qv::IntrInfo m;
    m.InitTof(kK, c.D, 8, 8, c.code);
    EXPECT_EQ(m.tof_inited, c.ok) << c.code;
    EXPECT_EQ(m.tof_dist_model, c.stored) << c.code;
    qv::IntrInfo r;
    r.InitRgb(kK, c.D, cv::Mat(), cv::Mat(), 8, 8, c.code);
    EXPECT_EQ(r.rgb_inited, c.ok) << c.code;
    EXPECT_EQ(r.rgb_width, 8);  // sizes set before the code check
  }
  qv::IntrInfo z;
  z.InitTof(kK, kD, 0, 8, 5);
  // A valid model code does not help when a dimension is zero.
  EXPECT_FALSE(z.tof_inited);
}

// The omnidirectional projection needs a4; a model without it is refused.
TEST(GeomModel, OmnidirectionalNeedsA4) {
  cv::Mat K = (cv::Mat_<double>(3, 3) << 1, 0, 32, 0, 1, 24, 0, 0, 1);
  cv::Mat D = (cv::Mat_<double>(5, 1) << -30, 0, 1e-3, -1e-5, 0);
  qv::IntrInfo m;
  m.InitTof(K, D, 64, 48, 16);
  EXPECT_FALSE(m.tof_inited);
  D.at<double>(4) = 1e-8;
  // The refused object can be set up again. K(1,1) = 1 is what lets detection recognise the
  // omnidirectional model, since no pinhole focal length in pixels is that small.
  m.InitTof(K, D, 64, 48, 0);
  EXPECT_TRUE(m.tof_inited);
  EXPECT_EQ(m.tof_dist_model, 16);
  qv::IntrInfo r;
  // A plain assignment would share D's buffer, and clearing a4 would then change D as well.
  cv::Mat D0 = D.clone();
  D0.at<double>(4) = 0;
  r.InitRgb(K, D0, cv::Mat(), cv::Mat(), 64, 48, 16);
  EXPECT_FALSE(r.rgb_inited);
}

TEST(GeomModel, TranslationUnits) {
  // The vector is judged as a whole. With every component below 1 it is taken as metres and
  // multiplied by 1000, so 0.05 becomes 50. A component of 1.0 or 25 leaves it as it is, including
  // the 0.5 next to the 25.
  struct Case {
    cv::Mat T;
    cv::Vec3d stored;
  } cases[] = {
      {(cv::Mat_<double>(3, 1) << 0.05, -0.002, 0.01), {50, -2, 10}},
      {(cv::Mat_<double>(3, 1) << 1.0, 0, 0), {1, 0, 0}},
      {(cv::Mat_<float>(1, 3) << 25.f, 0.5f, 0.f), {25, 0.5, 0}},
  };
  for (const auto& c : cases) {
    qv::IntrInfo m;
    m.InitRgb(kK, kD, cv::Mat::eye(3, 3, CV_64F), c.T, 8, 8, 5);
    // The reshape gives three rows whether the vector was stored as a row or a column. Reading
    // doubles also checks the conversion of the float case.
    cv::Mat t = m.trans_tof_to_rgb.reshape(1, 3);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.at<double>(i), c.stored[i], 1e-9);
  }
  // A stored translation is never scaled again, only one passed in the call.
  qv::IntrInfo m;
  cv::Mat T = (cv::Mat_<double>(3, 1) << 0.4, 0.1, 0);
  m.InitRgb(kK, kD, cv::Mat(), T, 8, 8, 5);
  m.InitRgb(kK, kD, cv::Mat(), T, 8, 8, 5);
  EXPECT_NEAR(m.trans_tof_to_rgb.at<double>(0), 400, 1e-9);
  // Empty R and T keep what an earlier call stored, unlike in the full constructor below.
  m.InitRgb(kK, kD, cv::Mat(), cv::Mat(), 8, 8, 5);
  EXPECT_NEAR(m.trans_tof_to_rgb.at<double>(0), 400, 1e-9);
  EXPECT_NEAR(m.trans_tof_to_rgb.at<double>(1), 100, 1e-9);
  // Full constructor: metres too, and an empty R or T gives identity and zero.
  qv::IntrInfo full(kK, kD, kK, kD, cv::Mat(), T, 16, 12, 16, 12, 5, 5);
  EXPECT_TRUE(full.tof_inited && full.rgb_inited);
  // T was given here, but R was empty: the constructor takes the pair only when both are present.
  EXPECT_EQ(Inf(full.trans_tof_to_rgb, cv::Mat::zeros(3, 1, CV_64F)), 0.0);
  qv::IntrInfo full2(kK, kD, kK, kD, cv::Mat::eye(3, 3, CV_64F), T, 16, 12, 16, 12, 5, 5);
  EXPECT_NEAR(full2.trans_tof_to_rgb.at<double>(0), 400, 1e-9);
  EXPECT_EQ(full2.rays.size(), cv::Size(16, 12));
  // One bad code refuses both cameras, although the ToF code 5 is valid by itself.
  qv::IntrInfo bad(kK, kD, kK, kD, cv::Mat(), cv::Mat(), 16, 12, 16, 12, 5, 99);
  EXPECT_FALSE(bad.tof_inited || bad.rgb_inited);
}

TEST(GeomModel, StereoMatchesOpenCV) {
  cv::Mat KL = (cv::Mat_<double>(3, 3) << 400, 0, 160, 0, 400, 120, 0, 0, 1);
  cv::Mat KR = (cv::Mat_<double>(3, 3) << 402, 0, 158, 0, 401, 121, 0, 0, 1);
  cv::Mat DL = (cv::Mat_<double>(5, 1) << 0.01, -0.002, 0, 0, 0);
  cv::Mat DR = (cv::Mat_<double>(5, 1) << 0.012, -0.001, 0, 0, 0);
  cv::Mat R = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat T = (cv::Mat_<double>(3, 1) << -50, 0.2, 0.1);
  qv::IntrInfo m;
  // Raw size 320x240, output size 320x200: the output is the top 200 rows of the rectified image.
  m.InitStereo(KL, DL, KR, DR, R, T, 320, 240, 320, 200);
  ASSERT_TRUE(m.tof_inited);
  cv::Mat R1, R2, P1, P2, Q;
  // Five-element distortion uses the default scaling -1 and no flags; the longer vector further
  // down switches to another setting.
  cv::stereoRectify(KL, DL, KR, DR, cv::Size(320, 240), R, T, R1, R2, P1, P2, Q, 0, -1, cv::Size(320, 240));
  cv::Mat mx, my;
  cv::initUndistortRectifyMap(KL, DL, R1, P1, cv::Size(320, 240), CV_32FC1, mx, my);
  EXPECT_EQ(m.stereo_map_full[0].size(), cv::Size(320, 240));
  EXPECT_EQ(m.stereo_map[0].size(), cv::Size(320, 200));
  EXPECT_LT(Inf(m.stereo_map_full[0], mx), 1e-3);
  // Index 0 holds the x map and index 1 the y map of the left camera. The cropped map equals the
  // first 200 rows, with no offset.
  EXPECT_LT(Inf(m.stereo_map[1], my.rowRange(0, 200)), 1e-3);
  EXPECT_LT(Inf(m.stereo_q, Q), 1e-9);
  EXPECT_EQ(m.tof_width, 320);
  EXPECT_EQ(m.tof_height, 200);
  EXPECT_EQ(m.src_height, 240);
  EXPECT_EQ(m.init_roi, cv::Rect(0, 0, 320, 200));
  // Q holds the rectified focal length at (2,3) and the negated principal point at (0,3) and
  // (1,3). That is why the ray checks below add the Q entries to the pixel position.
  EXPECT_NEAR(m.intr_tof.at<double>(0, 0), Q.at<double>(2, 3), 1e-9);
  EXPECT_NEAR(m.intr_tof.at<double>(0, 2), -Q.at<double>(0, 3), 1e-9);
  // Here the coefficients form one row of five columns, unlike the column that InitTof stores.
  EXPECT_EQ(m.dist_tof.size(), cv::Size(5, 1));
  const cv::Vec3f r = m.rays.at<cv::Vec3f>(10, 20);
  EXPECT_NEAR(r[0], (20 + Q.at<double>(0, 3)) / Q.at<double>(2, 3), 1e-6);
  EXPECT_NEAR(r[1], (10 + Q.at<double>(1, 3)) / Q.at<double>(2, 3), 1e-6);
  // An oversized or zero output size falls back to the raw size.
  qv::IntrInfo z;
  z.InitStereo(KL, DL, KR, DR, R, T, 320, 240, 0, 0);
  EXPECT_EQ(z.tof_height, 240);
  qv::IntrInfo big;
  // Only the width is too large, but both dimensions fall back: the height becomes 240, not the
  // requested 200.
  big.InitStereo(KL, DL, KR, DR, R, T, 320, 240, 400, 200);
  EXPECT_EQ(big.tof_width, 320);
  EXPECT_EQ(big.tof_height, 240);
  // A long distortion vector selects free scaling 0.5 and the shifts.
  qv::IntrInfo s;
  cv::Mat DL8 = cv::Mat::zeros(8, 1, CV_64F);
  DL8.at<double>(0) = 0.01;
  s.InitStereo(KL, DL8, KR, DR, R, T, 320, 240, 320, 240);
  ASSERT_TRUE(s.tof_inited);
  cv::Rect roi1, roi2;
  cv::stereoRectify(KL, DL8, KR, DR, cv::Size(320, 240), R, T, R1, R2, P1, P2, Q, 0, 0.5, cv::Size(320, 240), &roi1,
                    &roi2);
  // Cropping at roi1.x lowers cx by that amount. Q stores -cx, so the entry grows by roi1.x.
  EXPECT_NEAR(s.stereo_q.at<double>(0, 3), Q.at<double>(0, 3) + roi1.x, 1e-9);
  // Errors leave the ToF slot not set up.
  qv::IntrInfo e;
  // The same object is reused for three failing calls: missing left intrinsics, zero raw width,
  // and a fifth coefficient of 2e10 that marks the lens as fisheye.
  e.InitStereo(cv::Mat(), DL, KR, DR, R, T, 320, 240, 320, 240);
  EXPECT_FALSE(e.tof_inited);
  e.InitStereo(KL, DL, KR, DR, R, T, 0, 240, 320, 240);
  EXPECT_FALSE(e.tof_inited);
  cv::Mat Kfish = KL.clone();
  e.InitStereo(Kfish, (cv::Mat_<double>(5, 1) << 0, 0, 0, 0, 2e10), KR, DR, R, T, 320, 240, 0, 0);
  EXPECT_FALSE(e.tof_inited);
}

TEST(GeomModel, RaysAndInitRoi) {
  qv::IntrInfo m;
  m.InitTof(kK, kD, 64, 48, 5);
  cv::Mat r = m.GetRays(0);
  // No copy is made: the returned matrix, rays_out and rays all refer to one buffer, so callers
  // must not write to the result.
  EXPECT_EQ(r.data, m.rays.data);
  EXPECT_EQ(m.rays_out.data, m.rays.data);
  // Without a stereo window, equal sizes share; different sizes fail.
  cv::Mat a(48, 64, CV_16UC1, cv::Scalar(3)), b(48, 64, CV_16UC1), c(40, 64, CV_16UC1);
  EXPECT_EQ(m.applyInitRoi(a, b), 0);
  // The destination header is pointed at the source buffer, and its former allocation is no longer
  // used by b.
  EXPECT_EQ(b.data, a.data);
  EXPECT_EQ(m.applyInitRoi(a, c), -11);
  m.init_roi = cv::Rect(0, 0, 64, 40);
  cv::Mat src(48, 64, CV_16UC1);
  // Random content makes a shifted crop visible, which a constant image would hide.
  cv::randu(src, 0, 1000);
  cv::Mat dst(40, 64, CV_16UC1), wrong(48, 64, CV_16UC1);
  EXPECT_EQ(m.applyInitRoi(src, dst), 0);
  EXPECT_EQ(Inf(dst, src.rowRange(0, 40)), 0.0);
  // With a window set, the destination must have the window's size, 64x40. Matching the source
  // size is no longer enough.
  EXPECT_EQ(m.applyInitRoi(src, wrong), -11);
  cv::Mat small(30, 64, CV_16UC1);
  // The source has 30 rows and cannot contain the 40-row window, so the copy is refused.
  EXPECT_EQ(m.applyInitRoi(small, dst), -11);
}

}  // namespace
