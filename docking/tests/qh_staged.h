// A staged copy of the docking library (and, on request, of the V3 back
// end) in the test's working directory, opened the way hosts open it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ov_test_util.h"
#include "quorl_harbent/QuorlHarbentApi.h"

namespace qhtest {

namespace fs = std::filesystem;

struct QhApi {
  void* lib = nullptr;
  decltype(&qh_init) init = nullptr;
  decltype(&qh_getParam) getParam = nullptr;
  decltype(&qh_setParam) setParam = nullptr;
  decltype(&qh_setImage) setImage = nullptr;
  decltype(&qh_run) run = nullptr;
  decltype(&qh_getResult) getResult = nullptr;
  decltype(&qh_getResultCVImage) getResultCVImage = nullptr;
  decltype(&qh_getResultPointCloud) getResultPointCloud = nullptr;
  decltype(&qh_setWorkID) setWorkID = nullptr;
  decltype(&qh_getVersion) getVersion = nullptr;
  decltype(&qh_getResultInternal) getResultInternal = nullptr;
  decltype(&qh_getResultCVImage2) getResultCVImage2 = nullptr;
  decltype(&qh_getResultPointCloud2) getResultPointCloud2 = nullptr;
};

inline void copyInto(const fs::path& from, const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
}

// Copies the back end (or another library built as libZorvuV3.so) under <base>/lib/3rd/zorvu3/lib/rku20.
inline void stageBackend(const fs::path& base, const fs::path& backend) {
  const fs::path dir = base / "lib/3rd/zorvu3/lib/rku20";
  copyInto(backend, dir, "libZorvuV3.so");
  copyInto(fs::path(ovtest::LibDir()) / "librknnrt.so.1", dir, "librknnrt.so.1");
}

// Copies libQuorlHarbent and libSelvaTrix into `dir` (e.g. opt/lib or opt/lib/plugins) and binds every qh_ name.
inline QhApi stageDocking(const fs::path& dir) {
  copyInto(fs::path(ovtest::LibDir()) / "libQuorlHarbent.so", dir, "libQuorlHarbent.so");
  // The geometry library ships beside it (found through $ORIGIN).
  copyInto(fs::path(ovtest::LibDir()) / "libSelvaTrix.so.1", dir, "libSelvaTrix.so.1");
  QhApi api;
  const std::string path = fs::absolute(dir / "libQuorlHarbent.so").string();
  api.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(api.lib, nullptr) << dlerror();
  if (!api.lib) return api;
#define QH_BIND(field, name) api.field = reinterpret_cast<decltype(api.field)>(dlsym(api.lib, name))
  QH_BIND(init, "qh_init");
  QH_BIND(getParam, "qh_getParam");
  QH_BIND(setParam, "qh_setParam");
  QH_BIND(setImage, "qh_setImage");
  QH_BIND(run, "qh_run");
  QH_BIND(getResult, "qh_getResult");
  QH_BIND(getResultCVImage, "qh_getResultCVImage");
  QH_BIND(getResultPointCloud, "qh_getResultPointCloud");
  QH_BIND(setWorkID, "qh_setWorkID");
  QH_BIND(getVersion, "qh_getVersion");
  QH_BIND(getResultInternal, "qh_getResultInternal");
  QH_BIND(getResultCVImage2, "qh_getResultCVImage2");
  QH_BIND(getResultPointCloud2, "qh_getResultPointCloud2");
#undef QH_BIND
  EXPECT_TRUE(api.init && api.getParam && api.setParam && api.setImage && api.run && api.getResult &&
              api.getResultCVImage && api.getResultPointCloud && api.setWorkID && api.getVersion &&
              api.getResultInternal && api.getResultCVImage2 && api.getResultPointCloud2);
  return api;
}

}  // namespace qhtest
