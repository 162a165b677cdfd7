// ProcessImagePav8G end to end on PoCL: a synthetic two-frequency ToF frame
// of a tilted plane (with wiggling and temperature errors the calibration
// undoes) and a UYVY colour frame rendered through a distorted colour camera,
// on a handle set up by InitPav8Params. The registered depth is checked
// against the scene truth projected with cv::projectPoints, the colour image
// against the same texture rendered through the undistorted camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "gpu_test_common_util.h"
#include "ov_algo_params.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"
#include "ov_pav8g_cl.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"
#include "tof_calib_files.h"

namespace {

constexpr int kW = 640, kH = 480, kWc = 1280, kHc = 1024;
constexpr int kF1 = 96, kF2 = 60;
// Nominal ranges (mm) and the periods the sensor really has (the calibrated
// "real_T"): the first frequency's half millimetre short.
constexpr double kR1 = 1562.5, kR2 = 2500.0, kReal1 = 1562.0, kReal2 = 2500.0;
// Wiggling amplitudes of the two frequencies and the temperature model:
// the sensor reads 2.5 mm per degree above 40 short.
constexpr double kA1 = 6.0, kA2 = -4.0;
constexpr float kTemperature = 50.0f;
constexpr double kTempShort = 25.0;

const double kKt[9] = {500, 0, 319.5, 0, 500, 239.5, 0, 0, 1};
const double kKc[9] = {1000, 0, 639.5, 0, 1000, 511.5, 0, 0, 1};
const double kDc[5] = {-0.12, 0.03, 0.0, 0.0, 0.0};
// A 1 degree turn about y and a 25 mm baseline.
const double kRot[9] = {0.9998476951563913,   0, 0.01745240643728351, 0, 1, 0,
                        -0.01745240643728351, 0, 0.9998476951563913};
const double kTrans[3] = {-25.0, 0.5, 1.5};

std::vector<double> V(const double* p, int n) { return std::vector<double>(p, p + n); }

// The scene: a plane Z = 1400 + 0.15 X + 0.1 Y in the ToF camera (mm); radial
// distances run from about 1220 to 2100 mm, across the first period.
double PlaneZ(double x, double y) { return 1400.0 / (1.0 - 0.15 * x - 0.1 * y); }
cv::Point3d TofPoint(int c, int r) {
  const double x = (c - kKt[2]) / kKt[0], y = (r - kKt[5]) / kKt[4], z = PlaneZ(x, y);
  return {x * z, y * z, z};
}
double Radial(int c, int r) { return cv::norm(TofPoint(c, r)); }

// Measured wrapped reading of a frequency: true wrapped w plus the wiggle.
double Wiggle(double w, double R, double a) { return w + a * std::sin(4.0 * M_PI * w / R); }

// A calibration table over the readings in nominal millimetres (phase count
// x nominal range / 16384): each whole reading m maps back to the true
// wrapped distance at the middle of its millimetre (the kernel truncates).
std::vector<int> Table(double nominal, double real, double a, int shift) {
  const int n = static_cast<int>(std::ceil(nominal));
  std::vector<int> t(n);
  for (int m = 0; m < n; ++m) {
    const double target = (m + 0.5) * real / nominal;
    double w = target;
    for (int k = 0; k < 60; ++k) w = target - a * std::sin(4.0 * M_PI * w / real);
    t[m] = static_cast<int>(std::lround(w)) + shift;
  }
  return t;
}

std::string FreqKey(int mhz) { return std::to_string(3LL * mhz * 1000000); }

// The Pav8 calibration file: pinhole cameras, the wiggling tables of the
// frequencies given, a uniform temperature model.
std::string WriteCalib(const std::string& name, bool second_table = true, int shift = 0) {
  nlohmann::json intrs = {{"Intr_TOF", V(kKt, 9)}, {"distCoeffs_TOF", std::vector<double>(5, 0.0)},
                          {"Intr_RGB", V(kKc, 9)}, {"distCoeffs_RGB", V(kDc, 5)},
                          {"RDtoRGB", V(kRot, 9)}, {"TDtoRGB", V(kTrans, 3)}};
  nlohmann::json high;
  high[FreqKey(kF1)] = tofcalib::WigglingEntry(Table(kR1, kReal1, kA1, shift), kReal1, kF1);
  if (second_table) high[FreqKey(kF2)] = tofcalib::WigglingEntry(Table(kR2, kReal2, kA2, shift), kReal2, kF2);
  nlohmann::json calib = {
      {"Intrs", intrs}, {"high_interg", high}, {"tempcalib_param", {{"type", 4}, {"t0", 40}, {"params", {2.5}}}}};
  tofcalib::WriteJson(name, calib);
  return name;
}

Pav8AlgoParam Record(int freq2 = kF2) {
  return Pav8AlgoParam{kW, kH, kWc, kHc, 1, 0, 0, 0, 0, 0, 0, kF1, freq2, 0, 1, 4, 20, 3000, 0, 0, 1};
}

// Phase code of a distance: floor((d mod R) * 16384 / R) over the sensor's
// real period R, of the distance with the wiggle added.
uint16_t Code(double d, double R, double a) {
  const double w = Wiggle(std::fmod(d, R), R, a);
  return static_cast<uint16_t>(std::clamp(std::floor(w * 16384.0 / R), 0.0, 16383.0));
}

// The two-frequency frame (channel 1 noise): phase codes of the measured
// readings, or with `distances` the radial distance in millimetres in the
// first frequency's rows (the frame of the single-frequency path).
cv::Mat TofFrame(bool distances) {
  cv::Mat f(2 * kH, kW, CV_16UC2);
  cv::RNG rng(11);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      const double d = Radial(c, r), seen = d - kTempShort;
      cv::Vec2w& a = f.at<cv::Vec2w>(r, c);
      cv::Vec2w& b = f.at<cv::Vec2w>(r + kH, c);
      a[0] = distances ? static_cast<uint16_t>(std::lround(d)) : Code(seen, kReal1, kA1);
      b[0] = distances ? 0 : Code(seen, kReal2, kA2);
      a[1] = static_cast<uint16_t>(rng.uniform(0, 4096));
      b[1] = static_cast<uint16_t>(rng.uniform(0, 4096));
    }
  return f;
}

