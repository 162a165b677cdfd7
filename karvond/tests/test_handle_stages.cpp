// ROI/binning, undistortion and registration stages of the handle on the CPU,
// against OpenCV references and against the camera model called directly.
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "handle_test_util.h"
#include "load_cv_func.h"

namespace {

using htest::Camera;
using htest::P;
using htest::Rec;

bool Same(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm throws on a mismatch; the short-circuit
  // turns that into a plain false.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Every second pixel of every second row, starting at (x0, y0) of the binned frame.
cv::Mat Subsample(const cv::Mat& src, int step, cv::Rect roi) {
  // Output pixel (x, y) is source pixel (step * (roi.x + x), step * (roi.y + y)). With step 2 and
  // a 10 x 10 cut at (2, 3), the first output pixel is source (4, 6) and the last is (22, 24).
  cv::Mat out(roi.height, roi.width, src.type());
  for (int y = 0; y < roi.height; ++y)
    for (int x = 0; x < roi.width; ++x) src.row(step * (roi.y + y)).col(step * (roi.x + x)).copyTo(out.row(y).col(x));
  return out;
}

TEST(HandleRoi, BinningHalfTakesEverySecondPixel) {
  void* h = htest::Calibrated();
  ASSERT_NE(nullptr, h);
  struct Case {
    float scale;
    int lt_x, lt_y, br_x, br_y;
    cv::Rect roi;  // in binned pixels
    int step;
  };
  // Zero corners select the whole binned image, so 64 x 48 becomes 32 x 24 at 0.5 and 16 x 12 at
  // 0.25. Other corners count in binned pixels: (2, 3) to (12, 13) is a 10 x 10 cut. The step is
  // the inverse of the scale.
  const Case cases[] = {{0.5f, 0, 0, 0, 0, cv::Rect(0, 0, 32, 24), 2},
                        {0.5f, 2, 3, 12, 13, cv::Rect(2, 3, 10, 10), 2},
                        {0.25f, 0, 0, 0, 0, cv::Rect(0, 0, 16, 12), 4},
                        {1.0f, 5, 6, 25, 16, cv::Rect(5, 6, 20, 10), 1}};
  for (const auto& tc : cases) {
    ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, tc.scale, tc.lt_x, tc.lt_y, tc.br_x, tc.br_y));
    cv::Mat depth = htest::RandomDepth(48, 64, 1, 60000, 21);
    cv::Mat amp = htest::RandomDepth(48, 64, 0, 4000, 22);
    // The references are separate images made before the frame is handed over, so nothing the
    // stage does to its input can change them.
    const cv::Mat want_d = Subsample(depth, tc.step, tc.roi), want_a = Subsample(amp, tc.step, tc.roi);
    // A new frame has to reset the stage marks; otherwise the second case would find the stage
    // already done and skip it.
    ASSERT_EQ(0, SetSrcImage(h, Rec(depth), Rec(amp), OvMat()));
    ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
    EXPECT_TRUE(Same(want_d, P(h)->cur_depth)) << tc.scale << " " << tc.roi;
    EXPECT_TRUE(Same(want_a, P(h)->cur_ampt)) << tc.scale << " " << tc.roi;
    EXPECT_EQ(depth.data, P(h)->depth_full.data) << "depth before the stage is kept";
    EXPECT_EQ(1, P(h)->process_mark.depth_roi_binning);
    EXPECT_EQ(1, P(h)->process_mark.amp_roi_binning);
    int w = 0, hh = 0;
    ASSERT_EQ(0, GetImageSize(h, IMAGE_TOF, &w, &hh, ENABLE_ROI_BINNING));
    EXPECT_EQ(tc.roi.size(), cv::Size(w, hh));
    // Once per frame: a second call changes nothing.
    cv::Mat after = P(h)->cur_depth;
    ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
    EXPECT_EQ(after.data, P(h)->cur_depth.data);
    EXPECT_EQ(depth.data, P(h)->depth_full.data);
  }
  ReleaseHandle(&h);
}

