// Brisel image wire formats: algorithm-image pieces and their reassembly,
// image-information records, calibration blocks and the JPEG size word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "brisel_image_wire.h"
#include "brisel_wire.h"

namespace bw = ovwire::brisel;
using R = bw::AlgoAssembler::Result;

namespace {
// Checks the Brisel image formats without a device: builders make the bytes, and parsers or the
// assembler take them back. An image is cut into pieces of up to 1448 payload bytes behind a
// 24-byte header. AlgoAssembler takes them one at a time; piece 0 opens an image and sets its size
// and count, and later pieces are checked against those. The remaining tests cover the fixed-size
// records, each also offered one byte short.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  // The i >> 8 term keeps the bytes from repeating every 256: with seed 1, byte 0 is 1 and byte
  // 256 is 2, so data copied to a wrong offset shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}
}  // namespace

TEST(BriselImageWire, PieceLayoutByHand) {
  const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
  auto d = bw::buildAlgoPiece(3000, 3, 2, payload, 3);
  // Numbers are little-endian: 3000 is 0x0BB8 and stands as B8 0B at offset 8. The count 3 is at
  // offset 16 and the index 2 at offset 18.
  const std::vector<uint8_t> head = {0x90, 0xEB, 0x01, 0x00, 0, 0, 0, 0, 0xB8, 0x0B, 0x00, 0x00,
                                     0,    0,    0,    0,    3, 0, 2, 0, 0,    0,    0,    0};
  ASSERT_EQ(d.size(), 27u);
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 24), head);
  EXPECT_EQ(d[24], 0xAA);
  bw::AlgoPiece p;
  ASSERT_EQ(bw::parseAlgoPiece(d.data(), d.size(), p), bw::AlgoParse::Ok);
  EXPECT_EQ(p.total_size, 3000u);
  EXPECT_EQ(p.count, 3);
  EXPECT_EQ(p.index, 2);
  EXPECT_EQ(p.payload_size, 3u);
  EXPECT_EQ(bw::parseAlgoPiece(d.data(), 23, p), bw::AlgoParse::Short);
  d[2] = 2;  // version 2
  EXPECT_EQ(bw::parseAlgoPiece(d.data(), d.size(), p), bw::AlgoParse::BadHeader);
}

TEST(BriselImageWire, PiecesOfAnImageAndTheirPayloads) {
  // 3000 bytes split as 1448 + 1448 + 104. An exact multiple such as 2896 gets no empty piece at
  // the end, but an empty image still gives one piece that is only a header.
  struct Case {
    size_t size;
    std::vector<size_t> payloads;
  } cases[] = {{3000, {1448, 1448, 104}}, {1448, {1448}}, {2896, {1448, 1448}}, {1, {1}}, {0, {0}}};
  for (const Case& c : cases) {
    auto img = pattern(c.size);
    auto pieces = bw::buildAlgoPieces(img.data(), img.size());
    ASSERT_EQ(pieces.size(), c.payloads.size()) << c.size;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].size(), 24 + c.payloads[i]) << c.size << " piece " << i;
      EXPECT_LE(pieces[i].size(), bw::kAlgoDatagramMax);
    }
  }
}

// Each row feeds a sequence of piece indexes of a 3000-byte image (3 pieces)
// and says what the last feed gives and whether the image is then whole.
TEST(BriselImageWire, ReassemblyTable) {
  const auto img = pattern(3000);
  const auto pieces = bw::buildAlgoPieces(img.data(), img.size());
  struct Case {
    const char* name;
    std::vector<int> feed;
    R last;
    bool complete;
  } cases[] = {
      {"in order", {0, 1, 2}, R::Complete, true},
      {"last piece first after 0", {0, 2, 1}, R::Complete, true},
      {"repeat taken once", {0, 1, 1}, R::Ignored, false},
      {"repeat then the rest", {0, 1, 1, 2}, R::Complete, true},
      {"a missing piece is not whole", {0, 2}, R::Pending, false},
      {"pieces before 0 are ignored", {2, 1}, R::Ignored, false},
      {"early pieces do not count", {2, 0, 1}, R::Pending, false},
      {"early piece sent again counts", {2, 0, 1, 2}, R::Complete, true},
      {"piece 0 starts over", {0, 1, 0, 2}, R::Pending, false},
  };
  for (const Case& c : cases) {
    bw::AlgoAssembler a;
    R r = R::Pending;
    // Only the result of the last feed is kept. For {2, 0, 1}, piece 2 is ignored because no image
    // is open, then 0 and 1 leave the image pending until 2 is sent again. For {0, 1, 0, 2}, the
    // second 0 drops piece 1, so the image still lacks it.
    for (int i : c.feed) r = a.Feed(pieces[i].data(), pieces[i].size());
    EXPECT_EQ(r, c.last) << c.name << ": " << bw::algoResultText(r);
    EXPECT_EQ(a.IsComplete(), c.complete) << c.name;
    if (c.complete) {
      EXPECT_TRUE(std::equal(img.begin(), img.end(), a.Buffer()->begin(), a.Buffer()->end())) << c.name;
    }
  }
}

