// Host callbacks without library locks. Exported device calls hold their
// interface's ApiMutex; library threads call host callbacks through a
// CallbackSlot, holding nothing, so a callback may call any export and a host
// may hold a lock of its own that its callback also takes while it calls
// exports. Whoever must wait for a callback to return releases the ApiMutex
// levels it holds for that wait (ApiUnlock): the callback may be waiting for
// them.
#pragma once
#include <atomic>
#include <condition_variable>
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

 private:
  friend class ApiUnlock;
  std::recursive_mutex m_;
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

// Joins `t` (when joinable and not the calling thread) with the caller's
// ApiMutex levels released; false, `t` left as it was, when `t` is the
// calling thread. The thread object is taken out of `t` first, as other
// exports may use it while the locks are released.
bool JoinReleased(std::thread& t);

// Threads that call host callbacks and were ended from inside one of the
// camera's callbacks: such a thread may run the very callback that ended it,
// or one that waits for the caller, so it is not joined then. It ends by
// itself once its callback returns and is joined later, from outside.
class RetiredThreads {
 public:
  // Joins `t` (JoinReleased) or, when `inside` a callback of the camera or
  // when `t` is the calling thread, keeps it for join().
  void end(std::thread& t, bool inside);
  // Joins the kept threads unless `inside`; one that is the calling thread
  // stays kept.
  void join(bool inside);

 private:
  std::mutex m_;
  std::vector<std::thread> threads_;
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
  void setFamily(const void* family) { family_.store(family); }
  // Refuses new calls and waits for those running on other threads (a
  // receive thread is then free to end); resume() accepts calls again.
  void pause();
  void resume();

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
  bool paused_ = false;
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
    waitIdle(lock, true);
  }
  bool isSet() {
    std::lock_guard<std::mutex> g(m_);
    return fn_ != nullptr;
  }
  // Calls the pair with `arg`, holding no lock; false when none is set.
  bool call(Arg* arg) {
    Fn fn;
    void* user;
    {
      std::lock_guard<std::mutex> g(m_);
      fn = fn_;
      user = user_;
      if (!fn || paused_) return false;
      ++running_;
    }
    Run run(*this);
    fn(arg, user);
    return true;
  }

 private:
  Fn fn_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace ZTAPI
