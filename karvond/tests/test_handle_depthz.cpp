// ApplyDepthToZ / ApplyZToDepth on a handle: Z equals
// trunc(d / sqrt(x^2 + y^2 + 1)) with (x, y) the undistorted normalised
// coordinates of each pixel, taken here from OpenCV's undistortPoints.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <opencv2/calib3d.hpp>

#include "handle_test_util.h"

namespace {

using htest::Camera;
using htest::P;
using htest::Rec;

// Builds the expected factor 1 / |(x, y, 1)| for each pixel without using the library under test.
// The grid is pushed row by row, and the index arithmetic at the end relies on that order.
cv::Mat ReferenceFactor(const Camera& cam) {
  std::vector<cv::Point2f> px, norm;
  for (int r = 0; r < cam.tof_h; ++r)
    for (int c = 0; c < cam.tof_w; ++c) px.emplace_back(static_cast<float>(c), static_cast<float>(r));
  // cv::Mat wraps the arrays through a non-const pointer, so a mutable copy of the camera is
  // needed. K and D borrow its memory and must not outlive it.
  Camera c = cam;
  cv::Mat K(3, 3, CV_64F, c.k_tof), D(5, 1, CV_64F, c.d_tof);
  // Iterated to convergence: the default five iterations are not exact.
  cv::undistortPoints(px, norm, K, D, cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-14));
  cv::Mat f(cam.tof_h, cam.tof_w, CV_64F);
  for (size_t i = 0; i < norm.size(); ++i) {
    const double x = norm[i].x, y = norm[i].y;
    // Turns the flat index back into row and column: with a width of 64, index 130 is row 2,
    // column 2.
    f.at<double>(static_cast<int>(i) / cam.tof_w, static_cast<int>(i) % cam.tof_w) = 1.0 / std::sqrt(x * x + y * y + 1);
  }
  return f;
}

TEST(HandleDepthToZ, MatchesRaysFromTheCalibration) {
  const Camera cam;
  void* h = htest::Calibrated(cam);
  ASSERT_NE(nullptr, h);
  const cv::Mat factor = ReferenceFactor(cam);
  cv::Mat depth = htest::RandomDepth(cam.tof_h, cam.tof_w, 0, 8000, 31);
  // The conversion writes into the caller's pixels, so the input has to be deep-copied first; a
  // plain Mat copy would share the result.
  const cv::Mat before = depth.clone();
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyDepthToZ(h, 0, 0, 65535));
  EXPECT_EQ(1, P(h)->process_mark.depth_to_z);
  const cv::Mat z = P(h)->cur_depth;
  for (int r = 0; r < z.rows; ++r)
    for (int c = 0; c < z.cols; ++c) {
      const double want = std::trunc(before.at<uint16_t>(r, c) * factor.at<double>(r, c));
      const int got = z.at<uint16_t>(r, c);
      // One unit of slack is needed because a float product may land just on the other side of an
      // integer from the double reference before truncation.
      ASSERT_LE(std::abs(got - want), 1.0) << r << "," << c;
    }

  // Idempotent within the frame.
  const cv::Mat once = P(h)->cur_depth.clone();
  // The depth_to_z mark is already set, so this call must succeed without touching a pixel. Had it
  // run again, the offset of 500 and the maximum of 10 would have changed the image visibly.
  ASSERT_EQ(0, ApplyDepthToZ(h, 500, 0, 10));
  EXPECT_EQ(0, cv::norm(once, P(h)->cur_depth, cv::NORM_INF));
  ReleaseHandle(&h);
}

