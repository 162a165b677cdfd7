// GVSP datagram builders and parsers: header forms, leader layouts, packet
// counts, and tshark's GVSP dissector reading the built blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "gvsp_wire.h"
#include "pcap_file.h"

using namespace ovwire::gvsp;
using Bytes = std::vector<uint8_t>;

// Builds GVSP datagrams from Header and Leader structs, parses them back and compares the fields,
// then checks sizes, packet counts and whole blocks. A block is a leader, its payload packets and
// a trailer, numbered from 0 by packet id, and the block tests walk it in that order. Round trips
// alone would miss a mistake shared by builder and parser, so a header written by hand, worked
// numbers and tshark serve as independent readers. Length checks are probed with input one byte
// too short.
TEST(GvspWire, HeaderFormsRoundTripAndShortInputIsRefused) {
  // The first standard and the first extended case use ids made of distinct bytes, so a swapped or
  // dropped byte changes the value read back: 16 and 24 bits in the standard form, 64 and 32 in
  // the extended one.
  struct Case {
    bool extended;
    uint64_t block;
    uint32_t packet;
    uint8_t format;
    uint16_t status;
  } cases[] = {{false, 0xBEEF, 0x123456, PAYLOAD, 0},
               {false, 1, 0, LEADER, 0x0100},
               {true, 0x1122334455667788ull, 0x89ABCDEF, TRAILER, 0},
               {true, 7, 3, 5, 0x8001}};
  for (const auto& c : cases) {
    Header h;
    h.extended = c.extended;
    h.block_id = c.block;
    h.packet_id = c.packet;
    h.format = c.format;
    h.status = c.status;
    Bytes b;
    appendHeader(b, h);
    ASSERT_EQ(h.length(), b.size());
    Header out;
    ASSERT_TRUE(parseHeader(b.data(), b.size(), out));
    EXPECT_EQ(c.extended, out.extended);
    EXPECT_EQ(c.block, out.block_id);
    EXPECT_EQ(c.packet, out.packet_id);
    EXPECT_EQ(c.format, out.format);
    EXPECT_EQ(c.status, out.status);
    EXPECT_FALSE(parseHeader(b.data(), b.size() - 1, out));
  }
  // Standard form by hand: status, block id, format, 24-bit packet id.
  const uint8_t raw[8] = {0x01, 0x00, 0x12, 0x34, 0x03, 0x00, 0x01, 0x02};
  // Fields are big-endian, so 0x12 0x34 must read as 0x1234; a byte order wrong in both builder
  // and parser would pass the round trips above and fail here.
  Header h;
  ASSERT_TRUE(parseHeader(raw, 8, h));
  EXPECT_EQ(0x0100, h.status);
  EXPECT_EQ(0x1234u, h.block_id);
  EXPECT_EQ(PAYLOAD, h.format);
  EXPECT_EQ(0x0102u, h.packet_id);
}

TEST(GvspWire, LeaderLayoutsFollowThePayloadType) {
  // Bit 0x4000 leaves the layout as it was: 1 and 0x4001 both give a 32-byte image leader, 8 and
  // 0x4008 both a 12-byte stream leader.
  struct Case {
    uint16_t payload_type;
    LeaderLayout layout;
    size_t size;
  } cases[] = {{1, LeaderLayout::Image, 32},          {0x4001, LeaderLayout::Image, 32},
               {6, LeaderLayout::Jpeg, 24},           {0x4007, LeaderLayout::Jpeg, 24},
               {8, LeaderLayout::Stream, 12},         {0x4008, LeaderLayout::Stream, 12},
               {0x8000, LeaderLayout::Stream, 12},    {0x8001, LeaderLayout::Stream, 12},
               {0x8002, LeaderLayout::Algorithm, 16}, {0xC006, LeaderLayout::Algorithm, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.layout, layoutOf(c.payload_type)) << c.payload_type;
    Leader l;
    l.image_type = 1;
    l.payload_type = c.payload_type;
    l.seconds = 5;
    l.nanoseconds = 2500;
    l.pixel_format = kMono16;
    l.width = 640;
    l.height = 480;
    l.frame_id = 99;
    l.interference = 1;
    // 2^32 + 2 has bits in both halves, so a layout that keeps only 32 bits of the size brings
    // back 2, which the algorithm case expects.
    l.data_size = 0x100000002ull;
    Bytes b;
    appendLeader(b, l);
    EXPECT_EQ(c.size, b.size()) << c.payload_type;
    Leader out;
    ASSERT_TRUE(parseLeader(b.data(), b.size(), out)) << c.payload_type;
    EXPECT_FALSE(parseLeader(b.data(), b.size() - 1, out)) << c.payload_type;
    // Parsed again so that the checks below do not rest on what the refused short parse left in
    // out.
    ASSERT_TRUE(parseLeader(b.data(), b.size(), out));
    EXPECT_EQ(c.payload_type, out.payload_type);
    switch (c.layout) {
      case LeaderLayout::Image:
        // 5 s are 5000000 us and 2500 ns are 2.5 us, cut to 2.
        EXPECT_EQ(5000002u, out.timeUs());
        EXPECT_EQ(640u, out.width);
        EXPECT_EQ(480u, out.height);
        EXPECT_EQ(99u, out.frame_id);
        EXPECT_EQ(1u, out.interference);
        break;
      case LeaderLayout::Jpeg:
        EXPECT_EQ(0x100000002ull, out.data_size);
        EXPECT_EQ(99u, out.frame_id);
        break;
      case LeaderLayout::Stream: EXPECT_EQ(0x100000002ull, out.data_size); break;
      case LeaderLayout::Algorithm:
        EXPECT_EQ(2u, out.data_size) << "32-bit size";
        EXPECT_EQ(5000002u, out.timeUs());
        break;
    }
  }
  EXPECT_TRUE(hasPayloadPrefix(0x4008));
  EXPECT_FALSE(hasPayloadPrefix(0x4001));
}

