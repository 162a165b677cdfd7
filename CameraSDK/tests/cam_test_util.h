// Helpers of the camera library tests: a capturing log sink, network
// namespaces for anything that broadcasts, and child processes.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZtApi.h"
#include "ov_test_util.h"
#include "pcap_file.h"

namespace camtest {

// Library threads log through spdlog's default logger, which spdlog reads
// without a lock: swapping it while they run is a data race. So one default
// logger stays for the whole process (console output, as spdlog's own), and
// a capture only redirects its sinks, which the distributing sink guards.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

struct ProcessLog {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("camtest", dist);
  std::mutex lock;
  std::vector<spdlog::sink_ptr> captures;  // innermost last
  ProcessLog() {
    dist->set_sinks({console});
    spdlog::set_default_logger(logger);
  }
  void Route() { dist->set_sinks({captures.empty() ? console : captures.back()}); }
};
inline ProcessLog& Process() {
  static ProcessLog* p = new ProcessLog;  // outlives library threads at exit
  return *p;
}
// Installed before main, when no library thread runs yet.
inline const bool kProcessLogInstalled = (Process(), true);

// Captures what is logged through the default logger (pattern: level, text).
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace) {
    sink_->set_pattern("%l|%v");
    ProcessLog& p = Process();
    std::lock_guard<std::mutex> lock(p.lock);
    p.captures.push_back(sink_);
    p.Route();
    p.logger->set_level(level);
    if (spdlog::default_logger_raw() != p.logger.get()) spdlog::set_default_logger(p.logger);
  }
  ~LogCapture() {
    ProcessLog& p = Process();
    std::lock_guard<std::mutex> lock(p.lock);
    for (auto it = p.captures.begin(); it != p.captures.end(); ++it)
      if (*it == sink_) {
        p.captures.erase(it);
        break;
      }
    p.Route();
    if (p.captures.empty()) p.logger->set_level(spdlog::level::info);
    // A test that dropped the default logger gets it back.
    if (spdlog::default_logger_raw() != p.logger.get()) spdlog::set_default_logger(p.logger);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(sink_->Text());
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
  std::string Text() const { return sink_->Text(); }
  void Clear() { sink_->Clear(); }
  spdlog::logger& logger() { return *Process().logger; }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

inline int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The library-wide error text, as ZtGetLastError without a handle gives it.
inline std::string CommonError() {
  char buf[256];
  EXPECT_EQ(OV_SUCCESS, ZtGetLastError(buf, sizeof(buf), 0));
  return buf;
}

// Standard output of a shell command.
inline std::string Output(const std::string& cmd) { return ovtest::Shell(cmd); }

// Whole content of a file; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Threads of this process whose name starts with `prefix`.
inline int NamedThreads(const std::string& prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    n += FileText(e.path().string() + "/comm").rfind(prefix, 0) == 0;
  return n;
}

// Descriptors this process holds open.
inline size_t OpenDescriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

// Polls `done` every 10 ms for up to `ms` milliseconds.
template <typename F>
bool WaitFor(F done, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Moves the calling thread (and threads it starts later) into a fresh network
// namespace with lo up, for the rest of the test (the test main moves it back).
#define CAM_ENTER_NETNS()                                                   \
  do {                                                                      \
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace"; \
    ASSERT_EQ(0, camtest::Run("ip link set lo up"));                        \
  } while (0)

// A child process; killed and reaped when the object goes. With `output`,
// its standard output comes to this process (WaitForOutput reads it).
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, bool output = false) {
    // Made before the fork: the child of a threaded process only execs.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    if (output && pipe(out) != 0) out[0] = out[1] = -1;
    pid_ = fork();
    if (pid_ == 0) {
      if (out[1] >= 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (out[1] >= 0) close(out[1]);
    output_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (output_ >= 0) close(output_);
  }
  pid_t pid() const { return pid_; }
  // True once the child wrote `text` to its standard output; false when it
  // closed it first or `ms` passed.
  bool WaitForOutput(const std::string& text, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (output_ >= 0 && said_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = read(output_, buf, sizeof(buf));
      if (n <= 0) break;
      said_.append(buf, size_t(n));
    }
    return said_.find(text) != std::string::npos;
  }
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
  int output_ = -1;
  std::string said_;
};

// Runs `body` on a thread of its own; a body still running after `limit`
// ends the program with a failure rather than hanging it (or ctest). The
// limit is read again as the body runs: one that follows the pace of the
// run, measured inside the body, keeps containing the body's own waits.
inline void RunBounded(const char* what, const std::function<std::chrono::milliseconds()>& limit,
                       const std::function<void()>& body) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    body();
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu);
  while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
    const std::chrono::milliseconds now = limit();
    if (std::chrono::steady_clock::now() - t0 < now) continue;
    std::fprintf(stderr, "%s: still blocked after %d s, the camera and the host wait for each other\n", what,
                 static_cast<int>(now.count() / 1000));
    std::fflush(stderr);
    std::_Exit(3);
  }
  lock.unlock();
  t.join();
}
inline void RunBounded(const char* what, std::chrono::seconds limit, const std::function<void()>& body) {
  RunBounded(what, [limit] { return std::chrono::milliseconds(limit); }, body);
}

