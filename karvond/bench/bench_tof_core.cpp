// iToF stages on 640 x 480 sub-frames beside OpenCV anchors doing the same
// job with whole-image operations: the 570 parse (format 3, four phases; the
// PoCL kernel last, run it with the GPU-presenting OpenCL shim first on the
// library path), two-frequency fusion, HDR fusion and the packed split.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "ov_algo_params.h"
#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_tof_calc.h"
#include "ov_tof_process.h"

#include "bench_tof_frame.h"

namespace {

using tofbench::kH;
using tofbench::kW;
using tofbench::RawFrame;

void BM_Parse570(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  // Built once, outside the timed loop. The parse takes the buffer length in bytes: 640 x 480 x 16
  // codes of 2 bytes are 9830400.
  qv::TofCalculationParam p(3, 100, 80, 0, kW, kH, 20, 3000, 1, 4);
  for (auto _ : st)
    qv::parse_570_rawdata(&p, raw.data(), static_cast<int>(raw.size() * 2), p.unified_depth, p.unified_amp, 200, 0, 2,
                          4, 0);
}
BENCHMARK(BM_Parse570)->Unit(benchmark::kMillisecond);

// The same decode from whole-image OpenCV operations per group: I and Q by
// cv::subtract, amplitude by cv::magnitude, phase by cv::phase, scaled.
void BM_Anchor_Parse570(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  cv::Mat depth(2 * kH, 2 * kW, CV_16UC1), amp(2 * kH, 2 * kW, CV_16UC1);
  cv::Mat i16, q16, fi, fq, mag, phase;
  for (auto _ : st) {
    for (int g = 0; g < 4; ++g) {
      cv::Mat taps[4];
      for (int p = 0; p < 4; ++p) {
        // A header straight onto the raw buffer, without a copy. Planes are ordered by group, then
        // phase, so group 1, phase 2 is plane 6.
        cv::Mat t(kH, kW, CV_16SC1, raw.data() + (static_cast<size_t>(g) * 4 + p) * kW * kH);
        cv::Mat fold;
        // Negative codes are stored with 4096 added: -700 arrives as 3396, and 3396 - 4096
        // restores it. The masked subtract and the copy under the inverted mask together fill the
        // whole tap.
        cv::compare(t, 2048, fold, cv::CMP_GT);
        cv::subtract(t, cv::Scalar(4096), taps[p], fold);
        t.copyTo(taps[p], ~fold);
      }
      // RawFrame puts 100 + 800 cos(phi + p pi / 2) in phase p, so taps 0 - 2 give 1600 cos(phi),
      // taps 3 - 1 give 1600 sin(phi), and the constant 100 drops out.
      cv::subtract(taps[0], taps[2], i16);
      cv::subtract(taps[3], taps[1], q16);
      i16.convertTo(fi, CV_32F);
      q16.convertTo(fq, CV_32F);
      cv::magnitude(fi, fq, mag);
      cv::phase(fi, fq, phase, true);
      const int f = g % 2, e = g / 2;
      // Frequency picks the row block and exposure the column block: g = 2 lands at x = 640, y =
      // 0. Both are views, and convertTo writes through them because size and type already match.
      cv::Mat d = depth(cv::Rect(e * kW, f * kH, kW, kH)), a = amp(cv::Rect(e * kW, f * kH, kW, kH));
      // Degrees become range, 180 giving 750. One scale serves both frequencies because RawFrame
      // wraps each group at 1500.
      phase.convertTo(d, CV_16U, 1500.0 / 360.0);
      // Halving turns the magnitude of 1600 back into the 800 that RawFrame put in.
      mag.convertTo(a, CV_16U, 0.5);
    }
  }
}
BENCHMARK(BM_Anchor_Parse570)->Unit(benchmark::kMillisecond);

// Two wrapped stacks of 100 and 80 MHz.
cv::Mat Stack() {
  cv::Mat s(2 * kH, kW, CV_16UC1);
  cv::RNG rng(2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Staying under 7500, the least common multiple of 1500 and 1875, keeps each pair of
      // remainders unambiguous: 4000 gives 1000 and 250.
      const double d = rng.uniform(100.0, 7400.0);
      s.at<uint16_t>(y, x) = static_cast<uint16_t>(std::fmod(d, 1500.0));
      s.at<uint16_t>(kH + y, x) = static_cast<uint16_t>(rng.uniform(0, 60) == 0 ? 32767 : std::fmod(d, 1875.0));
    }
  return s;
}

void BM_FreqFusion2(benchmark::State& st) {
  cv::Mat src = Stack(), dst(kH, kW, CV_16UC1);
  qv::FreqFusion f;
  f.init2(100, 80, 1500, 1875);
  for (auto _ : st) qv::FuseTwoRuleB(f, src, dst, 1500, 1875);
}
BENCHMARK(BM_FreqFusion2)->Unit(benchmark::kMillisecond);

// Remainder-theorem unwrapping with whole-image float arithmetic and masks.
void BM_Anchor_FreqFusion2(benchmark::State& st) {
  cv::Mat src = Stack(), dst;
  qv::FreqFusion f;
  f.init2(100, 80, 1500, 1875);
  cv::Mat d1, d2, r, t, k, bad1, bad2;
  const double n = f.crt_modulus;
  for (auto _ : st) {
    src.rowRange(0, kH).convertTo(d1, CV_32F);
    src.rowRange(kH, 2 * kH).convertTo(d2, CV_32F);
    cv::addWeighted(d2, f.crt_scale2, d1, -f.crt_scale1, 0.5, r);
    r.convertTo(t, CV_32S);  // rounded
    t.convertTo(t, CV_32F, f.crt_inverse);
    cv::multiply(t, cv::Scalar(1.0 / n), k);
    // Taking off a half before rounding stands in for the whole part of t / n: 2.7 becomes 2.2,
    // then 2. The first scaleAdd below leaves t less that many moduli, which is the wrap count;
    // the second adds that many periods to d1, so 1000 with two wraps of 1500 gives 4000.
    k.convertTo(k, CV_32S, 1.0, -0.5);
    k.convertTo(k, CV_32F);
    cv::scaleAdd(k, -n, t, k);
    cv::scaleAdd(k, f.period1, d1, k);
    cv::compare(d1, 1500, bad1, cv::CMP_GT);
    cv::compare(d2, 1875, bad2, cv::CMP_GT);
    // The 32767 marks that Stack puts in about one of 60 pixels exceed 1875, so they end as 0
    // instead of a false distance.
    k.setTo(0, bad1 | bad2);
    k.convertTo(dst, CV_16U);
  }
}
BENCHMARK(BM_Anchor_FreqFusion2)->Unit(benchmark::kMillisecond);

cv::Mat HdrDepth() {
  cv::Mat d(2 * kH, 2 * kW, CV_16UC1);
  cv::RNG rng(3);
  rng.fill(d, cv::RNG::UNIFORM, 0, 3000);
  for (int i = 0; i < d.rows * d.cols; i += 17) d.at<uint16_t>(i / d.cols, i % d.cols) = 32767;
  return d;
}

void BM_HdrFusion(benchmark::State& st) {
  cv::Mat depth = HdrDepth(), amp = HdrDepth();
  qv::TofCalculationParam p(3, 100, 80, 0, kW, kH, 20, 3000, 1, 4);
  cv::Mat dout(2 * kH, kW, CV_16UC1), aout(2 * kH, kW, CV_16UC1);
  for (auto _ : st) qv::hdr_fusion(&p, amp, depth, aout, dout, 0, 0.0f);
}
BENCHMARK(BM_HdrFusion)->Unit(benchmark::kMillisecond);

void BM_Anchor_HdrFusion(benchmark::State& st) {
  cv::Mat depth = HdrDepth(), amp = HdrDepth();
  cv::Mat dout, aout, mask;
  for (auto _ : st) {
    cv::add(amp.colRange(0, kW).rowRange(0, kH), amp.colRange(kW, 2 * kW).rowRange(0, kH), aout);
    depth.colRange(0, kW).copyTo(dout);
    // The left exposure is kept unless it holds the 32767 mark; then the right one replaces it.
    // Pixel (0, 0) is marked and takes the value at column 640. A pixel marked in both stays
    // 32767.
    cv::compare(depth.colRange(0, kW), 32767, mask, cv::CMP_GE);
    depth.colRange(kW, 2 * kW).copyTo(dout, mask);
  }
}
BENCHMARK(BM_Anchor_HdrFusion)->Unit(benchmark::kMillisecond);

cv::Mat Packed() {
  cv::Mat p(2 * kH, 2 * kW, CV_16UC2);
  cv::RNG rng(4);
  rng.fill(p, cv::RNG::UNIFORM, 0, 16384);
  return p;
}

void BM_Split(benchmark::State& st) {
  cv::Mat packed = Packed();
  void* h = nullptr;
  // Creating and releasing the handle stay outside the timed loop.
  InitTofCalculationParam(&h, 3, 100, 80, 0, kW, kH, 20, 3000, 1, 4);
  OvMat rec = CvMat2OvMat(packed, true);
  for (auto _ : st) SplitUnifiedIamge(h, &rec, 1);
  ReleaseHandle(&h);
}
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond);

