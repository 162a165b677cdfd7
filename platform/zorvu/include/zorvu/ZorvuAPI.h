// The inference interface of the zorvu back ends: the eighteen functions
// that libZorvu and libZorvuLite export under plain names, and the types of
// their arguments. Hosts and the front library bind them at run time by
// name; the function types below give the signatures to bind.
//
// OpenCV's image type and the result classes appear only by reference or
// through shared pointers, so this header needs neither.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}

// Base of the result objects that the back ends hand out.
class VirtualResultE;

namespace ZORVU {

// An organised or unorganised point cloud: width x height points of
// `channels` floats each (x, y, z first), row by row.
struct PointCloudDataF32 {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<float> data;
};

using ResultList = std::vector<std::shared_ptr<VirtualResultE>>;
using ResultMap = std::map<std::string, ResultList>;
using ResultMapPtr = std::shared_ptr<ResultMap>;
using ClassMap = std::map<std::string, std::map<int, std::string>>;
using ConfMap = std::map<std::string, std::map<std::string, float>>;
using WeightIdMap = std::map<std::string, std::string>;
using Handle = std::shared_ptr<void>;

// Function types of the back ends' exports, in the order of the interface.
using InitFn = Handle(const std::string& weightDir);
using InferenceFn = ResultMapPtr(const Handle&, const cv::Mat& image);
using InferenceWithFlagsFn = ResultMapPtr(const Handle&, const cv::Mat& image, const std::vector<bool>& flags);
using Inference3DFn = ResultMapPtr(const Handle&, const PointCloudDataF32& cloud);
using Inference3DWithFlagsFn = ResultMapPtr(const Handle&, const PointCloudDataF32& cloud,
                                            const std::vector<bool>& flags);
using SAMSetImageFn = void(const Handle&, const cv::Mat& image);
using SAMPredictFn = std::shared_ptr<cv::Mat>(const Handle&, const std::vector<std::pair<int, int>>& points,
                                              const std::vector<int>& labels, bool, bool);
using GetHeadsFn = std::shared_ptr<std::vector<std::string>>(const Handle&);
using GetClassesFn = std::shared_ptr<ClassMap>(const Handle&);
using SetMaxThreadFn = void(const Handle&, int);
using GetHeadInfoForLogFn = std::shared_ptr<std::string>(const Handle&);
using GetWeightIDsFn = std::shared_ptr<WeightIdMap>(const Handle&);
using SaveResultFn = void(const Handle&, const ResultMap& results, const std::string&, const std::string&);
using GetConfFn = std::shared_ptr<ConfMap>(const Handle&);
using SetConfFn = void(const Handle&, const ConfMap&);
using GetVersionFn = std::shared_ptr<std::string>();
using SetDebugFlagFn = void(const Handle&, bool);
using GetFixedResolutionFn = std::shared_ptr<std::pair<int, int>>(const Handle&);

// The eighteen names, in the order of the interface.
inline constexpr const char* kExportNames[18] = {"zorvuInit",
                                                 "zorvuInference",
                                                 "zorvuInferenceWithFlags",
                                                 "zorvuInference3D",
                                                 "zorvuInference3DWithFlags",
                                                 "zorvuSAMSetImage",
                                                 "zorvuSAMPredict",
                                                 "zorvuGetHeads",
                                                 "zorvuGetClasses",
                                                 "zorvuSetMaxThread",
                                                 "zorvuGetHeadInfoForLog",
                                                 "zorvuGetWeightIDs",
                                                 "zorvuSaveResult",
                                                 "zorvuGetConf",
                                                 "zorvuSetConf",
                                                 "zorvuGetVersion",
                                                 "zorvuSetDebugFlag",
                                                 "zorvuGetFixedResolution"};

}  // namespace ZORVU

// Declarations of the back ends' exports (libZorvu, libZorvuLite). The front
// library exports the same names with a handle argument in zorvuGetVersion
// and so does not include this part.
#ifndef ZORVU_NO_BACKEND_DECLARATIONS
#define ZORVU_BACKEND_API extern "C" __attribute__((visibility("default")))
// Plain names with C++ types: every side is built with one compiler and library.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
ZORVU_BACKEND_API ZORVU::InitFn zorvuInit;
ZORVU_BACKEND_API ZORVU::InferenceFn zorvuInference;
ZORVU_BACKEND_API ZORVU::InferenceWithFlagsFn zorvuInferenceWithFlags;
ZORVU_BACKEND_API ZORVU::Inference3DFn zorvuInference3D;
ZORVU_BACKEND_API ZORVU::Inference3DWithFlagsFn zorvuInference3DWithFlags;
ZORVU_BACKEND_API ZORVU::SAMSetImageFn zorvuSAMSetImage;
ZORVU_BACKEND_API ZORVU::SAMPredictFn zorvuSAMPredict;
ZORVU_BACKEND_API ZORVU::GetHeadsFn zorvuGetHeads;
ZORVU_BACKEND_API ZORVU::GetClassesFn zorvuGetClasses;
ZORVU_BACKEND_API ZORVU::SetMaxThreadFn zorvuSetMaxThread;
ZORVU_BACKEND_API ZORVU::GetHeadInfoForLogFn zorvuGetHeadInfoForLog;
ZORVU_BACKEND_API ZORVU::GetWeightIDsFn zorvuGetWeightIDs;
ZORVU_BACKEND_API ZORVU::SaveResultFn zorvuSaveResult;
ZORVU_BACKEND_API ZORVU::GetConfFn zorvuGetConf;
ZORVU_BACKEND_API ZORVU::SetConfFn zorvuSetConf;
ZORVU_BACKEND_API ZORVU::GetVersionFn zorvuGetVersion;
ZORVU_BACKEND_API ZORVU::SetDebugFlagFn zorvuSetDebugFlag;
ZORVU_BACKEND_API ZORVU::GetFixedResolutionFn zorvuGetFixedResolution;
#ifdef __clang__
#pragma clang diagnostic pop
#endif
#endif
