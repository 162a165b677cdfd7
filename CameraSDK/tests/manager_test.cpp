// The device manager in a network namespace of its own: two emulated GigE
// cameras on two subnets and one fake Brisel camera (and Aravis' fake camera
// as a foreign device); search, device list per thread, open, reopen in
// place, close, last errors, concurrent opens, network settings by the open
// interface and by the FORCEIP broadcast.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "brisel_fake.h"
#include "cam_test_util.h"
#include "device_component.h"
#include "device_manager.h"
#include "emulated_camera.h"
#include "foreign_camera.h"
#include "gvcp_wire.h"
#include "interface_base.h"
#include "pcap_file.h"

namespace ZTAPI {
// The search's own counters, which tell the tests when a search runs.
struct DeviceManagerTestAccess {
  static std::atomic<int>& searchCount(DeviceManager& m) { return m.m_searchCount; }
  static std::atomic<bool>& forceIpRunning(DeviceManager& m) { return m.m_forceIpRunning; }
};
}  // namespace ZTAPI

namespace {

using namespace ZTAPI;
using Access = DeviceManagerTestAccess;

const uint64_t kHandleA = 0x001a2b3c4d01ull, kHandleB = 0x001a2b3c4d02ull;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    ASSERT_EQ(0, camtest::Run("ip route add broadcast 255.255.255.255 dev lo table local"));
    for (const char* a : {"10.77.1.1/24", "10.77.2.1/24", "10.77.1.5/24", "10.77.2.5/24", "10.77.1.6/24"})
      ASSERT_EQ(0, camtest::Run(std::string("ip addr add ") + a + " dev lo"));
    a = camera("10.77.1.5", 0x01);
    b = camera("10.77.2.5", 0x02);
    ovemu::BriselFakeOptions o;
    o.address = "10.77.1.6";
    o.udp_port = 8088;
    o.camera_id = "BS000000123";
    o.mac = "02:00:00:00:01:23";
    brisel.reset(new ovemu::BriselFake(o));
    ASSERT_TRUE(brisel->Start());
  }
  void TearDown() override {
    brisel.reset();
    if (a) a->Stop();
    if (b) b->Stop();
  }
  std::unique_ptr<ovemu::GigeEmulator> camera(const std::string& ip, uint8_t last_mac_byte) {
    ovemu::EmulatorConfig c;
    c.bind_ip = ip;
    c.port = 3956;
    c.listen_broadcast = true;
    c.mac[5] = last_mac_byte;
    c.netmask = "255.255.255.0";
    c.camera_id = "ab12cd34ef56ab7" + std::to_string(last_mac_byte);
    auto e = camtest::EmulatedCamera(c);
    EXPECT_TRUE(e->Start());
    return e;
  }
  using Found = std::map<uint64_t, DeviceInfo>;
  static uint64_t briselIn(const Found& list) {
    for (const auto& e : list)
      if (e.second.type == OV_DEVICE_GUD7) return e.first;
    return 0;
  }
  uint64_t briselHandle() { return briselIn(DeviceManager::Instance().DeviceList()); }
  // One search listens 500 ms for answers; on a busy machine a peer may
  // answer after that, so a test searches again until what it expects
  // answered in one search (by default the three cameras), for up to 30 s.
  void search(const std::function<bool(const Found&)>& expected = nullptr) {
    auto all = [](const Found& list) { return list.count(kHandleA) && list.count(kHandleB) && briselIn(list) != 0; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::string target, error;
      DeviceManager::Instance().MultiThreadSearch(target, 0, error, true);
      const Found list = DeviceManager::Instance().DeviceList();
      if (expected ? expected(list) : all(list)) return;
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "the expected devices did not answer a search";
  }

  std::unique_ptr<ovemu::GigeEmulator> a, b;
  std::unique_ptr<ovemu::BriselFake> brisel;
};

