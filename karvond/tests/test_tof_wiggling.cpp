// Wiggling and exposure calibration on the CPU: the table rule against a
// scalar reference read from the file, the offset form's worked numbers, the
// period hand-off, the exports' results and the exposure stripes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "handle_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"
#include "ov_tof_wiggling.h"
#include "tof_calib_files.h"

namespace {

using nlohmann::json;

// 100 MHz (key "300000000", N 1500) with a low-integration table, 80 MHz
// (key "240000000", N 1875), and a key with an empty table (N 0).
json TableFile() {
  std::vector<int> hi100 = tofcalib::SineTable(1500, 6.0);
  hi100[7] = -5;  // stored corrections saturate
  hi100[8] = 70000;
  json js;
  // The key is the frequency in MHz times 3,000,000. The real period differs from the table
  // length: 1499.6 goes with 1500 entries.
  js["high_interg"]["300000000"] = tofcalib::WigglingEntry(hi100, 1499.6, 100);
  js["high_interg"]["240000000"] = tofcalib::WigglingEntry(tofcalib::SineTable(1875, -4.0), 1874.8, 80);
  js["high_interg"]["180000000"] = tofcalib::WigglingEntry({}, 2500.0, 60);
  // Only 100 MHz has a low table, so a low block at another frequency has to fall back on the high
  // one.
  js["low_interg"]["300000000"] = tofcalib::WigglingEntry(tofcalib::SineTable(1500, 3.0), 1499.6, 100);
  return js;
}

// The table rule read straight from the file's arrays.
uint16_t Reference(const json& entry, uint16_t raw) {
  const std::vector<int> t = entry["lut"].get<std::vector<int>>();
  const int n = static_cast<int>(t.size());
  // Samples above 32767 are negative readings: 65535 is -1, which with 1500 entries reads entry
  // 1499.
  int v = static_cast<int16_t>(raw);
  if (v == 32767) return raw;
  if (v < 0)
    v += n;
  else if (v >= n)
    v -= n;
  // The index moves by one period at most: with 1500 entries 3100 becomes 1600, is still outside
  // the table and comes back unchanged. With an empty table no index fits, so every sample comes
  // back unchanged.
  if (v < 0 || v >= n) return raw;
  return static_cast<uint16_t>(std::min(65535, std::max(0, t[v])));
}

// Samples of interest plus seeded values over [-N, 2N].
cv::Mat Samples(int rows, int cols, int n, uint64_t seed) {
  cv::Mat m(rows, cols, CV_16UC1);
  cv::RNG rng(seed);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      m.at<uint16_t>(y, x) = static_cast<uint16_t>(static_cast<int16_t>(rng.uniform(-n, 2 * n + 1)));
  // The order matters: the table test reads these values back by column, such as -1 at column 1,
  // 1500 at column 3 and 3100 at column 7.
  const int16_t special[] = {32767,
                             -1,
                             0,
                             static_cast<int16_t>(n),
                             static_cast<int16_t>(n - 1),
                             7,
                             8,
                             static_cast<int16_t>(2 * n + 100),
                             static_cast<int16_t>(-n),
                             static_cast<int16_t>(-n - 1)};
  int k = 0;
  for (int16_t s : special) m.at<uint16_t>(k / cols, k % cols) = static_cast<uint16_t>(s), ++k;
  return m;
}

void* TofHandle(int format, int f1, int f2, int W, int H) {
  void* h = nullptr;
  EXPECT_EQ(0, InitTofCalculationParam(&h, format, f1, f2, 0, W, H, 0, 4000, 1, 4));
  return h;
}

}  // namespace

