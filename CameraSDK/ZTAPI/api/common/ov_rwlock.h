// Reader-writer lock of the camera library that prefers writers: a reader
// waits while any writer waits or writes; a writer counts itself in, then
// waits until no reader and no other writer is active.
#pragma once
#include <condition_variable>
#include <mutex>

namespace ZTAPI {

class OV_RWLock {
 public:
  void lockRead() {
    std::unique_lock<std::mutex> l(mu_);
    read_cv_.wait(l, [this] { return writers_ == 0; });
    ++readers_;
  }
  void unlockRead() {
    std::lock_guard<std::mutex> l(mu_);
    if (readers_ > 0 && --readers_ == 0 && writers_ > 0) write_cv_.notify_one();
  }
  void lockWrite() {
    std::unique_lock<std::mutex> l(mu_);
    ++writers_;
    write_cv_.wait(l, [this] { return readers_ == 0 && !writing_; });
    writing_ = true;
  }
  void unlockWrite() {
    std::lock_guard<std::mutex> l(mu_);
    if (writers_ > 0 && --writers_ == 0)
      read_cv_.notify_all();
    else
      write_cv_.notify_one();
    writing_ = false;
  }

 private:
  int readers_ = 0;
  int writers_ = 0;  // waiting or writing
  bool writing_ = false;
  std::mutex mu_;
  std::condition_variable read_cv_;
  std::condition_variable write_cv_;
};

// How a guard holds the lock: shared (Read) or exclusive (Write). A named
// mode rather than a bool, so a guard never takes the wrong side by a
// flipped flag.
enum class OV_RWMode { Read, Write };

// Holds the lock in the chosen mode for its lifetime.
class OV_RWGuard {
 public:
  OV_RWGuard(OV_RWLock& lock, OV_RWMode mode) : lock_(lock), read_(mode == OV_RWMode::Read) {
    if (read_)
      lock_.lockRead();
    else
      lock_.lockWrite();
  }
  OV_RWGuard(OV_RWLock&, bool) = delete;
  ~OV_RWGuard() {
    if (read_)
      lock_.unlockRead();
    else
      lock_.unlockWrite();
  }
  OV_RWGuard(const OV_RWGuard&) = delete;
  OV_RWGuard& operator=(const OV_RWGuard&) = delete;

 private:
  OV_RWLock& lock_;
  bool read_;
};

}  // namespace ZTAPI