// A failing crop-and-bin is reported; the frame keeps its depth and mark, so
// no stale output of an earlier frame is handed on.
TEST(HandleRoi, FailedBinningIsReported) {
  void* h = htest::Calibrated();
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 0.5f, 0, 0, 0, 0));
  // The first frame leaves a good result in the handle, so a failure on the second frame has
  // something stale that it could wrongly hand on.
  cv::Mat first = htest::RandomDepth(48, 64, 1, 9000, 60);
  ASSERT_EQ(0, SetSrcImage(h, Rec(first), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
  // Resizing goes through a replaceable function pointer. The test swaps in a lambda that throws,
  // and keeps the old pointer to put back.
  auto saved = cv_resize;
  cv_resize = [](cv::InputArray, cv::OutputArray, cv::Size, double, double, int) {
    throw cv::Exception(cv::Error::StsError, "injected", "resize", __FILE__, __LINE__);
  };
  cv::Mat second = htest::RandomDepth(48, 64, 1, 9000, 61);
  ASSERT_EQ(0, SetSrcImage(h, Rec(second), OvMat(), OvMat()));
  // The exception must not leave the stage but become code -26. A non-fatal EXPECT lets the test
  // go on to restore the pointer.
  EXPECT_EQ(-26, ApplyRoiAndBinning(h, IMAGE_TOF));
  cv_resize = saved;
  EXPECT_EQ(second.data, P(h)->cur_depth.data);
  EXPECT_EQ(0, P(h)->process_mark.depth_roi_binning);
  // No new frame is set here. The stage runs again on the second frame because the failure left
  // its mark at 0.
  ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));  // and it can run again
  EXPECT_TRUE(Same(Subsample(second, 2, cv::Rect(0, 0, 32, 24)), P(h)->cur_depth));
  ReleaseHandle(&h);
}

TEST(HandleRoi, SetUpChecks) {
  htest::CaptureLog();
  void* h = htest::Calibrated();
  ASSERT_NE(nullptr, h);
  struct Case {
    const char* name;
    float undist, bin;
    int lt_x, lt_y, br_x, br_y;
    int expected;
    const char* message;
  };
  // Binning must lie above 0 and not exceed 1. NaN has its own row because every ordered
  // comparison with it is false, so a check that looks for values outside the range would let it
  // pass. One reversed axis is enough to refuse the corners, and a left edge of 64 is already
  // outside columns 0 to 63. Negative left-top corners are accepted.
  const Case cases[] = {
      {"binning 0", 0.0f, 0.0f, 0, 0, 0, 0, -4, "binning scale not correct"},
      {"binning -1", 0.0f, -1.0f, 0, 0, 0, 0, -4, "binning scale not correct"},
      {"binning 1.5", 0.0f, 1.5f, 0, 0, 0, 0, -4, "binning scale not correct"},
      {"binning NaN", 0.0f, std::nanf(""), 0, 0, 0, 0, -4, "binning scale not correct"},
      {"binning 1", 0.0f, 1.0f, 0, 0, 0, 0, 0, nullptr},
      {"binning 0.25", 0.0f, 0.25f, 0, 0, 0, 0, 0, nullptr},
      {"reversed corners", 0.0f, 1.0f, 10, 10, 5, 20, -4, "ERROR: roi params not correct "},
      {"left-top at the width", 0.0f, 1.0f, 64, 0, 70, 10, -4, "ERROR: roi params not correct "},
      {"equal corners", 0.0f, 1.0f, 8, 8, 8, 8, 0, nullptr},
      {"negative left-top", 0.0f, 1.0f, -5, -5, 20, 20, 0, nullptr},
  };
  // The cases share one handle, so this also shows that a refused setting does not stop a good one
  // that follows.
  for (const auto& tc : cases) {
    htest::ClearLog();
    EXPECT_EQ(tc.expected, InitRoiAndBinning(&h, IMAGE_TOF, tc.undist, tc.bin, tc.lt_x, tc.lt_y, tc.br_x, tc.br_y))
        << tc.name;
    if (tc.message) {
      EXPECT_EQ(1, htest::Count(tc.message, 2)) << tc.name;
    }
  }
  // Equal corners mean the whole image: nothing changes.
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 1.0f, 8, 8, 8, 8));
  // The setting is held behind an untyped pointer, so it has to be cast before its fields can be
  // read.
  auto* s = static_cast<qv::RoiBinningParam*>(P(h)->tof_roi_param.get());
  EXPECT_FALSE(s->has_roi_binning);
  // Undistortion scale clamped into [0, 1].
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, -3.0f, 1.0f, 0, 0, 0, 0));
  EXPECT_EQ(0.0f, P(h)->intr_info->tof_undistort_scale);
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 7.0f, 1.0f, 0, 0, 0, 0));
  EXPECT_EQ(1.0f, P(h)->intr_info->tof_undistort_scale);
  ReleaseHandle(&h);
}

