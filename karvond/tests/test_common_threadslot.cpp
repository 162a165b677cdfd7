// Per-thread module records: one per thread, made on first use, destroyed
// when the thread ends; typed wrapper slots made once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cl_params.h"
#include "ov_image_filter_cl.h"
#include "ov_thread_slot.h"

namespace {
std::atomic<int> g_alive{0};
struct Counted {
  Counted() { ++g_alive; }
  ~Counted() { --g_alive; }
  int value = 0;
};
}  // namespace

TEST(ThreadSlot, EachThreadGetsItsOwnRecordFreedAtThreadEnd) {
  Counted& mine = qv::PerThread<Counted>();
  mine.value = 7;
  EXPECT_EQ(&mine, &qv::PerThread<Counted>());
  const int before = g_alive.load();
  Counted* other = nullptr;
  int other_value = -1;
  std::thread t([&] {
    other = &qv::PerThread<Counted>();
    other_value = other->value;
    EXPECT_EQ(g_alive.load(), before + 1);
  });
  t.join();
  EXPECT_NE(other, &mine);
  EXPECT_EQ(other_value, 0);
  EXPECT_EQ(g_alive.load(), before);  // the thread's record went with it
  EXPECT_EQ(mine.value, 7);
}

TEST(ThreadSlot, FilterWrappersAreTypedAndMadeOnce) {
  CL_PARAMS* cl = CL_PARAMS::GetInstance();
  EXPECT_FALSE(cl->median_cl);
  MedianFilter_CL& a = qv::SlotOf(cl->median_cl);
  MedianFilter_CL& b = qv::SlotOf(cl->median_cl);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(cl->median_cl.get(), &a);
  CL_PARAMS* other = nullptr;
  std::thread([&] { other = CL_PARAMS::GetInstance(); }).join();
  EXPECT_NE(other, cl);
}
