// iToF calibration kernels on PoCL against their CPU rules: wiggling table,
// uniform temperature offset, FPPN tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "gpu_test_common_util.h"
#include "handle_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_fppn.h"
#include "ov_tof_process.h"
#include "ov_tof_temperature.h"
#include "ov_tof_wiggling.h"
#include "tof_calib_chain.h"
#include "tof_calib_files.h"

namespace {

// The line store must outlive the OpenCL context's exit handler, which logs.
void StartCapture() {
  htest::ClearLog();
  htest::CaptureLog();
}

// Tests write and read their images through cv::Mat on the CPU, so every device result goes
// through here before a pixel is compared. The returned header shares pixels with the argument,
// which lets callers ignore it and keep reading their own Mat.
cv::Mat Host(const cv::Mat& m) {
  EXPECT_EQ(0, CL_CONTEXT::GetInstance()->MapToCPUMem(m));
  return m;
}

// Draws from lo up to but not including hi, with the same values for the same seed. The casts keep
// the low 16 bits, so negative samples become large codes: -1600 is stored as 63936. A range up to
// 65535 passes through unchanged in its bits.
cv::Mat Samples(int rows, int cols, int lo, int hi, uint64_t seed) {
  cv::Mat m(rows, cols, CV_16UC1);
  cv::RNG rng(seed);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      m.at<uint16_t>(y, x) = static_cast<uint16_t>(static_cast<int16_t>(rng.uniform(lo, hi)));
  // Every image holds at least one 32767, a code the temperature rule must leave untouched. A test
  // that writes pixel (0, 0) afterwards replaces it.
  m.at<uint16_t>(0, 0) = 32767;
  return m;
}

}  // namespace

TEST(TofCalibGpu, WigglingKernelEqualsTheCpuRule) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  htest::CaptureLog();
  std::vector<int> hi = tofcalib::SineTable(1500, 6.0), lo = tofcalib::SineTable(1500, -3.0);
  // Entries outside the 16-bit range force the kernel and WigglingLookup to agree on what is
  // stored for a negative and for a too large table value.
  hi[3] = -9;
  hi[4] = 80000;
  nlohmann::json js;
  js["high_interg"]["300000000"] = tofcalib::WigglingEntry(hi, 1499.6, 100);
  js["low_interg"]["300000000"] = tofcalib::WigglingEntry(lo, 1499.6, 100);
  // Each table length is its period rounded up: 1499.6 gives 1500 entries and 1874.8 gives 1875.
  // There is deliberately no low_interg entry for this frequency, since the expected values below
  // depend on that gap.
  js["high_interg"]["240000000"] = tofcalib::WigglingEntry(tofcalib::SineTable(1875, 5.0), 1874.8, 80);
  tofcalib::WriteJson("wig.json", js);
  // Sub-frame sizes that are and are not multiples of the 16 x 16 groups.
  const int sizes[][2] = {{37, 11}, {32, 16}, {5, 3}};
  for (const auto& sz : sizes) {
    const int W = sz[0], H = sz[1];
    void* h = nullptr;
    ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, W, H, 0, 4000, 1, 4));
    ASSERT_EQ(0, InitWigglingCalibration(&h, "wig.json"));
    // Two frequency blocks are stacked vertically and two exposures sit side by side, so the image
    // is 2H by 2W. The range runs below zero and past the end of both tables, which exercises the
    // lookup's edges as well as its interior.
    cv::Mat depth = Samples(2 * H, 2 * W, -1600, 3200, W);
    const cv::Mat before = depth.clone();
    // The handle shares the buffer of depth and the calibration works in place, so results appear
    // in depth itself. The clone taken just before is the only record of the input.
    htest::P(h)->cur_depth = depth;
    const int runs = htest::Count("OPENCL", -1);
    ASSERT_EQ(0, ApplyWigglingCalibration(h));
    // One run is expected for each of the 2 x 2 blocks. Without this count a silent CPU fallback
    // would still pass the pixel comparison.
    EXPECT_EQ(runs + 4, htest::Count("OPENCL", -1)) << "kernel did not run";
    Host(depth);
    for (int y = 0; y < depth.rows; ++y)
      for (int x = 0; x < depth.cols; ++x) {
        // Upper rows use the table of their own exposure, while lower rows use the high_interg
        // table on both sides because low_interg lacks that frequency. For W = 37 and H = 11,
        // pixel (40, 3) uses lo and (40, 12) the 1875-entry table. The conditional yields a
        // temporary vector, which the const reference keeps alive for the loop body.
        const std::vector<int>& t =
            y < H ? (x < W ? hi : lo) : js["high_interg"]["240000000"]["lut"].get<std::vector<int>>();
        ASSERT_EQ(qv::WigglingLookup(before.at<uint16_t>(y, x), t.data(), static_cast<int>(t.size())),
                  depth.at<uint16_t>(y, x))
            << W << " " << x << "," << y;
      }
    ReleaseHandle(&h);
  }
  // A block inside a larger image: nothing outside it changes; bad blocks are refused.
  qv::Wiggling_CL cl;
  cv::Mat table(1500, 1, CV_32SC1);
  for (int i = 0; i < 1500; ++i) table.at<int32_t>(i) = hi[i];
  cv::Mat img = Samples(20, 30, -100, 1600, 7);
  const cv::Mat before = img.clone();
  // The block is 9 wide and 5 high, and its start is a pixel offset: 3 * 30 + 4 = 94 means row 3,
  // column 4.
  ASSERT_EQ(0, cl.wiggling(img, table, 9, 5, 3 * 30 + 4));
  Host(img);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      const bool inside = y >= 3 && y < 8 && x >= 4 && x < 13;
      const uint16_t v = before.at<uint16_t>(y, x);
      ASSERT_EQ(inside ? qv::WigglingLookup(v, hi.data(), 1500) : v, img.at<uint16_t>(y, x)) << x << "," << y;
    }
  cv::Mat f32(4, 4, CV_32FC1, cv::Scalar(1));
  EXPECT_EQ(-4, cl.wiggling(f32, table, 4, 4, 0));
  // Offset 570 is the start of row 19, the last one, so a block two rows high would need a row 20
  // that the image does not have.
  EXPECT_EQ(-4, cl.wiggling(img, table, 30, 2, 19 * 30));  // runs past the end
  cv::Mat empty;
  EXPECT_EQ(-4, cl.wiggling(img, empty, 4, 4, 0));
}