// Seconds at 4, nanoseconds at 8, in microseconds (nanoseconds truncated).
TEST(GvspWire, PayloadPrefixTime) {
  const Bytes p = {0, 0, 0, 0, 0, 0, 0, 7, 0x3B, 0x9A, 0xC9, 0xFF};  // 7 s, 999999999 ns
  uint64_t t = 0;
  ASSERT_TRUE(parsePayloadPrefixTime(p.data(), p.size(), t));
  // 7 * 1000000 + 999999. Rounding up instead would give 8000000 and move the time into the next
  // second.
  EXPECT_EQ(7999999u, t);
  // A known value, to show that a refused call leaves the output alone, for short input and for a
  // null pointer with a good length.
  t = 5;
  EXPECT_FALSE(parsePayloadPrefixTime(p.data(), p.size() - 1, t));
  EXPECT_FALSE(parsePayloadPrefixTime(nullptr, p.size(), t));
  EXPECT_EQ(5u, t);
}

TEST(GvspWire, SizesAndPacketCountsIn64Bits) {
  EXPECT_EQ(640u * 480u * 3u / 2u, blockBytes(kMono12Packed, 640, 480, 1));
  EXPECT_EQ(640u * 480u, blockBytes(kMono8, 640, 480, 1));
  // For kMono16 the size handed in wins over the geometry: 123, not 640 * 480 * 2 = 614400. The
  // two formats above ignore the 1 they are given.
  EXPECT_EQ(123u, blockBytes(kMono16, 640, 480, 123));
  // (2^32 - 1) squared still fits in 64 bits and must not saturate. Multiplied in 32 bits it would
  // wrap to 1.
  EXPECT_EQ(uint64_t(0xFFFFFFFF) * 0xFFFFFFFF, blockBytes(kMono8, 0xFFFFFFFF, 0xFFFFFFFF, 0));
  // 1.5 bytes a pixel of 2^64 - 2^33 + 1 pixels does not fit: the size
  // saturates instead of wrapping to something small.
  EXPECT_EQ(UINT64_MAX / 2, blockBytes(kMono12Packed, 0xFFFFFFFF, 0xFFFFFFFF, 0));
  // The count is the data divided by the packet's share, rounded up, plus leader and trailer:
  // 614400 / 8964 gives 69 + 2 = 71. An empty block still has those two, and a zero share gives 0
  // instead of a division by zero.
  struct Case {
    uint64_t bytes, per, count;
  } cases[] = {{614400, 8964, 71}, {614400, 1464, 422}, {1464 * 4, 1464, 6}, {0, 1464, 2}, {5, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.count, expectedPackets(c.bytes, c.per)) << c.bytes << "/" << c.per;
}

TEST(GvspWire, BuiltBlocksCarryTheBytesInOrder) {
  Bytes data(10000);
  // The pattern repeats after 256 bytes, and neither 1464 nor 1456 is a multiple of 256, so
  // payload packets joined in the wrong order would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  for (uint16_t pt : {uint16_t(1), uint16_t(0x8000)}) {
    Header h;
    h.block_id = 3;
    Leader l;
    l.image_type = 1;
    l.payload_type = pt;
    l.data_size = data.size();
    auto packets = buildBlock(h, l, data.data(), data.size(), 1464);
    Bytes joined;
    size_t prefix = hasPayloadPrefix(pt) ? 8 : 0;
    // Skips the leader at index 0 and the trailer at the end. The index equals the packet id
    // because the leader takes id 0.
    for (size_t i = 1; i + 1 < packets.size(); ++i) {
      Header ph;
      ASSERT_TRUE(parseHeader(packets[i].data(), packets[i].size(), ph));
      EXPECT_EQ(i, ph.packet_id);
      EXPECT_EQ(PAYLOAD, ph.format);
      joined.insert(joined.end(), packets[i].begin() + 8 + prefix, packets[i].end());
    }
    EXPECT_EQ(data, joined) << pt;
    // The prefix comes out of the 1464 bytes, leaving 1456 for data with type 0x8000. Either way
    // 10000 bytes need seven payload packets, nine with leader and trailer.
    EXPECT_EQ(expectedPackets(data.size(), 1464 - prefix), packets.size());
    uint16_t trailer_type = 0;
    ASSERT_TRUE(parseTrailer(packets.back().data() + 8, packets.back().size() - 8, trailer_type));
    EXPECT_EQ(pt, trailer_type);
  }
}