TEST(BriselImageWire, RefusedPieces) {
  const uint8_t payload[1472] = {};
  // Each row breaks one rule. Both 0x400000 and 0x400001 bytes need 2897 pieces, so the count is
  // right in both rows and the size limit alone decides. The last piece of 3000 bytes must carry
  // 104: 105 is out of range and 103 is short.
  struct Case {
    const char* name;
    std::vector<uint8_t> first;  // fed before, empty for none
    std::vector<uint8_t> piece;
    R expect;
  } cases[] = {
      {"oversize announcement", {}, bw::buildAlgoPiece(0x400001, 2897, 0, payload, 1448), R::Oversize},
      {"largest size taken", {}, bw::buildAlgoPiece(0x400000, 2897, 0, payload, 1448), R::Pending},
      {"count too small for the size", {}, bw::buildAlgoPiece(3000, 2, 0, payload, 1448), R::BadCount},
      {"count too large for the size", {}, bw::buildAlgoPiece(3000, 4, 0, payload, 1448), R::BadCount},
      {"no pieces", {}, bw::buildAlgoPiece(0, 0, 0, payload, 0), R::BadCount},
      {"index not below count", bw::buildAlgoPiece(3000, 3, 0, payload, 1448),
       bw::buildAlgoPiece(3000, 3, 3, payload, 1448), R::OutOfRange},
      {"last piece longer than the rest", bw::buildAlgoPiece(3000, 3, 0, payload, 1448),
       bw::buildAlgoPiece(3000, 3, 2, payload, 105), R::OutOfRange},
      {"count differs from piece 0", bw::buildAlgoPiece(3000, 3, 0, payload, 1448),
       bw::buildAlgoPiece(3000, 4, 1, payload, 1448), R::OutOfRange},
      {"short datagram", {}, std::vector<uint8_t>(10, 0), R::Short},
      {"middle piece short of its share", bw::buildAlgoPiece(3000, 3, 0, payload, 1448),
       bw::buildAlgoPiece(3000, 3, 1, payload, 1000), R::Short},
      {"last piece short of the rest", bw::buildAlgoPiece(3000, 3, 0, payload, 1448),
       bw::buildAlgoPiece(3000, 3, 2, payload, 103), R::Short},
      {"piece 0 short of its share", {}, bw::buildAlgoPiece(3000, 3, 0, payload, 1447), R::Short},
  };
  for (const Case& c : cases) {
    bw::AlgoAssembler a;
    if (!c.first.empty()) {
      // The opening piece must be accepted, or the result below would not come from the piece
      // under test.
      ASSERT_EQ(a.Feed(c.first.data(), c.first.size()), R::Pending) << c.name;
    }
    EXPECT_EQ(a.Feed(c.piece.data(), c.piece.size()), c.expect) << c.name;
  }
}

TEST(BriselImageWire, OverlongPayloadCopiesAtMostOneSlot) {
  // A 1500-byte payload (a 1524-byte datagram) still fills only its slot.
  std::vector<uint8_t> big(1500, 0x55);
  auto p0 = bw::buildAlgoPiece(2000, 2, 0, big.data(), 1448);
  std::vector<uint8_t> p1(24 + 1500, 0x77);
  // Borrows the valid header of piece 0; the next line changes only the low byte of its index, to
  // 1.
  std::memcpy(p1.data(), p0.data(), 24);
  p1[18] = 1;
  bw::AlgoAssembler a;
  EXPECT_EQ(a.Feed(p0.data(), p0.size()), R::Pending);
  // 1448 + 1448 > 2000: beyond the image.
  EXPECT_EQ(a.Feed(p1.data(), p1.size()), R::OutOfRange);
  // The size announced by piece 0 stands: the refused piece neither grew nor replaced the buffer.
  EXPECT_EQ(a.Buffer()->size(), 2000u);
}

