// Discovery and opening through the exports, in a network namespace of the
// test's own: two emulated cameras found by a search and opened by index,
// address, serial number and camera id; the directed search; the fixed
// local interface; the loopback shortcut; refused arguments.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "device_manager.h"
#include "emulated_camera.h"
#include "gvcp_wire.h"
#include "interface_base.h"
#include "ov_camera_api.h"
#include "ov_child.h"

namespace {

using namespace ZTAPI;

class ApiOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    ASSERT_EQ(0, camtest::Run("ip route add broadcast 255.255.255.255 dev lo table local"));
    for (const char* a : {"10.78.1.1/24", "10.78.1.5/24", "10.78.1.6/24"})
      ASSERT_EQ(0, camtest::Run(std::string("ip addr add ") + a + " dev lo"));
  }
  void TearDown() override {
    for (auto& c : cams)
      if (c) c->Stop();
  }
  ovemu::GigeEmulator* camera(const std::string& ip, uint8_t mac, const std::string& serial) {
    ovemu::EmulatorConfig c;
    c.bind_ip = ip;
    c.port = 3956;
    c.listen_broadcast = true;
    c.mac[5] = mac;
    c.netmask = "255.255.255.0";
    c.serial = serial;
    c.camera_id = "cafe0000beef" + std::to_string(1000 + mac);
    cams.push_back(camtest::EmulatedCamera(c));
    EXPECT_TRUE(cams.back()->Start());
    return cams.back().get();
  }
  std::vector<std::unique_ptr<ovemu::GigeEmulator>> cams;
};

struct Listed {
  uint64_t handle;
  std::string ip, sn, id;
};

std::vector<Listed> listAll() {
  OvDeviceInfo* list = nullptr;
  int count = -1;
  EXPECT_EQ(OV_SUCCESS, ZtGetDeviceList(&list, &count, 0));
  std::vector<Listed> out;
  for (int i = 0; i < count; ++i) out.push_back({list[i].handle, list[i].ip, list[i].sn, list[i].id});
  return out;
}

TEST_F(ApiOpen, ByIndexAddressSerialAndCameraId) {
  camera("10.78.1.5", 0x05, "snA5");
  camera("10.78.1.6", 0x06, "snB6");
  std::vector<Listed> list = listAll();
  ASSERT_EQ(2u, list.size());
  auto byIp = [&](const std::string& ip) {
    for (const auto& l : list)
      if (l.ip.substr(0, l.ip.find(':')) == ip) return l;
    return Listed{};
  };
  const Listed a = byIp("10.78.1.5"), b = byIp("10.78.1.6");
  ASSERT_NE(0u, a.handle);
  ASSERT_NE(0u, b.handle);
  EXPECT_EQ("SNB6", b.sn) << "serial numbers are listed in capitals";
  // A 16-character camera id is listed by its characters 1-8 and 13-16, in capitals.
  EXPECT_EQ("CAFE00001005", a.id);
  struct Case {
    int mode;
    std::string param;
    int result;
    uint64_t handle;  // opened camera, or 0
  } cases[] = {
      {0, "1", OV_SUCCESS, list[1].handle},
      {0, "0", OV_SUCCESS, list[0].handle},
      {0, "zero", OV_SUCCESS, list[0].handle},  // text that is no number reads as 0
      {0, "2", OV_E_INPUT_ILLEGAL, 0},
      {0, "-1", OV_E_INPUT_ILLEGAL, 0},
      {0, "99999999999999999999", OV_E_INPUT_ILLEGAL, 0},
      {1, "10.78.1.5:3956", OV_SUCCESS, a.handle},
      {1, "10.78.1.6:1234", OV_SUCCESS, b.handle},  // the port does not count
      {1, "10.78.1.6", OV_SUCCESS, b.handle},
      {2, "SNB6", OV_SUCCESS, b.handle},
      {2, "SNB", OV_E_INPUT_ILLEGAL, 0},
      {2, "snB6", OV_SUCCESS, b.handle},  // as the camera was given it
      {2, "sna5", OV_SUCCESS, a.handle},
      {2, "snb", OV_E_INPUT_ILLEGAL, 0},
      {3, a.id, OV_SUCCESS, a.handle},
      {3, "cafe00001006", OV_SUCCESS, b.handle},
      {3, b.id + "x", OV_E_INPUT_ILLEGAL, 0},
      // The whole id, as the camera was given it.
      {3, "cafe0000beef1005", OV_SUCCESS, a.handle},
      {3, "CAFE0000BEEF1006", OV_SUCCESS, b.handle},
      {3, "cafe0000beef1007", OV_E_INPUT_ILLEGAL, 0},
      {3, "cafe0000bee01006", OV_E_INPUT_ILLEGAL, 0},  // the characters the list leaves out count
      {7, "10.78.1.5", OV_E_INPUT_ILLEGAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.param);
    OV_DEVICE_HANDLE h = 0;
    OvDeviceInfo info;
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(c.result, ZtOpenDevice(c.mode, c.param.c_str(), &h, &info));
    if (c.result != OV_SUCCESS) {
      EXPECT_EQ("Not Found Matched Device " + c.param, camtest::CommonError());
      continue;
    }
    EXPECT_EQ(c.handle, h);
    EXPECT_EQ(c.handle, info.handle);
    EXPECT_EQ(OV_DEVICE_PAV8, info.dev_type);
    EXPECT_EQ(c.handle == a.handle ? a.ip : b.ip, std::string(info.ip));
    EXPECT_NE(nullptr, DeviceManager::Instance().IsInDevMap(h));
    camtest::LogCapture log;
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
    EXPECT_EQ(1u, log.Count(",handle=" + std::to_string(h))) << log.Text();
    EXPECT_EQ(nullptr, DeviceManager::Instance().IsInDevMap(h));
  }
}

