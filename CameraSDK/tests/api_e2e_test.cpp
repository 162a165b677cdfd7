// A user program against an emulated camera, through the exports only, with
// the real depth-processing library: open, start, receive frames in the
// callback, read FrameInfo and the point cloud, save it. The camera sees a
// plane z = 1500 mm through K = [500, 500, 319.5, 239.5] without distortion
// and sends radial distances; the host converts them to Z, so every point
// is known in closed form.
#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "device_component.h"
#include "emulated_camera.h"
#include "gvsp_streamer.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr double kF = 500, kCx = 319.5, kCy = 239.5, kZ = 1500;

// Radial distance of pixel (u, v) to the plane, in whole millimetres.
std::vector<uint8_t> planeDistances() {
  std::vector<uint8_t> out(size_t(kW) * kH * 2);
  for (int v = 0; v < kH; ++v)
    for (int u = 0; u < kW; ++u) {
      double x = (u - kCx) / kF, y = (v - kCy) / kF;
      auto d = static_cast<uint16_t>(std::lround(kZ * std::sqrt(x * x + y * y + 1)));
      size_t i = (size_t(v) * kW + u) * 2;
      out[i] = uint8_t(d);
      out[i + 1] = uint8_t(d >> 8);
    }
  return out;
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  OV_DEVICE_HANDLE handle = 0;
  FrameInfo info{};
  FrameIdRecord ids{};
  std::vector<float> xyz;
  int xyz_result = 1, save_result = 1;
  // Later frames: the callback calls an export while the test unregisters.
  std::atomic<bool> hold{false}, holding{false};
  std::atomic<int> late_result{1};
};

void onFrame(FrameInfo* f, void* user) {
  auto* r = static_cast<Received*>(user);
  std::unique_lock<std::mutex> lock(r->mu);
  if (r->frames++ > 0) {
    if (!r->hold.load() || r->holding.exchange(true)) return;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    void* points = nullptr;
    r->late_result = ZtGetPtrValue(r->handle, 6004, &points);
    return;
  }
  r->info = *f;
  if (f->frame_id) r->ids = *f->frame_id;
  // What a user does with a frame: its points and a file of them.
  void* points = nullptr;
  r->xyz_result = ZtGetPtrValue(r->handle, 6004, &points);  // OV_PTR_XYZ_DATA
  if (r->xyz_result == OV_SUCCESS && points) {
    const float* p = static_cast<const float*>(points);
    r->xyz.assign(p, p + 3 * f->depth_data.width * f->depth_data.height);
  }
  r->save_result = ZtSaveXYZ(r->handle, "plane.pcd");
  r->cv.notify_all();
}

TEST(EndToEnd, PlaneThroughTheExportsWithTheRealLibrary) {
  CAM_ENTER_NETNS();
  ovemu::EmulatorConfig c;
  c.bind_ip = "127.0.0.1";
  auto emu = camtest::EmulatedCamera(c);
  emu->SetRegister(ZTAPI::CUS_REG.at(3002), 1);      // depth stream
  emu->SetRegister(ZTAPI::CUS_REG.at(3003), 1);      // amplitude stream
  emu->SetRegister(ZTAPI::CUS_REG.at(1070), 1);      // the host converts distance to Z ...
  emu->SetRegister(ZTAPI::CUS_REG.at(3104), 1);      // ... which is switched on
  emu->SetRegister(ZTAPI::CUS_REG.at(1012), 10000);  // maximum depth
  emu->SetMemoryText(0x1007D800, R"({"Intrs":{"Intr_TOF":[500,0,319.5,0,500,239.5,0,0,1],)"
                                 R"("distCoeffs_TOF":[0,0,0,0,0],"Intr_RGB":[500,0,319.5,0,500,239.5,0,0,1],)"
                                 R"("distCoeffs_RGB":[0,0,0,0,0]}})");
  ASSERT_TRUE(emu->Start());

  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  ASSERT_EQ(OV_SUCCESS, ZtOpenDevice(1, "127.0.0.1", &h, &info));
  EXPECT_EQ(h, info.handle);
  Received got;
  got.handle = h;
  ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, onFrame, &got));
  ovemu::StreamConfig sc;
  sc.width = kW;
  sc.height = kH;
  sc.fps = 10;
  sc.depth_format = 0x01100005;  // Mono12: one little-endian u16 per pixel
  sc.depth_bytes = planeDistances();
  ovemu::GvspStreamer streamer(*emu, sc);
  ASSERT_TRUE(streamer.Start());
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  {
    std::unique_lock<std::mutex> lock(got.mu);
    ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.frames > 0; }))
        << "no frame reached the callback";
  }
  // Unregistering while a callback is inside an export of the same camera
  // waits for it instead of locking both up.
  got.hold = true;
  for (int i = 0; i < 200 && !got.holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(got.holding.load()) << "no later frame reached the callback";
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  EXPECT_EQ(OV_SUCCESS, got.late_result.load());
  streamer.Stop();
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));

  // The frame record.
  const FrameInfo& f = got.info;
  EXPECT_EQ(0, f.frame_state);
  EXPECT_EQ(h, f.device_handle);
  EXPECT_EQ(kW, f.depth_data.width);
  EXPECT_EQ(kH, f.depth_data.height);
  EXPECT_EQ(1, f.depth_data.channels);
  EXPECT_NE(nullptr, f.depth_data.data);
  EXPECT_EQ(kW, f.amp_data.width);
  EXPECT_EQ(kH, f.amp_data.height);
  EXPECT_GT(got.ids.depth_id, 0u);
  EXPECT_EQ(got.ids.depth_id, got.ids.amp_id) << "depth and amplitude of one frame";

  // Every point of the plane within 1 mm of its closed form.
  ASSERT_EQ(OV_SUCCESS, got.xyz_result);
  ASSERT_EQ(size_t(3) * kW * kH, got.xyz.size());
  double worst = 0;
  for (int v = 0; v < kH; ++v)
    for (int u = 0; u < kW; ++u) {
      const float* q = &got.xyz[3 * (size_t(v) * kW + u)];
      const double e[3] = {(u - kCx) / kF * kZ, (v - kCy) / kF * kZ, kZ};
      for (int i = 0; i < 3; ++i) worst = std::max(worst, std::fabs(q[i] - e[i]));
    }
  EXPECT_LE(worst, 1.0) << "millimetres";

  // The saved file holds the same points.
  ASSERT_EQ(OV_SUCCESS, got.save_result);
  pcl::PointCloud<pcl::PointXYZ> cloud;
  ASSERT_EQ(0, pcl::io::loadPCDFile("plane.pcd", cloud));
  ASSERT_EQ(size_t(kW) * kH, cloud.size());
  for (size_t i : {size_t(0), size_t(kW) * kH / 2 + 17, size_t(kW) * kH - 1}) {
    EXPECT_NEAR(got.xyz[3 * i], cloud[i].x, 1e-3);
    EXPECT_NEAR(got.xyz[3 * i + 1], cloud[i].y, 1e-3);
    EXPECT_NEAR(got.xyz[3 * i + 2], cloud[i].z, 1e-3);
  }
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
}

}  // namespace
