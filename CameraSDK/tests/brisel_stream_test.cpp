// Brisel streaming and images against the fake Brisel camera, each test in a
// network namespace of its own (the algorithm images use the fixed port
// 21000 on both sides): parts pulled after a trigger, the JPEG colour image
// against OpenCV's decoder, the point cloud of a plane at 1200 mm against
// its closed form and PCL, algorithm images with lost, repeated, reordered
// and early pieces, the frame thread and callback, start, stop and restart,
// and, through the exports, callbacks that end each other's registration or
// stop the stream.
#include <netinet/in.h>
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>
#include <pcl/point_types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <vector>

#include "brisel_fake.h"
#include "brisel_image_wire.h"
#include "cam_test_util.h"
#include "cross_ending.h"
#include "registrations_at_once.h"
#include "feature_ids.h"
#include "interface_brisel.h"

using namespace ZTAPI::feature;

namespace {

constexpr int kW = 320, kH = 240, kRgbW = 160, kRgbH = 120, kRawW = 64, kRawH = 16;
constexpr float kPlane = 1200.f;
// 3-D intrinsics: fx, fy, cx, cy and five unused values.
const std::vector<double> kIntr3d = {300.0, 310.0, 159.5, 119.5, 0, 0, 0, 0, 1};
const std::vector<double> kIntr2d = {500.0, 501.0, 80.0, 60.0, 0.1, 0.2, 0.3, 0.4, 0.5};
const std::vector<double> kExtr = {1, 0, 0, 25.5, 0, 1, 0, -3.25, 0, 0, 1, 0.125};

const char* kParamCap = R"({"capability_list":[{"tof_width":{"max":1280}},{"tof_height":{"max":1024}},
  {"tof_amp_channel":{"max":3}},{"rgb_width":{"max":1920}},{"rgb_height":{"max":1080}},{"rgb_channel":{"max":3}},
  {"raw_width":{"max":1280}},{"raw_height":{"max":1024}},{"algor_mode":{"max":5}}]})";
const char* kFuncCap = R"({"capability_list":[{"enable_3d_depth":1},{"enable_3d_amp":1},{"enable_2d_stream":1},
  {"image_info":1}]})";

template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return v;
}

// The scene: a plane at 1200 mm; pixel 1 at exactly 1 mm (no point), pixel 2
// at 0 (no point); pixel 0 a depth whose first byte is "0" (0x30).
std::vector<float> planeDepth() {
  std::vector<float> d(kW * kH, kPlane);
  uint32_t bits = 0x44960030u;  // 1200.0059 mm
  std::memcpy(&d[0], &bits, 4);
  d[1] = 1.0f;
  d[2] = 0.0f;
  return d;
}

cv::Mat gradient() {
  cv::Mat img(kRgbH, kRgbW, CV_8UC3);
  for (int r = 0; r < kRgbH; ++r)
    for (int c = 0; c < kRgbW; ++c) img.at<cv::Vec3b>(r, c) = cv::Vec3b(c * 255 / kRgbW, r * 255 / kRgbH, 128);
  return img;
}

std::vector<uint8_t> jpegOf(const cv::Mat& img) {
  std::vector<uint8_t> out;
  cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, 90});
  return out;
}

struct Rig {
  ovemu::BriselFakeOptions options;
  std::unique_ptr<ovemu::BriselFake> fake;
  ZTAPI::InterfaceBrisel dev;
  std::vector<float> depth = planeDepth();
  std::vector<uint8_t> amp = pattern(kW * kH, 5), raw = pattern(kRawW * kRawH, 9), algo = pattern(3000, 17);
  std::vector<uint8_t> jpeg = jpegOf(gradient());

