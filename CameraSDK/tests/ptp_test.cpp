// PTP master: message bytes, the bit writer, the time source, the master's
// cycle against a recording slave peer, the manager's rules, tshark's PTP
// dissector and ptp4l as a real slave. Everything that opens the PTP ports
// runs in a network namespace the test creates.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "cam_test_util.h"
#include "ptp.h"
#include "ptp_slave_peer.h"
#include "ptp_wire.h"

using ZTAPI::Nanosecond;
using ZTAPI::Ptp;
using ZTAPI::PtpManager;
namespace wire = ovwire::ptp;

namespace {

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02X", p[i]);
    s += b;
  }
  return s;
}

wire::MasterIdentity identity20() {
  wire::MasterIdentity id;
  id.clock_identity = 0x309C23FFFE0C794Eull;
  id.host_number = 20;
  id.interval = 5;
  return id;
}

Nanosecond at(int64_t s, int64_t ns) {
  Nanosecond t;
  t.seconds = s;
  t.na_seconds = ns;
  return t;
}

long long g_cb_calls = 0;
void clockNothing(long long*, long*) { ++g_cb_calls; }
void clockFixed(long long* s, long* ns) {
  *s = 1234;
  *ns = 5678;
}

double ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Cameras 127.0.0.3 and .4, both slaves of the master 127.0.0.2.
void StartTwoSlavesOfOneMaster(std::vector<std::unique_ptr<ovemu::PtpSlavePeer>>& slaves) {
  for (const char* ip : {"127.0.0.3", "127.0.0.4"}) {
    ovemu::PtpSlaveConfig sc;
    sc.ip = ip;
    sc.master_ip = "127.0.0.2";
    slaves.push_back(std::make_unique<ovemu::PtpSlavePeer>(sc));
    ASSERT_TRUE(slaves.back()->Start());
  }
}

}  // namespace

TEST(PtpWire, BitWriterAndReader) {
  uint8_t buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  wire::bits_buffer_t b;
  ASSERT_EQ(0, wire::bits_initwrite(&b, 4, buf));
  EXPECT_EQ(0, buf[0]);
  wire::bits_write(&b, 4, 0xB);
  wire::bits_write(&b, 4, 0x2);
  EXPECT_EQ(0xB2, buf[0]);
  wire::bits_write(&b, 3, 0x5);  // 101xxxxx
  wire::bits_align(&b);          // next byte, cleared
  EXPECT_EQ(0xA0, buf[1] & 0xE0);
  EXPECT_EQ(2, b.index);
  EXPECT_EQ(0, buf[2]);
  EXPECT_EQ(-1, wire::bits_initwrite(&b, 4, nullptr));
  EXPECT_EQ(-1, wire::bits_initread(&b, 4, nullptr));

  uint8_t v[4];
  Ptp::write_data_test(v, 0x12345678);
  EXPECT_EQ("12345678", hex(v, 4));
  wire::bits_initread(&b, 4, v);
  uint64_t a = 0, c = 0;
  ASSERT_EQ(0, wire::bits_read(&b, 12, &a));
  ASSERT_EQ(0, wire::bits_read(&b, 20, &c));
  EXPECT_EQ(0x123u, a);
  EXPECT_EQ(0x45678u, c);
  EXPECT_EQ(-1, wire::bits_read(&b, 4, nullptr));
}

