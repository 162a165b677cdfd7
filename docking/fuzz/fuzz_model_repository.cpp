// A model folder's config.json as the repository reads it
// (algPlatform::models::Inspect, with fernovask::ModelClasses for the class
// list), each input in a fresh model folder. Checks: the report says the
// folder exists; it is valid exactly when the text is a JSON object; its
// classes are what ModelClasses gives for that object, in ascending index
// order, each with a head, a non-negative index, a name and an object of
// parameters; its version is a text.
#include <ftw.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_instance.h"

#include "config/ModelRepository.h"

namespace {
int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::json;
  const std::string& root = qhfuzz::modelRoot();
  const std::filesystem::path algorithm = std::filesystem::path(root) / "QuorlHarbent";
  const std::filesystem::path dir = algorithm / "m1";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const json info = algPlatform::models::Inspect("QuorlHarbent", "m1");
  const json cfg = json::parse(data, data + size, nullptr, false);
  if (!info.at("exists").get<bool>() || info.at("valid").get<bool>() != cfg.is_object()) __builtin_trap();
  const json& classes = info.at("classes");
  if (!classes.is_array() || !info.at("version").is_string()) __builtin_trap();
  if (cfg.is_object() && classes != fernovask::ModelClasses(cfg)) __builtin_trap();
  int64_t last = -1;
  for (const json& c : classes) {
    const int64_t index = c.at("index").get<int64_t>();
    if (index < last || !c.at("head").is_string() || !c.at("parameters").is_object()) __builtin_trap();
    if (c.at("name").get<std::string>().empty()) __builtin_trap();
    last = index;
  }
  nftw(algorithm.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
