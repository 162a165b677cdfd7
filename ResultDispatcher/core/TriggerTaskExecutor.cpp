#include "core/TriggerTaskExecutor.h"

#include <algorithm>

namespace result_dispatcher {
namespace trigger_runtime {

TriggerTaskExecutor::TriggerTaskExecutor() : TriggerTaskExecutor(Options{}) {}

TriggerTaskExecutor::TriggerTaskExecutor(Options options)
    : core_(std::make_shared<Core>(options.queue_capacity == 0 ? 1 : options.queue_capacity)) {
  const size_t workers = options.worker_count == 0 ? 1 : options.worker_count;
  workers_.reserve(workers);
  worker_ids_.reserve(workers);
  try {
    for (size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([core = core_] { WorkerLoop(core); });
      worker_ids_.push_back(workers_.back().get_id());
    }
  } catch (...) {
    Stop(kDiscard);
    throw;
  }
}

TriggerTaskExecutor::~TriggerTaskExecutor() {
  Stop(kDiscard);
  // Destroyed by one of its own tasks: the others are joined, and that
  // worker goes on alone with the shared core until its task returns.
  JoinWorkers();
}

bool TriggerTaskExecutor::TrySubmit(Task task) {
  if (!task) return false;
  Core& c = *core_;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.accepting || c.queue.size() >= c.capacity) {
      ++c.rejected;
      return false;
    }
    c.queue.push_back(std::move(task));
    ++c.accepted;
  }
  c.cv.notify_one();
  return true;
}

void TriggerTaskExecutor::Stop(StopMode mode) {
  Core& c = *core_;
  std::deque<Task> discarded;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.stopping) {
      c.accepting = false;
      c.stopping = true;
      if (mode == kDiscard) {
        c.dropped += c.queue.size();
        discarded.swap(c.queue);
      }
    }
  }
  c.cv.notify_all();
  // Dropped tasks are destroyed outside the lock.
  discarded.clear();
  if (!OnWorkerThread()) JoinWorkers();
}

void TriggerTaskExecutor::JoinWorkers() {
  std::lock_guard<std::mutex> lock(join_mutex_);
  const std::thread::id self = std::this_thread::get_id();
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  }
}

bool TriggerTaskExecutor::OnWorkerThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return std::find(worker_ids_.begin(), worker_ids_.end(), self) != worker_ids_.end();
}

TriggerTaskExecutor::Stats TriggerTaskExecutor::GetStats() const {
  const Core& c = *core_;
  std::lock_guard<std::mutex> lock(c.mutex);
  Stats s;
  s.queued = c.queue.size();
  s.running = c.running;
  s.accepted = c.accepted;
  s.rejected = c.rejected;
  s.completed = c.completed;
  s.dropped = c.dropped;
  s.accepting = c.accepting;
  return s;
}

void TriggerTaskExecutor::WorkerLoop(const std::shared_ptr<Core>& core) {
  Core& c = *core;
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    if (!c.stopping) c.cv.wait(lock, [&c] { return !c.queue.empty() || c.stopping; });
    if (c.queue.empty()) return;
    Task task = std::move(c.queue.front());
    c.queue.pop_front();
    ++c.running;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A failing task still counts as completed.
    }
    // Destroyed outside the lock (its captures may submit again, or hold the
    // last reference to this executor's owner); the accounting and the next
    // take share one lock.
    task = nullptr;
    lock.lock();
    --c.running;
    ++c.completed;
  }
}

}  // namespace trigger_runtime
}  // namespace result_dispatcher
