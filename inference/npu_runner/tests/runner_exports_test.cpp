// The shared library as the lite back end sees it: loaded by its file name,
// exactly the four names exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ov_elf.h"
#include "ov_test_util.h"
#include "pramfel/PramfelAPI.h"
#include "runner_test_util.h"

using namespace runnertest;

// The comparison is between whole sets, so an extra exported symbol fails the test just as a
// missing one does.
TEST(RunnerLibrary, ExportsExactlyTheFourNamesUnderItsFileName) {
  const std::string lib = ovtest::LibDir() + "/libPramfel.so";
  EXPECT_EQ(ovtest::DefinedDynamicSymbols(lib),
            (std::set<std::string>{"RKV2Init", "RKV2ForwardUInt8", "RKV2ForwardFloat32", "RKV2SetDebugFlag"}));
  EXPECT_EQ(ovtest::Soname(lib), "libPramfel.so");
}

TEST(RunnerLibrary, BoundByNameRunsAModel) {
  void* lib = dlopen((ovtest::LibDir() + "/libPramfel.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // dlsym matches the name alone and checks no signature, so the function type is taken from the
  // header's declaration.
  auto init = reinterpret_cast<decltype(&RKV2Init)>(dlsym(lib, "RKV2Init"));
  auto fwd = reinterpret_cast<decltype(&RKV2ForwardUInt8)>(dlsym(lib, "RKV2ForwardUInt8"));
  ASSERT_TRUE(init && fwd);
  ModelSpec m;
  m.inputs.push_back(u8Input(2, 2));
  OutputSpec o;
  o.dims = {1, 3, 2, 2};
  o.kind = rknn_standin::kEcho;
  o.echoMode = 1;
  m.outputs.push_back(o);
  {
    // The handle and the result live in this inner block, so they are destroyed before the count
    // of live contexts is read below.
    auto h = init(weight(m, json{"o"}, json{{"skip", false}, {"o", {1, 3, 2, 2}}}), false);
    std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ShadowTensor<uint8_t> t(px.data(), 1, 2, 2, 3, ShadowUint8);
    auto out = fwd(h, {t});
    ASSERT_EQ(out->size(), 1u);
    // A plane holds 2 x 2 = 4 values, so index 4 opens plane 1; its first value is px[1] = 2.
    EXPECT_EQ(out->at(0).data[4], 2.0f);  // plane 1, pixel 0
  }
  EXPECT_EQ(rknn_standin_live_contexts(), 0);
}
