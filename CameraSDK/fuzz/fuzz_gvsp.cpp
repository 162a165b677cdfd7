// GVSP reception of one device whose camera reported sizes of its own. The
// input: a flag byte (bit 0: the colour stream is JPEG-encoded), the payload
// bytes per datagram the camera answered (u16 big-endian, 0: the default),
// eight bytes of reported image sizes (width and height of the depth,
// colour, raw and dToF images, each byte times 8; 0: not reported), then
// datagrams, each preceded by its 2-byte big-endian length, fed to the
// stream callback as a receive thread would (a zero length is a wait
// without data). Every input gets a new device. After every datagram: no
// slot reserved more than its stream may carry at the reported sizes, no
// slot holds more bytes than it reserved or more received flags than a
// block of its size has packets, and every stream woken has a published slot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "algor_wire.h"
#include "device_gige.h"
#include "fuzz_quiet.h"
#include "gvsp_wire.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  static std::atomic<uint32_t>& real(DeviceGige& d) { return d.gvsp_real_data_size_; }
};
}  // namespace ZTAPI

namespace {

constexpr size_t kSetup = 11;
// Registers of the reported width and height, per stream record.
struct Reported {
  int record;
  int32_t width, height;
  int input;  // index of the width byte in the input
};
const Reported kReported[] = {{1, 1021, 1022, 3}, {2, 1021, 1022, 3}, {5, 1021, 1022, 3},
                              {4, 1041, 1042, 5}, {3, 1512, 1513, 7}, {7, 1080, 1081, 9}};

// The most a slot of `record` may reserve, from the sizes the input reported:
// two bytes a pixel with a margin of two (algorithm output: a 16-byte point a
// pixel and 1024 boxes); a full-HD image while unreported.
uint64_t mostReserved(const uint8_t* setup, int record) {
  for (const Reported& r : kReported) {
    if (r.record != record) continue;
    uint64_t pixels = uint64_t(setup[r.input]) * 8 * setup[r.input + 1] * 8;
    if (pixels == 0) pixels = 1920ull * 1080ull;
    const uint64_t most = record == 5 ? ovwire::algor::AvoidanceLength(pixels, 1024) : pixels * 4;
    return std::min(most, ovwire::gvsp::kMaxBlockBytes);
  }
  std::abort();
}

void check(ZTAPI::DeviceGige& dev, const uint8_t* setup, const uint64_t (&woken)[16]) {
  for (int type : {1, 2, 3, 4, 5, 7}) {
    ZTAPI::TImgData* r = dev.record(type);
    if (!r) continue;
    const uint64_t most = mostReserved(setup, type);
    std::lock_guard<std::mutex> g(r->mutex);
    for (const ZTAPI::Data& s : r->slots) {
      if (s.capacity > most || s.data_len > s.capacity) std::abort();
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
  fuzzcam::Silence();
  if (size < kSetup) return 0;
  int32_t type = 1005;
  auto dev = std::unique_ptr<ZTAPI::DeviceGige>(new ZTAPI::DeviceGige(type, 0));
  if (data[0] & 1) dev->info().rgb_encode_type = 4;  // JPEG leaders accepted too
  const uint32_t real = (uint32_t(data[1]) << 8) | data[2];
  if (real != 0) ZTAPI::DeviceGigeTestAccess::real(*dev) = real;
  std::unordered_map<int32_t, uint32_t> reported;
  for (const Reported& r : kReported) {
    reported[r.width] = uint32_t(data[r.input]) * 8;
    reported[r.height] = uint32_t(data[r.input + 1]) * 8;
  }
  dev->update_params(reported);
  size_t off = kSetup;
  while (off + 2 <= size) {
    size_t n = (size_t(data[off]) << 8) | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    std::vector<unsigned char> datagram(data + off, data + off + n);
    uint64_t woken[16];
    for (int t = 0; t < 16; ++t) woken[t] = dev->get_stream_event(t)->notify_count;
    int len = static_cast<int>(n);
    dev->deal_gvsp_data("127.0.0.1", n ? datagram.data() : nullptr, len, nullptr, nullptr);
    check(*dev, data, woken);
    off += n;
  }
  return 0;
}
