// Registration on the CPU: synthetic scenes with known geometry, projections
// against cv::projectPoints and cv::fisheye::projectPoints.
#include <gtest/gtest.h>

#include <memory>

#include <opencv2/calib3d.hpp>

#include "ov_common_function.h"
#include "ov_image_process_impl.h"

namespace {

const cv::Mat kK = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);

// Two identical pinhole cameras, R = I, T given in millimetres.
struct Scene {
  qv::IntrInfo m;
  std::shared_ptr<qv::RoiBinningParam> tof_roi, rgb_roi;
  explicit Scene(cv::Vec3d T = {50, 0, 0}, cv::Mat rgbK = kK, cv::Mat rgbD = cv::Mat(), int rgb_model = 5) {
    if (rgbD.empty()) rgbD = cv::Mat::zeros(5, 1, CV_64F);
    m.InitTof(kK, cv::Mat::zeros(5, 1, CV_64F), 640, 480, 5);
    m.InitRgb(rgbK, rgbD, cv::Mat::eye(3, 3, CV_64F), cv::Mat(T), 640, 480, rgb_model);
    tof_roi = std::make_shared<qv::RoiBinningParam>(640, 480, 1.f, 0, 0, 640, 480);
    rgb_roi = std::make_shared<qv::RoiBinningParam>(640, 480, 1.f, 0, 0, 640, 480);
    EXPECT_EQ(m.generateMap(IMAGE_TOF, 0.f, tof_roi.get()), 0);
    EXPECT_EQ(m.generateMap(IMAGE_RGB, 0.f, rgb_roi.get()), 0);
  }
};

cv::Mat Depth(std::initializer_list<std::tuple<int, int, int>> samples) {
  cv::Mat d = cv::Mat::zeros(480, 640, CV_16UC1);
  for (auto& s : samples) d.at<uint16_t>(std::get<0>(s), std::get<1>(s)) = std::get<2>(s);
  return d;
}

std::vector<cv::Point> NonZero(const cv::Mat& m) {
  cv::Mat nz;
  std::vector<cv::Point> pts;
  cv::findNonZero(m, pts);
  return pts;
}

