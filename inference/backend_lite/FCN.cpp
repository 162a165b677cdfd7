/*
 * Reads the class tables shared by the heads and implements the head that labels each pixel with
 * its best class. FCN's constructor runs initBaseConfig() first, because the class limit, the
 * class list and its JSON text all derive from those tables. process() then checks that the first
 * output is large enough and has classArgMax() write scores and class indexes straight into the
 * result's matrices.
 */
#include "FCN.h"

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "OS.h"

namespace ZORVU_LITE {

using json = nlohmann::json;

std::shared_ptr<std::map<int, std::string>> VirtualHead::getClasses() { return nullptr; }

void VirtualHead::initBaseConfig(const json& cfg) {
  if (!cfg.is_object() || !cfg.contains("class_names")) OS::errorMessage("class_names not found in model config");
  if (!cfg.contains("conf_thresh")) OS::errorMessage("conf_thresh not found in model config");
  const json& names = cfg["class_names"];
  const json& thresh = cfg["conf_thresh"];
  std::vector<std::string> keys;
  // class_names must be an object that maps each name to its index, since key() throws on array
  // elements.
  for (auto it = names.begin(); it != names.end(); ++it) keys.push_back(it.key());

  classNameToIndex.clear();
  classIndexToName.clear();
  classConfThresh.clear();
  minConfThresh = 1.0f;
  for (const auto& name : keys) {
    const int32_t index = names[name].get<int32_t>();
    classNameToIndex[name] = index;
    // If two names share an index, the later one in iteration order stays here, while
    // classNameToIndex and classConfThresh keep both.
    classIndexToName[index] = name;
    // Applies when conf_thresh lacks this name or is no object at all; the load goes on with a
    // warning.
    float threshold = 0.7f;
    if (thresh.is_object() && thresh.contains(name)) {
      threshold = thresh[name].get<float>();
    } else {
      std::cerr << "Waring! Cannot find conf_thresh for " << name << " in config file! Using defualt value"
                << std::endl;
    }
    classConfThresh[name] = threshold;
    // Starts from 1.0, so thresholds of 0.5 and 0.7 give 0.5, while thresholds all above 1 leave
    // it at 1.0.
    if (threshold < minConfThresh) minConfThresh = threshold;
  }
}

FCN::FCN(const json& cfg) {
  initBaseConfig(cfg);
  // The class map holds one byte per pixel.
  if (classConfThresh.size() > 256)
    OS::errorMessage("FCN head supports at most 256 classes, got " + std::to_string(classConfThresh.size()));
  classes = classIndexToName;
  // Forms the tail of key(), from which Inferencer::saveResult() recovers the type.
  modelType = "SSFC";
  json table = json::object();
  // JSON object keys are strings, so they sort as text: "10" comes before "2".
  for (const auto& [index, name] : classIndexToName) table[std::to_string(index)] = name;
  classesJson = table.dump();
}

// Hands out a fresh copy, so a caller's changes do not reach the head. Each call also prints the
// class table to standard output.
std::shared_ptr<std::map<int, std::string>> FCN::getClasses() {
  std::cout << classesJson << std::endl;
  std::cout << " ---------------------- " << std::endl;
  return std::make_shared<std::map<int, std::string>>(classes);
}

void classArgMax(const float* planes, int classes, int rows, int cols, float* score, uint8_t* winner) {
  const size_t n = size_t(rows) * size_t(cols);
  // Blocks small enough that the running maxima stay in the first-level cache
  // while the class planes stream through.
  constexpr size_t kBlock = 2048;
  // Winners are held as floats so that one comparison mask can select both score and index; whole
  // numbers up to 255 are exact in a float.
  float win[kBlock];
  // Each block finishes all classes before the next one starts: 5000 pixels run as blocks of 2048,
  // 2048 and 904.
  for (size_t b0 = 0; b0 < n; b0 += kBlock) {
    const size_t len = std::min(kBlock, n - b0);
    float* best = score + b0;
    // Plane values 0.2, 0.7, 0.7 give score 0.7 and winner 1. A pixel with no value above -1 keeps
    // score -1 and winner 0.
    std::fill(best, best + len, -1.0f);
    std::fill(win, win + len, 0.0f);
    for (int k = 0; k < classes; ++k) {
      const float* plane = planes + size_t(k) * n + b0;
      size_t i = 0;
#if CV_SIMD
      const cv::v_float32 kv = cv::vx_setall_f32(float(k));
      const int lanes = cv::v_float32::nlanes;
      for (; i + lanes <= len; i += lanes) {
        const cv::v_float32 v = cv::vx_load(plane + i);
        const cv::v_float32 cur = cv::vx_load(best + i);
        const cv::v_float32 gt = cur < v;  // strict: ties keep the lower plane, NaN never wins
        cv::v_store(best + i, cv::v_select(gt, v, cur));
        cv::v_store(win + i, cv::v_select(gt, kv, cv::vx_load(win + i)));
      }
#endif
      for (; i < len; ++i) {
        if (best[i] < plane[i]) {
          best[i] = plane[i];
          win[i] = float(k);
        }
      }
    }
    // The cast to a byte fits because FCN's constructor refuses more than 256 classes.
    for (size_t i = 0; i < len; ++i) winner[b0 + i] = static_cast<uint8_t>(static_cast<int>(win[i]));
  }
}

std::shared_ptr<ResultList> FCN::process(const std::vector<ShadowTensor<float>>& outputs) {
  if (outputs.empty()) OS::errorMessage("FCN head got no backbone output");
  const ShadowTensor<float>& t = outputs.front();
  const int rows = t.dim2, cols = t.dim3;
  const int classCount = static_cast<int>(classConfThresh.size());
  // Widened to 64 bits so the product does not wrap. count() gives -1 for an oversized tensor,
  // which fails here too. Values beyond the needed number are ignored, so only the first batch
  // item is decoded.
  if (rows < 0 || cols < 0 || t.count() < int64_t(classCount) * rows * cols)
    OS::errorMessage("FCN head output holds fewer values than " + std::to_string(classCount) + " classes x " +
                     std::to_string(rows) + " rows x " + std::to_string(cols) + " columns");

  auto r = std::make_shared<SemanticSegmentationResultE>();
  // Newly allocated matrices are continuous, which lets classArgMax() fill them as flat arrays of
  // rows * cols.
  r->seg_scores = cv::Mat::zeros(rows, cols, CV_32FC1);
  r->seg_result = cv::Mat::zeros(rows, cols, CV_8UC1);
  classArgMax(t.data.get(), classCount, rows, cols, r->seg_scores.ptr<float>(), r->seg_result.ptr<uint8_t>());
  r->head_info = key();
  r->type = "SemanticSegmentationResult";
  r->width = cols;
  r->height = rows;
  r->index_2_label = classesJson;
  return std::make_shared<ResultList>(ResultList{r});
}

}  // namespace ZORVU_LITE
