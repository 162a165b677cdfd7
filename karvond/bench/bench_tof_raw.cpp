// Reduced 570 parses on 640 x 480 raw sub-frames (format 3, four phases)
// beside OpenCV anchors: the 2 x 2 binning parse against decoded planes
// through cv::resize (INTER_AREA), cv::magnitude and cv::phase; the raw
// pyramid-down filter against cv::resize; the CPU pyramid parse (2 levels).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_tof_calc.h"

#include "bench_tof_frame.h"

namespace {

using tofbench::kH;
using tofbench::kW;
using tofbench::RawFrame;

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
  for (auto _ : st) qv::pyrDownCustom570(src, dst, 0);
}
BENCHMARK(BM_PyrDown570)->Unit(benchmark::kMillisecond);

void BM_Anchor_PyrDown570(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  cv::Mat src(kH * 16, kW, CV_16SC1, raw.data()), dst;
  for (auto _ : st) cv::resize(src, dst, cv::Size(kW / 2, kH * 8), 0, 0, cv::INTER_AREA);
}
BENCHMARK(BM_Anchor_PyrDown570)->Unit(benchmark::kMillisecond);

void BM_Pyramid570TwoLevels(benchmark::State& st) {
  std::vector<uint16_t> raw = RawFrame();
  qv::TofCalculationParam p(3, 100, 80, 0, kW, kH, 20, 3000, 1, 4);
  for (auto _ : st)
    qv::parse_570_rawdata_pyrbinning(&p, raw.data(), static_cast<int>(raw.size() * 2), p.unified_depth, p.unified_amp,
                                     200, 0, 2, 4, 2, 0);
}
BENCHMARK(BM_Pyramid570TwoLevels)->Unit(benchmark::kMillisecond);

}  // namespace
