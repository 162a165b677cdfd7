// Host callbacks without library locks. Exported device calls hold their
// interface's ApiMutex; library threads call host callbacks through a
// CallbackSlot, holding nothing, so a callback may call any export and a host
// may hold a lock of its own that its callback also takes while it calls
// exports. Whoever must wait for a callback to return releases the ApiMutex
// levels it holds for that wait (ApiUnlock): the callback may be waiting for
// them.
#pragma once
#include <condition_variable>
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

// Counts the calls in progress of one callback, so that a change can wait
// for them; the calling thread's own call is never waited for.
class CallbackGate {
 public:
  // True while the calling thread is inside a call through this gate.
  bool runningHere() const;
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
  // the ApiMutex levels are released meanwhile.
  void waitIdle(std::unique_lock<std::mutex>& lock);

  std::mutex m_;
  std::condition_variable idle_;
  int running_ = 0;
  bool paused_ = false;
};

// A host callback taking a record, with its user pointer.
template <typename Arg>
class CallbackSlot : public CallbackGate {
 public:
  using Fn = void (*)(Arg*, void*);

  // Replaces the pair; once this returns no call of the old pair runs on
  // another thread.
  void set(Fn fn, void* user) {
    std::unique_lock<std::mutex> lock(m_);
    fn_ = fn;
    user_ = user;
    waitIdle(lock);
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
