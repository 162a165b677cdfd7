// Brisel device interface against the fake Brisel camera on 127.0.0.0/8:
// command bytes on the wire, replies and errors, capability descriptions,
// typed features, filter edits, link loss and reconnection, firmware and the
// quality-sign memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include "cam_test_util.h"
#include "ov_child.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "brisel_fake.h"
#include "feature_ids.h"
#include "interface_brisel.h"

using namespace ZTAPI::feature;

namespace {

const char* kParamCap = R"({"capability_list":[
  {"first_exposure":{"min":10,"max":2000,"support":1}},
  {"tof_gain":{"min":0,"max":50,"support":2},"tof_depth":{"min":1,"max":2}},
  {"tof_width":{"max":640}},
  {"tof_height":{"max":480}},
  {"rgb_width":{"max":1920}},
  {"rgb_height":{"max":1080}},
  {"raw_height":{"max":2000}},
  {"confidence":{"min":0.1,"max":0.9,"support":1}},
  {"sensor_temperature":{"support":3}}]})";
const char* kFuncCap = R"({"capability_list":[
  {"enable_3d_depth":1},{"enable_2d_todepth":1},{"enable_3d_hflip":2},{"enable_2d_vflip":3},{"image_info":1}]})";

// A loopback address of its own per test, so tests and other programs on
// port 8088 never meet.
std::string freshAddress() {
  static std::atomic<int> counter{0};
  int n = counter++;
  return "127.81." + std::to_string(getpid() % 250) + "." + std::to_string(10 + n % 240);
}

struct Fixture {
  ovemu::BriselFakeOptions options;
  std::unique_ptr<ovemu::BriselFake> fake;
  ZTAPI::InterfaceBrisel dev;

  explicit Fixture(bool start = true, int file_port = -1) {
    options.address = freshAddress();
    options.file_port = file_port;
    fake.reset(new ovemu::BriselFake(options));
    fake->SetParamCapability(kParamCap);
    fake->SetFuncCapability(kFuncCap);
    fake->SetInt(OV_INT_3D_IMAGE_WIDTH, 640);
    fake->SetInt(OV_INT_3D_IMAGE_HEIGHT, 480);
    fake->SetInt(OV_INT_2D_IMAGE_WIDTH, 64);
    fake->SetInt(OV_INT_2D_IMAGE_HEIGHT, 48);
    fake->SetInt(OV_INT_RAW_WIDTH, 32);
    fake->SetInt(OV_INT_RAW_HEIGHT, 0);
    fake->SetText(OV_STRING_FILTER_PARAMS_INNER, R"({"filter_mode":2,"filter_module":{"smooth_level":1}})");
    EXPECT_TRUE(fake->Start());
    if (start) {
      EXPECT_EQ(open(), 0);
    }
  }
  int open() {
    std::string ip = options.address, local = "127.0.0.1";
    int port = -1;
    ZTAPI::OV_DEVICE_TYPE type = ZTAPI::OV_DEVICE_GUD7;
    int rc = dev.OpenDevice(ip, port, type, local, true, 0);
    EXPECT_EQ(port, 8088);
    return rc;
  }
  std::vector<uint8_t> lastCommand() {
    auto c = fake->Commands();
    return c.empty() ? std::vector<uint8_t>() : c.back();
  }
};

// The camera states a status callback was told, in order (the callback's
// user pointer is the log; declare it before the device so it outlives it).
struct StatusLog {
  static void Record(CameraStatus* s, void* self) {
    auto* log = static_cast<StatusLog*>(self);
    std::lock_guard<std::mutex> g(log->mu);
    log->states.push_back(s->camera_state);
  }
  std::vector<int> Told() {
    std::lock_guard<std::mutex> g(mu);
    return states;
  }
  std::mutex mu;
  std::vector<int> states;
};

}  // namespace

TEST(InterfaceBrisel, FreshObjectIsNotConnected) {
  ZTAPI::InterfaceBrisel dev;
  EXPECT_EQ(dev.GetLastError(), "success, no error.");
  EXPECT_FALSE(dev.IsOpened());
  ZTAPI::InterfaceBrisel::CommandLock exchange;
  EXPECT_EQ(dev.check(0, true, exchange), -15);
  EXPECT_FALSE(exchange.owns_lock());
  EXPECT_EQ(dev.GetLastError(), "Not Connected.");
  ZTAPI::DeviceInfo info;
  EXPECT_EQ(dev.GetDeviceInfo(info), 0);
  std::string ip = "300.1.1.1", local;
  int port = -1;
  ZTAPI::OV_DEVICE_TYPE type = 5001;
  EXPECT_EQ(dev.OpenDevice(ip, port, type, local, true, 0), -4);
}

