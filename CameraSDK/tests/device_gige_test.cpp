// The GigE device object against the emulated camera: open, device
// information, version gates, parameter cache, streams and frames,
// reconnection and close. Each test runs in its own network namespace so the
// camera can sit on 127.0.0.1:3956.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "cam_test_util.h"
#include "device_component.h"
#include "device_gige_access.h"
#include "gige_emulator.h"
#include "gvcp_wire.h"
#include "gvsp_streamer.h"
#include "gvsp_wire.h"

namespace {

using ZTAPI::DeviceGige;
using Access = ZTAPI::DeviceGigeTestAccess;

// Every feature register the device sweeps at open, with the streams asked for on.
void installFeatureRegisters(ovemu::GigeEmulator& emu, std::map<int32_t, uint32_t> values) {
  for (const auto& p : ZTAPI::CUS_REG) {
    uint32_t v = 0;
    if (!emu.GetRegister(p.second, v)) emu.SetRegister(p.second, 0);
  }
  for (const auto& v : values) emu.SetRegister(ZTAPI::CUS_REG.at(v.first), v.second);
}

// Register writes the camera received (the heartbeat thread reads meanwhile).
std::vector<uint32_t> writes(const ovemu::GigeEmulator& emu) {
  std::vector<uint32_t> out;
  for (const auto& r : emu.Requests())
    if (ovwire::be16(&r.bytes[2]) == ovwire::gvcp::WRITEREG_CMD) out.push_back(ovwire::be32(&r.bytes[8]));
  return out;
}

std::vector<uint8_t> bytesOf(const ZTAPI::Data& d) {
  return std::vector<uint8_t>(d.buffer.get(), d.buffer.get() + d.capacity);
}

class DeviceGigeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    emu.reset(new ovemu::GigeEmulator(config()));
    installFeatureRegisters(*emu, {{3002, 1}, {3003, 1}});
    ASSERT_TRUE(emu->Start());
    streamer.reset(new ovemu::GvspStreamer(*emu));
    ASSERT_TRUE(streamer->Start());
  }
  void TearDown() override {
    dev.reset();
    if (streamer) streamer->Stop();
    if (emu) emu->Stop();
  }
  virtual ovemu::EmulatorConfig config() {
    ovemu::EmulatorConfig c;
    c.bind_ip = "127.0.0.1";
    c.port = 3956;
    return c;
  }
  void openDevice(int32_t mode = 0) {
    int32_t type = 1005;
    dev.reset(new DeviceGige(type, mode));
    int32_t port = -1;
    ASSERT_EQ(OV_SUCCESS, dev->open("127.0.0.1", port, ""));
    EXPECT_EQ(3956, port);
  }
  // The camera sends no stream from now on.
  void silenceStream() {
    ovemu::StreamFaults f;
    f.silent = true;
    streamer->SetFaults(f);
  }
  // Opened with a camera that sends nothing; a start waits `frame_waits`
  // times for its first frame.
  void openSilentCamera(uint32_t frame_waits) {
    silenceStream();
    openDevice();
    Access::frame_waits(*dev) = frame_waits;
  }

  std::unique_ptr<ovemu::GigeEmulator> emu;
  std::unique_ptr<ovemu::GvspStreamer> streamer;
  std::unique_ptr<DeviceGige> dev;
};

TEST_F(DeviceGigeTest, OpenReadsDeviceInformation) {
  openDevice();
  ZTAPI::DeviceInfo& info = dev->info();
  EXPECT_EQ("00:1a:2b:3c:4d:5e", info.mac);
  EXPECT_EQ(0x001a2b3c4d5eull, info.handle);
  EXPECT_EQ("V1.2.3_240101", info.firmware_ver);
  EXPECT_EQ("SN0001", info.serial_number);
  EXPECT_EQ("0123456789ABCDEF", info.cameraid);
  EXPECT_EQ("ALG_1.0.0", info.algor_version);
  EXPECT_EQ(1005, info.type);
  EXPECT_EQ("127.0.0.1", info.localip);
  EXPECT_EQ(4u, dev->stream_channels());
  const ZTAPI::DeviceAttribute& a = dev->get_device_attribute();
  EXPECT_TRUE(a.support_gvcp_retry && a.support_tcp_file && a.support_avoidance && a.support_algor &&
              a.support_preget_size);
  EXPECT_FALSE(a.need_upgrade);
  uint32_t v = 0;
  EXPECT_EQ(OV_SUCCESS, dev->get_one_param(3002, v, true));
  EXPECT_EQ(1u, v);
  EXPECT_FALSE(emu->PrivilegeHolder().empty());
  EXPECT_TRUE(dev->close());
  EXPECT_TRUE(emu->PrivilegeHolder().empty());
}

TEST_F(DeviceGigeTest, StreamsDeliverTheSyntheticImages) {
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  EXPECT_EQ(9000u - 28u, dev->real_data_size());
  for (int round = 0; round < 3; ++round) {
    // Without frame synchronisation a frame holds what came in time: on a
    // loaded machine one image may miss its wait. Pulls go on (bounded)
    // until a frame holds both.
    ZTAPI::Data depth, amp;
    bool both = false;
    for (int pull = 0; pull < 20 && !both; ++pull)
      both = dev->get_one_frame(1000) == OV_SUCCESS && dev->get_img_data_ex(1, depth) &&
             dev->get_img_data_ex(2, amp);
    ASSERT_TRUE(both) << "a frame with depth and amplitude";
    EXPECT_EQ(640u, depth.width);
    EXPECT_EQ(480u, depth.height);
    EXPECT_EQ(ovwire::gvsp::kMono16, depth.pixel_format);
    EXPECT_EQ(ovemu::GvspStreamer::DepthImage(640, 480), bytesOf(depth));
    EXPECT_EQ(ovemu::GvspStreamer::AmplitudeImage(640, 480), bytesOf(amp));
    EXPECT_FALSE(dev->get_img_data_ex(1, depth)) << "each image is handed out once";
  }
  EXPECT_TRUE(dev->stop_stream());
  EXPECT_EQ(-1, dev->record(1)->avail_index);
  EXPECT_EQ(0u, dev->truncated_datagrams());
}

}  // namespace

