// Stand-in for libZorvu, the outside full inference back end: the eighteen
// exports with their signatures and a handle that remembers its weight
// directory. It runs no model: inference answers an empty result map.
//
// Built in several variants from this one source:
//   ZORVU_STANDIN_LIB  the library name the spy reports ("libZorvu", "libZorvuLite")
//   ZORVU_STANDIN_SPY  1: every export writes "spy <lib> <name> <dir> <arguments>"
//                      to standard error and answers values naming the library
//   ZORVU_STANDIN_ORACLE 1: a segment-anything oracle for detector tests.
//                      zorvuInit answers null unless the weight directory holds
//                      "labels.png" (16-bit label image of a synthetic scene);
//                      zorvuSAMSetImage keeps the image size; zorvuSAMPredict
//                      answers an 8-bit mask of that size: 255 on the union of
//                      the labels under the positive prompts, minus the labels
//                      under the negative ones (labels resized nearest). A file
//                      "fault" in the weight directory holding "null", "empty"
//                      or "throw" makes each prediction answer a null pointer,
//                      an empty image or throw std::runtime_error.
// A variant lacking one export leaves it out of its version script.
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

#ifndef ZORVU_STANDIN_ORACLE
#define ZORVU_STANDIN_ORACLE 0
#endif
#if ZORVU_STANDIN_ORACLE
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "zorvu/ZorvuAPI.h"

#ifndef ZORVU_STANDIN_LIB
#define ZORVU_STANDIN_LIB "libZorvu"
#endif
#ifndef ZORVU_STANDIN_SPY
#define ZORVU_STANDIN_SPY 0
#endif

namespace {

struct StandinHandle {
  std::string dir;
  int maxThread = 1;
  bool debug = false;
  ZORVU::ConfMap conf;
#if ZORVU_STANDIN_ORACLE
  cv::Mat labels;  // CV_16UC1
  cv::Size imageSize;
#endif
};

StandinHandle& of(const ZORVU::Handle& h) { return *static_cast<StandinHandle*>(h.get()); }

// One spy line: the export's name, the handle's directory and the arguments.
void spy(const char* name, const std::string& dir, const std::string& args = "") {
  if (!ZORVU_STANDIN_SPY) return;
  std::cerr << "spy " << ZORVU_STANDIN_LIB << " " << name << " " << dir << (args.empty() ? "" : " ") << args
            << std::endl;
}

template <typename T>
std::string addr(const T& ref) {
  std::ostringstream s;
  s << static_cast<const void*>(&ref);
  return s.str();
}

ZORVU::ResultMapPtr emptyResult() {
  auto m = std::make_shared<ZORVU::ResultMap>();
  if (ZORVU_STANDIN_SPY) (*m)[ZORVU_STANDIN_LIB] = {};
  return m;
}

}  // namespace

std::shared_ptr<void> zorvuInit(const std::string& weightDir) {
  spy("zorvuInit", weightDir);
  auto h = std::make_shared<StandinHandle>();
  h->dir = weightDir;
#if ZORVU_STANDIN_ORACLE
  cv::Mat labels = cv::imread(weightDir + "/labels.png", cv::IMREAD_UNCHANGED);
  if (labels.empty() || labels.channels() != 1) return nullptr;
  labels.convertTo(h->labels, CV_16U);
  h->imageSize = h->labels.size();
#endif
  return h;
}

ZORVU::ResultMapPtr zorvuInference(const ZORVU::Handle& h, const cv::Mat& image) {
  spy("zorvuInference", of(h).dir, "image=" + addr(image));
  return emptyResult();
}

ZORVU::ResultMapPtr zorvuInferenceWithFlags(const ZORVU::Handle& h, const cv::Mat& image,
                                            const std::vector<bool>& flags) {
  spy("zorvuInferenceWithFlags", of(h).dir, "image=" + addr(image) + " flags=" + std::to_string(flags.size()));
  return emptyResult();
}

ZORVU::ResultMapPtr zorvuInference3D(const ZORVU::Handle& h, const ZORVU::PointCloudDataF32& cloud) {
  spy("zorvuInference3D", of(h).dir, "width=" + std::to_string(cloud.width));
  return emptyResult();
}

ZORVU::ResultMapPtr zorvuInference3DWithFlags(const ZORVU::Handle& h, const ZORVU::PointCloudDataF32& cloud,
                                              const std::vector<bool>& flags) {
  spy("zorvuInference3DWithFlags", of(h).dir,
      "width=" + std::to_string(cloud.width) + " flags=" + std::to_string(flags.size()));
  return emptyResult();
}

void zorvuSAMSetImage(const ZORVU::Handle& h, const cv::Mat& image) {
  spy("zorvuSAMSetImage", of(h).dir, "image=" + addr(image));
#if ZORVU_STANDIN_ORACLE
  if (!image.empty()) of(h).imageSize = image.size();
#endif
}

