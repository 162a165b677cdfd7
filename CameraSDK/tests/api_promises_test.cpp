// What ZtApi.h promises a host about pulls that get no frame, getters inside
// a callback while its camera closes, two closes at once, the connection
// state during a reconnection, and a stopped camera or one with every
// stream off, against an emulated camera in a network namespace of the
// test's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "device_component.h"
#include "device_manager.h"
#include "emulated_camera.h"
#include "gvcp.h"
#include "gvsp_streamer.h"
#include "interface_base.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNewFrame = 5001, kNewFrame3D = 5009;  // OV_CMD_GET_NEW_FRAME, OV_CMD_GET_NEW_FRAME_3D
constexpr int kDepth = 6003, kFrameData = 6009, kXyz = 6004;
constexpr int kDepthStream = 3002, kAmpStream = 3003, kWidth = 1021;

// An emulated camera at 127.0.0.1 sending depth and amplitude (when
// `streams`), started.
std::unique_ptr<ovemu::GigeEmulator> camera(bool streams = true) {
  ovemu::EmulatorConfig c;
  c.bind_ip = "127.0.0.1";
  auto emu = camtest::EmulatedCamera(c);
  emu->SetRegister(ZTAPI::CUS_REG.at(kDepthStream), streams ? 1 : 0);
  emu->SetRegister(ZTAPI::CUS_REG.at(kAmpStream), streams ? 1 : 0);
  EXPECT_TRUE(emu->Start());
  return emu;
}

// Depth and amplitude as Mono12, the format the depth path takes.
ovemu::StreamConfig mono12() {
  ovemu::StreamConfig sc;
  sc.depth_format = 0x01100005;
  return sc;
}

OV_DEVICE_HANDLE openCamera() {
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  return ZtOpenDevice(1, "127.0.0.1", &h, &info) == OV_SUCCESS ? h : 0;
}

// The camera opened, the emulator streaming Mono12 and the host's stream on.
struct Streaming {
  std::unique_ptr<ovemu::GigeEmulator> emu;
  OV_DEVICE_HANDLE h = 0;
  std::unique_ptr<ovemu::GvspStreamer> streamer;
};

void startStreaming(Streaming& s) {
  s.emu = camera();
  s.h = openCamera();
  ASSERT_NE(0u, s.h);
  s.streamer = std::make_unique<ovemu::GvspStreamer>(*s.emu, mono12());
  ASSERT_TRUE(s.streamer->Start());
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(s.h));
}

uint32_t recordDepthId(OV_DEVICE_HANDLE h, int* result) {
  void* p = nullptr;
  *result = ZtGetPtrValue(h, kFrameData, &p);
  const auto* f = static_cast<const FrameInfo*>(p);
  return *result == OV_SUCCESS && f && f->frame_id ? f->frame_id->depth_id : 0;
}

// The camera's control register as the camera answers a read sent now is 0:
// the camera answers in order, so a release sent before (a close's, which
// waits only briefly for its answer) has taken effect.
bool controlReleased(ovemu::GigeEmulator& emu) {
  ZTAPI::DeviceAttribute attr;
  ZTAPI::DeviceInfo info;
  ZTAPI::GVCP client(attr, info);
  unsigned value = 1;
  return client.connect("127.0.0.1", emu.Port(), "127.0.0.1") == OV_SUCCESS &&
         client.getreg(0x0A00u, value, 60000) == OV_SUCCESS && value == 0;
}

// The interface of an open handle stops answering (its close has begun).
bool closeBegun(OV_DEVICE_HANDLE h) {
  int code = 0;
  return ZtGetLastErrorCode(h, &code) == OV_E_DEVICE_NOT_FOUND;
}

