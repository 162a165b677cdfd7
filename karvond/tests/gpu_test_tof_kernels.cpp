// iToF kernels on PoCL against the CPU paths: phase shift (570 taps), the
// split of packed unified images and the format-7 two-frequency fusion.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ov_skip.h"
#include "gpu_test_common_util.h"
#include "handle_test_util.h"
#include "ov_tof_calc.h"
#include "ov_tof_cl.h"
#include "ov_tof_process.h"
#include "tof_scene.h"

// The OpenCL program as text. One test below searches this string instead of running the kernel.
extern const char ovcl_tof_split_fusion[];

namespace {

// CPU decode of every group of a frame into the unified layout.
void CpuDecode(const std::vector<uint16_t>& raw, int W, int H, int F, int Hd, int n, const std::vector<int>& freqs,
               int offset, int tol, int lo, int hi, cv::Mat& depth, cv::Mat& amp) {
  // In the unified layout each frequency takes H rows, one below the other, and each exposure
  // takes W columns, side by side.
  depth.create(F * H, Hd * W, CV_16UC1);
  amp.create(F * H, Hd * W, CV_16UC1);
  const size_t plane = static_cast<size_t>(W) * H;
  for (int e = 0; e < Hd; ++e)
    for (int f = 0; f < F; ++f) {
      // Raw samples are ordered by exposure, then frequency, then phase plane. With W = 64, H =
      // 24, n = 4 and two frequencies, the group for e = 1, f = 0 starts at 4 * 1536 * 2 = 12288
      // samples.
      const int16_t* group = reinterpret_cast<const int16_t*>(raw.data()) + n * plane * (e * F + f);
      // Turns a phase in degrees into a distance: a full turn of 360 is one period of this
      // frequency.
      const float factor = static_cast<float>(tofscene::Period(freqs[f]) / 360.0);
      for (int y = 0; y < H; ++y) {
        // There is room for four phases and only the first n pointers are set, so n must not
        // exceed 4.
        const int16_t* taps[4];
        for (int p = 0; p < n; ++p) taps[p] = group + p * plane + static_cast<size_t>(y) * W;
        // The output pointers move down f blocks and right e blocks. A whole row of one block is
        // written per call, and neighbouring blocks never overlap.
        qv::Decode570Row(taps, n, W, factor, offset, tol, lo, hi, depth.ptr<uint16_t>(f * H + y) + e * W,
                         amp.ptr<uint16_t>(f * H + y) + e * W);
      }
    }
}

// The line store must outlive the OpenCL context's exit handler, which logs:
// made before the context, it is destroyed after it.
void StartCapture() {
  htest::ClearLog();
  htest::CaptureLog();
}

}  // namespace

