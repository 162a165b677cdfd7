// Bounded worker pool: capacity, refusal, drain and discard stops, counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/TriggerTaskExecutor.h"

using result_dispatcher::trigger_runtime::TriggerTaskExecutor;

namespace {

// A gate the test opens; tasks block on it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock<std::mutex> lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting >= n; }));
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

void ExpectStats(const TriggerTaskExecutor::Stats& s, size_t queued, size_t running, size_t accepted, size_t rejected,
                 size_t completed, size_t dropped, bool accepting) {
  EXPECT_EQ(s.queued, queued);
  EXPECT_EQ(s.running, running);
  EXPECT_EQ(s.accepted, accepted);
  EXPECT_EQ(s.rejected, rejected);
  EXPECT_EQ(s.completed, completed);
  EXPECT_EQ(s.dropped, dropped);
  EXPECT_EQ(s.accepting, accepting);
}

TEST(Executor, DefaultsAreTwoWorkersAndSixtyFourQueued) {
  TriggerTaskExecutor ex;
  ExpectStats(ex.GetStats(), 0, 0, 0, 0, 0, 0, true);
  Gate gate;
  // Two tasks occupy both workers.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ex.TrySubmit([&] { gate.Wait(); }));
  gate.WaitForWaiters(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(ex.TrySubmit([&] { ++ran; })) << i;
  // The 65th waiting task is refused at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ex.TrySubmit([&] { ++ran; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  ExpectStats(ex.GetStats(), 64, 2, 66, 1, 0, 0, true);
  gate.Open();
  ex.Stop(TriggerTaskExecutor::kDrain);
  EXPECT_EQ(ran.load(), 64);
  ExpectStats(ex.GetStats(), 0, 0, 66, 1, 66, 0, false);
}

TEST(Executor, ZeroOptionsGiveOneWorkerAndOneSlot) {
  TriggerTaskExecutor ex(TriggerTaskExecutor::Options{0, 0});
  Gate gate;
  std::mutex mu;
  std::set<std::thread::id> threads;
  ASSERT_TRUE(ex.TrySubmit([&] {
    {
      std::lock_guard<std::mutex> lk(mu);
      threads.insert(std::this_thread::get_id());
    }
    gate.Wait();
  }));
  gate.WaitForWaiters(1);
  EXPECT_TRUE(ex.TrySubmit([&] {
    std::lock_guard<std::mutex> lk(mu);
    threads.insert(std::this_thread::get_id());
  }));
  EXPECT_FALSE(ex.TrySubmit([] {}));
  ExpectStats(ex.GetStats(), 1, 1, 2, 1, 0, 0, true);
  gate.Open();
  ex.Stop(TriggerTaskExecutor::kDrain);
  EXPECT_EQ(threads.size(), 1u);  // one worker ran both
}

TEST(Executor, EmptyTaskIsRefusedWithoutCounting) {
  TriggerTaskExecutor ex;
  EXPECT_FALSE(ex.TrySubmit(TriggerTaskExecutor::Task()));
  ExpectStats(ex.GetStats(), 0, 0, 0, 0, 0, 0, true);
}

TEST(Executor, StopModes) {
  struct Case {
    TriggerTaskExecutor::StopMode mode;
    int ran_queued;
    size_t dropped;
  } cases[] = {
      {TriggerTaskExecutor::kDrain, 3, 0},
      {TriggerTaskExecutor::kDiscard, 0, 3},
      // Any value other than discard drains.
      {static_cast<TriggerTaskExecutor::StopMode>(7), 3, 0},
  };
  for (const auto& c : cases) {
    TriggerTaskExecutor ex(TriggerTaskExecutor::Options{1, 8});
    Gate gate;
    std::atomic<bool> first_done{false};
    std::atomic<int> ran{0};
    ASSERT_TRUE(ex.TrySubmit([&] {
      gate.Wait();
      first_done = true;
    }));
    gate.WaitForWaiters(1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.TrySubmit([&] { ++ran; }));
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gate.Open();
    });
    ex.Stop(c.mode);
    opener.join();
    // Stop returned only after the running task finished.
    EXPECT_TRUE(first_done.load());
    EXPECT_EQ(ran.load(), c.ran_queued);
    ExpectStats(ex.GetStats(), 0, 0, 4, 0, 1 + static_cast<size_t>(c.ran_queued), c.dropped, false);
    EXPECT_FALSE(ex.TrySubmit([] {}));
    EXPECT_EQ(ex.GetStats().rejected, 1u);
  }
}

TEST(Executor, SecondStopDoesNothing) {
  TriggerTaskExecutor ex(TriggerTaskExecutor::Options{1, 8});
  std::atomic<int> ran{0};
  Gate gate;
  ASSERT_TRUE(ex.TrySubmit([&] { gate.Wait(); }));
  gate.WaitForWaiters(1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ex.TrySubmit([&] { ++ran; }));
  gate.Open();
  ex.Stop(TriggerTaskExecutor::kDrain);
  ex.Stop(TriggerTaskExecutor::kDiscard);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(ex.GetStats().dropped, 0u);
}