void BM_Anchor_Split(benchmark::State& st) {
  cv::Mat packed = Packed();
  std::vector<cv::Mat> ch;
  cv::Mat depth(2 * kH, 2 * kW, CV_16UC1);
  for (auto _ : st) {
    cv::split(packed, ch);
    // A code of 16384 would map to the full wrap range of the row block's frequency, so 8192
    // becomes 750 in the upper half.
    ch[0].rowRange(0, kH).convertTo(depth.rowRange(0, kH), CV_16U, 1500.0 / 16384);
    ch[0].rowRange(kH, 2 * kH).convertTo(depth.rowRange(kH, 2 * kH), CV_16U, 1875.0 / 16384);
  }
}
BENCHMARK(BM_Anchor_Split)->Unit(benchmark::kMillisecond);

// Last: switching the GPU on is one-way for the process.
void BM_Parse570_PoCL(benchmark::State& st) {
  qv::G_QV_CL_CACHE_PATH = "./cl_cache/";
  SetEnableGpu(true);
  // SkipWithError only marks the run as failed and does not leave the function, so the return is
  // needed.
  if (!GetGpuEnable()) {
    st.SkipWithError("no OpenCL GPU device");
    return;
  }
  std::vector<uint16_t> raw = RawFrame();
  qv::TofCalculationParam p(3, 100, 80, 0, kW, kH, 20, 3000, 1, 4);
  // The first run builds the program.
  qv::parse_570_rawdata(&p, raw.data(), static_cast<int>(raw.size() * 2), p.unified_depth, p.unified_amp, 200, 0, 2, 4,
                        0);
  for (auto _ : st)
    qv::parse_570_rawdata(&p, raw.data(), static_cast<int>(raw.size() * 2), p.unified_depth, p.unified_amp, 200, 0, 2,
                          4, 0);
}
BENCHMARK(BM_Parse570_PoCL)->Unit(benchmark::kMillisecond);

}  // namespace
