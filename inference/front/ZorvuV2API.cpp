// The eighteen exports of the front: zorvuInit chooses and loads a back end,
// every other export forwards to the back end that made the handle.
#include "zorvu_v2/ZorvuV2API.h"

#include <stdexcept>

#include "ZorvuWrapper.h"

namespace ZORVU_API_V2 {

// One loader per back end, shared by all handles of the process. Each stays empty until the first
// zorvuInit that needs it, and is not replaced once set.
std::shared_ptr<ZORVU_V2::ZORVU_LD_API> zorvu_ptr;
std::shared_ptr<ZORVU_V2::ZORVU_Lite_LD_API> zorvu_lite_ptr;
std::mutex loader_mutex;

}  // namespace ZORVU_API_V2

using ZORVU_API_V2::ZorvuPointer;

// Picks the back end from the directory's contents, creates its loader on first use, then wraps
// the back end's own handle together with its type so later calls can be routed.
std::shared_ptr<void> zorvuInit(const std::string& weightDir) {
  const int type = getWeightType(weightDir);
  auto front = std::make_shared<ZorvuPointer>();
  front->weightType = 1;
  ZORVU_V2::LD_API* api = nullptr;
  {
    // The lock covers only the creation of the loader. It is released before the back end's
    // zorvuInit runs, so loading one model does not hold up another caller here.
    std::lock_guard<std::mutex> lock(ZORVU_API_V2::loader_mutex);
    if (type == 2) {
      if (!ZORVU_API_V2::zorvu_lite_ptr) ZORVU_API_V2::zorvu_lite_ptr = ZORVU_V2::getZorvuLiteAPI();
      // The pointer is still empty when this throws, so a later call tries to load the library
      // again.
      if (!ZORVU_API_V2::zorvu_lite_ptr) throw std::runtime_error("Invalid libZorvuLite.so!!!");
      api = ZORVU_API_V2::zorvu_lite_ptr.get();
    } else {
      if (!ZORVU_API_V2::zorvu_ptr) ZORVU_API_V2::zorvu_ptr = ZORVU_V2::getZorvuAPI();
      if (!ZORVU_API_V2::zorvu_ptr) throw std::runtime_error("Invalid libZorvu.so!!!");
      api = ZORVU_API_V2::zorvu_ptr.get();
    }
  }
  front->weightType = type == 2 ? 2 : 1;
  // An exception from the back end leaves through here and the unfinished front handle is
  // released; the loader stays cached.
  front->inner = api->zorvuInit(weightDir);
  return front;
}

namespace {

// The loader of the back end that made the handle, and its inner handle.
struct Route {
  // Not owned: the global loader pointer keeps this object alive.
  ZORVU_V2::LD_API* api;
  // A reference into the ZorvuPointer behind the caller's handle, so a Route must not outlive that
  // handle. The exports use it within a single call.
  const std::shared_ptr<void>& inner;
};

// The handle must be a non-null one returned by zorvuInit above, because the cast from void is
// unchecked. No lock is taken: such a handle exists only after its loader was stored.
Route route(const ZORVU::Handle& handle) {
  auto* front = static_cast<ZorvuPointer*>(handle.get());
  switch (front->weightType) {
    case 1: return {ZORVU_API_V2::zorvu_ptr.get(), front->inner};
    case 2: return {ZORVU_API_V2::zorvu_lite_ptr.get(), front->inner};
    // Reached only if weightType was changed after zorvuInit, which sets it to 1 or 2.
    default: throw std::runtime_error("Wrong Weight Type!");
  }
}

}  // namespace

// The returned object may need code from the back end's library when it is destroyed, which works
// after the handle is gone because the library is never unloaded.
ZORVU::ResultMapPtr zorvuInference(const ZORVU::Handle& h, const cv::Mat& image) {
  Route r = route(h);
  return r.api->zorvuInference(r.inner, image);
}

ZORVU::ResultMapPtr zorvuInferenceWithFlags(const ZORVU::Handle& h, const cv::Mat& image,
                                            const std::vector<bool>& flags) {
  Route r = route(h);
  return r.api->zorvuInferenceWithFlags(r.inner, image, flags);
}

// The cloud is handed on by reference, with no copy or check at this level.
ZORVU::ResultMapPtr zorvuInference3D(const ZORVU::Handle& h, const ZORVU::PointCloudDataF32& cloud) {
  Route r = route(h);
  return r.api->zorvuInference3D(r.inner, cloud);
}

ZORVU::ResultMapPtr zorvuInference3DWithFlags(const ZORVU::Handle& h, const ZORVU::PointCloudDataF32& cloud,
                                              const std::vector<bool>& flags) {
  Route r = route(h);
  return r.api->zorvuInference3DWithFlags(r.inner, cloud, flags);
}

void zorvuSAMSetImage(const ZORVU::Handle& h, const cv::Mat& image) {
  Route r = route(h);
  r.api->zorvuSAMSetImage(r.inner, image);
}

std::shared_ptr<cv::Mat> zorvuSAMPredict(const ZORVU::Handle& h, const std::vector<std::pair<int, int>>& points,
                                         const std::vector<int>& labels, bool a, bool b) {
  Route r = route(h);
  return r.api->zorvuSAMPredict(r.inner, points, labels, a, b);
}

std::shared_ptr<std::vector<std::string>> zorvuGetHeads(const ZORVU::Handle& h) {
  Route r = route(h);
  return r.api->zorvuGetHeads(r.inner);
}

std::shared_ptr<ZORVU::ClassMap> zorvuGetClasses(const ZORVU::Handle& h) {
  Route r = route(h);
  return r.api->zorvuGetClasses(r.inner);
}

void zorvuSetMaxThread(const ZORVU::Handle& h, int n) {
  Route r = route(h);
  r.api->zorvuSetMaxThread(r.inner, n);
}

std::shared_ptr<std::string> zorvuGetHeadInfoForLog(const ZORVU::Handle& h) {
  Route r = route(h);
  return r.api->zorvuGetHeadInfoForLog(r.inner);
}

std::shared_ptr<ZORVU::WeightIdMap> zorvuGetWeightIDs(const ZORVU::Handle& h) {
  Route r = route(h);
  return r.api->zorvuGetWeightIDs(r.inner);
}

void zorvuSaveResult(const ZORVU::Handle& h, const ZORVU::ResultMap& results, const std::string& a,
                     const std::string& b) {
  Route r = route(h);
  r.api->zorvuSaveResult(r.inner, results, a, b);
}

std::shared_ptr<ZORVU::ConfMap> zorvuGetConf(const ZORVU::Handle& h) {
  Route r = route(h);
  return r.api->zorvuGetConf(r.inner);
}

void zorvuSetConf(const ZORVU::Handle& h, const ZORVU::ConfMap& conf) {
  Route r = route(h);
  r.api->zorvuSetConf(r.inner, conf);
}

// The back end's function takes no handle; the one given here only selects which library answers.
std::shared_ptr<std::string> zorvuGetVersion(const ZORVU::Handle& h) { return route(h).api->zorvuGetVersion(); }

void zorvuSetDebugFlag(const ZORVU::Handle& h, bool flag) {
  Route r = route(h);
  r.api->zorvuSetDebugFlag(r.inner, flag);
}

std::shared_ptr<std::pair<int, int>> zorvuGetFixedResolution(const ZORVU::Handle& h) {
  Route r = route(h);
  return r.api->zorvuGetFixedResolution(r.inner);
}
