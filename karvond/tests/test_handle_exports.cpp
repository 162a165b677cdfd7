// The handle's exports as a host binds them: by plain name from the shared
// library, driven with hand-made image records.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ov_image_process.h"
#include "ov_test_util.h"

namespace {

// Holds the loaded library for one test. RTLD_NOW makes unresolved symbols fail at load time, and
// RTLD_LOCAL keeps its names out of the global scope. Function pointers from Get become invalid
// once the destructor closes the library.
struct Lib {
  void* h = dlopen((ovtest::LibDir() + "/libKarvond.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
  ~Lib() {
    if (h) dlclose(h);
  }
  template <typename F>
  F* Get(const char* name) {
    // A missing name yields null. The signature is taken on trust from the template argument,
    // since a plain C name carries no type to check against.
    return reinterpret_cast<F*>(dlsym(h, name));
  }
};

TEST(HandleExports, EveryNameResolvesUnmangled) {
  Lib lib;
  ASSERT_NE(nullptr, lib.h) << dlerror();
  std::ifstream in(ovtest::SourceDir() + "/karvond/exports/handle.syms");
  ASSERT_TRUE(in.is_open());
  int names = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    // Only a first word ending in a semicolon counts as a name: "CreateHandle;" is looked up as
    // CreateHandle, while a label or a brace alone is skipped.
    if (name.empty() || name.back() != ';') continue;
    name.pop_back();
    EXPECT_NE(nullptr, dlsym(lib.h, name.c_str())) << name;
    ++names;
  }
  // Guards against a parse that silently finds too few names; adding or removing an export means
  // changing this number too.
  EXPECT_EQ(47, names);
  // Internals of the module stay hidden.
  for (const char* n : {"_ZN2qv8DumpNameB5cxx11ERNS_9DumpPointEPvPKc",
                        "_ZN10ConverZ_CL10distance2zERN2cv3MatES2_S2_iii", "_ZN2qv11DepthToZCpuERN2cv3MatERKS1_iii"})
    EXPECT_EQ(nullptr, dlsym(lib.h, n)) << n;
}

TEST(HandleExports, AFrameThroughBoundFunctions) {
  Lib lib;
  ASSERT_NE(nullptr, lib.h);
  auto create = lib.Get<int(void**)>("CreateHandle");
  auto release = lib.Get<int(void**)>("ReleaseHandle");
  auto init_tof = lib.Get<int(void**, double*, double*, int, int)>("InitTofIntri");
  auto set_src = lib.Get<int(void*, OvMat, OvMat, OvMat)>("SetSrcImage");
  auto to_z = lib.Get<int(void*, int, int, int)>("ApplyDepthToZ");
  auto get_dst = lib.Get<int(void*, OvMat*, OvMat*, OvMat*)>("GetDstImage");
  auto cloud = lib.Get<int(void*, OvMat*, int)>("GetPointCloud");
  ASSERT_TRUE(create && release && init_tof && set_src && to_z && get_dst && cloud);

  void* h = nullptr;
  double k[9] = {100, 0, 7.5, 0, 100, 5.5, 0, 0, 1};
  double d[5] = {0, 0, 0, 0, 0};
  ASSERT_EQ(0, init_tof(&h, k, d, 16, 12));  // creates the handle
  ASSERT_NE(nullptr, h);
  void* same = h;
  EXPECT_EQ(0, create(&h));
  EXPECT_EQ(same, h);

  // The handle works on this vector's memory without copying it, so the vector must live and keep
  // its size until the last call that uses the frame.
  std::vector<uint16_t> depth(16 * 12, 1000);
  OvMat rec;
  rec.rows = 12;
  rec.cols = 16;
  // 2 is OpenCV's code for unsigned 16-bit elements, matching the vector's type.
  rec.depth = 2;
  rec.channels = 1;
  rec.data = depth.data();
  ASSERT_EQ(0, set_src(h, rec, OvMat(), OvMat()));
  ASSERT_EQ(0, to_z(h, 0, 0, 65535));
  OvMat out;
  ASSERT_EQ(0, get_dst(h, &out, nullptr, nullptr));
  ASSERT_EQ(depth.data(), out.data) << "converted in place on the CPU";
  // Pixel (0, 0): ray (-0.075, -0.055, 1).
  const double factor = 1.0 / std::sqrt(0.075 * 0.075 + 0.055 * 0.055 + 1.0);
  EXPECT_NEAR(std::trunc(1000 * factor), depth[0], 1.0);
  OvMat pts;
  ASSERT_EQ(0, cloud(h, &pts, -1));
  ASSERT_EQ(12, pts.rows);
  const float* p = static_cast<const float*>(pts.data);
  // The cloud is built from the converted image: the third float of the first point is its Z, and
  // x is -0.075 * Z, about -74.6.
  EXPECT_FLOAT_EQ(static_cast<float>(depth[0]), p[2]);
  EXPECT_NEAR(-0.075 * depth[0], p[0], 0.01);
  EXPECT_EQ(0, release(&h));
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(-3, to_z(nullptr, 0, 0, 1));
}

}  // namespace