// A smooth texture over the undistorted normalised coordinates of the colour
// camera: (Y, U, V).
cv::Vec3d Texture(double x, double y) {
  return {128 + 90 * std::sin(9 * x) * std::cos(7 * y), 128 + 60 * std::sin(5 * y), 128 + 60 * std::cos(6 * x)};
}

// The texture as the distorted colour camera sees it, packed as UYVY.
cv::Mat ColourFrame() {
  std::vector<cv::Point2f> px;
  px.reserve(static_cast<size_t>(kWc) * kHc);
  for (int r = 0; r < kHc; ++r)
    for (int c = 0; c < kWc; ++c) px.emplace_back(static_cast<float>(c), static_cast<float>(r));
  std::vector<cv::Point2f> und;
  cv::undistortPoints(px, und, cv::Mat(3, 3, CV_64F, const_cast<double*>(kKc)),
                      cv::Mat(1, 5, CV_64F, const_cast<double*>(kDc)));
  cv::Mat f(kHc, kWc, CV_8UC2);
  for (int r = 0; r < kHc; ++r)
    for (int c = 0; c < kWc; c += 2) {
      const cv::Vec3d p0 = Texture(und[r * kWc + c].x, und[r * kWc + c].y);
      const cv::Vec3d p1 = Texture(und[r * kWc + c + 1].x, und[r * kWc + c + 1].y);
      uchar* g = f.ptr<uchar>(r) + c * 2;
      g[0] = cv::saturate_cast<uchar>((p0[1] + p1[1]) / 2);
      g[1] = cv::saturate_cast<uchar>(p0[0]);
      g[2] = cv::saturate_cast<uchar>((p0[2] + p1[2]) / 2);
      g[3] = cv::saturate_cast<uchar>(p1[0]);
    }
  return f;
}

