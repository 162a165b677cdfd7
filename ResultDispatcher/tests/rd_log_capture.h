// What one module logger writes during one test. A module logger is made once
// per process and keeps the file it opened first (in the folder of the test
// that made it, when a program runs whole), so a capture finds that file
// through the logger itself and reads it from where it ended when the capture
// began. The descriptor is opened up front: a test may use up the rest.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/sinks/rotating_file_sink.h>

#include "core/ModuleLog.h"

namespace rdtest {

class LogCapture {
 public:
  explicit LogCapture(const std::string& module) : logger_(result_dispatcher::MakeModuleLogger(module)) {
    if (!logger_) return;
    logger_->flush();
    for (const auto& sink : logger_->sinks()) {
      if (auto file = std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(sink)) path_ = file->filename();
    }
    if (path_.empty()) return;
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) start_ = lseek(fd_, 0, SEEK_END);
  }
  ~LogCapture() {
    if (fd_ >= 0) close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Everything logged since the capture began.
  std::string Text() const {
    std::string out;
    if (fd_ < 0) return out;
    logger_->flush();
    char b[4096];
    off_t off = start_;
    for (ssize_t n; (n = pread(fd_, b, sizeof(b), off)) > 0; off += n) out.append(b, static_cast<size_t>(n));
    return out;
  }

  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

  // Whether one line holds first and, after it, then (what lies between
  // changes from run to run, a peer's port say).
  bool HasLine(const std::string& first, const std::string& then) const {
    const std::string text = Text();
    for (size_t at = text.find(first); at != std::string::npos; at = text.find(first, at + 1)) {
      const size_t end = text.find('\n', at);
      const size_t found = text.find(then, at + first.size());
      if (found != std::string::npos && (end == std::string::npos || found <= end)) return true;
    }
    return false;
  }

  // Waits (bounded, long enough for a loaded machine) until text was logged.
  bool WaitFor(const std::string& text, int timeoutMs = 60000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (Has(text)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::string path_;
  int fd_ = -1;
  off_t start_ = 0;
};

}  // namespace rdtest
