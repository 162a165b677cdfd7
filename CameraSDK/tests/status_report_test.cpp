// What a GigE camera tells the host about its stream, through the exports
// against an emulated camera, from two host threads at once, the emulator
// holding or sending frames and reconnections where they apply: the status
// callback is the log of the stream state (every camera state the
// transitions report, in order, the close's 0 last), no frame callback
// begins once ZtStopStream has returned, and the stream state is read whole
// (a start's epoch with its state, a lost connection with the state that
// follows from it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "device_gige_access.h"
#include "gige_host_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
using camtest::Camera;
using camtest::WaitFor;
using ZTAPI::DeviceGige;
using Access = ZTAPI::DeviceGigeTestAccess;

constexpr int kPull = 5001;  // OV_CMD_GET_NEW_FRAME

// Bounds of waits follow the slowest open of the program against an open on
// an idle machine under a sanitizer.
camtest::Pace& ThePace() {
  static camtest::Pace p;
  return p;
}
int Bound(int idle_ms) { return ThePace().Ms(idle_ms); }

// The camera states as the transitions reported them (tapped at the
// device) and as the status callback got them. The callback can be made
// to hold its next call until released.
struct StatusLog {
  std::mutex mu;
  std::condition_variable cv;
  bool hold_next = false, holding = false;
  std::vector<int> applied, reported;
  void HoldNext() {
    std::lock_guard<std::mutex> g(mu);
    hold_next = true;
  }
  bool Holding() {
    std::lock_guard<std::mutex> g(mu);
    return holding;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu);
      hold_next = holding = false;
    }
    cv.notify_all();
  }
  std::vector<int> Applied() {
    std::lock_guard<std::mutex> g(mu);
    return applied;
  }
  std::vector<int> Reported() {
    std::lock_guard<std::mutex> g(mu);
    return reported;
  }
  bool AppliedHas(int state) {
    const std::vector<int> a = Applied();
    return std::find(a.begin(), a.end(), state) != a.end();
  }
};
void onStatus(CameraStatus* s, void* user) {
  auto* log = static_cast<StatusLog*>(user);
  std::unique_lock<std::mutex> g(log->mu);
  log->reported.push_back(s ? s->camera_state : -2);
  if (!log->hold_next) return;
  log->hold_next = false;
  log->holding = true;
  log->cv.notify_all();
  log->cv.wait(g, [&] { return !log->holding; });
}
void onNoFrame(FrameInfo*, void*) {}

// The library's delivery steps as its test probe shows them; the frame
// thread's next hand-off of a frame to the callback can be held there.
struct DeliverySteps {
  using Point = ZTAPI::InterfaceGige::DeliveryPoint;
  std::mutex mu;
  std::condition_variable cv;
  bool hold_next = false, held = false, stop_waited = false, drained = false;
  static void Probe(void* user, Point p) {
    auto* d = static_cast<DeliverySteps*>(user);
    std::unique_lock<std::mutex> lock(d->mu);
    d->stop_waited |= p == Point::stop_waits;
    d->drained |= p == Point::status_drains;
    if (p != Point::handing_off || !d->hold_next) return;
    d->hold_next = false;
    d->held = true;
    d->cv.wait(lock, [&] { return !d->held; });
  }
  void HoldNextHandOff() {
    std::lock_guard<std::mutex> g(mu);
    hold_next = true, held = false, stop_waited = false;
  }
  bool Held() {
    std::lock_guard<std::mutex> g(mu);
    return held;
  }
  bool StopWaited() {
    std::lock_guard<std::mutex> g(mu);
    return stop_waited;
  }
  bool Drained() {
    std::lock_guard<std::mutex> g(mu);
    return drained;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu);
      hold_next = held = false;
    }
    cv.notify_all();
  }
};

