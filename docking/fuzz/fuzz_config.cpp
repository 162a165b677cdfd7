// Configuration documents from hosts and from the configuration file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/QuorlHarbent.h"

namespace {
// Never destroyed: the logger registry goes away with the static objects at exit.
algPlatform_QH::QuorlHarbent* g_obj = nullptr;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_obj) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qh_fuzz_config." + std::to_string(::getpid()));
    fs::create_directories(dir / "cfg");
    setenv("QZ5_MODEL_ROOT", (dir / "models").c_str(), 1);
    g_obj = new algPlatform_QH::QuorlHarbent((dir / "cfg").string(), dir.string());
    g_obj->logger->set_level(spdlog::level::off);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int rc = g_obj->setParam(text);
  if (rc == 0) {
    // An accepted configuration reads back as an accepted document.
    auto doc = nlohmann::json::parse(*g_obj->getParam());
    doc["save"] = false;
    if (g_obj->setParam(doc.dump()) != 0) __builtin_trap();
  }
  return 0;
}