// A sample of 1000 at the principal point lands f * T / Z = 25 columns over.
TEST(GeomRegister, KnownShiftEveryCpuPath) {
  Scene s;
  cv::Mat depth = Depth({{240, 320, 1000}});
  cv::Mat amp = Depth({{240, 320, 77}});
  // Dense, raw depth: floor placement, 2 x 2 block.
  cv::Mat out, aout;
  ASSERT_EQ(s.m.alignTOFtoRGB(depth, &out, amp, &aout, false, 1.f), 0);
  ASSERT_EQ(out.size(), cv::Size(640, 480));
  std::vector<cv::Point> expect = {{345, 240}, {346, 240}, {345, 241}, {346, 241}};
  auto got = NonZero(out);
  ASSERT_EQ(got.size(), 4u);
  for (auto& p : expect) {
    EXPECT_EQ(out.at<uint16_t>(p), 1000);
    EXPECT_EQ(aout.at<uint16_t>(p), 77);
  }
  // Dense, undistorted depth: one pixel, then the nearest remap onto the colour grid.
  cv::Mat out2, aout2;
  ASSERT_EQ(s.m.alignTOFtoRGB(depth, &out2, amp, &aout2, true, 1.f), 0);
  got = NonZero(out2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], cv::Point(345, 240));
  EXPECT_EQ(out2.at<uint16_t>(240, 345), 1000);
  EXPECT_EQ(aout2.at<uint16_t>(240, 345), 77);
  // Sparse: the sample itself at the projected pixel.
  cv::Mat sd, sa;
  ASSERT_EQ(s.m.alignTOFtoRGBSparse(depth, &sd, amp, &sa, false, false, 1.f), 0);
  got = NonZero(sd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], cv::Point(345, 240));
  EXPECT_EQ(sa.at<uint16_t>(240, 345), 77);
  // Colour to depth: the colour pixel seen there comes back to (320, 240).
  cv::Mat rgb(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  rgb.at<cv::Vec3b>(240, 345) = cv::Vec3b(200, 100, 50);
  cv::Mat on_tof;
  ASSERT_EQ(s.m.alignRgbToTof(rgb, depth, &on_tof, false, false, 1, 1.f), 0);
  EXPECT_EQ(on_tof.at<cv::Vec3b>(240, 320), cv::Vec3b(200, 100, 50));
  EXPECT_EQ(on_tof.at<cv::Vec3b>(240, 321), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(s.m.depth_ratio, 1.f);
}


// Depth of 320 x 240 registered onto colour of 640 x 480, first as raw depth,
// then as undistorted depth: the second call projects into images of the
// depth's size and leaves the first call's outputs as they were.
TEST(GeomRegister, ModeSwitchLeavesEarlierOutputsAlone) {
  const cv::Mat tofK = (cv::Mat_<double>(3, 3) << 250, 0, 160, 0, 250, 120, 0, 0, 1);
  auto model = [&](qv::IntrInfo& m, std::shared_ptr<qv::RoiBinningParam>* rois) {
    m.InitTof(tofK, cv::Mat::zeros(5, 1, CV_64F), 320, 240, 5);
    m.InitRgb(kK, cv::Mat::zeros(5, 1, CV_64F), cv::Mat::eye(3, 3, CV_64F), cv::Mat(cv::Vec3d(50, 0, 0)), 640, 480, 5);
    rois[0] = std::make_shared<qv::RoiBinningParam>(320, 240, 1.f, 0, 0, 320, 240);
    rois[1] = std::make_shared<qv::RoiBinningParam>(640, 480, 1.f, 0, 0, 640, 480);
    ASSERT_EQ(m.generateMap(IMAGE_TOF, 0.f, rois[0].get()), 0);
    ASSERT_EQ(m.generateMap(IMAGE_RGB, 0.f, rois[1].get()), 0);
  };
  cv::Mat depth = cv::Mat::zeros(240, 320, CV_16UC1), amp = cv::Mat::zeros(240, 320, CV_16UC1);
  depth(cv::Rect(150, 110, 20, 20)).setTo(1000);
  amp(cv::Rect(150, 110, 20, 20)).setTo(77);
  qv::IntrInfo m, fresh;
  std::shared_ptr<qv::RoiBinningParam> rois[2], fresh_rois[2];
  model(m, rois);
  model(fresh, fresh_rois);
  cv::Mat out, aout;
  ASSERT_EQ(m.alignTOFtoRGB(depth, &out, amp, &aout, false, 1.f), 0);
  const cv::Mat out_before = out.clone(), aout_before = aout.clone();
  ASSERT_GT(cv::countNonZero(aout_before), 0);
  cv::Mat out2, aout2, want, awant;
  ASSERT_EQ(m.alignTOFtoRGB(depth, &out2, amp, &aout2, true, 1.f), 0);
  ASSERT_EQ(fresh.alignTOFtoRGB(depth, &want, amp, &awant, true, 1.f), 0);
  EXPECT_EQ(cv::norm(out, out_before, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(aout, aout_before, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(out2, want, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(aout2, awant, cv::NORM_INF), 0);
  EXPECT_GT(cv::countNonZero(aout2), 0);
}
// The OpenCL stage objects live in the processing state's slots.
TEST(GeomRegister, StageObjectsInProcessingState) {
  Scene s;
  cv::Mat depth = Depth({{240, 320, 1000}}), out, aout, none;
  ASSERT_EQ(s.m.alignTOFtoRGB(depth, &out, none, &aout, false, 1.f), 0);
  ASSERT_NE(s.m.align_state, nullptr);  // made by the model itself
  EXPECT_TRUE(s.m.align_state->rgbd_cl != nullptr);
  EXPECT_TRUE(s.m.align_state->rgbd_sparse_cl == nullptr);
  qv::ALGO_PARAMS handle;
  s.m.align_state = &handle;
  ASSERT_EQ(s.m.alignTOFtoRGBSparse(depth, &out, none, &aout, false, false, 1.f), 0);
  EXPECT_TRUE(handle.rgbd_sparse_cl != nullptr);
  EXPECT_TRUE(handle.rgbd_cl == nullptr);
  s.m.align_state = nullptr;
}

TEST(GeomRegister, DenseNearestWinsAndScale) {
  Scene s({0, 0, 0});
  // Rays (x, y, 1) of two pixels that land on one colour pixel at 1200 and 900.
  cv::Mat depth = Depth({{100, 100, 1200}, {100, 101, 900}});
  s.m.rays_rot.at<cv::Vec3f>(100, 101) = s.m.rays_rot.at<cv::Vec3f>(100, 100);
  cv::Mat out, aout, none;
  ASSERT_EQ(s.m.alignTOFtoRGB(depth, &out, none, &aout, false, 1.f), 0);
  EXPECT_EQ(out.at<uint16_t>(100, 100), 900);
  EXPECT_EQ(aout.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(aout), 0);
  // Scale 2: h = 1000 along the ray, registered value 2 Z.
  cv::Mat d2 = Depth({{240, 320, 2000}});
  cv::Mat o2;
  Scene t({0, 0, 50});
  ASSERT_EQ(t.m.alignTOFtoRGB(d2, &o2, none, &aout, false, 2.f), 0);
  EXPECT_EQ(o2.at<uint16_t>(240, 320), 2100);
  EXPECT_EQ(t.m.depth_ratio, 2.f);
}

// Many samples collide on few pixels from different stripes: the minimum holds.
TEST(GeomRegister, DenseMinimumAcrossStripes) {
  cv::Mat depth(480, 640, CV_16UC1);
  cv::randu(depth, 300, 5000);
  cv::Mat rays(480, 640, CV_32FC3);
  cv::RNG rng(5);
  for (int r = 0; r < 480; ++r)
    for (int c = 0; c < 640; ++c)  // every ray points into a 12 x 12 patch
      rays.at<cv::Vec3f>(r, c) = cv::Vec3f(rng.uniform(-6, 6) / 500.f, rng.uniform(-6, 6) / 500.f, 1.f);
  float intr[4] = {500, 500, 320, 240};
  cv::Mat none, a1, a4;
  cv::Mat one(480, 640, CV_16UC1, cv::Scalar(65535)), four = one.clone();
  SetParallelThread(1);
  align3d_remap<unsigned short, unsigned short>(depth, &one, none, &a1, rays, cv::Vec3f(0, 0, 0), intr, 1.f, false);
  SetParallelThread(4);
  align3d_remap<unsigned short, unsigned short>(depth, &four, none, &a4, rays, cv::Vec3f(0, 0, 0), intr, 1.f, false);
  SetParallelThread(1);
  EXPECT_EQ(cv::norm(one, four, cv::NORM_INF), 0.0);
  double lo;
  cv::minMaxLoc(depth, &lo);
  EXPECT_EQ(one.at<uint16_t>(240, 320) <= 400, true);  // tens of thousands of candidates
  EXPECT_GE(one.at<uint16_t>(240, 320), lo);
}

// Samples of four stripes land on a 12 x 12 patch: both registrations keep,
// at every pixel, values of samples that reached it (the dense one the
// nearest depth), and nothing lands outside the patch.
TEST(GeomRegister, CollidingSamplesOfSeveralStripes) {
  cv::Mat depth(480, 640, CV_16UC1), amp(480, 640, CV_16UC1), rays(480, 640, CV_32FC3);
  cv::randu(depth, 300, 5000);
  cv::randu(amp, 100, 200);
  cv::RNG rng(9);
  for (int r = 0; r < 480; ++r)
    for (int c = 0; c < 640; ++c)
      rays.at<cv::Vec3f>(r, c) =  // a quarter pixel past a pixel's corner: rounding and truncation agree
          cv::Vec3f((rng.uniform(-6, 6) + 0.25f) / 500.f, (rng.uniform(-6, 6) + 0.25f) / 500.f, 1.f);
  float intr[4] = {500, 500, 320, 240};
  double lo;
  cv::minMaxLoc(depth, &lo);
  const cv::Rect patch(314, 234, 12, 12);
  const int before = qv::g_qv_thread_num;
  SetParallelThread(4);
  for (const bool sparse : {false, true}) {
    cv::Mat d(480, 640, CV_16UC1, cv::Scalar(sparse ? 0 : 65535)), a(480, 640, CV_16UC1, cv::Scalar(0)), coeffs;
    if (sparse)
      align3d_sparse<unsigned short, unsigned short>(depth, &d, amp, &a, rays, cv::Vec3f(0, 0, 0), intr, coeffs, 1, 1.f);
    else
      align3d_remap<unsigned short, unsigned short>(depth, &d, amp, &a, rays, cv::Vec3f(0, 0, 0), intr, 1.f, false);
    const uint16_t empty = sparse ? 0 : 65535;
    int reached = 0;
    for (int r = 0; r < 480; ++r)
      for (int c = 0; c < 640; ++c) {
        const uint16_t dv = d.at<uint16_t>(r, c), av = a.at<uint16_t>(r, c);
        if (!patch.contains(cv::Point(c, r))) {
          ASSERT_EQ(dv, empty) << sparse << " " << r << "," << c;
          ASSERT_EQ(av, 0) << sparse << " " << r << "," << c;
          continue;
        }
        ASSERT_NE(dv, empty) << sparse << " " << r << "," << c;
        EXPECT_TRUE(dv >= 300 && dv < 5000) << sparse << " " << dv;
        EXPECT_TRUE(av >= 100 && av < 200) << sparse << " " << av;
        if (!sparse) EXPECT_LE(dv, lo + 40);  // thousands of candidates per pixel
        ++reached;
      }
    EXPECT_EQ(reached, patch.area()) << sparse;
  }
  SetParallelThread(before);
}

// Samples at or behind the colour camera and values beyond 16 bits are dropped.
TEST(GeomRegister, DropsImpossibleSamples) {
  Scene behind({0, 0, -1500});
  cv::Mat depth = Depth({{240, 320, 1000}});
  cv::Mat amp = Depth({{240, 320, 55}});
  cv::Mat out, aout;
  ASSERT_EQ(behind.m.alignTOFtoRGB(depth, &out, amp, &aout, false, 1.f), 0);
  EXPECT_EQ(cv::countNonZero(out), 0);
  EXPECT_EQ(cv::countNonZero(aout), 0);
  cv::Mat sd, sa;
  ASSERT_EQ(behind.m.alignTOFtoRGBSparse(depth, &sd, amp, &sa, false, false, 1.f), 0);
  EXPECT_EQ(cv::countNonZero(sd), 0);
  cv::Mat rgb(480, 640, CV_8UC1, cv::Scalar(9)), on_tof;
  ASSERT_EQ(behind.m.alignRgbToTof(rgb, depth, &on_tof, false, false, 1, 1.f), 0);
  EXPECT_EQ(cv::countNonZero(on_tof), 0);

  Scene far({0, 0, 1000});
  cv::Mat deep = Depth({{240, 320, 65000}, {10, 10, 1000}});
  ASSERT_EQ(far.m.alignTOFtoRGB(deep, &out, amp, &aout, false, 1.f), 0);
  EXPECT_EQ(out.at<uint16_t>(240, 320), 0);  // 66000 has no 16-bit value
  EXPECT_EQ(cv::countNonZero(out), 4);       // the near sample's block only
}

TEST(GeomRegister, DenseRefusals) {
  Scene s;
  cv::Mat small = cv::Mat::zeros(240, 320, CV_16UC1), out, aout(5, 5, CV_16UC1, cv::Scalar(3)), none;
  ASSERT_EQ(s.m.alignTOFtoRGB(small, &out, none, &aout, false, 1.f), -11);
  EXPECT_EQ(out.data, small.data);
  EXPECT_EQ(aout.size(), cv::Size(5, 5));  // untouched
  cv::Mat depth = Depth({{240, 320, 1000}});
  cv::Mat amp_small = cv::Mat::zeros(10, 10, CV_16UC1);
  EXPECT_EQ(s.m.alignTOFtoRGB(depth, &out, amp_small, &aout, false, 1.f), -11);
  cv::Mat fdepth = cv::Mat::zeros(480, 640, CV_32FC1);
  EXPECT_EQ(s.m.alignTOFtoRGB(fdepth, &out, none, &aout, false, 1.f), -4);
  // Before any map generation the rays are empty.
  qv::IntrInfo bare;
  EXPECT_EQ(bare.alignTOFtoRGB(depth, &out, none, &aout, false, 1.f), -11);
}

TEST(GeomRegister, FillHoleCases) {
  struct Case {
    std::vector<uint16_t> row;
    std::vector<uint16_t> expect;
  } cases[] = {
      {{100, 0, 104}, {100, 102, 104}},
      {{100, 0, 130}, {100, 0, 130}},
      {{100, 0, 0, 104}, {100, 0, 0, 104}},
      {{0, 100, 0}, {0, 100, 0}},
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.row.size());
    cv::Mat img = cv::Mat::zeros(3, n, CV_16UC1);
    for (int i = 0; i < n; ++i) img.at<uint16_t>(1, i) = c.row[i];
    FillHole(img);
    for (int i = 0; i < n; ++i) EXPECT_EQ(img.at<uint16_t>(1, i), c.expect[i]) << i;
  }
  cv::Mat border = cv::Mat::zeros(3, 3, CV_16UC1);
  border.at<uint16_t>(0, 0) = 100;
  border.at<uint16_t>(0, 2) = 104;
  FillHole(border);
  EXPECT_EQ(border.at<uint16_t>(0, 1), 0);  // first row never filled
  cv::Mat bytes = cv::Mat::zeros(3, 3, CV_8UC1);
  bytes.at<uint8_t>(1, 0) = 100;
  bytes.at<uint8_t>(1, 2) = 104;
  FillHole(bytes);
  EXPECT_EQ(bytes.at<uint8_t>(1, 1), 0);
}

// Samples on a grid, each projected through the colour lens by OpenCV.
void CheckSparseAgainst(Scene& s, const std::function<cv::Point2f(cv::Point3f)>& project) {
  cv::Mat depth = cv::Mat::zeros(480, 640, CV_16UC1);
  for (int r = 20; r < 480; r += 40)
    for (int c = 20; c < 640; c += 40) depth.at<uint16_t>(r, c) = static_cast<uint16_t>(800 + r + c);
  cv::Mat out, aout, none;
  ASSERT_EQ(s.m.alignTOFtoRGBSparse(depth, &out, none, &aout, false, false, 1.f), 0);
  cv::Vec3d T(s.m.trans_tof_to_rgb.reshape(1, 3));
  int checked = 0;
  for (int r = 20; r < 480; r += 40)
    for (int c = 20; c < 640; c += 40) {
      const uint16_t d = depth.at<uint16_t>(r, c);
      const cv::Vec3f ray = s.m.rays_rot.at<cv::Vec3f>(r, c);
      cv::Point3f P(ray[0] * d + T[0], ray[1] * d + T[1], ray[2] * d + T[2]);
      cv::Point2f uv = project(P);
      const int col = static_cast<int>(uv.x), row = static_cast<int>(uv.y);
      if (col < 1 || row < 1 || col > 638 || row > 478) continue;
      // Float and double projections may straddle a pixel border.
      bool found = false;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) found |= out.at<uint16_t>(row + dr, col + dc) == d;
      EXPECT_TRUE(found) << r << "," << c << " -> " << uv;
      EXPECT_EQ(out.at<uint16_t>(row, col), d) << r << "," << c << " -> " << uv;
      ++checked;
    }
  EXPECT_GT(checked, 100);
}

TEST(GeomRegister, SparsePinholeLensMatchesProjectPoints) {
  cv::Mat Kc = (cv::Mat_<double>(3, 3) << 510, 0, 322, 0, 508, 238, 0, 0, 1);
  cv::Mat Dc = (cv::Mat_<double>(12, 1) << -0.12, 0.05, 0.001, -0.0008, -0.01, 0.02, -0.01, 0.003, 0.001, -0.0005,
                0.0008, 0.0002);
  Scene s({30, -5, 10}, Kc, Dc, 0);
  ASSERT_EQ(s.m.rgb_dist_model, 14);
  CheckSparseAgainst(s, [&](cv::Point3f P) {
    std::vector<cv::Point3f> in = {P};
    std::vector<cv::Point2f> out;
    cv::projectPoints(in, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), Kc, Dc, out);
    return out[0];
  });
}

TEST(GeomRegister, SparseFisheyeLensMatchesProjectPoints) {
  cv::Mat Kc = (cv::Mat_<double>(3, 3) << 300, 0, 321, 0, 301, 239, 0, 0, 1);
  cv::Mat Dc = (cv::Mat_<double>(5, 1) << 0.05, -0.01, 0.002, -0.0005, 0);
  Scene s({30, -5, 10}, Kc, Dc, 15);
  CheckSparseAgainst(s, [&](cv::Point3f P) {
    std::vector<cv::Point3f> in = {P};
    std::vector<cv::Point2f> out;
    cv::fisheye::projectPoints(in, out, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), Kc, Dc.rowRange(0, 4));
    return out[0];
  });
}

