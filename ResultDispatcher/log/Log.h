// The process default logger "qz5" and the log rotation settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace algPlatform {

// QZ5_LOG_MAX_MB: 1..512 MiB, default 5 MiB.
uint64_t LogRotateMaxBytes();
// QZ5_LOG_MAX_FILES: 1..50, default 2.
uint64_t LogRotateMaxFiles();

class Log {
 public:
  // directory: a directory (default "logs"); the file is <name>.log in it.
  static void Init(const std::string& name, const std::string& directory,
                   spdlog::level::level_enum level = spdlog::level::info);
  static std::shared_ptr<spdlog::logger> Get();
  static void SetLevel(spdlog::level::level_enum level);
  static void Shutdown();
};

}  // namespace algPlatform