TEST(TofCalibGpu, TemperatureKernelEqualsTheCpuLoopOnEveryPixel) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  htest::CaptureLog();
  struct Case {
    int type, rows, cols;
    float param;
  };
  // Pixel counts that are and are not multiples of 8 and 16; offsets
  // with fractions, negative sums and saturation.
  const Case cases[] = {{3, 11, 37, -1.35f}, {4, 11, 37, 2.55f}, {3, 16, 32, 7.3f}, {4, 1, 5, -400.2f}};
  for (const Case& c : cases) {
    void* h = nullptr;
    const std::string text =
        "{\"type\":" + std::to_string(c.type) + ",\"t0\":40,\"params\":[" + std::to_string(c.param) + "]}";
    ASSERT_EQ(0, InitTemperatureFromString(&h, text.c_str()));
    cv::Mat depth = Samples(c.rows, c.cols, 0, 65535, c.cols);
    // Extremes are planted after the random fill. In the one-row case this line and the next hit
    // the same pixel, and the later 0 wins.
    depth.at<uint16_t>(c.rows - 1, c.cols - 1) = 65534;
    depth.at<uint16_t>(0, c.cols - 1) = 0;
    const cv::Mat before = depth.clone();
    htest::P(h)->cur_depth = depth;
    // The mark is changed together with the type: type 3 runs with it set and type 4 with it
    // cleared. The expected values rely on this pairing.
    htest::P(h)->process_mark.depth_wiggling = c.type == 3 ? 1 : 0;
    const int runs = htest::Count("OPENCL", -1);
    ASSERT_EQ(0, ApplyTemperatureCalibration(h, 42.0f));
    EXPECT_EQ(runs + 1, htest::Count("OPENCL", -1)) << "kernel did not run";
    Host(depth);
    // The offset is read from the parsed parameter instead of being computed from c.param, because
    // std::to_string rounds to six decimals on the way into the JSON text.
    const float offset = htest::P(h)->temp_calib_param->getDelta(42.0f);
    // For type 3 a zero pixel must stay zero. For type 4 zero is an ordinary value that receives
    // the offset, so skip repeats the 32767 test.
    const uint16_t skip = c.type == 3 ? 0 : 32767;
    for (int i = 0; i < static_cast<int>(depth.total()); ++i) {
      const uint16_t v = before.at<uint16_t>(i / c.cols, i % c.cols);
      const uint16_t want = (v == skip || v == 32767) ? v : qv::TemperatureAdd(v, offset);
      ASSERT_EQ(want, depth.at<uint16_t>(i / c.cols, i % c.cols)) << c.type << " pixel " << i;
    }
    ReleaseHandle(&h);
  }
  qv::TempCalibParam::TEMPERATURE_CL cl;
  cv::Mat two(2, 2, CV_16UC2);
  // The two refusals have different codes: -4 for a second channel and -1 for a float element
  // type.
  EXPECT_EQ(-4, cl.temperate(two, 1.0f, 0));
  cv::Mat f32(2, 2, CV_32FC1);
  EXPECT_EQ(-1, cl.temperate(f32, 1.0f, 0));
}

