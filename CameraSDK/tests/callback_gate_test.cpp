// Host callback gates: two callbacks of one family that replace each other
// while both run, the pool of frames handed to callbacks, a slot cleared
// while its call runs, and the owned thread that makes the calls.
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
using ZTAPI::OwnedThread;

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

// A slot whose callback blocks until let go, called on a thread of its own.
struct Blocking {
  CallbackSlot<int> slot;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;  // under mu
  std::atomic<bool> returned{false};
  std::function<void()> from_inside = [] {};
  std::thread caller;
  static void on(int*, void* user) {
    auto* b = static_cast<Blocking*>(user);
    std::unique_lock<std::mutex> lock(b->mu);
    b->inside = true;
    b->cv.notify_all();
    b->cv.wait(lock, [&] { return b->release; });
    lock.unlock();
    b->from_inside();
    b->returned = true;
  }
  void start() {
    slot.set(on, this);
    caller = std::thread([this] {
      int arg = 0;
      slot.call(&arg);
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  void letGo() {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
  ~Blocking() {
    letGo();
    if (caller.joinable()) caller.join();
  }
};

// A clear from outside returns once the running call returned, and answers
// whether the calls are over: not when a callback was set meanwhile, nor
// from inside the callback (which cannot wait for itself).
TEST(CallbackGate, AClearWaitsForTheRunningCallAndSaysWhetherCallsAreOver) {
  struct Case {
    const char* what;
    bool set_again;  // another callback set while the clear waits
    bool inside;     // the clear made from inside the callback
    bool over;
  } cases[] = {{"from outside", false, false, true},
               {"a callback set while it waits", true, false, false},
               {"from inside the callback", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camtest::RunBounded("a clear while a call runs", std::chrono::seconds(60), [&] {
      Blocking b;
      std::atomic<int> inside_result{-1};
      if (c.inside) b.from_inside = [&] { inside_result = b.slot.clear(); };
      b.start();
      const uint64_t before = b.slot.generation();
      // Set again once the clear began (its own set), and let go once that
      // set was made (the setter then waits for the call as well).
      std::thread other, releaser;
      if (c.set_again) {
        other = std::thread([&] {
          camtest::WaitFor([&] { return b.slot.generation() > before; }, 10000);
          b.slot.set([](int*, void*) {}, nullptr);
        });
        releaser = std::thread([&] {
          camtest::WaitFor([&] { return b.slot.generation() > before + 1; }, 10000);
          b.letGo();
        });
      } else {
        b.letGo();
      }
      if (c.inside) {
        b.caller.join();
        EXPECT_EQ(0, inside_result.load());
        EXPECT_FALSE(b.slot.isSet());
        return;
      }
      const bool over = b.slot.clear();
      EXPECT_TRUE(b.returned.load()) << "the clear returned while the call ran";
      EXPECT_EQ(c.over, over);
      if (other.joinable()) other.join();
      if (releaser.joinable()) releaser.join();
      EXPECT_EQ(c.set_again, b.slot.isSet());
    });
  }
}

// A call made for an earlier callback is not made once another was set.
TEST(CallbackGate, ACallForAnEarlierCallbackIsNotMade) {
  CallbackSlot<int> slot;
  std::atomic<int> calls{0};
  auto count = [](int*, void* u) { ++*static_cast<std::atomic<int>*>(u); };
  slot.set(count, &calls);
  const uint64_t first = slot.generation();
  int arg = 0;
  EXPECT_TRUE(slot.call(&arg, first));
  slot.set(count, &calls);
  EXPECT_FALSE(slot.call(&arg, first)) << "the frame of the earlier registration";
  EXPECT_TRUE(slot.call(&arg, slot.generation()));
  EXPECT_TRUE(slot.call(&arg));
  EXPECT_EQ(3, calls.load());
}

// The owned thread: a stop wakes its pause and joins it, a start after a
// stop begins a new one, and a stop from the thread itself joins nothing.
TEST(OwnedThread, AStopWakesThePauseJoinsAndAStartBeginsAgain) {
  camtest::RunBounded("an owned thread stopped and started again", std::chrono::seconds(60), [] {
    OwnedThread t;
    std::atomic<int> rounds{0}, bodies{0};
    auto body = [&] {
      ++bodies;
      while (t.pause(std::chrono::seconds(30))) ++rounds;
    };
    EXPECT_TRUE(t.start(body));
    EXPECT_FALSE(t.start(body)) << "a second thread while one runs";
    EXPECT_TRUE(t.running());
    t.stop();
    EXPECT_FALSE(t.running());
    EXPECT_TRUE(t.stopping());
    EXPECT_TRUE(t.start(body));
    EXPECT_FALSE(t.stopping());
    t.stop();
    EXPECT_EQ(2, bodies.load());
    EXPECT_EQ(0, rounds.load()) << "pauses that ran out although the stop came";
  });
}

TEST(OwnedThread, AStopFromTheThreadItselfJoinsNothing) {
  camtest::RunBounded("an owned thread stopping itself", std::chrono::seconds(60), [] {
    OwnedThread t;
    std::atomic<bool> started{false}, own_stop_returned{false};
    t.start([&] {
      // The owner has the thread object once start() returned.
      while (!started.load()) std::this_thread::yield();
      t.stop();
      own_stop_returned = true;
    });
    started = true;
    ASSERT_TRUE(camtest::WaitFor([&] { return own_stop_returned.load(); }, 10000));
    EXPECT_TRUE(t.running()) << "joined by nobody yet";
    t.stop();
    EXPECT_FALSE(t.running());
  });
}

}  // namespace
