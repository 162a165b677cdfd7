// A user program against an emulated camera, through the exports only, with
// the real depth-processing library: open, start, receive frames in the
// callback, read FrameInfo and the point cloud, save it. The camera sees a
// plane z = 1500 mm through K = [500, 500, 319.5, 239.5] without distortion
// and sends radial distances; the host converts them to Z, so every point
// is known in closed form.
#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <opencv2/calib3d.hpp>

#include "ZtApi.h"
#include "algor_wire.h"
#include "cam_test_util.h"
#include "cross_ending.h"
#include "device_component.h"
#include "device_manager.h"
#include "emulated_camera.h"
#include "gvsp_streamer.h"
#include "interface_gige.h"
#include "registrations_at_once.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes in use (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int kW = 640, kH = 480;
constexpr double kF = 500, kCx = 319.5, kCy = 239.5, kZ = 1500;

// A depth stream of radial distances (Coord3D_C16), width x height pixels.
ovemu::StreamConfig radialDepth(int fps, int width = kW, int height = kH) {
  ovemu::StreamConfig sc;
  sc.width = static_cast<uint32_t>(width);
  sc.height = static_cast<uint32_t>(height);
  sc.fps = fps;
  sc.depth_format = 0x01100005;
  return sc;
}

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
  std::vector<uint16_t> depth;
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
  if (f->depth_data.data) {
    const uint16_t* d = static_cast<const uint16_t*>(f->depth_data.data);
    r->depth.assign(d, d + size_t(f->depth_data.width) * f->depth_data.height);
  }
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

// An emulated camera at 127.0.0.1 sending depth and amplitude, with further
// feature registers set.
std::unique_ptr<ovemu::GigeEmulator> cameraWith(const std::map<int, uint32_t>& features) {
  ovemu::EmulatorConfig c;
  c.bind_ip = "127.0.0.1";
  auto emu = camtest::EmulatedCamera(c);
  emu->SetRegister(ZTAPI::CUS_REG.at(3002), 1);  // depth stream
  emu->SetRegister(ZTAPI::CUS_REG.at(3003), 1);  // amplitude stream
  for (const auto& f : features) emu->SetRegister(ZTAPI::CUS_REG.at(f.first), f.second);
  return emu;
}

// Opens the camera through the exports; 0 on failure.
OV_DEVICE_HANDLE openCamera() {
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  return ZtOpenDevice(1, "127.0.0.1", &h, &info) == OV_SUCCESS && h == info.handle ? h : 0;
}

// Opens the camera through the exports and registers the frame callback; 0 on failure.
OV_DEVICE_HANDLE openWithCallback(OvFrameCallback callback, void* user, OV_DEVICE_HANDLE* handle_slot) {
  const OV_DEVICE_HANDLE h = openCamera();
  if (h == 0) return 0;
  *handle_slot = h;
  return ZtRegisterFrameCallback(h, callback, user) == OV_SUCCESS ? h : 0;
}

// Opens the camera with onFrame, streams the depth image (Mono12: one
// little-endian u16 per pixel, the plane's size) and waits for the first
// frame in the callback. Start gives what failed, or nothing.
struct DepthStream {
  Received got;
  OV_DEVICE_HANDLE h = 0;
  std::unique_ptr<ovemu::GvspStreamer> streamer;
  std::string Start(ovemu::GigeEmulator& emu, const std::vector<uint8_t>& depth) {
    h = openWithCallback(onFrame, &got, &got.handle);
    if (h == 0) return "the camera did not open";
    ovemu::StreamConfig sc = radialDepth(10);
    sc.depth_bytes = depth;
    // Each frame's amplitude is complete before its depth: unsynchronised,
    // the host waits only briefly for the amplitude of a depth block, and
    // which frame it pairs should not hang on how fast this run is.
    sc.amplitude_first = true;
    streamer = std::make_unique<ovemu::GvspStreamer>(emu, sc);
    if (!streamer->Start()) return "the emulator did not stream";
    if (ZtStartStream(h) != OV_SUCCESS) return "ZtStartStream failed";
    std::unique_lock<std::mutex> lock(got.mu);
    if (!got.cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.frames > 0; }))
      return "no frame reached the callback";
    return "";
  }
};

TEST(EndToEnd, PlaneThroughTheExportsWithTheRealLibrary) {
  CAM_ENTER_NETNS();
  // The host converts distance to Z (1070 bit 0, 3104 on); maximum depth 10 m.
  auto emu = cameraWith({{1070, 1}, {3104, 1}, {1012, 10000}});
  emu->SetMemoryText(0x1007D800, R"({"Intrs":{"Intr_TOF":[500,0,319.5,0,500,239.5,0,0,1],)"
                                 R"("distCoeffs_TOF":[0,0,0,0,0],"Intr_RGB":[500,0,319.5,0,500,239.5,0,0,1],)"
                                 R"("distCoeffs_RGB":[0,0,0,0,0]}})");
  ASSERT_TRUE(emu->Start());

  DepthStream stream;
  ASSERT_EQ("", stream.Start(*emu, planeDistances()));
  Received& got = stream.got;
  const OV_DEVICE_HANDLE h = stream.h;
  // Unregistering while a callback is inside an export of the same camera
  // waits for it instead of locking both up.
  got.hold = true;
  for (int i = 0; i < 200 && !got.holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(got.holding.load()) << "no later frame reached the callback";
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  EXPECT_EQ(OV_SUCCESS, got.late_result.load());
  stream.streamer->Stop();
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
  // Unsynchronised frames pair the depth block with the amplitude block of
  // its id while that is at hand, else with the newest one (a slow host, a
  // lost block): the ids may differ. Each is a block the camera sent.
  EXPECT_GT(got.ids.amp_id, 0u);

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

// A camera that finishes depth itself (depth calibration on, no host step):
// the frames carry its Z values at its size, and the points come from them
// and the rays of its own calibration, here with lens distortion, checked
// against OpenCV's undistortion of every pixel.
TEST(EndToEnd, DepthFinishedOnTheCamera) {
  CAM_ENTER_NETNS();
  auto emu = cameraWith({{3106, 1}, {1012, 10000}});  // depth calibration on the camera
  const double dist[5] = {-0.12, 0.05, 0.001, -0.002, 0.01};
  emu->SetMemoryText(0x1007D800, R"({"Intrs":{"Intr_TOF":[500,0,319.5,0,500,239.5,0,0,1],)"
                                 R"("distCoeffs_TOF":[-0.12,0.05,0.001,-0.002,0.01],)"
                                 R"("Intr_RGB":[500,0,319.5,0,500,239.5,0,0,1],"distCoeffs_RGB":[0,0,0,0,0]}})");
  ASSERT_TRUE(emu->Start());
  // Z in millimetres, different at every pixel.
  std::vector<uint16_t> z(size_t(kW) * kH);
  std::vector<uint8_t> bytes(z.size() * 2);
  for (int v = 0; v < kH; ++v)
    for (int u = 0; u < kW; ++u) {
      const size_t i = size_t(v) * kW + u;
      z[i] = static_cast<uint16_t>(800 + (3 * u + 7 * v) % 2000);
      bytes[2 * i] = uint8_t(z[i]);
      bytes[2 * i + 1] = uint8_t(z[i] >> 8);
    }
  z[5] = 0;  // a pixel without depth
  bytes[10] = bytes[11] = 0;

  DepthStream stream;
  ASSERT_EQ("", stream.Start(*emu, bytes));
  Received& got = stream.got;
  const OV_DEVICE_HANDLE h = stream.h;
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  stream.streamer->Stop();
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));

  const FrameInfo& f = got.info;
  EXPECT_EQ(0, f.frame_state);
  EXPECT_EQ(kW, f.depth_data.width);
  EXPECT_EQ(kH, f.depth_data.height);
  EXPECT_EQ(kW, f.amp_data.width);
  EXPECT_EQ(kH, f.amp_data.height);
  EXPECT_EQ(z, got.depth) << "the camera's Z values as sent";

  ASSERT_EQ(OV_SUCCESS, got.xyz_result);
  ASSERT_EQ(size_t(3) * kW * kH, got.xyz.size());
  std::vector<cv::Point2f> pixels, rays;
  for (int v = 0; v < kH; ++v)
    for (int u = 0; u < kW; ++u) pixels.emplace_back(static_cast<float>(u), static_cast<float>(v));
  cv::Matx33d K(500, 0, 319.5, 0, 500, 239.5, 0, 0, 1);
  cv::undistortPoints(pixels, rays, K, std::vector<double>(dist, dist + 5), cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-12));
  double worst = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const float* q = &got.xyz[3 * i];
    const double e[3] = {rays[i].x * double(z[i]), rays[i].y * double(z[i]), double(z[i])};
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(q[k] - e[k]));
  }
  // The ray iteration stops at 0.01 px; at f = 500 and Z below 3 m that is
  // well under 0.2 mm.
  EXPECT_LE(worst, 0.2) << "millimetres";
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
}

