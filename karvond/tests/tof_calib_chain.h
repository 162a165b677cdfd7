// The per-frame calibration chain on a handle: a two-frequency wrapped stack
// with known wiggling, temperature and constant errors, corrected by
// temperature (type 4), wiggling, fusion, temperature again and FPPN
// (fixed offsets), with every calibration loaded from a file or a text.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "handle_test_util.h"
#include "ov_tof_process.h"
#include "tof_calib_files.h"

namespace tofchain {

// Measured wrapped distance g(w) = w + A sin(4 pi w / R) of a sensor whose
// real period is R; the table maps each whole reading back to w.
inline std::vector<int> InverseTable(int n, double real_t, double a) {
  std::vector<int> t(n);
  for (int m = 0; m < n; ++m) {
    double w = m;
    for (int k = 0; k < 50; ++k) w = m - a * std::sin(4.0 * M_PI * w / real_t);
    t[m] = static_cast<int>(std::lround(w));
  }
  return t;
}

// Runs the chain; returns the largest error against the truth (mm).
inline double RunChain(int* checked) {
  const int W = 40, H = 12;
  const double real_t[2] = {1499.6, 1874.8}, amp[2] = {6.0, -4.0};
  const int n[2] = {1500, 1875};
  nlohmann::json wig;
  wig["high_interg"]["300000000"] = tofcalib::WigglingEntry(InverseTable(n[0], real_t[0], amp[0]), real_t[0], 100);
  wig["high_interg"]["240000000"] = tofcalib::WigglingEntry(InverseTable(n[1], real_t[1], amp[1]), real_t[1], 80);
  tofcalib::WriteJson("wiggling.json", wig);
  const int temp_error = -5, constant_error = 7;  // the sensor reads 5 mm short when hot, 7 mm long always
  htest::Camera cam;
  cam.tof_w = W;
  cam.tof_h = H;
  void* h = htest::Calibrated(cam);
  EXPECT_NE(nullptr, h);
  if (h == nullptr) return 1e9;
  EXPECT_EQ(0, InitTofCalculationParam(&h, 1, 100, 80, 0, W, H, 0, 4000, 1, 4));
  EXPECT_EQ(0, InitWigglingCalibration(&h, "wiggling.json"));
  EXPECT_EQ(0, InitTemperatureFromString(&h, R"({"type":4,"t0":40,"params":[2.5]})"));
  const nlohmann::json fppn = {{"is_fixed_offset", 1}, {"images", std::vector<int>(W * H, constant_error)}};
  EXPECT_EQ(0, InitFppnFromString(&h, fppn.dump().c_str()));

  cv::Mat stack(2 * H, W, CV_16UC1), truth(H, W, CV_64F);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double d = 600.0 + 60.0 * x + 20.0 * y;
      truth.at<double>(y, x) = d;
      for (int f = 0; f < 2; ++f) {
        const double w = std::fmod(d, real_t[f]);
        long m = std::lround(w + amp[f] * std::sin(4.0 * M_PI * w / real_t[f])) + temp_error + constant_error;
        m = ((m % n[f]) + n[f]) % n[f];
        stack.at<uint16_t>(f * H + y, x) = static_cast<uint16_t>(m);
      }
    }
  OvMat rec = htest::Rec(stack);
  EXPECT_EQ(0, SetSrcImage(h, rec, OvMat{}, OvMat{}));
  EXPECT_EQ(0, ApplyTemperatureCalibration(h, 42.0f));  // type 4: before the wiggling correction
  EXPECT_EQ(0, ApplyWigglingCalibration(h));
  EXPECT_EQ(0, ApplyHdrFusion(h, 0, 1.0f));
  EXPECT_EQ(0, ApplyFrequencyFusion(h));
  EXPECT_EQ(0, ApplyTemperatureCalibration(h, 42.0f));  // does nothing for type 4
  EXPECT_EQ(0, ApplyFppnCalibration(h, false));
  cv::Mat out = htest::P(h)->cur_depth;
  if (IsGpuEnable() == 1) {
    EXPECT_EQ(0, CL_CONTEXT::GetInstance()->MapToCPUMem(out));
  }
  EXPECT_EQ(H, out.rows);
  EXPECT_EQ(W, out.cols);
  double worst = 0;
  *checked = 0;
  for (int y = 0; y < H && y < out.rows; ++y)
    for (int x = 0; x < W && x < out.cols; ++x) {
      worst = std::max(worst, std::fabs(out.at<uint16_t>(y, x) - truth.at<double>(y, x)));
      ++*checked;
    }
  ReleaseHandle(&h);
  return worst;
}

}  // namespace tofchain