// The device list a search leaves stays for the process: tests of opening
// without any search run in a process of their own.
TEST_F(ApiOpen, WithoutASearchOnlyAnAddressIsLookedFor) {
  if (!ovtest::FreshProcessForThisTest()) return;
  camera("10.78.1.6", 0x06, "snB6");
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  for (int mode : {0, 2, 3, 9}) {
    EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtOpenDevice(mode, "0", &h, &info)) << mode;
    EXPECT_EQ(" not found any device", camtest::CommonError());
  }
  // An address: a search aimed at it, then the opening.
  ASSERT_EQ(OV_SUCCESS, ZtOpenDevice(1, "10.78.1.6:3956", &h, &info));
  EXPECT_EQ("10.78.1.6:3956", std::string(info.ip));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  // An address nobody answers for.
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtOpenDevice(1, "10.78.1.9", &h, &info));
  EXPECT_EQ(" not found any device", camtest::CommonError());
}

TEST_F(ApiOpen, AnUnlistedAddressIsSearchedForExceptWithAFixedInterface) {
  camera("10.78.1.5", 0x05, "snA5");
  ASSERT_EQ(1u, listAll().size());
  camera("10.78.1.6", 0x06, "snB6");  // not in the list yet
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtOpenDeviceFixedEth(1, "10.78.1.6", "10.78.1.1", &h, &info));
  EXPECT_EQ("Not Found Matched Device 10.78.1.6", camtest::CommonError());
  {
    OvDeviceInfo* list = nullptr;
    int count = 0;
    DeviceManager::Instance().GetDevlist(&list, &count);
    EXPECT_EQ(1, count) << "no search was made";
  }
  ASSERT_EQ(OV_SUCCESS, ZtOpenDevice(1, "10.78.1.6", &h, &info));
  EXPECT_EQ("SNB6", std::string(info.sn));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  ASSERT_EQ(OV_SUCCESS, ZtOpenDeviceFixedEth(2, "SNB6", "10.78.1.1", &h, &info));
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  ASSERT_EQ(OV_SUCCESS, ZtOpenDeviceFixedEth_("10.78.1.6:3956", 0, "10.78.1.1", &h, &info));
  EXPECT_EQ(OV_DEVICE_PAV8, info.dev_type) << "the type from the list";
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
}

TEST_F(ApiOpen, LoopbackShortcutForTheExactAddressOnly) {
  if (!ovtest::FreshProcessForThisTest()) return;
  ovemu::EmulatorConfig c;
  c.bind_ip = "127.0.0.1";
  cams.push_back(camtest::EmulatedCamera(c));
  ASSERT_TRUE(cams.back()->Start());
  for (int mode : {1, 0, 3}) {
    OV_DEVICE_HANDLE h = 0;
    OvDeviceInfo info;
    ASSERT_EQ(OV_SUCCESS, ZtOpenDevice(mode, "127.0.0.1", &h, &info)) << mode;
    EXPECT_EQ(OV_DEVICE_PAV8, info.dev_type);
    EXPECT_EQ(0, std::strncmp(info.ip, "127.0.0.1", 9));
    EXPECT_EQ(h, info.handle);
    OvDeviceInfo* list = nullptr;
    int count = -1;
    DeviceManager::Instance().GetDevlist(&list, &count);
    EXPECT_EQ(0, count) << "opened without any search";
    EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
  }
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtOpenDevice(1, "127.0.0.12", &h, &info));
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtOpenDevice(0, "127.0.0.1 ", &h, &info)) << "not the exact text";
}

