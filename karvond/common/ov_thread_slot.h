// Per-thread objects of a module: one T per thread, made on the thread's first
// use and destroyed when the thread ends. OpenCL wrappers keep their kernel
// arguments between calls, so two threads must never share one.
#pragma once

#include <memory>

namespace qv {

template <typename T>
T& PerThread() {
  thread_local std::shared_ptr<T> slot;
  if (!slot) slot = std::make_shared<T>();
  return *slot;
}

// A typed wrapper slot: made with its default constructor on first use.
template <typename T>
T& SlotOf(std::shared_ptr<T>& slot) {
  if (!slot) slot = std::make_shared<T>();
  return *slot;
}

}  // namespace qv