// A pull that gets no frame (-18) leaves the getters on the frame taken
// last, for each of the two pulls of depth.
TEST(ApiPromises, PullsThatGetNoFrameKeepTheFrameTakenLast) {
  CAM_ENTER_NETNS();
  Streaming s;
  ASSERT_NO_FATAL_FAILURE(startStreaming(s));
  const OV_DEVICE_HANDLE h = s.h;
  // What the getters hand out: a frame may lack its depth (an amplitude
  // block late for its depth makes a frame of its own).
  struct Seen {
    int depth_result = 1, record_result = 1;
    void* depth = nullptr;
    uint32_t id = 0;
  };
  auto look = [&] {
    Seen s;
    s.depth_result = ZtGetPtrValue(h, kDepth, &s.depth);
    s.id = recordDepthId(h, &s.record_result);
    return s;
  };
  for (int pull : {kNewFrame, kNewFrame3D}) {
    SCOPED_TRACE(pull);
    s.streamer->Hold(false);
    Seen last;
    int r = OV_E_TIME_OUT;
    for (int i = 0; i < 200 && last.depth_result != OV_SUCCESS; ++i)
      if ((r = ZtSetCmd(h, pull)) == OV_SUCCESS) last = look();
    ASSERT_EQ(OV_SUCCESS, last.depth_result) << "no frame with depth";
    // Frames already on their way are taken first; then none comes.
    s.streamer->Hold(true);
    for (int i = 0; i < 100 && r == OV_SUCCESS; ++i)
      if ((r = ZtSetCmd(h, pull)) == OV_SUCCESS) last = look();
    ASSERT_EQ(OV_E_TIME_OUT, r);
    const Seen after = look();
    EXPECT_EQ(last.depth_result, after.depth_result);
    EXPECT_EQ(last.depth, after.depth);
    EXPECT_EQ(OV_SUCCESS, after.record_result);
    EXPECT_EQ(last.id, after.id);
  }
  s.streamer->Hold(false);
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  s.streamer->Stop();
  s.emu->Stop();
}

// A frame callback that stays in its first call until released, and what
// it saw of its camera meanwhile.
struct HeldCallback {
  OV_DEVICE_HANDLE h = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // With `probe`: the calls it makes once the camera's close has begun.
  bool probe = false, close_seen = false;
  const void* own_depth = nullptr;
  uint32_t own_id = 0;
  int depth_result = 1, record_result = 1, width_result = 1, close_result = 1, start_result = 1;
  const void* depth = nullptr;
  uint32_t record_id = 0;
};

void onHeld(FrameInfo* f, void* user) {
  auto* s = static_cast<HeldCallback*>(user);
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->entered) return;
    s->entered = true;
    s->own_depth = f->depth_data.data;
    s->own_id = f->frame_id ? f->frame_id->depth_id : 0;
  }
  s->cv.notify_all();
  if (s->probe) {
    // The close takes the handle out first, then waits for this call.
    s->close_seen = camtest::WaitFor([&] { return closeBegun(s->h); }, 60000);
    void* p = nullptr;
    s->depth_result = ZtGetPtrValue(s->h, kDepth, &p);
    s->depth = p;
    s->record_id = recordDepthId(s->h, &s->record_result);
    OvIntValueInfo width{};
    s->width_result = ZtGetIntValue(s->h, kWidth, &width);
    s->close_result = ZtCloseDevice(s->h);
    s->start_result = ZtStartStream(s->h);
    return;
  }
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait_for(lock, std::chrono::seconds(120), [&] { return s->release; });
}

// Opens the camera with onHeld and streams until the callback holds its
// first frame; "" or what failed.
std::string holdFirstFrame(ovemu::GigeEmulator& emu, ovemu::GvspStreamer& streamer, HeldCallback& held) {
  held.h = openCamera();
  if (held.h == 0) return "the camera did not open";
  if (ZtRegisterFrameCallback(held.h, onHeld, &held) != OV_SUCCESS) return "no registration";
  if (!streamer.Start()) return "the emulator did not stream";
  if (ZtStartStream(held.h) != OV_SUCCESS) return "ZtStartStream failed";
  std::unique_lock<std::mutex> lock(held.mu);
  if (!held.cv.wait_for(lock, std::chrono::seconds(60), [&] { return held.entered; }))
    return "no frame reached the callback";
  (void)emu;
  return "";
}

