// FORCEIP commands as the emulated camera reads them and acknowledgements as
// the device manager reads them.
#include <cstddef>
#include <cstdint>

#include "gvcp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovwire::gvcp::ForceIp f;
  if (ovwire::gvcp::parseForceIpCmd(data, size, f) && size < ovwire::gvcp::kForceIpSize) __builtin_trap();
  uint16_t id = 0;
  if (ovwire::gvcp::parseForceIpAck(data, size, id) && size < ovwire::gvcp::kHeaderSize) __builtin_trap();
  return 0;
}
