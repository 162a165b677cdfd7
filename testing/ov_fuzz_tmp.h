// One temporary folder per fuzz run: every file a target writes goes below
// it, and it is removed when the run ends normally, so long runs leave
// nothing behind in /tmp. A crash keeps it for inspection.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace ov_fuzz {

namespace detail {
inline std::string& RunDirPath() {
  static std::string path;
  return path;
}
inline void RemoveRunDir() {
  std::error_code ec;
  if (!RunDirPath().empty()) std::filesystem::remove_all(RunDirPath(), ec);
}
}  // namespace detail

// The run's folder, made on first use under $TMPDIR (or /tmp).
inline const std::string& RunDir() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ov_fuzz_run_XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    detail::RunDirPath() = tmpl;
    std::atexit(detail::RemoveRunDir);
  });
  return detail::RunDirPath();
}

// An empty folder `name` below the run's folder, emptied again on each call,
// so each input starts from nothing.
inline std::string FreshDir(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(RunDir()) / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) std::abort();
  return dir.string();
}

}  // namespace ov_fuzz