TEST(TofWiggling, TableFormMatchesTheFileOnEveryBlock) {
  const json js = TableFile();
  tofcalib::WriteJson("wig.json", js);
  const int W = 37, H = 11;
  void* h = TofHandle(3, 100, 80, W, H);
  ASSERT_EQ(0, InitWigglingCalibration(&h, "wig.json"));
  cv::Mat depth = Samples(2 * H, 2 * W, 1500, 5);
  const cv::Mat before = depth.clone();
  htest::P(h)->cur_depth = depth;
  ASSERT_EQ(0, ApplyWigglingCalibration(h));
  EXPECT_EQ(1, htest::P(h)->process_mark.depth_wiggling);
  for (int y = 0; y < depth.rows; ++y)
    for (int x = 0; x < depth.cols; ++x) {
      // The left half is checked as high integration and the right as low, with 100 MHz above 80
      // MHz. The lower right block uses the high table because the file has no low one for 80 MHz.
      const json& entry = y < H ? (x < W ? js["high_interg"]["300000000"] : js["low_interg"]["300000000"])
                                : js["high_interg"]["240000000"];
      ASSERT_EQ(Reference(entry, before.at<uint16_t>(y, x)), depth.at<uint16_t>(y, x)) << x << "," << y;
    }
  // Worked values of the 100 MHz high table.
  const std::vector<int> t = js["high_interg"]["300000000"]["lut"].get<std::vector<int>>();
  EXPECT_EQ(32767, depth.at<uint16_t>(0, 0));
  EXPECT_EQ(t[1499], depth.at<uint16_t>(0, 1));  // -1
  EXPECT_EQ(t[0], depth.at<uint16_t>(0, 3));     // 1500
  EXPECT_EQ(0, depth.at<uint16_t>(0, 5));        // table -5
  EXPECT_EQ(65535, depth.at<uint16_t>(0, 6));    // table 70000
  EXPECT_EQ(3100, depth.at<uint16_t>(0, 7));     // 2N + 100 stays
  // The same file applied again to the same source image changes nothing.
  const cv::Mat once = depth.clone();
  htest::ClearLog();
  htest::CaptureLog();
  // The mark set by the first call makes this one return 0 without touching the image. Otherwise
  // the corrected distances would be looked up again as if they were raw.
  ASSERT_EQ(0, ApplyWigglingCalibration(h));
  EXPECT_EQ(1, htest::Count("tof_wiggling_done", 0));
  EXPECT_EQ(0, cv::norm(once, depth, cv::NORM_INF));
  // A new source image is corrected again.
  OvMat rec = htest::Rec(depth);
  // SetSrcImage clears the mark, which is what allows another correction; assigning cur_depth
  // directly, as above, leaves the mark as it is.
  ASSERT_EQ(0, SetSrcImage(h, rec, OvMat{}, OvMat{}));
  EXPECT_EQ(0, htest::P(h)->process_mark.depth_wiggling);
  ASSERT_EQ(0, ApplyWigglingCalibration(h));
  EXPECT_EQ(1, htest::P(h)->process_mark.depth_wiggling);
  ReleaseHandle(&h);
}

TEST(TofWiggling, EmptyTableAndUnusedBlocksStay) {
  tofcalib::WriteJson("wig.json", TableFile());
  htest::CaptureLog();
  const int W = 8, H = 4;
  void* h = TofHandle(0, 60, 0, W, H);  // key "180000000": N = 0
  ASSERT_EQ(0, InitWigglingCalibration(&h, "wig.json"));
  // Two reasons to leave pixels alone meet here: the first block has a table of length 0, and the
  // width beyond the layout has no table at all. Neither is an error, so the result is 0 and the
  // wrong size is only logged.
  cv::Mat depth = Samples(H, 3 * W, 100, 9);  // a third column block
  const cv::Mat before = depth.clone();
  htest::P(h)->cur_depth = depth;
  ASSERT_EQ(0, ApplyWigglingCalibration(h));
  EXPECT_EQ(0, cv::norm(before, depth, cv::NORM_INF));
  EXPECT_EQ(1, htest::Count("image size not correct", 2));
  ReleaseHandle(&h);
}

TEST(TofWiggling, MissingSecondFrequencyStopsAfterTheFirstBlock) {
  const json js = TableFile();
  tofcalib::WriteJson("wig.json", js);
  htest::CaptureLog();
  const int W = 16, H = 6;
  void* h = TofHandle(1, 100, 50, W, H);
  ASSERT_EQ(0, InitWigglingCalibration(&h, "wig.json"));
  cv::Mat depth = Samples(2 * H, W, 1500, 3);
  const cv::Mat before = depth.clone();
  htest::P(h)->cur_depth = depth;
  // Blocks are corrected in place one after another, so the failure at 50 MHz comes after the
  // upper block has been written, and nothing is rolled back. The mark stays 0, so the image does
  // not count as corrected.
  EXPECT_EQ(-1, ApplyWigglingCalibration(h));
  EXPECT_EQ(0, htest::P(h)->process_mark.depth_wiggling);
  EXPECT_EQ(1, htest::Count("not found matched freq 50", 2));
  EXPECT_EQ(1, htest::Count("ERROR:", 2));
  EXPECT_EQ(Reference(js["high_interg"]["300000000"], before.at<uint16_t>(1, 1)), depth.at<uint16_t>(1, 1));
  EXPECT_EQ(0, cv::norm(before.rowRange(H, 2 * H), depth.rowRange(H, 2 * H), cv::NORM_INF));
  ReleaseHandle(&h);
}

