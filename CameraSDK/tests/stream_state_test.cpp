// The stream state of a GigE camera through the exports, against an
// emulated camera and the real depth-processing library: the transition
// table as rows (a state, the calls of two host threads, the emulator
// holding its frames or sending them; what each call answers, the state
// afterwards, whether a frame callback registration is taken), and a stress
// that overlaps starts, stops, pulls, closes and reconnections from several
// threads. Where the answers depend on the order of the two calls, the row
// forces it: a step of the state machine is held on one thread (the
// device's test probe) or the camera refuses a reconnection until released.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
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

using State = DeviceGige::StreamState;
using Point = DeviceGige::ProbePoint;

constexpr int kPull = 5001;  // OV_CMD_GET_NEW_FRAME

// Bounds of waits for conditions: they follow the pace of the run, taken as
// the time the first camera of the program took to open (seconds under a
// sanitizer on a loaded machine), with a floor; a stalled stream still
// exceeds them. Read by the watchdog of a row while the row sets it.
struct Pace {
  std::atomic<double> open_ms{0};
  int Ms(double opens, int floor_ms) const { return std::max(floor_ms, static_cast<int>(opens * open_ms.load())); }
  // How much slower than an idle run under a sanitizer (an open in 1 s).
  double Factor() const { return std::max(1.0, open_ms.load() / 1000.0); }
};
Pace& ThePace() {
  static Pace p;
  return p;
}

// The camera up and open; the first open of the program sets the pace.
bool OpenCamera(Camera& cam) {
  const auto t0 = Clock::now();
  const bool ok = cam.Open();
  if (ok && ThePace().open_ms.load() == 0) ThePace().open_ms = camtest::MsSince(t0);
  return ok;
}

// A wait for one thing in a row: a call to return, a state to be reached.
int Bound() { return ThePace().Ms(30, 30000); }
// A whole row: more than the waits one after the other it contains (at
// most eight).
std::chrono::milliseconds RowBound() { return std::chrono::milliseconds(12LL * Bound()); }

// The role of a row's thread (thread A or B), for the hold below.
thread_local char tl_role = 0;

// One step of the stream state machine held on the thread of one role: the
// first time that thread reaches `point` in state `state` (any state with
// `any`), it stays there until Release. Process-wide: a device still open
// after a failed row may call it later.
struct StepHold {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, any = false, held = false, released = true;
  Point point = Point::moved;
  State state = State::stopped;
  char role = 0;

  static void Probe(void* user, Point p, State s) {
    auto* h = static_cast<StepHold*>(user);
    std::unique_lock<std::mutex> lock(h->mu);
    if (!h->armed || p != h->point || (!h->any && s != h->state) || tl_role != h->role) return;
    h->armed = false;
    h->held = true;
    h->cv.notify_all();
    h->cv.wait(lock, [&] { return h->released; });
    h->held = false;
  }
  void Arm(char r, Point p, State s, bool any_state = false) {
    std::lock_guard<std::mutex> g(mu);
    armed = true, any = any_state, released = false;
    role = r, point = p, state = s;
  }
  bool WaitHeld(int ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return held; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu);
      armed = false, released = true;
    }
    cv.notify_all();
  }
};
StepHold& TheHold() {
  static StepHold* h = new StepHold;
  return *h;
}
// Releases the hold however the row ends (a held thread would block it).
struct ReleaseAtEnd {
  ~ReleaseAtEnd() { TheHold().Release(); }
};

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

