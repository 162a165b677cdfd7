// The full Rin31 pipeline (peak finder, calibration, glare, selection, near
// noise, flying points, median, mask) end to end through the exports, on the
// CPU and with the peak kernel on PoCL: zero offsets calibrated on a wall,
// then a box scene reads within 5 mm on its flat faces, a depth step loses
// its flying pixels, and the masked borders and uncalibrated pixels are 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>

#include "dtof_test_util.h"
#include "gpu_test_common_util.h"

using dtest::json;
using dtest::Step;
namespace syn = dtof_synth;

namespace {

// "" when the box reads right; runs in whichever process calls it.
std::string FullPipeline() {
  void* h = nullptr;
  double k[9] = {200, 0, 119.5, 0, 200, 47.5, 0, 0, 1};
  double d[5] = {0, 0, 0, 0, 0};
  if (InitTofIntri(&h, k, d, syn::kCols, syn::kRows) != 0) return "intrinsics";
  std::remove("calib.json");
  dtest::WritePipeline(
      ".", json::array({json::array(
               {Step("find_peak", "rin31", {{"bin_time1", 208}}), Step("calib_peak", "rin31", {{"bin_time1", 208}}),
                Step("remove_glare", "rin31", json::object()), Step("select_peak", "rin31", json::object()),
                Step("remove_near_noise", "rin31", json::object()), Step("remove_flypts", "rin31", json::object()),
                Step("median_filter", "rin31", json::object()), Step("remove_mask", "rin31", json::object())})}));
  // Every pixel calibrated but one.
  cv::Mat zero_png(syn::kRows, syn::kCols, CV_16UC1, cv::Scalar(30));
  zero_png.at<uint16_t>(60, 200) = 0;
  if (!cv::imwrite("zero_offset.png", zero_png)) return "zero_offset.png";
  const InputInfo info = syn::Info();
  auto capture = [&](const syn::Scene& s, cv::Mat* out) {
    auto raw = syn::Frame(s);
    ProcessParams pp = dtest::Params(0);
    pp.laser_temp = 41.0f;
    pp.tof_temp = 33.0f;
    if (SetDtofConfig(h, &pp) != 0) return false;
    if (DtofProcess(h, raw.data(), static_cast<int>(syn::kFrameBytes)) != 0) return false;
    OvMat dm, am, rgb;
    if (GetDstImage(h, &dm, &am, &rgb) != 0) return false;
    *out = htest::View(dm).clone();
    return true;
  };
  if (InitDtofHandle(&h, ".", &info) != 0) return "init";
  syn::Scene wall;
  wall.distance = syn::Plane(1500);
  wall.noise = false;
  wall.amplitude = 1500;
  cv::Mat measured;
  if (!capture(wall, &measured)) return "wall capture";
  std::vector<float> zero(syn::kRows * syn::kCols, 0.0f);
  for (int r = 1; r < syn::kRows - 1; ++r)
    for (int c = 1; c < syn::kCols - 1; ++c)
      zero[r * syn::kCols + c] = static_cast<float>(1500.0 - measured.at<uint16_t>(r, c) - 0.5);
  dtest::WriteText("calib.json", json{{"hist1_coeff", {{"zero_offset", zero}}}}.dump());
  if (InitDtofHandle(&h, ".", &info) != 0) return "init with offsets";

  syn::Scene box;
  box.distance = syn::Box(2000, 1400, 30, 80, 70, 170);
  box.amplitude = 1200;
  box.seed = 17;
  cv::Mat depth;
  if (!capture(box, &depth)) return "box capture";
  // A 500/1500 step with a column of interpolated (flying) distances.
  syn::Scene step;
  step.distance = [](int, int c) { return c < 120 ? 500.0 : c == 120 ? 900.0 : 1500.0; };
  step.amplitude = 1200;
  step.seed = 5;
  cv::Mat step_depth;
  if (!capture(step, &step_depth)) return "step capture";
  ReleaseHandle(&h);
  for (int r = 20; r < syn::kRows - 20; ++r)
    for (int c = 110; c < 130; ++c) {
      const int v = step_depth.at<uint16_t>(r, c);
      if (std::abs(v - 500) > 8 && std::abs(v - 1500) > 8)
        return "flying pixel " + std::to_string(v) + " at " + std::to_string(r) + "," + std::to_string(c);
    }
  if (depth.at<uint16_t>(60, 200) != 0) return "uncalibrated pixel kept";
  // Flat faces: the box top (rows 30..69, columns 80..169) and the floor,
  // three pixels away from the edge and the frame border.
  double worst = 0;
  std::string where;
  for (int r = 3; r < syn::kRows - 3; ++r)
    for (int c = 3; c < syn::kCols - 3; ++c) {
      const bool inside = r >= 33 && r < 67 && c >= 83 && c < 167;
      const bool outside = (r < 27 || r >= 73 || c < 77 || c >= 173) && !(r == 60 && c == 200);
      if (!inside && !outside) continue;
      const double e = std::abs(depth.at<uint16_t>(r, c) - (inside ? 1400.0 : 2000.0));
      if (e > worst) worst = e, where = std::to_string(r) + "," + std::to_string(c);
    }
  if (worst > 5.0) return "worst " + std::to_string(worst) + " at " + where;
  for (int c = 0; c < syn::kCols; ++c)
    if (depth.at<uint16_t>(0, c) != 0 || depth.at<uint16_t>(syn::kRows - 1, c) != 0) return "border row";
  for (int r = 0; r < syn::kRows; ++r)
    if (depth.at<uint16_t>(r, 0) != 0 || depth.at<uint16_t>(r, syn::kCols - 1) != 0) return "border column";
  return "";
}

}  // namespace

TEST(Rin31Pipeline, FullPipelineOnTheCpu) { EXPECT_EQ(FullPipeline(), ""); }

TEST(Rin31Pipeline, FullPipelineWithThePeakKernelOnPocl) {
  htest::CaptureLog();
  const auto child = ovgpu::InChild([&]() -> std::string {
    if (!ovgpu::EnableGpu()) return "gpu not enabled";
    const std::string r = FullPipeline();
    if (!r.empty()) return r;
    if (htest::Count("208ps gpu xf start", 0) < 2) return "kernel path not taken";
    if (htest::Count("find_peak_cl_2peaks error", 2) != 0) return "kernel failed";
    return "";
  });
  EXPECT_EQ(child.code, 0) << child.message;
}