TEST(InterfaceBrisel, GreetingDecidesTheOpen) {
  struct Case {
    const char* greeting;
    int open;
    bool opened;
    const char* error;
  } cases[] = {{"0", 0, true, nullptr},
               {"1", -9, false, "Device Has Been Connected by Other Client"},
               {"calibration missing", 0, true, "calibration missing"}};
  for (const Case& c : cases) {
    Fixture f(false);
    f.fake->SetGreeting(c.greeting);
    EXPECT_EQ(f.open(), c.open) << c.greeting;
    EXPECT_EQ(f.dev.IsOpened(), c.opened) << c.greeting;
    if (c.error) {
      EXPECT_EQ(f.dev.GetLastError(), c.error) << c.greeting;
    }
  }
}

// No descriptor left for the command socket (a host at its open-file
// limit): the open fails there and says so, it does not go on to connect
// without a socket. In a child, whose limit is lowered to the descriptors
// it has.
TEST(InterfaceBrisel, OpenWithoutADescriptorLeft) {
  const std::string address = freshAddress();
  const int status = ovtest::RunInChild([&] {
    const int probe = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    limit.rlim_cur = rlim_t(probe);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    ZTAPI::InterfaceBrisel dev;
    std::string ip = address, local = "127.0.0.1";
    int port = -1;
    ZTAPI::OV_DEVICE_TYPE type = ZTAPI::OV_DEVICE_GUD7;
    EXPECT_EQ(-3, dev.OpenDevice(ip, port, type, local, true, 0));
    EXPECT_EQ("Socket Descriptor:  errno[" + std::to_string(EMFILE) + "]", dev.GetLastError());
    EXPECT_FALSE(dev.IsOpened());
  });
  EXPECT_EQ(0, status);
}

TEST(InterfaceBrisel, SilentDeviceFailsTheOpenAndGetsTheCloseByte) {
  Fixture f(false);
  f.fake->SetSilent(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.open(), -3);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 4000);
  EXPECT_TRUE(camtest::WaitFor([&] { return f.fake->CloseBytes() == 1; }, 5000));
  EXPECT_FALSE(f.dev.IsOpened());
}

TEST(InterfaceBrisel, CommandBytesOnTheWire) {
  Fixture f;
  struct Case {
    int code;
    std::vector<uint8_t> bytes;
    // 0x2D00 reads as a get to the device, which then waits: it goes last.
  } cases[] = {{7, {0x37}}, {34, {0x52}}, {5002, {0x8A, 0x13}}, {65, {0x71}}, {12, {0x3C}}, {0x2D00, {0x00, 0x2D}}};
  for (const Case& c : cases) {
    ASSERT_EQ(f.dev.SendCmd(c.code), 0);
    ASSERT_TRUE(camtest::WaitFor([&] { return f.lastCommand() == c.bytes; }, 5000)) << c.code;
    f.dev.cleanSocketBuff();
  }
}

TEST(InterfaceBrisel, CapabilityDescriptionsFillTheTables) {
  Fixture f;
  auto& ints = f.dev.m_int_cap;
  // Only the first key of an element applies: "tof_gain", not "tof_depth".
  ASSERT_TRUE(ints.count(OV_INT_GAIN));
  EXPECT_FALSE(ints.count(OV_INT_MIN_DEPTH));
  EXPECT_FALSE(ints.count(OV_INT_MAX_DEPTH));
  EXPECT_FALSE(ints[OV_INT_GAIN].is_available);  // support 2
  EXPECT_EQ(ints[OV_INT_GAIN].max_value, 50);
  EXPECT_EQ(ints[OV_INT_FIRST_EXPOSURE].min_value, 10);
  EXPECT_EQ(ints[OV_INT_FIRST_EXPOSURE].max_value, 2000);
  // Host defaults where the device says nothing.
  struct Default {
    int id, cur, max, min;
  } defaults[] = {{OV_INT_2D_IMAGE_CHANNEL, 3, 3, 1},
                  {OV_INT_3D_AMPLITUDE_CHANNEL, 1, 3, 1},
                  {OV_INT_3D_DEPTH_DATA_TYPE, 5, 5, 0},
                  {OV_INT_3D_AMPLITUDE_DATA_TYPE, 0, 5, 0},
                  {OV_INT_2D_IMAGE_DATA_TYPE, 0, 5, 0}};
  for (const Default& d : defaults) {
    ASSERT_TRUE(ints.count(d.id)) << d.id;
    EXPECT_FALSE(ints[d.id].is_available);
    EXPECT_EQ(ints[d.id].max_value, d.max);
    EXPECT_EQ(ints[d.id].min_value, d.min);
  }
  EXPECT_EQ(ints[OV_INT_3D_DEPTH_DATA_TYPE].cur_value, 5);
  auto& floats = f.dev.m_float_cap;
  EXPECT_FLOAT_EQ(floats[OV_FLOAT_CONFIDENCE].min_value, 0.1f);
  EXPECT_FLOAT_EQ(floats[OV_FLOAT_SENSOR_TEMPERATURE].support, 3.f);
  auto& funcs = f.dev.m_func_cap;
  EXPECT_EQ(funcs[OV_BOOL_CONNECT_STATE], 2);
  for (int id : {OV_PTR_DEPTH_IMAGE_INFO, OV_PTR_AMP_IMAGE_INFO, OV_PTR_RGB_IMAGE_INFO}) EXPECT_EQ(funcs[id], 1);
  // Filter entries from the device's filter document.
  EXPECT_EQ(ints[OV_INT_FILTER_MODE].cur_value, 2);
  EXPECT_EQ(ints[OV_INT_FILTER_SMOOTH_LEVEL].cur_value, 1);
  // Version split at "#".
  ZTAPI::DeviceInfo info;
  ASSERT_EQ(f.dev.GetDeviceInfo(info), 1);
  EXPECT_EQ(info.firmware_ver, "V1.2.3");
  EXPECT_EQ(info.algor_version, "ALG2.0");
  // The device clock was set with a 64-byte block.
  // (no answer follows the block, so it may still be on its way)
  ASSERT_TRUE(camtest::WaitFor([&] { return f.fake->Block(38).size() == 64u; }, 2000));
  std::vector<uint8_t> date = f.fake->Block(38);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(date.data())), 19u);
  // A raw height of 0 from the device stands for 13312 rows.
  EXPECT_EQ(f.dev.Sizes().raw_height, 13312);
  EXPECT_EQ(f.dev.Sizes().depth_width, 640);
}