TEST(HandleRoi, ColourSetUpAndLayouts) {
  void* h = htest::Calibrated();
  ASSERT_NE(nullptr, h);
  EXPECT_FALSE(P(h)->tof_roi_param);
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_RGB, 0.0f, 0.5f, 0, 0, 0, 0));
  ASSERT_TRUE(P(h)->tof_roi_param) << "a default depth setting comes first";
  // The depth setting made on the way has scale 1 and no cut, so it leaves depth images as they
  // are.
  auto* tof = static_cast<qv::RoiBinningParam*>(P(h)->tof_roi_param.get());
  EXPECT_FLOAT_EQ(1.0f, tof->binning_scale);
  EXPECT_FALSE(tof->has_roi_binning);

  cv::Mat rgb(72, 96, CV_8UC3);
  cv::randu(rgb, 0, 255);
  ASSERT_EQ(0, SetSrcImage(h, OvMat(), OvMat(), Rec(rgb)));
  ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_RGB));
  cv::Mat want;
  // Colour is expected to blend neighbouring pixels, unlike depth and amplitude, which keep exact
  // source values by taking single pixels.
  cv::resize(rgb, want, cv::Size(), 0.5, 0.5, cv::INTER_LINEAR);
  EXPECT_TRUE(Same(want, P(h)->cur_rgb));
  ReleaseHandle(&h);

  // Once the layout is UYVY, the colour set-up does nothing.
  void* u = htest::Calibrated();
  ASSERT_EQ(0, SetRgbImageType(u, 4));
  // The call reports success although no setting is made, so the return code alone does not tell a
  // caller that a colour setting exists.
  EXPECT_EQ(0, InitRoiAndBinning(&u, IMAGE_RGB, 0.0f, 0.5f, 0, 0, 0, 0));
  EXPECT_EQ(0, InitRoiAndBinning(&u, IMAGE_RGB_UYVY, 0.0f, 0.5f, 0, 0, 0, 0));
  EXPECT_FALSE(P(u)->rgb_roi_param);
  ReleaseHandle(&u);

  // A 4:2:0 handle refuses the UYVY stage.
  htest::CaptureLog();
  void* y = htest::Calibrated();
  ASSERT_EQ(0, SetRgbImageType(y, 3));
  EXPECT_EQ(-4, ApplyRoiAndBinning(y, IMAGE_RGB_UYVY));
  EXPECT_EQ(1, htest::Count("image type not correct 3!=4", 2));
  ReleaseHandle(&y);
}

