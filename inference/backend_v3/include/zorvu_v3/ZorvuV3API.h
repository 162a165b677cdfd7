// Exported functions of libZorvuV3. Hosts usually dlopen the library and
// look the names up; the declarations below give the signatures to bind.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zorvu_v3/ZorvuV3Result.h"

namespace spdlog {
// Forward declarations keep spdlog and OpenCV headers out of this one; a caller that creates a
// logger or an image still has to include them.
class logger;
}
namespace cv {
class Mat;
}

// C linkage keeps the names unmangled so that dlsym finds them as spelled, and rules out
// overloads. The signatures still carry C++ library types, so host and library must agree on
// compiler ABI and standard library. Default visibility exports the functions even in a build that
// hides symbols.
#define ZORVU_V3_API extern "C" __attribute__((visibility("default")))

namespace ZORVU_V3 {
using ResultList = std::vector<std::shared_ptr<VirtualResultE>>;
using ResultMap = std::map<std::string, ResultList>;
using ConfMap = std::map<std::string, std::map<std::string, float>>;
using ClassMap = std::map<std::string, std::map<int, std::string>>;
using WeightIdMap = std::map<std::string, std::string>;
}  // namespace ZORVU_V3

// The returned handle is what the other functions take as their first argument. A shared_ptr<void>
// keeps the deleter of the object it was made from, so dropping the last copy destroys that
// object; do so before unloading the library, whose code may be needed for it.
ZORVU_V3_API std::shared_ptr<void> zorvuInit(const std::string& modelPath, std::shared_ptr<spdlog::logger> logger);
// List elements point to the base class, so a dynamic_cast is needed to reach the fields of a
// concrete result.
ZORVU_V3_API std::shared_ptr<ZORVU_V3::ResultMap> zorvuInference(const std::shared_ptr<void>& handle,
                                                                 const cv::Mat& image);
ZORVU_V3_API std::shared_ptr<ZORVU_V3::ResultMap> zorvuInferenceWithFlags(const std::shared_ptr<void>& handle,
                                                                          const cv::Mat& image,
                                                                          const std::vector<bool>& flags);
ZORVU_V3_API std::shared_ptr<std::vector<std::string>> zorvuGetHeads(const std::shared_ptr<void>& handle);
ZORVU_V3_API std::shared_ptr<ZORVU_V3::ClassMap> zorvuGetClasses(const std::shared_ptr<void>& handle);
ZORVU_V3_API void zorvuSetMaxThread(const std::shared_ptr<void>& handle, int threads);
ZORVU_V3_API std::shared_ptr<std::string> zorvuGetHeadInfoForLog(const std::shared_ptr<void>& handle);
ZORVU_V3_API std::shared_ptr<ZORVU_V3::WeightIdMap> zorvuGetWeightIDs(const std::shared_ptr<void>& handle);
ZORVU_V3_API void zorvuSaveResult(const std::shared_ptr<void>& handle, const ZORVU_V3::ResultMap& results,
                                  const std::string& outputDir, const std::string& name);
ZORVU_V3_API void zorvuSaveResultWithImage(const std::shared_ptr<void>& handle, const ZORVU_V3::ResultMap& results,
                                           const std::string& outputDir, const std::string& name,
                                           const std::string& imagePath);
ZORVU_V3_API std::shared_ptr<ZORVU_V3::ConfMap> zorvuGetConf(const std::shared_ptr<void>& handle);
// Takes the same map type zorvuGetConf returns, so a host can read the values, change some and
// pass them back.
ZORVU_V3_API void zorvuSetConf(const std::shared_ptr<void>& handle, const ZORVU_V3::ConfMap& conf);
ZORVU_V3_API std::shared_ptr<std::string> zorvuGetVersion(const std::shared_ptr<void>& handle);
ZORVU_V3_API void zorvuSetDebugFlag(const std::shared_ptr<void>& handle, bool debug);
ZORVU_V3_API std::shared_ptr<std::pair<int, int>> zorvuGetFixedResolution(const std::shared_ptr<void>& handle);
