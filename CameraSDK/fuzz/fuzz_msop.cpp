// Laser (MSOP) packets through the device's receive callback
// (DeviceGige::deal_msop_data, as the MSOP socket's receive task calls it).
// Input: a flag byte (bit 0: the host registered its packet callback), then
// datagrams, each after its 2-byte little-endian length. Every input gets a
// new device. Checks: a packet of the MSOP size reaches the host's callback
// once, byte for byte; any other length never does, nor anything without a
// callback (and then the receive task is told to stop).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device_gige.h"
#include "fuzz_quiet.h"
#include "laser_wire.h"

namespace {

struct Seen {
  int calls = 0;
  std::vector<uint8_t> bytes;
};

void OnPacket(MsopData* packet, void* user) {
  Seen& seen = *static_cast<Seen*>(user);
  ++seen.calls;
  seen.bytes.assign(packet->data, packet->data + sizeof(packet->data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 1) return 0;
  int32_t type = 1005;
  auto dev = std::unique_ptr<ZTAPI::DeviceGige>(new ZTAPI::DeviceGige(type, 0));
  const bool registered = data[0] & 1;
  Seen seen;
  if (registered) dev->set_msop_callback(OnPacket, &seen);
  size_t at = 1;
  while (at + 2 <= size) {
    size_t n = size_t(data[at]) | (size_t(data[at + 1]) << 8);
    at += 2;
    if (n > size - at) n = size - at;
    // Exactly the datagram, so a read past it is caught.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(datagram.get(), data + at, n);
    int length = static_cast<int>(n);
    const int before = seen.calls;
    const bool go_on = dev->deal_msop_data("127.0.0.1", datagram.get(), length, nullptr, nullptr);
    if (go_on != registered || length != static_cast<int>(n)) std::abort();
    const bool packet = registered && n == ovwire::laser::kMsopSize;
    if (seen.calls != before + (packet ? 1 : 0)) std::abort();
    if (packet && std::memcmp(seen.bytes.data(), datagram.get(), n) != 0) std::abort();
    at += n;
  }
  return 0;
}