// While ZtCloseDevice waits for a frame callback, the getters the callback
// calls read its own frame; a close from inside it is refused and other
// calls answer -15.
TEST(ApiPromises, GettersOfACallbackWhileItsCameraCloses) {
  CAM_ENTER_NETNS();
  auto emu = camera();
  ovemu::GvspStreamer streamer(*emu, mono12());
  HeldCallback held;
  held.probe = true;
  ASSERT_EQ("", holdFirstFrame(*emu, streamer, held));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(held.h));
  ASSERT_TRUE(held.close_seen);
  EXPECT_EQ(OV_SUCCESS, held.depth_result);
  EXPECT_NE(nullptr, held.own_depth);
  EXPECT_EQ(held.own_depth, held.depth);
  EXPECT_EQ(OV_SUCCESS, held.record_result);
  EXPECT_EQ(held.own_id, held.record_id);
  EXPECT_EQ(OV_SUCCESS, held.width_result);
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, held.close_result);
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, held.start_result);
  streamer.Stop();
  emu->Stop();
}

// Of two closes at once one answers 0 and the other -15, and neither
// returns before the camera is closed: the second comes while the first
// waits for a callback, and then both come at the same moment.
TEST(ApiPromises, TwoClosesAtOnce) {
  CAM_ENTER_NETNS();
  auto emu = camera();
  {
    ovemu::GvspStreamer streamer(*emu, mono12());
    HeldCallback held;
    ASSERT_EQ("", holdFirstFrame(*emu, streamer, held));
    std::atomic<int> first{1}, second{1};
    std::atomic<bool> second_done{false};
    std::atomic<bool> closed_when_second_returned{false};
    std::thread a([&] { first = ZtCloseDevice(held.h); });
    ASSERT_TRUE(camtest::WaitFor([&] { return closeBegun(held.h); }, 60000));
    std::thread b([&] {
      second = ZtCloseDevice(held.h);
      closed_when_second_returned = controlReleased(*emu);
      second_done = true;
    });
    // The callback holds the first close: the second must wait with it.
    const bool early = camtest::WaitFor([&] { return second_done.load(); }, 1000);
    {
      std::lock_guard<std::mutex> g(held.mu);
      held.release = true;
    }
    held.cv.notify_all();
    a.join();
    b.join();
    EXPECT_FALSE(early) << "the second close returned while the first still waited";
    EXPECT_EQ(OV_SUCCESS, first.load());
    EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, second.load());
    EXPECT_TRUE(closed_when_second_returned.load());
    streamer.Stop();
  }
  for (int round = 0; round < camtest::StressRounds(8); ++round) {
    SCOPED_TRACE(round);
    const OV_DEVICE_HANDLE h = openCamera();
    ASSERT_NE(0u, h);
    std::atomic<int> ready{0};
    int results[2] = {1, 1};
    bool closed[2] = {false, false};
    std::vector<std::thread> closers;
    for (int k = 0; k < 2; ++k)
      closers.emplace_back([&, k] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        results[k] = ZtCloseDevice(h);
        closed[k] = controlReleased(*emu);
      });
    for (auto& t : closers) t.join();
    std::sort(results, results + 2);
    EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, results[0]);
    EXPECT_EQ(OV_SUCCESS, results[1]);
    EXPECT_TRUE(closed[0] && closed[1]);
  }
  emu->Stop();
}

