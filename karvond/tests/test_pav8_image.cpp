// The Pav8 pipeline in every output mode against the same stages called one
// by one on a second handle, the depth post-processing of ready depth and the
// colour side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "handle_test_util.h"
#include "pav8_test_util.h"

namespace {

using namespace pav8test;

cv::Mat Copy(const OvMat& m) { return m.data == nullptr ? cv::Mat() : OvMat2CvMat(m).clone(); }

void ExpectSame(const cv::Mat& want, const OvMat& got, const char* what) {
  SCOPED_TRACE(what);
  const cv::Mat g = OvMat2CvMat(got);
  ASSERT_EQ(want.size(), g.size());
  ASSERT_EQ(want.type(), g.type());
  EXPECT_EQ(0, cv::norm(want, g, cv::NORM_INF));
}

struct Outputs {
  cv::Mat depth, amp, rgb;
};

// The frame of the pipeline, stage by stage on the reference handle: parse,
// fusions, Z when the mode asks for it, ROI/binning, undistortion and the
// registration of the mode; then the colour side of the same mode.
Outputs ByStages(void* h, std::vector<uint16_t>& raw, cv::Mat& rgb, const VariableParam& v) {
  Outputs o;
  const int mode = v.enable_align_rgbtodepth;
  EXPECT_EQ(0, RawtoUnifiedData(h, raw.data(), static_cast<int>(raw.size() * 2), 1000, v.enable_gray_output, 2, 0, 0));
  OvMat ud, ua;
  EXPECT_EQ(0, GetUnifiedIamge(h, &ud, &ua));
  EXPECT_EQ(0, SetSrcImage(h, ud, ua, OvMat{}));
  EXPECT_EQ(0, ApplyHdrFusion(h, v.hdr_mode, 4.0f));
  EXPECT_EQ(0, ApplyFrequencyFusion(h));
  if (mode != 0 || v.enable_depth_to_z != 0) {
    EXPECT_EQ(0, ApplyDepthToZ(h, v.depth_offset, v.min_depth, v.max_depth));
  }
  EXPECT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
  if (v.enable_undistort != 0 || mode == 2) {
    EXPECT_EQ(0, ApplyUndistort(h, IMAGE_TOF));
  }
  if (mode == 1) {
    EXPECT_EQ(0, SetEnableAmp(h, v.enable_gray_output != 2));
    EXPECT_EQ(0, ApplyRgbD(h));
  } else if (mode == 3) {
    EXPECT_EQ(0, ApplyRgbDSparse(h));
  }
  OvMat d, a;
  EXPECT_EQ(0, GetDstImage(h, &d, &a, nullptr));
  o.depth = Copy(d);
  o.amp = Copy(a);
  EXPECT_EQ(0, SetSrcImage(h, OvMat{}, OvMat{}, htest::Rec(rgb)));
  if (mode == 2) {
    EXPECT_EQ(0, ApplyRgbtoD(h));
  } else {
    EXPECT_EQ(0, ApplyRoiAndBinning(h, IMAGE_RGB));
    if (v.enable_rgb_undistort != 0 || mode == 1) {
      EXPECT_EQ(0, ApplyUndistort(h, IMAGE_RGB));
    }
  }
  OvMat c;
  EXPECT_EQ(0, GetDstImage(h, nullptr, nullptr, &c));
  o.rgb = Copy(c);
  return o;
}

}  // namespace

TEST(Pav8Modes, EachOutputModeEqualsItsStagesCalledOneByOne) {
  const tofscene::Scene s = tofscene::MakeScene(kTofW, kTofH);
  std::vector<uint16_t> raw = Raw570(s);
  cv::Mat rgb = ColourFrame();
  ASSERT_EQ(0, StartCamera());
  void* ref = ReferenceHandle();
  ASSERT_NE(nullptr, ref);
  struct Case {
    int mode, undistort, rgb_undistort, to_z, gray;
    cv::Size depth_size, rgb_size;
  };
  const cv::Size tof(kTofW, kTofH), colour(kRgbW, kRgbH);
  const Case cases[] = {
      {0, 0, 0, 0, 0, tof, colour},    {0, 1, 1, 1, 0, tof, colour},    {1, 0, 0, 0, 0, colour, colour},
      {1, 1, 0, 0, 2, colour, colour}, {2, 0, 0, 0, 0, tof, tof},       {2, 1, 1, 1, 0, tof, tof},
      {3, 0, 0, 0, 0, colour, colour}, {3, 1, 1, 0, 0, colour, colour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " undistort " + std::to_string(c.undistort) + " gray " +
                 std::to_string(c.gray));
    VariableParam v = Frame(c.mode);
    v.enable_undistort = c.undistort;
    v.enable_rgb_undistort = c.rgb_undistort;
    v.enable_depth_to_z = c.to_z;
    v.enable_gray_output = c.gray;
    const Outputs want = ByStages(ref, raw, rgb, v);
    OvMat d, a, col;
    ASSERT_EQ(0, ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &d, &a, v));
    ExpectSame(want.depth, d, "depth");
    ExpectSame(want.amp, a, "second output");
    EXPECT_EQ(c.depth_size, cv::Size(d.cols, d.rows));
    // The registered depth has valid pixels.
    EXPECT_GT(cv::countNonZero((OvMat2CvMat(d) > 0) & (OvMat2CvMat(d) < 32767)), 1000);
    ASSERT_EQ(0, ProcessRgb(htest::Rec(rgb), &col, v));
    ExpectSame(want.rgb, col, "colour");
    EXPECT_EQ(c.rgb_size, cv::Size(col.cols, col.rows));
  }
  ReleaseHandle(&ref);
  ReleasePav8();
}