// Every bit of the first and a later byte read alone, most significant first:
// each single read is the byte's own bit, whatever the bits beside it hold.
TEST(PtpWire, BitReaderReadsEachBitAlone) {
  for (int first : {0x01, 0x80, 0x7F, 0xFE, 0x55, 0xAA, 0x00, 0xFF}) {
    uint8_t data[2] = {static_cast<uint8_t>(first), static_cast<uint8_t>(first ^ 0xFF)};
    wire::bits_buffer_t b;
    ASSERT_EQ(0, wire::bits_initread(&b, 2, data));
    std::string got, want;
    for (int i = 0; i < 16; ++i) {
      uint64_t bit = 9;
      ASSERT_EQ(0, wire::bits_read(&b, 1, &bit));
      got += static_cast<char>('0' + bit);
      want += static_cast<char>('0' + ((data[i / 8] >> (7 - i % 8)) & 1));
    }
    EXPECT_EQ(want, got) << "first byte " << first;
    EXPECT_EQ(2, b.index);
    // The same two bytes read as one 16-bit and as two 8-bit fields.
    uint64_t whole = 0, hi = 0, lo = 0;
    wire::bits_initread(&b, 2, data);
    wire::bits_read(&b, 16, &whole);
    wire::bits_initread(&b, 2, data);
    wire::bits_read(&b, 8, &hi);
    wire::bits_read(&b, 8, &lo);
    EXPECT_EQ(uint64_t(data[0]) << 8 | data[1], whole) << "first byte " << first;
    EXPECT_EQ(data[0], hi);
    EXPECT_EQ(data[1], lo);
  }
}

TEST(PtpWire, MessageBytes) {
  uint8_t sync[44];
  wire::create_sync(sync, identity20(), 20, 7, at(1700000000, 123456789));
  EXPECT_EQ("0002002C0A000200", hex(sync, 8));
  EXPECT_EQ("0014", hex(sync + 28, 2));
  EXPECT_EQ("0007", hex(sync + 30, 2));
  EXPECT_EQ(0x00, sync[32]);
  EXPECT_EQ(5, sync[33]);
  EXPECT_EQ("00006553F100", hex(sync + 34, 6));
  EXPECT_EQ("075BCD15", hex(sync + 40, 4));
  EXPECT_EQ("309C23FFFE0C794E", hex(sync + 20, 8));
  EXPECT_EQ(
      "0000000000000000"
      "00000000",
      hex(sync + 8, 12));

  uint8_t an[64];
  wire::create_announce(an, identity20(), 20, 3, at(1, 2));
  EXPECT_EQ(0x0B, an[0]);
  EXPECT_EQ("0040", hex(an + 2, 2));
  EXPECT_EQ("0008", hex(an + 6, 2));
  EXPECT_EQ(0x05, an[32]);
  EXPECT_EQ(0x60, an[47]);
  EXPECT_EQ("00000014", hex(an + 48, 4));
  EXPECT_EQ(0x5B, an[52]);
  EXPECT_EQ("0000000000000014", hex(an + 53, 8));
  EXPECT_EQ("000000", hex(an + 61, 3));

  uint8_t fu[44];
  wire::create_follow_up(fu, identity20(), 20, 9, at(0x123456789ALL, 999999999));
  EXPECT_EQ(0x08, fu[0]);
  EXPECT_EQ("0000", hex(fu + 6, 2));
  EXPECT_EQ(0x02, fu[32]);
  EXPECT_EQ(
      "123456789A"
      "3B9AC9FF",
      hex(fu + 35, 5) + hex(fu + 40, 4));

  uint8_t dr[54];
  wire::create_delay_resp(dr, identity20(), 20, 0xBEEF, 0x0102, 0x1122334455667788ull, at(5, 6));
  EXPECT_EQ(0x09, dr[0]);
  EXPECT_EQ("0036", hex(dr + 2, 2));
  EXPECT_EQ("0200", hex(dr + 6, 2));
  EXPECT_EQ(0x03, dr[32]);
  EXPECT_EQ("BEEF", hex(dr + 30, 2));
  EXPECT_EQ(
      "1122334455667788"
      "0102",
      hex(dr + 44, 10));
  EXPECT_EQ(
      "000000000005"
      "00000006",
      hex(dr + 34, 10));

  // What the master reads back of a Delay_Req; shorter datagrams are refused.
  uint8_t req[44];
  wire::create_delay_req(req, 0xAABBCCDDEEFF0011ull, 10, 3, 77, at(1, 1));
  wire::DelayReq r;
  ASSERT_TRUE(wire::parseDelayReq(req, 44, r));
  EXPECT_EQ(0xAABBCCDDEEFF0011ull, r.clock_identity);
  EXPECT_EQ(3, r.port_number);
  EXPECT_EQ(77, r.sequence_id);
  EXPECT_FALSE(wire::parseDelayReq(req, 43, r));
  EXPECT_FALSE(wire::parseDelayReq(sync, 44, r));
  wire::Header h;
  ASSERT_TRUE(wire::parseHeader(fu, 44, h));
  EXPECT_EQ(9, h.sequence_id);
  EXPECT_EQ(0x123456789ALL, wire::parseTimestamp(fu + 34).seconds);
  EXPECT_FALSE(wire::parseHeader(fu, 33, h));
}

