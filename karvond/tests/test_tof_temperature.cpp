// Temperature calibration on the CPU: the per-pixel models against offset
// images laid out with OpenCV, the uniform types on both sides of the
// wiggling correction, the 0.2-degree table cache and the exports' results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "handle_test_util.h"
#include "ov_tof_process.h"
#include "ov_tof_temperature.h"
#include "tof_calib_files.h"

namespace {

using nlohmann::json;

// A triple (a, b, c) stands for a*t*t + b*t + c. At 37.25 degrees the three parts reach at most
// about 27.8, 37.3 and 30 in size, so sums stay near their samples.
std::vector<float> Triples(int count, uint64_t seed) {
  cv::RNG rng(seed);
  std::vector<float> p(3 * count);
  for (int i = 0; i < count; ++i) {
    p[3 * i] = static_cast<float>(rng.uniform(-0.02, 0.02));
    p[3 * i + 1] = static_cast<float>(rng.uniform(-1.0, 1.0));
    p[3 * i + 2] = static_cast<float>(rng.uniform(-30.0, 30.0));
  }
  return p;
}

// Offsets of a (rows x cols) grid of triples at temperature t.
cv::Mat GridOffsets(const std::vector<float>& p, int rows, int cols, float t) {
  cv::Mat m(rows, cols, CV_32FC1);
  // The tests ask for a difference of exactly 0, so keep this in float and in this order; a
  // rearranged polynomial can differ in the last bit.
  for (int i = 0; i < rows * cols; ++i)
    m.at<float>(i / cols, i % cols) = p[3 * i] * t * t + p[3 * i + 1] * t + p[3 * i + 2];
  return m;
}

// Expected image: every non-zero sample plus its offset, truncated, saturated.
cv::Mat Apply(const cv::Mat& depth, const cv::Mat& offsets) {
  cv::Mat sum;
  depth.convertTo(sum, CV_32F);
  // The mask leaves samples of 0 without an offset. sum already has the right size and type, so
  // the elements outside the mask keep their converted values.
  cv::add(sum, offsets, sum, depth != 0);
  cv::Mat out(depth.size(), CV_16UC1);
  for (int i = 0; i < static_cast<int>(depth.total()); ++i) {
    const float s = sum.at<float>(i / depth.cols, i % depth.cols);
    // The range is tested before the cast because converting a negative or too large float to an
    // unsigned integer is undefined.
    out.at<uint16_t>(i / depth.cols, i % depth.cols) =
        s <= 0 ? 0 : (s >= 65535 ? 65535 : static_cast<uint16_t>(static_cast<uint32_t>(s)));
  }
  return out;
}

void* HandleWith(const json& model) {
  void* h = nullptr;
  EXPECT_EQ(0, InitTemperatureFromString(&h, model.dump().c_str()));
  return h;
}

// The handle and the returned image share one pixel buffer, so in-place changes show up in d while
// depth stays as the reference. Setting the mark by hand stands for running the wiggling
// correction.
cv::Mat SetDepth(void* h, const cv::Mat& depth, bool wiggled) {
  cv::Mat d = depth.clone();
  htest::P(h)->cur_depth = d;
  htest::P(h)->process_mark.depth_wiggling = wiggled ? 1 : 0;
  return d;
}

}  // namespace