// The scene truth on the colour grid: every ToF pixel's true point projected
// with cv::projectPoints (undistorted colour camera) stores its colour-frame
// Z where it lands (nearest kept), then the 3 x 3 minimum of the filled
// neighbours closes the gaps as the registration does. 0 = no value.
cv::Mat TruthOnColour() {
  std::vector<cv::Point3d> pts;
  pts.reserve(static_cast<size_t>(kW) * kH);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) pts.push_back(TofPoint(c, r));
  const cv::Mat R(3, 3, CV_64F, const_cast<double*>(kRot)), t(3, 1, CV_64F, const_cast<double*>(kTrans));
  cv::Mat rvec;
  cv::Rodrigues(R, rvec);
  std::vector<cv::Point2d> uv;
  cv::projectPoints(pts, rvec, t, cv::Mat(3, 3, CV_64F, const_cast<double*>(kKc)), cv::noArray(), uv);
  cv::Mat sparse(kHc, kWc, CV_64F, cv::Scalar(0));
  for (size_t i = 0; i < pts.size(); ++i) {
    const cv::Mat p = R * cv::Mat(pts[i]) + t;
    const int x = static_cast<int>(uv[i].x), y = static_cast<int>(uv[i].y);
    if (uv[i].x < 1 || uv[i].y < 1 || x >= kWc || y >= kHc) continue;
    double& s = sparse.at<double>(y, x);
    const double z = p.at<double>(2);
    if (s == 0 || z < s) s = z;
  }
  cv::Mat out(kHc, kWc, CV_64F, cv::Scalar(0));
  for (int y = 0; y < kHc; ++y)
    for (int x = 0; x < kWc; ++x) {
      double m = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const double v = sparse.at<double>(std::clamp(y + dy, 0, kHc - 1), std::clamp(x + dx, 0, kWc - 1));
          if (v > 0 && (m == 0 || v < m)) m = v;
        }
      out.at<double>(y, x) = m;
    }
  return out;
}

VariableParam Frame(bool wiggling) {
  VariableParam v{};
  v.enable_wiggling = wiggling ? 1 : 0;
  v.temperature = kTemperature;
  v.min_depth = 0;
  v.max_depth = 65535;
  return v;
}

OvMat Rec(cv::Mat& m) { return CvMat2OvMat(m, false); }

struct Out {
  cv::Mat depth, rgb;
};

Out Results(void* h) {
  OvMat d, c;
  EXPECT_EQ(0, GetDstImage(h, &d, nullptr, &c));
  return {OvMat2CvMat(d).clone(), OvMat2CvMat(c).clone()};
}

// Depth against the truth: the output is truncated to whole millimetres twice
// (Z on the ToF grid, then Z in the colour camera), so a value v stands for
// a depth in [v, v + 2): it is compared from the middle, v + 1.
struct DepthCheck {
  int filled = 0, compared = 0, outside = 0, truth_only = 0, extra = 0;
  double worst = 0, sum = 0, sum2 = 0;
};
DepthCheck CompareDepth(const cv::Mat& got, const cv::Mat& truth) {
  DepthCheck k;
  for (int y = 0; y < kHc; ++y)
    for (int x = 0; x < kWc; ++x) {
      const uint16_t g = got.at<uint16_t>(y, x);
      const double t = truth.at<double>(y, x);
      k.filled += g != 0;
      if (g == 0) {
        k.truth_only += t > 0;
        continue;
      }
      if (t == 0) {
        ++k.extra;
        continue;
      }
      ++k.compared;
      const double e = std::fabs(g + 1.0 - t);
      k.worst = std::max(k.worst, e);
      k.outside += e > 2.0;
      k.sum += g + 1.0 - t;
      k.sum2 += (g + 1.0 - t) * (g + 1.0 - t);
    }
  return k;
}

class Pav8gFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    ovgpu::CaptureLog();
    std::string dir = std::filesystem::current_path().string();
    SetConfigPath(dir);
    if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  }
  void TearDown() override { ReleasePav8(); }
  // The global Pav8 handle, set up from a calibration file.
  void* Start(const std::string& calib, const Pav8AlgoParam& p = Record()) {
    EXPECT_EQ(0, InitPav8Params(calib.c_str(), p)) << ovgpu::Dump();
    void* h = nullptr;
    GetHandle(&h);
    return h;
  }
};

