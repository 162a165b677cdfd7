// Shared helpers of the detection tests: network namespaces, child
// processes, captured output and log lines.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torvan_util/xlog.h"

namespace dettest {

inline std::string binDir() { return std::string(OV_BINARY_DIR) + "/bin"; }
inline std::string fakeServer() { return binDir() + "/sam3_fake_server"; }

// Moves this thread (and the threads it starts later) into a fresh network
// namespace with lo up: localhost:9090 is then private to the test (the test
// main moves the thread back when the test ends).
#define DET_ENTER_NETNS()                                                   \
  do {                                                                      \
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace"; \
    ASSERT_EQ(0, std::system("ip link set lo up")) << "cannot bring lo up"; \
  } while (0)

// A child process; stopped and reaped when the object goes.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& args, const std::string& log = "") { start(args, log); }
  ~Child() { stop(); }
  void start(const std::vector<std::string>& args, const std::string& log = "") {
    stop();
    pid_ = fork();
    if (pid_ == 0) {
      if (!log.empty()) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          dup2(fd, 1);
          dup2(fd, 2);
        }
      }
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // Exit status once the child has ended by itself (bounded wait), else -1.
  int wait(int ms) {
    for (int i = 0; i < ms / 10 && pid_ > 0; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline bool waitForFile(const std::string& path, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the fake service with extra options and waits until it listens.
inline void startFakeServer(Child& c, const std::vector<std::string>& extra, const std::string& tag = "srv") {
  const std::string ready = tag + ".ready";
  std::filesystem::remove(ready);
  std::vector<std::string> args{fakeServer(), "--ready-file", ready};
  args.insert(args.end(), extra.begin(), extra.end());
  c.start(args, tag + ".log");
  ASSERT_TRUE(waitForFile(ready, 10000)) << readFile(tag + ".log");
}

// Redirects a standard stream (1 or 2) into a file while alive.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd), path_("capture" + std::to_string(fd) + ".txt") {
    std::fflush(nullptr);
    saved_ = dup(fd_);
    const int f = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(f, fd_);
    close(f);
  }
  ~CaptureFd() { release(); }
  std::string release() {
    if (saved_ >= 0) {
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    return readFile(path_);
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

// Collects the detector log lines ("<level>|<text>").
class LogCapture {
 public:
  LogCapture() {
    torvan_util::SetLogSink([this](int, int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(std::to_string(level) + "|" + text);
    });
  }
  ~LogCapture() { torvan_util::SetLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  size_t count(const std::string& part) {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  bool has(int level, const std::string& text) {
    for (const auto& l : lines())
      if (l == std::to_string(level) + "|" + text) return true;
    return false;
  }
  bool starts(int level, const std::string& prefix) {
    for (const auto& l : lines())
      if (l.rfind(std::to_string(level) + "|" + prefix, 0) == 0) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace dettest
