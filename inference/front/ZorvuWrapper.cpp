/*
 * Chooses a back end by looking for a file suffix in the weight directory, and binds a back end's
 * functions from its shared library at run time. Constructing a loader sets the library name,
 * opens it and resolves each function by name; the first failure throws. The getter functions turn
 * that exception into an empty pointer, so callers must test the result.
 */
#include "ZorvuWrapper.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <stdexcept>

FileInfo::FileInfo(bool isDirectory, const std::string& entry, const std::string& directory)
    : isDir(isDirectory), name(entry), dir(directory) {
  getSuffix(entry);
}

void FileInfo::getSuffix(const std::string& entry) {
  // Split at every dot: a leading dot gives an empty first part, a trailing
  // dot no empty last part.
  std::vector<std::string> parts;
  std::stringstream in(entry);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  suffix = parts.empty() ? std::string() : parts.back();
  // Takes off the suffix and its dot: "a.zorvur2l" has 10 - 8 - 1 = 1 character of stem. A name
  // without a dot is its own suffix, which gives -1, and the stem is then the whole name.
  const long stemLength = static_cast<long>(entry.size()) - static_cast<long>(suffix.size()) - 1;
  stem = stemLength < 0 ? entry : entry.substr(0, static_cast<size_t>(stemLength));
}

namespace OS {

std::shared_ptr<std::string> getCwd() {
  char buffer[1000];
  if (getcwd(buffer, sizeof(buffer)) != nullptr) return std::make_shared<std::string>(buffer);
  std::cerr << "Unable to getcwd!" << std::endl;
  return std::make_shared<std::string>();
}

}  // namespace OS

int getWeightType(const std::string& directory) {
  const std::string path = directory.empty() ? *OS::getCwd() : directory;
  std::vector<FileInfo> entries;
  // A directory that cannot be opened leaves the list empty, and the answer is then 1.
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(std::to_string(e->d_type) == "4", name, directory);
    }
    closedir(d);
  }
  // Only the suffix counts: a subdirectory matches too, as does an entry named just "zorvur2l".
  for (const auto& f : entries)
    if (f.suffix == "zorvur2l") return 2;
  return 1;
}

namespace ZORVU_V2 {

template <typename T>
void nullptrChecker(const T& value) {
  if (value != nullptr) return;
  // dlerror clears the stored error when read, so its text is fetched once and kept. It may be
  // null, hence the fallback text.
  const char* err = dlerror();
  const std::string text = err ? err : "dynamic loader error";
  std::cerr << text << std::endl;
  throw std::runtime_error(text);
}

namespace {

template <typename Fn>
void bind(void* lib, const char* name, Fn*& slot) {
  slot = reinterpret_cast<Fn*>(dlsym(lib, name));
  nullptrChecker(slot);
}

}  // namespace

void LD_API::initPointer() {
  // Lazy binding puts off resolving the library's own function references until they are first
  // called. The handle is checked before any lookup, since dlsym on a null handle can search the
  // whole process and find a function of the same name elsewhere.
  handle = dlopen(fileName.c_str(), RTLD_LAZY);
  nullptrChecker(handle);
  // All names are required: one absent symbol makes the whole loader fail.
  bind(handle, "zorvuInit", zorvuInit);
  bind(handle, "zorvuInference", zorvuInference);
  bind(handle, "zorvuInferenceWithFlags", zorvuInferenceWithFlags);
  bind(handle, "zorvuInference3D", zorvuInference3D);
  bind(handle, "zorvuInference3DWithFlags", zorvuInference3DWithFlags);
  bind(handle, "zorvuSAMSetImage", zorvuSAMSetImage);
  bind(handle, "zorvuSAMPredict", zorvuSAMPredict);
  bind(handle, "zorvuGetHeads", zorvuGetHeads);
  bind(handle, "zorvuGetClasses", zorvuGetClasses);
  bind(handle, "zorvuSetMaxThread", zorvuSetMaxThread);
  bind(handle, "zorvuGetHeadInfoForLog", zorvuGetHeadInfoForLog);
  bind(handle, "zorvuGetWeightIDs", zorvuGetWeightIDs);
  bind(handle, "zorvuSaveResult", zorvuSaveResult);
  bind(handle, "zorvuGetConf", zorvuGetConf);
  bind(handle, "zorvuSetConf", zorvuSetConf);
  bind(handle, "zorvuGetVersion", zorvuGetVersion);
  bind(handle, "zorvuSetDebugFlag", zorvuSetDebugFlag);
  bind(handle, "zorvuGetFixedResolution", zorvuGetFixedResolution);
}

ZORVU_LD_API::ZORVU_LD_API() {
  // Must be set before initPointer reads it. Without a slash in the name, dlopen uses the system's
  // library search path.
  fileName = "libZorvu.so";
  initPointer();
}

ZORVU_Lite_LD_API::ZORVU_Lite_LD_API() {
  fileName = "libZorvuLite.so";
  initPointer();
}

std::shared_ptr<ZORVU_LD_API> getZorvuAPI() {
  try {
    return std::make_shared<ZORVU_LD_API>();
  } catch (...) {
    // The reason was already written to standard error by nullptrChecker if opening or binding
    // failed.
    return nullptr;
  }
}

std::shared_ptr<ZORVU_Lite_LD_API> getZorvuLiteAPI() {
  try {
    return std::make_shared<ZORVU_Lite_LD_API>();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace ZORVU_V2