TEST_F(Pav8gFrame, RegisteredDepthAndUndistortedColourMatchTheScene) {
  void* h = Start(WriteCalib("calib.json"));
  ASSERT_NE(nullptr, h);
  cv::Mat tof = TofFrame(false), rgb = ColourFrame();
  const cv::Mat truth = TruthOnColour();
  const int truth_filled = cv::countNonZero(truth);
  ASSERT_GT(truth_filled, kWc * kHc / 3);

  for (bool wiggling : {true, false}) {
    SCOPED_TRACE(wiggling ? "wiggling on" : "wiggling off");
    cv::Mat in = wiggling ? tof : TofFrame(true);
    ASSERT_EQ(0, ProcessImagePav8G(h, Rec(in), Rec(rgb), Frame(wiggling))) << ovgpu::Dump();
    const Out o = Results(h);
    ASSERT_EQ(CV_16UC1, o.depth.type());
    ASSERT_EQ(cv::Size(kWc, kHc), o.depth.size());
    const DepthCheck k = CompareDepth(o.depth, truth);
    EXPECT_EQ(0, k.outside) << "worst " << k.worst << " of " << k.compared << ", mean " << k.sum / k.compared
                            << ", rms " << std::sqrt(k.sum2 / k.compared);
    EXPECT_GT(k.compared, truth_filled * 99 / 100);
    // Both sides share the footprint up to pixels on its rim.
    EXPECT_LT(k.truth_only + k.extra, truth_filled / 100);

    // Colour: the texture through the undistorted camera where the source
    // covers it; the distorted input is far from it.
    ASSERT_EQ(CV_8UC2, o.rgb.type());
    double err_out = 0, err_in = 0;
    int n = 0, large = 0;
    for (int y = 64; y < kHc - 64; y += 3)
      for (int x = 64; x < kWc - 64; x += 3) {
        const cv::Vec3d want = Texture((x - kKc[2]) / kKc[0], (y - kKc[5]) / kKc[4]);
        const double got = o.rgb.at<cv::Vec2b>(y, x)[1], src = rgb.at<cv::Vec2b>(y, x)[1];
        err_out += std::fabs(got - want[0]);
        err_in += std::fabs(src - want[0]);
        large += std::fabs(got - want[0]) > 4;
        ++n;
      }
    EXPECT_LT(err_out / n, 0.5);
    EXPECT_GT(err_in / n, 2.0);
    EXPECT_LT(large, n / 200);
  }
}

// The ±2 mm of the test above only holds when the calibration is applied:
// the raw readings without tables or temperature are centimetres off.
TEST_F(Pav8gFrame, CalibrationChangesFollowTheHandle) {
  void* h = Start(WriteCalib("calib.json"));
  cv::Mat tof = TofFrame(false), rgb = ColourFrame();
  ASSERT_EQ(0, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true))) << ovgpu::Dump();
  const cv::Mat first = Results(h).depth;
  const auto holder = static_cast<qv::ALGO_PARAMS*>(h)->pav8g_cl;
  ASSERT_TRUE(holder);
  // The same objects: the holder is kept.
  ASSERT_EQ(0, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true)));
  EXPECT_EQ(holder, static_cast<qv::ALGO_PARAMS*>(h)->pav8g_cl);
  EXPECT_EQ(0, cv::norm(first, Results(h).depth, cv::NORM_INF));

  // A new set-up with tables 40 mm longer: the output follows at once.
  ASSERT_EQ(0, InitPav8Params(WriteCalib("calib2.json", true, 40).c_str(), Record()));
  ASSERT_EQ(0, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true))) << ovgpu::Dump();
  EXPECT_NE(holder, static_cast<qv::ALGO_PARAMS*>(h)->pav8g_cl);
  const cv::Mat second = Results(h).depth;
  int n = 0;
  double lo = 1e9, hi = -1e9;
  for (int y = 0; y < kHc; ++y)
    for (int x = 0; x < kWc; ++x) {
      const int a = first.at<uint16_t>(y, x), b = second.at<uint16_t>(y, x);
      if (a == 0 || b == 0) continue;
      ++n;
      lo = std::min(lo, static_cast<double>(b - a));
      hi = std::max(hi, static_cast<double>(b - a));
    }
  ASSERT_GT(n, kWc * kHc / 3);
  // 40 mm along the ray is 40 x (Z / distance) in Z: 0.78 .. 1 here.
  EXPECT_GE(lo, 40 * 0.77 - 2);
  EXPECT_LE(hi, 40 + 2);
}

