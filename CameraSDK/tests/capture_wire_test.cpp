// One-shot capture datagrams: field offsets against a hand-packed leader,
// short and wrongly ordered headers.
#include <gtest/gtest.h>

#include <vector>

#include "capture_wire.h"

using namespace ovwire::capture;

TEST(CaptureWire, LeaderAndDataFields) {
  // Leader packed by hand: 90 EB, -, type 1, -, packet id 0x0102, then the
  // seven little-endian u32 fields.
  std::vector<uint8_t> leader = {0x90, 0xEB, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01};
  // In wire order these are frame id, sub-frame id, sub-frame count, sub-frame size, width, height
  // and format. The inner loop pushes the lowest byte first, so 0x11223344 becomes 44 33 22 11.
  for (uint32_t v : {0x11223344u, 0u, 2u, 1000u, 640u, 480u, 0x01100007u})
    for (int i = 0; i < 4; ++i) leader.push_back(static_cast<uint8_t>(v >> (8 * i)));
  Packet p;
  ASSERT_EQ(ParseResult::Ok, Parse(leader.data(), leader.size(), p));
  EXPECT_EQ(kLeaderType, p.type);
  EXPECT_EQ(0x0102, p.packet_id);
  EXPECT_EQ(0x11223344u, p.frame_id);
  EXPECT_EQ(2u, p.total_sub_frames);
  EXPECT_EQ(1000u, p.frame_size);
  EXPECT_EQ(640u, p.width);
  EXPECT_EQ(480u, p.height);
  EXPECT_EQ(0x01100007u, p.format);
  EXPECT_TRUE(p.full_head);
  EXPECT_EQ(0u, p.payload_size);
  Packet q = p;
  // Building from the parsed fields gives back the same bytes, so Build and Parse agree on each
  // offset, including the packet id.
  EXPECT_EQ(leader, Build(q, nullptr, 0));

  Packet d;
  d.type = kDataType;
  d.frame_id = 7;
  d.sub_frame_id = 1;
  std::vector<uint8_t> payload = {1, 2, 3};
  std::vector<uint8_t> data = Build(d, payload.data(), payload.size());
  // 36 header bytes and 3 of payload.
  ASSERT_EQ(39u, data.size());
  // p still holds the leader's fields, so this also shows that Parse overwrites them.
  ASSERT_EQ(ParseResult::Ok, Parse(data.data(), data.size(), p));
  EXPECT_EQ(1u, p.sub_frame_id);
  EXPECT_EQ(7u, p.frame_id);
  EXPECT_EQ(payload, std::vector<uint8_t>(p.payload, p.payload + p.payload_size));
}

TEST(CaptureWire, ShortAndBadHeaders) {
  std::vector<uint8_t> leader = Build(Packet{kLeaderType, 0, 5, 0, 2, 1000}, nullptr, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ParseResult expect;
    bool full_head;
  } cases[] = {
      {"empty", {}, ParseResult::TooShort, false},
      {"seven bytes", std::vector<uint8_t>(leader.begin(), leader.begin() + 7), ParseResult::TooShort, false},
      {"base head only", std::vector<uint8_t>(leader.begin(), leader.begin() + 8), ParseResult::Ok, false},
      {"35 bytes", std::vector<uint8_t>(leader.begin(), leader.begin() + 35), ParseResult::Ok, false},
      {"swapped header", {0xEB, 0x90, 0, 1, 0, 0, 0, 0}, ParseResult::BadHeader, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packet p;
    // Eight bytes are enough for Ok; full_head tells whether all 36 were there. A caller that
    // needs the later fields must check it, since 35 bytes also give Ok.
    EXPECT_EQ(c.expect, Parse(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), p));
    EXPECT_EQ(c.full_head, p.full_head);
    EXPECT_EQ(nullptr, p.payload);
  }
  Packet p;
  // The sub-frame count occupies bytes 16 to 19, so 19 bytes cut off its last one. The field then
  // reads 0 rather than a value made from the three bytes present, while the frame id in bytes 8
  // to 11 is whole.
  ASSERT_EQ(ParseResult::Ok, Parse(leader.data(), 19, p));
  EXPECT_EQ(5u, p.frame_id);
  EXPECT_EQ(0u, p.total_sub_frames);  // past the datagram's end
}