bool Ready(std::future<int>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

std::string Text(const std::vector<int>& v) {
  std::string t;
  for (int x : v) t += (t.empty() ? "" : " ") + std::to_string(x);
  return "[" + t + "]";
}

// An open camera whose reports are logged, its delivery steps probed;
// closed (before the log goes) when the test has not closed it.
struct Session {
  Camera cam;
  StatusLog log;
  DeliverySteps steps;
  bool closed = false;
  ~Session() {
    log.Release();
    steps.Release();
    if (!closed) ZtCloseDevice(cam.h);
  }
  ZTAPI::InterfaceGige* Gige() { return cam.Gige(); }
  DeviceGige& Device() { return *cam.Gige()->device(); }
  // Open, the transitions tapped, the status callback registered (it
  // reports from then on); a start without frames gives up after two tries.
  bool Open() {
    const auto t0 = Clock::now();
    if (!cam.Open()) return false;
    ThePace().Took(camtest::MsSince(t0), 1500);
    ZTAPI::InterfaceGige* g = cam.Gige();
    if (!g) return false;
    Access::frame_waits(*g->device()) = 1;
    g->m_delivery_probe_user = &steps;
    g->m_delivery_probe = &DeliverySteps::Probe;
    Access::tap_reports(*g->device(), [this](int32_t state) {
      std::lock_guard<std::mutex> lock(log.mu);
      log.applied.push_back(state);
    });
    return ZtRegisterCameraStatusCallback(cam.h, onStatus, &log) == OV_SUCCESS;
  }
  // The close, the status thread forced against it: the callback holds
  // its next call (a state still queued, or the close's 0) until the close
  // waits for it to return; the close returns only after that.
  int Close() {
    closed = true;
    log.HoldNext();
    std::future<int> close = std::async(std::launch::async, [this]() -> int { return ZtCloseDevice(cam.h); });
    EXPECT_TRUE(WaitFor([&] { return log.Holding() && (steps.Drained() || Ready(close)); }, Bound(30000)))
        << "the status callback was not called during the close";
    EXPECT_FALSE(Ready(close)) << "the close returned while the status callback still ran";
    EXPECT_TRUE(steps.Drained()) << "the close did not wait for the status callback";
    log.Release();
    return close.get();
  }
};

// `f` on a thread of its own; its result once it returned within `ms`.
int OnOtherThread(const std::function<int()>& f, int ms, const char* what) {
  std::future<int> r = std::async(std::launch::async, f);
  if (r.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return within " << ms << " ms";
  }
  return r.get();
}

// ---- the status callback is the log of the stream state ----

struct LogRow {
  const char* name;
  std::function<void(Session&)> run;  // leaves the camera open, or closes it (Session::Close)
  std::vector<int> expected;          // the reports, the close's 0 last
};

std::vector<int> Cycles(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.insert(v.end(), {2, 1});
  v.push_back(0);
  return v;
}

const LogRow kLogRows[] = {
    {"starts and stops from two threads, one after the other",
     [](Session& s) {
       for (int i = 0; i < 10; ++i) {
         EXPECT_EQ(OV_SUCCESS, OnOtherThread([&] { return ZtStartStream(s.cam.h); }, Bound(30000), "a start"));
         EXPECT_EQ(OV_SUCCESS, OnOtherThread([&] { return ZtStopStream(s.cam.h); }, Bound(30000), "a stop"));
       }
     },
     Cycles(10)},
    {"a start that gets no frame",
     [](Session& s) {
       s.cam.streamer->Hold(true);
       EXPECT_EQ(OV_E_NOT_RECEIVE_STREAM, ZtStartStream(s.cam.h));
     },
     {1, 0}},
    {"a start a stop on another thread overtakes",
     [](Session& s) {
       s.cam.streamer->Hold(true);
       camtest::LogCapture lc;
       std::future<int> start = std::async(std::launch::async, [&]() -> int { return ZtStartStream(s.cam.h); });
       ASSERT_TRUE(WaitFor([&] { return lc.Count("is_enable_sync_frame") >= 1; }, Bound(30000)))
           << "the start never waited for a frame";
       EXPECT_EQ(OV_SUCCESS, ZtStopStream(s.cam.h));
       EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, start.get());
     },
     {1, 0}},
    {"a stop followed at once by a close, on another thread",
     [](Session& s) {
       ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
       s.closed = true;
       EXPECT_EQ(OV_SUCCESS, OnOtherThread(
                                 [&] {
                                   const int stop = ZtStopStream(s.cam.h);
                                   const int close = s.Close();
                                   return stop != OV_SUCCESS ? stop : close;
                                 },
                                 Bound(30000), "a stop and a close"));
     },
     {2, 1, 0}},
    {"a reconnection restores the stream; a stop",
     [](Session& s) {
       ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
       s.cam.emu->RevokePrivilege();
       ASSERT_TRUE(WaitFor([&] { return s.log.AppliedHas(4); }, Bound(60000))) << "the camera did not come back";
       EXPECT_EQ(OV_SUCCESS, OnOtherThread([&] { return ZtStopStream(s.cam.h); }, Bound(30000), "the stop"));
     },
     {2, 3, 4, 1, 0}},
    {"a stop on another thread while the camera is unreachable, then the camera back",
     [](Session& s) {
       ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
       ovemu::Faults silent;
       silent.silent = true;
       s.cam.emu->SetFaults(silent);
       ASSERT_TRUE(WaitFor([&] { return s.Device().stream_state() == DeviceGige::StreamState::reconnecting; },
                           Bound(60000)))
           << "the loss was not noticed";
       EXPECT_EQ(OV_SUCCESS, OnOtherThread([&] { return ZtStopStream(s.cam.h); }, Bound(30000), "the stop"));
       EXPECT_EQ(DeviceGige::StreamState::stopped, s.Device().stream_state());
       s.cam.emu->SetFaults(ovemu::Faults());
       // Back: 4, and the stream stays stopped: 1.
       ASSERT_TRUE(WaitFor([&] { return s.log.Applied().size() >= 5; }, Bound(60000)))
           << "the camera did not come back: " << Text(s.log.Applied());
       EXPECT_EQ(1, s.Gige()->CameraState());
     },
     {2, 3, 1, 4, 1, 0}},
    {"a camera back that sends no frames: 3 without a 4 until frames come",
     [](Session& s) {
       ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
       camtest::LogCapture lc;
       s.cam.streamer->Hold(true);
       s.cam.emu->RevokePrivilege();
       ASSERT_TRUE(WaitFor([&] { return lc.Count("but not receive any stream") >= 1; }, Bound(60000)))
           << "the reconnection's restart did not check for frames";
       EXPECT_EQ((std::vector<int>{2, 3}), s.log.Applied());
       // The stream is the reconnection's to restore: a start answers 0,
       // a pull that the camera is reconnecting.
       EXPECT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
       EXPECT_EQ(OV_E_RECONNECTING, ZtSetCmd(s.cam.h, kPull));
       EXPECT_EQ(3, s.Gige()->CameraState());
       s.cam.streamer->Hold(false);
       ASSERT_TRUE(WaitFor([&] { return s.log.AppliedHas(4); }, Bound(60000))) << "frames did not bring it back";
       EXPECT_TRUE(WaitFor([&] { return ZtSetCmd(s.cam.h, kPull) == OV_SUCCESS; }, Bound(30000)));
     },
     {2, 3, 4, 0}},
    {"an over-temperature reading of the frame thread, then a stop",
     [](Session& s) {
       ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(s.cam.h, onNoFrame, nullptr));
       s.cam.emu->SetTemperature(60, 50);
       ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
       ovemu::StreamFaults silent;
       silent.silent = true;
       s.cam.streamer->SetFaults(silent);
       ASSERT_TRUE(WaitFor([&] { return s.log.AppliedHas(5); }, Bound(30000))) << "no over-temperature reading";
       s.cam.streamer->SetFaults(ovemu::StreamFaults());
       EXPECT_EQ(OV_SUCCESS, ZtStopStream(s.cam.h));
     },
     {2, 5, 1, 0}},
    {"the interface's notice of a loss alone changes no state",
     [](Session& s) {
       ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
       s.Gige()->reconnect_func(false, nullptr);
       EXPECT_EQ(2, s.Gige()->CameraState());
       EXPECT_FALSE(s.Gige()->GetReconnectStatus());
       s.Gige()->reconnect_func(true, nullptr);  // the refresh, and the device's regain
       EXPECT_TRUE(s.Gige()->GetReconnectStatus());
     },
     {2, 4, 0}},
};