// One host call on a thread of its own, in the role `role`.
struct Call {
  std::atomic<int> result{1};
  std::atomic<bool> returned{false};
  std::atomic<long> tid{0};
  std::thread t;
  explicit Call(std::function<int()> f, char role = 0) {
    t = std::thread([this, f, role] {
      tl_role = role;
      tid = syscall(SYS_gettid);
      result = f();
      returned = true;
    });
  }
  ~Call() {
    TheHold().Release();  // a thread held in the state machine, on a row that failed early
    if (t.joinable()) t.join();
  }
  bool Wait(int ms) {
    return WaitFor([&] { return returned.load(); }, ms);
  }
  // The thread sleeps (blocked on a lock or a wait) and has not returned.
  bool Asleep() const {
    const std::string stat = camtest::FileText("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
    const size_t at = stat.rfind(')');
    return !returned.load() && at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'S';
  }
};

enum class From { stopped, starting, streaming, reconnecting, stopping, closing };
enum class Op { start, stop, close, pull, stop_then_start, regist };
const char* const kFrom[] = {"stopped", "starting", "streaming", "reconnecting", "stopping", "closing"};
const char* const kOp[] = {"start", "stop", "close", "pull", "stop, then start", "registration"};

// A pull of a streaming camera: one that got no frame within its wait
// (-18, the emulator's pace follows the load of the run) pulls again, as a
// host does, while the bound lasts.
int PullStreaming(OV_DEVICE_HANDLE h, int bound_ms) {
  const auto t0 = Clock::now();
  int r = ZtSetCmd(h, kPull);
  while (r == OV_E_TIME_OUT && camtest::MsSince(t0) < bound_ms) r = ZtSetCmd(h, kPull);
  return r;
}

// What `op` answers; for stop_then_start the start's answer, the stop's in
// `first`. A pull with `streaming` pulls again after -18.
int Do(Op op, OV_DEVICE_HANDLE h, std::atomic<int>* first = nullptr, bool streaming = false) {
  switch (op) {
    case Op::start: return ZtStartStream(h);
    case Op::stop: return ZtStopStream(h);
    case Op::close: return ZtCloseDevice(h);
    case Op::pull: return streaming ? PullStreaming(h, Bound()) : ZtSetCmd(h, kPull);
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

// One row of the transition table: thread A's call and thread B's. From
// stopped and streaming both call at once: their answers are the same in
// either order. From starting, A starts the stream (the emulator holding its
// frames) and B calls once A waits for its first frame. Holding, A's check
// is held before it decides until B's call took effect; sending, the
// emulator sends from then on (A's tries follow the pace of the run).
struct Row {
  const char* name;
  From from;
  Op a, b;
  bool send;
  int a_result, b_result;
  int b_stop_result;   // stop_then_start: what the stop answered
  bool streaming;      // afterwards: CAMERA_STREAMING, registrations refused (-2)
};

// Until B's call took effect (A's epoch `e1` still starting, or ended by it).
bool BWaits(const Row& row, camtest::LogCapture& log, ZTAPI::InterfaceGige& g, Call& b,
            const std::atomic<int>& b_stop, uint64_t e1, int ms) {
  const DeviceGige& d = *g.device();
  switch (row.b) {
    case Op::stop_then_start:  // the stop returned and the start began an epoch of its own
      return WaitFor(
          [&] {
            const uint64_t e = d.starting_epoch();
            return b_stop.load() != 1 && e != 0 && e != e1;
          },
          ms);
    case Op::start: return WaitFor([&] { return log.Count("has start_stream before") >= 1; }, ms);
    case Op::pull: return WaitFor([&] { return UnlockedWaits(g) >= 2; }, ms);
    case Op::close: return WaitFor([&] { return d.stream_state() == State::closing; }, ms);  // then waits for A
    default: return b.Wait(ms);  // a stop, a registration return at once
  }
}

// The camera open with the probe installed; false when it did not open.
ZTAPI::InterfaceGige* OpenProbed(Camera& cam) {
  if (!OpenCamera(cam)) return nullptr;
  ZTAPI::InterfaceGige* g = cam.Gige();
  if (g) ZTAPI::DeviceGigeTestAccess::probe(*g->device(), &StepHold::Probe, &TheHold());
  return g;
}

// A start's tries for a first frame: two where none comes (a start must
// fail), as many as the pace of the run asks where frames come.
void SetStartTries(DeviceGige& d, bool frames_come) {
  ZTAPI::DeviceGigeTestAccess::frame_waits(d) = frames_come ? uint32_t(std::ceil(8 * ThePace().Factor())) : 1;
}

void RunRow(const Row& row) {
  SCOPED_TRACE(std::string(kFrom[int(row.from)]) + " x " + row.name + (row.send ? ", sending" : ", holding"));
  ReleaseAtEnd release;
  Camera cam;
  ZTAPI::InterfaceGige* g = OpenProbed(cam);
  ASSERT_NE(nullptr, g);
  DeviceGige& d = *g->device();
  SetStartTries(d, row.send);
  Status status;
  ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(cam.h, onStatus, &status));
  const int bound = Bound();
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
    return Do(op, cam.h, first, row.from == From::streaming);
  };
  if (row.from == From::starting && !row.send) TheHold().Arm('A', Point::deciding, State::starting, true);
  Call a([&] { return gated(row.a, nullptr); }, 'A');
  std::unique_ptr<Call> b;
  if (row.from == From::starting) {
    ASSERT_TRUE(WaitFor([&] { return log.Count("is_enable_sync_frame") >= 1; }, bound))
        << "the start never waited for a frame";
    const uint64_t e1 = d.starting_epoch();
    ASSERT_NE(0u, e1) << "the start's check ended before the second call";
    b.reset(new Call([&] { return gated(row.b, &b_stop); }, 'B'));
    ASSERT_TRUE(BWaits(row, log, *g, *b, b_stop, e1, bound)) << "the second call did not take effect";
    TheHold().Release();
    if (row.send) cam.streamer->Hold(false);
  } else {
    b.reset(new Call([&] { return gated(row.b, &b_stop); }, 'B'));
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
  EXPECT_EQ(row.streaming, d.streaming());
  const int reg = ZtRegisterFrameCallback(cam.h, onFrame, nullptr);
  EXPECT_EQ(row.streaming ? OV_E_NOT_SUPPORT : OV_SUCCESS, reg);
  if (reg == OV_SUCCESS) {
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(cam.h));
  }
  if (row.streaming) {
    EXPECT_EQ(OV_SUCCESS, PullStreaming(cam.h, bound)) << "no frame after the row";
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
  camtest::RunBounded("row", [] { return RowBound(); }, [&] { RunRow(kRows[GetParam()]); });
}

INSTANTIATE_TEST_SUITE_P(Table, StreamStateRows, ::testing::Range<size_t>(0, sizeof(kRows) / sizeof(kRows[0])));

// Rows from a state held while thread B calls. Reconnecting: the stream
// was streaming and the camera refuses its privilege register, so the
// reconnection goes on until the test lets it take the camera back.
// Stopping: thread A's start found no frame and its check is held as it
// stops the stream (the stream lock held); the emulator sends frames once
// released. Closing: thread A's close of a streaming camera is held as it
// begins. B's call answers while the state is held, or (`b_waits`) waits
// for the held step and answers once it is released.
struct HeldRow {
  From from;
  Op b;
  bool b_waits;
  int b_result;
  int a_result;     // the held call: stopping, A's start; closing, A's close (reconnecting: none)
  State held;       // the stream state once B's call took effect, the step still held
  int held_camera;  // the camera state then (-1: not looked at)
  bool streaming;   // after the release
};

constexpr int kReconnecting = OV_E_RECONNECTING;  // -5
constexpr int kNoHandle = OV_E_DEVICE_NOT_FOUND;  // -15

const HeldRow kHeldRows[] = {
    // The reconnection restores the stream a start finds; a stop ends it
    // for good; a close ends the reconnection; a pull is told to wait.
    {From::reconnecting, Op::start, false, 0, 0, State::reconnecting, 3, true},
    {From::reconnecting, Op::stop, false, 0, 0, State::stopped, 1, false},
    {From::reconnecting, Op::close, false, 0, 0, State::closing, -1, false},  // (the interface gone: not looked at)
    {From::reconnecting, Op::pull, false, kReconnecting, 0, State::reconnecting, 3, true},
    // A start or a stop waits for the stop under way (the stream lock):
    // the start then begins afresh and gets the frames sent since.
    {From::stopping, Op::start, true, 0, kNoStream, State::stopping, -1, true},
    {From::stopping, Op::stop, true, 0, kNoStream, State::stopping, -1, false},
    {From::stopping, Op::close, true, 0, kClosed, State::closing, -1, false},
    {From::stopping, Op::pull, false, kLogic, kNoStream, State::stopping, -1, false},
    // The handle is gone once a close begins.
    {From::closing, Op::start, false, kNoHandle, 0, State::closing, -1, false},
    {From::closing, Op::stop, false, kNoHandle, 0, State::closing, -1, false},
    {From::closing, Op::close, true, kNoHandle, 0, State::closing, -1, false},  // waits for the first close
    {From::closing, Op::pull, false, kNoHandle, 0, State::closing, -1, false},
};

// Registers of the camera's control privilege: refused, a reconnection
// cannot take the camera back.
void RefusePrivilege(Camera& cam, bool refuse) {
  ovemu::Faults f;
  if (refuse) f.refuse_write = {0x0A00u, 0x10007084u};
  cam.emu->SetFaults(f);
}

// Brings the camera into the row's state and holds it there; thread A's
// call (when the state has one) in `a`.
void EnterHeld(const HeldRow& row, Camera& cam, ZTAPI::InterfaceGige& g, std::unique_ptr<Call>& a) {
  DeviceGige& d = *g.device();
  const int bound = Bound();
  if (row.from == From::stopping) {
    cam.streamer->Hold(true);
    TheHold().Arm('A', Point::moved, State::stopping);
    a.reset(new Call([&] { return ZtStartStream(cam.h); }, 'A'));
    ASSERT_TRUE(TheHold().WaitHeld(bound)) << "the start's check never stopped the stream";
    return;
  }
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
  ASSERT_TRUE(WaitFor([&] { return g.CameraState() == 2; }, bound)) << "not streaming";
  if (row.from == From::closing) {
    TheHold().Arm('A', Point::moved, State::closing);
    a.reset(new Call([&] { return ZtCloseDevice(cam.h); }, 'A'));
    ASSERT_TRUE(TheHold().WaitHeld(bound)) << "the close never began";
    return;
  }
  RefusePrivilege(cam, true);
  cam.emu->RevokePrivilege();
  ASSERT_TRUE(WaitFor(
      [&] { return d.stream_state() == State::reconnecting && !g.m_connected.load() && g.CameraState() == 3; },
      bound))
      << "no reconnection: stream state " << int(d.stream_state()) << ", camera state " << g.CameraState();
}

// Until B's call, waiting for the held step, took effect (or returned).
bool BWaitsHeld(const HeldRow& row, camtest::LogCapture& log, DeviceGige& d, Call& b, int ms) {
  // A second close waits, asleep, until the first one has closed the camera.
  if (row.b == Op::close && row.from == From::closing)
    return WaitFor([&] { return b.returned.load() || b.Asleep(); }, ms);
  if (row.b == Op::close)
    return WaitFor([&] { return b.returned.load() || d.stream_state() == State::closing; }, ms);
  // Inside the export and asleep (on the stream lock).
  const char* line = row.b == Op::start ? "ZtStartStream" : "ZtStopStream";
  return WaitFor([&] { return b.returned.load() || (log.Count(line) >= 1 && b.Asleep()); }, ms);
}

void RunHeldRow(const HeldRow& row) {
  SCOPED_TRACE(std::string(kFrom[int(row.from)]) + " x " + kOp[int(row.b)]);
  ReleaseAtEnd release;
  Camera cam;
  ZTAPI::InterfaceGige* g = OpenProbed(cam);
  ASSERT_NE(nullptr, g);
  DeviceGige& d = *g->device();
  SetStartTries(d, row.from != From::stopping);
  const int bound = Bound();
  const OV_DEVICE_HANDLE h = cam.h;
  std::unique_ptr<Call> a;
  EnterHeld(row, cam, *g, a);
  if (::testing::Test::HasFatalFailure()) return;
  camtest::LogCapture log;
  Call b([&] { return Do(row.b, h); }, 'B');
  if (row.b_waits) {
    ASSERT_TRUE(BWaitsHeld(row, log, d, b, bound)) << "B's call did not take effect";
    ASSERT_FALSE(b.returned.load()) << "B's call answered " << b.result.load() << " while the step was held";
  } else {
    ASSERT_TRUE(b.Wait(bound)) << "B's call did not answer while the state was held";
    EXPECT_EQ(row.b_result, b.result.load());
  }
  // B's call took effect; the state is still held (unless B closed the
  // camera: its interface is gone).
  if (row.b != Op::close || row.b_waits) {
    EXPECT_EQ(int(row.held), int(d.stream_state()));
    if (row.held_camera >= 0) {
      EXPECT_EQ(row.held_camera, g->CameraState());
    }
    if (row.from == From::reconnecting) {
      EXPECT_FALSE(g->m_connected.load()) << "the reconnection ended while the camera refused it";
    }
  }
  if (row.from == From::reconnecting) RefusePrivilege(cam, false);
  cam.streamer->Hold(false);
  TheHold().Release();
  ASSERT_TRUE(b.Wait(bound)) << "B's call never returned";
  EXPECT_EQ(row.b_result, b.result.load());
  if (a) {
    ASSERT_TRUE(a->Wait(bound)) << "thread A's call never returned";
    EXPECT_EQ(row.a_result, a->result.load());
  }
  if (row.from == From::closing || row.b == Op::close) {
    EXPECT_EQ(0, camtest::NamedThreads("api_gige_heart")) << "the heartbeat (or its reconnection) outlived the close";
    return;
  }
  if (row.from == From::reconnecting) {
    ASSERT_TRUE(WaitFor([&] { return g->m_connected.load() && !d.reconnecting() && g->CameraState() != 3; }, bound))
        << "the camera did not come back";
  }
  // Afterwards: the stream's state, registrations following it.
  EXPECT_EQ(row.streaming, d.streaming());
  EXPECT_EQ(int(row.streaming ? State::streaming : State::stopped), int(d.stream_state()));
  const int32_t camera = g->CameraState();
  if (row.streaming) {
    // 4: streaming again after a reconnection.
    EXPECT_TRUE(camera == 2 || (camera == 4 && row.from == From::reconnecting)) << "camera state " << camera;
  } else {
    // A reconnection that found the stream stopped reports it stopped again (1).
    EXPECT_EQ(1, camera) << "camera state " << camera;
  }
  const int reg = ZtRegisterFrameCallback(h, onFrame, nullptr);
  EXPECT_EQ(row.streaming ? OV_E_NOT_SUPPORT : OV_SUCCESS, reg);
  if (reg == OV_SUCCESS) {
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  }
  if (row.streaming) {
    EXPECT_TRUE(WaitFor([&] { return ZtSetCmd(h, kPull) == OV_SUCCESS; }, bound)) << "no frame after the row";
  }
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
}

class HeldStateRows : public ::testing::TestWithParam<size_t> {};

TEST_P(HeldStateRows, CallWhileHeld) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("held row", [] { return RowBound(); }, [&] { RunHeldRow(kHeldRows[GetParam()]); });
}

INSTANTIATE_TEST_SUITE_P(Table, HeldStateRows,
                         ::testing::Range<size_t>(0, sizeof(kHeldRows) / sizeof(kHeldRows[0])));

// A start whose first frame came (its 2 reported) answers 0, though a stop
// on another thread takes effect before the start has the camera's lock
// back: the start's check is held right after it set the stream streaming
// (the stream lock held) until the stop is inside the export, holding the
// camera's lock; the stop then stops the stream before the start returns.
TEST(StartOutcome, AFirstFrameAnswersZeroThoughAStopFollowsAtOnce) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("start, then a stop", [] { return RowBound(); }, [&] {
    ReleaseAtEnd release;
    Camera cam;
    ZTAPI::InterfaceGige* g = OpenProbed(cam);
    ASSERT_NE(nullptr, g);
    DeviceGige& d = *g->device();
    SetStartTries(d, true);
    const int bound = Bound();
    TheHold().Arm('A', Point::moved, State::streaming);
    Call a([&] { return ZtStartStream(cam.h); }, 'A');
    ASSERT_TRUE(TheHold().WaitHeld(bound)) << "the start's first frame never came";
    EXPECT_EQ(2, g->CameraState());
    camtest::LogCapture log;
    Call b([&] { return ZtStopStream(cam.h); }, 'B');
    ASSERT_TRUE(WaitFor([&] { return log.Count("ZtStopStream") >= 1; }, bound)) << "the stop never began";
    TheHold().Release();
    ASSERT_TRUE(a.Wait(bound)) << "the start never returned";
    ASSERT_TRUE(b.Wait(bound)) << "the stop never returned";
    EXPECT_EQ(OV_SUCCESS, a.result.load()) << "a start whose first frame came";
    EXPECT_EQ(OV_SUCCESS, b.result.load());
    EXPECT_FALSE(d.streaming());
    EXPECT_EQ(1, g->CameraState());
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
  });
}

