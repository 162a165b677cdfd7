// Raw and dToF pointer outputs, the side-data callbacks of the interface
// (laser packets, IMU samples) and the over-temperature state of the
// frame-callback thread, against the emulated camera.
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "acquisition_fixture.h"
#include "cam_test_util.h"
#include "gvsp_streamer.h"
#include "imu_sender.h"
#include "side_data_peers.h"

namespace {

using namespace ZTAPI;
using camtest::Acquisition;
using camtest::kMono12;

// Waits up to 5 s for `done`.
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct Calls {
  std::mutex mu;
  int count = 0;
  std::vector<void*> users;
  int in_call = 0;  // calls still running when unregistering returned
  std::atomic<bool> leaving{false};
};

template <typename Record>
void Count(Record*, void* user) {
  auto* c = static_cast<Calls*>(user);
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->count++;
    c->users.push_back(user);
  }
  // A slow callback: unregistering must wait for it, not return mid-call.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (c->leaving.load()) {
    std::lock_guard<std::mutex> g(c->mu);
    c->in_call++;
  }
}

int CountOf(Calls& c) {
  std::lock_guard<std::mutex> g(c.mu);
  return c.count;
}

}  // namespace

TEST_F(Acquisition, RawAndDtofPointers) {
  ovemu::StreamConfig sc = Small(kMono12);
  sc.raw = true;
  sc.dtof = true;
  Stream(sc);
  emu->SetRegister(CUS_REG.at(3105), 1);
  emu->SetRegister(CUS_REG.at(3120), 1);
  Open();
  camtest::LogCapture log;
  void* p = &p;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.GetPtrValue(6101, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.GetPtrValue(6106, &p));
  EXPECT_EQ(1u, log.Count(" call OV_CMD_GET_NEW_FRAME before get OV_PTR_RAW_DATA. start"));
  EXPECT_EQ(1u, log.Count(" call OV_CMD_GET_NEW_FRAME before get OV_PTR_DTOF_DATA. start"));
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  gige.m_image_size.raw_width = gige.m_image_size.dtof_width = 64;
  gige.m_image_size.raw_height = gige.m_image_size.dtof_height = 48;

  // Streams switched off in the parameter cache.
  gige.device()->update_params({{3105, 0}, {3120, 0}});
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, gige.GetPtrValue(6101, &p));
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, gige.GetPtrValue(6106, &p));
  EXPECT_EQ(1u, log.Count("GetPtrValue Pav8_127.0.0.1 current not enable raw image. start"));
  EXPECT_EQ(1u, log.Count("error|Pav8_127.0.0.1 current not enable dtof image"));
  EXPECT_EQ(1u, log.Count("error|Pav8_127.0.0.1[300] current not enable dtof image"));

  gige.device()->update_params({{3105, 1}, {3120, 1}});
  const std::vector<uint8_t> raw = ovemu::GvspStreamer::PackMono12(ovemu::GvspStreamer::AmplitudeImage(64, 48));
  const std::vector<uint8_t> dtof = ovemu::GvspStreamer::DepthImage(64, 48);
  // A frame assembled before the streams were switched on, or pulled before
  // new blocks came, has no raw or dToF block (its getters answer -1): take
  // frames until one brings both.
  void* r = nullptr;
  void* d = nullptr;
  auto pullBoth = [&] {
    bool both = false;
    for (int i = 0; i < 20 && !both; ++i) {
      const int pulled = gige.GetNewFrame(2000);
      EXPECT_EQ(OV_SUCCESS, pulled);
      if (pulled != OV_SUCCESS) return false;
      both = gige.GetPtrValue(6101, &r) == OV_SUCCESS && gige.GetPtrValue(6106, &d) == OV_SUCCESS;
    }
    return both;
  };
  ASSERT_TRUE(pullBoth()) << "no frame with raw and dToF blocks in 20";
  EXPECT_EQ(0, std::memcmp(r, raw.data(), raw.size()));
  EXPECT_EQ(0, std::memcmp(d, dtof.data(), dtof.size()));
  // The block goes with its frame: asked again, the frame gives the same bytes.
  ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6101, &p));
  EXPECT_EQ(r, p);

  // The handed-out bytes stay with the frame while it is held (as a frame
  // callback holds it) and frames go on: no slot of the device receives into them.
  FrameRef held = gige.m_current;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
  for (int type : {IMG_RAW, IMG_DTOF}) {
    TImgData* rec = gige.device()->record(type);
    ASSERT_NE(nullptr, rec);
    for (const Data& slot : rec->slots) EXPECT_NE(type == IMG_RAW ? r : d, slot.buffer.get());
  }
  EXPECT_EQ(0, std::memcmp(d, dtof.data(), dtof.size()));
  held.reset();

  // Sizes other than the device's, on a frame with both blocks: refused.
  ASSERT_TRUE(pullBoth()) << "no frame with raw and dToF blocks in 20";
  gige.m_image_size.raw_width = 32;
  gige.m_image_size.dtof_height = 24;
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6101, &p));
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6106, &p));
  EXPECT_EQ(1u, log.Count(" raw image size error raw size:[32,48], real size:[64, 48]. start"));
  EXPECT_EQ(1u, log.Count(" dtof image error,  raw size:[64,24 real width:[64,48]. start"));
  // The 16-bit accessor checks the raw size the same way. A frame carries a
  // raw block only when a new one came in time, so a slow run takes more.
  uint16_t* s = nullptr;
  int w = 0, h = 0;
  const char* wrong_size = " raw size:[32,48 real width:[64,48]. start";
  for (int i = 0; i < 20 && log.Count(wrong_size) == 0; ++i) {
    ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
    EXPECT_FALSE(gige.GetImgShortData(s, w, h, IMG_RAW));
  }
  EXPECT_EQ(1u, log.Count(wrong_size));
  gige.m_image_size.raw_width = 64;
  bool read = false;
  for (int i = 0; i < 20 && !read; ++i) {
    ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
    read = gige.GetImgShortData(s, w, h, IMG_RAW);
  }
  ASSERT_TRUE(read);
  EXPECT_EQ(0, std::memcmp(s, raw.data(), raw.size()));
}