class StatusLogRows : public ::testing::TestWithParam<size_t> {};

// After the close returned, the callback has had every report, in order,
// the close's 0 last.
TEST_P(StatusLogRows, TheCallbackGetsEveryReportInOrder) {
  CAM_ENTER_NETNS();
  const LogRow& row = kLogRows[GetParam()];
  SCOPED_TRACE(row.name);
  camtest::RunBounded("status row", std::chrono::seconds(900), [&] {
    Session s;
    ASSERT_TRUE(s.Open());
    row.run(s);
    if (!s.closed) {
      EXPECT_EQ(OV_SUCCESS, s.Close());
    }
    const std::vector<int> applied = s.log.Applied();
    EXPECT_EQ(Text(applied), Text(s.log.Reported())) << "reported against applied";
    EXPECT_EQ(Text(row.expected), Text(applied)) << "applied";
  });
}

INSTANTIATE_TEST_SUITE_P(Table, StatusLogRows, ::testing::Range<size_t>(0, sizeof(kLogRows) / sizeof(kLogRows[0])));

// Host threads start, stop and pull at random while another holds and
// sends frames and makes the camera reconnect, and the status callback
// itself now and then calls exports; then one of them closes while the
// others go on. Once the close returned the callback has had exactly what
// the transitions reported, in order, ending with 0.
TEST(StatusLog, EqualsTheTransitionsUnderOverlappingCalls) {
  CAM_ENTER_NETNS();
  const auto t0 = Clock::now();
  for (int round = 0; camtest::StressGoesOn(round, 3, 10, t0); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    camtest::RunBounded("status stress round", std::chrono::seconds(900), [&] {
      Session s;
      ASSERT_TRUE(s.Open());
      std::atomic<bool> stop{false};
      std::vector<std::thread> hosts;
      for (int t = 0; t < 3; ++t)
        hosts.emplace_back([&, t] {
          std::mt19937 rng(100 * round + t);
          while (!stop.load()) {
            switch (rng() % 5) {
              case 0:
              case 1: ZtStartStream(s.cam.h); break;
              case 2: ZtStopStream(s.cam.h); break;
              default: ZtSetCmd(s.cam.h, kPull); break;
            }
            std::this_thread::yield();
          }
        });
      std::mt19937 rng(round);
      const auto until = Clock::now() + std::chrono::seconds(4);
      while (Clock::now() < until) {
        switch (rng() % 4) {
          case 0: s.cam.emu->RevokePrivilege(); break;
          case 1: s.cam.streamer->Hold(true); break;
          default: s.cam.streamer->Hold(false); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 300));
      }
      s.cam.streamer->Hold(false);
      EXPECT_EQ(OV_SUCCESS, s.Close());
      stop = true;
      for (auto& h : hosts) h.join();
      const std::vector<int> applied = s.log.Applied();
      EXPECT_EQ(Text(applied), Text(s.log.Reported()));
      ASSERT_FALSE(applied.empty());
      EXPECT_EQ(0, applied.back());
      RecordProperty("reports_round_" + std::to_string(round), int(applied.size()));
    });
  }
}

