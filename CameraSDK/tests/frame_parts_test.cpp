// Frames that lack their depth, through the exports against the emulated
// camera with the real depth-processing library (the host turns distances
// into Z): no getter answers 0 with data of another frame. The processing
// library keeps the depth it was given last and makes its point cloud from
// it, so the points of a frame whose depth block was lost, or of a frame
// after which another frame's processing failed, must not come from it.
// Frames are taken by a pulling thread while another thread reads the
// getters, and by a frame callback while another thread reads them.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "device_component.h"
#include "emulated_camera.h"
#include "gvsp_streamer.h"
#include "lib_loader.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr double kF = 500, kCx = 319.5, kCy = 239.5, kZ = 1500;
constexpr int kFrameData = 6009, kDepth = 6003, kXyz = 6004, kXyzirt = 6020;
constexpr int kPull = 5001;  // OV_CMD_GET_NEW_FRAME

// Radial distances of the plane z = kZ, Mono12 in two little-endian bytes.
std::vector<uint8_t> PlaneDistances(double z) {
  std::vector<uint8_t> out(size_t(kW) * kH * 2);
  for (int v = 0; v < kH; ++v)
    for (int u = 0; u < kW; ++u) {
      const double x = (u - kCx) / kF, y = (v - kCy) / kF;
      const auto d = static_cast<uint16_t>(std::lround(z * std::sqrt(x * x + y * y + 1)));
      const size_t i = (size_t(v) * kW + u) * 2;
      out[i] = uint8_t(d);
      out[i + 1] = uint8_t(d >> 8);
    }
  return out;
}

// A camera sending depth and amplitude whose distances the host turns into
// Z (1070 bit 0, 3104 on; maximum depth 10 m), with its calibration text.
std::unique_ptr<ovemu::GigeEmulator> LibraryCamera() {
  ovemu::EmulatorConfig c;
  c.bind_ip = "127.0.0.1";
  auto emu = camtest::EmulatedCamera(c);
  for (const auto& f : std::vector<std::pair<int, uint32_t>>{{3002, 1}, {3003, 1}, {1070, 1}, {3104, 1}, {1012, 10000}})
    emu->SetRegister(ZTAPI::CUS_REG.at(f.first), f.second);
  emu->SetMemoryText(0x1007D800, R"({"Intrs":{"Intr_TOF":[500,0,319.5,0,500,239.5,0,0,1],)"
                                 R"("distCoeffs_TOF":[0,0,0,0,0],"Intr_RGB":[500,0,319.5,0,500,239.5,0,0,1],)"
                                 R"("distCoeffs_RGB":[0,0,0,0,0]}})");
  return emu;
}

ovemu::StreamConfig Plane(double z) {
  ovemu::StreamConfig sc;
  sc.width = kW;
  sc.height = kH;
  sc.fps = 10;
  sc.depth_format = 0x01100005;
  sc.depth_bytes = PlaneDistances(z);
  // Unsynchronised frames pair a depth block with the amplitude at hand.
  sc.amplitude_first = true;
  return sc;
}

ovemu::StreamFaults DepthLost() {
  ovemu::StreamFaults f;
  f.image_type = 1;
  f.loss = 1;
  return f;
}

// Whether the points are those of the plane z = kZ (within 1 mm), checked on
// a few pixels across the image.
bool PointsOfThePlane(const void* points) {
  const float* p = static_cast<const float*>(points);
  for (int v : {0, kH / 2, kH - 1})
    for (int u : {0, kW / 3, kW - 1}) {
      const float* q = p + 3 * (size_t(v) * kW + u);
      const double e[3] = {(u - kCx) / kF * kZ, (v - kCy) / kF * kZ, kZ};
      for (int i = 0; i < 3; ++i)
        if (std::fabs(q[i] - e[i]) > 1.0) return false;
    }
  return true;
}

// What the getters answer for the frame they read.
struct Answers {
  int record = 1, frame_state = 1, depth = 1, xyz = 1, xyzirt = 1;
  bool record_depth = false;
  const void* points = nullptr;
};

Answers Read(OV_DEVICE_HANDLE h) {
  Answers a;
  void* p = nullptr;
  a.record = ZtGetPtrValue(h, kFrameData, &p);
  if (a.record == OV_SUCCESS && p) {
    const auto* f = static_cast<const FrameInfo*>(p);
    a.frame_state = f->frame_state;
    a.record_depth = f->depth_data.data != nullptr;
  }
  a.depth = ZtGetPtrValue(h, kDepth, &p);
  a.xyz = ZtGetPtrValue(h, kXyz, &p);
  a.points = p;
  a.xyzirt = ZtGetPtrValue(h, kXyzirt, &p);
  return a;
}

