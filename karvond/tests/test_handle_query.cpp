// Camera model queries: the intrinsics, distortion, extrinsics, sizes and
// rays a caller gets for the stages it applies, against matrices computed
// here from the calibration and the ROI/binning setting.
#include <gtest/gtest.h>

#include "handle_test_util.h"

namespace {

using htest::Camera;
using htest::P;
using htest::View;

// K of an image binned by s and cut at (x0, y0).
cv::Mat Adjusted(const cv::Mat& K, double s, int x0, int y0) {
  // Scaling the whole matrix also scales the bottom-right element, so it is set back to 1 below.
  // The shift comes after the scaling because the cut is given in binned pixels: with s 0.5 and a
  // cut at (2, 3), a centre of (31.5, 23.5) becomes (15.75 - 2, 11.75 - 3) = (13.75, 8.75).
  cv::Mat r = K * s;
  r.at<double>(0, 2) -= x0;
  r.at<double>(1, 2) -= y0;
  r.at<double>(2, 2) = 1.0;
  return r;
}
double MaxDiff(const cv::Mat& a, const cv::Mat& b) {
  // cv::norm throws when shapes or types differ, so a mismatch returns a huge value instead, which
  // fails both the exact and the 1e-9 comparisons.
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  return cv::norm(a, b, cv::NORM_INF);
}

// Each test starts from a fresh calibrated handle with both cameras set to half binning. The depth
// camera is also cut from (2, 3) to (12, 13) in binned pixels, which leaves 10 x 10, while the
// zero corners keep the whole colour image. A null handle stops the set-up before the settings are
// made.
struct QueryTest : ::testing::Test {
  void SetUp() override {
    htest::CaptureLog();
    h = htest::Calibrated(cam);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.5f, 0.5f, 2, 3, 12, 13));
    ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_RGB, 0.5f, 0.5f, 0, 0, 0, 0));
  }
  // GoogleTest runs this after a fatal failure in SetUp or in the test body too, so an ASSERT that
  // leaves early does not skip the release.
  void TearDown() override { ReleaseHandle(&h); }
  Camera cam;
  void* h = nullptr;
};

TEST_F(QueryTest, IntrinsicsPerProcessFlag) {
  // These Mat headers wrap the arrays without copying them, so the local copy has to outlive K, D
  // and Kc.
  Camera c = cam;
  const cv::Mat K(3, 3, CV_64F, c.k_tof), D(5, 1, CV_64F, c.d_tof);
  const cv::Mat Kc(3, 3, CV_64F, c.k_rgb);
  OvMat k, d;
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_TOF, &k, &d, 0));
  EXPECT_EQ(0, MaxDiff(K, View(k)));
  EXPECT_EQ(0, MaxDiff(D, View(d)));

  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_TOF, &k, &d, ENABLE_ROI_BINNING));
  EXPECT_LT(MaxDiff(Adjusted(K, 0.5, 2, 3), View(k)), 1e-9);
  EXPECT_EQ(0, MaxDiff(D, View(d)));

  OvMat ku, du;
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_TOF, &ku, &du, ENABLE_UNDISTORT));
  // The deep copy stays fixed as a reference while later queries run on the same handle. It is the
  // full-grid matrix; the combined flag below must give this one scaled by 0.5 and moved by (2,
  // 3), not the raw K.
  const cv::Mat undist = View(ku).clone();
  EXPECT_EQ(0, cv::norm(View(du)));
  // Undistorted images still come with five coefficients, all zero, so a caller can use the result
  // like any other distortion vector.
  EXPECT_EQ(5, View(du).rows * View(du).cols);
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_TOF, &k, &d, ENABLE_ROI_BINNING | ENABLE_UNDISTORT));
  EXPECT_LT(MaxDiff(Adjusted(undist, 0.5, 2, 3), View(k)), 1e-9);
  EXPECT_EQ(0, cv::norm(View(d)));

  // A stereo selection is the depth camera undistorted.
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_STEREO, &k, &d, 0));
  EXPECT_EQ(0, MaxDiff(undist, View(k)));

  // Depth on the colour grid: the colour camera's final matrix, for any kind.
  OvMat kr, dr;
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_RGB, &kr, &dr, ENABLE_UNDISTORT));
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_TOF, &k, &d, ENABLE_RGBD));
  EXPECT_EQ(0, MaxDiff(View(kr), View(k)));
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_RGB, &k, &d, ENABLE_ROI_BINNING));
  EXPECT_LT(MaxDiff(Adjusted(Kc, 0.5, 0, 0), View(k)), 1e-9);
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_RGB_YUV420, &k, &d, 0));
  EXPECT_EQ(0, MaxDiff(Kc, View(k)));
  // Here colour moves onto the depth grid, so the answer stays the depth camera's own raw matrix,
  // moved by the depth cut and binning.
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_TOF, &k, &d, ENABLE_RGB_TO_D | ENABLE_ROI_BINNING));
  EXPECT_LT(MaxDiff(Adjusted(K, 0.5, 2, 3), View(k)), 1e-9);
}

