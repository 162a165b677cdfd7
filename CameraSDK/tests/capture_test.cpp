// One-shot capture: the reassembly driven datagram by datagram with a
// chosen clock, then whole captures from the emulated camera (sub-frame
// order, stalls, foreign packets and senders) and the file writer.
#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "cam_test_util.h"
#include "capture_sender.h"
#include "capture_wire.h"
#include "device_gige.h"
#include "gige_emulator.h"
#include "image_frame_parser.h"
#include "interface_gige.h"
#include "wire_bytes.h"

namespace {

namespace cw = ovwire::capture;
using priprotocal::ImageFrameParser;
using Clock = ImageFrameParser::Clock;

// Passing no payload gives a datagram that is a header alone. Here size is the length of one
// sub-frame, not of the whole frame: total 2 and size 1000 announce a frame of 2000 bytes.
std::vector<uint8_t> Leader(uint32_t frame, uint32_t total, uint32_t size) {
  cw::Packet p;
  p.type = cw::kLeaderType;
  p.frame_id = frame;
  p.total_sub_frames = total;
  p.frame_size = size;
  return cw::Build(p, nullptr, 0);
}

// Total and frame size keep the Packet defaults, since the parser takes them from the leader. A
// different fill for each piece shows in the output where that piece ended up, and type lets a
// test send a payload under the leader type.
std::vector<uint8_t> DataPacket(uint32_t frame, uint32_t sub, size_t n, uint8_t fill, uint8_t type = cw::kDataType) {
  cw::Packet p;
  p.type = type;
  p.frame_id = frame;
  p.sub_frame_id = sub;
  std::vector<uint8_t> payload(n, fill);
  return cw::Build(p, payload.data(), n);
}

// The port stays 0, so senders made here differ by address alone.
sockaddr_in From(const char* ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Feeds datagrams; the index of the one that completed the frame, or -1.
int Feed(ImageFrameParser& p, const std::vector<std::vector<uint8_t>>& datagrams, std::vector<uint8_t>& out,
         const char* from = "127.0.0.1") {
  // Feeding stops at the first Complete, so an expected index also proves that no earlier datagram
  // finished the frame. The parser keeps its state between calls, which lets a test feed one frame
  // in several steps.
  for (size_t i = 0; i < datagrams.size(); ++i)
    if (p.onDatagram(datagrams[i].data(), datagrams[i].size(), From(from), Clock::now(), out) ==
        ImageFrameParser::Step::Complete)
      return static_cast<int>(i);
  return -1;
}

// The i >> 8 term keeps the bytes from repeating every 256 positions: with seed 3, byte 0 is 3 and
// byte 256 is 4. A block stored in the wrong place therefore fails the comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 8));
  return v;
}

}  // namespace

// Sub-frames are joined by id, while pieces of the same sub-frame are joined in order of arrival.
// In the second case the fills arrive as 3, 1, 4, 2; sub-frame 0 collects 1, 2 and sub-frame 1
// collects 3, 4, so the frame reads 1, 2, 3, 4.
TEST(CaptureReassembly, SubFrameOrderAndPieces) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> datagrams;
    // Counted from 0 with the leader included, so 2 means the third datagram.
    int completes_at;
    std::vector<uint8_t> expect;
  };
  // A growing resize fills just the added bytes, which gives 1000 bytes of A0 followed by 1000 of
  // B1.
  std::vector<uint8_t> two_subs(1000, 0xA0);
  two_subs.resize(2000, 0xB1);
  std::vector<uint8_t> halves(500, 0x01);
  halves.resize(1000, 0x02);
  halves.resize(1500, 0x03);
  halves.resize(2000, 0x04);
  std::vector<uint8_t> by_leader(1000, 0x55);
  by_leader.resize(2000, 0x66);
  Case cases[] = {
      {"sub-frames 1 then 0",
       {Leader(9, 2, 1000), DataPacket(9, 1, 1000, 0xB1), DataPacket(9, 0, 1000, 0xA0)},
       2,
       two_subs},
      {"two pieces each",
       {Leader(9, 2, 1000), DataPacket(9, 1, 500, 0x03), DataPacket(9, 0, 500, 0x01), DataPacket(9, 1, 500, 0x04),
        DataPacket(9, 0, 500, 0x02)},
       4,
       halves},
      {"same-frame leader carries payload",
       {Leader(9, 2, 1000), DataPacket(9, 1, 1000, 0x66), DataPacket(9, 0, 1000, 0x55, cw::kLeaderType)},
       2,
       by_leader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageFrameParser p;
    // Old content in the output shows that a completed frame replaces it rather than being
    // appended.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(c.completes_at, Feed(p, c.datagrams, out));
    EXPECT_EQ(c.expect, out);
    // Completion also clears the parser, so the next leader can start a new frame.
    EXPECT_FALSE(p.m_hasFrameInfo);
    EXPECT_TRUE(p.m_subFrames.empty());
  }
}