#if ZORVU_STANDIN_ORACLE
namespace {

std::string faultOf(const std::string& dir) {
  std::ifstream in(dir + "/fault");
  std::string word;
  in >> word;
  return word;
}

std::shared_ptr<cv::Mat> oracleMask(StandinHandle& s, const std::vector<std::pair<int, int>>& points,
                                    const std::vector<int>& labels) {
  const std::string fault = faultOf(s.dir);
  if (fault == "null") return nullptr;
  if (fault == "empty") return std::make_shared<cv::Mat>();
  if (fault == "throw") throw std::runtime_error("zorvu oracle: injected fault");
  cv::Mat lab;
  if (s.imageSize == s.labels.size())
    lab = s.labels;
  else
    cv::resize(s.labels, lab, s.imageSize, 0, 0, cv::INTER_NEAREST);
  std::set<uint16_t> pos, neg;
  for (size_t i = 0; i < points.size(); ++i) {
    const int x = points[i].first, y = points[i].second;
    if (x < 0 || y < 0 || x >= lab.cols || y >= lab.rows) continue;
    const uint16_t v = lab.at<uint16_t>(y, x);
    if (v == 0) continue;
    (i < labels.size() && labels[i] > 0 ? pos : neg).insert(v);
  }
  auto mask = std::make_shared<cv::Mat>(lab.size(), CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < lab.rows; ++y) {
    const uint16_t* l = lab.ptr<uint16_t>(y);
    uint8_t* m = mask->ptr<uint8_t>(y);
    for (int x = 0; x < lab.cols; ++x)
      if (pos.count(l[x]) && !neg.count(l[x])) m[x] = 255;
  }
  return mask;
}

}  // namespace
#endif

std::shared_ptr<cv::Mat> zorvuSAMPredict(const ZORVU::Handle& h, const std::vector<std::pair<int, int>>& points,
                                         const std::vector<int>& labels, bool a, bool b) {
  spy("zorvuSAMPredict", of(h).dir,
      "points=" + std::to_string(points.size()) + " labels=" + std::to_string(labels.size()) + " " + std::to_string(a) +
          std::to_string(b));
#if ZORVU_STANDIN_ORACLE
  return oracleMask(of(h), points, labels);
#else
  return nullptr;
#endif
}

std::shared_ptr<std::vector<std::string>> zorvuGetHeads(const ZORVU::Handle& h) {
  spy("zorvuGetHeads", of(h).dir);
  auto heads = std::make_shared<std::vector<std::string>>();
  if (ZORVU_STANDIN_SPY) heads->push_back(ZORVU_STANDIN_LIB);
  return heads;
}

std::shared_ptr<ZORVU::ClassMap> zorvuGetClasses(const ZORVU::Handle& h) {
  spy("zorvuGetClasses", of(h).dir);
  auto m = std::make_shared<ZORVU::ClassMap>();
  if (ZORVU_STANDIN_SPY) (*m)[ZORVU_STANDIN_LIB] = {{7, "x"}};
  return m;
}

void zorvuSetMaxThread(const ZORVU::Handle& h, int n) {
  spy("zorvuSetMaxThread", of(h).dir, std::to_string(n));
  of(h).maxThread = n;
}

std::shared_ptr<std::string> zorvuGetHeadInfoForLog(const ZORVU::Handle& h) {
  spy("zorvuGetHeadInfoForLog", of(h).dir);
  return std::make_shared<std::string>(std::string(ZORVU_STANDIN_LIB) + " stand-in");
}

std::shared_ptr<ZORVU::WeightIdMap> zorvuGetWeightIDs(const ZORVU::Handle& h) {
  spy("zorvuGetWeightIDs", of(h).dir);
  return std::make_shared<ZORVU::WeightIdMap>(ZORVU::WeightIdMap{{ZORVU_STANDIN_LIB, of(h).dir}});
}

void zorvuSaveResult(const ZORVU::Handle& h, const ZORVU::ResultMap& results, const std::string& a,
                     const std::string& b) {
  spy("zorvuSaveResult", of(h).dir, "results=" + std::to_string(results.size()) + " " + a + " " + b);
}

std::shared_ptr<ZORVU::ConfMap> zorvuGetConf(const ZORVU::Handle& h) {
  spy("zorvuGetConf", of(h).dir);
  return std::make_shared<ZORVU::ConfMap>(of(h).conf);
}

void zorvuSetConf(const ZORVU::Handle& h, const ZORVU::ConfMap& conf) {
  spy("zorvuSetConf", of(h).dir, "heads=" + std::to_string(conf.size()));
  of(h).conf = conf;
}

std::shared_ptr<std::string> zorvuGetVersion() {
  spy("zorvuGetVersion", "-");
  return std::make_shared<std::string>(std::string(ZORVU_STANDIN_LIB) + " stand-in 0.1");
}

void zorvuSetDebugFlag(const ZORVU::Handle& h, bool flag) {
  spy("zorvuSetDebugFlag", of(h).dir, std::to_string(flag));
  of(h).debug = flag;
}

std::shared_ptr<std::pair<int, int>> zorvuGetFixedResolution(const ZORVU::Handle& h) {
  spy("zorvuGetFixedResolution", of(h).dir);
  return std::make_shared<std::pair<int, int>>(of(h).maxThread, of(h).debug ? 1 : 0);
}
