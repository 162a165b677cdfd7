// GVCP client against the emulated camera on loopback: reads and writes,
// acknowledge checks, retry schedule, privilege, and request ids.
#include <cmath>
#include <cstring>

#include "cam_test_util.h"
#include "device_component.h"
#include "gige_emulator.h"
#include "gvcp.h"

using ZTAPI::GVCP;

namespace {

// Checks the GVCP client at the level of single datagrams: what it sends, which acknowledges it
// takes, how long it waits and how often it repeats. GvcpTest starts an emulator and connects a
// client to it; the tests steer the camera by registers, memory and fault settings, then look at
// the return code, the output variable and the recorded requests. The client sees later changes to
// attr and info, so a test switches its behaviour by editing them. be16 and be32 read recorded
// bytes in network order: command at offset 2, length at 4, id at 6, payload from 8.
uint16_t be16(const std::vector<uint8_t>& d, size_t o) { return static_cast<uint16_t>((d[o] << 8) | d[o + 1]); }
// Each byte is widened to uint32_t before its shift: as a plain int, a top byte of 0x80 or more
// shifted by 24 would not fit.
uint32_t be32(const std::vector<uint8_t>& d, size_t o) {
  return (uint32_t(d[o]) << 24) | (uint32_t(d[o + 1]) << 16) | (uint32_t(d[o + 2]) << 8) | d[o + 3];
}

class GvcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovemu::EmulatorConfig cfg;
    // Port 0 lets the system pick a free port, so the client must connect after Start, using
    // emu->Port().
    cfg.port = 0;
    emu = std::make_unique<ovemu::GigeEmulator>(cfg);
    ASSERT_TRUE(emu->Start());
    ASSERT_EQ(OV_SUCCESS, client.connect("127.0.0.1", emu->Port(), "127.0.0.1"));
  }
  std::vector<ovemu::Received> requests() { return emu->Requests(); }

  std::unique_ptr<ovemu::GigeEmulator> emu;
  // Members are built in this order, so attr and info exist before client takes them. client is
  // declared last and destroyed first.
  ZTAPI::DeviceAttribute attr;
  ZTAPI::DeviceInfo info;
  GVCP client{attr, info};
};

}  // namespace

TEST(GvcpIds, FirstIdIsOneAndZeroAndFfffAreSkipped) {
  // Each test case runs in a fresh process, so the counter starts at 0.
  EXPECT_EQ(1, GVCP::genid());
  EXPECT_EQ(2, GVCP::genid());
  // Ids 1 and 2 are used up, so the loop takes 3 to 0xFFFD and the next call gives 0xFFFE.
  for (int i = 3; i < 0xFFFE; ++i) GVCP::genid();
  EXPECT_EQ(0xFFFE, GVCP::genid());
  EXPECT_EQ(1, GVCP::genid());  // 0xFFFF and 0 skipped
}

TEST_F(GvcpTest, RegisterReadWriteByType) {
  // Answers are checked here, not the time-out: wait long enough for a loaded
  // machine (the emulator answers at once, so passing runs take no longer).
  const int wait = 10000;
  EXPECT_EQ(-1, client.connect("127.0.0.1", emu->Port(), "127.0.0.1"));  // already connected
  unsigned int u = 0;
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x000C, u, wait));
  EXPECT_EQ(0x2b3c4d5eu, u);
  // The first two terms cancel, so the address is 0x10002044. The value goes in as an unsigned
  // short and is read back as an unsigned int.
  ASSERT_EQ(OV_SUCCESS, client.setreg(0x0E40 - 0x0E40 + 0x10002044, static_cast<unsigned short>(5000), wait));
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x10002044, u, wait));
  EXPECT_EQ(5000u, u);
  ASSERT_EQ(OV_SUCCESS, client.setreg(0x10001038, 1.0f, wait));
  auto reqs = requests();
  // The last request is 16 bytes: 8 of header, 4 of address, 4 of value. 1.0f travels as its bit
  // pattern 0x3F800000, not as the integer 1. w refers into reqs and is invalid once reqs is
  // assigned again.
  const auto& w = reqs.back().bytes;
  ASSERT_EQ(16u, w.size());
  EXPECT_EQ(0x0082, be16(w, 2));
  EXPECT_EQ(8, be16(w, 4));
  EXPECT_EQ(0x3F800000u, be32(w, 12));
  float f = 0;
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x10001038, f, wait));
  EXPECT_FLOAT_EQ(1.0f, f);
  int i = 0;
  ASSERT_EQ(OV_SUCCESS, client.setreg(0x10002090, -7, wait));
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x10002090, i, wait));
  EXPECT_EQ(-7, i);
  // Consecutive requests carry consecutive ids; READREG is 12 bytes.
  reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(be16(reqs[reqs.size() - 2].bytes, 6) + 1, be16(reqs.back().bytes, 6));
  EXPECT_EQ(12u, reqs.back().bytes.size());
  EXPECT_EQ(0x42, reqs.back().bytes[0]);
  EXPECT_EQ(0x01, reqs.back().bytes[1]);
}