// The same when the connection is lost right after the first frame came
// (the camera refuses to be taken back meanwhile): the start answers 0 and
// the stream is the reconnection's to restore.
TEST(StartOutcome, AFirstFrameAnswersZeroThoughTheConnectionIsLostAtOnce) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("start, then a loss", [] { return RowBound(); }, [&] {
    ReleaseAtEnd release;
    Camera cam;
    ZTAPI::InterfaceGige* g = OpenProbed(cam);
    ASSERT_NE(nullptr, g);
    DeviceGige& d = *g->device();
    SetStartTries(d, true);
    const int bound = Bound();
    TheHold().Arm('A', Point::moved, State::streaming);
    Call a([&] { return ZtStartStream(cam.h); }, 'A');
    ASSERT_TRUE(TheHold().WaitHeld(bound)) << "the start's first frame never came";
    RefusePrivilege(cam, true);
    cam.emu->RevokePrivilege();
    ASSERT_TRUE(WaitFor([&] { return d.stream_state() == State::reconnecting && g->CameraState() == 3; }, bound))
        << "the loss was not noticed";
    TheHold().Release();
    ASSERT_TRUE(a.Wait(bound)) << "the start never returned";
    EXPECT_EQ(OV_SUCCESS, a.result.load()) << "a start whose first frame came";
    RefusePrivilege(cam, false);
    EXPECT_TRUE(WaitFor([&] { return g->CameraState() == 4; }, bound)) << "the camera did not come back";
    EXPECT_TRUE(WaitFor([&] { return ZtSetCmd(cam.h, kPull) == OV_SUCCESS; }, bound)) << "no frame after the loss";
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
  });
}

