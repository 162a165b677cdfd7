// The camera's one frame-callback thread, through the exports, against an
// emulated camera and the real depth-processing library: registrations that
// wait for a held callback while the camera closes or another registration
// completes, a callback that restarts the stream from inside, a host that
// pulls without a pause while the camera reconnects, a size refresh
// while the frame thread delivers, and other threads' calls while a pull
// waits for a frame, a write waits for its size, or a start (the host's or
// a reconnection's) waits for its first frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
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
using camtest::RunBounded;
using camtest::WaitFor;

// What an open of the camera (emulator up, open, stream sending) takes on
// an idle machine under a sanitizer: the pace of a run is measured by it.
constexpr double kIdleOpenMs = 1000;

const char* const kStart = "sync_frame_work thread start";
const char* const kExit = "sync_frame_work thread exit";

// The most frame threads the log shows running at once: starts minus exits,
// in the order of the lines.
int MostAtOnce(const std::vector<std::string>& lines) {
  int running = 0, most = 0;
  for (const auto& l : lines) {
    if (l.find(kStart) != std::string::npos) most = std::max(most, ++running);
    if (l.find(kExit) != std::string::npos) --running;
  }
  return most;
}

// Index of the first line holding `part` (lines.size() when none).
size_t FirstLine(const std::vector<std::string>& lines, const std::string& part, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) return i;
  return lines.size();
}

// Counts the frames it gets, with the time of each.
struct Counter {
  std::mutex mu;
  std::vector<Clock::time_point> at;
  size_t Between(Clock::time_point a, Clock::time_point b) {
    std::lock_guard<std::mutex> g(mu);
    return size_t(std::count_if(at.begin(), at.end(), [&](Clock::time_point t) { return t >= a && t <= b; }));
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return at.size();
  }
  // The longest time in [a, b] without a frame, in milliseconds.
  double LongestGap(Clock::time_point a, Clock::time_point b) {
    std::lock_guard<std::mutex> g(mu);
    double longest = 0;
    Clock::time_point last = a;
    for (Clock::time_point t : at) {
      if (t < a || t > b) continue;
      longest = std::max(longest, std::chrono::duration<double, std::milli>(t - last).count());
      last = t;
    }
    return std::max(longest, std::chrono::duration<double, std::milli>(b - last).count());
  }
};

void onCount(FrameInfo*, void* user) {
  auto* c = static_cast<Counter*>(user);
  std::lock_guard<std::mutex> g(c->mu);
  c->at.push_back(Clock::now());
}

// A frame callback that holds its first frame until let go; then, when
// `restart`, it stops the stream, registers the counting callback and starts
// the stream again, all from inside.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  OV_DEVICE_HANDLE h = 0;
  bool restart = false;
  Counter* next = nullptr;
  bool holding = false, release = false, done = false;  // under mu
  int inside_results = 0;                               // non-zero results from inside
  bool Wait(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), ready);
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
};

void onHeld(FrameInfo*, void* user) {
  auto* r = static_cast<Held*>(user);
  std::unique_lock<std::mutex> lock(r->mu);
  if (r->holding) return;
  r->holding = true;
  r->cv.notify_all();
  r->cv.wait_for(lock, std::chrono::seconds(60), [&] { return r->release; });
  lock.unlock();
  int bad = 0;
  if (r->restart) {
    bad += ZtStopStream(r->h) != OV_SUCCESS;
    bad += ZtRegisterFrameCallback(r->h, onCount, r->next) != OV_SUCCESS;
    bad += ZtStartStream(r->h) != OV_SUCCESS;
  }
  lock.lock();
  r->inside_results = bad;
  r->done = true;
  r->cv.notify_all();
}

// Open camera, its stream started with the held callback, which holds its
// frame; the stream then stopped from outside, so that registrations are
// accepted and wait for that callback.
bool HoldAndStop(Camera& cam, Held& held) {
  held.h = cam.h;
  if (ZtRegisterFrameCallback(cam.h, onHeld, &held) != OV_SUCCESS || ZtStartStream(cam.h) != OV_SUCCESS) return false;
  if (!held.Wait([&] { return held.holding; })) return false;
  return ZtStopStream(cam.h) == OV_SUCCESS;
}

