// FPPN calibration on the CPU: every form recovers the true distance of a
// synthetic sensor (Z and radial output), the interpolation table, the
// rejected calibrations and the exports' size checks and process mark.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "handle_test_util.h"
#include "ov_tof_fppn.h"
#include "ov_tof_process.h"
#include "tof_calib_files.h"

namespace {

using nlohmann::json;

// Runs FPPN calibration on synthetic sensor readings whose true distance is known and compares the
// result pixel by pixel. Readings makes the input, Apply sends it through a calibrated handle and
// copies out what is left there, and Check compares those copies with a rule given by the test.
// The other tests look at the parsed tables directly, feed in malformed calibrations, and follow
// the depth_to_z mark that tells ApplyDepthToZ whether the image already holds Z. An apply needs a
// calibration record, then a camera model, then a source image of the camera's size.
const int kW = 64, kH = 48;  // the camera of htest::Calibrated

// Readings of a plane at Z = 700 + 20x + 8y mm.
cv::Mat Readings(const tofcalib::FppnSensor& s) {
  cv::Mat v(kH, kW, CV_16UC1);
  // Pixels are numbered row by row, so i / kW is the row and i % kW the column. The plane runs
  // from 700 at the first pixel to 700 + 20 * 63 + 8 * 47 = 2336 at the last, which takes the
  // readings through a wide part of the calibrated range.
  for (int i = 0; i < kW * kH; ++i)
    v.at<uint16_t>(i / kW, i % kW) =
        static_cast<uint16_t>(s.Raw(i, 0) + std::lround((700 + 20 * (i % kW) + 8 * (i / kW)) * (1.0 + s.Eps(i))));
  v.at<uint16_t>(0, 0) = 0;  // never changed
  return v;
}

// What one run leaves in the handle: the corrected depth, the per-pixel ratio of Z to radial
// distance, and the depth_to_z mark.
struct FppnRun {
  cv::Mat out, factor;
  int mark;
};

// Does one complete run on a handle of its own, so no mark or table carries over between forms.
// The checks are EXPECT because the fatal ASSERT macros work only in functions returning void.
FppnRun Apply(const json& fppn, const cv::Mat& readings, bool to_z) {
  void* h = htest::Calibrated();
  EXPECT_NE(nullptr, h);
  EXPECT_EQ(0, InitFppnFromString(&h, fppn.dump().c_str()));
  // The caller reuses the readings for later runs and as the reference in Check, so the
  // calibration gets a copy.
  cv::Mat d = readings.clone();
  OvMat rec = htest::Rec(d);
  EXPECT_EQ(0, SetSrcImage(h, rec, OvMat{}, OvMat{}));
  EXPECT_EQ(0, ApplyFppnCalibration(h, to_z));
  // Cloned so that the pixels outlive the handle, which is released next.
  FppnRun r{htest::P(h)->cur_depth.clone(), htest::P(h)->intr_info->ray_inv_norm.clone(),
            htest::P(h)->process_mark.depth_to_z};
  ReleaseHandle(&h);
  return r;
}

// Checks every pixel: `expect(i, v, f)` gives the wanted value, NaN to skip.
void Check(const FppnRun& r, const cv::Mat& readings, const std::function<double(int, int, float)>& expect, double tol,
           const std::string& what) {
  int checked = 0;
  for (int i = 0; i < kW * kH; ++i) {
    const int y = i / kW, x = i % kW;
    const int v = readings.at<uint16_t>(y, x);
    // A reading of 0 must stay 0 whatever the form, so the rule is not asked about it.
    const double want = v == 0 ? 0.0 : expect(i, v, r.factor.at<float>(y, x));
    if (std::isnan(want)) continue;
    ASSERT_NEAR(want, r.out.at<uint16_t>(y, x), tol) << what << " pixel " << x << "," << y << " v " << v;
    ++checked;
  }
  // Guards against a rule that skips nearly everything: more than 1536 of the 3072 pixels must
  // really have been compared.
  EXPECT_GT(checked, kW * kH / 2) << what;
}

// i is the pixel and j the index of the calibration distance. A pixel lacking this one sample
// still gets a line in the linear form, but the interpolated form leaves it out of the comparison.
bool MissingMiddle(int i, int j) { return j == 2 && i % 7 == 3; }
// Two samples are gone for these pixels, and the linear form then falls back to the identity.
bool MissingTwo(int i, int j) { return (j == 1 || j == 3) && i % 11 == 5; }

}  // namespace

