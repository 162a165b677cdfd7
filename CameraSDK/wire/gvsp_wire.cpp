/*
 * Reads and writes the packets of a GVSP stream, where a block is a leader, numbered payload
 * packets and a trailer. A packet's header gives its kind and number; the leader's payload type
 * then selects, through layoutOf, which fields follow and whether payload packets carry an 8-byte
 * prefix. buildBlock joins the append functions into a whole block, while blockBytes and
 * expectedPackets work out how much data and how many packets a block has. Numbers are big-endian,
 * and nothing is kept between calls.
 */
#include "gvsp_wire.h"

#include <algorithm>

namespace ovwire {
namespace gvsp {

namespace {
void add16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
void add32(std::vector<uint8_t>& o, uint32_t v) {
  add16(o, uint16_t(v >> 16));
  add16(o, uint16_t(v));
}
}  // namespace

bool parseHeader(const uint8_t* d, size_t n, Header& h) {
  if (d == nullptr || n < kStandardHeader) return false;
  h.status = be16(d);
  // The top bit of byte 4 selects the header form and the low four bits the packet format, at the
  // same place in both forms.
  h.extended = (d[4] & 0x80) != 0;
  h.format = d[4] & 0x0F;
  if (h.extended) {
    // The first fields are already written here, so h is meaningful only after a true return.
    if (n < kExtendedHeader) return false;
    h.block_id = (uint64_t(be32(d + 8)) << 32) | be32(d + 12);
    h.packet_id = be32(d + 16);
  } else {
    h.block_id = be16(d + 2);
    h.packet_id = (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7];
  }
  return true;
}

void appendHeader(std::vector<uint8_t>& out, const Header& h) {
  add16(out, h.status);
  if (h.extended) {
    // The extended form leaves the 16-bit block id slot zero and carries the id in 64 bits further
    // on, for 20 bytes in total.
    add16(out, 0);
    out.push_back(uint8_t(0x80 | (h.format & 0x0F)));
    out.insert(out.end(), 3, 0);
    add32(out, uint32_t(h.block_id >> 32));
    add32(out, uint32_t(h.block_id));
    add32(out, h.packet_id);
  } else {
    // The short form keeps only the low 16 bits of the block id and the low 24 of the packet id.
    add16(out, uint16_t(h.block_id));
    out.push_back(uint8_t(h.format & 0x0F));
    out.push_back(uint8_t(h.packet_id >> 16));
    out.push_back(uint8_t(h.packet_id >> 8));
    out.push_back(uint8_t(h.packet_id));
  }
}

LeaderLayout layoutOf(uint16_t pt) {
  // Dropping bit 0x4000 makes 0x4006 choose the same layout as 6. The tests for 0x8000 and 0x8001
  // use the full value.
  uint16_t base = pt & uint16_t(~0x4000);
  if (base == 6 || base == 7) return LeaderLayout::Jpeg;
  if (base == 8 || pt == 0x8000 || pt == 0x8001) return LeaderLayout::Stream;
  if (pt > 0x8001) return LeaderLayout::Algorithm;
  return LeaderLayout::Image;
}

// These are exactly the types for which layoutOf gives Stream; a change to one needs the other.
bool hasPayloadPrefix(uint16_t pt) { return pt == 8 || pt == 0x4008 || pt == 0x8000 || pt == 0x8001; }

// Sizes include the two 16-bit type fields and must equal what appendLeader writes, since
// parseLeader reads up to them.
size_t leaderSize(LeaderLayout layout) {
  switch (layout) {
    case LeaderLayout::Image: return 32;
    case LeaderLayout::Jpeg: return 24;
    case LeaderLayout::Stream: return 12;
    case LeaderLayout::Algorithm: return 16;
  }
  return 32;
}

bool parseLeader(const uint8_t* p, size_t n, Leader& l) {
  // Four bytes are enough to learn the payload type, which decides how many more are required
  // below.
  if (p == nullptr || n < 4) return false;
  // Fields that the chosen layout doesn't carry keep their defaults instead of values from an
  // earlier leader.
  l = Leader();
  l.image_type = be16(p);
  l.payload_type = be16(p + 2);
  LeaderLayout layout = layoutOf(l.payload_type);
  if (n < leaderSize(layout)) return false;
  switch (layout) {
    case LeaderLayout::Image:
      l.seconds = be32(p + 4);
      l.nanoseconds = be32(p + 8);
      l.pixel_format = be32(p + 12);
      l.width = be32(p + 16);
      l.height = be32(p + 20);
      l.frame_id = be32(p + 24);
      l.interference = be32(p + 28);
      break;
    case LeaderLayout::Jpeg:
      l.seconds = be32(p + 4);
      l.nanoseconds = be32(p + 8);
      l.data_size = (uint64_t(be32(p + 12)) << 32) | be32(p + 16);
      l.frame_id = be32(p + 20);
      break;
    case LeaderLayout::Stream: l.data_size = (uint64_t(be32(p + 4)) << 32) | be32(p + 8); break;
    case LeaderLayout::Algorithm:
      l.seconds = be32(p + 4);
      l.nanoseconds = be32(p + 8);
      l.data_size = be32(p + 12);
      break;
  }
  return true;
}

void appendLeader(std::vector<uint8_t>& out, const Leader& l) {
  add16(out, l.image_type);
  add16(out, l.payload_type);
  switch (layoutOf(l.payload_type)) {
    case LeaderLayout::Image:
      add32(out, l.seconds);
      add32(out, l.nanoseconds);
      add32(out, l.pixel_format);
      add32(out, l.width);
      add32(out, l.height);
      add32(out, l.frame_id);
      add32(out, l.interference);
      break;
    case LeaderLayout::Jpeg:
      add32(out, l.seconds);
      add32(out, l.nanoseconds);
      add32(out, uint32_t(l.data_size >> 32));
      add32(out, uint32_t(l.data_size));
      add32(out, l.frame_id);
      break;
    case LeaderLayout::Stream:
      add32(out, uint32_t(l.data_size >> 32));
      add32(out, uint32_t(l.data_size));
      break;
    case LeaderLayout::Algorithm:
      add32(out, l.seconds);
      add32(out, l.nanoseconds);
      // This layout has one word for the size, so only the low 32 bits are sent.
      add32(out, uint32_t(l.data_size));
      break;
  }
}

bool parseTrailer(const uint8_t* p, size_t n, uint16_t& payload_type) {
  if (p == nullptr || n < 4) return false;
  payload_type = be16(p + 2);
  return true;
}

void appendTrailer(std::vector<uint8_t>& out, uint16_t payload_type) {
  add16(out, 0);
  add16(out, payload_type);
  add32(out, 0);  // size y, as the standard trailer carries it
}

bool parsePayloadPrefixTime(const uint8_t* p, size_t n, uint64_t& time_us) {
  if (p == nullptr || n < 12) return false;
  // Widened before multiplying, as 32 bits would overflow after 4294 seconds. 2 s and 5000500 ns
  // give 2005000 us.
  time_us = uint64_t(be32(p + 4)) * 1000000u + be32(p + 8) / 1000u;
  return true;
}

uint64_t blockBytes(uint32_t pixel_format, uint32_t width, uint32_t height, uint64_t size) {
  uint64_t pixels = uint64_t(width) * height;
  // Two packed pixels share 3 bytes: 640 x 480 is 307200 pixels and 460800 bytes.
  if (pixel_format == kMono12Packed || pixel_format == kMono12PackedLegacy) return mulSat(pixels, 3) / 2;
  if (pixel_format == kMono8 || pixel_format == kMono8Signed) return pixels;
  // For other formats the size can't be derived here, so the caller's figure is used.
  return size;
}

uint64_t expectedPackets(uint64_t bytes, uint64_t per_packet) {
  if (per_packet == 0) return 0;
  uint64_t n = bytes / per_packet;
  // Adds the leader and trailer, and one more packet for a remainder: 1000 bytes at 300 each are 3
  // full packets and 100 bytes left, so 6.
  return bytes - n * per_packet > 0 ? n + 3 : n + 2;
}

// h is a copy, so changing its packet id and format leaves the caller's header alone; status,
// block id and header form go into each packet.
std::vector<std::vector<uint8_t>> buildBlock(Header h, const Leader& l, const uint8_t* data, size_t size,
                                             size_t per_packet) {
  std::vector<std::vector<uint8_t>> out;
  bool prefix = hasPayloadPrefix(l.payload_type);
  // The prefix is taken out of per_packet: 1400 leaves 1392 data bytes. If nothing is left the
  // result is empty, which also keeps the loop below from never advancing.
  size_t chunk = prefix ? (per_packet > 8 ? per_packet - 8 : 0) : per_packet;
  if (chunk == 0) return out;
  std::vector<uint8_t> d;
  h.packet_id = 0;
  h.format = LEADER;
  appendHeader(d, h);
  appendLeader(d, l);
  out.push_back(d);
  uint32_t id = 1;
  // Empty data skips the loop, giving just a leader with id 0 and a trailer with id 1.
  for (size_t off = 0; off < size; off += chunk, ++id) {
    d.clear();
    h.packet_id = id;
    h.format = PAYLOAD;
    appendHeader(d, h);
    if (prefix) {
      add32(d, 0);
      add32(d, l.seconds);
      // The prefix's nanoseconds overlap the first data word, as the camera sends it.
    }
    // The last piece may be shorter; off < size keeps the subtraction from wrapping.
    size_t n = std::min(chunk, size - off);
    d.insert(d.end(), data + off, data + off + n);
    out.push_back(d);
  }
  d.clear();
  // The loop has already moved id past the last payload, so three payload packets put the trailer
  // at 4.
  h.packet_id = id;
  h.format = TRAILER;
  appendHeader(d, h);
  appendTrailer(d, l.payload_type);
  out.push_back(d);
  return out;
}

}  // namespace gvsp
}  // namespace ovwire