// Obstacle output whose point and box counts change every frame: each frame
// handed to the application carries the block sent under its frame id.
constexpr uint32_t kAlgorCounts[4] = {400, 10, 20, 5};

std::vector<uint8_t> avoidanceBlock(uint32_t points) {
  namespace aw = ovwire::algor;
  aw::Avoidance a;
  a.header[0] = uint8_t(points), a.header[1] = uint8_t(points >> 8);
  for (uint32_t i = 0; i < points; ++i) {
    uint8_t p[aw::kPointBytes] = {};
    std::memcpy(p, &points, 4);
    std::memcpy(p + 4, &i, 4);
    a.points.insert(a.points.end(), p, p + sizeof(p));
  }
  a.boxes.assign(aw::kBoxBytes * (points % 3), uint8_t(points));
  a.trailer[0] = uint8_t(points);
  return aw::BuildAvoidance(a);
}

struct AlgorFrames {
  std::mutex mu;
  std::condition_variable cv;
  OV_DEVICE_HANDLE handle = 0;
  std::vector<std::string> faults;
  std::set<uint32_t> seen;  // frame ids checked
};

void onAlgorFrame(FrameInfo* f, void* user) {
  auto* r = static_cast<AlgorFrames*>(user);
  void* out = nullptr;
  int got = ZtGetPtrValue(r->handle, 6008, &out);  // OV_PTR_ALGORITHM_OUTPUT
  std::lock_guard<std::mutex> g(r->mu);
  const uint32_t id = f->frame_id ? f->frame_id->app_id : 0;
  if (id == 0 || r->seen.count(id)) return;
  r->seen.insert(id);
  const uint32_t n = kAlgorCounts[id % 4];
  auto fault = [&](const std::string& what) { r->faults.push_back("frame " + std::to_string(id) + ": " + what); };
  const auto* a = static_cast<const OvAvoidanceOutputN*>(f->app_data.data);
  if (got != OV_SUCCESS || out != a) fault("the export gives another record");
  if (f->app_data.data_type != 19 || !a) return fault("no obstacle record");
  if (a->number_3d != n) fault(std::to_string(a->number_3d) + " points, " + std::to_string(n) + " sent");
  if (a->number_box != n % 3) fault(std::to_string(a->number_box) + " boxes");
  if (a->header[0] != uint8_t(n) || a->trailer[0] != uint8_t(n)) fault("header or trailer of another block");
  for (uint32_t i = 0; i < a->number_3d && a->cloud_output; ++i) {
    uint32_t words[2];
    std::memcpy(words, a->cloud_output + 16 * size_t(i), 8);
    if (words[0] != n || words[1] != i) return fault("point " + std::to_string(i) + " of another block");
  }
  for (uint32_t b = 0; b < a->number_box && a->obstacleBoxs; ++b)
    if (a->obstacleBoxs[1688 * size_t(b)] != uint8_t(n)) return fault("box of another block");
  r->cv.notify_all();
}

TEST(EndToEnd, ObstacleOutputOfChangingSizeMatchesItsFrame) {
  CAM_ENTER_NETNS();
  auto emu = cameraWith({{1065, 4}});  // obstacle avoidance
  // One stream channel: the algorithm block follows the depth leader of its
  // frame and carries that frame's id (its own leader has none).
  emu->SetRegister(0x0904, 1);
  ASSERT_TRUE(emu->Start());
  AlgorFrames got;
  const OV_DEVICE_HANDLE h = openWithCallback(onAlgorFrame, &got, &got.handle);
  ASSERT_NE(0u, h);
  ovemu::StreamConfig sc = radialDepth(20);
  sc.algorithm = true;
  sc.algorithm_payload = 0x8005;
  for (uint32_t n : kAlgorCounts) sc.algorithm_blocks.push_back(avoidanceBlock(n));
  ovemu::GvspStreamer streamer(*emu, sc);
  ASSERT_TRUE(streamer.Start());
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  {
    // Two rounds of the four sizes, each size seen at least once after a larger one.
    std::unique_lock<std::mutex> lock(got.mu);
    got.cv.wait_for(lock, std::chrono::seconds(20), [&] {
      std::set<uint32_t> kinds;
      for (uint32_t id : got.seen) kinds.insert(id % 4);
      return got.seen.size() >= 12 && kinds.size() == 4;
    });
  }
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  streamer.Stop();
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
  std::lock_guard<std::mutex> g(got.mu);
  std::set<uint32_t> kinds;
  for (uint32_t id : got.seen) kinds.insert(id % 4);
  EXPECT_EQ(4u, kinds.size()) << got.seen.size() << " frames";
  EXPECT_GE(got.seen.size(), 12u);
  std::string all;
  for (const auto& f : got.faults) all += f + "\n";
  EXPECT_TRUE(got.faults.empty()) << all;
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
}

// A camera that keeps no calibration text, only its depth intrinsics as
// doubles in its memory. The points come from those numbers: every pixel is
// checked against OpenCV's undistortion with them, on the camera's depth
// (Z) and on distances the host converts to Z; then the camera bins its
// image, reports the binned intrinsics, and the points follow them.
std::vector<double> depthRecord(const ovemu::GigeEmulator& emu) {
  std::vector<uint8_t> b = emu.GetMemory(0x10008068, 144);
  std::vector<double> r(18, 0.0);
  for (size_t i = 0; i < r.size() && b.size() == 144; ++i) {
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= uint64_t(b[8 * i + k]) << (8 * k);
    std::memcpy(&r[i], &bits, 8);
  }
  return r;
}

// Undistorted normalised rays of every pixel of a w x h image.
std::vector<cv::Point2f> raysOf(const std::vector<double>& rec, int w, int h) {
  std::vector<cv::Point2f> pixels, rays;
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) pixels.emplace_back(static_cast<float>(u), static_cast<float>(v));
  cv::Matx33d K(rec[0], 0, rec[2], 0, rec[1], rec[3], 0, 0, 1);
  cv::undistortPoints(pixels, rays, K, std::vector<double>(rec.begin() + 4, rec.begin() + 9), cv::noArray(),
                      cv::noArray(), cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-12));
  return rays;
}

// Z of pixel (u, v): different at every pixel.
uint16_t zAt(int u, int v) { return static_cast<uint16_t>(800 + (3 * u + 7 * v) % 2000); }

// What the camera sends: Z, or the distance along the pixel's ray.
std::vector<uint8_t> depthBytes(const std::vector<cv::Point2f>& rays, int w, int h, bool radial) {
  std::vector<uint8_t> out(size_t(w) * h * 2);
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      const size_t i = size_t(v) * w + u;
      const double x = rays[i].x, y = rays[i].y;
      auto d = static_cast<uint16_t>(radial ? std::lround(zAt(u, v) * std::sqrt(x * x + y * y + 1)) : zAt(u, v));
      out[2 * i] = uint8_t(d);
      out[2 * i + 1] = uint8_t(d >> 8);
    }
  return out;
}

// How far the points are off, in millimetres: `ray` from the ray of their
// pixel at their own Z, `z` from the Z sent. Points the host's depth filter
// dropped (0, 0, 0) are only counted.
struct PointError {
  double ray = 1e9, z = 1e9;
  size_t dropped = 0;
};
PointError pointError(const Received& got, const std::vector<cv::Point2f>& rays, int w, int h) {
  PointError e;
  if (got.xyz.size() != size_t(3) * w * h) return e;
  e.ray = e.z = 0;
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      const size_t i = size_t(v) * w + u;
      const float* q = &got.xyz[3 * i];
      if (q[0] == 0.0f && q[1] == 0.0f && q[2] == 0.0f) {
        ++e.dropped;
        continue;
      }
      e.ray = std::max({e.ray, std::fabs(q[0] - rays[i].x * double(q[2])), std::fabs(q[1] - rays[i].y * double(q[2]))});
      e.z = std::max(e.z, std::fabs(q[2] - double(zAt(u, v))));
    }
  return e;
}

