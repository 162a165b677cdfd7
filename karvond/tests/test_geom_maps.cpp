// Undistortion maps and cross-camera products against OpenCV's map builders.
#include <gtest/gtest.h>

#include <memory>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_image_process_impl.h"

namespace {

// Largest absolute element difference, so one bound covers a whole map. cv::norm throws when sizes
// or types differ, so each use also checks the shape.
double Inf(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// The principal point (81, 59) is one pixel from the centre of a 160x120 frame and the focal
// lengths differ by 1, so the focal equalisation tested further down stays out of play.
const cv::Mat kK = (cv::Mat_<double>(3, 3) << 200, 0, 81, 0, 201, 59, 0, 0, 1);
const cv::Mat kD = (cv::Mat_<double>(5, 1) << -0.2, 0.08, 0.001, -0.0007, -0.01);

// Selectors 0.5-scaled or not make no difference here: without a prior Init call the ToF, colour
// and stereo selections are refused with -25.
TEST(GeomMaps, NotSetUp) {
  qv::IntrInfo m;
  qv::RoiBinningParam roi(160, 120, 1.f, 0, 0, 160, 120);
  EXPECT_EQ(m.generateMap(IMAGE_TOF, 0.5f, &roi), -25);
  EXPECT_EQ(m.generateMap(IMAGE_RGB, 0.5f, &roi), -25);
  EXPECT_EQ(m.generateMap(static_cast<IMAGE_SELECT>(2), 0.5f, &roi), -25);
  // A refused call must not leave the caller's ROI pointer behind in the object.
  EXPECT_EQ(m.tof_roi_param, nullptr);
  // Selector 4 needs no camera, so it succeeds even on an empty object.
  EXPECT_EQ(m.generateMap(static_cast<IMAGE_SELECT>(4), 0.5f, &roi), 0);
}

TEST(GeomMaps, TofPinholeMatchesOpenCV) {
  qv::IntrInfo m;
  m.InitTof(kK, kD, 160, 120, 5);
  // Binning 0.5 turns 160x120 into 80x60. The last four numbers are start and exclusive end:
  // columns 5 to 70 and rows 4 to 54 give the 65x50 map expected below.
  qv::RoiBinningParam roi(160, 120, 0.5f, 5, 4, 70, 54);
  ASSERT_EQ(m.generateMap(IMAGE_TOF, 0.5f, &roi), 0);
  // The object keeps the caller's pointer and not a copy, so the ROI has to outlive every later
  // use of tof_roi_param.
  EXPECT_EQ(m.tof_roi_param, &roi);
  EXPECT_EQ(m.tof_undistort_scale, 0.5f);
  // The new matrix is estimated at full model size. Binning and crop are applied to it afterwards;
  // estimating on the cropped frame would give other focal lengths.
  cv::Mat nk = cv::getOptimalNewCameraMatrix(kK, kD, cv::Size(160, 120), 0.5);
  EXPECT_LT(Inf(m.intr_tof_undist, nk), 1e-9);  // centred and square: no equalisation
  // apply_on_intr takes a non-const reference, hence the cast. kK is shared by other tests, which
  // rely on it staying unchanged.
  cv::Mat kroi = roi.apply_on_intr(const_cast<cv::Mat&>(kK));
  cv::Mat nkroi = roi.apply_on_intr(nk);
  cv::Mat mx, my;
  // Both matrices carry the ROI, so map entries are pixel positions in the binned and cropped
  // source image, not in the full frame.
  cv::initUndistortRectifyMap(kroi, kD, cv::Mat(), nkroi, cv::Size(65, 50), CV_32FC1, mx, my);
  EXPECT_EQ(m.map_tof_x.size(), cv::Size(65, 50));
  EXPECT_LT(Inf(m.map_tof_x, mx), 1e-4);
  EXPECT_LT(Inf(m.map_tof_y, my), 1e-4);
  // Rays of the undistorted grid at model size.
  ASSERT_EQ(m.rays_undist.size(), cv::Size(160, 120));
  // Indexing is (row, column), so column 11 goes with x and row 7 with y. The rays cover the
  // uncropped model grid, hence nk and not nkroi.
  const cv::Vec3f r = m.rays_undist.at<cv::Vec3f>(7, 11);
  EXPECT_NEAR(r[0], (11 - nk.at<double>(0, 2)) / nk.at<double>(0, 0), 1e-6);
  EXPECT_NEAR(r[1], (7 - nk.at<double>(1, 2)) / nk.at<double>(1, 1), 1e-6);
  // Scale 0 keeps the intrinsic matrix.
  ASSERT_EQ(m.generateMap(IMAGE_TOF, 0.f, &roi), 0);
  EXPECT_EQ(Inf(m.intr_tof_undist, kK), 0.0);
}

TEST(GeomMaps, FisheyeMatchesOpenCV) {
  cv::Mat K = (cv::Mat_<double>(3, 3) << 120, 0, 80, 0, 121, 60, 0, 0, 1);
  // The fifth coefficient is padding. OpenCV's fisheye functions take exactly four, which is why D
  // is cut to rows 0 to 3 for the reference.
  cv::Mat D = (cv::Mat_<double>(5, 1) << 0.05, -0.01, 0.002, -0.0005, 0);
  qv::IntrInfo m;
  m.InitTof(K, D, 160, 120, 15);
  qv::RoiBinningParam roi(160, 120, 1.f, 0, 0, 160, 120);
  ASSERT_EQ(m.generateMap(IMAGE_TOF, 0.6f, &roi), 0);
  cv::Mat nk;
  // The scale 0.6 plays the part of OpenCV's balance argument. The ROI is the full frame at
  // binning 1, so nk serves directly as the matrix of the output grid.
  cv::fisheye::estimateNewCameraMatrixForUndistortRectify(K, D.rowRange(0, 4), cv::Size(160, 120),
                                                          cv::Mat::zeros(3, 1, CV_64F), nk, 0.6);
  EXPECT_LT(Inf(m.intr_tof_undist, nk), 1e-5);
  cv::Mat mx, my;
  cv::fisheye::initUndistortRectifyMap(K, D.rowRange(0, 4), cv::Mat::eye(3, 3, CV_64F), nk, cv::Size(160, 120),
                                       CV_32FC1, mx, my);
  EXPECT_LT(Inf(m.map_tof_x, mx), 1e-4);
  EXPECT_LT(Inf(m.map_tof_y, my), 1e-4);
}

TEST(GeomMaps, OmnidirectionalTof) {
  cv::Mat K = (cv::Mat_<double>(3, 3) << 1, 0, 80, 0, 1, 60, 0, 0, 1);
  cv::Mat D = (cv::Mat_<double>(5, 1) << -100, 0, 4e-3, -2e-5, 5e-8);
  qv::IntrInfo m;
  m.InitTof(K, D, 160, 120, 16);
  ASSERT_TRUE(m.tof_inited);
  qv::RoiBinningParam roi(160, 120, 1.f, 0, 0, 160, 120);
  ASSERT_EQ(m.generateMap(IMAGE_TOF, 0.f, &roi), 0);  // factor 1 even at scale 0
  // The focal length is a0 divided by the factor: -100 / 1 = -100. The centre is half the frame,
  // 160 / 2 = 80.
  EXPECT_DOUBLE_EQ(m.intr_tof_undist.at<double>(0, 0), -100.0);
  EXPECT_DOUBLE_EQ(m.intr_tof_undist.at<double>(0, 2), 80.0);
  EXPECT_EQ(m.map_tof_x.size(), cv::Size(160, 120));
  // Centre of the pinhole grid looks down the axis: the distortion centre.
  EXPECT_NEAR(m.map_tof_x.at<float>(60, 80), 80.f, 1e-3);
  EXPECT_NEAR(m.map_tof_y.at<float>(60, 80), 60.f, 1e-3);
}

// Focal-length equalisation on skewed estimates (nearly undistorted lens).
TEST(GeomMaps, FocalEqualisation) {
  // Expected focal lengths after the estimate and a possible equalisation. For ToF, 500 and 560
  // differ by 60, above 0.05 x 1060 = 53, so both become the mean 530, or the larger value 560 at
  // very small scales. Colour equalises already at a difference of 20, and its small-scale value
  // is 1.01 x 520 = 525.2.
  struct Case {
    double fx, fy;
    float scale;
    bool colour;
    double expect_fx, expect_fy;
  } cases[] = {
      {500, 540, 0.5f, false, 500, 540},  // 40 is not above 0.05 x 1040
      {500, 560, 0.5f, false, 530, 530},     {500, 560, 0.01f, false, 560, 560},
      {500, 560, 0.011f, false, 560, 560},  // 0.011f is just below 0.011
      {500, 560, 0.0111f, false, 530, 530},  {500, 520, 0.5f, true, 510, 510},
      {500, 520, 0.01f, true, 525.2, 525.2},
  };
  for (const auto& c : cases) {
    cv::Mat K = (cv::Mat_<double>(3, 3) << c.fx, 0, 320, 0, c.fy, 240, 0, 0, 1);
    // k1 = 2e-5 is small enough to leave the focal lengths almost alone, yet above the 1e-5 from
    // which a lens counts as distorted.
    cv::Mat D = (cv::Mat_<double>(5, 1) << 2e-5, 0, 0, 0, 0);
    qv::IntrInfo m;
    qv::RoiBinningParam roi(640, 480, 1.f, 0, 0, 640, 480);
    cv::Mat out;
    if (c.colour) {
      m.InitRgb(K, D, cv::Mat(), cv::Mat(), 640, 480, 5);
      ASSERT_EQ(m.generateMap(IMAGE_RGB, c.scale, &roi), 0);
      out = m.intr_rgb_undist;
    } else {
      m.InitTof(K, D, 640, 480, 5);
      ASSERT_EQ(m.generateMap(IMAGE_TOF, c.scale, &roi), 0);
      out = m.intr_tof_undist;
    }
    // The estimate itself shrinks the focal lengths slightly (about 0.2 %).
    EXPECT_NEAR(out.at<double>(0, 0), c.expect_fx, 1.5) << c.fx << " " << c.fy << " " << c.scale;
    EXPECT_NEAR(out.at<double>(1, 1), c.expect_fy, 1.5) << c.fx << " " << c.fy << " " << c.scale;
    // Exact comparison is intended: equalisation writes one value to both entries, while an
    // untouched estimate keeps them apart.
    EXPECT_EQ(out.at<double>(0, 0) == out.at<double>(1, 1), c.expect_fx == c.expect_fy);
  }
  // An off-centre principal point triggers it even with equal focal lengths.
  cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320 + 0.3 * 640, 0, 500, 240, 0, 0, 1);
  cv::Mat D = (cv::Mat_<double>(5, 1) << 2e-5, 0, 0, 0, 0);
  qv::IntrInfo m;
  m.InitTof(K, D, 640, 480, 5);
  qv::RoiBinningParam roi(640, 480, 1.f, 0, 0, 640, 480);
  ASSERT_EQ(m.generateMap(IMAGE_TOF, 0.5f, &roi), 0);
  // The principal point is at 320 + 192 = 512, which is 30 % of the width off centre. Only the
  // focal lengths are replaced by their mean; the estimated principal point stays.
  cv::Mat est = cv::getOptimalNewCameraMatrix(K, D, cv::Size(640, 480), 0.5);
  const double f = (est.at<double>(0, 0) + est.at<double>(1, 1)) / 2;
  EXPECT_NEAR(m.intr_tof_undist.at<double>(0, 0), f, 1e-9);
  EXPECT_NEAR(m.intr_tof_undist.at<double>(0, 2), est.at<double>(0, 2), 1e-9);
}

TEST(GeomMaps, ColourMapsWithChromaBlocks) {
  qv::IntrInfo m;
  m.InitRgb(kK, kD, cv::Mat(), cv::Mat(), 160, 120, 5);
  // Height 120 divides evenly: 180 map rows, all used by luma and blocks. Height 118 gives 177
  // rows, of which 118 + 2 x 29 = 176 are covered, so one row is left over.
  for (int h : {120, 118}) {
    qv::RoiBinningParam roi(160, 120, 1.f, 0, 0, 160, h);
    ASSERT_EQ(m.generateMap(IMAGE_RGB, 0.5f, &roi), 0);
    const int rows = static_cast<int>(1.5 * h);
    ASSERT_EQ(m.map_rgb_x.size(), cv::Size(160, rows));
    cv::Mat mx, my;
    // The reference is built over all 1.5 h rows, because the leftover row is compared with its
    // continuation below the luma part.
    cv::initUndistortRectifyMap(m.intr_rgb_roi, kD, cv::Mat(), m.intr_rgb_undist_roi, cv::Size(160, rows), CV_32FC1, mx,
                                my);
    EXPECT_LT(Inf(m.map_rgb_x.rowRange(0, h), mx.rowRange(0, h)), 1e-4);
    cv::Mat rx, ry;
    cv::resize(mx.rowRange(0, h), rx, cv::Size(80, h / 4), 0, 0, cv::INTER_LINEAR);
    cv::resize(my.rowRange(0, h), ry, cv::Size(80, h / 4), 0, 0, cv::INTER_LINEAR);
    const cv::Point origin[4] = {{0, h}, {0, h + h / 4}, {80, h}, {80, h + h / 4}};
    const cv::Point2f offset[4] = {{0, 0}, {0, float(h / 4)}, {80, 0}, {80, float(h / 4)}};
    // Each block is a shrunken luma map whose values are moved to the matching block of the
    // source. With h = 120, luma position (100, 40) in block 3 becomes x = 50 + 80 = 130 and y =
    // 10 + 120 + 30 = 160.
    for (int b = 0; b < 4; ++b) {
      cv::Rect region(origin[b].x, origin[b].y, 80, h / 4);
      EXPECT_LT(Inf(m.map_rgb_x(region), rx * 0.5 + offset[b].x), 1e-4) << b;
      EXPECT_LT(Inf(m.map_rgb_y(region), ry * 0.25 + h + offset[b].y), 1e-4) << b;
    }
    if (h % 4) {  // rows past the blocks keep the continuous map
      EXPECT_LT(Inf(m.map_rgb_x.row(rows - 1), mx.row(rows - 1)), 1e-4);
    }
    // Rays exist for the h luma rows only, not for the chroma rows of the map.
    ASSERT_EQ(m.rays_rgb.size(), cv::Size(160, h));
  }
}

TEST(GeomMaps, CrossCameraProducts) {
  cv::Mat Kc = (cv::Mat_<double>(3, 3) << 300, 0, 160, 0, 300, 120, 0, 0, 1);
  cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.01, -0.02, 0.005), R;
  cv::Rodrigues(rvec, R);
  cv::Mat T = (cv::Mat_<double>(3, 1) << 0.05, 0.001, 0.002);
  qv::IntrInfo m;
  m.InitTof(kK, kD, 160, 120, 5);
  m.InitRgb(Kc, cv::Mat::zeros(5, 1, CV_64F), R, T, 320, 240, 5);
  // The pointers handed over below stay valid until the end of the test, as the object does not
  // own its ROIs.
  auto tof_roi = std::make_shared<qv::RoiBinningParam>(160, 120, 0.5f, 0, 0, 80, 60);
  auto rgb_roi = std::make_shared<qv::RoiBinningParam>(320, 240, 1.f, 0, 0, 320, 240);
  ASSERT_EQ(m.generateMap(IMAGE_TOF, 0.01f, tof_roi.get()), 0);
  ASSERT_EQ(m.generateMap(IMAGE_RGB, 0.01f, rgb_roi.get()), 0);
  cv::Mat mx, my;
  // One entry per colour pixel, pointing into the undistorted ToF ROI grid. Both sides are already
  // undistorted, hence zero coefficients and no rotation.
  cv::initUndistortRectifyMap(m.intr_tof_undist_roi, cv::Mat::zeros(1, 5, CV_64F), cv::Mat(), m.intr_rgb_undist_roi,
                              cv::Size(320, 240), CV_32FC1, mx, my);
  EXPECT_LT(Inf(m.map_tof_to_rgb_x, mx), 1e-4);
  EXPECT_LT(Inf(m.map_tof_to_rgb_y, my), 1e-4);
  ASSERT_EQ(m.map_rgb_to_tof_x.size(), cv::Size(80, 90));
  cv::Mat ix, iy;
  // OpenCV applies the inverse of the rotation it is given, so passing R.inv() turns ToF rays by R
  // into the colour frame. The map has 60 x 1.5 = 90 rows, and only the 60 luma rows are compared.
  cv::initUndistortRectifyMap(Kc, cv::Mat::zeros(1, 5, CV_64F), R.inv(), m.intr_tof_undist_roi, cv::Size(80, 90),
                              CV_32FC1, ix, iy);
  EXPECT_LT(Inf(m.map_rgb_to_tof_x.rowRange(0, 60), ix.rowRange(0, 60)), 1e-4);
  // The 0.05 passed to InitRgb is taken as metres and stored as 50, which is then multiplied by
  // the ToF ROI focal length.
  EXPECT_NEAR(m.t_fx, 50 * m.intr_tof_undist_roi.at<double>(0, 0), 1e-9);
  // Rotated rays: R times the binned ray.
  ASSERT_EQ(m.rays_rot.size(), cv::Size(80, 60));
  cv::Mat binned;
  cv::resize(m.rays, binned, cv::Size(), 0.5, 0.5, cv::INTER_LINEAR);
  for (cv::Point p : {cv::Point(0, 0), cv::Point(40, 30), cv::Point(79, 59)}) {
    cv::Vec3f b = binned.at<cv::Vec3f>(p);
    cv::Mat v = R * (cv::Mat_<double>(3, 1) << b[0], b[1], b[2]);
    cv::Vec3f got = m.rays_rot.at<cv::Vec3f>(p);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], v.at<double>(i), 1e-5) << p;
  }
  ASSERT_EQ(m.rays_undist_rot.size(), cv::Size(80, 60));
  // Stereo select: rays_undist shares the rays.
  m.InitStereo(kK, kD, kK, kD, cv::Mat::eye(3, 3, CV_64F), (cv::Mat_<double>(3, 1) << -50, 0, 0), 160, 120, 160, 120);
  qv::RoiBinningParam sroi(160, 120, 1.f, 0, 0, 160, 120);
  ASSERT_EQ(m.generateMap(static_cast<IMAGE_SELECT>(2), 0.3f, &sroi), 0);
  // Equal data pointers mean one shared buffer, so a write through either matrix shows in the
  // other.
  EXPECT_EQ(m.rays_undist.data, m.rays.data);
}

}  // namespace