TEST_F(GvcpTest, AcknowledgeChecks) {
  struct Case {
    ovemu::Corrupt corrupt;
    uint16_t status;
    int expect;
  };
  // A device status comes back negated: 0x8006 is 32774, so the result is -32774. The malformed
  // replies have results of their own.
  const Case cases[] = {
      {ovemu::Corrupt::Status, 0x8001, OV_SUCCESS},  // not implemented counts as success
      {ovemu::Corrupt::Status, 0x8006, -32774},     {ovemu::Corrupt::ShortReply, 0, -35},
      {ovemu::Corrupt::WrongAckCode, 0, -36},       {ovemu::Corrupt::WrongAckId, 0, -32},
  };
  emu->SetRegister(0x10002084, 77);
  for (const Case& c : cases) {
    camtest::LogCapture cap;
    ovemu::Faults f;
    f.corrupt = c.corrupt;
    f.status = c.status;
    emu->SetFaults(f);
    unsigned int v = 1;
    EXPECT_EQ(c.expect, client.getreg(0x10002084, v, 300)) << static_cast<int>(c.corrupt);
    // v starts at 1 and must keep that on a failure; 0x8001 counts as success, so its 77 is
    // delivered.
    EXPECT_EQ(c.expect == OV_SUCCESS ? 77u : 1u, v);
    if (c.expect == -32774) {
      EXPECT_EQ(1u, cap.Count("info|checkResponse recv rsp header, device status error, status:0x00008006"));
      EXPECT_EQ(1u, cap.Count("error|checkResponse recv rsp header, device status error, status:0x00008006 reg_addr: "
                              "OV_INT_MIN_AMPLITUDE(0x10002084) . start"));
    }
    if (c.expect == -36)  // 0x0083 read little-endian is 33536; READREG_ACK is 129
      EXPECT_EQ(1u, cap.Count("info|checkResponse recv ack failed, header->acknowledge:33536 cmd:129 reg_addr:"));
  }
  // Recovery after a run closes it with the stop line.
  camtest::LogCapture cap;
  ovemu::Faults f;
  f.corrupt = ovemu::Corrupt::Status;
  emu->SetFaults(f);
  unsigned int v = 0;
  client.getreg(0x10002084, v, 300);
  client.getreg(0x10002084, v, 300);
  emu->SetFaults(ovemu::Faults());
  EXPECT_EQ(OV_SUCCESS, client.getreg(0x10002084, v, 300));
  EXPECT_EQ(1u, cap.Count(". stop,all count:")) << cap.Text();
}

TEST_F(GvcpTest, TimeoutLineNamesTheRegister) {
  ovemu::Faults f;
  f.silent = true;
  emu->SetFaults(f);
  camtest::LogCapture cap;
  unsigned v = 0;
  EXPECT_EQ(OV_E_TIME_OUT, client.getreg(0x10002004, v, 100));
  EXPECT_EQ(1u, cap.Count("info|request timeout reg_addr: OV_INT_3D_IMAGE_WIDTH(0x10002004) "));
  EXPECT_EQ(0u, cap.Count("error|"));  // time-outs stay outside the counter rule
  EXPECT_EQ(OV_E_TIME_OUT, client.setreg(0x10002004, 1u, 100));
  EXPECT_EQ(1u,
            cap.Count("error|setreg  failed, reg_addr: OV_INT_3D_IMAGE_WIDTH(0x10002004)  value:1,status:-18. start"));
}