TEST(TofGpu, PhaseShiftMatchesTheCpuDecodeWithinOne) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  htest::CaptureLog();
  struct Case {
    int width, height, format, sensor;
    std::vector<int> freqs;
    int hdr;
  };
  // The cases cover one, two and three frequencies, one and two exposures, and both sensor
  // variants. Widths 30 and 44 are not multiples of 8.
  const Case cases[] = {{64, 24, 3, 1, {100, 80}, 2}, {30, 10, 0, 7, {60}, 1}, {44, 6, 6, 1, {100, 80, 60}, 2}};
  for (const Case& c : cases) {
    const tofscene::Scene s = tofscene::MakeScene(c.width, c.height);
    tofscene::RawOptions o;
    o.freqs = c.freqs;
    o.hdr_count = c.hdr;
    o.sensor7 = c.sensor == 7;
    o.noise = 3.0;
    std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
    // Frequencies that a case does not have are passed as 0.
    qv::TofCalculationParam p(c.format, c.freqs[0], c.freqs.size() > 1 ? c.freqs[1] : 0,
                              c.freqs.size() > 2 ? c.freqs[2] : 0, c.width, c.height, 20, 3000, c.sensor, 4);
    cv::Mat depth, amp;
    const int before = htest::Count("OPENCL ");
    // Both decoders receive the same offset, which is nonzero only for sensor 7. A mismatch here
    // would look like a kernel error.
    const int offset = c.sensor == 7 ? 2048 : 0;
    // The size argument is in bytes, so the number of 16-bit samples is doubled.
    ASSERT_EQ(
        0, qv::parse_570_rawdata(&p, raw.data(), static_cast<int>(raw.size() * 2), depth, amp, 200, 0, 2, 4, offset));
    EXPECT_EQ(before + 1, htest::Count("OPENCL ")) << "kernel did not run";
    cv::Mat cdepth, camp;
    const int F = static_cast<int>(c.freqs.size());
    CpuDecode(raw, c.width, c.height, F, c.hdr, 4, c.freqs, offset, 200, 20, 3000, cdepth, camp);
    for (int y = 0; y < depth.rows; ++y)
      for (int x = 0; x < depth.cols; ++x) {
        const int g = depth.at<uint16_t>(y, x), cpu = cdepth.at<uint16_t>(y, x);
        const int ga = amp.at<uint16_t>(y, x), ca = camp.at<uint16_t>(y, x);
        EXPECT_LE(std::abs(ga - ca), 1) << x << "," << y;
        // 32767 marks an invalid pixel and is not a distance, so both paths must reject the same
        // pixels exactly. The one-unit tolerance applies only where both values are valid.
        if (g == 32767 || cpu == 32767) {
          EXPECT_EQ(g, cpu) << x << "," << y << " amp " << ga << "/" << ca;
          continue;
        }
        // 0 and the period are one place: compare around the circle.
        const int period = static_cast<int>(std::lround(tofscene::Period(c.freqs[y / c.height])));
        int diff = std::abs(g - cpu);
        // Near the wrap the plain difference is almost a full period. With a period of 1499,
        // device 1498 and CPU 0 differ by 1498, but going round the circle leaves 1.
        diff = std::min(diff, std::abs(period - diff));
        EXPECT_LE(diff, 1) << x << "," << y << " gpu " << g << " cpu " << cpu;
      }
  }
  // Only the four-phase kernel exists: a two-phase frame falls back to the CPU.
  const tofscene::Scene s = tofscene::MakeScene(16, 4);
  tofscene::RawOptions o;
  // The phase count has to agree in three places: these scene options, the last constructor
  // argument and the parse call.
  o.phases = 2;
  std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
  qv::TofCalculationParam p(0, 100, 0, 0, 16, 4, 0, 3000, 1, 2);
  cv::Mat depth, amp;
  // The fallback is recognised by its own log line. A successful return code alone would not show
  // which path decoded the frame.
  const int before = htest::Count("cpu ");
  ASSERT_EQ(0, qv::parse_570_rawdata(&p, raw.data(), static_cast<int>(raw.size() * 2), depth, amp, -1, 0, 2, 2, 0));
  EXPECT_EQ(before + 1, htest::Count("cpu "));
  EXPECT_NEAR(tofscene::Wrapped(s.distance.at<double>(1, 1), 100), depth.at<uint16_t>(1, 1), 1.0);
}

TEST(TofGpu, SplitOnTheDeviceEqualsTheCpuSplit) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  if (CL_CONTEXT::GetInstance()->has_half) OV_HARDWARE_SKIP() << "device computes the split in half precision";
  htest::CaptureLog();
  struct Case {
    int format, width, height, flag;
    std::vector<int> freqs;
    int hdr;
  };
  const Case cases[] = {{3, 30, 6, 1, {100, 40}, 2}, {4, 16, 4, 1, {100, 80, 60}, 1}, {0, 18, 5, 0, {100}, 1}};
  for (const Case& c : cases) {
    const tofscene::Scene s = tofscene::MakeScene(c.width, c.height);
    cv::Mat packed = tofscene::PackedUnified(s, c.freqs, c.hdr);
    packed.at<uint16_t>(1, 2) = 32767;  // invalid code of the first block
    // Read as a signed word, 40000 would be -25536, so a kernel that handles amplitudes as signed
    // numbers fails the comparison.
    packed.at<uint16_t>(1, 3) = 40000;  // an amplitude beyond 16-bit signed
    void* h = nullptr;
    ASSERT_EQ(0, InitTofCalculationParam(&h, c.format, c.freqs[0], c.freqs.size() > 1 ? c.freqs[1] : 0,
                                         c.freqs.size() > 2 ? c.freqs[2] : 0, c.width, c.height, 0, 4000, 1, 4));
    OvMat rec = htest::Rec(packed);
    const int before = htest::Count("ms OPENCL");
    ASSERT_EQ(0, SplitUnifiedIamge(h, &rec, c.flag));
    EXPECT_EQ(before + 1, htest::Count("ms OPENCL"));
    qv::TofCalculationParam& p = *htest::P(h)->tof_calc_param;
    // Both outputs were written on the device and must be mapped before cv::norm reads them on the
    // CPU.
    ASSERT_EQ(0, CL_CONTEXT::GetInstance()->MapToCPUMem(p.unified_depth));
    ASSERT_EQ(0, CL_CONTEXT::GetInstance()->MapToCPUMem(p.unified_amp));
    cv::Mat want_depth, want_amp;
    tofscene::SplitReference(packed, c.freqs, c.height, c.flag != 0, want_depth, want_amp);
    // A maximum norm of 0 means that all pixels are equal, so no tolerance is granted here.
    EXPECT_EQ(0, cv::norm(want_depth, p.unified_depth, cv::NORM_INF)) << c.format;
    EXPECT_EQ(0, cv::norm(want_amp, p.unified_amp, cv::NORM_INF)) << c.format;
    // The current depth must be the same buffer as the unified depth, not a copy. Later steps that
    // work in place on cur_depth therefore change unified_depth as well.
    EXPECT_EQ(p.unified_depth.data, htest::P(h)->cur_depth.data);
    ReleaseHandle(&h);
  }
}

