// Bounded first-in first-out worker pool for trigger work: a submission that
// does not fit is refused at once so the endpoint can answer "busy".
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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

  // running: tasks a worker has taken and not yet finished. A worker that
  // finishes one while others wait takes the next before it lets go of the
  // lock, so a full queue with running 0 means the workers had not yet
  // woken for it (a burst that filled the queue at once).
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
  // Safe on any thread, one of its own workers included (see Stop).
  ~TriggerTaskExecutor();

  TriggerTaskExecutor(const TriggerTaskExecutor&) = delete;
  TriggerTaskExecutor& operator=(const TriggerTaskExecutor&) = delete;

  // true = queued. Never waits for room. A refusal fills *refused_at (when
  // given) with the figures the refusal was decided on, read under the same
  // lock: what a log line of the refusal should quote (GetStats afterwards
  // may already see workers that took tasks since).
  bool TrySubmit(Task task, Stats* refused_at = nullptr);
  // The first call stops accepting and decides what happens to queued tasks.
  // Every call from outside the pool then joins the workers. Called from one
  // of its own tasks it joins none: that task may be waiting for another
  // worker's task (a handler that reconfigures, say), so the workers end once
  // their tasks return and a later Stop or the destructor joins them.
  void Stop(StopMode mode = kDrain);
  Stats GetStats() const;
  // True on one of this executor's worker threads.
  bool OnWorkerThread() const;

 private:
  // Shared with the workers, so a worker whose executor was destroyed by its
  // own task still finds it.
  struct Core {
    explicit Core(size_t capacity);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    const size_t capacity;
    mutable std::mutex mutex;
    // One count per queued task and, after a stop, one per worker. A worker
    // sleeps on it alone: waking one costs a system call only while one
    // sleeps, and the woken worker does not find the queue lock marked
    // taken (a condition variable's wait leaves it so, making the worker's
    // next unlock a system call of its own).
    sem_t ready;
    std::deque<Task> queue;
    bool accepting = true;
    bool stopping = false;
    size_t running = 0;
    size_t accepted = 0;
    size_t rejected = 0;
    size_t completed = 0;
    size_t dropped = 0;
  };

  static void WorkerLoop(const std::shared_ptr<Core>& core);
  // Takes the next queued task under c.mutex (held), counting it running.
  static Task TakeLocked(Core& c);
  static Stats StatsLocked(const Core& c);
  void JoinWorkers();

  std::shared_ptr<Core> core_;
  std::mutex join_mutex_;  // one joiner at a time
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;
};

}  // namespace trigger_runtime
}  // namespace result_dispatcher