// An emulated camera sending depth and amplitude whose size registers and
// depth intrinsics (`record`) follow the binning and region writes, with the
// binning feature, and further feature registers set.
std::unique_ptr<ovemu::GigeEmulator> geometryCamera(const std::vector<double>& record,
                                                    const std::map<int, uint32_t>& features) {
  ovemu::EmulatorConfig cfg;
  cfg.bind_ip = "127.0.0.1";
  cfg.follow_geometry = true;
  auto emu = camtest::EmulatedCamera(cfg);
  for (int f : {3002, 3003}) emu->SetRegister(ZTAPI::CUS_REG.at(f), 1);
  emu->SetRegister(ZTAPI::CUS_REG.at(1012), 10000);
  for (const auto& f : features) emu->SetRegister(ZTAPI::CUS_REG.at(f.first), f.second);
  emu->SetCapabilityTexts(R"({"capability_list":[{"tof_binning_mode":{"min":0,"max":2,"support":1}}]})",
                          R"({"capability_list":[{"enable_3d_binning":1}]})", R"({"filters":[]})");
  emu->SetCalibrationRecords(record, {500, 500, 319.5, 239.5}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  return emu;
}

// The four numbers of the depth intrinsics feature against the record.
void expectIntrinsicsFeature(OV_DEVICE_HANDLE h, const std::vector<double>& rec) {
  void* p = nullptr;
  ASSERT_EQ(OV_SUCCESS, ZtGetPtrValue(h, 6006, &p));  // OV_PTR_3D_INTRIC_PARAM
  const float* k = static_cast<const float*>(p);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(rec[i], k[i], 1e-4 * (1 + std::fabs(rec[i]))) << "element " << i;
}

TEST(EndToEnd, IntrinsicsOnlyInTheCameraMemory) {
  CAM_ENTER_NETNS();
  const std::vector<double> record = {520, 515, 322.5, 241.0, -0.12, 0.05, 0.001, -0.002, 0.01};
  struct Case {
    const char* what;
    std::map<int, uint32_t> features;
    bool radial;   // the host converts distance to Z
    bool binning;  // then the camera bins its image
  } cases[] = {{"camera finishes depth", {{3106, 1}}, false, true},
               {"host converts distance to Z", {{1070, 1}, {3104, 1}}, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto emu = geometryCamera(record, c.features);
    ASSERT_TRUE(emu->Start());
    const std::vector<double> stored = depthRecord(*emu);
    ASSERT_EQ(record, std::vector<double>(stored.begin(), stored.begin() + 9));

    std::vector<cv::Point2f> rays = raysOf(record, kW, kH);
    DepthStream stream;
    ASSERT_EQ("", stream.Start(*emu, depthBytes(rays, kW, kH, c.radial)));
    Received& got = stream.got;
    const OV_DEVICE_HANDLE h = stream.h;
    {
      std::lock_guard<std::mutex> g(got.mu);
      ASSERT_EQ(OV_SUCCESS, got.xyz_result);
      // The ray iteration stops at 0.01 px; at f = 520 and Z below 3 m that
      // is well under 0.2 mm. Distances the host converts are whole
      // millimetres and its depth filter may smooth Z or drop the edges of
      // the ramp's jumps: Z is then only near, and a few points are gone.
      const PointError e = pointError(got, rays, kW, kH);
      EXPECT_LE(e.ray, 0.2) << "millimetres";
      EXPECT_LE(e.z, c.radial ? 10.0 : 0.0) << "millimetres";
      EXPECT_LE(e.dropped, c.radial ? size_t(kW) * kH / 20 : 0u);
    }
    expectIntrinsicsFeature(h, record);

    if (c.binning) {
      EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
      ASSERT_EQ(OV_SUCCESS, ZtSetIntValue(h, OV_INT_3D_BINNING_MODE, 1));
      const std::vector<double> binned = depthRecord(*emu);
      EXPECT_DOUBLE_EQ(record[0] / 2, binned[0]) << "the camera reports the binned intrinsics";
      const int w = kW / 2, hh = kH / 2;
      rays = raysOf(binned, w, hh);
      ovemu::StreamConfig sc = radialDepth(10, w, hh);
      sc.depth_bytes = depthBytes(rays, w, hh, c.radial);
      stream.streamer->SetConfig(sc);
      {
        std::lock_guard<std::mutex> g(got.mu);
        got.frames = 0;
        got.xyz.clear();
      }
      ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
      std::unique_lock<std::mutex> lock(got.mu);
      ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.frames > 0; }));
      EXPECT_EQ(w, got.info.depth_data.width);
      EXPECT_EQ(hh, got.info.depth_data.height);
      ASSERT_EQ(OV_SUCCESS, got.xyz_result);
      const PointError e = pointError(got, rays, w, hh);
      EXPECT_LE(e.ray, 0.2) << "millimetres, binned";
      EXPECT_EQ(0.0, e.z);
      EXPECT_EQ(0u, e.dropped);
      lock.unlock();
      expectIntrinsicsFeature(h, std::vector<double>(binned.begin(), binned.begin() + 9));
    }
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
    stream.streamer->Stop();
    ZtStopStream(h);
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
    emu->Stop();
  }
}

}  // namespace

namespace {

// A camera with neither calibration text nor intrinsics in its memory: the
// host opens and streams it, reports the intrinsics as zeros, says in its log
// why it has no rays, and makes up no point off the optical axis.
TEST(EndToEnd, NoCalibrationAnywhere) {
  CAM_ENTER_NETNS();
  // The log set-up the first open makes, done before the capture takes the
  // lines of the open.
  ASSERT_EQ(OV_SUCCESS, ZtSetInfoOutput(2, false, nullptr));
  for (bool radial : {false, true}) {
    SCOPED_TRACE(radial ? "host converts distance to Z" : "camera finishes depth");
    camtest::LogCapture log;
    auto emu = cameraWith(radial ? std::map<int, uint32_t>{{1070, 1}, {3104, 1}, {1012, 10000}}
                                 : std::map<int, uint32_t>{{3106, 1}, {1012, 10000}});
    ASSERT_TRUE(emu->Start());
    const std::vector<cv::Point2f> rays = raysOf({500, 500, 319.5, 239.5, 0, 0, 0, 0, 0}, kW, kH);
    DepthStream stream;
    ASSERT_EQ("", stream.Start(*emu, depthBytes(rays, kW, kH, radial)));
    Received& got = stream.got;
    const OV_DEVICE_HANDLE h = stream.h;
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
    void* p = nullptr;
    ASSERT_EQ(OV_SUCCESS, ZtGetPtrValue(h, 6006, &p));
    EXPECT_EQ(std::vector<float>(18, 0.0f),
              std::vector<float>(static_cast<const float*>(p), static_cast<const float*>(p) + 18));
    std::lock_guard<std::mutex> g(got.mu);
    ASSERT_EQ(OV_SUCCESS, got.xyz_result);
    ASSERT_EQ(size_t(3) * kW * kH, got.xyz.size());
    size_t off_axis = 0, wrong_z = 0;
    for (size_t i = 0; i < size_t(kW) * kH; ++i) {
      const float* q = &got.xyz[3 * i];
      if (!std::isfinite(q[2]) || q[0] != 0.0f || q[1] != 0.0f) ++off_axis;
      // The camera's Z stays what it sent; the host's conversion has no ray.
      if (q[2] != (radial ? 0.0f : float(zAt(int(i % kW), int(i / kW))))) ++wrong_z;
    }
    EXPECT_EQ(0u, off_axis);
    EXPECT_EQ(0u, wrong_z);
    if (!radial) {
      EXPECT_EQ(1u, log.Count(" undistort invalid arguments, width:640 height:480"));
    }
    stream.streamer->Stop();
    ZtStopStream(h);
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
    emu->Stop();
  }
}

// A host whose callbacks take a lock of its own, and which holds that lock
// while it calls getters and setters of the camera, frames arriving all the
// while. Each round waits until a frame callback is blocked on the host's
// lock, then calls exports under it: any library lock the callback held would
// stop both for good.
struct LockingHost {
  std::mutex lock;  // the host's own
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> entries{0}, frames{0}, statuses{0};
  int bad_frames = 0;  // under `lock`
  bool done = false;   // under `mu`
};

void onLockingFrame(FrameInfo* f, void* user) {
  auto* host = static_cast<LockingHost*>(user);
  host->entries++;
  std::lock_guard<std::mutex> g(host->lock);
  // What the callback was handed is still whole once it has the lock (a
  // part lost on the way comes without data).
  if (!f || !f->frame_id || f->depth_data.width != 640) {
    ++host->bad_frames;
  } else if (f->depth_data.data) {
    const auto* d = static_cast<const uint16_t*>(f->depth_data.data);
    volatile uint16_t last = d[size_t(f->depth_data.width) * f->depth_data.height - 1];
    (void)last;
  }
  host->frames++;
}

void onLockingStatus(CameraStatus*, void* user) {
  auto* host = static_cast<LockingHost*>(user);
  std::lock_guard<std::mutex> g(host->lock);
  host->statuses++;
}

using camtest::RunBounded;

TEST(HostCallbacks, ExportsUnderTheHostsLockWhileItsCallbacksWaitForIt) {
  CAM_ENTER_NETNS();
  auto emu = cameraWith({});
  ASSERT_TRUE(emu->Start());
  LockingHost host;
  OV_DEVICE_HANDLE h = 0;
  ASSERT_NE(0u, openWithCallback(onLockingFrame, &host, &h));
  ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(h, onLockingStatus, &host));
  ovemu::StreamConfig sc = radialDepth(30);
  ovemu::GvspStreamer streamer(*emu, sc);
  ASSERT_TRUE(streamer.Start());
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  int rounds = 0, waited_out = 0;
  RunBounded("30 rounds of exports under the host's lock", std::chrono::seconds(120), [&] {
    auto waitUntil = [](const std::function<bool()>& done) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done();
    };
    for (; rounds < 30; ++rounds) {
      std::unique_lock<std::mutex> g(host.lock);
      // Until a new frame callback waits for the lock held here.
      const int seen = host.frames.load();
      if (!waitUntil([&] { return host.entries.load() > seen; })) ++waited_out;
      bool on = false;
      EXPECT_EQ(OV_SUCCESS, ZtGetBoolValue(h, 3002, &on));  // OV_BOOL_ENABLE_3D_DEPTH_STREAM
      EXPECT_TRUE(on);
      EXPECT_EQ(OV_SUCCESS, ZtSetBoolValue(h, 3122, rounds % 2 == 0));  // OV_BOOL_ENABLE_AUTO_RECONNECT
      OvIntValueInfo width{};
      EXPECT_EQ(OV_SUCCESS, ZtGetIntValue(h, 1021, &width));  // OV_INT_3D_IMAGE_WIDTH
      EXPECT_EQ(640, width.cur_value);
      void* points = nullptr;
      ZtGetPtrValue(h, 6004, &points);
      g.unlock();
      // That callback gets through before the next round.
      waitUntil([&] { return host.frames.load() > seen; });
    }
  });
  EXPECT_EQ(30, rounds);
  EXPECT_EQ(0, waited_out) << "rounds without a frame callback waiting";
  // Stopping, unregistering and closing, the host's lock not held: each
  // waits at most for a callback that can finish.
  RunBounded("stop, unregister and close", std::chrono::seconds(60), [&] {
    EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
    const int after = host.frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(after, host.frames.load()) << "a frame callback after unregistering returned";
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  });
  streamer.Stop();
  std::lock_guard<std::mutex> g(host.lock);
  EXPECT_EQ(0, host.bad_frames);
  EXPECT_GE(host.frames.load(), 30);
  EXPECT_GE(host.statuses.load(), 1) << "streaming, then open";
  emu->Stop();
}

