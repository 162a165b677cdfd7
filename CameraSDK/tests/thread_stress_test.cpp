// One emulated camera driven through the exports from several host threads
// at once, round after round, for a while: starts and stops, registrations
// from two host threads, from inside the frame callback and from the status
// callback, unregistrations, size writes while stopped and while streaming,
// getters, a host that pulls without a pause, a reconnection, a close while
// registrations wait for a held frame, and a reopen. Frames a callback holds
// stay unchanged while it holds them, no frame thread outlives the close,
// frames come back after the reconnection and the process does not grow
// round after round. OV_CAM_STRESS_SECONDS (or _ROUNDS) runs it longer (for
// a run under a sanitizer; see CameraSDK/tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "gige_host_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
using camtest::Camera;
using camtest::NamedThreads;
using camtest::WaitFor;
using camtest::WaitWhileMoving;

// Functions that refresh the sizes (undistortion) or change them (binning).
const char* const kFunctions = R"({"capability_list":[{"enable_3d_undistort":1},{"enable_3d_binning":1}]})";
const char* const kParams = R"({"capability_list":[{"tof_binning_mode":{"min":0,"max":2,"support":1}}]})";

// Resident memory of this process in KiB.
long RssKiB() {
  const std::string s = camtest::FileText("/proc/self/status");
  const size_t at = s.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

// What a frame callback was handed: the record, its frame ids and the bytes
// of its depth and amplitude images.
struct Snapshot {
  FrameInfo record{};
  FrameIdRecord ids{};
  std::vector<uint8_t> depth, amp;
  static std::vector<uint8_t> Bytes(const FrameDataBlock& b) {
    if (!b.data || b.width <= 0 || b.height <= 0) return {};
    const size_t n = size_t(b.width) * size_t(b.height) * size_t(std::max(1, b.channels)) * (b.data_type == 2 ? 2 : 1);
    const auto* p = static_cast<const uint8_t*>(b.data);
    return std::vector<uint8_t>(p, p + n);
  }
  explicit Snapshot(const FrameInfo& f) : record(f), depth(Bytes(f.depth_data)), amp(Bytes(f.amp_data)) {
    if (f.frame_id) ids = *f.frame_id;
  }
  bool Same(const FrameInfo& f) const {
    return std::memcmp(&record, &f, sizeof(f)) == 0 &&
           (!f.frame_id || std::memcmp(&ids, f.frame_id, sizeof(ids)) == 0) && depth == Bytes(f.depth_data) &&
           amp == Bytes(f.amp_data);
  }
};

struct Stress {
  OV_DEVICE_HANDLE h = 0;
  std::atomic<int> frames{0}, pulled{0}, held{0}, changed{0}, foreign{0}, restarts{0}, unregistered{0};
  std::atomic<int> reconnecting{0}, reconnected{0};  // status calls and pull results
  // The close: the next callback holds its frame until the close was called.
  std::atomic<bool> hold_for_close{false}, holding{false}, close_called{false};
  // No stops, restarts or unregistrations from inside (during the reconnection).
  std::atomic<bool> quiet{false};
  std::atomic<int> inside{0};  // callbacks running
  // What lets a host stop again (camtest::StopWhenDue).
  int Progress() const { return frames.load() + unregistered.load(); }
};

// Holds the frame a while, as a slow host does, and reads it again; every
// few frames restarts the stream, unregisters or registers from inside.
void onStressFrame(FrameInfo* f, void* user) {
  auto* s = static_cast<Stress*>(user);
  s->inside++;
  struct Out {
    std::atomic<int>& n;
    ~Out() { n--; }
  } out{s->inside};
  const int k = s->frames++;
  const bool for_close = s->hold_for_close.exchange(false);
  if (for_close || k % 3 == 0) {
    const Snapshot snap(*f);
    if (for_close) {
      s->holding = true;
      WaitFor([&] { return s->close_called.load(); }, 20000);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close waits meanwhile
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(k % 4 * 5));
    }
    void* depth = nullptr;  // the callback's own frame
    if (ZtGetPtrValue(s->h, 6003, &depth) == OV_SUCCESS && depth != f->depth_data.data) s->foreign++;
    if (!snap.Same(*f)) s->changed++;
    s->held++;
  }
  if (s->quiet.load()) return;
  if (k % 7 == 3) {
    if (camtest::RestartFromInside(s->h, onStressFrame, s)) s->restarts++;
  } else if (k % 13 == 5) {
    ZtUnregisterFrameCallback(s->h);
    s->unregistered++;
  } else if (k % 13 == 9) {
    ZtRegisterFrameCallback(s->h, onStressFrame, s);  // while streaming: refused
  }
}

void onStressStatus(CameraStatus* status, void* user) {
  auto* s = static_cast<Stress*>(user);
  if (status && status->camera_state == 3) s->reconnecting++;
  if (status && status->camera_state == 4) s->reconnected++;
  ZtRegisterFrameCallback(s->h, onStressFrame, s);
}