// A registration on a host thread; its result once it returned.
struct Registration {
  std::atomic<int> result{1};
  std::atomic<bool> returned{false};
  std::thread t;
  Registration(OV_DEVICE_HANDLE h, Counter& c) {
    t = std::thread([this, h, &c] {
      result = ZtRegisterFrameCallback(h, onCount, &c);
      returned = true;
    });
  }
  ~Registration() {
    if (t.joinable()) t.join();
  }
};

// Until `n` lines hold `part`.
bool Logged(camtest::LogCapture& log, const std::string& part, size_t n) {
  return WaitFor([&] { return log.Count(part) >= n; }, 20000);
}

TEST(FrameThreadOwner, ACloseRacingAWaitingRegistration) {
  CAM_ENTER_NETNS();
  struct Case {
    const char* what;
    bool restart;  // inside the held callback
    bool early;    // the close called while the callback still holds its frame
    int after_ms;  // else: this long after the callback returned
  };
  std::vector<Case> cases = {{"close while the callback holds its frame", false, true, 0},
                             {"restart inside the callback, close while it holds", true, true, 0}};
  for (int ms : {0, 50, 100, 150, 200}) cases.push_back({"restart inside, close after the callback", true, false, ms});
  const int rounds = camtest::StressRounds(2);
  for (int round = 0; round < rounds; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.after_ms) + " ms, round " + std::to_string(round));
      Camera cam;
      ASSERT_TRUE(cam.Open());
      // After the open: the library's first open sets up its logging.
      camtest::LogCapture log;
      Counter counted;
      Held held;
      held.restart = c.restart;
      held.next = &counted;
      ASSERT_TRUE(HoldAndStop(cam, held));
      std::atomic<int> closed{1};
      RunBounded("a close racing a waiting registration", std::chrono::seconds(120), [&] {
        const size_t seen = log.Count("ZtRegisterFrameCallback");
        Registration reg(cam.h, counted);
        ASSERT_TRUE(Logged(log, "ZtRegisterFrameCallback", seen + 1));
        std::thread closer;
        if (c.early) {
          closer = std::thread([&] { closed = ZtCloseDevice(cam.h); });
          ASSERT_TRUE(Logged(log, "CloseDevice ", 1));
          held.Release();
        } else {
          held.Release();
          ASSERT_TRUE(held.Wait([&] { return held.done; }));
          std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
          closed = ZtCloseDevice(cam.h);
        }
        if (closer.joinable()) closer.join();
        // Once the close has returned, no frame thread of the camera runs.
        EXPECT_EQ(0, NamedThreads("api_gige_sync")) << "frame threads after the close returned";
        const size_t lines_at_close = log.Lines().size();
        reg.t.join();
        EXPECT_TRUE(held.Wait([&] { return held.done; }));
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(lines.size(), FirstLine(lines, kExit, lines_at_close)) << "a frame thread ran past the close";
        EXPECT_EQ(lines.size(), FirstLine(lines, kStart, FirstLine(lines, "CloseDevice ")))
            << "a frame thread started after the close was called";
        // The close came first: the waiting registration is refused.
        if (c.early) {
          EXPECT_NE(OV_SUCCESS, reg.result.load());
        }
      });
      EXPECT_EQ(OV_SUCCESS, closed.load());
      // Closed first, the camera's handle answers nothing any more.
      if (!c.early) {
        EXPECT_EQ(0, held.inside_results) << "calls from inside the callback failed";
      }
    }
}

