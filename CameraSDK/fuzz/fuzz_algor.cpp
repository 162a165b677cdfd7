// Algorithm-output blocks: the obstacle-avoidance parser. Every view it
// hands out is read whole, so a view past the block's end shows under ASan.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algor_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovwire::algor;
  // A copy of exactly `size` bytes so that reading past it is caught.
  std::vector<uint8_t> block(data, data + size);
  AvoidanceView v;
  if (ParseAvoidance(block.empty() ? nullptr : block.data(), block.size(), v) != ParseResult::Ok) return 0;
  volatile uint32_t sum = v.result;
  if (v.result == 0) {
    for (size_t i = 0; i < kHeaderBytes; ++i) sum = sum + v.header[i];
    for (size_t i = 0; i < kPointBytes * v.number_3d; ++i) sum = sum + v.points[i];
    for (size_t i = 0; i < kBoxBytes * v.number_box; ++i) sum = sum + v.boxes[i];
    for (size_t i = 0; i < kTrailerBytes; ++i) sum = sum + v.trailer[i];
  }
  (void)sum;
  return 0;
}