// OV_BOOL_CONNECT_STATE answers at once while a reconnection re-reads the
// camera (holding the camera's other calls back): each answer takes a
// fraction of the longest time the interface was held meanwhile.
TEST(ApiPromises, ConnectionStateAnswersAtOnceDuringAReconnection) {
  CAM_ENTER_NETNS();
  Streaming s;
  ASSERT_NO_FATAL_FAILURE(startStreaming(s));
  const OV_DEVICE_HANDLE h = s.h;
  bool on = false;
  ASSERT_EQ(OV_SUCCESS, ZtGetBoolValue(h, OV_BOOL_CONNECT_STATE, &on));
  EXPECT_TRUE(on);
  std::shared_ptr<ZTAPI::InterfaceBase> dev = ZTAPI::DeviceManager::Instance().IsInDevMap(h);
  ASSERT_NE(nullptr, dev);

  std::atomic<bool> stop{false};
  std::atomic<double> longest_hold{0}, longest_answer{0};
  std::atomic<int> answers{0}, falses{0}, failures{0};
  std::thread watcher([&] {
    // How long the interface stays held by another thread, polled.
    Clock::time_point since{};
    bool held = false;
    while (!stop.load()) {
      if (dev->InterfaceMutex().try_lock()) {
        dev->InterfaceMutex().unlock();
        held = false;
      } else if (!held) {
        held = true;
        since = Clock::now();
      } else {
        longest_hold = std::max(longest_hold.load(), camtest::MsSince(since));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread asker([&] {
    while (!stop.load()) {
      const auto t = Clock::now();
      bool v = true;
      if (ZtGetBoolValue(h, OV_BOOL_CONNECT_STATE, &v) != OV_SUCCESS) ++failures;
      longest_answer = std::max(longest_answer.load(), camtest::MsSince(t));
      ++answers;
      if (!v) ++falses;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Slow answers make the re-reading long.
  ovemu::Faults slow;
  slow.delay_ms = 40;
  s.emu->SetFaults(slow);
  s.emu->RevokePrivilege();
  OvIntValueInfo width{};
  const bool lost = camtest::WaitFor([&] { return ZtGetIntValue(h, kWidth, &width) == OV_E_RECONNECTING; }, 60000);
  const bool back = lost && camtest::WaitFor([&] { return ZtGetIntValue(h, kWidth, &width) == OV_SUCCESS; }, 120000);
  s.emu->SetFaults(ovemu::Faults());
  stop = true;
  watcher.join();
  asker.join();
  ASSERT_TRUE(back) << "no reconnection, or none ended";
  EXPECT_EQ(0, failures.load());
  EXPECT_GT(falses.load(), 0) << "never false while reconnecting";
  ASSERT_GT(longest_hold.load(), 500.0) << "the re-reading never held the interface long: nothing was measured";
  EXPECT_LT(longest_answer.load(), longest_hold.load() / 4)
      << answers.load() << " answers; the interface was held up to " << longest_hold.load() << " ms";
  EXPECT_TRUE(camtest::WaitFor(
      [&] { return ZtGetBoolValue(h, OV_BOOL_CONNECT_STATE, &on) == OV_SUCCESS && on; }, 60000))
      << "not streaming again after the reconnection";
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  s.streamer->Stop();
  s.emu->Stop();
}

// A stopped camera refuses pulls; with every stream off a start has no
// frame to wait for and answers 0, and pulls then answer -21.
TEST(ApiPromises, StoppedCameraAndEveryStreamOff) {
  CAM_ENTER_NETNS();
  auto emu = camera(false);
  const OV_DEVICE_HANDLE h = openCamera();
  ASSERT_NE(0u, h);
  ovemu::GvspStreamer streamer(*emu, mono12());
  ASSERT_TRUE(streamer.Start());
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, ZtSetCmd(h, kNewFrame));
  void* p = nullptr;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtGetPtrValue(h, kDepth, &p)) << "images before any frame";
  EXPECT_EQ(OV_ERROR, ZtGetPtrValue(h, kXyz, &p)) << "points before any frame";
  // Not -21 after nine tries without a frame: the start counts as done.
  EXPECT_EQ(OV_SUCCESS, ZtStartStream(h));
  EXPECT_EQ(OV_E_NOT_RECEIVE_STREAM, ZtSetCmd(h, kNewFrame));
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, ZtSetCmd(h, kNewFrame));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  streamer.Stop();
  emu->Stop();
}

}  // namespace