// One parser and one log run through all the steps, so each step builds on the state and the
// message counts left by those before it.
TEST(CaptureReassembly, SkippedDatagrams) {
  camtest::LogCapture log;
  ImageFrameParser p;
  std::vector<uint8_t> out;
  std::vector<uint8_t> swapped = Leader(9, 2, 1000);
  std::swap(swapped[0], swapped[1]);
  std::vector<uint8_t> short_leader = Leader(9, 2, 1000);
  // One byte short of the full 36-byte header, which is an 8-byte base head and seven 4-byte
  // fields.
  short_leader.resize(35);
  // Each datagram is dropped for its own reason: data before a leader, header bytes swapped, a
  // leader cut short, and fewer bytes than the base head.
  EXPECT_EQ(-1, Feed(p, {DataPacket(9, 0, 100, 1), swapped, short_leader, std::vector<uint8_t>(7, 0)}, out));
  EXPECT_EQ(1u, log.Count("!m_hasFrameInfo"));
  EXPECT_EQ(1u, log.Count("baseHead->header != PROTOCOL_HEADER"));
  EXPECT_EQ(1u, log.Count("recvSize < sizeof(UdpImageLeader)"));
  EXPECT_EQ(1u, log.Count("recvSize < sizeof(UdpBaseHead),recvSize: 7"));
  EXPECT_FALSE(p.m_hasFrameInfo);

  // Frame sizes beyond 256 MiB (or wrapping to 0 in 32 bits) are refused.
  EXPECT_EQ(-1, Feed(p, {Leader(9, 0x10000, 0x10000), Leader(9, 0, 100), Leader(9, 257, 1u << 20)}, out));
  // 0x10000 times 0x10000 is 2^32, which is 0 in 32 bits; zero sub-frames announce an empty frame;
  // 257 times 1 MiB is 1 MiB over the limit.
  EXPECT_EQ(3u, log.Count("leader refused"));
  EXPECT_FALSE(p.m_hasFrameInfo);

  // This leader is accepted, and frame 9 stays open for the rest of the test.
  ASSERT_EQ(-1, Feed(p, {Leader(9, 2, 1000)}, out));
  EXPECT_EQ(2000u, p.m_currentFrameSize);
  std::vector<uint8_t> short_data = DataPacket(9, 0, 0, 0);
  short_data.resize(30);
  // A leader for another frame does not replace the open one. With two sub-frames the valid ids
  // are 0 and 1, so 2 is refused, and the data header cut to 30 bytes adds nothing.
  EXPECT_EQ(-1, Feed(p, {Leader(10, 2, 1000), DataPacket(9, 2, 100, 0), short_data}, out));
  EXPECT_EQ(1u, log.Count("Frame ID mismatch: expected 9, got 10"));
  EXPECT_EQ(1u, log.Count("Invalid subframe ID: 2"));
  EXPECT_EQ(0u, p.m_currentFrame.receivedSize);

  // Another sender's datagrams never count.
  p.setSource(From("127.0.0.1").sin_addr.s_addr);
  // From the accepted sender these two datagrams would complete the frame, as 1000 + 1000 is 2000.
  EXPECT_EQ(-1, Feed(p, {DataPacket(9, 0, 1000, 1), DataPacket(9, 1, 1000, 1)}, out, "127.0.0.2"));
  EXPECT_EQ(0u, p.m_currentFrame.receivedSize);
  EXPECT_EQ(2u, log.Count("datagram from another sender ignored"));

  // Overshoot: a third piece of sub-frame 0 before completion.
  EXPECT_EQ(-1, Feed(p, {DataPacket(9, 0, 600, 1), DataPacket(9, 0, 600, 1), DataPacket(9, 1, 1000, 1)}, out));
  // Received bytes are counted even when they are not stored: 600 + 600 + 1000 is 2200. The last
  // piece would pass 2000, so sub-frame 1 stays empty and the frame stays open without completing.
  EXPECT_EQ(2200u, p.m_currentFrame.receivedSize);
  EXPECT_EQ(1200u, p.m_subFrames[0].size());
  EXPECT_EQ(0u, p.m_subFrames[1].size()) << "nothing stored past the frame's size";
  EXPECT_TRUE(p.m_hasFrameInfo);
}

class CaptureDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    // The commands are recorded instead of run, so the tests change no kernel setting through
    // them. The lambda holds this fixture's pointer, so each SetUp installs its own.
    ImageFrameParser::SetCommandRunner([this](const std::vector<std::string>& argv) { commands.push_back(argv); });
    ovemu::EmulatorConfig c;
    c.port = 3956;
    emu.reset(new ovemu::GigeEmulator(c));
    ASSERT_TRUE(emu->Start());
  }
  void Open() {
    int32_t type = 1005;
    dev.reset(new ZTAPI::DeviceGige(type, 0));
    int32_t port = 3956;
    ASSERT_EQ(OV_SUCCESS, dev->open("127.0.0.1", port, ""));
  }
  // The device goes before the emulator it talks to, and the sender before the emulator it was
  // built on. The emulator is null when SetUp ended before making it.
  void TearDown() override {
    dev.reset();
    sender.reset();
    if (emu) emu->Stop();
  }
  std::vector<std::vector<std::string>> commands;
  std::unique_ptr<ovemu::GigeEmulator> emu;
  std::unique_ptr<ovemu::CaptureSender> sender;
  std::unique_ptr<ZTAPI::DeviceGige> dev;
};

TEST_F(CaptureDevice, FrameArrivesWholeAndFileHoldsIt) {
  // Three sub-frames of 5000 bytes, several datagrams each, last first.
  std::vector<uint8_t> frame = Pattern(15000, 3);
  ovemu::CaptureOptions o;
  o.sub_frames = 3;
  o.reverse = true;
  // The stream also carries a datagram with a bad header and one of a foreign frame; the exact
  // comparison below shows that neither disturbs the result.
  o.bad_header_first = true;
  o.foreign_frame = true;
  sender.reset(new ovemu::CaptureSender(*emu, frame, o));
  Open();
  std::vector<uint8_t> out;
  ASSERT_EQ(OV_SUCCESS, dev->CaptureOnce(3, out));
  EXPECT_EQ(frame, out);
  uint32_t v = 0;
  ASSERT_TRUE(emu->GetRegister(cw::kHostPortReg, v));
  // The registers hold what the device told the camera: the parser's own port and the host
  // address, where 0x7F000001 is 127.0.0.1.
  EXPECT_EQ(dev->capture_parser.m_port, v);
  ASSERT_TRUE(emu->GetRegister(cw::kHostAddressReg, v));
  EXPECT_EQ(0x7F000001u, v);
  ASSERT_TRUE(emu->GetRegister(cw::kCaptureModeReg, v));
  EXPECT_EQ(2u, v);
  ASSERT_TRUE(emu->GetRegister(cw::kGrayDataReg, v));
  EXPECT_EQ(1u, v);
  ASSERT_EQ(1u, commands.size()) << "the socket is made once";
  EXPECT_EQ((std::vector<std::string>{"sysctl", "-w", "net.core.rmem_max=8388608"}), commands[0]);

  // A second capture reuses the socket; the file holds exactly the bytes.
  ASSERT_EQ(OV_SUCCESS, dev->CaptureOnce(3, out));
  EXPECT_EQ(frame, out);
  EXPECT_EQ(1u, commands.size());
  EXPECT_EQ(2, sender->Captures());
  ASSERT_TRUE(ZTAPI::writeBufferToFile(out, "raw.bin"));
  std::ifstream in("raw.bin", std::ios::binary);
  EXPECT_EQ(frame, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

TEST_F(CaptureDevice, StallsEndWithinTheLimit) {
  struct Case {
    const char* what;
    ovemu::CaptureOptions o;
  };
  ovemu::CaptureOptions missing, overshoot, other;
  missing.missing_sub_frame = true;
  overshoot.overshoot = true;
  other.other_sender = "127.0.0.2";
  Case cases[] = {{"missing sub-frame", missing}, {"overshoot", overshoot}, {"another sender", other}};
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old sender is destroyed first. With the second reset alone, the new sender would be
    // built on the emulator while the old one still existed.
    sender.reset();
    sender.reset(new ovemu::CaptureSender(*emu, Pattern(4000, 1), c.o));
    std::vector<uint8_t> out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(OV_E_NOT_RECEIVE_STREAM, dev->CaptureOnce(3, out));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows that the call really waited for the stream, the upper one that
    // datagrams which cannot complete a frame do not prolong it without end. The three cases take
    // at least 17.7 seconds together.
    EXPECT_GE(s, 5.9);
    EXPECT_LT(s, 9.0);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(dev->capture_parser.m_hasFrameInfo);
  }
}

TEST_F(CaptureDevice, NoHostAddressWritesNothing) {
  sender.reset(new ovemu::CaptureSender(*emu, Pattern(100, 1)));
  Open();
  dev->info().localip.clear();
  // Drops the requests made by opening, so the loop below sees just those of CaptureOnce.
  emu->ClearRequests();
  std::vector<uint8_t> out;
  EXPECT_EQ(OV_ERROR, dev->CaptureOnce(3, out));
  // Bytes 2 and 3 of a request hold the command in big-endian order; 0x0082 is the GigE Vision
  // register write.
  for (const auto& r : emu->Requests()) EXPECT_NE(0x0082, ovwire::be16(&r.bytes[2])) << "a register was written";
  EXPECT_EQ(0, sender->Captures());
}

TEST(CaptureInterface, DeviceChecks) {
  ZTAPI::InterfaceGige gige;
  std::vector<uint8_t> out;
  camtest::LogCapture log;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, gige.CaptureOnce(3, out));
  EXPECT_EQ(1u, log.Count(" device is NULL. start"));
}