TEST(Pav8Image, ReadyDepthThroughTheModesEqualsItsStages) {
  ASSERT_EQ(0, StartCamera());
  void* ref = ReferenceHandle();
  cv::Mat depth = htest::RandomDepth(kTofH, kTofW, 400, 5000, 7);
  cv::Mat amp = htest::RandomDepth(kTofH, kTofW, 50, 900, 8);
  for (int mode : {0, 1, 2, 3}) {
    for (int to_z : {0, 1}) {
      SCOPED_TRACE(std::to_string(mode) + " z " + std::to_string(to_z));
      VariableParam v = Frame(mode);
      v.enable_depth_to_z = to_z;
      v.depth_offset = 5;
      v.min_depth = 300;
      v.max_depth = 4800;
      // Reference: the stages themselves. No Z for output mode 1 without the
      // switch (unlike the raw pipeline, the mode does not force it).
      cv::Mat d1 = depth.clone(), a1 = amp.clone();
      ASSERT_EQ(0, SetSrcImage(ref, htest::Rec(d1), htest::Rec(a1), OvMat{}));
      if (to_z) {
        ASSERT_EQ(0, ApplyDepthToZ(ref, 5, 300, 4800));
      }
      ASSERT_EQ(0, ApplyRoiAndBinning(ref, IMAGE_TOF));
      if (mode == 2) {
        ASSERT_EQ(0, ApplyUndistort(ref, IMAGE_TOF));
      } else if (mode == 1) {
        ASSERT_EQ(0, ApplyRgbD(ref));
      } else if (mode == 3) {
        ASSERT_EQ(0, ApplyRgbDSparse(ref));
      }
      OvMat wd, wa;
      ASSERT_EQ(0, GetDstImage(ref, &wd, &wa, nullptr));
      const cv::Mat want_d = Copy(wd), want_a = Copy(wa);

      cv::Mat d2 = depth.clone(), a2 = amp.clone();
      OvMat out1, out2;
      ASSERT_EQ(0, ProcessImageMain(htest::Rec(d2), htest::Rec(a2), &out1, &out2, v));
      ExpectSame(want_d, out1, "depth");
      ExpectSame(want_a, out2, "amplitude");
    }
  }
  ReleaseHandle(&ref);
  ReleasePav8();
}

TEST(Pav8Image, NoAmplitudeGivesDepthTwiceAndAnEarlyEndKeepsTheOutputs) {
  htest::CaptureLog();
  cv::Mat depth = htest::RandomDepth(kTofH, kTofW, 400, 5000, 9);
  OvMat out1, out2;
  out1.rows = 7;
  out2.rows = 9;
  // Without a handle the first stage that counts ends the call with -3.
  EXPECT_EQ(-3, ProcessImageMain(htest::Rec(depth), OvMat{}, &out1, &out2, Frame(0)));
  EXPECT_EQ(7, out1.rows);
  EXPECT_EQ(9, out2.rows);
  EXPECT_LE(1, htest::Count("ERROR:-3", 2));
  EXPECT_EQ(-4, ProcessImageMain(htest::Rec(depth), OvMat{}, nullptr, &out2, Frame(0)));

  ASSERT_EQ(0, StartCamera());
  qv::ALGO_PARAMS* h = qv::pav8::g_handle.load();
  h->cur_ampt.release();
  ASSERT_EQ(0, ProcessImageMain(htest::Rec(depth), OvMat{}, &out1, &out2, Frame(0)));
  EXPECT_EQ(out1.data, out2.data);
  EXPECT_EQ(kTofH, out2.rows);
  EXPECT_EQ(0, cv::norm(depth, OvMat2CvMat(out1), cv::NORM_INF));
  ReleasePav8();
}