  // `remote`: the fake at that address, answering searches, for a test
  // that opens it through the exports; else at 127.0.0.2, opened here.
  explicit Rig(int rgb_channels = 3, const std::string& remote = "") {
    options.address = remote.empty() ? "127.0.0.2" : remote;
    if (!remote.empty()) options.udp_port = 8088;
    fake.reset(new ovemu::BriselFake(options));
    fake->SetParamCapability(kParamCap);
    fake->SetFuncCapability(kFuncCap);
    fake->SetInt(OV_INT_3D_IMAGE_WIDTH, kW);
    fake->SetInt(OV_INT_3D_IMAGE_HEIGHT, kH);
    fake->SetInt(OV_INT_3D_AMPLITUDE_CHANNEL, 1);
    fake->SetInt(OV_INT_2D_IMAGE_WIDTH, kRgbW);
    fake->SetInt(OV_INT_2D_IMAGE_HEIGHT, kRgbH);
    fake->SetInt(OV_INT_2D_IMAGE_CHANNEL, rgb_channels);
    fake->SetInt(OV_INT_RAW_WIDTH, kRawW);
    fake->SetInt(OV_INT_RAW_HEIGHT, kRawH);
    for (int f : {OV_BOOL_ENABLE_3D_DEPTH_STREAM, OV_BOOL_ENABLE_3D_AMP_STREAM, OV_BOOL_ENABLE_2D_STREAM})
      fake->SetBool(f, true);
    fake->SetCalibration(OV_PTR_3D_INTRIC_PARAM, kIntr3d);
    fake->SetCalibration(OV_PTR_2D_INTRIC_PARAM, kIntr2d);
    fake->SetCalibration(OV_PTR_3D_EXTRIC_PARAM, kExtr);
    fake->SetImagePart(OV_PTR_3D_DEPTH_DATA, bytesOf(depth));
    fake->SetImagePart(OV_PTR_3D_AMP_DATA, amp);
    fake->SetImagePart(OV_PTR_RAW_DATA, raw);
    fake->SetImagePart(OV_PTR_2D_IMAGE_DATA, jpeg);
    fake->SetAlgoImage(algo);
    EXPECT_TRUE(fake->Start());
    if (!remote.empty()) return;
    std::string ip = options.address, local = "127.0.0.1";
    int port = -1;
    ZTAPI::OV_DEVICE_TYPE type = ZTAPI::OV_DEVICE_GUD7;
    EXPECT_EQ(0, dev.OpenDevice(ip, port, type, local, true, 0));
    dev.algo_timeout_ms = 600;
  }
  int trigger() { return dev.SetCmd(OV_CMD_SOFTWARE_TRIGGER); }
  int pulls(int code) {
    int n = 0;
    for (int c : fake->Codes()) n += c == code;
    return n;
  }
};

// Expected point of pixel i of the plane scene (both ray components over fx).
cv::Point3f planePoint(int i, float z) {
  const int row = i / kW, col = i % kW;
  return {static_cast<float>((col - kIntr3d[2]) / kIntr3d[0] * z),
          static_cast<float>((row - kIntr3d[3]) / kIntr3d[0] * z), z};
}

}  // namespace

TEST(BriselStream, PartsArePulledOncePerFrameWithTheSentBytes) {
  CAM_ENTER_NETNS();
  Rig rig;
  void* p = nullptr;
  // The frame record needs a trigger first.
  EXPECT_EQ(-26, rig.dev.GetPtrValue(OV_PTR_FRAME_DATA, &p));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(-26, static_cast<FrameInfo*>(p)->frame_state);
  ASSERT_EQ(0, rig.trigger());
  EXPECT_EQ(1, rig.fake->Triggers());

  // Each part is pulled once a frame; asked again, the frame hands out the
  // same bytes.
  struct Case {
    int id;
    std::vector<uint8_t> sent;
  } cases[] = {{OV_PTR_3D_DEPTH_DATA, bytesOf(rig.depth)}, {OV_PTR_3D_AMP_DATA, rig.amp}, {OV_PTR_RAW_DATA, rig.raw}};
  for (const Case& c : cases) {
    p = nullptr;
    ASSERT_EQ(0, rig.dev.GetPtrValue(c.id, &p)) << c.id;
    ASSERT_NE(nullptr, p) << c.id;
    EXPECT_EQ(0, std::memcmp(p, c.sent.data(), c.sent.size())) << c.id;
    void* again = nullptr;
    EXPECT_EQ(0, rig.dev.GetPtrValue(c.id, &again)) << c.id;
    EXPECT_EQ(p, again) << c.id;
    EXPECT_EQ(1, rig.pulls(c.id)) << c.id;
  }
  // Calibration blocks: doubles as floats in the device record.
  struct Cal {
    int id;
    const std::vector<double>& sent;
  } cals[] = {{OV_PTR_3D_INTRIC_PARAM, kIntr3d},
              {OV_PTR_3D_NEW_INTRIC_PARAM, kIntr3d},
              {OV_PTR_2D_INTRIC_PARAM, kIntr2d},
              {OV_PTR_2D_NEW_INTRIC_PARAM, kIntr2d},
              {OV_PTR_3D_EXTRIC_PARAM, kExtr}};
  for (const Cal& c : cals) {
    p = nullptr;
    ASSERT_EQ(0, rig.dev.GetPtrValue(c.id, &p)) << c.id;
    ASSERT_NE(nullptr, p);
    for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(static_cast<float>(c.sent[i]), static_cast<float*>(p)[i]);
  }
  // Image information: the frame's trigger number as id.
  ASSERT_EQ(0, rig.dev.GetPtrValue(OV_PTR_DEPTH_IMAGE_INFO, &p));
  ovwire::brisel::ImageInfo info;
  ASSERT_TRUE(ovwire::brisel::parseImageInfo(static_cast<uint8_t*>(p), 48, info));
  EXPECT_EQ(1u, info.frame_id);
  EXPECT_EQ(-2, rig.dev.GetPtrValue(6012, &p));

  // Points come from the depth already read, without another pull.
  const int depth_pulls = rig.pulls(OV_PTR_3D_DEPTH_DATA);
  ASSERT_EQ(0, rig.dev.GetPtrValue(OV_PTR_XYZ_DATA, &p));
  EXPECT_EQ(depth_pulls, rig.pulls(OV_PTR_3D_DEPTH_DATA));
  // A new frame pulls again.
  ASSERT_EQ(0, rig.trigger());
  ASSERT_EQ(0, rig.dev.GetPtrValue(OV_PTR_3D_DEPTH_DATA, &p));
  EXPECT_NE(nullptr, p);
  EXPECT_EQ(depth_pulls + 1, rig.pulls(OV_PTR_3D_DEPTH_DATA));
}