TEST(HandleDepthToZ, BoundsOffsetAndRoundTrip) {
  const Camera cam;
  void* h = htest::Calibrated(cam);
  const cv::Mat factor = ReferenceFactor(cam);
  struct Case {
    int offset, minimum, maximum;
  };
  // The second case only shifts, the third drives small depths negative, and the last has its
  // minimum above its maximum, so no value can pass and zeros are expected.
  const Case cases[] = {{0, 1500, 4000}, {25, 0, 65535}, {-300, 100, 65535}, {0, 5000, 4000}};
  for (const auto& tc : cases) {
    // The lower limit of 1 keeps zero depths out: they stay zero whatever the offset, whereas the
    // formula below would expect 25 for them with an offset of 25.
    cv::Mat depth = htest::RandomDepth(cam.tof_h, cam.tof_w, 1, 6000, 40 + tc.offset);
    const cv::Mat before = depth.clone();
    ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
    ASSERT_EQ(0, ApplyDepthToZ(h, tc.offset, tc.minimum, tc.maximum));
    for (int r = 0; r < depth.rows; ++r)
      for (int c = 0; c < depth.cols; ++c) {
        double want = std::trunc(before.at<uint16_t>(r, c) * factor.at<double>(r, c) + tc.offset);
        // The clamp comes before the bounds test. With offset -300, a depth of 100 goes negative,
        // becomes 0, and then fails the minimum of 100.
        if (want < 0) want = 0;
        const int got = P(h)->cur_depth.at<uint16_t>(r, c);
        const bool in = want >= tc.minimum && want <= tc.maximum;
        // At the bounds float rounding may decide either way.
        const bool near_bound = std::abs(want - tc.minimum) <= 1 || std::abs(want - tc.maximum) <= 1;
        if (near_bound) continue;
        if (in) {
          ASSERT_LE(std::abs(got - want), 1.0) << r << "," << c;
        } else {
          ASSERT_EQ(0, got) << r << "," << c << " want " << want;
        }
      }
  }
  // Back to distances with offset 0: within the two truncations.
  cv::Mat depth = htest::RandomDepth(cam.tof_h, cam.tof_w, 300, 6000, 77);
  const cv::Mat original = depth.clone();
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyDepthToZ(h, 0, 0, 65535));
  ASSERT_EQ(0, ApplyZToDepth(h));
  cv::Mat diff;
  cv::absdiff(P(h)->cur_depth, original, diff);
  double worst = 0;
  cv::minMaxLoc(diff, nullptr, &worst);
  // The first truncation loses less than one Z unit, which the division enlarges by 1 / factor,
  // and the second loses less than one more. With a factor of 0.75, 1001 becomes 750 and returns
  // as 1000.
  EXPECT_LE(worst, 2.0);
  ReleaseHandle(&h);
}

