// Run-time binding of the two back ends and the choice between them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define ZORVU_NO_BACKEND_DECLARATIONS
#include "zorvu/ZorvuAPI.h"
#undef ZORVU_NO_BACKEND_DECLARATIONS

// One entry of a directory listing.
class FileInfo {
 public:
  FileInfo(bool isDir, const std::string& name, const std::string& dir);
  void getSuffix(const std::string& name);

  bool isDir;
  std::string name;
  std::string suffix;
  std::string stem;
  std::string dir;
};

namespace OS {
// The working directory; an empty string (and a line on standard error) when
// it cannot be read.
std::shared_ptr<std::string> getCwd();
}  // namespace OS

// 2 when the directory holds an entry with the suffix "zorvur2l", else 1.
int getWeightType(const std::string& directory);

namespace ZORVU_V2 {

class LD_API {
 public:
  void initPointer();

  std::string fileName;
  void* handle = nullptr;
  ZORVU::InitFn* zorvuInit = nullptr;
  ZORVU::InferenceFn* zorvuInference = nullptr;
  ZORVU::InferenceWithFlagsFn* zorvuInferenceWithFlags = nullptr;
  ZORVU::Inference3DFn* zorvuInference3D = nullptr;
  ZORVU::Inference3DWithFlagsFn* zorvuInference3DWithFlags = nullptr;
  ZORVU::SAMSetImageFn* zorvuSAMSetImage = nullptr;
  ZORVU::SAMPredictFn* zorvuSAMPredict = nullptr;
  ZORVU::GetHeadsFn* zorvuGetHeads = nullptr;
  ZORVU::GetClassesFn* zorvuGetClasses = nullptr;
  ZORVU::SetMaxThreadFn* zorvuSetMaxThread = nullptr;
  ZORVU::GetHeadInfoForLogFn* zorvuGetHeadInfoForLog = nullptr;
  ZORVU::GetWeightIDsFn* zorvuGetWeightIDs = nullptr;
  ZORVU::SaveResultFn* zorvuSaveResult = nullptr;
  ZORVU::GetConfFn* zorvuGetConf = nullptr;
  ZORVU::SetConfFn* zorvuSetConf = nullptr;
  ZORVU::GetVersionFn* zorvuGetVersion = nullptr;
  ZORVU::SetDebugFlagFn* zorvuSetDebugFlag = nullptr;
  ZORVU::GetFixedResolutionFn* zorvuGetFixedResolution = nullptr;
};

// The library stays loaded once bound: its destructor closes nothing.
class ZORVU_LD_API : public LD_API {
 public:
  ZORVU_LD_API();
  virtual ~ZORVU_LD_API() = default;
};

class ZORVU_Lite_LD_API : public LD_API {
 public:
  ZORVU_Lite_LD_API();
  virtual ~ZORVU_Lite_LD_API() = default;
};

// A fully bound loader, or an empty pointer when loading or binding failed
// (the loader's text is then on standard error).
std::shared_ptr<ZORVU_LD_API> getZorvuAPI();
std::shared_ptr<ZORVU_Lite_LD_API> getZorvuLiteAPI();

// Reports the loader's last error (standard error, then thrown) for a null value.
template <typename T>
void nullptrChecker(const T& value);

}  // namespace ZORVU_V2

namespace ZORVU_API_V2 {

// The front's handle: the back end's handle and which back end made it.
struct ZorvuPointer {
  std::shared_ptr<void> inner;
  int weightType = 1;
};

extern std::shared_ptr<ZORVU_V2::ZORVU_LD_API> zorvu_ptr;
extern std::shared_ptr<ZORVU_V2::ZORVU_Lite_LD_API> zorvu_lite_ptr;
// Held while a loader is created, so two first zorvuInit calls load once.
extern std::mutex loader_mutex;

}  // namespace ZORVU_API_V2
