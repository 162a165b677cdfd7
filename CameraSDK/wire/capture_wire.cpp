/*
 * Converts one-shot capture datagrams to a Packet and back. Parse rejects short or wrongly marked
 * input, then reads seven 32-bit words from offset 8; Build writes the same layout, so the two
 * must change together. A parsed packet's payload points into the caller's buffer, which has to
 * outlive it.
 */
#include "capture_wire.h"

namespace ovwire {
namespace capture {

namespace {
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

ParseResult Parse(const uint8_t* d, size_t n, Packet& p) {
  // Reset before the checks, so a rejected datagram leaves no values from an earlier one.
  p = Packet();
  if (!d || n < kBaseHeadBytes) return ParseResult::TooShort;
  if (le16(d) != kProtocolHeader) return ParseResult::BadHeader;
  p.type = d[3];
  p.packet_id = le16(d + 6);
  uint32_t* fields[] = {&p.frame_id, &p.sub_frame_id, &p.total_sub_frames, &p.frame_size, &p.width,
                        &p.height,   &p.format};
  // Reads just the words that fit whole: with n = 20 those at 8, 12 and 16 are read and the other
  // four stay 0.
  for (size_t i = 0; i < 7; ++i)
    if (8 + 4 * i + 4 <= n) *fields[i] = le32(d + 8 + 4 * i);
  p.full_head = n >= kPacketHeadBytes;
  if (p.full_head) {
    p.payload = d + kPacketHeadBytes;
    p.payload_size = n - kPacketHeadBytes;
  }
  return ParseResult::Ok;
}

std::vector<uint8_t> Build(const Packet& p, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> out(kPacketHeadBytes + size, 0);
  put16(&out[0], kProtocolHeader);
  out[3] = p.type;
  put16(&out[6], p.packet_id);
  const uint32_t fields[] = {p.frame_id, p.sub_frame_id, p.total_sub_frames, p.frame_size, p.width, p.height, p.format};
  for (size_t i = 0; i < 7; ++i) put32(&out[8 + 4 * i], fields[i]);
  for (size_t i = 0; i < size; ++i) out[kPacketHeadBytes + i] = payload[i];
  return out;
}

}  // namespace capture
}  // namespace ovwire