TEST(GeomRegister, SparseTypesAndModels) {
  Scene s({0, 0, 0});
  // Float depth: below 1 is no measurement.
  cv::Mat f = cv::Mat::zeros(480, 640, CV_32FC1);
  f.at<float>(240, 320) = 0.6f;
  f.at<float>(100, 100) = 1.0f;
  cv::Mat out, aout, none;
  ASSERT_EQ(s.m.alignTOFtoRGBSparse(f, &out, none, &aout, false, false, 1.f), 0);
  EXPECT_EQ(out.type(), CV_32FC1);
  EXPECT_EQ(out.at<float>(100, 100), 1.0f);
  EXPECT_EQ(out.at<float>(240, 320), 0.f);
  EXPECT_EQ(aout.type(), CV_8UC1);
  cv::Mat amp16 = cv::Mat::zeros(480, 640, CV_16UC1);
  EXPECT_EQ(s.m.alignTOFtoRGBSparse(f, &out, amp16, &aout, false, false, 1.f), -4);
  // 8-bit amplitude with 16-bit depth.
  cv::Mat d = Depth({{240, 320, 1000}});
  cv::Mat a8 = cv::Mat::zeros(480, 640, CV_8UC1);
  a8.at<uint8_t>(240, 320) = 9;
  ASSERT_EQ(s.m.alignTOFtoRGBSparse(d, &out, a8, &aout, false, false, 1.f), 0);
  EXPECT_EQ(aout.at<uint8_t>(240, 320), 9);
  // A projection to u = -0.4 lands in column 0.
  cv::Mat edge = Depth({{240, 0, 1000}});
  s.m.rays_rot.at<cv::Vec3f>(240, 0)[0] = (-0.4f - 320.f) / 500.f;
  ASSERT_EQ(s.m.alignTOFtoRGBSparse(edge, &out, none, &aout, false, false, 1.f), 0);
  EXPECT_EQ(out.at<uint16_t>(240, 0), 1000);
  // Model 0 with coefficients registers nothing.
  s.m.rgb_dist_model = 0;
  ASSERT_EQ(s.m.alignTOFtoRGBSparse(d, &out, none, &aout, false, false, 1.f), 0);
  EXPECT_EQ(cv::countNonZero(out), 0);
  // Size mismatch.
  cv::Mat small = cv::Mat::zeros(10, 10, CV_16UC1), o2;
  EXPECT_EQ(s.m.alignTOFtoRGBSparse(small, &o2, none, &aout, false, false, 1.f), -11);
  EXPECT_EQ(o2.data, small.data);
  // An amplitude of another size than the depth would be read past its end.
  cv::Mat amp_small = cv::Mat::zeros(10, 10, CV_16UC1);
  EXPECT_EQ(s.m.alignTOFtoRGBSparse(d, &out, amp_small, &aout, false, false, 1.f), -11);
}

