// A model folder's revision file (".qz5-model-revision") as the docking
// instance reads it when it decides whether to load, keep or drop its model
// (initModel), with the V3 back end's test double as the back end. A fresh
// instance and a fresh model folder per input.
// Input: byte 0: bit 0 the folder has config.json, bit 1 it has the revision
// file; the rest is the revision file's bytes.
// Checks: the revision is the file's first line when that is not empty,
// else config.json's write time, else there is none; with none the model is
// "not uploaded", nothing loaded; with one and config.json the model is
// loaded under the key "<folder>:<revision>" and a second decision keeps
// it; without config.json the load fails.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ai/ZorvuInference.h"
#include "fuzz_instance.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static const bool library = [] {
    algPlatform_QH::zorvuV3LibraryOverride() = OV_ZORVU_V3_ORACLE;
    // Kept mapped for the run: the fuzzer reads its coverage counters after
    // each input, when the instance has closed its own share.
    if (dlopen(OV_ZORVU_V3_ORACLE, RTLD_NOW | RTLD_NODELETE) == nullptr) Fail(dlerror());
    return true;
  }();
  (void)library;
  auto obj = qhfuzz::freshInstance("revision");
  const fs::path dir = fs::path(ov_fuzz::FreshDir("revision_model")) / "m";
  fs::create_directories(dir);
  const bool config = data[0] & 1, revision = data[0] & 2;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (config) std::ofstream(dir / "config.json") << R"({"resolution": [64, 48]})";
  if (revision) std::ofstream(dir / ".qz5-model-revision", std::ios::binary) << text;

  // The reference.
  std::string want;
  const std::string line = text.substr(0, text.find('\n'));
  if (revision && !line.empty())
    want = line;
  else if (config)
    want = std::to_string(static_cast<long>(fs::last_write_time(dir / "config.json").time_since_epoch().count()));

  obj->alg_type = 0;
  obj->modelPath = dir.string();
  const int rc = obj->initModel();
  if (want.empty()) {
    if (rc != 0 || obj->model || !obj->modelKey.empty() || obj->modelStatus != "model not uploaded")
      Fail("a folder without a revision was taken");
  } else if (!config) {
    if (rc != 1 || obj->model || obj->modelStatus != "model initialization failed")
      Fail("a folder without config.json was loaded");
  } else {
    if (rc != 0 || !obj->model) Fail("the model was not loaded");
    if (obj->modelKey != dir.generic_string() + ":" + want) Fail("the key is not the folder and the revision");
    const auto loaded = obj->model;
    if (obj->initModel() != 0 || obj->model != loaded) Fail("an unchanged revision reloaded the model");
  }
  return 0;
}
