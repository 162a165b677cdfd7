// The iToF exports as a host binds them: exactly the names of the export
// fragment, unmangled, and nothing of the iToF module besides.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ov_elf.h"
#include "ov_test_util.h"

// Compares three views of the library's interface: the names in the export fragment, the names
// written out here, and the dynamic symbols of the built library. The first two must match exactly
// and each name must be defined, then no other symbol may carry an identifier of the module.
// Finally the library is loaded and each name looked up as a host would do it.
TEST(TofExports, ExactlyTheListedNames) {
  const std::set<std::string> listed = ovtest::ListedExports(ovtest::SourceDir() + "/karvond/exports/tof.syms");
  const std::set<std::string> want = {"InitTofCalculationParam",
                                      "RawtoUnifiedData",
                                      "GetUnifiedIamge",
                                      "ApplyHdrFusion",
                                      "ApplyFrequencyFusion",
                                      "SplitUnifiedIamge",
                                      "InitWigglingCalibration",
                                      "InitWigglingFromString",
                                      "ApplyWigglingCalibration",
                                      "ApplyExposureCalibration",
                                      "InitTemperatureCalibration",
                                      "InitTemperatureFromString",
                                      "ApplyTemperatureCalibration",
                                      "InitFppnCalibration",
                                      "InitFppnFromString",
                                      "ApplyFppnCalibration"};
  // Set equality works both ways, so a new export needs an entry in the fragment and in this list.
  EXPECT_EQ(want, listed);
  const std::string lib = ovtest::LibDir() + "/libKarvond.so.1";
  const std::set<std::string> defined = ovtest::DefinedDynamicSymbols(lib);
  for (const std::string& n : want) EXPECT_EQ(1u, defined.count(n)) << n;
  // Internals of the module stay hidden.
  for (const std::string& n : defined) {
    // Wanted names are left out first because some, such as InitWigglingCalibration, contain a
    // searched word. Mangled C++ names keep identifiers readable, so a plain substring search
    // finds leaked internals.
    if (want.count(n)) continue;
    EXPECT_EQ(std::string::npos, n.find("TofCalculationParam")) << n;
    EXPECT_EQ(std::string::npos, n.find("FreqFusion")) << n;
    EXPECT_EQ(std::string::npos, n.find("parse_570")) << n;
    EXPECT_EQ(std::string::npos, n.find("PhaseShift")) << n;
    EXPECT_EQ(std::string::npos, n.find("SPLIT_DEPTH")) << n;
    EXPECT_EQ(std::string::npos, n.find("Wiggling")) << n;
    EXPECT_EQ(std::string::npos, n.find("freqInfo")) << n;
    EXPECT_EQ(std::string::npos, n.find("TempCalib")) << n;
    EXPECT_EQ(std::string::npos, n.find("FppnParam")) << n;
  }
  // RTLD_NOW resolves all undefined functions during loading, so a missing dependency fails here
  // and not at a later call.
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, h) << dlerror();
  for (const std::string& n : want) EXPECT_NE(nullptr, dlsym(h, n.c_str())) << n;
  dlclose(h);
}