// ---- no frame callback begins after the stop returned ----

struct Frames {
  std::atomic<int> phase{0};  // 1 once a stop returned, 2 once the restart began
  std::atomic<uint32_t> held_last{0};  // the last frame sent before the stop
  std::atomic<uint32_t> newest{0};
  std::atomic<int> calls{0}, late{0};
  // A callback that, once `block` is set, waits for the host's own lock.
  std::mutex host;
  std::atomic<bool> block{false}, entered{false};
};
void onFrame(FrameInfo* f, void* user) {
  auto* fr = static_cast<Frames*>(user);
  const uint32_t id = f && f->frame_id ? f->frame_id->depth_id : 0;
  const int phase = fr->phase.load();
  if (phase == 1 || (phase == 2 && id <= fr->held_last.load())) fr->late++;
  uint32_t seen = fr->newest.load();
  while (id > seen && !fr->newest.compare_exchange_weak(seen, id)) {
  }
  fr->calls++;
  if (fr->block.load()) {
    fr->entered = true;
    std::lock_guard<std::mutex> g(fr->host);
    fr->block = false;
  }
}

// The frame thread holds a frame taken before the stop (it waits to
// publish it: the test holds the lock of the current frame) while another
// thread stops the stream; the callback is never called with it once the
// stop returned. The restart's frames come as before. Then a callback
// waits for the host's own lock, held around a stop: the stop returns.
TEST(FrameCallbacks, NoneBeginsOnceTheStopReturned) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("stop against frame delivery", std::chrono::seconds(900), [&] {
    Session s;
    ASSERT_TRUE(s.Open());
    ZTAPI::InterfaceGige* g = s.Gige();
    Frames fr;
    ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(s.cam.h, onFrame, &fr));
    for (int cycle = 0; cycle < 3; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      fr.phase = 0;
      s.cam.streamer->Hold(false);
      ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
      const int before = fr.calls.load();
      ASSERT_TRUE(WaitFor([&] { return fr.calls.load() > before; }, Bound(30000))) << "no frame reached the callback";
      {
        std::unique_lock<std::mutex> publish(g->m_frame_mutex, std::defer_lock);
        bool taken = false;
        for (int attempt = 0; attempt < 10 && !taken; ++attempt) {
          publish.lock();
          camtest::LogCapture lc;
          // A frame taken apart from now on waits for the lock to be
          // published. One taken apart just before the lock waits for it
          // too and keeps the thread from taking another: let it through
          // and try again.
          taken = WaitFor([&] { return lc.Count("get depthdata.frame_id") >= 1; }, Bound(3000));
          if (!taken) publish.unlock();
        }
        ASSERT_TRUE(taken) << "the frame thread took no frame";
        s.cam.streamer->Hold(true);
        fr.held_last = s.cam.streamer->LastFrameId();
        EXPECT_EQ(OV_SUCCESS, OnOtherThread(
                                  [&] {
                                    const int r = ZtStopStream(s.cam.h);
                                    fr.phase = 1;
                                    return r;
                                  },
                                  Bound(30000), "the stop"));
      }
      // The held frame's turn comes before any frame of the restart.
      fr.phase = 2;
      s.cam.streamer->Hold(false);
      ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
      ASSERT_TRUE(WaitFor([&] { return fr.newest.load() > fr.held_last.load(); }, Bound(30000)))
          << "no frame of the restarted stream";
      EXPECT_EQ(0, fr.late.load()) << "a frame callback began after the stop returned";
      EXPECT_EQ(OV_SUCCESS, ZtStopStream(s.cam.h));
    }
    // The stop does not wait for a callback that is running.
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
    {
      std::unique_lock<std::mutex> host(fr.host);
      fr.block = true;
      ASSERT_TRUE(WaitFor([&] { return fr.entered.load(); }, Bound(30000))) << "no callback ran";
      EXPECT_EQ(OV_SUCCESS, OnOtherThread([&] { return ZtStopStream(s.cam.h); }, Bound(10000),
                                          "a stop while the host holds the lock its callback waits for"));
    }
    EXPECT_TRUE(WaitFor([&] { return !fr.block.load(); }, Bound(30000)));
  });
}