TEST(DeviceTypeNames, Table) {
  struct Case {
    OV_DEVICE_TYPE type;
    const char* name;
  } cases[] = {{5001, "OV_DEVICE_GUD7"},      {0, "UNDEFINED"},
               {1005, "OV_DEVICE_PAV8"},      {2110, "OV_DEVICE_RIN30APEX"},
               {6002, "OV_DEVICE_YAT6ELITE"}, {1008, "UNDEFINED"}};
  for (const Case& c : cases) EXPECT_EQ(c.name, GetDeviceType(c.type)) << c.type;
}

TEST(DeviceManagerErrors, UnknownHandlesAndNullPointers) {
  DeviceManager& m = DeviceManager::Instance();
  EXPECT_EQ(&m, &DeviceManager::Instance());
  int code = 7;
  const uint64_t h = 12345;
  EXPECT_EQ(-4, m.GetDevLastErrorCode(h, nullptr));
  EXPECT_EQ(-4, m.GetDeviceErrorCodeRegister(h, nullptr));
  EXPECT_EQ(-15, m.GetDevLastErrorCode(h, &code));
  EXPECT_EQ(-15, m.GetDeviceErrorCodeRegister(h, &code));
  EXPECT_EQ(7, code);
  EXPECT_EQ("not found device, please check, uniqueid:12345", m.GetDevLastError(h));
  EXPECT_EQ(0, m.CloseDev(h));
  EXPECT_EQ(nullptr, m.IsInDevMap(h));
  // Models that are not opened here.
  OV_DEVICE_TYPE type = 1002;
  std::string error = "old";
  DeviceInfo info;
  EXPECT_EQ(-1, m.OpenDev("10.1.2.3:3956", type, error, info, nullptr));
  EXPECT_TRUE(error.empty());
  // A forced address for a handle the search never found is not sent.
  OvDeviceInfo d{};
  std::snprintf(d.ip, sizeof(d.ip), "10.1.2.30");
  EXPECT_EQ(-15, m.SetCameraProp(h, d, "", true));
  EXPECT_FALSE(m.ForceIpRunning());
  std::snprintf(d.netmask, sizeof(d.netmask), "255.255.0.1");
  EXPECT_EQ(-4, m.SetCameraProp(h, d, "", true));
  std::snprintf(d.netmask, sizeof(d.netmask), "255.255.0.0");
  std::snprintf(d.ip, sizeof(d.ip), "nodots");
  EXPECT_EQ(-4, m.SetCameraProp(h, d, "", true));
}

TEST_F(ManagerTest, SearchGivesOneRecordPerDeviceAndAListPerThread) {
  std::unique_ptr<camtest::Child> aravis;
  if (camtest::HaveAravisFakeCamera()) {
    aravis = camtest::StartAravisFakeCamera("OVFOREIGN");
    ASSERT_NE(nullptr, aravis) << "Aravis' fake camera did not start";
  }
  search();
  auto list = DeviceManager::Instance().DeviceList();
  ASSERT_TRUE(list.count(kHandleA));
  ASSERT_TRUE(list.count(kHandleB));
  EXPECT_EQ("10.77.1.5", list[kHandleA].ip);
  EXPECT_EQ("10.77.2.5", list[kHandleB].ip);
  // Each answer is kept as seen through the camera's own subnet.
  EXPECT_EQ("10.77.1", list[kHandleA].localip.substr(0, 7));
  EXPECT_EQ("10.77.2", list[kHandleB].localip.substr(0, 7));
  uint64_t hb = briselHandle();
  ASSERT_NE(0u, hb);
  EXPECT_EQ("10.77.1.6", list[hb].ip);
  EXPECT_EQ(8088, list[hb].port);
  std::set<std::string> ips;
  for (const auto& e : list) EXPECT_TRUE(ips.insert(e.second.ip).second) << "one record per device: " << e.second.ip;
  size_t ours = 3, foreign = list.size() - ours;
  EXPECT_LE(foreign, 1u) << "Aravis' camera at most adds its own record";

  OvDeviceInfo* mine = nullptr;
  int count = 0;
  DeviceManager::Instance().GetDevlist(&mine, &count);
  ASSERT_EQ(static_cast<int>(list.size()), count);
  OvDeviceInfo* theirs = nullptr;
  int their_count = 0;
  uint64_t their_first = 0;
  std::thread([&] {
    DeviceManager::Instance().GetDevlist(&theirs, &their_count);
    if (their_count > 0) their_first = theirs[0].handle;
  }).join();
  EXPECT_EQ(count, their_count);
  EXPECT_NE(mine, theirs) << "every thread has its own array";
  EXPECT_EQ(mine[0].handle, their_first);
  EXPECT_EQ(list.begin()->first, mine[0].handle);
}