TEST(HandleRoi, PlanarYuvColourThroughRoiAndUndistortion) {
  void* h = htest::Calibrated();
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_RGB_YUV420, 0.0f, 0.5f, 0, 0, 0, 0));
  EXPECT_EQ(3, P(h)->rgb_image_type) << "the set-up switches the layout";
  // A 4:2:0 image of 96 x 72 has 72 luma rows and 36 rows' worth of chroma, 108 in one
  // single-channel matrix. Halved, that is 36 + 18 = 54 rows of 48 columns.
  cv::Mat yuv(108, 96, CV_8UC1);
  cv::randu(yuv, 0, 255);
  ASSERT_EQ(0, SetSrcImage(h, OvMat(), OvMat(), Rec(yuv)));
  ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_RGB));
  EXPECT_EQ(cv::Size(48, 54), P(h)->cur_rgb.size()) << "luma and chroma rows binned";
  EXPECT_EQ(1, P(h)->process_mark.rgb_roi_binning);
  // Undistortion works on the binned image and keeps its layout. The result is the calibration's
  // own buffer, not a copy of it.
  ASSERT_EQ(0, ApplyUndistort(h, IMAGE_RGB));
  EXPECT_EQ(cv::Size(48, 54), P(h)->cur_rgb.size());
  EXPECT_EQ(P(h)->intr_info->undist_rgb.data, P(h)->cur_rgb.data);
  EXPECT_EQ(1, P(h)->process_mark.rgb_undistort);
  OvMat c;
  // Null pointers mark the outputs the caller does not want. The colour output carries the layout
  // code in its flag.
  ASSERT_EQ(0, GetDstImage(h, nullptr, nullptr, &c));
  EXPECT_EQ(3, c.flag);
  int w = 0, hh = 0;
  ASSERT_EQ(0, GetImageSize(h, IMAGE_RGB, &w, &hh, ENABLE_ROI_BINNING));
  EXPECT_EQ(48, w);
  EXPECT_EQ(36, hh) << "height without the chroma rows";
  ReleaseHandle(&h);
}

TEST(HandleRoi, WithoutCalibration) {
  htest::CaptureLog();
  void* h = nullptr;
  // The handle starts out null, so this call creates one and then fails for want of calibration.
  // The caller still has to release it.
  EXPECT_EQ(-3, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 0.5f, 0, 0, 0, 0));
  ASSERT_NE(nullptr, h) << "the handle made on the way stays";
  EXPECT_GE(htest::Count("input PARAMS_HANDLE is NULL! intri", 2), 1);
  // With no setting there is nothing to cut or bin: the stage succeeds and marks both images as
  // done. Undistortion cannot do without the calibration and fails below.
  EXPECT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
  EXPECT_EQ(1, P(h)->process_mark.depth_roi_binning);
  EXPECT_EQ(1, P(h)->process_mark.amp_roi_binning);
  EXPECT_EQ(-3, ApplyUndistort(h, IMAGE_TOF));
  ReleaseHandle(&h);
}

TEST(HandleUndistort, DepthMatchesOpenCvRemap) {
  void* h = htest::Calibrated();
  ASSERT_NE(nullptr, h);
  // Binning 1 with no cut keeps the full 64 x 48 grid, so the reference maps can be built from the
  // plain calibration.
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.5f, 1.0f, 0, 0, 0, 0));
  OvMat k_new, d_zero;
  // The reference uses the handle's own new camera matrix, so this test checks the mapping and not
  // how that matrix was chosen.
  ASSERT_EQ(0, GetIntrinsic(h, IMAGE_TOF, &k_new, &d_zero, ENABLE_UNDISTORT));
  Camera cam;
  cv::Mat K(3, 3, CV_64F, cam.k_tof), D(5, 1, CV_64F, cam.d_tof);
  cv::Mat mx, my;
  cv::initUndistortRectifyMap(K, D, cv::Mat(), htest::View(k_new), cv::Size(64, 48), CV_32FC1, mx, my);
  cv::Mat depth = htest::RandomDepth(48, 64, 1, 9000, 5);
  cv::Mat amp = htest::RandomDepth(48, 64, 0, 900, 6);
  cv::Mat want_d, want_a;
  // Nearest sampling keeps real depth values where blending across an edge would invent distances,
  // and pixels that map outside the source become 0.
  cv::remap(depth, want_d, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
  cv::remap(amp, want_a, mx, my, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), Rec(amp), OvMat()));
  // The ROI stage was not called for this frame; undistortion runs it first, so that both stages
  // work on the same grid.
  ASSERT_EQ(0, ApplyUndistort(h, IMAGE_TOF));
  EXPECT_EQ(1, P(h)->process_mark.depth_roi_binning) << "the ROI stage is caught up";
  EXPECT_EQ(1, P(h)->process_mark.depth_undistort);
  EXPECT_EQ(1, P(h)->process_mark.amp_undistort);
  // Map values computed by two builds of the same formula may differ by an
  // ulp; allow a few border pixels to pick a neighbour.
  cv::Mat diff = P(h)->cur_depth != want_d;
  // The comparison gives a mask of differing pixels, so up to 5 of the 64 * 48 = 3072 may differ,
  // by whatever amount.
  EXPECT_LE(cv::countNonZero(diff), 5);
  EXPECT_LE(cv::countNonZero(P(h)->cur_ampt != want_a), 5);
  EXPECT_EQ(P(h)->intr_info->undist_depth.data, P(h)->cur_depth.data);
  ReleaseHandle(&h);
}