// A call that found the handle open and waits for the camera's lock while
// a close begins (the test holds the lock until the close has taken the
// handle out) answers -15, as calls made during the close do, whichever of
// the two then takes the lock first.
TEST(StartOutcome, ACallWaitingForTheLockAsACloseBeginsAnswersNotFound) {
  CAM_ENTER_NETNS();
  camtest::RunBounded("a call against a close", [] { return RowBound(); }, [&] {
    Camera cam;
    ASSERT_TRUE(OpenCamera(cam));
    std::shared_ptr<ZTAPI::InterfaceBase> dev = ZTAPI::DeviceManager::Instance().IsInDevMap(cam.h);
    ASSERT_NE(nullptr, dev);
    const int bound = Bound();
    std::unique_ptr<Call> read, close;
    {
      std::lock_guard<ZTAPI::ApiMutex> held(dev->InterfaceMutex());
      read.reset(new Call([&] {
        OvIntValueInfo width{};
        return ZtGetIntValue(cam.h, 1021, &width);  // OV_INT_3D_IMAGE_WIDTH
      }));
      ASSERT_TRUE(WaitFor([&] { return read->Asleep(); }, bound)) << "the read did not wait for the lock";
      close.reset(new Call([&] { return ZTAPI::DeviceManager::Instance().CloseDev(cam.h); }));
      ASSERT_TRUE(WaitFor([&] { return dev->m_closing.load(); }, bound)) << "the close never began";
    }
    ASSERT_TRUE(read->Wait(bound));
    ASSERT_TRUE(close->Wait(bound));
    EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, read->result.load());
    EXPECT_EQ(OV_SUCCESS, close->result.load());
  });
}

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
    // Stopped (1), also when the connection came back on a stopped stream.
    const int32_t stopped = g->CameraState();
    EXPECT_EQ(1, stopped) << "camera state " << stopped << " after a stop";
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