TEST(ApiOpenArgs, RefusedArgumentsAndTexts) {
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"param", [&] { return ZtOpenDevice(0, nullptr, &h, &info); }, OV_E_INPUT_ILLEGAL},
      {"handle", [&] { return ZtOpenDevice(0, "0", nullptr, &info); }, OV_E_INPUT_ILLEGAL},
      {"record", [&] { return ZtOpenDevice(1, "127.0.0.1", &h, nullptr); }, OV_E_INPUT_ILLEGAL},
      {"local", [&] { return ZtOpenDeviceFixedEth(0, "0", nullptr, &h, &info); }, OV_E_INPUT_ILLEGAL},
      {"fixed record", [&] { return ZtOpenDeviceFixedEth(0, "0", "1.2.3.4", &h, nullptr); }, OV_E_INPUT_ILLEGAL},
      {"address", [&] { return ZtOpenDevice_(nullptr, 1005, &h, &info); }, OV_ERROR},
      {"fixed address", [&] { return ZtOpenDeviceFixedEth_("1.2.3.4", 1005, nullptr, &h, &info); }, OV_ERROR},
      {"direct handle", [&] { return ZtOpenDevice_("1.2.3.4", 1005, nullptr, &info); }, OV_E_INPUT_ILLEGAL},
      {"direct record", [&] { return ZtOpenDeviceFixedEth_("1.2.3.4", 1005, "1.2.3.5", &h, nullptr); },
       OV_E_INPUT_ILLEGAL},
  };
  for (const Case& c : cases) {
    ZTAPI::SetCommonError("before");
    EXPECT_EQ(c.result, c.call()) << c.name;
    EXPECT_EQ("input param illegal", camtest::CommonError()) << c.name;
  }
  camtest::LogCapture log;
  OvDeviceInfo* list = reinterpret_cast<OvDeviceInfo*>(&h);
  int count = 5;
  EXPECT_EQ(OV_SUCCESS, ZtGetDeviceList(&list, &count, 5));
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(0, count);
  EXPECT_EQ(1u, log.Count("warning|search local loop device, do noting in ZtGetDeviceList"));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtGetDeviceList(nullptr, &count, 0));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtGetDeviceList(&list, nullptr, 0));
  EXPECT_EQ(2u, log.Count("error|devlist or devnum is null, input param illegal"));

  const std::string sixteen = "192.168.100.1000";
  struct IpCase {
    const char *ip, *mask, *gateway;
    int result;
    const char* line;
  } ips[] = {
      {sixteen.c_str(), nullptr, nullptr, OV_E_INPUT_ILLEGAL, "error| ip illegal when ZtSetCameraIp"},
      {nullptr, nullptr, nullptr, OV_E_INPUT_ILLEGAL, "error| ip illegal when ZtSetCameraIp"},
      {"10.1.1.1", "255.255.255.2550", nullptr, OV_E_INPUT_ILLEGAL, "error| netmask illegal when ZtSetCameraIp"},
      {"10.1.1.1", nullptr, "10.100.100.10000", OV_E_INPUT_ILLEGAL, "error| gateway illegal when ZtSetCameraIp"},
      // A camera the manager never found: nothing is sent.
      {"10.1.1.1", "255.255.255.0", "10.1.1.254", OV_E_DEVICE_NOT_FOUND, nullptr},
  };
  for (const IpCase& c : ips) {
    log.Clear();
    EXPECT_EQ(c.result, ZtSetCameraIp(4242, c.ip, c.mask, c.gateway));
    if (c.line) {
      EXPECT_EQ(1u, log.Count(c.line)) << log.Text();
    }
  }
}

}  // namespace

// A host that took a camera's control and died (no release, no more
// heartbeats) keeps it for the camera's heartbeat time-out: ZtOpenDevice
// answers OV_E_CTRL_PERMISS_ERROR meanwhile, and an open retried as the
// header says succeeds once that time has passed.
TEST_F(ApiOpen, ControlOfAHostGoneLapsesAfterTheHeartbeatTimeOut) {
  if (!ovtest::FreshProcessForThisTest()) return;
  constexpr uint32_t kHeartbeatMs = 1500;
  ovemu::EmulatorConfig c;
  c.bind_ip = "127.0.0.1";
  c.heartbeat_ms = kHeartbeatMs;
  cams.push_back(camtest::EmulatedCamera(c));
  ASSERT_TRUE(cams.back()->Start());
  // The gone host: one write of the control register, acknowledged.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(3956);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<uint8_t> take = ovwire::gvcp::buildWriteRegCmd(1, {{0x0A00, 2}});
  ASSERT_EQ(ssize_t(take.size()), sendto(s, take.data(), take.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  timeval wait{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  uint8_t ack[64];
  ASSERT_GT(recv(s, ack, sizeof(ack), 0), 0);
  const auto gone = std::chrono::steady_clock::now();
  close(s);
  ASSERT_FALSE(cams.back()->PrivilegeHolder().empty());
  OV_DEVICE_HANDLE h = 0;
  OvDeviceInfo info;
  EXPECT_EQ(OV_E_CTRL_PERMISS_ERROR, ZtOpenDevice(1, "127.0.0.1", &h, &info));
  int r = OV_E_CTRL_PERMISS_ERROR;
  for (int tries = 0; tries < 200 && r == OV_E_CTRL_PERMISS_ERROR; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = ZtOpenDevice(1, "127.0.0.1", &h, &info);
  }
  ASSERT_EQ(OV_SUCCESS, r);
  EXPECT_GE(std::chrono::steady_clock::now() - gone, std::chrono::milliseconds(kHeartbeatMs))
      << "control came back before the time-out";
  EXPECT_EQ(OV_SUCCESS, ZtCloseDevice(h));
}