// An omnidirectional colour camera already undistorted projects as a pinhole.
TEST(GeomRegister, SparseOmnidirectionalUndistortedIsPinhole) {
  cv::Mat Ko = (cv::Mat_<double>(3, 3) << 1, 0, 320, 0, 1, 240, 0, 0, 1);
  cv::Mat Do = (cv::Mat_<double>(5, 1) << -300, 0, 1.2e-3, -1.5e-6, 2e-9);
  Scene s({0, 0, 0}, Ko, Do, 16);
  ASSERT_TRUE(s.m.rgb_inited);
  cv::Mat d = Depth({{200, 300, 1000}});
  cv::Mat out, aout, none;
  ASSERT_EQ(s.m.alignTOFtoRGBSparse(d, &out, none, &aout, false, true, 1.f), 0);
  const cv::Mat& K = s.m.intr_rgb_undist_roi;
  const cv::Vec3f ray = s.m.rays_rot.at<cv::Vec3f>(200, 300);
  const float u = static_cast<float>(K.at<double>(0, 0)) * ray[0] + static_cast<float>(K.at<double>(0, 2));
  const float v = static_cast<float>(K.at<double>(1, 1)) * ray[1] + static_cast<float>(K.at<double>(1, 2));
  EXPECT_EQ(out.at<uint16_t>(static_cast<int>(v), static_cast<int>(u)), 1000);
}