TEST_F(QueryTest, IntrinsicRefusals) {
  OvMat k, d;
  struct Case {
    IMAGE_SELECT kind;
    int flag;
    const char* message;
  };
  // Flag and kind are refused in combination as well as alone: each registration flag is tied to
  // one kind, and a kind can be turned down even with flag 0.
  const Case cases[] = {{IMAGE_TOF, -1, "not support process_flag -1"},
                        {IMAGE_RGB, ENABLE_RGB_TO_D, "when ENABLE_RGB_TO_D, only support IMAGE_TOF"},
                        {IMAGE_TOF, ENABLE_RGBD_SPARSE, "when ENABLE_RGBD_SPARSE, only support IMAGE_RGB"},
                        {IMAGE_RGB_YUV420, ENABLE_RGBD_SPARSE, "when ENABLE_RGBD_SPARSE, only support IMAGE_RGB"},
                        {static_cast<IMAGE_SELECT>(7), 0, "input illegal"},
                        {IMAGE_RGB_UYVY, 0, "input illegal"}};
  for (const auto& tc : cases) {
    // Emptying the log for each case ties the single expected message to the call that follows.
    htest::ClearLog();
    EXPECT_EQ(-4, GetIntrinsic(h, tc.kind, &k, &d, tc.flag)) << tc.message;
    EXPECT_EQ(1, htest::Count(tc.message, 2)) << tc.message;
  }
  // A handle without calibration answers -3, which tells it apart from the -4 of a bad argument.
  void* bare = nullptr;
  ASSERT_EQ(0, CreateHandle(&bare));
  EXPECT_EQ(-3, GetIntrinsic(bare, IMAGE_TOF, &k, &d, 0));
  ReleaseHandle(&bare);
}

TEST_F(QueryTest, ModelCodesAndArrayForms) {
  OvMat k, d;
  int model = -9;
  ASSERT_EQ(0, GetIntrinsicGeneric(h, IMAGE_TOF, &k, &d, &model, ENABLE_UNDISTORT));
  EXPECT_EQ(5, model);
  // The model codes are written straight into the calibration to see how they are reported. Depth
  // code 8 comes out as 14, while colour code 15 passes through as it is. With undistortion
  // applied, the query above reports 5.
  P(h)->intr_info->tof_dist_model = 8;
  ASSERT_EQ(0, GetIntrinsicGeneric(h, IMAGE_TOF, &k, &d, &model, 0));
  EXPECT_EQ(14, model);
  P(h)->intr_info->rgb_dist_model = 15;
  ASSERT_EQ(0, GetIntrinsicGeneric(h, IMAGE_RGB, &k, &d, &model, 0));
  EXPECT_EQ(15, model);
  model = 99;
  EXPECT_EQ(-4, GetIntrinsicGeneric(h, IMAGE_RGB_UYVY, &k, &d, &model, 0));
  EXPECT_EQ(99, model) << "other kinds leave the code";
  EXPECT_EQ(-4, GetIntrinsicGeneric(h, IMAGE_TOF, &k, &d, nullptr, 0));

  double in[4], dist[5];
  ASSERT_EQ(0, GetIntrinsicParams(h, IMAGE_TOF, in, dist, 0));
  EXPECT_DOUBLE_EQ(50, in[0]);
  EXPECT_DOUBLE_EQ(52, in[1]);
  EXPECT_DOUBLE_EQ(31.5, in[2]);
  EXPECT_DOUBLE_EQ(23.5, in[3]);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(cam.d_tof[i], dist[i]);
  // The array still holds 50, 52, 31.5 and 23.5 from the good call, so the zeros checked next can
  // come from nowhere but this failing one.
  EXPECT_EQ(-4, GetIntrinsicParams(h, IMAGE_TOF, in, dist, -1));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0.0, in[i]) << "zeroed on failure";
  EXPECT_EQ(-4, GetIntrinsicParams(h, IMAGE_TOF, nullptr, dist, 0));
}

