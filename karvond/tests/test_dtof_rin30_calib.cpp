// Rin30 peak calibration: calib.json reading (record chain, amplitude-table
// check, temperature curves and their normalisation), distances against the
// closed form in the eight-pixel and the remainder path, validity rules,
// zero-offset smoothing against cv::medianBlur, and the refusals of work.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "dtof_cv_anchors.h"
#include "dtof_test_util.h"
#include "rin30_module.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

using dtest::PlaneElement;
using dtest::Rin30Info;

float Scale(int t) { return static_cast<float>(t * 1e-12 * 149896232960.0 * 0.015625); }

}  // namespace

TEST(Rin30Calib, PiecewiseLinearRows) {
  const float t[] = {10, 2, 1, 20, 3, -5, 30, 4, 7};
  EXPECT_FLOAT_EQ(piecewise_linear(5, t, 3), 11);    // below the first bound
  EXPECT_FLOAT_EQ(piecewise_linear(10, t, 3), 25);   // a bound itself takes the next row
  EXPECT_FLOAT_EQ(piecewise_linear(30, t, 3), 127);  // at or past the last bound: the last row
  EXPECT_FLOAT_EQ(piecewise_linear(99, t, 3), 403);
  EXPECT_FLOAT_EQ(piecewise_linear(5, t, 0), 0);  // no whole triple
}

TEST(Rin30Calib, CalibrationFileReading) {
  // Records 1 and 3 but not 2: one record. ploy_fit 3 with [x, 0, 0]: the
  // check sum is 0 and the table goes; the second file keeps a real one.
  dtest::WriteText(
      "calib.json",
      json{{"hist1_coeff", {{"zero_offset", {1.9, -2.9, 70000}}, {"amp_param", {5, 0, 0}}, {"global_delay", 12.5}}},
           {"hist3_coeff", {{"zero_offset", {9}}}},
           {"ploy_fit", 3}}
          .dump());
  calib_peak_rin30 op;
  ASSERT_EQ(op.init(json::object(), ".", Rin30Info(1, 3), nullptr), 0);
  ASSERT_EQ(op.hist_coeffs.size(), 1u);
  EXPECT_EQ(op.hist_coeffs[0].zero_offset, (std::vector<int16_t>{1, -2, 4464}));  // 70000 keeps its low 16 bits
  EXPECT_TRUE(op.hist_coeffs[0].amp_param.empty());
  EXPECT_FLOAT_EQ(op.hist_coeffs[0].global_delay, 12.5f);
  EXPECT_EQ(op.ploy_fit, 3);

  // Without ploy_fit the table is piecewise; ploy_fit 1 empties every table.
  for (const int pf : {-1, 1}) {
    json doc{{"hist1_coeff", {{"amp_param", {20000, 0.01, 3}}}}};
    if (pf == 1) doc["ploy_fit"] = 1;
    dtest::WriteText("calib.json", doc.dump());
    calib_peak_rin30 o;
    ASSERT_EQ(o.init(json::object(), ".", Rin30Info(1, 3), nullptr), 0);
    EXPECT_EQ(o.hist_coeffs[0].amp_param.empty(), pf == 1) << pf;
  }

  // Unsupported inputs.
  htest::CaptureLog();
  calib_peak_rin30 o;
  EXPECT_EQ(o.init(json::object(), ".", syn::Info(2), nullptr), -4);
  EXPECT_EQ(o.init(json::object(), ".", Rin30Info(1, 3, "B2"), nullptr), -4);
  EXPECT_EQ(htest::Count("not supported", 2), 2);  // "work mode not supported" contains it too
  std::remove("calib.json");
  EXPECT_EQ(o.init(json::object(), ".", Rin30Info(1, 3), nullptr), 0);
  EXPECT_EQ(htest::Count("load json failed! ./calib.json", 2), 1);
  dtest::WriteText("calib.json", R"({"hist1_coeff":{"zero_offset":[1,2]},"hist2_coeff":{"zero_offset":"x"}})");
  calib_peak_rin30 partial;
  EXPECT_EQ(partial.init(json::object(), ".", Rin30Info(1, 3), nullptr), 0);
  EXPECT_EQ(partial.hist_coeffs.size(), 2u);  // what was read before the error stays
  EXPECT_EQ(partial.hist_coeffs[0].zero_offset.size(), 2u);
}