// Callbacks that end their own registration, or try to close their camera.
struct SelfEnding {
  std::mutex mu;
  std::condition_variable cv;
  OV_DEVICE_HANDLE handle = 0;
  int close_result = 1, unregister_result = 1, calls = 0;
  bool done = false;
};

void onSelfEnding(FrameInfo*, void* user) {
  auto* r = static_cast<SelfEnding*>(user);
  std::lock_guard<std::mutex> g(r->mu);
  if (r->calls++ > 0) return;
  r->close_result = ZtCloseDevice(r->handle);
  r->unregister_result = ZtUnregisterFrameCallback(r->handle);
  r->done = true;
  r->cv.notify_all();
}

TEST(HostCallbacks, CallbackUnregistersItselfAndMayNotCloseItsCamera) {
  CAM_ENTER_NETNS();
  auto emu = cameraWith({});
  ASSERT_TRUE(emu->Start());
  SelfEnding got;
  ASSERT_NE(0u, openWithCallback(onSelfEnding, &got, &got.handle));
  const OV_DEVICE_HANDLE h = got.handle;
  ovemu::StreamConfig sc = radialDepth(20);
  ovemu::GvspStreamer streamer(*emu, sc);
  ASSERT_TRUE(streamer.Start());
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  RunBounded("a callback ending its own registration", std::chrono::seconds(60), [&] {
    std::unique_lock<std::mutex> lock(got.mu);
    got.cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.done; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> g(got.mu);
  ASSERT_TRUE(got.done) << "no frame reached the callback";
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, got.close_result);
  EXPECT_EQ(OV_SUCCESS, got.unregister_result);
  EXPECT_EQ(1, got.calls) << "calls after the callback unregistered itself";
  // The camera is still open: a frame can be pulled here now.
  EXPECT_EQ(OV_SUCCESS, ZtSetCmd(h, 5001));  // OV_CMD_GET_NEW_FRAME
  streamer.Stop();
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
}

// A frame callback that keeps what it was handed, the record's depth image
// or the points it asks for, and the depth intrinsics it asks for, while
// another thread stops the stream and writes a binning that changes the
// image size and the intrinsics; it then compares every value it holds with
// its copy.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  OV_DEVICE_HANDLE handle = 0;
  bool points = false;  // the points of OV_PTR_XYZ_DATA, else the depth image
  // Under mu:
  bool holding = false, written = false, done = false;
  int width = 0, height = 0, points_result = 1, intrinsics_result = 1;
  size_t values = 0, changed = 0, intrinsics_changed = 0;
};

void onHoldingFrame(FrameInfo* f, void* user) {
  auto* r = static_cast<Holder*>(user);
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->holding || !f->depth_data.data) return;
  }
  const size_t pixels = size_t(f->depth_data.width) * f->depth_data.height;
  const uint8_t* held = static_cast<const uint8_t*>(f->depth_data.data);
  size_t values = pixels, size = sizeof(uint16_t);
  int points_result = OV_SUCCESS;
  if (r->points) {
    void* p = nullptr;
    points_result = ZtGetPtrValue(r->handle, 6004, &p);  // OV_PTR_XYZ_DATA
    held = static_cast<const uint8_t*>(p);
    values = 3 * pixels, size = sizeof(float);
  }
  std::vector<uint8_t> copy;
  if (held) copy.assign(held, held + values * size);
  void* k = nullptr;
  const int intrinsics_result = ZtGetPtrValue(r->handle, 6006, &k);  // OV_PTR_3D_INTRIC_PARAM
  const float* intrinsics = static_cast<const float*>(k);
  std::vector<float> intrinsics_copy;
  if (intrinsics) intrinsics_copy.assign(intrinsics, intrinsics + 18);
  std::unique_lock<std::mutex> lock(r->mu);
  r->holding = true;
  r->width = f->depth_data.width, r->height = f->depth_data.height;
  r->points_result = points_result, r->intrinsics_result = intrinsics_result;
  r->cv.notify_all();
  r->cv.wait_for(lock, std::chrono::seconds(60), [&] { return r->written; });
  size_t changed = 0;
  for (size_t i = 0; held && i < values; ++i) changed += std::memcmp(held + i * size, &copy[i * size], size) != 0;
  r->values = held ? values : 0;
  r->changed = changed;
  for (size_t i = 0; intrinsics && i < 18; ++i) r->intrinsics_changed += intrinsics[i] != intrinsics_copy[i];
  r->done = true;
  r->cv.notify_all();
}