TEST_F(QueryTest, Extrinsics) {
  Camera c = cam;
  const cv::Mat R(3, 3, CV_64F, c.rot), T(3, 1, CV_64F, c.trans);
  OvMat r, t;
  // These flags leave depth and colour in their own cameras, so the calibrated transform is
  // returned. Here -1 is accepted, although GetIntrinsic refuses it.
  for (int flag : {0, 1, 2, 3, -1}) {
    ASSERT_EQ(0, GetExtrinsic(h, &r, &t, flag));
    EXPECT_EQ(0, MaxDiff(R, View(r))) << flag;
    EXPECT_EQ(0, MaxDiff(T, View(t))) << flag;
  }
  // With these flags both images share one grid, so the transform between them is identity and
  // zero. In 7 = 1 + 2 + 4 the bit 4 decides, since 1, 2 and 3 gave the calibrated values above.
  for (int flag : {4, 8, 16, 7}) {
    ASSERT_EQ(0, GetExtrinsic(h, &r, &t, flag));
    EXPECT_EQ(0, MaxDiff(cv::Mat::eye(3, 3, CV_64F), View(r))) << flag;
    EXPECT_EQ(0, cv::norm(View(t))) << flag;
  }
  double rot[9], trans[3];
  ASSERT_EQ(0, GetExtrinsicParameters(h, rot, trans, 0));
  EXPECT_DOUBLE_EQ(40, trans[0]);
  EXPECT_DOUBLE_EQ(1, rot[0]);
  ASSERT_EQ(0, GetExtrinsicParameters(h, rot, trans, ENABLE_RGBD));
  EXPECT_DOUBLE_EQ(0, trans[0]);
  // The older form answers with the calibrated extrinsics.
  ASSERT_EQ(0, GetExtrinsicParams(h, rot, trans));
  EXPECT_DOUBLE_EQ(40, trans[0]);
  EXPECT_EQ(-4, GetExtrinsicParameters(h, nullptr, trans, 0));
  EXPECT_EQ(-4, GetExtrinsicParams(h, rot, nullptr));
}

TEST_F(QueryTest, ImageSizes) {
  struct Case {
    IMAGE_SELECT kind;
    int flag;
    int w, h, expected;
  };
  // The depth cut gives 12 - 2 = 10 by 13 - 3 = 10, and 96 x 72 colour halves to 48 x 36.
  // Registered depth takes the binned colour size even without the ROI flag, colour moved onto
  // depth takes the depth cut, and flag -1 gives the full depth size for the colour kind too.
  const Case cases[] = {
      {IMAGE_TOF, 0, 64, 48, 0},
      {IMAGE_TOF, ENABLE_ROI_BINNING, 10, 10, 0},
      {IMAGE_TOF, ENABLE_ROI_BINNING | ENABLE_UNDISTORT, 10, 10, 0},
      {IMAGE_RGB, 0, 96, 72, 0},
      {IMAGE_RGB, ENABLE_ROI_BINNING, 48, 36, 0},
      {IMAGE_TOF, ENABLE_RGBD, 48, 36, 0},
      {IMAGE_TOF, ENABLE_RGBD_SPARSE, 48, 36, 0},
      {IMAGE_RGB, ENABLE_RGB_TO_D | ENABLE_ROI_BINNING, 10, 10, 0},
      {IMAGE_RGB, -1, 64, 48, 0},
      {static_cast<IMAGE_SELECT>(7), 0, 0, 0, -4},
  };
  for (const auto& tc : cases) {
    // Starting at -1 shows that a refused kind writes zeros and does not leave the outputs alone.
    int w = -1, hh = -1;
    EXPECT_EQ(tc.expected, GetImageSize(h, tc.kind, &w, &hh, tc.flag)) << tc.kind << " " << tc.flag;
    EXPECT_EQ(tc.w, w) << tc.kind << " " << tc.flag;
    EXPECT_EQ(tc.h, hh) << tc.kind << " " << tc.flag;
  }
}

