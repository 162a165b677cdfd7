// One thread for the run that plays the peer of each input in turn: the
// peer holds no state from input to input (each job brings its own), and no
// thread is started and torn down per input.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace fuzzcam {

class PeerThread {
 public:
  // Runs `job` on the peer thread; Wait() returns once it has ended.
  static void Run(std::function<void()> job) {
    PeerThread& p = get();
    std::lock_guard<std::mutex> g(p.mu_);
    p.job_ = std::move(job);
    p.cv_.notify_all();
  }
  static void Wait() {
    PeerThread& p = get();
    std::unique_lock<std::mutex> g(p.mu_);
    p.cv_.wait(g, [&p] { return !p.job_; });
  }

 private:
  static PeerThread& get() {
    static PeerThread* p = new PeerThread();  // lives for the run
    return *p;
  }
  PeerThread() {
    std::thread([this] {
      std::unique_lock<std::mutex> g(mu_);
      for (;;) {
        cv_.wait(g, [this] { return static_cast<bool>(job_); });
        std::function<void()> job = job_;
        g.unlock();
        job();
        g.lock();
        job_ = nullptr;
        cv_.notify_all();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
};

}  // namespace fuzzcam
