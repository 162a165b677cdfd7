// The emulator program as a new user runs it, in a network namespace of its
// own: its default depth format streams frames through the exports, another
// format is refused by the depth path with a log line, its 2-D frames of
// each kind reach the host, its MSOP and laser-scan switches serve the side
// channels from outside, and a camera killed mid-stream and started again is
// taken back.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "device_gige.h"
#include "ov_test_util.h"
#include "twod_frames.h"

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

// Opened through the exports once the program says it listens (started
// under a sanitizer on a loaded machine, it may take seconds to).
OV_DEVICE_HANDLE OpenProgram(camtest::Child& program) {
  if (!program.WaitForOutput("listening on ", 60000)) return 0;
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
    camtest::Child program(Program(c.args), true);
    OV_DEVICE_HANDLE h = OpenProgram(program);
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

// --help says every switch on standard output and ends the program at once.
TEST(EmulatorProgram, HelpListsTheSwitches) {
  const std::string command = ovtest::BinaryDir() + "/bin/ov_gige_emulator --help";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, out);
  std::string text;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof(buffer), out)) text.append(buffer, n);
  EXPECT_EQ(0, pclose(out));
  // Each switch the usage lines name is explained on a line of its own.
  const size_t explained = text.find("\n  --");
  ASSERT_NE(std::string::npos, explained) << text;
  std::set<std::string> named;
  for (size_t at = text.find("--"); at < explained; at = text.find("--", at + 2))
    named.insert(text.substr(at, text.find_first_of(" ]\n", at) - at));
  EXPECT_GE(named.size(), 25u) << text;
  for (const std::string& s : named)
    EXPECT_NE(std::string::npos, text.find("\n  " + s + " ", explained)) << s << " not explained in:\n" << text;
  for (const char* s : {"mono8", "mono16", "rgb8", "rgba8", "uyvy", "yv12", "BT.601 video range",
                        "16 + (3x + 5y) % 220", "need distinct --id and --mac", "OV_CMD_SAVE_PARAM answers 2"})
    EXPECT_NE(std::string::npos, text.find(s)) << s << " not in:\n" << text;
}

// Two emulators on one network, as --help says: with their own --id and
// --mac both are listed and open; with the same ones the host lists one
// camera (one handle) and, that one open, opening the listed camera again
// answers -1.
TEST(EmulatorProgram, TwoCamerasNeedTheirOwnIdAndMac) {
  CAM_ENTER_NETNS();
  ASSERT_EQ(0, camtest::Run("ip route add broadcast 255.255.255.255 dev lo table local"));
  for (const char* a : {"10.78.1.1/24", "10.78.1.5/24", "10.78.1.6/24"})
    ASSERT_EQ(0, camtest::Run(std::string("ip addr add ") + a + " dev lo"));
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own --id and --mac" : "defaults");
    auto program = [&](const char* ip, const char* id, const char* mac) {
      std::vector<std::string> a = {ovtest::BinaryDir() + "/bin/ov_gige_emulator",
                                    "--ip",
                                    ip,
                                    "--netmask",
                                    "255.255.255.0",
                                    "--broadcast",
                                    "--seconds",
                                    "60"};
      if (own) a.insert(a.end(), {"--id", id, "--mac", mac});
      return std::make_unique<camtest::Child>(a, true);
    };
    auto first = program("10.78.1.5", "0123456789abcde5", "00:1a:2b:3c:4d:05");
    auto second = program("10.78.1.6", "0123456789abcde6", "00:1a:2b:3c:4d:06");
    ASSERT_TRUE(first->WaitForOutput("listening on ", 60000));
    ASSERT_TRUE(second->WaitForOutput("listening on ", 60000));
    // A search listens 500 ms: searched again until both could have
    // answered in one (with one handle there is never a second record).
    OvDeviceInfo* list = nullptr;
    int count = 0, most = 0;
    for (int i = 0; i < 60 && count < 2 && (own || i < 4); ++i) {
      ASSERT_EQ(OV_SUCCESS, ZtGetDeviceList(&list, &count, 0));
      most = std::max(most, count);
    }
    EXPECT_EQ(own ? 2 : 1, most);
    std::vector<OV_DEVICE_HANDLE> opened;
    OV_DEVICE_HANDLE h = 0;
    OvDeviceInfo info;
    ASSERT_EQ(OV_SUCCESS, ZtOpenDevice(0, "0", &h, &info));
    opened.push_back(h);
    if (own) {
      EXPECT_EQ(OV_SUCCESS, ZtOpenDevice(0, "1", &h, &info));
      if (h != opened[0]) opened.push_back(h);
      EXPECT_EQ(2u, opened.size()) << "two handles";
    } else {
      ASSERT_EQ(OV_SUCCESS, ZtGetDeviceList(&list, &count, 0));
      EXPECT_EQ(OV_ERROR, ZtOpenDevice(0, "0", &h, &info));
    }
    for (OV_DEVICE_HANDLE x : opened) EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(x));
  }
}

