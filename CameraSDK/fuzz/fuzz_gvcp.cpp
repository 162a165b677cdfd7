// Replies from the network: GVCP acknowledges (header, READMEM data,
// discovery), the Pav device record and the discovery reply handling of
// the device search. A new search per input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "decive_discovery.h"
#include "fuzz_quiet.h"
#include "gvcp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  using namespace ovwire::gvcp;
  std::vector<uint8_t> copy(data, data + size);  // exact size: reads past it are caught
  AckHeader h;
  parseAckHeader(copy.data(), copy.size(), h);
  CommandHeader c;
  parseCommandHeader(copy.data(), copy.size(), c);
  uint32_t address = 0;
  const uint8_t* bytes = nullptr;
  size_t count = 0;
  if (readMemAckData(copy.data(), copy.size(), address, bytes, count) && count) {
    volatile uint8_t sink = bytes[count - 1];
    (void)sink;
  }
  DiscoveryAck d;
  parseDiscoveryAck(copy.data(), copy.size(), d);
  // The Pav device record (it swaps bytes in place: a copy of its own).
  std::vector<uint8_t> record(data, data + size);
  ZTAPI::parsePavCameraInfo(record.data(), record.size());
  // A search of its own per input: what one reply stored cannot shape the next input.
  auto discovery = std::make_unique<ZTAPI::DeviceDiscovery>();
  discovery->dealGigeSearchResult(copy.data(), static_cast<int>(copy.size()));
  // The search hands over Brisel replies longer than 17 bytes that hold "BS".
  std::string text(copy.begin(), copy.end());
  if (text.size() > 17 && text.find("BS") != std::string::npos) discovery->dealBsSearchResult(text);
  return 0;
}