TEST(HandleUndistort, ForeignSizesAndRepeats) {
  htest::CaptureLog();
  void* h = htest::Calibrated();
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 1.0f, 0, 0, 0, 0));
  // The calibration is for 64 x 48. A frame of another size passes through untouched with a return
  // of 0 and its mark set, so the log line is the sign that no undistortion took place.
  cv::Mat big(480, 640, CV_16UC1, cv::Scalar(77));
  ASSERT_EQ(0, SetSrcImage(h, Rec(big), OvMat(), OvMat()));
  htest::ClearLog();
  EXPECT_EQ(0, ApplyUndistort(h, IMAGE_TOF));
  EXPECT_EQ(1, htest::Count("Not Apply Undistort[640 x 480] != [64 x 48]", 2));
  EXPECT_EQ(big.data, P(h)->cur_depth.data);
  EXPECT_EQ(1, P(h)->process_mark.depth_undistort);

  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_RGB, 0.0f, 1.0f, 0, 0, 0, 0));
  cv::Mat rgb(72, 96, CV_8UC3, cv::Scalar(1, 2, 3));
  ASSERT_EQ(0, SetSrcImage(h, OvMat(), OvMat(), Rec(rgb)));
  // Saving is switched on without naming a handle, so it is switched off again before the test
  // ends.
  SetEnableSaveImage(true, true);
  ASSERT_EQ(0, ApplyUndistort(h, IMAGE_RGB));
  EXPECT_EQ(1, P(h)->process_mark.rgb_undistort);
  htest::ClearLog();
  // The stage has already run for this frame. A repeated call must return before any work, which
  // shows in the absence of a save message.
  ASSERT_EQ(0, ApplyUndistort(h, IMAGE_RGB));
  EXPECT_EQ(0, htest::Count("save"));
  SetEnableSaveImage(false, false);
  ReleaseHandle(&h);
}

// Rectification maps of a side-by-side pair made here from the calibration
// with OpenCV (a mild lens: default scaling, no shift), cropped to the output
// rows: left x, left y, right x, right y.
std::vector<cv::Mat> StereoMaps(double* kl, double* dl, double* kr, double* dr, double* rot, double* t, cv::Size raw,
                                int out_rows) {
  cv::Mat R1, R2, P1, P2, Q;
  // Flags 0 leaves out the zero-disparity option, alpha -1 asks for OpenCV's default scaling, and
  // the new image size equals the raw one. R1 and P1 belong to the left camera, R2 and P2 to the
  // right.
  cv::stereoRectify(cv::Mat(3, 3, CV_64F, kl), cv::Mat(5, 1, CV_64F, dl), cv::Mat(3, 3, CV_64F, kr),
                    cv::Mat(5, 1, CV_64F, dr), raw, cv::Mat(3, 3, CV_64F, rot), cv::Mat(3, 1, CV_64F, t), R1, R2, P1,
                    P2, Q, 0, -1, raw);
  std::vector<cv::Mat> m(4);
  cv::initUndistortRectifyMap(cv::Mat(3, 3, CV_64F, kl), cv::Mat(5, 1, CV_64F, dl), R1, P1, raw, CV_32FC1, m[0], m[1]);
  cv::initUndistortRectifyMap(cv::Mat(3, 3, CV_64F, kr), cv::Mat(5, 1, CV_64F, dr), R2, P2, raw, CV_32FC1, m[2], m[3]);
  // The output of remap has the size of its maps, so cropping the maps crops the result to 40 rows
  // while sampling still reaches all 48 source rows. The clone gives each cropped map its own
  // storage.
  for (auto& k : m) k = k.rowRange(0, out_rows).clone();
  return m;
}

