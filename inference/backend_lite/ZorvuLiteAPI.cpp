// The eighteen exported functions of the lite back end.
#include "zorvu_lite/ZorvuLiteAPI.h"

#include <stdexcept>

#include "Inferencer.h"

using ZORVU_LITE::Inferencer;

namespace {

// The cast is unchecked: handle must be non-null and come from zorvuInit, which stores an
// Inferencer. The reference is borrowed and lives no longer than the handle's last owner.
Inferencer& of(const ZORVU::Handle& handle) { return *static_cast<Inferencer*>(handle.get()); }

// Being noreturn lets functions with a return type end in this call without a return statement.
[[noreturn]] void notImplemented() { throw std::runtime_error("Not implemented error"); }

}  // namespace

// The shared_ptr<void> keeps the deleter of Inferencer, so the host can drop the handle without
// knowing the type. Exceptions from the constructor pass straight to the caller.
std::shared_ptr<void> zorvuInit(const std::string& weightDir) { return std::make_shared<Inferencer>(weightDir); }

ZORVU::ResultMapPtr zorvuInference(const ZORVU::Handle& handle, const cv::Mat& image) {
  return of(handle).inference(image);
}

std::shared_ptr<std::vector<std::string>> zorvuGetHeads(const ZORVU::Handle& handle) {
  // The list has one entry because an Inferencer answers with a single head key.
  return std::make_shared<std::vector<std::string>>(std::vector<std::string>{of(handle).headKey()});
}

std::shared_ptr<ZORVU::ClassMap> zorvuGetClasses(const ZORVU::Handle& handle) {
  Inferencer& inf = of(handle);
  auto classes = inf.head->getClasses();
  auto out = std::make_shared<ZORVU::ClassMap>();
  // Heads without a class map answer with an empty one under their key.
  (*out)[inf.headKey()] = classes ? *classes : std::map<int, std::string>();
  return out;
}

void zorvuSaveResult(const ZORVU::Handle& handle, const ZORVU::ResultMap& results, const std::string& outputDir,
                     const std::string& imageName) {
  of(handle).saveResult(results, outputDir, imageName);
}

std::shared_ptr<std::string> zorvuGetVersion() { return std::make_shared<std::string>("0.0.1,20240417"); }

void zorvuSetDebugFlag(const ZORVU::Handle& handle, bool flag) {
  Inferencer& inf = of(handle);
  // The flag is kept in two places, here and in the runner. The second call needs a module whose
  // runner is already loaded, as it goes through the function pointer directly.
  inf.debug = flag;
  inf.module->api->rkv2SetDebugFlag(inf.module->api->handle, flag);
}

std::shared_ptr<std::pair<int, int>> zorvuGetFixedResolution(const ZORVU::Handle& handle) {
  // Width comes first: an input 640 wide and 384 high gives (640, 384).
  return std::make_shared<std::pair<int, int>>(of(handle).fixedInputW, of(handle).fixedInputH);
}

// This function and the next answer with null, whereas the ones after them throw; callers have to
// test the pointer before using it.
std::shared_ptr<std::string> zorvuGetHeadInfoForLog(const ZORVU::Handle&) { return nullptr; }

std::shared_ptr<ZORVU::ConfMap> zorvuGetConf(const ZORVU::Handle&) { return nullptr; }

ZORVU::ResultMapPtr zorvuInferenceWithFlags(const ZORVU::Handle&, const cv::Mat&, const std::vector<bool>&) {
  notImplemented();
}

ZORVU::ResultMapPtr zorvuInference3D(const ZORVU::Handle&, const ZORVU::PointCloudDataF32&) { notImplemented(); }

ZORVU::ResultMapPtr zorvuInference3DWithFlags(const ZORVU::Handle&, const ZORVU::PointCloudDataF32&,
                                              const std::vector<bool>&) {
  notImplemented();
}

void zorvuSAMSetImage(const ZORVU::Handle&, const cv::Mat&) { notImplemented(); }

std::shared_ptr<cv::Mat> zorvuSAMPredict(const ZORVU::Handle&, const std::vector<std::pair<int, int>>&,
                                         const std::vector<int>&, bool, bool) {
  notImplemented();
}

void zorvuSetMaxThread(const ZORVU::Handle&, int) { notImplemented(); }

std::shared_ptr<ZORVU::WeightIdMap> zorvuGetWeightIDs(const ZORVU::Handle&) { notImplemented(); }

void zorvuSetConf(const ZORVU::Handle&, const ZORVU::ConfMap&) { notImplemented(); }
