// The libZorvu stand-in and its test variants: exports, spy lines.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include "ov_elf.h"
#include "ov_test_util.h"
#include "zorvu/ZorvuAPI.h"

namespace {

std::set<std::string> allNames() { return {std::begin(ZORVU::kExportNames), std::end(ZORVU::kExportNames)}; }

}  // namespace

TEST(ZorvuStandin, VariantsExportTheirNames) {
  std::set<std::string> lacking = allNames();
  lacking.erase("zorvuSetConf");
  struct Case {
    std::string path;
    std::set<std::string> names;
    std::string soname;
  };
  const Case cases[] = {{ovtest::LibDir() + "/libZorvu.so", allNames(), "libZorvu.so"},
                        {std::string(SPY_DIR) + "/libZorvu.so", allNames(), "libZorvu.so"},
                        {std::string(SPY_DIR) + "/libZorvuLite.so", allNames(), "libZorvuLite.so"},
                        {std::string(MISSING_DIR) + "/libZorvuLite.so", lacking, "libZorvuLite.so"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ovtest::DefinedDynamicSymbols(c.path), c.names) << c.path;
    EXPECT_EQ(ovtest::Soname(c.path), c.soname) << c.path;
  }
}

TEST(ZorvuStandin, PlainStandinIsQuietAndSpyReportsEachCall) {
  void* plain = dlopen((ovtest::LibDir() + "/libZorvu.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  void* spy = dlopen((std::string(SPY_DIR) + "/libZorvuLite.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_TRUE(plain && spy) << dlerror();
  for (void* lib : {plain, spy}) {
    auto init = reinterpret_cast<ZORVU::InitFn*>(dlsym(lib, "zorvuInit"));
    auto setThreads = reinterpret_cast<ZORVU::SetMaxThreadFn*>(dlsym(lib, "zorvuSetMaxThread"));
    auto res = reinterpret_cast<ZORVU::GetFixedResolutionFn*>(dlsym(lib, "zorvuGetFixedResolution"));
    auto version = reinterpret_cast<ZORVU::GetVersionFn*>(dlsym(lib, "zorvuGetVersion"));
    testing::internal::CaptureStderr();
    auto h = init("dir");
    setThreads(h, 3);
    EXPECT_EQ(res(h)->first, 3);
    const std::string v = *version();
    const std::string err = testing::internal::GetCapturedStderr();
    if (lib == plain) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(v, "libZorvu stand-in 0.1");
    } else {
      EXPECT_EQ(err,
                "spy libZorvuLite zorvuInit dir\nspy libZorvuLite zorvuSetMaxThread dir 3\n"
                "spy libZorvuLite zorvuGetFixedResolution dir\nspy libZorvuLite zorvuGetVersion -\n");
      EXPECT_EQ(v, "libZorvuLite stand-in 0.1");
    }
  }
}