TEST_F(GvcpTest, PayloadLengthChecks) {
  ovemu::Faults f;
  f.corrupt = ovemu::Corrupt::OddLength;
  emu->SetFaults(f);
  unsigned v = 5;
  EXPECT_EQ(OV_ERROR, client.getreg(0x10002004, v, 300));
  EXPECT_EQ(5u, v);
  f.corrupt = ovemu::Corrupt::ExtraData;
  emu->SetFaults(f);
  uint8_t buf[8] = {0};
  EXPECT_EQ(OV_ERROR, client.getmem(0x10008000, 8, buf, 300));  // more bytes came than asked for
  // This overload accepts the surplus: it reports 12 bytes, the 8 asked for and 4 more, yet writes
  // only 8, so buf is not overrun.
  uint16_t received = 0;
  EXPECT_EQ(OV_SUCCESS, client.getmem(0x10008000, 8, buf, received, false, 300));
  EXPECT_EQ(12, received);
  EXPECT_EQ("ALG_1.0.", std::string(reinterpret_cast<char*>(buf), 8));  // only count bytes copied
}

TEST_F(GvcpTest, EmulatorReadsSeveralRegistersInOneRequest) {
  ZTAPI::SocketUdp raw;
  int lport = 0, rport = emu->Port();
  ASSERT_TRUE(raw.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  // A hand-made READREG with 8 bytes of payload, the addresses 0x10002004 and 0x10002008, under id
  // 0x1234. The reply holds the values in the same order: 8 + 2 * 4 = 16 bytes.
  const uint8_t req[16] = {0x42, 0x01, 0x00, 0x80, 0x00, 0x08, 0x12, 0x34,
                           0x10, 0x00, 0x20, 0x04, 0x10, 0x00, 0x20, 0x08};
  std::string reply = raw.DoRequest(req, sizeof(req), 1000, 0);
  ASSERT_EQ(16u, reply.size());
  std::vector<uint8_t> r(reply.begin(), reply.end());
  EXPECT_EQ(0x0081, be16(r, 2));
  EXPECT_EQ(0x1234, be16(r, 6));
  EXPECT_EQ(640u, be32(r, 8));
  EXPECT_EQ(480u, be32(r, 12));
}

TEST_F(GvcpTest, EmulatorWriteHooks) {
  // The hooks run on the emulator's thread.
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> regs;
  std::vector<uint8_t> mem;
  emu->OnRegisterWrite([&](uint32_t a, uint32_t v) {
    {
      // The inner block releases mu before SetRegister, so the hook never holds the test's lock
      // while it waits for one inside the emulator.
      std::lock_guard<std::mutex> g(mu);
      regs.emplace_back(a, v);
    }
    emu->SetRegister(0x10000064, v + 1);  // a hook may call back into the emulator
  });
  emu->OnMemoryWrite([&](uint32_t a, const std::vector<uint8_t>& b) {
    std::lock_guard<std::mutex> g(mu);
    if (a == 0x1002D5F0) mem = b;
  });
  ASSERT_EQ(OV_SUCCESS, client.setreg(0x10000000, 1u));
  const uint8_t cmd[3] = {7, 8, 9};
  ASSERT_EQ(OV_SUCCESS, client.setmem(0x1002D5F0, cmd, 3));
  unsigned v = 0;
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x10000064, v));
  std::lock_guard<std::mutex> g(mu);
  // One entry only: SetRegister called inside the hook does not fire the hook again.
  ASSERT_EQ(1u, regs.size());
  EXPECT_EQ(0x10000000u, regs[0].first);
  EXPECT_EQ(2u, v);
  EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), mem);
}

TEST_F(GvcpTest, UnknownAddressGivesDeviceStatus) {
  unsigned int v = 0;
  EXPECT_EQ(-0x8003, client.getreg(0x1000C004, v, 300));
}

