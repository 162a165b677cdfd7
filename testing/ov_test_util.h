// Small helpers for tests: paths of the source and build trees, and the
// environment switches some test processes set before touching a library.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ovtest {

inline std::string SourceDir() { return OV_SOURCE_DIR; }
inline std::string BinaryDir() { return OV_BINARY_DIR; }
inline std::string LibDir() { return std::string(OV_BINARY_DIR) + "/lib"; }
inline std::string DataDir() { return OV_TEST_DATA_DIR; }

// Standard output of a shell command.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace ovtest
