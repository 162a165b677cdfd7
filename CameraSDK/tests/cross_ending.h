// A frame and a status callback of one camera, each ending the other's
// registration and stopping the stream while the other runs, through the
// exports, round after round. Either family of camera: the frame callback
// runs on a library thread, the status callback on whichever thread reports
// the streaming state.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZtApi.h"
#include "cam_test_util.h"

namespace camtest {

struct CrossEnding {
  std::mutex mu;
  std::condition_variable cv;
  OV_DEVICE_HANDLE handle = 0;
  // Under mu:
  int frame_calls = 0, status_calls = 0, running = 0, ended = 0;
  // Set just before the start: a camera may report streaming when the
  // status callback is registered already (the link is up).
  bool starting = false;
  int unregister_frame = 1, unregister_status = 1, stop_in_frame = 1, stop_in_status = 1;
};

// Waits (bounded) until both callbacks run, so each ends the other's
// registration while that one is in progress.
inline void meetTheOther(CrossEnding* r) {
  std::unique_lock<std::mutex> lock(r->mu);
  ++r->running;
  r->cv.notify_all();
  r->cv.wait_for(lock, std::chrono::seconds(10), [&] { return r->running >= 2; });
}

// Ends the other callback's registration with `unregister`, then stops the
// stream; the results go to the two fields named.
inline void endTheOther(CrossEnding* r, OV_STATE (*unregister)(OV_DEVICE_HANDLE), int CrossEnding::*unregistered,
                        int CrossEnding::*stopped) {
  meetTheOther(r);
  const int u = unregister(r->handle);
  const int s = ZtStopStream(r->handle);
  std::lock_guard<std::mutex> g(r->mu);
  r->*unregistered = u, r->*stopped = s;
  ++r->ended;
  r->cv.notify_all();
}

inline void onCrossFrame(FrameInfo*, void* user) {
  auto* r = static_cast<CrossEnding*>(user);
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->frame_calls++ > 0) return;
  }
  endTheOther(r, ZtUnregisterCameraStatusCallback, &CrossEnding::unregister_status, &CrossEnding::stop_in_frame);
}

inline void onCrossStatus(CameraStatus* s, void* user) {
  auto* r = static_cast<CrossEnding*>(user);
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (s->camera_state != 2 || !r->starting || r->status_calls++ > 0) return;  // streaming
  }
  endTheOther(r, ZtUnregisterFrameCallback, &CrossEnding::unregister_frame, &CrossEnding::stop_in_status);
}

// `rounds` rounds on the open camera `h` whose frames come once it streams;
// a round that blocks ends the program (RunBounded) instead of hanging it.
inline void CrossEndingRounds(OV_DEVICE_HANDLE h, int rounds, std::chrono::seconds limit) {
  int done = 0;
  // Kept to the end: a round that fails may leave a callback running.
  std::vector<std::unique_ptr<CrossEnding>> records;
  RunBounded("rounds of two callbacks ending each other", limit, [&] {
    for (; done < rounds; ++done) {
      SCOPED_TRACE("round " + std::to_string(done));
      records.push_back(std::make_unique<CrossEnding>());
      CrossEnding& r = *records.back();
      r.handle = h;
      ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, onCrossFrame, &r));
      ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(h, onCrossStatus, &r));
      std::unique_lock<std::mutex> lock(r.mu);
      r.starting = true;
      lock.unlock();
      ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
      lock.lock();
      ASSERT_TRUE(r.cv.wait_for(lock, std::chrono::seconds(20), [&] { return r.ended == 2; }))
          << r.frame_calls << " frame and " << r.status_calls << " status calls";
      EXPECT_EQ(OV_SUCCESS, r.unregister_frame);
      EXPECT_EQ(OV_SUCCESS, r.unregister_status);
      EXPECT_EQ(OV_SUCCESS, r.stop_in_frame);
      EXPECT_EQ(OV_SUCCESS, r.stop_in_status);
      // Neither callback is called again once the other ended its registration.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lock.lock();
      EXPECT_EQ(1, r.frame_calls);
      EXPECT_EQ(1, r.status_calls);
      lock.unlock();
      ASSERT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
      ASSERT_EQ(OV_SUCCESS, ZtUnregisterCameraStatusCallback(h));
    }
  });
  EXPECT_EQ(rounds, done);
  // A failed round leaves its callbacks registered: ended before the records go.
  RunBounded("unregistering after the rounds", limit, [&] {
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterCameraStatusCallback(h));
  });
}

}  // namespace camtest