// One half of a side-by-side image through its maps; 16-bit images are
// sampled at the nearest source pixel, outside the source is 0.
cv::Mat Rectified(const cv::Mat& pair, int half, const std::vector<cv::Mat>& maps) {
  // For a pair 128 wide, half 0 takes columns 0 to 63 with maps 0 and 1, and half 1 takes columns
  // 64 to 127 with maps 2 and 3.
  const int w = pair.cols / 2;
  cv::Mat out;
  cv::remap(pair.colRange(half * w, (half + 1) * w), out, maps[2 * half], maps[2 * half + 1], cv::INTER_NEAREST,
            cv::BORDER_CONSTANT, cv::Scalar());
  return out;
}

cv::Mat SideBySide(const cv::Mat& left, const cv::Mat& right) {
  cv::Mat both;
  // Both images need the same type and number of rows, or hconcat throws.
  cv::hconcat(left, right, both);
  return both;
}

TEST(HandleUndistort, StereoPairs) {
  Camera c;
  // The right camera differs from the left, so using one camera's maps for the other half would
  // change the result.
  double kr[9] = {52, 0, 32.5, 0, 51, 24.5, 0, 0, 1};
  double dr[5] = {-0.09, 0.02, -0.001, 0.001, 0.0};
  double t[3] = {-60, 0, 0};
  const int out_rows = 40;  // of 48 raw rows: the initial ROI crops
  void* h = nullptr;
  ASSERT_EQ(0, InitStereoIntri(&h, c.k_tof, c.d_tof, kr, dr, c.rot, t, 64, 48, 64, out_rows));
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_STEREO, 0.0f, 1.0f, 0, 0, 0, 0));
  const std::vector<cv::Mat> maps = StereoMaps(c.k_tof, c.d_tof, kr, dr, c.rot, t, cv::Size(64, 48), out_rows);
  // A pair must be twice the raw width, 2 * 64 = 128 columns; 100 is refused with -11 and not
  // passed through.
  cv::Mat narrow(48, 100, CV_16UC1, cv::Scalar(5));
  ASSERT_EQ(0, SetSrcImage(h, Rec(narrow), OvMat(), OvMat()));
  EXPECT_EQ(-11, ApplyUndistort(h, IMAGE_STEREO));

  struct Kind {
    int kind;
    bool crop_depth, amp_pair;
  };
  // IMAGE_STEREO and IMAGE_STEREO_INIT_ROI, each without and with IMAGE_AMP_PAIR.
  const Kind kinds[] = {{2, false, false}, {18, false, true}, {5, true, false}, {21, true, true}};
  // The seed moves on with each image, so output left over from an earlier kind cannot match by
  // chance.
  uint64_t seed = 8;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.kind);
    cv::Mat pair = htest::RandomDepth(48, 128, 1, 5000, seed++);
    cv::Mat amp = htest::RandomDepth(48, 128, 1, 500, seed++);
    ASSERT_EQ(0, SetSrcImage(h, Rec(pair), Rec(amp), OvMat()));
    ASSERT_EQ(0, ApplyUndistort(h, static_cast<IMAGE_SELECT>(k.kind)));
    // The cropping kinds take the first 40 rows of each half without any remapping, while the
    // others expect each half rectified through its own maps.
    const cv::Mat want_depth = k.crop_depth
                                   ? SideBySide(pair(cv::Rect(0, 0, 64, out_rows)), pair(cv::Rect(64, 0, 64, out_rows)))
                                   : SideBySide(Rectified(pair, 0, maps), Rectified(pair, 1, maps));
    // Amplitude is rectified for all four kinds, even where depth is just cropped. Without the
    // pair flag the result is the left half alone, 64 columns wide, although the input is 128
    // wide.
    const cv::Mat want_amp =
        k.amp_pair ? SideBySide(Rectified(amp, 0, maps), Rectified(amp, 1, maps)) : Rectified(amp, 0, maps);
    EXPECT_TRUE(Same(want_depth, P(h)->cur_depth)) << "depth";
    EXPECT_TRUE(Same(want_amp, P(h)->cur_ampt)) << "amplitude";
    EXPECT_EQ(1, P(h)->process_mark.depth_undistort);
  }
  ReleaseHandle(&h);
}

