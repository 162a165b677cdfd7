// A Rin31 capture end to end through the exports: raw frames of a synthetic
// scene run through peak finder, calibration and selection, and the handle's
// depth image and point cloud show the scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "dtof_test_util.h"

using dtest::json;
using dtest::Step;
namespace syn = dtof_synth;

namespace {

constexpr double kFx = 200, kFy = 200, kCx = 119.5, kCy = 47.5;

class Rin31EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    double k[9] = {kFx, 0, kCx, 0, kFy, kCy, 0, 0, 1};
    double d[5] = {0, 0, 0, 0, 0};
    ASSERT_EQ(InitTofIntri(&h, k, d, syn::kCols, syn::kRows), 0);
    std::remove("calib.json");
    dtest::WritePipeline(".", json::array({json::array({Step("find_peak", "rin31", {{"bin_time1", 208}}),
                                                        Step("calib_peak", "rin31", {{"bin_time1", 208}}),
                                                        Step("select_peak", "rin31", json::object())})}));
  }
  void TearDown() override { ReleaseHandle(&h); }

  // One capture; the handle's depth image afterwards.
  cv::Mat Capture(const syn::Scene& s) {
    auto raw = syn::Frame(s);
    ProcessParams pp = dtest::Params(0);
    pp.laser_temp = 41.0f;
    pp.tof_temp = 33.0f;
    EXPECT_EQ(SetDtofConfig(h, &pp), 0);
    EXPECT_EQ(DtofProcess(h, raw.data(), static_cast<int>(syn::kFrameBytes)), 0);
    OvMat d, a, rgb;
    EXPECT_EQ(GetDstImage(h, &d, &a, &rgb), 0);
    return htest::View(d).clone();
  }
  void* h = nullptr;
};

}  // namespace

TEST_F(Rin31EndToEnd, TiltedPlaneDepthAndPointCloud) {
  const InputInfo info = syn::Info();
  // Zero offsets from a flat, noiseless reference wall at 1500 mm.
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  syn::Scene wall;
  wall.distance = syn::Plane(1500);
  wall.noise = false;
  wall.amplitude = 1500;
  const cv::Mat measured = Capture(wall);
  std::vector<float> zero(syn::kRows * syn::kCols, 0.0f);
  for (int r = 1; r < syn::kRows - 1; ++r)
    for (int c = 1; c < syn::kCols - 1; ++c) {
      ASSERT_GT(measured.at<uint16_t>(r, c), 1500) << r << "," << c;  // the filter delays every return
      zero[r * syn::kCols + c] = static_cast<float>(1500.0 - measured.at<uint16_t>(r, c) - 0.5);
    }
  dtest::WriteText("calib.json", json{{"hist1_coeff", {{"zero_offset", zero}}}}.dump());
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);

  // The scene: the plane n . P = dist in camera coordinates, with noise.
  const cv::Vec3d n = cv::normalize(cv::Vec3d(0.15, -0.2, 1.0));
  const double dist = 1250.0;
  auto z_of = [&](int r, int c) {
    const cv::Vec3d ray((c - kCx) / kFx, (r - kCy) / kFy, 1.0);
    return dist / n.dot(ray);
  };
  syn::Scene plane;
  plane.distance = z_of;
  plane.amplitude = 1500;
  plane.seed = 42;
  const cv::Mat depth = Capture(plane);
  ASSERT_EQ(depth.size(), cv::Size(syn::kCols, syn::kRows));
  double worst = 0, sum = 0;
  int n_px = 0;
  for (int r = 1; r < syn::kRows - 1; ++r)
    for (int c = 1; c < syn::kCols - 1; ++c) {
      const double e = std::abs(depth.at<uint16_t>(r, c) - z_of(r, c));
      worst = std::max(worst, e), sum += e, ++n_px;
    }
  EXPECT_LE(worst, 5.0) << "mean " << sum / n_px;
  EXPECT_EQ(depth.at<uint16_t>(0, 5), 0);  // borders have no return

  OvMat out;
  ASSERT_EQ(GetPointCloud(h, &out, 0), 0);
  const cv::Mat cloud = htest::View(out);
  double worst_plane = 0;
  for (int r = 1; r < syn::kRows - 1; ++r)
    for (int c = 1; c < syn::kCols - 1; ++c) {
      const cv::Vec3f p = cloud.at<cv::Vec3f>(r, c);
      worst_plane = std::max(worst_plane, std::abs(n.dot(cv::Vec3d(p[0], p[1], p[2])) - dist));
    }
  EXPECT_LE(worst_plane, 5.0);
}

TEST_F(Rin31EndToEnd, BoxOnAFloorKeepsItsEdge) {
  const InputInfo info = syn::Info();
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  syn::Scene s;
  s.distance = syn::Box(2000, 1400, 30, 80, 70, 170);
  s.amplitude = 1200;
  const cv::Mat depth = Capture(s);
  // Without zero offsets every return reads the filter delay (about 0.7 bin) farther.
  const double delay = 0.7 * syn::kBinMm;
  EXPECT_NEAR(depth.at<uint16_t>(50, 120), 1400 + delay, 8);
  EXPECT_NEAR(depth.at<uint16_t>(10, 20), 2000 + delay, 8);
  EXPECT_NEAR(depth.at<uint16_t>(50, 60), 2000 + delay, 8);
}