// The half variant cannot run here (no cl_khr_fp16): its source is held to
// copying the amplitude words, as the CPU split does.
TEST(TofGpu, SplitKernelCopiesAmplitudesInEitherPrecision) {
  const std::string text(ovcl_tof_split_fusion);
  const size_t start = text.find("__kernel void split(");
  ASSERT_NE(start, std::string::npos);
  const size_t body = text.find('{', start);
  ASSERT_NE(body, std::string::npos);
  // Finds the end of the kernel by counting braces. The scan starts on the opening brace, which
  // raises the count to 1, and stops where it returns to 0. If the braces never balance, end
  // reaches the text size and the assertion after the loop fails.
  size_t end = body;
  for (int depth = 0; end < text.size(); ++end) {
    if (text[end] == '{') ++depth;
    if (text[end] == '}' && --depth == 0) break;
  }
  ASSERT_LT(end, text.size());
  const std::string kernel = text.substr(body, end - body);
  int writes = 0;
  // Each occurrence of the buffer name followed by a bracket counts as a write, and its statement
  // runs to the next semicolon. The match is purely textual, so reading from this buffer or adding
  // another name that ends in amp would change the count.
  for (size_t at = kernel.find("amp["); at != std::string::npos; at = kernel.find("amp[", at + 1)) {
    const std::string statement = kernel.substr(at, kernel.find(';', at) - at);
    ++writes;
    EXPECT_EQ(statement.find("real"), std::string::npos) << statement;
    EXPECT_EQ(statement.find("half"), std::string::npos) << statement;
    EXPECT_EQ(statement.find("convert_"), std::string::npos) << statement;
  }
  // Exactly one write is required. If the buffer were renamed, the loop would find nothing and
  // check nothing, and this line is what would then fail.
  EXPECT_EQ(writes, 1);
  // The amplitude word is read once and never passes through a conversion.
  for (const char* bad : {"convert_real(av)", "convert_half(av)", "(real)av", "(half)av", "(float)av"})
    EXPECT_EQ(kernel.find(bad), std::string::npos) << bad;
}

