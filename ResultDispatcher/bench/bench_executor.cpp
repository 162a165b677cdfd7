// TrySubmit throughput of the bounded executor against a plain
// mutex + deque + condition-variable pool with the same workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/TriggerTaskExecutor.h"

using result_dispatcher::trigger_runtime::TriggerTaskExecutor;

namespace {

// The anchor: unbounded queue, no accounting.
class MutexDequePool {
 public:
  explicit MutexDequePool(size_t workers) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~MutexDequePool() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Bounded form: refuses when cap tasks wait.
  bool TryPush(std::function<void()> f, size_t cap) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (q_.size() >= cap) return false;
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
    return true;
  }
  void Push(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Every task is submitted (a refusal is retried after a yield) and the
// clock runs until the workers have run them all: tasks completed per second.
void BM_TrySubmit(benchmark::State& state) {
  std::atomic<size_t> done{0};
  size_t submitted = 0, refusals = 0;
  {
    TriggerTaskExecutor ex(TriggerTaskExecutor::Options{2, 64});
    for (auto _ : state) {
      while (!ex.TrySubmit([&done] { done.fetch_add(1, std::memory_order_relaxed); })) {
        ++refusals;
        std::this_thread::yield();
      }
      ++submitted;
    }
    ex.Stop(TriggerTaskExecutor::kDrain);
  }
  if (done.load() != submitted) state.SkipWithError("lost tasks");
  state.counters["refusals_per_task"] = submitted ? static_cast<double>(refusals) / submitted : 0;
  state.SetItemsProcessed(static_cast<int64_t>(submitted));
}

// The cost of a refusal alone: a full queue behind a blocked worker.
void BM_TrySubmitRefused(benchmark::State& state) {
  TriggerTaskExecutor ex(TriggerTaskExecutor::Options{1, 1});
  std::mutex gate;
  gate.lock();
  ex.TrySubmit([&gate] { std::lock_guard<std::mutex> lk(gate); });
  while (ex.GetStats().running == 0) std::this_thread::yield();
  ex.TrySubmit([] {});
  for (auto _ : state) benchmark::DoNotOptimize(ex.TrySubmit([] {}));
  gate.unlock();
  state.SetItemsProcessed(state.iterations());
}

void BM_MutexDequePush(benchmark::State& state) {
  std::atomic<size_t> done{0};
  size_t pushed = 0;
  {
    MutexDequePool pool(2);
    for (auto _ : state) {
      pool.Push([&done] { done.fetch_add(1, std::memory_order_relaxed); });
      ++pushed;
    }
  }  // joins after running everything
  if (done.load() != pushed) state.SkipWithError("lost tasks");
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
}

// The same bounded regime as BM_TrySubmit: 64 waiting tasks, retry on refusal.
void BM_MutexDequeBounded(benchmark::State& state) {
  std::atomic<size_t> done{0};
  size_t pushed = 0;
  {
    MutexDequePool pool(2);
    for (auto _ : state) {
      while (!pool.TryPush([&done] { done.fetch_add(1, std::memory_order_relaxed); }, 64)) {
        std::this_thread::yield();
      }
      ++pushed;
    }
  }
  if (done.load() != pushed) state.SkipWithError("lost tasks");
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
}

BENCHMARK(BM_MutexDequePush)->UseRealTime();
BENCHMARK(BM_MutexDequeBounded)->UseRealTime();
BENCHMARK(BM_TrySubmit)->UseRealTime();
BENCHMARK(BM_TrySubmitRefused)->UseRealTime();

}  // namespace
