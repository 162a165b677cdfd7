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

// An object whose colour follows its label.
inline scene_synth::Object sceneObject(scene_synth::Kind kind, double x, double y, double top, double yaw, double len,
                                       double wid, double height, int label) {
  scene_synth::Object o;
  o.kind = kind;
  o.x = x;
  o.y = y;
  o.top_z = top;
  o.yaw_deg = yaw;
  o.length = len;
  o.width = wid;
  o.height = height;
  o.label = label;
  o.bgr = cv::Vec3b(uchar(40 + 30 * label), uchar(200 - 20 * label), 120);
  return o;
}

// A 250 mm high box, 480 x 300 unless given.
inline scene_synth::Object boxObject(double x, double y, double top, double yaw, int label, double len = 480,
                                     double wid = 300) {
  return sceneObject(scene_synth::Kind::Cuboid, x, y, top, yaw, len, wid, 250, label);
}

// The camera of a wide camera's working image (halved to 960 x 540).
inline scene_synth::Camera halfCamera() {
  scene_synth::Camera c;
  c.width = 960;
  c.height = 540;
  c.fx /= 2;
  c.fy /= 2;
  c.cx /= 2;
  c.cy /= 2;
  return c;
}

// A measured plane at depth z, `mm` millimetres per pixel around the centre.
inline cv::Mat xyzPlane(int w, int h, float z, float mm) {
  cv::Mat xyz(h, w, CV_32FC3);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) xyz.at<cv::Vec3f>(r, c) = cv::Vec3f((c - w / 2) * mm, (r - h / 2) * mm, z);
  return xyz;
}

template <class Detector>
void feed(Detector& d, const scene_synth::Frame& f) {
  d.color_image_ = f.bgr.clone();
  d.xyz_image_ = f.xyz.clone();
}

}  // namespace dettest