TEST(GeomRegister, ColourToDepthLensMatchesProjectPoints) {
  cv::Mat Kc = (cv::Mat_<double>(3, 3) << 510, 0, 322, 0, 508, 238, 0, 0, 1);
  cv::Mat Dc = (cv::Mat_<double>(8, 1) << -0.12, 0.05, 0.001, -0.0008, -0.01, 0.02, -0.01, 0.003);
  Scene s({30, -5, 10}, Kc, Dc, 0);
  cv::Mat rgb(480, 640, CV_8UC3);
  for (int r = 0; r < 480; ++r)
    for (int c = 0; c < 640; ++c) rgb.at<cv::Vec3b>(r, c) = cv::Vec3b(c & 255, c >> 8, r & 255);
  cv::Mat depth = cv::Mat::zeros(480, 640, CV_16UC1);
  for (int r = 10; r < 480; r += 23)
    for (int c = 10; c < 640; c += 29) depth.at<uint16_t>(r, c) = 900;
  cv::Mat out;
  ASSERT_EQ(s.m.alignRgbToTof(rgb, depth, &out, false, false, 1, 1.f), 0);
  int checked = 0;
  for (int r = 10; r < 480; r += 23)
    for (int c = 10; c < 640; c += 29) {
      const cv::Vec3f ray = s.m.rays_rot.at<cv::Vec3f>(r, c);
      std::vector<cv::Point3f> P = {{ray[0] * 900 + 30.f, ray[1] * 900 - 5.f, ray[2] * 900 + 10.f}};
      std::vector<cv::Point2f> uv;
      cv::projectPoints(P, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), Kc, Dc, uv);
      if (uv[0].x < 1 || uv[0].y < 1 || uv[0].x > 638 || uv[0].y > 478) continue;
      const cv::Vec3b got = out.at<cv::Vec3b>(r, c);
      const int col = got[0] + 256 * got[1], row = got[2];
      EXPECT_NEAR(col, uv[0].x, 1.0) << r << "," << c;
      EXPECT_EQ(row, static_cast<int>(uv[0].y) & 255) << r << "," << c;
      ++checked;
    }
  EXPECT_GT(checked, 200);
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));  // no measurement
}

