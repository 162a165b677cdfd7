// Host threads registering and unregistering the frame, status, IMU and
// laser callbacks of one open camera at once, through the exports, with a
// status callback that registers the frame callback again from inside
// whenever it is called. Either family of camera. A registration that waits
// for the thread it replaces lets another complete meanwhile: the process
// must go on, with at most one thread per kind and none left behind.
// A camera whose status callback is called only when its state changes (a
// GigE camera) has another host thread start and stop its stream meanwhile,
// so that the status callback runs; a frame callback registered while the
// stream may run is then refused with OV_E_NOT_SUPPORT, and only then.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ZtApi.h"
#include "cam_test_util.h"

namespace camtest {

// Threads of this process.
inline size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

struct Registrar {
  OV_DEVICE_HANDLE handle = 0;
  std::atomic<int> frames{0}, statuses{0}, statuses_returned{0}, inside_failed{0}, inside_registered{0};
  // Starts begun and stops returned by the host thread that changes the
  // camera's state.
  std::atomic<int> starts{0}, stops{0};
  // A frame callback registration that began after `stops_before` stops had
  // returned and was refused with `result`: is that what the camera does?
  bool Refused(int result, int stops_before) const {
    return result == OV_E_NOT_SUPPORT && starts.load() > stops_before;
  }
};

inline void onRegistrarFrame(FrameInfo*, void* user) { static_cast<Registrar*>(user)->frames++; }
inline void onRegistrarImu(OvImuData*, void*) {}
inline void onRegistrarLaser(MsopData*, void*) {}

inline void onRegistrarStatus(CameraStatus*, void* user) {
  auto* r = static_cast<Registrar*>(user);
  r->statuses++;
  const int stops = r->stops.load();
  const int registered = ZtRegisterFrameCallback(r->handle, onRegistrarFrame, r);
  if (registered == OV_SUCCESS)
    r->inside_registered++;
  else if (!r->Refused(registered, stops))
    r->inside_failed++;
  if (ZtUnregisterImuDataCallback(r->handle) != OV_SUCCESS) r->inside_failed++;
  r->statuses_returned++;
}

// One step of a host thread: kind k (frame, status, IMU, laser) registered
// or, every third step of a thread, unregistered.
inline int RegistrationStep(Registrar& r, int k, bool unregister) {
  const OV_DEVICE_HANDLE h = r.handle;
  switch (k) {
    case 0: {
      if (unregister) return ZtUnregisterFrameCallback(h);
      const int stops = r.stops.load();
      const int registered = ZtRegisterFrameCallback(h, onRegistrarFrame, &r);
      return r.Refused(registered, stops) ? OV_SUCCESS : registered;
    }
    case 1:
      return unregister ? ZtUnregisterCameraStatusCallback(h)
                        : ZtRegisterCameraStatusCallback(h, onRegistrarStatus, &r);
    case 2: return unregister ? ZtUnregisterImuDataCallback(h) : ZtRegisterImuDataCallback(h, onRegistrarImu, &r);
    default: return unregister ? ZtUnregisterMsopDataCallback(h) : ZtRegisterMsopDataCallback(h, onRegistrarLaser, &r);
  }
}

// Starts and stops the stream until `done`, each time until a call of the
// status callback returned or a second passed; then, with the status
// callback registered again, until it registered the frame callback from
// inside (at most 20 rounds more).
inline void ChangeStates(Registrar& r, const std::atomic<bool>& done) {
  auto returned = [&r](int before) {
    for (int i = 0; i < 200 && r.statuses_returned.load() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  for (int more = 0; !done.load() || (r.inside_registered.load() == 0 && more++ < 20);) {
    if (done.load()) ZtRegisterCameraStatusCallback(r.handle, onRegistrarStatus, &r);
    int seen = r.statuses_returned.load();
    r.starts++;
    ZtStartStream(r.handle);
    returned(seen);
    seen = r.statuses_returned.load();
    ZtStopStream(r.handle);
    r.stops++;
    returned(seen);
  }
}

// `threads` host threads of `rounds` rounds each on the open, stopped camera
// `h`; `frame_thread_name` is the start of the frame thread's name ("" when
// a registration starts no thread). With `change_states` one more host
// thread starts and stops the stream (which must be able to start) all the
// while. The count of the process's threads is the same before the first
// registration and after the last unregistration.
inline void RegistrationsAtOnce(OV_DEVICE_HANDLE h, int threads, int rounds, const std::string& frame_thread_name,
                                bool change_states = false) {
  Registrar r;
  r.handle = h;
  const size_t before = ThreadCount();
  std::atomic<int> failed{0}, steps{0};
  RunBounded("registrations from several threads at once", std::chrono::seconds(300), [&] {
    std::atomic<bool> done{false};
    std::thread changer;
    if (change_states) changer = std::thread([&] { ChangeStates(r, done); });
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t)
      hosts.emplace_back([&, t] {
        for (int i = 0; i < rounds; ++i)
          for (int k = 0; k < 4; ++k) {
            const int kind = (k + t) % 4;
            if (RegistrationStep(r, kind, (i + t) % 3 == 2) != OV_SUCCESS) failed++;
            steps++;
          }
      });
    for (std::thread& t : hosts) t.join();
    done = true;
    if (changer.joinable()) changer.join();
  });
  EXPECT_EQ(threads * rounds * 4, steps.load());
  EXPECT_EQ(0, failed.load()) << "registrations refused on a stopped camera";
  EXPECT_EQ(0, r.inside_failed.load()) << "registrations from inside the status callback refused";
  EXPECT_GT(r.statuses.load(), 0) << "the status callback was never called";
  EXPECT_GT(r.inside_registered.load(), 0) << "no frame callback registered from inside the status callback";
  if (!frame_thread_name.empty()) {
    // Registered once more from here: one frame thread runs, whatever came before.
    ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, onRegistrarFrame, &r));
    ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, onRegistrarFrame, &r));
    size_t named = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      named += FileText(e.path().string() + "/comm").rfind(frame_thread_name, 0) == 0;
    EXPECT_EQ(1u, named) << "frame threads";
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(OV_SUCCESS, RegistrationStep(r, k, true));
  // A thread ended from inside a callback is joined by the next registration
  // from outside; the last one is ended here again.
  EXPECT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(h, onRegistrarStatus, &r));
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterCameraStatusCallback(h));
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  EXPECT_EQ(before, ThreadCount()) << "threads left behind";
}

}  // namespace camtest