TEST(TofWiggling, OffsetFormWorkedNumbers) {
  tofcalib::WriteJson("off.json", json{{"wiggling", {{"freqs", {100, 20000}}, {"offsets", {10.0, -4.0}}}}});
  void* h = nullptr;
  // The offset form is a usable calibration: status 0.
  ASSERT_EQ(0, InitWigglingCalibration(&h, "off.json"));
  qv::WigglingParam& w = *htest::P(h)->wiggling_param;
  ASSERT_EQ(2, w.sensor_mode);
  ASSERT_EQ((std::vector<int32_t>{100, 20}), w.freqs);  // 20000 kHz is 20 MHz
  struct Case {
    int f;
    int ret;
    float offset;
  };
  // Between two frequencies the offset is interpolated: 60 is 40 MHz from both 20 and 100, which
  // gives (40 * -4 + 40 * 10) / 80 = 3. The tiny term in the divisor is repeated in the expected
  // values. Outside 20 to 100 there is no extrapolation, only -4 and an offset of 0.
  const Case cases[] = {{60, 0, static_cast<float>((40 * -4.0f + 40 * 10.0f) / (80 + 1e-6))},
                        {100, 0, static_cast<float>(10.0 * 2 / (2 + 1e-6))},
                        {20, 0, static_cast<float>(-4.0 * 2 / (2 + 1e-6))},
                        {120, -4, 0.0f},
                        {10, -4, 0.0f},
                        {0, -4, 0.0f}};
  for (const Case& c : cases) {
    // Starting at 99 shows that a failed lookup also writes its 0 rather than leaving the caller's
    // value.
    float off = 99.0f;
    EXPECT_EQ(c.ret, w.GetOffset(c.f, off)) << c.f;
    EXPECT_FLOAT_EQ(c.offset, off) << c.f;
  }
  EXPECT_NEAR(3.0f, cases[0].offset, 1e-5);
  // f 100, period 1500; the second block (f 120) is not calibrated and stays.
  const int W = 4, H = 1;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 1, 100, 120, 0, W, H, 0, 4000, 1, 4));
  cv::Mat depth = (cv::Mat_<uint16_t>(2, 4) << 1495, 1490, static_cast<uint16_t>(-20), 32767, 1495, 1490, 7, 32767);
  htest::P(h)->cur_depth = depth;
  // An uncalibrated frequency is skipped here with result 0, unlike the table form, where a
  // missing frequency ends the call with -1.
  ASSERT_EQ(0, ApplyWigglingCalibration(h));
  // With an offset of 10, 1495 gives 1505 and wraps to 5; 1490 gives 1500 and stays, because only
  // values past the period wrap; -20 gives -10 and wraps to 1490. 32767 is passed over.
  const cv::Mat want = (cv::Mat_<uint16_t>(2, 4) << 5, 1500, 1490, 32767, 1495, 1490, 7, 32767);
  EXPECT_EQ(0, cv::norm(want, depth, cv::NORM_INF)) << depth;
  // A calibrated offset of exactly 0 counts as missing; an empty object has no pairs.
  tofcalib::WriteJson("zero.json", json{{"wiggling", {{"freqs", {100, 50}}, {"offsets", {0.0, 3.0}}}}});
  ASSERT_EQ(0, InitWigglingCalibration(&h, "zero.json"));
  float off = 1.0f;
  EXPECT_EQ(-4, htest::P(h)->wiggling_param->GetOffset(100, off));
  tofcalib::WriteJson("empty.json", json{{"wiggling", json::object()}});
  ASSERT_EQ(0, InitWigglingCalibration(&h, "empty.json"));
  const cv::Mat again = depth.clone();
  // The earlier successful call left the wiggling mark set. Unless it is cleared, the next call
  // returns early and the comparison says nothing about the empty form.
  ASSERT_EQ(0, SetProcessMark(h, ProcessMark{}));
  ASSERT_EQ(0, ApplyWigglingCalibration(h));
  EXPECT_EQ(0, cv::norm(again, depth, cv::NORM_INF));
  // Values above 1000 are kHz, truncated to MHz; 1000 itself stays.
  tofcalib::WriteJson("khz.json", json{{"wiggling", {{"freqs", {1000, 1001, 1999, 2000}}, {"offsets", {1, 1, 1, 1}}}}});
  ASSERT_EQ(0, InitWigglingCalibration(&h, "khz.json"));
  EXPECT_EQ((std::vector<int32_t>{1000, 1, 1, 2}), htest::P(h)->wiggling_param->freqs);
  ReleaseHandle(&h);
}