TEST(PtpClock, CallbackRules) {
  camtest::LogCapture log;
  PtpManager* m = PtpManager::instance();
  EXPECT_EQ(0, m->setPtpClockCallBack(clockNothing));
  Nanosecond t = Ptp::get_cur_nanosecond();
  EXPECT_EQ(0, t.seconds);  // a callback that writes nothing gives 0 s 0 ns
  EXPECT_EQ(0, t.na_seconds);
  EXPECT_EQ(1, g_cb_calls);
  m->setPtpClockCallBack(clockFixed);  // refused: the first stays
  EXPECT_EQ(1u, log.Count("ptp clock callback can not be set again"));
  EXPECT_EQ(0, Ptp::get_cur_nanosecond().seconds);
  m->setPtpClockCallBack(nullptr);
  EXPECT_EQ(1u, log.Count("ptp clock callback is unset, use system clock"));
  EXPECT_GT(Ptp::get_cur_nanosecond().seconds, 1600000000);
  m->setPtpClockCallBack(clockFixed);
  t = Ptp::get_cur_nanosecond();
  EXPECT_EQ(1234, t.seconds);
  EXPECT_EQ(5678, t.na_seconds);
  EXPECT_EQ(2u, log.Count("set ptp clock callback"));
  m->setPtpClockCallBack(nullptr);
}

TEST(PtpMaster, IdentityFromConstruction) {
  struct Case {
    const char* local;
    int interval;
    int host;
    uint8_t interval_byte;
  } cases[] = {{"10.1.2.20", 0, 20, 2}, {"10.1.2.200", 1, 200, 2}, {"10.1.2.3", 5, 3, 5}, {"nodots", 7, 28, 7}};
  for (const auto& c : cases) {
    Ptp p(c.local, "10.1.2.9", static_cast<char>(c.interval));
    EXPECT_EQ(c.host, p.hostNumber()) << c.local;
    EXPECT_EQ(c.interval_byte, p.interval()) << c.local;
    // No interface holds these addresses.
    EXPECT_EQ("309C23FFFE0C794E", p.clockIdentity()) << c.local;
  }
  Ptp none("", "", 5);
  if (none.localIp().empty()) {
    EXPECT_EQ(0, none.start());
  }
}

TEST(PtpMaster, ClockIdentityFromTheInterfaceMac) {
  CAM_ENTER_NETNS();
  ASSERT_EQ(0, camtest::Run("ip link add v0 type veth peer name v1 && ip link set v0 address 02:11:22:33:44:55 && "
                            "ip addr add 10.5.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up"));
  Ptp p("10.5.0.1", "10.5.0.2", 5);
  EXPECT_EQ("021122FFFE334455", p.clockIdentity());
  EXPECT_EQ(1, p.hostNumber());
  // An empty local address takes the host's last address.
  Ptp q("", "10.5.0.2", 5);
  EXPECT_EQ("10.5.0.1", q.localIp());
}

