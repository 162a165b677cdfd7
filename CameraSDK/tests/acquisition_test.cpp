// GigE frame acquisition against the emulated camera: start, frames on
// request, the published images, stop, the pull guards and the result codes
// of failing partitions and device codes.
#include <chrono>
#include <thread>

#include "cam_test_util.h"
#include "device_component.h"
#include "gige_emulator.h"
#include "gvsp_streamer.h"
#include "image_feature_ids.h"
#include "interface_gige.h"

namespace {

using namespace ZTAPI;
constexpr uint32_t kMono12 = 0x01100005;

class Acquisition : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    ovemu::EmulatorConfig c;
    c.port = 3956;
    emu.reset(new ovemu::GigeEmulator(c));
    for (const auto& p : CUS_REG) {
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
    gige.device()->get_device_attribute().support_preget_size = false;
  }
  void TearDown() override {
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
  std::unique_ptr<ovemu::GigeEmulator> emu;
  std::unique_ptr<ovemu::GvspStreamer> streamer;
  InterfaceGige gige;
};

}  // namespace

TEST_F(Acquisition, FramesOnRequestAndStop) {
  Stream(Small(kMono12));
  Open();
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  EXPECT_EQ(CAMERA_STREAMING, gige.m_camera_state.load());
  EXPECT_TRUE(gige.m_frame_ready.load());
  const std::vector<uint8_t> depth = ovemu::GvspStreamer::DepthImage(64, 48);
  const std::vector<uint8_t> amp = ovemu::GvspStreamer::AmplitudeImage(64, 48);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
    ASSERT_NE(nullptr, gige.m_depth_out);
    EXPECT_EQ(0, std::memcmp(gige.m_depth_out, depth.data(), depth.size()));
    EXPECT_EQ(0, std::memcmp(gige.m_amp_out, amp.data(), amp.size()));
    EXPECT_EQ(nullptr, gige.m_rgb_out);
    EXPECT_EQ(64, gige.m_3d_width);
    EXPECT_NE(0u, gige.m_frame_id.depth_id);
    EXPECT_EQ(gige.m_frame_id.depth_id, gige.m_frame_id.amp_id);
    EXPECT_EQ(OV_SUCCESS, gige.m_frame_info.frame_state);
  }
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame3D(2000));
  EXPECT_EQ(0, std::memcmp(gige.m_depth_out, depth.data(), depth.size()));
  // 2-D stream off: the 2-D pull is refused without a message.
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, gige.GetNewFrame2D(100));

  camtest::LogCapture log;
  gige.Stop();
  EXPECT_EQ(CAMERA_OPEN, gige.m_camera_state.load());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, gige.GetNewFrame(100));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, gige.GetNewFrame(100));
  EXPECT_EQ(1u, log.Count("error|GetNewFrame Pav8_127.0.0.1 please start stream first "));
  EXPECT_EQ(2u, log.Count("info|GetNewFrame Pav8_127.0.0.1 please start stream first "));
  EXPECT_EQ("Pav8_127.0.0.1 please start stream first ", gige.GetLastError());
  // Stream results are left alone while not streaming.
  gige.set_stream_process_error(IMG_DEPTH, OV_E_FRAME_LOSS);
  EXPECT_EQ(OV_SUCCESS, gige.get_stream_process_error(IMG_DEPTH));

  // A frame callback thread owns the pulls.
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  gige.m_sync_thread_id = 4242;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, gige.GetNewFrame(100));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, gige.GetNewFrame3D(100));
  EXPECT_EQ(
      1u,
      log.Count("frame callback is registed, OV_CMD_GET_NEW_FRAME can not called outoff frame callback thread:4242"));
  EXPECT_EQ(1u, log.Count("OV_CMD_GET_NEW_FRAME_3D can not called outoff frame callback thread:4242"));
  gige.m_sync_thread_id = 0;
  EXPECT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
}

TEST_F(Acquisition, PartitionFailuresAndDeviceCodes) {
  // Depth and amplitude in a format the partition refuses.
  Stream(Small(0x01100007));
  Open();
  // The 2-D stream is off, which counts as a part taken: the frame goes on
  // to processing, where no stream is left.
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  const int before = gige.m_partition_error_count.load();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OV_E_TIME_OUT, gige.GetNewFrame(2000));
  EXPECT_EQ(before + 6, gige.m_partition_error_count.load()) << "depth and amplitude of three frames";
  EXPECT_EQ(OV_E_IMAGE_PARTITION_ERROR, gige.get_stream_process_error(IMG_DEPTH));
  EXPECT_EQ(OV_E_TIME_OUT, gige.m_frame_info.frame_state);
  EXPECT_EQ(nullptr, gige.m_depth_out);
  // The 3-D pull takes only depth and amplitude: both fail.
  EXPECT_EQ(OV_E_IMAGE_PARTITION_ERROR, gige.GetNewFrame3D(2000));

  // Interference flagged by the camera: unchanged from the 3-D pull, mapped
  // after processing by the whole pull.
  ovemu::StreamConfig sc = Small(kMono12);
  sc.interference = 1;
  streamer->SetConfig(sc);
  gige.device()->sync_frame = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int r3 = gige.GetNewFrame3D(2000);
  int r = gige.GetNewFrame(2000);
  EXPECT_EQ(29, r3);
  EXPECT_EQ(OV_E_FRAME_MULTI_MACHINE, r);
  ASSERT_NE(nullptr, gige.m_depth_out) << "the frame is published all the same";
}

TEST(AcquisitionNoDevice, ResultsWithoutDevice) {
  InterfaceGige gige;
  camtest::LogCapture log;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.Start());
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.GetNewFrame(10));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.GetNewFrame3D(10));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.GetNewFrame2D(10));
  gige.Stop();
  EXPECT_EQ(" device is NULL", gige.GetLastError());
  EXPECT_EQ(1u, log.Count("error|Start  device is NULL"));
  EXPECT_EQ(1u, log.Count("error|Stop  device is NULL. start"));
}
