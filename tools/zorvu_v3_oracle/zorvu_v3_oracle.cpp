// A test double of the V3 back end for hosts that load it at run time.
// Built as libZorvuV3.so against the real result header, so results cast
// across the library boundary. A model directory holds config.json:
//   {"heads": ["IS26"], "resolution": [w, h], "class_names": ["pallet"],
//    "labels": "labels.png", "scores": "scores.json", "fault": ""}
// labels.png: 8-bit, one instance per non-zero value; scores.json:
// {"<value>": {"score": s, "class": i, "box": [cx, cy, w, h], "union": [v...]}}
// ("union": the mask covers those label values instead of <value>; "box" optional,
// else the mask's bounding box; "mask": "empty" / "small" / "float" hands
// back an unusable mask). Results are those with a score at
// or above the confidence set through zorvuSetConf.
// Faults: "null_handle", "throw_init", "throw_inference", "bbox_result", "nan_box".
#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "zorvu_v3/ZorvuV3API.h"

namespace {

using json = nlohmann::json;

struct Model {
  std::mutex mutex;
  std::vector<std::string> heads;
  std::pair<int, int> resolution{0, 0};
  std::vector<std::string> classNames;
  std::string fault;
  cv::Mat labels;
  json scores = json::object();
  float conf = 0.25f, iou = 0.7f;
};

Model& model(const std::shared_ptr<void>& h) {
  if (!h) throw std::invalid_argument("ZorvuV3 handle is null");
  return *static_cast<Model*>(h.get());
}

}  // namespace

std::shared_ptr<void> zorvuInit(const std::string& dir, std::shared_ptr<spdlog::logger>) {
  std::ifstream in(dir + "/config.json");
  if (!in) throw std::runtime_error("oracle: no config.json in " + dir);
  const json cfg = json::parse(in);
  auto m = std::make_shared<Model>();
  m->fault = cfg.value("fault", "");
  if (m->fault == "throw_init") throw std::runtime_error("oracle: init fault");
  if (m->fault == "null_handle") return nullptr;
  m->heads = cfg.value("heads", std::vector<std::string>{"IS26"});
  const auto res = cfg.value("resolution", std::vector<int>{640, 640});
  m->resolution = {res.at(0), res.at(1)};
  m->classNames = cfg.value("class_names", std::vector<std::string>{"pallet"});
  if (cfg.contains("labels"))
    m->labels = cv::imread(dir + "/" + cfg["labels"].get<std::string>(), cv::IMREAD_GRAYSCALE);
  if (cfg.contains("scores")) {
    std::ifstream s(dir + "/" + cfg["scores"].get<std::string>());
    m->scores = json::parse(s);
  }
  return m;
}

std::shared_ptr<ZORVU_V3::ResultMap> zorvuInference(const std::shared_ptr<void>& h, const cv::Mat& image) {
  Model& m = model(h);
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.fault == "throw_inference") throw std::runtime_error("oracle: inference fault");
  auto out = std::make_shared<ZORVU_V3::ResultMap>();
  auto& list = (*out)[m.heads.empty() ? "IS26" : m.heads[0]];
  if (m.labels.empty()) return out;
  cv::Mat labels;
  cv::resize(m.labels, labels, image.size(), 0, 0, cv::INTER_NEAREST);
  for (auto it = m.scores.begin(); it != m.scores.end(); ++it) {
    const int value = std::stoi(it.key());
    const float score = it.value().value("score", 0.0f);
    if (score < m.conf) continue;
    cv::Mat mask = labels == value;
    if (it.value().contains("union")) {
      mask.setTo(0);
      for (int v : it.value()["union"].get<std::vector<int>>()) mask |= labels == v;
    }
    const cv::Rect box = cv::boundingRect(mask);
    const std::string maskFault = it.value().value("mask", "");
    if (maskFault == "empty") mask.setTo(0);
    if (maskFault == "small") mask = cv::Mat(mask.rows / 2, mask.cols / 2, CV_8UC1, cv::Scalar(255));
    if (maskFault == "float") mask.convertTo(mask, CV_32F);
    std::shared_ptr<ZORVU_V3::BBoxResultE> r;
    if (m.fault == "bbox_result") {
      r = std::make_shared<ZORVU_V3::BBoxResultE>();
    } else {
      auto seg = std::make_shared<ZORVU_V3::InstanceSegmentationResultE>();
      seg->segmat = mask.clone();
      r = seg;
    }
    r->head_info = "IS26";
    r->type = "InstanceSegmentation";
    r->cx = box.x + box.width / 2.0f;
    r->cy = box.y + box.height / 2.0f;
    r->width = static_cast<float>(box.width);
    r->height = static_cast<float>(box.height);
    if (it.value().contains("box")) {
      const auto b = it.value()["box"].get<std::vector<float>>();
      r->cx = b.at(0);
      r->cy = b.at(1);
      r->width = b.at(2);
      r->height = b.at(3);
    }
    if (m.fault == "nan_box") r->cx = NAN;
    r->score = score;
    r->classIndex = it.value().value("class", 0);
    r->className = r->classIndex < static_cast<int>(m.classNames.size()) ? m.classNames[r->classIndex] : "";
    list.push_back(r);
  }
  return out;
}

std::shared_ptr<std::vector<std::string>> zorvuGetHeads(const std::shared_ptr<void>& h) {
  return std::make_shared<std::vector<std::string>>(model(h).heads);
}

std::shared_ptr<std::pair<int, int>> zorvuGetFixedResolution(const std::shared_ptr<void>& h) {
  return std::make_shared<std::pair<int, int>>(model(h).resolution);
}

std::shared_ptr<std::string> zorvuGetHeadInfoForLog(const std::shared_ptr<void>& h) {
  Model& m = model(h);
  return std::make_shared<std::string>((m.heads.empty() ? std::string() : m.heads[0]) + " backend=oracle");
}

std::shared_ptr<ZORVU_V3::ConfMap> zorvuGetConf(const std::shared_ptr<void>& h) {
  Model& m = model(h);
  std::lock_guard<std::mutex> lock(m.mutex);
  auto c = std::make_shared<ZORVU_V3::ConfMap>();
  (*c)[m.heads.empty() ? "IS26" : m.heads[0]] = {{"default", m.conf}, {"iou", m.iou}};
  return c;
}

void zorvuSetConf(const std::shared_ptr<void>& h, const ZORVU_V3::ConfMap& conf) {
  Model& m = model(h);
  std::lock_guard<std::mutex> lock(m.mutex);
  const std::string head = m.heads.empty() ? "IS26" : m.heads[0];
  auto it = conf.find(head);
  if (it == conf.end()) throw std::invalid_argument("confidence map has no " + head + " head");
  auto d = it->second.find("default");
  auto i = it->second.find("iou");
  if (d != it->second.end() && !(d->second >= 0.0f && d->second <= 1.0f))
    throw std::invalid_argument("confidence must be in [0, 1]");
  if (i != it->second.end() && !(i->second >= 0.0f && i->second <= 1.0f))
    throw std::invalid_argument("iou must be in [0, 1]");
  if (d != it->second.end()) m.conf = d->second;
  if (i != it->second.end()) m.iou = i->second;
}