TEST(HandleQuery, ImageSizeDefaultSettings) {
  htest::CaptureLog();
  void* h = htest::Calibrated();
  int w = -1, hh = -1;
  // No setting was made before this call, so the query creates a default one with binning 1 and no
  // cut, and the full size comes back.
  ASSERT_EQ(0, GetImageSize(h, IMAGE_RGB, &w, &hh, ENABLE_ROI_BINNING));
  EXPECT_EQ(96, w);
  EXPECT_EQ(72, hh);
  EXPECT_TRUE(P(h)->rgb_roi_param) << "made on the way";
  ReleaseHandle(&h);

  void* u = htest::Calibrated();
  // Layout 4 is one for which no colour setting gets created, so the colour size fails even with
  // flag 0.
  ASSERT_EQ(0, SetRgbImageType(u, 4));
  htest::ClearLog();
  EXPECT_EQ(-3, GetImageSize(u, IMAGE_RGB, &w, &hh, 0));
  EXPECT_EQ(0, w);
  EXPECT_EQ(0, hh);
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! roi", 2));
  ReleaseHandle(&u);

  void* bare = nullptr;
  ASSERT_EQ(0, CreateHandle(&bare));
  EXPECT_EQ(-3, GetImageSize(bare, IMAGE_TOF, &w, &hh, -1));
  EXPECT_EQ(-3, GetImageSize(bare, IMAGE_TOF, &w, &hh, 0));
  ReleaseHandle(&bare);
}

TEST(HandleQuery, RaysNeedTheirSetting) {
  htest::CaptureLog();
  void* h = htest::Calibrated();
  OvMat rays;
  ASSERT_EQ(0, GetIntrinsicRays(h, &rays, 0));
  // The returned rays share the calibration's buffer, so they belong to the handle and must not be
  // used once it is released.
  EXPECT_EQ(P(h)->intr_info->rays.data, rays.data) << "raw rays are not copied";
  EXPECT_EQ(48, rays.rows);
  EXPECT_EQ(3, rays.channels);
  // Unlike the size query, the rays query does not create a missing setting; these flags fail
  // until InitRoiAndBinning has run.
  for (int flag : {1, 2, 4, 16}) {
    htest::ClearLog();
    EXPECT_EQ(-3, GetIntrinsicRays(h, &rays, flag)) << flag;
    EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! roi", 2)) << flag;
  }
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 0.5f, 0, 0, 0, 0));
  ASSERT_EQ(0, GetIntrinsicRays(h, &rays, ENABLE_ROI_BINNING));
  EXPECT_EQ(24, rays.rows);
  EXPECT_EQ(32, rays.cols);
  // Undistorted rays follow the binned grid although the ROI flag is not given: 48 * 0.5 = 24
  // rows.
  ASSERT_EQ(0, GetIntrinsicRays(h, &rays, ENABLE_UNDISTORT));
  EXPECT_EQ(24, rays.rows);
  // The depth setting is not enough here, because rays for registered depth lie on the colour grid
  // and need the colour setting.
  EXPECT_EQ(-3, GetIntrinsicRays(h, &rays, ENABLE_RGBD));
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_RGB, 0.0f, 1.0f, 0, 0, 0, 0));
  ASSERT_EQ(0, GetIntrinsicRays(h, &rays, ENABLE_RGBD));
  EXPECT_EQ(72, rays.rows);
  EXPECT_EQ(96, rays.cols);
  ReleaseHandle(&h);
}