TEST(BriselStream, ColourEqualsOpenCvDecodeOfTheSentJpeg) {
  CAM_ENTER_NETNS();
  struct Case {
    int channels;
    int imread;
  } cases[] = {{3, cv::IMREAD_COLOR}, {1, cv::IMREAD_GRAYSCALE}};
  for (const Case& c : cases) {
    Rig rig(c.channels);
    ASSERT_EQ(0, rig.trigger());
    void* p = nullptr;
    ASSERT_EQ(0, rig.dev.GetPtrValue(OV_PTR_2D_IMAGE_DATA, &p)) << c.channels;
    ASSERT_NE(nullptr, p);
    cv::Mat want = cv::imdecode(rig.jpeg, c.imread);
    ASSERT_EQ(want.channels(), c.channels);
    cv::Mat got(kRgbH, kRgbW, CV_8UC(c.channels), p);
    EXPECT_EQ(0, cv::norm(want, got, cv::NORM_INF)) << c.channels;
    // Once per frame: asked again, the same image.
    void* again = nullptr;
    EXPECT_EQ(0, rig.dev.GetPtrValue(OV_PTR_2D_IMAGE_DATA, &again));
    EXPECT_EQ(p, again);
    rig.dev.Close();
  }
}

TEST(BriselStream, JpegSizesAndContentsThatAreRefused) {
  CAM_ENTER_NETNS();
  Rig rig;
  struct Case {
    const char* name;
    int32_t announce;
    std::vector<uint8_t> bytes;
    int rc;
  } cases[] = {
      {"zero size", 0, {}, -11},
      {"negative size", -5, rig.jpeg, -11},
      {"size far above the image", 64 << 20, rig.jpeg, -11},
      {"not a JPEG", 0, std::vector<uint8_t>(500, 0x41), -12},
      {"good again", 0, rig.jpeg, 0},
  };
  for (const Case& c : cases) {
    rig.fake->SetImagePart(OV_PTR_2D_IMAGE_DATA, c.bytes);
    rig.fake->SetJpegAnnounce(c.announce);
    ASSERT_EQ(0, rig.trigger()) << c.name;
    void* p = nullptr;
    EXPECT_EQ(c.rc, rig.dev.GetPtrValue(OV_PTR_2D_IMAGE_DATA, &p)) << c.name;
    EXPECT_EQ(c.rc == 0, p != nullptr) << c.name;
  }
}

