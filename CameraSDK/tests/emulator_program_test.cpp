// The emulator program as a new user runs it, in a network namespace of its
// own: its default depth format streams frames through the exports, another
// format is refused by the depth path with a log line, and its MSOP and
// laser-scan switches serve the side channels from outside.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "device_gige.h"
#include "ov_test_util.h"

namespace {

struct Frames {
  std::atomic<int> count{0};
  std::atomic<int> width{0}, height{0};
};

void onFrame(FrameInfo* f, void* user) {
  auto* frames = static_cast<Frames*>(user);
  if (f->depth_data.data == nullptr || f->depth_data.width <= 0) return;
  frames->width = f->depth_data.width;
  frames->height = f->depth_data.height;
  ++frames->count;
}

std::vector<std::string> Program(std::vector<std::string> args) {
  args.insert(args.begin(), {ovtest::BinaryDir() + "/bin/ov_gige_emulator", "--ip", "127.0.0.1", "--seconds", "30"});
  return args;
}

// Opened through the exports once the program answers.
OV_DEVICE_HANDLE OpenProgram() {
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  camtest::WaitFor([&] { return ZtOpenDevice(1, "127.0.0.1", &h, &info) == OV_SUCCESS; }, 5000);
  return h;
}

TEST(EmulatorProgram, DepthFormatsByDefaultAndBySwitch) {
  CAM_ENTER_NETNS();
  struct Case {
    std::vector<std::string> args;
    bool frames;
  } cases[] = {{{"--stream"}, true}, {{"--stream", "--depth-format", "mono16"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    camtest::LogCapture log;
    camtest::Child program(Program(c.args));
    OV_DEVICE_HANDLE h = OpenProgram();
    ASSERT_NE(0u, h);
    Frames frames;
    ASSERT_EQ(OV_SUCCESS, ZtSetBoolValue(h, OV_BOOL_ENABLE_3D_DEPTH_STREAM, true));
    ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, onFrame, &frames));
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
    const char* refusal = " not support this pixel_format:17825799 when partitionDepth";
    if (c.frames) {
      EXPECT_TRUE(camtest::WaitFor([&] { return frames.count.load() > 0; }, 10000)) << "no frame";
      EXPECT_EQ(640, frames.width.load());
      EXPECT_EQ(480, frames.height.load());
      EXPECT_EQ(0u, log.Count(refusal));
    } else {
      EXPECT_TRUE(camtest::WaitFor([&] { return log.Count(refusal) > 0; }, 10000)) << "no refusal logged";
      EXPECT_EQ(0, frames.count.load());
    }
    ZtStopStream(h);
    ZtUnregisterFrameCallback(h);
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  }
}

void onMsop(MsopData* d, void* user) {
  auto* got = static_cast<std::atomic<uint32_t>*>(user);
  uint32_t n = 0;
  std::memcpy(&n, d->data, 4);
  *got = n + 1;
}

TEST(EmulatorProgram, MsopSourceAndLaserPeerBySwitch) {
  CAM_ENTER_NETNS();
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "switched on" : "switched off");
    camtest::Child program(Program(on ? std::vector<std::string>{"--msop", "--laser"} : std::vector<std::string>{}));
    int32_t type = 1005;
    ZTAPI::DeviceGige dev(type, 0);
    int32_t port = 3956;
    ASSERT_TRUE(camtest::WaitFor([&] { return dev.open("127.0.0.1", port, "127.0.0.1") == OV_SUCCESS; }, 5000));
    std::atomic<uint32_t> last{0};
    dev.set_msop_callback(&onMsop, &last);
    ASSERT_EQ(0, dev.start_msop_stream());
    // The source counts its datagrams from 0; two in a row show it streams.
    const bool streamed = camtest::WaitFor([&] { return last.load() >= 2; }, on ? 5000 : 500);
    EXPECT_EQ(on, streamed);
    dev.stop_msop();
    std::vector<float> ranges(100, 1.5f);
    OvLaser scan{};
    scan.angle_max = 1.f;
    scan.angle_increment = 0.01f;
    scan.range_count = 100.f;
    scan.ranges = ranges.data();
    if (on)
      EXPECT_EQ(0, dev.send_laser_info(&scan, 0)) << "the peer answers";
    else
      EXPECT_NE(0, dev.send_laser_info(&scan, 0)) << "no peer";
    dev.close();
  }
}

}  // namespace
