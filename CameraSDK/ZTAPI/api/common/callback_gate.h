// Host callbacks without library locks. Exported device calls hold their
// interface's ApiMutex; library threads call host callbacks through a
// CallbackSlot, holding nothing, so a callback may call any export and a host
// may hold a lock of its own that its callback also takes while it calls
// exports. Whoever must wait for a callback to return releases the ApiMutex
// levels it holds for that wait (ApiUnlock): the callback may be waiting for
// them.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ZTAPI {

// Recursive mutex of one device interface.
class ApiMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // Waits for the mutex until it is taken (true) or `give_up` answers true,
  // asked every millisecond (false). Meanwhile other threads that do not
  // hold it wait in lock() before they take it, so that the waiter is not
  // starved by callers that take it again at once.
  bool lockUnless(const std::function<bool()>& give_up);
  // True when the calling thread holds it.
  bool heldHere() const;

 private:
  friend class ApiUnlock;
  std::recursive_mutex m_;
  std::atomic<int> urgent_{0};  // threads in lockUnless
  int depth_ = 0;  // levels its owner holds; touched only with m_ held
};

// Releases every ApiMutex level the calling thread holds, for its lifetime.
class ApiUnlock {
 public:
  ApiUnlock();
  ~ApiUnlock();
  ApiUnlock(const ApiUnlock&) = delete;
  ApiUnlock& operator=(const ApiUnlock&) = delete;

 private:
  std::vector<std::pair<ApiMutex*, int>> held_;
};

// A library thread with one owner, which starts it and alone ends and joins
// it; the thread's body sleeps through pause() and leaves once told to stop.
class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread() {
    stop();
    if (t_.joinable()) t_.detach();  // only when the thread itself is destroying its owner
  }
  // Starts `body` unless the thread runs; true when started now.
  template <typename F>
  bool start(F&& body) {
    if (t_.joinable()) return false;
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = false;
    }
    t_ = std::thread(std::forward<F>(body));
    return true;
  }
  bool running() const { return t_.joinable(); }
  std::thread& thread() { return t_; }
  // Tells the thread to leave and joins it, holding whatever the caller
  // holds: the thread must need none of it. Never joins the calling thread.
  void stop();
  // Up to `d`, less when told to stop; false once told to stop.
  bool pause(std::chrono::milliseconds d);
  bool stopping();

 private:
  std::thread t_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// Counts the calls in progress of one callback, so that a change can wait
// for them; the calling thread's own call is never waited for, nor, when the
// gate belongs to a family (the callbacks of one camera), a call of another
// callback when the calling thread runs inside one of the family: two
// callbacks that change each other would otherwise wait for each other.
class CallbackGate {
 public:
  // True while the calling thread is inside a call through this gate.
  bool runningHere() const;
  // True while the calling thread is inside a call of a gate of `family`.
  static bool runningInFamily(const void* family);
  // True while the calling thread is inside a call through any gate.
  static bool runningAny();
  void setFamily(const void* family) { family_.store(family); }
  // Refuses new calls and waits for those running on other threads (a
  // receive thread is then free to end); resume() accepts calls again once
  // every pause() has its resume().
  void pause();
  void resume();
  // True when, the caller's ApiMutex levels held, no call runs and none can
  // start (`set` answers whether a callback is set, read under the gate's
  // mutex): the thread that makes the calls may then be joined. Waits (those
  // levels released) for calls running on other threads; false at once from
  // inside a callback of the gate's family, or when a callback is set.
  bool settle(const std::function<bool()>& set);

 protected:
  class Run {
   public:
    explicit Run(CallbackGate& g);
    ~Run();

   private:
    CallbackGate& g_;
  };
  // With m_ held (by `lock`): waits until no call of another thread runs;
  // the ApiMutex levels are released meanwhile. `family` lets a thread
  // inside a callback of the gate's family go on without waiting.
  void waitIdle(std::unique_lock<std::mutex>& lock, bool family);

  std::mutex m_;
  std::condition_variable idle_;
  int running_ = 0;
  int paused_ = 0;
  uint64_t generation_ = 0;  // counts the changes of the callback
  std::atomic<const void*> family_{nullptr};
};

// A host callback taking a record, with its user pointer.
template <typename Arg>
class CallbackSlot : public CallbackGate {
 public:
  using Fn = void (*)(Arg*, void*);

  // Replaces the pair; no call of the old pair starts after this returns.
  // Returns once none runs on another thread, unless the calling thread runs
  // inside a callback of the gate's family.
  void set(Fn fn, void* user) {
    std::unique_lock<std::mutex> lock(m_);
    fn_ = fn;
    user_ = user;
    ++generation_;
    waitIdle(lock, true);
  }
  bool isSet() {
    std::lock_guard<std::mutex> g(m_);
    return fn_ != nullptr;
  }
  // The number of the current pair: every set() gives a new one.
  uint64_t generation() {
    std::lock_guard<std::mutex> g(m_);
    return generation_;
  }
  // Clears the pair and returns as settle() does: true when its calls are
  // over and none can start.
  bool clear() {
    set(nullptr, nullptr);
    return settle([this] { return fn_ != nullptr; });
  }
  // Calls the pair with `arg`, holding no lock; false when none is set, or
  // when `generation` (0: any) is no longer the current pair's.
  bool call(Arg* arg, uint64_t generation = 0) {
    return call(arg, generation, [] {});
  }
  // The same, `begin` run right before the pair is called (not when it is not).
  template <typename Begin>
  bool call(Arg* arg, uint64_t generation, Begin&& begin) {
    Fn fn;
    void* user;
    {
      std::lock_guard<std::mutex> g(m_);
      fn = fn_;
      user = user_;
      if (!fn || paused_ || (generation != 0 && generation != generation_)) return false;
      ++running_;
    }
    Run run(*this);
    begin();
    fn(arg, user);
    return true;
  }

 private:
  Fn fn_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace ZTAPI