TEST(HandleUndistort, InitialRoiCrop) {
  Camera c;
  double t[3] = {-60, 0, 0};
  void* h = nullptr;
  ASSERT_EQ(0, InitStereoIntri(&h, c.k_tof, c.d_tof, c.k_tof, c.d_tof, c.rot, t, 64, 48, 64, 40));
  cv::Mat depth = htest::RandomDepth(48, 64, 1, 5000, 10);
  cv::Mat amp = htest::RandomDepth(48, 64, 1, 500, 11);
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), Rec(amp), OvMat()));
  ASSERT_EQ(0, ApplyUndistort(h, IMAGE_TOF_INIT_ROI));
  // This kind is a plain cut to the 40 output rows: values stay as they are, for depth and
  // amplitude alike.
  EXPECT_TRUE(Same(depth.rowRange(0, 40), P(h)->cur_depth));
  EXPECT_TRUE(Same(amp.rowRange(0, 40), P(h)->cur_ampt));
  EXPECT_EQ(1, P(h)->process_mark.depth_undistort);
  // An amplitude image that does not fit the raw size makes this stage fail with -11.
  cv::Mat amp_small(10, 10, CV_16UC1);
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), Rec(amp_small), OvMat()));
  EXPECT_EQ(-11, ApplyUndistort(h, IMAGE_TOF_INIT_ROI));
  ReleaseHandle(&h);
}

// The registration stages hand the frame to the camera model unchanged:
// a twin model fed directly gives the same images. One worker: where samples
// of several stripes meet on a pixel, any of them may stay.
TEST(HandleRegistration, DenseAndSparseAgreeWithTheModel) {
  // The worker count is global and shared with the other tests, so it is remembered here and put
  // back at the end.
  const int before = qv::g_qv_thread_num;
  SetParallelThread(1);
  for (bool sparse : {false, true}) {
    void* h = htest::Calibrated();
    ASSERT_NE(nullptr, h);
    // The ratio has to equal the 1.0f passed to the twin model below, or the two would scale depth
    // differently.
    ASSERT_EQ(0, SetDepthRatio(h, 1.0f));
    cv::Mat depth = htest::RandomDepth(48, 64, 500, 3000, 12);
    cv::Mat amp = htest::RandomDepth(48, 64, 1, 900, 13);
    ASSERT_EQ(0, SetSrcImage(h, Rec(depth), Rec(amp), OvMat()));
    ASSERT_EQ(0, sparse ? ApplyRgbDSparse(h) : ApplyRgbD(h));
    ASSERT_TRUE(P(h)->rgb_roi_param) << "a default colour setting is made";
    EXPECT_EQ(1, P(h)->process_mark.depth_align_rgb);
    EXPECT_EQ(1, P(h)->enable_amp);

    void* twin = htest::Calibrated();
    // The handle under test made its own colour setting during registration. The twin needs the
    // same one for an exact match: undistortion scale 0.01, binning 1 and no cut.
    ASSERT_EQ(0, InitRoiAndBinning(&twin, IMAGE_RGB, 0.01f, 1.0f, 0, 0, 0, 0));
    qv::IntrInfo& m = *P(twin)->intr_info;
    cv::Mat d_out, a_out;
    // The twin gets its own copies, so its run cannot touch the images that the first handle was
    // given.
    cv::Mat d_in = depth.clone(), a_in = amp.clone();
    const int r = sparse ? m.alignTOFtoRGBSparse(d_in, &d_out, a_in, &a_out, false, false, 1.0f)
                         : m.alignTOFtoRGB(d_in, &d_out, a_in, &a_out, false, 1.0f);
    ASSERT_EQ(0, r);
    EXPECT_TRUE(Same(d_out, P(h)->cur_depth)) << (sparse ? "sparse" : "dense");
    EXPECT_TRUE(Same(a_out, P(h)->cur_ampt)) << (sparse ? "sparse" : "dense");
    EXPECT_EQ(cv::Size(96, 72), P(h)->cur_depth.size());

    // Once per frame, and the two share their mark.
    cv::Mat done = P(h)->cur_depth;
    // The other variant is called on purpose. It must see the shared mark and return, because a
    // second pass would take depth already on the colour grid for raw depth.
    ASSERT_EQ(0, sparse ? ApplyRgbD(h) : ApplyRgbDSparse(h));
    EXPECT_EQ(done.data, P(h)->cur_depth.data);
    ReleaseHandle(&twin);
    ReleaseHandle(&h);
  }
  SetParallelThread(before);
}

