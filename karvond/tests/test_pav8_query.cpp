// The Pav8 geometry queries: the process flag and camera each derives from
// the frame's switches, the five-coefficient fallback, the arrays, the point
// images against OpenCV's own undistortion, and the time stamp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "handle_test_util.h"
#include "pav8_test_util.h"

namespace {

using namespace pav8test;

VariableParam Switches(int mode, int roi, int undistort, int rgb_undistort) {
  VariableParam v = Frame(mode);
  v.enable_roi = roi;
  v.enable_undistort = undistort;
  v.enable_rgb_undistort = rgb_undistort;
  return v;
}

// Half-size depth and colour, so that flag 1 shows in every answer.
Pav8AlgoParam Binned() {
  Pav8AlgoParam p = Record();
  p.tof_binning = 1;
  p.rgb_binning = 1;
  return p;
}

std::vector<double> Values(const OvMat& m) {
  if (m.data == nullptr) return {};
  cv::Mat v;
  OvMat2CvMat(m).reshape(1, 1).convertTo(v, CV_64F);
  return std::vector<double>(v.begin<double>(), v.end<double>());
}

}  // namespace

TEST(Pav8Query, WithoutAHandle) {
  htest::CaptureLog();
  int w = 1, h = 1;
  OvMat k, d;
  float xyz[3] = {7, 7, 7};
  double arr[12] = {5};
  EXPECT_EQ(-3, GetSize(&w, &h, 0, Frame(0)));
  EXPECT_EQ(-3, GetIntrinMat(&k, &d, 0, Frame(0)));
  EXPECT_EQ(-3, GetXYZ(xyz));
  EXPECT_EQ(3, htest::Count("input PARAMS_HANDLE is NULL! handle", 2));
  EXPECT_EQ(-3, GetExtrinMat(&k, &d, 0, Frame(0)));
  EXPECT_EQ(-3, getExtrinParam(arr));
  EXPECT_EQ(5.0, arr[0]);  // untouched on failure
  EXPECT_EQ(-3, GetCloud(&k, Frame(0)));
  EXPECT_EQ(7.0f, xyz[0]);
}

TEST(Pav8Query, NullArgumentsAre4) {
  ASSERT_EQ(0, StartCamera());
  OvMat m;
  int n = 0;
  EXPECT_EQ(-4, GetSize(nullptr, &n, 0, Frame(0)));
  EXPECT_EQ(-4, GetSize(&n, nullptr, 0, Frame(0)));
  EXPECT_EQ(-4, GetIntrinMat(nullptr, &m, 0, Frame(0)));
  EXPECT_EQ(-4, GetIntrinMat5(&m, nullptr, 0, Frame(0)));
  EXPECT_EQ(-4, GetIntrinParam(nullptr, 0, Frame(0)));
  EXPECT_EQ(-4, GetExtrinMat(&m, nullptr, 0, Frame(0)));
  EXPECT_EQ(-4, getExtrinParam(nullptr));
  EXPECT_EQ(-4, getExtrinParam2(nullptr, Frame(0)));
  EXPECT_EQ(-4, GetXYZ(nullptr));
  EXPECT_EQ(-4, GetCloud(nullptr, Frame(0)));
  ReleasePav8();
}

TEST(Pav8Query, SizeFollowsTheOutputMode) {
  UseHere();
  ASSERT_EQ(0, InitPav8Params(WriteCalib().c_str(), Binned()));
  struct Case {
    int mode, roi, camera, w, h;
  } cases[] = {
      {0, 0, 0, 640, 480}, {0, 1, 0, 320, 240}, {0, 1, 1, 640, 512}, {0, 0, 1, 1280, 1024}, {1, 0, 0, 640, 512},
      {1, 1, 0, 640, 512}, {3, 1, 0, 640, 512}, {3, 0, 1, 640, 512}, {2, 1, 1, 320, 240},   {2, 0, 1, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " roi " + std::to_string(c.roi) + " camera " + std::to_string(c.camera));
    int w = 0, h = 0;
    ASSERT_EQ(0, GetSize(&w, &h, c.camera, Switches(c.mode, c.roi, 1, 1)));
    EXPECT_EQ(c.w, w);
    EXPECT_EQ(c.h, h);
  }
  ReleasePav8();
}