TEST(TofGpu, FormatSevenFusionKernelFollowsTheHalfTurnRule) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  if (CL_CONTEXT::GetInstance()->has_half) OV_HARDWARE_SKIP() << "device computes in half precision";
  // These are the periods of the two rows: row 0 wraps at 1500 and row 1 at 7500. The random
  // ranges go slightly beyond both, so out-of-range inputs occur too.
  const float r1 = 1500.0f, r2 = 7500.0f;
  // 64 is a multiple of 8 and 45 is not, so leftover pixels at the end of a row are covered.
  for (int len : {64, 45}) {
    cv::Mat src(2, len, CV_16UC1);
    cv::RNG rng(len);
    for (int i = 0; i < len; ++i) {
      src.at<uint16_t>(0, i) = static_cast<uint16_t>(rng.uniform(0, 1700));
      src.at<uint16_t>(1, i) = static_cast<uint16_t>(rng.uniform(0, 8000));
    }
    // Each pair hits one branch. For 1000 and 4000 the gap is 2 periods, giving 2 * 1500 + 1000 =
    // 4000. For 1000 and 1700 it is 0.467 periods, too close to a half turn, giving 0. The other
    // three have one or both inputs out of range.
    const uint16_t fixed[][2] = {{1000, 4000}, {1000, 1700}, {32767, 3000}, {1000, 32767}, {32767, 32767}};
    for (int i = 0; i < 5; ++i) {
      src.at<uint16_t>(0, i) = fixed[i][0];
      src.at<uint16_t>(1, i) = fixed[i][1];
    }
    FREQ_FUSION_CL k;
    // The fill value exposes pixels the kernel does not write: they keep 7, which could match the
    // expected result only by chance.
    cv::Mat dst(1, len, CV_16UC1, cv::Scalar(7));
    ASSERT_EQ(0, k.freq_fusion_2(src, &dst, r1, r2));
    ASSERT_EQ(0, CL_CONTEXT::GetInstance()->MapToCPUMem(dst));
    for (int i = 0; i < len; ++i) {
      const float d1 = src.at<uint16_t>(0, i), d2 = src.at<uint16_t>(1, i);
      // The gap is counted in periods of the first frequency and taken as an absolute value, so a
      // second distance slightly below the first still rounds to zero periods and yields d1.
      const float n = std::fabs(d2 - d1) / r1;
      float fused = std::nearbyint(n) * r1 + d1;
      // Fractions between about 0.4 and 0.6 are dropped, since a small error there could round to
      // the wrong period. This also makes the tie rule of nearbyint irrelevant.
      if (std::fabs(n - std::trunc(n) - 0.5f) < 0.1f) fused = 0;
      // The order of these overrides matters. An out-of-range input replaces even a result zeroed
      // by the half-turn band, and the case where both are out of range must come last or d1 would
      // be kept.
      if (d1 > r1) fused = d2;
      if (d2 > r2) fused = d1;
      if (d1 > r1 && d2 > r2) fused = 0;
      EXPECT_EQ(static_cast<uint16_t>(fused), dst.at<uint16_t>(0, i)) << len << " " << i;
    }
    // Literal results for the fixed pairs, independent of the reference formula above, so a
    // mistake shared by formula and kernel would still show.
    EXPECT_EQ(4000, dst.at<uint16_t>(0, 0));
    EXPECT_EQ(0, dst.at<uint16_t>(0, 1));
    EXPECT_EQ(3000, dst.at<uint16_t>(0, 2));
    EXPECT_EQ(1000, dst.at<uint16_t>(0, 3));
    EXPECT_EQ(0, dst.at<uint16_t>(0, 4));
  }
  cv::Mat three(2, 8, CV_16UC3);
  cv::Mat out(1, 8, CV_16UC1);
  FREQ_FUSION_CL k;
  // A wrong channel count gives -4 and a wrong element type gives -1.
  EXPECT_EQ(-4, k.freq_fusion_2(three, &out, r1, r2));
  cv::Mat bytes(2, 8, CV_8UC1);
  EXPECT_EQ(-1, k.freq_fusion_2(bytes, &out, r1, r2));
}

TEST(TofGpu, HalfPrecisionKernelsMatchAHalfStepReference) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  if (!CL_CONTEXT::GetInstance()->has_half) OV_HARDWARE_SKIP() << "device has no cl_khr_fp16";
  const float r1 = 1500.0f, r2 = 7500.0f;
  const int len = 40;
  cv::Mat src(2, len, CV_16UC1);
  cv::RNG rng(3);
  for (int i = 0; i < len; ++i) {
    src.at<uint16_t>(0, i) = static_cast<uint16_t>(rng.uniform(0, 1600));
    src.at<uint16_t>(1, i) = static_cast<uint16_t>(rng.uniform(0, 7600));
  }
  FREQ_FUSION_CL k;
  cv::Mat dst(1, len, CV_16UC1);
  ASSERT_EQ(0, k.freq_fusion_2(src, &dst, r1, r2));
  ASSERT_EQ(0, CL_CONTEXT::GetInstance()->MapToCPUMem(dst));
  // Rounds a float to the nearest half-precision value. Between 4096 and 8192 such values are 4
  // apart, so 7001 becomes 7000.
  auto h = [](float v) { return static_cast<float>(cv::float16_t(v)); };
  for (int i = 0; i < len; ++i) {
    const float d1 = h(src.at<uint16_t>(0, i)), d2 = h(src.at<uint16_t>(1, i)), p1 = h(r1), p2 = h(r2);
    // Each intermediate result is rounded again, as it would be when the device computes in half
    // precision. Rounding only at the end could pick another period or another side of the band.
    const float n = h(h(std::fabs(h(d2 - d1))) / p1);
    float fused = h(h(std::nearbyint(n) * p1) + d1);
    if (h(std::fabs(h(h(n - std::trunc(n)) - 0.5f))) < h(0.1f)) fused = 0;
    if (d1 > p1) fused = d2;
    if (d2 > p2) fused = d1;
    if (d1 > p1 && d2 > p2) fused = 0;
    EXPECT_EQ(static_cast<uint16_t>(fused), dst.at<uint16_t>(0, i)) << i;
  }
}