// A thread of its own pulls frames, one each time the test asks, while the
// test reads the getters between two pulls.
class Puller {
 public:
  explicit Puller(OV_DEVICE_HANDLE h) : h_(h), thread_([this] { run(); }) {}
  ~Puller() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The answer of one pull; 1 when the pull did not end within a minute.
  int Pull() {
    std::unique_lock<std::mutex> lock(mu_);
    const int ticket = ++asked_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ == ticket; })) return 1;
    return result_;
  }
  // Pulls until a frame whose record satisfies `wanted`; false after 40 pulls.
  template <typename F>
  bool PullUntil(F wanted, Answers& got) {
    for (int i = 0; i < 40; ++i) {
      if (Pull() != OV_SUCCESS) continue;
      got = Read(h_);
      if (wanted(got)) return true;
    }
    return false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || asked_ > done_; });
      if (stop_) return;
      lock.unlock();
      const int r = ZtSetCmd(h_, kPull);
      lock.lock();
      result_ = r;
      ++done_;
      cv_.notify_all();
    }
  }
  const OV_DEVICE_HANDLE h_;
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0, done_ = 0, result_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

int FailingDepthToZ(void*, int, int, int) { return -1; }

}  // namespace

// The camera streaming the plane z = kZ, opened (the stream not started);
// stopped and closed at the end.
class FrameParts : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    emu_ = LibraryCamera();
    ASSERT_TRUE(emu_->Start());
    streamer_ = std::make_unique<ovemu::GvspStreamer>(*emu_, Plane(kZ));
    ASSERT_TRUE(streamer_->Start());
    OvDeviceInfo info;
    ASSERT_EQ(OV_SUCCESS, ZtOpenDevice(1, "127.0.0.1", &h_, &info));
  }
  void TearDown() override {
    if (streamer_) streamer_->Stop();
    if (h_) {
      ZtStopStream(h_);  // the tests check their own stop
      EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h_));
    }
    if (emu_) emu_->Stop();
  }

  std::unique_ptr<ovemu::GigeEmulator> emu_;
  std::unique_ptr<ovemu::GvspStreamer> streamer_;
  OV_DEVICE_HANDLE h_ = 0;
};

// Pulls from a thread of their own, the getters read between them.
TEST_F(FrameParts, PulledFrameWithoutDepthHasNoPoints) {
  const OV_DEVICE_HANDLE h = h_;
  auto& streamer = *streamer_;
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  {
    Puller puller(h);
    Answers a;
    ASSERT_TRUE(puller.PullUntil([](const Answers& r) { return r.frame_state == OV_SUCCESS; }, a));
    EXPECT_EQ(OV_SUCCESS, a.depth);
    ASSERT_EQ(OV_SUCCESS, a.xyz);
    EXPECT_TRUE(PointsOfThePlane(a.points));

    // The depth blocks are lost from here: frames come with their
    // amplitude alone, their state saying the depth did not come.
    streamer.SetFaults(DepthLost());
    ASSERT_TRUE(puller.PullUntil([](const Answers& r) { return !r.record_depth; }, a))
        << "no frame without depth came";
    EXPECT_EQ(OV_E_FRAME_LOSS, a.frame_state);
    EXPECT_EQ(OV_ERROR, a.depth);
    EXPECT_EQ(OV_ERROR, a.xyz) << "points of an earlier frame";
    EXPECT_EQ(nullptr, a.points);
    EXPECT_EQ(OV_ERROR, a.xyzirt);
    // Asked again, the same.
    void* p = &p;
    EXPECT_EQ(OV_ERROR, ZtGetPtrValue(h, kXyz, &p));
    EXPECT_EQ(nullptr, p);
  }
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
}

