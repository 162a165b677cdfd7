/*
 * Builds PTP messages with a bit cursor and parses them at fixed byte offsets. Each builder calls
 * start to zero the buffer and set the cursor, then writeHeader for the 34-byte common header and
 * writeTimestamp for the next 10 bytes; Announce and Delay_Resp append further fields. The order
 * and widths of the writes are the wire layout, so changing one moves everything behind it and
 * must be matched in the parsers.
 */
#include "ptp_wire.h"

#include <cstring>

namespace ovwire {
namespace ptp {

int bits_initwrite(bits_buffer_t* b, int size, uint8_t* data) {
  if (b == nullptr || data == nullptr) return -1;
  b->size = size;
  b->index = 0;
  b->mask = 0x80;
  b->data = data;
  if (size > 0) data[0] = 0;
  return 0;
}

// Sets or clears each bit, so old buffer content does not show through. The cursor moves to the
// next byte once the mask runs out, which lets fields cross byte borders. The caller must leave
// room for count bits, as size is not consulted here.
void bits_write(bits_buffer_t* b, int count, uint64_t value) {
  while (count-- > 0) {
    if ((value >> count) & 1u)
      b->data[b->index] |= b->mask;
    else
      b->data[b->index] &= static_cast<uint8_t>(~b->mask);
    b->mask >>= 1;
    if (b->mask == 0) {
      b->index++;
      b->mask = 0x80;
    }
  }
}

// Skips the unused rest of a partly written byte and clears the next one if the buffer has it; at
// a byte border nothing happens.
void bits_align(bits_buffer_t* b) {
  if (b->mask != 0x80 && b->index < b->size) {
    b->mask = 0x80;
    b->index++;
    if (b->index < b->size) b->data[b->index] = 0;
  }
}

int bits_initread(bits_buffer_t* b, int size, uint8_t* data) {
  if (b == nullptr || data == nullptr) return -1;
  b->size = size;
  b->index = 0;
  b->mask = 0x80;
  b->data = data;
  return 0;
}

// Advances the cursor just as bits_write does, so reading with the same widths returns the written
// values. A count of 0 yields 0.
int bits_read(bits_buffer_t* b, int count, uint64_t* value) {
  if (value == nullptr) return -1;
  uint64_t v = 0;
  while (count-- > 0) {
    v = (v << 1) | ((b->data[b->index] & b->mask) ? 1u : 0u);
    b->mask >>= 1;
    if (b->mask == 0) {
      b->index++;
      b->mask = 0x80;
    }
  }
  *value = v;
  return 0;
}

namespace {

// The header fields that depend on the message type. The builders fill it by position, so the
// order of the members matters.
struct Common {
  uint8_t type;
  uint16_t length;
  uint16_t flags;
  uint8_t control;
};

// The widths add up to 34 bytes, and parseHeader depends on the resulting offsets: domain at 4,
// flags at 6, clock identity at 20, port at 28, sequence at 30.
void writeHeader(bits_buffer_t& b, const Common& c, uint64_t clock, uint8_t domain, uint16_t port, uint16_t seq,
                 uint8_t interval) {
  bits_write(&b, 4, 0);  // transportSpecific
  bits_write(&b, 4, c.type);
  bits_write(&b, 4, 0);  // reserved
  bits_write(&b, 4, 2);  // versionPTP
  bits_write(&b, 16, c.length);
  bits_write(&b, 8, domain);
  bits_write(&b, 8, 0);
  bits_write(&b, 16, c.flags);
  bits_write(&b, 64, 0);  // correctionField
  bits_write(&b, 32, 0);
  bits_write(&b, 64, clock);
  bits_write(&b, 16, port);
  bits_write(&b, 16, seq);
  bits_write(&b, 8, c.control);
  bits_write(&b, 8, interval);
}

// Seconds take 48 bits, high byte first, and anything above them is dropped; one second goes out
// as 00 00 00 00 00 01.
void writeTimestamp(bits_buffer_t& b, const Nanosecond& t) {
  uint64_t s = static_cast<uint64_t>(t.seconds);
  for (int byte = 5; byte >= 0; --byte) bits_write(&b, 8, (s >> (8 * byte)) & 0xFF);
  bits_write(&b, 32, static_cast<uint32_t>(t.na_seconds));
}

bits_buffer_t start(uint8_t* buf, size_t len) {
  std::memset(buf, 0, len);
  bits_buffer_t b;
  bits_initwrite(&b, static_cast<int>(len), buf);
  return b;
}

}  // namespace

void create_announce(uint8_t buf[kAnnounceSize], const MasterIdentity& id, uint16_t port, uint16_t seq,
                     const Nanosecond& origin) {
  bits_buffer_t b = start(buf, kAnnounceSize);
  writeHeader(b, {kAnnounce, kAnnounceSize, kFlagPtpTimescale, 5}, id.clock_identity, id.domain, port, seq,
              id.interval);
  writeTimestamp(b, origin);
  bits_write(&b, 16, 0);               // currentUtcOffset
  bits_write(&b, 8, 0);                // reserved
  bits_write(&b, 8, 96);               // grandmasterPriority1
  // The 8-bit host number is widened to the field, so only its last byte can be nonzero: 7 goes
  // out as 00 00 00 07.
  bits_write(&b, 32, id.host_number);  // grandmasterClockQuality
  bits_write(&b, 8, 91);               // grandmasterPriority2
  bits_write(&b, 64, id.host_number);  // grandmasterIdentity
  bits_write(&b, 16, 0);               // stepsRemoved
  bits_write(&b, 8, 0);                // timeSource
}

// The two-step flag tells slaves that the precise send time comes in a Follow_Up, so origin here
// may be approximate.
void create_sync(uint8_t buf[kSyncSize], const MasterIdentity& id, uint16_t port, uint16_t seq,
                 const Nanosecond& origin) {
  bits_buffer_t b = start(buf, kSyncSize);
  writeHeader(b, {kSync, kSyncSize, kFlagTwoStep, 0}, id.clock_identity, id.domain, port, seq, id.interval);
  writeTimestamp(b, origin);
}

// seq must be that of the Sync it completes, because slaves pair the two messages by it.
void create_follow_up(uint8_t buf[kFollowUpSize], const MasterIdentity& id, uint16_t port, uint16_t seq,
                      const Nanosecond& precise_origin) {
  bits_buffer_t b = start(buf, kFollowUpSize);
  writeHeader(b, {kFollowUp, kFollowUpSize, 0, 2}, id.clock_identity, id.domain, port, seq, id.interval);
  writeTimestamp(b, precise_origin);
}

// seq, req_port and req_clock_identity must come from the request, as parseDelayReq returns them,
// or the slave will not recognise its answer; port is the sender's own. The size is 34 + 10 + 8 +
// 2 = 54.
void create_delay_resp(uint8_t buf[kDelayRespSize], const MasterIdentity& id, uint16_t port, uint16_t seq,
                       uint16_t req_port, uint64_t req_clock_identity, const Nanosecond& receive) {
  bits_buffer_t b = start(buf, kDelayRespSize);
  writeHeader(b, {kDelayResp, kDelayRespSize, kFlagTwoStep, 3}, id.clock_identity, id.domain, port, seq, id.interval);
  writeTimestamp(b, receive);
  bits_write(&b, 64, req_clock_identity);
  bits_write(&b, 16, req_port);
}

void create_delay_req(uint8_t buf[kDelayReqSize], uint64_t clock_identity, uint8_t domain, uint16_t port, uint16_t seq,
                      const Nanosecond& origin) {
  bits_buffer_t b = start(buf, kDelayReqSize);
  writeHeader(b, {kDelayReq, kDelayReqSize, 0, 1}, clock_identity, domain, port, seq, 0x7F);
  writeTimestamp(b, origin);
}

namespace {

// Reads n big-endian bytes, at most 8 to keep them all: 12 34 gives 0x1234.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Only the byte count is tested; version and message_length are handed on for the caller to judge.
bool parseHeader(const uint8_t* data, size_t len, Header& h) {
  if (data == nullptr || len < kHeaderSize) return false;
  h.transport_specific = data[0] >> 4;
  h.message_type = data[0] & 0x0F;
  h.version = data[1] & 0x0F;
  h.message_length = static_cast<uint16_t>(be(data + 2, 2));
  h.domain = data[4];
  h.flags = static_cast<uint16_t>(be(data + 6, 2));
  h.correction = static_cast<int64_t>(be(data + 8, 8));
  h.clock_identity = be(data + 20, 8);
  h.port_number = static_cast<uint16_t>(be(data + 28, 2));
  h.sequence_id = static_cast<uint16_t>(be(data + 30, 2));
  h.control = data[32];
  // Signed because the interval is a base-2 logarithm: 0xFF reads as -1, half a second.
  h.log_interval = static_cast<int8_t>(data[33]);
  return true;
}

// Takes no length, so the caller must ensure 10 readable bytes; in these messages the timestamp
// starts at offset 34.
Nanosecond parseTimestamp(const uint8_t* data) {
  Nanosecond t;
  t.seconds = static_cast<int64_t>(be(data, 6));
  t.na_seconds = static_cast<int64_t>(be(data + 6, 4));
  return t;
}

bool parseDelayReq(const uint8_t* data, size_t len, DelayReq& r) {
  Header h;
  // The header is looked at only after parseHeader succeeds, and r stays unchanged on failure.
  if (len < kDelayReqSize || !parseHeader(data, len, h) || h.message_type != kDelayReq) return false;
  r.clock_identity = h.clock_identity;
  r.port_number = h.port_number;
  r.sequence_id = h.sequence_id;
  r.domain = h.domain;
  return true;
}

}  // namespace ptp
}  // namespace ovwire