TEST(InterfaceBrisel, TypedFeaturesAgainstTheDevice) {
  Fixture f;
  OvIntValueInfo info{};
  // int set: code, "0", 4 bytes, "0".
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FIRST_EXPOSURE, 1500), 0);
  EXPECT_EQ(f.fake->Int(OV_INT_FIRST_EXPOSURE), 1500);
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FIRST_EXPOSURE, 2001), -4);
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FIRST_EXPOSURE, 9), -4);
  f.fake->SetInt(OV_INT_FIRST_EXPOSURE, 777);
  EXPECT_EQ(f.dev.GetIntValue(OV_INT_FIRST_EXPOSURE, &info, false), 0);
  EXPECT_EQ(info.cur_value, 777);
  EXPECT_EQ(f.dev.GetIntValue(OV_INT_FIRST_EXPOSURE, &info, true), 0);
  EXPECT_EQ(info.cur_value, 777);
  // Not available: the set is refused, the get still reads the device.
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_GAIN, 5), -2);
  EXPECT_EQ(f.dev.GetLastError(), "Not Support Set OV_INT_GAIN");
  f.fake->SetInt(OV_INT_GAIN, 33);
  EXPECT_EQ(f.dev.GetIntValue(OV_INT_GAIN, &info, false), 0);
  EXPECT_EQ(info.cur_value, 33);
  // No entry at all.
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_CODE_MODE, 1), -2);
  // Float and bool.
  EXPECT_EQ(f.dev.SetFloatValue(OV_FLOAT_CONFIDENCE, 0.25f), 0);
  EXPECT_FLOAT_EQ(f.fake->Float(OV_FLOAT_CONFIDENCE), 0.25f);
  EXPECT_EQ(f.dev.SetFloatValue(OV_FLOAT_CONFIDENCE, 0.95f), -4);
  OvFloatValueInfo finfo{};
  EXPECT_EQ(f.dev.GetFloatValue(OV_FLOAT_SENSOR_TEMPERATURE, &finfo, false), -2);
  EXPECT_EQ(f.dev.GetFloatValue(OV_FLOAT_3D_DEPTH_FPS, &finfo, false), 0);
  EXPECT_FALSE(finfo.is_available);
  EXPECT_EQ(f.dev.SetBoolValue(OV_BOOL_ENABLE_3D_DEPTH_STREAM, true), 0);
  bool on = false;
  EXPECT_EQ(f.dev.GetBoolValue(OV_BOOL_ENABLE_3D_DEPTH_STREAM, &on, false), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(f.dev.SetBoolValue(OV_BOOL_ENABLE_3D_HFLIP, true), -2);
  EXPECT_EQ(f.dev.GetLastError(), "Not Support Set OV_BOOL_ENABLE_3D_HFLIP");
  EXPECT_EQ(f.dev.GetBoolValue(OV_BOOL_ENABLE_2D_VFLIP, &on, false), -2);
  EXPECT_EQ(f.dev.GetLastError(), "Not Support Get OV_BOOL_ENABLE_2D_VFLIP");
  EXPECT_EQ(f.dev.SetBoolValue(OV_BOOL_CONNECT_STATE, true), -2);
  EXPECT_EQ(f.dev.GetBoolValue(OV_BOOL_CONNECT_STATE, &on, false), 0);
  EXPECT_TRUE(on);
  // Trigger mode without an entry is a host value.
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_TRIGGER_MODE, 2), -2);
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_TRIGGER_MODE, 0), 0);
  EXPECT_EQ(f.dev.GetIntValue(OV_INT_TRIGGER_MODE, &info, false), 0);
  EXPECT_EQ(info.cur_value, 0);
  EXPECT_EQ(info.max_value, 1);
  // Text blocks: 5 characters go out as 64 bytes.
  EXPECT_EQ(f.dev.SetStringValue(OV_STRING_CAMERA_ID, "CAM42"), 0);
  std::vector<uint8_t> block = f.fake->Block(OV_STRING_CAMERA_ID);
  ASSERT_EQ(block.size(), 64u);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 5), "CAM42");
  EXPECT_TRUE(std::all_of(block.begin() + 5, block.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(f.dev.SetStringValue(OV_STRING_DEVICE_VERSION, "x"), -2);
}

TEST(InterfaceBrisel, ReplyErrorGivesTheDeviceText) {
  Fixture f;
  f.fake->FailCode(OV_INT_FIRST_EXPOSURE, "exposure locked");
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FIRST_EXPOSURE, 100), -6);
  EXPECT_EQ(f.dev.GetLastError(), "exposure locked");
  f.fake->ClearFailures();
  // The link stays up: the next exchange works.
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FIRST_EXPOSURE, 100), 0);
  EXPECT_EQ(f.fake->Int(OV_INT_FIRST_EXPOSURE), 100);
}

