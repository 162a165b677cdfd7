// Edge masks: the automatic mask of every family (lens polygon against
// OpenCV's projection and polygon test, margins, the masking pass) and the
// Rin31 mask (uncalibrated pixels, Base64 escapes, viewing rays and the
// right-edge band).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "dtof_test_util.h"
#include "handle_test_util.h"
#include "ov_algo_params.h"
#include "ov_dtof_mask.h"
#include "ov_image_process_impl.h"
#include "rin31_module.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

constexpr int kRows = syn::kRows, kCols = syn::kCols;

// A handle whose ToF model is K (f 200, centre of the 240 x 96 image) with
// the given distortion and model number.
struct Camera {
  // The set-up call creates the handle because h is null on entry. A failed set-up is reported
  // with the model number, and the destructor releases the handle in either case.
  void* h = nullptr;
  Camera(int model, std::vector<double> d, double f = 200) {
    // The centre (119.5, 47.5) is ((240 - 1) / 2, (96 - 1) / 2), halfway between pixels, so no
    // pixel lies exactly on the axis.
    cv::Mat K = (cv::Mat_<double>(3, 3) << f, 0, 119.5, 0, f, 47.5, 0, 0, 1);
    // The vector is copied, so D owns its data, and shaped as a column, which ReferencePolygon
    // relies on when it takes rows 0 to 3 for a fisheye lens.
    cv::Mat D = cv::Mat(d, true).reshape(1, static_cast<int>(d.size()));
    EXPECT_EQ(InitTofIntriMatWithdistortModel(&h, htest::Rec(K), htest::Rec(D), kCols, kRows, model), 0) << model;
  }
  ~Camera() { ReleaseHandle(&h); }
  qv::IntrInfo& intr() { return *htest::P(h)->intr_info; }
};

// Runs one operator by hand: init first, then a parameter record, then work on a single element.
// No pipeline file or export is involved, so codes and exceptions arrive unchanged.
template <class Operator>
struct Rig {
  Operator op;
  std::shared_ptr<dtof_operator_param_base> prm;
  std::vector<PackDataHistogram> packs{1};
  int init_result = 0;
  Rig(void* handle, const json& params, const std::string& dir = ".") {
    packs[0].info = syn::Info();
    // Kept instead of asserted, since several tests expect init to fail. init_param runs
    // regardless, so Run may be called after a failed init.
    init_result = op.init(params, dir, packs[0].info, handle);
    prm = op.init_param(params);
  }
  // Assigning a cv::Mat shares its pixels, so what the operator writes in place shows up in the
  // caller's two images.
  int Run(cv::Mat& depth, cv::Mat& amplitude) {
    packs[0].depth = depth;
    packs[0].amplitude = amplitude;
    return op.work(packs, dtest::Params(), prm, nullptr);
  }
};

cv::Mat Filled(uint16_t v) { return cv::Mat(kRows, kCols, CV_16UC1, cv::Scalar(v)); }

// The reference polygon: midpoints undistorted and the sampled rectangle
// projected with OpenCV, truncated to pixels.
std::vector<cv::Point2f> ReferencePolygon(int model, const cv::Mat& K, const cv::Mat& D) {
  // Midpoints of the left, right, top and bottom edges. Only the x of the first two and the y of
  // the last two are used, to span an upright rectangle on the plane z = 1.
  const std::vector<cv::Point2f> mid = {{0, 48}, {240, 48}, {120, 0}, {120, 96}};
  std::vector<cv::Point2f> u;
  // cv::fisheye takes exactly four coefficients, so the fifth is cut off for model 15; the pinhole
  // functions take all five.
  if (model == 15)
    cv::fisheye::undistortPoints(mid, u, K, D.rowRange(0, 4));
  else
    cv::undistortPoints(mid, u, K, D);
  const float xl = u[0].x, xr = u[1].x, yt = u[2].y, yb = u[3].y;
  std::vector<cv::Point3f> outline;
  // Eleven points per side, 44 in all, run along the top to the right, down, back to the left and
  // up, so the ring closes. Each corner occurs twice: k = 10 here and k = 0 of the next side are
  // both (xr, yt).
  for (int k = 0; k <= 10; ++k) outline.emplace_back(xl + ((xr - xl) * k) / 10, yt, 1.0f);
  for (int k = 0; k <= 10; ++k) outline.emplace_back(xr, yt + ((yb - yt) * k) / 10, 1.0f);
  for (int k = 0; k <= 10; ++k) outline.emplace_back(xr - ((xr - xl) * k) / 10, yb, 1.0f);
  for (int k = 0; k <= 10; ++k) outline.emplace_back(xl, yb - ((yb - yt) * k) / 10, 1.0f);
  std::vector<cv::Point2f> px;
  const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
  if (model == 15)
    cv::fisheye::projectPoints(outline, px, zero, zero, K, D.rowRange(0, 4));
  else
    cv::projectPoints(outline, zero, zero, K, D, px);
  for (auto& p : px) p = cv::Point2f(std::trunc(p.x), std::trunc(p.y));
  return px;
}

}  // namespace

