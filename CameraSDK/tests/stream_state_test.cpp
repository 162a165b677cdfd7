// The stream state of a GigE camera through the exports, against an
// emulated camera and the real depth-processing library: the transition
// table as rows (a state, the calls of two host threads at once, the
// emulator holding its frames or sending them; what each call answers, the
// camera state the status callback reports last, whether a frame callback
// registration is taken), and a stress that overlaps starts, stops, pulls,
// closes and reconnections from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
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

constexpr int kPull = 5001;  // OV_CMD_GET_NEW_FRAME

// Bounds of waits for conditions: they follow the pace of the run, taken as
// the time the first camera of the program took to open (seconds under a
// sanitizer on a loaded machine), with a floor; a stalled stream still
// exceeds them.
struct Pace {
  double open_ms = 0;
  int Ms(double opens, int floor_ms) const { return std::max(floor_ms, static_cast<int>(opens * open_ms)); }
};
Pace& ThePace() {
  static Pace p;
  return p;
}

// The camera up and open; the first open of the program sets the pace.
bool OpenCamera(Camera& cam) {
  const auto t0 = Clock::now();
  const bool ok = cam.Open();
  if (ok && ThePace().open_ms == 0) ThePace().open_ms = camtest::MsSince(t0);
  return ok;
}

// The last camera state the status callback reported (-1: none yet).
struct Status {
  std::mutex mu;
  int last = -1;
  int Last() {
    std::lock_guard<std::mutex> g(mu);
    return last;
  }
};
void onStatus(CameraStatus* s, void* user) {
  auto* st = static_cast<Status*>(user);
  std::lock_guard<std::mutex> g(st->mu);
  st->last = s ? s->camera_state : -2;
}
void onFrame(FrameInfo*, void*) {}

// One host call on a thread of its own.
struct Call {
  std::atomic<int> result{1};
  std::atomic<bool> returned{false};
  std::thread t;
  explicit Call(std::function<int()> f) {
    t = std::thread([this, f] {
      result = f();
      returned = true;
    });
  }
  ~Call() {
    if (t.joinable()) t.join();
  }
  bool Wait(int ms) {
    return WaitFor([&] { return returned.load(); }, ms);
  }
};

enum class From { stopped, starting, streaming };
enum class Op { start, stop, close, pull, stop_then_start, regist };
const char* const kFrom[] = {"stopped", "starting", "streaming"};

// What `op` answers; for stop_then_start the start's answer, the stop's in `first`.
int Do(Op op, OV_DEVICE_HANDLE h, std::atomic<int>* first = nullptr) {
  switch (op) {
    case Op::start: return ZtStartStream(h);
    case Op::stop: return ZtStopStream(h);
    case Op::close: return ZtCloseDevice(h);
    case Op::pull: return ZtSetCmd(h, kPull);
    case Op::regist: return ZtRegisterFrameCallback(h, onFrame, nullptr);
    case Op::stop_then_start: {
      const int s = ZtStopStream(h);
      if (first) *first = s;
      return ZtStartStream(h);
    }
  }
  return OV_ERROR;
}

// Busy waits of the interface (a start's check, pulls waiting for it).
int UnlockedWaits(ZTAPI::InterfaceGige& g) {
  std::lock_guard<std::mutex> lock(g.m_wait_mutex);
  return g.m_unlocked_waits;
}

// One row of the transition table. From `starting`: thread A starts the
// stream (the emulator holding its frames) and thread B calls once A waits
// for its first frame; from the other states both call at once.
struct Row {
  const char* name;
  From from;
  Op a, b;
  bool send;           // the emulator sends frames (from starting: once B's call took effect)
  int a_result, b_result;
  int b_stop_result;   // stop_then_start: what the stop answered
  bool streaming;      // afterwards: CAMERA_STREAMING, registrations refused (-2)
};

