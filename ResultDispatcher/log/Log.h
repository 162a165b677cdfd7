// The process default logger "qz5" and the log rotation settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

// Libraries that carry this component (the docking library) export it
// through their version script; elsewhere it stays internal.
#define OV_LOG_API __attribute__((visibility("default")))

namespace algPlatform {

// QZ5_LOG_MAX_MB: 1..512 MiB, default 5 MiB.
OV_LOG_API uint64_t LogRotateMaxBytes();
// QZ5_LOG_MAX_FILES: 1..50, default 2.
OV_LOG_API uint64_t LogRotateMaxFiles();

// Internal to the component. ArmLogRegistry: makes sure spdlog's registry
// exists and watches for its end at exit; false once it is going away.
bool ArmLogRegistry();
bool LogRegistryClosed();
// The folder relative log paths ("logs/x.log") start from, for loggers made
// after the call; empty (the default): the working directory.
void SetLogRoot(const std::string& folder);
// A log path made absolute against the log root.
std::filesystem::path AbsoluteLogPath(const std::filesystem::path& path, std::error_code& ec);

class OV_LOG_API Log {
 public:
  // directory: a directory (default "logs"); the file is <name>.log in it.
  static void Init(const std::string& name, const std::string& directory,
                   spdlog::level::level_enum level = spdlog::level::info);
  static std::shared_ptr<spdlog::logger> Get();
  static void SetLevel(spdlog::level::level_enum level);
  static void Shutdown();
};

}  // namespace algPlatform
