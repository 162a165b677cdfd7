// Helpers shared by the detector tests that run on synthetic scenes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "scene_synth/scene_synth.h"

namespace dettest {

// Renders the scene and leaves its label image where the oracle engine and
// the fake SAM3 service read it.
inline scene_synth::Frame renderTo(const scene_synth::Scene& s) {
  auto f = scene_synth::render(s);
  EXPECT_TRUE(cv::imwrite("labels.png", f.labels));
  return f;
}

// Waits (bounded) until the detector's connection thread has pinged the service.
template <class Detector>
bool waitConnected(Detector& d, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (d.connected_.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

template <class Detector>
void feed(Detector& d, const scene_synth::Frame& f) {
  d.color_image_ = f.bgr.clone();
  d.xyz_image_ = f.xyz.clone();
}

}  // namespace dettest