// The 2-D image of the first frame that carries one.
struct TwoD {
  std::mutex mu;
  FrameDataBlock block{};
  std::vector<uint8_t> bytes;
  int frames = 0;
  int with_depth = 0;  // frames carrying depth beside the 2-D image
};

void onTwoDFrame(FrameInfo* f, void* user) {
  auto* got = static_cast<TwoD*>(user);
  const FrameDataBlock& b = f->rgb_data;
  if (b.data == nullptr || b.width <= 0 || b.height <= 0 || b.channels <= 0) return;
  std::lock_guard<std::mutex> g(got->mu);
  if (f->depth_data.data) ++got->with_depth;
  if (got->frames++ > 0) return;
  got->block = b;
  const size_t n = size_t(b.width) * b.height * b.channels * (b.data_type == 2 ? 2 : 1);
  got->bytes.assign(static_cast<const uint8_t*>(b.data), static_cast<const uint8_t*>(b.data) + n);
}

// `--twod KIND` as a colour host sees it: raw pixels as the camera sent
// them, with the channels and value size of their format; packed 4:2:2 and
// planar 4:2:0 frames as BGR, equal to OpenCV's conversion of the frame
// sent, or as sent with another 2-D output format (UYVY two channels, YV12
// one channel of the height's rows, its chroma planes after them), with or
// without depth in the same frames. The camera's 2-D size is that of its
// frames, within its maximum.
TEST(EmulatorProgram, TwoDFramesOfEachKindBySwitch) {
  CAM_ENTER_NETNS();
  constexpr int W = 640, H = 480;
  struct Case {
    const char* kind;
    int output_format;  // OV_INT_2D_IMAGE_OUTPUT_FORMAT
    int channels, data_type;
    int code;  // OpenCV's conversion to BGR, -1 for none
    bool depth = false;
  } cases[] = {{"mono8", 8, 1, 0, -1},
               {"mono16", 8, 1, 2, -1},
               {"rgb8", 8, 3, 0, -1},
               {"rgba8", 8, 4, 0, -1},
               {"uyvy", 8, 3, 0, cv::COLOR_YUV2BGR_UYVY},
               {"yv12", 8, 3, 0, cv::COLOR_YUV2BGR_YV12},
               {"uyvy", 6, 2, 0, -1},
               {"yv12", 5, 1, 0, -1},
               {"yv12", 5, 1, 0, -1, true},
               {"yv12", 8, 3, 0, cv::COLOR_YUV2BGR_YV12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " output format " + std::to_string(c.output_format) +
                 (c.depth ? " with depth" : ""));
    ovemu::TwoDKind kind;
    ASSERT_TRUE(ovemu::TwoDKindNamed(c.kind, kind));
    std::vector<uint8_t> sent = ovemu::TwoDFrame(kind, W, H), expected = sent;
    if (c.code >= 0) {
      cv::Mat source(c.code == cv::COLOR_YUV2BGR_YV12 ? H * 3 / 2 : H, W,
                     c.code == cv::COLOR_YUV2BGR_YV12 ? CV_8UC1 : CV_8UC2, sent.data()),
          bgr;
      cv::cvtColor(source, bgr, c.code);
      expected.assign(bgr.data, bgr.data + bgr.total() * bgr.elemSize());
    }
    // What the record describes (of YV12 as sent: the luma rows).
    expected.resize(std::min(expected.size(), size_t(W) * H * c.channels * (c.data_type == 2 ? 2 : 1)));
    camtest::Child program(Program({"--twod", c.kind}), true);
    OV_DEVICE_HANDLE h = OpenProgram(program);
    ASSERT_NE(0u, h);
    for (int id : {1041, 1042}) {  // OV_INT_2D_IMAGE_WIDTH, OV_INT_2D_IMAGE_HEIGHT
      OvIntValueInfo v{};
      ASSERT_EQ(OV_SUCCESS, ZtGetIntValue(h, id, &v));
      EXPECT_EQ(id == 1041 ? W : H, v.cur_value) << id;
      EXPECT_LE(v.cur_value, v.max_value) << id;
    }
    TwoD got;
    ASSERT_EQ(OV_SUCCESS, ZtSetBoolValue(h, OV_BOOL_ENABLE_2D_STREAM, true));
    ASSERT_EQ(OV_SUCCESS, ZtSetBoolValue(h, OV_BOOL_ENABLE_3D_DEPTH_STREAM, c.depth));
    if (c.output_format != 8) ASSERT_EQ(OV_SUCCESS, ZtSetIntValue(h, OV_INT_2D_IMAGE_OUTPUT_FORMAT, c.output_format));
    ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, onTwoDFrame, &got));
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
    const bool received = camtest::WaitFor(
        [&] {
          std::lock_guard<std::mutex> g(got.mu);
          return got.frames > 0 && (!c.depth || got.with_depth > 0);
        },
        20000);
    ZtStopStream(h);
    ZtUnregisterFrameCallback(h);
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
    ASSERT_TRUE(received) << (got.frames > 0 ? "no 2-D frame with depth" : "no 2-D frame");
    EXPECT_EQ(W, got.block.width);
    EXPECT_EQ(H, got.block.height);
    EXPECT_EQ(c.channels, got.block.channels);
    EXPECT_EQ(c.data_type, got.block.data_type);
    EXPECT_TRUE(got.bytes == expected) << "pixels differ from those sent";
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
    camtest::Child program(Program(on ? std::vector<std::string>{"--msop", "--laser"} : std::vector<std::string>{}),
                           true);
    ASSERT_TRUE(program.WaitForOutput("listening on ", 60000));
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