TEST(BriselStream, PointCloudIsThePlaneAndItsFilesLoad) {
  CAM_ENTER_NETNS();
  Rig rig;
  ASSERT_EQ(0, rig.trigger());
  void* p = nullptr;
  ASSERT_EQ(0, rig.dev.GetPtrValue(OV_PTR_XYZ_DATA, &p));
  ASSERT_NE(nullptr, p);
  const float* xyz = static_cast<float*>(p);
  // Pixel 0 (first depth byte "0") is a point like any other; 1.0 and 0 are not.
  for (int i : {0, 3, kW - 1, kW * 57 + 200, kW * kH - 1}) {
    cv::Point3f want = planePoint(i, rig.depth[i]);
    EXPECT_NEAR(want.x, xyz[3 * i], 1.0) << i;
    EXPECT_NEAR(want.y, xyz[3 * i + 1], 1.0) << i;
    EXPECT_NEAR(want.z, xyz[3 * i + 2], 1.0) << i;
  }
  for (int i : {1, 2})
    for (int k = 0; k < 3; ++k) EXPECT_EQ(0.f, xyz[3 * i + k]) << i;
  const size_t valid = kW * kH - 2;

  ASSERT_EQ(0, rig.dev.SaveXYZ("plane.pcd"));
  pcl::PointCloud<pcl::PointXYZ> pcd;
  ASSERT_EQ(0, pcl::io::loadPCDFile("plane.pcd", pcd));
  ASSERT_EQ(valid, pcd.size());
  // Rows skip pixels 1 and 2: row k of the file is pixel k + 2 from k = 1 on.
  for (size_t k : {size_t(0), size_t(1), size_t(5000), valid - 1}) {
    const int pixel = k == 0 ? 0 : static_cast<int>(k) + 2;
    cv::Point3f want = planePoint(pixel, rig.depth[pixel]);
    EXPECT_NEAR(want.x, pcd[k].x, 1.0) << k;
    EXPECT_NEAR(want.y, pcd[k].y, 1.0) << k;
    EXPECT_NEAR(want.z, pcd[k].z, 1.0) << k;
  }
  std::ifstream in("plane.pcd");
  std::string line, last;
  std::vector<std::string> head;
  while (std::getline(in, line)) {
    if (head.size() < 10) head.push_back(line);
    last = line;
  }
  EXPECT_EQ("WIDTH " + std::to_string(valid), head[6]);
  EXPECT_EQ("POINTS " + std::to_string(valid), head[8]);
  EXPECT_EQ(" 33554431", last.substr(last.size() - 9));

  ASSERT_EQ(0, rig.dev.SaveXYZ("plane.PLY"));
  pcl::PointCloud<pcl::PointXYZ> ply;
  ASSERT_EQ(0, pcl::io::loadPLYFile("plane.PLY", ply));
  ASSERT_EQ(valid, ply.size());
  EXPECT_NEAR(pcd.back().x, ply.back().x, 1e-3);

  ASSERT_EQ(0, rig.dev.SaveXYZ("plane.txt"));
  std::ifstream txt("plane.txt");
  size_t lines = 0;
  for (std::string l; std::getline(txt, l);) ++lines;
  EXPECT_EQ(size_t(kW * kH), lines);

  struct Bad {
    const char* path;
    int rc;
    const char* error;
    bool file_left;
  } bads[] = {{"noextension", -16, "Error Filename", false},
              {"no/such/dir/plane.ply", -16, "Open File Error", false},
              {"plane.xyz", -2, nullptr, true}};
  for (const Bad& b : bads) {
    EXPECT_EQ(b.rc, rig.dev.SaveXYZ(b.path)) << b.path;
    if (b.error) {
      EXPECT_EQ(b.error, rig.dev.GetLastError());
    }
    EXPECT_EQ(b.file_left, access(b.path, F_OK) == 0) << b.path;
  }

  // A failing depth pull leaves no file behind and returns its code.
  ASSERT_EQ(0, rig.trigger());
  rig.fake->FailCode(OV_PTR_3D_DEPTH_DATA, "busy");
  EXPECT_EQ(-6, rig.dev.SaveXYZ("failed.pcd"));
  EXPECT_NE(0, access("failed.pcd", F_OK));
}

