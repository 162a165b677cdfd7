// GigE frame acquisition against the emulated camera: start, frames on
// request, the published images, stop, the pull guards and the result codes
// of failing partitions and device codes.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "acquisition_fixture.h"
#include "cam_test_util.h"
#include "device_component.h"
#include "gige_emulator.h"
#include "gvsp_streamer.h"
#include "image_feature_ids.h"
#include "interface_gige.h"

namespace {

using namespace ZTAPI;
using camtest::Acquisition;
using camtest::kMono12;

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
    // Without frame synchronisation a frame holds what came in time: on a
    // loaded machine the depth may miss its wait while the amplitude comes.
    // Pulls go on (bounded) until a frame holds both.
    bool both = false;
    for (int pull = 0; pull < 20 && !both; ++pull) {
      ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
      both = gige.m_current->depth_out && gige.m_current->amp_out;
    }
    ASSERT_TRUE(both) << "a frame with depth and amplitude";
    EXPECT_EQ(0, std::memcmp(gige.m_current->depth_out, depth.data(), depth.size()));
    EXPECT_EQ(0, std::memcmp(gige.m_current->amp_out, amp.data(), amp.size()));
    EXPECT_EQ(nullptr, gige.m_current->rgb_out);
    EXPECT_EQ(64, gige.m_3d_width);
    EXPECT_NE(0u, gige.m_current->id.depth_id);
    EXPECT_EQ(gige.m_current->id.depth_id, gige.m_current->id.amp_id);
    EXPECT_EQ(OV_SUCCESS, gige.m_current->info.frame_state);
  }
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame3D(2000));
  EXPECT_EQ(0, std::memcmp(gige.m_current->depth_out, depth.data(), depth.size()));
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
  EXPECT_EQ(OV_E_TIME_OUT, gige.m_current->info.frame_state);
  EXPECT_EQ(nullptr, gige.m_current->depth_out);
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
  ASSERT_NE(nullptr, gige.m_current->depth_out) << "the frame is published all the same";
}