TEST(FrameThreadOwner, TwoRegistrationsWithARestartInside) {
  CAM_ENTER_NETNS();
  Camera cam;
  ASSERT_TRUE(cam.Open());
  camtest::LogCapture log;
  Counter first, second, inside;
  Held held;
  held.restart = true;
  held.next = &inside;
  ASSERT_TRUE(HoldAndStop(cam, held));
  RunBounded("two registrations waiting for a callback that restarts", std::chrono::seconds(120), [&] {
    const size_t seen = log.Count("ZtRegisterFrameCallback");
    Registration a(cam.h, first), b(cam.h, second);
    ASSERT_TRUE(Logged(log, "ZtRegisterFrameCallback", seen + 2));
    held.Release();
    a.t.join();
    b.t.join();
    // Accepted while the stream was stopped.
    EXPECT_EQ(OV_SUCCESS, a.result.load());
    EXPECT_EQ(OV_SUCCESS, b.result.load());
    ASSERT_TRUE(held.Wait([&] { return held.done; }));
    EXPECT_EQ(0, held.inside_results);
    // Frames flow to one callback, taken by one thread.
    const size_t before = first.Count() + second.Count() + inside.Count();
    EXPECT_TRUE(WaitFor([&] { return first.Count() + second.Count() + inside.Count() >= before + 20; }, 30000));
    int most = 0;
    for (int i = 0; i < 50; ++i) {
      most = std::max(most, NamedThreads("api_gige_sync"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(1, most) << "frame threads seen at once";
  });
  EXPECT_EQ(1, MostAtOnce(log.Lines())) << "frame threads running at once, by the log";
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(cam.h));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
  EXPECT_EQ(0, NamedThreads("api_gige_sync"));
}

// A host pulling frames in a loop without a pause, while the camera takes
// its privilege back and the library reconnects: frames come back once the
// reconnection is done. A reconnection here takes about a second; a refresh
// starved by the pulls took 26 s to more than a minute.
TEST(FrameThreadOwner, APullLoopDuringAReconnection) {
  CAM_ENTER_NETNS();
  Camera cam;
  const auto opening = Clock::now();
  ASSERT_TRUE(cam.Open());
  camtest::Pace pace;  // the bounds follow the pace of the run
  pace.Took(camtest::MsSince(opening), kIdleOpenMs);
  RecordProperty("open_ms", int(camtest::MsSince(opening)));
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, reconnecting{0}, ok_after{0};
  std::thread host([&] {
    for (int i = 0; !stop.load() && i < 10000000; ++i) {
      const int r = ZtSetCmd(cam.h, 5001);  // OV_CMD_GET_NEW_FRAME
      if (r == OV_SUCCESS) (reconnecting.load() > 0 ? ok_after : ok)++;
      if (r == OV_E_RECONNECTING) reconnecting++;
    }
  });
  EXPECT_TRUE(WaitFor([&] { return ok.load() > 3; }, pace.Ms(20000))) << "no frames before the reconnection";
  cam.emu->RevokePrivilege();
  EXPECT_TRUE(WaitFor([&] { return reconnecting.load() > 0; }, pace.Ms(20000))) << "no reconnection";
  const auto t0 = Clock::now();
  const bool back = WaitFor([&] { return ok_after.load() > 3; }, pace.Ms(60000));
  const double ms = camtest::MsSince(t0);
  stop = true;
  host.join();
  EXPECT_TRUE(back) << "no frame within " << pace.Ms(60000) << " ms of the reconnection";
  EXPECT_LT(ms, pace.Ms(15000)) << "frames came back only after " << ms << " ms";
  RecordProperty("ms_to_frames", int(ms));
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(cam.h));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
}

// A capability that refreshes the sizes (OV_BOOL_ENABLE_3D_UNDISTORT),
// written while streaming to a camera that cannot report its size while it
// streams: the write waits for a frame of a new size, and only the frame
// thread brings frames, so frames keep reaching the callback meanwhile. At
// 30 frames a second that is one frame each second of the write at least;
// a loaded machine under a sanitizer delivers far fewer, so the second
// becomes four times the longest pause between frames of the same run
// before the write, when that is longer.
TEST(FrameThreadOwner, ARefreshingWriteWhileStreaming) {
  CAM_ENTER_NETNS();
  Camera cam(R"({"capability_list":[{"enable_3d_undistort":1}]})");
  const auto opening = Clock::now();
  ASSERT_TRUE(cam.Open());
  camtest::Pace pace;
  pace.Took(camtest::MsSince(opening), kIdleOpenMs);
  RecordProperty("open_ms", int(camtest::MsSince(opening)));
  ZTAPI::InterfaceGige* gige = cam.Gige();
  ASSERT_TRUE(gige && gige->device());
  gige->device()->get_device_attribute().support_preget_size = false;
  Counter got;
  ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(cam.h, onCount, &got));
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
  ASSERT_TRUE(WaitFor([&] { return got.Count() >= 1; }, pace.Ms(20000)));
  const auto first = Clock::now();
  ASSERT_TRUE(camtest::WaitWhileMoving([&] { return got.Count() >= 11; }, [&] { return got.Count(); }, pace.Ms(20000)));
  const double allowed = std::max(1000.0, 4 * got.LongestGap(first, Clock::now()));
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    const auto t0 = Clock::now();
    int r = 1;
    RunBounded("a refreshing write while streaming", std::chrono::seconds(pace.Ms(60000) / 1000),
               [&] { r = ZtSetBoolValue(cam.h, 3007, on); });
    const auto t1 = Clock::now();
    EXPECT_EQ(OV_SUCCESS, r);
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    EXPECT_GE(double(got.Between(t0, t1)), std::floor(ms / allowed))
        << "frames during a write of " << ms << " ms; before it, pauses of up to " << allowed / 4 << " ms";
  }
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(cam.h));
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(cam.h));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
}

