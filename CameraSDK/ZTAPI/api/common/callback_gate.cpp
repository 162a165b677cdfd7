#include "callback_gate.h"

#include <algorithm>

namespace ZTAPI {

namespace {
// A few pointers per thread, in storage that needs no destruction: the
// process-wide device manager still takes these locks at exit, after the
// main thread's thread-locals with destructors are gone.
template <typename T>
struct PointerStack {
  static constexpr int kMax = 16;
  T* items[kMax];
  int count;
  T** begin() { return items; }
  T** end() { return items + count; }
  void push(T* p) {
    if (count < kMax) items[count++] = p;
  }
  // Removes the last occurrence of `p`.
  void pop(T* p) {
    for (int i = count - 1; i >= 0; --i)
      if (items[i] == p) {
        for (int j = i; j + 1 < count; ++j) items[j] = items[j + 1];
        --count;
        return;
      }
  }
};
// ApiMutex objects the calling thread holds, and the gates it is calling through.
thread_local PointerStack<ApiMutex> t_held{};
thread_local PointerStack<const CallbackGate> t_running{};
}  // namespace

bool ApiMutex::heldHere() const {
  for (ApiMutex* m : t_held)
    if (m == this) return true;
  return false;
}

void ApiMutex::lock() {
  // A waiter of lockUnless goes first; one that holds the mutex already
  // takes it again at once.
  while (urgent_.load() > 0 && !heldHere()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m_.lock();
  if (depth_++ == 0) t_held.push(this);
}

bool ApiMutex::try_lock() {
  if (!m_.try_lock()) return false;
  if (depth_++ == 0) t_held.push(this);
  return true;
}

bool ApiMutex::lockUnless(const std::function<bool()>& give_up) {
  ++urgent_;
  bool taken;
  while (!(taken = m_.try_lock()) && !give_up()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  --urgent_;
  if (taken && depth_++ == 0) t_held.push(this);
  return taken;
}

void ApiMutex::unlock() {
  if (--depth_ == 0) t_held.pop(this);
  m_.unlock();
}

ApiUnlock::ApiUnlock() {
  for (ApiMutex* m : t_held) {
    held_.emplace_back(m, m->depth_);
    const int depth = m->depth_;
    m->depth_ = 0;
    for (int i = 0; i < depth; ++i) m->m_.unlock();
  }
  t_held.count = 0;
}

ApiUnlock::~ApiUnlock() {
  for (auto& h : held_) {
    for (int i = 0; i < h.second; ++i) h.first->m_.lock();
    h.first->depth_ = h.second;
    t_held.push(h.first);
  }
}

void OwnedThread::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
}

bool OwnedThread::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(m_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

bool OwnedThread::stopping() {
  std::lock_guard<std::mutex> g(m_);
  return stop_;
}

bool CallbackGate::runningHere() const {
  return std::find(t_running.begin(), t_running.end(), this) != t_running.end();
}

bool CallbackGate::runningAny() { return t_running.count > 0; }

bool CallbackGate::runningInFamily(const void* family) {
  if (!family) return false;
  for (const CallbackGate* g : t_running)
    if (g->family_.load() == family) return true;
  return false;
}

void CallbackGate::pause() {
  std::unique_lock<std::mutex> lock(m_);
  ++paused_;
  waitIdle(lock, false);
}

void CallbackGate::resume() {
  std::lock_guard<std::mutex> g(m_);
  if (paused_ > 0) --paused_;
}

bool CallbackGate::settle(const std::function<bool()>& set) {
  if (runningHere() || runningInFamily(family_.load())) return false;
  std::unique_lock<std::mutex> lock(m_);
  while (!set()) {
    if (running_ == 0) return true;
    waitIdle(lock, false);
    lock.lock();
  }
  return false;
}

CallbackGate::Run::Run(CallbackGate& g) : g_(g) { t_running.push(&g); }

CallbackGate::Run::~Run() {
  t_running.pop(&g_);
  std::lock_guard<std::mutex> lock(g_.m_);
  --g_.running_;
  g_.idle_.notify_all();
}

void CallbackGate::waitIdle(std::unique_lock<std::mutex>& lock, bool family) {
  const int own = static_cast<int>(std::count(t_running.begin(), t_running.end(), this));
  if (running_ <= own || (family && runningInFamily(family_.load()))) {
    lock.unlock();
    return;
  }
  // The ApiMutex levels are released before the gate's mutex is taken again,
  // and taken back after it is left: exports take them in that order.
  lock.unlock();
  ApiUnlock released;
  lock.lock();
  idle_.wait(lock, [&] { return running_ <= own; });
  lock.unlock();
}

}  // namespace ZTAPI