// The frame thread has checked that its frame's stream is live and is
// about to call the callback (the test holds it there) when another thread
// stops the stream: the stop waits for those steps of the library, and
// returns only once the call began; the callback then runs.
TEST(FrameCallbacks, AStopReturnsOnlyOnceACallbackLetThroughBegan) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("stop against a hand-off", std::chrono::seconds(900), [&] {
    Session s;
    ASSERT_TRUE(s.Open());
    Frames fr;
    ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(s.cam.h, onFrame, &fr));
    for (int cycle = 0; cycle < 3; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      s.steps.HoldNextHandOff();
      ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
      ASSERT_TRUE(WaitFor([&] { return s.steps.Held(); }, Bound(30000))) << "no frame was handed to the callback";
      const int calls = fr.calls.load();
      std::future<int> stop = std::async(std::launch::async, [&]() -> int { return ZtStopStream(s.cam.h); });
      ASSERT_TRUE(WaitFor([&] { return s.steps.StopWaited() || Ready(stop); }, Bound(30000)))
          << "the stop neither returned nor waited";
      EXPECT_FALSE(Ready(stop)) << "the stop returned before the callback it had let through began";
      s.steps.Release();
      EXPECT_EQ(OV_SUCCESS, stop.get());
      EXPECT_TRUE(WaitFor([&] { return fr.calls.load() > calls; }, Bound(30000)))
          << "the frame let through never reached the callback";
    }
  });
}

// ---- callbacks that throw or block ----

void onStatusThrows(CameraStatus* s, void* user) {
  onStatus(s, user);
  throw std::runtime_error("host status callback");
}
void onFrameThrows(FrameInfo*, void* user) {
  ++*static_cast<std::atomic<int>*>(user);
  throw std::runtime_error("host frame callback");
}