// Until B's call took effect, in the rows where it waits for A.
bool BWaits(const Row& row, camtest::LogCapture& log, ZTAPI::InterfaceGige& g, Call& b,
            const std::atomic<int>& b_stop, int ms) {
  switch (row.b) {
    case Op::stop_then_start: return WaitFor([&] { return b_stop.load() != 1; }, ms);  // the stop returned
    case Op::start: return WaitFor([&] { return log.Count("has start_stream before") >= 1; }, ms);
    case Op::pull: return WaitFor([&] { return UnlockedWaits(g) >= 2; }, ms);
    default: return b.Wait(ms);  // a stop, a close, a registration return at once
  }
}

void RunRow(const Row& row) {
  SCOPED_TRACE(std::string(kFrom[int(row.from)]) + " x " + row.name + (row.send ? ", sending" : ", holding"));
  Camera cam;
  ASSERT_TRUE(OpenCamera(cam));
  ZTAPI::InterfaceGige* g = cam.Gige();
  ASSERT_NE(nullptr, g);
  // A start without frames gives up after two tries rather than nine.
  ZTAPI::DeviceGigeTestAccess::frame_waits(*g->device()) = 1;
  Status status;
  ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(cam.h, onStatus, &status));
  const int bound = ThePace().Ms(30, 30000);
  if (row.from == From::streaming) {
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
    ASSERT_TRUE(WaitFor([&] { return status.Last() == 2; }, bound)) << "no streaming state reported";
  }
  if (row.from == From::starting || !row.send) cam.streamer->Hold(true);
  camtest::LogCapture log;
  std::atomic<int> b_stop{1};
  std::atomic<bool> go{row.from == From::starting};
  auto gated = [&](Op op, std::atomic<int>* first) {
    WaitFor([&] { return go.load(); }, bound);
    return Do(op, cam.h, first);
  };
  Call a([&] { return gated(row.a, nullptr); });
  std::unique_ptr<Call> b;
  if (row.from == From::starting) {
    ASSERT_TRUE(WaitFor([&] { return log.Count("is_enable_sync_frame") >= 1; }, bound))
        << "the start never waited for a frame";
    b.reset(new Call([&] { return gated(row.b, &b_stop); }));
    ASSERT_TRUE(BWaits(row, log, *g, *b, b_stop, bound)) << "the second call did not take effect";
    if (row.send) cam.streamer->Hold(false);
  } else {
    b.reset(new Call([&] { return gated(row.b, &b_stop); }));
    go = true;
  }
  ASSERT_TRUE(a.Wait(bound)) << "thread A's call never returned";
  ASSERT_TRUE(b->Wait(bound)) << "thread B's call never returned";
  EXPECT_EQ(row.a_result, a.result.load());
  EXPECT_EQ(row.b_result, b->result.load());
  if (row.b == Op::stop_then_start) {
    EXPECT_EQ(row.b_stop_result, b_stop.load());
  }
  cam.streamer->Hold(false);
  if (row.b == Op::close) return;
  // Afterwards the state reported is the stream's, and registrations follow it.
  const int expected = row.streaming ? 2 : 1;
  EXPECT_EQ(expected, g->CameraState());
  // The callback is called on changes: a camera that never streamed has
  // not been called (-1).
  EXPECT_TRUE(WaitFor([&] { return status.Last() == expected || (expected == 1 && status.Last() == -1); }, bound))
      << "the status callback's last state: " << status.Last();
  EXPECT_EQ(row.streaming, g->device()->streaming());
  const int reg = ZtRegisterFrameCallback(cam.h, onFrame, nullptr);
  EXPECT_EQ(row.streaming ? OV_E_NOT_SUPPORT : OV_SUCCESS, reg);
  if (reg == OV_SUCCESS) {
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(cam.h));
  }
  if (row.streaming) {
    EXPECT_EQ(OV_SUCCESS, ZtSetCmd(cam.h, kPull)) << "no frame after the row";
  }
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
}

