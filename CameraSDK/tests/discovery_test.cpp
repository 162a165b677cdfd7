// Device discovery in a network namespace of its own (it broadcasts), against
// emulated cameras and scripted responders; the two record parsers.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "cam_test_util.h"
#include "decive_discovery.h"
#include "gige_emulator.h"
#include "ov_test_util.h"

using ZTAPI::DeviceDiscovery;
using ZTAPI::DeviceInfo;

namespace {

// Answers every datagram on a UDP port with what `reply` returns (nothing
// when empty) and records what it got.
class Responder {
 public:
  // The thread starts in the constructor's body, when every member already exists, including the
  // mutex declared after it. The reply function runs on that thread, so whatever it captures must
  // outlive this object.
  Responder(int port, std::function<std::vector<std::string>(const std::string&)> reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The address stays zero, which binds to all interfaces, so broadcasts and datagrams to any
    // local address arrive. A failed bind is only recorded; tests assert bound() before relying on
    // the port.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    thread_ = std::thread([this] {
      char buf[2048];
      while (run_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice a cleared run_ even when no traffic comes, which
        // bounds how long the destructor waits.
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        std::string got(buf, static_cast<size_t>(n));
        {
          // The lock covers only the record. The reply function runs without it, so it may take
          // its time while a test calls received(). Recording comes first, so a request is already
          // listed when its answer goes out.
          std::lock_guard<std::mutex> g(mu_);
          received_.push_back(got);
        }
        // Each string leaves as a datagram of its own, back to the address the request came from.
        for (const std::string& r : reply_(got))
          sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The thread is joined before the socket is closed, so it cannot poll a descriptor that is gone
  // or already reused.
  ~Responder() {
    run_ = false;
    thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }
  // Returns a copy made under the lock, which the caller can examine while the thread goes on
  // receiving.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> run_{true};
  std::function<std::vector<std::string>(const std::string&)> reply_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

// Each test runs with limited broadcasts routed to loopback, where the emulated cameras and the
// responders listen.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    ASSERT_EQ(0, camtest::Run("ip route add broadcast 255.255.255.255 dev lo table local"));
  }
  // The last MAC byte tells cameras apart: it makes the key in the result map and the serial
  // number distinct. The camera answers as long as the caller holds the pointer. A failed start is
  // an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<ovemu::GigeEmulator> camera(const std::string& ip, uint32_t kind, uint8_t last_mac_byte) {
    ovemu::EmulatorConfig c;
    c.bind_ip = ip;
    c.listen_broadcast = true;
    c.device_kind = kind;
    c.mac[5] = last_mac_byte;
    c.netmask = "255.255.255.0";
    c.gateway = "127.0.0.254";
    c.camera_id = "ab12cd34ef56ab78";
    c.serial = "sn-" + std::to_string(last_mac_byte);
    c.rgb_encode_type = 3;
    auto e = std::make_unique<ovemu::GigeEmulator>(c);
    EXPECT_TRUE(e->Start());
    return e;
  }
  // The local addresses to search from, each with its netmask; the matching one comes back as
  // localip.
  std::map<std::string, std::string> masks{{"127.0.0.2", "255.255.255.0"}};
};

std::string ackWithId(uint8_t id0, uint8_t id1, size_t size, uint8_t mac_last) {
  std::string r(size, '\0');
  r[2] = 0;
  r[3] = 3;
  r[6] = static_cast<char>(id0);
  r[7] = static_cast<char>(id1);
  r[23] = static_cast<char>(mac_last);
  r[44] = 127, r[45] = 0, r[46] = 0, r[47] = 9;
  return r;
}

}  // namespace