TEST(TofFppn, EveryFormRecoversTheTrueDistance) {
  const tofcalib::FppnSensor s(kW, kH, 17);
  const cv::Mat readings = Readings(s);
  auto missing = [](int i, int j) { return MissingMiddle(i, j) || MissingTwo(i, j); };
  auto uncal = [](int i) { return i % 13 == 6; };
  // One way of writing the same sensor's calibration, together with the pixels where the true
  // distance is not expected.
  struct Form {
    const char* name;
    json js;
    std::function<bool(int)> identity;  // pixels without calibration
    std::function<bool(int)> skip;      // pixels left to the Z-only value
  };
  const Form forms[] = {
      {"knee", tofcalib::FppnKnee(s, uncal), uncal, [](int) { return false; }},
      {"raw linear", tofcalib::FppnRaw(s, false, missing), [](int i) { return i % 11 == 5; },
       [](int) { return false; }},
      {"raw interp", tofcalib::FppnRaw(s, true, [](int i, int j) { return MissingMiddle(i, j); }),
       [](int) { return false; }, [](int i) { return i % 7 == 3; }},
  };
  for (const Form& f : forms)
    for (bool to_z : {true, false}) {
      const FppnRun r = Apply(f.js, readings, to_z);
      // The interpolated form truncates Z before dividing by the factor
      // (about 0.79 at the corners): its radial value may lose up to 1 / 0.8 more.
      const double tol = (!to_z && f.js.contains("is_interp") && f.js["is_interp"] == 1) ? 2.3 : 1.0;
      // The mark must follow the requested output, since a later depth-to-Z stage relies on it.
      EXPECT_EQ(to_z ? 1 : 0, r.mark) << f.name;
      Check(
          r, readings,
          [&](int i, int v, float fac) -> double {
            if (f.skip(i)) return std::nan("");
            // Without calibration the reading itself counts as Z, and the radial value is that
            // divided by the factor: 1000 with a factor of 0.8 gives 1250.
            if (f.identity(i)) return to_z ? v : std::trunc(v / fac);
            const double z = s.Truth(i, v);
            return to_z ? z : z / fac;
          },
          tol, std::string(f.name) + (to_z ? " Z" : " radial"));
    }
  // Fixed offsets: radial reading plus a per-pixel offset.
  std::vector<int> offsets(kW * kH);
  cv::Mat fixed(kH, kW, CV_16UC1);
  for (int i = 0; i < kW * kH; ++i) {
    offsets[i] = s.delta[i];
    // The offset is added here so that subtracting it restores 1200 + i % 50.
    fixed.at<uint16_t>(i / kW, i % kW) = static_cast<uint16_t>(std::max(0, 1200 + i % 50 + s.delta[i]));
  }
  fixed.at<uint16_t>(1, 1) = 10;  // offset larger than the value gives 0
  // Index kW + 1 is row 1, column 1, where 10 - 30 would be negative and has to be clamped to 0
  // instead of wrapping.
  offsets[kW + 1] = 30;
  for (bool to_z : {true, false}) {
    const FppnRun r = Apply(json{{"is_fixed_offset", true}, {"images", offsets}}, fixed, to_z);
    EXPECT_EQ(to_z ? 1 : 0, r.mark);
    Check(
        r, fixed,
        [&](int i, int v, float fac) -> double {
          // This form works the other way round from the tables above: its result is radial, so Z
          // needs a multiplication by the factor.
          const double radial = std::max(0, v - offsets[i]);
          return to_z ? radial * fac : radial;
        },
        1.0, to_z ? "fixed Z" : "fixed radial");
    EXPECT_EQ(0, r.out.at<uint16_t>(1, 1));
  }
}