TEST(InterfaceBrisel, FilterDocumentEdits) {
  Fixture f;
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FILTER_SMOOTH_LEVEL, 2), 0);
  nlohmann::json sent = nlohmann::json::parse(f.fake->Text(OV_STRING_FILTER_PARAMS));
  EXPECT_EQ(sent["filter_module"]["smooth_level"], 2);
  EXPECT_EQ(f.fake->Block(OV_STRING_FILTER_PARAMS).size(), 3072u);
  // The simple filter level needs filter mode 1.
  EXPECT_EQ(f.dev.SetFloatValue(OV_FLOAT_FILTER_LEVEL, 0.5f), -2);  // no entry: the document had no level
  f.dev.m_float_cap[OV_FLOAT_FILTER_LEVEL] = OvFloatValueInfo{true, 0.f, 1.f, 0.f, 1.f, {}};
  EXPECT_EQ(f.dev.SetFloatValue(OV_FLOAT_FILTER_LEVEL, 0.5f), -26);
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FILTER_MODE, 1), 0);
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FILTER_SMOOTH_LEVEL, 1), -4);  // needs mode 2
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FILTER_NOISE_LEVEL, 1), -2);   // not in the document
  EXPECT_EQ(f.dev.SetFloatValue(OV_FLOAT_FILTER_LEVEL, 0.5f), 0);
  sent = nlohmann::json::parse(f.fake->Text(OV_STRING_FILTER_PARAMS));
  EXPECT_EQ(sent["filter_mode"], 1);
  EXPECT_DOUBLE_EQ(sent["filter_level"].get<double>(), 0.5);
  EXPECT_EQ(sent["filter_module"]["smooth_level"], 2);
  // Compact, keys ascending.
  EXPECT_EQ(f.fake->Text(OV_STRING_FILTER_PARAMS), sent.dump());
}

TEST(InterfaceBrisel, UneditableFilterDocumentChangesNothing) {
  Fixture f(false);
  f.fake->SetText(OV_STRING_FILTER_PARAMS_INNER, R"({"filter_mode":2,"filter_module":7})");
  ASSERT_EQ(f.open(), 0);
  f.dev.m_int_cap[OV_INT_FILTER_SMOOTH_LEVEL] = OvIntValueInfo{true, 1, 3, 0, 1, {}};
  std::string before = f.dev.FilterJson();
  size_t commands = f.fake->Codes().size();
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FILTER_SMOOTH_LEVEL, 3), -16);
  EXPECT_EQ(f.dev.FilterJson(), before);
  EXPECT_TRUE(f.fake->Block(OV_STRING_FILTER_PARAMS).empty());
  EXPECT_EQ(f.fake->Codes().size(), commands);
}

