/*
 * Builds and reads the laser upload's datagrams and computes how many range values are accepted
 * and how their bytes are split.
 */
#include "laser_wire.h"

#include <cmath>
#include <cstring>

namespace ovwire {
namespace laser {

std::vector<uint8_t> buildHeader(const uint8_t* record) {
  std::vector<uint8_t> h(kHeaderSize, 0);
  std::memcpy(h.data(), record, kPointerOffset);
  return h;
}

bool parseReply(const uint8_t* data, size_t length, uint64_t& result) {
  if (data == nullptr || length < kReplyMin) return false;
  result = 0;
  for (int i = 7; i >= 0; --i) result = (result << 8) | data[8 + i];
  return true;
}

std::vector<uint8_t> buildReply(uint64_t result) {
  std::vector<uint8_t> r(kReplyMin, 0);
  for (int i = 0; i < 8; ++i) r[8 + i] = static_cast<uint8_t>(result >> (8 * i));
  return r;
}

// 3000 bytes give 1472, 1472 and 56; no data gives an empty list.
std::vector<size_t> pieces(size_t data_bytes) {
  std::vector<size_t> out(data_bytes / kPieceSize, kPieceSize);
  if (data_bytes % kPieceSize) out.push_back(data_bytes % kPieceSize);
  return out;
}

size_t rangeCount(float range_count) {
  if (!std::isfinite(range_count) || range_count < 1.0f) return 0;
  // The bound is 4194305, which a float holds exactly, so 4194304.5 passes and truncates to the
  // allowed 4194304.
  if (range_count >= static_cast<float>(kMaxDataBytes / 4 + 1)) return 0;
  return static_cast<size_t>(range_count);
}

}  // namespace laser
}  // namespace ovwire
