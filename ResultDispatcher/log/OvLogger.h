// Per-module loggers: one spdlog logger per module writing to the colour
// console and to a rotating file of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "Log.h"

namespace algPlatform {

class OV_LOG_API OvLogger {
 public:
  // path: a file path; empty means "logs/" + module + ".log".
  OvLogger(const std::string& module, const std::string& path = std::string());
  virtual ~OvLogger();

  std::shared_ptr<spdlog::logger> logger() const { return m_logger; }

  // debug, info, warn, err; the second entry is the module loggers' flush level.
  static int32_t m_spdLevelMap[4];

 private:
  std::shared_ptr<spdlog::logger> m_logger;
};

// The logger of a module; a module asked for twice gets the logger already
// registered under its name. Never empty (at worst the default logger).
OV_LOG_API std::shared_ptr<spdlog::logger> initOvLogger(const std::string& module,
                                                        const std::string& path = std::string());
// The level of every module logger made from now on, set before its first
// line (so "off" keeps even that line out); loggers made earlier keep theirs.
// Default: trace (every line).
OV_LOG_API void SetModuleLogLevel(spdlog::level::level_enum level);
// Flushes and unregisters a module logger (never the default logger).
OV_LOG_API void releaseOvLogger(const std::shared_ptr<spdlog::logger>& logger);

}  // namespace algPlatform
