// Runs a test body in a child process that sees the engine oracle at the
// engine's fixed path and a private weight folder (private mount namespace;
// exit 77 skips when the namespace cannot be made).
#pragma once
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "ov_child.h"

namespace zorvutest {
namespace fs = std::filesystem;

enum class Engine { None, Oracle, NoPredict };

inline std::string cwd() { return fs::current_path().string(); }

// Builds /usr/local/lib and /root as private folders of this process.
inline bool isolate(Engine engine, std::string& why) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("mount namespace: ") + std::strerror(errno);
    return false;
  }
  const std::string lib = cwd() + "/usr_local_lib", root = cwd() + "/root";
  fs::create_directories(lib);
  fs::create_directories(root + "/sam/rk_edge_sam_zorvu_rkv2_weight");
  if (engine != Engine::None) {
    const std::string dir = engine == Engine::Oracle ? ORACLE_DIR : ORACLE_NOPREDICT_DIR;
    fs::copy_file(dir + "/libZorvu.so", lib + "/libZorvu.so", fs::copy_options::overwrite_existing);
  }
  for (const auto& [from, to] : {std::pair<std::string, std::string>{lib, "/usr/local/lib"}, {root, "/root"}}) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = "bind " + to + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

inline void runIsolated(Engine engine, const std::function<void()>& body) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const int status = ovtest::RunInChild([&] {
    std::string why;
    if (!isolate(engine, why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::fflush(nullptr);
      _exit(ovtest::kChildSkip);
    }
    body();
  });
  if (status == ovtest::kChildSkip) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(0, status) << "failures reported by the isolated child above";
}

}  // namespace zorvutest