TEST_F(DiscoveryTest, OneRecordPerDeviceWithItsFields) {
  auto a = camera("127.0.0.3", 4, 0x01);
  auto b = camera("127.0.0.4", 1001, 0x02);
  DeviceDiscovery d;
  auto found = d.discovery(masks, 500, "", 3956);
  ASSERT_EQ(2u, found.size());
  // The key is the 48-bit MAC read as one number: 00:1a:2b:3c:4d:01 becomes 0x001a2b3c4d01.
  const uint64_t ha = 0x001a2b3c4d01ull, hb = 0x001a2b3c4d02ull;
  ASSERT_TRUE(found.count(ha));
  ASSERT_TRUE(found.count(hb));
  const DeviceInfo& x = found[ha];
  // Kind 4 is reported as type 1005, while kind 1001 keeps its number.
  EXPECT_EQ(1005, x.type);
  EXPECT_EQ(1001, found[hb].type);
  EXPECT_EQ("00:1a:2b:3c:4d:01", x.mac);
  EXPECT_EQ(0x001a, x.mac_high);
  EXPECT_EQ(0x2b3c4d01u, x.mac_low);
  EXPECT_EQ("127.0.0.3", x.ip);
  EXPECT_EQ("127.0.0.4", found[hb].ip);
  EXPECT_EQ("255.255.255.0", x.netmask);
  EXPECT_EQ("127.0.0.254", x.gateway);
  EXPECT_EQ("V1.2.3_240101", x.firmware_ver);
  // The camera was given this id and its serial in lower case; discovery returns both in upper
  // case.
  EXPECT_EQ("AB12CD34EF56AB78", x.cameraid);
  EXPECT_EQ("SN-1", x.serial_number);
  EXPECT_EQ(3u, x.rgb_encode_type);
  EXPECT_EQ("127.0.0.2", x.localip);
  EXPECT_EQ(3956, x.port);
  EXPECT_TRUE(x.reachable);
  // Both requests of a cycle, repeated while the search runs.
  bool first = false, second = false;
  // A request is just the 8-byte header: key 0x42, flags, command 0x0002, a length and the request
  // id. The two of a pair differ in id, 0x1127 and 0x224E, and the second also sets flag 0x10,
  // which allows a broadcast answer.
  for (const auto& r : a->Requests()) {
    ASSERT_EQ(8u, r.bytes.size());
    EXPECT_EQ(0x42, r.bytes[0]);
    EXPECT_EQ(0x0002, (r.bytes[2] << 8) | r.bytes[3]);
    if (r.bytes[1] == 0x01 && r.bytes[6] == 0x11 && r.bytes[7] == 0x27) first = true;
    if (r.bytes[1] == 0x11 && r.bytes[6] == 0x22 && r.bytes[7] == 0x4E) second = true;
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // More than four requests means more than two pairs, so the search did repeat them.
  EXPECT_GT(a->Requests().size(), 4u);
}

TEST_F(DiscoveryTest, SelectorDecidesWhatIsSent) {
  auto cam = camera("127.0.0.3", 4, 0x01);
  // Stays silent on purpose: it only shows whether the probe was sent, and adds no device to the
  // result.
  Responder bs(8088, [](const std::string&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(bs.bound());
  struct Case {
    int selector;
    bool gvcp, brisel;
  };
  // The selector is a port number that picks one protocol, 0 picks both, and an unknown value such
  // as 7 sends nothing.
  for (Case c : {Case{8088, false, true}, Case{3956, true, false}, Case{0, true, true}, Case{7, false, false}}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // late datagrams of the last search
    cam->ClearRequests();
    size_t before = bs.received().size();
    DeviceDiscovery d;
    auto t0 = std::chrono::steady_clock::now();
    auto found = d.discovery(masks, 300, "", c.selector);
    // Holds for selector 7 as well: a search that sends nothing still runs for its full time.
    EXPECT_GE(camtest::MsSince(t0), 300);
    EXPECT_EQ(c.gvcp, !cam->Requests().empty()) << c.selector;
    std::vector<std::string> got = bs.received();
    EXPECT_EQ(c.brisel, got.size() > before) << c.selector;
    // The probe is six bytes, five letters and a terminating zero, so the length is given
    // explicitly to keep that zero in the comparison.
    if (got.size() > before) EXPECT_EQ(std::string("BSGET\0", 6), got.back());
    EXPECT_EQ(c.gvcp ? 1u : 0u, found.size()) << c.selector;
  }
}

// Replies wake the search at once; requests still go out only as one pair at
// the start and one pair per 50 ms after it.
TEST_F(DiscoveryTest, OneRequestPairPerFiftyMilliseconds) {
  auto a = camera("127.0.0.3", 4, 0x01);
  auto b = camera("127.0.0.4", 4, 0x02);
  // This responder answers every probe, which adds to the replies that wake the search.
  Responder bs(8088, [](const std::string&) { return std::vector<std::string>{"BS987654321127.0.0.7"}; });
  ASSERT_TRUE(bs.bound());
  const int wait_ms = 500;
  // 500 / 50 + 1 = 11: one pair at the start and at most ten after it.
  const long max_pairs = wait_ms / 50 + 1;
  DeviceDiscovery d;
  auto t0 = std::chrono::steady_clock::now();
  auto found = d.discovery(masks, wait_ms, "", 0);
  double took = camtest::MsSince(t0);
  EXPECT_GE(took, wait_ms) << "the time-out is kept";
  EXPECT_LT(took, wait_ms + 500) << "the time-out is not stretched";
  EXPECT_EQ(3u, found.size()) << "two cameras and the Brisel device";
  for (auto* cam : {a.get(), b.get()}) {
    // Arrival times of the requests with id 0x1127, one for each pair; the partners with 0x224E
    // are only counted.
    std::vector<std::chrono::steady_clock::time_point> firsts;
    long seconds = 0;
    for (const auto& r : cam->Requests()) {
      ASSERT_EQ(8u, r.bytes.size());
      if (r.bytes[6] == 0x11 && r.bytes[7] == 0x27) firsts.push_back(r.at);
      if (r.bytes[6] == 0x22 && r.bytes[7] == 0x4E) ++seconds;
    }
    ASSERT_FALSE(firsts.empty());
    EXPECT_LE(static_cast<long>(firsts.size()), max_pairs);
    EXPECT_GE(static_cast<long>(firsts.size()), 3) << "requests repeat during the search";
    EXPECT_EQ(static_cast<long>(firsts.size()), seconds) << "requests come in pairs";
    auto ms = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count() * 1000; };
    // Below 50 ms, so the first pair cannot be one that waited for the first interval.
    EXPECT_LT(ms(firsts.front() - t0), 45.0) << "a pair at the start";
    // The k-th pair leaves no earlier than 50 ms after the one before, so no
    // earlier than t0 + 50k (the emulator stamps arrival times, and a delayed
    // sender only adds to them).
    for (size_t k = 1; k < firsts.size(); ++k) EXPECT_GE(ms(firsts[k] - t0), 50.0 * k - 1.0) << k;
  }
  // Brisel probes keep to the same rhythm, so the same upper limit applies to them.
  size_t probes = bs.received().size();
  EXPECT_LE(static_cast<long>(probes), max_pairs);
  EXPECT_GE(probes, 3u);
}

TEST_F(DiscoveryTest, NoUsableLocalAddressReturnsAtOnce) {
  DeviceDiscovery d;
  auto t0 = std::chrono::steady_clock::now();
  auto found = d.discovery({{"127.0.0.1", "255.0.0.0"}, {"0.0.0.0", "0.0.0.0"}}, 2000, "", 0);
  EXPECT_TRUE(found.empty());
  EXPECT_LT(camtest::MsSince(t0), 200);
}

TEST_F(DiscoveryTest, AnswerThroughTheDevicesSubnetWins) {
  ASSERT_EQ(0, camtest::Run("ip addr add 10.9.9.1/24 dev lo"));
  auto cam = camera("127.0.0.3", 4, 0x01);
  std::map<std::string, std::string> two{{"10.9.9.1", "255.255.255.0"}, {"127.0.0.2", "255.255.255.0"}};
  DeviceDiscovery d;
  auto found = d.discovery(two, 400, "", 3956);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("127.0.0.2", found.begin()->second.localip);
  EXPECT_TRUE(found.begin()->second.reachable);
}

TEST_F(DiscoveryTest, UnicastSearchReachesOnlyTheTarget) {
  auto a = camera("127.0.0.3", 4, 0x01);
  auto b = camera("127.0.0.4", 4, 0x02);
  DeviceDiscovery d;
  // The third argument names the target. Camera a shares its subnet and would answer a broadcast,
  // so its empty request list shows that none was sent.
  auto found = d.discovery(masks, 300, "127.0.0.4", 3956);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("127.0.0.4", found.begin()->second.ip);
  EXPECT_TRUE(a->Requests().empty());
}

TEST_F(DiscoveryTest, UnicastAnswerAfterTheBriselRequestIsKept) {
  // The camera answers a round's first GigE request only once that round's
  // Brisel request has come: the search socket still holds its port then.
  Responder brisel(8088, [](const std::string&) { return std::vector<std::string>(); });
  // Declared after brisel and therefore destroyed first: its thread, which calls brisel, has ended
  // before brisel goes.
  Responder gige(3956, [&brisel](const std::string& req) {
    std::vector<std::string> out;
    // Taken when the GigE request arrives, so only a Brisel probe received after this point
    // releases the answer. If none comes within a second, no answer is sent.
    const size_t before = brisel.received().size();
    if (req.size() == 8 && static_cast<uint8_t>(req[6]) == 0x11 &&
        camtest::WaitFor([&] { return brisel.received().size() > before; }, 1000))
      out.push_back(ackWithId(0x11, 0x27, 256, 0x21));
    return out;
  });
  ASSERT_TRUE(gige.bound());
  ASSERT_TRUE(brisel.bound());
  DeviceDiscovery d;
  // Selector 0 is needed here because the round must contain both kinds of request.
  auto found = d.discovery(masks, 300, "127.0.0.4", 0);
  EXPECT_EQ(1u, found.count(0x21));
  EXPECT_FALSE(brisel.received().empty());
}

TEST_F(DiscoveryTest, MalformedAndSecondIdAnswers) {
  // Replies of 255 and 257 bytes, a foreign id, then a valid broadcast-allowed answer.
  Responder gige(3956, [](const std::string& req) {
    std::vector<std::string> out;
    // Only the second request of a pair is answered. The first two replies carry a known id but
    // miss the 256 bytes by one either way; the third has the right length and an unknown id. That
    // leaves 0x13 as the one device.
    if (req.size() == 8 && static_cast<uint8_t>(req[6]) == 0x22) {
      out.push_back(ackWithId(0x11, 0x27, 255, 0x10));
      out.push_back(ackWithId(0x11, 0x27, 257, 0x11));
      out.push_back(ackWithId(0x33, 0x33, 256, 0x12));
      out.push_back(ackWithId(0x22, 0x4E, 256, 0x13));
    }
    return out;
  });
  ASSERT_TRUE(gige.bound());
  DeviceDiscovery d;
  auto found = d.discovery(masks, 300, "", 3956);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(0x13u, found.begin()->first);
  EXPECT_FALSE(found.begin()->second.reachable);  // no netmask in the answer
}

TEST_F(DiscoveryTest, BriselAnswers) {
  Responder bs(8088, [](const std::string&) {
    // An answer is "BS", nine digits, the address and optionally '#' with a MAC. The second one
    // has an x among the digits.
    return std::vector<std::string>{"BS123456789127.0.0.9#00:11:22:33:44:55", "BS12345678x127.0.0.8",
                                    "BS987654321127.0.0.7"};
  });
  ASSERT_TRUE(bs.bound());
  DeviceDiscovery d;
  auto found = d.discovery(masks, 300, "", 8088);
  // The MAC text read as hex digits, ':' counting as 0, low 64 bits kept.
  std::string digits = "00:11:22:33:44:55";
  // The text becomes 00011022033044055, 17 digits. The last 16 fill 64 bits, so the expected key
  // is 0x0011022033044055.
  for (char& ch : digits)
    if (ch == ':') ch = '0';
  uint64_t mac_handle = std::stoull(digits.substr(digits.size() - 16), nullptr, 16);
  ASSERT_EQ(2u, found.size());  // the reply with a non-numeric id tail is dropped
  ASSERT_TRUE(found.count(mac_handle));
  const DeviceInfo& x = found[mac_handle];
  EXPECT_EQ("BS123456789", x.cameraid);
  EXPECT_EQ("127.0.0.9", x.ip);
  EXPECT_EQ("00:11:22:33:44:55", x.mac);
  EXPECT_EQ(5001, x.type);
  EXPECT_EQ(8088, x.port);
  EXPECT_EQ("127.0.0.2", x.localip);
  // Without a MAC the key is taken from the end of the id: BS987654321 gives 321.
  ASSERT_TRUE(found.count(321));
  EXPECT_EQ("127.0.0.7", found[321].ip);
}

TEST_F(DiscoveryTest, EmulatorProgramAnswers) {
  std::string program = ovtest::BinaryDir() + "/bin/ov_gige_emulator";
  camtest::Child emu({program, "--ip", "127.0.0.5", "--broadcast", "--kind", "30", "--mac", "02:00:00:00:00:30",
                      "--netmask", "255.255.255.0", "--seconds", "20"},
                     true);
  // The emulator is a separate process here, so the search must not begin before it reports that
  // it is listening.
  ASSERT_TRUE(emu.WaitForOutput("listening on ", 60000));
  std::map<uint64_t, DeviceInfo> found;
  // Searches again until something answers, at most ten times 300 ms.
  for (int i = 0; i < 10 && found.empty(); ++i) {
    DeviceDiscovery d;
    found = d.discovery(masks, 300, "", 3956);
  }
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(0x020000000030ull, found.begin()->first);
  EXPECT_EQ(4002, found.begin()->second.type);  // kind 30
  EXPECT_EQ("127.0.0.5", found.begin()->second.ip);
}

TEST(DeviceRecordParsers, PavRecord) {
  // 542 + 12 + 3 + 24 = 581 bytes. The table has 6 bytes for each A entry, three 16-bit values,
  // and 3 bytes for each B entry; the tests set A to 2 and B to 1.
  std::vector<uint8_t> rec(542 + 6 * 2 + 3 * 1 + 24, 0);
  // Fields as they read after the half-word exchange.
  std::vector<uint8_t> plain(256, 0);
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::memcpy(&plain[0], mac, 6);
  plain[6] = 192, plain[7] = 168, plain[8] = 1, plain[9] = 20;
  // The port is big-endian, 0x0F74 = 3956, whereas the parameter at 216 is little-endian: 78 56 34
  // 12 reads as 0x12345678.
  plain[14] = 0x0F, plain[15] = 0x74;  // 3956
  std::memcpy(&plain[32], "SERIAL123", 9);
  plain[48] = 0xAB;
  plain[216] = 0x78, plain[217] = 0x56, plain[218] = 0x34, plain[219] = 0x12;
  const uint8_t id[8] = {0x01, 0x23, 0xa4, 0x56, 0x78, 0x9a, 0xbc, 0xde};
  // The id straddles the end of the exchanged area. Its first two bytes are exchanged with the
  // block, while the other six are stored as they are from offset 256.
  std::memcpy(&plain[254], id, 2);
  // Swaps the two half-words in every four bytes: 00 1a 2b 3c is stored as 2b 3c 00 1a. Swapping
  // twice restores the order, so the parser's own exchange yields plain again.
  for (size_t i = 0; i < 256; i += 4) {
    rec[i] = plain[i + 2];
    rec[i + 1] = plain[i + 3];
    rec[i + 2] = plain[i];
    rec[i + 3] = plain[i + 1];
  }
  std::memcpy(&rec[256], id + 2, 6);
  std::memcpy(&rec[512], "dycb", 4);
  rec[516] = 2;  // A
  rec[517] = 1;  // B
  // Table values are signed and big-endian: -100 is stored as FF 9C. Six of them fill 518 to 529,
  // so the single bytes follow at 530 and the tail at 533.
  for (int i = 0; i < 6; ++i) {
    int16_t v = static_cast<int16_t>(-100 + i);
    rec[518 + 2 * i] = static_cast<uint8_t>(v >> 8);
    rec[519 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
  }
  rec[530] = 7, rec[531] = 8, rec[532] = 9;
  rec[533] = 0xEE;
  DeviceInfo info = ZTAPI::parsePavCameraInfo(rec.data(), rec.size());
  EXPECT_EQ("00:1a:2b:3c:4d:5e", info.mac);
  EXPECT_EQ("192.168.1.20", info.ip);
  EXPECT_EQ(3956, info.port);
  EXPECT_EQ("SERIAL123", info.serial_number);
  EXPECT_EQ(0xAB, info.info_block[0]);
  ASSERT_EQ(16u, info.param_list.size());
  EXPECT_EQ(0x12345678u, info.param_list[0]);
  EXPECT_EQ("0123a456789abcde", info.cameraid);
  EXPECT_EQ(4001, info.type);  // fifth character 'a'
  // The id text is cut into groups of four: characters 4 to 7 give the fragment, 8 to 11 the
  // firmware version, and the last four, read as hex, the handle.
  EXPECT_EQ("a456", info.id_fragment);
  EXPECT_EQ("789a", info.firmware_ver);
  EXPECT_EQ(0xbcdeu, info.handle);
  EXPECT_EQ(2, info.param_count);
  EXPECT_EQ(1, info.param_bytes_count);
  EXPECT_EQ((std::vector<int16_t>{-100, -99, -98, -97, -96, -95}), info.params);
  EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), info.param_bytes);
  EXPECT_EQ(0xEE, info.info_tail[0]);

  // Without the marker the table stays empty; a short record gives an empty record.
  std::vector<uint8_t> no_table(rec.size(), 0);
  DeviceInfo plain_info = ZTAPI::parsePavCameraInfo(no_table.data(), no_table.size());
  EXPECT_EQ(0, plain_info.param_count);
  EXPECT_TRUE(plain_info.params.empty());
  EXPECT_TRUE(plain_info.param_bytes.empty());
  std::vector<uint8_t> short_rec(100, 0);
  EXPECT_TRUE(ZTAPI::parsePavCameraInfo(short_rec.data(), short_rec.size()).mac.empty());
  // A table longer than the record is not read.
  std::vector<uint8_t> cut(rec.begin(), rec.begin() + 530);
  // The cut at 530 keeps all six 16-bit values but none of the three bytes after them. The table
  // is taken whole or not at all, so params is empty too.
  EXPECT_TRUE(ZTAPI::parsePavCameraInfo(cut.data(), cut.size()).params.empty());
}

// A record that ends exactly at the table marker, placed right before an
// inaccessible page: reading one byte past it faults in any build.
TEST(DeviceRecordParsers, PavRecordEndingAtTheMarkerReadsNothingBeyond) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, map);
  uint8_t* base = static_cast<uint8_t*>(map);
  // The second page allows no access, so a read beyond the first one stops the test at once
  // instead of returning stray bytes.
  ASSERT_EQ(0, mprotect(base + page, page, PROT_NONE));
  // 516 ends right behind the marker, at 512 + 4, with neither count present; 517 has the first
  // count and lacks the second.
  for (size_t length : {516u, 517u}) {
    // Puts the last byte of the record directly before the closed page.
    uint8_t* rec = base + page - length;
    std::memset(rec, 0, length);
    std::memcpy(rec + 512, "dycb", 4);
    if (length > 516) rec[516] = 1;  // one table entry announced, none present
    DeviceInfo info = ZTAPI::parsePavCameraInfo(rec, length);
    EXPECT_EQ(0, info.param_count) << length;
    EXPECT_TRUE(info.params.empty()) << length;
    // The id lies ahead of the marker, so it is still read in full: eight bytes give 16
    // characters.
    EXPECT_EQ(16u, info.cameraid.size()) << length;
  }
  munmap(map, 2 * page);
}

TEST(DeviceRecordParsers, RinJson) {
  DeviceInfo info = ZTAPI::parseRinCameraInfo(
      R"({"IpAddr":"192.168.001.010","ServiceInfo":"svc 1.2","DevCode":"AB","MAC":"00:11:22:33:44:55"})");
  // Leading zeros of each part are dropped and the rest is read as decimal: 001 becomes 1 and 010
  // becomes 10, not 8.
  EXPECT_EQ("192.168.1.10", info.ip);
  EXPECT_EQ("svc 1.2", info.firmware_ver);
  EXPECT_EQ("AB", info.cameraid);
  EXPECT_EQ("00:11:22:33:44:55", info.mac);
  // The handle is a hash of DevCode that multiplies by 131 and adds the next character: 65 * 131 +
  // 66 = 8581 for "AB". The mask keeps 31 bits.
  EXPECT_EQ(uint64_t(('A' * 131 + 'B') & 0x7FFFFFFF), info.handle);
  EXPECT_EQ(3956, info.port);
  EXPECT_EQ(0, info.type);
  // Without a DevCode there is nothing to hash and the handle is 0.
  EXPECT_EQ(0u, ZTAPI::parseRinCameraInfo(R"({"IpAddr":"1.2.3.4"})").handle);
}
