// PTP version 2 (IEEE 1588-2008) messages of the cameras' master clock: the
// MSB-first bit writer/reader they are built with, the builders of Announce,
// Sync, Follow_Up and Delay_Resp (and Delay_Req, for test peers) and the
// parsers of received messages. Pure functions, no sockets and no clock:
// times are passed in. Every multi-byte field is big-endian.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ovwire {
namespace ptp {

// Bit writer and reader state.
struct bits_buffer_t {
  int size = 0;             // buffer length in bytes
  int index = 0;            // byte being written or read
  uint8_t mask = 0x80;      // bit within that byte, 0x80 towards 0x01
  uint8_t* data = nullptr;  // not owned
};

int bits_initwrite(bits_buffer_t* b, int size, uint8_t* data);
// Writes the low `count` bits of value, most significant first.
void bits_write(bits_buffer_t* b, int count, uint64_t value);
void bits_align(bits_buffer_t* b);
int bits_initread(bits_buffer_t* b, int size, uint8_t* data);
int bits_read(bits_buffer_t* b, int count, uint64_t* value);

// A time value: seconds since the Unix epoch and 0..999999999 nanoseconds.
struct Nanosecond {
  int64_t seconds = 0;
  int64_t na_seconds = 0;
};

enum MessageType : uint8_t {
  kSync = 0,
  kDelayReq = 1,
  kFollowUp = 8,
  kDelayResp = 9,
  kAnnounce = 11,
};

constexpr size_t kHeaderSize = 34;
constexpr size_t kAnnounceSize = 64;
constexpr size_t kSyncSize = 44;
constexpr size_t kFollowUpSize = 44;
constexpr size_t kDelayReqSize = 44;
constexpr size_t kDelayRespSize = 54;

constexpr uint8_t kDomain = 10;
constexpr uint16_t kEventPort = 31900;
constexpr uint16_t kGeneralPort = 32000;
constexpr const char* kMulticastGroup = "224.0.1.129";

constexpr uint16_t kFlagTwoStep = 0x0200;
constexpr uint16_t kFlagPtpTimescale = 0x0008;

// What the master writes into every header it builds.
struct MasterIdentity {
  uint64_t clock_identity = 0;  // EUI-64
  uint8_t domain = kDomain;
  uint8_t host_number = 0;  // Announce clock quality and grandmaster identity
  uint8_t interval = 5;     // logMessageInterval byte
};

void create_announce(uint8_t buf[kAnnounceSize], const MasterIdentity& id, uint16_t port, uint16_t seq,
                     const Nanosecond& origin);
void create_sync(uint8_t buf[kSyncSize], const MasterIdentity& id, uint16_t port, uint16_t seq,
                 const Nanosecond& origin);
void create_follow_up(uint8_t buf[kFollowUpSize], const MasterIdentity& id, uint16_t port, uint16_t seq,
                      const Nanosecond& precise_origin);
void create_delay_resp(uint8_t buf[kDelayRespSize], const MasterIdentity& id, uint16_t port, uint16_t seq,
                       uint16_t req_port, uint64_t req_clock_identity, const Nanosecond& receive);
// A slave's Delay_Req (test peers): controlField 1, flags 0.
void create_delay_req(uint8_t buf[kDelayReqSize], uint64_t clock_identity, uint8_t domain, uint16_t port, uint16_t seq,
                      const Nanosecond& origin);

// Common header of a received message.
struct Header {
  uint8_t transport_specific = 0;
  uint8_t message_type = 0;
  uint8_t version = 0;
  uint16_t message_length = 0;
  uint8_t domain = 0;
  uint16_t flags = 0;
  int64_t correction = 0;
  uint64_t clock_identity = 0;
  uint16_t port_number = 0;
  uint16_t sequence_id = 0;
  uint8_t control = 0;
  int8_t log_interval = 0;
};
// False below 34 bytes.
bool parseHeader(const uint8_t* data, size_t len, Header& h);
// The 10-byte timestamp at `data` (48-bit seconds, 32-bit nanoseconds).
Nanosecond parseTimestamp(const uint8_t* data);

// What the master keeps of a Delay_Req: false unless the datagram holds a
// whole Delay_Req (44 bytes, messageType 1).
struct DelayReq {
  uint64_t clock_identity = 0;
  uint16_t port_number = 0;
  uint16_t sequence_id = 0;
  uint8_t domain = 0;
};
bool parseDelayReq(const uint8_t* data, size_t len, DelayReq& r);

}  // namespace ptp
}  // namespace ovwire
