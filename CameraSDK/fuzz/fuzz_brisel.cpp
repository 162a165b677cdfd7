// What a Brisel camera sends: reply states, commands as the device reads
// them, set-IP and search datagrams, and the two capability descriptions
// (input: parameter text, a zero byte, function text).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "brisel_wire.h"
#include "interface_brisel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bw = ovwire::brisel;
  std::string text;
  bw::parseReplyState(data, size, text);
  int code = 0;
  bw::decodeCommand(data, size, code);
  std::string ip;
  bw::matchBsSet(data, size, "BS000000123", ip);
  bw::isBsGet(data, size);
  static ZTAPI::InterfaceBrisel* dev = new ZTAPI::InterfaceBrisel();
  const void* zero = std::memchr(data, 0, size);
  size_t split = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
  std::string param(reinterpret_cast<const char*>(data), split);
  std::string func =
      split < size ? std::string(reinterpret_cast<const char*>(data) + split + 1, size - split - 1) : std::string();
  dev->ParseCapabilityTexts(param, func.substr(0, func.find('\0')));
  return 0;
}