// A later frame's processing gave the library its depth and then failed: the
// frame before stays the current one, and its points are its own (those
// made before), or none (-1) when none were made; never the later frame's,
// here of another plane.
TEST_F(FrameParts, PointsStayTheirFramesWhenTheNextFrameFails) {
  const OV_DEVICE_HANDLE h = h_;
  auto& streamer = *streamer_;
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  const auto saved = ZTAPI::qv_ApplyDepthToZ;
  for (bool asked_before : {true, false}) {
    SCOPED_TRACE(asked_before ? "points asked for before" : "points not asked for before");
    Puller puller(h);
    streamer.SetConfig(Plane(kZ));
    int whole = 1;
    for (int i = 0; i < 40 && whole != OV_SUCCESS; ++i) {
      if (puller.Pull() != OV_SUCCESS) continue;
      void* p = nullptr;
      ASSERT_EQ(OV_SUCCESS, ZtGetPtrValue(h, kFrameData, &p));
      whole = static_cast<const FrameInfo*>(p)->frame_state;
    }
    ASSERT_EQ(OV_SUCCESS, whole);
    void* before = nullptr;
    if (asked_before) {
      ASSERT_EQ(OV_SUCCESS, ZtGetPtrValue(h, kXyz, &before));
      ASSERT_TRUE(PointsOfThePlane(before));
    }
    // The next frames show a plane 500 mm farther, and their step after
    // the library took their depth fails.
    // (A frame in flight may still show the first plane: three fail.)
    streamer.SetConfig(Plane(kZ + 500));
    ZTAPI::qv_ApplyDepthToZ = FailingDepthToZ;
    int failed = 0;
    for (int i = 0; i < 30 && failed < 3; ++i) failed += puller.Pull() == OV_E_PROCESS_IMAGE_FAILED;
    ZTAPI::qv_ApplyDepthToZ = saved;
    ASSERT_EQ(3, failed);
    void* p = nullptr;
    const int xyz = ZtGetPtrValue(h, kXyz, &p);
    if (asked_before) {
      ASSERT_EQ(OV_SUCCESS, xyz);
      EXPECT_EQ(before, p);
      EXPECT_TRUE(PointsOfThePlane(p)) << "points of the failed frame";
    } else {
      EXPECT_EQ(OV_ERROR, xyz) << "points of the failed frame";
    }
  }
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
}

namespace {

// A frame callback that asks each frame's points, and holds the first frame
// without depth (once asked) while another thread reads the getters.
struct Callback {
  std::mutex mu;
  std::condition_variable cv;
  OV_DEVICE_HANDLE h = 0;
  int with_depth = 0, without_depth = 0;
  int points_without_depth = 0;  // frames without depth whose points answered 0
  int no_points_with_depth = 0;
  bool hold = false, holding = false, release = false;
};

void OnFrame(FrameInfo* f, void* user) {
  auto* c = static_cast<Callback*>(user);
  void* p = nullptr;
  const int xyz = ZtGetPtrValue(c->h, kXyz, &p);
  const bool depth = f->depth_data.data != nullptr;
  std::unique_lock<std::mutex> lock(c->mu);
  (depth ? c->with_depth : c->without_depth)++;
  if (!depth && (xyz == OV_SUCCESS || p)) c->points_without_depth++;
  if (depth && (xyz != OV_SUCCESS || !PointsOfThePlane(p))) c->no_points_with_depth++;
  c->cv.notify_all();
  if (depth || !c->hold || c->holding) return;
  c->holding = true;
  c->cv.notify_all();
  c->cv.wait_for(lock, std::chrono::seconds(60), [&] { return c->release; });
}

}  // namespace

// Frames taken by a frame callback; outside it, while it holds a frame
// without depth, another thread reads the same frame.
TEST_F(FrameParts, CallbackFrameWithoutDepthHasNoPoints) {
  auto& streamer = *streamer_;
  Callback got;
  const OV_DEVICE_HANDLE h = got.h = h_;
  ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, OnFrame, &got));
  ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
  auto waitFor = [&](const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(got.mu);
    return got.cv.wait_for(lock, std::chrono::seconds(60), done);
  };
  ASSERT_TRUE(waitFor([&] { return got.with_depth >= 2; })) << "no frames with depth";
  {
    std::lock_guard<std::mutex> g(got.mu);
    got.hold = true;
  }
  streamer.SetFaults(DepthLost());
  ASSERT_TRUE(waitFor([&] { return got.holding; })) << "no frame without depth reached the callback";
  const Answers outside = Read(h);
  {
    std::lock_guard<std::mutex> g(got.mu);
    got.release = true;
  }
  got.cv.notify_all();
  EXPECT_EQ(OV_SUCCESS, outside.record);
  EXPECT_FALSE(outside.record_depth);
  EXPECT_EQ(OV_E_FRAME_LOSS, outside.frame_state);
  EXPECT_EQ(OV_ERROR, outside.depth);
  EXPECT_EQ(OV_ERROR, outside.xyz) << "points of an earlier frame";
  EXPECT_EQ(nullptr, outside.points);
  EXPECT_EQ(OV_ERROR, outside.xyzirt);
  // A few more frames without depth, each asked for its points.
  EXPECT_TRUE(waitFor([&] { return got.without_depth >= 3; }));
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(h));
  EXPECT_EQ(OV_SUCCESS, ZtUnregisterFrameCallback(h));
  {
    std::lock_guard<std::mutex> g(got.mu);
    EXPECT_EQ(0, got.points_without_depth) << "of " << got.without_depth << " frames without depth";
    EXPECT_EQ(0, got.no_points_with_depth) << "of " << got.with_depth << " frames with depth";
  }
}
