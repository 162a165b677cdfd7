// Shared pieces of the processing-handle tests: log capture, a small
// calibrated camera pair and image helpers.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_image_process_impl.h"

namespace htest {

struct Line {
  std::string text;
  int level;
};
inline std::vector<Line>& Lines() {
  static std::vector<Line> lines;
  return lines;
}
inline std::mutex& LinesMutex() {
  static std::mutex m;
  return m;
}
inline void Sink(const char* t, int l, void*) {
  std::lock_guard<std::mutex> lk(LinesMutex());
  Lines().push_back({t ? t : "", l});
}
inline void ClearLog() {
  std::lock_guard<std::mutex> lk(LinesMutex());
  Lines().clear();
}
// Every line from the trace level on goes to Lines(). The first call of a
// test starts with no lines (earlier tests of the process logged there too);
// later calls only install the sink again.
inline void CaptureLog() {
  static const ::testing::TestInfo* owner = nullptr;
  const ::testing::TestInfo* now = ::testing::UnitTest::GetInstance()->current_test_info();
  if (now != owner) {
    owner = now;
    ClearLog();
  }
  SetLogCallback(Sink, nullptr);
  SetLogPath(nullptr, -1, false);
}
inline int Count(const std::string& text, int level = 99) {
  std::lock_guard<std::mutex> lk(LinesMutex());
  int n = 0;
  for (const auto& l : Lines())
    if (l.text.find(text) != std::string::npos && (level == 99 || l.level == level)) ++n;
  return n;
}

inline qv::ALGO_PARAMS* P(void* h) { return static_cast<qv::ALGO_PARAMS*>(h); }

inline OvMat Rec(cv::Mat& m) { return CvMat2OvMat(m, true); }
inline cv::Mat View(const OvMat& m) { return OvMat2CvMat(m); }

// A ToF camera of 64 x 48 and a colour camera of 96 x 72, 40 mm apart.
struct Camera {
  int tof_w = 64, tof_h = 48, rgb_w = 96, rgb_h = 72;
  double k_tof[9] = {50, 0, 31.5, 0, 52, 23.5, 0, 0, 1};
  double d_tof[5] = {-0.12, 0.03, 0.001, -0.002, 0.0};
  double k_rgb[9] = {80, 0, 47.5, 0, 80, 35.5, 0, 0, 1};
  double d_rgb[5] = {0.05, -0.01, 0.0, 0.0, 0.0};
  double rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double trans[3] = {40, 0, 0};
};

// Handle with both cameras calibrated (array form).
inline void* Calibrated(const Camera& cam = Camera()) {
  void* h = nullptr;
  Camera c = cam;
  if (InitIntriAndExtri(&h, c.k_tof, c.d_tof, c.k_rgb, c.d_rgb, c.rot, c.trans, c.tof_w, c.tof_h, c.rgb_w, c.rgb_h) !=
      0) {
    ReleaseHandle(&h);
    return nullptr;
  }
  return h;
}

inline cv::Mat RandomDepth(int rows, int cols, int lo, int hi, uint64_t seed) {
  cv::Mat d(rows, cols, CV_16UC1);
  cv::RNG rng(seed);
  rng.fill(d, cv::RNG::UNIFORM, lo, hi);
  return d;
}

}  // namespace htest
