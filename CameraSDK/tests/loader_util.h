// Counting the bound function objects of the run-time loaders, and runs of
// a test program where no depth-processing library can be found.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "cam_test_util.h"
#include "lib_loader.h"

namespace camtest {

inline std::set<std::string> BoundKarvondNames() {
  std::set<std::string> out;
#define OV_TEST_BOUND(name, sig) \
  if (ZTAPI::qv_##name) out.insert(#name);
  OV_KARVOND_FUNCTIONS(OV_TEST_BOUND)
#undef OV_TEST_BOUND
  return out;
}

inline std::set<std::string> BoundMppNames() {
  std::set<std::string> out;
#define OV_TEST_MPP(name) \
  if (ZTAPI::name##_) out.insert(#name);
  OV_MPP_FUNCTIONS(OV_TEST_MPP)
#undef OV_TEST_MPP
  return out;
}

// True in the copy RunWithoutKarvond starts.
inline bool WithoutKarvond() { return std::getenv("OV_CAM_NO_KARVOND") != nullptr; }

// Runs one test of this program again as a copy in ./bin, where its RUNPATH
// reaches no libKarvond, and expects it to pass.
inline void RunWithoutKarvond(const std::string& test) {
  struct stat st;
  if (stat("/opt/VESKO/lib/libKarvond.so", &st) == 0) GTEST_SKIP() << "an installed library would be found";
  mkdir("bin", 0755);
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  ASSERT_EQ(0, Run(std::string("cp ") + self + " bin/probe"));
  int rc = Run("env -u LD_LIBRARY_PATH OV_CAM_NO_KARVOND=1 ./bin/probe --gtest_filter=" + test + " > probe.log 2>&1");
  std::ifstream log("probe.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(rc)) << text;
  EXPECT_EQ(0, WEXITSTATUS(rc)) << text;
  EXPECT_NE(std::string::npos, text.find("[  PASSED  ] 1 test")) << text;
}

}  // namespace camtest