TEST(TofFppn, InterpolationTableOfThreeDistances) {
  const json js = {
      {"isRaw", 1}, {"is_interp", 1}, {"distances", {500, 1000, 2000}}, {"images", {{1, 2}, {3, 4}, {5, 6}}}};
  qv::FppnParam p(js.dump().c_str(), true);
  ASSERT_EQ(0, p.status);
  const std::vector<int32_t>& m = p.fppn_distances_reverseMap;
  ASSERT_EQ(4000u, m.size());
  for (int d = 0; d < 4000; ++d) {
    // Entries 351 to 1125 hold 1 and entries 1126 to 1899 hold 2; the rest hold -1, meaning no
    // interpolation. The switch is at 1125, not at the calibrated distance 1000.
    const int want = (d <= 350 || d >= 1900) ? -1 : (d <= 1125 ? 1 : 2);
    ASSERT_EQ(want, m[d]) << d;
  }
}

TEST(TofFppn, DegenerateLinesGiveTheIdentityOrTheZValue) {
  // Pixel 0: equal samples everywhere; pixel 1: equal bracketing samples.
  const json raw = {{"isRaw", 1},
                    {"distances", {512, 1024, 1536, 2048}},
                    {"images", {{900, 500}, {900, 1000}, {900, 1000}, {900, 2000}}}};
  qv::FppnParam lin(raw.dump().c_str(), true);
  ASSERT_EQ(0, lin.status);
  // A line through four equal samples has no usable slope, so the gain becomes 1 and the offset 0
  // and the reading passes through.
  EXPECT_FLOAT_EQ(1.0f, lin.tables[0].at<float>(0));
  EXPECT_FLOAT_EQ(0.0f, lin.tables[1].at<float>(0));
  json interp = raw;
  interp["is_interp"] = 1;
  qv::FppnParam ip(interp.dump().c_str(), true);
  cv::Mat depth = (cv::Mat_<uint16_t>(1, 2) << 1000, 1250);
  // With a factor of 1 the radial and Z values coincide, so any change in the depth would come
  // from the interpolation alone.
  const cv::Mat factor(1, 2, CV_32FC1, cv::Scalar(1.0f));
  EXPECT_TRUE(ip.calib(depth, factor, true));
  EXPECT_EQ(1250, depth.at<uint16_t>(0, 1));  // samples 1000 and 1000 around 1250: Z stays
  // Knee lines through coinciding raw values.
  cv::Mat same(1, 2, CV_16UC1, cv::Scalar(700)), ref(1, 2, CV_16UC1, cv::Scalar(1536));
  const json knee = {
      {"distances", {512, 2560}},
      {"images",
       {tofcalib::PngBase64(same), tofcalib::PngBase64(same), tofcalib::PngBase64(same), tofcalib::PngBase64(ref)}}};
  qv::FppnParam kp(knee.dump().c_str(), true);
  ASSERT_EQ(0, kp.status);
  // Tables 0 and 2 are the gains and 1 and 3 the offsets of the two lines, so both are the
  // identity. Table 4 is the knee that chooses between them and is expected to be 1.
  for (int t = 0; t < 5; ++t) EXPECT_FLOAT_EQ(t % 2 == 0 ? 1.0f : 0.0f, kp.tables[t].at<float>(1)) << t;
}