// Status and frame callbacks that throw on every call: starts and stops
// from another thread, then the close, return, and the status callback
// still had every report, in order, the close's 0 last.
TEST(ThrowingCallbacks, StartsStopsAndTheCloseReturn) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("throwing callbacks", std::chrono::seconds(900), [&] {
    Session s;
    ASSERT_TRUE(s.Open());
    ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(s.cam.h, onStatusThrows, &s.log));
    std::atomic<int> frames{0};
    ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(s.cam.h, onFrameThrows, &frames));
    for (int cycle = 0; cycle < 3; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      const int before = frames.load();
      EXPECT_EQ(OV_SUCCESS, OnOtherThread([&] { return ZtStartStream(s.cam.h); }, Bound(30000), "a start"));
      EXPECT_TRUE(WaitFor([&] { return frames.load() > before + 1; }, Bound(30000)))
          << "frames stopped coming once a callback threw";
      EXPECT_EQ(OV_SUCCESS, OnOtherThread([&] { return ZtStopStream(s.cam.h); }, Bound(30000), "a stop"));
    }
    EXPECT_EQ(OV_SUCCESS, s.Close());
    EXPECT_EQ(Text(s.log.Applied()), Text(s.log.Reported()));
    EXPECT_EQ(Text(Cycles(3)), Text(s.log.Applied()));
  });
}

// What the callbacks of the stress do, by the call's number.
struct Host {
  OV_DEVICE_HANDLE h = 0;
  StatusLog* log = nullptr;
  std::mutex lock;  // the host's own lock, held around stops
  std::atomic<int> status_calls{0}, frame_calls{0};
};
void onStatusStress(CameraStatus* s, void* user) {
  auto* host = static_cast<Host*>(user);
  onStatus(s, host->log);
  switch (host->status_calls++ % 4) {
    case 0: throw std::runtime_error("host status callback");
    case 1: {
      std::lock_guard<std::mutex> g(host->lock);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      break;
    }
    case 2: {
      OvIntValueInfo width{};
      ZtGetIntValue(host->h, 1021, &width);  // OV_INT_3D_IMAGE_WIDTH
      ZtStopStream(host->h);
      break;
    }
    default: break;
  }
}
void onFrameStress(FrameInfo*, void* user) {
  auto* host = static_cast<Host*>(user);
  switch (host->frame_calls++ % 5) {
    case 0: throw std::runtime_error("host frame callback");
    case 1: {
      std::lock_guard<std::mutex> g(host->lock);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    case 2: {
      void* depth = nullptr;
      ZtGetPtrValue(host->h, 6003, &depth);  // OV_PTR_3D_DEPTH_DATA
      break;
    }
    case 3: ZtStopStream(host->h); break;
    default: break;
  }
}

// Host threads start, stop (some holding the host's lock that the
// callbacks take), pull and register the frame callback again, while the
// callbacks throw, block on that lock or call exports, and the camera
// holds or sends frames or reconnects; then the close. Every export
// returns, and the status callback had what the transitions reported, the
// close's 0 last.
TEST(ThrowingCallbacks, StressWithThrowingAndBlockingCallbacks) {
  CAM_ENTER_NETNS();
  const auto t0 = Clock::now();
  for (int round = 0; camtest::StressGoesOn(round, 3, 10, t0); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    camtest::RunBounded("throwing stress round", std::chrono::seconds(900), [&] {
      Session s;
      ASSERT_TRUE(s.Open());
      Host host;
      host.h = s.cam.h;
      host.log = &s.log;
      ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(s.cam.h, onStatusStress, &host));
      ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(s.cam.h, onFrameStress, &host));
      std::atomic<bool> stop{false};
      std::vector<std::thread> hosts;
      for (int t = 0; t < 3; ++t)
        hosts.emplace_back([&, t] {
          std::mt19937 rng(100 * round + t);
          while (!stop.load()) {
            switch (rng() % 6) {
              case 0:
              case 1: ZtStartStream(s.cam.h); break;
              case 2: ZtStopStream(s.cam.h); break;
              case 3: {
                std::lock_guard<std::mutex> g(host.lock);
                ZtStopStream(s.cam.h);
                break;
              }
              case 4: ZtRegisterFrameCallback(s.cam.h, onFrameStress, &host); break;
              default: ZtSetCmd(s.cam.h, kPull); break;
            }
            std::this_thread::yield();
          }
        });
      std::mt19937 rng(round);
      const auto until = Clock::now() + std::chrono::seconds(4);
      while (Clock::now() < until) {
        switch (rng() % 5) {
          case 0: s.cam.emu->RevokePrivilege(); break;
          case 1: s.cam.streamer->Hold(true); break;
          default: s.cam.streamer->Hold(false); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 300));
      }
      s.cam.streamer->Hold(false);
      EXPECT_EQ(OV_SUCCESS, s.Close());
      stop = true;
      for (auto& h : hosts) h.join();
      const std::vector<int> applied = s.log.Applied();
      EXPECT_EQ(Text(applied), Text(s.log.Reported()));
      ASSERT_FALSE(applied.empty());
      EXPECT_EQ(0, applied.back());
      RecordProperty("frame_calls_round_" + std::to_string(round), host.frame_calls.load());
    });
  }
}