TEST(HandleRegistration, EdgeCases) {
  htest::CaptureLog();
  void* h = htest::Calibrated();
  // Empty depth: nothing registered, mark set.
  EXPECT_EQ(0, ApplyRgbD(h));
  EXPECT_EQ(1, P(h)->process_mark.depth_align_rgb);
  EXPECT_TRUE(P(h)->cur_depth.empty());
  // Amplitude of another size stays as it is.
  cv::Mat depth = htest::RandomDepth(48, 64, 500, 3000, 14);
  // A 10 x 10 amplitude cannot belong to 64 x 48 depth. Depth is registered alone, amplitude keeps
  // its buffer, and enable_amp reads 0.
  cv::Mat amp(10, 10, CV_16UC1, cv::Scalar(3));
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), Rec(amp), OvMat()));
  ASSERT_EQ(0, ApplyRgbD(h));
  EXPECT_EQ(cv::Size(96, 72), P(h)->cur_depth.size());
  EXPECT_EQ(amp.data, P(h)->cur_ampt.data);
  EXPECT_EQ(0, P(h)->enable_amp);
  ReleaseHandle(&h);

  // Colour onto depth.
  void* c = htest::Calibrated();
  htest::ClearLog();
  // Moving colour onto depth does not create a missing colour setting, although ApplyRgbD does so
  // for itself.
  EXPECT_EQ(-3, ApplyRgbtoD(c));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! roi", 2));
  ASSERT_EQ(0, InitRoiAndBinning(&c, IMAGE_RGB, 0.0f, 1.0f, 0, 0, 0, 0));
  EXPECT_EQ(0, ApplyRgbtoD(c)) << "no colour image";
  EXPECT_EQ(1, P(c)->process_mark.rgb_align_depth);
  cv::Mat rgb(72, 96, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat d2 = htest::RandomDepth(48, 64, 500, 3000, 15);
  ASSERT_EQ(0, SetSrcImage(c, Rec(d2), OvMat(), Rec(rgb)));
  // Switching the feature off makes the stage fail with -25. The same frame succeeds once it is on
  // again, so the failure must not set the mark.
  P(c)->enable_rgb_to_d = false;
  EXPECT_EQ(-25, ApplyRgbtoD(c));
  P(c)->enable_rgb_to_d = true;
  ASSERT_EQ(0, ApplyRgbtoD(c));
  // The colour image now has the depth camera's 64 x 48 grid and lives in the calibration's own
  // rgb_on_tof buffer.
  EXPECT_EQ(cv::Size(64, 48), P(c)->cur_rgb.size());
  EXPECT_EQ(P(c)->intr_info->rgb_on_tof.data, P(c)->cur_rgb.data);
  ReleaseHandle(&c);

  void* none = nullptr;
  ASSERT_EQ(0, CreateHandle(&none));
  EXPECT_EQ(-3, ApplyRgbD(none));
  EXPECT_EQ(-3, ApplyRgbDSparse(none));
  EXPECT_EQ(-3, ApplyRgbtoD(none));
  ReleaseHandle(&none);
}

}  // namespace
