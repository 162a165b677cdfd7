// Small helpers for tests: paths of the source and build trees, and the
// environment switches some test processes set before touching a library.
#pragma once
#include <cstdlib>
#include <string>

namespace ovtest {

inline std::string SourceDir() { return OV_SOURCE_DIR; }
inline std::string BinaryDir() { return OV_BINARY_DIR; }
inline std::string LibDir() { return std::string(OV_BINARY_DIR) + "/lib"; }
inline std::string DataDir() { return OV_TEST_DATA_DIR; }

}  // namespace ovtest
