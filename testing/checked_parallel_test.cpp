// Test programs of ThreadSanitizer builds run OpenCV's loops on several
// workers the sanitizer follows, so a race between loop bodies can show;
// other builds keep OpenCV's own pool.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "ov_parallel_checked.h"

namespace {

// Threads that ran a loop of n iterations with OpenCV's default stripes.
std::set<std::thread::id> LoopThreads(int n) {
  std::mutex m;
  std::set<std::thread::id> ids;
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range&) {
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
  });
  return ids;
}

}  // namespace

TEST(TestMainParallel, LoopsOfSanitizerBuildsRunOnSeveralWorkers) {
#ifdef OV_THREAD_SANITIZER
  EXPECT_STREQ(cv::currentParallelFramework(), qv::kCheckedBackendName);
  EXPECT_EQ(cv::getNumThreads(), qv::kCheckedBackendThreads);
  EXPECT_EQ(LoopThreads(64).size(), static_cast<size_t>(qv::kCheckedBackendThreads));
  // A loop shorter than the worker count gets one worker per iteration.
  EXPECT_EQ(LoopThreads(2).size(), 2u);
#else
  EXPECT_STRNE(cv::currentParallelFramework(), qv::kCheckedBackendName);
  EXPECT_FALSE(LoopThreads(64).empty());
#endif
}