namespace {
// Whether the device holds a complete raw block that no pull took yet.
bool NewRawWaiting(DeviceGige& dev) {
  TImgData* r = dev.record(IMG_RAW);
  if (!r) return false;
  std::lock_guard<std::mutex> g(r->mutex);
  const int i = r->avail_index;
  return i >= 0 && r->slots[i].buffer && r->slots[i].complete &&
         r->slots[i].sensor_time != r->last_sensor_time_stamp;
}
}  // namespace

// A frame's raw block is the one that came with it: a frame whose raw block
// was lost has none, even when the frame before left its own unasked.
TEST_F(Acquisition, RawBlockGoesWithItsOwnFrame) {
  ovemu::StreamConfig sc = Small(kMono12);
  sc.raw = true;
  Stream(sc);
  emu->SetRegister(CUS_REG.at(3105), 1);
  Open();
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  gige.m_image_size.raw_width = 64;
  gige.m_image_size.raw_height = 48;
  streamer->Hold(true);
  // A frame whose raw block is at hand when it is taken, not asked for.
  ASSERT_TRUE(streamer->SendFrame());
  ASSERT_TRUE(WaitFor([&] { return NewRawWaiting(*gige.device()); }));
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
  // The next frame loses its raw block.
  ovemu::StreamFaults lost;
  lost.image_type = IMG_RAW;
  lost.loss = 1;
  streamer->SetFaults(lost);
  ASSERT_TRUE(streamer->SendFrame());
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
  void* p = &p;
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6101, &p)) << "the raw block of the frame before";
  EXPECT_EQ(nullptr, p);
  // A raw block that came with its frame, after.
  streamer->SetFaults(ovemu::StreamFaults());
  ASSERT_TRUE(streamer->SendFrame());
  ASSERT_TRUE(WaitFor([&] { return NewRawWaiting(*gige.device()); }));
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
  const std::vector<uint8_t> raw = ovemu::GvspStreamer::PackMono12(ovemu::GvspStreamer::AmplitudeImage(64, 48));
  ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6101, &p));
  EXPECT_EQ(0, std::memcmp(p, raw.data(), raw.size()));
}