TEST(HostCallbacks, WhatARunningCallbackHoldsOutlivesABinningChange) {
  CAM_ENTER_NETNS();
  const std::vector<double> record = {520, 515, 322.5, 241.0, -0.12, 0.05, 0.001, -0.002, 0.01};
  struct Case {
    const char* what;
    bool points;
    uint32_t from, to;  // binning while streaming, and written meanwhile
  } cases[] = {{"the binned depth image of the record, binning 0 written", false, 1, 0},
               {"the points it asked for, binning 1 written", true, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto emu = geometryCamera(record, {{3106, 1}, {1025, c.from}});  // the camera finishes depth
    ASSERT_TRUE(emu->Start());
    Holder got;
    got.points = c.points;
    const OV_DEVICE_HANDLE h = openWithCallback(onHoldingFrame, &got, &got.handle);
    ASSERT_NE(0u, h);
    const int w = kW >> c.from, hh = kH >> c.from;
    ovemu::StreamConfig sc = radialDepth(10, w, hh);
    sc.depth_bytes = depthBytes(raysOf(record, w, hh), w, hh, false);
    ovemu::GvspStreamer streamer(*emu, sc);
    ASSERT_TRUE(streamer.Start());
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
    {
      std::unique_lock<std::mutex> lock(got.mu);
      ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.holding; }))
          << "no frame reached the callback";
      EXPECT_EQ(w, got.width);
      EXPECT_EQ(hh, got.height);
      EXPECT_EQ(OV_SUCCESS, got.points_result);
      EXPECT_EQ(OV_SUCCESS, got.intrinsics_result);
    }
    RunBounded("stop and a binning write while a frame callback runs", std::chrono::seconds(60), [&] {
      EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
      EXPECT_EQ(OV_SUCCESS, ZtSetIntValue(h, OV_INT_3D_BINNING_MODE, int(c.to)));
      OvIntValueInfo width{};
      EXPECT_EQ(OV_SUCCESS, ZtGetIntValue(h, 1021, &width));  // OV_INT_3D_IMAGE_WIDTH
      EXPECT_EQ(kW >> c.to, width.cur_value);
      // Outside the callback the intrinsics are those of the new size, and
      // no image or point of the old size is handed out any more.
      const std::vector<double> now = depthRecord(*emu);
      expectIntrinsicsFeature(h, std::vector<double>(now.begin(), now.begin() + 9));
      for (int id : {6003, 6004}) {  // OV_PTR_3D_DEPTH_DATA, OV_PTR_XYZ_DATA
        void* p = &got;
        EXPECT_EQ(OV_ERROR, ZtGetPtrValue(h, id, &p)) << id;
        EXPECT_EQ(nullptr, p) << id;
      }
      void* record = nullptr;
      ASSERT_EQ(OV_SUCCESS, ZtGetPtrValue(h, 6009, &record));  // OV_PTR_FRAME_DATA
      EXPECT_EQ(nullptr, static_cast<const FrameInfo*>(record)->depth_data.data)
          << "the record's image of the old size";
    });
    {
      std::unique_lock<std::mutex> lock(got.mu);
      got.written = true;
      got.cv.notify_all();
      ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.done; }));
      EXPECT_EQ(size_t(w) * hh * (c.points ? 3 : 1), got.values);
      EXPECT_EQ(0u, got.changed) << "values changed under the running callback";
      EXPECT_EQ(0u, got.intrinsics_changed) << "intrinsics changed under the running callback";
    }
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
    streamer.Stop();
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
    emu->Stop();
  }
}

TEST(HostCallbacks, TwoCallbacksEndEachOthersRegistration) {
  CAM_ENTER_NETNS();
  auto emu = cameraWith({});
  ASSERT_TRUE(emu->Start());
  const OV_DEVICE_HANDLE h = openCamera();
  ASSERT_NE(0u, h);
  ovemu::StreamConfig sc = radialDepth(30);
  ovemu::GvspStreamer streamer(*emu, sc);
  ASSERT_TRUE(streamer.Start());
  camtest::CrossEndingRounds(h, 30, std::chrono::seconds(150));
  streamer.Stop();
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
}

// The status callback runs only when the camera's state changes: the stream
// is started and stopped meanwhile, so it does.
TEST(HostCallbacks, RegistrationsFromSeveralThreadsAtOnce) {
  CAM_ENTER_NETNS();
  auto emu = cameraWith({});
  ASSERT_TRUE(emu->Start());
  ovemu::GvspStreamer streamer(*emu, radialDepth(30));
  ASSERT_TRUE(streamer.Start());
  const OV_DEVICE_HANDLE h = openCamera();
  ASSERT_NE(0u, h);
  camtest::RegistrationsAtOnce(h, 4, camtest::StressRounds(25), "api_gige_sync", true);
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  streamer.Stop();
  emu->Stop();
}

// The heartbeat's reconnection refreshes the capabilities the open wrote,
// while another thread reads features: the refresh runs between the reads
// (under ThreadSanitizer a reader and the writer were reported), and the
// reads answer from the refreshed capabilities once the camera is back.
TEST(HostCallbacks, CapabilitiesRefreshedByAReconnectionBesideReads) {
  CAM_ENTER_NETNS();
  auto emu = cameraWith({});
  ASSERT_TRUE(emu->Start());
  const OV_DEVICE_HANDLE h = openCamera();
  ASSERT_NE(0u, h);
  std::atomic<int> reads{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load() && reads.load() < 10000000) {
      OvIntValueInfo width{};
      ZtGetIntValue(h, 1021, &width);  // OV_INT_3D_IMAGE_WIDTH
      OvFloatValueInfo f{};
      ZtGetFloatValue(h, 2001, &f);
      reads++;
    }
  });
  bool back = camtest::WaitFor([&] { return reads.load() > 0; }, 20000);
  if (back) {
    emu->RevokePrivilege();
    // Reconnecting: the reads are refused until the refresh has ended.
    OvIntValueInfo width{};
    back = camtest::WaitFor([&] { return ZtGetIntValue(h, 1021, &width) == OV_E_RECONNECTING; }, 20000) &&
           camtest::WaitFor([&] { return ZtGetIntValue(h, 1021, &width) == OV_SUCCESS; }, 60000);
  }
  const int during = reads.load();
  camtest::WaitFor([&] { return reads.load() > during + 10; }, 10000);
  stop = true;
  reader.join();
  EXPECT_TRUE(back) << "no reconnection, or none ended";
  OvIntValueInfo width{};
  EXPECT_EQ(OV_SUCCESS, ZtGetIntValue(h, 1021, &width));
  EXPECT_EQ(640, width.cur_value);
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
}

// A GigE camera's frame callback as ZtApi.h describes it to other threads:
// registered before the start only, the sole puller of frames, frames that
// come while it runs replaced by newer ones, and what the getters answer
// outside it: the callback's frame while it has one, -4 while its thread
// waits for the next.
struct Slow {
  ovemu::GvspStreamer* streamer = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> ids;  // depth frame ids, in the order of the calls
  // A call while `hold` is set keeps its frame until `release`.
  bool hold = false, release = false, holding = false;
  const void* held_depth = nullptr;
  uint32_t held_id = 0;
};

// The first call returns once the camera has sent five more frames.
void onSlow(FrameInfo* f, void* user) {
  auto* r = static_cast<Slow*>(user);
  bool first;
  {
    std::unique_lock<std::mutex> lock(r->mu);
    first = r->ids.empty();
    const uint32_t id = f->frame_id ? f->frame_id->depth_id : 0;
    r->ids.push_back(id);
    r->cv.notify_all();
    if (r->hold && !r->holding) {
      r->holding = true;
      r->held_depth = f->depth_data.data;
      r->held_id = id;
      r->cv.notify_all();
      r->cv.wait_for(lock, std::chrono::seconds(30), [&] { return r->release; });
      r->holding = false;
      return;
    }
  }
  if (!first) return;
  const uint32_t sent = r->streamer->FramesSent();
  camtest::WaitFor([&] { return r->streamer->FramesSent() >= sent + 5; }, 20000);
}

