// An emulated camera opened through the GigE interface, streaming small
// frames, for the tests of the image half.
#pragma once
#include <memory>

#include "cam_test_util.h"
#include "device_component.h"
#include "gige_emulator.h"
#include "gvsp_streamer.h"
#include "interface_gige.h"

namespace camtest {

using namespace ZTAPI;
constexpr uint32_t kMono12 = 0x01100005;

// Runs a GigE client against an emulated camera on port 3956 of 127.0.0.1. SetUp starts the
// emulator, Stream attaches a frame source to it, and Open connects the client. Starting
// acquisition is left to the test, which can still change registers before Open.
class Acquisition : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    ovemu::EmulatorConfig c;
    c.port = 3956;
    emu.reset(new ovemu::GigeEmulator(c));
    for (const auto& p : CUS_REG) {
      // Only registers the emulator lacks become 0; those it already has keep their value.
      uint32_t v;
      if (!emu->GetRegister(p.second, v)) emu->SetRegister(p.second, 0);
    }
    emu->SetRegister(CUS_REG.at(3002), 1);
    emu->SetRegister(CUS_REG.at(3003), 1);
    ASSERT_TRUE(emu->Start());
  }
  void Stream(ovemu::StreamConfig sc) {
    streamer.reset(new ovemu::GvspStreamer(*emu, sc));
    ASSERT_TRUE(streamer->Start());
  }
  void Open() {
    std::string ip = "127.0.0.1", local;
    int port = 3956;
    OV_DEVICE_TYPE type = 1005;
    ASSERT_EQ(OV_SUCCESS, gige.OpenDevice(ip, port, type, local, false, 0));
    // Frames are published as they arrive; sizes follow the frames.
    gige.m_process_mv_up = 0;
    // Comes after OpenDevice, since there is no device to configure before it.
    gige.device()->get_device_attribute().support_preget_size = false;
    gige.m_image_process_info.tof_width = 64;
    gige.m_image_process_info.tof_height = 48;
  }
  void TearDown() override {
    // The client closes first, while the emulated camera can still answer it.
    gige.Close();
    if (streamer) streamer->Stop();
    if (emu) emu->Stop();
  }
  static ovemu::StreamConfig Small(uint32_t format) {
    ovemu::StreamConfig sc;
    sc.width = 64;
    sc.height = 48;
    sc.fps = 30;
    sc.depth_format = format;
    return sc;
  }
  // Declared before the streamer, which is built on *emu, so it is destroyed after it.
  std::unique_ptr<ovemu::GigeEmulator> emu;
  std::unique_ptr<ovemu::GvspStreamer> streamer;
  InterfaceGige gige;
};

}  // namespace camtest