TEST(Rin30Calib, TemperatureCurvesAreNormalisedAtTheReference) {
  json spad = json::array(), laser = json::array();
  for (int i = 0; i < 12; ++i) {
    spad.push_back({30, 0.5 + i, 1, 100, 1.0 + i, -14});
    laser.push_back(0.25 * i);
  }
  dtest::WriteText("calib.json", json{{"hist1_coeff", {{"zero_offset", json::array()}}},
                                      {"temp_param", {{"laser_coeff", laser}, {"spad_coeff", spad}}},
                                      {"reference_laser_temp", 40},
                                      {"reference_spad_temp", 35}}
                                     .dump());
  calib_peak_rin30 op;
  ASSERT_EQ(op.init(json::object(), ".", Rin30Info(1, 3), nullptr), 0);
  for (unsigned i = 0; i < 12; ++i) {
    EXPECT_NEAR(op.roi_spad_temp_comp(35, i), 0.0f, 1e-5) << i;
    EXPECT_NEAR(op.roi_spad_temp_comp(45, i), 10.0f * (1.0f + i), 1e-4) << i;
    EXPECT_FLOAT_EQ(op.roi_spad_temp_comp1(45, i), op.roi_spad_temp_comp(45, i));  // set 1 copies set 0
  }
  EXPECT_EQ(op.roi_spad_temp_comp(45, 12), 0.0f);

  htest::CaptureLog();
  laser.erase(laser.size() - 1);
  dtest::WriteText(
      "calib.json",
      json{{"temp_param", {{"laser_coeff", laser}, {"spad_coeff", spad}}}, {"reference_spad_temp", 35}}.dump());
  calib_peak_rin30 eleven;
  ASSERT_EQ(eleven.init(json::object(), ".", Rin30Info(1, 3), nullptr), 0);
  EXPECT_EQ(htest::Count("roi_spad_param size unsupported: 11", 2), 1);  // set 1 is a copy: checked once
  EXPECT_EQ(htest::Count("spad_temp_param size not match laser_temp_param :12!=11", 2), 1);
  EXPECT_NEAR(eleven.roi_spad_temp_comp(35, 0), 1.0f * 35 - 14, 1e-4);  // not normalised
}

TEST(Rin30Calib, DistancesInBothPathsAgainstTheClosedForm) {
  // 3 x 7 = 21 pixels: two groups of eight and five remainder pixels.
  const int rows = 3, cols = 7, n = rows * cols;
  std::vector<int> zero(n);
  for (int i = 0; i < n; ++i) zero[i] = 30 * i - 200;
  dtest::WriteText("calib.json", json{{"hist1_coeff", {{"zero_offset", zero}, {"global_delay", 17.75}}}}.dump());
  calib_peak_rin30 op;
  ASSERT_EQ(op.init(json::object(), ".", Rin30Info(rows, cols), nullptr), 0);
  auto prm = op.init_param(json{{"bin_time1", 416}});
  std::vector<PackDataHistogram> packs{PlaneElement(rows, cols)};
  auto& P = packs[0].planes;
  for (int i = 0; i < n; ++i) {
    P[0].at<uint16_t>(i) = static_cast<uint16_t>(100 + i);                // amplitude 1
    P[2].at<uint16_t>(i) = static_cast<uint16_t>(64 * 20 * (i + 1) + 7);  // position 1
    P[3].at<uint16_t>(i) = i % 4 == 0 ? 0 : 50;                           // amplitude 2
    P[5].at<uint16_t>(i) = static_cast<uint16_t>(64 * 3 + i);
  }
  P[7].at<uint16_t>(3) = 0xFFFF;   // an invalid pixel in a group
  P[7].at<uint16_t>(18) = 0xFFFF;  // and in the remainder
  const std::vector<cv::Mat> in = {P[0].clone(), P[2].clone(), P[3].clone(), P[5].clone()};
  ProcessParams pp = dtest::Params(0);
  pp.laser_temp = 50;  // no temperature coefficients: compensation 0
  ASSERT_EQ(op.work(packs, pp, prm, nullptr), 0);
  const double s = Scale(416);
  for (int i = 0; i < n; ++i) {
    for (int pk = 0; pk < 2; ++pk) {
      const int a = in[2 * pk].at<uint16_t>(i), d = in[2 * pk + 1].at<uint16_t>(i);
      const int got_a = P[pk ? 3 : 0].at<uint16_t>(i), got_d = P[pk ? 5 : 2].at<uint16_t>(i);
      const bool group = i < 16;
      const bool flagged = i == 3 || i == 18;
      if (flagged) {
        EXPECT_EQ(got_a + got_d, 0) << i;
        continue;
      }
      if (group) {
        const double v = zero[i] + 17 + d * s;  // the delay is truncated in groups
        const int want = v <= 0.5 ? 0 : std::min(65535, static_cast<int>(std::nearbyint(v)));
        EXPECT_EQ(got_d, a > 0 && want > 0 ? want : 0) << i << " peak " << pk;
        EXPECT_EQ(got_a, a > 0 && want > 0 ? a : 0) << i << " peak " << pk;
      } else {
        const double v = zero[i] + 17.75 + d * s;
        const int want = a == 0 ? d : v > 50 ? static_cast<int>(v) : 50;
        EXPECT_EQ(got_d, want) << i << " peak " << pk;
        EXPECT_EQ(got_a, a) << i << " peak " << pk;
      }
    }
  }
}

