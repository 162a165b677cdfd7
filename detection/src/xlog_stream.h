// Builds one log line with a string stream (default float format) and hands
// it to XLOG_INIT_Log with module 1 when the statement ends.
#pragma once
#include <sstream>
#include <string>

#include "torvan_util/xlog.h"

namespace sorbanet {
class LogLine {
 public:
  explicit LogLine(int level) : level_(level) {}
  ~LogLine() { XLOG_INIT_Log(1, level_, out_.str()); }
  template <typename T>
  LogLine& operator<<(const T& v) {
    out_ << v;
    return *this;
  }

 private:
  int level_;
  std::ostringstream out_;
};
}  // namespace sorbanet

#define SLOG(level) ::sorbanet::LogLine(level)
