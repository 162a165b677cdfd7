// Nok6 block protocol: checksum vectors, the piece split, firmware hex text
// and the request layouts.
#include <gtest/gtest.h>

#include <random>

#include "nok6_wire.h"

namespace {

namespace nk = ovwire::nok6;

TEST(Nok6Wire, ChecksumVectors) {
  // The sum is 16 bits wide with the carry added back in: 258 * 0xFF = 0x100FE, and 0x00FE + 1 =
  // 0x00FF. A sum of exactly 0xFFFF (257 bytes) stays as it is.
  struct Case {
    size_t count;
    uint8_t byte;
    uint16_t sum;
  } cases[] = {{0, 0xFF, 0}, {3, 0xFF, 0x02FD}, {257, 0xFF, 0xFFFF}, {258, 0xFF, 0x00FF}, {1000, 0, 0}};
  for (const auto& k : cases) {
    std::vector<uint8_t> d(k.count, k.byte);
    EXPECT_EQ(k.sum, nk::checksum(d.data(), d.size())) << k.count;
    EXPECT_EQ(k.sum, nk::checksumBytewise(d.data(), d.size())) << k.count;
  }
  std::mt19937 rng(7);
  // The plain bytewise sum serves as the reference; the largest size carries out of 16 bits many
  // times over.
  for (size_t n : {1u, 959u, 960u, 65536u, 1000003u}) {
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(nk::checksumBytewise(d.data(), n), nk::checksum(d.data(), n)) << n;
  }
}

TEST(Nok6Wire, PieceSplit) {
  struct Case {
    // A piece is a two-byte index and up to 960 bytes of payload. 1000 gives 960 + 40, while an
    // exact multiple such as 1920, or an empty block, ends with a piece holding the index alone.
    size_t size;
    std::vector<size_t> lengths;
  } cases[] = {{1920, {962, 962, 2}}, {1000, {962, 42}}, {0, {2}}, {959, {961}}};
  for (const auto& k : cases) {
    std::vector<uint8_t> d(k.size);
    // The pattern repeats every 256 bytes, and 960 is no multiple of that, so swapped pieces would
    // show in the joined data.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7);
    auto pieces = nk::splitPieces(d.data(), d.size());
    ASSERT_EQ(k.lengths.size(), pieces.size()) << k.size;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(k.lengths[i], pieces[i].size());
      uint16_t index;
      const uint8_t* payload;
      size_t len;
      ASSERT_TRUE(nk::parsePiece(pieces[i].data(), pieces[i].size(), index, payload, len));
      EXPECT_EQ(i, index);
      joined.insert(joined.end(), payload, payload + len);
    }
    EXPECT_EQ(d, joined);
  }
}

TEST(Nok6Wire, FirmwareHexText) {
  size_t digits = 0;
  // Spaces are skipped and either case is accepted. The fifth digit has no partner and becomes a
  // high nibble, 0xC0.
  EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xB2, 0xC0}), nk::hexTextToBytes("a1 B2 c", digits));
  EXPECT_EQ(5u, digits);
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0xFE}), nk::hexTextToBytes(":01\r\nfe zz", digits));
  EXPECT_EQ(4u, digits);
  EXPECT_TRUE(nk::hexTextToBytes("xyz", digits).empty());
  EXPECT_EQ(0u, digits);
}

TEST(Nok6Wire, RequestLayouts) {
  nk::Start s;
  s.type = nk::kTypeParam;
  s.size = 0x01020304;
  s.block_id = 0x0506;
  s.checksum = 0x0000BEEF;
  auto d = nk::buildStart(s);
  // After the three marker bytes come the type, then size, block id and a four-byte checksum, all
  // big-endian, unlike the reply code below.
  EXPECT_EQ((std::vector<uint8_t>{0xEF, 0xEF, 0xFE, 6, 1, 2, 3, 4, 5, 6, 0, 0, 0xBE, 0xEF}), d);
  nk::Start back;
  ASSERT_TRUE(nk::parseStart(d.data(), d.size(), back));
  EXPECT_EQ(s.size, back.size);
  EXPECT_EQ(s.checksum, back.checksum);
  EXPECT_EQ((std::vector<uint8_t>{0xEF, 0xEF, 0xFE, 8}), nk::buildEnd(nk::kEndParam));
  auto r = nk::buildReply(0x0102);
  EXPECT_EQ(0x0102, nk::replyCode(r.data(), r.size())) << "the response code is little-endian";
  EXPECT_EQ((std::vector<uint8_t>{0xEF, 0xEF, 0xFE, 0, 0x02, 0x01, 0, 0}), r) << "eight bytes, padded with zeros";
  EXPECT_EQ(0xFFFF, nk::replyCode(r.data(), 5)) << "a reply under 6 bytes is a failure";
  uint8_t end = 0;
  // A start request must not pass for an end request, though both open with the same marker.
  EXPECT_FALSE(nk::parseEnd(d.data(), d.size(), end));
}

}  // namespace
