// A manager polled on its own thread, with calls marshalled onto it, and a
// shell runner for the loopback peers (curl, nc, socat).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mongoose.h"
#include "ov_loopback.h"

namespace mgtest {

// A blocking loopback client, or -1; a small receive buffer makes it a slow reader.
inline int ConnectClient(uint16_t port, int rcvbuf = 0) { return ovtest::LoopbackClient(port, rcvbuf); }

class LoopThread {
 public:
  explicit LoopThread(int poll_ms = 20) : poll_ms_(poll_ms) {
    mg_mgr_init(&mgr_);
    mg_wakeup_init(&mgr_);
  }
  ~LoopThread() { Stop(); }

  void Start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        RunPosted();
        mg_mgr_poll(&mgr_, poll_ms_);
        ++passes_;
      }
      RunPosted();
    });
  }
  void Stop() {
    if (thread_.joinable()) {
      running_ = false;
      thread_.join();
    }
    if (!freed_) {
      mg_mgr_free(&mgr_);
      freed_ = true;
    }
  }
  // Runs fn on the loop thread and waits for it (or runs it here when the
  // loop is not running).
  template <typename F>
  auto Sync(F fn) -> decltype(fn(static_cast<mg_mgr*>(nullptr))) {
    using R = decltype(fn(static_cast<mg_mgr*>(nullptr)));
    if (!thread_.joinable()) return fn(&mgr_);
    auto task = std::make_shared<std::packaged_task<R()>>([this, fn] { return fn(&mgr_); });
    auto fut = task->get_future();
    {
      std::lock_guard<std::mutex> lk(mu_);
      posted_.push_back([task] { (*task)(); });
    }
    fut.wait();
    return fut.get();
  }
  mg_mgr* mgr() { return &mgr_; }
  long passes() const { return passes_; }

 private:
  void RunPosted() {
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard<std::mutex> lk(mu_);
      todo.swap(posted_);
    }
    for (auto& t : todo) t();
  }

  mg_mgr mgr_;
  int poll_ms_;
  std::atomic<bool> running_{false};
  std::atomic<long> passes_{0};
  bool freed_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
};

// Runs a shell command (always under `timeout`) and returns its stdout.
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string quoted = "'";
  for (char ch : cmd) {
    if (ch == '\'')
      quoted += "'\\''";
    else
      quoted += ch;
  }
  quoted += "'";
  std::string full = "timeout 20 bash -c " + quoted + " 2>/dev/null";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Waits until pred holds or the time runs out.
template <typename P>
bool WaitFor(P pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace mgtest