// Positions exactly halfway between two integers: the eight-pixel groups
// take the even one, the remainder pixel cuts the fraction off.
TEST(Rin30Calib, HalfwayPositionsRoundToEvenInGroups) {
  const int rows = 3, cols = 3, n = rows * cols;
  dtest::WriteText("calib.json", json{{"hist1_coeff", {{"zero_offset", std::vector<int>(n, 0)}}}}.dump());
  calib_peak_rin30 op;
  ASSERT_EQ(op.init(json::object(), ".", Rin30Info(rows, cols), nullptr), 0);
  auto prm = op.init_param(json{{"bin_time1", 416}});
  std::vector<PackDataHistogram> packs{PlaneElement(rows, cols)};
  auto& P = packs[0].planes;
  // With the scale of 416 ps: 31062 -> 30264.5, 30283 -> 29505.5 (both exact in float).
  const uint16_t words[2] = {31062, 30283};
  const int group[2] = {30264, 29506};
  for (int i = 0; i < n; ++i) {
    P[0].at<uint16_t>(i) = 100;
    P[2].at<uint16_t>(i) = words[i % 2];
  }
  P[2].at<uint16_t>(8) = words[1];
  ASSERT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), 0);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(i < 8 ? group[i % 2] : 29505, P[2].at<uint16_t>(i)) << i;
    EXPECT_EQ(100, P[0].at<uint16_t>(i)) << i;
  }
}

TEST(Rin30Calib, RoiCompensationAndSaturation) {
  // 240 x 180: twelve ROIs of 3600 pixels; laser slope i per ROI.
  const int rows = 240, cols = 180, n = rows * cols;
  json laser = json::array(), spad = json::array();
  for (int i = 0; i < 12; ++i) {
    laser.push_back(i);
    spad.push_back({1000, 2, 0});
  }
  dtest::WriteText("calib.json", json{{"hist1_coeff", {{"zero_offset", std::vector<int>(n, 0)}}},
                                      {"hist2_coeff", {{"zero_offset", std::vector<int>(n, 100)}}},
                                      {"temp_param", {{"laser_coeff", laser}, {"spad_coeff", spad}}},
                                      {"reference_laser_temp", 40},
                                      {"reference_spad_temp", 30}}
                                     .dump());
  calib_peak_rin30 op;
  ASSERT_EQ(op.init(json::object(), ".", Rin30Info(rows, cols), nullptr), 0);
  auto prm = op.init_param(json{{"bin_time1", 500}});
  for (const int nhist : {0, 1}) {
    std::vector<PackDataHistogram> packs{PlaneElement(rows, cols), PlaneElement(rows, cols)};
    auto& P = packs[nhist].planes;
    P[0].setTo(100);
    P[2].setTo(64 * 500);
    ProcessParams pp = dtest::Params(nhist);
    pp.laser_temp = 42;  // L = 2 x i
    pp.tof_temp = 33;    // S = 2 x 3 = 6 after normalisation
    ASSERT_EQ(op.work(packs, pp, prm, nullptr), 0);
    const double s = Scale(500);
    for (int roi = 0; roi < 12; ++roi) {
      const int p = roi * 3600 + 8;
      const int comp = static_cast<int>(2.0 * roi + 6.0);
      const double v = (nhist ? 100 : 0) - comp + 32000 * s;
      EXPECT_EQ(P[2].at<uint16_t>(p), static_cast<int>(std::nearbyint(v))) << nhist << " roi " << roi;
    }
  }
  // A distance beyond 65535 mm saturates in the eight-pixel path.
  std::vector<PackDataHistogram> packs{PlaneElement(rows, cols)};
  packs[0].planes[0].setTo(100);
  packs[0].planes[2].setTo(65535);
  ASSERT_EQ(op.work(packs, dtest::Params(0), op.init_param(json{{"bin_time1", 5000}}), nullptr), 0);
  EXPECT_EQ(packs[0].planes[2].at<uint16_t>(0), 65535);
}