TEST_F(Pav8gFrame, ErrorTable) {
  void* h = Start(WriteCalib("calib.json"));
  cv::Mat tof = TofFrame(false), rgb = ColourFrame();
  cv::Mat half = tof.rowRange(0, kH).clone(), one_channel(2 * kH, kW, CV_16UC1, cv::Scalar(0));
  cv::Mat small_rgb(kHc, kWc - 2, CV_8UC2, cv::Scalar(0)), bgr(kHc, kWc, CV_8UC3, cv::Scalar(0));
  OvMat bad_step = Rec(tof);
  bad_step.step = kW * 4 + 1;  // not a whole number of pixels
  OvMat no_pixels = Rec(tof);
  no_pixels.data = nullptr;
  void* bare = nullptr;
  ASSERT_EQ(0, CreateHandle(&bare));
  void* calc_only = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&calc_only, 1, kF1, kF2, 0, kW, kH, 20, 3000, 1, 4));
  struct Case {
    const char* name;
    void* handle;
    OvMat tof, rgb;
    int result;
    const char* line;
  } cases[] = {
      {"null handle", nullptr, Rec(tof), Rec(rgb), -3, "input PARAMS_HANDLE is NULL! handle"},
      {"no calculation state", bare, Rec(tof), Rec(rgb), -3, "input PARAMS_HANDLE is NULL! TofCalculationParam"},
      {"no camera model", calc_only, Rec(tof), Rec(rgb), -3, "input PARAMS_HANDLE is NULL! intri"},
      {"one frequency", h, Rec(half), Rec(rgb), -4, "input tof size not correct. [640 x 480] 10"},
      {"one channel", h, Rec(one_channel), Rec(rgb), -4, "input tof size not correct. [640 x 960] 2"},
      {"no pixels", h, no_pixels, Rec(rgb), -4, "input tof size not correct. [0 x 0] 0"},
      {"bad row step", h, bad_step, Rec(rgb), -4, "input image not correct. "},
      {"narrow colour", h, Rec(tof), Rec(small_rgb), -4, "input rgb size not correct. [1278 x 1024] 8"},
      {"BGR colour", h, Rec(tof), Rec(bgr), -4, "input rgb size not correct. [1280 x 1024] 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ovgpu::Count(c.line, 2);
    EXPECT_EQ(c.result, ProcessImagePav8G(c.handle, c.tof, c.rgb, Frame(true)));
    EXPECT_EQ(before + 1, ovgpu::Count(c.line, 2)) << ovgpu::Dump();
  }
  // No set-up was attempted by any of them.
  EXPECT_FALSE(static_cast<qv::ALGO_PARAMS*>(h)->pav8g_cl);

  // Wiggling on needs the temperature model; off it does not.
  static_cast<qv::ALGO_PARAMS*>(h)->temp_calib_param.reset();
  EXPECT_EQ(-3, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true)));
  EXPECT_EQ(1, ovgpu::Count("input PARAMS_HANDLE is NULL! temperature", 2));
  EXPECT_EQ(0, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(false)));

  // A temperature the model turns into no number.
  ASSERT_EQ(0, InitTemperatureFromString(&h, R"({"type":4,"t0":40,"params":[2.5]})"));
  VariableParam v = Frame(true);
  v.temperature = std::nanf("");
  EXPECT_EQ(-4, ProcessImagePav8G(h, Rec(tof), Rec(rgb), v));
  EXPECT_EQ(1, ovgpu::Count("input temperature not correct", 2));

  // Without wiggling tables nothing can be set up.
  static_cast<qv::ALGO_PARAMS*>(h)->wiggling_param.reset();
  static_cast<qv::ALGO_PARAMS*>(h)->pav8g_cl.reset();
  EXPECT_EQ(-3, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(false)));
  EXPECT_EQ(1, ovgpu::Count("input PARAMS_HANDLE is NULL! wiggling", 2));
  ReleaseHandle(&bare);
  ReleaseHandle(&calc_only);
}