TEST(GeomRegister, ColourToDepthPlanarAndRefusals) {
  Scene s({0, 0, 0});
  cv::Mat depth = cv::Mat::zeros(480, 640, CV_16UC1);
  depth.at<uint16_t>(100, 200) = 1000;
  cv::Mat yuv(720, 640, CV_8UC1);
  cv::randu(yuv, 0, 256);
  cv::Mat out;
  EXPECT_EQ(s.m.alignRgbToTof(yuv, depth, &out, false, false, 1, 1.f), -4);  // maybe yuv
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(s.m.alignRgbToTof(yuv, depth, &out, false, false, 3, 1.f), 0);
  ASSERT_EQ(out.size(), cv::Size(640, 720));
  EXPECT_EQ(out.at<uint8_t>(100, 200), yuv.at<uint8_t>(100, 200));
  EXPECT_EQ(out.at<uint8_t>(480 + 25, 100), yuv.at<uint8_t>(480 + 25, 100));
  EXPECT_EQ(out.at<uint8_t>(480 + 25, 420), yuv.at<uint8_t>(480 + 25, 420));
  EXPECT_EQ(out.at<uint8_t>(600 + 25, 100), yuv.at<uint8_t>(600 + 25, 100));
  EXPECT_EQ(out.at<uint8_t>(600 + 25, 0), 128);  // neutral chroma elsewhere
  // Other refusals.
  cv::Mat uyvy(480, 640, CV_8UC2, cv::Scalar(1, 1)), keep(2, 2, CV_8UC1, cv::Scalar(5));
  EXPECT_EQ(s.m.alignRgbToTof(uyvy, depth, &keep, false, false, 4, 1.f), 0);
  EXPECT_EQ(keep.size(), cv::Size(2, 2));
  EXPECT_EQ(s.m.alignRgbToTof(cv::Mat(), depth, &out, false, false, 1, 1.f), -4);
  cv::Mat small = cv::Mat::zeros(10, 10, CV_16UC1);
  EXPECT_EQ(s.m.alignRgbToTof(uyvy, small, &out, false, false, 1, 1.f), -11);
  qv::IntrInfo bare;
  EXPECT_EQ(bare.alignRgbToTof(uyvy, depth, &out, false, false, 1, 2.f), -1);
  EXPECT_EQ(bare.depth_ratio, 2.f);
}