// Discovery requests a camera got.
size_t discoveries(const ovemu::GigeEmulator& camera) {
  size_t n = 0;
  for (const auto& r : camera.Requests())
    n += r.bytes.size() >= 4 && ovwire::be16(&r.bytes[2]) == ovwire::gvcp::DISCOVERY_CMD;
  return n;
}

// Sockets that sent discovery requests: each search opens its own. (How many
// requests one search sends depends on the machine's pace.)
size_t discoverySenders(const ovemu::GigeEmulator& camera) {
  std::set<std::string> from;
  for (const auto& r : camera.Requests())
    if (r.bytes.size() >= 4 && ovwire::be16(&r.bytes[2]) == ovwire::gvcp::DISCOVERY_CMD) from.insert(r.from);
  return from.size();
}

// The same, once the emulator's thread has logged what it was sent: nothing
// new for half a second.
size_t settledDiscoverySenders(const ovemu::GigeEmulator& camera) {
  camtest::WaitWhileMoving([] { return false; }, [&] { return camera.Requests().size(); }, 500);
  return discoverySenders(camera);
}

// Handles and addresses of a device list.
std::map<uint64_t, std::string> addresses(const std::map<uint64_t, DeviceInfo>& list) {
  std::map<uint64_t, std::string> out;
  for (const auto& e : list) out[e.first] = e.second.ip;
  return out;
}

// Searches that overlap: the second caller waits for the first instead of
// searching itself; a search during a force-IP broadcast does nothing. The
// list is logged whole when it changed, not when the same devices answered
// again; an empty list gives the count 0 and leaves the caller's pointer.
TEST_F(ManagerTest, OverlappingSearchesLogLinesAndAnEmptyList) {
  search();
  DeviceManager& m = DeviceManager::Instance();
  auto once = [&] {
    std::string target, error;
    m.MultiThreadSearch(target, 0, error, true);
  };
  camtest::LogCapture log;
  // Requests of a search before are logged before the count starts.
  auto clear = [&] {
    settledDiscoverySenders(*a);
    a->ClearRequests();
  };
  clear();
  once();
  const size_t one_search = settledDiscoverySenders(*a);
  ASSERT_GT(one_search, 0u);
  clear();
  std::thread first(once);
  ASSERT_TRUE(camtest::WaitFor([&] { return Access::searchCount(m).load() == 1; }, 5000)) << "the first search";
  const auto t0 = std::chrono::steady_clock::now();
  once();
  const double waited = camtest::MsSince(t0);
  first.join();
  EXPECT_EQ(1u, log.Count("info|MultiThreadSearch device is searching wait for complate"));
  EXPECT_GE(waited, 500.0) << "the second caller waits out the first search";
  EXPECT_EQ(one_search, settledDiscoverySenders(*a)) << "one discovery for the two callers";
  EXPECT_EQ(0, Access::searchCount(m).load()) << "the searching caller resets the count";

  // During a force-IP broadcast a search only says so.
  const auto before = addresses(m.DeviceList());
  Access::forceIpRunning(m) = true;
  a->ClearRequests();
  once();
  Access::forceIpRunning(m) = false;
  EXPECT_EQ(1u, log.Count("warning|MultiThreadSearch  is force ip now"));
  EXPECT_EQ(0u, discoveries(*a));
  EXPECT_EQ(before, addresses(m.DeviceList()));

  // The same devices again: no list in the log (a busy machine may miss an
  // answer, which changes the list: searched again then).
  bool same_seen = false;
  for (int i = 0; i < 20 && !same_seen; ++i) {
    const auto was = addresses(m.DeviceList());
    log.Clear();
    once();
    same_seen = was == addresses(m.DeviceList());
    if (same_seen) {
      EXPECT_EQ(0u, log.Count("Find device count")) << log.Text();
    }
  }
  EXPECT_TRUE(same_seen);
  // A camera gone: the new list, each record in a block of its fields.
  b->Stop();
  log.Clear();
  search([](const Found& list) { return list.count(kHandleA) && !list.count(kHandleB) && briselIn(list) != 0; });
  const std::string text = log.Text();
  const size_t line = text.rfind("warning|MultiThreadSearch Find device count 2\n");
  ASSERT_NE(std::string::npos, line) << text;
  const std::string block = "\n handle: " + std::to_string(kHandleA) +
                            "\n cameraid: AB12CD34EF56AB71\n serial_number: SN0001\n firmware_ver: V1.2.3_240101"
                            "\n mac: 00:1a:2b:3c:4d:01\n netmask: 255.255.255.0\n gateway: 0.0.0.0\n localip: 10.77.1.";
  EXPECT_NE(std::string::npos, text.find(block, line)) << text.substr(line);
  EXPECT_EQ(std::string::npos, text.find("handle: " + std::to_string(kHandleB), line));

  // Nothing answers: the list empties; the count is 0, the pointer as it was.
  a->Stop();
  brisel.reset();
  log.Clear();
  search([](const Found& list) { return list.empty(); });
  EXPECT_NE(std::string::npos, log.Text().find("warning|MultiThreadSearch Find device count 0\n")) << log.Text();
  OvDeviceInfo mine{};
  OvDeviceInfo* list = &mine;
  int count = 5;
  m.GetDevlist(&list, &count);
  EXPECT_EQ(0, count);
  EXPECT_EQ(&mine, list) << "the caller's pointer is left as it was";
}

