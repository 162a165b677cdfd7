// Loads libZorvuV3 the way hosts do (dlopen by file name, dlsym by plain
// name) and reads the result objects through dynamic_cast.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "ov_test_util.h"
#include "v3_test_util.h"
#include "zorvu_v3/ZorvuV3API.h"

using namespace v3test;

TEST(V3Dlopen, HostBindsByNameAndCastsResults) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so the functions used below
  // are reached through this handle and dlsym.
  void* lib = dlopen((ovtest::LibDir() + "/libZorvuV3.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The operand of decltype is not evaluated, so the header supplies the signature without this
  // test referring to the symbol itself. Lookup by plain name works only while the library exports
  // the functions unmangled.
  auto init = reinterpret_cast<decltype(&zorvuInit)>(dlsym(lib, "zorvuInit"));
  auto infer = reinterpret_cast<decltype(&zorvuInference)>(dlsym(lib, "zorvuInference"));
  auto heads = reinterpret_cast<decltype(&zorvuGetHeads)>(dlsym(lib, "zorvuGetHeads"));
  auto res = reinterpret_cast<decltype(&zorvuGetFixedResolution)>(dlsym(lib, "zorvuGetFixedResolution"));
  ASSERT_TRUE(init && infer && heads && res);
  for (const char* name : {"zorvuInferenceWithFlags", "zorvuGetClasses", "zorvuSetMaxThread", "zorvuGetHeadInfoForLog",
                           "zorvuGetWeightIDs", "zorvuSaveResult", "zorvuSaveResultWithImage", "zorvuGetConf",
                           "zorvuSetConf", "zorvuGetVersion", "zorvuSetDebugFlag"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;

  // IS26: one candidate in a [1, 4 + 1 + 1, 2] prediction, constant prototypes.
  rknn_standin::OutputSpec proto;
  proto.dims = {1, 1, 40, 40};
  proto.fill = 1.0f;
  TestPackage p = basicPackage();
  p.set_input_width(160);
  p.set_input_height(160);
  // Values run channel by channel over two anchors: cx 80, cy 80, width 40, height 20, score 0.9
  // and coefficient 1 for the first, zeros for the second, which leaves one detection.
  p.set_model(npuModel(160, 160, {floatOutput({1, 6, 2}, {80, 0, 80, 0, 40, 0, 20, 0, 0.9f, 0, 1, 0}), proto}));
  modelDir("m", p);
  // Declared outside the lambda so that the results outlive the local handle h.
  std::shared_ptr<ZORVU_V3::ResultMap> out;
  onThread([&] {
    auto h = init("m", nullptr);
    EXPECT_EQ(*heads(h), std::vector<std::string>{"IS26"});
    EXPECT_EQ(*res(h), std::make_pair(160, 160));
    out = infer(h, cv::Mat(160, 160, CV_8UC3, cv::Scalar::all(0)));
  });
  ASSERT_EQ(out->at("IS26").size(), 1u);
  auto* r = dynamic_cast<ZORVU_V3::InstanceSegmentationResultE*>(out->at("IS26")[0].get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->segmat.size(), cv::Size(160, 160));
  // Coefficient 1 times prototype 1 is positive everywhere, so the mask fills the whole 40 x 20
  // box. Image and model input are both 160 x 160, so nothing is rescaled.
  EXPECT_EQ(cv::countNonZero(r->segmat), 40 * 20);
  EXPECT_EQ(dynamic_cast<ZORVU_V3::RBBoxResultE*>(out->at("IS26")[0].get()), nullptr);
  out.reset();  // results are freed by the library's code before it could go
}
