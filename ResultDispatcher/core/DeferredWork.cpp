/*
 * Runs queued jobs one at a time on a single thread, started by the first job, and counts per
 * thread the trigger handlers in progress. The two parts share no state: a caller asks
 * InTriggerHandler and decides itself whether to queue its work.
 */
#include "core/DeferredWork.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace result_dispatcher {
namespace trigger_runtime {
namespace {

// A count, not a flag, so that when a nested scope ends (2 to 1) the outer handler still shows.
thread_local int handler_depth = 0;

// Started on first use; at exit it runs what is left and ends.
class HelperThread {
 public:
  ~HelperThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
      // Tested on the queue, not on quit_, so jobs still waiting at exit run first.
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // Unlocked while the job runs, so a job may itself call Add without deadlocking.
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      // Releases the captures before relocking, as their destructors may queue work too.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  std::thread thread_;
};

HelperThread& Helper() {
  static HelperThread helper;
  return helper;
}

}  // namespace

void RunOnHelperThread(std::function<void()> job) {
  if (job) Helper().Add(std::move(job));
}

bool InTriggerHandler() { return handler_depth > 0; }

TriggerHandlerScope::TriggerHandlerScope() { ++handler_depth; }

TriggerHandlerScope::~TriggerHandlerScope() { --handler_depth; }

}  // namespace trigger_runtime
}  // namespace result_dispatcher
