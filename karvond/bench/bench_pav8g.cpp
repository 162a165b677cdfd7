// Multi-camera interference detection on a 640 x 480 frame beside the same
// job from OpenCV calls: per-block cv::sort percentiles and a cv::dilate
// peak search on the block grid.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

namespace {

constexpr int kW = 640, kH = 480, kB = 20;

// A scene with texture, a few zero pixels and an amplitude peak.
void Scene(cv::Mat* depth, cv::Mat* amp) {
  cv::RNG rng(3);
  depth->create(kH, kW, CV_16UC1);
  amp->create(kH, kW, CV_16UC1);
  rng.fill(*depth, cv::RNG::UNIFORM, 800, 4000);
  rng.fill(*amp, cv::RNG::UNIFORM, 100, 900);
  for (int i = 0; i < kW * kH; i += 7) depth->at<uint16_t>(i / kW, i % kW) = 0;
  (*amp)(cv::Rect(300, 200, 20, 20)).setTo(3000);
}

void BM_DetectMultiCamera(benchmark::State& st) {
  void* h = nullptr;
  CreateHandle(&h);
  SetHandle(h);
  qv::pav8::k_multicamdetect_level = 1;
  qv::pav8::k_multicamdetect_reset_threshold = 20;
  qv::pav8::k_multicamdetect_ratio = 0.05f;
  qv::pav8::k_multicamdetect_offset = 50.0f;
  qv::pav8::k_multicamdetect_amp_ratio = 0.05f;
  qv::pav8::k_multicamdetect_amp_offset = 20.0f;
  cv::Mat depth, amp, work;
  Scene(&depth, &amp);
  for (auto _ : st) {
    st.PauseTiming();
    depth.copyTo(work);  // blocks may be cleared in place
    st.ResumeTiming();
    benchmark::DoNotOptimize(DetectMultiCamera(CvMat2OvMat(work, true), CvMat2OvMat(amp, true)));
  }
  ReleasePav8();
}
BENCHMARK(BM_DetectMultiCamera)->Unit(benchmark::kMillisecond);

// The anchor: percentiles from a sorted copy of each block, peaks where the
// grid equals its 3 x 3 dilation and stands out from its neighbours, jumps
// against the previous grid's 7 x 7 window.
void BM_Anchor_DetectMultiCamera(benchmark::State& st) {
  cv::Mat depth, amp, work;
  Scene(&depth, &amp);
  const int gr = kH / kB, gc = kW / kB;
  cv::Mat near_grid(gr, gc, CV_16UC1), amp_grid(gr, gc, CV_16UC1), prev(gr, gc, CV_16UC1, cv::Scalar(2000));
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  for (auto _ : st) {
    st.PauseTiming();
    depth.copyTo(work);
    st.ResumeTiming();
    for (int y = 0; y < gr; ++y)
      for (int x = 0; x < gc; ++x) {
        const cv::Rect block(x * kB, y * kB, kB, kB);
        cv::Mat d = work(block).clone().reshape(1, 1), a = amp(block).clone().reshape(1, 1), ds, as;
        cv::Mat nz;
        cv::findNonZero(d, nz);
        if (nz.empty()) {
          near_grid.at<uint16_t>(y, x) = 0;
        } else {
          cv::Mat vals(1, static_cast<int>(nz.total()), CV_16UC1);
          for (int i = 0; i < vals.cols; ++i) vals.at<uint16_t>(0, i) = d.at<uint16_t>(0, nz.at<cv::Point>(i).x);
          cv::sort(vals, ds, cv::SORT_EVERY_ROW | cv::SORT_ASCENDING);
          near_grid.at<uint16_t>(y, x) = ds.at<uint16_t>(0, static_cast<int>((ds.cols - 1) * 0.15));
        }
        cv::sort(a, as, cv::SORT_EVERY_ROW | cv::SORT_ASCENDING);
        amp_grid.at<uint16_t>(y, x) = as.at<uint16_t>(0, static_cast<int>((as.cols - 1) * 0.95));
      }
    // Peaks: the maximum of the 3 x 3 window, above the second largest by t.
    cv::Mat dil, is_max, ag32, second;
    cv::dilate(amp_grid, dil, kernel);
    cv::compare(amp_grid, dil, is_max, cv::CMP_EQ);
    amp_grid.convertTo(ag32, CV_32F);
    cv::Mat masked = ag32.clone();
    std::vector<cv::Point> peaks;
    for (int y = 0; y < gr; ++y)
      for (int x = 0; x < gc; ++x) {
        if (!is_max.at<uint8_t>(y, x)) continue;
        const cv::Rect win = cv::Rect(x - 1, y - 1, 3, 3) & cv::Rect(0, 0, gc, gr);
        cv::Mat w = ag32(win).clone();
        w.at<float>(y - win.y, x - win.x) = -1.0f;
        double second_max = 0;
        cv::minMaxLoc(w, nullptr, &second_max);
        const float a = ag32.at<float>(y, x);
        if (static_cast<int>(a * 0.05f + 20.0f) < a - second_max) peaks.emplace_back(x, y);
      }
    // Jumps against the previous grid's 7 x 7 window (min distance by erosion
    // of |prev - v| per cell is the same loop; done plainly).
    int count = 0;
    for (int y = 0; y < gr; ++y)
      for (int x = 0; x < gc; ++x) {
        const int v = near_grid.at<uint16_t>(y, x);
        if (v == 0) continue;
        const cv::Rect win = cv::Rect(x - 3, y - 3, 7, 7) & cv::Rect(0, 0, gc, gr);
        cv::Mat diff;
        cv::absdiff(prev(win), cv::Scalar(v), diff);
        double dist = 0;
        cv::minMaxLoc(diff, &dist);
        if (dist > v * 0.05 + 50)
          for (const cv::Point& p : peaks) count += std::abs(p.x - x) <= 3 && std::abs(p.y - y) <= 3;
      }
    near_grid.copyTo(prev);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_Anchor_DetectMultiCamera)->Unit(benchmark::kMillisecond);

}  // namespace