TEST(BriselStream, AlgorithmImagePiecesTable) {
  CAM_ENTER_NETNS();
  Rig rig;
  ASSERT_EQ(0, rig.dev.Start());
  struct Case {
    const char* name;
    ovemu::AlgoPieceSwitches sw;
    int rc;
  } cases[] = {
      {"in order", {}, 0},
      {"piece 1 lost", {{1}, {}, {}, -1, 0}, -19},
      {"piece 1 twice", {{}, {1}, {}, -1, 0}, 0},
      {"last before middle", {{}, {}, {0, 2, 1}, -1, 0}, 0},
      {"piece 0 last", {{}, {}, {2, 1, 0}, -1, 0}, -19},
      {"piece 2 also before 0", {{}, {}, {}, 2, 0}, 0},
      {"piece 2 only before 0", {{2}, {}, {}, 2, 0}, -19},
      {"announces more than 4 MiB", {{}, {}, {}, -1, 0x400001}, -19},
      {"announces more than its pieces carry", {{}, {}, {}, -1, 5000}, -19},
      {"in order again", {}, 0},
  };
  for (const Case& c : cases) {
    rig.fake->SetAlgoSwitches(c.sw);
    ASSERT_EQ(0, rig.trigger()) << c.name;
    void* p = nullptr;
    EXPECT_EQ(c.rc, rig.dev.GetPtrValue(OV_PTR_ALGORITHM_OUTPUT, &p)) << c.name;
    EXPECT_EQ(c.rc == 0, p != nullptr) << c.name;
    if (p) {
      EXPECT_EQ(rig.algo.size(), rig.dev.AlgoImageSize()) << c.name;
      EXPECT_EQ(0, std::memcmp(p, rig.algo.data(), rig.algo.size())) << c.name;
    }
    // Once per frame: asked again, the same image.
    void* again = nullptr;
    EXPECT_EQ(0, rig.dev.GetPtrValue(OV_PTR_ALGORITHM_OUTPUT, &again)) << c.name;
    EXPECT_EQ(p, again) << c.name;
  }
  // A full 640 x 480 image in 213 pieces.
  rig.algo = pattern(640 * 480, 33);
  rig.fake->SetAlgoImage(rig.algo);
  rig.fake->SetAlgoSwitches({});
  ASSERT_EQ(0, rig.trigger());
  void* p = nullptr;
  ASSERT_EQ(0, rig.dev.GetPtrValue(OV_PTR_ALGORITHM_OUTPUT, &p));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, std::memcmp(p, rig.algo.data(), rig.algo.size()));
  rig.dev.Stop();
}

