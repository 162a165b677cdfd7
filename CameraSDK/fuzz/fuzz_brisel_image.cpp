// What a Brisel camera sends for images: algorithm-image datagrams through
// the reassembly (input: datagrams, each after a 2-byte little-endian
// length), and the image-part replies (image information, calibration
// doubles, JPEG size word) read from the start of the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brisel_image_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bw = ovwire::brisel;
  bw::ImageInfo info;
  bw::parseImageInfo(data, size, info);
  float values[bw::kExtrinsicsCount];
  bw::parseDoubleBlock(data, size, bw::kExtrinsicsCount, values);
  if (size >= 4) bw::parseJpegSize(data);

  bw::AlgoAssembler a;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = size_t(data[at]) | (size_t(data[at + 1]) << 8);
    at += 2;
    if (n > size - at) n = size - at;
    // A copy of exactly the datagram, so reads past it are caught.
    uint8_t* d = new uint8_t[n ? n : 1];
    if (n) std::memcpy(d, data + at, n);
    bw::AlgoAssembler::Result r = a.Feed(d, n);
    delete[] d;
    at += n;
    if (a.Started()) {
      // The buffer is always the size piece 0 announced, and whole once
      // every piece came.
      auto b = a.Buffer();
      if (b->size() > bw::kAlgoImageMax) __builtin_trap();
      if (r == bw::AlgoAssembler::Result::Complete && !a.IsComplete()) __builtin_trap();
    }
  }
  return 0;
}
