/*
 * Builds and parses the datagrams of a block transfer. A start request announces type, size, block
 * id and checksum, splitPieces turns the data into numbered pieces, and an end request closes the
 * transfer; the device's replies carry a response code. Start, end and reply share a three-byte
 * magic, while a piece has only its index in front. The functions keep no state, so the caller
 * holds the order of the transfer.
 */
#include "nok6_wire.h"

#include "wire_bytes.h"

namespace ovwire {
namespace nok6 {

namespace {
const uint8_t kMagic[3] = {0xEF, 0xEF, 0xFE};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds the carry above bit 15 back into the low half. One pass can carry again, hence the loop:
// 0x1FFFF becomes 0x10000, then 1.
uint16_t fold(uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
}  // namespace

// Folding keeps the sum's value modulo 0xFFFF and never turns a positive sum
// into 0, so one fold of the plain total equals a fold after every byte.
uint16_t checksum(const uint8_t* data, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += data[i];
  return fold(sum);
}

uint16_t checksumBytewise(const uint8_t* data, size_t n) {
  // 32 bits are enough here, since the sum is at most 0xFFFF + 0xFF before each fold.
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += data[i];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(sum);
}

std::vector<uint8_t> buildStart(const Start& s) {
  std::vector<uint8_t> d(kStartSize, 0);
  d[0] = kMagic[0];
  d[1] = kMagic[1];
  d[2] = kMagic[2];
  d[3] = s.type;
  put32(&d[4], s.size);
  put16(&d[8], s.block_id);
  put32(&d[10], s.checksum);
  return d;
}

std::vector<uint8_t> buildPiece(uint16_t index, const uint8_t* data, size_t n) {
  std::vector<uint8_t> d(2 + n);
  put16(&d[0], index);
  for (size_t i = 0; i < n; ++i) d[2 + i] = data[i];
  return d;
}

std::vector<uint8_t> buildEnd(uint8_t end_code) { return {kMagic[0], kMagic[1], kMagic[2], end_code}; }

std::vector<std::vector<uint8_t>> splitPieces(const uint8_t* data, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  size_t full = n / kPieceData;
  out.reserve(full + 1);
  for (size_t i = 0; i < full; ++i)
    out.push_back(buildPiece(static_cast<uint16_t>(i), data + i * kPieceData, kPieceData));
  // Sent even when no data is left: 1920 bytes give pieces 0 and 1 full and an empty piece 2; 1000
  // bytes give 960 and 40.
  out.push_back(buildPiece(static_cast<uint16_t>(full), data + full * kPieceData, n % kPieceData));
  return out;
}

std::vector<uint8_t> buildReply(uint16_t code) {
  std::vector<uint8_t> d(8, 0);
  d[0] = kMagic[0];
  d[1] = kMagic[1];
  d[2] = kMagic[2];
  d[4] = static_cast<uint8_t>(code);
  d[5] = static_cast<uint8_t>(code >> 8);
  return d;
}

bool parseStart(const uint8_t* d, size_t n, Start& s) {
  if (n != kStartSize || d[0] != kMagic[0] || d[1] != kMagic[1] || d[2] != kMagic[2]) return false;
  s.type = d[3];
  s.size = be32(&d[4]);
  s.block_id = be16(&d[8]);
  s.checksum = be32(&d[10]);
  return true;
}

// The payload points into the caller's datagram and is valid only as long as that buffer. An empty
// payload is accepted, as splitPieces can produce one.
bool parsePiece(const uint8_t* d, size_t n, uint16_t& index, const uint8_t*& payload, size_t& payload_len) {
  if (n < 2 || n > 2 + kPieceData) return false;
  index = be16(d);
  payload = d + 2;
  payload_len = n - 2;
  return true;
}

bool parseEnd(const uint8_t* d, size_t n, uint8_t& end_code) {
  if (n != kEndSize || d[0] != kMagic[0] || d[1] != kMagic[1] || d[2] != kMagic[2]) return false;
  end_code = d[3];
  return true;
}

uint16_t replyCode(const uint8_t* d, size_t n) {
  if (n < 6) return 0xFFFF;
  return static_cast<uint16_t>(d[4] | (d[5] << 8));
}

std::vector<uint8_t> hexTextToBytes(const std::string& text, size_t& digits) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2 + 1);
  digits = 0;
  // Holds the first digit of a pair, or -1 when none is waiting. Skipped characters do not break a
  // pair: "1 A2" gives 0x1A, 0x20 and three digits.
  int high = -1;
  for (char c : text) {
    int v = hexValue(c);
    if (v < 0) continue;
    ++digits;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<uint8_t>(high << 4));
  return out;
}

}  // namespace nok6
}  // namespace ovwire
