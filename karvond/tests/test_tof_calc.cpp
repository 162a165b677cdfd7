// The iToF calculation state and its set-up export.
#include <gtest/gtest.h>

#include <memory>

#include "handle_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"
#include "ov_tof_wiggling.h"

using qv::TofCalculationParam;

// Checks how a TofCalculationParam is built, adjusted and installed in a handle. The first tests
// construct the record directly and follow its frequencies into periods, into the text keys that
// can replace those periods, and its subframe width into the exposure correction of an image. The
// later tests go through InitTofCalculationParam, which creates a handle when given a null one,
// swaps in a new record and applies periods found in the handle's wiggling record. That call must
// come before RawtoUnifiedData and GetUnifiedIamge, which return -3 while the handle has no
// record.
TEST(TofCalcParam, ConstructorNormalisesFrequenciesSensorAndPhaseCount) {
  struct Case {
    int f1, f2, f3, sensor, phases;
    int want_f1, want_f2, want_f3, want_sensor, want_phases, status;
    float p1, p2, p3;
  };
  // With a usable freq1, a value above 1000 is divided by 1000 in integers, so 1000 stays while
  // 1001 becomes 1. The period is 150000 / frequency, so 80 gives 1875. A negative freq2 becomes 0
  // with period 0, sensors 3 and -1 fall back to 0, and phase counts 9 and -1 fall back to 4,
  // while a count of 0 is kept.
  const Case cases[] = {
      {100000, 0, 0, 1, 4, 100, 0, 0, 1, 4, 0, 1500.0f, 0.0f, 0.0f},
      {1000, 0, 0, 7, 0, 1000, 0, 0, 7, 0, 0, 150.0f, 0.0f, 0.0f},
      {1001, 0, 0, 2, 8, 1, 0, 0, 2, 8, 0, 150000.0f, 0.0f, 0.0f},
      {100, -5, 20, 3, 9, 100, 0, 20, 0, 4, 0, 1500.0f, 0.0f, 7500.0f},
      {20000, 80, 0, -1, -1, 20, 80, 0, 0, 4, 0, 7500.0f, 1875.0f, 0.0f},
      // freq1 not positive: stops early, sensor and phase count as passed.
      {0, 80, 60, 5, 9, 0, 0, 60, 5, 9, -4, 0.0f, 0.0f, 0.0f},
      {-3, 80, 60, 5, 9, 0, 0, 60, 5, 9, -4, 0.0f, 0.0f, 0.0f},
  };
  htest::CaptureLog();
  for (const Case& c : cases) {
    htest::ClearLog();
    TofCalculationParam p(3, c.f1, c.f2, c.f3, 320, 240, 10, 3000, c.sensor, c.phases);
    EXPECT_EQ(c.want_f1, p.freq1) << c.f1;
    EXPECT_EQ(c.want_f2, p.freq2) << c.f1;
    EXPECT_EQ(c.want_f3, p.freq3) << c.f1;
    EXPECT_EQ(c.want_sensor, p.tof_sensor) << c.f1;
    EXPECT_EQ(c.want_phases, p.phase_shift_count) << c.f1;
    EXPECT_EQ(c.status, p.init_status) << c.f1;
    EXPECT_FLOAT_EQ(c.p1, p.period1) << c.f1;
    EXPECT_FLOAT_EQ(c.p2, p.period2) << c.f1;
    EXPECT_FLOAT_EQ(c.p3, p.period3) << c.f1;
    // The logged number is 0 even for the row that passes -3, because it shows the reset value and
    // not the input. Clearing the log for each row keeps this count to one construction.
    EXPECT_EQ(c.status != 0 ? 1 : 0, htest::Count("input frequency not correct 0", 2)) << c.f1;
  }
  TofCalculationParam p(3, 100, 80, 0, 320, 240, 10, 3000, 1, 4);
  EXPECT_EQ(320, p.raw_subframe_width);
  EXPECT_EQ(240, p.raw_subframe_height);
  EXPECT_EQ(2, p.freq_count);
  EXPECT_EQ(2, p.hdr_count);
  EXPECT_EQ(2, p.gtof_group_count);
  EXPECT_EQ(0, p.st_option);
  EXPECT_TRUE(p.fix_period && p.check_exposure);
  EXPECT_FLOAT_EQ(0.1f, p.sigma);
  EXPECT_TRUE(p.unified_depth.empty() && p.hdr_depth.empty() && p.fused_depth.empty() && p.binned_raw.empty());
  EXPECT_FALSE(p.phase_shift_cl || p.phase_shift_binning_cl || p.freq_fusion_cl);
  EXPECT_FALSE(p.fusion.use_three_freqs);
  EXPECT_TRUE(p.fusion.fix_period);
  EXPECT_FLOAT_EQ(0.8f, p.fusion.k_threefreqfusion_threshold_scale);
  EXPECT_EQ(-1, p.fusion.distance_source);
  EXPECT_EQ(1, htest::Count("freq1 100 freq2 80 freq3 0", 0));
}