// Sizes the kernels cannot tile and a second frequency of 0.
TEST_F(Pav8gFrame, SizesThatDoNotTileAndMissingFrequencies) {
  const std::string calib = WriteCalib("calib.json");
  struct Case {
    int w, h, wc, hc, freq2;
    bool wiggling;
    const char* line;
  } cases[] = {
      {642, 480, kWc, kHc, kF2, true, "input tof size not correct. [642 x 960] 10"},
      {644, 481, kWc, kHc, kF2, true, "input tof size not correct. [644 x 962] 10"},
      {kW, kH, 1282, kHc, kF2, true, "input rgb size not correct. [1282 x 1024] 8"},
      {kW, kH, kWc, 1026, kF2, true, "input rgb size not correct. [1280 x 1026] 8"},
      {kW, kH, kWc, kHc, 0, true, "input frequency not correct 96 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Pav8AlgoParam p = Record(c.freq2);
    p.tof_width = c.w;
    p.tof_height = c.h;
    p.rgb_width = c.wc;
    p.rgb_height = c.hc;
    ReleasePav8();
    void* h = Start(calib, p);
    ASSERT_NE(nullptr, h);
    cv::Mat tof(2 * c.h, c.w, CV_16UC2, cv::Scalar(1000, 0)), rgb(c.hc, c.wc, CV_8UC2, cv::Scalar(128, 0));
    EXPECT_EQ(-4, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(c.wiggling)));
    EXPECT_EQ(1, ovgpu::Count(c.line, 2)) << ovgpu::Dump();
    EXPECT_FALSE(static_cast<qv::ALGO_PARAMS*>(h)->pav8g_cl);
  }
}

// ToF sizes whose pixel count is not a multiple of 128 leave the projection's
// last work group partly without pixels: those items read nothing (the shim
// guards the end of every buffer and counts any access past it).
TEST_F(Pav8gFrame, PartlyEmptyLastGroupStaysInsideTheBuffers) {
  const std::string calib = WriteCalib("calib.json");
  setenv("OV_SHIM_GUARD", "count", 1);
  const long before = ovgpu::ShimOverruns();
  for (const cv::Size tof_size : {cv::Size(644, 482), cv::Size(648, 484), cv::Size(kW, kH)}) {
    SCOPED_TRACE(std::to_string(tof_size.width) + "x" + std::to_string(tof_size.height));
    Pav8AlgoParam p = Record();
    p.tof_width = tof_size.width;
    p.tof_height = tof_size.height;
    ReleasePav8();
    void* h = Start(calib, p);
    ASSERT_NE(nullptr, h);
    // The plane's phase codes at a fixed reading: a depth everywhere.
    cv::Mat tof(2 * tof_size.height, tof_size.width, CV_16UC2, cv::Scalar(3000, 0)), rgb = ColourFrame();
    for (int f = 0; f < 2; ++f) ASSERT_EQ(0, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(false))) << ovgpu::Dump();
    EXPECT_TRUE(static_cast<qv::ALGO_PARAMS*>(h)->pav8g_cl);
    EXPECT_GT(cv::countNonZero(Results(h).depth), kWc * kHc / 4);
  }
  size_t size = 0;
  EXPECT_EQ(before, ovgpu::ShimOverruns(&size)) << "last overrun in a buffer of " << size << " bytes";
  unsetenv("OV_SHIM_GUARD");
}

