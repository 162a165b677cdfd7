// The shared library itself: the exported names (unmangled where hosts bind
// them by name), nothing internal, and its load-time state.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "ov_test_util.h"

namespace {
// RTLD_NOW makes dlopen fail if a symbol can't be resolved, rather than at a later call. The
// destructor also runs when an ASSERT leaves the test early; pointers from dlsym must not be used
// after it.
struct Lib {
  void* h = dlopen((ovtest::LibDir() + "/libKarvond.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
  ~Lib() {
    if (h) dlclose(h);
  }
};
}  // namespace

TEST(KarvondExports, PlainAndMangledNamesResolveInternalsStayHidden) {
  Lib lib;
  ASSERT_NE(lib.h, nullptr) << dlerror();
  const char* plain[] = {"GetLibVersion", "GetLibVerion",       "SetLogPath",    "SetLogCallback", "SetParallelThread",
                         "SetConfigPath", "SetEnableSaveImage", "SaveFile",      "SaveImage",      "LoadFileString",
                         "LoadBinFile",   "GetFilesInDir",      "SetLoadOpenCV", "SetEnableGpu",   "GetGpuEnable"};
  for (const char* n : plain) EXPECT_NE(dlsym(lib.h, n), nullptr) << n;
  // A mangled name encodes the parameter types, so changing them breaks the lookup: _Z8Sleep_msi
  // is an 8-character name taking an int. The return type is not part of it, so a change there
  // goes unnoticed here.
  const char* mangled[] = {"_Z11GetDateTimev",
                           "_Z11Invalid2NanRN2cv3MatE",
                           "_Z12LoadJsonFileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_S4_",
                           "_Z12LoadJsonFileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_b",
                           "_Z12LoadJsonFileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_f",
                           "_Z12LoadJsonFileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_i",
                           "_Z13GetParentPathNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPm",
                           "_Z14GetCurrentPathNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPm",
                           "_Z8Sleep_msi",
                           "_ZN6OvTime12GetTotalTimeEv",
                           "_ZN6OvTime5ResetEv",
                           "_ZN6OvTimeC1Ev",
                           "_ZN6OvTimeD1Ev"};
  for (const char* n : mangled) EXPECT_NE(dlsym(lib.h, n), nullptr) << n;
  // dlsym on a handle also searches the library's dependencies, so none of them may export these
  // names either. IsGpuEnable is listed plain and mangled to cover both linkages.
  const char* hidden[] = {"initOpenCLAndLoad", "clGetPlatformIDs", "clSVMAlloc", "IsGpuEnable",
                          "_Z11IsGpuEnablev",  "base64_chars",     "cv_remap",   "is_gpu_valid"};
  for (const char* n : hidden) EXPECT_EQ(dlsym(lib.h, n), nullptr) << n;

  auto version = reinterpret_cast<const char* (*)()>(dlsym(lib.h, "GetLibVersion"));
  ASSERT_NE(version, nullptr);
  // The log test below repeats this exact string, so a version change has to touch both.
  EXPECT_STREQ(version(), "1.4.1,20260729_20");
}

TEST(KarvondExports, LoadsAndLogsThroughAHostSink) {
  Lib lib;
  ASSERT_NE(lib.h, nullptr);
  using Sink = void (*)(const char*, int, void*);
  static std::string got;
  static void* key = reinterpret_cast<void*>(1);
  auto set_cb = reinterpret_cast<int (*)(Sink, void*)>(dlsym(lib.h, "SetLogCallback"));
  auto set_path = reinterpret_cast<void (*)(const char*, int, bool)>(dlsym(lib.h, "SetLogPath"));
  ASSERT_TRUE(set_cb && set_path);
  // A lambda without captures converts to a plain function pointer, and it still reaches got and
  // key because they are static. It is registered before set_path, whose call produces the InitLog
  // line.
  EXPECT_EQ(set_cb([](const char* t, int, void* k) { got += t, key = k; }, &got), 0);
  set_path("/tmp", 0, true);
  EXPECT_NE(got.find("InitLog: Karvond Version:1.4.1,20260729_20"), std::string::npos) << got;
  // The callback gets null as its third argument, not the &got passed at registration; key started
  // at 1, so this also proves that it ran.
  EXPECT_EQ(key, nullptr);
  auto gpu = reinterpret_cast<bool (*)()>(dlsym(lib.h, "GetGpuEnable"));
  EXPECT_FALSE(gpu());
}
