// parallel_for_ back end of ThreadSanitizer builds. OpenCV's TBB pool is not
// instrumented: the sanitizer sees neither its hand-off nor its join, and
// reports every loop body against the thread that prepared or reads the
// data. Here a loop starts std::thread workers and joins them, which the
// sanitizer follows, so what is left is a real overlap between stripes.
// Each worker runs a fixed, contiguous share of the stripes and workers never
// synchronise with each other, so an overlap is reported whatever the timing.
// Header only: libKarvond puts it in when it loads, and the test programs of
// sanitizer builds at start (libraries without libKarvond use OpenCV too).
#pragma once

#include <opencv2/core/cvdef.h>

// Name of the parallel_for_ back end of ThreadSanitizer builds.
namespace qv {
constexpr const char kCheckedBackendName[] = "std::thread (sanitizer build)";
// Workers of a loop in ThreadSanitizer builds until a program asks for
// another count: libKarvond's start-up and the test programs use it, so loop
// bodies run concurrently where the sanitizer watches them.
constexpr int kCheckedBackendThreads = 4;
}

namespace cv {
// Name of the parallel_for_ back end in use: exported by OpenCV's core but
// declared only in its private header.
CV_EXPORTS const char* currentParallelFramework();
}  // namespace cv

#if defined(__SANITIZE_THREAD__)
#define OV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OV_THREAD_SANITIZER 1
#endif
#endif

#ifdef OV_THREAD_SANITIZER

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/core/utility.hpp>

namespace qv {

class CheckedParallelBackend : public cv::parallel::ParallelForAPI {
 public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    const int workers = std::min(threads_.load(), tasks);
    if (workers <= 1) {
      body(0, tasks, data);
      return;
    }
    auto share = [tasks, workers](int w) { return static_cast<int>(int64_t{tasks} * w / workers); };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (int w = 1; w < workers; ++w) {
      const int begin = share(w), end = share(w + 1);
      pool.emplace_back([=] {
        worker_ = w;
        body(begin, end, data);
      });
    }
    body(0, share(1), data);
    for (auto& t : pool) t.join();
  }
  int getThreadNum() const override { return worker_; }
  int getNumThreads() const override { return threads_.load(); }
  int setNumThreads(int n) override { return threads_.exchange(std::max(n, 1)); }
  const char* getName() const override { return kCheckedBackendName; }

 private:
  static inline thread_local int worker_ = 0;
  std::atomic<int> threads_{1};
};

// Puts the back end in unless one is in already (a copy of libKarvond or the
// test program put it in first); true when this call did.
inline bool InstallCheckedParallelBackend() {
  const char* current = cv::currentParallelFramework();
  if (current != nullptr && std::strcmp(current, kCheckedBackendName) == 0) return false;
  cv::parallel::setParallelForBackend(std::make_shared<CheckedParallelBackend>());
  return true;
}

// Test programs: the back end in, and kCheckedBackendThreads workers whatever
// OPENCV_FOR_THREADS_NUM says (it keeps OpenCV's own pool at one worker in
// programs without this back end).
inline void StartCheckedParallelLoops() {
  InstallCheckedParallelBackend();
  cv::setNumThreads(kCheckedBackendThreads);
}

}  // namespace qv

#endif