// A state file the camera cannot write (its folder is a file, or a folder
// stands in its place: both hold for root too) is said on the program's
// standard error when the library has it save, and no temporary file is
// left; one it can write is written and nothing is said.
TEST(EmulatorProgram, SaysWhenItCannotWriteItsStateFile) {
  CAM_ENTER_NETNS();
  {
    std::ofstream f("file");
    f << "a file, not a folder";
  }
  std::filesystem::create_directory("folder");
  struct Case {
    const char* state;
    const char* said;  // null: nothing said, the file is written
  } cases[] = {{"state", nullptr},
               {"file/state", "cannot write the state file file/state (Not a directory)"},
               {"folder", "cannot write the state file folder (Is a directory)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    std::vector<std::string> args = Program({"--state", c.state});
    args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>stderr.txt"});
    std::filesystem::remove("stderr.txt");
    camtest::Child program(args, true);
    OV_DEVICE_HANDLE h = OpenProgram(program);
    ASSERT_NE(0u, h);
    // The save command is not among this camera's functions: answered 2,
    // nothing sent, nothing saved.
    EXPECT_EQ(OV_W_NOT_SUPPORT, ZtSetCmd(h, OV_CMD_SAVE_PARAM));
    EXPECT_FALSE(std::filesystem::exists(c.state) && std::filesystem::is_regular_file(c.state));
    // Enabling a stream is one of the features the library has the camera
    // save: that write saves.
    ASSERT_EQ(OV_SUCCESS, ZtSetBoolValue(h, OV_BOOL_ENABLE_3D_DEPTH_STREAM, true));
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
    auto said = [] { return camtest::FileText("stderr.txt"); };
    if (c.said == nullptr) {
      EXPECT_TRUE(camtest::WaitFor([&] { return std::filesystem::is_regular_file(c.state); }, 5000));
      EXPECT_EQ(std::string::npos, said().find("cannot write")) << said();
    } else {
      EXPECT_TRUE(camtest::WaitFor([&] { return said().find(c.said) != std::string::npos; }, 5000)) << said();
    }
    EXPECT_FALSE(std::filesystem::exists(std::string(c.state) + ".tmp"));
  }
}

// Connection states the host's status callback saw, in order.
struct States {
  std::mutex mu;
  std::vector<int> seen;
  static void record(CameraStatus* s, void* user) {
    auto* self = static_cast<States*>(user);
    std::lock_guard<std::mutex> g(self->mu);
    self->seen.push_back(s->camera_state);
  }
  bool sawAfter(size_t from, int state) {
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = from; i < seen.size(); ++i)
      if (seen[i] == state) return true;
    return false;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return seen.size();
  }
};

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// The register writes of a trace file (address, value), in order.
Writes tracedWrites(const std::string& path) {
  Writes out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind, address, value;
    if (l >> kind >> address >> value && kind == "WRITEREG")
      out.emplace_back(std::stoul(address, nullptr, 16), std::stoul(value, nullptr, 16));
  }
  return out;
}