TEST(Rin30Calib, ZeroOffsetSmoothingMatchesMedianBlurInside) {
  const int rows = 24, cols = 18, n = rows * cols;
  cv::Mat z(rows, cols, CV_16SC1);
  cv::RNG(3).fill(z, cv::RNG::UNIFORM, -300, 300);
  std::vector<int> zl(z.begin<int16_t>(), z.end<int16_t>());
  dtest::WriteText("calib.json",
                   json{{"hist1_coeff", {{"zero_offset", zl}}}, {"hist2_coeff", {{"zero_offset", zl}}}}.dump());
  calib_peak_rin30 op;
  ASSERT_EQ(op.init(json::object(), ".", Rin30Info(rows, cols), nullptr), 0);
  op.init_param(json{{"smooth_offset1", 1}});
  ASSERT_EQ(op.hist_coeffs[0].smoothed, 1);
  // medianBlur works on 8/16-bit unsigned: shift the offsets into range.
  cv::Mat zu, ref;
  z.convertTo(zu, CV_16U, 1, 1000);
  cv::medianBlur(zu, ref, 3);
  cv::Mat got(rows, cols, CV_16SC1, op.hist_coeffs[0].zero_offset.data()), got_u;
  got.convertTo(got_u, CV_16U, 1, 1000);
  const cv::Rect inner(1, 1, cols - 2, rows - 2);
  EXPECT_EQ(cv::norm(got_u(inner), ref(inner), cv::NORM_INF), 0.0);
  // A corner: the lower middle of its four values.
  std::vector<int16_t> c = {z.at<int16_t>(0, 0), z.at<int16_t>(0, 1), z.at<int16_t>(1, 0), z.at<int16_t>(1, 1)};
  std::sort(c.begin(), c.end());
  EXPECT_EQ(got.at<int16_t>(0, 0), c[2]);
  EXPECT_EQ(op.hist_coeffs[1].zero_offset, std::vector<int16_t>(zl.begin(), zl.end()));  // only the first record
  // Never twice.
  const auto once = op.hist_coeffs[0].zero_offset;
  op.init_param(json{{"smooth_offset1", 1}});
  EXPECT_EQ(op.hist_coeffs[0].zero_offset, once);
  EXPECT_EQ(static_cast<int>(once.size()), n);
}

TEST(Rin30Calib, WorkRefusesMissingRecordsAndPlanes) {
  const int rows = 2, cols = 8;
  dtest::WriteText("calib.json", json{{"hist1_coeff", {{"zero_offset", std::vector<int>(rows * cols - 1, 0)}}}}.dump());
  calib_peak_rin30 op;
  ASSERT_EQ(op.init(json::object(), ".", Rin30Info(rows, cols), nullptr), 0);
  auto prm = op.init_param(json::object());
  std::vector<PackDataHistogram> packs{PlaneElement(rows, cols), PlaneElement(rows, cols)};
  packs[0].planes[2].setTo(1234);
  packs[0].planes[0].setTo(5);
  htest::CaptureLog();
  EXPECT_EQ(op.work(packs, dtest::Params(0), prm, nullptr), -4);  // offsets shorter than the frame
  EXPECT_EQ(op.work(packs, dtest::Params(1), prm, nullptr), -4);  // no record 2
  EXPECT_EQ(cv::countNonZero(packs[0].planes[2] != 1234), 0);
  EXPECT_EQ(htest::Count("calibration record", 2), 2);
  dtest::WriteText("calib.json", json{{"hist1_coeff", {{"zero_offset", std::vector<int>(rows * cols, 0)}}}}.dump());
  calib_peak_rin30 ok;
  ASSERT_EQ(ok.init(json::object(), ".", Rin30Info(rows, cols), nullptr), 0);
  packs[0].planes.resize(6);
  EXPECT_EQ(ok.work(packs, dtest::Params(0), ok.init_param(json::object()), nullptr), -4);  // flag plane missing
  EXPECT_NE(OperatorFactory::instance().create("calib_peak_rin30"), nullptr);
}

