// One docking instance per fuzz process, in a temporary folder of its own.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pipeline/QuorlHarbent.h"

namespace qhfuzz {

// Never destroyed: the logger registry goes away with the static objects at exit.
inline algPlatform_QH::QuorlHarbent& instance(const std::string& tag) {
  static algPlatform_QH::QuorlHarbent* obj = nullptr;
  if (!obj) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qh_fuzz_" + tag + "." + std::to_string(::getpid()));
    fs::create_directories(dir / "cfg");
    setenv("QZ5_MODEL_ROOT", (dir / "models").c_str(), 1);
    obj = new algPlatform_QH::QuorlHarbent((dir / "cfg").string(), dir.string());
    obj->logger->set_level(spdlog::level::off);
  }
  return *obj;
}

}  // namespace qhfuzz