TEST(Pav8Query, IntrinsicFlagAndCameraPerSwitches) {
  UseHere();
  ASSERT_EQ(0, InitPav8Params(WriteCalib().c_str(), Binned()));
  void* h = qv::pav8::g_handle.load();
  struct Case {
    int mode, roi, undistort, rgb_undistort, camera;
    int want_camera, want_flag;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 0},  {0, 1, 0, 0, 0, 0, 1}, {0, 1, 1, 0, 0, 0, 3},  {0, 0, 1, 0, 1, 1, 0},
      {0, 0, 0, 1, 1, 1, 2},  {0, 1, 0, 1, 1, 1, 3}, {1, 0, 0, 0, 0, 1, 4},  {1, 1, 1, 0, 0, 1, 5},
      {1, 0, 0, 1, 0, 1, 6},  {2, 0, 0, 1, 1, 0, 8}, {2, 1, 1, 0, 1, 0, 11}, {3, 0, 0, 0, 0, 1, 16},
      {3, 1, 0, 1, 0, 1, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.roi) + std::to_string(c.undistort) +
                 std::to_string(c.rgb_undistort) + " camera " + std::to_string(c.camera));
    OvMat k, d, wk, wd;
    ASSERT_EQ(0, GetIntrinMat(&k, &d, c.camera, Switches(c.mode, c.roi, c.undistort, c.rgb_undistort)));
    ASSERT_EQ(0, GetIntrinsic(h, static_cast<IMAGE_SELECT>(c.want_camera), &wk, &wd, c.want_flag));
    EXPECT_EQ(Values(wk), Values(k));
    EXPECT_EQ(Values(wd), Values(d));
  }
  // Worked values: binning halves the focal length.
  OvMat k, d;
  ASSERT_EQ(0, GetIntrinMat(&k, &d, 0, Switches(0, 1, 0, 0)));
  EXPECT_DOUBLE_EQ(250.0, Values(k)[0]);
  ASSERT_EQ(0, GetIntrinMat(&k, &d, 0, Switches(0, 0, 0, 0)));
  EXPECT_EQ(Model().k_tof, Values(k));
  EXPECT_EQ(Model().d_tof, Values(d));
  ASSERT_EQ(0, GetIntrinMat(&k, &d, 1, Switches(0, 0, 0, 0)));
  EXPECT_EQ(Model().d_rgb, Values(d));
  ReleasePav8();
}