TEST(TofFppn, UnusableCalibrationsAreRejected) {
  htest::CaptureLog();
  const cv::Mat img16(4, 4, CV_16UC1, cv::Scalar(5)), img8(4, 4, CV_8UC1, cv::Scalar(5)),
      other16(2, 8, CV_16UC1, cv::Scalar(5));
  const std::string p16 = tofcalib::PngBase64(img16);
  struct Case {
    std::string text;
    const char* log;
  };
  // Each text breaks one rule, and the second field is the message that must be logged, so a case
  // rejected for another reason still fails.
  const Case cases[] = {
      {R"({"isRaw":1,"images":[[1]]})", "fppn not contain 'distance'"},
      {R"({"isRaw":1,"distances":[],"images":[[1]]})", "distances empty"},
      {R"({"isRaw":1,"distances":[1]})", "images empty"},
      {R"({"distances":[1,2],"images":["a","b","c"]})", "js_images not correct 3"},
      {R"({"isRaw":1,"distances":[1,2,3],"images":[[1],[2],[3],[4]]})", "js_images 4 js_distances 3"},
      {R"({"isRaw":1,"distances":[1,2],"images":[[1,2],[3]]})", "fppn image not match image size"},
      {json{{"distances", {1, 2}}, {"images", {p16, p16, p16, "@@@"}}}.dump(), "fppn_images.size()!=4"},
      {json{{"distances", {1, 2}}, {"images", {p16, p16, p16, tofcalib::PngBase64(img8)}}}.dump(),
       "fppn image type not correct"},
      {json{{"distances", {1, 2}}, {"images", {p16, p16, p16, tofcalib::PngBase64(other16)}}}.dump(),
       "fppn image type not correct"},
      {"not json", "parse fppn json failed"},
      {"[1,2]", "fppn not contain 'distance'"},
      {R"({"isRaw":"yes","distances":[1],"images":[[1]]})", "json error"},
      {R"({"isRaw":1,"distances":[1],"images":[["x"]]})", "json error"},
      {R"({"isRaw":1,"distances":[1e12],"images":[[1]]})", "json error"},  // beyond int32
  };
  for (const Case& c : cases) {
    htest::ClearLog();
    htest::CaptureLog();
    void* h = nullptr;
    EXPECT_EQ(-4, InitFppnFromString(&h, c.text.c_str())) << c.text;
    EXPECT_GE(htest::Count(c.log, 2), 1) << c.text;
    // The handle was null, yet it now exists and holds a record: a rejected calibration is
    // installed with status -4. The reference is valid only until the release below.
    const qv::FppnParam& p = *htest::P(h)->fppn_param;
    EXPECT_EQ(-4, p.status);
    // No half-read images or tables may remain after a rejection, even when the fault lies in the
    // last image.
    EXPECT_TRUE(p.fppn_images.empty() && p.tables.empty()) << c.text;
    ReleaseHandle(&h);
  }
  // In a file the calibration sits under "fppn_param", while InitFppnFromString takes the bare
  // object.
  tofcalib::WriteJson(
      "good.json",
      json{{"fppn_param", tofcalib::FppnRaw(tofcalib::FppnSensor(2, 2, 1), false, [](int, int) { return false; })}});
  tofcalib::WriteFile("array.json", "[1]");
  void* h = nullptr;
  ASSERT_EQ(0, InitFppnCalibration(&h, "good.json"));
  EXPECT_EQ(5u, htest::P(h)->fppn_param->tables.size());
  for (const char* path : {"array.json", "missing.json", static_cast<const char*>(nullptr)})
    EXPECT_EQ(-4, InitFppnCalibration(&h, path)) << (path ? path : "null");
  EXPECT_EQ(-4, InitFppnFromString(&h, nullptr));
  ReleaseHandle(&h);
}