TEST(DtofAutoMask, WithoutDistortionOnlyRowZeroAndColumnZeroGo) {
  Camera cam(5, {0, 0, 0, 0, 0});
  Rig<remove_mask_auto> rig(cam.h, json::object());
  ASSERT_EQ(rig.init_result, 0);
  // The mask itself keeps all 23040 pixels, so the row and the column lost below come from the
  // margins, which take one line at top and left even when no margin is given.
  EXPECT_EQ(cv::countNonZero(rig.op.auto_mask), kRows * kCols);
  cv::Mat d = Filled(1500), a = Filled(800);
  ASSERT_EQ(rig.Run(d, a), 0);
  cv::Mat want = Filled(1500);
  want.row(0).setTo(0);
  want.col(0).setTo(0);
  EXPECT_EQ(cv::norm(d, want, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(a), cv::countNonZero(d));
}

TEST(DtofAutoMask, DistortedPolygonMatchesOpenCvProjection) {
  // (model, coefficients): strong barrel (pinhole family) and a fisheye lens.
  const struct {
    int model;
    std::vector<double> d;
  } cases[] = {{5, {-0.3, 0, 0, 0, 0}}, {15, {0.2, 0.05, 0, 0, 0}}};
  for (const auto& c : cases) {
    Camera cam(c.model, c.d);
    Rig<remove_mask_auto> rig(cam.h, json::object());
    ASSERT_EQ(rig.init_result, 0) << c.model;
    const cv::Mat& m = rig.op.auto_mask;
    const auto poly = ReferencePolygon(c.model, cam.intr().intr_tof, cam.intr().dist_tof);
    int checked = 0;
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kCols; ++x) {
        // The signed distance is positive inside the polygon, 0 on its edge and negative outside.
        const double dist = cv::pointPolygonTest(poly, cv::Point2f(x, y), true);
        if (std::abs(dist) <= 1.0) continue;  // edge pixels depend on the line rasteriser
        ++checked;
        ASSERT_EQ(m.at<uint8_t>(y, x), dist > 0 ? 255 : 0) << c.model << " at " << x << "," << y;
      }
    // Guards against a polygon that leaves hardly any pixel to compare: more than 11520 of 23040
    // must have been checked.
    EXPECT_GT(checked, kRows * kCols / 2);
    if (c.model == 5) {  // barrel: the corners fall outside
      for (const cv::Point p : {cv::Point(0, 0), cv::Point(239, 0), cv::Point(0, 95), cv::Point(239, 95)})
        EXPECT_EQ(m.at<uint8_t>(p), 0) << p;
      EXPECT_EQ(m.at<uint8_t>(48, 120), 255);
    }
  }
}

TEST(DtofAutoMask, OmnidirectionalModelIsAccepted) {
  Camera cam(16, {-150.0, 0.0, 1.0e-3, -1.0e-6, 1.0e-9}, 1.0);
  Rig<remove_mask_auto> rig(cam.h, json::object());
  ASSERT_EQ(rig.init_result, 0);
  // No OpenCV reference is built for model 16, so the test settles for a kept centre and more than
  // half of the image.
  EXPECT_EQ(rig.op.auto_mask.at<uint8_t>(48, 120), 255);
  EXPECT_GT(cv::countNonZero(rig.op.auto_mask), kRows * kCols / 2);
}

