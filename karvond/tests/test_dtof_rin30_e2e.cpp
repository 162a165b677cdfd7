// Rin30 captures of peak-record frames through the exports on the CPU: an
// A1B1 capture of two "hst1" frames (reorder, calibration, Apex selection
// with the hole fill from the second exposure) and an A2 capture of one
// "hst2" frame of sixteen words a pixel (reorder, calibration of both peak
// sets, Rin30 selection). Depths against the calibration's closed form.
#include <gtest/gtest.h>

#include <cmath>

#include "dtof_rin30_synth.h"
#include "dtof_test_util.h"

using dtest::json;
using dtest::Step;
namespace syn30 = dtof_synth30;

namespace {

constexpr int kRows = syn30::kRows, kCols = syn30::kCols, kN = kRows * kCols;
constexpr int kBintime = 1000;
constexpr int kDelay = 10;

// Position (1/64 bin) of a distance, and the distance the calibration makes of it.
uint16_t Position(double mm) { return static_cast<uint16_t>(std::lround(mm / syn30::BinMm(kBintime) * 64)); }
int Calibrated(uint16_t pos) {
  const float s = static_cast<float>(kBintime * 1e-12 * 149896232960.0 * 0.015625);
  return static_cast<int>(std::nearbyint(kDelay + pos * static_cast<double>(s)));
}

void WriteCalib() {
  json zero = json::array();
  for (int i = 0; i < kN; ++i) zero.push_back(0);
  const json rec = {{"zero_offset", zero}, {"global_delay", kDelay}};
  dtest::WriteText("calib.json", json{{"hist1_coeff", rec}, {"hist2_coeff", rec}}.dump());
}

double Plane(int r, int c) { return 1500.0 + 12.5 * c + 4.25 * r; }

int Process(void* h, std::vector<uint16_t>& frame, int nhist) {
  ProcessParams pp = dtest::Params(nhist);
  pp.laser_temp = pp.tof_temp = 40;
  SetDtofConfig(h, &pp);
  return DtofProcess(h, frame.data(), static_cast<int>(frame.size() * 2));
}

}  // namespace

TEST(Rin30Capture, Hst1A1B1PairFillsHolesFromTheSecondExposure) {
  WriteCalib();
  const json calib = {{"bin_time1", kBintime}, {"bin_time2", kBintime}};
  auto module = [&]() {
    return json::array(
        {Step("reorder_peak", "default"), Step("calib_peak", "rin30", calib), Step("select_peak", "rin30apex")});
  };
  dtest::WritePipeline(".", json::array({module(), module()}));
  // Exposure 0 sees the right part of the plane (two returns, the farther one
  // stronger); exposure 1 sees everything with one return.
  std::vector<uint16_t> f0(static_cast<size_t>(kN) * 8, 0), f1(static_cast<size_t>(kN) * 8, 0);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      uint16_t* a = &f0[(static_cast<size_t>(r) * kCols + c) * 8];
      uint16_t* b = &f1[(static_cast<size_t>(r) * kCols + c) * 8];
      if (c >= 60) {
        a[0] = 80, a[2] = Position(Plane(r, c) - 700);  // weaker, nearer
        a[3] = 300, a[5] = Position(Plane(r, c));
        a[6] = 1500, a[7] = 0;
      }
      b[0] = 200, b[2] = Position(Plane(r, c) + 3);
      b[7] = r == 7 && c == 7 ? 0xFFFF : 0;  // an unmeasured pixel stays a hole
    }
  InputInfo info = syn30::Info(kRows, kCols, "A1B1", DTOF_TAG_HST1);
  info.pixelsize = 16;
  void* h = nullptr;
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  ASSERT_EQ(Process(h, f0, 0), 0);  // 27 inside, 0 through the export
  ASSERT_EQ(Process(h, f1, 1), 0);
  OvMat d, a, rgb;
  ASSERT_EQ(GetDstImage(h, &d, &a, &rgb), 0);
  const cv::Mat depth = htest::View(d), amp = htest::View(a);
  ASSERT_EQ(depth.rows, kRows);
  ASSERT_EQ(depth.cols, kCols);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      const size_t i = static_cast<size_t>(r) * kCols + c;
      int want = c >= 60 ? Calibrated(f0[i * 8 + 5]) : Calibrated(f1[i * 8 + 2]);
      int want_amp = c >= 60 ? 300 : 200;
      if (r == 7 && c == 7) want = want_amp = 0;
      ASSERT_EQ(depth.at<uint16_t>(r, c), want) << r << "," << c;
      ASSERT_EQ(amp.at<uint16_t>(r, c), want_amp) << r << "," << c;
      if (want) ASSERT_NEAR(want, Plane(r, c) + kDelay + (c >= 60 ? 0 : 3), 2.0);
    }
  ReleaseHandle(&h);
}

TEST(Rin30Capture, Hst2A2FrameOfSixteenWords) {
  WriteCalib();
  dtest::WritePipeline(
      ".", json::array({json::array({Step("reorder_peak", "default"),
                                     Step("calib_peak", "rin30", {{"bin_time1", kBintime}, {"bin_time2", kBintime}}),
                                     Step("select_peak", "rin30")})}));
  // Set 0 and set 1 see the same surface; the last column has nothing in set 1.
  std::vector<uint16_t> f(static_cast<size_t>(kN) * 16, 0);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      uint16_t* w = &f[(static_cast<size_t>(r) * kCols + c) * 16];
      w[0] = 400, w[2] = Position(Plane(r, c));
      if (c + 1 < kCols) w[8] = 150, w[10] = Position(Plane(r, c));
    }
  InputInfo info = syn30::Info(kRows, kCols, "A2", DTOF_TAG_HST2);
  info.pixelsize = 32;
  void* h = nullptr;
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  ASSERT_EQ(Process(h, f, 0), 0);
  OvMat d, a, rgb;
  ASSERT_EQ(GetDstImage(h, &d, &a, &rgb), 0);
  const cv::Mat depth = htest::View(d), amp = htest::View(a);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      const int want = Calibrated(f[(static_cast<size_t>(r) * kCols + c) * 16 + 2]);
      ASSERT_NEAR(depth.at<uint16_t>(r, c), want, 1) << r << "," << c;
      ASSERT_EQ(amp.at<uint16_t>(r, c), 400) << r << "," << c;
      ASSERT_NEAR(depth.at<uint16_t>(r, c), Plane(r, c) + kDelay, 2.0);
    }
  // A frame of the wrong size is refused before any operator runs.
  std::vector<uint16_t> half(f.begin(), f.begin() + f.size() / 2);
  EXPECT_EQ(Process(h, half, 0), -4);
  ReleaseHandle(&h);
}
