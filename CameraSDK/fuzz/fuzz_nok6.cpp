// Nok6 block protocol datagrams (start, piece, end, reply) and firmware hex
// text; the fast checksum must equal the byte-by-byte definition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nok6_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace nk = ovwire::nok6;
  std::vector<uint8_t> copy(data, data + size);  // exact size: reads past it are caught
  nk::Start s;
  if (nk::parseStart(copy.data(), copy.size(), s)) {
    auto again = nk::buildStart(s);
    if (again != copy) abort();
  }
  uint16_t index = 0;
  const uint8_t* payload = nullptr;
  size_t len = 0;
  if (nk::parsePiece(copy.data(), copy.size(), index, payload, len) && len) {
    volatile uint8_t last = payload[len - 1];
    (void)last;
  }
  uint8_t end = 0;
  nk::parseEnd(copy.data(), copy.size(), end);
  nk::replyCode(copy.data(), copy.size());
  if (nk::checksum(copy.data(), copy.size()) != nk::checksumBytewise(copy.data(), copy.size())) abort();
  size_t digits = 0;
  auto bytes = nk::hexTextToBytes(std::string(copy.begin(), copy.end()), digits);
  if (bytes.size() != (digits + 1) / 2) abort();
  return 0;
}