TEST(BriselStream, FramesReachTheCallbackWithTheSentBytesAndIds) {
  CAM_ENTER_NETNS();
  Rig rig;
  struct Seen {
    std::mutex mu;
    std::vector<uint32_t> depth_ids, rgb_ids;
    std::vector<uint64_t> stamps;
    int depth_equal = 0, amp_equal = 0, algo_equal = 0, frames = 0, null_frames = 0;
    const Rig* rig;
  } seen;
  seen.rig = &rig;
  auto cb = [](FrameInfo* f, void* user) {
    Seen& s = *static_cast<Seen*>(user);
    std::lock_guard<std::mutex> g(s.mu);
    if (!f) {
      ++s.null_frames;
      return;
    }
    ++s.frames;
    if (f->frame_state != 0 || !f->frame_id) return;
    s.depth_ids.push_back(f->frame_id->depth_id);
    s.rgb_ids.push_back(f->frame_id->rgb_id);
    s.stamps.push_back(f->depth_data.sensor_timestamp);
    const auto depth = bytesOf(s.rig->depth);
    s.depth_equal += f->depth_data.data && f->depth_data.width == kW && f->depth_data.height == kH &&
                     std::memcmp(f->depth_data.data, depth.data(), depth.size()) == 0;
    s.amp_equal += f->amp_data.data && f->amp_data.channels == 1 &&
                   std::memcmp(f->amp_data.data, s.rig->amp.data(), s.rig->amp.size()) == 0;
    s.algo_equal += f->app_data.data_type == 17 && f->app_data.data &&
                    std::memcmp(f->app_data.data, s.rig->algo.data(), s.rig->algo.size()) == 0;
  };
  struct States {
    std::mutex mu;
    std::vector<int> v;
  } states;
  rig.dev.RegisterStatusCallback(
      [](CameraStatus* st, void* user) {
        auto* s = static_cast<States*>(user);
        std::lock_guard<std::mutex> g(s->mu);
        s->v.push_back(st->camera_state);
      },
      &states);
  EXPECT_EQ(1, rig.dev.RegistCallback(cb, &seen));
  // Trigger mode 0: the frame thread triggers by itself.
  ASSERT_EQ(0, rig.dev.SetIntValue(OV_INT_TRIGGER_MODE, 0));
  ASSERT_EQ(0, rig.dev.Start());
  const auto t0 = std::chrono::steady_clock::now();
  // Long enough for the one-second frame-rate window to close.
  EXPECT_TRUE(camtest::WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(seen.mu);
        return seen.depth_ids.size() >= 3 && camtest::MsSince(t0) > 1300;
      },
      10000));
  rig.dev.Stop();
  std::lock_guard<std::mutex> g(seen.mu);
  ASSERT_GE(seen.depth_ids.size(), 3u);
  EXPECT_EQ(0, seen.null_frames);
  EXPECT_EQ(static_cast<int>(seen.depth_ids.size()), seen.depth_equal);
  EXPECT_EQ(static_cast<int>(seen.depth_ids.size()), seen.amp_equal);
  EXPECT_EQ(static_cast<int>(seen.depth_ids.size()), seen.algo_equal);
  for (size_t i = 0; i < seen.depth_ids.size(); ++i) {
    // Each frame's parts carry the id of the trigger that made it.
    EXPECT_EQ(seen.depth_ids[i], seen.rgb_ids[i]);
    // seconds 1700000000 + id, nanoseconds 1000 x id
    const uint64_t id = seen.depth_ids[i];
    EXPECT_EQ((1700000000ull + id) * 1000000 + id, seen.stamps[i]) << "frame id " << id;
    if (i) {
      EXPECT_GT(seen.depth_ids[i], seen.depth_ids[i - 1]);
    }
  }
  EXPECT_LE(seen.depth_ids.back(), static_cast<uint32_t>(rig.fake->Triggers()));
  // The frame thread polls every 10 ms: at most 100 frames a second.
  OvFloatValueInfo info{};
  for (int id : {OV_FLOAT_3D_DEPTH_FPS, OV_FLOAT_3D_AMPLITUDE_FPS, OV_FLOAT_2D_IMAGE_FPS}) {
    EXPECT_EQ(0, rig.dev.GetFloatValue(id, &info, false));
    EXPECT_GT(info.cur_value, 0.f) << id;
    EXPECT_LE(info.cur_value, 101.f) << id;
  }
  rig.dev.UnRegisterStatusCallback();
  std::lock_guard<std::mutex> s(states.mu);
  ASSERT_GE(states.v.size(), 3u);
  EXPECT_EQ(2, states.v[states.v.size() - 2]);
  EXPECT_EQ(1, states.v.back());
}

TEST(BriselStream, NoCallbackRunsAfterUnregistering) {
  CAM_ENTER_NETNS();
  Rig rig;
  struct Calls {
    std::atomic<bool> inside{false};
    std::atomic<int> done{0};
  } calls;
  auto cb = [](FrameInfo*, void* user) {
    auto* c = static_cast<Calls*>(user);
    c->inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->done.fetch_add(1);
    c->inside = false;
  };
  EXPECT_EQ(1, rig.dev.RegistCallback(cb, &calls));
  ASSERT_EQ(0, rig.dev.SetIntValue(OV_INT_TRIGGER_MODE, 0));
  ASSERT_EQ(0, rig.dev.Start());
  ASSERT_TRUE(camtest::WaitFor([&] { return calls.inside.load(); }, 10000));
  rig.dev.UnRegistCallback();
  EXPECT_FALSE(calls.inside.load()) << "a callback still runs after unregistering returned";
  const int after = calls.done.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(after, calls.done.load());
  rig.dev.Stop();
}

namespace {

// The fake at 10.77.1.6 opened through the exports, its frame thread
// triggering by itself; no algorithm image, whose pieces would go to the
// command channel's peer address.
void openThroughExports(std::unique_ptr<Rig>& rig, OV_DEVICE_HANDLE& h) {
  ASSERT_EQ(0, camtest::Run("ip addr add 10.77.1.6/24 dev lo"));
  rig.reset(new Rig(3, "10.77.1.6"));
  rig->fake->SetInt(OV_INT_ALGORITHM_MODE, 0);
  OvDeviceInfo info;
  ASSERT_EQ(OV_SUCCESS, ZtOpenDevice(1, "10.77.1.6", &h, &info));
  ASSERT_EQ(OV_SUCCESS, ZtSetIntValue(h, OV_INT_TRIGGER_MODE, 0));
}

}  // namespace

