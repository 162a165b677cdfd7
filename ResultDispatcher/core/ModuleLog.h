// Module loggers of the dispatcher's endpoints and codecs: made once on first
// use, kept for the life of the process; a module without a logger writes
// nothing and works the same.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace result_dispatcher {

// The logger of module writing "logs/<module>.log"; empty when none can be
// made. Never throws.
std::shared_ptr<spdlog::logger> MakeModuleLogger(const std::string& module);

// One log line; a missing logger or a failing sink is no error of the caller.
template <typename... Args>
void LogLine(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level, const char* fmt,
             const Args&... args) {
  if (!log || !log->should_log(level)) return;
  try {
    log->log(level, fmt::runtime(fmt), args...);
  } catch (...) {}
}

}  // namespace result_dispatcher
