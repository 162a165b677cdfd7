/*
 * Splits an image into numbered pieces and puts it together again, and converts the fixed-layout
 * records that describe an image. The sender and the assembler derive the piece count from the
 * image size with the same formula, so a piece's index alone gives its place in the buffer. The
 * assembler keeps one image at a time: piece 0 sets up the buffer, the arrival flags and the
 * expected count, and later pieces are checked against those before their bytes are copied.
 */
#include "brisel_image_wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "brisel_wire.h"

namespace ovwire {
namespace brisel {

namespace {
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Pieces an image of `size` bytes travels in.
size_t piecesFor(size_t size) { return size == 0 ? 1 : (size + kAlgoPayloadMax - 1) / kAlgoPayloadMax; }
}  // namespace

// Checks only length and magic; count, index and size are left for Feed to judge. The payload
// points into `data`, so the piece is usable only while the datagram is. On failure `out` is left
// untouched.
AlgoParse parseAlgoPiece(const uint8_t* data, size_t length, AlgoPiece& out) {
  if (data == nullptr || length < kAlgoHeaderSize) return AlgoParse::Short;
  if (le32(data) != kAlgoMagic) return AlgoParse::BadHeader;
  out.total_size = le32(data + 8);
  out.count = le16(data + 16);
  out.index = le16(data + 18);
  out.payload = data + kAlgoHeaderSize;
  out.payload_size = length - kAlgoHeaderSize;
  return AlgoParse::Ok;
}

std::vector<uint8_t> buildAlgoPiece(uint32_t total_size, uint16_t count, uint16_t index, const uint8_t* payload,
                                    size_t payload_size) {
  payload_size = std::min(payload_size, kAlgoPayloadMax);
  // Zero-filled first, so the header bytes not written below go out as zero.
  std::vector<uint8_t> d(kAlgoHeaderSize + payload_size, 0);
  putLe32(d.data(), kAlgoMagic);
  putLe32(d.data() + 8, total_size);
  putLe16(d.data() + 16, count);
  putLe16(d.data() + 18, index);
  if (payload_size) std::memcpy(d.data() + kAlgoHeaderSize, payload, payload_size);
  return d;
}

std::vector<std::vector<uint8_t>> buildAlgoPieces(const uint8_t* image, size_t size) {
  const size_t count = piecesFor(size);
  std::vector<std::vector<uint8_t>> pieces;
  pieces.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = i * kAlgoPayloadMax;
    // The last piece takes the rest: 3000 bytes travel as 1448, 1448 and 104. An empty image gives
    // one piece that is just the header.
    const size_t n = std::min(kAlgoPayloadMax, size - offset);
    pieces.push_back(buildAlgoPiece(static_cast<uint32_t>(size), static_cast<uint16_t>(count), static_cast<uint16_t>(i),
                                    image + offset, n));
  }
  return pieces;
}

void AlgoAssembler::Reset() {
  buffer_.reset();
  have_.clear();
  received_ = 0;
  count_ = 0;
}

AlgoAssembler::Result AlgoAssembler::Feed(const uint8_t* data, size_t length) {
  AlgoPiece p;
  switch (parseAlgoPiece(data, length, p)) {
    case AlgoParse::Short: return Result::Short;
    case AlgoParse::BadHeader: return Result::BadHeader;
    case AlgoParse::Ok: break;
  }
  // The size and count checks come before any member changes, so a piece 0 they refuse leaves the
  // image in progress intact. One that passes discards earlier progress, even if it repeats the
  // current image's piece 0.
  if (p.index == 0) {
    if (p.total_size > kAlgoImageMax) return Result::Oversize;
    // The count must be the one the size gives, or the image could never be
    // whole (or would be "whole" with bytes missing).
    if (p.count != piecesFor(p.total_size)) return Result::BadCount;
    // The allocator leaves these bytes uninitialised, so the content is defined throughout only
    // after Complete.
    buffer_ = std::make_shared<AlgoBytes>(p.total_size);
    have_.assign(p.count, 0);
    received_ = 0;
    count_ = p.count;
  } else if (!buffer_) {
    return Result::Ignored;
  }
  // Every piece of one image must agree with piece 0 on the count.
  if (p.index >= count_ || p.count != count_) return Result::OutOfRange;
  const size_t offset = static_cast<size_t>(p.index) * kAlgoPayloadMax;
  // Bytes beyond a full share are dropped here; an overlong last piece is refused by the next
  // check instead. That check also keeps the subtraction after it from wrapping below zero.
  const size_t n = std::min(p.payload_size, kAlgoPayloadMax);
  if (offset + n > buffer_->size()) return Result::OutOfRange;
  // A piece with less than its share would leave a hole in the image.
  if (n < std::min(kAlgoPayloadMax, buffer_->size() - offset)) return Result::Short;
  // Repeats must not raise received_, or the image would count as complete with a piece still
  // absent. It also means Complete is returned once per buffer, since later repeats end here.
  if (have_[p.index]) return Result::Ignored;
  if (n) std::memcpy(buffer_->data() + offset, p.payload, n);
  have_[p.index] = 1;
  ++received_;
  return received_ == count_ ? Result::Complete : Result::Pending;
}

const char* algoResultText(AlgoAssembler::Result r) {
  switch (r) {
    case AlgoAssembler::Result::Pending: return "pending";
    case AlgoAssembler::Result::Complete: return "complete";
    case AlgoAssembler::Result::Ignored: return "ignored";
    case AlgoAssembler::Result::Short: return "short";
    case AlgoAssembler::Result::BadHeader: return "bad header";
    case AlgoAssembler::Result::Oversize: return "oversize";
    case AlgoAssembler::Result::BadCount: return "bad count";
    case AlgoAssembler::Result::OutOfRange: return "out of range";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// Reads bytes 4 to 15 only; the other bytes of the record are ignored, and `out` stays unchanged
// on failure.
bool parseImageInfo(const uint8_t* data, size_t length, ImageInfo& out) {
  if (data == nullptr || length < kImageInfoSize) return false;
  out.seconds = le32(data + 4);
  out.nanoseconds = le32(data + 8);
  out.frame_id = le32(data + 12);
  return true;
}

std::vector<uint8_t> buildImageInfo(const ImageInfo& info) {
  std::vector<uint8_t> b(kImageInfoSize, 0);
  putLe32(b.data() + 4, info.seconds);
  putLe32(b.data() + 8, info.nanoseconds);
  putLe32(b.data() + 12, info.frame_id);
  return b;
}

bool parseDoubleBlock(const uint8_t* data, size_t length, size_t count, float* out) {
  if (data == nullptr || out == nullptr || length < count * 8) return false;
  for (size_t i = 0; i < count; ++i) {
    uint64_t bits = 0;
    // Starts at the most significant byte, so the result does not depend on the host's byte order.
    // The bits are then copied into the double, as the input may not be aligned for one.
    for (int k = 7; k >= 0; --k) bits = (bits << 8) | data[8 * i + k];
    double v;
    std::memcpy(&v, &bits, 8);
    // Values beyond float range saturate rather than overflow the conversion.
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
      v = std::copysign(static_cast<double>(std::numeric_limits<float>::max()), v);
    // Infinities and NaN skip the clamp and convert as they are, whereas 1e39 becomes the largest
    // finite float.
    out[i] = static_cast<float>(v);
  }
  return true;
}

std::vector<uint8_t> buildDoubleBlock(const double* values, size_t count) {
  std::vector<uint8_t> b(count * 8);
  for (size_t i = 0; i < count; ++i) {
    uint64_t bits;
    std::memcpy(&bits, &values[i], 8);
    // Lowest byte first: 1.0 has the bits 0x3FF0000000000000 and is written as six zero bytes,
    // then F0 and 3F.
    for (int k = 0; k < 8; ++k) b[8 * i + k] = static_cast<uint8_t>(bits >> (8 * k));
  }
  return b;
}

// Takes no length, so the caller must have four readable bytes. FF FF FF FF gives -1.
int32_t parseJpegSize(const uint8_t* data) { return static_cast<int32_t>(le32(data)); }

}  // namespace brisel
}  // namespace ovwire