TEST(TofTemperature, PerPixelModelsMatchOffsetImagesLaidOutByOpenCV) {
  const float t = 37.25f;
  struct Case {
    int type, rows, cols;
  };
  // 27 x 43 is no multiple of 8: its 3 x 5 whole tiles cover 24 x 40 pixels and leave 3 rows and 3
  // columns without an offset.
  const Case cases[] = {{0, 24, 40}, {1, 24, 40}, {2, 24, 40}, {2, 27, 43}};
  for (const Case& c : cases) {
    const int triples = c.type == 0 ? c.cols : (c.type == 1 ? c.rows : (c.cols / 8) * (c.rows / 8));
    const std::vector<float> p = Triples(triples, c.type * 100 + c.cols);
    // The expected offsets do not use t0, so the 99 would show as a difference if it entered the
    // per-pixel formula.
    void* h = HandleWith(json{{"type", c.type}, {"t0", 99.0}, {"params", p}});
    cv::Mat want_off;
    if (c.type == 0) {
      cv::repeat(GridOffsets(p, 1, c.cols, t), c.rows, 1, want_off);
    } else if (c.type == 1) {
      cv::repeat(GridOffsets(p, c.rows, 1, t), 1, c.cols, want_off);
    } else {
      // Whole tiles from a nearest-neighbour enlargement; the cut edge tiles stay 0.
      const int tx = c.cols / 8, ty = c.rows / 8;
      cv::Mat tiles;
      cv::resize(GridOffsets(p, ty, tx, t), tiles, cv::Size(8 * tx, 8 * ty), 0, 0, cv::INTER_NEAREST);
      want_off = cv::Mat::zeros(c.rows, c.cols, CV_32FC1);
      // The destination view already has the size and type of tiles, so copyTo writes into
      // want_off instead of allocating a new image.
      tiles.copyTo(want_off(cv::Rect(0, 0, 8 * tx, 8 * ty)));
    }
    cv::Mat depth = htest::RandomDepth(c.rows, c.cols, 0, 3000, c.rows);
    depth.at<uint16_t>(0, 0) = 0;
    depth.at<uint16_t>(1, 1) = 32767;  // not skipped by the table loop
    depth.at<uint16_t>(2, 2) = 65530;
    // Before the wiggling correction these types do nothing.
    cv::Mat d = SetDepth(h, depth, false);
    ASSERT_EQ(0, ApplyTemperatureCalibration(h, t));
    EXPECT_EQ(0, cv::norm(depth, d, cv::NORM_INF)) << c.type;
    d = SetDepth(h, depth, true);
    ASSERT_EQ(0, ApplyTemperatureCalibration(h, t));
    EXPECT_EQ(0, cv::norm(want_off, htest::P(h)->temp_calib_param->offset_table, cv::NORM_INF)) << c.type;
    EXPECT_EQ(0, cv::norm(Apply(depth, want_off), d, cv::NORM_INF)) << c.type << " " << c.cols;
    EXPECT_EQ(0, d.at<uint16_t>(0, 0));
    ReleaseHandle(&h);
  }
}

TEST(TofTemperature, WrongParameterCountsLeaveTheImage) {
  htest::CaptureLog();
  const cv::Mat depth = htest::RandomDepth(480, 640, 1, 3000, 2);
  struct Case {
    int type, count;
  };
  // 640 columns, 480 rows and 80 x 60 tiles need 1920, 1440 and 14400 numbers; the counts here
  // miss that by one, below or above.
  const Case cases[] = {{0, 1919}, {1, 1441}, {2, 14399}};
  for (const Case& c : cases) {
    // Whole triples are loaded first and the resize then cuts them to the wrong count: for 1919,
    // 640 triples give 1920 numbers and one is dropped. The mismatch is thus met when the model is
    // applied, not when it is loaded.
    void* h = HandleWith(json{{"type", c.type}, {"t0", 0}, {"params", Triples(c.count / 3 + 1, 3)}});
    htest::P(h)->temp_calib_param->params.resize(c.count);
    cv::Mat d = SetDepth(h, depth, true);
    ASSERT_EQ(0, ApplyTemperatureCalibration(h, 20.0f));
    EXPECT_EQ(0, cv::norm(depth, d, cv::NORM_INF)) << c.type;
    ReleaseHandle(&h);
  }
  EXPECT_EQ(1, htest::Count("14399 != 14400", 2));
}