TEST_F(Acquisition, RefusedAlgorithmBlockFailsThePull) {
  // Algorithm output alone: mode 2 takes algorithm images (payload 0x8003).
  emu->SetRegister(CUS_REG.at(3002), 0);
  emu->SetRegister(CUS_REG.at(3003), 0);
  emu->SetRegister(CUS_REG.at(1065), 2);
  ovemu::StreamConfig sc = Small(kMono12);
  sc.depth = sc.amplitude = false;
  sc.algorithm = true;
  sc.algorithm_payload = 0x8003;
  sc.algorithm_bytes.assign(64 * 48, 7);
  Stream(sc);
  Open();
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
  EXPECT_EQ(sc.algorithm_bytes, gige.m_current->algor);
  // Obstacle output belongs to mode 4: refused, so the pull has nothing new.
  sc.algorithm_payload = 0x8005;
  streamer->SetConfig(sc);
  // Blocks sent before the change may still be taken, and a loaded machine
  // may let a pull's wait for the block run out.
  uint32_t taken = gige.m_current->id.app_id;
  int r = OV_SUCCESS;
  for (int i = 0; i < 20 && (r == OV_SUCCESS || r == OV_E_TIME_OUT); ++i) {
    taken = gige.m_current->id.app_id;
    r = gige.GetNewFrame(2000);
  }
  EXPECT_EQ(OV_E_IMAGE_PARTITION_ERROR, r);
  EXPECT_EQ(taken, gige.m_current->id.app_id) << "the refused block's id is not taken";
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

namespace {
struct Delivered {
  std::mutex mu;
  int frames = 0;
  bool depth_ok = true;
  std::thread::id thread;
  uint64_t handle = 0;
};
void OnFrame(FrameInfo* f, void* user) {
  auto* d = static_cast<Delivered*>(user);
  static const std::vector<uint8_t> depth = ovemu::GvspStreamer::DepthImage(64, 48);
  std::lock_guard<std::mutex> g(d->mu);
  d->frames++;
  d->thread = std::this_thread::get_id();
  d->handle = f->device_handle;
  d->depth_ok = d->depth_ok && f->depth_data.data && f->depth_data.width == 64 && f->depth_data.height == 48 &&
                f->depth_data.data_type == 2 && f->frame_id && f->frame_id->depth_id != 0 &&
                std::memcmp(f->depth_data.data, depth.data(), depth.size()) == 0;
}
}  // namespace

TEST_F(Acquisition, PointerFeaturesAndFrameRecord) {
  Stream(Small(kMono12));
  Open();
  camtest::LogCapture log;
  void* p = &p;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.GetPtrValue(6003, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(1u, log.Count(" call OV_CMD_GET_NEW_FRAME before get OV_PTR_3D_DEPTH_DATA. start"));
  EXPECT_EQ(OV_W_NOT_SUPPORT, gige.GetPtrValue(6105, &p));
  EXPECT_EQ(1u, log.Count("warning|Pav8_127.0.0.1{ OV_W_NOT_SUPPORT} not support OV_PTR_LINETOF_XYZ"));
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  gige.m_image_process_info.tof_width = 64;
  gige.m_image_process_info.tof_height = 48;
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
  ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6003, &p));
  EXPECT_EQ(gige.m_current->depth_out, p);
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6001, &p)) << "no 2-D stream: null pointer";
  ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
  FrameInfo* f = static_cast<FrameInfo*>(p);
  EXPECT_EQ(&gige.m_frame_info, f);
  EXPECT_EQ(64, f->depth_data.width);
  EXPECT_EQ(2, f->amp_data.data_type);
  EXPECT_EQ(gige.m_current->amp_out, f->amp_data.data);
  EXPECT_EQ(nullptr, f->rgb_data.data);
  EXPECT_EQ(&gige.m_frame_id, f->frame_id);
  EXPECT_NE(0u, f->depth_data.sensor_timestamp);
  // Mode 5: the custom record with its length in front.
  gige.m_algor_mode = 5;
  std::vector<uint8_t> block(100, 7);
  ASSERT_TRUE(gige.partitionAlgor2(block.data(), 100, 1, 0, 0x7001, 100));
  gige.m_work->placed = true;
  gige.publishWork(OV_SUCCESS);
  ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
  EXPECT_EQ(100, f->app_data.data_type);
  EXPECT_EQ(100, f->app_data.width);
  EXPECT_EQ(1, f->app_data.height);
  EXPECT_EQ(gige.m_current->custom.data(), f->app_data.data);
  // Recomputed intrinsics: fisheye model, binning mode 2, offsets 16 and 8.
  gige.m_image_process_info.tof_intrinsic.distortion_model = 15;
  float raw[18] = {400, 410, 320, 240, 0.1f, 0.2f};
  std::copy(raw, raw + 18, gige.m_image_process_info.tof_raw_array);
  gige.device()->update_params({{1025, 2}, {1023, 16}, {1024, 8}});
  EXPECT_EQ(OV_E_NOT_SUPPORT, gige.GetPtrValue(6006, &p));
  ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6011, &p));
  const float* n = static_cast<const float*>(p);
  EXPECT_FLOAT_EQ(100.0f, n[0]);
  EXPECT_FLOAT_EQ(102.5f, n[1]);
  EXPECT_FLOAT_EQ(80.0f - 16, n[2]);
  EXPECT_FLOAT_EQ(60.0f - 8, n[3]);
  EXPECT_FLOAT_EQ(0.2f, n[5]);
}

// What the pointer features hand out against a real frame: the images of
// the depth size (their last pixel is the camera's); no points before the
// first frame; a free-running pull without a time-out that waits one frame
// interval and answers -18 when no frame came.
TEST_F(Acquisition, PointerSizesPointsBeforeAFrameAndPullsWithoutATimeOut) {
  Stream(Small(kMono12));
  Open();
  void* p = &p;
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6004, &p)) << "points before the first frame";
  EXPECT_EQ(nullptr, p);
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
  ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
  const FrameInfo* f = static_cast<const FrameInfo*>(p);
  const int w = f->depth_data.width, h = f->depth_data.height;
  ASSERT_EQ(64, w);
  ASSERT_EQ(48, h);
  for (int id : {6003, 6002}) {
    ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(id, &p));
    const uint16_t* image = static_cast<const uint16_t*>(p);
    // The last pixel of the depth ramp, of the amplitude pattern.
    const int last = id == 6003 ? 1000 + (w - 1) + 2 * (h - 1) : ((w - 1) * (h - 1)) % 4096;
    EXPECT_EQ(last, image[w * h - 1]) << id;
  }
  // Without frames the pull waits one interval (at 30 frames a second
  // 1000 / 29 + 50 ms), then answers -18; with frames again it takes one.
  streamer->Hold(true);
  // A frame that came before the hold is taken first.
  int held = OV_SUCCESS;
  auto start = std::chrono::steady_clock::now();
  for (int pull = 0; pull < 5 && held == OV_SUCCESS; ++pull) {
    start = std::chrono::steady_clock::now();
    held = gige.GetNewFrame(-1);
  }
  EXPECT_EQ(OV_E_TIME_OUT, held);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000 / 29 + 50));
  streamer->Hold(false);
  int r = OV_E_TIME_OUT;
  for (int pull = 0; pull < 50 && r == OV_E_TIME_OUT; ++pull) r = gige.GetNewFrame(-1);
  EXPECT_EQ(OV_SUCCESS, r);
}