TEST(Pav8Image, FilterChainRunsOnlyWhenSwitchedOn) {
  ASSERT_EQ(0, StartCamera());
  ASSERT_EQ(0, SetFilterString(R"({"filter_func":[{"func_name":"median","func_param":{"r":2},"is_enable":true}]})"));
  cv::Mat depth = htest::RandomDepth(kTofH, kTofW, 400, 5000, 11);
  VariableParam v = Frame(0);
  OvMat o1, o2;
  cv::Mat d1 = depth.clone();
  ASSERT_EQ(0, ProcessImageMain(htest::Rec(d1), OvMat{}, &o1, &o2, v));
  EXPECT_EQ(0, cv::norm(depth, OvMat2CvMat(o1), cv::NORM_INF));
  v.enable_filter = 1;
  cv::Mat d2 = depth.clone();
  ASSERT_EQ(0, ProcessImageMain(htest::Rec(d2), OvMat{}, &o1, &o2, v));
  cv::Mat median;
  cv::medianBlur(depth, median, 5);
  const cv::Rect inner(2, 2, kTofW - 4, kTofH - 4);
  EXPECT_EQ(0, cv::norm(median(inner), OvMat2CvMat(o1)(inner), cv::NORM_INF));
  ReleasePav8();
}

TEST(Pav8Rgb, ErrorsKindsAndTheReadyFlag) {
  ReleasePav8();  // no camera left by an earlier test
  htest::CaptureLog();
  cv::Mat bgr = ColourFrame();
  OvMat out;
  out.rows = 3;
  EXPECT_EQ(-3, ProcessRgb(htest::Rec(bgr), &out, Frame(0)));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! handle", 2));
  // A handle without a camera model.
  void* bare = nullptr;
  ASSERT_EQ(0, CreateHandle(&bare));
  SetHandle(bare);
  EXPECT_EQ(-3, ProcessRgb(htest::Rec(bgr), &out, Frame(0)));
  EXPECT_EQ(nullptr, out.data);
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! IntrInfo", 2));
  EXPECT_EQ(0, ReleasePav8());

  ASSERT_EQ(0, StartCamera());
  qv::ALGO_PARAMS* h = qv::pav8::g_handle.load();
  EXPECT_EQ(-4, ProcessRgb(htest::Rec(bgr), nullptr, Frame(0)));
  // 1024 rows: a BGR frame, kind 1.
  ASSERT_EQ(0, ProcessRgb(htest::Rec(bgr), &out, Frame(0)));
  EXPECT_EQ(1, out.flag);
  EXPECT_EQ(kRgbH, out.rows);
  // Output mode 2 right after a frame that ended early: -25.
  cv::Mat small(kTofH - 1, kTofW, CV_16UC1, cv::Scalar(100));
  OvMat o1, o2;
  EXPECT_NE(0, ProcessDataMain(htest::Rec(small), htest::Rec(small), &o1, &o2, Frame(0)));
  EXPECT_FALSE(h->enable_rgb_to_d);
  EXPECT_EQ(-25, ProcessRgb(htest::Rec(bgr), &out, Frame(2)));
  EXPECT_EQ(nullptr, out.data);
  // Mode 1 undistorts the colour even with its switch off; mode 0 does not.
  ASSERT_EQ(0, ProcessRgb(htest::Rec(bgr), &out, Frame(1)));
  EXPECT_NE(0, cv::norm(bgr, OvMat2CvMat(out), cv::NORM_INF));
  ASSERT_EQ(0, ProcessRgb(htest::Rec(bgr), &out, Frame(0)));
  EXPECT_EQ(0, cv::norm(bgr, OvMat2CvMat(out), cv::NORM_INF));
  ReleasePav8();

  // 1536 rows against a colour height of 1024: a planar 4:2:0 frame, kind 3.
  ASSERT_EQ(0, StartCamera());
  cv::Mat yuv(kRgbH * 3 / 2, kRgbW, CV_8UC1);
  cv::randu(yuv, 0, 255);
  ASSERT_EQ(0, ProcessRgb(htest::Rec(yuv), &out, Frame(0)));
  EXPECT_EQ(3, out.flag);
  EXPECT_EQ(kRgbH * 3 / 2, out.rows);
  ReleasePav8();

  // A two-channel UYVY frame: kind 1 from the rows, the handle takes it as
  // packed 4:2:2. Its undistortion has no CPU path (-4; PoCL covers it).
  ASSERT_EQ(0, StartCamera());
  cv::Mat uyvy(kRgbH, kRgbW, CV_8UC2);
  cv::randu(uyvy, 0, 255);
  ASSERT_EQ(0, ProcessRgb(htest::Rec(uyvy), &out, Frame(0)));
  EXPECT_EQ(4, out.flag);
  EXPECT_EQ(0, cv::norm(uyvy, OvMat2CvMat(out), cv::NORM_INF));
  htest::ClearLog();
  EXPECT_EQ(-4, ProcessRgb(htest::Rec(uyvy), &out, Frame(1)));
  EXPECT_EQ(1, htest::Count("not support 2 channels", 2));
  EXPECT_EQ(nullptr, out.data);
  ReleasePav8();
}
