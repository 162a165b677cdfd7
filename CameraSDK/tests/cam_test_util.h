// Helpers of the camera library tests: a capturing log sink, network
// namespaces for anything that broadcasts, and child processes.
#pragma once
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace camtest {

// Makes a capturing logger the default one (pattern: level number, text).
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l|%v");
    logger_ = std::make_shared<spdlog::logger>("capture", sink_);
    logger_->set_level(level);
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() { spdlog::set_default_logger(spdlog::stdout_color_mt("restored_" + std::to_string(++n_))); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
  }
  size_t Count(const std::string& part) const {
    size_t c = 0;
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) ++c;
    return c;
  }
  std::string Text() const { return out_.str(); }
  void Clear() { out_.str(""); }
  spdlog::logger& logger() { return *logger_; }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  static inline int n_ = 0;
};

inline int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Moves this process (the calling thread and threads it starts later) into a
// fresh network namespace with lo up. Skips the test when that is not allowed.
#define CAM_ENTER_NETNS()                                                   \
  do {                                                                      \
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace"; \
    ASSERT_EQ(0, camtest::Run("ip link set lo up"));                        \
  } while (0)

// A child process; killed and reaped when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Sends a signal and waits (bounded) for the child to end.
  int Stop(int sig, int wait_ms = 10000) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int st = 0;
    for (int i = 0; i < wait_ms / 20; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

inline double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace camtest
