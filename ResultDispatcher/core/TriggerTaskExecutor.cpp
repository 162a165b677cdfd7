#include "core/TriggerTaskExecutor.h"

namespace result_dispatcher {
namespace trigger_runtime {

TriggerTaskExecutor::TriggerTaskExecutor() : TriggerTaskExecutor(Options{}) {}

TriggerTaskExecutor::TriggerTaskExecutor(Options options)
    : capacity_(options.queue_capacity == 0 ? 1 : options.queue_capacity) {
  const size_t workers = options.worker_count == 0 ? 1 : options.worker_count;
  workers_.reserve(workers);
  try {
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  } catch (...) {
    Stop(kDiscard);
    throw;
  }
}

TriggerTaskExecutor::~TriggerTaskExecutor() { Stop(kDiscard); }

bool TriggerTaskExecutor::TrySubmit(Task task) {
  if (!task) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_ || queue_.size() >= capacity_) {
      ++rejected_;
      return false;
    }
    queue_.push_back(std::move(task));
    ++accepted_;
  }
  cv_.notify_one();
  return true;
}

void TriggerTaskExecutor::Stop(StopMode mode) {
  std::call_once(stop_once_, [this, mode] {
    std::deque<Task> discarded;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      accepting_ = false;
      stopping_ = true;
      if (mode == kDiscard) {
        dropped_ += queue_.size();
        discarded.swap(queue_);
      }
    }
    cv_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    // Dropped tasks are destroyed outside the lock.
  });
}

TriggerTaskExecutor::Stats TriggerTaskExecutor::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats s;
  s.queued = queue_.size();
  s.running = running_;
  s.accepted = accepted_;
  s.rejected = rejected_;
  s.completed = completed_;
  s.dropped = dropped_;
  s.accepting = accepting_;
  return s;
}

void TriggerTaskExecutor::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!stopping_) cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A failing task still counts as completed.
    }
    // Destroyed outside the lock (its captures may submit again); the
    // accounting and the next take share one lock.
    task = nullptr;
    lock.lock();
    --running_;
    ++completed_;
  }
}

}  // namespace trigger_runtime
}  // namespace result_dispatcher