namespace {

// The camera's type code gives the record's type; the two kinds that start
// slowly wait longer for a first frame and report an empty stream later.
TEST_F(DeviceGigeTest, TypeCodeGivesTypeAndStartPatience) {
  struct Case {
    uint32_t code;
    int32_t type;
    uint32_t stall_limit, frame_waits;
  };
  for (Case c : {Case{4, 1005, 10, 8}, Case{21, 2002, 50, 100}, Case{30, 4002, 50, 100}, Case{22, 2003, 10, 8},
                 Case{99, 99, 10, 8}}) {
    emu->SetRegister(ZTAPI::CAMERA_TYPE_REG, c.code);
    openDevice();
    EXPECT_EQ(c.type, dev->info().type) << c.code;
    EXPECT_EQ(c.stall_limit, Access::stall_limit(*dev)) << c.code;
    EXPECT_EQ(c.frame_waits, Access::frame_waits(*dev)) << c.code;
    EXPECT_TRUE(dev->close());
  }
}

// A feature that changes the optics reads the camera model again: the ToF
// and colour intrinsics and the ToF-to-colour extrinsics, from the camera.
TEST_F(DeviceGigeTest, OpticsFeatureRereadsTheCameraModel) {
  openDevice();
  auto doubles = [](int n, double first) {
    std::vector<uint8_t> bytes(8 * n);
    for (int i = 0; i < n; ++i) {
      const double v = first + i;
      std::memcpy(bytes.data() + 8 * i, &v, 8);
    }
    return bytes;
  };
  emu->SetMemory(ZTAPI::TOF_INTR_PARAM_REG, doubles(18, 700.0));
  emu->SetMemory(ZTAPI::RGB_INTR_PARAM_REG, doubles(18, 900.0));
  emu->SetMemory(ZTAPI::TOF_EXTR_REG, doubles(12, 0.5));
  ASSERT_EQ(OV_SUCCESS, dev->enabled_capability(1062, 1));
  const ZTAPI::DeviceInfo& info = dev->info();
  for (int i = 0; i < 18; ++i) {
    EXPECT_FLOAT_EQ(700.0f + i, info.intr_tof[i]) << i;
    EXPECT_FLOAT_EQ(900.0f + i, info.intr_rgb[i]) << i;
  }
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(0.5f + i, info.rd_to_rgb[i]) << i;
}

TEST(DeviceGigeUnit, HexCharToDec) {
  struct Case {
    const char* text;
    int len;
    int64_t expect;
  } cases[] = {{"1A", 2, 26}, {"ff", 2, 255}, {"1A", -1, -1}, {"1A", 0, 0}, {"001a2b3c4d5e", 12, 0x001a2b3c4d5e},
               {"g1", 2, 1}};
  for (const auto& c : cases) EXPECT_EQ(c.expect, ZTAPI::HexCharToDec(c.text, c.len)) << c.text << " " << c.len;
}

TEST(DeviceGigeUnit, ConstructingAndDestroyingSendsNothing) {
  CAM_ENTER_NETNS();
  ovemu::GigeEmulator emu([] {
    ovemu::EmulatorConfig c;
    c.port = 3956;
    return c;
  }());
  ASSERT_TRUE(emu.Start());
  {
    int32_t type = 1005;
    DeviceGige d(type, 0);
    EXPECT_TRUE(d.close());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(emu.Requests().empty());
}

TEST(DeviceGigeUnit, VersionGates) {
  struct Case {
    const char* fw;
    int type;
    OV_STATE result;
    bool retry, tcp, avoid, algor, preget, upgrade;
  } cases[] = {
      {"V1.0.3_230701", 1005, OV_SUCCESS, true, true, true, true, true, false},
      {"2.1.0.5_230301", 1005, OV_SUCCESS, false, false, false, false, false, true},
      {"2.1.0.5_230320", 1005, OV_SUCCESS, false, false, false, true, false, false},
      {"V10.0_230801", 1005, OV_E_API_NEED_UPDATE, true, true, true, false, false, false},
      {"1.0_230801", 1005, OV_SUCCESS, true, true, true, false, false, true},
      {"V1_230801", 1005, OV_SUCCESS, true, true, true, false, false, true},
      {"V1.0.3", 1005, OV_SUCCESS, false, false, false, false, false, true},
      {"1.2.3.4_230715", 2002, OV_SUCCESS, true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    int32_t type = c.type;
    DeviceGige d(type, 0);
    d.info().firmware_ver = c.fw;
    d.info().ip = "127.0.0.9";
    ZTAPI::GVCP::request_time_out = 50;  // the clock write goes nowhere
    EXPECT_EQ(c.result, d.check_device_version()) << c.fw;
    ZTAPI::GVCP::request_time_out = 1800;
    const ZTAPI::DeviceAttribute& a = d.get_device_attribute();
    EXPECT_EQ(c.retry, a.support_gvcp_retry) << c.fw;
    EXPECT_EQ(c.tcp, a.support_tcp_file) << c.fw;
    EXPECT_EQ(c.avoid, a.support_avoidance) << c.fw;
    EXPECT_EQ(c.algor, a.support_algor) << c.fw;
    EXPECT_EQ(c.preget, a.support_preget_size) << c.fw;
    EXPECT_EQ(c.upgrade, a.need_upgrade) << c.fw;
  }
}

TEST_F(DeviceGigeTest, ParameterCacheRules) {
  openDevice();
  camtest::LogCapture log;
  uint32_t v = 77;
  EXPECT_EQ(OV_SUCCESS, dev->get_one_param(1068, v, true));
  EXPECT_EQ(1500u, v);
  EXPECT_EQ(OV_SUCCESS, dev->get_one_param(1103, v, false));
  EXPECT_EQ(5u, v);
  emu->SetRegister(0x0938, 2500);
  EXPECT_EQ(OV_SUCCESS, dev->get_one_param(1067, v, true));  // read from the camera even cache-only
  EXPECT_EQ(2500u, v);
  v = 77;
  EXPECT_EQ(OV_W_NOT_SUPPORT, dev->get_one_param(999999, v, true));
  EXPECT_EQ(77u, v);
  EXPECT_EQ(OV_W_NOT_SUPPORT, dev->get_one_param(999999, v, false));
  EXPECT_EQ(1u, log.Count(" get_one_param failed, not find this type:999999"));
  // A camera-side change reaches the cache on a full read only.
  emu->SetRegister(ZTAPI::CUS_REG.at(3003), 0);
  EXPECT_EQ(OV_SUCCESS, dev->get_one_param(3003, v, true));
  EXPECT_EQ(1u, v);
  EXPECT_EQ(OV_SUCCESS, dev->get_one_param(3003, v, false));
  EXPECT_EQ(0u, v);
  EXPECT_EQ(OV_SUCCESS, dev->get_one_param(3003, v, true));
  EXPECT_EQ(0u, v);
  std::unordered_map<int32_t, uint32_t> all;
  EXPECT_TRUE(dev->update_params({{424242, 9}}));
  dev->get_config_params(all);
  EXPECT_EQ(9u, all.at(424242));
  EXPECT_TRUE(dev->update_params({}));
  // Saving: only persisted features write the save command.
  const struct {
    int32_t feature;
    bool saved;
  } saving[] = {{1021, false}, {1023, true}, {1048, false}, {1049, true}, {1050, false}};
  for (const auto& s : saving) {
    emu->ClearRequests();
    EXPECT_TRUE(dev->save_param(s.feature));
    EXPECT_EQ(s.saved ? std::vector<uint32_t>{0x10000014u} : std::vector<uint32_t>{}, writes(*emu)) << s.feature;
  }
}

// The lost-packet tolerance and auto-reconnection are separate settings.
TEST_F(DeviceGigeTest, LostPacketToleranceAndReconnectionAreSetApart) {
  openDevice();
  uint32_t lost = 5;  // the default tolerance
  for (uint32_t reconnect : {1u, 0u, 1u}) {
    ASSERT_EQ(OV_SUCCESS, dev->enabled_capability(3122, reconnect));
    for (uint32_t next : {lost, 0u, 12u}) {
      if (next != lost) EXPECT_EQ(OV_SUCCESS, dev->enabled_capability(1103, next));
      lost = next;
      EXPECT_EQ(reconnect != 0, dev->auto_reconnect.load()) << lost;
      uint32_t v = 77;
      EXPECT_EQ(OV_SUCCESS, dev->get_one_param(1103, v, false));
      EXPECT_EQ(lost, v) << reconnect;
    }
  }
}

TEST_F(DeviceGigeTest, RegisterAccessGuards) {
  openDevice();
  uint32_t v = 1;
  const uint32_t avoid = 0x10000070;
  const_cast<ZTAPI::DeviceAttribute&>(dev->get_device_attribute()).support_avoidance = false;
  emu->ClearRequests();
  EXPECT_EQ(OV_E_DEVICE_NEED_UPDATE, dev->operate_register(avoid, v, false, 400));
  EXPECT_TRUE(writes(*emu).empty());
  camtest::LogCapture log;
  Access::reconnecting(*dev) = true;
  const uint32_t reg = 0x10002004;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OV_E_RECONNECTING, dev->operate_register(reg, v, true, 400));
  EXPECT_EQ(3u, log.Count("info|operate_register " + dev->info().internal_id + " is reconnecting when reg_addr:"));
  EXPECT_EQ(1u, log.Count(". start"));
  Access::reconnecting(*dev) = false;
  EXPECT_EQ(OV_SUCCESS, dev->operate_register(reg, v, true, 400));
  EXPECT_EQ(640u, v);
  EXPECT_EQ(1u, log.Count(". stop,all count:3"));
}

TEST_F(DeviceGigeTest, FloatFeaturesAndFrameRates) {
  openDevice();
  camtest::LogCapture log;
  emu->SetRegister(0x10001038, 0x42280000);  // 42.0f
  EXPECT_FLOAT_EQ(42.0f, dev->get_float_value(2009));
  ovemu::Faults silent;
  silent.silent = true;
  emu->SetFaults(silent);
  EXPECT_FLOAT_EQ(-999.999f, dev->get_float_value(2009)) << "no answer";
  emu->SetFaults(ovemu::Faults());
  EXPECT_EQ(1u, log.Count(" get confidence failed!"));
  EXPECT_FLOAT_EQ(0.000001f, dev->get_fps(1));
  EXPECT_EQ(0u, log.Count("get_fps fialed"));
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  EXPECT_FLOAT_EQ(0.000001f, dev->get_fps(5));
  EXPECT_EQ(1u, log.Count(" not support this imgtype, get_fps fialed! fpstype:5"));
  EXPECT_EQ(OV_W_NOT_SUPPORT, dev->set_float_value(2007, 1.0f));
}

TEST_F(DeviceGigeTest, MeasuredFrameRateFollowsTheStream) {
  // Small images: the rate a sanitizer build receives is the stream's too.
  ovemu::StreamConfig sc;
  sc.width = 64;
  sc.height = 48;
  sc.fps = 30;
  streamer->SetConfig(sc);
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  // Sixty frames: the one-second rate window has closed at least once. A
  // loaded machine sends fewer than 30 a second, so the rate the camera
  // really sent, from the frame ids against the clock, is the reference.
  int frames = 0;
  ZTAPI::Data depth;
  uint32_t first_id = 0, last_id = 0;
  std::chrono::steady_clock::time_point first_at, last_at;
  for (int tries = 0; frames < 60 && tries < 200; ++tries) {
    if (dev->get_one_frame(1000) != OV_SUCCESS || !dev->get_img_data_ex(1, depth)) continue;
    last_at = std::chrono::steady_clock::now();
    last_id = depth.frame_id;
    if (frames++ == 0) first_at = last_at, first_id = last_id;
  }
  ASSERT_EQ(60, frames);
  const double sent = (last_id - first_id) / std::chrono::duration<double>(last_at - first_at).count();
  const float tolerance = std::max(2.0f, 0.3f * float(sent));
  EXPECT_NEAR(sent, dev->get_fps(1), tolerance) << "depth";
  EXPECT_NEAR(sent, dev->get_fps(2), tolerance) << "amplitude";
}

class SingleChannelTest : public DeviceGigeTest {
 protected:
  void SetUp() override {
    DeviceGigeTest::SetUp();
    if (emu) emu->SetRegister(0x0904, 1);
  }
};

TEST_F(SingleChannelTest, OneSocketCarriesEveryStream) {
  // Small images: each block is one datagram, so the amplitude follows its
  // depth within the 50 ms a pull waits for it even on a loaded machine.
  ovemu::StreamConfig sc;
  sc.width = 64;
  sc.height = 48;
  streamer->SetConfig(sc);
  openDevice();
  EXPECT_EQ(1u, dev->stream_channels());
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  uint32_t port = 0;
  EXPECT_TRUE(emu->GetRegister(0x0D00, port));
  EXPECT_NE(0u, port);
  uint32_t other = 0;
  emu->GetRegister(0x0D40, other);
  EXPECT_EQ(0u, other) << "only channel 0 programmed";
  // Without frame synchronisation a slow receiver may pair a depth image
  // with the amplitude of the frame before: wait (bounded) for a whole pair.
  ZTAPI::Data depth, amp;
  bool pair = false;
  const auto t0 = std::chrono::steady_clock::now();
  while (!pair && camtest::MsSince(t0) < 30000)
    pair = dev->get_one_frame(1000) == OV_SUCCESS && dev->get_img_data_ex(1, depth) &&
           dev->get_img_data_ex(2, amp) && depth.frame_id == amp.frame_id;
  ASSERT_TRUE(pair) << "depth and amplitude of one frame";
  EXPECT_EQ(ovemu::GvspStreamer::DepthImage(64, 48), bytesOf(depth));
  EXPECT_EQ(ovemu::GvspStreamer::AmplitudeImage(64, 48), bytesOf(amp));
}

// Waits (bounded) for a frame whose depth passes `check`.
template <typename F>
bool frameMatching(DeviceGige& dev, F check, int tries = 40) {
  for (int i = 0; i < tries; ++i) {
    if (dev.get_one_frame(500) < 0) continue;
    ZTAPI::Data d;
    if (dev.get_img_data_ex(1, d) && check(d)) return true;
  }
  return false;
}

TEST_F(DeviceGigeTest, LostPacketsOfDepthAreZeroFilledWithinTolerance) {
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  const size_t per = 9000 - 28 - 8;
  ovemu::StreamFaults f;
  f.image_type = 1;
  f.drop_ids = {2, 5};
  streamer->SetFaults(f);
  std::vector<uint8_t> expect = ovemu::GvspStreamer::DepthImage(640, 480);
  std::fill(expect.begin() + per, expect.begin() + 2 * per, 0);
  std::fill(expect.begin() + 4 * per, expect.begin() + 5 * per, 0);
  EXPECT_TRUE(frameMatching(*dev, [&](const ZTAPI::Data& d) { return bytesOf(d) == expect; }));
  // Beyond the tolerance the block is dropped: depth stops arriving.
  f.drop_ids = {1, 2, 3, 4, 5, 6};
  streamer->SetFaults(f);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ZTAPI::Data d;
  dev->get_one_frame(300);
  dev->get_img_data_ex(1, d);
  for (int i = 0; i < 3; ++i) {
    dev->get_one_frame(300);
    EXPECT_FALSE(dev->get_img_data_ex(1, d));
  }
}

TEST_F(DeviceGigeTest, RawImagesWithLossAreDropped) {
  // Raw images are not awaited by frame assembly: trigger mode starts without a frame.
  installFeatureRegisters(*emu, {{3105, 1}, {3002, 0}, {3003, 0}, {1069, 1}});
  ovemu::StreamConfig sc;
  sc.depth = sc.amplitude = false;
  sc.raw = true;
  streamer->SetConfig(sc);
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  auto raw = [&](ZTAPI::Data& out, int polls = 40) {
    for (int i = 0; i < polls; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ZTAPI::TImgData* r = dev->record(3);
      if (!r) continue;
      std::lock_guard<std::mutex> g(r->mutex);
      if (r->avail_index < 0) continue;
      out = r->slots[r->avail_index];
      r->avail_index = -1;
      return true;
    }
    return false;
  };
  ZTAPI::Data d;
  ASSERT_TRUE(raw(d));
  EXPECT_EQ(ovwire::gvsp::kMono12Packed, d.pixel_format);
  EXPECT_EQ(640u * 480u * 3u / 2u, d.capacity);
  EXPECT_EQ(ovemu::GvspStreamer::PackMono12(ovemu::GvspStreamer::AmplitudeImage(640, 480)), bytesOf(d));
  ovemu::StreamFaults f;
  f.drop_ids = {3};
  streamer->SetFaults(f);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Frames complete before the fault may still be on their way (slow runs).
  for (int k = 0; k < 5 && raw(d, 8); ++k) {}
  EXPECT_FALSE(raw(d));
}

// Sends datagrams from ip (a port the system picks) to 127.0.0.1:port.
void sendFrom(const char* ip, int port, const std::vector<std::vector<uint8_t>>& packets) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  for (const auto& p : packets)
    ASSERT_EQ(ssize_t(p.size()), sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  close(fd);
}

TEST_F(DeviceGigeTest, StreamTakesTheCameraAddressFromAnyPortAndNoOtherSender) {
  // Trigger mode: the start awaits no frame; the emulator sends none.
  streamer->Stop();
  installFeatureRegisters(*emu, {{3002, 1}, {3003, 1}, {1069, 1}});
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  // dToF blocks, which nothing else sends here.
  auto dtof = [](uint64_t block, uint8_t fill, uint32_t frame) {
    ovwire::gvsp::Header h;
    h.block_id = block;
    ovwire::gvsp::Leader l;
    l.image_type = 7;
    l.payload_type = 1;
    l.pixel_format = ovwire::gvsp::kMono16;
    l.width = 64;
    l.height = 48;
    l.frame_id = frame;
    std::vector<uint8_t> image(64 * 48 * 2, fill);
    return ovwire::gvsp::buildBlock(h, l, image.data(), image.size(), 9000 - 28 - 8);
  };
  const int port = dev->info().recv_stream_port_2;
  ASSERT_GT(port, 0);
  sendFrom("127.0.0.2", port, dtof(1, 0xEE, 111));
  sendFrom("127.0.0.1", port, dtof(2, 0x11, 222));
  ZTAPI::StreamEvent* e = dev->get_stream_event(7);
  auto woken = [e] {
    std::lock_guard<std::mutex> g(e->mutex);
    return e->notify_count;
  };
  for (int i = 0; i < 300 && woken() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(1u, woken()) << "the camera's block, sent from a port of its own";
  ZTAPI::TImgData* r = dev->record(7);
  ASSERT_NE(nullptr, r);
  std::lock_guard<std::mutex> g(r->mutex);
  ASSERT_GE(r->avail_index, 0);
  const ZTAPI::Data& d = r->slots[r->avail_index];
  EXPECT_EQ(222u, d.frame_id);
  EXPECT_EQ(std::vector<uint8_t>(64 * 48 * 2, 0x11), bytesOf(d));
  for (const auto& s : r->slots) EXPECT_NE(1u, s.block_id) << "the other sender's block was never started";
}

TEST_F(DeviceGigeTest, TrailerOfAnotherTypeCountsAFrameLoss) {
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  ovemu::StreamFaults f;
  f.image_type = 2;
  f.wrong_trailer = true;
  f.frames = 3;
  camtest::LogCapture log;
  streamer->SetFaults(f);
  // The heartbeat reports and clears the counters every second, so count what it reported too.
  auto lost = [&](int type) {
    const std::string key = type == 2 ? " amp " : " depth ";
    int n = dev->frame_loss(type);
    for (const std::string& l : log.Lines()) {
      const size_t at = l.find(" frame loss: depth ");
      if (at != std::string::npos) n += std::atoi(l.c_str() + l.find(key, at) + key.size());
    }
    return n;
  };
  for (int i = 0; i < 100 && lost(2) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(3, lost(2)) << log.Text();
  EXPECT_EQ(0, lost(1)) << log.Text();
}

TEST_F(DeviceGigeTest, ResentDuplicatedAndReorderedPacketsNeverCorruptAnImage) {
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  const auto depth = ovemu::GvspStreamer::DepthImage(640, 480);
  for (auto fault : {0, 1, 2}) {
    ovemu::StreamFaults f;
    f.image_type = 1;
    f.mark_resent = fault == 0;
    f.duplicate = fault == 1;
    f.reorder = fault == 2;
    streamer->SetFaults(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int i = 0; i < 5; ++i) {
      if (dev->get_one_frame(200) < 0) continue;
      ZTAPI::Data d;
      if (dev->get_img_data_ex(1, d)) {
        // Whatever arrives is either the whole image or zero-filled where packets were refused.
        std::vector<uint8_t> b = bytesOf(d);
        for (size_t k = 0; k < b.size(); k += 4096)
          ASSERT_TRUE(b[k] == depth[k] || b[k] == 0) << "fault " << fault << " byte " << k;
      }
    }
  }
  streamer->SetFaults(ovemu::StreamFaults());
  EXPECT_TRUE(frameMatching(*dev, [&](const ZTAPI::Data& d) { return bytesOf(d) == depth; }));
}

TEST_F(DeviceGigeTest, HandedOutImageNeverChangesUnderItsReader) {
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  ASSERT_EQ(OV_SUCCESS, dev->get_one_frame(1000));
  ZTAPI::Data held;
  ASSERT_TRUE(dev->get_img_data_ex(1, held));
  std::vector<uint8_t> before = bytesOf(held);
  ovemu::StreamConfig sc;
  sc.interference = 0;
  sc.width = 640;
  sc.height = 480;
  sc.fps = 50;
  streamer->SetConfig(sc);
  ovemu::StreamFaults f;
  f.image_type = 1;
  f.drop_ids = {1, 2};  // zero-filled blocks land in the rotating slots meanwhile
  streamer->SetFaults(f);
  for (int i = 0; i < 10; ++i) dev->get_one_frame(200);
  EXPECT_EQ(before, bytesOf(held));
}

TEST_F(DeviceGigeTest, StartTwiceAndTriggerMode) {
  openDevice();
  camtest::LogCapture log;
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  EXPECT_EQ(OV_SUCCESS, dev->start_stream(false));
  EXPECT_EQ(1u, log.Count(" has start_stream before"));
  dev->stop_stream();
  dev->update_params({{1069, 1}});
  silenceStream();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OV_SUCCESS, dev->start_stream(false));
  EXPECT_LT(camtest::MsSince(t0), 1000.0) << "trigger mode awaits no frame";
}

TEST_F(DeviceGigeTest, SilentCameraStopsTheStartAgain) {
  openSilentCamera(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OV_E_NOT_RECEIVE_STREAM, dev->start_stream(false));
  EXPECT_GT(camtest::MsSince(t0), 1000.0);
  EXPECT_FALSE(dev->streaming());
  uint32_t start = 1;
  emu->GetRegister(0x10000000, start);
  EXPECT_EQ(0u, start);
}

// True once the newest complete block of the stream is frame `id`.
bool published(DeviceGige& dev, int type, uint32_t id) {
  ZTAPI::TImgData* r = dev.record(type);
  if (!r) return false;
  std::lock_guard<std::mutex> g(r->mutex);
  return r->avail_index >= 0 && r->slots[r->avail_index].frame_id == id;
}

TEST_F(DeviceGigeTest, SyncFramesMatchFrameIds) {
  openDevice();
  dev->sync_frame = true;
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  camtest::LogCapture log;
  // From here on the camera sends one frame when asked, and each frame is
  // fetched only once every block the camera sent for it has arrived.
  streamer->Hold(true);
  struct Pass {
    const char* name;
    uint32_t interference;
    bool drop_amplitude;
    OV_STATE want;
  };
  const Pass passes[] = {
      {"plain", 0, false, OV_SUCCESS},
      {"interference", 1, false, static_cast<OV_STATE>(29)},
      {"amplitude lost", 0, true, static_cast<OV_STATE>(28)},
      {"plain again", 0, false, OV_SUCCESS},
      {"interference, amplitude lost", 1, true, static_cast<OV_STATE>(28)},
      {"interference again", 1, false, static_cast<OV_STATE>(29)},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    ovemu::StreamConfig sc;
    sc.interference = p.interference;
    streamer->SetConfig(sc);
    ovemu::StreamFaults f;
    if (p.drop_amplitude) {
      f.image_type = 2;
      f.drop_ids = {0};  // no leader: the block never starts
      f.frames = 1;
    }
    streamer->SetFaults(f);
    ASSERT_TRUE(streamer->SendFrame());
    const uint32_t id = streamer->LastFrameId();
    for (int i = 0; i < 400; ++i) {
      if (published(*dev, 1, id) && (p.drop_amplitude || published(*dev, 2, id))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(published(*dev, 1, id));
    EXPECT_EQ(p.want, dev->get_one_frame(1000));
    ZTAPI::Data depth, amp;
    ASSERT_TRUE(dev->get_img_data_ex(1, depth));
    EXPECT_EQ(id, depth.frame_id);
    EXPECT_EQ(p.interference, depth.multi_machine);
    if (p.drop_amplitude) {
      EXPECT_FALSE(dev->get_img_data_ex(2, amp)) << "the earlier amplitude was handed out already";
    } else {
      ASSERT_TRUE(dev->get_img_data_ex(2, amp));
      EXPECT_EQ(id, amp.frame_id);
    }
  }
  // Frames without the flag end the interference run.
  streamer->SetConfig(ovemu::StreamConfig());
  streamer->SetFaults(ovemu::StreamFaults());
  streamer->Hold(false);
  for (int i = 0; i < 400 && log.Count(" multi machine interference end") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1u, log.Count(" multi machine interference end"));
}

// The 2-D encoding written on the open camera decides at once which colour
// blocks are taken: JPEG blocks only while it is 4 (raw to JPEG and back).
TEST_F(DeviceGigeTest, EncodingWrittenOnTheOpenCameraDecidesWhichColourBlocksAreTaken) {
  installFeatureRegisters(*emu, {{3002, 1}, {3003, 0}, {3011, 1}, {1053, 0}});
  ovemu::StreamConfig sc;
  sc.amplitude = false;
  sc.width = 64;
  sc.height = 48;
  sc.jpeg = true;
  sc.jpeg_bytes.assign(5000, 0x11);
  sc.jpeg_bytes[0] = 0xFF;
  sc.jpeg_bytes[1] = 0xD8;
  sc.jpeg_bytes[4998] = 0xFF;
  sc.jpeg_bytes[4999] = 0xD9;
  streamer->SetConfig(sc);
  openDevice();
  camtest::LogCapture log;
  const std::string refused = " payload_type not match rgb_enc_type";
  for (uint32_t encode : {4u, 0u, 4u}) {
    SCOPED_TRACE(encode);
    ASSERT_EQ(OV_SUCCESS, dev->enabled_capability(1053, encode));
    uint32_t reg = 99;
    ASSERT_TRUE(emu->GetRegister(ZTAPI::CUS_REG.at(1053), reg));
    EXPECT_EQ(encode, reg);
    ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
    streamer->Hold(true);
    const size_t before = log.Count(refused);
    ASSERT_TRUE(streamer->SendFrame());
    const uint32_t id = streamer->LastFrameId();
    const bool jpeg = encode == 4;
    // Taken: the block is published; refused: the refusal is logged.
    camtest::WaitFor([&] { return published(*dev, 4, id) || log.Count(refused) > before; }, 2000);
    ASSERT_EQ(jpeg, published(*dev, 4, id));
    EXPECT_EQ(jpeg, log.Count(refused) == before);
    if (jpeg) {
      ASSERT_EQ(OV_SUCCESS, dev->get_one_frame(1000));
      ZTAPI::H264Data* rgb = nullptr;
      ASSERT_TRUE(dev->get_rgb_data(rgb, false));
      EXPECT_EQ(id, rgb->frame_id);
      ASSERT_EQ(sc.jpeg_bytes.size(), rgb->data_len);
      EXPECT_TRUE(std::equal(sc.jpeg_bytes.begin(), sc.jpeg_bytes.end(), rgb->data.begin()));
    }
    streamer->Hold(false);
    EXPECT_TRUE(dev->stop_stream());
  }
}

TEST_F(DeviceGigeTest, InterferenceFlagGivesMultiMachine) {
  ovemu::StreamConfig sc;
  sc.interference = 1;
  streamer->SetConfig(sc);
  openDevice();
  camtest::LogCapture log;
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  OV_STATE r = OV_SUCCESS;
  for (int i = 0; i < 5 && r != OV_E_FRAME_MULTI_MACHINE; ++i) r = dev->get_one_frame(1000);
  EXPECT_EQ(OV_E_FRAME_MULTI_MACHINE, r);
  EXPECT_GE(log.Count(" detect multi machine interference, data maybe not correct"), 1u);
}

}  // namespace

namespace {

struct StateLog {
  std::mutex mu;
  std::vector<bool> states;
  static void record(bool connected, void* user) {
    auto* self = static_cast<StateLog*>(user);
    std::lock_guard<std::mutex> g(self->mu);
    self->states.push_back(connected);
  }
  std::vector<bool> get() {
    std::lock_guard<std::mutex> g(mu);
    return states;
  }
};

TEST_F(DeviceGigeTest, LostPrivilegeReconnectsAndRestoresStreams) {
  openDevice();
  StateLog states;
  dev->set_connect_status_callback(&StateLog::record, &states);
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  ASSERT_EQ(OV_SUCCESS, dev->get_one_frame(1000));
  camtest::LogCapture log;
  emu->RevokePrivilege();
  for (int i = 0; i < 400 && states.get().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ((std::vector<bool>{false, true}), states.get());
  // The host hears of it before the reconnection has ended.
  EXPECT_TRUE(camtest::WaitFor([&] { return log.Count(" reconnect success. current trigger_mode:0") > 0; }, 10000));
  EXPECT_EQ(1u, log.Count(" Try to begin reconnect..."));
  EXPECT_EQ(1u, log.Count(" reconnect success. current trigger_mode:0"));
  EXPECT_FALSE(emu->PrivilegeHolder().empty());
  EXPECT_TRUE(dev->streaming());
  ZTAPI::Data depth;
  EXPECT_TRUE(frameMatching(*dev, [](const ZTAPI::Data& d) {
    return std::vector<uint8_t>(d.buffer.get(), d.buffer.get() + d.capacity) ==
           ovemu::GvspStreamer::DepthImage(640, 480);
  }));
  EXPECT_TRUE(dev->close());
}

// The camera drops the privilege while a start waits for its first frame:
// the reconnection closes the stream sockets only once the start has ended
// (they share one lock), and restarts the stream that start began. Before,
// the start's sockets were closed under it and no frame came again.
TEST_F(DeviceGigeTest, ReconnectionWhileAStartWaitsForItsFirstFrame) {
  openSilentCamera(20);
  StateLog states;
  dev->set_connect_status_callback(&StateLog::record, &states);
  OV_STATE started = OV_ERROR;
  std::thread start([&] { started = dev->start_stream(false); });
  uint32_t on = 0;
  ASSERT_TRUE(camtest::WaitFor([&] { return emu->GetRegister(0x10000000, on) && on == 1; }, 10000))
      << "the start set the stream going";
  emu->RevokePrivilege();
  ASSERT_TRUE(camtest::WaitFor([&] { return !states.get().empty(); }, 10000)) << "the reconnection began";
  // A reconnection that does not wait for the start takes the privilege
  // again at once, the start's sockets closed; one that waits takes it only
  // after the start. The camera streams again from here either way.
  camtest::WaitFor([&] { return !emu->PrivilegeHolder().empty(); }, 2000);
  streamer->SetFaults(ovemu::StreamFaults());
  start.join();
  EXPECT_EQ(OV_SUCCESS, started);
  EXPECT_TRUE(camtest::WaitFor([&] { return states.get().size() >= 2; }, 20000));
  EXPECT_EQ((std::vector<bool>{false, true}), states.get());
  EXPECT_TRUE(dev->streaming());
  EXPECT_TRUE(frameMatching(*dev, [](const ZTAPI::Data& d) {
    return std::vector<uint8_t>(d.buffer.get(), d.buffer.get() + d.capacity) ==
           ovemu::GvspStreamer::DepthImage(640, 480);
  })) << "frames after the reconnection";
  EXPECT_TRUE(dev->close());
}

// Heartbeats the camera received since `from`.
size_t beatsSince(const ovemu::GigeEmulator& emu, std::chrono::steady_clock::time_point from) {
  size_t n = 0;
  for (const auto& r : emu.Requests())
    if (r.at >= from && r.ReadsRegister({0x0A00, 0x10007084})) ++n;
  return n;
}

// The host's refresh after a reconnection (its status callback) may take
// longer than the camera waits for a heartbeat: the beats go on meanwhile,
// so the camera keeps the privilege and no second reconnection follows.
TEST_F(DeviceGigeTest, HeartbeatsGoOnWhileTheHostRefreshesAfterAReconnection) {
  openDevice();
  struct Refresh {
    ovemu::GigeEmulator* emu;
    StateLog states;
    std::atomic<bool> beats_seen{false}, refreshed{false};
    static void run(bool connected, void* user) {
      auto* self = static_cast<Refresh*>(user);
      StateLog::record(connected, &self->states);
      if (!connected || self->states.get().size() > 2) return;
      // A refresh as long as two heartbeat periods, over the camera's 3 s.
      const auto entered = std::chrono::steady_clock::now();
      self->beats_seen = camtest::WaitFor([&] { return beatsSince(*self->emu, entered) >= 3; }, 8000);
      self->refreshed = true;
    }
  } refresh{emu.get()};
  dev->set_connect_status_callback(&Refresh::run, &refresh);
  camtest::LogCapture log;
  emu->RevokePrivilege();
  ASSERT_TRUE(camtest::WaitFor([&] { return refresh.refreshed.load(); }, 30000));
  EXPECT_TRUE(refresh.beats_seen.load()) << "no heartbeat while the host refreshed";
  // The next beats find the privilege still held.
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(camtest::WaitFor([&] { return beatsSince(*emu, after) >= 2; }, 10000));
  EXPECT_EQ((std::vector<bool>{false, true}), refresh.states.get());
  EXPECT_EQ(1u, log.Count(" Try to begin reconnect..."));
  EXPECT_FALSE(emu->PrivilegeHolder().empty());
  EXPECT_TRUE(dev->close());
}

// A camera started again keeps the features saved after their write, and
// loses what was written without a save and its whole bootstrap state:
// privilege, stream channel, stream start.
TEST_F(DeviceGigeTest, RestartedCameraKeepsSavedFeaturesOnly) {
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->enabled_capability(1005, 7));  // gain, saved
  uint32_t reg = ZTAPI::CUS_REG.at(3003), off = 0;
  ASSERT_EQ(OV_SUCCESS, dev->operate_register(reg, off, false, 1000));  // no save
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  uint32_t v = 0;
  ASSERT_TRUE(emu->GetRegister(0x0D18, v));
  ASSERT_NE(0u, v) << "the channel has a destination";
  streamer->Stop();
  emu->Stop();
  dev.reset();  // its releases go nowhere
  ASSERT_TRUE(emu->Start());
  struct Expect {
    uint32_t address, value;
    const char* what;
  } expected[] = {{0x0A00, 0, "control privilege"},
                  {0x0D00, 0, "channel port"},
                  {0x0D18, 0, "channel destination"},
                  {0x10000000, 0, "stream start"},
                  {ZTAPI::CUS_REG.at(1005), 7, "saved gain"},
                  {reg, 1, "amplitude enable written without a save"}};
  for (const Expect& e : expected) {
    ASSERT_TRUE(emu->GetRegister(e.address, v)) << e.what;
    EXPECT_EQ(e.value, v) << e.what;
  }
  EXPECT_TRUE(emu->PrivilegeHolder().empty());
}

TEST_F(DeviceGigeTest, CloseEndsAReconnectionThatCannotSucceed) {
  emu->SetRegister(0x0938, 1500);  // one missed beat is enough
  openDevice();
  StateLog states;
  dev->set_connect_status_callback(&StateLog::record, &states);
  camtest::LogCapture log;
  // The heartbeat thread reads its time-out first (a failed read would mean 7 beats).
  for (int i = 0; i < 100 && log.Count("heartbeat thread start...") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ovemu::Faults silent;
  silent.silent = true;
  emu->SetFaults(silent);
  for (int i = 0; i < 400 && states.get().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(std::vector<bool>{false}, states.get()) << log.Text();
  EXPECT_TRUE(dev->reconnecting());
  uint32_t v = 0;
  const uint32_t reg = 0x10002004;
  EXPECT_EQ(OV_E_RECONNECTING, dev->operate_register(reg, v, true, 400));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(dev->close());
  EXPECT_LT(camtest::MsSince(t0), 8000.0);
  EXPECT_EQ(std::vector<bool>{false}, states.get()) << "never reported connected";
  EXPECT_EQ(1u, log.Count(" force close, reconnect exit") + log.Count(" exit reconnect. current trigger_mode:0"));
  EXPECT_FALSE(dev->opened());
}

TEST_F(DeviceGigeTest, OpenEdgeCases) {
  int32_t type = 1005;
  dev.reset(new DeviceGige(type, 0));
  int32_t port = 5000;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, dev->open("127.0.0", port, ""));
  EXPECT_EQ(OV_SUCCESS, dev->open("127.0.0.1", port, "10.1.2.3"));
  EXPECT_EQ(5000, port) << "a port argument is left as it is";
  EXPECT_EQ("127.0.0.1", dev->info().localip);
  emu->ClearRequests();
  EXPECT_EQ(OV_SUCCESS, dev->open("127.0.0.1", port, ""));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, dev->open("bad", port, ""));
  EXPECT_TRUE(dev->close());
  // Refused privilege: another holder owns the camera.
  ovemu::GigeEmulator* e = emu.get();
  ZTAPI::SocketUdp other;
  int lport = 0, rport = 3956;
  ASSERT_TRUE(other.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  std::vector<uint8_t> take = ovwire::gvcp::buildWriteRegCmd(1, {{0x0A00, 2}});
  ASSERT_FALSE(other.DoRequest(take.data(), take.size(), 1000, 0).empty());
  EXPECT_FALSE(e->PrivilegeHolder().empty());
  EXPECT_EQ(OV_E_CTRL_PERMISS_ERROR, dev->open("127.0.0.1", port, ""));
  EXPECT_FALSE(dev->opened());
}

// A failed open gives back every privilege register it took, in each mode.
TEST_F(DeviceGigeTest, FailedOpenGivesBackThePrivilegeItTook) {
  const std::vector<uint8_t> too_new = {'V', '2', '.', '0', '_', '2', '4', '0', '1', '0', '1', 0};
  const uint32_t ccp = 0x0A00, vendor = 0x10007048, own = 0x10007084;
  // Writes each register receives: 2 then 0 when taken and given back, 1
  // when refused; the vendor register gets its 0 in every mode but 0, as at
  // close.
  const struct {
    int32_t mode;
    std::set<uint32_t> refused;
    OV_STATE result;
    int ccp_writes, vendor_writes, own_writes;
  } cases[] = {
      {0, {}, OV_E_API_NEED_UPDATE, 2, 0, 0},
      {1, {}, OV_E_API_NEED_UPDATE, 2, 1, 0},
      {2, {}, OV_E_API_NEED_UPDATE, 2, 2, 0},
      {1, {ccp}, OV_E_API_NEED_UPDATE, 1, 1, 2},
      {2, {ccp}, OV_E_API_NEED_UPDATE, 1, 2, 2},
      {2, {ccp, own}, OV_E_CTRL_PERMISS_ERROR, 1, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", refused " + std::to_string(c.refused.size()));
    emu->SetMemory(0x0088, too_new);
    ovemu::Faults f;
    f.refuse_write = c.refused;
    emu->SetFaults(f);
    emu->ClearRequests();
    int32_t type = 1005;
    dev.reset(new DeviceGige(type, c.mode));
    int32_t port = 3956;
    EXPECT_EQ(c.result, dev->open("127.0.0.1", port, ""));
    EXPECT_FALSE(dev->opened());
    std::vector<uint32_t> written = writes(*emu);
    const std::pair<uint32_t, int> expected[] = {{ccp, c.ccp_writes}, {vendor, c.vendor_writes}, {own, c.own_writes}};
    for (const auto& e : expected) {
      SCOPED_TRACE(e.first);
      EXPECT_EQ(e.second, std::count(written.begin(), written.end(), e.first));
      uint32_t v = 7;
      ASSERT_TRUE(emu->GetRegister(e.first, v));
      EXPECT_EQ(0u, v) << "given back";
    }
    EXPECT_TRUE(emu->PrivilegeHolder().empty());
    // The same camera with a firmware it supports opens and closes in this mode.
    emu->SetFaults(ovemu::Faults());
    emu->SetMemoryText(0x0088, emu->Config().version);
    dev.reset(new DeviceGige(type, c.mode));
    ASSERT_EQ(OV_SUCCESS, dev->open("127.0.0.1", port, ""));
    EXPECT_TRUE(dev->close());
  }
}

}  // namespace

namespace {

TEST_F(DeviceGigeTest, CameraAnsweringASmallerPacketSizeSetsTheDatagramSize) {
  emu->OnRegisterWrite([this](uint32_t address, uint32_t value) {
    if ((address & 0xFFFFFF3F) == 0x0D04 && value == 9000) emu->SetRegister(address, 1500);
  });
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  EXPECT_EQ(1472u, dev->real_data_size());
  ASSERT_EQ(OV_SUCCESS, dev->get_one_frame(1000));
  ZTAPI::Data depth;
  ASSERT_TRUE(dev->get_img_data_ex(1, depth));
  EXPECT_EQ(ovemu::GvspStreamer::DepthImage(640, 480), bytesOf(depth));
  uint8_t* raw = nullptr;
  int w = 0, h = 0;
  uint32_t pf = 0;
  uint16_t pt = 0;
  ASSERT_EQ(OV_SUCCESS, dev->get_one_frame(1000));
  ASSERT_TRUE(dev->get_img_data(raw, w, h, 1, pf, pt));
  EXPECT_EQ(640, w);
  EXPECT_EQ(480, h);
  EXPECT_EQ(1, pt);
  EXPECT_EQ(0, std::memcmp(raw, ovemu::GvspStreamer::DepthImage(640, 480).data(), 640 * 480 * 2));
  EXPECT_FALSE(dev->get_img_data(raw, w, h, 1, pf, pt)) << "handed out once";
  EXPECT_FALSE(dev->get_img_data(raw, w, h, 6, pf, pt));
}

TEST_F(DeviceGigeTest, HeartbeatReportsFrameLossOncePerSecond) {
  openDevice();
  ASSERT_EQ(OV_SUCCESS, dev->start_stream(false));
  camtest::LogCapture log;
  ovemu::StreamFaults f;
  f.image_type = 2;
  f.wrong_trailer = true;
  f.frames = 2;
  streamer->SetFaults(f);
  for (int i = 0; i < 300 && log.Count(" frame loss: depth 0 amp ") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1u, log.Count(" frame loss: depth 0 amp ")) << log.Text();
  for (int i = 0; i < 100 && dev->frame_loss(2) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, dev->frame_loss(2)) << "counters cleared after the report";
}

}  // namespace

namespace {

TEST(DeviceGigeUnit, WaitsAndLimits) {
  struct Wait {
    int timeout;
    float fps;
    int expect;
  } waits[] = {{-1, 11.0f, 150}, {-1, 11.9f, 150},  {-1, 1.0f, 1000}, {-1, 0.5f, 1000},
               {-1, 2.0f, 1050}, {300, 30.0f, 300}, {0, 30.0f, 0}};
  for (const auto& w : waits)
    EXPECT_EQ(w.expect, DeviceGige::frame_wait(w.timeout, w.fps)) << w.timeout << " " << w.fps;
  struct Limit {
    bool ok;
    uint32_t ms;
    int expect;
  } limits[] = {{true, 3000, 2}, {true, 1500, 1}, {true, 1501, 2}, {true, 0, 0}, {false, 3000, 7}};
  for (const auto& l : limits) EXPECT_EQ(l.expect, DeviceGige::heartbeat_limit(l.ok, l.ms)) << l.ms;
}

}  // namespace
