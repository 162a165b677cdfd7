// Stand-in for libZorvu, the outside full inference back end: the eighteen
// exports with their signatures and a handle that remembers its weight
// directory. It runs no model: inference answers an empty result map.
//
// Built in several variants from this one source:
//   ZORVU_STANDIN_LIB  the library name the spy reports ("libZorvu", "libZorvuLite")
//   ZORVU_STANDIN_SPY  1: every export writes "spy <lib> <name> <dir> <arguments>"
//                      to standard error and answers values naming the library
// A variant lacking one export leaves it out of its version script.
#include <iostream>
#include <sstream>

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
}

std::shared_ptr<cv::Mat> zorvuSAMPredict(const ZORVU::Handle& h, const std::vector<std::pair<int, int>>& points,
                                         const std::vector<int>& labels, bool a, bool b) {
  spy("zorvuSAMPredict", of(h).dir,
      "points=" + std::to_string(points.size()) + " labels=" + std::to_string(labels.size()) + " " +
          std::to_string(a) + std::to_string(b));
  return nullptr;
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