TEST(GvspWire, TsharkReadsTheBuiltBlocks) {
  if (std::system("command -v tshark >/dev/null") != 0) GTEST_SKIP() << "tshark missing";
  Bytes image(640 * 4 * 2, 0x5A);
  const std::string file = camtest::OwnFile("gvsp.pcap");
  {
    // The enclosing block destroys the writer before tshark is run on the file.
    camtest::PcapFile pcap(file);
    ASSERT_TRUE(pcap.ok());
    for (bool extended : {false, true}) {
      Header h;
      h.extended = extended;
      h.block_id = extended ? 0x100000001ull : 0x0203;
      Leader l;
      l.image_type = 1;
      l.payload_type = 1;
      l.seconds = 1;
      l.nanoseconds = 2;
      l.pixel_format = kMono16;
      l.width = 640;
      l.height = 4;
      l.frame_id = 17;
      for (const auto& p : buildBlock(h, l, image.data(), image.size(), 2048)) pcap.Udp(p, kSourcePort, 50000);
    }
  }
  // Port 50000 tells tshark nothing about the protocol, so -d makes it decode that port as GVSP.
  // Each returned line is one packet, with the fields in the order asked for.
  auto lines = camtest::TsharkFields(
      file,
      {"gvsp.format", "gvsp.blockid16", "gvsp.blockid64", "gvsp.packetid24", "gvsp.packetid32", "gvsp.payloadtype",
       "gvsp.pixel", "gvsp.sizex", "gvsp.sizey", "gvsp.offsetx", "gvsp.timestamp"},
      "-d udp.port==50000,gvsp");
  ASSERT_EQ(2u * 5u, lines.size());  // 5120 bytes in 2048-byte packets: leader, 3 payload packets, trailer
  // Returns column i of a line by skipping i separators. The added bar ends the last column like
  // the others, and a field absent from the packet comes out as an empty string.
  auto field = [&](size_t line, size_t i) {
    std::string l = lines[line] + "|";
    size_t start = 0;
    for (size_t k = 0; k < i; ++k) start = l.find('|', start) + 1;
    return l.substr(start, l.find('|', start) - start);
  };
  // Leader of the standard block.
  EXPECT_EQ("0x01", field(0, 0));
  EXPECT_EQ("515", field(0, 1));
  EXPECT_EQ("0x0001", field(0, 5));
  EXPECT_EQ("0x01100007", field(0, 6));
  EXPECT_EQ("640", field(0, 7));
  EXPECT_EQ("4", field(0, 8));
  EXPECT_EQ("17", field(0, 9)) << "frame id in the offset-x field";
  // Seconds fill the upper 32 bits and nanoseconds the lower, so 1 s and 2 ns read as 1 and 2 side
  // by side.
  EXPECT_EQ("0x0000000100000002", field(0, 10));
  // Payload and trailer packets.
  EXPECT_EQ("0x03", field(1, 0));
  EXPECT_EQ("1", field(1, 3));
  EXPECT_EQ("0x02", field(4, 0));
  EXPECT_EQ("4", field(4, 3));
  // Extended ids.
  EXPECT_EQ("4294967297", field(5, 2));
  EXPECT_EQ("2", field(7, 4));
}
