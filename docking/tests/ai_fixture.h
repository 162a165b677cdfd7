// AI-side test helpers: 1280 x 720 pallet scenes with labels, instance
// inputs built the way the evaluation builds them, and a docking object
// whose model is the V3 test double.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ai/ZorvuInference.h"
#include "oracle_model.h"
#include "p3d_fixture.h"
#include "scene_synth/pallet_scene.h"

namespace qhtest {

inline scene_synth::Camera hdCamera(bool portrait = false) {
  return portrait ? scene_synth::Camera{720, 1280, 1050, 1050, 359.5, 639.5}
                  : scene_synth::Camera{1280, 720, 1050, 1050, 639.5, 359.5};
}

inline scene_synth::PalletScene hdScene(const std::vector<scene_synth::Pallet>& pallets, double ground = 600) {
  scene_synth::PalletScene s;
  s.camera = hdCamera();
  s.ground_y = ground;
  s.pallets = pallets;
  return s;
}

// A docking object of the AI pipeline (nothing loaded) with a log sink.
struct AIObject : P3DObject {
  AIObject() { obj->alg_type = 0; }
  // Loads a model directory of the test double whose labels and scores are given.
  void loadOracle(const cv::Mat& labels, const std::string& scoresJson, const std::string& dir = "model") {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    cv::imwrite((fs::path(dir) / "labels.png").string(), labels);
    std::ofstream(fs::path(dir) / "scores.json") << scoresJson;
    std::ofstream(fs::path(dir) / "config.json")
        << R"({"resolution": [640, 384], "class_names": ["pallet", "box", "cart"], "labels": "labels.png",
              "scores": "scores.json"})";
    algPlatform_QH::zorvuV3LibraryOverride() = oracleLibrary();
    obj->model = std::make_shared<algPlatform_QH::ZorvuInference>(dir);
    const auto size = obj->model->inputSize();
    obj->modelInputSize = {size.first, size.second};
  }
};

}  // namespace qhtest