// The key is the decimal text of three times the frequency in Hz. 100 is taken as MHz, so its key
// is 3 x 100 x 1000000.
TEST(TofCalcParam, FrequencyKeyIsThreeTimesHertz) {
  EXPECT_EQ("300000000", qv::FrequencyKey(100));
  EXPECT_EQ("240000000", qv::FrequencyKey(80));
  EXPECT_EQ("3000", qv::FrequencyKey(1000));  // already Hz
  EXPECT_EQ("0", qv::FrequencyKey(0));
  // 3 x 1e9 Hz wraps in 32-bit arithmetic.
  EXPECT_EQ("-1294967296", qv::FrequencyKey(1000000000));
}

TEST(TofCalcParam, SetRealTReplacesOnlyKeyedPeriods) {
  TofCalculationParam p(1, 100, 80, 0, 8, 8, 0, 4000, 1, 4);
  p.SetRealT({});
  EXPECT_FLOAT_EQ(1500.0f, p.period1);
  // Only the first key matches. freq2 would need 240000000, so its computed 1875 stays, and the
  // plain 100 matches nothing because keys hold the tripled Hz value.
  p.SetRealT({{"300000000", 1498}, {"100", 5}, {"60000000", 9}});
  EXPECT_FLOAT_EQ(1498.0f, p.period1);
  EXPECT_FLOAT_EQ(1875.0f, p.period2);
  EXPECT_FLOAT_EQ(0.0f, p.period3);
}

TEST(TofCalcParam, ExposureCalibrationAddsRoundedOffsetPerColumnBlock) {
  TofCalculationParam p(0, 100, 0, 0, 4, 2, 0, 4000, 1, 4);
  // Five blocks of four columns, four being the subframe width passed above. The three exposures
  // belong to the first three blocks.
  cv::Mat img(2, 20, CV_16UC1, cv::Scalar(1000));
  // At the top of the 16-bit range, so adding 2 has to saturate; wrapping would give 1.
  img.at<uint16_t>(0, 0) = 65535;
  cv::Mat before = img.clone();
  p.ExposureCalib(img, 10, 20, 30);  // no parameters: unchanged
  EXPECT_EQ(0, cv::norm(img, before, cv::NORM_INF));
  p.ExposureCalibParam("{\"exposurek\": 0.5}");
  EXPECT_FLOAT_EQ(0.5f, p.exposurek);
  EXPECT_FLOAT_EQ(0.0f, p.exposure0);
  // A call changes just the fields its JSON holds: exposurek keeps 0.5 from the call before, and
  // the offsets below depend on that.
  p.ExposureCalibParam("{\"exposure0\": 100}");
  // The offset is (exposure - exposure0) * exposurek, here (103 - 100) * 0.5 and (95 - 100) * 0.5.
  // An exposure of 0 means "skip"; taken as a number it would subtract 50.
  p.ExposureCalib(img, 103, 0, 95);  // +1.5 -> 2, skipped, -2.5 -> -2 (ties to even)
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 20; ++c) {
      int want = before.at<uint16_t>(r, c);
      if (c < 4) want = std::min(65535, want + 2);
      if (c >= 8 && c < 12) want -= 2;
      EXPECT_EQ(want, img.at<uint16_t>(r, c)) << r << "," << c;  // blocks 3 and 4 untouched
    }
  cv::Mat narrow(2, 3, CV_16UC1, cv::Scalar(7));
  // Three columns do not fill one block of four, so the offset of (200 - 100) * 0.5 = 50 is
  // applied nowhere.
  p.ExposureCalib(narrow, 200, 200, 200);
  EXPECT_EQ(7, narrow.at<uint16_t>(1, 2));
  htest::CaptureLog();
  p.ExposureCalibParam("null");
  EXPECT_EQ(1, htest::Count("not contain exposure_param", 2));
  EXPECT_FLOAT_EQ(100.0f, p.exposure0);
}