TEST(Executor, ThrowingTaskCountsAsCompleted) {
  TriggerTaskExecutor ex(TriggerTaskExecutor::Options{1, 4});
  std::promise<void> after;
  ASSERT_TRUE(ex.TrySubmit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(ex.TrySubmit([] { throw 42; }));
  ASSERT_TRUE(ex.TrySubmit([&] { after.set_value(); }));
  ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ex.Stop(TriggerTaskExecutor::kDrain);
  ExpectStats(ex.GetStats(), 0, 0, 3, 0, 3, 0, false);
}

TEST(Executor, DestructorDiscardsQueuedWork) {
  std::atomic<int> ran{0};
  Gate gate;
  std::thread opener;
  {
    TriggerTaskExecutor ex(TriggerTaskExecutor::Options{1, 4});
    ASSERT_TRUE(ex.TrySubmit([&] { gate.Wait(); }));
    gate.WaitForWaiters(1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.TrySubmit([&] { ++ran; }));
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.Open();
    });
  }
  opener.join();
  EXPECT_EQ(ran.load(), 0);
}

TEST(Executor, AccountingUnderConcurrentSubmitters) {
  TriggerTaskExecutor ex(TriggerTaskExecutor::Options{3, 16});
  std::atomic<size_t> ran{0};
  std::atomic<size_t> ok{0}, refused{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (ex.TrySubmit([&] { ++ran; }))
          ++ok;
        else
          ++refused;
      }
    });
  }
  for (auto& p : producers) p.join();
  ex.Stop(TriggerTaskExecutor::kDrain);
  auto s = ex.GetStats();
  EXPECT_EQ(s.accepted, ok.load());
  EXPECT_EQ(s.rejected, refused.load());
  EXPECT_EQ(s.completed, ok.load());
  EXPECT_EQ(ran.load(), ok.load());
  EXPECT_EQ(s.accepted + s.rejected, 8000u);
}

}  // namespace

// A task may stop its own executor, and hold its last reference: neither
// joins the thread the task runs on. The other worker is joined later.
TEST(Executor, TaskStopsAndReleasesItsOwnExecutor) {
  auto ex = std::make_shared<TriggerTaskExecutor>();
  std::promise<bool> stopped;
  ASSERT_TRUE(ex->TrySubmit([&, ex] {
    bool ok = true;
    try {
      ex->Stop(TriggerTaskExecutor::kDiscard);
    } catch (...) {
      ok = false;
    }
    stopped.set_value(ok && ex->OnWorkerThread() && !ex->GetStats().accepting);
  }));
  std::future<bool> done = stopped.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(ex->TrySubmit([] {}));
  EXPECT_FALSE(ex->OnWorkerThread());

  // The only reference left is the task's own: the executor is destroyed on
  // its worker once the task returns.
  auto own = std::make_shared<TriggerTaskExecutor>();
  std::promise<void> ran;
  ASSERT_TRUE(own->TrySubmit([keep = own, &ran]() mutable { ran.set_value(); }));
  own.reset();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ex->Stop();
}

namespace {

// Tasks that each wait for one permit the test hands out.
struct Permits {
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;
  void Take() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return left > 0; });
    --left;
    cv.notify_all();
  }
  void Give() {
    std::lock_guard<std::mutex> lk(mu);
    ++left;
    cv.notify_all();
  }
  bool WaitTaken() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return left == 0; });
  }
};

}  // namespace

// The figures a refusal reports are the ones it was decided on, and a worker
// that finishes a task while others wait is counted busy until it has taken
// the next: an endpoint offers a connection's next request the moment the
// reply before it settles, and its "queue saturated" line must not read as
// idle workers beside a full queue. Each round lets one task end and offers
// tasks at once, again and again until one is taken, as a loop thread does
// for one connection after another.
TEST(Executor, RefusalFiguresAreThoseItWasDecidedOn) {
  TriggerTaskExecutor ex(TriggerTaskExecutor::Options{2, 4});
  Permits permits;
  const auto task = [&permits] { permits.Take(); };
  // Both workers busy, then the queue full.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ex.TrySubmit(task));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ex.GetStats().running < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(ex.GetStats().running, 2u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ex.TrySubmit(task));
  // Failures are counted, not asserted: the blocked tasks get their permits
  // before the test ends either way.
  size_t refused = 0, not_full = 0, idle_beside_full = 0, miscounted = 0, rounds = 0;
  for (; rounds < 2000; ++rounds) {
    permits.Give();
    if (!permits.WaitTaken()) break;
    // Offered until the place the task left is taken again (bounded).
    for (int offer = 0; offer < 1000000; ++offer) {
      TriggerTaskExecutor::Stats st;
      if (ex.TrySubmit(task, &st)) break;
      ++refused;
      if (st.queued != 4) ++not_full;
      if (st.running != 2) ++idle_beside_full;
      if (st.rejected != refused) ++miscounted;
    }
  }
  for (int i = 0; i < 6; ++i) permits.Give();
  ex.Stop(TriggerTaskExecutor::kDrain);
  EXPECT_EQ(rounds, 2000u);
  EXPECT_EQ(not_full, 0u) << "of " << refused;
  EXPECT_EQ(idle_beside_full, 0u) << "of " << refused;
  EXPECT_EQ(miscounted, 0u);
  const TriggerTaskExecutor::Stats st = ex.GetStats();
  EXPECT_EQ(st.completed, st.accepted);
  EXPECT_EQ(st.rejected, refused);
}