// Index of the first write at or after `from` that `match` takes; -1 when none.
template <typename F>
int findWrite(const Writes& writes, int from, F match) {
  for (size_t i = size_t(std::max(from, 0)); i < writes.size(); ++i)
    if (match(writes[i].first, writes[i].second)) return static_cast<int>(i);
  return -1;
}

// The camera is killed (SIGKILL) while it streams and started again on the
// same address. With its saved stream enables it streams again once the
// host has taken it back; without them (no state file) the host says why
// nothing comes, and frames come once the host stops, enables a stream and
// starts; with reconnection off the host leaves the streams stopped.
TEST(EmulatorProgram, KilledAndRestartedMidStream) {
  CAM_ENTER_NETNS();
  struct Case {
    const char* what;
    bool state_file, auto_reconnect, frames_again;
  } cases[] = {{"saved enables", true, true, true},
               {"nothing saved", false, true, false},
               {"reconnection off", true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char tmpl[] = "/tmp/ov_restart_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    auto args = [&](const std::string& trace) {
      std::vector<std::string> a = {ovtest::BinaryDir() + "/bin/ov_gige_emulator",
                                    "--ip",
                                    "127.0.0.1",
                                    "--seconds",
                                    "120",
                                    "--stream",
                                    "--trace",
                                    dir + "/" + trace};
      if (c.state_file) a.insert(a.end(), {"--state", dir + "/state"});
      return a;
    };
    camtest::LogCapture log;
    States states;
    Frames frames;
    auto first = std::make_unique<camtest::Child>(args("trace1"), true);
    OV_DEVICE_HANDLE h = OpenProgram(*first);
    ASSERT_NE(0u, h);
    // On every path, a failed assertion's return included: the library's
    // threads end before the records they report to, and no folder is left.
    struct CleanUp {
      OV_DEVICE_HANDLE h;
      std::string dir;
      bool closed = false;
      OV_STATE close() {
        closed = true;
        ZtStopStream(h);
        ZtUnregisterFrameCallback(h);
        ZtUnregisterCameraStatusCallback(h);
        return ZtCloseDevice(h);
      }
      ~CleanUp() {
        if (!closed) close();
        std::filesystem::remove_all(dir);
      }
    } clean_up{h, dir};
    ASSERT_EQ(OV_SUCCESS, ZtRegisterCameraStatusCallback(h, States::record, &states));
    if (!c.auto_reconnect) {
      ASSERT_EQ(OV_SUCCESS, ZtSetBoolValue(h, OV_BOOL_ENABLE_AUTO_RECONNECT, false));
    }
    ASSERT_EQ(OV_SUCCESS, ZtSetBoolValue(h, OV_BOOL_ENABLE_3D_DEPTH_STREAM, true));
    ASSERT_EQ(OV_SUCCESS, ZtRegisterFrameCallback(h, onFrame, &frames));
    ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
    ASSERT_TRUE(camtest::WaitFor([&] { return frames.count.load() > 0; }, 10000)) << "no frame";

    const size_t before_kill = states.size();
    ASSERT_NE(-1, first->Stop(SIGKILL));
    EXPECT_TRUE(camtest::WaitFor([&] { return states.sawAfter(before_kill, 3); }, 20000)) << "connection lost";
    const int frames_before = frames.count.load();
    auto second = std::make_unique<camtest::Child>(args("trace2"));
    EXPECT_TRUE(camtest::WaitFor([&] { return states.sawAfter(before_kill, 4); }, 30000)) << "reconnected";
    const Writes writes = tracedWrites(dir + "/trace2");
    const int privilege = findWrite(writes, 0, [](uint32_t a, uint32_t v) { return a == 0x0A00 && v == 2; });
    EXPECT_NE(-1, privilege) << "control privilege taken again";
    const int start = findWrite(writes, privilege, [](uint32_t a, uint32_t v) { return a == 0x10000000 && v == 1; });
    if (c.frames_again) {
      EXPECT_TRUE(camtest::WaitFor([&] { return frames.count.load() > frames_before; }, 20000)) << "no frame again";
      // Privilege, then a stream channel's destination (this host) and port,
      // then start.
      auto channel_reg = [](uint32_t a, uint32_t base) {
        return a >= base && a < base + 0x100 && (a - base) % 0x40 == 0;
      };
      const int destination = findWrite(
          writes, privilege, [&](uint32_t a, uint32_t v) { return channel_reg(a, 0x0D18) && v == 0x7F000001; });
      ASSERT_NE(-1, destination);
      const uint32_t port_reg = writes[size_t(destination)].first - 0x18;
      const int port = findWrite(writes, destination, [&](uint32_t a, uint32_t v) { return a == port_reg && v != 0; });
      EXPECT_NE(-1, port);
      EXPECT_GT(start, port) << "started after the channel was set";
    } else if (c.auto_reconnect) {
      EXPECT_TRUE(camtest::WaitFor([&] { return log.Count("please enable any stream") > 0; }, 10000))
          << "the log says why nothing streams";
      EXPECT_EQ(frames_before, frames.count.load());
      // What the host does then: stop, enable what it wants, start. Right
      // after status 4 the library may still be ending its reconnection,
      // and a write answers "reconnecting" until it has.
      OV_STATE enabled = OV_E_RECONNECTING;
      camtest::WaitFor(
          [&] {
            ZtStopStream(h);
            enabled = ZtSetBoolValue(h, OV_BOOL_ENABLE_3D_DEPTH_STREAM, true);
            return enabled != OV_E_RECONNECTING;
          },
          10000);
      ASSERT_EQ(OV_SUCCESS, enabled);
      ASSERT_EQ(OV_SUCCESS, ZtStartStream(h));
      EXPECT_TRUE(camtest::WaitFor([&] { return frames.count.load() > frames_before; }, 10000))
          << "frames once the host enabled a stream again";
    } else {
      // The streams are restarted before the host hears it is back: none was.
      EXPECT_EQ(-1, start) << "streams stay stopped";
      EXPECT_EQ(frames_before, frames.count.load());
    }
    EXPECT_EQ(OV_SUCCESS, clean_up.close());
  }
}

}  // namespace