TEST(DtofAutoMask, UnsupportedOrMissingCameraModels) {
  htest::CaptureLog();
  {
    Camera cam(5, {0, 0, 0, 0, 0});
    for (const int model : {0, 4, 17}) {
      // The number is changed in the stored model after a valid set-up, so the refusal comes from
      // the operator's own check.
      cam.intr().tof_dist_model = model;
      remove_mask_auto op;
      EXPECT_EQ(op.init(json::object(), ".", syn::Info(), cam.h), -16) << model;
    }
    EXPECT_EQ(htest::Count("unsupport distort model", 2), 3);
    // Back to an accepted number, so that the next refusal can only be due to the empty distortion
    // matrix.
    cam.intr().tof_dist_model = 5;
    cam.intr().dist_tof = cv::Mat();
    remove_mask_auto op;
    EXPECT_EQ(op.init(json::object(), ".", syn::Info(), cam.h), -16);
    EXPECT_EQ(htest::Count("intr module uninitialized or empty Intric :[200, 0, 119.5;", 2), 1);
  }
  void* bare = nullptr;
  ASSERT_EQ(CreateHandle(&bare), 0);
  remove_mask_auto op;
  EXPECT_EQ(op.init(json::object(), ".", syn::Info(), bare), -16);
  EXPECT_EQ(op.init(json::object(), ".", syn::Info(), nullptr), -16);
  ReleaseHandle(&bare);
}

TEST(DtofAutoMask, MarginsAndSwitches) {
  Camera cam(5, {0, 0, 0, 0, 0});
  // (params, columns removed at left, at right, rows removed at top, at bottom)
  const struct {
    json params;
    // At left and top the count is margin + 1: left_mask 2 takes columns 0 to 2. At right and
    // bottom it is the margin itself: right_mask 2 takes 238 and 239. The negative margins here
    // take none, and 2.7 is cut to 2.
    int left, right, up, down;
  } cases[] = {
      {json::object(), 1, 0, 1, 0},
      {{{"left_mask", 2}, {"right_mask", 2}}, 3, 2, 1, 0},
      {{{"up_mask", 3}, {"down_mask", 1}, {"mask_enable", 0}}, 1, 0, 4, 1},  // mask_enable 0 still masks
      {{{"left_mask", -4}, {"up_mask", -1}, {"right_mask", 2.7}}, 0, 2, 0, 0},
  };
  for (const auto& c : cases) {
    Rig<remove_mask_auto> rig(cam.h, c.params);
    cv::Mat d = Filled(1000), a = Filled(10);
    ASSERT_EQ(rig.Run(d, a), 0) << c.params;
    cv::Mat want = Filled(1000);
    want.colRange(0, c.left).setTo(0);
    want.colRange(kCols - c.right, kCols).setTo(0);
    want.rowRange(0, c.up).setTo(0);
    want.rowRange(kRows - c.down, kRows).setTo(0);
    EXPECT_EQ(cv::norm(d, want, cv::NORM_INF), 0.0) << c.params;
    EXPECT_EQ(cv::countNonZero(a), cv::countNonZero(want)) << c.params;
  }
}

TEST(DtofAutoMask, FramesOfAnotherSizeAreRefusedUntouched) {
  Camera cam(5, {0, 0, 0, 0, 0});
  htest::CaptureLog();
  Rig<remove_mask_auto> rig(cam.h, json::object());
  cv::Mat d(kRows, kCols - 1, CV_16UC1, cv::Scalar(7)), a(kRows, kCols - 1, CV_16UC1, cv::Scalar(7));
  EXPECT_EQ(rig.Run(d, a), -4);
  EXPECT_EQ(cv::countNonZero(d != 7) + cv::countNonZero(a != 7), 0);
  // An empty amplitude counts as a wrong size too, and the depth beside it must stay as it was.
  cv::Mat d2 = Filled(7), empty;
  EXPECT_EQ(rig.Run(d2, empty), -4);
  EXPECT_EQ(cv::countNonZero(d2 != 7), 0);
  EXPECT_EQ(htest::Count("image size not match mask", 2), 2);
}