constexpr int kLogic = OV_E_FUNCTION_CALL_LOGIC_ERROR;  // -26
constexpr int kNoStream = OV_E_NOT_RECEIVE_STREAM;      // -21
constexpr int kClosed = OV_E_DEVICE_NOT_CONNECTED;      // -13
constexpr int kRefused = OV_E_NOT_SUPPORT;              // -2

// state x (thread A, thread B) -> results, state after.
const Row kRows[] = {
    {"start, start", From::stopped, Op::start, Op::start, true, 0, 0, 0, true},
    {"start, start", From::stopped, Op::start, Op::start, false, kNoStream, kNoStream, 0, false},
    {"stop, stop", From::stopped, Op::stop, Op::stop, true, 0, 0, 0, false},
    {"pull, pull", From::stopped, Op::pull, Op::pull, true, kLogic, kLogic, 0, false},
    // A second start waits for the first's outcome.
    {"start", From::starting, Op::start, Op::start, true, 0, 0, 0, true},
    {"start", From::starting, Op::start, Op::start, false, kNoStream, kNoStream, 0, false},
    {"stop", From::starting, Op::start, Op::stop, false, kLogic, 0, 0, false},
    {"close", From::starting, Op::start, Op::close, false, kClosed, 0, 0, false},
    {"registration", From::starting, Op::start, Op::regist, false, kNoStream, kRefused, 0, false},
    // A pull waits for the start's outcome: a frame of its own, or the start's code.
    {"pull", From::starting, Op::start, Op::pull, true, 0, 0, 0, true},
    {"pull", From::starting, Op::start, Op::pull, false, kNoStream, kNoStream, 0, false},
    // A stop, and a start as soon as it returned: the first start answers
    // the stop; the second checks frames of its own.
    {"stop, then start", From::starting, Op::start, Op::stop_then_start, false, kLogic, kNoStream, 0, false},
    {"stop, then start", From::starting, Op::start, Op::stop_then_start, true, kLogic, 0, 0, true},
    {"start, start", From::streaming, Op::start, Op::start, true, 0, 0, 0, true},
    {"stop, stop", From::streaming, Op::stop, Op::stop, true, 0, 0, 0, false},
    {"pull, pull", From::streaming, Op::pull, Op::pull, true, 0, 0, 0, true},
    {"registration, start", From::streaming, Op::regist, Op::start, true, kRefused, 0, 0, true},
};

class StreamStateRows : public ::testing::TestWithParam<size_t> {};

TEST_P(StreamStateRows, TwoThreadsAtOnce) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("row", std::chrono::seconds(900), [&] { RunRow(kRows[GetParam()]); });
}

INSTANTIATE_TEST_SUITE_P(Table, StreamStateRows, ::testing::Range<size_t>(0, sizeof(kRows) / sizeof(kRows[0])));

