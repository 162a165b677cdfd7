// libSorbanet exports exactly the four detectors and the two downsampling
// functions; a host links it through the public headers alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "sorbanet/box_detector.h"
#include "sorbanet/downsampling.h"
#include "sorbanet/softpack_wrapper.h"

namespace {
// Runs nm through a shell and collects the demangled names. Being a set, it folds duplicates, so
// count() on the result is 0 or 1. If the pipe cannot be opened, or nm prints nothing on stdout,
// the set comes back empty and no error is raised.
std::set<std::string> dynamicSymbols(const std::string& lib) {
  std::set<std::string> out;
  // Exported names only: an instrumented build may list local symbols in the
  // dynamic table too (binding LOCAL, invisible to other modules).
  const std::string cmd = "nm -D --defined-only --extern-only -C " + lib;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof(line), p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n')) s.pop_back();
    // "<address> <type> <name>"
    const auto a = s.find(' ');
    // In "0000000000001139 T BoxDetector::run()" the first space is at a = 16, so the name starts
    // at 19. Cutting there rather than at the last space keeps names with inner spaces whole, such
    // as "vtable for BoxDetector". The npos test must come first, since npos + 3 would wrap to a
    // small number.
    if (a == std::string::npos || a + 3 > s.size()) continue;
    out.insert(s.substr(a + 3));
  }
  pclose(p);
  return out;
}
}  // namespace

// Checks in both directions: the allow-list loop gathers names that should not be exported, and
// the counts after it catch wanted names that are absent.
TEST(SorbanetExports, OnlyTheNamedInterface) {
  const auto syms = dynamicSymbols(std::string(OV_BINARY_DIR) + "/lib/libSorbanet.so");
  // An empty set would satisfy the stray check without testing anything, so the test stops here.
  ASSERT_FALSE(syms.empty());
  std::set<std::string> stray;
  for (const auto& s : syms) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    bool ok = s.rfind("downsampling(", 0) == 0 || s == "SORBANET_1.0" || s.rfind("SORBANET", 0) == 0;
    for (const char* cls : {"BoxDetector", "Sam3Softpack", "LvmSoftPack", "SoftPackWrapper", "BoxSegger", "GeneralBox",
                            "DwoBoxSegment"}) {
      const std::string c = cls;
      // The "::" stops a longer class name with the same beginning from passing as a member. The
      // type information and vtable names are compared whole for the same reason.
      ok = ok || s.rfind(c + "::", 0) == 0 || s == "typeinfo for " + c || s == "typeinfo name for " + c ||
           s == "vtable for " + c;
    }
    if (!ok) stray.insert(s);
  }
  // gtest evaluates the streamed message only on failure, when stray has at least one element, so
  // begin() and size() - 1 are valid.
  EXPECT_TRUE(stray.empty()) << *stray.begin() << " (+" << stray.size() - 1 << " more)";
  // The text must equal the demangler's output to the character, including the space in "> >". Any
  // change to a parameter type makes a different symbol and fails here.
  EXPECT_EQ(1u, syms.count("downsampling(std::shared_ptr<pcl::PointCloud<pcl::PointXYZ> > const&, "
                           "std::shared_ptr<pcl::PointCloud<pcl::PointXYZ> >&, float, float, float, int)"));
  EXPECT_EQ(1u, syms.count("downsampling(std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB> > const&, "
                           "std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB> >&, float, float, float, int, bool)"));
  EXPECT_EQ(1u, syms.count("BoxDetector::run()"));
  EXPECT_EQ(1u, syms.count("vtable for BoxDetector"));
  for (const char* name : {"Sam3Softpack::run()", "vtable for Sam3Softpack", "LvmSoftPack::run()",
                           "vtable for LvmSoftPack", "SoftPackWrapper::run()", "vtable for SoftPackWrapper",
                           "SoftPackWrapper::updatePara(std::__cxx11::basic_string<char, std::char_traits<char>, "
                           "std::allocator<char> > const&)",
                           "BoxSegger::run()", "vtable for BoxSegger", "GeneralBox::run()", "vtable for GeneralBox",
                           "DwoBoxSegment::run()", "vtable for DwoBoxSegment",
                           "DwoBoxSegment::edgeY(SamBoxRecord, float&, float&, float&, float&)"})
    EXPECT_EQ(1u, syms.count(name)) << name;
}

TEST(SorbanetExports, SonameAndHostLink) {
  FILE* p = popen(("readelf -d " + std::string(OV_BINARY_DIR) + "/lib/libSorbanet.so").c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string all;
  char line[1024];
  while (fgets(line, sizeof(line), p)) all += line;
  pclose(p);
  EXPECT_NE(std::string::npos, all.find("Library soname: [libSorbanet.so.1]"));
  EXPECT_NE(std::string::npos, all.find("[libovSelvaTrix.so.1]"));
  EXPECT_NE(std::string::npos, all.find("[libovApp3D.so.1]"));
  EXPECT_NE(std::string::npos, all.find("[libtorvan_util.so.1]"));
  // Linked as a host does: the exported downsampling is reachable.
  auto in = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
  in->push_back(pcl::PointXYZ(1, 1, 1));
  auto out = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
  // A lone point has no neighbour to be merged with, so exactly one must come out.
  downsampling(in, out, 1.f, 1.f, 1.f, 1);
  EXPECT_EQ(1u, out->size());
  BoxDetector d("", "");
  EXPECT_EQ("BoxDetector", d.name_);
  // -100 is the result before any run.
  EXPECT_EQ(-100, d.getResult());
  SoftPackWrapper w;
  EXPECT_EQ("SP_Wrapper", w.name_);
  w.updatePara("{\"detect_occlusion\": false}");
  w.run();  // no frame: no bag
  EXPECT_EQ(-5, w.getResult());
}

TEST(StandInExports, OvApp3DAndTorvanUtil) {
  const auto app = dynamicSymbols(std::string(OV_BINARY_DIR) + "/lib/libovApp3D.so");
  for (const auto& s : app) {
    // Here a substring search covers the vtable and both typeinfo forms at once.
    const bool ok = s.rfind("PipelineDetector::", 0) == 0 || s.find("for PipelineDetector") != std::string::npos ||
                    s.rfind("torVan::ProjectToPlane::", 0) == 0 || s.rfind("getPoint3D(", 0) == 0 ||
                    s.rfind("getNeiborCloud(", 0) == 0 || s.rfind("findClusterPair(", 0) == 0 ||
                    s.rfind("OVAPP3D", 0) == 0;
    EXPECT_TRUE(ok) << s;
  }
  const auto util = dynamicSymbols(std::string(OV_BINARY_DIR) + "/lib/libtorvan_util.so");
  for (const auto& s : util)
    EXPECT_TRUE(s.rfind("XLOG_INIT_Log(", 0) == 0 || s.rfind("torvan_util::", 0) == 0 || s.rfind("TORVAN", 0) == 0)
        << s;
  EXPECT_EQ(1u, util.count("XLOG_INIT_Log(int, int, std::__cxx11::basic_string<char, std::char_traits<char>, "
                           "std::allocator<char> > const&)"));
}