// The frame callback (on the frame thread) and the status callback (on the
// thread whose start reports streaming) each end the other's registration
// and stop the stream.
TEST(BriselStream, TwoCallbacksEndEachOthersRegistration) {
  CAM_ENTER_NETNS();
  std::unique_ptr<Rig> rig;
  OV_DEVICE_HANDLE h = 0;
  ASSERT_NO_FATAL_FAILURE(openThroughExports(rig, h));
  camtest::CrossEndingRounds(h, 30, std::chrono::seconds(150));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
}

TEST(BriselStream, RegistrationsFromSeveralThreadsAtOnce) {
  CAM_ENTER_NETNS();
  std::unique_ptr<Rig> rig;
  OV_DEVICE_HANDLE h = 0;
  ASSERT_NO_FATAL_FAILURE(openThroughExports(rig, h));
  camtest::RegistrationsAtOnce(h, 4, camtest::StressRounds(25), "");
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
}

namespace {

// The status callback stops the stream while the frame callback runs and
// waits for that stop to return.
struct StopInside {
  std::mutex mu;
  std::condition_variable cv;
  std::function<int()> stop;
  // Under mu:
  bool starting = false, stopping = false, frame_in = false, release = false, frame_out = false;
  bool frame_out_at_stop = true;
  int frame_calls = 0, stop_result = 1;
};

void onStopInsideFrame(FrameInfo*, void* user) {
  auto* r = static_cast<StopInside*>(user);
  std::unique_lock<std::mutex> lock(r->mu);
  if (r->frame_calls++ > 0) return;
  r->frame_in = true;
  r->cv.notify_all();
  r->cv.wait_for(lock, std::chrono::seconds(20), [&] { return r->release; });
  r->frame_out = true;
  r->cv.notify_all();
}

void onStopInsideStatus(CameraStatus* s, void* user) {
  auto* r = static_cast<StopInside*>(user);
  std::unique_lock<std::mutex> lock(r->mu);
  if (s->camera_state != 2 || !r->starting || r->stopping) return;
  r->stopping = true;
  r->cv.wait_for(lock, std::chrono::seconds(10), [&] { return r->frame_in; });
  lock.unlock();
  const int stopped = r->stop();
  lock.lock();
  r->stop_result = stopped;
  r->frame_out_at_stop = r->frame_out;
}

}  // namespace

// Through the exports, and on an interface whose holder keeps it past its
// close: the stop does not wait for the frame callback, the close does.
TEST(BriselStream, StopInsideACallbackWaitsForNoOtherCallbackAndCloseWaitsForIt) {
  CAM_ENTER_NETNS();
  for (bool exports : {false, true}) {
    SCOPED_TRACE(exports ? "through the exports" : "the interface");
    std::unique_ptr<Rig> rig;
    OV_DEVICE_HANDLE h = 0;
    if (exports)
      ASSERT_NO_FATAL_FAILURE(openThroughExports(rig, h));
    else
      rig.reset(new Rig());
    ZTAPI::InterfaceBrisel& dev = rig->dev;
    StopInside r;
    if (exports)
      r.stop = [h] { return ZtStopStream(h); };
    else
      r.stop = [&dev] { return dev.Stop(), OV_SUCCESS; };
    camtest::RunBounded("a stop inside the status callback, then a close", std::chrono::seconds(120), [&] {
      if (exports) {
        ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, onStopInsideFrame, &r));
        ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(h, onStopInsideStatus, &r));
      } else {
        ASSERT_EQ(OV_SUCCESS, dev.SetIntValue(OV_INT_TRIGGER_MODE, 0));
        ASSERT_EQ(1, dev.RegistCallback(onStopInsideFrame, &r));
        dev.RegisterStatusCallback(onStopInsideStatus, &r);
      }
      {
        std::lock_guard<std::mutex> g(r.mu);
        r.starting = true;
      }
      // The status callback runs on this thread, inside the start.
      ASSERT_EQ(OV_SUCCESS, exports ? ZtStartStream(h) : dev.Start());
      {
        std::lock_guard<std::mutex> g(r.mu);
        ASSERT_TRUE(r.frame_in) << "no frame reached the callback";
        EXPECT_EQ(OV_SUCCESS, r.stop_result);
        EXPECT_FALSE(r.frame_out_at_stop) << "the stop waited for the frame callback";
      }
      bool frame_out_at_close = false;
      std::thread closer([&] {
        if (exports)
          EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
        else
          dev.Close();
        std::lock_guard<std::mutex> g(r.mu);
        frame_out_at_close = r.frame_out;
      });
      // A close that does not wait for the frame callback returns meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      {
        std::lock_guard<std::mutex> g(r.mu);
        r.release = true;
        r.cv.notify_all();
      }
      closer.join();
      EXPECT_TRUE(frame_out_at_close) << "the close returned while the frame callback ran";
      std::lock_guard<std::mutex> g(r.mu);
      EXPECT_EQ(1, r.frame_calls);
    });
  }
}

