// Side data of GigE cameras on UDP: the 976-byte MSOP datagram (camera to
// host port 21001) and the laser-scan upload to camera port 9700 (a 48-byte
// header, the range values whole or in pieces, a reply to each datagram).
// Pure build and parse functions, no sockets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovwire {
namespace laser {

constexpr uint16_t kMsopPort = 21001;
constexpr size_t kMsopSize = 976;
constexpr uint16_t kLaserPort = 9700;
constexpr size_t kHeaderSize = 48;
// Bytes of the header that carry the host's pointer to the ranges.
constexpr size_t kPointerOffset = 40;
constexpr size_t kPieceSize = 1472;
constexpr size_t kReplyMin = 16;
// Most range data one scan may carry.
constexpr size_t kMaxDataBytes = 16u << 20;

inline bool isMsop(size_t length) { return length == kMsopSize; }

// The header as it goes out: the first 40 record bytes and zeros where the
// record holds its pointer.
std::vector<uint8_t> buildHeader(const uint8_t* record);

// Result of a reply: bytes 8-15 as one little-endian 64-bit number; false
// for a reply too short to carry one.
bool parseReply(const uint8_t* data, size_t length, uint64_t& result);
std::vector<uint8_t> buildReply(uint64_t result);

// Sizes of the pieces the range data goes out in when sent piecewise.
std::vector<size_t> pieces(size_t data_bytes);

// Range values of a scan: a count that is finite, at least 1 and whose data
// fits the limit; 0 when it does not.
size_t rangeCount(float range_count);

}  // namespace laser
}  // namespace ovwire
