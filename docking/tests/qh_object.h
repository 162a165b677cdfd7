// A docking object built directly (no interface), logging into the test's directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pipeline/QuorlHarbent.h"

namespace qhtest {

inline std::unique_ptr<algPlatform_QH::QuorlHarbent> makeObject(const std::string& cfg = "cfg",
                                                                const std::string& log = "log") {
  std::filesystem::create_directories(cfg);
  std::filesystem::create_directories(log);
  return std::make_unique<algPlatform_QH::QuorlHarbent>(cfg, log);
}

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qhtest