// An export on a host thread: its result once it returned, and whether
// `other` (when given) had returned by then.
struct Call {
  std::atomic<int> result{1};
  std::atomic<bool> returned{false}, other_first{false};
  std::thread t;
  Call(std::function<int()> f, const std::atomic<bool>* other = nullptr) {
    t = std::thread([this, f, other] {
      result = f();
      other_first = other && other->load();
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

int ReadSome(OV_DEVICE_HANDLE h) {
  OvIntValueInfo i{};
  bool b = false;
  const int a = ZtGetIntValue(h, 1001, &i);
  return a < 0 ? a : ZtGetBoolValue(h, 3002, &b);
}

// Other host threads' calls while one pulls waiting for a frame: the camera
// is in trigger mode and sends nothing, so the pull waits until a frame is
// sent, the stream stops or the camera closes. Getters return while it
// still waits; a stop or a close ends it without a frame. Before, the pull
// waited holding the camera's lock, and each of them waited for the frame.
TEST(FrameThreadOwner, OtherCallsWhileAPullWaitsForAFrame) {
  CAM_ENTER_NETNS();
  struct Row {
    const char* name;
    int (*call)(OV_DEVICE_HANDLE);
    bool ends_pull;
    int pull_result;  // with a frame sent once the call returned, when it does not end the pull
  };
  const Row rows[] = {
      {"getters", ReadSome, false, OV_SUCCESS},
      {"the stop", [](OV_DEVICE_HANDLE h) { return int(ZtStopStream(h)); }, true, OV_E_FUNCTION_CALL_LOGIC_ERROR},
      {"the close", [](OV_DEVICE_HANDLE h) { return int(ZtCloseDevice(h)); }, true, OV_E_DEVICE_NOT_CONNECTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera cam;
    cam.emu->SetRegister(ZTAPI::CUS_REG.at(1069), 1);  // trigger mode
    ASSERT_TRUE(cam.Open());
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
    // Frames once, so that the stream's buffers exist; then none.
    ASSERT_TRUE(WaitFor([&] { return ZtSetCmd(cam.h, 5001) == OV_SUCCESS; }, 20000));
    cam.streamer->Hold(true);
    ASSERT_EQ(OV_SUCCESS, ZtStopStream(cam.h));
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
    camtest::LogCapture log;
    Call pull([&] { return int(ZtSetCmd(cam.h, 5001)); });
    ASSERT_TRUE(Logged(log, "wait depth", 1)) << "the pull never waited for a frame";
    Call other([&] { return row.call(cam.h); }, &pull.returned);
    EXPECT_TRUE(other.Wait(15000)) << "the call waited for the pull";
    // A stop may let the pull end before it returns itself; a close returns
    // once the pull has ended.
    if (!row.ends_pull) {
      EXPECT_FALSE(other.other_first.load()) << "the pull returned first";
    }
    if (row.pull_result == OV_E_DEVICE_NOT_CONNECTED) {
      EXPECT_TRUE(other.other_first.load()) << "the pull outlived the close";
    }
    if (row.ends_pull) {
      EXPECT_TRUE(pull.Wait(15000)) << "the pull went on waiting";
      EXPECT_EQ(row.pull_result, pull.result.load());
    }
    // A frame ends the pull (and, before, the call behind it).
    if (!pull.returned.load()) {
      EXPECT_TRUE(cam.streamer->SendFrame() || row.ends_pull);
    }
    ASSERT_TRUE(pull.Wait(30000));
    ASSERT_TRUE(other.Wait(30000));
    if (!row.ends_pull) {
      EXPECT_EQ(row.pull_result, pull.result.load());
    }
    if (std::string(row.name) != "the close") {
      EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
    }
  }
}

// A refreshing write while streaming (OV_BOOL_ENABLE_3D_UNDISTORT,
// OV_INT_3D_UNDISTORT_SCALE), on a camera that cannot read its size while it
// streams, waits up to five seconds for a frame of a new size; no frame
// brings one here. Another thread's getters return meanwhile, and a close
// ends the wait, the write answering OV_E_DEVICE_NOT_CONNECTED.
TEST(FrameThreadOwner, OtherCallsWhileAWriteWaitsForItsSize) {
  CAM_ENTER_NETNS();
  struct Row {
    const char* name;
    int (*write)(OV_DEVICE_HANDLE);
    int (*call)(OV_DEVICE_HANDLE);
    int write_result;
  };
  auto bool_write = [](OV_DEVICE_HANDLE h) { return int(ZtSetBoolValue(h, 3007, true)); };
  auto int_write = [](OV_DEVICE_HANDLE h) { return int(ZtSetIntValue(h, 1062, 3)); };
  auto close = [](OV_DEVICE_HANDLE h) { return int(ZtCloseDevice(h)); };
  const Row rows[] = {
      {"a bool write, getters", bool_write, ReadSome, OV_SUCCESS},
      {"an int write, getters", int_write, ReadSome, OV_SUCCESS},
      {"a bool write, the close", bool_write, close, OV_E_DEVICE_NOT_CONNECTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera cam(R"({"capability_list":[{"enable_3d_undistort":1}]})",
               R"({"capability_list":[{"tof_matrixscale":{"min":0,"max":10,"support":1}}]})");
    ASSERT_TRUE(cam.Open());
    ZTAPI::InterfaceGige* gige = cam.Gige();
    ASSERT_TRUE(gige && gige->device());
    gige->device()->get_device_attribute().support_preget_size = false;
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
    ASSERT_TRUE(WaitFor([&] { return ZtSetCmd(cam.h, 5001) == OV_SUCCESS; }, 20000));
    camtest::LogCapture log;
    Call write([&] { return row.write(cam.h); });
    ASSERT_TRUE(Logged(log, " UpdateParams", 1)) << "the write never refreshed";
    Call other([&] { return row.call(cam.h); }, &write.returned);
    EXPECT_TRUE(other.Wait(15000)) << "the call waited for the write";
    // The close waits for the write to end its wait, by the result.
    if (row.write_result == OV_SUCCESS) {
      EXPECT_FALSE(other.other_first.load()) << "the write returned first";
    }
    ASSERT_TRUE(write.Wait(30000));
    EXPECT_EQ(row.write_result, write.result.load());
    if (row.write_result == OV_SUCCESS) {
      EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
    }
  }
}

// A start in free-running mode checks that frames come (about ten seconds
// at most) before it answers; the camera sends nothing until the row's call
// has returned. Getters return meanwhile; a second start answers with the
// first once frames come, and so does a size read on a camera that cannot
// read its size while it streams (it learns it from frames), then with the
// frames' width; a stop ends the check (the start answers
// OV_E_FUNCTION_CALL_LOGIC_ERROR), a close too, returning once the start has
// ended. Before, the check held the camera's lock: each call waited for it,
// and the start answered OV_E_NOT_RECEIVE_STREAM.
TEST(FrameThreadOwner, OtherCallsWhileAStartWaitsForItsFirstFrame) {
  CAM_ENTER_NETNS();
  struct Row {
    const char* name;
    int (*call)(OV_DEVICE_HANDLE);
    const char* call_waits;  // a line the call logs before it waits for the start (null: it does not)
    int start_result;
    bool size_from_frames;  // the camera cannot read its size while it streams
  };
  auto width = [](OV_DEVICE_HANDLE h) {
    OvIntValueInfo i{};
    const int r = ZtGetIntValue(h, 1021, &i);
    return r == OV_SUCCESS && i.cur_value != 640 ? -1000 - i.cur_value : r;
  };
  const Row rows[] = {
      {"getters", ReadSome, nullptr, OV_SUCCESS, false},
      {"a second start", [](OV_DEVICE_HANDLE h) { return int(ZtStartStream(h)); }, "has start_stream before",
       OV_SUCCESS, false},
      {"a size read", width, "has start_stream before", OV_SUCCESS, true},
      {"the stop", [](OV_DEVICE_HANDLE h) { return int(ZtStopStream(h)); }, nullptr, OV_E_FUNCTION_CALL_LOGIC_ERROR,
       false},
      {"the close", [](OV_DEVICE_HANDLE h) { return int(ZtCloseDevice(h)); }, nullptr, OV_E_DEVICE_NOT_CONNECTED,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera cam;
    ASSERT_TRUE(cam.Open());
    if (row.size_from_frames) cam.Gige()->device()->get_device_attribute().support_preget_size = false;
    cam.streamer->Hold(true);
    camtest::LogCapture log;
    Call start([&] { return int(ZtStartStream(cam.h)); });
    ASSERT_TRUE(Logged(log, "is_enable_sync_frame", 1)) << "the start never waited for a frame";
    Call other([&] { return row.call(cam.h); }, &start.returned);
    if (row.call_waits) {
      EXPECT_TRUE(Logged(log, row.call_waits, 1)) << "the call did not reach the start's check";
      EXPECT_FALSE(other.returned.load()) << "the call answered before the start it waits for";
    } else {
      EXPECT_TRUE(other.Wait(15000)) << "the call waited for the start";
      if (row.start_result == OV_SUCCESS) {
        EXPECT_FALSE(other.other_first.load()) << "the start returned first";
      }
    }
    if (row.start_result == OV_SUCCESS) {
      EXPECT_FALSE(start.returned.load()) << "the start answered without a frame";
      cam.streamer->Hold(false);
    }
    ASSERT_TRUE(start.Wait(30000));
    ASSERT_TRUE(other.Wait(30000));
    EXPECT_EQ(row.start_result, start.result.load());
    if (row.call_waits) {
      EXPECT_EQ(row.start_result, other.result.load());
    }
    if (row.start_result == OV_E_DEVICE_NOT_CONNECTED) {
      EXPECT_TRUE(other.other_first.load()) << "the start outlived the close";
    } else {
      EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
    }
    cam.streamer->Hold(false);
  }
}

// A reconnection restarts the stream and checks that frames come; none
// come here. A host stop meanwhile returns without waiting for that check,
// and the reconnection ends leaving the stream stopped; a close ends the
// check at once. Before, the stop and the close waited for the check (about
// ten seconds, nine tries), and each new attempt of the
// reconnection started the stream the host had stopped.
TEST(FrameThreadOwner, AStopOrACloseWhileAReconnectionWaitsForFrames) {
  CAM_ENTER_NETNS();
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "the close" : "the stop");
    Camera cam;
    ASSERT_TRUE(cam.Open());
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
    ASSERT_TRUE(WaitFor([&] { return ZtSetCmd(cam.h, 5001) == OV_SUCCESS; }, 20000));
    cam.streamer->Hold(true);
    camtest::LogCapture log;
    cam.emu->RevokePrivilege();
    ASSERT_TRUE(Logged(log, "begin start stream", 1)) << "no restart by a reconnection";
    ASSERT_TRUE(Logged(log, "is_enable_sync_frame", 1)) << "the restart never waited for a frame";
    const size_t tries = log.Count("is_enable_sync_frame");
    Call call([&] { return int(close ? ZtCloseDevice(cam.h) : ZtStopStream(cam.h)); });
    ASSERT_TRUE(call.Wait(30000));
    EXPECT_EQ(OV_SUCCESS, call.result.load());
    EXPECT_EQ(0u, log.Count("so auto stop stream")) << "the call waited for the reconnection's check";
    // The check's try under way when the call came may end, and one or two
    // begun before the call took effect on a busy machine (a try takes
    // 1.2 s): not the nine tries.
    EXPECT_LE(log.Count("is_enable_sync_frame"), tries + 3) << "the check went on trying";
    if (close) continue;
    ASSERT_TRUE(Logged(log, "reconnect success", 1)) << "the reconnection did not end";
    const size_t starts = log.Count("begin start stream");
    cam.streamer->Hold(false);
    EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, ZtSetCmd(cam.h, 5001)) << "the stream runs again";
    EXPECT_EQ(1u, starts) << "the reconnection started the stream again after the stop";
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
  }
}

// A pull while the camera reconnects pauses before it answers
// OV_E_RECONNECTING; a getter on another thread returns while it pauses
// (before, the pause held the camera's lock and the getter came after).
TEST(FrameThreadOwner, AGetterWhileAPullPausesForAReconnection) {
  CAM_ENTER_NETNS();
  Camera cam;
  ASSERT_TRUE(cam.Open());
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(cam.h));
  ASSERT_TRUE(WaitFor([&] { return ZtSetCmd(cam.h, 5001) == OV_SUCCESS; }, 20000));
  camtest::LogCapture log;
  cam.emu->RevokePrivilege();
  ASSERT_TRUE(WaitFor([&] { return ZtSetCmd(cam.h, 5001) == OV_E_RECONNECTING; }, 20000)) << "no reconnection";
  // Each round: a pull, and once it has begun, a getter here; rounds whose
  // pull paused for the reconnection count.
  int paused = 0, getter_first = 0;
  for (int round = 0; round < 40 && getter_first == 0; ++round) {
    const size_t begun = log.Count("|GetNewFrame");
    Call pull([&] { return int(ZtSetCmd(cam.h, 5001)); });
    ASSERT_TRUE(WaitFor([&] { return log.Count("|GetNewFrame") > begun; }, 20000));
    ReadSome(cam.h);
    const bool inside = !pull.returned.load();
    ASSERT_TRUE(pull.Wait(30000));
    if (pull.result.load() != OV_E_RECONNECTING) continue;
    ++paused;
    getter_first += inside;
  }
  EXPECT_GT(paused, 0) << "no pull paused for the reconnection";
  EXPECT_GT(getter_first, 0) << "in " << paused << " pauses of a pull, the getter always came after it";
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(cam.h));
}

// Registrations from two host threads, restarts and unregistrations inside
// the frame callback, a status callback that registers from inside, a
// reconnection, and the close while the host threads still register: no
// hang, and no frame thread once the close has returned. Three rounds;
// OV_CAM_STRESS_ROUNDS gives more, OV_CAM_STRESS_SECONDS goes on for that
// long (for a run under a sanitizer; see CameraSDK/tests/CMakeLists.txt).
struct Churn {
  OV_DEVICE_HANDLE h = 0;
  std::atomic<int> frames{0}, restarts{0}, unregistered{0};
  int Progress() const { return frames.load() + unregistered.load(); }
};

void onChurnFrame(FrameInfo*, void* user) {
  auto* c = static_cast<Churn*>(user);
  const int k = c->frames++;
  if (k % 5 == 2) {
    if (camtest::RestartFromInside(c->h, onChurnFrame, c)) c->restarts++;
  } else if (k % 11 == 7) {
    ZtUnregisterFrameCallback(c->h);
    c->unregistered++;
  }
}

void onChurnStatus(CameraStatus* status, void* user) {
  auto* c = static_cast<Churn*>(user);
  if (status && status->camera_state == 1) ZtRegisterFrameCallback(c->h, onChurnFrame, c);  // open
}

TEST(FrameThreadOwner, RegistrationsRestartsClosesAndReconnectionsAtOnce) {
  CAM_ENTER_NETNS();
  const auto t0 = Clock::now();
  int round = 0;
  camtest::Pace pace;  // the slowest open so far
  for (; camtest::StressGoesOn(round, 3, 0, t0); ++round) {
    SCOPED_TRACE(round);
    Camera cam;
    const auto opening = Clock::now();
    ASSERT_TRUE(cam.Open());
    pace.Took(camtest::MsSince(opening), kIdleOpenMs);
    RecordProperty("open_ms", int(camtest::MsSince(opening)));
    Churn churn;
    churn.h = cam.h;
    ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(cam.h, onChurnStatus, &churn));
    std::atomic<bool> closed{false};
    int close_result = 1;
    const std::chrono::seconds limit(pace.Ms(300000) / 1000);
    RunBounded("registrations, restarts, a reconnection and the close", limit, [&] {
      std::vector<std::thread> hosts;
      camtest::StopWhenDue gate;
      for (int t = 0; t < 2; ++t)
        hosts.emplace_back([&, t] {
          // Stops and unregistrations only when due (camtest::StopWhenDue):
          // stopping before a start brought its frame would leave no frame
          // to race with. They go on until the close: a callback that
          // unregisters itself leaves no frames until a host stops and
          // registers again.
          for (int i = 0; !closed.load() && i < 20000; ++i) {
            ZtRegisterFrameCallback(cam.h, onChurnFrame, &churn);
            if ((i + t) % 2 == 0) ZtStartStream(cam.h);
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 5));
            const bool stop = (i + t) % 3 == 0, unregister = (i + t) % 4 == 1;
            if (!(stop || unregister) || !gate.Claim(churn.Progress())) continue;
            if (stop) ZtStopStream(cam.h);
            if (unregister) {
              ZtUnregisterFrameCallback(cam.h);
              churn.unregistered++;
            }
            // An unregistration alone leaves the next stop due: frames
            // stay away until a stop lets a registration in again.
            if (stop) gate.Stopped(churn.Progress());
          }
        });
      // Waits that follow the pace of the run: they go on while frames
      // come (seconds apart under a sanitizer on a loaded machine) and end
      // when none came for a while.
      auto frames = [&] { return churn.frames.load(); };
      EXPECT_TRUE(camtest::WaitWhileMoving([&] { return frames() > 10; }, frames, pace.Ms(30000)))
          << "frames before the reconnection";
      cam.emu->RevokePrivilege();
      EXPECT_TRUE(camtest::WaitWhileMoving([&] { return frames() > 40; }, frames, pace.Ms(60000)))
          << "frames after the reconnection";
      close_result = ZtCloseDevice(cam.h);
      closed = true;
      EXPECT_EQ(0, NamedThreads("api_gige_sync")) << "frame threads after the close returned";
      for (std::thread& t : hosts) t.join();
    });
    EXPECT_EQ(OV_SUCCESS, close_result);
    EXPECT_EQ(0, NamedThreads("api_gige_sync")) << "frame threads left behind";
    RecordProperty("restarts", churn.restarts.load());
  }
  RecordProperty("rounds", round);
}

}  // namespace