// Frames a host got, by callback or by pulling.
int Got(const Stress& s) { return s.frames.load() + s.pulled.load(); }

// The host threads of one round; they run until `stop`.
struct Hosts {
  std::atomic<bool> stop{false};
  // Starts, stops and writes paused (the camera left streaming), so that a
  // start does not take the camera back before the library sees it lost.
  std::atomic<bool> pause{false};
  std::atomic<int> busy{0};   // threads past the pause
  camtest::StopWhenDue gate;  // the stops of all of them
  std::vector<std::thread> threads;
  void Start(Stress& s) {
    const OV_DEVICE_HANDLE h = s.h;
    for (int t = 0; t < 2; ++t)  // registrations, starts, stops, unregistrations
      threads.emplace_back([this, &s, h, t] {
        // Stops and unregistrations only when due: stopping before a start
        // brought a frame to the callback would leave no frame to race with.
        for (int i = 0; !stop.load() && i < 100000; ++i) {
          if (Paused()) continue;
          ZtRegisterFrameCallback(h, onStressFrame, &s);
          if ((i + t) % 2 == 0) ZtStartStream(h);
          std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
          const bool stop_it = (i + t) % 3 == 0, unregister = (i + t) % 4 == 1;
          if ((stop_it || unregister) && gate.Claim(s.Progress())) {
            if (stop_it) ZtStopStream(h);
            if (unregister) {
              ZtUnregisterFrameCallback(h);
              s.unregistered++;
            }
            // An unregistration alone leaves the next stop due: frames
            // stay away until a stop lets a registration in again.
            if (stop_it) gate.Stopped(s.Progress());
          }
          Done();
        }
      });
    threads.emplace_back([this, &s, h] {  // size writes after a stop and while streaming
      for (int i = 0; !stop.load() && i < 100000; ++i) {
        if (Paused()) continue;
        if (i % 10 == 0 && gate.Claim(s.Progress())) {
          ZtStopStream(h);
          ZtSetIntValue(h, OV_INT_3D_BINNING_MODE, 1);
          // Back to the size the camera sends, before anyone starts again.
          for (int k = 0; k < 50 && !stop.load() && ZtSetIntValue(h, OV_INT_3D_BINNING_MODE, 0) < 0; ++k)
            ZtStopStream(h);
          gate.Stopped(s.Progress());
        }
        ZtSetBoolValue(h, OV_BOOL_ENABLE_3D_UNDISTORT, i % 2 == 0);
        if (i % 10 == 1) ZtStartStream(h);
        Done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    threads.emplace_back([this, h] {  // getters
      for (int i = 0; !stop.load() && i < 1000000; ++i) {
        OvIntValueInfo v;
        bool b;
        void* p = nullptr;
        ZtGetIntValue(h, OV_INT_3D_IMAGE_WIDTH, &v);
        ZtGetIntValue(h, OV_INT_3D_IMAGE_HEIGHT, &v);
        ZtGetBoolValue(h, OV_BOOL_ENABLE_3D_UNDISTORT, &b);
        for (int id : {OV_PTR_3D_DEPTH_DATA, OV_PTR_FRAME_DATA, OV_PTR_3D_AMP_DATA}) ZtGetPtrValue(h, id, &p);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    threads.emplace_back([this, &s, h] {  // pulls without a pause
      for (int i = 0; !stop.load() && i < 50000000; ++i) {
        const int r = ZtSetCmd(h, OV_CMD_GET_NEW_FRAME);
        if (r == OV_SUCCESS) s.pulled++;
        if (r == OV_E_RECONNECTING) s.reconnecting++;
      }
    });
  }
  // Called at the top of each turn, Done at its end.
  bool Paused() {
    busy++;
    if (!pause.load()) return false;
    busy--;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  }
  void Done() { busy--; }
  void Join() {
    stop = true;
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  ~Hosts() {
    if (!threads.empty()) Join();
  }
};

// What an open of the camera (emulator up, open, stream sending) takes
// on an idle machine under a sanitizer: the pace of a run is measured by it.
constexpr double kIdleOpenMs = 1000;

// Bounds of a round's waits on an idle machine, multiplied by the pace: a
// wait for a state, a stall of frames, frames after the reconnection, a
// frame after the reopen. The round's own bound contains them all, one
// after the other, twice over (with the opens and the close besides).
constexpr int kWaitMs = 30000, kStallMs = 30000, kAfterReconnectionMs = 60000, kReopenMs = 20000;
constexpr int kRoundMs = 2 * (3 * kWaitMs + 2 * kStallMs + kAfterReconnectionMs + kReopenMs);

// One round: all at once, a reconnection meanwhile, the close while a
// callback holds its frame and registrations wait for it, then a reopen.
// The waits follow the pace of the run (the time of this round's open): on
// a loaded machine under a sanitizer an open took 25 s and frames came
// seconds apart; waits for frames go on while frames still come and end
// when none came for a while (a stalled stream).
void Round(Camera& cam, Stress& s, camtest::Pace& pace) {
  const auto opening = Clock::now();
  ASSERT_TRUE(cam.Open());
  pace.Took(camtest::MsSince(opening), kIdleOpenMs);
  s.h = cam.h;
  ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(cam.h, onStressStatus, &s));
  Hosts hosts;
  hosts.Start(s);
  // Progress of the waits: frames the callbacks got where a callback must
  // come (pulls go on without one), frames got either way after the
  // reconnection.
  auto got = [&] { return Got(s); };
  auto called = [&] { return s.frames.load(); };
  const int stall = pace.Ms(kStallMs);
  EXPECT_TRUE(WaitWhileMoving([&] { return s.frames.load() > 5 && Got(s) > 10; }, called, stall))
      << "frames before the reconnection (none for " << stall << " ms)";
  // The reconnection, with the callbacks, the pulls and the getters going on;
  // the stream left running (a stop meanwhile would keep the frames away).
  hosts.pause = true;
  s.quiet = true;
  EXPECT_TRUE(WaitFor([&] { return hosts.busy.load() == 0 && s.inside.load() == 0; }, pace.Ms(kWaitMs)))
      << "hosts not paused";
  ZtStartStream(cam.h);
  cam.emu->RevokePrivilege();
  EXPECT_TRUE(WaitFor([&] { return s.reconnecting.load() > 0; }, pace.Ms(kWaitMs))) << "no reconnection";
  EXPECT_TRUE(WaitFor([&] { return s.reconnected.load() > 0; }, pace.Ms(kWaitMs))) << "not reconnected";
  const int at_reconnection = Got(s);
  EXPECT_TRUE(WaitWhileMoving([&] { return Got(s) > at_reconnection + 10; }, got, pace.Ms(kAfterReconnectionMs)))
      << "no frames after the reconnection";
  hosts.pause = false;
  s.quiet = false;
  // The close, while a callback holds its frame and the host threads register.
  s.hold_for_close = true;
  EXPECT_TRUE(WaitWhileMoving([&] { return s.holding.load(); }, called, stall))
      << "no callback held a frame (no frame for " << stall << " ms)";
  s.close_called = true;
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
  EXPECT_EQ(0, NamedThreads("api_gige_sync")) << "a frame thread after the close returned";
  hosts.Join();
  EXPECT_EQ(0, NamedThreads("api_gige_sync")) << "a frame thread left by a registration after the close";
  // The same camera again, pulled.
  OvDeviceInfo info;
  ASSERT_EQ(OV_SUCCESS, ZtOpenDevice(1, "127.0.0.1", &cam.h, &info));
  EXPECT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
  EXPECT_TRUE(WaitFor([&] { return ZtSetCmd(cam.h, OV_CMD_GET_NEW_FRAME) == OV_SUCCESS; }, pace.Ms(kReopenMs)))
      << "no frame after the reopen";
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(cam.h));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
}

TEST(ThreadStress, EveryEntryPointFromSeveralThreadsAtOnce) {
  CAM_ENTER_NETNS();
  const auto t0 = Clock::now();
  std::vector<long> rss;
  int held = 0, restarts = 0;
  camtest::Pace pace;  // the slowest open so far
  for (int round = 0; camtest::StressGoesOn(round, 3, 6, t0); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Stress s;
    // The bound is read again once the round's open measured the pace.
    auto round_bound = [&] { return std::chrono::milliseconds(static_cast<int64_t>(kRoundMs * pace.Factor())); };
    camtest::RunBounded("a round of the stress", round_bound, [&] {
      Camera cam(kFunctions, kParams);
      Round(cam, s, pace);
    });
    EXPECT_EQ(0, s.changed.load()) << "frames changed while their callback held them";
    EXPECT_EQ(0, s.foreign.load()) << "a getter inside the callback handed out another frame";
    held += s.held.load();
    restarts += s.restarts.load();
    rss.push_back(RssKiB());
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(held, 0);
  // What the library keeps is bounded: after the first round (which sets up
  // the processing), later rounds leave the process about as large. A leak
  // of a megabyte a frame shows in a minute's run, not in the short one.
  const long early = *std::max_element(rss.begin() + 1, rss.begin() + 2 + (rss.size() - 2) / 3);
  const long late = *std::max_element(rss.end() - 1 - (rss.size() - 2) / 3, rss.end());
  EXPECT_LE(late, early + early / 8 + 48 * 1024) << "resident KiB after round 1 " << early << ", at the end " << late;
  RecordProperty("rounds", int(rss.size()));
  RecordProperty("held", held);
  RecordProperty("restarts", restarts);
  RecordProperty("rss_early_kib", int(early));
  RecordProperty("rss_late_kib", int(late));
  RecordProperty("pace", std::to_string(pace.Factor()));
}

}  // namespace
