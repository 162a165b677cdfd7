// A docking instance made anew for each input, in a folder of the run's
// temporary folder emptied for it, so nothing an input leaves behind
// reaches the next one.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Log.h"
#include "ov_fuzz_tmp.h"
#include "pipeline/QuorlHarbent.h"

namespace qhfuzz {

// The library's default log (which releasing an instance's logger reaches,
// and which would otherwise make "logs/" in the working folder) goes below
// the run's temporary folder, silenced.
inline void quietDefaultLog() {
  static const bool done = [] {
    algPlatform::Log::Init("qz5", ov_fuzz::RunDir() + "/logs", spdlog::level::off);
    return true;
  }();
  (void)done;
}

// The model root is set once per run: every setenv leaks its text.
inline const std::string& modelRoot() {
  static const std::string root = [] {
    const std::string dir = ov_fuzz::FreshDir("models");
    setenv("QZ5_MODEL_ROOT", dir.c_str(), 1);
    return dir;
  }();
  return root;
}

inline std::unique_ptr<algPlatform_QH::QuorlHarbent> freshInstance(const std::string& tag) {
  (void)modelRoot();
  quietDefaultLog();
  const std::filesystem::path dir = ov_fuzz::FreshDir("qh_" + tag);
  std::filesystem::create_directories(dir / "cfg");
  auto obj = std::make_unique<algPlatform_QH::QuorlHarbent>((dir / "cfg").string(), dir.string());
  obj->logger->set_level(spdlog::level::off);
  return obj;
}

}  // namespace qhfuzz