TEST_F(Acquisition, LaserPacketCallbacksThroughTheInterface) {
  ovemu::MsopSource msop;
  msop.Attach(*emu);
  // The emulator runs the write hook on its own thread after answering: it is
  // ended (and the interface closed) before the source above goes away.
  struct EndFirst {
    std::function<void()> end;
    ~EndFirst() { end(); }
  } end_first{[this] { TearDown(); }};
  Open();
  ASSERT_EQ(OV_SUCCESS, gige.StartMsop());
  ASSERT_TRUE(msop.Enabled());
  Calls a, b;
  ASSERT_TRUE(gige.RegisterMsopDataCallback(&Count<MsopData>, &a));
  std::vector<uint8_t> datagram(976, 0x5A);
  ASSERT_TRUE(msop.Send("127.0.0.1", "127.0.0.1", datagram));
  ASSERT_TRUE(WaitFor([&] { return CountOf(a) == 1; }));
  // A null callback with a user pointer: the earlier pair is gone, nothing is called.
  ASSERT_TRUE(gige.RegisterMsopDataCallback(nullptr, &b));
  ASSERT_TRUE(msop.Send("127.0.0.1", "127.0.0.1", datagram));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, CountOf(a));
  EXPECT_EQ(0, CountOf(b));

  // Unregistering while packets arrive: no call runs or starts afterwards.
  ASSERT_TRUE(gige.RegisterMsopDataCallback(&Count<MsopData>, &b));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int i = 0; i < 2000 && !stop; ++i) msop.Send("127.0.0.1", "127.0.0.1", datagram);
  });
  ASSERT_TRUE(WaitFor([&] { return CountOf(b) >= 5; }));
  gige.UnRegisterMsopDataCallback();
  b.leaving = true;
  const int after = CountOf(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  feeder.join();
  EXPECT_EQ(after, CountOf(b));
  EXPECT_EQ(0, b.in_call);
  for (void* u : b.users) EXPECT_EQ(&b, u);
  gige.StopMsop();
  EXPECT_FALSE(msop.Send("127.0.0.1", "127.0.0.1", datagram));
}

TEST_F(Acquisition, ImuCallbacksThroughTheInterface) {
  for (uint32_t r : {0x10003100u, 0x10003230u, 0x10003234u, 0x10003238u}) emu->SetRegister(r, 0);
  emu->SetRegister(0x40002508, 1);
  ovemu::ImuSender sender(*emu, 500);
  ASSERT_TRUE(sender.Start());
  Open();
  Calls a, b;
  ASSERT_TRUE(gige.RegisterImuDataCallback(&Count<OvImuData>, &a));
  ASSERT_EQ(0, gige.device()->start_imu_stream(0, 0));
  ASSERT_TRUE(WaitFor([&] { return CountOf(a) >= 3; }));
  // Re-registration replaces the pair: the old one gets nothing more.
  ASSERT_TRUE(gige.RegisterImuDataCallback(&Count<OvImuData>, &b));
  a.leaving = true;
  const int a_after = CountOf(a);
  ASSERT_TRUE(WaitFor([&] { return CountOf(b) >= 3; }));
  gige.UnRegisterImuDataCallback();
  b.leaving = true;
  const int b_after = CountOf(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(a_after, CountOf(a));
  EXPECT_EQ(b_after, CountOf(b));
  EXPECT_EQ(0, a.in_call);
  EXPECT_EQ(0, b.in_call);
  for (void* u : b.users) EXPECT_EQ(&b, u);
  gige.device()->stop_imu();
  sender.Stop();
}

TEST(FrameOutputsNoDevice, SideDataWithoutDevice) {
  camtest::LogCapture log;
  InterfaceGige gige;
  Calls c;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.StartMsop());
  gige.StopMsop();
  EXPECT_FALSE(gige.RegisterMsopDataCallback(&Count<MsopData>, &c));
  EXPECT_FALSE(gige.RegisterImuDataCallback(&Count<OvImuData>, &c));
  gige.UnRegisterImuDataCallback();
  gige.UnRegisterMsopDataCallback();
  uint8_t* p = nullptr;
  int w = 0, h = 0;
  EXPECT_FALSE(gige.GetImgData(p, w, h, IMG_RAW));
  void* out = nullptr;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.GetPtrValue(6020, &out));
  for (const char* op : {"StartMsop", "StopMsop", "RegisterMsopDataCallback", "RegisterImuDataCallback",
                         "UnRegisterImuDataCallback", "UnRegisterMsopDataCallback", "GetImgData"})
    EXPECT_EQ(1u, log.Count("|" + std::string(op) + "  device is NULL. start")) << op;
  EXPECT_EQ(1u, log.Count("warning| register imu Data callback"));
}

