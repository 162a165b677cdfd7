// libZorvuLite as hosts see it: loaded by file name, exactly the eighteen
// names, results read through the public result classes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/core.hpp>

#include "lite_pack.h"
#include "lite_test_util.h"
#include "ov_elf.h"
#include "ov_child.h"
#include "ov_test_util.h"
#include "zorvu_lite/ZorvuLiteAPI.h"

TEST(LiteLibrary, ExportsExactlyTheEighteenNames) {
  const std::string lib = ovtest::LibDir() + "/libZorvuLite.so";
  const std::set<std::string> want(std::begin(ZORVU::kExportNames), std::end(ZORVU::kExportNames));
  EXPECT_EQ(want.size(), 18u);
  EXPECT_EQ(ovtest::DefinedDynamicSymbols(lib), want);
  EXPECT_EQ(ovtest::Soname(lib), "libZorvuLite.so");
}

TEST(LiteLibrary, HostRunsASemanticDirectoryByName) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"width", 32}, {"height", 16}}, "w");
  void* lib = dlopen("libZorvuLite.so", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<ZORVU::InitFn*>(dlsym(lib, "zorvuInit"));
  auto infer = reinterpret_cast<ZORVU::InferenceFn*>(dlsym(lib, "zorvuInference"));
  ASSERT_TRUE(init && infer);
  cv::Mat img(16, 32, CV_8UC3, cv::Scalar(0, 0, 9));
  auto out = infer(init("w"), img);
  auto* r = static_cast<SemanticSegmentationResultE*>(out->at("Head_00-SSFC").at(0).get());
  EXPECT_EQ(cv::countNonZero(r->seg_result == 2), 32 * 16);
}

// A process that loaded the runner once keeps it: this test needs one that
// never did, and whose library path does not lead to the runner either.
TEST(LiteLibrary, MissingRunnerFailsWithTheLoaderText) {
  if (!ovtest::FreshProcessForThisTest(ovtest::LibDir())) return;
  ASSERT_FALSE(ovtest::LibDirOnSearchPath()) << "the library folder is still on LD_LIBRARY_PATH";
  // A copy of the back end in a folder without the runner: its own search
  // path finds no libPramfel.so.
  std::filesystem::create_directories("alone");
  std::filesystem::copy_file(ovtest::LibDir() + "/libZorvuLite.so", "alone/libZorvuLite.so");
  lite_pack::writeLiteDir({{"recipe", "SSFC"}}, "w");
  void* lib = dlopen((std::filesystem::current_path() / "alone/libZorvuLite.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<ZORVU::InitFn*>(dlsym(lib, "zorvuInit"));
  std::string what;
  const std::string err = litetest::StderrOf([&] { init("w"); }, &what);
  EXPECT_EQ(what, "ERROR! libPramfel.so: cannot open shared object file: No such file or directory");
  EXPECT_EQ(err, what + "\n");
}