TEST_F(GvcpTest, RetrySwitchSendsSameDatagramSixTimesAgainstSilentCamera) {
  struct Case {
    bool retry;
    int timeout;
    size_t attempts;
    double spacing_ms;
  };
  // With the retry switch the time-out is split: 1800 ms make 6 attempts of 300 ms. Without the
  // switch one request waits the whole time, and 250 ms is too short to split, so it stays at one
  // attempt.
  for (Case c : {Case{true, 1800, 6, 300}, Case{false, 1800, 1, 0}, Case{true, 250, 1, 0}}) {
    attr.support_gvcp_retry = c.retry;
    ovemu::Faults f;
    f.silent = true;
    emu->SetFaults(f);
    emu->ClearRequests();
    unsigned int v = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(OV_E_TIME_OUT, client.getreg(0x10002004, v, c.timeout));
    double took = camtest::MsSince(t0);
    EXPECT_GE(took, c.timeout - 20);
    EXPECT_LT(took, c.timeout + 1500);
    auto reqs = requests();
    ASSERT_EQ(c.attempts, reqs.size()) << c.retry << " " << c.timeout;
    for (size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[0].bytes, reqs[i].bytes);  // same id, same bytes
      double gap = std::chrono::duration<double, std::milli>(reqs[i].at - reqs[i - 1].at).count();
      EXPECT_GE(gap, c.spacing_ms - 60);
      EXPECT_LT(gap, c.spacing_ms + 400);
    }
  }
}

TEST_F(GvcpTest, MemoryRetrySchedule) {
  attr.support_gvcp_retry = true;
  ovemu::Faults f;
  f.silent = true;
  emu->SetFaults(f);
  uint8_t buf[16];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OV_E_TIME_OUT, client.getmem(0x10008000, 16, buf, 300));
  // For memory reads the time-out counts per attempt, not for the whole call: 6 * 300 ms = 1800
  // ms.
  EXPECT_GE(camtest::MsSince(t0), 6 * 300 - 30);
  EXPECT_EQ(6u, requests().size());
}

TEST_F(GvcpTest, LateAcknowledgeOfFirstAttemptSatisfiesSecond) {
  attr.support_gvcp_retry = true;
  emu->SetRegister(0x10002008, 480);
  ovemu::Faults f;
  // Only the first answer is delayed. At 450 ms it arrives about 150 ms into the second attempt of
  // 300 ms, and it is accepted because both attempts carry the same id.
  f.delay_ms = 450;
  f.delay_count = 1;
  emu->SetFaults(f);
  unsigned int v = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OV_SUCCESS, client.getreg(0x10002008, v));
  EXPECT_EQ(480u, v);
  EXPECT_LT(camtest::MsSince(t0), 1200);
  auto reqs = requests();
  ASSERT_EQ(2u, reqs.size());  // answered during the second attempt
  EXPECT_EQ(reqs[0].bytes, reqs[1].bytes);
}

TEST_F(GvcpTest, RegisterListDatagram) {
  struct Case {
    size_t pairs;
    int expect;
  };
  // The datagram has a fixed size of 544 bytes: 8 of header and room for 67 pairs of 8 bytes, 536.
  // With 68 pairs it would need 552, so the call is refused and nothing is sent.
  for (Case c : {Case{3, OV_SUCCESS}, Case{67, OV_SUCCESS}, Case{68, OV_E_INPUT_ILLEGAL}}) {
    emu->ClearRequests();
    std::map<unsigned, unsigned> regs;
    for (size_t i = 0; i < c.pairs; ++i)
      regs[0x10002004 + 4 * static_cast<unsigned>(i)] = 100 + static_cast<unsigned>(i);
    EXPECT_EQ(c.expect, client.setreg_list(regs));
    auto reqs = requests();
    if (c.expect != OV_SUCCESS) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(1u, reqs.size());
    const auto& d = reqs[0].bytes;
    EXPECT_EQ(544u, d.size());
    // The length field counts the pairs alone, 24 for 3 pairs; the rest of the datagram is zero
    // filling.
    EXPECT_EQ(8 * c.pairs, be16(d, 4));
    for (size_t i = 8 + 8 * c.pairs; i < d.size(); ++i) EXPECT_EQ(0, d[i]);
    uint32_t v = 0;
    emu->GetRegister(0x10002004 + 4 * static_cast<uint32_t>(c.pairs - 1), v);
    EXPECT_EQ(100 + c.pairs - 1, v);
  }
}

