// Algorithm-output blocks of the image stream (device payload types 0x8002
// to 0x8005): pure parse and build functions. The obstacle-avoidance block
// (0x8005) reads its three counts as little-endian u32; every other byte is
// carried along unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovwire {
namespace algor {

constexpr uint16_t kPayloadAvoidIo = 0x8002;    // result travels through a register
constexpr uint16_t kPayloadImage3 = 0x8003;     // algorithm image, modes 2 and 3
constexpr uint16_t kPayloadImage4 = 0x8004;     // algorithm image, modes 2 and 3
constexpr uint16_t kPayloadAvoidance = 0x8005;  // obstacle avoidance, mode 4

constexpr size_t kHeaderBytes = 16;
constexpr size_t kPointBytes = 16;
constexpr size_t kBoxBytes = 1688;
constexpr size_t kTrailerBytes = 4096;
// Block length without points and boxes: result, header, two counts, trailer.
constexpr uint64_t kAvoidanceFixedBytes = 4 + kHeaderBytes + 4 + 4 + kTrailerBytes;

// Views into a parsed 0x8005 block. When `result` is non-zero nothing else
// is read and the other fields stay empty.
struct AvoidanceView {
  uint32_t result = 0;
  const uint8_t* header = nullptr;  // 16 bytes
  uint32_t number_3d = 0;
  const uint8_t* points = nullptr;  // 16 * number_3d bytes
  uint32_t number_box = 0;
  const uint8_t* boxes = nullptr;    // 1688 * number_box bytes
  const uint8_t* trailer = nullptr;  // 4096 bytes
};

enum class ParseResult { Ok, Truncated };

// Block length the counts declare, in 64 bits: 4124 + 16 N + 1688 M.
uint64_t AvoidanceLength(uint64_t number_3d, uint64_t number_box);

// Checks every declared count against `n` before reading what it covers.
ParseResult ParseAvoidance(const uint8_t* d, size_t n, AvoidanceView& v);

struct Avoidance {
  uint32_t result = 0;
  std::vector<uint8_t> header = std::vector<uint8_t>(kHeaderBytes);
  std::vector<uint8_t> points;  // whole 16-byte records
  std::vector<uint8_t> boxes;   // whole 1688-byte records
  std::vector<uint8_t> trailer = std::vector<uint8_t>(kTrailerBytes);
};
// The block of `a`; with a non-zero result only the result word.
std::vector<uint8_t> BuildAvoidance(const Avoidance& a);

}  // namespace algor
}  // namespace ovwire
