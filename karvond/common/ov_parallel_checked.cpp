// parallel_for_ back end of ThreadSanitizer builds. OpenCV's TBB pool is not
// instrumented: the sanitizer sees neither its hand-off nor its join, and
// reports every loop body against the thread that prepared or reads the
// data. Here a loop starts std::thread workers and joins them, which the
// sanitizer follows, so what is left is a real overlap between stripes.
// Each worker runs a fixed, contiguous share of the stripes and workers never
// synchronise with each other, so an overlap is reported whatever the timing.
#include "ov_common_inside.h"

#ifdef OV_THREAD_SANITIZER

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/core/parallel/parallel_backend.hpp>

namespace qv {

namespace {

thread_local int t_worker = 0;

class CheckedBackend : public cv::parallel::ParallelForAPI {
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
        t_worker = w;
        body(begin, end, data);
      });
    }
    body(0, share(1), data);
    for (auto& t : pool) t.join();
  }
  int getThreadNum() const override { return t_worker; }
  int getNumThreads() const override { return threads_.load(); }
  int setNumThreads(int n) override { return threads_.exchange(std::max(n, 1)); }
  const char* getName() const override { return kCheckedBackendName; }

 private:
  std::atomic<int> threads_{1};
};

// Set by the copy of the library that put the back end in (a program may
// hold the library twice: linked, and opened by file name).
bool g_installed = false;

}  // namespace

void UseCheckedParallelBackend(bool on) {
  if (on) {
    const char* current = cv::currentParallelFramework();
    if (current != nullptr && std::strcmp(current, kCheckedBackendName) == 0) return;
    cv::parallel::setParallelForBackend(std::make_shared<CheckedBackend>());
    g_installed = true;
  } else if (g_installed) {
    // The back end's code leaves with this copy of the library.
    cv::parallel::setParallelForBackend(std::shared_ptr<cv::parallel::ParallelForAPI>());
    g_installed = false;
  }
}

}  // namespace qv

#endif