TEST(HostCallbacks, OtherThreadsWhileAFrameCallbackIsRegistered) {
  CAM_ENTER_NETNS();
  // Depth alone: an amplitude block late for its depth would make a frame of
  // its own after the last depth frame.
  auto emu = cameraWith({{3003, 0}});
  ASSERT_TRUE(emu->Start());
  const OV_DEVICE_HANDLE h = openCamera();
  ASSERT_NE(0u, h);
  ovemu::StreamConfig depth_only = radialDepth(30);
  depth_only.amplitude = false;
  ovemu::GvspStreamer streamer(*emu, depth_only);
  ASSERT_TRUE(streamer.Start());
  Slow got;
  got.streamer = &streamer;
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  EXPECT_EQ(OV_E_NOT_SUPPORT, ZtRegisterFrameCallback(h, onSlow, &got)) << "registered while the stream runs";
  ASSERT_EQ(OV_SUCCESS, ZtStopStream(h));
  ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, onSlow, &got));
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  auto calls = [&] {
    std::lock_guard<std::mutex> g(got.mu);
    return got.ids.size();
  };
  ASSERT_TRUE(camtest::WaitFor([&] { return calls() >= 3; }, 30000));
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, ZtSetCmd(h, 5001)) << "a pull beside the callback's thread";
  EXPECT_EQ(OV_E_FUNCTION_CALL_LOGIC_ERROR, ZtSetCmd(h, 5009)) << "a 3-D pull beside the callback's thread";
  void* p = nullptr;
  {
    // While the callback has a frame, the getters outside hand out that frame.
    std::unique_lock<std::mutex> lock(got.mu);
    got.hold = true;
    ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.holding; }));
    lock.unlock();
    // No assertion returns before the callback is let go.
    EXPECT_EQ(OV_SUCCESS, ZtGetPtrValue(h, 6003, &p));
    EXPECT_EQ(got.held_depth, p) << "depth outside the callback";
    EXPECT_EQ(OV_SUCCESS, ZtGetPtrValue(h, 6009, &p));
    const FrameInfo* record = static_cast<const FrameInfo*>(p);
    EXPECT_TRUE(record && record->frame_id && record->frame_id->depth_id == got.held_id &&
                record->depth_data.data == got.held_depth)
        << "frame record outside the callback";
    lock.lock();
    got.hold = false;
    got.release = true;
    got.cv.notify_all();
  }
  // The camera sends one last frame and no more: once the callback had it,
  // its thread waits for a frame that does not come. A frame lost on the way
  // is sent again.
  streamer.Hold(true);
  bool last = false;
  for (int attempt = 0; attempt < 5 && !last; ++attempt) {
    ASSERT_TRUE(streamer.SendFrame());
    const uint32_t id = streamer.LastFrameId();
    std::unique_lock<std::mutex> lock(got.mu);
    last = got.cv.wait_for(lock, std::chrono::seconds(5), [&] {
      return !got.holding && std::find(got.ids.begin(), got.ids.end(), id) != got.ids.end();
    });
  }
  ASSERT_TRUE(last) << "the last frame sent never reached the callback";
  EXPECT_TRUE(camtest::WaitFor([&] { return ZtGetPtrValue(h, 6003, &p) == OV_E_INPUT_ILLEGAL; }, 10000));
  std::map<int, std::set<int>> answers;
  for (int round = 0; round < 20; ++round)
    for (int id : {6003, 6009, 6004}) answers[id].insert(ZtGetPtrValue(h, id, &p));
  const std::map<int, std::set<int>> waiting = {
      {6003, {OV_E_INPUT_ILLEGAL}}, {6009, {OV_E_INPUT_ILLEGAL}}, {6004, {OV_SUCCESS}}};
  EXPECT_EQ(waiting, answers) << "depth, frame record, points outside the callback while its thread waits";
  {
    // The frames sent while the first call ran were replaced by newer ones,
    // not queued for the next calls.
    std::lock_guard<std::mutex> g(got.mu);
    ASSERT_GE(got.ids.size(), 3u);
    EXPECT_GT(got.ids[1], got.ids[0] + 1) << "the frame after the first";
    for (size_t i = 1; i < got.ids.size(); ++i) EXPECT_LT(got.ids[i - 1], got.ids[i]);
  }
  streamer.Stop();
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
}

// Writes ZtApi.h names by their answers on the emulated camera, stopped and
// streaming: ROI and binning refused while the stream runs, a feature the
// camera does not describe (3-D binning) answered with the warning 2.
TEST(HostCallbacks, WritesThatChangeTheFrameWhileStreaming) {
  CAM_ENTER_NETNS();
  auto emu = cameraWith({});
  ASSERT_TRUE(emu->Start());
  const OV_DEVICE_HANDLE h = openCamera();
  ASSERT_NE(0u, h);
  ovemu::GvspStreamer streamer(*emu, radialDepth(30));
  ASSERT_TRUE(streamer.Start());
  struct Case {
    const char* what;
    std::function<int()> write;
    int stopped, streaming;
  } cases[] = {
      {"depth ROI", [&] { return ZtSetROI(h, 0, 0, 320, 240, 0); }, OV_SUCCESS, OV_E_FUNCTION_CALL_LOGIC_ERROR},
      {"ROI of another image", [&] { return ZtSetROI(h, 0, 0, 320, 240, 2); }, OV_W_NOT_SUPPORT, OV_W_NOT_SUPPORT},
      {"2-D binning", [&] { return ZtSetIntValue(h, OV_INT_2D_BINNING_MODE, 0); }, OV_SUCCESS,
       OV_E_FUNCTION_CALL_LOGIC_ERROR},
      {"3-D binning", [&] { return ZtSetIntValue(h, OV_INT_3D_BINNING_MODE, 0); }, OV_W_NOT_SUPPORT, OV_W_NOT_SUPPORT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.stopped, c.write()) << c.what << ", stopped";
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  for (const Case& c : cases) EXPECT_EQ(c.streaming, c.write()) << c.what << ", streaming";
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
  streamer.Stop();
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
}

// Heap bytes in use by the whole process.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A frame callback that copies the depth image of the first frame it gets
// and holds that frame until the test lets it go, then compares every pixel
// with its copy; later calls (of any registration) only count. Its status
// callback, once armed, ends the frame callback's registration, or ends it
// and registers the frame callback anew.
struct HeldFrame {
  enum Action { kNone, kUnregister, kReregister };
  std::mutex mu;
  std::condition_variable cv;
  OV_DEVICE_HANDLE handle = 0;
  std::atomic<int> action{kNone};
  std::atomic<int> later{0};
  // Under mu:
  bool holding = false, release = false, done = false, acted = false, streaming_seen = false;
  int width = 0, register_result = 1;
  size_t pixels = 0, changed = 0;
  // What the getters inside the held callback answered once it was let go:
  // the depth image and the record of the callback's own frame.
  int depth_result = 1, record_result = 1;
  bool own_depth = false, own_record = false;
  void wait(const std::function<bool()>& ready, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(seconds), ready);
  }
};

void onHeldFrame(FrameInfo* f, void* user) {
  auto* r = static_cast<HeldFrame*>(user);
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->holding || !f->depth_data.data) {
      r->later++;
      r->cv.notify_all();
      return;
    }
  }
  const auto* held = static_cast<const uint16_t*>(f->depth_data.data);
  const size_t n = size_t(f->depth_data.width) * f->depth_data.height;
  const std::vector<uint16_t> copy(held, held + n);
  std::unique_lock<std::mutex> lock(r->mu);
  r->holding = true;
  r->width = f->depth_data.width;
  r->cv.notify_all();
  r->cv.wait_for(lock, std::chrono::seconds(60), [&] { return r->release; });
  for (size_t i = 0; i < n; ++i) r->changed += held[i] != copy[i];
  r->pixels = n;
  lock.unlock();
  void* depth = nullptr;
  void* record = nullptr;
  const int depth_result = ZtGetPtrValue(r->handle, 6003, &depth);    // OV_PTR_3D_DEPTH_DATA
  const int record_result = ZtGetPtrValue(r->handle, 6009, &record);  // OV_PTR_FRAME_DATA
  const auto* rec = static_cast<const FrameInfo*>(record);
  lock.lock();
  r->depth_result = depth_result, r->record_result = record_result;
  r->own_depth = depth == f->depth_data.data;
  r->own_record = rec && rec->frame_id && f->frame_id && rec->frame_id->depth_id == f->frame_id->depth_id &&
                  rec->depth_data.data == f->depth_data.data;
  r->done = true;
  r->cv.notify_all();
}

// Lets the held frame go and waits until the callback compared it with its copy.
bool releaseHeld(HeldFrame& got) {
  std::unique_lock<std::mutex> lock(got.mu);
  got.release = true;
  got.cv.notify_all();
  return got.cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.done; });
}

// Ends a test's stream and camera: the frame callback unregistered, the
// stream stopped on both sides, the device closed.
void endStream(OV_DEVICE_HANDLE h, ovemu::GvspStreamer& streamer, ovemu::GigeEmulator& emu) {
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  streamer.Stop();
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu.Stop();
}

void onHeldStatus(CameraStatus* status, void* user) {
  auto* r = static_cast<HeldFrame*>(user);
  if (status && status->camera_state == 2) {  // streaming
    std::lock_guard<std::mutex> g(r->mu);
    r->streaming_seen = true;
    r->cv.notify_all();
  }
  // Acts on the stop: a frame callback is registered only while no stream runs.
  if (!status || status->camera_state != 1) return;  // open
  const int action = r->action.exchange(HeldFrame::kNone);
  if (action == HeldFrame::kNone) return;
  ZtUnregisterFrameCallback(r->handle);
  int registered = OV_SUCCESS;
  if (action == HeldFrame::kReregister) registered = ZtRegisterFrameCallback(r->handle, onHeldFrame, r);
  std::lock_guard<std::mutex> g(r->mu);
  r->register_result = registered;
  r->acted = true;
  r->cv.notify_all();
}

