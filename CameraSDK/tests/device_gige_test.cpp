// The GigE device object against the emulated camera: open, device
// information, version gates, parameter cache, streams and frames,
// reconnection and close. Each test runs in its own network namespace so the
// camera can sit on 127.0.0.1:3956.
#include <cstring>

#include "cam_test_util.h"
#include "device_component.h"
#include "device_gige.h"
#include "gige_emulator.h"
#include "gvsp_streamer.h"
#include "gvsp_wire.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  static std::atomic<bool>& reconnecting(DeviceGige& d) { return d.is_reconnecting; }
  static bool& opened(DeviceGige& d) { return d.is_opened; }
  static uint32_t& stream_channels(DeviceGige& d) { return d.stream_channel_count; }
  static uint32_t& stall_limit(DeviceGige& d) { return d.stall_error_limit; }
  static uint32_t& frame_waits(DeviceGige& d) { return d.start_frame_wait_count; }
};
}  // namespace ZTAPI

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
    ASSERT_EQ(OV_SUCCESS, dev->get_one_frame(1000));
    ZTAPI::Data depth, amp;
    ASSERT_TRUE(dev->get_img_data_ex(1, depth));
    ASSERT_TRUE(dev->get_img_data_ex(2, amp));
    EXPECT_EQ(640u, depth.width);
    EXPECT_EQ(480u, depth.height);
    EXPECT_EQ(ovwire::gvsp::kMono16, depth.pixel_format);
    EXPECT_EQ(ovemu::GvspStreamer::DepthImage(640, 480), bytesOf(depth));
    EXPECT_EQ(ovemu::GvspStreamer::AmplitudeImage(640, 480), bytesOf(amp));
    EXPECT_EQ(depth.frame_id, amp.frame_id);
    EXPECT_FALSE(dev->get_img_data_ex(1, depth)) << "each image is handed out once";
  }
  EXPECT_TRUE(dev->stop_stream());
  EXPECT_EQ(-1, dev->record(1)->avail_index);
  EXPECT_EQ(0u, dev->truncated_datagrams());
}

}  // namespace
