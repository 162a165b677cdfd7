// GVSP reception of one device: the input is a sequence of datagrams, each
// preceded by its 2-byte big-endian length, fed to the stream callback as a
// receive thread would (a zero length is a wait without data). Every input
// gets a new device. After every datagram: no slot reserved more than a
// stream of the device's (unreported, so full-HD) sizes may carry, no slot
// holds more bytes than it reserved or more received flags than a block of
// its size has packets, and every stream woken has a published slot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "algor_wire.h"
#include "device_gige.h"
#include "gvsp_wire.h"

namespace {

// The largest reservation any stream may make here: algorithm output of a
// full-HD depth image (a point per pixel, 1024 boxes).
const uint64_t kMostReserved = ovwire::algor::AvoidanceLength(1920ull * 1080ull, 1024);

void check(ZTAPI::DeviceGige& dev, const uint64_t (&woken)[16]) {
  for (int type : {1, 2, 3, 4, 5, 7}) {
    ZTAPI::TImgData* r = dev.record(type);
    if (!r) continue;
    std::lock_guard<std::mutex> g(r->mutex);
    for (const ZTAPI::Data& s : r->slots) {
      if (s.capacity > kMostReserved || s.data_len > s.capacity) std::abort();
      // Leader, payload packets of at least one byte, trailer.
      if (s.packets.size() > uint64_t(s.capacity) + 3 && s.packets.size() > 2) std::abort();
    }
  }
  for (int type : {1, 2, 3, 4, 5, 7, 14}) {
    ZTAPI::StreamEvent* e = dev.get_stream_event(type);
    if (e->notify_count == woken[type]) continue;
    ZTAPI::TImgData* r = dev.record(type);
    if (!r || r->avail_index < 0 || r->avail_index > 2) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t type = 1005;
  auto dev = std::unique_ptr<ZTAPI::DeviceGige>(new ZTAPI::DeviceGige(type, 0));
  dev->info().rgb_encode_type = 4;  // JPEG leaders accepted too
  size_t off = 0;
  while (off + 2 <= size) {
    size_t n = (size_t(data[off]) << 8) | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    std::vector<unsigned char> datagram(data + off, data + off + n);
    uint64_t woken[16];
    for (int t = 0; t < 16; ++t) woken[t] = dev->get_stream_event(t)->notify_count;
    int len = static_cast<int>(n);
    dev->deal_gvsp_data("127.0.0.1", n ? datagram.data() : nullptr, len, nullptr, nullptr);
    check(*dev, woken);
    off += n;
  }
  return 0;
}