TEST_F(ManagerTest, OpenReopenAndCloseBothFamilies) {
  search();
  DeviceManager& m = DeviceManager::Instance();
  // GigE: an address alone looks for port 9800 and finds no record.
  {
    OV_DEVICE_TYPE type = 0;
    std::string error;
    DeviceInfo info;
    ASSERT_EQ(0, m.OpenDev("10.77.1.5:3956", type, error, info, nullptr)) << error;
    EXPECT_EQ(OV_DEVICE_PAV8, type) << "the type from the device list";
    EXPECT_EQ(kHandleA, info.handle);
    EXPECT_EQ(-1, m.OpenDev("10.77.1.5:3956", type, error, info, nullptr)) << "open already";
  }
  // Brisel: the type and the handle come from the list.
  uint64_t hb = briselHandle();
  OV_DEVICE_TYPE type = 0;
  std::string error;
  DeviceInfo info;
  ASSERT_EQ(0, m.OpenDev("10.77.1.6:8088", type, error, info, nullptr)) << error;
  EXPECT_EQ(OV_DEVICE_GUD7, type);
  EXPECT_EQ(hb, info.handle);
  EXPECT_EQ("BS000000123", info.cameraid);
  std::shared_ptr<InterfaceBase> dev = m.IsInDevMap(hb);
  ASSERT_NE(nullptr, dev);
  // Lost device: reopened in place, same object and handle.
  dev->Close();
  ASSERT_EQ(0, m.OpenDev("10.77.1.6:8088", type, error, info, nullptr)) << error;
  EXPECT_EQ(dev, m.IsInDevMap(hb));
  EXPECT_TRUE(dev->IsOpened());
  // Last errors through the manager.
  brisel->FailCode(1001, "exposure locked");
  dev->m_int_cap[1001] = OvIntValueInfo{true, 0, 100, 0, 1, {}};
  EXPECT_EQ(-6, dev->SetIntValue(1001, 5));
  EXPECT_EQ("exposure locked", m.GetDevLastError(hb));
  int code = 9;
  EXPECT_EQ(0, m.GetDevLastErrorCode(hb, &code));
  // Close: a holder of the interface keeps it alive, closed.
  EXPECT_EQ(0, m.CloseDev(hb));
  EXPECT_EQ(nullptr, m.IsInDevMap(hb));
  EXPECT_FALSE(dev->IsOpened());
  EXPECT_TRUE(camtest::WaitFor([&] { return brisel->CloseBytes() >= 2; }, 2000));
  EXPECT_EQ(0, m.CloseDev(kHandleA));
  EXPECT_EQ(nullptr, m.IsInDevMap(kHandleA));
}

