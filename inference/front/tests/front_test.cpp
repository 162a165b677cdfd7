// The front: choice of back end from the weight directory, forwarding to the
// real lite back end and to the libZorvu stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <opencv2/core.hpp>

#include "ZorvuWrapper.h"
#include "front_test_util.h"
#include "lite_pack.h"
#include "rknn_standin.h"
#include "zorvu_lite/ZorvuLiteResult.h"
#include "zorvu_v2/ZorvuV2API.h"

using namespace fronttest;

// The suffix is the text after the last dot and the stem the text before it, so "a.b.c" gives "c"
// and "a.b". A name without a dot is both its own suffix and its own stem, and "trail." gives the
// suffix "trail" with an empty stem.
TEST(FrontFileInfo, SuffixAndStem) {
  struct Case {
    std::string name, suffix, stem;
  };
  const Case cases[] = {{"Backbone.zorvur2l", "zorvur2l", "Backbone"},
                        {"a.b.c", "c", "a.b"},
                        {"noext", "noext", "noext"},
                        {".hidden", "hidden", ""},
                        {"trail.", "trail", ""},
                        {"a..b", "b", "a."}};
  for (const auto& c : cases) {
    FileInfo f(false, c.name, "d");
    EXPECT_EQ(f.suffix, c.suffix) << c.name;
    EXPECT_EQ(f.stem, c.stem) << c.name;
    EXPECT_EQ(f.dir, "d");
  }
}

// Type 2 needs an entry whose suffix is exactly "zorvur2l": capitals or a further ".bak" give 1,
// while a folder with that suffix counts like a file. A missing directory, or a path that names a
// file, also gives 1, with nothing on standard error.
TEST(FrontWeightType, FromTheEntriesOfTheDirectory) {
  struct Case {
    std::string dir;
    int type;
  };
  const Case cases[] = {
      {dirWith("lite", {"config.json", "Backbone.zorvur2l"}), 2},
      {dirWith("caps", {"config.json", "Backbone.ZORVUR2L"}), 1},
      {dirWith("extra", {"config.json", "Backbone.zorvur2l.bak"}), 1},
      {dirWith("sub", {"weights.zorvur2l/"}), 2},
      {dirWith("v3", {"config.json", "model.zorvur3"}), 1},
      {"does/not/exist", 1},
      {dirWith("plain", {"file.zorvur2l"}) + "/file.zorvur2l", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StderrOf([&] { EXPECT_EQ(getWeightType(c.dir), c.type) << c.dir; }), "");
  }
  // An empty argument scans the working directory.
  EXPECT_EQ(getWeightType(""), 1);
  // The call above has to see the working directory before this entry is added. The "lite" folder
  // already holds such an entry, so the 1 also shows that subfolders are not searched.
  dirWith(".", {"Backbone.zorvur2l"});
  EXPECT_EQ(getWeightType(""), 2);
}

TEST(FrontWeightType, UnreadableWorkingDirectory) {
  std::filesystem::create_directories("gone");
  ASSERT_EQ(chdir("gone"), 0);
  // Removing the directory the process stands in makes getcwd fail, so there is no path to scan
  // and the type falls back to 1.
  std::filesystem::remove("../gone");
  int type = 0;
  EXPECT_EQ(StderrOf([&] { type = getWeightType(""); }), "Unable to getcwd!\n");
  EXPECT_EQ(type, 1);
  ASSERT_EQ(chdir(".."), 0);
}

TEST(FrontLite, RunsALiteDirectoryEndToEnd) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"width", 32}, {"height", 16}}, "ssfc");
  lite_pack::writeLiteDir({{"recipe", "PDCN"}}, "pdcn");
  {
    auto h = zorvuInit("ssfc");
    EXPECT_EQ(static_cast<ZORVU_API_V2::ZorvuPointer*>(h.get())->weightType, 2);
    EXPECT_EQ(*zorvuGetVersion(h), "0.0.1,20240417");
    EXPECT_EQ(*zorvuGetHeads(h), std::vector<std::string>{"Head_00-SSFC"});
    EXPECT_EQ(*zorvuGetFixedResolution(h), std::make_pair(32, 16));
    // cv::Mat takes rows first, so 16 by 32 matches the model's width 32 and height 16. Only
    // channel 1 is non-zero, and all 512 pixels are expected in class 1.
    cv::Mat img(16, 32, CV_8UC3, cv::Scalar(0, 9, 0));
    auto out = zorvuInference(h, img);
    auto* r = static_cast<SemanticSegmentationResultE*>(out->at("Head_00-SSFC").at(0).get());
    EXPECT_EQ(cv::countNonZero(r->seg_result == 1), 32 * 16);
    // Functions the lite back end does not offer fail with its own error.
    std::string what;
    EXPECT_EQ(StderrOf([&] { zorvuSAMPredict(h, {{1, 1}}, {1}, false, false); }, &what), "");
    EXPECT_EQ(what, "Not implemented error");

    auto p = zorvuInit("pdcn");
    auto points = zorvuInference(p, cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)));
    auto* pt = static_cast<PointResultE*>(points->at("Head_00-PDCN").at(1).get());
    EXPECT_FLOAT_EQ(pt->x0, 84.0f);
    EXPECT_FLOAT_EQ(pt->y0, 40.0f);
    // Both h and p are still alive here with one context each; leaving the block drops them, and
    // the count must then be 0.
    EXPECT_EQ(rknn_standin_live_contexts(), 2);
  }
  // The front's handle owned the back end's model.
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
}

TEST(FrontFull, OtherDirectoriesGoToLibZorvu) {
  auto h = zorvuInit("does/not/exist");
  EXPECT_EQ(static_cast<ZORVU_API_V2::ZorvuPointer*>(h.get())->weightType, 1);
  EXPECT_EQ(*zorvuGetVersion(h), "libZorvu stand-in 0.1");
  zorvuSetMaxThread(h, 6);
  EXPECT_EQ(zorvuGetFixedResolution(h)->first, 6);
  EXPECT_EQ(zorvuGetWeightIDs(h)->at("libZorvu"), "does/not/exist");
}

TEST(FrontFull, HandleWithAnotherWeightTypeIsRefused) {
  auto h = zorvuInit("x");
  // The back end is picked from the weightType in the handle, so a 3 matches neither library and
  // the call throws.
  static_cast<ZORVU_API_V2::ZorvuPointer*>(h.get())->weightType = 3;
  std::string what;
  EXPECT_EQ(StderrOf([&] { zorvuGetHeads(h); }, &what), "");
  EXPECT_EQ(what, "Wrong Weight Type!");
  StderrOf([&] { zorvuGetVersion(h); }, &what);
  EXPECT_EQ(what, "Wrong Weight Type!");
}

// Odd indices ask for the lite back end and even ones for libZorvu, three threads each, so the
// first load of both is contended.
TEST(FrontLite, FirstInitsOnManyThreadsLoadOnce) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}}, "ssfc");
  std::vector<std::shared_ptr<void>> handles(6);
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (size_t i = 0; i < handles.size(); ++i)
    threads.emplace_back([&handles, i] { handles[i] = zorvuInit(i % 2 ? "ssfc" : "elsewhere"); });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ZORVU_API_V2::zorvu_lite_ptr && ZORVU_API_V2::zorvu_ptr);
  for (size_t i = 0; i < handles.size(); ++i)
    EXPECT_EQ(static_cast<ZORVU_API_V2::ZorvuPointer*>(handles[i].get())->weightType, i % 2 ? 2 : 1);
}