// A stereo pair's ROI/binning setting also places the depth camera's raw and
// rectified matrices on the cut, binned grid.
TEST(HandleQuery, StereoRoiSettingMovesTheDepthCameraMatrices) {
  Camera c;
  double t[3] = {-60, 0, 0};
  void* s = nullptr;
  ASSERT_EQ(0, InitStereoIntri(&s, c.k_tof, c.d_tof, c.k_tof, c.d_tof, c.rot, t, 64, 48, 64, 40));
  OvMat k, d;
  ASSERT_EQ(0, GetIntrinsic(s, IMAGE_TOF, &k, &d, 0));
  // The query output k is reused below, so both matrices are cloned as references before any
  // setting is made.
  const cv::Mat raw = View(k).clone();
  ASSERT_EQ(0, GetIntrinsic(s, IMAGE_STEREO, &k, &d, 0));
  const cv::Mat rectified = View(k).clone();
  ASSERT_EQ(0, InitRoiAndBinning(&s, IMAGE_STEREO, 0.0f, 0.5f, 4, 5, 20, 18));
  ASSERT_EQ(0, GetIntrinsic(s, IMAGE_TOF, &k, &d, ENABLE_ROI_BINNING));
  EXPECT_LT(MaxDiff(Adjusted(raw, 0.5, 4, 5), View(k)), 1e-9);
  ASSERT_EQ(0, GetIntrinsic(s, IMAGE_STEREO, &k, &d, ENABLE_ROI_BINNING));
  EXPECT_LT(MaxDiff(Adjusted(rectified, 0.5, 4, 5), View(k)), 1e-9);
  // A second setting replaces the first.
  ASSERT_EQ(0, InitRoiAndBinning(&s, IMAGE_STEREO, 0.0f, 1.0f, 2, 1, 40, 30));
  ASSERT_EQ(0, GetIntrinsic(s, IMAGE_TOF, &k, &d, ENABLE_ROI_BINNING));
  // The comparison starts again from the matrix taken before the first setting, so nothing may add
  // up. A centre x of 31.5 goes to 11.75 under the first setting and must go to 29.5 under the
  // second, not to 11.75 - 2.
  EXPECT_LT(MaxDiff(Adjusted(raw, 1.0, 2, 1), View(k)), 1e-9);
  ASSERT_EQ(0, GetIntrinsic(s, IMAGE_STEREO, &k, &d, ENABLE_ROI_BINNING));
  EXPECT_LT(MaxDiff(Adjusted(rectified, 1.0, 2, 1), View(k)), 1e-9);
  ReleaseHandle(&s);
}

TEST(HandleQuery, StereoMatrices) {
  void* h = htest::Calibrated();
  OvMat q, m1, m2, m3, m4, qc;
  // A handle that is not a stereo pair answers with success and empty matrices, so a caller has to
  // look at the data pointer and not just the return code.
  ASSERT_EQ(0, GetStereoQ(h, &q));
  EXPECT_EQ(nullptr, q.data);
  EXPECT_EQ(0, q.rows);
  ASSERT_EQ(0, GetFpgaMap(h, &m1, &m2, &m3, &m4, &qc));
  EXPECT_EQ(nullptr, m1.data);
  EXPECT_EQ(nullptr, qc.data);
  ReleaseHandle(&h);

  Camera c;
  double t[3] = {-60, 0, 0};
  void* s = nullptr;
  ASSERT_EQ(0, InitStereoIntri(&s, c.k_tof, c.d_tof, c.k_tof, c.d_tof, c.rot, t, 64, 48, 64, 40));
  ASSERT_EQ(0, GetStereoQ(s, &q));
  EXPECT_EQ(4, q.rows);
  EXPECT_EQ(4, q.cols);
  ASSERT_EQ(0, GetFpgaMap(s, &m1, &m2, &m3, &m4, &qc));
  // The pair was set up for 40 output rows, yet these maps cover all 48 raw rows.
  EXPECT_EQ(48, m1.rows) << "full-size maps";
  EXPECT_EQ(64, m4.cols);
  EXPECT_EQ(0, cv::norm(View(q), View(qc), cv::NORM_INF));
  ReleaseHandle(&s);
}

}  // namespace
