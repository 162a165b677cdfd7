// Exported functions of libZorvuV2, the inference front. It exports the
// eighteen names of the inference interface (zorvu/ZorvuAPI.h) and forwards
// each call to the back end that made the handle: libZorvuLite for a weight
// directory holding an entry with the suffix "zorvur2l", else libZorvu.
// Unlike the back ends, zorvuGetVersion takes the handle.
#pragma once

#define ZORVU_NO_BACKEND_DECLARATIONS
#include "zorvu/ZorvuAPI.h"
#undef ZORVU_NO_BACKEND_DECLARATIONS

#define ZORVU_V2_API extern "C" __attribute__((visibility("default")))
// Plain names with C++ types: every side is built with one compiler and library.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

ZORVU_V2_API ZORVU::InitFn zorvuInit;
ZORVU_V2_API ZORVU::InferenceFn zorvuInference;
ZORVU_V2_API ZORVU::InferenceWithFlagsFn zorvuInferenceWithFlags;
ZORVU_V2_API ZORVU::Inference3DFn zorvuInference3D;
ZORVU_V2_API ZORVU::Inference3DWithFlagsFn zorvuInference3DWithFlags;
ZORVU_V2_API ZORVU::SAMSetImageFn zorvuSAMSetImage;
ZORVU_V2_API ZORVU::SAMPredictFn zorvuSAMPredict;
ZORVU_V2_API ZORVU::GetHeadsFn zorvuGetHeads;
ZORVU_V2_API ZORVU::GetClassesFn zorvuGetClasses;
ZORVU_V2_API ZORVU::SetMaxThreadFn zorvuSetMaxThread;
ZORVU_V2_API ZORVU::GetHeadInfoForLogFn zorvuGetHeadInfoForLog;
ZORVU_V2_API ZORVU::GetWeightIDsFn zorvuGetWeightIDs;
ZORVU_V2_API ZORVU::SaveResultFn zorvuSaveResult;
ZORVU_V2_API ZORVU::GetConfFn zorvuGetConf;
ZORVU_V2_API ZORVU::SetConfFn zorvuSetConf;
ZORVU_V2_API std::shared_ptr<std::string> zorvuGetVersion(const ZORVU::Handle& handle);
ZORVU_V2_API ZORVU::SetDebugFlagFn zorvuSetDebugFlag;
ZORVU_V2_API ZORVU::GetFixedResolutionFn zorvuGetFixedResolution;
#ifdef __clang__
#pragma clang diagnostic pop
#endif
