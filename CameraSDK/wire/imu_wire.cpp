/*
 * Converts between a Sample and its fixed 56-byte datagram; parse and build use the same offsets,
 * so a built datagram reads back to the same values.
 */
#include "imu_wire.h"

#include "wire_bytes.h"

namespace ovwire {
namespace imu {

bool parse(const uint8_t* d, size_t n, Sample& s) {
  if (d == nullptr || n != kDatagramSize) return false;
  for (int i = 0; i < 3; ++i) {
    s.acc[i] = static_cast<int16_t>(be16(d + 2 * i));
    s.gyro[i] = static_cast<int16_t>(be16(d + 6 + 2 * i));
  }
  // The high half comes first on the wire; it is widened before the shift because shifting a
  // 32-bit value by 32 is undefined.
  s.timestamp = (uint64_t(be32(d + 16)) << 32) | be32(d + 20);
  return true;
}

std::vector<uint8_t> build(const Sample& s) {
  std::vector<uint8_t> d(kDatagramSize, 0);
  for (int i = 0; i < 3; ++i) {
    put16(&d[2 * i], static_cast<uint16_t>(s.acc[i]));
    put16(&d[6 + 2 * i], static_cast<uint16_t>(s.gyro[i]));
  }
  put32(&d[16], static_cast<uint32_t>(s.timestamp >> 32));
  put32(&d[20], static_cast<uint32_t>(s.timestamp));
  return d;
}

}  // namespace imu
}  // namespace ovwire
