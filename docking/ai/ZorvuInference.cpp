/*
 * Loads the ZorvuV3 back end at run time and runs segmentation through function pointers looked up
 * by name. Constructing a ZorvuInference opens the library, binds its functions, creates the model
 * and checks its head and resolution; run then sets the threshold and returns the result map.
 * Objects made by the back end need its code to be destroyed, so the library handle is shared and
 * must be released last, both in Impl and in the returned results.
 */
#include "ZorvuInference.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

#include <spdlog/logger.h>

#include "zorvu_v3/ZorvuV3API.h"

namespace algPlatform_QH {

namespace fs = std::filesystem;

namespace {

class Library {
 public:
  Library();
  ~Library() {
    if (handle) dlclose(handle);
  }
  // A copy would close the same handle a second time.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void* handle = nullptr;
};

// The back end lives in <base>/lib/3rd/zorvu3/lib/rku20 beside the docking library's lib folder.
std::string loadPath() {
  // Asks the loader which file contains this function, which yields the docking library's own
  // location without any configuration.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&zorvuV3LibraryPath), &info) == 0 || !info.dli_fname || !*info.dli_fname)
    throw std::runtime_error("Cannot load ZorvuV3: the docking library cannot locate its own file");
  const fs::path own(info.dli_fname);
  // A relative name would make the back end's path depend on the working directory, so it is
  // refused.
  if (!own.has_root_directory())
    throw std::runtime_error(std::string("Cannot load ZorvuV3: the docking library file has no absolute path: ") +
                             info.dli_fname);
  return zorvuV3LibraryPath(own.parent_path().string());
}

// An override that is not empty replaces the derived path entirely. RTLD_NOW resolves symbols at
// once, so an unresolved one fails here and not in the middle of a frame.
Library::Library() {
  const std::string path = zorvuV3LibraryOverride().empty() ? loadPath() : zorvuV3LibraryOverride();
  handle = dlopen(path.c_str(), RTLD_NOW);
  if (!handle) {
    const char* err = dlerror();
    throw std::runtime_error("Cannot load ZorvuV3: " + path + ": " + (err ? err : ""));
  }
}

}  // namespace

// Returns a reference to one shared string; a change affects only libraries opened afterwards.
std::string& zorvuV3LibraryOverride() {
  static std::string path;
  return path;
}

// Both /opt/dock/lib and /opt/dock/lib/plugins lead to the base /opt/dock, because a folder named
// plugins is taken to lie one level deeper.
std::string zorvuV3LibraryPath(const std::string& ownDirectory) {
  const fs::path d = fs::path(ownDirectory).lexically_normal();
  fs::path dir = d;
  // A trailing slash leaves an empty last part, which would make parent_path drop only the slash
  // and give the wrong base.
  if (!dir.empty() && !dir.has_filename()) dir = dir.parent_path();
  fs::path base = dir.parent_path();
  if (dir.filename() == "plugins") base = dir.parent_path().parent_path();
  return (base / "lib" / "3rd" / "zorvu3" / "lib" / "rku20" / "libZorvuV3.so").string();
}

// The function pointers are valid only while library is held. It is declared before model, so it
// is also destroyed after it.
struct ZorvuInference::Impl {
  std::shared_ptr<Library> library;
  decltype(&zorvuInit) init = nullptr;
  decltype(&zorvuInference) inference = nullptr;
  decltype(&zorvuGetHeads) getHeads = nullptr;
  decltype(&zorvuGetFixedResolution) getFixedResolution = nullptr;
  decltype(&zorvuGetHeadInfoForLog) getHeadInfo = nullptr;
  decltype(&zorvuGetConf) getConf = nullptr;
  decltype(&zorvuSetConf) setConf = nullptr;
  std::shared_ptr<void> model;

  Impl() : library(std::make_shared<Library>()) {
    bind(init, "zorvuInit");
    bind(inference, "zorvuInference");
    bind(getHeads, "zorvuGetHeads");
    bind(getFixedResolution, "zorvuGetFixedResolution");
    bind(getHeadInfo, "zorvuGetHeadInfoForLog");
    bind(getConf, "zorvuGetConf");
    bind(setConf, "zorvuSetConf");
  }
  ~Impl() { model.reset(); }  // library code runs here, so before the library share goes

  // An absent symbol throws from the Impl constructor, whose finished library member then closes
  // the handle again.
  template <typename F>
  void bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(library->handle, name));
    if (!fn) throw std::runtime_error(std::string("ZorvuV3 API missing: ") + name);
  }
};

// The destructor does not run when a constructor throws, so impl is deleted by hand before the
// exception goes on.
ZorvuInference::ZorvuInference(const std::string& modelDirectory) : impl(new Impl()) {
  try {
    impl->model = impl->init(modelDirectory, nullptr);
    if (!impl->model) throw std::runtime_error("ZorvuV3 returned a null model");
    auto heads = impl->getHeads(impl->model);
    // run reads only the IS26 result, so a model with other or additional heads is refused at
    // loading.
    if (!heads || heads->size() != 1 || (*heads)[0] != "IS26")
      throw std::runtime_error("QuorlHarbent requires one ZorvuV3 IS26 segmentation head");
    const auto size = inputSize();
    if (size.first <= 0 || size.second <= 0) throw std::runtime_error("ZorvuV3 returned an invalid model resolution");
  } catch (...) {
    delete impl;
    throw;
  }
}

ZorvuInference::~ZorvuInference() { delete impl; }

std::pair<int, int> ZorvuInference::inputSize() const {
  auto r = impl->getFixedResolution(impl->model);
  if (!r) throw std::runtime_error("ZorvuV3 returned no model resolution");
  return {r->first, r->second};
}

std::string ZorvuInference::description() const {
  auto s = impl->getHeadInfo(impl->model);
  return s ? *s : std::string("ZorvuV3");
}

// The threshold is stored in the model's configuration, not passed with the image, so it must be
// set before the inference call and stays in force until the next run.
std::shared_ptr<ZorvuResultMap> ZorvuInference::run(const cv::Mat& image, float threshold) {
  auto conf = impl->getConf(impl->model);
  if (!conf) throw std::runtime_error("ZorvuV3 returned no confidence configuration");
  conf->at("IS26")["default"] = threshold;
  impl->setConf(impl->model, *conf);
  std::shared_ptr<ZorvuResultMap> res = impl->inference(impl->model, image);
  if (!res || res->find("IS26") == res->end()) throw std::runtime_error("ZorvuV3 returned no IS26 result");
  // The result objects' code lives in the back end: the map keeps it open.
  struct Keeper {
    std::shared_ptr<Library> library;
    std::shared_ptr<ZorvuResultMap> results;
    // The results go first because destroying them runs back-end code; releasing the library may
    // close it if this was the last share.
    void operator()(ZorvuResultMap*) {
      results.reset();
      library.reset();
    }
  };
  ZorvuResultMap* raw = res.get();
  // The deleter holds its own share of the library, so the returned map may outlive this
  // ZorvuInference. The raw pointer is read beforehand because res is moved into the deleter.
  return std::shared_ptr<ZorvuResultMap>(raw, Keeper{impl->library, std::move(res)});
}

}  // namespace algPlatform_QH