TEST(CaptureFile, WriterCases) {
  camtest::LogCapture log;
  {
    std::ofstream keep("kept.bin");
    keep << "old";
  }
  // An empty buffer is refused before the file is opened for writing, so the old content survives.
  EXPECT_FALSE(ZTAPI::writeBufferToFile({}, "kept.bin"));
  EXPECT_EQ(1u, log.Count("写入文件失败，buffer为空: kept.bin"));
  std::ifstream k("kept.bin");
  EXPECT_EQ("old", std::string(std::istreambuf_iterator<char>(k), {}));

  EXPECT_FALSE(ZTAPI::writeBufferToFile({1, 2}, "no/such/dir/x.bin"));
  EXPECT_EQ(1u, log.Count("无法打开文件: no/such/dir/x.bin"));

  EXPECT_TRUE(ZTAPI::writeBufferToFile({1, 2, 3, 4}, "twice.bin"));
  // A second write replaces the file: after four bytes and then one, a single byte is left.
  EXPECT_TRUE(ZTAPI::writeBufferToFile({9}, "twice.bin"));
  std::ifstream t("twice.bin", std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>{9}, std::vector<uint8_t>(std::istreambuf_iterator<char>(t), {}));
  EXPECT_EQ(2u, log.Count("成功将数据写入文件: twice.bin"));
}