// Random planes through the operator and through the same rules as
// whole-image OpenCV calls: every plane agrees, in both packs, with and
// without the amplitude polynomial, with a remainder of pixels after the last
// group of eight.
TEST(Rin30Calib, AgreesWithTheOpenCvTranscription) {
  const struct {
    const char* name;
    int rows, cols;
    const char* mode;
    int nhist;
    int ploy_fit;
  } cases[] = {{"whole groups", 240, 180, "A1B1", 0, -1},
               {"two histograms, polynomial", 240, 180, "A2B1", 0, 4},
               {"pack 1", 240, 180, "A2B1", 1, -1},
               {"remainder pixels", 13, 7, "A2", 0, 3}};
  cv::RNG rng(23);
  for (const auto& cs : cases) {
    const int n = cs.rows * cs.cols;
    json laser = json::array(), spad = json::array(), doc = json::object();
    for (int i = 0; i < 12; ++i) {
      laser.push_back(0.1 * i - 0.4);
      spad.push_back({30, 0.5, 1.25, 100, 0.8, -8});
    }
    for (int h = 1; h <= 3; ++h) {
      std::vector<int> zero(n);
      for (int& z : zero) z = rng.uniform(-40000, 40000);
      doc["hist" + std::to_string(h) + "_coeff"] = {
          {"zero_offset", zero}, {"global_delay", 12.5 * h}, {"amp_param", {0, 0.02, -1e-6, 1e-11}}};
    }
    doc["ploy_fit"] = cs.ploy_fit;
    doc["temp_param"] = {{"laser_coeff", laser}, {"spad_coeff", spad}};
    doc["reference_laser_temp"] = 40;
    doc["reference_spad_temp"] = 30;
    dtest::WriteText("calib.json", doc.dump());
    calib_peak_rin30 op;
    ASSERT_EQ(op.init(json::object(), ".", Rin30Info(cs.rows, cs.cols, cs.mode), nullptr), 0) << cs.name;
    auto prm = op.init_param(json{{"bin_time1", 500}, {"bin_time2", 333}});
    std::vector<PackDataHistogram> packs{PlaneElement(cs.rows, cs.cols, 16), PlaneElement(cs.rows, cs.cols, 16)};
    for (cv::Mat& m : packs[static_cast<size_t>(cs.nhist)].planes) {
      rng.fill(m, cv::RNG::UNIFORM, 0, 65536);
      for (int i = 0; i < n; i += 5) m.at<uint16_t>(i) = static_cast<uint16_t>(rng.uniform(0, 3));
    }
    for (int k : {7, 15})
      for (int i = 0; i < n; ++i)
        packs[static_cast<size_t>(cs.nhist)].planes[static_cast<size_t>(k)].at<uint16_t>(i) =
            rng.uniform(0, 9) == 0 ? 0xFFFF : 0;
    PackDataHistogram expect = packs[static_cast<size_t>(cs.nhist)];
    for (cv::Mat& m : expect.planes) m = m.clone();
    ProcessParams pp = dtest::Params(cs.nhist);
    pp.laser_temp = 47.5f;
    pp.tof_temp = 36.75f;
    cv_anchor::CalibPeakRin30 anchor;
    anchor.Run(op, *static_cast<calib_peak_rin30::custom_param*>(prm.get()), pp, expect);
    ASSERT_EQ(op.work(packs, pp, prm, nullptr), 0);
    for (size_t k = 0; k < 16; ++k)
      EXPECT_EQ(cv::norm(packs[static_cast<size_t>(cs.nhist)].planes[k], expect.planes[k], cv::NORM_INF), 0)
          << cs.name << " plane " << k;
  }
}
