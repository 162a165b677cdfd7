#include "spdlog_stream.h"

#include <spdlog/spdlog.h>

namespace ZTAPI {

// The default logger is taken as a share under the registry's lock, so a
// set-up replacing it meanwhile cannot free it under a line being written.
void EmitLogRecord(int level, const char* file, int line, const char* function, const std::string& text) {
  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  if (logger == nullptr) return;
  auto lvl = static_cast<spdlog::level::level_enum>(level);
  if (!logger->should_log(lvl) && !logger->should_backtrace()) return;
  logger->log(spdlog::source_loc{file, line, function}, lvl, spdlog::string_view_t(text.data(), text.size()));
}

bool LogEnabled(int level) {
  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  if (logger == nullptr) return false;
  auto lvl = static_cast<spdlog::level::level_enum>(level);
  return logger->should_log(lvl) || logger->should_backtrace();
}

SpdlogStream::~SpdlogStream() {
  try {
    EmitLogRecord(level, file, line, function, str());
  } catch (...) {
    // A log line never ends the caller.
  }
}

void RepeatFailure(int& counter, int start_level, const char* file, int line, const char* function,
                   const std::string& text) {
  EmitLogRecord(LOG_INFO, file, line, function, text);
  if (counter == 0) EmitLogRecord(start_level, file, line, function, text + ". start");
  ++counter;
}

void RepeatSuccess(int& counter, const char* file, int line, const char* function, const std::string& text) {
  if (counter > 1) EmitLogRecord(LOG_WARN, file, line, function, text + ". stop,all count:" + std::to_string(counter));
  counter = 0;
}

void OnceFailure(bool& flag, const char* file, int line, const char* function, const std::string& text) {
  EmitLogRecord(LOG_INFO, file, line, function, text);
  if (flag) EmitLogRecord(LOG_ERROR, file, line, function, text);
  flag = false;
}

}  // namespace ZTAPI
