// GVSP reception of one device: the input is a sequence of datagrams, each
// preceded by its 2-byte big-endian length, fed to the stream callback as
// a receive thread would (a zero length is a wait without data).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device_gige.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZTAPI::DeviceGige* dev = [] {
    int32_t type = 1005;
    auto* d = new ZTAPI::DeviceGige(type, 0);
    d->info().rgb_encode_type = 4;  // JPEG leaders accepted too
    return d;
  }();
  size_t off = 0;
  while (off + 2 <= size) {
    size_t n = (size_t(data[off]) << 8) | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    std::vector<unsigned char> datagram(data + off, data + off + n);
    int len = static_cast<int>(n);
    dev->deal_gvsp_data("127.0.0.1", n ? datagram.data() : nullptr, len, nullptr, nullptr);
    off += n;
  }
  return 0;
}
