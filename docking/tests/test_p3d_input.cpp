// Working input of the leg detection and the ground estimate.
#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "p3d_fixture.h"

using qhtest::P3DObject;

namespace {

// The seed makes a failure repeatable. The default depths start at 600, so every point counts as
// measured; callers punch holes or pass a lower zLo when they need other cases.
cv::Mat randomXyz(int rows, int cols, unsigned seed, float zLo = 600.0f, float zHi = 3000.0f) {
  cv::Mat m(rows, cols, CV_32FC3);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> xy(-1500.0f, 1500.0f), z(zLo, zHi);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.at<cv::Vec3f>(r, c) = cv::Vec3f(xy(rng), xy(rng), z(rng));
  return m;
}

// Size and type are compared first because cv::norm throws on matrices that differ in them. The
// infinity norm must be exactly zero, so no rounding difference is tolerated.
bool sameMat(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// Rz(c)·Ry(b)·Rx(a) through Eigen's angle-axis rotations.
Eigen::Matrix3f eulerReference(float a, float b, float c) {
  // The rightmost factor acts first: a point turns about X, then Y, then Z. Swapping factors gives
  // another matrix as soon as two angles are non-zero.
  return (Eigen::AngleAxisf(c, Eigen::Vector3f::UnitZ()) * Eigen::AngleAxisf(b, Eigen::Vector3f::UnitY()) *
          Eigen::AngleAxisf(a, Eigen::Vector3f::UnitX()))
      .toRotationMatrix();
}

}  // namespace

TEST(P3DInput, SamplesEvenPixelsOfA640x480ImageAndFallsBackToTheOddRow) {
  P3DObject o;
  cv::Mat in = randomXyz(480, 640, 1);
  // Every even pixel valid: the working image is the nearest-neighbour reduction.
  ASSERT_EQ(0, o->prepareP3DInput(in));
  cv::Mat nearest;
  cv::resize(in, nearest, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
  EXPECT_TRUE(sameMat(nearest, o->p3dInput));

  // Even rows empty: the even columns of the odd rows.
  for (int r = 0; r < 480; r += 2) in.row(r).setTo(cv::Scalar::all(0));
  ASSERT_EQ(0, o->prepareP3DInput(in));
  // Moving the image up one row puts odd row 1 at row 0, row 3 at row 2 and so on, so the
  // nearest-neighbour reduction, which reads even rows, now picks the odd ones. The last row stays
  // zero but is never read.
  cv::Mat shifted = cv::Mat::zeros(480, 640, CV_32FC3);
  in.rowRange(1, 480).copyTo(shifted.rowRange(0, 479));
  cv::resize(shifted, nearest, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
  EXPECT_TRUE(sameMat(nearest, o->p3dInput));

  // Mixed: a z of exactly 0.1 counts as missing, just above it as present.
  in = randomXyz(480, 640, 2);
  in.at<cv::Vec3f>(10, 20) = cv::Vec3f(1, 2, 0.1f);
  in.at<cv::Vec3f>(12, 22) = cv::Vec3f(1, 2, 0.11f);
  ASSERT_EQ(0, o->prepareP3DInput(in));
  // Working pixel (5, 10) comes from source (10, 20). Its depth is missing, so the point one row
  // below, in the same column, takes its place; (12, 22) is kept for (6, 11).
  EXPECT_EQ(in.at<cv::Vec3f>(11, 20), o->p3dInput.at<cv::Vec3f>(5, 10));
  EXPECT_EQ(in.at<cv::Vec3f>(12, 22), o->p3dInput.at<cv::Vec3f>(6, 11));
}

TEST(P3DInput, PlacesSmallImagesCentredAndResizesLargeOnes) {
  P3DObject o;
  const cv::Mat small = randomXyz(200, 300, 3);
  ASSERT_EQ(0, o->prepareP3DInput(small));
  ASSERT_EQ(cv::Size(320, 240), o->p3dInput.size());
  // The margins are half the difference: (320 - 300) / 2 = 10 columns and (240 - 200) / 2 = 20
  // rows.
  EXPECT_TRUE(sameMat(small, o->p3dInput(cv::Rect(10, 20, 300, 200))));
  cv::Mat rest = o->p3dInput.clone();
  // With the image area blanked in a clone, whatever is still non-zero would be stray data in the
  // margin. The reshape to one channel is needed because countNonZero takes no multi-channel
  // matrix.
  rest(cv::Rect(10, 20, 300, 200)).setTo(cv::Scalar::all(0));
  EXPECT_EQ(0, cv::countNonZero(rest.reshape(1)));

  // The working size itself is shared, not copied; p3dXYZ is a copy.
  const cv::Mat exact = randomXyz(240, 320, 4);
  ASSERT_EQ(0, o->prepareP3DInput(exact));
  // Sharing means that p3dInput changes when the caller writes to its buffer. The separate p3dXYZ
  // lets points be rotated without altering the caller's frame.
  EXPECT_EQ(exact.data, o->p3dInput.data);
  EXPECT_NE(exact.data, o->p3dXYZ.data);

  // One side over the limit is enough for a resize: 330x200 is only too wide and 300x250 only too
  // tall. The result is stretched to 320x240 without keeping the aspect ratio.
  for (cv::Size s : {cv::Size(1280, 720), cv::Size(330, 200), cv::Size(300, 250)}) {
    const cv::Mat big = randomXyz(s.height, s.width, 5);
    ASSERT_EQ(0, o->prepareP3DInput(big));
    cv::Mat ref;
    cv::resize(big, ref, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
    EXPECT_TRUE(sameMat(ref, o->p3dInput)) << s;
  }
}

TEST(P3DInput, OrientationTurnsLikeCvRotateAndRotatesTheInteriorPoints) {
  const cv::Mat in = randomXyz(240, 320, 6);
  struct Case {
    int orientation;
    int turn;  // -1: none
  };
  // Orientation counts quarter turns modulo 4, so 5 behaves as 1 and -1 as 3.
  for (Case c :
       {Case{0, -1}, Case{2, cv::ROTATE_180}, Case{1, cv::ROTATE_90_CLOCKWISE}, Case{5, cv::ROTATE_90_CLOCKWISE},
        Case{3, cv::ROTATE_90_COUNTERCLOCKWISE}, Case{-1, cv::ROTATE_90_COUNTERCLOCKWISE}}) {
    P3DObject o;
    o->orientation = c.orientation;
    ASSERT_EQ(0, o->prepareP3DInput(in));
    cv::Mat turned = in.clone();
    if (c.turn >= 0) cv::rotate(in, turned, c.turn);
    cv::Mat expected = turned;
    // A quarter turn makes the image 320 rows by 240 columns. The middle 240 rows, 40 to 279, are
    // kept and placed in columns 40 to 279; the 40 columns on either side stay zero.
    if (turned.rows != 240) {
      expected = cv::Mat::zeros(240, 320, CV_32FC3);
      turned.rowRange(40, 280).copyTo(expected.colRange(40, 280));
    }
    // The remainder of a negative number is negative in C++, hence the second step: -1 % 4 = -1,
    // plus 4 is 3, and 3 % 4 = 3. For 5 the same steps give 1.
    const int o4 = ((c.orientation % 4) + 4) % 4;
    const Eigen::Matrix3f R = eulerReference(0, 0, static_cast<float>(o4) * 1.5707964f);
    EXPECT_LT((R - o->getP3DRotationMatrix()).cwiseAbs().maxCoeff(), 1e-6f) << c.orientation;
    cv::Mat M(3, 3, CV_32F);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M.at<float>(i, j) = R(i, j);
    cv::Mat rotated;
    cv::transform(expected, rotated, M);
    for (int r = 0; r < 240; ++r)
      for (int col = 0; col < 320; ++col) {
        // Points are rotated only inside a two-pixel border and only with a depth above 0.5. All
        // others must come through with their old coordinates, merely moved by the image turn.
        const bool interior = r >= 2 && r < 238 && col >= 2 && col < 318 && expected.at<cv::Vec3f>(r, col)[2] > 0.5f;
        const cv::Vec3f want = interior && o4 != 0 ? rotated.at<cv::Vec3f>(r, col) : expected.at<cv::Vec3f>(r, col);
        const cv::Vec3f got = o->p3dXYZ.at<cv::Vec3f>(r, col);
        ASSERT_LT(cv::norm(want - got), 1e-2) << c.orientation << " at " << r << "," << col;
      }
  }
}

TEST(P3DInput, InstallationRotationMatchesCvTransformAndLeavesTheBorder) {
  P3DObject o;
  // The angles are degrees about X, Y and Z in that order; k below turns them into radians for the
  // reference matrix.
  o->installationR = {4.0f, -7.0f, 2.5f};
  cv::Mat in = randomXyz(240, 320, 7);
  // The depth sits exactly on the limit. Since a point must be above 0.5 to be rotated, this one
  // tells a strict comparison from one that includes the limit.
  in.at<cv::Vec3f>(50, 50) = cv::Vec3f(100, 200, 0.5f);  // too near: kept as it is
  ASSERT_EQ(0, o->prepareP3DInput(in));
  const float k = 0.017453293f;
  const Eigen::Matrix3f R = eulerReference(4.0f * k, -7.0f * k, 2.5f * k);
  ASSERT_LT((R - o->getP3DRotationMatrix()).cwiseAbs().maxCoeff(), 1e-6f);
  cv::Mat M(3, 3, CV_32F), ref;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M.at<float>(i, j) = R(i, j);
  cv::transform(in, ref, M);
  for (int r = 0; r < 240; ++r)
    for (int c = 0; c < 320; ++c) {
      const bool interior = r >= 2 && r < 238 && c >= 2 && c < 318 && !(r == 50 && c == 50);
      const cv::Vec3f want = interior ? ref.at<cv::Vec3f>(r, c) : in.at<cv::Vec3f>(r, c);
      ASSERT_LT(cv::norm(want - o->p3dXYZ.at<cv::Vec3f>(r, c)), 1e-2) << r << "," << c;
    }
  // Identity within the tolerance: values copied bit for bit.
  o->installationR = {0.0f, 0.0f, 0.0f};
  ASSERT_EQ(0, o->prepareP3DInput(in));
  EXPECT_TRUE(sameMat(in, o->p3dXYZ));
}

TEST(P3DInput, DisplayColoursFollowTheDepth) {
  P3DObject o;
  cv::Mat in = cv::Mat::zeros(240, 320, CV_32FC3);
  struct Case {
    cv::Point at;
    float z;
    cv::Vec3b bgr;
  };
  // The shade is n = (z - 500) / 12, rounded and clamped to 0..255, drawn as blue n, green 255 -
  // n, red 32. At n = 0 green is 0 instead of 255. Points are given as column, row, so {10, 238}
  // is the first row of the lower border.
  const Case cases[] = {
      {{10, 10}, 500.0f, {0, 0, 32}},       // n = 0
      {{11, 10}, 1700.0f, {100, 155, 32}},  // (1700 - 500) / 12 = 100
      {{12, 10}, 530.0f, {2, 253, 32}},     // 2.5: ties to even
      {{13, 10}, 542.0f, {4, 251, 32}},     // 3.5: ties to even
      {{14, 10}, 9000.0f, {255, 0, 32}},    // clamped
      {{15, 10}, 0.5f, {10, 10, 10}},       // not a measurement
      {{1, 10}, 1700.0f, {10, 10, 10}},     // border column
      {{10, 238}, 1700.0f, {10, 10, 10}},   // border row
  };
  for (const Case& c : cases) in.at<cv::Vec3f>(c.at) = cv::Vec3f(0, 0, c.z);
  ASSERT_EQ(0, o->prepareP3DInput(in));
  for (const Case& c : cases) EXPECT_EQ(c.bgr, o->p3dDisplay.at<cv::Vec3b>(c.at)) << c.at << " z=" << c.z;
  EXPECT_EQ(cv::Size(256, 32), o->projectionPreview.size());
  ASSERT_TRUE(o->resultImage);
  // Both refer to the same pixels, so anything drawn into the display later also appears in the
  // result image.
  EXPECT_EQ(o->p3dDisplay.data, o->resultImage->data);
  EXPECT_TRUE(o.sink->has("P3D输入预处理完成：320x240 -> 320x240，orientation=0，耗时="));
}

// Every pixel against the rule written out per pixel: depths over the whole
// shading range, ties, holes and values that are no numbers.
TEST(P3DInput, DisplayOfEveryPixelFollowsTheRule) {
  P3DObject o;
  cv::Mat in(240, 320, CV_32FC3);
  // The depth range runs past both ends of the shading: negative values count as unmeasured, those
  // up to 500 give n = 0, and those near 4000 exceed 255 and are clamped.
  cv::randu(in, cv::Scalar(-50, -50, -200), cv::Scalar(50, 50, 4000));
  for (int r = 0; r < 240; r += 3) {
    // A comparison with NaN is false, so z > 0.5 fails and the pixel must keep the background
    // colour.
    in.at<cv::Vec3f>(r, r % 320)[2] = std::numeric_limits<float>::quiet_NaN();
    // r is a multiple of 3, so r % 9 is 0, 3 or 6 and the depth 500, 518 or 536. The middle one is
    // a tie: 18 / 12 = 1.5, which rounds to the even 2.
    in.at<cv::Vec3f>(r, (r * 7) % 320)[2] = 500.0f + 6.0f * static_cast<float>(r % 9);  // ties every other
    in.at<cv::Vec3f>(r, (r * 11) % 320)[2] = 0.5f;
  }
  ASSERT_EQ(0, o->prepareP3DInput(in));
  for (int r = 0; r < 240; ++r)
    for (int c = 0; c < 320; ++c) {
      const float z = in.at<cv::Vec3f>(r, c)[2];
      cv::Vec3b want(10, 10, 10);
      if (r >= 2 && r < 238 && c >= 2 && c < 318 && z > 0.5f) {
        const int n = cvRound(std::min(std::max((z - 500.0f) / 12.0f, 0.0f), 255.0f));
        want = n == 0 ? cv::Vec3b(0, 0, 32) : cv::Vec3b(static_cast<uchar>(n), static_cast<uchar>(255 - n), 32);
      }
      ASSERT_EQ(want, o->p3dDisplay.at<cv::Vec3b>(r, c)) << r << ", " << c << " z=" << z;
    }
}

// Rotated frames one after another on the same object: holes, near points
// and unmeasured stretches of every length among measured ones, rows whose
// only depth is one point at an end, turned and unturned; each frame's points
// (rotation by cv::transform) and display against the rule worked out per
// pixel, whatever the frame before left.
TEST(P3DInput, RotatedFramesInTurnFollowTheRulePerPixel) {
  // One object handles all four frames of an orientation. The first is fully measured, so rows or
  // colours it leaves behind would show up in the emptier frames that follow.
  for (int orientation : {0, 1}) {
    P3DObject o;
    o->orientation = orientation;
    o->installationR = {3.0f, -5.0f, 1.5f};
    for (unsigned frame = 0; frame < 4; ++frame) {
      cv::Mat in = randomXyz(240, 320, 40 + frame, 200.0f, 4000.0f);
      // x and y are deliberately not zero: a hole has to be copied exactly, and code that cleared
      // it or rotated it would be caught by the exact comparison below.
      const cv::Scalar hole(5, -7, 0);  // no depth: only z tells
      if (frame == 1 || frame == 2) {
        // Frame 1 empties rows 0 to 59, frame 2 rows 0 to 119. The stretches below are r % 37
        // pixels long, from none at row 74 up to 36, and end before column 236.
        in.rowRange(0, 60 * static_cast<int>(frame)).setTo(hole);  // above a horizon
        for (int r = 60; r < 240; r += 7)
          in.rowRange(r, r + 1).colRange((r * 3) % 200, (r * 3) % 200 + r % 37).setTo(hole);
        for (int r = 70; r < 240; r += 5) in.at<cv::Vec3f>(r, (r * 13) % 320) = cv::Vec3f(9, 8, 0.5f);
      } else if (frame == 3) {
        // Rows whose only depth is one point at either end of the interior, or only a near point.
        in.setTo(hole);
        // Columns 2 and 317 are the first and last of the interior. These rows leave remainder 1
        // when divided by 3, whereas the next loop uses multiples of 3, so a near point never
        // shares a row with a measured one.
        for (int r = 1; r < 240; r += 3) in.at<cv::Vec3f>(r, r % 2 ? 2 : 317) = cv::Vec3f(100, 50, 1500);
        for (int r = 3; r < 240; r += 9) in.at<cv::Vec3f>(r, r % 2 ? 2 : 317)[2] = 0.5f;
      }
      ASSERT_EQ(0, o->prepareP3DInput(in));
      cv::Mat turned = in.clone();
      if (orientation == 1) {
        cv::Mat t;
        cv::rotate(in, t, cv::ROTATE_90_CLOCKWISE);
        turned = cv::Mat::zeros(240, 320, CV_32FC3);
        t.rowRange(40, 280).copyTo(turned.colRange(40, 280));
      }
      // The object's own matrix is good enough as reference here, since other tests compare it
      // with Eigen's. This test is about which pixels it is applied to.
      const Eigen::Matrix3f R = o->getP3DRotationMatrix();
      cv::Matx33f M;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) M(i, j) = R(i, j);
      cv::Mat rotated;
      cv::transform(turned, rotated, M);
      for (int r = 0; r < 240; ++r)
        for (int c = 0; c < 320; ++c) {
          const bool interior = r >= 2 && r < 238 && c >= 2 && c < 318;
          const cv::Vec3f p = turned.at<cv::Vec3f>(r, c);
          const cv::Vec3f got = o->p3dXYZ.at<cv::Vec3f>(r, c);
          if (interior && p[2] > 0.5f)  // rounding may differ with the vector width a row ends on
            ASSERT_LT(cv::norm(rotated.at<cv::Vec3f>(r, c) - got), 1e-2) << orientation << "/" << frame << " at " << r << "," << c;
          else
            ASSERT_TRUE(p == got) << orientation << "/" << frame << " at " << r << "," << c;
          cv::Vec3b colour(10, 10, 10);
          // The colour follows the depth after rotation, which can drop below the limit: with
          // tilts of 3 and -5 degrees, a point at x = y = -1500, z = 200 ends near z = -10 and is
          // drawn as background.
          if (interior && got[2] > 0.5f) {
            const int n = cvRound(std::min(std::max((got[2] - 500.0f) / 12.0f, 0.0f), 255.0f));
            colour = n == 0 ? cv::Vec3b(0, 0, 32) : cv::Vec3b(static_cast<uchar>(n), static_cast<uchar>(255 - n), 32);
          }
          ASSERT_EQ(colour, o->p3dDisplay.at<cv::Vec3b>(r, c)) << orientation << "/" << frame << " at " << r << "," << c;
        }
    }
  }
}

TEST(P3DInput, RejectsEmptyAndWronglyTypedInput) {
  P3DObject o;
  EXPECT_EQ(-1, o->prepareP3DInput(cv::Mat()));
  EXPECT_EQ("error", o.sink->levelOf("P3D input is empty"));
  EXPECT_TRUE(o->p3dInput.empty());
  EXPECT_TRUE(o->p3dXYZ.empty());
  cv::Mat red;
  // Equal lower and upper bounds select pure red only, a colour the depth shading cannot produce
  // because its red is at most 32.
  cv::inRange(o->p3dDisplay, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
  EXPECT_GT(cv::countNonZero(red), 50);  // "Input Empty!"

  EXPECT_EQ(-1, o->prepareP3DInput(cv::Mat(240, 320, CV_32FC1, cv::Scalar(1))));
  // These are OpenCV type codes: 5 is CV_32FC1 and 21 is CV_32FC3.
  EXPECT_EQ("error", o.sink->levelOf("P3D error type：actual=5，expected=21"));
  cv::inRange(o->p3dDisplay, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
  EXPECT_GT(cv::countNonZero(red), 50);
  EXPECT_EQ(o->p3dDisplay.data, o->resultImage->data);

  EXPECT_EQ(-1, o->reflectRectify());
  EXPECT_EQ("error", o.sink->levelOf("镜像修复算法尚未迁移"));
}

namespace {
// A floor of n points spread evenly over width x depth at height y, in the lower half.
void paintFloor(cv::Mat& xyz, int n, float y, float width, float depth, float z0 = 1000.0f) {
  // Picks a grid of nearly square spacing. For 2000 points on 800 x 600, the root of 2666.7 is
  // 51.6, so 52 columns and (2000 + 51) / 52 = 39 rows, with steps of about 15.7 and 15.8. The
  // last row may be partly filled.
  const int cols = static_cast<int>(std::ceil(std::sqrt(n * width / depth)));
  const int rows = (n + cols - 1) / cols;
  // The pixel position has nothing to do with the place on the floor: points simply fill the
  // interior columns 2 to 317 from row 120 down. A large n must still fit above the lower border.
  int r = 120, c = 2;
  for (int i = 0; i < n; ++i) {
    // The divisor is kept at 1 or more, so a single column or row does not divide by zero.
    const float x = -width / 2 + width * static_cast<float>(i % cols) / static_cast<float>(std::max(cols - 1, 1));
    const float z = z0 + depth * static_cast<float>(i / cols) / static_cast<float>(std::max(rows - 1, 1));
    xyz.at<cv::Vec3f>(r, c) = cv::Vec3f(x, y, z);
    if (++c > 317) c = 2, ++r;
  }
}
// Area points that count but are never binned (far above the ground).
void paintUnbinned(cv::Mat& xyz, int n) {
  // Filling starts at the bottom row and moves up, away from the floor points that start at row
  // 120, so neither overwrites the other at the counts used here.
  int r = 237, c = 2;
  for (int i = 0; i < n; ++i) {
    xyz.at<cv::Vec3f>(r, c) = cv::Vec3f(0, -1000, 1500);
    if (++c > 317) c = 2, --r;
  }
}
}  // namespace

TEST(P3DGround, FloorsOfTheGivenSize) {
  P3DObject o;
  struct Case {
    float width, depth;
    bool found;
  };
  // All three floors have 2000 points. Only the extent differs, so the second fails for its width
  // and the third for its depth, not for lack of support.
  for (Case c : {Case{800, 600, true}, Case{250, 600, false}, Case{800, 120, false}}) {
    cv::Mat xyz = cv::Mat::zeros(240, 320, CV_32FC3);
    paintFloor(xyz, 2000, 300.0f, c.width, c.depth);
    const auto e = o->estimateGroundHeight(xyz, -980, 980, 300, 4000);
    ASSERT_EQ(c.found, e.has_value()) << c.width << " x " << c.depth;
    if (e) EXPECT_EQ(300.0f, *e);
  }
  cv::Mat xyz = cv::Mat::zeros(240, 320, CV_32FC3);
  paintFloor(xyz, 2000, 300.0f, 800, 600);
  EXPECT_FALSE(o->estimateGroundHeight(xyz, -980, 980, 0, 4000));    // min_z must be positive
  EXPECT_FALSE(o->estimateGroundHeight(xyz, 980, -980, 300, 4000));  // empty x range
  EXPECT_FALSE(o->estimateGroundHeight(xyz, -980, 980, 4000, 300));  // empty z range
  EXPECT_FALSE(o->estimateGroundHeight(cv::Mat(), -980, 980, 300, 4000));
  // All sixteen points lie within the given ranges, yet an image this small must give no estimate.
  EXPECT_FALSE(o->estimateGroundHeight(cv::Mat(4, 4, CV_32FC3, cv::Scalar(0, 300, 1000)), -980, 980, 300, 4000));
  // Outside the work area the floor does not count.
  EXPECT_FALSE(o->estimateGroundHeight(xyz, 500, 980, 300, 4000));
}

TEST(P3DGround, MinimumSupportGrowsWithTheAreaCount) {
  P3DObject o;
  struct Case {
    int area, floor;
    bool found;
  };
  // N = 1,000 needs 80 floor points; N = 10,000 needs 300.
  for (Case c : {Case{1000, 79, false}, Case{1000, 80, true}, Case{10000, 299, false}, Case{10000, 300, true}}) {
    cv::Mat xyz = cv::Mat::zeros(240, 320, CV_32FC3);
    // The floor exceeds the 800 x 600 accepted above, so extent cannot decide the outcome. Both 79
    // and 80 points give a grid of 11 columns and 8 rows; the single extra point makes the
    // difference.
    paintFloor(xyz, c.floor, 450.0f, 900, 700);
    // Tops the area count up to exactly N, for instance 1000 - 79 = 921 points.
    paintUnbinned(xyz, c.area - c.floor);
    const auto e = o->estimateGroundHeight(xyz, -980, 980, 300, 4000);
    EXPECT_EQ(c.found, e.has_value()) << c.area << "/" << c.floor;
  }
}

TEST(P3DGround, RandomFloorsUnderClutter) {
  P3DObject o;
  std::mt19937 rng(42);
  for (int trial = 0; trial < 12; ++trial) {
    const float H = std::uniform_real_distribution<float>(-300.0f, 900.0f)(rng);
    // y grows downwards, so clutter up to H - 60 stays at least 60 above the floor. With the
    // lowest H of -300 the range is -390 to -360 and therefore never empty.
    std::uniform_real_distribution<float> x(-900, 900), z(400, 3800), dy(-3, 3), clutterY(-390, H - 60);
    cv::Mat xyz = cv::Mat::zeros(240, 320, CV_32FC3);
    for (int r = 120; r < 238; ++r)
      for (int c = 2; c < 318; ++c) {
        // One pixel in four of each row is clutter, and trial shifts the pattern sideways.
        const bool clutter = (r * 7 + c * 13 + trial) % 4 == 0;  // boxes above the floor
        xyz.at<cv::Vec3f>(r, c) = cv::Vec3f(x(rng), clutter ? clutterY(rng) : H + dy(rng), z(rng));
      }
    const auto e = o->estimateGroundHeight(xyz, -980, 980, 300, 4000);
    ASSERT_TRUE(e) << H;
    // The tolerance is tighter than the floor's own spread of 3 either way, so returning just any
    // floor point's height would not be enough.
    EXPECT_NEAR(H, *e, 2.5f) << trial;
  }
}