TEST_F(GvcpTest, ByteRegisters) {
  emu->SetRegister(0x40002602, 0x34);
  emu->SetRegister(0x40002603, 0x12);
  emu->ClearRequests();
  unsigned short v = 0;
  // Each byte has its own address and request, low byte first: 0x34 from the first address and
  // 0x12 from the second give 0x1234.
  ASSERT_EQ(OV_SUCCESS, client.getreg_bytes(0x40002602, v));
  EXPECT_EQ(0x1234, v);
  auto reqs = requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(0x40002602u, be32(reqs[0].bytes, 8));
  EXPECT_EQ(0x40002603u, be32(reqs[1].bytes, 8));
  unsigned int w = 0xAA;
  EXPECT_EQ(-0x8003, client.getreg_bytes(0x40002616, w, 300));  // 0x40002618 is not a register
  EXPECT_EQ(0xAAu, w);
}

TEST_F(GvcpTest, MemoryReadsAndWrites) {
  std::vector<uint8_t> big(3072);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  emu->SetMemory(0x10008128, big);
  emu->SetMemory(0x1002E1F0, big);
  std::vector<uint8_t> got(3072, 0);
  uint16_t received = 0;
  ASSERT_EQ(OV_SUCCESS, client.getmem(0x10008128, 3072, got.data(), received, false));
  EXPECT_EQ(3072, received);
  EXPECT_EQ(big, got);
  std::fill(got.begin(), got.end(), 0);
  ASSERT_EQ(OV_SUCCESS, client.getmem(0x1002E1F0, 3072, got.data(), received, false));
  // 1472 less 8 bytes of header and 4 of address leaves 1460. got was cleared first, and big[1460]
  // is 236, so the 0 at that place shows that the copy stopped there.
  EXPECT_EQ(1460, received);  // cut to the 1472-byte reply buffer
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 1460, got.begin()));
  EXPECT_EQ(0, got[1460]);

  uint8_t text[8] = {0};
  ASSERT_EQ(OV_SUCCESS, client.getmem(0x00D8, 8, text));
  EXPECT_EQ(std::string("sn0001"), std::string(reinterpret_cast<char*>(text)));

  const std::string payload = "{\"user\":1}";  // not a multiple of 4
  emu->ClearRequests();
  ASSERT_EQ(OV_SUCCESS, client.setmem(0x1005C000, reinterpret_cast<const uint8_t*>(payload.data()),
                                      static_cast<uint16_t>(payload.size())));
  EXPECT_EQ(12 + payload.size(), requests().back().bytes.size());
  auto back = emu->GetMemory(0x1005C000, payload.size());
  EXPECT_EQ(payload, std::string(back.begin(), back.end()));

  // 3072 is the largest write, so 3073 is one too many. The three illegal calls are turned down
  // before a datagram leaves.
  std::vector<uint8_t> tooBig(3073);
  emu->ClearRequests();
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, client.setmem(0x1005C000, tooBig.data(), 3073));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, client.setmem(0x1005C000, nullptr, 4));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, client.getmem(0x1005C000, 0, got.data(), received, false));
  EXPECT_TRUE(requests().empty());

  ovemu::Faults f;
  f.corrupt = ovemu::Corrupt::BadWriteIndex;
  emu->SetFaults(f);
  EXPECT_EQ(OV_ERROR, client.setmem(0x1005C000, reinterpret_cast<const uint8_t*>(payload.data()), 4));
}

