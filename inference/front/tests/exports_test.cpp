// libZorvuV2 as hosts see it: the eighteen names, the dynamic loader as its
// only library beyond the C and C++ run-time, and the loader's text when a
// back end cannot be found.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/core.hpp>

#include "front_test_util.h"
#include "lite_pack.h"
#include "ov_child.h"
#include "ov_elf.h"
#include "ov_test_util.h"
#include "zorvu/ZorvuAPI.h"
#include "zorvu_lite/ZorvuLiteResult.h"

TEST(FrontLibrary, ExportsTheEighteenNamesAndNeedsNoBackEnd) {
  const std::string lib = ovtest::LibDir() + "/libZorvuV2.so";
  EXPECT_EQ(ovtest::DefinedDynamicSymbols(lib),
            std::set<std::string>(std::begin(ZORVU::kExportNames), std::end(ZORVU::kExportNames)));
  EXPECT_EQ(ovtest::Soname(lib), "libZorvuV2.so.2");
  const std::set<std::string> allowed = {"libc.so.6", "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libdl.so.2"};
  for (const auto& needed : ovtest::DynamicStrings(lib, DT_NEEDED)) {
    const bool sanitizer = needed.rfind("libasan", 0) == 0 || needed.rfind("libubsan", 0) == 0 ||
                           needed.rfind("libtsan", 0) == 0;  // sanitizer builds only
    EXPECT_TRUE(allowed.count(needed) || sanitizer) << needed;
  }
}

TEST(FrontLibrary, BackEndsThatCannotBeOpened) {
  // In a process that has loaded a back end already the loader hands that
  // one out by its name, so this runs where none is loaded, and where the
  // library path does not lead to one either.
  ovtest::InFreshProcess([] {
    ASSERT_FALSE(ovtest::LibDirOnSearchPath()) << "the library folder is still on LD_LIBRARY_PATH";
    // A copy of the front in a folder without back ends.
    std::filesystem::create_directories("alone");
    std::filesystem::copy_file(ovtest::LibDir() + "/libZorvuV2.so", "alone/libZorvuV2.so");
    void* lib = dlopen((std::filesystem::current_path() / "alone/libZorvuV2.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<ZORVU::InitFn*>(dlsym(lib, "zorvuInit"));
    ASSERT_NE(init, nullptr);
    fronttest::dirWith("lite", {"Backbone.zorvur2l"});
    struct Case {
      std::string dir, file;
    };
    for (const Case& c : {Case{"lite", "libZorvuLite.so"}, Case{"other", "libZorvu.so"}}) {
      std::string what;
      const std::string err = fronttest::StderrOf([&] { init(c.dir); }, &what);
      EXPECT_EQ(err, c.file + ": cannot open shared object file: No such file or directory\n");
      EXPECT_EQ(what, "Invalid " + c.file + "!!!");
    }
  }, ovtest::LibDir());
}

TEST(FrontLibrary, HostRunsLiteDirectoriesThroughTheFront) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"width", 32}, {"height", 16}}, "ssfc");
  lite_pack::writeLiteDir({{"recipe", "PDCN"}}, "pdcn");
  void* lib = dlopen("libZorvuV2.so", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto init = reinterpret_cast<ZORVU::InitFn*>(dlsym(lib, "zorvuInit"));
  auto infer = reinterpret_cast<ZORVU::InferenceFn*>(dlsym(lib, "zorvuInference"));
  ASSERT_TRUE(init && infer);
  auto seg = infer(init("ssfc"), cv::Mat(16, 32, CV_8UC3, cv::Scalar(0, 0, 5)));
  auto* s = static_cast<SemanticSegmentationResultE*>(seg->at("Head_00-SSFC").at(0).get());
  EXPECT_EQ(cv::countNonZero(s->seg_result == 2), 32 * 16);
  auto points = infer(init("pdcn"), cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)));
  auto* p = static_cast<PointResultE*>(points->at("Head_00-PDCN").at(1).get());
  EXPECT_FLOAT_EQ(p->x0, 84.0f);
  EXPECT_FLOAT_EQ(p->y0, 40.0f);
}
