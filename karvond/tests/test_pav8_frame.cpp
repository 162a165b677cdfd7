// The Pav8 frame functions on the global handle: a synthetic two-frequency
// 570 scene from raw frame to depth, the split road through the unified
// images, the errors, the ready flag and the lock order under two threads
// (both parsers; set-up beside frames).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "handle_test_util.h"
#include "ov_child.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"
#include "tof_scene.h"

namespace {

constexpr int W = 64, H = 24;

void UseHere() {
  std::string dir = std::filesystem::current_path().string();
  SetConfigPath(dir);
}

Pav8AlgoParam Params(int sensor, int format = 3, int min_amp = 20, int max_amp = 3000) {
  return Pav8AlgoParam{W, H, 128, 96, format, 0, 0, 0, 0, 0, 0, 100, 80, 0, sensor, 4, min_amp, max_amp, 0, 0, 0};
}

int SetUpPav8(int sensor, int format = 3, int min_amp = 20, int max_amp = 3000) {
  UseHere();
  return InitPav8Params(nullptr, Params(sensor, format, min_amp, max_amp));
}

// Waits a bounded time for both threads; a deadlock would block the futures'
// destructors, so it ends the process instead.
void FinishOrEnd(std::future<int>& a, std::future<int>& b, const char* what) {
  if (a.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
      b.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not finish\n", what);
    std::_Exit(1);
  }
}

std::vector<uint16_t> Raw(const tofscene::Scene& s, bool sensor7) {
  tofscene::RawOptions o;
  o.freqs = {100, 80};
  o.hdr_count = 2;
  o.sensor7 = sensor7;
  return tofscene::RawFrame(s, o);
}

VariableParam Frame() {
  VariableParam v{};
  v.exposure1 = 4;
  v.exposure2 = 1;
  v.min_depth = 0;
  v.max_depth = 65535;
  return v;
}

// Largest error of the valid pixels against `truth` (mm) and their count.
double Worst(const OvMat& out, const cv::Mat& truth, const tofscene::Scene& s, int* n) {
  const cv::Mat d = OvMat2CvMat(out);
  EXPECT_EQ(H, d.rows);
  EXPECT_EQ(W, d.cols);
  double worst = 0;
  *n = 0;
  for (int y = 0; y < H && y < d.rows; ++y)
    for (int x = 0; x < W && x < d.cols; ++x) {
      if (s.saturated.at<uint8_t>(y, x) || s.amplitude.at<double>(y, x) < 40) continue;
      worst = std::max(worst, std::fabs(d.at<uint16_t>(y, x) - truth.at<double>(y, x)));
      ++*n;
    }
  return worst;
}

}  // namespace

TEST(Pav8Frame, SceneThroughParseRawDCSWithinTwoMillimetres) {
  const tofscene::Scene s = tofscene::MakeScene(W, H);
  // Z of each pixel through the initial ToF camera (fx = fy = 400, cx 320, cy 240).
  cv::Mat z(H, W, CV_64F);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double u = (x - 320.0) / 400.0, v = (y - 240.0) / 400.0;
      z.at<double>(y, x) = s.distance.at<double>(y, x) / std::sqrt(1.0 + u * u + v * v);
    }
  for (int sensor : {1, 7}) {
    SCOPED_TRACE(sensor);
    ASSERT_EQ(0, SetUpPav8(sensor));
    std::vector<uint16_t> raw = Raw(s, sensor == 7);
    OvMat depth, amp;
    VariableParam v = Frame();
    ASSERT_EQ(0, ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &depth, &amp, v));
    int n = 0;
    EXPECT_LE(Worst(depth, s.distance, s, &n), 2.0);
    EXPECT_GT(n, W * H / 2);
    EXPECT_NE(nullptr, amp.data);
    v.enable_depth_to_z = 1;
    ASSERT_EQ(0, ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &depth, &amp, v));
    EXPECT_LE(Worst(depth, z, s, &n), 2.0);
    ReleasePav8();
  }
}

