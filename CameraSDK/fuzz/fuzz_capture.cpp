// One-shot capture datagrams through the frame reassembly: the input is a
// sequence of datagrams, each preceded by its 2-byte length (little-endian).
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_frame_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  priprotocal::ImageFrameParser parser;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  std::vector<uint8_t> out;
  size_t off = 0;
  auto now = priprotocal::ImageFrameParser::Clock::now();
  while (off + 2 <= size) {
    size_t n = data[off] | (size_t(data[off + 1]) << 8);
    off += 2;
    if (n > size - off) n = size - off;
    // An exact copy, so reading past the datagram shows under ASan.
    std::vector<uint8_t> datagram(data + off, data + off + n);
    parser.onDatagram(datagram.empty() ? nullptr : datagram.data(), n, from, now, out);
    off += n;
  }
  return 0;
}