// A float Z image back to distances: every value of at least 1 is divided by
// the pixel's factor, without truncation; smaller values stay as they are.
TEST(HandleDepthToZ, FloatZBackToDistances) {
  const Camera cam;
  void* h = htest::Calibrated(cam);
  ASSERT_NE(nullptr, h);
  const cv::Mat factor = ReferenceFactor(cam);
  cv::Mat z(cam.tof_h, cam.tof_w, CV_32FC1);
  cv::RNG rng(9);
  rng.fill(z, cv::RNG::UNIFORM, 1.0f, 9000.0f);
  // The marks sit on both sides of the threshold of 1, including zero and a negative value. They
  // also cover the first and last pixel of the 48 x 64 image and a fractional input.
  const struct {
    int r, c;
    float v;
    bool converted;
  } marks[] = {{0, 0, 1.0f, true}, {0, 1, 0.999f, false}, {0, 2, 0.0f, false}, {0, 3, -3.0f, false},
               {47, 63, 1.0f, true}, {1, 0, 2500.25f, true}};
  // Written after the random fill, which would overwrite them, and before the clone, so that the
  // reference sees them too.
  for (const auto& m : marks) z.at<float>(m.r, m.c) = m.v;
  const cv::Mat before = z.clone();
  ASSERT_EQ(0, SetSrcImage(h, Rec(z), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyZToDepth(h));
  const cv::Mat& d = P(h)->cur_depth;
  ASSERT_EQ(CV_32FC1, d.type());
  for (int r = 0; r < d.rows; ++r)
    for (int c = 0; c < d.cols; ++c) {
      const float v = before.at<float>(r, c);
      const double want = v >= 1.0f ? v / factor.at<double>(r, c) : v;
      // The tolerance is relative: a distance of 10000 may be off by 3, while an input of 0 must
      // come back exactly.
      ASSERT_NEAR(want, d.at<float>(r, c), std::fabs(want) * 3e-4) << r << "," << c;
    }
  for (const auto& m : marks) {
    if (m.converted) {
      EXPECT_GT(d.at<float>(m.r, m.c), m.v * 1.2f) << m.r << "," << m.c;  // corner rays are long
    } else {
      EXPECT_EQ(m.v, d.at<float>(m.r, m.c)) << m.r << "," << m.c;
    }
  }
  EXPECT_NE(std::trunc(d.at<float>(1, 0)), d.at<float>(1, 0));  // not truncated
  ReleaseHandle(&h);
}

// Tells the refusal codes apart: -3 without a camera model, -11 when the depth is absent or its
// size differs from the model's, and -4 for an unsupported type or state. A wrong size gives -11
// from ApplyDepthToZ but -4 from ApplyZToDepth.
TEST(HandleDepthToZ, Refusals) {
  htest::CaptureLog();
  const Camera cam;
  void* bare = nullptr;
  ASSERT_EQ(0, CreateHandle(&bare));
  EXPECT_EQ(-3, ApplyDepthToZ(bare, 0, 0, 100));
  EXPECT_EQ(-3, ApplyZToDepth(bare));
  ReleaseHandle(&bare);

  void* h = htest::Calibrated(cam);
  EXPECT_EQ(-11, ApplyDepthToZ(h, 0, 0, 100)) << "no depth yet";
  cv::Mat binned(24, 32, CV_16UC1, cv::Scalar(100));
  ASSERT_EQ(0, SetSrcImage(h, Rec(binned), OvMat(), OvMat()));
  htest::ClearLog();
  EXPECT_EQ(-11, ApplyDepthToZ(h, 0, 0, 100));
  EXPECT_EQ(1, htest::Count("image size:[32 x 24] param size:[64 x 48]", 2));
  EXPECT_EQ(-4, ApplyZToDepth(h));
  // A refused call must leave the mark clear, or the next ApplyDepthToZ would take the image for
  // converted and skip it.
  EXPECT_EQ(0, P(h)->process_mark.depth_to_z);

  cv::Mat bytes(48, 64, CV_8UC1, cv::Scalar(100));
  ASSERT_EQ(0, SetSrcImage(h, Rec(bytes), OvMat(), OvMat()));
  EXPECT_EQ(-4, ApplyDepthToZ(h, 0, 0, 100));
  EXPECT_EQ(100, bytes.at<uint8_t>(0, 0));

  cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(1000));
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  ProcessMark m{};
  // Set after SetSrcImage, because loading a new depth clears the marks that belong to the depth.
  m.depth_undistort = 1;
  ASSERT_EQ(0, SetProcessMark(h, m));
  htest::ClearLog();
  EXPECT_EQ(-4, ApplyDepthToZ(h, 0, 0, 65535));
  EXPECT_EQ(-4, ApplyZToDepth(h));
  EXPECT_EQ(0, htest::Count("", 2)) << "no error line for an undistorted depth";
  EXPECT_EQ(1000, depth.at<uint16_t>(0, 0));
  ReleaseHandle(&h);
}

TEST(HandleDepthToZ, FloatDepth) {
  const Camera cam;
  void* h = htest::Calibrated(cam);
  const cv::Mat factor = ReferenceFactor(cam);
  cv::Mat depth(48, 64, CV_32FC1, cv::Scalar(2000.0f));
  depth.at<float>(0, 0) = 0.5f;
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  ASSERT_EQ(0, ApplyDepthToZ(h, 0, 0, 65535));
  // Read through the caller's Mat, which shows that float images are converted in place as well.
  // Values below 1 are not scaled.
  EXPECT_FLOAT_EQ(0.5f, depth.at<float>(0, 0));
  EXPECT_NEAR(2000.0 * factor.at<double>(10, 10), depth.at<float>(10, 10), 2000.0 * 1e-4);
  ReleaseHandle(&h);
}

TEST(HandleDepthToZ, DumpPerPath) {
  void* h = htest::Calibrated();
  cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(1000));
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  // Switched on only after SetSrcImage, so the source image is not dumped here. The switch takes
  // no handle, so it has to be turned off again before other tests run.
  SetEnableSaveImage(true, false);
  ASSERT_EQ(0, ApplyDepthToZ(h, 0, 0, 65535));
  SetEnableSaveImage(false, false);
  // Opening at the end makes tellg report the file size, 6144 bytes of bare pixels. A file that
  // failed to open gives -1 and fails the comparison.
  std::ifstream in("0_0depth_z.bin", std::ios::binary | std::ios::ate);
  EXPECT_EQ(48 * 64 * 2, static_cast<int>(in.tellg()));
  ReleaseHandle(&h);
}

}  // namespace
