// GVSP (GigE Vision stream protocol) datagrams as this camera family sends
// them: pure build and parse functions, no sockets. Multi-byte fields are
// big-endian. Shared by the stream reception, the emulator, the tests and
// the fuzz targets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire_bytes.h"

namespace ovwire {
namespace gvsp {

constexpr uint16_t kSourcePort = 3959;
constexpr size_t kStandardHeader = 8;
constexpr size_t kExtendedHeader = 20;
constexpr uint16_t kStatusResent = 0x0100;
// IP and UDP headers taken off a packet size to give the datagram size.
constexpr uint32_t kIpUdpHeaders = 28;
// Largest block a leader may announce.
constexpr uint64_t kMaxBlockBytes = 256ull << 20;

enum PacketFormat : uint8_t { LEADER = 1, TRAILER = 2, PAYLOAD = 3 };

// Pixel formats the reception sizes specially.
constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono8Signed = 0x01080002;
constexpr uint32_t kMono12Packed = 0x010C0047;
constexpr uint32_t kMono12PackedLegacy = 0x010C0006;
constexpr uint32_t kMono16 = 0x01100007;

struct Header {
  uint16_t status = 0;
  uint64_t block_id = 0;
  uint32_t packet_id = 0;
  uint8_t format = 0;     // PacketFormat, or anything else (ignored by readers)
  bool extended = false;  // 64-bit block id and 32-bit packet id
  size_t length() const { return extended ? kExtendedHeader : kStandardHeader; }
};

// False when the datagram cannot hold its header (8 bytes, 20 extended).
bool parseHeader(const uint8_t* d, size_t n, Header& h);
// Appends the header bytes.
void appendHeader(std::vector<uint8_t>& out, const Header& h);

// How a leader's payload type lays out the leader.
enum class LeaderLayout { Image, Jpeg, Stream, Algorithm };
LeaderLayout layoutOf(uint16_t payload_type);
// Payload packets of these types start with an 8-byte prefix carrying the time.
bool hasPayloadPrefix(uint16_t payload_type);

struct Leader {
  uint16_t image_type = 0;
  uint16_t payload_type = 0;
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
  uint32_t pixel_format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_id = 0;
  uint32_t interference = 0;
  uint64_t data_size = 0;  // JPEG, stream and algorithm layouts
  uint64_t timeUs() const { return uint64_t(seconds) * 1000000u + nanoseconds / 1000u; }
};

// Bytes after the header that a leader of this layout must hold.
size_t leaderSize(LeaderLayout layout);
// Leader fields from the bytes after the header; false when too short.
bool parseLeader(const uint8_t* p, size_t n, Leader& l);
void appendLeader(std::vector<uint8_t>& out, const Leader& l);

// Trailer: payload type at offset 2 after the header.
bool parseTrailer(const uint8_t* p, size_t n, uint16_t& payload_type);
void appendTrailer(std::vector<uint8_t>& out, uint16_t payload_type);

// Time of a prefixed payload packet (seconds at 4, nanoseconds at 8).
bool parsePayloadPrefixTime(const uint8_t* p, size_t n, uint64_t& time_us);

// a * b, or UINT64_MAX when the product does not fit: a size a peer
// announces is compared with a bound, never wrapped below it.
inline uint64_t mulSat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Bytes a block of this pixel format needs (64-bit, saturating; the size
// argument for formats not sized from width and height).
uint64_t blockBytes(uint32_t pixel_format, uint32_t width, uint32_t height, uint64_t size);
// Leader, payload packets and trailer of a block of `bytes` carried
// `per_packet` bytes at a time; 0 when per_packet is 0.
uint64_t expectedPackets(uint64_t bytes, uint64_t per_packet);

// A whole block as datagrams: leader, payload packets of at most
// `per_packet` bytes, trailer. Prefixed types get their 8-byte prefix.
std::vector<std::vector<uint8_t>> buildBlock(Header h, const Leader& l, const uint8_t* data, size_t size,
                                             size_t per_packet);

}  // namespace gvsp
}  // namespace ovwire