// Every depth row samples the colour two rows lower, so a chroma byte of the
// output gets different values from the rows of its group of four; the last
// pixel in row order decides it, with one worker or four. With 10 rows the
// first plane's last group writes the second plane's first row.
// Chroma written by the parallel workers would make the result depend on
// which worker writes last, which on images this small differs from row
// order in a few runs of a hundred: thousands of runs find it in a release
// build too, not only under ThreadSanitizer.
TEST(GeomRegister, ColourToDepthPlanarChromaWhateverTheWorkers) {
  const int wd = 8;
  const float K[4] = {10, 10, 0, 0};
  cv::Mat colour(48, wd, CV_8UC1), dist;
  cv::randu(colour, 0, 256);
  const int hc = static_cast<int>(48 * 0.6666666666666666);
  const int before = qv::g_qv_thread_num;
  for (const int hd : {12, 10}) {
    cv::Mat rays(hd, wd, CV_32FC3), depth(hd, wd, CV_16UC1, cv::Scalar(1000));
    for (int r = 0; r < hd; ++r)
      for (int c = 0; c < wd; ++c) rays.at<cv::Vec3f>(r, c) = cv::Vec3f((c + 0.25f) / 10.f, (r + 2.25f) / 10.f, 1.f);
    SetParallelThread(1);
    cv::Mat one;
    align2d<unsigned short, uint8_t>(colour, depth, &one, rays, cv::Vec3f(0, 0, 0), K, dist, 0, true, 1.f);
    // Block of rows 0-3, columns 0-1: row 3 samples colour row 5.
    EXPECT_EQ(one.at<uint8_t>(hd, 0), colour.at<uint8_t>(hc + 5 / 4, 0)) << hd;
    const uint8_t second = hd == 12 ? colour.at<uint8_t>(hc + hc / 4 + 5 / 4, wd / 2)
                                    : colour.at<uint8_t>(hc + 11 / 4, wd / 2);  // row 9 samples row 11
    EXPECT_EQ(one.at<uint8_t>(hd + hd / 4, wd / 2), second) << hd;
    SetParallelThread(4);
#if defined(__SANITIZE_THREAD__)
    const int runs = 20;  // the sanitizer reports the shared writes themselves
#else
    const int runs = 3000;
#endif
    for (int run = 0; run < runs; ++run) {
      cv::Mat four;
      align2d<unsigned short, uint8_t>(colour, depth, &four, rays, cv::Vec3f(0, 0, 0), K, dist, 0, true, 1.f);
      ASSERT_EQ(cv::norm(one, four, cv::NORM_INF), 0.0) << hd << " " << run;
    }
  }
  SetParallelThread(before);
}

