// Feeds arbitrary bytes to the lite handle's set-up, the reader of a weight
// directory: config.json (configuration and head keys), Backbone.zorvur2l
// (ZorvuWeight around an RKV2Weight) and the runner's JSON side data.
// Input: two bytes little-endian n, then n bytes of config.json, the rest is
// Backbone.zorvur2l. A refusal is an exception, never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "Inferencer.h"

namespace {

// One scratch folder per process, removed at exit.
struct WorkDir {
  std::string path;
  WorkDir() {
    char tmpl[] = "/tmp/lite_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& workDir() {
  static const WorkDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The set-up reports every refusal on the standard streams; keep them quiet.
  std::cerr.rdbuf(nullptr);
  std::cout.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t n = std::min<size_t>(data[0] | size_t(data[1]) << 8, size - 2);
  const char* bytes = reinterpret_cast<const char*>(data) + 2;
  const std::string& dir = workDir();
  std::ofstream(dir + "/config.json", std::ios::binary | std::ios::trunc).write(bytes, std::streamsize(n));
  std::ofstream(dir + "/Backbone.zorvur2l", std::ios::binary | std::ios::trunc)
      .write(bytes + n, std::streamsize(size - 2 - n));
  try {
    ZORVU_LITE::Inferencer handle(dir);
    (void)handle;
  } catch (const std::exception&) {}
  return 0;
}