// The whole master against a recording slave on loopback: first Announce at
// once, cycles of 500, 1000, 1500, 2000 ms then 2000 ms (interval 0 -> 2),
// Sync and Follow_Up paired, Delay_Req answered in the next cycle.
TEST(PtpMaster, CyclesAndDelayRequests) {
  CAM_ENTER_NETNS();
  camtest::LogCapture log(spdlog::level::info);
  ovemu::PtpSlaveConfig sc;
  sc.ip = "127.0.0.3";
  sc.master_ip = "127.0.0.2";
  ovemu::PtpSlavePeer slave(sc);
  ASSERT_TRUE(slave.Start());
  // A second sender on another address: not the camera of this master.
  ovemu::PtpSlaveConfig oc = sc;
  oc.ip = "127.0.0.9";
  ovemu::PtpSlavePeer other(oc);
  ASSERT_TRUE(other.Start());

  Ptp master("127.0.0.2", "127.0.0.3", 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(1, master.start());
  ASSERT_TRUE(slave.WaitFor([](const auto& r) { return !r.empty(); }, 1000));
  auto first = slave.Records();
  EXPECT_EQ(wire::kAnnounce, first[0].header.message_type);
  EXPECT_EQ(32000, first[0].port);
  EXPECT_EQ("127.0.0.2", first[0].from);
  // At once: well before the first cycle of 500 ms ends, however busy the machine.
  EXPECT_LT(ms(t0, first[0].at), 400);

  // Delay_Req: two in one cycle, one in domain 0, one short, one from a stranger.
  ASSERT_TRUE(slave.SendDelayReq(100));
  ASSERT_TRUE(slave.SendDelayReq(101));
  ASSERT_TRUE(slave.SendDelayReq(102, 0));
  ASSERT_TRUE(slave.SendDelayReq(103, 10, 43));
  ASSERT_TRUE(other.SendDelayReq(104));
  ASSERT_TRUE(slave.WaitForType(wire::kSync, 5, 9000));
  master.stop();

  auto syncs = slave.Records(wire::kSync);
  auto follows = slave.Records(wire::kFollowUp);
  auto announces = slave.Records(wire::kAnnounce);
  auto resps = slave.Records(wire::kDelayResp);
  ASSERT_GE(follows.size(), 5u);
  const double want[] = {1000, 1500, 2000, 2000};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(want[i], ms(syncs[i].at, syncs[i + 1].at), 120) << i;
  EXPECT_NEAR(500, ms(first[0].at, syncs[0].at), 120);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(i, syncs[i].header.sequence_id);
    EXPECT_EQ(i, follows[i].header.sequence_id);
    EXPECT_EQ(31900, syncs[i].port);
    EXPECT_EQ(32000, follows[i].port);
    EXPECT_EQ(2, syncs[i].header.log_interval);
    EXPECT_EQ(2, syncs[i].header.port_number);  // host number of 127.0.0.2
  }
  for (size_t i = 0; i < announces.size(); ++i) EXPECT_EQ(i, announces[i].header.sequence_id);
  // Two answers, in arrival order, in the first cycle, to the camera only.
  ASSERT_EQ(2u, resps.size());
  EXPECT_EQ(100, resps[0].header.sequence_id);
  EXPECT_EQ(101, resps[1].header.sequence_id);
  EXPECT_EQ(31900, resps[0].port);
  EXPECT_EQ(
      "0011223344556677"
      "0001",
      hex(resps[0].bytes.data() + 44, 10));
  EXPECT_GT(ms(syncs[0].at, resps[0].at), 0);  // answered in the first cycle
  EXPECT_GT(ms(resps[1].at, syncs[1].at), 0);
  EXPECT_TRUE(other.Records(wire::kDelayResp).empty());
  EXPECT_TRUE(other.Records(wire::kSync).empty());
  EXPECT_EQ(0u, master.pendingCount());
  EXPECT_GE(log.Count("send PTP_SYNC success, t1 time,s="), 5u);
  EXPECT_EQ(1u, log.Count("PTP_SYNC seconds: "));  // sequence id 0 is a multiple of 30
}