// The camera's filter block holds 3072 bytes: an edit whose compact text
// would be longer is refused (it would reach the camera cut short), one
// that fills the block exactly goes out.
TEST(InterfaceBrisel, FilterEditBeyondItsBlockChangesNothing) {
  auto document = [](size_t length, const char* level) {
    // "1E1" is written back as "10.0": the compact text is one byte longer.
    std::string head = std::string(R"({"filter_mode":1,"filter_module":{"smooth_level":1},"filter_simple":)") +
                       R"({"filter_level":)" + level + R"(},"x":1E1,"pad":")";
    return head + std::string(length - head.size() - 2, 'p') + "\"}";
  };
  struct Case {
    size_t length;
    bool level;  // the simple level (else the filter mode)
    int want;
  } cases[] = {{3071, false, 0}, {3072, false, -16}, {3060, true, -16}, {3050, true, 0}};
  for (const Case& c : cases) {
    Fixture f(false);
    f.fake->SetText(OV_STRING_FILTER_PARAMS_INNER, document(c.length, "0.5"));
    ASSERT_EQ(f.open(), 0);
    const std::string before = f.dev.FilterJson();
    ASSERT_EQ(before.size(), c.length);
    // 0.3f is written back as 0.30000001192092896, 16 bytes more than 0.5.
    const int rc = c.level ? f.dev.SetFloatValue(OV_FLOAT_FILTER_LEVEL, 0.3f) : f.dev.SetIntValue(OV_INT_FILTER_MODE, 1);
    EXPECT_EQ(rc, c.want) << c.length;
    const std::vector<uint8_t> block = f.fake->Block(OV_STRING_FILTER_PARAMS);
    if (c.want != 0) {
      EXPECT_TRUE(f.dev.FilterJson() == before) << c.length;
      EXPECT_TRUE(block.empty()) << c.length;
      continue;
    }
    const std::string sent = f.dev.FilterJson();
    ASSERT_LE(sent.size(), 3072u);
    ASSERT_EQ(block.size(), 3072u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), block.begin())) << c.length;
    EXPECT_EQ(std::count(block.begin() + sent.size(), block.end(), 0), 3072 - static_cast<long>(sent.size()));
    EXPECT_EQ(nlohmann::json::parse(sent)["x"], 10.0);
  }
}

// An image offset the device gives no maximum for may reach the image's
// largest size on that axis.
TEST(InterfaceBrisel, OffsetBoundsDefaultToTheImageSize) {
  Fixture f(false);
  f.fake->SetParamCapability(R"({"capability_list":[{"tof_width":{"max":640}},{"tof_height":{"max":480}},
    {"3d_offset_x":{"min":2}},{"3d_offset_y":{"support":1}}]})");
  ASSERT_EQ(f.open(), 0);
  auto& ints = f.dev.m_int_cap;
  ASSERT_TRUE(ints.count(OV_INT_3D_IMAGE_OFFSET_X));
  ASSERT_TRUE(ints.count(OV_INT_3D_IMAGE_OFFSET_Y));
  EXPECT_EQ(640, ints[OV_INT_3D_IMAGE_OFFSET_X].max_value);
  EXPECT_EQ(2, ints[OV_INT_3D_IMAGE_OFFSET_X].min_value);
  EXPECT_EQ(480, ints[OV_INT_3D_IMAGE_OFFSET_Y].max_value);
  EXPECT_EQ(0, ints[OV_INT_3D_IMAGE_OFFSET_Y].min_value);
}

TEST(InterfaceBrisel, ImpossibleImageSizeKeepsSizesAndBuffers) {
  Fixture f(false);
  f.fake->SetParamCapability(
      R"({"capability_list":[{"tof_width":{"max":2147483647}},{"tof_height":{"max":2147483647}}]})");
  ASSERT_EQ(f.open(), 0);
  auto before = f.dev.Sizes();
  auto rays = f.dev.RayTable();
  ASSERT_EQ(rays->size(), static_cast<size_t>(2 * 640 * 480));
  // Rays stay zero when the intrinsics cannot be fetched.
  EXPECT_TRUE(std::all_of(rays->begin(), rays->end(), [](float v) { return v == 0.f; }));
  // Sizes whose product does not fit, and a depth image beyond 4096 x 4096
  // (its buffers would take 27 bytes a pixel at once).
  const int32_t sizes[][2] = {{2000000000, 2000000000}, {4097, 4096}};
  for (const auto& wh : sizes) {
    SCOPED_TRACE(wh[0]);
    f.fake->SetInt(OV_INT_3D_IMAGE_HEIGHT, wh[1]);
    EXPECT_EQ(f.dev.SetIntValue(OV_INT_3D_IMAGE_WIDTH, wh[0]), -11);
    EXPECT_EQ(f.dev.Sizes().depth_width, before.depth_width);
    EXPECT_EQ(f.dev.Sizes().depth_height, before.depth_height);
    EXPECT_EQ(f.dev.RayTable(), rays);
  }
}

TEST(InterfaceBrisel, SoftwareTriggerAndNewFrame) {
  Fixture f;
  EXPECT_EQ(f.dev.SetCmd(OV_CMD_GET_NEW_FRAME), -26);
  EXPECT_EQ(f.dev.SetCmd(OV_CMD_SOFTWARE_TRIGGER), 0);
  EXPECT_EQ(f.lastCommand(), (std::vector<uint8_t>{0x89, 0x13}));  // the device code 5001
  EXPECT_EQ(f.dev.SetCmd(OV_CMD_GET_NEW_FRAME), 0);
  EXPECT_EQ(f.dev.SetCmd(OV_CMD_RESET_PARAM), -2);
}