// ---- the stream state read whole ----

// A lost connection changes the stream state and the connection together:
// a pull made while the loss's transition has not yet woken the waits (the
// test holds the lock it takes for that) answers that the camera
// reconnects, as it does a moment later, not that the stream was stopped.
TEST(StreamStateRead, APullJustAfterALostConnectionAnswersReconnecting) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("pull after a loss", std::chrono::seconds(900), [&] {
    Session s;
    ASSERT_TRUE(s.Open());
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.cam.h));
    DeviceGige& d = s.Device();
    {
      std::unique_lock<std::mutex> wake(Access::depth_event_lock(d));
      s.cam.emu->RevokePrivilege();
      ASSERT_TRUE(WaitFor([&] { return d.stream_state() == DeviceGige::StreamState::reconnecting; }, Bound(30000)))
          << "the loss was not noticed";
      EXPECT_EQ(OV_E_RECONNECTING,
                OnOtherThread([&] { return ZtSetCmd(s.cam.h, kPull); }, Bound(30000), "the pull"));
      EXPECT_EQ(3, s.Gige()->CameraState());
    }
    ASSERT_TRUE(WaitFor([&] { return s.log.AppliedHas(4); }, Bound(60000))) << "the camera did not come back";
    EXPECT_TRUE(WaitFor([&] { return ZtSetCmd(s.cam.h, kPull) == OV_SUCCESS; }, Bound(30000)));
  });
}

// A transition publishes the new epoch before the new state. A reader of
// the epoch of a start still checking (a second start, a pull) that comes
// while a transition is halfway (the test holds its lock, the new epoch
// published, the state not yet) gets the start's own epoch (or none, once
// the start's check ended), never the next one with the state it ends.
TEST(StreamStateRead, AStartsEpochIsReadWithItsState) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("a start's epoch", std::chrono::seconds(900), [&] {
    Session s;
    ASSERT_TRUE(s.Open());
    DeviceGige& d = s.Device();
    s.cam.streamer->Hold(true);
    camtest::LogCapture lc;
    std::future<int> start = std::async(std::launch::async, [&]() -> int { return ZtStartStream(s.cam.h); });
    ASSERT_TRUE(WaitFor([&] { return lc.Count("is_enable_sync_frame") >= 1; }, Bound(30000)))
        << "the start never waited for a frame";
    constexpr uint64_t kNone = ~uint64_t(0);
    std::atomic<uint64_t> read{kNone};
    std::atomic<bool> asking{false};
    uint64_t e = 0;
    std::thread reader;
    {
      std::unique_lock<std::mutex> moving(Access::state_lock(d));
      ASSERT_EQ(DeviceGige::StreamState::starting, d.stream_state());
      e = Access::epoch(d);
      Access::published_epoch(d).store(e + 1);
      reader = std::thread([&] {
        asking = true;
        read = d.starting_epoch();
      });
      EXPECT_TRUE(WaitFor([&] { return asking.load(); }, Bound(30000)));
      // A read that does not wait for the transition answers at once.
      WaitFor([&] { return read.load() != kNone; }, Bound(1000));
      Access::published_epoch(d).store(e);  // the transition given up
    }
    reader.join();
    // The start's epoch, or none when its check has ended meanwhile (it
    // may take the lock first once the test lets it go).
    EXPECT_TRUE(read.load() == e || read.load() == 0)
        << "epoch " << read.load() << " read with the state of epoch " << e;
    s.cam.streamer->Hold(false);
    start.get();
  });
}

}  // namespace
