// Logging of the detector libraries (our own stand-in for libtorvan_util).
// One line per call: "[XLOG m<module> L<level>] <text>" on standard error.
// A capture sink, when set, receives every call instead (tests).
#pragma once
#include <functional>
#include <string>

#define TORVAN_UTIL_API __attribute__((visibility("default")))

// module: caller's module number; level 0 (debug) .. 4 (summaries, run-ending
// failures). Never throws, never fails the caller.
TORVAN_UTIL_API void XLOG_INIT_Log(int module, int level, const std::string& text);

namespace torvan_util {
using LogSink = std::function<void(int module, int level, const std::string& text)>;
// Replaces the standard-error writer; an empty sink restores it.
TORVAN_UTIL_API void SetLogSink(LogSink sink);
// Lines below this level are dropped before reaching any sink (default 0).
TORVAN_UTIL_API void SetLogLevel(int level);
}  // namespace torvan_util
