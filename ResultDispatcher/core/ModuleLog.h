// Module loggers of the dispatcher's endpoints and codecs: made once on first
// use, kept for the life of the process; a module without a logger writes
// nothing and works the same.
#pragma once

#include <memory>
#include <mutex>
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

// A source file's module logger, made on the first line logged:
//   const ModuleLogger Log("NDC");  ...  Log(spdlog::level::info, "...", x);
class ModuleLogger {
 public:
  explicit ModuleLogger(const char* module) : module_(module) {}

  template <typename... Args>
  void operator()(spdlog::level::level_enum level, const char* fmt, const Args&... args) const {
    LogLine(logger(), level, fmt, args...);
  }

  const std::shared_ptr<spdlog::logger>& logger() const {
    std::call_once(once_, [this] { logger_ = MakeModuleLogger(module_); });
    return logger_;
  }

 private:
  const char* module_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace result_dispatcher
