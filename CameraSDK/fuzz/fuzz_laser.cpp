// Replies of the laser-scan peer and the counts a scan record may carry.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "laser_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace lw = ovwire::laser;
  uint64_t result = 0;
  lw::parseReply(data, size, result);
  lw::isMsop(size);
  if (size >= 4) {
    float count;
    std::memcpy(&count, data, 4);
    size_t n = lw::rangeCount(count);
    if (n * 4 > lw::kMaxDataBytes) __builtin_trap();
    if (n < 100000) lw::pieces(n * 4);
  }
  if (size >= lw::kHeaderSize) lw::buildHeader(data);
  return 0;
}
