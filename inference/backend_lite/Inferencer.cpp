/*
 * Loads a weight directory, runs images through its backbone and head, and saves segmentation maps
 * as PNG files. The constructor checks the files and settings, then builds the module and the head
 * that the other methods rely on. inference() chains preprocessRKV2(), the module's forward() and
 * the head's process(), and files the result under the head's key. saveResult() reads the model
 * type back out of such keys to decide what can be written.
 */
#include "Inferencer.h"

#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "CenterPoint.h"
#include "OS.h"

namespace ZORVU_LITE {

using json = nlohmann::json;

// Failure is reported by exception, so a normal return is always true. The backbone is opened just
// to prove it is readable; StackedModule reads it later.
bool Inferencer::weightPathValidation(const std::string& dir, json& config) {
  std::ifstream cfg(dir + "/config.json");
  if (!cfg) OS::errorMessage("Cannot load config.json!");
  std::ifstream backbone(dir + "/Backbone.zorvur2l");
  if (!backbone) OS::errorMessage("Cannot load Backbone.zorvur2l!");
  config = json::parse(cfg);
  return true;
}

Inferencer::Inferencer(const std::string& dir) {
  json config;
  weightPathValidation(dir, config);
  // Indexing a configuration that is not an object fails with the JSON
  // library's error; null indexes as an empty object.
  const json& headCfg = config["head"];
  if (!headCfg.is_object() || !headCfg.contains("model_type")) OS::errorMessage("Cannot find head in config file!");
  const std::string modelType = headCfg["model_type"].get<std::string>();
  if (!config.contains("inf_device")) OS::errorMessage("Cannot find inf_device in config file!");
  infDevice = config["inf_device"].get<std::string>();
  if (!config.contains("fixed_input_w")) OS::errorMessage("Cannot find fixed_input_w in config file!");
  fixedInputW = config["fixed_input_w"].get<int32_t>();
  if (!config.contains("fixed_input_h")) OS::errorMessage("Cannot find fixed_input_h in config file!");
  fixedInputH = config["fixed_input_h"].get<int32_t>();

  // The device and size settings are checked before the backbone is loaded, but an unknown
  // model_type is refused only afterwards. The module receives the value debug has now, so a later
  // change to the member does not reach it.
  module = std::make_shared<StackedModule>(infDevice, dir + "/Backbone.zorvur2l", debug);
  if (modelType == "SSFC")
    head = std::make_shared<FCN>(headCfg);
  else if (modelType == "PDCN")
    head = std::make_shared<CenterPoint>(headCfg);
  else
    OS::errorMessage("Not implement model: " + modelType);
}

// Yields a 1 x height x width x channels tensor of the configured size. Grey images become
// three-channel; other channel counts pass through unchanged.
std::shared_ptr<ShadowTensor<uint8_t>> Inferencer::preprocessRKV2(const cv::Mat& image) {
  if (image.depth() != CV_8U) OS::errorMessage("Input image must hold 8-bit pixels");
  cv::Mat img = image;
  if (img.channels() == 1) cv::cvtColor(image, img, cv::COLOR_GRAY2BGR);
  if (img.rows != fixedInputH || img.cols != fixedInputW) {
    // Resized straight into the tensor's buffer: no second copy.
    auto t = generateShadowTensorUint8(nullptr, 1, fixedInputH, fixedInputW, img.channels());
    // dst only wraps the tensor's memory. Its size and type must match what resize() produces, or
    // resize() would allocate a new buffer and leave the tensor unfilled.
    cv::Mat dst(fixedInputH, fixedInputW, CV_8UC(img.channels()), t->data.get());
    cv::resize(img, dst, cv::Size(fixedInputW, fixedInputH), 0, 0, cv::INTER_LINEAR);
    return t;
  }
  // The tensor copies rows x cols x channels bytes from the start of the data.
  if (!img.isContinuous()) img = img.clone();
  return generateShadowTensorUint8(img.data, 1, img.rows, img.cols, img.channels());
}

std::shared_ptr<ResultMap> Inferencer::inference(const cv::Mat& image) {
  auto tensor = preprocessRKV2(image);
  auto outputs = module->forward({*tensor});
  auto results = head->process(*outputs);
  auto map = std::make_shared<ResultMap>();
  // A null result is stored as an empty list, so the head's key is present in the map either way.
  map->emplace(head->key(), results ? *results : ResultList());
  return map;
}

void Inferencer::saveResult(const ResultMap& results, const std::string& outputDir, const std::string& imageName) {
  const std::string dir = outputDir + "/" + head->key();
  for (const auto& [key, list] : results) {
    std::string type;
    size_t pos = 0;
    // Keeps the last non-empty part between dashes. For "Head_00-SSFC" the first pass finds the
    // dash at 7 and takes "Head_00"; the second starts at 8, takes "SSFC" and ends the loop.
    while (pos <= key.size()) {
      const size_t dash = std::min(key.find('-', pos), key.size());
      if (dash > pos) type = key.substr(pos, dash - pos);
      pos = dash + 1;
    }
    if (semanticCodes.count(type))
      semanticSaveResult(dir, list, imageName);
    else
      std::cerr << "Head type: " << type << " not support for saving!" << std::endl;
  }
}

void Inferencer::semanticSaveResult(const std::string& dir, const ResultList& results,
                                    const std::string& imageName) const {
  const std::string path = dir + "/" + imageName + ".png";
  if (results.empty() || !results.front()) return;
  // The cast is unchecked. saveResult() filters by type first, and a direct caller must likewise
  // pass segmentation results. Only the first result in the list is written.
  const auto* r = static_cast<const SemanticSegmentationResultE*>(results.front().get());
  const cv::Mat& map = r->seg_result;
  if (map.empty()) {
    std::cerr << "Failed to save " << path << std::endl;
    return;
  }
  double maxValue = 0;
  cv::minMaxLoc(map, nullptr, &maxValue);
  cv::Mat out = map;
  if (maxValue > 0) {
    // Spreads the class indexes over the grey range: a maximum of 3 gives factor 85, so classes 1,
    // 2, 3 become 85, 170, 255. Truncation keeps the product within 255; a maximum of 2 gives 127
    // and a top value of 254.
    const int factor = static_cast<int>(255.0f / static_cast<float>(maxValue));
    map.convertTo(out, CV_8U, factor);
  }
  bool written = false;
  // imwrite() can either throw or return false, and both end in the same message. It creates no
  // directories, so dir must already exist.
  try {
    written = cv::imwrite(path, out);
  } catch (const cv::Exception&) {
    written = false;
  }
  if (!written) std::cerr << "Failed to save " << path << std::endl;
}

}  // namespace ZORVU_LITE
