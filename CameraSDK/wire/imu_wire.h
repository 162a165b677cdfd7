// IMU sample datagram (camera port 20001 to the host): pure build and parse
// functions. Multi-byte fields are big-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovwire {
namespace imu {

constexpr uint16_t kSourcePort = 20001;
constexpr size_t kDatagramSize = 56;

struct Sample {
  int16_t acc[3] = {0, 0, 0};
  int16_t gyro[3] = {0, 0, 0};
  uint64_t timestamp = 0;
};

// False unless the datagram is exactly 56 bytes.
bool parse(const uint8_t* d, size_t n, Sample& s);
// 56 bytes; the bytes the host only carries along (12-15, 24-55) are zero.
std::vector<uint8_t> build(const Sample& s);

}  // namespace imu
}  // namespace ovwire