TEST(BriselImageWire, ANewImageLeavesTheOldBufferAlone) {
  // Both images fit in one piece, so a single feed completes each.
  auto one = pattern(100, 3), two = pattern(200, 9);
  auto p1 = bw::buildAlgoPieces(one.data(), one.size());
  auto p2 = bw::buildAlgoPieces(two.data(), two.size());
  bw::AlgoAssembler a;
  ASSERT_EQ(a.Feed(p1[0].data(), p1[0].size()), R::Complete);
  // Keeps hold of the first image while the second is assembled. A reader may still be using it,
  // so the assembler must not write the next image into the same storage.
  auto held = a.Buffer();
  ASSERT_EQ(a.Feed(p2[0].data(), p2[0].size()), R::Complete);
  EXPECT_TRUE(std::equal(one.begin(), one.end(), held->begin(), held->end()));
  EXPECT_TRUE(std::equal(two.begin(), two.end(), a.Buffer()->begin(), a.Buffer()->end()));
  a.Reset();
  EXPECT_FALSE(a.Started());
  auto three = pattern(3000);
  auto p3 = bw::buildAlgoPieces(three.data(), three.size());
  // After Reset no image is open, so a piece other than 0 is ignored, just as on a new assembler.
  EXPECT_EQ(a.Feed(p3[1].data(), p3[1].size()), R::Ignored);
}

TEST(BriselImageWire, ImageInformationRecord) {
  bw::ImageInfo in;
  in.seconds = 1700000123;
  in.nanoseconds = 999999999;
  // The top bit is set, so a reader that went through a signed or narrower type would not give
  // this value back.
  in.frame_id = 0xDEADBEEF;
  auto b = bw::buildImageInfo(in);
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(bw::le32(b.data() + 4), 1700000123u);
  EXPECT_EQ(bw::le32(b.data() + 12), 0xDEADBEEFu);
  bw::ImageInfo out;
  ASSERT_TRUE(bw::parseImageInfo(b.data(), b.size(), out));
  EXPECT_EQ(out.seconds, in.seconds);
  EXPECT_EQ(out.nanoseconds, in.nanoseconds);
  EXPECT_EQ(out.frame_id, in.frame_id);
  EXPECT_FALSE(bw::parseImageInfo(b.data(), 47, out));
}

TEST(BriselImageWire, CalibrationDoublesToFloats) {
  // Nine doubles of 8 bytes make the 72-byte block. The two values of 1e300 in size lie far beyond
  // the range of a float.
  const std::vector<double> v = {600.25, 601.5, 319.75, 239.5, 1e300, -1e300, 0.0, -0.5, 1.0};
  auto b = bw::buildDoubleBlock(v.data(), v.size());
  ASSERT_EQ(b.size(), 72u);
  // 600.25 as little-endian IEEE 754 double.
  const uint8_t first[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x82, 0x40};
  EXPECT_EQ(0, std::memcmp(b.data(), first, 8));
  float f[9];
  ASSERT_TRUE(bw::parseDoubleBlock(b.data(), b.size(), 9, f));
  // Exact comparison is right here, since 600.25 and 239.5 have exact float values.
  EXPECT_EQ(f[0], 600.25f);
  EXPECT_EQ(f[3], 239.5f);
  // Beyond float range: saturated, not undefined.
  EXPECT_EQ(f[4], std::numeric_limits<float>::max());
  EXPECT_EQ(f[5], -std::numeric_limits<float>::max());
  EXPECT_FALSE(bw::parseDoubleBlock(b.data(), 71, 9, f));
  const uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // The size word is read as signed: four 0xFF bytes give -1, not 4294967295.
  EXPECT_EQ(bw::parseJpegSize(word), -1);
}