TEST_F(GvcpTest, Nok6FixedPointTemperatures) {
  info.type = 4002;
  struct Case {
    uint32_t word;
    float f;
    int i;
  };
  // The word is a signed number in units of 1/128: 0xC80 is 3200, and 3200 / 128 = 25. The int
  // overload cuts toward zero, so -192 / 128 = -1.5 gives -1, not -2.
  for (Case c : {Case{0x00000C80, 25.0f, 25}, Case{0xFFFFFF00, -2.0f, -2}, Case{0x000000C0, 1.5f, 1},
                 Case{0xFFFFFF40, -1.5f, -1}}) {
    emu->SetRegister(0x10002038, c.word);
    float f = 0;
    int i = 0;
    ASSERT_EQ(OV_SUCCESS, client.getreg(0x10002038, f));
    ASSERT_EQ(OV_SUCCESS, client.getreg(0x10002038, i));
    EXPECT_FLOAT_EQ(c.f, f);
    EXPECT_EQ(c.i, i);
  }
  attr.support_gvcp_retry = true;  // newer firmware sends plain values
  int raw = 0;
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x10002038, raw));
  // The register still holds the last case's word, -192 when read plainly. The scaling needs both
  // type 4002 and the retry switch off; changing either one turns it off.
  EXPECT_EQ(static_cast<int>(0xFFFFFF40), raw);
  info.type = 1005;
  attr.support_gvcp_retry = false;
  ASSERT_EQ(OV_SUCCESS, client.getreg(0x10002038, raw));
  EXPECT_EQ(static_cast<int>(0xFFFFFF40), raw);
}

TEST_F(GvcpTest, PrivilegeRefusedToSecondClientUntilHeartbeatLapses) {
  emu->SetRegister(0x0938, 800);
  ASSERT_EQ(OV_SUCCESS, client.setreg(0x0A00, 2u));
  ZTAPI::DeviceAttribute attr2;
  ZTAPI::DeviceInfo info2;
  GVCP second(attr2, info2);
  ASSERT_EQ(OV_SUCCESS, second.connect("127.0.0.1", emu->Port(), "127.0.0.1"));
  EXPECT_EQ(-0x8006, second.setreg(0x0A00, 2u, 300));
  EXPECT_EQ(-0x8006, second.setreg(0x10002044, 1u, 300));
  unsigned int v = 0;
  EXPECT_EQ(OV_SUCCESS, second.getreg(0x0A00, v, 300));  // control access still lets others read
  EXPECT_EQ(2u, v);
  // The holder keeps it alive with reads; then it stops and the privilege lapses.
  for (int i = 0; i < 3; ++i) {
    // Three pauses of 300 ms add up to more than the 800 ms heartbeat, so it is the reads in
    // between that keep the privilege. The later 1000 ms of silence lets it go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(OV_SUCCESS, client.getreg(0x0A00, v));
  }
  EXPECT_EQ(-0x8006, second.setreg(0x0A00, 2u, 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(OV_SUCCESS, second.setreg(0x0A00, 2u, 300));
  EXPECT_EQ(-0x8006, client.setreg(0x10002044, 1u, 300));
}

TEST_F(GvcpTest, TwoThreadsNeverInterleave) {
  std::atomic<int> failures{0};
  // Both threads share one client but have their own register and value range, 1000 to 1099 and
  // 5000 to 5099, so an answer given to the wrong thread shows as a wrong value.
  auto work = [&](uint32_t reg, unsigned base) {
    for (unsigned i = 0; i < 100; ++i) {
      if (client.setreg(reg, base + i) != OV_SUCCESS) ++failures;
      unsigned v = 0;
      if (client.getreg(reg, v) != OV_SUCCESS || v != base + i) ++failures;
    }
  };
  std::thread a(work, 0x10002084u, 1000u), b(work, 0x10002088u, 5000u);
  a.join();
  b.join();
  EXPECT_EQ(0, failures.load());
}

TEST(GvcpNotConnected, RequestFailsAtOnce) {
  ZTAPI::DeviceAttribute attr;
  ZTAPI::DeviceInfo info;
  GVCP client(attr, info);
  unsigned v = 0;
  auto t0 = std::chrono::steady_clock::now();
  // Without a connection the code is the same as for a time-out, so the elapsed time is what tells
  // the two apart.
  EXPECT_EQ(OV_E_TIME_OUT, client.getreg(0x0A00, v));
  EXPECT_LT(camtest::MsSince(t0), 500);
}
