/*
 * Sends a log line to the installed sink or, without one, to standard error. One mutex guards both
 * the sink and the minimum level, so they can be changed while other threads log.
 */
#include "torvan_util/xlog.h"

#include <cstdio>
#include <mutex>

namespace {
// Built on first use, so logging also works during static initialisation.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
torvan_util::LogSink& sinkSlot() {
  static torvan_util::LogSink s;
  return s;
}
int g_min_level = 0;
}  // namespace

void XLOG_INIT_Log(int module, int level, const std::string& text) {
  try {
    // Held while the sink runs; std::mutex is not recursive, so a sink must not log or change the
    // settings itself.
    std::lock_guard<std::mutex> lock(sinkMutex());
    if (level < g_min_level) return;
    if (sinkSlot()) {
      sinkSlot()(module, level, text);
      return;
    }
    std::fprintf(stderr, "[XLOG m%d L%d] %s\n", module, level, text.c_str());
  } catch (...) {
    // A failing sink must never reach the detector.
  }
}

namespace torvan_util {
void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkSlot() = std::move(sink);
}
void SetLogLevel(int level) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  g_min_level = level;
}
}  // namespace torvan_util