TEST_F(ManagerTest, TwoThreadsOpeningOneAddressMakeOneInterface) {
  search();
  DeviceManager& m = DeviceManager::Instance();
  int results[2] = {99, 99};
  std::thread t[2];
  for (int i = 0; i < 2; ++i)
    t[i] = std::thread([&, i] {
      OV_DEVICE_TYPE type = 0;
      std::string error;
      DeviceInfo info;
      results[i] = m.OpenDev("10.77.1.6:8088", type, error, info, nullptr);
    });
  for (auto& th : t) th.join();
  EXPECT_EQ(-1, std::min(results[0], results[1]));
  EXPECT_EQ(0, std::max(results[0], results[1]));
  EXPECT_EQ(1, brisel->Connections()) << "only one interface connected";
  EXPECT_EQ(0, m.CloseDev(briselHandle()));
}

TEST_F(ManagerTest, OpenDeviceTakesNewSettingsThroughItsInterface) {
  search();
  DeviceManager& m = DeviceManager::Instance();
  OV_DEVICE_TYPE type = 0;
  std::string error;
  DeviceInfo info;
  ASSERT_EQ(0, m.OpenDev("10.77.1.5:3956", type, error, info, nullptr));
  // What the camera holds: its persistent address, netmask and gateway
  // registers and its MAC, serial and camera id texts.
  auto reg = [&](uint32_t address) {
    uint32_t v = 0;
    EXPECT_TRUE(a->GetRegister(address, v));
    return v;
  };
  auto text = [&](uint32_t address) {
    const std::vector<uint8_t> bytes = a->GetMemory(address, 16);
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
  };
  const uint32_t old_ip = reg(0x064C);
  struct Case {
    const char *ip, *id, *mac, *sn;
    int result;
    uint32_t address, netmask, gateway;  // 0: unchanged
    const char *mac_sent, *sn_sent, *id_sent;
  } cases[] = {
      // 12 characters, as the list shortens it: refused before the interface.
      {"10.77.1.30:3956", "ab12cd34ef56", "", "", -4, 0, 0, 0, "", "", ""},
      // No id: the address with the netmask and gateway made for it.
      {"10.77.1.30:3956", "", "", "", 0, 0x0A4D011E, 0xFFFF0000, 0x0A4D0101, "", "", ""},
      // A whole id with the MAC without separators and the serial; no address.
      {"", "0123456789ABCDEF", "aa:bb:cc-dd:ee:ff", "SN42", 0, 0, 0, 0, "aabbccddeeff", "SN42", "0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " id " + c.id);
    OvDeviceInfo d{};
    std::snprintf(d.ip, sizeof(d.ip), "%s", c.ip);
    std::snprintf(d.id, sizeof(d.id), "%s", c.id);
    std::snprintf(d.mac, sizeof(d.mac), "%s", c.mac);
    std::snprintf(d.sn, sizeof(d.sn), "%s", c.sn);
    const uint32_t before[3] = {reg(0x064C), reg(0x065C), reg(0x066C)};
    EXPECT_EQ(c.result, m.SetCameraProp(kHandleA, d, "", true));
    const uint32_t expected[3] = {c.address, c.netmask, c.gateway};
    const uint32_t regs[3] = {0x064C, 0x065C, 0x066C};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(expected[i] ? expected[i] : before[i], reg(regs[i])) << std::hex << regs[i];
    EXPECT_EQ(c.mac_sent, text(0x1000B128));
    EXPECT_EQ(c.sn_sent, text(0x1000B138));
    EXPECT_EQ(c.id_sent, text(0x1000B148));
  }
  EXPECT_NE(old_ip, reg(0x064C));
  EXPECT_EQ("10.77.1.5", m.DeviceList()[kHandleA].ip) << "the camera takes its address at its next start";
  EXPECT_EQ(0, m.CloseDev(kHandleA));
}

TEST_F(ManagerTest, ForceIpMovesTheCameraAndBlocksNoLaterSearch) {
  search();
  DeviceManager& m = DeviceManager::Instance();
  OvDeviceInfo d{};
  camtest::LogCapture log;
  std::snprintf(d.ip, sizeof(d.ip), "10.77.1.1");  // a local address: refused before anything is sent
  EXPECT_EQ(-4, m.SetCameraProp(kHandleA, d, "", true));
  EXPECT_EQ(0, a->ForceIpCount());
  EXPECT_FALSE(m.ForceIpRunning());
  EXPECT_EQ(1u, log.Count(" BroadCastForceIp error, modify dst ip:10.77.1.1 is same as local host ip:10.77.1.1"));
  std::snprintf(d.ip, sizeof(d.ip), "10.77.1.40");
  EXPECT_EQ(0, m.SetCameraProp(kHandleA, d, "", true));
  EXPECT_FALSE(m.ForceIpRunning());
  EXPECT_EQ(1u, log.Count("BroadCastForceIp success. 10.77.1.5 => 10.77.1.40 mask:255.255.0.0 getway:10.77.1.1"))
      << log.Text();
  EXPECT_EQ("10.77.1.40", a->AnnouncedIp());
  EXPECT_GE(a->ForceIpCount(), 1);
  EXPECT_EQ(0, b->ForceIpCount()) << "names one camera by its MAC address";
  uint32_t gateway = 0;
  ASSERT_TRUE(a->GetRegister(0x0034, gateway));
  EXPECT_EQ(0xFFFF0000u, gateway) << "an empty netmask becomes 255.255.0.0";
  search([](const Found& list) { return list.count(kHandleA) && list.at(kHandleA).ip == "10.77.1.40"; });
  EXPECT_EQ("10.77.1.40", m.DeviceList()[kHandleA].ip);

  // A camera that does not acknowledge: every interface is tried, a search
  // meanwhile only says the broadcast runs, and the failure is logged.
  ovemu::Faults silent;
  silent.silent = true;
  b->SetFaults(silent);
  std::snprintf(d.ip, sizeof(d.ip), "10.77.2.40");
  int result = 1;
  std::thread broadcast([&] { result = m.SetCameraProp(kHandleB, d, "", true); });
  EXPECT_TRUE(camtest::WaitFor([&] { return m.ForceIpRunning(); }, 10000));
  const auto listed = m.DeviceList();
  std::string target, error;
  m.MultiThreadSearch(target, 0, error, true);
  const bool still_running = m.ForceIpRunning();
  broadcast.join();
  b->SetFaults(ovemu::Faults());
  EXPECT_EQ(OV_E_NETWORK_ERROR, result);
  if (still_running) {
    EXPECT_EQ(1u, log.Count(" is force ip now"));
    EXPECT_EQ(addresses(listed), addresses(m.DeviceList()));
  }
  EXPECT_EQ(1u, log.Count(" send all broadcast forceip failed, local_ips size:"));
  EXPECT_EQ(1u, log.Count(" src_ip:10.77.2.5 dst_ip:10.77.2.40 dst_mask:255.255.0.0 dst_getway:10.77.2.1"));
  EXPECT_EQ(0, b->ForceIpCount()) << "a silent camera took nothing";

  // Acknowledgements count for a broadcast in progress, from the camera's
  // old or new address, with the id of one of its requests and a whole
  // header; once it returned, none counts.
  b->SetFaults(silent);
  std::snprintf(d.ip, sizeof(d.ip), "10.77.2.41");
  const uint32_t earlier = m.DeviceList()[kHandleB].forceip_req_id;
  std::thread answered([&] { result = m.SetCameraProp(kHandleB, d, "", true); });
  uint32_t id = 0;
  EXPECT_TRUE(camtest::WaitFor(
      [&] {
        id = m.DeviceList()[kHandleB].forceip_req_id;
        return id != earlier && id != 0;
      },
      10000));
  auto ack = ovwire::gvcp::buildAck(0, ovwire::gvcp::FORCEIP_ACK, static_cast<uint16_t>(id), 0);
  const char* bytes = reinterpret_cast<const char*>(ack.data());
  auto other = ovwire::gvcp::buildAck(0, ovwire::gvcp::FORCEIP_ACK, static_cast<uint16_t>(id + 1000), 0);
  EXPECT_FALSE(m.deal_dev_forceip_result_gige("10.77.1.5", bytes, 8)) << "a stranger";
  EXPECT_FALSE(m.deal_dev_forceip_result_gige("10.77.2.41", bytes, 7)) << "short";
  EXPECT_FALSE(m.deal_dev_forceip_result_gige("10.77.2.5", reinterpret_cast<const char*>(other.data()), 8));
  EXPECT_TRUE(m.deal_dev_forceip_result_gige("10.77.2.41", bytes, 8));
  EXPECT_TRUE(m.deal_dev_forceip_result_gige("10.77.2.5", bytes, 8));
  answered.join();
  b->SetFaults(ovemu::Faults());
  EXPECT_EQ(OV_SUCCESS, result) << "acknowledged from the camera's addresses";
  EXPECT_FALSE(m.deal_dev_forceip_result_gige("10.77.2.5", bytes, 8)) << "the broadcast has returned";
}

// Each move waits for its own acknowledgement: after a move the camera
// acknowledged, a second one that nothing acknowledges (the camera is
// unplugged) fails, and so does one made from another thread meanwhile.
TEST_F(ManagerTest, EveryForceIpNeedsItsOwnAcknowledgement) {
  search();
  DeviceManager& m = DeviceManager::Instance();
  OvDeviceInfo d{};
  std::snprintf(d.ip, sizeof(d.ip), "10.77.1.40");
  ASSERT_EQ(OV_SUCCESS, m.SetCameraProp(kHandleA, d, "", true));
  a->Stop();
  camtest::LogCapture log;
  std::snprintf(d.ip, sizeof(d.ip), "10.77.1.41");
  EXPECT_EQ(OV_E_NETWORK_ERROR, m.SetCameraProp(kHandleA, d, "", true));
  int other = 1;
  std::thread([&] {
    OvDeviceInfo e{};
    std::snprintf(e.ip, sizeof(e.ip), "10.77.1.42");
    other = m.SetCameraProp(kHandleA, e, "", true);
  }).join();
  EXPECT_EQ(OV_E_NETWORK_ERROR, other);
  EXPECT_EQ(1u, log.Count(" src_ip:10.77.1.5 dst_ip:10.77.1.41 dst_mask:255.255.0.0 dst_getway:10.77.1.1"));
  EXPECT_EQ(1u, log.Count(" src_ip:10.77.1.5 dst_ip:10.77.1.42 dst_mask:255.255.0.0 dst_getway:10.77.1.1"));
}

// Two moves of one camera at once, from two threads, each answer by their
// own acknowledgement. The camera is silent; while both broadcasts listen,
// the camera's acknowledgement of the first one's request (its id as the
// camera got it) comes: the first succeeds, the second still fails.
TEST_F(ManagerTest, TwoForceIpsAtOnceWaitEachForItsOwnAcknowledgement) {
  search();
  DeviceManager& m = DeviceManager::Instance();
  ovemu::Faults silent;
  silent.silent = true;
  a->SetFaults(silent);
  // The id of the first request the camera got that moves it to `ip` (0: none yet).
  auto requestTo = [&](const char* ip) -> uint16_t {
    uint32_t wanted = 0;
    get_ip_by_name(ip, wanted);
    for (const ovemu::Received& r : a->Requests()) {
      ovwire::gvcp::ForceIp f;
      if (ovwire::gvcp::parseForceIpCmd(r.bytes.data(), r.bytes.size(), f) && f.ip == wanted) return f.req_id;
    }
    return 0;
  };
  std::atomic<int> first{1}, second{1};
  auto move = [&](const char* ip, std::atomic<int>& result) {
    OvDeviceInfo d{};
    std::snprintf(d.ip, sizeof(d.ip), "%s", ip);
    result = m.SetCameraProp(kHandleA, d, "", true);
  };
  std::thread two(move, "10.77.1.41", std::ref(second));
  EXPECT_TRUE(camtest::WaitFor([&] { return requestTo("10.77.1.41") != 0; }, 10000)) << "no second broadcast";
  std::thread one(move, "10.77.1.40", std::ref(first));
  uint16_t id = 0;
  EXPECT_TRUE(camtest::WaitFor([&] { return (id = requestTo("10.77.1.40")) != 0; }, 10000)) << "no first broadcast";
  auto ack = ovwire::gvcp::buildAck(0, ovwire::gvcp::FORCEIP_ACK, id, 0);
  EXPECT_TRUE(m.deal_dev_forceip_result_gige("10.77.1.5", reinterpret_cast<const char*>(ack.data()), 8))
      << "the acknowledgement came after the first broadcast had returned";
  one.join();
  two.join();
  a->SetFaults(ovemu::Faults());
  EXPECT_EQ(OV_SUCCESS, first.load()) << "the acknowledged move";
  EXPECT_EQ(OV_E_NETWORK_ERROR, second.load()) << "the move nothing acknowledged";
}

TEST_F(ManagerTest, ClosedBriselCameraMovesByItsBroadcast) {
  search();
  uint64_t hb = briselHandle();
  ASSERT_NE(0u, hb);
  OvDeviceInfo d{};
  std::snprintf(d.ip, sizeof(d.ip), "10.77.1.60");
  EXPECT_EQ(0, DeviceManager::Instance().SetCameraProp(hb, d, "", true));
  EXPECT_FALSE(DeviceManager::Instance().ForceIpRunning());
  std::vector<std::string> requests = brisel->SetIpRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("10.77.1.60", requests[0]);
  brisel->SetSetIpAnswer("address refused");
  std::snprintf(d.ip, sizeof(d.ip), "10.77.1.61");
  EXPECT_EQ(-6, DeviceManager::Instance().SetCameraProp(hb, d, "", true));
}

TEST(ForceIpWire, TsharkDecodesCommandAndAcknowledgement) {
  if (camtest::Run("command -v tshark >/dev/null") != 0) GTEST_SKIP() << "tshark missing";
  auto cmd = ovwire::gvcp::buildForceIpCmd(0x1234, 0x001a, 0x2b3c4d01, 0x0A4D0128, 0xFFFF0000, 0x0A4D0101);
  ASSERT_EQ(64u, cmd.size());
  auto ack = ovwire::gvcp::buildAck(0, ovwire::gvcp::FORCEIP_ACK, 0x1234, 0);
  const std::string file = camtest::OwnFile("forceip.pcap");
  {
    camtest::PcapFile pcap(file);
    pcap.Udp(cmd, 9801, 3956, "10.77.1.1", "255.255.255.255");
    pcap.Udp(ack, 3956, 9801, "10.77.1.5", "10.77.1.1");
  }
  auto lines = camtest::TsharkFields(
      file, {"gvcp.cmd.command", "gvcp.cmd.req_id", "gvcp.cmd.forceip.macaddress", "gvcp.cmd.forceip.ip",
             "gvcp.cmd.forceip.subnetmask", "gvcp.cmd.forceip.defaultgateway", "gvcp.ack"});
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("0x0004|0x1234|00:1a:2b:3c:4d:01|10.77.1.40|255.255.0.0|10.77.1.1|", lines[0]);
  EXPECT_EQ("|0x1234|||||0x0005", lines[1]);
  uint16_t id = 0;
  EXPECT_TRUE(ovwire::gvcp::parseForceIpAck(ack.data(), ack.size(), id));
  EXPECT_EQ(0x1234, id);
  EXPECT_FALSE(ovwire::gvcp::parseForceIpAck(ack.data(), 7, id)) << "shorter than the header";
  ovwire::gvcp::ForceIp f;
  ASSERT_TRUE(ovwire::gvcp::parseForceIpCmd(cmd.data(), cmd.size(), f));
  EXPECT_EQ(0x2b3c4d01u, f.mac_low);
  EXPECT_EQ(0x0A4D0101u, f.gateway);
}

}  // namespace