TEST(TofWiggling, PeriodsHandedOverInEitherOrder) {
  tofcalib::WriteJson("wig.json", TableFile());
  void* a = nullptr;
  ASSERT_EQ(0, InitWigglingCalibration(&a, "wig.json"));
  ASSERT_EQ(0, InitTofCalculationParam(&a, 6, 100, 80, 60, 8, 8, 0, 4000, 1, 4));
  void* b = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&b, 6, 100, 80, 60, 8, 8, 0, 4000, 1, 4));
  // Handle a gets the calibration first and b the frequencies first, so whichever call comes
  // second has to pass the periods on. The string variant is given a file name here, not JSON
  // text.
  ASSERT_EQ(0, InitWigglingFromString(&b, "wig.json"));
  for (void* h : {a, b}) {
    const qv::TofCalculationParam& c = *htest::P(h)->tof_calc_param;
    // The real period is truncated, not rounded: 1499.6 gives 1499 and 1874.8 gives 1874.
    EXPECT_FLOAT_EQ(1499.0f, c.period1);
    EXPECT_FLOAT_EQ(1874.0f, c.period2);
    EXPECT_FLOAT_EQ(2500.0f, c.period3);
  }
  EXPECT_EQ(1499, htest::P(a)->wiggling_param->period_by_key.at("300000000"));
  // GetLut shares the high table; an unknown frequency gives an empty image.
  htest::CaptureLog();
  const cv::Mat lut = htest::P(a)->wiggling_param->GetLut(100);
  // Equal data pointers show that no pixels are copied, so writing to the returned image would
  // alter the stored table.
  EXPECT_EQ(htest::P(a)->wiggling_param->luts.at("300000000").first.lut.data, lut.data);
  EXPECT_TRUE(htest::P(a)->wiggling_param->GetLut(90).empty());
  EXPECT_EQ(1, htest::Count("not found freq 90", 2));
  ReleaseHandle(&a);
  ReleaseHandle(&b);
}

TEST(TofWiggling, UnusableFilesGiveARejectedTable) {
  // The bad element follows a good one, so the emptiness checks below also show that no half-read
  // table is left behind.
  tofcalib::WriteFile("type.json", R"({"high_interg":{"300000000":{"lut":[1,"x"],"real_T":1500,"freq":100}}})");
  tofcalib::WriteFile("nofreq.json", R"({"high_interg":{"300000000":{"lut":[1,2],"real_T":1500}}})");
  tofcalib::WriteFile("array.json", "[1,2,3]");
  tofcalib::WriteFile("bad.json", "{\"high_interg\":");
  tofcalib::WriteFile("offs.json", R"({"wiggling":{"freqs":[100],"offsets":["a"]}})");
  // 1e30 is a valid JSON number but does not fit the 32-bit integers of freqs.
  tofcalib::WriteFile("huge.json", R"({"wiggling":{"freqs":[1e30],"offsets":[1]}})");
  tofcalib::WriteFile("lowonly.json", R"({"low_interg":{"300000000":{"lut":[5,6],"real_T":2,"freq":100}}})");
  htest::CaptureLog();
  void* h = nullptr;
  struct Case {
    const char* path;
    bool from_string;
  };
  const Case cases[] = {
      {"type.json", false}, {"nofreq.json", true}, {"array.json", false},  {"bad.json", false},
      {"offs.json", true},  {nullptr, false},      {"missing.json", true}, {R"({"high_interg":{}})", true},
      {"huge.json", false}};
  for (const Case& c : cases) {
    ASSERT_EQ(-4, c.from_string ? InitWigglingFromString(&h, c.path) : InitWigglingCalibration(&h, c.path))
        << (c.path ? c.path : "null");
    ASSERT_NE(nullptr, h);
    const qv::WigglingParam& w = *htest::P(h)->wiggling_param;
    EXPECT_EQ(-4, w.status);
    EXPECT_TRUE(w.luts.empty() && w.period_by_key.empty() && w.freqs.empty());
  }
  // Only a low table: -4, block 0 keeps its values, block 1 uses the low table.
  ASSERT_EQ(-4, InitWigglingCalibration(&h, "lowonly.json"));
  ASSERT_EQ(0, InitTofCalculationParam(&h, 2, 100, 0, 0, 2, 1, 0, 4000, 1, 4));
  cv::Mat depth = (cv::Mat_<uint16_t>(1, 4) << 0, 1, 0, 1);
  htest::P(h)->cur_depth = depth;
  ASSERT_EQ(0, ApplyWigglingCalibration(h));
  // The left block lacks a high table and stays, while the right block reads entries 0 and 1 of
  // the low table, which are 5 and 6.
  const cv::Mat want = (cv::Mat_<uint16_t>(1, 4) << 0, 1, 5, 6);
  EXPECT_EQ(0, cv::norm(want, depth, cv::NORM_INF)) << depth;
  ReleaseHandle(&h);
}

