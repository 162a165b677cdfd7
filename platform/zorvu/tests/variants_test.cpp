// The libZorvu stand-in and its test variants: exports, spy lines.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ov_elf.h"
#include "ov_test_util.h"
#include "zorvu/ZorvuAPI.h"

#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

// Returning a set lets exports be compared without regard to order, and lets a test erase a name
// from its own copy.
std::set<std::string> allNames() { return {std::begin(ZORVU::kExportNames), std::end(ZORVU::kExportNames)}; }

}  // namespace

// Each variant's symbol table must match its name set exactly, so one extra export fails the test
// just as a lost one does.
TEST(ZorvuStandin, VariantsExportTheirNames) {
  std::set<std::string> lacking = allNames();
  lacking.erase("zorvuSetConf");
  std::set<std::string> noPredict = allNames();
  noPredict.erase("zorvuSAMPredict");
  struct Case {
    std::string path;
    std::set<std::string> names;
    std::string soname;
  };
  const Case cases[] = {{ovtest::LibDir() + "/libZorvu.so", allNames(), "libZorvu.so"},
                        {std::string(SPY_DIR) + "/libZorvu.so", allNames(), "libZorvu.so"},
                        {std::string(SPY_DIR) + "/libZorvuLite.so", allNames(), "libZorvuLite.so"},
                        {std::string(MISSING_DIR) + "/libZorvuLite.so", lacking, "libZorvuLite.so"},
                        {std::string(ORACLE_DIR) + "/libZorvu.so", allNames(), "libZorvu.so"},
                        {std::string(ORACLE_NOPREDICT_DIR) + "/libZorvu.so", noPredict, "libZorvu.so"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ovtest::DefinedDynamicSymbols(c.path), c.names) << c.path;
    EXPECT_EQ(ovtest::Soname(c.path), c.soname) << c.path;
  }
}

TEST(ZorvuStandin, PlainStandinIsQuietAndSpyReportsEachCall) {
  void* plain = dlopen((ovtest::LibDir() + "/libZorvu.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  void* spy = dlopen((std::string(SPY_DIR) + "/libZorvuLite.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  // Stop here on a failed load: with glibc a null handle makes dlsym search the global scope
  // instead of failing.
  ASSERT_TRUE(plain && spy) << dlerror();
  for (void* lib : {plain, spy}) {
    auto init = reinterpret_cast<ZORVU::InitFn*>(dlsym(lib, "zorvuInit"));
    auto setThreads = reinterpret_cast<ZORVU::SetMaxThreadFn*>(dlsym(lib, "zorvuSetMaxThread"));
    auto res = reinterpret_cast<ZORVU::GetFixedResolutionFn*>(dlsym(lib, "zorvuGetFixedResolution"));
    auto version = reinterpret_cast<ZORVU::GetVersionFn*>(dlsym(lib, "zorvuGetVersion"));
    // Capture begins and ends inside each pass, so one library's output can't be counted against
    // the other.
    testing::internal::CaptureStderr();
    auto h = init("dir");
    setThreads(h, 3);
    // The first number is the handle's thread count, which starts at 1, so 3 shows that the
    // setter's value was kept in the handle.
    EXPECT_EQ(res(h)->first, 3);
    const std::string v = *version();
    const std::string err = testing::internal::GetCapturedStderr();
    if (lib == plain) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(v, "libZorvu stand-in 0.1");
    } else {
      // Lines come in call order. zorvuGetVersion takes no handle, so "-" stands where the
      // directory would be.
      EXPECT_EQ(err,
                "spy libZorvuLite zorvuInit dir\nspy libZorvuLite zorvuSetMaxThread dir 3\n"
                "spy libZorvuLite zorvuGetFixedResolution dir\nspy libZorvuLite zorvuGetVersion -\n");
      EXPECT_EQ(v, "libZorvuLite stand-in 0.1");
    }
  }
}

// The segment-anything oracle: no label image, no model; masks are label
// unions minus negatives, at the size of the last image; fault switches.
TEST(ZorvuStandin, OracleAnswersLabelUnions) {
  void* lib = dlopen((std::string(ORACLE_DIR) + "/libZorvu.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  auto init = reinterpret_cast<ZORVU::InitFn*>(dlsym(lib, "zorvuInit"));
  auto setImage = reinterpret_cast<ZORVU::SAMSetImageFn*>(dlsym(lib, "zorvuSAMSetImage"));
  auto predict = reinterpret_cast<ZORVU::SAMPredictFn*>(dlsym(lib, "zorvuSAMPredict"));
  // This must run before labels.png is written below, since the missing label image is what makes
  // init answer null.
  EXPECT_EQ(nullptr, init("."));
  // Three bands of two full columns each. Label 300 does not fit in 8 bits, so the case also
  // covers 16-bit reading.
  cv::Mat labels(4, 6, CV_16UC1, cv::Scalar(0));
  labels.colRange(0, 2).setTo(1);
  labels.colRange(2, 4).setTo(2);
  labels.colRange(4, 6).setTo(300);
  ASSERT_TRUE(cv::imwrite("labels.png", labels));
  auto h = init(".");
  ASSERT_NE(nullptr, h);
  // Points are (x, y). Row one hits labels 1 and 300; in row two the negative at (4, 0) removes
  // all of 300 despite the positive at (5, 3); in row three (-1, 0) and (6, 0) lie outside and are
  // skipped, leaving label 2; no points give an all-zero mask.
  struct Case {
    std::vector<std::pair<int, int>> pts;
    std::vector<int> lab;
    std::vector<int> cols;  // columns set in the mask
  } cases[] = {{{{0, 0}, {5, 3}}, {1, 1}, {0, 1, 4, 5}},
               {{{0, 0}, {5, 3}, {4, 0}}, {1, 1, 0}, {0, 1}},
               {{{2, 1}, {-1, 0}, {6, 0}}, {1, 1, 1}, {2, 3}},
               {{}, {}, {}}};
  for (const auto& c : cases) {
    auto mask = predict(h, c.pts, c.lab, true, false);
    ASSERT_TRUE(mask && mask->type() == CV_8UC1 && mask->size() == labels.size());
    cv::Mat expect(labels.size(), CV_8UC1, cv::Scalar(0));
    for (int col : c.cols) expect.col(col).setTo(255);
    EXPECT_EQ(0, cv::norm(*mask, expect, cv::NORM_INF));
  }
  // Only the size is used, so the pixels stay unset. Prompts are now read in 12 x 8 coordinates,
  // where (11, 7) falls on label 300.
  setImage(h, cv::Mat(8, 12, CV_8UC3));
  auto big = predict(h, {{11, 7}}, {1}, true, false);
  ASSERT_EQ(cv::Size(12, 8), big->size());
  EXPECT_EQ(32, cv::countNonZero(*big));  // label 300 scaled to 4 x 8 pixels
  // The temporary stream closes at the end of the statement, so the word is on disk before
  // predict, which rereads the file on every call.
  std::ofstream("fault") << "null";
  EXPECT_EQ(nullptr, predict(h, {{0, 0}}, {1}, true, false));
  std::ofstream("fault") << "empty";
  EXPECT_TRUE(predict(h, {{0, 0}}, {1}, true, false)->empty());
  std::ofstream("fault") << "throw";
  EXPECT_THROW(predict(h, {{0, 0}}, {1}, true, false), std::runtime_error);
}
