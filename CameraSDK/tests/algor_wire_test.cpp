// Obstacle-avoidance block: layout from a hand-packed reference (Python's
// struct layout written out byte by byte), count checks in 64 bits, and the
// builder's round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "algor_wire.h"

using namespace ovwire::algor;

namespace {
// Appends v least significant byte first whatever the host's byte order: 0x0A0B0C0D goes in as 0D
// 0C 0B 0A.
void le32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The block written out field by field, independent of the builder.
std::vector<uint8_t> HandBlock(uint32_t n, uint32_t m) {
  std::vector<uint8_t> b;
  le32(b, 0);
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  le32(b, n);
  for (uint32_t i = 0; i < 16 * n; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  le32(b, m);
  for (uint32_t i = 0; i < 1688 * m; ++i) b.push_back(static_cast<uint8_t>(i * 3 + 1));
  // Each section has its own byte pattern, so a section read at a wrong offset shows up; this one
  // starts with 5, which the layout test looks for at trailer[0].
  for (uint32_t i = 0; i < 4096; ++i) b.push_back(static_cast<uint8_t>(i * 11 + 5));
  return b;
}
}  // namespace

TEST(AlgorWire, AvoidanceLayout) {
  struct Case {
    uint32_t n, m;
  } cases[] = {{0, 0}, {1, 0}, {0, 1}, {5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " points, " + std::to_string(c.m) + " boxes");
    std::vector<uint8_t> b = HandBlock(c.n, c.m);
    // 4124 is result 4 + header 16 + two counts of 4 + trailer 4096; with 5 points and 3 boxes the
    // block is 4124 + 80 + 5064 = 9268 bytes.
    ASSERT_EQ(4124u + 16 * c.n + 1688 * c.m, b.size());
    EXPECT_EQ(b.size(), AvoidanceLength(c.n, c.m));
    AvoidanceView v;
    ASSERT_EQ(ParseResult::Ok, ParseAvoidance(b.data(), b.size(), v));
    EXPECT_EQ(0u, v.result);
    EXPECT_EQ(b.data() + 4, v.header);
    EXPECT_EQ(c.n, v.number_3d);
    EXPECT_EQ(c.m, v.number_box);
    // An empty section must come back as a null pointer, not as the address of the field after it.
    EXPECT_EQ(c.n ? b.data() + 24 : nullptr, v.points);
    EXPECT_EQ(c.m ? b.data() + 28 + 16 * c.n : nullptr, v.boxes);
    EXPECT_EQ(b.data() + 28 + 16 * c.n + 1688 * c.m, v.trailer);
    EXPECT_EQ(5, v.trailer[0]);
    // Round trip through the builder.
    Avoidance a;
    // a.result stays unset, so the comparison below also needs its default to be the zero word
    // HandBlock writes.
    a.header.assign(v.header, v.header + 16);
    if (c.n) a.points.assign(v.points, v.points + 16 * c.n);
    if (c.m) a.boxes.assign(v.boxes, v.boxes + 1688 * c.m);
    a.trailer.assign(v.trailer, v.trailer + 4096);
    EXPECT_EQ(b, BuildAvoidance(a));
    // One byte short anywhere in the block is refused.
    EXPECT_EQ(ParseResult::Truncated, ParseAvoidance(b.data(), b.size() - 1, v));
  }
}

TEST(AlgorWire, ResultWordAndRefusedCounts) {
  std::vector<uint8_t> only_result = {9, 0, 0, 0};
  AvoidanceView v;
  ASSERT_EQ(ParseResult::Ok, ParseAvoidance(only_result.data(), only_result.size(), v));
  EXPECT_EQ(9u, v.result);
  EXPECT_EQ(nullptr, v.header);
  EXPECT_EQ(nullptr, v.trailer);
  Avoidance a;
  a.result = 9;
  // The result word must come out alone, not followed by a header, counts and trailer.
  EXPECT_EQ(only_result, BuildAvoidance(a));

  // Counts whose 32-bit product would wrap must still be refused.
  struct Case {
    const char* what;
    // For example, 16 * 0x10000000 is 2^32, which is 0 in 32 bits: the block would then pass for
    // an empty one of exactly 4124 bytes.
    uint32_t n, m;
    size_t len;
  } cases[] = {
      {"no box count", 0, 0, 24},
      {"points past end", 1000, 0, 4124},
      {"wrapping points", 0x10000000u, 0, 4124},
      {"wrapping boxes", 0, 0x9B4E0u * 16, 4124},
      {"max counts", 0xFFFFFFFFu, 0xFFFFFFFFu, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b(c.len, 0);
    std::memcpy(&b[20], &c.n, 4);
    // The box count follows the points, so it is written only where its four bytes fit the buffer;
    // the first test keeps the 32-bit index from wrapping. With 1000 points it would end at 16028,
    // past 4124, and is left out.
    if (c.n < 0x10000000u && 28 + 16ull * c.n <= c.len) std::memcpy(&b[24 + 16 * c.n], &c.m, 4);
    EXPECT_EQ(ParseResult::Truncated, ParseAvoidance(b.data(), b.size(), v));
  }
  EXPECT_EQ(ParseResult::Truncated, ParseAvoidance(nullptr, 0, v));
  EXPECT_EQ(ParseResult::Truncated, ParseAvoidance(only_result.data(), 3, v));
  // The sum is about 7.3e12, so a length held in 32 bits could not match.
  EXPECT_EQ(4124u + 16ull * 0xFFFFFFFFu + 1688ull * 0xFFFFFFFFu, AvoidanceLength(0xFFFFFFFFu, 0xFFFFFFFFu));
}
