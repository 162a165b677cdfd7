// A docking object set up for the leg detection, synthetic pallet frames and
// a log sink that keeps the lines for the checks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "pipeline/QuorlHarbent.h"
#include "qh_object.h"
#include "scene_synth/pallet_scene.h"

namespace qhtest {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.second.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.second.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string levelOf(const std::string& text) const {
    for (const auto& l : lines)
      if (l.second.find(text) != std::string::npos) return spdlog::level::to_string_view(l.first).data();
    return "";
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines.emplace_back(m.level, std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}
};

struct P3DObject {
  std::unique_ptr<algPlatform_QH::QuorlHarbent> obj = makeObject();
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  P3DObject() {
    obj->alg_type = 1;
    // spdlog's periodic flusher reads every logger's sink list, which is not
    // guarded: it stops (joined) while the sink goes in and starts again.
    spdlog::flush_every(std::chrono::seconds(0));
    obj->logger->sinks().push_back(sink);
    spdlog::flush_every(std::chrono::seconds(2));
  }
  algPlatform_QH::QuorlHarbent* operator->() { return obj.get(); }

  // Sets the frame's images (the colour one only when given).
  void setFrame(const cv::Mat& xyz, const cv::Mat& bgr = cv::Mat()) {
    obj->frame.xyz_image = std::make_shared<cv::Mat>(xyz);
    obj->frame.color_image = bgr.empty() ? nullptr : std::make_shared<cv::Mat>(bgr);
  }
  // Prepares the frame and runs one scan at the given height.
  int scan(int32_t height) {
    if (obj->prepareP3DInput(*obj->frame.xyz_image) != 0) return 1;
    obj->p3dScanHeight = height;
    return obj->detect();
  }
};

// One EUR pallet in front of the camera, on the ground at y = ground.
inline scene_synth::PalletScene palletScene(double x, double z, double yaw, double ground = 600,
                                            const scene_synth::PalletOptions& opt = {}) {
  scene_synth::PalletScene s;
  s.ground_y = ground;
  s.pallets.push_back(scene_synth::makePallet(x, z, yaw, 0, opt));
  return s;
}

}  // namespace qhtest