// Host threads start, stop and pull at random while another closes and
// reopens the camera, makes it reconnect and holds or sends its frames.
// Between rounds, with no call in progress: the state reported is the
// stream's (never streaming on a stopped camera), no start or stop is left
// half done, and a start brings frames again.
TEST(StreamState, StartsStopsPullsClosesAndReconnectionsAtOnce) {
  CAM_ENTER_NETNS();
  Camera cam;
  ASSERT_TRUE(OpenCamera(cam));
  const int bound = ThePace().Ms(60, 60000);
  std::atomic<OV_DEVICE_HANDLE> handle{cam.h};
  Status status;
  auto reopen = [&]() -> bool {
    OV_DEVICE_HANDLE h = 0;
    OvDeviceInfo info;
    for (int i = 0; i < 20; ++i) {
      if (ZtOpenDevice(1, "127.0.0.1", &h, &info) == OV_SUCCESS) {
        ZtRegisterCameraStatusCallback(h, onStatus, &status);
        handle = h;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(cam.h, onStatus, &status));
  const auto t0 = Clock::now();
  int starts_ok = 0;
  for (int round = 0; camtest::StressGoesOn(round, 3, 20, t0); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    camtest::RunBounded("stress round", std::chrono::seconds(std::max(300, bound / 200)), [&] {
      std::vector<std::thread> hosts;
      for (int t = 0; t < 3; ++t)
        hosts.emplace_back([&, t] {
          std::mt19937 rng(1000 * round + t);
          while (!stop.load()) {
            const OV_DEVICE_HANDLE h = handle.load();
            switch (rng() % 5) {
              case 0:
              case 1: ZtStartStream(h); break;
              case 2: ZtStopStream(h); break;
              default: ZtSetCmd(h, kPull); break;
            }
            // A closed handle answers at once: leave the core to the others.
            std::this_thread::yield();
          }
        });
      std::thread chaos([&] {
        std::mt19937 rng(round);
        const auto until = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < until) {
          switch (rng() % 6) {
            case 0: cam.emu->RevokePrivilege(); break;
            case 1:
              ZtCloseDevice(handle.load());
              reopen();
              break;
            case 2: cam.streamer->Hold(true); break;
            default: cam.streamer->Hold(false); break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 400));
        }
        cam.streamer->Hold(false);
        stop = true;
      });
      chaos.join();
      for (auto& h : hosts) h.join();
    });
    // The camera may still reconnect; it serves again once connected.
    ZTAPI::InterfaceGige* g = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
          cam.h = handle.load();
          g = cam.Gige();
          // Back means the reconnection's refresh reported it (3 until then).
          return g && g->m_connected.load() && !g->device()->reconnecting() && g->CameraState() != 3;
        },
        bound))
        << "the camera did not come back";
    const DeviceGige::StreamState s = g->device()->stream_state();
    EXPECT_TRUE(s == DeviceGige::StreamState::stopped || s == DeviceGige::StreamState::streaming)
        << "a start or a stop left half done: " << int(s);
    if (g->CameraState() == 2) {
      EXPECT_EQ(DeviceGige::StreamState::streaming, s) << "reported streaming";
    }
    if (s == DeviceGige::StreamState::stopped) {
      EXPECT_NE(2, g->CameraState()) << "a stopped camera reported streaming";
    }
    EXPECT_TRUE(WaitFor([&] { return status.Last() == g->CameraState(); }, bound))
        << "the status callback's last state " << status.Last() << " is not the camera's " << g->CameraState();
    EXPECT_EQ(OV_SUCCESS, ZtStopStream(cam.h));
    // Stopped (1); a stream already stopped when the connection came back
    // keeps the "back" state (4) its reconnection reported: never streaming.
    const int32_t stopped = g->CameraState();
    EXPECT_TRUE(stopped == 1 || (stopped == 4 && s == DeviceGige::StreamState::stopped))
        << "camera state " << stopped << " after a stop";
    EXPECT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(cam.h, onFrame, nullptr));
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(cam.h));
    const int started = ZtStartStream(cam.h);
    EXPECT_EQ(OV_SUCCESS, started) << "the stream does not start again";
    starts_ok += started == OV_SUCCESS;
    // Streaming (2); on a loaded machine a heartbeat may also have been lost
    // meanwhile: 3, then 4 once the reconnection restored the stream.
    const int32_t after = g->CameraState();
    EXPECT_TRUE(after == 2 || after == 3 || after == 4) << "camera state " << after << " after a start";
    EXPECT_TRUE(WaitFor([&] { return ZtSetCmd(cam.h, kPull) == OV_SUCCESS; }, bound)) << "no frame after the round";
    EXPECT_TRUE(WaitFor([&] { return status.Last() == 2 || status.Last() == 4; }, bound))
        << "the status callback's last state " << status.Last();
  }
  EXPECT_GT(starts_ok, 0);
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(handle.load()));
}

}  // namespace
