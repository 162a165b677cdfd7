// Every export of the front reaches the function of the same name in the
// back end that made the handle, with the arguments unchanged and the result
// handed back unchanged. Runs with the spy back ends first on the search path.
#include <gtest/gtest.h>

#include "front_test_util.h"
#include "zorvu_v2/ZorvuV2API.h"

using namespace fronttest;

namespace {

// One back end as the test expects it: dir is the weight directory that selects it, name the
// library name its spy prints and puts into results.
struct Lib {
  std::string dir;
  std::string name;
};

}  // namespace

// A spy writes one line per call to standard error with its library, the function and the
// arguments. Comparing that line and the result shows which library ran, what arrived and what
// came back.
TEST(FrontSpy, EveryExportReachesTheRightBackEnd) {
  const Lib libs[] = {{dirWith("lite", {"config.json", "Backbone.zorvur2l"}), "libZorvuLite"},
                      {dirWith("full", {"config.json"}), "libZorvu"}};
  for (const auto& lib : libs) {
    std::shared_ptr<void> h;
    EXPECT_EQ(StderrOf([&] { h = zorvuInit(lib.dir); }), "spy " + lib.name + " zorvuInit " + lib.dir + "\n");
    const std::string pre = "spy " + lib.name + " ";
    const std::string at = " " + lib.dir;
    alignas(16) char image[64];  // stands for a cv::Mat: only its address travels
    const cv::Mat& img = *reinterpret_cast<const cv::Mat*>(image);
    std::ostringstream addr;
    // The spy's line must hold this same address, so a match means the image was passed on by
    // reference and not copied.
    addr << static_cast<const void*>(image);
    const std::string imageArg = " image=" + addr.str();
    ZORVU::PointCloudDataF32 cloud;
    cloud.width = 9;

    // call runs one export and checks its result; line is the expected text after the prefix with
    // the library name.
    struct Call {
      std::function<void()> call;
      std::string line;
    };
    const Call calls[] = {
        {[&] { EXPECT_EQ(zorvuInference(h, img)->count(lib.name), 1u); }, "zorvuInference" + at + imageArg},
        {[&] {
           // The flags true, false are expected as 2, which is binary 10, so swapped flags would
           // print another number.
           EXPECT_EQ(zorvuInferenceWithFlags(h, img, {true, false})->count(lib.name), 1u);
         },
         "zorvuInferenceWithFlags" + at + imageArg + " flags=2"},
        {[&] { EXPECT_EQ(zorvuInference3D(h, cloud)->count(lib.name), 1u); }, "zorvuInference3D" + at + " width=9"},
        {[&] { EXPECT_EQ(zorvuInference3DWithFlags(h, cloud, {true})->count(lib.name), 1u); },
         "zorvuInference3DWithFlags" + at + " width=9 flags=1"},
        {[&] { zorvuSAMSetImage(h, img); }, "zorvuSAMSetImage" + at + imageArg},
        {[&] {
           // Two points against three labels, and true against false, keep the arguments apart in
           // the printed line. The null result has to come back as null.
           EXPECT_EQ(zorvuSAMPredict(h, {{1, 2}, {3, 4}}, {1, 0, 1}, true, false), nullptr);
         },
         "zorvuSAMPredict" + at + " points=2 labels=3 10"},
        {[&] { EXPECT_EQ(*zorvuGetHeads(h), std::vector<std::string>{lib.name}); }, "zorvuGetHeads" + at},
        {[&] { EXPECT_EQ(zorvuGetClasses(h)->at(lib.name).at(7), "x"); }, "zorvuGetClasses" + at},
        {[&] { zorvuSetMaxThread(h, 5); }, "zorvuSetMaxThread" + at + " 5"},
        {[&] { EXPECT_EQ(*zorvuGetHeadInfoForLog(h), lib.name + " stand-in"); }, "zorvuGetHeadInfoForLog" + at},
        {[&] { EXPECT_EQ(zorvuGetWeightIDs(h)->at(lib.name), lib.dir); }, "zorvuGetWeightIDs" + at},
        {[&] {
           zorvuSaveResult(h, {{"k", {}}}, "out", "img");
         },
         "zorvuSaveResult" + at + " results=1 out img"},
        {[&] {
           zorvuSetConf(h, {{"a", {{"b", 0.5f}}}});
         },
         "zorvuSetConf" + at + " heads=1"},
        {[&] { EXPECT_EQ(zorvuGetConf(h)->at("a").at("b"), 0.5f); }, "zorvuGetConf" + at},
        {[&] { EXPECT_EQ(*zorvuGetVersion(h), lib.name + " stand-in 0.1"); }, "zorvuGetVersion -"},
        {[&] { zorvuSetDebugFlag(h, true); }, "zorvuSetDebugFlag" + at + " 1"},
        {[&] { EXPECT_EQ(*zorvuGetFixedResolution(h), std::make_pair(5, 1)); }, "zorvuGetFixedResolution" + at},
    };
    // The lambdas refer to h, img and cloud, so they must run inside the loop pass that owns them.
    // Exact equality also rules out a second line from the other back end.
    for (const auto& c : calls) EXPECT_EQ(StderrOf(c.call), pre + c.line + "\n");
  }
}
