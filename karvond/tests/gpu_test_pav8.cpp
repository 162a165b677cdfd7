// A Pav8 frame end to end with GPU use on (PoCL through the GPU-presenting
// shim) in every output mode, against the CPU result of the same stages
// computed in this process before the switch (it holds for the process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "handle_test_util.h"
#include "pav8_test_util.h"

namespace {

using namespace pav8test;

struct Result {
  cv::Mat depth, rgb;
};

VariableParam ModeFrame(int mode) {
  VariableParam v = Frame(mode);
  v.enable_undistort = 1;
  v.enable_depth_to_z = 1;
  return v;
}

// The CPU frame, stage by stage on a handle of its own.
Result CpuFrame(std::vector<uint16_t>& raw, cv::Mat& rgb, int mode) {
  void* h = ReferenceHandle();
  Result r;
  EXPECT_EQ(0, RawtoUnifiedData(h, raw.data(), static_cast<int>(raw.size() * 2), 1000, 0, 2, 0, 0));
  OvMat ud, ua;
  EXPECT_EQ(0, GetUnifiedIamge(h, &ud, &ua));
  EXPECT_EQ(0, SetSrcImage(h, ud, ua, OvMat{}));
  EXPECT_EQ(0, ApplyHdrFusion(h, 0, 4.0f));
  EXPECT_EQ(0, ApplyFrequencyFusion(h));
  EXPECT_EQ(0, ApplyDepthToZ(h, 0, 0, 65535));
  EXPECT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
  EXPECT_EQ(0, ApplyUndistort(h, IMAGE_TOF));
  if (mode == 1) {
    EXPECT_EQ(0, ApplyRgbD(h));
  } else if (mode == 3) {
    EXPECT_EQ(0, ApplyRgbDSparse(h));
  }
  r.depth = htest::P(h)->cur_depth.clone();
  EXPECT_EQ(0, SetSrcImage(h, OvMat{}, OvMat{}, htest::Rec(rgb)));
  if (mode == 2) {
    EXPECT_EQ(0, ApplyRgbtoD(h));
  } else {
    EXPECT_EQ(0, ApplyRoiAndBinning(h, IMAGE_RGB));
    if (mode == 1) {
      EXPECT_EQ(0, ApplyUndistort(h, IMAGE_RGB));
    }
  }
  r.rgb = htest::P(h)->cur_rgb.clone();
  ReleaseHandle(&h);
  return r;
}

// Share of pixels where the two images differ by more than `tol`.
double Differing(const cv::Mat& a, const cv::Mat& b, double tol) {
  cv::Mat fa, fb, diff;
  a.convertTo(fa, CV_32F);
  b.convertTo(fb, CV_32F);
  cv::absdiff(fa, fb, diff);
  diff = diff.reshape(1);
  return static_cast<double>(cv::countNonZero(diff > tol)) / static_cast<double>(diff.total());
}

bool Valid(uint16_t v) { return v > 0 && v < 32767; }

// Share of the valid registered pixels of `got` with a value within `tol`
// plus `rel` of itself in the 3 x 3 neighbourhood of the same place in
// `want`: the dense kernel places samples by truncation in 3 x 3 blocks, the
// CPU by floor in 2 x 2 blocks; the sparse kernel stores Z in the colour
// camera's frame, the CPU the depth sample (1.1 % apart at the image edge
// under this 1 degree turn).
double NearAgreement(const cv::Mat& want, const cv::Mat& got, double tol, double rel, int* valid) {
  int agree = 0;
  *valid = 0;
  for (int r = 0; r < got.rows; ++r)
    for (int c = 0; c < got.cols; ++c) {
      const uint16_t g = got.at<uint16_t>(r, c);
      if (!Valid(g)) continue;
      ++*valid;
      bool found = false;
      for (int dr = -1; dr <= 1 && !found; ++dr)
        for (int dc = -1; dc <= 1 && !found; ++dc) {
          const int y = r + dr, x = c + dc;
          if (y < 0 || x < 0 || y >= want.rows || x >= want.cols) continue;
          found = std::abs(want.at<uint16_t>(y, x) - g) <= tol + rel * g;
        }
      agree += found;
    }
  return *valid == 0 ? 0.0 : static_cast<double>(agree) / *valid;
}

}  // namespace

TEST(Pav8Gpu, FrameInEveryModeMatchesTheCpu) {
  UseHere();
  qv::pav8::LoadParamConfig();
  const tofscene::Scene s = tofscene::MakeScene(kTofW, kTofH);
  std::vector<uint16_t> raw = Raw570(s);
  cv::Mat rgb = ColourFrame();
  std::vector<Result> cpu;
  for (int mode = 0; mode < 4; ++mode) cpu.push_back(CpuFrame(raw, rgb, mode));

  qv::G_QV_CL_CACHE_PATH = std::filesystem::current_path().string() + "/clc/";
  Pav8AlgoParam p = Record();
  p.enable_gpu = 1;
  ASSERT_EQ(0, InitPav8Params(WriteCalib().c_str(), p));
  if (!GetGpuEnable()) GTEST_SKIP() << "no OpenCL GPU device";
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    const VariableParam v = ModeFrame(mode);
    OvMat d, a, c;
    ASSERT_EQ(0, ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &d, &a, v));
    const cv::Mat gd = OvMat2CvMat(d).clone();  // the views live until the next call
    ASSERT_EQ(0, ProcessRgb(htest::Rec(rgb), &c, v));
    const cv::Mat gc = OvMat2CvMat(c);
    ASSERT_EQ(cpu[mode].depth.size(), gd.size());
    ASSERT_EQ(cpu[mode].rgb.size(), gc.size());
    EXPECT_LT(Differing(cpu[mode].rgb, gc, 2.0), 0.01);
    const int cpu_valid = cv::countNonZero((cpu[mode].depth > 0) & (cpu[mode].depth < 32767));
    if (mode == 0 || mode == 2) {
      // Depth on its own grid: a millimetre of rounding here and there.
      EXPECT_LT(Differing(cpu[mode].depth, gd, 2.0), 0.01);
    } else {
      int valid = 0;
      EXPECT_GT(NearAgreement(cpu[mode].depth, gd, 2.0, 0.015, &valid), 0.99);
      EXPECT_GT(valid, cpu_valid * 8 / 10);
    }
    EXPECT_GT(cpu_valid, 100000);
  }
  ReleasePav8();
}