// Restart and version-return are commands without an answer: each goes
// out as its two bytes and the call answers 0.
TEST(InterfaceBrisel, DeviceCommandsGoOnTheWire) {
  Fixture f;
  struct Case {
    int id;
    std::vector<uint8_t> bytes;
  } cases[] = {{OV_CMD_RETURN_VERSION, {0x8A, 0x13}}, {OV_CMD_RESTART_DEVICE, {0x8B, 0x13}}};
  for (const Case& c : cases) {
    const size_t before = f.fake->Codes().size();
    EXPECT_EQ(0, f.dev.SetCmd(c.id)) << c.id;
    EXPECT_TRUE(camtest::WaitFor([&] { return f.fake->Codes().size() == before + 1; }, 5000)) << c.id;
    EXPECT_EQ(c.bytes, f.lastCommand()) << c.id;
  }
}

TEST(InterfaceBrisel, RoiSendsCornersAndRefreshesSizes) {
  Fixture f;
  f.fake->SetInt(OV_INT_3D_IMAGE_WIDTH, 320);
  f.fake->SetInt(OV_INT_3D_IMAGE_HEIGHT, 240);
  EXPECT_EQ(f.dev.SetRoIOffset(10, 20, 320, 240, 0), 0);
  std::vector<uint8_t> b = f.fake->Block(23);
  ASSERT_EQ(b.size(), 16u);
  int32_t v[4];
  std::memcpy(v, b.data(), 16);
  EXPECT_EQ(v[0], 10);
  EXPECT_EQ(v[1], 20);
  EXPECT_EQ(v[2], 330);
  EXPECT_EQ(v[3], 260);
  EXPECT_EQ(f.dev.Sizes().depth_width, 320);
  f.dev.SetStarted(true);
  EXPECT_EQ(f.dev.SetRoIOffset(0, 0, 10, 10, 0), -26);
  // No entry: through the bool, which is locked while streaming.
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_RGBD_ALIGN_MODE, 1), -26);
}

TEST(InterfaceBrisel, LinkLossReportsThreeThenFourAndFeaturesKeepWorking) {
  StatusLog log;
  Fixture f;
  f.dev.RegisterStatusCallback(StatusLog::Record, &log);
  f.fake->DropLink();
  // The next exchange finds the link gone; the heartbeat probes and reconnects.
  OvIntValueInfo info{};
  f.dev.GetIntValue(OV_INT_FIRST_EXPOSURE, &info, false);
  ASSERT_TRUE(camtest::WaitFor(
      [&] {
        const std::vector<int> states = log.Told();
        return !states.empty() && states.back() == 4;
      },
      10000));
  {
    const std::vector<int> states = log.Told();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], 2);  // at registration: open with its socket
    EXPECT_EQ(states[states.size() - 2], 3);
  }
  EXPECT_GE(f.fake->Connections(), 2);
  f.fake->SetInt(OV_INT_FIRST_EXPOSURE, 555);
  EXPECT_EQ(f.dev.GetIntValue(OV_INT_FIRST_EXPOSURE, &info, false), 0);
  EXPECT_EQ(info.cur_value, 555);
  f.dev.UnRegisterStatusCallback();
}

// A callback registered while the link is being made again is told at
// once that the device is open (its socket gone), then the reconnection.
TEST(InterfaceBrisel, StatusCallbackRegisteredDuringAReconnection) {
  StatusLog log;
  Fixture f;
  auto told = [&] { return log.Told(); };
  f.dev.RegisterStatusCallback(StatusLog::Record, &log);
  // The camera is gone: nothing answers on its address any more.
  f.fake->Stop();
  OvIntValueInfo info{};
  EXPECT_NE(0, f.dev.GetIntValue(OV_INT_FIRST_EXPOSURE, &info, false));
  ASSERT_TRUE(camtest::WaitFor([&] { return !told().empty() && told().back() == 3; }, 10000));
  const size_t before = told().size();
  f.dev.RegisterStatusCallback(StatusLog::Record, &log);
  std::vector<int> now = told();
  ASSERT_EQ(before + 1, now.size());
  EXPECT_EQ(1, now.back()) << "opened, the reconnection still running";
  ASSERT_TRUE(f.fake->Start());
  EXPECT_TRUE(camtest::WaitFor([&] { return told().back() == 4; }, 10000));
  f.dev.UnRegisterStatusCallback();
}