TEST(Pav8Query, FiveCoefficientFallback) {
  UseHere();
  nlohmann::json intrs = Intrs();
  intrs["Intr_RGB_5"] = {990, 0, 640, 0, 991, 510, 0, 0, 1};
  intrs["distCoeffs_RGB_5"] = {0.04, -0.02, 0.0, 0.0, 0.001};
  ASSERT_EQ(0, InitPav8Params(WriteCalib(intrs).c_str(), Record()));
  // Which camera answers follows the output mode; the colour camera's own
  // model has eight coefficients, so raw colour answers come from the file's
  // five-coefficient model, not the first five of eight.
  const std::vector<double> tof{500, 502, 319.5, 241.5, -0.08, 0.02, 0.001, -0.001, 0.0};
  const std::vector<double> rgb5{990, 991, 640, 510, 0.04, -0.02, 0.0, 0.0, 0.001};
  // Registered onto the colour image: the colour camera undistorted (scale 0
  // keeps its matrix), five zeros.
  const std::vector<double> rgb_undistorted{1000, 1001, 641.5, 509.5, 0, 0, 0, 0, 0};
  struct Case {
    int mode, camera;
    const std::vector<double>& want;
  } cases[] = {
      {0, 0, tof}, {0, 1, rgb5}, {1, 0, rgb_undistorted}, {1, 1, rgb_undistorted}, {2, 1, tof}, {3, 0, rgb5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " camera " + std::to_string(c.camera));
    // A tenth value guards the end of the caller's nine.
    double arr[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -7};
    ASSERT_EQ(0, GetIntrinParam(arr, c.camera, Frame(c.mode)));
    EXPECT_EQ(c.want, std::vector<double>(arr, arr + 9));
    EXPECT_EQ(-7, arr[9]);
  }
  // Both models with eight coefficients and both five-coefficient forms in
  // the file: the fallback takes the form of the camera the output mode
  // describes, not the one asked for (mode 2, camera 1: the depth camera's;
  // mode 3, camera 0: the colour camera's).
  {
    Model m;
    m.d_tof = {-0.08, 0.02, 0.001, -0.001, 0.0, 0.003, 0.0, 0.0};
    nlohmann::json both = Intrs(m);
    both["Intr_RGB_5"] = {990, 0, 640, 0, 991, 510, 0, 0, 1};
    both["distCoeffs_RGB_5"] = {0.04, -0.02, 0.0, 0.0, 0.001};
    both["Intr_TOF_5"] = {490, 0, 320, 0, 492, 240, 0, 0, 1};
    both["distCoeffs_TOF_5"] = {-0.07, 0.01, 0.0, 0.0, 0.002};
    ASSERT_EQ(0, InitPav8Params(WriteCalib(both).c_str(), Record()));
    const std::vector<double> tof5{490, 492, 320, 240, -0.07, 0.01, 0.0, 0.0, 0.002};
    const Case implied[] = {{0, 0, tof5}, {0, 1, rgb5}, {2, 0, tof5}, {2, 1, tof5}, {3, 0, rgb5}, {3, 1, rgb5}};
    for (const Case& c : implied) {
      SCOPED_TRACE("both eight: mode " + std::to_string(c.mode) + " camera " + std::to_string(c.camera));
      double arr[9];
      ASSERT_EQ(0, GetIntrinParam(arr, c.camera, Frame(c.mode)));
      EXPECT_EQ(c.want, std::vector<double>(arr, arr + 9));
    }
    ASSERT_EQ(0, InitPav8Params(WriteCalib(intrs).c_str(), Record()));
  }
  double arr[9];
  // A camera other than 0 or 1 without a five-coefficient model.
  OvMat k, d;
  k.rows = 77;
  EXPECT_EQ(-4, GetIntrinMat5(&k, &d, 7, Frame(0)));
  EXPECT_EQ(77, k.rows);
  EXPECT_EQ(-4, GetIntrinParam(arr, 7, Frame(0)));
  // Without a global handle the file's records still answer.
  ReleasePav8();
  ASSERT_EQ(0, GetIntrinMat5(&k, &d, 1, Frame(0)));
  EXPECT_EQ(qv::pav8::Intr_RGB_5M.data, k.data);
  EXPECT_EQ((std::vector<double>{0.04, -0.02, 0.0, 0.0, 0.001}), Values(d));

  // Eight coefficients and a five-coefficient model without its
  // coefficients: -1, only the ninth value changes.
  htest::CaptureLog();
  intrs = Intrs();
  intrs["Intr_RGB_5"] = {990, 0, 640, 0, 991, 510, 0, 0, 1};
  ASSERT_EQ(0, InitPav8Params(WriteCalib(intrs).c_str(), Record()));
  double keep[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  htest::ClearLog();
  EXPECT_EQ(-1, GetIntrinParam(keep, 1, Frame(0)));
  EXPECT_EQ(1, htest::Count("ERROR:-1", 2));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i + 1.0, keep[i]);
  EXPECT_EQ(0.0, keep[8]);
  EXPECT_EQ(10.0, keep[9]);
  ReleasePav8();
}

