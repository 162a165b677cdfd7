// Reduced 570 parses on 640 x 480 raw sub-frames (format 3, four phases)
// beside OpenCV anchors: the 2 x 2 binning parse against decoded planes
// through cv::resize (INTER_AREA), cv::magnitude and cv::phase; the raw
// pyramid-down filter against cv::resize and against the same job in
// whole-image OpenCV calls; the CPU pyramid parse (2 levels)
// beside the OpenCL binning kernel (run with the GPU shim on the library
// path). gtof parse (format 3, HDR) against the same decode from whole-image
// OpenCV calls, the gtof summing reduction against cv::resize and against
// the same job in whole-image OpenCV calls, the ST parse
// against whole-image OpenCV arithmetic with cv::phase.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_tof_calc.h"

#include "bench_gpu.h"
#include "bench_tof_frame.h"
#include "tof_pyr_anchor.h"

namespace {

using tofbench::kH;
using tofbench::kW;
using tofbench::RawFrame;

constexpr size_t kP = static_cast<size_t>(kW) * kH;

void BM_Binning570(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  qv::TofCalculationParam p(3, 100, 80, 0, kW, kH, 20, 3000, 1, 4);
  for (auto _ : st)
    qv::parse_570_rawdata_binning(&p, raw.data(), static_cast<int>(raw.size() * 2), p.unified_depth, p.unified_amp, 200,
                                  0, 2, 4);
}
BENCHMARK(BM_Binning570)->Unit(benchmark::kMillisecond);

// Decoded planes reduced by cv::resize, then I/Q, cv::magnitude, cv::phase.
void BM_Anchor_Binning570(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  const int w = kW / 2, h = kH / 2;
  cv::Mat depth(2 * h, 2 * w, CV_16UC1), amp(2 * h, 2 * w, CV_16UC1);
  cv::Mat fi, fq, mag, phase;
  for (auto _ : st) {
    for (int g = 0; g < 4; ++g) {
      cv::Mat taps[4];
      for (int p = 0; p < 4; ++p) {
        cv::Mat t(kH, kW, CV_16SC1, raw.data() + (static_cast<size_t>(g) * 4 + p) * kW * kH), fold, dec;
        cv::compare(t, 2048, fold, cv::CMP_GT);
        cv::subtract(t, cv::Scalar(4096), dec, fold);
        t.copyTo(dec, ~fold);
        cv::resize(dec, taps[p], cv::Size(w, h), 0, 0, cv::INTER_AREA);
      }
      cv::Mat i16, q16;
      cv::subtract(taps[0], taps[2], i16);
      cv::subtract(taps[3], taps[1], q16);
      i16.convertTo(fi, CV_32F);
      q16.convertTo(fq, CV_32F);
      cv::magnitude(fi, fq, mag);
      cv::phase(fi, fq, phase, true);
      const int f = g % 2, e = g / 2;
      phase.convertTo(depth(cv::Rect(e * w, f * h, w, h)), CV_16U, 1500.0 / 360.0);
      mag.convertTo(amp(cv::Rect(e * w, f * h, w, h)), CV_16U, 0.5);
    }
  }
}
BENCHMARK(BM_Anchor_Binning570)->Unit(benchmark::kMillisecond);

void BM_PyrDown570(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  cv::Mat src(kH * 16, kW, CV_16SC1, raw.data()), dst;
  cv::setNumThreads(1);
  qv::pyrDownCustom570(src, dst, 0);  // the destination and its first page faults outside the timing
  for (auto _ : st) qv::pyrDownCustom570(src, dst, 0);
}
BENCHMARK(BM_PyrDown570)->Unit(benchmark::kMillisecond);

void BM_Anchor_PyrDown570(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  cv::Mat src(kH * 16, kW, CV_16SC1, raw.data()), dst;
  for (auto _ : st) cv::resize(src, dst, cv::Size(kW / 2, kH * 8), 0, 0, cv::INTER_AREA);
}
BENCHMARK(BM_Anchor_PyrDown570)->Unit(benchmark::kMillisecond);

// Times a same-job anchor of tof_pyr_anchor.h on one thread, as the filters
// run here; its work images and their first page faults stay outside the timing.
template <class Anchor, class Arg>
void RunSameJobAnchor(benchmark::State& st, const cv::Mat& src, Arg arg) {
  cv::setNumThreads(1);
  cv::Mat dst;
  Anchor anchor;
  anchor.Run(src, dst, arg);
  for (auto _ : st) {
    anchor.Run(src, dst, arg);
    benchmark::DoNotOptimize(dst.data);
  }
}

// The same job in whole-image OpenCV calls (tof_pyr_anchor.h).
void BM_Anchor_PyrDown570SameJob(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  RunSameJobAnchor<tofanchor::PyrDown570>(st, cv::Mat(kH * 16, kW, CV_16SC1, raw.data()), 0);
}
BENCHMARK(BM_Anchor_PyrDown570SameJob)->Unit(benchmark::kMillisecond);

// The pyramid parse with two coarser levels (on the device once the GPU is on).
void RunPyramid570TwoLevels(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  qv::TofCalculationParam p(3, 100, 80, 0, kW, kH, 20, 3000, 1, 4);
  auto run = [&] {
    qv::parse_570_rawdata_pyrbinning(&p, raw.data(), static_cast<int>(raw.size() * 2), p.unified_depth, p.unified_amp,
                                     200, 0, 2, 4, 2, 0);
  };
  run();  // builds the kernels and the images outside the timing
  for (auto _ : st) run();
}

void BM_Pyramid570TwoLevels(benchmark::State& st) { RunPyramid570TwoLevels(st); }
BENCHMARK(BM_Pyramid570TwoLevels)->Unit(benchmark::kMillisecond);

void BM_GtofParseHdr(benchmark::State& st) {
  std::vector<int16_t> raw = tofbench::GtofFrame();
  qv::TofCalculationParam p(3, 100, 80, 0, kW, kH, 20, 4000, 0, 4);
  for (auto _ : st) p.ParseGtofRawdata(raw.data(), static_cast<int>(raw.size() * 2), 1000, 0, 2, 0, 0);
}
BENCHMARK(BM_GtofParseHdr)->Unit(benchmark::kMillisecond);

// The same decode (phase samples, amplitude, sector, fraction, validity) with
// whole-image OpenCV calls per exposure and frequency.
void BM_Anchor_GtofParseHdr(benchmark::State& st) {
  std::vector<int16_t> raw = tofbench::GtofFrame();
  cv::Mat depth(2 * kH, 2 * kW, CV_16UC1), amp(2 * kH, 2 * kW, CV_16UC1);
  cv::Mat X, Y, Z, mn, sum, t, a16, xm, zm, ym, tmp, N, d;
  for (auto _ : st) {
    for (int e = 0; e < 2; ++e)
      for (int f = 0; f < 2; ++f) {
        const double R = f == 0 ? 500 : 625;
        std::vector<cv::Mat> tap[3];
        for (int k = 0; k < 3; ++k)
          cv::split(cv::Mat(kH, kW, CV_16SC3, raw.data() + e * 18 * kP + (k * 2 + f) * kP * 3), tap[k]);
        cv::add(tap[0][0], tap[1][1], X);
        cv::add(X, tap[2][2], X);
        cv::add(tap[0][1], tap[1][2], Y);
        cv::add(Y, tap[2][0], Y);
        cv::add(tap[0][2], tap[1][0], Z);
        cv::add(Z, tap[2][1], Z);
        cv::min(X, Y, mn);
        cv::min(mn, Z, mn);
        cv::add(X, Y, sum);
        cv::add(sum, Z, sum);
        cv::addWeighted(sum, 1.0, mn, -3.0, 0.0, t, CV_16S);
        t.convertTo(a16, CV_16S, 0.3125);
        cv::compare(X, Y, xm, cv::CMP_LE);
        cv::compare(X, Z, tmp, cv::CMP_LE);
        cv::bitwise_and(xm, tmp, xm);
        cv::compare(Z, Y, zm, cv::CMP_LE);
        cv::bitwise_and(zm, ~xm, zm);
        cv::bitwise_not(xm | zm, ym);
        N.create(kH, kW, CV_16S);
        cv::subtract(Z, X, N, xm);
        cv::subtract(Y, Z, N, zm);
        cv::subtract(X, Y, N, ym);
        cv::divide(N, t, d, R, CV_32F);
        cv::add(d, cv::Scalar(R), d, xm);
        cv::add(d, cv::Scalar(2 * R), d, ym);
        cv::Mat dblock = depth(cv::Rect(e * kW, f * kH, kW, kH)), ablock = amp(cv::Rect(e * kW, f * kH, kW, kH));
        d.convertTo(dblock, CV_16U);
        cv::compare(a16, 20, tmp, cv::CMP_LT);
        dblock.setTo(32767, tmp);
        cv::min(a16, 2047, ablock);
      }
  }
}
BENCHMARK(BM_Anchor_GtofParseHdr)->Unit(benchmark::kMillisecond);

void BM_PyrDownGPixel(benchmark::State& st) {
  std::vector<int16_t> raw = tofbench::GtofFrame();
  cv::Mat src(3 * 2 * kH, 3 * kW, CV_16SC1, raw.data()), dst;
  cv::setNumThreads(1);
  qv::pyrDownCustomGPixel(src, dst, 4000);  // the destination and its first page faults outside the timing
  for (auto _ : st) qv::pyrDownCustomGPixel(src, dst, 4000);
}
BENCHMARK(BM_PyrDownGPixel)->Unit(benchmark::kMillisecond);

void BM_Anchor_PyrDownGPixel(benchmark::State& st) {
  std::vector<int16_t> raw = tofbench::GtofFrame();
  cv::Mat src(3 * 2 * kH, kW, CV_16SC3, raw.data()), dst;
  for (auto _ : st) cv::resize(src, dst, cv::Size(kW / 2, 3 * kH), 0, 0, cv::INTER_AREA);
}
BENCHMARK(BM_Anchor_PyrDownGPixel)->Unit(benchmark::kMillisecond);

// The same job in whole-image OpenCV calls (tof_pyr_anchor.h).
void BM_Anchor_PyrDownGPixelSameJob(benchmark::State& st) {
  std::vector<int16_t> raw = tofbench::GtofFrame();
  RunSameJobAnchor<tofanchor::PyrDownGPixel>(st, cv::Mat(3 * 2 * kH, 3 * kW, CV_16SC1, raw.data()), 4000);
}
BENCHMARK(BM_Anchor_PyrDownGPixelSameJob)->Unit(benchmark::kMillisecond);

void BM_StParse(benchmark::State& st) {
  std::vector<int16_t> raw = tofbench::StFrame();
  qv::TofCalculationParam p(1, 100, 80, 0, kW, kH, 20, 30000, 2, 4);
  for (auto _ : st)
    qv::parse_ST_rawdata(&p, raw.data(), static_cast<int>(raw.size() * 2), p.unified_depth, p.unified_amp, 0, 0, 0, 0);
}
BENCHMARK(BM_StParse)->Unit(benchmark::kMillisecond);

// Differential sums by subtraction and INTER_AREA, the three-phase
// demodulation by cv::magnitude and cv::phase, the column pattern added, the
// wrap, and the 2 x 2 expansion by a nearest-neighbour resize.
void BM_Anchor_StParse(benchmark::State& st) {
  std::vector<int16_t> raw = tofbench::StFrame();
  const int w = kW / 2, h = kH / 2;
  cv::Mat depth(2 * kH, kW, CV_16UC1), amp(2 * kH, kW, CV_16UC1);
  cv::Mat pattern(h, w, CV_32F);
  for (int c = 0; c < w; ++c) pattern.col(c).setTo(60.0 * (c % 6) + 15.0);
  cv::Mat diff, z[3], X, Y, A, ang, over, d16, a16, weak;
  for (auto _ : st) {
    for (int k = 0; k < 2; ++k) {
      for (int g = 0; g < 3; ++g) {
        int16_t* base = raw.data() + (4 + (3 * k + g) * static_cast<size_t>(kH)) * 2 * kW;
        const cv::Mat L(kH, kW, CV_16SC1, base, 4 * kW), R(kH, kW, CV_16SC1, base + kW, 4 * kW);
        if (g == 1)
          cv::subtract(R, L, diff, cv::noArray(), CV_32F);
        else
          cv::subtract(L, R, diff, cv::noArray(), CV_32F);
        cv::resize(diff, z[g], cv::Size(w, h), 0, 0, cv::INTER_AREA);
      }
      cv::addWeighted(z[1], 0.5, z[2], -0.5, 0.0, X);
      cv::add(X, z[0], X);
      cv::addWeighted(z[1], 0.8660254, z[2], 0.8660254, 0.0, Y);
      cv::magnitude(X, Y, A);
      cv::phase(X, Y, ang, true);
      cv::add(ang, pattern, ang);
      cv::compare(ang, 360.0, over, cv::CMP_GE);
      cv::subtract(ang, cv::Scalar(360.0), ang, over);
      ang.convertTo(d16, CV_16U, (k == 0 ? 1500.0 : 1875.0) / 360.0);
      A.convertTo(a16, CV_16U, 4.0);
      cv::compare(a16, 20, weak, cv::CMP_LT);
      d16.setTo(32767, weak);
      cv::resize(d16, depth.rowRange(k * kH, (k + 1) * kH), cv::Size(kW, kH), 0, 0, cv::INTER_NEAREST);
      cv::resize(a16, amp.rowRange(k * kH, (k + 1) * kH), cv::Size(kW, kH), 0, 0, cv::INTER_NEAREST);
    }
  }
}
BENCHMARK(BM_Anchor_StParse)->Unit(benchmark::kMillisecond);

// Last: switching the GPU on puts every later matrix in shared memory.
void BM_Pyramid570TwoLevelsGpu(benchmark::State& st) {
  NEED_GPU
  RunPyramid570TwoLevels(st);
}
BENCHMARK(BM_Pyramid570TwoLevelsGpu)->Unit(benchmark::kMillisecond);

}  // namespace