TEST(BriselStream, StartStopAndRestart) {
  CAM_ENTER_NETNS();
  Rig rig;
  ASSERT_EQ(0, rig.dev.Start());
  EXPECT_TRUE(rig.dev.Streaming());
  // A second start while the frame thread runs is refused, not waited for.
  EXPECT_EQ(-26, rig.dev.Start());
  rig.dev.Stop();
  EXPECT_FALSE(rig.dev.Streaming());
  EXPECT_EQ(1, rig.pulls(9));
  ASSERT_EQ(0, rig.dev.Start());
  ASSERT_EQ(0, rig.trigger());
  void* p = nullptr;
  EXPECT_EQ(0, rig.dev.GetPtrValue(OV_PTR_ALGORITHM_OUTPUT, &p));
  EXPECT_NE(nullptr, p);
  // Stop returns even when the device refuses STOP.
  rig.fake->FailCode(9, "no");
  rig.dev.Stop();
  EXPECT_EQ(2, rig.pulls(9));
  rig.fake->ClearFailures();

  // Port 21000 held by another socket: the start fails and starts nothing.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(21000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  EXPECT_EQ(-3, rig.dev.Start());
  EXPECT_FALSE(rig.dev.Streaming());
  ::close(holder);
  ASSERT_EQ(0, rig.dev.Start());
  rig.dev.Close();
  EXPECT_FALSE(rig.dev.Streaming());
}

TEST(BriselStream, SizesAboveTheBuffersAndStalledPulls) {
  CAM_ENTER_NETNS();
  Rig rig;
  // The device now says 640 wide; a size read alone does not re-create the
  // buffers, so the pull does that first and takes the larger image whole.
  std::vector<float> wide(640 * kH, 700.f);
  rig.fake->SetInt(OV_INT_3D_IMAGE_WIDTH, 640);
  rig.fake->SetImagePart(OV_PTR_3D_DEPTH_DATA, bytesOf(wide));
  OvIntValueInfo info{};
  ASSERT_EQ(0, rig.dev.GetIntValue(OV_INT_3D_IMAGE_WIDTH, &info, false));
  ASSERT_EQ(0, rig.trigger());
  void* p = nullptr;
  ASSERT_EQ(0, rig.dev.GetPtrValue(OV_PTR_3D_DEPTH_DATA, &p));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, std::memcmp(p, wide.data(), wide.size() * 4));
  EXPECT_EQ(640, rig.dev.Sizes().depth_width);

  // Four amplitude channels do not fit the three-channel buffer, however it
  // is re-created: refused before anything is received.
  rig.fake->SetInt(OV_INT_3D_AMPLITUDE_CHANNEL, 4);
  ASSERT_EQ(0, rig.dev.GetIntValue(OV_INT_3D_AMPLITUDE_CHANNEL, &info, false));
  const int amp_pulls = rig.pulls(OV_PTR_3D_AMP_DATA);
  p = nullptr;
  EXPECT_EQ(-11, rig.dev.GetPtrValue(OV_PTR_3D_AMP_DATA, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(amp_pulls, rig.pulls(OV_PTR_3D_AMP_DATA));

  // A pull whose data does not come within its limit fails with a network
  // error after about 4.5 s.
  rig.fake->StallPull(OV_PTR_RAW_DATA, 6000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-3, rig.dev.GetPtrValue(OV_PTR_RAW_DATA, &p));
  EXPECT_GE(camtest::MsSince(t0), 4000);
  EXPECT_EQ(nullptr, p);
}