TEST(TofWiggling, ApplyRefusesWhatItCannotUse) {
  htest::CaptureLog();
  // The test supplies one missing piece at a time, in the order the checks run: handle,
  // frequencies, calibration, image. Reordering those checks changes which error is reported
  // first.
  EXPECT_EQ(-3, ApplyWigglingCalibration(nullptr));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! handle", 2));
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  EXPECT_EQ(-3, ApplyWigglingCalibration(h));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! TofCalculationParam", 2));
  ASSERT_EQ(0, InitTofCalculationParam(&h, 0, 100, 0, 0, 4, 4, 0, 4000, 1, 4));
  EXPECT_EQ(-3, ApplyWigglingCalibration(h));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! wiggling", 2));
  tofcalib::WriteJson("wig.json", TableFile());
  ASSERT_EQ(0, InitWigglingCalibration(&h, "wig.json"));
  EXPECT_EQ(-11, ApplyWigglingCalibration(h));
  EXPECT_EQ(1, htest::Count("image empty", 2));
  EXPECT_EQ(0, htest::P(h)->process_mark.depth_wiggling);
  ReleaseHandle(&h);
}

TEST(TofExposure, StripesGainTheirOffsetSaturated) {
  htest::CaptureLog();
  EXPECT_EQ(-3, ApplyExposureCalibration(nullptr, 1, 2, 3));
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  EXPECT_EQ(-3, ApplyExposureCalibration(h, 1, 2, 3));
  EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! tof params", 2));
  const int W = 13, H = 5;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 2, 100, 0, 0, W, H, 0, 4000, 1, 4));
  cv::Mat depth = htest::RandomDepth(H, 2 * W, 0, 65535, 4);
  depth.at<uint16_t>(0, 0) = 65500;
  depth.at<uint16_t>(0, W) = 30;
  htest::P(h)->cur_depth = depth;
  const cv::Mat before = depth.clone();
  // Constants at 0 (as the set-up leaves them): nothing changes.
  ASSERT_EQ(0, ApplyExposureCalibration(h, 1200, 800, 0));
  EXPECT_EQ(0, cv::norm(before, depth, cv::NORM_INF));
  htest::P(h)->tof_calc_param->exposurek = 0.5f;
  htest::P(h)->tof_calc_param->exposure0 = 1000.0f;
  // The offset is exposurek * (exposure - exposure0): 0.5 * (1200 - 1000) = 100 for the left
  // stripe and 0.5 * (800 - 1000) = -100 for the right.
  ASSERT_EQ(0, ApplyExposureCalibration(h, 1200, 800, 0));
  cv::Mat want = before.clone();
  cv::Mat s0 = want.colRange(0, W), s1 = want.colRange(W, 2 * W);
  // s0 and s1 are views, so these calls change want itself. OpenCV saturates 16-bit results: 65500
  // + 100 gives 65535 and 30 - 100 gives 0. There is no mask, so 0 and 32767 are shifted like
  // other samples.
  cv::add(s0, cv::Scalar(100), s0);
  cv::subtract(s1, cv::Scalar(100), s1);
  EXPECT_EQ(0, cv::norm(want, depth, cv::NORM_INF));
  EXPECT_EQ(65535, depth.at<uint16_t>(0, 0));
  EXPECT_EQ(0, depth.at<uint16_t>(0, W));
  // An exposure of 0 leaves its stripe alone.
  const cv::Mat mid = depth.clone();
  // Taken literally, an exposure of 0 would shift the left stripe by -500. The right one gains 0.5
  // * (1100 - 1000) = 50 on top of the first result, since repeated calls add up. The 7 has no
  // stripe in this layout.
  ASSERT_EQ(0, ApplyExposureCalibration(h, 0, 1100, 7));
  cv::Mat want2 = mid.clone();
  cv::Mat t1 = want2.colRange(W, 2 * W);
  cv::add(t1, cv::Scalar(50), t1);
  EXPECT_EQ(0, cv::norm(want2, depth, cv::NORM_INF));
  ReleaseHandle(&h);
}
