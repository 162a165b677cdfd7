// iToF calibrations on a 640 x 480 16-bit frame beside OpenCV anchors doing
// the same job: FPPN tables, the type-0 temperature table, the wiggling
// lookup. The PoCL runs come last (the GPU switch, once on, places every
// matrix in shared memory); run them with the GPU-presenting OpenCL shim
// first on the library path:
//   LD_LIBRARY_PATH=build/gpu-shim build/bench/karvond_bench_tof_calib
#include <benchmark/benchmark.h>

#include <string>

#include <opencv2/core.hpp>

#include "bench_gpu.h"
#include "ov_common_inside.h"
#include "ov_tof_calc.h"
#include "ov_tof_fppn.h"
#include "ov_tof_temperature.h"
#include "ov_tof_wiggling.h"

namespace {

constexpr int kW = 640, kH = 480;

// The seed is fixed, so two calls with the same bounds return the same frame, and a calibration
// and its anchor work on equal input. hi is exclusive: Depth(0, 1500) holds at most 1499, which is
// a valid index into both wiggling tables.
cv::Mat Depth(int lo, int hi) {
  cv::Mat d(kH, kW, CV_16UC1);
  cv::RNG rng(1);
  rng.fill(d, cv::RNG::UNIFORM, lo, hi);
  for (int i = 0; i < kW * kH; i += 13) d.at<uint16_t>(i / kW, i % kW) = 0;
  return d;
}

// The tables are built once and shared by the CPU run, the anchor and the PoCL run. The reference
// is mutable because the PoCL run resets the kernel kept in the object.
qv::FppnParam& Fppn() {
  static qv::FppnParam p = [] {
    qv::FppnParam f;
    cv::RNG rng(2);
    f.tables.resize(5);
    for (int t = 0; t < 5; ++t) f.tables[t].create(kW * kH, 1, CV_32FC1);
    // Tables 0 and 1 are slope and offset below the knee in table 4, tables 2 and 3 the pair from
    // the knee up, as the anchor applies them. With slope 1.02, offset -10 and knee 1500, a depth
    // of 1000 becomes 1010.
    rng.fill(f.tables[0], cv::RNG::UNIFORM, 0.95, 1.05);
    rng.fill(f.tables[1], cv::RNG::UNIFORM, -40, 40);
    rng.fill(f.tables[2], cv::RNG::UNIFORM, 0.95, 1.05);
    rng.fill(f.tables[3], cv::RNG::UNIFORM, -40, 40);
    rng.fill(f.tables[4], cv::RNG::UNIFORM, 800, 2500);
    f.fppn_images.resize(1);  // a table form
    f.status = 0;
    return f;
  }();
  return p;
}

cv::Mat Factor() {
  static cv::Mat f = [] {
    cv::Mat m(kH, kW, CV_32FC1);
    cv::RNG(3).fill(m, cv::RNG::UNIFORM, 0.8, 1.0);
    return m;
  }();
  return f;
}

void FppnApply(benchmark::State& st) {
  qv::FppnParam& p = Fppn();
  const cv::Mat src = Depth(300, 3000), factor = Factor();
  cv::Mat depth(src.size(), src.type());
  src.copyTo(depth);
  p.calib(depth, factor, true);  // builds the kernel on the first run
  for (auto _ : st) {
    // calib overwrites depth, so the source is copied back on each pass; otherwise the second pass
    // would correct corrected values. The anchors time the same copy.
    src.copyTo(depth);
    p.calib(depth, factor, true);
    benchmark::DoNotOptimize(depth.data);
  }
}

void BM_FppnTablesCpu(benchmark::State& st) { FppnApply(st); }
BENCHMARK(BM_FppnTablesCpu)->Unit(benchmark::kMicrosecond);

// The same correction from whole-image OpenCV calls.
void BM_Anchor_FppnOpenCV(benchmark::State& st) {
  qv::FppnParam& p = Fppn();
  const cv::Mat src = Depth(300, 3000);
  // reshape only makes new headers: each 307200 x 1 table is seen as 480 x 640 without a copy.
  const cv::Mat sl = p.tables[0].reshape(1, kH), ol = p.tables[1].reshape(1, kH), sh = p.tables[2].reshape(1, kH),
                oh = p.tables[3].reshape(1, kH), kn = p.tables[4].reshape(1, kH);
  cv::Mat depth(src.size(), src.type()), v, low, high, below, nonzero, out;
  for (auto _ : st) {
    src.copyTo(depth);
    depth.convertTo(v, CV_32F);
    cv::compare(v, kn, below, cv::CMP_LT);
    cv::multiply(v, sl, low);
    cv::add(low, ol, low);
    cv::multiply(v, sh, high);
    cv::add(high, oh, high);
    // high starts as the upper branch for the whole image and takes the lower one where the mask
    // is set. A value equal to the knee keeps the upper branch, since the compare is strict.
    low.copyTo(high, below);
    high.convertTo(out, CV_16U);
    cv::compare(depth, 0, nonzero, cv::CMP_NE);
    // Without the mask, an offset of 30 would turn an empty 0 into a depth of 30.
    out.copyTo(depth, nonzero);
    benchmark::DoNotOptimize(depth.data);
  }
}
BENCHMARK(BM_Anchor_FppnOpenCV)->Unit(benchmark::kMicrosecond);

qv::TempCalibParam& Temperature() {
  static qv::TempCalibParam p = [] {
    qv::TempCalibParam t;
    t.type = 0;
    // Three coefficients per image column lie side by side: column 5 owns entries 15 to 17.
    t.params.resize(3 * kW);
    cv::RNG rng(4);
    for (int c = 0; c < kW; ++c) {
      t.params[3 * c] = static_cast<float>(rng.uniform(-0.01, 0.01));
      t.params[3 * c + 1] = static_cast<float>(rng.uniform(-0.5, 0.5));
      t.params[3 * c + 2] = static_cast<float>(rng.uniform(-20.0, 20.0));
    }
    t.status = 0;
    return t;
  }();
  return p;
}

void BM_TemperatureType0Cpu(benchmark::State& st) {
  qv::TempCalibParam& t = Temperature();
  const cv::Mat src = Depth(300, 3000);
  cv::Mat depth(src.size(), src.type());
  for (auto _ : st) {
    src.copyTo(depth);
    t.calib(depth, 35.0f, true);  // the table is cached after the first frame
    benchmark::DoNotOptimize(depth.data);
  }
}
BENCHMARK(BM_TemperatureType0Cpu)->Unit(benchmark::kMicrosecond);

void BM_Anchor_TemperatureCvAdd(benchmark::State& st) {
  qv::TempCalibParam& t = Temperature();
  cv::Mat probe = Depth(300, 3000);
  // Run once only to make calib fill offset_table; the corrected probe is thrown away.
  t.calib(probe, 35.0f, true);
  const cv::Mat offsets = t.offset_table.clone();
  const cv::Mat src = Depth(300, 3000);
  cv::Mat depth(src.size(), src.type()), nonzero;
  for (auto _ : st) {
    src.copyTo(depth);
    cv::compare(depth, 0, nonzero, cv::CMP_NE);
    // Masked-out zeros keep their value because depth is also the destination. The sum saturates
    // to 16 bits, so it can't wrap around below 0.
    cv::add(depth, offsets, depth, nonzero, CV_16U);
    benchmark::DoNotOptimize(depth.data);
  }
}
BENCHMARK(BM_Anchor_TemperatureCvAdd)->Unit(benchmark::kMicrosecond);

// Two frequencies (rows) and two integration times (columns) of 320 x 240.
qv::WigglingParam& Wiggling() {
  static qv::WigglingParam w = [] {
    qv::WigglingParam p;
    for (int f : {100, 80}) {
      const int n = f == 100 ? 1500 : 1875;
      qv::freqInfo info;
      info.lut.create(n, 1, CV_32SC1);
      // Adds a sawtooth between -8 and 8: entry 20 is 15 and entry 0 is -8, so the entries have to
      // be signed.
      for (int d = 0; d < n; ++d) info.lut.at<int32_t>(d) = d + (d % 17) - 8;
      info.real_T = n;
      info.valid = true;
      p.luts[qv::FrequencyKey(f)].first = info;
    }
    p.status = 0;
    return p;
  }();
  return w;
}

void WigglingApply(benchmark::State& st) {
  qv::WigglingParam& w = Wiggling();
  const cv::Mat src = Depth(0, 1500);
  cv::Mat depth(src.size(), src.type());
  src.copyTo(depth);
  w.calib(depth, {100, 80, 0}, kW / 2, kH / 2);  // builds the kernel or the lookup
  for (auto _ : st) {
    src.copyTo(depth);
    w.calib(depth, {100, 80, 0}, kW / 2, kH / 2);
    benchmark::DoNotOptimize(depth.data);
  }
}

void BM_WigglingTableCpu(benchmark::State& st) { WigglingApply(st); }
BENCHMARK(BM_WigglingTableCpu)->Unit(benchmark::kMicrosecond);

void BM_Anchor_WigglingForEach(benchmark::State& st) {
  qv::WigglingParam& w = Wiggling();
  const cv::Mat t100 = w.GetLut(100), t80 = w.GetLut(80);
  const cv::Mat src = Depth(0, 1500);
  cv::Mat depth(src.size(), src.type());
  for (auto _ : st) {
    src.copyTo(depth);
    depth.forEach<uint16_t>([&](uint16_t& v, const int* pos) {
      // Rows 0 to 239 use the 100 MHz table and rows 240 to 479 the 80 MHz one. forEach may spread
      // the pixels over threads; the lambda only reads the tables and writes its own pixel.
      const cv::Mat& t = pos[0] < kH / 2 ? t100 : t80;
      v = qv::WigglingLookup(v, t.ptr<int32_t>(), t.rows);
    });
    benchmark::DoNotOptimize(depth.data);
  }
}
BENCHMARK(BM_Anchor_WigglingForEach)->Unit(benchmark::kMicrosecond);

// Wrappers made before the GPU was on stay unusable: start afresh.
void BM_FppnTablesPoCL(benchmark::State& st) {
  NEED_GPU
  Fppn().fppn_kernel.reset();
  FppnApply(st);
}
BENCHMARK(BM_FppnTablesPoCL)->Unit(benchmark::kMicrosecond);

void BM_WigglingTablePoCL(benchmark::State& st) {
  NEED_GPU
  Wiggling().wiggling_cl.reset();
  WigglingApply(st);
}
BENCHMARK(BM_WigglingTablePoCL)->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
