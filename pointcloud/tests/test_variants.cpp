// The two builds of the library: version texts and the match cloud.
#include <dlfcn.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "ov_test_util.h"

namespace {

using VersionFn = const char* (*)();
using EyeInHandFn = Eigen::Affine3f (*)(const std::vector<Eigen::Vector3f>&, const std::vector<Eigen::Affine3f>&,
                                        const Eigen::Vector3f&, int);

// Owns one dlopen handle for its scope. RTLD_LOCAL keeps the two builds' identically named symbols
// apart, so each lookup goes through its own handle. A failed load leaves h null, which the test
// must check before using it.
struct Lib {
  void* h = nullptr;
  explicit Lib(const std::string& name) { h = dlopen((ovtest::LibDir() + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL); }
  ~Lib() {
    if (h) dlclose(h);
  }
};

bool exists(const char* p) {
  struct stat st;
  return ::stat(p, &st) == 0;
}

// Builds input whose exact answer is the identity: each marker is the fixed mark seen through the
// inverse pose, so pose * identity * marker gives the mark again. A failed ASSERT here leaves only
// this helper, and the calling test carries on.
void calibrate(void* h) {
  // torVan::calibrateEyeInHand(markers, poses, mark, EstimateMethods)
  auto fn = reinterpret_cast<EyeInHandFn>(
      dlsym(h,
            "_ZN6torVan18calibrateEyeInHandERKSt6vectorIN5Eigen6MatrixIfLi3ELi1ELi0ELi3ELi1EEESaIS3_EERKS0_INS1_"
            "9TransformIfLi3ELi2ELi0EEESaIS9_EERKS3_NS_15EstimateMethodsE"));
  ASSERT_NE(fn, nullptr) << dlerror();
  std::vector<Eigen::Vector3f> markers;
  std::vector<Eigen::Affine3f> poses;
  const Eigen::Vector3f mark(100, 50, 20);
  for (int i = 0; i < 4; ++i) {
    Eigen::Affine3f T = Eigen::Affine3f::Identity();
    T.rotate(Eigen::AngleAxisf(0.3f * i, Eigen::Vector3f(1, static_cast<float>(i), 1).normalized()));
    // Pretranslating puts the shift after the rotation, unrotated: for i = 0 the marker is (100,
    // 50, 20 - 300) = (100, 50, -280).
    T.pretranslate(Eigen::Vector3f(10.f * i, -5.f * i, 300.f));
    poses.push_back(T);
    markers.push_back(T.inverse(Eigen::Affine) * mark);
  }
  const Eigen::Affine3f H = fn(markers, poses, mark, 0);
  EXPECT_TRUE(H.matrix().isIdentity(1e-3f));
}

}  // namespace

TEST(SelvaTrixVariants, VersionTextsAndMatchCloud) {
  Lib ov("libovSelvaTrix.so");
  Lib plain("libSelvaTrix.so");
  ASSERT_NE(ov.h, nullptr) << dlerror();
  ASSERT_NE(plain.h, nullptr) << dlerror();
  auto ovVersion = reinterpret_cast<VersionFn>(dlsym(ov.h, "_Z19getSelvaTrixVersionv"));
  auto plainVersion = reinterpret_cast<VersionFn>(dlsym(plain.h, "_Z19getSelvaTrixVersionv"));
  ASSERT_NE(ovVersion, nullptr);
  ASSERT_NE(plainVersion, nullptr);
  const std::string v = ovVersion();
  EXPECT_EQ(v.rfind("ovSelvaTrix VERSION: 1.0.4_compiled_@", 0), 0u) << v;
  EXPECT_EQ(v.size(), std::string("ovSelvaTrix VERSION: 1.0.4_compiled_@").size() + 11);  // "Mmm dd yyyy"
  EXPECT_STREQ(plainVersion(), "666");
  // For a data symbol dlsym gives the variable's address, hence the extra dereference; std::string
  // makes this compare text, not pointers.
  EXPECT_EQ(*reinterpret_cast<const char**>(dlsym(plain.h, "VQ_VERSION")), std::string("666"));

  // The plain build must go first: once the other has written match_.pcd, its absence proves
  // nothing. The path is relative, so a copy left in the working directory fails this check too.
  calibrate(plain.h);
  EXPECT_FALSE(exists("match_.pcd"));
  calibrate(ov.h);
  EXPECT_TRUE(exists("match_.pcd"));
}