// A set-up that fails leaves nothing behind, and the next call sets up anew.
TEST_F(Pav8gFrame, FailedSetUpIsRetried) {
  void* h = Start(WriteCalib("one_table.json", false));
  cv::Mat tof = TofFrame(false), rgb = ColourFrame();
  qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(h);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(-4, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true)));
    EXPECT_FALSE(p->pav8g_cl);
  }
  EXPECT_EQ(2, ovgpu::Count("not found wiggling lut", 2));
  EXPECT_EQ(0, ovgpu::Count("remap ", 2));

  ASSERT_EQ(0, InitPav8Params(WriteCalib("calib.json").c_str(), Record()));
  // SVM that cannot be had: -26, nothing kept; then it can.
  setenv("OV_SHIM_SVM_ALLOC_NULL", "1", 1);
  EXPECT_EQ(-26, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true)));
  unsetenv("OV_SHIM_SVM_ALLOC_NULL");
  EXPECT_EQ(1, ovgpu::Count("total() == 0 || data != NULL", 2)) << ovgpu::Dump();
  EXPECT_FALSE(p->pav8g_cl);
  ASSERT_EQ(0, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true))) << ovgpu::Dump();
  ASSERT_TRUE(p->pav8g_cl);
  const cv::Mat good = Results(h).depth;
  EXPECT_GT(cv::countNonZero(good), kWc * kHc / 3);

  // A kernel stage that cannot be queued fails the frame (-1, its name and
  // the code); the holder stays and the next frame runs.
  const auto holder = p->pav8g_cl;
  setenv("OV_SHIM_FAIL_ENQUEUE", "1", 1);
  EXPECT_EQ(-1, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true)));
  unsetenv("OV_SHIM_FAIL_ENQUEUE");
  EXPECT_EQ(1, ovgpu::Count("remap ", 2)) << ovgpu::Dump();
  EXPECT_EQ(holder, p->pav8g_cl);
  ASSERT_EQ(0, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true)));
  EXPECT_EQ(0, cv::norm(good, Results(h).depth, cv::NORM_INF));
}

// Debug dumps: four files per frame, named for the first handle that dumped.
TEST_F(Pav8gFrame, DebugDumpsOfEachFrame) {
  void* h = Start(WriteCalib("calib.json"));
  cv::Mat tof = TofFrame(false), rgb = ColourFrame();
  SetEnableSaveImage(true, false);
  ASSERT_EQ(0, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true)));
  SetEnableSaveImage(false, false);
  const Out o = Results(h);
  auto size = [](const char* f) { return std::filesystem::exists(f) ? std::filesystem::file_size(f) : 0u; };
  EXPECT_EQ(tof.total() * 4, size("0_0src_tof.bin"));
  EXPECT_EQ(rgb.total() * 2, size("0_0src_rgb.bin"));
  EXPECT_EQ(rgb.total() * 2, size("0_0dst_rgb.bin"));
  EXPECT_EQ(o.depth.total() * 2, size("0_0dst_depth.bin"));
  std::ifstream in("0_0dst_depth.bin", std::ios::binary);
  std::vector<uint16_t> bytes(o.depth.total());
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size() * 2));
  EXPECT_EQ(0, std::memcmp(bytes.data(), o.depth.data, bytes.size() * 2));
  EXPECT_EQ(4, ovgpu::Count("save", 2));
}

}  // namespace

namespace {

// Inputs whose rows are padded (views into wider images) give the frame of
// the same pixels stored without padding.
TEST_F(Pav8gFrame, PaddedInputRowsGiveTheSameFrame) {
  void* h = Start(WriteCalib("calib.json"));
  cv::Mat tof = TofFrame(false), rgb = ColourFrame();
  ASSERT_EQ(0, ProcessImagePav8G(h, Rec(tof), Rec(rgb), Frame(true))) << ovgpu::Dump();
  const Out packed = Results(h);
  cv::Mat wide_tof(tof.rows, tof.cols + 8, tof.type(), cv::Scalar::all(7)),
      wide_rgb(rgb.rows, rgb.cols + 6, rgb.type(), cv::Scalar::all(9));
  cv::Mat tof_view = wide_tof.colRange(4, 4 + tof.cols), rgb_view = wide_rgb.colRange(2, 2 + rgb.cols);
  tof.copyTo(tof_view);
  rgb.copyTo(rgb_view);
  ASSERT_FALSE(tof_view.isContinuous());
  ASSERT_EQ(0, ProcessImagePav8G(h, Rec(tof_view), Rec(rgb_view), Frame(true)));
  const Out padded = Results(h);
  EXPECT_EQ(0, cv::norm(packed.depth, padded.depth, cv::NORM_INF));
  EXPECT_EQ(0, cv::norm(packed.rgb, padded.rgb, cv::NORM_INF));
}

}  // namespace
