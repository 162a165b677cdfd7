// Host callback gates: two callbacks of one family that replace each other
// while both run, the pool of frames handed to callbacks, and threads ended
// from inside a callback, joined later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "callback_gate.h"
#include "frame_pool.h"
#include "cam_test_util.h"

namespace {

using ZTAPI::CallbackSlot;
using ZTAPI::RetiredThreads;

// Two slots whose callbacks, once both run, each clear the other slot.
struct Pair {
  CallbackSlot<int> a, b;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;                // under mu
  int calls_a = 0, calls_b = 0;  // under mu
  void meet() {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; });
  }
  // One side's callback: counts its call, waits for the other side to run
  // too, then clears the other side's slot.
  void run(int& calls, CallbackSlot<int>& other) {
    {
      std::lock_guard<std::mutex> g(mu);
      ++calls;
    }
    meet();
    other.set(nullptr, nullptr);
  }
};

void onA(int*, void* user) {
  auto* p = static_cast<Pair*>(user);
  p->run(p->calls_a, p->b);
}

void onB(int*, void* user) {
  auto* p = static_cast<Pair*>(user);
  p->run(p->calls_b, p->a);
}

TEST(CallbackGate, CallbacksOfOneFamilyClearEachOtherWithoutWaiting) {
  const int family_tag = 0;
  camtest::RunBounded("two callbacks clearing each other", std::chrono::seconds(60), [&] {
    for (int round = 0; round < 30; ++round) {
      Pair p;
      p.a.setFamily(&family_tag);
      p.b.setFamily(&family_tag);
      p.a.set(onA, &p);
      p.b.set(onB, &p);
      int arg = 0;
      std::thread ta([&] { p.a.call(&arg); });
      std::thread tb([&] { p.b.call(&arg); });
      ta.join();
      tb.join();
      // Neither slot calls again once cleared.
      EXPECT_FALSE(p.a.call(&arg));
      EXPECT_FALSE(p.b.call(&arg));
      std::lock_guard<std::mutex> g(p.mu);
      EXPECT_EQ(1, p.calls_a);
      EXPECT_EQ(1, p.calls_b);
    }
  });
}

// Outside the family a change still waits for the call in progress.
TEST(CallbackGate, AChangeFromAnotherFamilysCallbackWaitsForTheRunningCall) {
  const int family_tag = 0, other_tag = 0;
  struct Shared {
    CallbackSlot<int> slot, outside;
    std::atomic<bool> running{false}, finished{false};
    bool finished_when_set = false;
  } s;
  s.slot.setFamily(&family_tag);
  s.outside.setFamily(&other_tag);
  s.slot.set(
      [](int*, void* u) {
        auto* s = static_cast<Shared*>(u);
        s->running = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a call that takes a while
        s->finished = true;
      },
      &s);
  s.outside.set(
      [](int*, void* u) {
        auto* s = static_cast<Shared*>(u);
        s->slot.set(nullptr, nullptr);
        s->finished_when_set = s->finished.load();
      },
      &s);
  std::thread caller([&] {
    int arg = 0;
    s.slot.call(&arg);
  });
  while (!s.running.load()) std::this_thread::yield();
  int arg = 0;
  camtest::RunBounded("a change waiting for a call", std::chrono::seconds(60), [&] { s.outside.call(&arg); });
  EXPECT_TRUE(s.finished_when_set) << "the change returned while the call still ran";
  caller.join();
}

TEST(FramePool, AHeldFrameIsNeverHandedOutAgainAndAFullPoolRefuses) {
  std::shared_ptr<ZTAPI::Frame> kept;
  std::weak_ptr<ZTAPI::Frame> gone;
  {
    ZTAPI::FramePool pool(2);
    ZTAPI::FrameRef a = pool.acquire(), b = pool.acquire();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    uint16_t* pixels = a->depth.shape<uint16_t>(4, 2);
    for (int i = 0; i < 8; ++i) pixels[i] = uint16_t(100 + i);
    // Both held: refused and counted, nothing made.
    EXPECT_EQ(nullptr, pool.acquire());
    EXPECT_EQ(1u, pool.refused());
    // A frame let go comes back reset, its allocation kept.
    ZTAPI::Frame* first = b.get();
    b->custom.assign(8, 1);
    b.reset();
    ZTAPI::FrameRef c = pool.acquire();
    ASSERT_EQ(first, c.get());
    EXPECT_TRUE(c->custom.empty());
    EXPECT_TRUE(c->depth.empty());
    EXPECT_EQ(nullptr, pool.acquire());
    EXPECT_EQ(2u, pool.refused());
    for (int i = 0; i < 8; ++i) ASSERT_EQ(100 + i, a->depth.data<uint16_t>()[i]);
    kept = std::move(a);
    gone = c;
  }
  // The pool is gone; the frames still held live on, the others are freed.
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(4, kept->depth.width());
  EXPECT_EQ(107, kept->depth.data<uint16_t>()[7]);
}

// A callback thread that waits for the caller until it is let go, then
// takes a moment to end: a join that returns before it ended is seen.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // under mu
  std::atomic<bool> finished{false};
  std::thread thread;
  void start(const std::function<void()>& last = [] {}) {
    thread = std::thread([this, last] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return released; });
      lock.unlock();
      last();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
};

// Ended from outside any callback: joined at once.
TEST(RetiredThreads, EndedFromOutsideIsJoinedAtOnce) {
  RetiredThreads retired;
  Worker w;
  w.start();
  w.release();
  retired.end(w.thread, false);
  EXPECT_FALSE(w.thread.joinable());
  EXPECT_TRUE(w.finished.load()) << "end returned before the thread ended";
}

// Ended from inside a callback while the thread waits for the caller (it may
// run the very callback that ends it): kept, not joined; a join from inside
// a callback leaves it kept; the next start (or close), outside any
// callback, joins it.
TEST(RetiredThreads, EndedFromInsideIsKeptUntilAJoinFromOutside) {
  camtest::RunBounded("a thread ended from inside a callback", std::chrono::seconds(60), [] {
    RetiredThreads retired;
    Worker w;
    w.start();
    retired.end(w.thread, true);
    EXPECT_FALSE(w.thread.joinable()) << "taken over by the retired threads";
    retired.join(true);  // another change, still inside the callback
    w.release();
    retired.join(false);  // the next start or close
    EXPECT_TRUE(w.finished.load()) << "the join returned before the thread ended";
  });
}

// A kept thread that starts or closes itself (a callback calling the export)
// cannot join itself: it stays kept, and a later join from outside joins it.
TEST(RetiredThreads, AKeptThreadJoiningItselfStaysKept) {
  camtest::RunBounded("a kept thread joining the kept threads", std::chrono::seconds(60), [] {
    RetiredThreads retired;
    Worker w;
    std::atomic<bool> own_join_returned{false};
    w.start([&] {
      retired.join(false);
      own_join_returned = true;
    });
    retired.end(w.thread, true);
    w.release();
    ASSERT_TRUE(camtest::WaitFor([&] { return own_join_returned.load(); }, 10000));
    retired.join(false);
    EXPECT_TRUE(w.finished.load()) << "the kept thread was not joined";
  });
}

}  // namespace