namespace {
void CountFrame(FrameInfo*, void* user) {
  auto* c = static_cast<Calls*>(user);
  std::lock_guard<std::mutex> g(c->mu);
  c->count++;
}
struct States {
  std::mutex mu;
  std::vector<std::pair<int32_t, int64_t>> seen;
  bool Saw(int32_t state) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& s : seen)
      if (s.first == state) return true;
    return false;
  }
};
void Status(CameraStatus* s, void* user) {
  auto* st = static_cast<States*>(user);
  std::lock_guard<std::mutex> g(st->mu);
  st->seen.emplace_back(s->camera_state, s->timestamp);
}
}  // namespace

// An over-temperature reading moves the camera to state 5 only when the
// temperature reaches a limit of at least 40 degrees; delivery stops then
// and resumes after Stop and Start.
TEST_F(Acquisition, OverTemperatureReading) {
  Stream(Small(kMono12));
  Open();
  camtest::LogCapture log;
  Calls frames;
  ASSERT_TRUE(gige.RegistCallback(&CountFrame, &frames));
  States states;
  gige.RegisterStatusCallback(&Status, &states);
  struct Case {
    float temperature, limit;
    const char* line;
    bool over;
  } cases[] = {
      {60, 50, "temperature: 60  temperature_limit: 50", true},
      {50, 50, "temperature: 50  temperature_limit: 50", true},
      {45, 39.5f, "temperature: 45  temperature_limit: 39.5", false},
      {49.5f, 50, "temperature: 49.5  temperature_limit: 50", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    emu->SetTemperature(c.temperature, c.limit);
    streamer->SetFaults(ovemu::StreamFaults());
    ASSERT_EQ(OV_SUCCESS, gige.Start());
    EXPECT_EQ(CAMERA_STREAMING, gige.m_camera_state.load());
    const int before = CountOf(frames);
    ASSERT_TRUE(WaitFor([&] { return CountOf(frames) >= before + 2; })) << "frames are delivered";
    // The camera falls silent: failed pulls read the temperature.
    ovemu::StreamFaults silent;
    silent.silent = true;
    streamer->SetFaults(silent);
    if (!c.over) {
      ASSERT_TRUE(WaitFor([&] { return log.Count(c.line) >= 2; }));
      EXPECT_EQ(CAMERA_STREAMING, gige.m_camera_state.load());
    } else {
      ASSERT_TRUE(WaitFor([&] { return gige.m_camera_state.load() == CAMERA_OVER_TEMPERATURE; }));
      EXPECT_LE(1u, log.Count(c.line));
      // The status callback reports the change, stamped in milliseconds.
      ASSERT_TRUE(WaitFor([&] { return states.Saw(CAMERA_OVER_TEMPERATURE); }));
      const int64_t now_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      {
        std::lock_guard<std::mutex> g(states.mu);
        for (const auto& st : states.seen)
          if (st.first == CAMERA_OVER_TEMPERATURE) EXPECT_NEAR(double(now_ms), double(st.second), 10000.0);
      }
      // In state 5 the thread pulls nothing, even when frames come again.
      streamer->SetFaults(ovemu::StreamFaults());
      const int stuck = CountOf(frames);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_EQ(stuck, CountOf(frames));
    }
    gige.Stop();
  }
  gige.UnRegisterStatusCallback();
  // Only the two over-temperature readings changed the state to 5.
  std::lock_guard<std::mutex> g(states.mu);
  int fives = 0;
  for (const auto& st : states.seen) fives += st.first == CAMERA_OVER_TEMPERATURE;
  EXPECT_EQ(2, fives);
}