TEST(TofFppn, ApplyChecksSizesAndKeepsTheMarkHonest) {
  htest::CaptureLog();
  EXPECT_EQ(-3, ApplyFppnCalibration(nullptr, true));
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  EXPECT_EQ(-3, ApplyFppnCalibration(h, true));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! fppn", 2));
  // The call fails but still installs a record, which lets the next apply get past the "fppn"
  // check and stop at the missing camera model.
  ASSERT_EQ(-4, InitFppnFromString(&h, "{}"));
  EXPECT_EQ(-3, ApplyFppnCalibration(h, true));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! intri", 2));
  ReleaseHandle(&h);

  h = htest::Calibrated();
  ASSERT_NE(nullptr, h);
  // A depth image of another size than the camera model: -11, nothing touched.
  ASSERT_EQ(-4, InitFppnFromString(&h, "{}"));
  cv::Mat big(480, 640, CV_16UC1, cv::Scalar(1000));
  OvMat rec = htest::Rec(big);
  ASSERT_EQ(0, SetSrcImage(h, rec, OvMat{}, OvMat{}));
  // The size is compared before the table is used, so the mismatch is reported even though this
  // table was rejected.
  EXPECT_EQ(-11, ApplyFppnCalibration(h, true));
  EXPECT_EQ(1, htest::Count("image size:[640 x 480] param size:[64 x 48]", 2));
  EXPECT_EQ(0, htest::P(h)->process_mark.depth_to_z);
  EXPECT_EQ(1000, big.at<uint16_t>(0, 0));

  // A rejected table converts to Z only when asked and logs its emptiness.
  cv::Mat depth(kH, kW, CV_16UC1, cv::Scalar(1000));
  rec = htest::Rec(depth);
  ASSERT_EQ(0, SetSrcImage(h, rec, OvMat{}, OvMat{}));
  // Still returns 0: an unusable table is not an error for the caller, and with no Z requested the
  // image passes through.
  ASSERT_EQ(0, ApplyFppnCalibration(h, false));
  EXPECT_EQ(0, htest::P(h)->process_mark.depth_to_z);
  EXPECT_EQ(1000, htest::P(h)->cur_depth.at<uint16_t>(5, 5));
  ASSERT_EQ(0, ApplyFppnCalibration(h, true));
  EXPECT_EQ(1, htest::P(h)->process_mark.depth_to_z);
  const cv::Mat& f = htest::P(h)->intr_info->ray_inv_norm;
  EXPECT_EQ(qv::FppnStore(1000 * f.at<float>(5, 5)), htest::P(h)->cur_depth.at<uint16_t>(5, 5));
  // One message for each of the two applies just above; the call with the wrong size stopped
  // before reaching this point.
  EXPECT_EQ(2, htest::Count("fppn_images empty", 2));
  // ApplyDepthToZ sees the mark and leaves the Z image alone.
  const cv::Mat z = htest::P(h)->cur_depth.clone();
  // Converting again would multiply by the factor twice and make the depth too small away from the
  // image centre.
  ASSERT_EQ(0, ApplyDepthToZ(h, 0, 0, 65535));
  EXPECT_EQ(0, cv::norm(z, htest::P(h)->cur_depth, cv::NORM_INF));

  // Tables of another pixel count: image unchanged, mark stays 0, so the
  // depth-to-Z stage still converts.
  ASSERT_EQ(
      0,
      InitFppnFromString(
          &h, tofcalib::FppnRaw(tofcalib::FppnSensor(4, 8, 3), false, [](int, int) { return false; }).dump().c_str()));
  depth.setTo(1000);
  rec = htest::Rec(depth);
  ASSERT_EQ(0, SetSrcImage(h, rec, OvMat{}, OvMat{}));
  htest::ClearLog();
  htest::CaptureLog();
  ASSERT_EQ(0, ApplyFppnCalibration(h, true));
  EXPECT_EQ(1, htest::Count("fppn image not match image size", 2));
  // The conversion above had set the mark to 1, so 0 here also shows that it does not carry over
  // to the new image.
  EXPECT_EQ(0, htest::P(h)->process_mark.depth_to_z);
  EXPECT_EQ(1000, htest::P(h)->cur_depth.at<uint16_t>(5, 5));
  ReleaseHandle(&h);
}

TEST(TofFppn, CpuTableLoopFollowsTheScalarRuleExactly) {
  const int W = 37, H = 11;  // rows with a scalar tail
  const tofcalib::FppnSensor s(W, H, 5);
  qv::FppnParam p(tofcalib::FppnRaw(s, false, [](int i, int j) { return j == 0 && i % 3 == 0; }).dump().c_str(), true);
  ASSERT_EQ(0, p.status);
  cv::Mat factor(H, W, CV_32FC1);
  // The fixed seed gives the same factors on each run, so a failing pixel can be reproduced.
  cv::RNG(1).fill(factor, cv::RNG::UNIFORM, 0.8, 1.0);
  for (bool to_z : {true, false}) {
    cv::Mat depth = htest::RandomDepth(H, W, 0, 65535, 8);
    depth.at<uint16_t>(0, 0) = 0;
    const cv::Mat before = depth.clone();
    // The return value says whether the image now holds Z.
    EXPECT_EQ(to_z, p.calib(depth, factor, to_z));
    for (int i = 0; i < W * H; ++i) {
      const uint16_t v = before.at<uint16_t>(i / W, i % W);
      const float fv = v;
      const float* t[5];
      for (int k = 0; k < 5; ++k) t[k] = p.tables[k].ptr<float>();
      // Readings below the knee use the first line and those equal to or above it the second. The
      // arithmetic stays in float because the comparison is exact and double could round
      // differently.
      float c = fv < t[4][i] ? fv * t[0][i] : fv * t[2][i];
      c = c + (fv < t[4][i] ? t[1][i] : t[3][i]);
      // Zero is handled apart, since a line's offset could otherwise turn a pixel without a
      // reading into a distance.
      const uint16_t want = v == 0 ? 0 : qv::FppnStore(to_z ? c : c / factor.at<float>(i / W, i % W));
      ASSERT_EQ(want, depth.at<uint16_t>(i / W, i % W)) << to_z << " pixel " << i;
    }
  }
}