TEST(Pav8Query, ExtrinsicsPerOutputMode) {
  ASSERT_EQ(0, StartCamera());
  const Model m;
  std::vector<double> calibrated = m.rot;
  calibrated.insert(calibrated.end(), m.trans.begin(), m.trans.end());
  const std::vector<double> one_grid{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  double arr[12];
  ASSERT_EQ(0, getExtrinParam(arr));
  EXPECT_EQ(calibrated, std::vector<double>(arr, arr + 12));
  for (int mode : {0, 1, 2, 3, 9}) {
    SCOPED_TRACE(mode);
    const std::vector<double>& want = (mode >= 1 && mode <= 3) ? one_grid : calibrated;
    ASSERT_EQ(0, getExtrinParam2(arr, Frame(mode)));
    EXPECT_EQ(want, std::vector<double>(arr, arr + 12));
    OvMat r, t;
    ASSERT_EQ(0, GetExtrinMat(&r, &t, 123, Frame(mode)));
    std::vector<double> both = Values(r);
    const std::vector<double> tv = Values(t);
    both.insert(both.end(), tv.begin(), tv.end());
    EXPECT_EQ(want, both);
  }
  ReleasePav8();
}

TEST(Pav8Query, PointImagesAgreeWithOpenCvRays) {
  const tofscene::Scene s = tofscene::MakeScene(kTofW, kTofH);
  std::vector<uint16_t> raw = Raw570(s);
  ASSERT_EQ(0, StartCamera());
  VariableParam v = Frame(0);
  v.enable_depth_to_z = 1;
  OvMat depth, amp;
  ASSERT_EQ(0, ParseRawDCS(raw.data(), static_cast<int>(raw.size() * 2), &depth, &amp, v));
  const cv::Mat z = OvMat2CvMat(depth).clone();
  ASSERT_EQ(cv::Size(kTofW, kTofH), z.size());

  // Rays of every pixel through the distorted depth camera.
  Model m;
  std::vector<cv::Point2f> px, norm;
  for (int r = 0; r < kTofH; ++r)
    for (int c = 0; c < kTofW; ++c) px.emplace_back(static_cast<float>(c), static_cast<float>(r));
  cv::undistortPoints(px, norm, cv::Mat(3, 3, CV_64F, m.k_tof.data()), cv::Mat(m.d_tof));

  OvMat cloud;
  ASSERT_EQ(0, GetCloud(&cloud, v));
  // A view of the handle's buffer: valid until the next call on the handle.
  const cv::Mat pc = OvMat2CvMat(cloud).clone();
  ASSERT_EQ(z.size(), pc.size());
  // GetXYZ fills exactly rows x columns x 3 floats of the caller's buffer.
  std::vector<float> xyz(kTofW * kTofH * 3 + 4, -123.0f);
  ASSERT_EQ(0, GetXYZ(xyz.data()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(-123.0f, xyz[kTofW * kTofH * 3 + i]);
  int checked = 0;
  for (int r = 0; r < kTofH; ++r)
    for (int c = 0; c < kTofW; ++c) {
      const cv::Vec3f p = pc.at<cv::Vec3f>(r, c);
      const float* q = &xyz[(static_cast<size_t>(r) * kTofW + c) * 3];
      ASSERT_EQ(p[0], q[0]);
      ASSERT_EQ(p[2], q[2]);
      const uint16_t zv = z.at<uint16_t>(r, c);
      if (zv == 0 || zv >= 32767) continue;
      const cv::Point2f n = norm[static_cast<size_t>(r) * kTofW + c];
      ASSERT_EQ(static_cast<float>(zv), p[2]);
      ASSERT_NEAR(n.x * zv, p[0], 1e-3 * zv) << r << "," << c;
      ASSERT_NEAR(n.y * zv, p[1], 1e-3 * zv) << r << "," << c;
      ++checked;
    }
  EXPECT_GT(checked, kTofW * kTofH / 2);
  ReleasePav8();
}

TEST(Pav8Query, TimeStamp) {
  struct Case {
    uint64_t t;
    int s, ns;
  } cases[] = {
      {1700000000ull * 1000000000ull + 500000000ull, 1700000000, 500000000},
      {0, 0, 0},
      {999999999ull, 0, 999999999},
      // Seconds past 32 bits keep their low 32 bits.
      {((1ull << 32) + 7) * 1000000000ull + 1, 7, 1},
  };
  for (const Case& c : cases) {
    int s = -1, ns = -1;
    qv::pav8::SplitEpochNs(c.t, &s, &ns);
    EXPECT_EQ(c.s, s) << c.t;
    EXPECT_EQ(c.ns, ns) << c.t;
  }
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = now();
  int s = 0, ns = -1;
  getTimeStampNS(&s, &ns);
  const int64_t after = now();
  const int64_t got = static_cast<int64_t>(static_cast<uint32_t>(s)) * 1000000000 + ns;
  EXPECT_LE(before, got);
  EXPECT_GE(after, got);
  EXPECT_GE(ns, 0);
  EXPECT_LT(ns, 1000000000);
}
