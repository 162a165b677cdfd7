#include "core/TriggerTaskExecutor.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace result_dispatcher {
namespace trigger_runtime {

TriggerTaskExecutor::Core::Core(size_t capacity) : capacity(capacity) {
  if (sem_init(&ready, 0, 0) != 0) throw std::system_error(errno, std::generic_category(), "sem_init");
}

// The last worker (or the owner) lets go of the core after every wait ended.
TriggerTaskExecutor::Core::~Core() { sem_destroy(&ready); }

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

bool TriggerTaskExecutor::TrySubmit(Task task, Stats* refused_at) {
  if (!task) return false;
  Core& c = *core_;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.accepting || c.queue.size() >= c.capacity) {
      ++c.rejected;
      if (refused_at != nullptr) *refused_at = StatsLocked(c);
      return false;
    }
    c.queue.push_back(std::move(task));
    ++c.accepted;
  }
  sem_post(&c.ready);
  return true;
}

void TriggerTaskExecutor::Stop(StopMode mode) {
  Core& c = *core_;
  std::deque<Task> discarded;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.stopping) {
      first = true;
      c.accepting = false;
      c.stopping = true;
      if (mode == kDiscard) {
        c.dropped += c.queue.size();
        discarded.swap(c.queue);
      }
    }
  }
  // One count per worker: each ends at the first empty queue it finds.
  for (size_t i = 0; first && i < workers_.size(); ++i) sem_post(&c.ready);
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

TriggerTaskExecutor::Stats TriggerTaskExecutor::StatsLocked(const Core& c) {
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

TriggerTaskExecutor::Stats TriggerTaskExecutor::GetStats() const {
  const Core& c = *core_;
  std::lock_guard<std::mutex> lock(c.mutex);
  return StatsLocked(c);
}

TriggerTaskExecutor::Task TriggerTaskExecutor::TakeLocked(Core& c) {
  Task task = std::move(c.queue.front());
  c.queue.pop_front();
  ++c.running;
  return task;
}

// Counts of c.ready and tasks: every submission posts one count; a worker
// that takes a task straight after its last one consumes a count when one is
// there (sem_trywait). So counts never fall below the tasks queued, and a
// count without its task (taken straight, or by another worker) only makes a
// worker find the queue empty and wait again. A stop's counts, one per
// worker, therefore reach every worker still waiting.
void TriggerTaskExecutor::WorkerLoop(const std::shared_ptr<Core>& core) {
  Core& c = *core;
  for (;;) {
    while (sem_wait(&c.ready) != 0 && errno == EINTR) {}
    Task task;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      // A count whose task another worker took, or a discarded one: after a
      // stop that ends this worker, else it waits again.
      if (c.queue.empty()) {
        if (c.stopping) return;
        continue;
      }
      task = TakeLocked(c);
    }
    while (task) {
      try {
        task();
      } catch (...) {
        // A failing task still counts as completed.
      }
      // Destroyed outside the lock (its captures may submit again, or hold
      // the last reference to this executor's owner).
      task = nullptr;
      std::lock_guard<std::mutex> lock(c.mutex);
      --c.running;
      ++c.completed;
      // The next task is taken before the lock is let go, so the figures
      // never show this worker idle while tasks wait for it.
      if (!c.queue.empty()) {
        task = TakeLocked(c);
        while (sem_trywait(&c.ready) != 0 && errno == EINTR) {}
      } else if (c.stopping) {
        return;
      }
    }
  }
}

}  // namespace trigger_runtime
}  // namespace result_dispatcher