TEST(DtofAutoMask, MaskingPassEqualsSetToOnAnyShape) {
  // Sizes with and without a tail of fewer than 16 pixels; a view with gaps.
  for (const cv::Size size : {cv::Size(240, 96), cv::Size(13, 7), cv::Size(16, 1), cv::Size(5, 3)}) {
    // Counted in pixels, 23040 and 16 divide evenly by 16, while 91 leaves 11 over and 15 does not
    // fill a single block.
    cv::Mat mask(size, CV_8UC1);
    // The upper bound is exclusive, so this draws 0 or 1, and the scaling below gives the mask
    // values 0 and 255.
    cv::RNG(size.area()).fill(mask, cv::RNG::UNIFORM, 0, 2);
    mask *= 255;
    cv::Mat d = htest::RandomDepth(size.height, size.width, 0, 65536, 1);
    cv::Mat a = htest::RandomDepth(size.height, size.width, 0, 65536, 2);
    cv::Mat want_d = d.clone(), want_a = a.clone();
    want_d.setTo(0, mask == 0);
    want_a.setTo(0, mask == 0);
    ASSERT_TRUE(dtof::ApplyMask(mask, d, a, "test"));
    EXPECT_EQ(cv::norm(d, want_d, cv::NORM_INF), 0.0) << size;
    EXPECT_EQ(cv::norm(a, want_a, cv::NORM_INF), 0.0) << size;
  }
  cv::Mat big_d = htest::RandomDepth(40, 60, 1, 65536, 3), big_a = big_d.clone(), mask(20, 30, CV_8UC1);
  cv::RNG(9).fill(mask, cv::RNG::UNIFORM, 0, 2);
  mask *= 255;
  // The views lie in rows of 60 pixels but use 30, so each row is followed by a gap the pass must
  // step over.
  cv::Mat d = big_d(cv::Rect(3, 5, 30, 20)), a = big_a(cv::Rect(3, 5, 30, 20));
  cv::Mat want = d.clone();
  want.setTo(0, mask == 0);
  ASSERT_TRUE(dtof::ApplyMask(mask, d, a, "test"));
  EXPECT_EQ(cv::norm(d, want, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(a, want, cv::NORM_INF), 0.0);
}

// ---------------------------------------------------------------------------
// Rin31 mask

namespace {

void WriteZeroOffset(const cv::Mat& png) { ASSERT_TRUE(cv::imwrite("zero_offset.png", png)); }

std::vector<uint8_t> Png(const cv::Mat& m) {
  std::vector<uint8_t> bytes;
  cv::imencode(".png", m, bytes);
  return bytes;
}

}  // namespace

TEST(Rin31Mask, UncalibratedPixelsAreRemovedWithoutCalibJson) {
  Camera cam(5, {0, 0, 0, 0, 0});
  // A calib.json left by another test in the working directory could supply an offset for the
  // 65535 below.
  std::remove("calib.json");
  cv::Mat z = Filled(30);
  // 0 and 65535 both count as uncalibrated; here no embedded value can stand in for the 65535.
  z.at<uint16_t>(10, 10) = 0;
  z.at<uint16_t>(20, 30) = 65535;
  WriteZeroOffset(z);
  Rig<remove_mask_rin31> rig(cam.h, json::object());
  ASSERT_EQ(rig.init_result, 0);
  cv::Mat d = Filled(1500), a = Filled(900);
  ASSERT_EQ(rig.Run(d, a), 0);
  cv::Mat want = Filled(1500);
  want.row(0).setTo(0);
  want.col(0).setTo(0);
  want.at<uint16_t>(10, 10) = want.at<uint16_t>(20, 30) = 0;
  EXPECT_EQ(cv::norm(d, want, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(a), cv::countNonZero(want));
  EXPECT_TRUE(rig.op.right_edges.empty());
}

TEST(Rin31Mask, EscapesTakeTheEmbeddedOffsetsInOrder) {
  Camera cam(5, {0, 0, 0, 0, 0});
  cv::Mat z = Filled(30);
  // Four escapes; three embedded values 1000 (kept), 0 and 65535 (removed);
  // the fourth escape finds no value left and counts as uncalibrated.
  const cv::Point escapes[] = {{5, 5}, {6, 5}, {7, 5}, {8, 5}};
  // 65535 in the image asks for the next embedded value, taken from left to right along the row: x
  // = 5 gets 1000, 6 gets 0, 7 gets 65535 and 8 gets none.
  for (const auto& p : escapes) z.at<uint16_t>(p) = 65535;
  WriteZeroOffset(z);
  const cv::Mat embedded = (cv::Mat_<uint16_t>(1, 3) << 1000, 0, 65535);
  // base64_length counts offsets, not characters: 3 fits the data, 5 does not, which brings a
  // warning on stderr but the same mask.
  for (const int declared : {3, 5}) {
    dtest::WriteText("calib.json", json{{"base64", dtest::Base64(Png(embedded))}, {"base64_length", declared}}.dump());
    testing::internal::CaptureStderr();
    Rig<remove_mask_rin31> rig(cam.h, json::object());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rig.init_result, 0);
    EXPECT_EQ(err.find("Warning: Data length mismatch!") != std::string::npos, declared != 3) << err;
    const cv::Mat& m = rig.op.auto_mask;
    EXPECT_EQ(m.at<uint8_t>(5, 5), 255);
    EXPECT_EQ(m.at<uint8_t>(5, 6), 0);
    EXPECT_EQ(m.at<uint8_t>(5, 7), 0);
    EXPECT_EQ(m.at<uint8_t>(5, 8), 0);
    EXPECT_EQ(cv::countNonZero(m), kRows * kCols - 3);
  }
}

TEST(Rin31Mask, ZeroOffsetImageMissingOrMisshapen) {
  Camera cam(5, {0, 0, 0, 0, 0});
  std::remove("calib.json");
  htest::CaptureLog();
  std::remove("zero_offset.png");
  {
    Rig<remove_mask_rin31> rig(cam.h, json::object());
    EXPECT_EQ(rig.init_result, -4);
  }
  // 232 columns instead of 240: an image of the wrong shape gives the same code and log line as a
  // missing one.
  WriteZeroOffset(cv::Mat(kRows, kCols - 8, CV_16UC1, cv::Scalar(30)));
  {
    Rig<remove_mask_rin31> rig(cam.h, json::object());
    EXPECT_EQ(rig.init_result, -4);
  }
  EXPECT_EQ(htest::Count("load zero_offset fail,please check: .", 2), 2);
}

TEST(Rin31Mask, CorruptCalibJsonRefusesTheSetUpAndSaysWhy) {
  // A calib.json that fails before the offsets are read: init fails, and the
  // log names calib.json and the cause, not the image that is there.
  Camera cam(5, {0, 0, 0, 0, 0});
  // No pixel is an escape, so the embedded offsets would not even be needed; calib.json is read
  // and judged all the same.
  WriteZeroOffset(Filled(30));
  const cv::Mat embedded = (cv::Mat_<uint16_t>(1, 1) << 1000);
  struct Case {
    json doc;
    const char* cause;
  };
  const Case cases[] = {
      {json{{"base64", "AAAA"}}, "PNG decompression failed!"},                 // no image
      {json{{"base64", 5}}, "type must be string"},                             // not text
      {json{{"base64", dtest::Base64(Png(embedded))}, {"base64_length", "x"}}, "type must be number"},
  };
  htest::CaptureLog();
  for (const Case& c : cases) {
    htest::ClearLog();
    dtest::WriteText("calib.json", c.doc.dump());
    Rig<remove_mask_rin31> rig(cam.h, json::object());
    EXPECT_EQ(rig.init_result, -4) << c.doc;
    EXPECT_EQ(htest::Count("load calib.json failed! ./calib.json", 2), 1) << c.doc;
    EXPECT_EQ(htest::Count(std::string("zero offsets not loaded, calib.json is corrupt: "), 2), 1) << c.doc;
    EXPECT_EQ(htest::Count(c.cause, 2), 1) << c.doc;
    EXPECT_EQ(htest::Count("load zero_offset fail", 2), 0) << c.doc;
  }
  // The same image with a sound calib.json is accepted.
  htest::ClearLog();
  dtest::WriteText("calib.json", json{{"base64", dtest::Base64(Png(embedded))}, {"base64_length", 1}}.dump());
  Rig<remove_mask_rin31> rig(cam.h, json::object());
  EXPECT_EQ(rig.init_result, 0);
  EXPECT_EQ(htest::Count("calib.json", 2), 0);
}

TEST(Rin31Mask, CameraModelRules) {
  WriteZeroOffset(Filled(30));
  std::remove("calib.json");
  htest::CaptureLog();
  Camera omni(16, {-150.0, 0.0, 1.0e-3, -1.0e-6, 1.0e-9}, 1.0);
  Rig<remove_mask_rin31> rig(omni.h, json::object());
  EXPECT_EQ(rig.init_result, -16);  // accepted by the common mask, not here
  EXPECT_EQ(htest::Count("unsupport distort model", 2), 1);
  Rig<remove_mask_rin31> none(nullptr, json::object());
  EXPECT_EQ(none.init_result, -16);
  cv::Mat d = Filled(1), a = Filled(1);
  EXPECT_EQ(none.Run(d, a), -1);  // no mask: "src img empty"
}

TEST(Rin31Mask, RaysAreUnitFisheyeRays) {
  // A fisheye lens without distortion coefficients maps the normalised
  // radius r onto the angle r from the axis, so z = cos(r); the rays are
  // fisheye rays even for a pinhole camera model.
  for (const int model : {5, 15}) {
    Camera cam(model, {0, 0, 0, 0, 0});
    WriteZeroOffset(Filled(30));
    Rig<remove_mask_rin31> rig(cam.h, json::object());
    ASSERT_EQ(rig.init_result, 0);
    ASSERT_EQ(rig.op.rays.size(), cv::Size(kCols, kRows));
    for (int y = 0; y < kRows; y += 5)
      for (int x = 0; x < kCols; x += 7) {
        const cv::Vec3f r = rig.op.rays.at<cv::Vec3f>(y, x);
        // Example: pixel (0, 0) has a = -0.5975, b = -0.2375 and rd = 0.643, so z = cos(0.643) =
        // 0.80; a pinhole ray would have 0.84.
        const double a = (x - 119.5) / 200, b = (y - 47.5) / 200, rd = std::hypot(a, b);
        EXPECT_NEAR(cv::norm(r), 1.0, 1e-6);
        EXPECT_NEAR(r[2], std::cos(rd), 1e-5) << x << "," << y;
        if (rd > 0) EXPECT_NEAR(r[0], std::sin(rd) * a / rd, 1e-5) << x << "," << y;
      }
  }
}

TEST(Rin31Mask, RightEdgeBandFollowsDistance) {
  Camera cam(5, {0, 0, 0, 0, 0});
  WriteZeroOffset(Filled(30));
  // Coefficients for rows 0..3 only: row 2's 0 and row 3's negative one give
  // no band; rows from 4 on have none.
  dtest::WriteText("calib.json", json{{"right_edges", {2000000, 2000000, 0, -5}}}.dump());
  // Margins of -1 switch off the row and column removed by default, so that what row 0 loses is
  // due to the band alone.
  Rig<remove_mask_rin31> rig(cam.h, json{{"up_mask", -1}, {"left_mask", -1}});
  ASSERT_EQ(rig.init_result, 0);
  ASSERT_EQ(rig.op.right_edges, (std::vector<int>{2000000, 2000000, 0, -5}));
  cv::Mat d = Filled(0), a = Filled(50);
  // Row 0 at depth near 1000 along the axis, row 1 at 400, row 5 at 400.
  auto depth_for = [&](int r, int c, double z) {
    // Depth is measured along the ray, so z is divided by the ray's z part. Rounding up keeps the
    // product from falling below the wanted z, and the excess stays under 1.
    return static_cast<uint16_t>(std::ceil(z / rig.op.rays.at<cv::Vec3f>(r, c)[2]));
  };
  for (int c = 0; c < kCols; ++c) {
    d.at<uint16_t>(0, c) = depth_for(0, c, 1000);
    d.at<uint16_t>(1, c) = depth_for(1, c, 400);
    d.at<uint16_t>(2, c) = depth_for(2, c, 400);
    d.at<uint16_t>(3, c) = depth_for(3, c, 400);
    d.at<uint16_t>(5, c) = depth_for(5, c, 400);
  }
  d.at<uint16_t>(1, kCols - 5) = 0;  // no depth: never in a band
  const cv::Mat before = d.clone();
  ASSERT_EQ(rig.Run(d, a), 0);
  auto removed_at_right = [&](int r) {
    // Counts from the right border inwards and stops at the first pixel with depth or amplitude
    // left.
    int n = 0;
    for (int c = kCols - 1; c >= 0 && d.at<uint16_t>(r, c) == 0 && a.at<uint16_t>(r, c) == 0; --c) ++n;
    return n;
  };
  EXPECT_EQ(removed_at_right(0), 2);  // z about 1000: w = 2000000 / z / z = 2
  // Row 1: z about 400 gives 12, at most 10 columns; the pixel without depth keeps its amplitude.
  for (int c = kCols - 11; c < kCols; ++c) {
    // The band covers columns 230 to 239. Column 235 had no depth, so its amplitude of 50 stays,
    // while its depth reads 0 either way; 229 lies just outside.
    const bool in_band = c >= kCols - 10;
    EXPECT_EQ(a.at<uint16_t>(1, c) == 0, in_band && c != kCols - 5) << c;
    EXPECT_EQ(d.at<uint16_t>(1, c) == 0, in_band) << c;
  }
  EXPECT_EQ(removed_at_right(2), 0);
  EXPECT_EQ(removed_at_right(3), 0);
  EXPECT_EQ(removed_at_right(5), 0);
  EXPECT_EQ(cv::norm(d.rowRange(6, kRows), before.rowRange(6, kRows), cv::NORM_INF), 0.0);
}

TEST(Rin31Mask, SwitchAndSizeRules) {
  Camera cam(5, {0, 0, 0, 0, 0});
  WriteZeroOffset(Filled(30));
  std::remove("calib.json");
  // Here the switch turns off the margins as well, unlike the common mask, which still works with
  // mask_enable 0.
  Rig<remove_mask_rin31> off(cam.h, json{{"mask_enable", 0}});
  cv::Mat d = Filled(5), a = Filled(5);
  ASSERT_EQ(off.Run(d, a), 0);
  EXPECT_EQ(cv::countNonZero(d != 5), 0);
  cv::Mat empty;
  // An empty depth image is refused even when the mask is switched off.
  EXPECT_EQ(off.Run(empty, a), -1);
  Rig<remove_mask_rin31> on(cam.h, json::object());
  cv::Mat small(kRows - 1, kCols, CV_16UC1, cv::Scalar(5)), small_a = small.clone();
  EXPECT_EQ(on.Run(small, small_a), -4);
  EXPECT_EQ(cv::countNonZero(small != 5), 0);
}

TEST(Rin31Mask, ExceptionsOfInitReachTheExportAsInitFailure) {
  // An intrinsic matrix OpenCV refuses: the undistortion throws.
  Camera cam(5, {0, 0, 0, 0, 0});
  cam.intr().intr_tof = cv::Mat::eye(2, 2, CV_64F);
  WriteZeroOffset(Filled(30));
  remove_mask_rin31 op;
  EXPECT_THROW(op.init(json::object(), ".", syn::Info(), cam.h), cv::Exception);
  dtest::WritePipeline(".", json::array({json::array({dtest::Step("remove_mask", "rin31")})}));
  const InputInfo info = syn::Info();
  // Called directly, the operator lets the exception through; the export turns OpenCV's into -17,
  // apart from the -16 of a plain refusal.
  EXPECT_EQ(InitDtofHandle(&cam.h, ".", &info), -16);
}