// The frame a callback holds stays as it was handed over while the status
// callback ends its registration (and registers a new one), another thread
// restarts the stream, and the binning shrinks the image; the new frames
// differ from the held one in every pixel. The getters the held callback
// calls then still hand out its own frame. With no callback registered the
// other thread pulls frames meanwhile; a new registration gets its frames
// from the camera's one frame thread once the held callback has returned.
TEST(HostCallbacks, AHeldFrameIsNeverRewritten) {
  CAM_ENTER_NETNS();
  const std::vector<double> record = {520, 515, 322.5, 241.0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    HeldFrame::Action action;
    int binning;  // written before the restart (-1: none)
    int pulls;    // frames pulled by the other thread while the frame is held
    int frames;   // reaching the new registration after the held one returned
  } cases[] = {
      {"unregistered from the status callback, frames pulled meanwhile", HeldFrame::kUnregister, -1, 3, 0},
      {"registered anew from the status callback", HeldFrame::kReregister, -1, 0, 3},
      {"registered anew, the binning halving the image", HeldFrame::kReregister, 1, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto emu = geometryCamera(record, {{3106, 1}, {1025, 0}});  // the camera finishes depth
    ASSERT_TRUE(emu->Start());
    HeldFrame got;
    ASSERT_NE(0u, openWithCallback(onHeldFrame, &got, &got.handle));
    const OV_DEVICE_HANDLE h = got.handle;
    ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(h, onHeldStatus, &got));
    ovemu::StreamConfig sc = radialDepth(20);
    ovemu::GvspStreamer streamer(*emu, sc);
    ASSERT_TRUE(streamer.Start());
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
    // The status callback hears of the stop only once it has seen the stream.
    got.wait([&] { return got.holding && got.streaming_seen; });
    {
      std::lock_guard<std::mutex> g(got.mu);
      ASSERT_TRUE(got.holding) << "no frame reached the callback";
      ASSERT_TRUE(got.streaming_seen) << "the status callback never saw the stream";
      EXPECT_EQ(kW, got.width);
    }
    RunBounded("restart while a frame callback holds its frame", std::chrono::seconds(90), [&] {
      got.action = c.action;
      EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
      got.wait([&] { return got.acted; });
      {
        std::lock_guard<std::mutex> g(got.mu);
        ASSERT_TRUE(got.acted) << "the status callback did not run";
        EXPECT_EQ(OV_SUCCESS, got.register_result);
      }
      // Frames of other values (and of the new size) from now on.
      ovemu::StreamConfig next = sc;
      if (c.binning >= 0) {
        EXPECT_EQ(OV_SUCCESS, ZtSetIntValue(h, OV_INT_3D_BINNING_MODE, c.binning));
        next.width = kW >> c.binning;
        next.height = kH >> c.binning;
      }
      next.depth_bytes.assign(size_t(next.width) * next.height * 2, 0);
      for (size_t i = 0; i < next.depth_bytes.size(); i += 2) next.depth_bytes[i + 1] = 0x0B;  // 2816 mm
      streamer.SetConfig(next);
      EXPECT_EQ(OV_SUCCESS, ZtStartStream(h));
      for (int i = 0; i < c.pulls; ++i) EXPECT_EQ(OV_SUCCESS, ZtSetCmd(h, 5001)) << "pull " << i;
    });
    ASSERT_TRUE(releaseHeld(got));
    if (c.frames > 0) {
      got.wait([&] { return got.later.load() >= c.frames; }, 30);
      EXPECT_GE(got.later.load(), c.frames) << "frames of the new registration";
    }
    EXPECT_EQ(size_t(kW) * kH, got.pixels);
    EXPECT_EQ(0u, got.changed) << "pixels of the held frame rewritten";
    {
      std::lock_guard<std::mutex> g(got.mu);
      EXPECT_EQ(OV_SUCCESS, got.depth_result);
      EXPECT_EQ(OV_SUCCESS, got.record_result);
      EXPECT_TRUE(got.own_depth) << "the depth getter inside the held callback read another frame";
      EXPECT_TRUE(got.own_record) << "the record getter inside the held callback read another frame";
    }
    EXPECT_EQ(OV_SUCCESS, ZtUnregisterCameraStatusCallback(h));
    endStream(h, streamer, *emu);
  }
}

// A callback that blocks holding its frame while another thread asks for
// its points a hundred times and writes the binning a hundred times: what
// the library keeps stays within a bound (four frames of this size are
// about 20 MB).
TEST(HostCallbacks, ABlockedCallbackKeepsMemoryBounded) {
  CAM_ENTER_NETNS();
  const std::vector<double> record = {520, 515, 322.5, 241.0, 0, 0, 0, 0, 0};
  auto emu = geometryCamera(record, {{3106, 1}, {1025, 0}});
  ASSERT_TRUE(emu->Start());
  HeldFrame got;
  ASSERT_NE(0u, openWithCallback(onHeldFrame, &got, &got.handle));
  const OV_DEVICE_HANDLE h = got.handle;
  ovemu::StreamConfig sc = radialDepth(20);
  ovemu::GvspStreamer streamer(*emu, sc);
  ASSERT_TRUE(streamer.Start());
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  got.wait([&] { return got.holding; });
  ASSERT_TRUE(got.holding) << "no frame reached the callback";
  // The emulated camera applies a new binning at once: no settle pause.
  {
    std::shared_ptr<ZTAPI::InterfaceBase> opened = ZTAPI::DeviceManager::Instance().IsInDevMap(h);
    auto* gige = dynamic_cast<ZTAPI::InterfaceGige*>(opened.get());
    ASSERT_TRUE(gige && gige->device());
    gige->device()->geometry_settle_ms = 0;
  }
  size_t before = 0, most = 0;
  int points_served = 0;
  RunBounded("points and binning writes while a callback blocks", std::chrono::seconds(120), [&] {
    // One request first, so what is made once (tables, logs) is not counted.
    void* points = nullptr;
    ZtGetPtrValue(h, 6004, &points);
    before = HeapInUse();
    for (int i = 0; i < 100; ++i) {
      points = nullptr;
      points_served += ZtGetPtrValue(h, 6004, &points) == OV_SUCCESS;
      most = std::max(most, HeapInUse());
    }
    // Binning is written with the stream stopped; the callback still blocks.
    EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
    for (int i = 0; i < 100; ++i) {
      points = nullptr;
      ZtGetPtrValue(h, 6004, &points);
      EXPECT_EQ(OV_SUCCESS, ZtSetIntValue(h, OV_INT_3D_BINNING_MODE, i % 2 == 0 ? 1 : 0));
      most = std::max(most, HeapInUse());
    }
  });
  EXPECT_EQ(101, points_served + 1) << "the points of the held frame";
  EXPECT_LT(most - std::min(most, before), size_t(32) << 20) << "bytes added while the callback blocked";
  ASSERT_TRUE(releaseHeld(got));
  EXPECT_EQ(0u, got.changed);
  endStream(h, streamer, *emu);
}

// Raw 2-D frames as the camera reports them (Mono8, Mono16, RGB8, RGBa8) reach
// the host whole, with the channels and value size of their format.
TEST(EndToEnd, RawTwoDFramesOfEachFormat) {
  CAM_ENTER_NETNS();
  constexpr uint32_t W = 64, H = 48;
  struct Case {
    const char* what;
    uint32_t format;
    int channels, data_type;
    size_t bytes;  // a pixel
  } cases[] = {{"Mono8", 0x01080001, 1, 0, 1},
               {"Mono16", 0x01100007, 1, 2, 2},
               {"RGB8", 0x02180014, 3, 0, 3},
               {"RGBa8", 0x02200016, 4, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ovemu::EmulatorConfig cfg;
    cfg.bind_ip = "127.0.0.1";
    auto emu = camtest::EmulatedCamera(cfg);
    const std::map<int, uint32_t> registers = {{1053, 0}, {3002, 0}, {3003, 0}, {3011, 1}, {1041, W}, {1042, H}};
    for (const auto& r : registers) emu->SetRegister(ZTAPI::CUS_REG.at(r.first), r.second);
    ASSERT_TRUE(emu->Start());
    ovemu::StreamConfig sc;
    sc.depth = sc.amplitude = false;
    sc.fps = 20;
    sc.twod_format = c.format;
    sc.twod_width = W;
    sc.twod_height = H;
    sc.twod_bytes.resize(W * H * c.bytes);
    for (size_t i = 0; i < sc.twod_bytes.size(); ++i) sc.twod_bytes[i] = uint8_t(i * 7 + i / 13);
    ovemu::GvspStreamer streamer(*emu, sc);
    ASSERT_TRUE(streamer.Start());
    OV_DEVICE_HANDLE h = 0;
    OvDeviceInfo info;
    ASSERT_EQ(OV_SUCCESS, ZtOpenDevice(1, "127.0.0.1", &h, &info));
    EXPECT_EQ(OV_SUCCESS, ZtStartStream(h));
    // Frame after frame, not only the first.
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      int pulled = 1;
      for (int i = 0; i < 20 && pulled != OV_SUCCESS; ++i) pulled = ZtSetCmd(h, 5001);  // OV_CMD_GET_NEW_FRAME
      ASSERT_EQ(OV_SUCCESS, pulled);
      void* p = nullptr;
      ASSERT_EQ(OV_SUCCESS, ZtGetPtrValue(h, 6009, &p));  // OV_PTR_FRAME_DATA
      const FrameDataBlock b = static_cast<const FrameInfo*>(p)->rgb_data;
      EXPECT_EQ(int(W), b.width);
      EXPECT_EQ(int(H), b.height);
      EXPECT_EQ(c.channels, b.channels);
      EXPECT_EQ(c.data_type, b.data_type);
      ASSERT_NE(nullptr, b.data);
      EXPECT_EQ(0, std::memcmp(b.data, sc.twod_bytes.data(), sc.twod_bytes.size()));
      void* image = nullptr;
      EXPECT_EQ(OV_SUCCESS, ZtGetPtrValue(h, 6001, &image));  // OV_PTR_2D_IMAGE_DATA
      EXPECT_EQ(b.data, image);
    }
    streamer.Stop();
    EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
    emu->Stop();
  }
}