TEST(Pav8Frame, SplitRoadEqualsTheOneCall) {
  const tofscene::Scene s = tofscene::MakeScene(W, H);
  ASSERT_EQ(0, SetUpPav8(1));
  std::vector<uint16_t> raw = Raw(s, false);
  const VariableParam v = Frame();
  OvMat d1, a1;
  ASSERT_EQ(0, ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &d1, &a1, v));
  const cv::Mat once = OvMat2CvMat(d1).clone();
  ASSERT_EQ(0, ParseRawData(raw.data(), static_cast<int>(raw.size() * 2), 0x002, v));
  OvMat ud, ua;
  ASSERT_EQ(0, GetUnifiedData(&ud, &ua));
  EXPECT_EQ(2 * H, ud.rows);
  EXPECT_EQ(2 * W, ud.cols);
  OvMat d2, a2;
  ASSERT_EQ(0, ProcessDataMain(ud, ua, &d2, &a2, v));
  EXPECT_EQ(0, cv::norm(once, OvMat2CvMat(d2), cv::NORM_INF));
}

TEST(Pav8Frame, LayoutWordReachesTheParser) {
  // The layout word stays with the module for good: a fresh process.
  ovtest::InFreshProcess([&] {
    const tofscene::Scene s = tofscene::MakeScene(W, H);
    ASSERT_EQ(0, SetUpPav8(1));
    htest::CaptureLog();
    std::vector<uint16_t> raw = Raw(s, false);
    ParseRawData(raw.data(), static_cast<int>(raw.size() * 2), 0xF321, Frame());
    EXPECT_EQ(1, htest::Count("hdr_flag:1 pixel_mode:2 pyr_binning:3"));
  });
}

TEST(Pav8Frame, ErrorsAndTheReadyFlag) {
  ReleasePav8();  // no camera left by an earlier test
  htest::CaptureLog();
  OvMat a, b;
  a.data = &a;  // never read
  std::vector<uint16_t> raw(16);
  EXPECT_EQ(-3, ProcessDataMain(a, a, &a, &b, Frame()));
  EXPECT_EQ(-3, ParseRawDCS(raw.data(), 32, &a, &b, Frame()));
  EXPECT_EQ(-3, ParseRawData(raw.data(), 32, 2, Frame()));
  EXPECT_EQ(-3, GetUnifiedData(&a, &b));
  EXPECT_EQ(4, htest::Count("input PARAMS_HANDLE is NULL! handle", 2));
  EXPECT_EQ(nullptr, a.data);  // outputs emptied first

  const tofscene::Scene s = tofscene::MakeScene(W, H);
  ASSERT_EQ(0, SetUpPav8(1));
  qv::ALGO_PARAMS* h = qv::pav8::g_handle.load();
  OvMat out1, out2;
  cv::Mat small(H - 1, 2 * W, CV_16UC1, cv::Scalar(100));
  EXPECT_EQ(-4, ProcessDataMain(OvMat{}, htest::Rec(small), &out1, &out2, Frame()));
  // Over-exposure windows that do not fit are refused before any stage.
  qv::pav8::overexp_r = 2.0f;
  EXPECT_EQ(-4, ProcessDataMain(htest::Rec(small), htest::Rec(small), &out1, &out2, Frame()));
  EXPECT_TRUE(h->enable_rgb_to_d);
  qv::pav8::overexp_r = 0.0f;
  // A frame that ends early leaves the depth not ready until a complete one.
  EXPECT_NE(0, ProcessDataMain(htest::Rec(small), htest::Rec(small), &out1, &out2, Frame()));
  EXPECT_FALSE(h->enable_rgb_to_d);
  EXPECT_EQ(-25, ApplyRgbtoD(h));
  std::vector<uint16_t> raw_ok = Raw(s, false);
  ASSERT_EQ(0, ParseRawDCS(raw_ok.data(), static_cast<int>(raw_ok.size() * 2), &out1, &out2, Frame()));
  EXPECT_TRUE(h->enable_rgb_to_d);
  // A raw frame of the wrong length.
  EXPECT_NE(0, ParseRawDCS(raw_ok.data(), 100, &out1, &out2, Frame()));
  EXPECT_EQ(nullptr, out1.data);
}

// The registration decides from the sizes whether amplitude follows depth, so
// the second output is the amplitude on the colour grid in every case.
TEST(Pav8Frame, OutputModeOneGivesBothImagesOnTheColourGrid) {
  const tofscene::Scene s = tofscene::MakeScene(W, H);
  ASSERT_EQ(0, SetUpPav8(1));
  std::vector<uint16_t> raw = Raw(s, false);
  for (int gray : {0, 2}) {
    SCOPED_TRACE(gray);
    VariableParam v = Frame();
    v.enable_align_rgbtodepth = 1;
    v.enable_gray_output = gray;
    OvMat d, a;
    ASSERT_EQ(0, ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &d, &a, v));
    EXPECT_EQ(96, d.rows);
    EXPECT_EQ(128, d.cols);
    ASSERT_NE(nullptr, a.data);
    EXPECT_EQ(d.rows, a.rows);
    EXPECT_EQ(d.cols, a.cols);
  }
}