// Rounds of a stress test: `normal`, or OV_CAM_STRESS_ROUNDS (for a run
// under a sanitizer).
inline int StressRounds(int normal) {
  const char* more = std::getenv("OV_CAM_STRESS_ROUNDS");
  return more ? std::max(1, std::min(100000, std::atoi(more))) : normal;
}

// Seconds a timed stress goes on: `normal`, or OV_CAM_STRESS_SECONDS (at
// most an hour). Configuring with -DOV_CAM_STRESS_SECONDS=<s> sets it for
// ctest and raises the timeouts of the stress programs to fit.
inline double StressSeconds(double normal) {
  const char* more = std::getenv("OV_CAM_STRESS_SECONDS");
  return more ? std::max(1.0, std::min(3600.0, std::atof(more))) : normal;
}

inline double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Whether a stress that began at `t0` runs round `round`: its first `rounds`
// (OV_CAM_STRESS_ROUNDS) always, more (at most 1000) until StressSeconds(`seconds`)
// passed. A round begun in time runs to its end.
inline bool StressGoesOn(int round, int rounds, double seconds, std::chrono::steady_clock::time_point t0) {
  return round < StressRounds(rounds) || (round < 1000 && MsSince(t0) < StressSeconds(seconds) * 1000);
}

// How much slower than an idle machine this run goes: the time a reference
// step took here against the time it takes on an idle machine under a
// sanitizer (never below 1). A bound multiplied by it follows a loaded
// machine and still ends a wait for something that never comes.
// Read by watchdogs while the run measures it.
class Pace {
 public:
  // The step took `ms` here; `idle_ms` on an idle machine.
  void Took(double ms, double idle_ms) {
    double f = factor_.load();
    while (ms / idle_ms > f && !factor_.compare_exchange_weak(f, ms / idle_ms)) {
    }
  }
  int Ms(int idle_bound_ms) const { return static_cast<int>(std::min(idle_bound_ms * factor_.load(), 3600000.0)); }
  double Factor() const { return factor_.load(); }

 private:
  std::atomic<double> factor_{1.0};
};

// Polls `done` every 10 ms for as long as `progress` (a count that grows
// while the thing waited for moves, e.g. frames) keeps changing: false once
// it stood still `stall_ms`, whatever the pace of the machine.
template <typename D, typename P>
bool WaitWhileMoving(D done, P progress, int stall_ms) {
  auto seen = progress();
  auto since = std::chrono::steady_clock::now();
  while (!done()) {
    const auto now = progress();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (MsSince(since) > stall_ms) {
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// When the host threads of a stress may stop the stream (or unregister)
// again: once `progress` (frames, and unregistrations, which keep frames
// away until a stop) moved on since the last stop of any of them, or after
// `quiet` without. A start takes a fraction of a second to bring a frame,
// seconds under a sanitizer on a busy machine, and a stop ends a start still
// waiting for its first frame: stopping after a count of turns, or each
// thread on its own clock, would there always come before the first frame.
// Shared by the threads of a stress.
class StopWhenDue {
 public:
  explicit StopWhenDue(std::chrono::milliseconds quiet = std::chrono::seconds(5)) : quiet_(quiet) {}
  // True when due, the stop then taken by the caller; Stopped once it has
  // stopped (an unregistration alone is progress: the next stop is due).
  bool Claim(int progress) {
    std::lock_guard<std::mutex> g(mu_);
    if (progress == seen_ && std::chrono::steady_clock::now() - since_ < quiet_) return false;
    mark(progress);
    return true;
  }
  void Stopped(int progress) {
    std::lock_guard<std::mutex> g(mu_);
    mark(progress);
  }

 private:
  void mark(int progress) {
    seen_ = progress;
    since_ = std::chrono::steady_clock::now();
  }
  std::mutex mu_;
  std::chrono::milliseconds quiet_;
  int seen_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace camtest