// Four threads against one camera: starts and stops; callbacks that end and
// renew the frame callback's registration; binning and feature writes;
// getters, the points among them. Each frame callback compares the frame it
// holds with its copy after calling getters itself. Rounds are bounded
// (OV_CAM_STRESS_ROUNDS gives more, for a run under ThreadSanitizer).
struct Stress {
  OV_DEVICE_HANDLE handle = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0}, changed{0}, renewed{0};
};

void onStressFrame(FrameInfo* f, void* user) {
  auto* r = static_cast<Stress*>(user);
  const int k = r->frames++;
  if (!f->depth_data.data) return;
  const auto* held = static_cast<const uint16_t*>(f->depth_data.data);
  const size_t n = size_t(f->depth_data.width) * f->depth_data.height;
  const std::vector<uint16_t> copy(held, held + n);
  void* p = nullptr;
  ZtGetPtrValue(r->handle, 6004, &p);  // OV_PTR_XYZ_DATA
  ZtGetPtrValue(r->handle, 6009, &p);  // OV_PTR_FRAME_DATA
  std::this_thread::sleep_for(std::chrono::milliseconds(k % 4 == 0 ? 30 : 1));
  if (!std::equal(copy.begin(), copy.end(), held)) r->changed++;
  // Now and then the callback ends its own registration.
  if (k % 7 == 3) ZtUnregisterFrameCallback(r->handle);
}

void onStressStatus(CameraStatus* status, void* user) {
  auto* r = static_cast<Stress*>(user);
  if (r->stop.load() || !status || status->camera_state != 1) return;  // open
  ZtUnregisterFrameCallback(r->handle);
  if (ZtRegisterFrameCallback(r->handle, onStressFrame, r) == OV_SUCCESS) r->renewed++;
}

TEST(HostCallbacks, FourThreadsAgainstOneCamera) {
  CAM_ENTER_NETNS();
  const int rounds = camtest::StressRounds(15);
  const std::vector<double> record = {520, 515, 322.5, 241.0, 0, 0, 0, 0, 0};
  auto emu = geometryCamera(record, {{3106, 1}, {1025, 0}});
  ASSERT_TRUE(emu->Start());
  Stress st;
  ASSERT_NE(0u, openWithCallback(onStressFrame, &st, &st.handle));
  const OV_DEVICE_HANDLE h = st.handle;
  ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(h, onStressStatus, &st));
  ovemu::StreamConfig sc = radialDepth(30);
  ovemu::GvspStreamer streamer(*emu, sc);
  ASSERT_TRUE(streamer.Start());
  std::atomic<int> done{0};
  RunBounded("four threads against one camera", std::chrono::seconds(600), [&] {
    std::thread starter([&] {
      for (int i = 0; i < rounds; ++i) {
        ZtStartStream(h);
        // The first round streams until a frame came (bounded), however
        // slowly a loaded machine delivers; later rounds are short.
        if (i == 0)
          camtest::WaitFor([&] { return st.frames.load() > 0; }, 30000);
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ZtStopStream(h);
      }
      done++;
    });
    std::thread writer([&] {
      for (int i = 0; done.load() == 0 && i < 100 * rounds; ++i) {
        if (i % 20 == 0) ZtSetIntValue(h, OV_INT_3D_BINNING_MODE, (i / 20) % 2);
        ZtSetBoolValue(h, 3122, i % 2 == 0);  // OV_BOOL_ENABLE_AUTO_RECONNECT
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::thread reader([&] {
      for (int i = 0; done.load() == 0 && i < 1000 * rounds; ++i) {
        void* p = nullptr;
        for (int id : {6003, 6004, 6006, 6009}) ZtGetPtrValue(h, id, &p);
        OvIntValueInfo width{};
        ZtGetIntValue(h, 1021, &width);  // OV_INT_3D_IMAGE_WIDTH
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    starter.join();
    writer.join();
    reader.join();
  });
  st.stop = true;
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterCameraStatusCallback(h));
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  streamer.Stop();
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
  EXPECT_GT(st.frames.load(), 0);
  // Re-registration from the status callback happens only when the camera
  // reports its state while the stress runs; it is not required.
  RecordProperty("renewed", st.renewed.load());
  EXPECT_EQ(0, st.changed.load()) << "frames changed under their callback";
}

// Size writes right after a stop, while the frame taken last may still be in
// process: each frame a callback gets describes the images it holds. Every
// depth pixel holds the width it was sent at, so a record of one size over
// an image of the other shows in its first and last pixel.
// A release build does not find the fault it guards against (a size write
// that does not wait for the frame in process): only ThreadSanitizer (preset
// tsan) has shown it, as a race of the write with the processing, and not
// in every run; OV_CAM_STRESS_ROUNDS gives more rounds.
struct SizedFrames {
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  std::vector<std::string> faults;
};

void onSizedFrame(FrameInfo* f, void* user) {
  auto* r = static_cast<SizedFrames*>(user);
  const FrameDataBlock& b = f->depth_data;
  std::string fault;
  if (b.data) {
    const auto* px = static_cast<const uint16_t*>(b.data);
    const size_t n = size_t(std::max(0, b.width)) * size_t(std::max(0, b.height));
    const bool sent = (b.width == kW && b.height == kH) || (b.width == kW / 2 && b.height == kH / 2);
    if (!sent || px[0] != b.width || px[n - 1] != b.width)
      fault = "record " + std::to_string(b.width) + "x" + std::to_string(b.height) + " over pixels of width " +
              std::to_string(px[0]);
  }
  std::lock_guard<std::mutex> g(r->mu);
  r->frames++;
  if (!fault.empty()) r->faults.push_back(fault);
  r->cv.notify_all();
}

ovemu::StreamConfig widthStamped(int width, int height) {
  ovemu::StreamConfig sc = radialDepth(30, width, height);
  sc.depth_bytes.resize(size_t(width) * height * 2);
  for (size_t i = 0; i < sc.depth_bytes.size(); i += 2) {
    sc.depth_bytes[i] = uint8_t(width);
    sc.depth_bytes[i + 1] = uint8_t(width >> 8);
  }
  return sc;
}

TEST(HostCallbacks, SizeWritesRightAfterStop) {
  CAM_ENTER_NETNS();
  const char* more = std::getenv("OV_CAM_STRESS_ROUNDS");
  const int rounds = more ? std::max(1, std::min(100000, std::atoi(more))) : 16;
  auto emu = geometryCamera({520, 515, 322.5, 241.0, 0, 0, 0, 0, 0}, {{3106, 1}, {1025, 0}});
  ASSERT_TRUE(emu->Start());
  SizedFrames got;
  OV_DEVICE_HANDLE h = 0;
  ASSERT_NE(0u, openWithCallback(onSizedFrame, &got, &h));
  ovemu::GvspStreamer streamer(*emu, widthStamped(kW, kH));
  ASSERT_TRUE(streamer.Start());
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
    {
      std::unique_lock<std::mutex> lock(got.mu);
      const int seen = got.frames;
      ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.frames > seen; }));
    }
    // The stop falls at another point of the frame period each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 7 % 33));
    ASSERT_EQ(OV_SUCCESS, ZtStopStream(h));
    const int binned = (i + 1) % 2;
    ASSERT_EQ(OV_SUCCESS, ZtSetIntValue(h, OV_INT_3D_BINNING_MODE, binned));
    streamer.SetConfig(binned ? widthStamped(kW / 2, kH / 2) : widthStamped(kW, kH));
  }
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  streamer.Stop();
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  emu->Stop();
  std::lock_guard<std::mutex> g(got.mu);
  std::string all;
  for (const auto& f : got.faults) all += f + "\n";
  EXPECT_TRUE(got.faults.empty()) << all;
}

}  // namespace