// A temperature read answered with one byte of its four fails at its limit
// with a link error and returns at once; the heartbeat then probes the link
// ("R", and reads the answer). Exchanges another thread began meanwhile are
// not cut by the probe: each has its reply and its data whole, on the same
// link. The camera answers slowly, so each exchange outlasts the
// heartbeat's look at the link.
TEST(InterfaceBrisel, ExchangesBesideTheProbeAfterALinkError) {
  Fixture f;
  f.dev.m_float_cap[OV_FLOAT_DEVICE_TEMPERATURE] = OvFloatValueInfo{true, 0.f, 60.f, 0.f, 1.f, {}};
  f.fake->SetInt(OV_INT_FIRST_EXPOSURE, 777);
  f.fake->FailCode(34, "x");
  f.fake->SetReplyDelayMs(100);
  std::thread reader([&] {
    OvFloatValueInfo t{};
    f.dev.GetFloatValue(OV_FLOAT_DEVICE_TEMPERATURE, &t, false);
  });
  auto temperatureQueries = [&] {
    auto c = f.fake->Codes();
    return std::count(c.begin(), c.end(), 34);
  };
  // The reader holds the device from its query to its link error.
  const bool queried = camtest::WaitFor([&] { return temperatureQueries() == 1; }, 5000);
  std::vector<int> results, values;
  for (int i = 0; queried && i < 3; ++i) {
    OvIntValueInfo info{};
    results.push_back(f.dev.GetIntValue(OV_INT_FIRST_EXPOSURE, &info, false));
    values.push_back(info.cur_value);
  }
  reader.join();
  ASSERT_TRUE(queried);
  EXPECT_EQ(std::vector<int>(3, 0), results);
  EXPECT_EQ(std::vector<int>(3, 777), values);
  // The link error was probed (the query and the probe), on the first link.
  EXPECT_TRUE(camtest::WaitFor([&] { return temperatureQueries() >= 2; }, 5000));
  EXPECT_EQ(1, f.fake->Connections());
}

TEST(InterfaceBrisel, IdleLinkGetsOneKeepAliveAfterFiveSeconds) {
  Fixture f;
  int before = f.fake->KeepAlives();
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(before, f.fake->KeepAlives()) << "nothing before five idle seconds";
  ASSERT_TRUE(camtest::WaitFor([&] { return f.fake->KeepAlives() == before + 1; }, 1500));
  auto c = f.fake->Commands();
  EXPECT_EQ(std::vector<uint8_t>{0x30}, c.back()) << "a single \"0\"";
}

TEST(InterfaceBrisel, CloseSendsTheCloseByteAndStopsTheChannel) {
  Fixture f;
  f.dev.Close();
  EXPECT_FALSE(f.dev.IsOpened());
  EXPECT_TRUE(camtest::WaitFor([&] { return f.fake->CloseBytes() == 1; }, 5000));
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FIRST_EXPOSURE, 100), -15);
  EXPECT_EQ(f.dev.GetLastError(), "Not Connected.");
  // Reopen in place.
  EXPECT_EQ(f.open(), 0);
  EXPECT_EQ(f.dev.SetIntValue(OV_INT_FIRST_EXPOSURE, 100), 0);
}