TEST(TofTemperature, UniformTypesActOnTheirSideOfTheWigglingCorrection) {
  const cv::Mat depth = (cv::Mat_<uint16_t>(1, 6) << 0, 32767, 1000, 65534, 3, 1500);
  struct Case {
    int type;
    float param, t;
    bool wiggled;
    std::vector<uint16_t> want;
  };
  // The offset is param * (t - t0), here 2.5 * (42 - 40) = 5. Type 3 acts after the wiggling
  // correction and skips 0, type 4 acts before it and lifts 0 to 5; both skip 32767. With an
  // offset of -2.7, 1000 becomes 997.3 and then 997; truncating the offset first would give 998.
  const Case cases[] = {
      {3, 2.5f, 42.0f, true, {0, 32767, 1005, 65535, 8, 1505}},
      {3, 2.5f, 42.0f, false, {0, 32767, 1000, 65534, 3, 1500}},
      {4, 2.5f, 42.0f, false, {5, 32767, 1005, 65535, 8, 1505}},
      {4, 2.5f, 42.0f, true, {0, 32767, 1000, 65534, 3, 1500}},
      {3, -1.35f, 42.0f, true, {0, 32767, 997, 65531, 0, 1497}},  // -2.7: exact sum truncated, clamped at 0
      {7, 2.5f, 42.0f, true, {0, 32767, 1000, 65534, 3, 1500}},   // other types change nothing
  };
  for (const Case& c : cases) {
    void* h = HandleWith(json{{"type", c.type}, {"t0", 40}, {"params", {c.param}}});
    EXPECT_FLOAT_EQ(c.param * 2.0f, htest::P(h)->temp_calib_param->getDelta(42.0f));
    cv::Mat d = SetDepth(h, depth, c.wiggled);
    htest::ClearLog();
    htest::CaptureLog();
    ASSERT_EQ(0, ApplyTemperatureCalibration(h, c.t));
    EXPECT_EQ(0, cv::norm(cv::Mat(c.want).reshape(1, 1), d, cv::NORM_INF)) << c.type << " " << c.wiggled << d;
    // No "ms" line when the calibration did nothing at this point.
    const bool acted = (c.type == 4) != c.wiggled;
    EXPECT_EQ(acted ? 1 : 0, htest::Count("ms", 0)) << c.type;
    ReleaseHandle(&h);
  }
}

TEST(TofTemperature, TableIsKeptWithinAFifthOfADegree) {
  htest::CaptureLog();
  const int rows = 8, cols = 16;
  const std::vector<float> p = Triples(cols, 11);
  void* h = HandleWith(json{{"type", 0}, {"t0", 0}, {"params", p}});
  qv::TempCalibParam& tc = *htest::P(h)->temp_calib_param;
  const cv::Mat depth = htest::RandomDepth(rows, cols, 1, 3000, 1);
  SetDepth(h, depth, true);
  ASSERT_EQ(0, ApplyTemperatureCalibration(h, 30.0f));
  const cv::Mat at30 = tc.offset_table.clone();
  SetDepth(h, depth, true);
  ASSERT_EQ(0, ApplyTemperatureCalibration(h, 30.1f));
  EXPECT_EQ(0, cv::norm(at30, tc.offset_table, cv::NORM_INF));
  // last_temperature is the temperature the table was built for, not that of the last call. Small
  // steps are thus measured from 30.0 and cannot add up unnoticed.
  EXPECT_FLOAT_EQ(30.0f, tc.last_temperature);
  SetDepth(h, depth, true);
  ASSERT_EQ(0, ApplyTemperatureCalibration(h, 30.5f));
  EXPECT_FLOAT_EQ(30.5f, tc.last_temperature);
  cv::Mat want;
  cv::repeat(GridOffsets(p, 1, cols, 30.5f), rows, 1, want);
  EXPECT_EQ(0, cv::norm(want, tc.offset_table, cv::NORM_INF));
  // A new image size within 0.2 degrees: the old table stays, nothing applied.
  const cv::Mat bigger = htest::RandomDepth(rows + 8, cols, 1, 3000, 2);
  cv::Mat d = SetDepth(h, bigger, true);
  htest::ClearLog();
  htest::CaptureLog();
  // 30.6 is only 0.1 away from 30.5, so the 8-row table is kept and then refused for the 16-row
  // image; the result is still 0.
  ASSERT_EQ(0, ApplyTemperatureCalibration(h, 30.6f));
  EXPECT_EQ(1, htest::Count("image size not match", 2));
  EXPECT_EQ(0, htest::Count("ms", 0));
  EXPECT_EQ(0, cv::norm(bigger, d, cv::NORM_INF));
  // Once the temperature moves the table follows the image.
  ASSERT_EQ(0, ApplyTemperatureCalibration(h, 31.0f));
  // 31.0 is more than 0.2 away from both 30.5 and 30.6, so the table is rebuilt. The width did not
  // change, so the 16 triples still fit.
  EXPECT_EQ(rows + 8, tc.offset_table.rows);
  ReleaseHandle(&h);
}