TEST_F(Acquisition, FrameCallbackThread) {
  Stream(Small(kMono12));
  Open();
  gige.m_device_handle = 77;
  Delivered d;
  ASSERT_TRUE(gige.RegistCallback(&OnFrame, &d));
  EXPECT_GT(gige.m_sync_thread_id.load(), 0);
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  EXPECT_FALSE(gige.RegistCallback(&OnFrame, &d)) << "registration comes before the stream";
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> g(d.mu);
      if (d.frames >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard<std::mutex> g(d.mu);
    EXPECT_GE(d.frames, 3);
    EXPECT_TRUE(d.depth_ok);
    EXPECT_NE(std::this_thread::get_id(), d.thread);
    EXPECT_EQ(77u, d.handle);
  }
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, gige.GetNewFrame(100));
  gige.UnRegistCallback();
  int after = 0;
  {
    std::lock_guard<std::mutex> g(d.mu);
    after = d.frames;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> g(d.mu);
    EXPECT_EQ(after, d.frames) << "no call after unregistering";
  }
  EXPECT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
}

// The current frame takes one frame of the pool: frames are dropped once
// callbacks hold three others, not before.
TEST_F(Acquisition, DropsStartWhenCallbacksHoldAllButTheCurrentFrame) {
  Stream(Small(kMono12));
  Open();
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  std::vector<FrameRef> held;
  for (size_t i = 0; i + 1 < ZTAPI::kCameraFrames; ++i) {
    ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
    held.push_back(gige.m_current);
  }
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000)) << "three held, the last of them current";
  EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), gige.m_current));
  EXPECT_EQ(OV_E_FRAME_LOSS, gige.GetNewFrame(2000)) << "three held besides the current one";
  held.pop_back();
  EXPECT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
}

// Every frame of the pool held (as by callbacks that block): the next frames
// are dropped and counted as lost instead of taking memory, and the held
// frames stay as they were; a frame let go is taken again.
TEST_F(Acquisition, AFullPoolDropsFramesAndKeepsTheHeldOnes) {
  ovemu::StreamConfig sc = Small(kMono12);
  Stream(sc);
  Open();
  ASSERT_EQ(OV_SUCCESS, gige.Start());
  std::vector<FrameRef> held;
  std::vector<std::vector<uint16_t>> copies;
  for (size_t i = 0; i < ZTAPI::kCameraFrames; ++i) {
    ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
    held.push_back(gige.m_current);
    const uint16_t* d = held.back()->depth.data<uint16_t>();
    copies.emplace_back(d, d + held.back()->depth.count<uint16_t>());
  }
  for (size_t i = 1; i < held.size(); ++i) EXPECT_NE(held[i - 1].get(), held[i].get());
  // Other values from now on.
  sc.depth_bytes.assign(64 * 48 * 2, 0x0B);
  streamer->SetConfig(sc);
  camtest::LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OV_E_FRAME_LOSS, gige.GetNewFrame(2000));
  EXPECT_EQ(OV_E_FRAME_LOSS, gige.get_stream_process_error(IMG_DEPTH));
  EXPECT_EQ(1u, log.Count("GetNewFrame Pav8_127.0.0.1 every frame of the pool (4) is held, by the current frame and "
                          "running callbacks: frame dropped. start"));
  // The heartbeat's loss report counts them.
  bool reported = false;
  for (int i = 0; i < 40 && !reported; ++i) {
    reported = log.Count(" frame loss: depth ") > 0;
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reported) << log.Text();
  for (size_t i = 0; i < held.size(); ++i) {
    const uint16_t* d = held[i]->depth.data<uint16_t>();
    EXPECT_TRUE(std::equal(copies[i].begin(), copies[i].end(), d)) << "held frame " << i;
  }
  // One let go: frames are taken again, into that one.
  Frame* freed = held.front().get();
  held.erase(held.begin());
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
  EXPECT_EQ(freed, gige.m_current.get());
  EXPECT_EQ(0x0B0B, gige.m_current->depth.data<uint16_t>()[0]);
  EXPECT_EQ(1u, log.Count("frame dropped. stop,all count:"));
}
