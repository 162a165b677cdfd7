// Bounded first-in first-out worker pool for trigger work: a submission that
// does not fit is refused at once so the endpoint can answer "busy".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace result_dispatcher {
namespace trigger_runtime {

class TriggerTaskExecutor {
 public:
  using Task = std::function<void()>;

  struct Options {
    size_t worker_count = 2;     // 0 becomes 1
    size_t queue_capacity = 64;  // tasks waiting, running ones not counted; 0 becomes 1
  };

  // 0 drain: queued tasks still run; 1 discard: queued tasks are dropped.
  // Any value other than 1 drains.
  enum StopMode : int { kDrain = 0, kDiscard = 1 };

  struct Stats {
    size_t queued = 0;
    size_t running = 0;
    size_t accepted = 0;
    size_t rejected = 0;
    size_t completed = 0;
    size_t dropped = 0;
    bool accepting = false;
  };

  TriggerTaskExecutor();
  explicit TriggerTaskExecutor(Options options);
  ~TriggerTaskExecutor();

  TriggerTaskExecutor(const TriggerTaskExecutor&) = delete;
  TriggerTaskExecutor& operator=(const TriggerTaskExecutor&) = delete;

  // true = queued. Never waits for room.
  bool TrySubmit(Task task);
  // Effective on the first call only; joins the workers, so never call it
  // from a task of the same executor.
  void Stop(StopMode mode = kDrain);
  Stats GetStats() const;

 private:
  void WorkerLoop();

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
  bool accepting_ = true;
  bool stopping_ = false;
  size_t running_ = 0;
  size_t accepted_ = 0;
  size_t rejected_ = 0;
  size_t completed_ = 0;
  size_t dropped_ = 0;
  std::once_flag stop_once_;
};

}  // namespace trigger_runtime
}  // namespace result_dispatcher