TEST(TofTemperature, UnusableModelsAreRejectedAndChangeNothing) {
  tofcalib::WriteJson("good.json", json{{"tempcalib_param", {{"type", 3}, {"t0", 40}, {"params", {2.5}}}}});
  tofcalib::WriteJson("nokey.json", json{{"other", 1}});
  tofcalib::WriteFile("array.json", "[1,2]");
  tofcalib::WriteFile("broken.json", "{\"tempcalib_param\":");
  htest::CaptureLog();
  void* h = nullptr;
  ASSERT_EQ(0, InitTemperatureCalibration(&h, "good.json"));
  // A usable model is loaded first, so the first rejected source has to displace it: a leftover
  // would give a delta of 25 at 50 degrees, not 0.
  EXPECT_FLOAT_EQ(5.0f, htest::P(h)->temp_calib_param->getDelta(42.0f));
  struct Case {
    const char* source;
    bool text;
    const char* log;
  };
  const Case cases[] = {
      {R"({"type":3,"t0":40,"params":[]})", true, "params empty"},
      {R"({"type":3,"t0":40})", true, "params empty"},
      {R"({"t0":40,"params":[1]})", true, "not contain type"},
      {"[1,2]", true, "not contain type"},
      {"not json", true, "parse temp json failed"},
      {nullptr, true, "not contain tempcalib_param"},
      {R"({"type":3,"params":[1]})", true, "json error"},           // t0 missing
      {R"({"type":"3","t0":1,"params":[1]})", true, "json error"},  // type not a number
      {R"({"type":3,"t0":1,"params":[1,"x"]})", true, "json error"},
      {R"({"type":3,"t0":1,"params":5})", true, "json error"},
      {"nokey.json", false, "not contain tempcalib_param"},
      {"array.json", false, "not contain tempcalib_param"},
      {"broken.json", false, "parse temp json failed"},
      {"missing.json", false, "not contain tempcalib_param"},
      {nullptr, false, "not contain tempcalib_param"},
  };
  const cv::Mat depth = (cv::Mat_<uint16_t>(1, 3) << 0, 100, 32767);
  for (const Case& c : cases) {
    htest::ClearLog();
    htest::CaptureLog();
    ASSERT_EQ(-4, c.text ? InitTemperatureFromString(&h, c.source) : InitTemperatureCalibration(&h, c.source))
        << (c.source ? c.source : "null");
    EXPECT_GE(htest::Count(c.log, 2), 1) << (c.source ? c.source : "null");
    qv::TempCalibParam& tc = *htest::P(h)->temp_calib_param;
    EXPECT_EQ(-4, tc.status);
    EXPECT_FLOAT_EQ(0.0f, tc.getDelta(50.0f));
    // Both sides are tried because the side a model acts on depends on its type, and a rejected
    // one must act on neither. calib reports -1, while ApplyTemperatureCalibration still returns
    // 0.
    for (bool wiggled : {false, true}) {
      cv::Mat d = SetDepth(h, depth, wiggled);
      EXPECT_EQ(-1, tc.calib(d, 50.0f, wiggled));
      EXPECT_EQ(0, ApplyTemperatureCalibration(h, 50.0f));
      EXPECT_EQ(0, cv::norm(depth, d, cv::NORM_INF));
    }
  }
  ReleaseHandle(&h);
}

TEST(TofTemperature, ApplyChecksTheTemperatureFirst) {
  htest::CaptureLog();
  // The temperature is tested before the handle: with both wrong the result is -4, not -3.
  EXPECT_EQ(-4, ApplyTemperatureCalibration(nullptr, 100.5f));
  EXPECT_EQ(1, htest::Count("temperature not correct 100.5", 2));
  EXPECT_EQ(-4, ApplyTemperatureCalibration(nullptr, -50.01f));
  // NaN compares false with both limits, so a check for below -50 or above 100 alone would let it
  // pass.
  EXPECT_EQ(-4, ApplyTemperatureCalibration(nullptr, std::numeric_limits<float>::quiet_NaN()));
  // The limits belong to the range: 100 gets past the temperature check and fails on the null
  // handle, and -50 passes in the same way further down.
  EXPECT_EQ(-3, ApplyTemperatureCalibration(nullptr, 100.0f));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! handle", 2));
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  EXPECT_EQ(-3, ApplyTemperatureCalibration(h, -50.0f));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! temperature", 2));
  ASSERT_EQ(0, InitTemperatureFromString(&h, R"({"type":4,"t0":0,"params":[1]})"));
  EXPECT_EQ(0, ApplyTemperatureCalibration(h, -50.0f));  // no image: nothing to do
  ReleaseHandle(&h);
}