TEST(PtpMaster, ReinitRestartsTheCycle) {
  CAM_ENTER_NETNS();
  ovemu::PtpSlaveConfig sc;
  sc.ip = "127.0.0.3";
  sc.master_ip = "127.0.0.2";
  ovemu::PtpSlavePeer slave(sc);
  ASSERT_TRUE(slave.Start());
  Ptp master("127.0.0.2", "127.0.0.3", 5);
  ASSERT_EQ(1, master.start());
  // Cycles 500, 1000: after the second Sync the next one is 1500 ms away.
  ASSERT_TRUE(slave.WaitForType(wire::kFollowUp, 2, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  slave.Clear();
  auto asked = std::chrono::steady_clock::now();
  master.requestReinit();
  ASSERT_TRUE(slave.WaitForType(wire::kFollowUp, 2, 3000));
  master.stop();
  auto an = slave.Records(wire::kAnnounce);
  auto sy = slave.Records(wire::kSync);
  auto fu = slave.Records(wire::kFollowUp);
  ASSERT_GE(an.size(), 1u);
  // At once, where the old cycle would have waited another 1300 ms.
  EXPECT_LT(ms(asked, an[0].at), 400);
  EXPECT_LT(ms(asked, sy[0].at), 400);
  EXPECT_LT(ms(asked, fu[0].at), 400);
  EXPECT_NEAR(1000, ms(sy[0].at, sy[1].at), 120);
}

// Masters of one local address share its sockets; each gets only its own
// camera's datagrams, and one closing leaves the other running.
TEST(PtpMaster, MastersShareTheLocalSockets) {
  CAM_ENTER_NETNS();
  std::vector<std::unique_ptr<ovemu::PtpSlavePeer>> slaves;
  ASSERT_NO_FATAL_FAILURE(StartTwoSlavesOfOneMaster(slaves));
  auto a = std::make_unique<Ptp>("127.0.0.2", "127.0.0.3", 2);
  Ptp b("127.0.0.2", "127.0.0.4", 2);
  ASSERT_EQ(1, a->start());
  ASSERT_EQ(1, b.start());
  ASSERT_TRUE(slaves[0]->SendDelayReq(7));
  ASSERT_TRUE(slaves[1]->SendDelayReq(8));
  ASSERT_TRUE(slaves[0]->WaitForType(wire::kDelayResp, 1, 2000));
  ASSERT_TRUE(slaves[1]->WaitForType(wire::kDelayResp, 1, 2000));
  EXPECT_EQ(7, slaves[0]->Records(wire::kDelayResp)[0].header.sequence_id);
  EXPECT_EQ(8, slaves[1]->Records(wire::kDelayResp)[0].header.sequence_id);
  a.reset();  // stops and leaves
  // The first master's camera goes on asking: nobody takes it any more.
  ASSERT_TRUE(slaves[0]->SendDelayReq(10));
  ASSERT_TRUE(slaves[1]->SendDelayReq(9));
  ASSERT_TRUE(slaves[1]->WaitForType(wire::kDelayResp, 1, 2500, 9));
  b.stop();
  EXPECT_EQ(1u, slaves[0]->Records(wire::kDelayResp).size());
}

// A member of a shared socket pair that stopped gets no datagram more, while
// the one that stays gets its own. Its camera's datagrams are interleaved
// with the other camera's, and the last of the other's is waited for.
TEST(PtpMaster, StoppedMemberOfASharedPairReceivesNothing) {
  CAM_ENTER_NETNS();
  std::vector<std::unique_ptr<ovemu::PtpSlavePeer>> slaves;
  ASSERT_NO_FATAL_FAILURE(StartTwoSlavesOfOneMaster(slaves));
  std::atomic<int> got[2] = {{0}, {0}};
  std::unique_ptr<ZTAPI::PtpMutlicastUdp> members[2];
  for (int i = 0; i < 2; ++i) {
    members[i] = std::make_unique<ZTAPI::PtpMutlicastUdp>("127.0.0.2", i == 0 ? "127.0.0.3" : "127.0.0.4");
    auto count = [&got, i](const char*, const unsigned char*, int&, void*) {
      ++got[i];
      return true;
    };
    members[i]->setGeneralMsgcb(count);
    members[i]->setEventMsgcb(count);
    ASSERT_EQ(1, members[i]->start(nullptr));
  }
  const auto waitFor = [](const std::atomic<int>& n, int want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (n.load() < want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return n.load() >= want;
  };
  ASSERT_TRUE(slaves[0]->SendDelayReq(1));
  ASSERT_TRUE(waitFor(got[0], 1));
  members[0]->stop();
  const int before = got[0].load(), other = got[1].load();
  for (uint16_t k = 0; k < 5; ++k) {
    ASSERT_TRUE(slaves[0]->SendDelayReq(static_cast<uint16_t>(100 + k)));
    ASSERT_TRUE(slaves[1]->SendDelayReq(static_cast<uint16_t>(200 + k)));
  }
  ASSERT_TRUE(waitFor(got[1], other + 5));
  EXPECT_EQ(before, got[0].load());
  members[1]->stop();
}

TEST(PtpMaster, PendingRequestsAreBounded) {
  CAM_ENTER_NETNS();
  ovemu::PtpSlaveConfig sc;
  sc.ip = "127.0.0.3";
  sc.master_ip = "127.0.0.2";
  ovemu::PtpSlavePeer slave(sc);
  ASSERT_TRUE(slave.Start());
  Ptp master("127.0.0.2", "127.0.0.3", 5);
  ASSERT_EQ(1, master.start());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(slave.SendDelayReq(static_cast<uint16_t>(i)));
  ASSERT_TRUE(slave.WaitForType(wire::kFollowUp, 1, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  master.stop();
  auto resps = slave.Records(wire::kDelayResp);
  ASSERT_EQ(Ptp::kMaxPending, resps.size());
  for (size_t i = 0; i < resps.size(); ++i) EXPECT_EQ(i, resps[i].header.sequence_id);
}

TEST(PtpManagerRules, AddCloseReinit) {
  CAM_ENTER_NETNS();
  camtest::LogCapture log;
  PtpManager* m = PtpManager::instance();
  EXPECT_TRUE(m->getPtpEnable());
  EXPECT_EQ(0, m->addPtp("127.0.0.1", "127.0.0.3"));
  EXPECT_EQ(0, m->addPtp("127.0.0.2", "127.0.0.1"));
  EXPECT_EQ(nullptr, m->find("127.0.0.3"));
  EXPECT_EQ(nullptr, m->find("127.0.0.1"));
  EXPECT_EQ(0u, log.Count("start ptp server:"));

  m->addPtp("127.0.0.2", "127.0.0.3");
  auto first = m->find("127.0.0.3");
  ASSERT_NE(nullptr, first);
  m->addPtp("127.0.0.2", "127.0.0.3");
  EXPECT_EQ(first, m->find("127.0.0.3"));
  EXPECT_EQ(2u, log.Count("start ptp server:127.0.0.3"));
  EXPECT_EQ(5, first->interval());

  m->reinit("127.0.0.3");
  m->reinit("127.0.0.8");
  EXPECT_EQ(1u, log.Count("ptp server 127.0.0.8 reinit"));

  // Disabled: nothing is added, reinit refuses, close does nothing.
  m->setPtpEnable(false);
  log.Clear();
  m->addPtp("127.0.0.2", "127.0.0.4");
  m->reinit("127.0.0.3");
  EXPECT_EQ(2u, log.Count("ptp server not enable"));
  m->closePtp("127.0.0.3");
  EXPECT_NE(nullptr, m->find("127.0.0.3"));
  EXPECT_EQ(nullptr, m->find("127.0.0.4"));
  m->setPtpEnable(true);
  m->closePtp("127.0.0.3");
  EXPECT_EQ(nullptr, m->find("127.0.0.3"));
  EXPECT_EQ(1u, log.Count("stop ptp server:127.0.0.3"));

  // A start that fails leaves no master: the ports are taken.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(32000);
  inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  m->addPtp("127.0.0.5", "127.0.0.6");
  EXPECT_EQ(nullptr, m->find("127.0.0.6"));
  EXPECT_EQ(1u, log.Count(" start ptp server failed"));
  close(fd);
}