TEST(TofSetup, InitCreatesTheHandleAndReplacesTheRecord) {
  htest::CaptureLog();
  EXPECT_EQ(-3, InitTofCalculationParam(nullptr, 3, 100, 80, 0, 8, 8, 0, 4000, 1, 4));
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 20000, 80, 0, 320, 240, 10, 3000, 5, 9));
  ASSERT_NE(nullptr, h);
  auto first = htest::P(h)->tof_calc_param;
  ASSERT_TRUE(first);
  EXPECT_EQ(20, first->freq1);
  EXPECT_EQ(0, first->tof_sensor);
  EXPECT_EQ(4, first->phase_shift_count);
  // The log shows the arguments as passed, before 20000, 5 and 9 are normalised to 20, 0 and 4.
  EXPECT_EQ(1, htest::Count("input_data_format:3 freq1:20000 freq2:80 freq3:0 subframe_width:320 "
                            "subframe_height:240 min_amp:10 max_amp:3000 tof_sensor:5 phase_shift_count:9",
                            0));
  void* same = h;
  // A bad freq1 is reported, yet the handle stays the same and still receives the new record, so
  // callers must look at the return value.
  EXPECT_EQ(-4, InitTofCalculationParam(&h, 3, 0, 80, 60, 320, 240, 10, 3000, 1, 4));
  EXPECT_EQ(same, h);
  ASSERT_NE(first, htest::P(h)->tof_calc_param);  // installed whatever its status
  EXPECT_EQ(60, htest::P(h)->tof_calc_param->freq3);
  // freq3 is stored but its period is not: 60 would give 2500, had the constructor not stopped at
  // freq1.
  EXPECT_FLOAT_EQ(0.0f, htest::P(h)->tof_calc_param->period3);
  ReleaseHandle(&h);
}

TEST(TofSetup, NewRecordTakesTheWigglingPeriods) {
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  auto w = std::make_shared<qv::WigglingParam>();
  w->period_by_key = {{"300000000", 1497}, {"100", 3}};
  // Must be in the handle before the call below, which looks up the new record's periods in this
  // map.
  htest::P(h)->wiggling_param = w;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 1, 100, 80, 0, 8, 8, 0, 4000, 1, 4));
  EXPECT_FLOAT_EQ(1497.0f, htest::P(h)->tof_calc_param->period1);
  EXPECT_FLOAT_EQ(1875.0f, htest::P(h)->tof_calc_param->period2);
  ReleaseHandle(&h);
}

TEST(TofSetup, FrameEntryAndViewsRefuseWhatTheyCannotUse) {
  htest::CaptureLog();
  // 64 two-byte samples make the 128 bytes passed as the size below.
  std::vector<uint16_t> frame(64);
  EXPECT_EQ(-3, RawtoUnifiedData(nullptr, frame.data(), 128, 0, 0, 2, 0, 0));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! handle", 2));
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  EXPECT_EQ(-3, RawtoUnifiedData(h, frame.data(), 128, 0, 0, 2, 0, 0));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! tof params", 2));
  OvMat d, a;
  EXPECT_EQ(-3, GetUnifiedIamge(h, &d, &a));
  EXPECT_EQ(-3, GetUnifiedIamge(nullptr, &d, &a));
  ASSERT_EQ(0, InitTofCalculationParam(&h, 0, 100, 0, 0, 4, 2, 0, 4000, 1, 4));
  EXPECT_EQ(-4, RawtoUnifiedData(h, nullptr, 128, 0, 0, 2, 0, 0));
  EXPECT_EQ(-4, RawtoUnifiedData(h, frame.data(), -1, 0, 0, 2, 0, 0));
  // Before any frame: empty views.
  d.flag = a.flag = 0;
  // The flags were zeroed first, so finding 1 afterwards proves that the call wrote both views
  // even though there is no image to show.
  EXPECT_EQ(0, GetUnifiedIamge(h, &d, &a));
  EXPECT_EQ(nullptr, d.data);
  EXPECT_EQ(0, d.rows);
  EXPECT_EQ(1, d.flag);
  EXPECT_EQ(1, a.flag);
  // The gtof and ST parsers refuse a format they do not know; the entry adds
  // its own "ERROR:" line.
  for (int sensor : {0, 2}) {
    // Initialisation accepts format 8; the refusal comes when a frame is parsed.
    ASSERT_EQ(0, InitTofCalculationParam(&h, 8, 100, 0, 0, 4, 2, 0, 4000, sensor, 4));
    htest::ClearLog();
    EXPECT_EQ(-4, RawtoUnifiedData(h, frame.data(), 128, 0, 0, 2, 0, 0)) << sensor;
    EXPECT_EQ(1, htest::Count("unsupported format! 8", 2)) << sensor;
    EXPECT_LE(1, htest::Count("ERROR:", 2)) << sensor;
  }
  ReleaseHandle(&h);
}