TEST(Pav8Frame, TwoThreadsOnBothParsersFinish) {
  const tofscene::Scene s = tofscene::MakeScene(W, H);
  ASSERT_EQ(0, SetUpPav8(1));
  std::vector<uint16_t> raw = Raw(s, false);
  const int len = static_cast<int>(raw.size() * 2);
  auto split = std::async(std::launch::async, [&] {
    int bad = 0;
    for (int i = 0; i < 30; ++i) bad += ParseRawData(raw.data(), len, 0x002, Frame()) != 0;
    return bad;
  });
  auto whole = std::async(std::launch::async, [&] {
    int bad = 0;
    OvMat d, a;
    for (int i = 0; i < 30; ++i) bad += ParseRawDCS(raw.data(), len, &d, &a, Frame()) != 0;
    return bad;
  });
  FinishOrEnd(split, whole, "the two parsers");
  EXPECT_EQ(0, split.get());
  EXPECT_EQ(0, whole.get());
}

// Set-up takes the handle and then the filter text; a frame outside the
// parsers must not hold the text while it takes the handle.
TEST(Pav8Frame, SetUpBesideFilteredFramesFinishes) {
  ASSERT_EQ(0, SetUpPav8(1));
  ASSERT_EQ(0, SetFilterString(R"({"filter_func":[{"func_name":"median","func_param":{"r":1},"is_enable":true}]})"));
  std::ofstream("pav8_fppn.json") << R"({"fppn_param": {"type": 0}})";
  const Pav8AlgoParam p = Params(1);
  ASSERT_EQ(0, InitPav8Params("pav8_fppn.json", p));
  const tofscene::Scene s = tofscene::MakeScene(W, H);
  cv::Mat depth;
  s.distance.convertTo(depth, CV_16U);
  auto setup = std::async(std::launch::async, [&] {
    int bad = 0;
    for (int i = 0; i < 30; ++i) bad += InitPav8Params("pav8_fppn.json", p) != 0;
    return bad;
  });
  auto frames = std::async(std::launch::async, [&] {
    int bad = 0;
    VariableParam v = Frame();
    v.enable_filter = 1;
    OvMat d, a;
    for (int i = 0; i < 30; ++i) {
      cv::Mat in = depth.clone();
      bad += ProcessImageMain(htest::Rec(in), OvMat{}, &d, &a, v) != 0;
    }
    return bad;
  });
  FinishOrEnd(setup, frames, "set-up and frames");
  EXPECT_EQ(0, setup.get());
  EXPECT_EQ(0, frames.get());
}

// The other two sensors through the same one call: gtof (sensor 0, both
// exposures of two frequencies) and ST (sensor 2, two frequencies).
TEST(Pav8Frame, GtofAndStFramesThroughParseRawDCS) {
  tofscene::Scene s = tofscene::MakeScene(W, H);
  s.saturated.setTo(0);
  struct Case {
    const char* what;
    int sensor, format, min_amp, max_amp;
    std::vector<int16_t> raw;
    bool blocks;  // ST decodes 2 x 2 blocks
    double tolerance;
  };
  tofscene::GtofOptions g;
  g.format = 3;
  g.freqs = {100, 80};
  tofscene::StOptions st;
  st.freqs = {100, 80};
  const Case cases[] = {
      {"gtof", 0, 3, 20, 4000, tofscene::GtofFrame(s, g), false, 3.0},
      {"st", 2, 1, 100, 20000, tofscene::StFrame(s, st), true, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, SetUpPav8(c.sensor, c.format, c.min_amp, c.max_amp));
    std::vector<int16_t> raw = c.raw;
    OvMat depth, amp;
    ASSERT_EQ(0, ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &depth, &amp, Frame()));
    const cv::Mat d = OvMat2CvMat(depth);
    ASSERT_EQ(cv::Size(W, H), d.size());
    EXPECT_NE(nullptr, amp.data);
    int checked = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int by = c.blocks ? (y & ~1) : y, bx = c.blocks ? (x & ~1) : x;
        if (s.amplitude.at<double>(by, bx) < 100) continue;
        EXPECT_NEAR(s.distance.at<double>(by, bx), d.at<uint16_t>(y, x), c.tolerance) << y << "," << x;
        ++checked;
      }
    EXPECT_GT(checked, W * H / 2);
    ReleasePav8();
  }
}