TEST(InterfaceBrisel, FirmwareStreamedInPieces) {
  Fixture f;
  struct Name {
    const char* name;
    bool accepted;
  } names[] = {{"fw.BIN", true}, {"fw.Zip", true}, {"fw.bin.txt", false}, {"firmware", false}};
  std::vector<uint8_t> bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  for (const Name& n : names) {
    {
      std::ofstream out(n.name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    int rc = f.dev.SetStringValue(OV_STRING_FIRMWARE_NAME, n.name);
    if (!n.accepted) {
      EXPECT_EQ(rc, -16) << n.name;
      EXPECT_EQ(f.dev.GetLastError(), "File Format Error");
      continue;
    }
    EXPECT_EQ(rc, 0) << n.name;
    EXPECT_EQ(f.fake->Firmware(), bytes);
    // The device restarts: the heartbeat reconnects and the features work again.
    OvIntValueInfo info{};
    EXPECT_TRUE(camtest::WaitFor([&] { return f.dev.GetIntValue(OV_INT_FIRST_EXPOSURE, &info, false) == 0; }, 8000));
  }
  EXPECT_EQ(f.dev.SetStringValue(OV_STRING_FIRMWARE_NAME, "missing.bin"), -16);
  EXPECT_EQ(f.dev.GetLastError(), "Open File missing.bin Error");
}

TEST(InterfaceBrisel, QualitySignMemory) {
  Fixture f;
  std::string sign(64, 'Q');
  f.fake->SetText(OV_STRING_QUALITY_SIGN, sign);
  unsigned char* data = nullptr;
  unsigned length = 5;
  EXPECT_EQ(f.dev.OperCustomMem(0, 60, &data, length, false), -1);
  length = 4;
  ASSERT_EQ(f.dev.OperCustomMem(0, 60, &data, length, false), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "QQQ");
  EXPECT_EQ(data[3], 0);  // only 63 bytes are kept
  char* text = nullptr;
  ASSERT_EQ(f.dev.GetStringValue(OV_STRING_QUALITY_SIGN, &text), 0);
  EXPECT_EQ(std::strlen(text), 63u);
  // A write patches the block as read and sends all 64 bytes, zero bytes
  // included: a patch past the end of a shorter sign is kept, not cut at
  // the sign's first zero byte as a text would be.
  struct Case {
    std::string sign;
    unsigned offset;
    std::string patch, sent;  // sent: the block's first bytes, zeros after
  } cases[] = {{std::string(64, 'Q'), 10, "ab", std::string(10, 'Q') + "ab" + std::string(51, 'Q')},
               {"ABC", 10, "ab", std::string("ABC\0\0\0\0\0\0\0ab", 12)},
               {"ABC", 2, "xyz", "ABxyz"},
               {"", 0, "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign + " at " + std::to_string(c.offset));
    f.fake->SetText(OV_STRING_QUALITY_SIGN, c.sign);
    std::vector<unsigned char> patch(c.patch.begin(), c.patch.end());
    unsigned char* p = patch.data();
    length = static_cast<unsigned>(patch.size());
    ASSERT_EQ(f.dev.OperCustomMem(1, c.offset, &p, length, false), 0);
    std::vector<uint8_t> expected(64, 0);
    std::copy(c.sent.begin(), c.sent.end(), expected.begin());
    EXPECT_EQ(expected, f.fake->Block(OV_STRING_QUALITY_SIGN));
  }
}

TEST(InterfaceBrisel, UploadsGoOverTheFileChannel) {
  Fixture f(true, 9900);
  {
    std::ofstream("a.txt") << "alpha";
    std::ofstream("b.txt") << "beta";
  }
  EXPECT_EQ(f.dev.UpLoadFiles({"a.txt", "b.txt", "missing.txt"}, 7), -2);
  EXPECT_EQ(f.dev.UpLoadFiles({"a.txt", "b.txt", "missing.txt"}, 3), 0);
  EXPECT_EQ(f.dev.upload_tcp_file("a.txt", 35, 0), 0);
}

namespace {

// Answers every datagram on UDP 8088 with `text`, from `own` address.
class Stranger {
 public:
  Stranger(const std::string& own, const std::string& text) : own_(own), text_(text) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8088);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    thread_ = std::thread([this] {
      while (run_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        if (::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) continue;
        int out = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        ::inet_pton(AF_INET, own_.c_str(), &me.sin_addr);
        if (::bind(out, reinterpret_cast<sockaddr*>(&me), sizeof(me)) == 0)
          ::sendto(out, text_.data(), text_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        ::close(out);
      }
    });
  }
  ~Stranger() {
    run_ = false;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  std::string own_, text_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> run_{true};
  std::thread thread_;
};

}  // namespace

TEST(InterfaceBriselSetIp, BroadcastAnswersFromTheDeviceOnly) {
  CAM_ENTER_NETNS();
  ASSERT_EQ(0, camtest::Run("ip route add broadcast 255.255.255.255 dev lo table local"));
  for (const char* a : {"10.78.1.1/24", "10.78.1.6/24", "10.78.1.7/24"})
    ASSERT_EQ(0, camtest::Run(std::string("ip addr add ") + a + " dev lo"));
  ovemu::BriselFakeOptions o;
  o.address = "10.78.1.6";
  o.udp_port = 8088;
  ovemu::BriselFake fake(o);
  ASSERT_TRUE(fake.Start());
  struct Case {
    const char* answer;
    const char* stranger;  // another host answering every broadcast
    const char* new_ip;
    int result;
    const char* error;
  } cases[] = {{"0", nullptr, "10.78.1.50", 0, nullptr},
               {"ip in use", nullptr, "10.78.1.51", -6, "ip in use"},
               {"0", "refused", "10.78.1.52", 0, nullptr},  // the stranger's text does not count
               {"0", nullptr, "10.78.1.6", 0, nullptr},     // the address it has: nothing sent
               {"0", nullptr, "10.78.1", -4, "Invalid Input IP."}};
  size_t sent = 0;
  for (const Case& c : cases) {
    fake.SetSetIpAnswer(c.answer);
    std::unique_ptr<Stranger> stranger;
    if (c.stranger) {
      stranger.reset(new Stranger("10.78.1.7", c.stranger));
      ASSERT_TRUE(stranger->ok());
    }
    ZTAPI::InterfaceBrisel dev;
    dev.SetAddress("10.78.1.6");
    auto t0 = std::chrono::steady_clock::now();
    // A 15-character id goes out cut to 11 characters, as the device knows it.
    EXPECT_EQ(c.result, dev.SetCameraInfo(c.new_ip, "", "", "", "", "BS000000123XYZW")) << c.new_ip;
    if (c.error) {
      EXPECT_EQ(c.error, dev.GetLastError());
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (c.result == 0 && std::string(c.new_ip) != "10.78.1.6") {
      EXPECT_GE(ms, 1900) << "waits the whole two seconds";
      ++sent;
    }
    if (c.result == -6) ++sent;
  }
  std::vector<std::string> requests = fake.SetIpRequests();
  ASSERT_EQ(sent, requests.size());
  EXPECT_EQ("10.78.1.50", requests[0]);
}