TEST(TofGpu, ChainOnTheDeviceGivesTheTruth) {
  StartCapture();
  if (!ovgpu::EnableGpu()) GTEST_SKIP() << "no OpenCL GPU device";
  if (CL_CONTEXT::GetInstance()->has_half) OV_HARDWARE_SKIP() << "device computes the format-7 fusion in half precision";
  htest::CaptureLog();
  const int W = 32, H = 8;
  const tofscene::Scene s = tofscene::MakeScene(W, H, 3900.0);
  // Raw frame through the phase-shift kernel, then HDR and two-frequency fusion.
  tofscene::RawOptions o;
  o.freqs = {100, 80};
  o.hdr_count = 2;
  std::vector<uint16_t> raw = tofscene::RawFrame(s, o);
  void* h = nullptr;
  ASSERT_EQ(0, InitTofCalculationParam(&h, 3, 100, 80, 0, W, H, 20, 3000, 1, 4));
  ASSERT_EQ(0, RawtoUnifiedData(h, raw.data(), static_cast<int>(raw.size() * 2), 200, 0, 2, 0, 0));
  // This is an absolute count, not a difference, and it relies on the log having been cleared at
  // the start of the test.
  EXPECT_EQ(1, htest::Count("OPENCL "));
  OvMat ud, ua;
  ASSERT_EQ(0, GetUnifiedIamge(h, &ud, &ua));
  // The unified images are taken out of the handle and set again as its source. The exposures are
  // merged next, and only then the two frequencies.
  ASSERT_EQ(0, SetSrcImage(h, ud, ua, OvMat()));
  ASSERT_EQ(0, ApplyHdrFusion(h, 0, 4.0f));
  ASSERT_EQ(0, ApplyFrequencyFusion(h));
  OvMat d;
  ASSERT_EQ(0, GetDstImage(h, &d, nullptr, nullptr));
  const cv::Mat fused = htest::View(d);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Pixels with a true amplitude below 20, the lower amplitude limit given to the handle, may
      // be rejected by the decoder and so have no distance to compare.
      if (s.amplitude.at<double>(y, x) < 20) continue;
      EXPECT_NEAR(s.distance.at<double>(y, x), fused.at<uint16_t>(y, x), 2.0) << x << "," << y;
    }
  // The first handle is released before the variable is reused, because the next init call stores
  // a new handle in it.
  ReleaseHandle(&h);
  // A packed format-7 frame: split and fusion kernels.
  ASSERT_EQ(0, InitTofCalculationParam(&h, 7, 100, 20, 0, W, H, 0, 4000, 1, 4));
  cv::Mat packed = tofscene::PackedUnified(s, {100, 20}, 1);
  OvMat rec = htest::Rec(packed);
  ASSERT_EQ(0, SplitUnifiedIamge(h, &rec, 1));
  // The count is taken after the split, so the split's own kernel line is not mistaken for the
  // fusion's.
  const int before = htest::Count(" OPENCL");
  ASSERT_EQ(0, ApplyFrequencyFusion(h));
  EXPECT_EQ(before + 1, htest::Count(" OPENCL"));
  ASSERT_EQ(0, GetDstImage(h, &d, nullptr, nullptr));
  const cv::Mat f7 = htest::View(d);
  // Counts hits instead of checking every pixel, since the fusion may legitimately return 0. The
  // limit is 256 * 9 / 10 = 230 in integer arithmetic, so at least 231 of the 256 pixels must be
  // within 2 units.
  int near = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (std::fabs(s.distance.at<double>(y, x) - f7.at<uint16_t>(y, x)) <= 2.0) ++near;
  // Codes lose up to one step (period / 16384) and the half-turn band drops a few pixels.
  EXPECT_GT(near, W * H * 9 / 10);
  ReleaseHandle(&h);
}