// Planar colour whose luma height is not a multiple of 4: chroma rows stay inside.
TEST(GeomRegister, ColourToDepthPlanarOddHeights) {
  for (int hd : {5, 6, 7, 9}) {
    qv::IntrInfo m;
    m.rays_rot = cv::Mat(hd, 8, CV_32FC3, cv::Scalar(0, 0, 1));
    for (int r = 0; r < hd; ++r)
      for (int c = 0; c < 8; ++c) m.rays_rot.at<cv::Vec3f>(r, c) = cv::Vec3f((c - 4) / 10.f, (r - hd / 2) / 10.f, 1.f);
    m.intr_rgb_roi = (cv::Mat_<double>(3, 3) << 10, 0, 4, 0, 10, hd / 2, 0, 0, 1);
    m.map_rgb_x = cv::Mat::zeros(static_cast<int>(hd * 1.5), 8, CV_32FC1);
    cv::Mat depth(hd, 8, CV_16UC1, cv::Scalar(1000));
    cv::Mat yuv(static_cast<int>(hd * 1.5), 8, CV_8UC1, cv::Scalar(7)), out;
    ASSERT_EQ(m.alignRgbToTof(yuv, depth, &out, false, false, 3, 1.f), 0) << hd;
    EXPECT_EQ(out.rows, static_cast<int>(hd * 1.5));
    EXPECT_EQ(out.at<uint8_t>(0, 7), 7);
  }
}

}  // namespace