// A kernel that cannot be set up or queued leaves the work to the CPU loop.
TEST(TofCalibGpu, TemperatureFallsBackToTheCpuWhenTheKernelFails) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  htest::CaptureLog();
  for (const char* fault : {"OV_SHIM_FAIL_SETARG", "OV_SHIM_FAIL_ENQUEUE"}) {
    void* h = nullptr;
    ASSERT_EQ(0, InitTemperatureFromString(&h, "{\"type\":4,\"t0\":40,\"params\":[2.55]}"));
    cv::Mat depth = Samples(11, 37, 0, 65535, 37);
    const cv::Mat before = depth.clone();
    htest::P(h)->cur_depth = depth;
    htest::P(h)->process_mark.depth_wiggling = 0;
    const int runs = htest::Count("OPENCL", -1);
    // The fault is active only around the calibration call, so mapping the image afterwards is
    // unaffected. It is cleared before the first assertion, because a failing ASSERT returns at
    // once and would leave it set for later tests.
    setenv(fault, "1", 1);
    const int r = ApplyTemperatureCalibration(h, 42.0f);
    unsetenv(fault);
    ASSERT_EQ(0, r) << fault;
    EXPECT_EQ(runs, htest::Count("OPENCL", -1)) << fault << ": the kernel ran";
    Host(depth);
    // Worked out by hand for type 4: 2.55 per degree over 42 - 40 degrees gives about 5.1.
    const float offset = 2.55f * (42.0f - 40.0f);
    for (int i = 0; i < static_cast<int>(depth.total()); ++i) {
      const uint16_t v = before.at<uint16_t>(i / 37, i % 37);
      const uint16_t want = v == 32767 ? v : qv::TemperatureAdd(v, offset);
      ASSERT_EQ(want, depth.at<uint16_t>(i / 37, i % 37)) << fault << " pixel " << i;
    }
    ReleaseHandle(&h);
  }
}

TEST(TofCalibGpu, FppnKernelMatchesTheCpuTablesWithinOne) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  htest::CaptureLog();
  // Pixel counts that are and are not multiples of 8: every pixel is covered.
  const int sizes[][2] = {{37, 11}, {64, 48}, {9, 1}};
  for (const auto& sz : sizes) {
    const int W = sz[0], H = sz[1];
    const tofcalib::FppnSensor s(W, H, W);
    qv::FppnParam p(tofcalib::FppnRaw(s, false, [](int i, int j) { return j == 1 && i % 5 == 0; }).dump().c_str(),
                    true);
    ASSERT_EQ(0, p.status);
    cv::Mat factor(H, W, CV_32FC1);
    cv::RNG rng(W);
    // The factor stays at or above 0.8, which bounds how far the division in the radial pass can
    // enlarge a rounding loss.
    rng.fill(factor, cv::RNG::UNIFORM, 0.8, 1.0);
    for (bool to_z : {true, false}) {
      cv::Mat depth = Samples(H, W, 300, 3000, W + H);
      depth.at<uint16_t>(0, 0) = 0;
      depth.at<uint16_t>(H - 1, W - 1) = 65532;  // left as it is by the kernel
      const cv::Mat before = depth.clone();
      Host(factor);
      const int runs = htest::Count("fppn OPENCL", -1);
      // calib has to return the flag it was given, so false is the expected result of the radial
      // pass and does not signal a failure.
      EXPECT_EQ(to_z, p.calib(depth, factor, to_z));
      EXPECT_EQ(runs + 1, htest::Count("fppn OPENCL", -1)) << "kernel did not run";
      Host(depth);
      const float *sl = p.tables[0].ptr<float>(), *ol = p.tables[1].ptr<float>(), *sh = p.tables[2].ptr<float>(),
                  *oh = p.tables[3].ptr<float>(), *kn = p.tables[4].ptr<float>();
      for (int i = 0; i < W * H; ++i) {
        const int y = i / W, x = i % W;
        const uint16_t v = before.at<uint16_t>(y, x);
        const uint16_t got = depth.at<uint16_t>(y, x);
        if (v == 0) {
          ASSERT_EQ(0, got);
          continue;
        }
        // Codes from 65530 up must survive unchanged when Z is written. For radial output they are
        // left out of the comparison.
        if (v >= 65530) {
          if (to_z) {
            ASSERT_EQ(v, got);
          }
          continue;
        }
        const float fv = v;
        // Two straight lines meet at a knee stored per pixel. A value equal to the knee already
        // takes the second pair: with a knee of 1000, 999 uses sl and ol while 1000 uses sh and
        // oh.
        const float c = fv < kn[i] ? fv * sl[i] + ol[i] : fv * sh[i] + oh[i];
        // The CPU value divides the unrounded Z, unlike the device. Losing 0.9 of a unit before
        // dividing by 0.8 moves the quotient by 1.125, hence the wider limit for radial output.
        const uint16_t cpu = qv::FppnStore(to_z ? c : c / factor.at<float>(y, x));
        // Radial output: the device path truncates Z before dividing by the
        // factor (>= 0.8), which may cost one more unit.
        ASSERT_LE(std::abs(static_cast<int>(cpu) - static_cast<int>(got)), to_z ? 1 : 2)
            << W << " " << to_z << " pixel " << i;
      }
    }
  }
}

TEST(TofCalibGpu, CalibrationChainOnThePoCLDevice) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  htest::CaptureLog();
  const int kernels = htest::Count("OPENCL", -1);
  int checked = 0;
  EXPECT_LE(tofchain::RunChain(&checked), 2.0);
  // The error limit alone would also hold if nothing had been compared, so the number of checked
  // values is fixed at 480.
  EXPECT_EQ(40 * 12, checked);
  // Temperature and both wiggling blocks ran on the device.
  EXPECT_GE(htest::Count("OPENCL", -1) - kernels, 3);
}
