/*
 * Builds and reads GVCP commands and acknowledges as byte vectors and plain structs. The command
 * builders start from buildCommand, which zeroes the datagram and writes the 8-byte header, then
 * put their payload at fixed offsets; buildDiscoveryAck does the same on top of buildAck. Commands
 * open with a key byte and acknowledges with a status, so each side has its own header parser. The
 * length field counts payload bytes without the header, and may be smaller than what is really
 * sent when a datagram is padded.
 */
#include "gvcp_wire.h"

#include <algorithm>
#include <cstring>

namespace ovwire {
namespace gvcp {

std::vector<uint8_t> buildCommand(uint16_t command, uint16_t length, uint16_t req_id, size_t total, uint8_t flags) {
  // The minimum of one header keeps the writes below in bounds for a smaller `total`.
  std::vector<uint8_t> d(std::max(total, kHeaderSize), 0);
  d[0] = kKey;
  d[1] = flags;
  put16(&d[2], command);
  put16(&d[4], length);
  put16(&d[6], req_id);
  return d;
}

std::vector<uint8_t> buildDiscoveryCmd(uint16_t req_id, uint8_t flags) {
  return buildCommand(DISCOVERY_CMD, 0, req_id, kHeaderSize, flags);
}

std::vector<uint8_t> buildForceIpCmd(uint16_t req_id, uint16_t mac_high, uint32_t mac_low, uint32_t ip, uint32_t mask,
                                     uint32_t gateway) {
  // The length field says 56, the 64 bytes less the header.
  std::vector<uint8_t> d = buildCommand(FORCEIP_CMD, kForceIpSize - kHeaderSize, req_id, kForceIpSize, kFlagAck);
  // The MAC address lies in bytes 10 to 15, split 2 + 4. Each IPv4 number below follows 12 bytes
  // that stay zero, and the gateway ends the datagram at byte 64.
  put16(&d[10], mac_high);
  put32(&d[12], mac_low);
  put32(&d[28], ip);
  put32(&d[44], mask);
  put32(&d[60], gateway);
  return d;
}

bool parseForceIpCmd(const uint8_t* d, size_t n, ForceIp& f) {
  CommandHeader h;
  // The header check runs first because it also guards against null and short input; f is written
  // only once the whole command is known to be there.
  if (!parseCommandHeader(d, n, h) || h.command != FORCEIP_CMD || n < kForceIpSize) return false;
  f.req_id = h.req_id;
  f.mac_high = be16(d + 10);
  f.mac_low = be32(d + 12);
  f.ip = be32(d + 28);
  f.mask = be32(d + 44);
  f.gateway = be32(d + 60);
  return true;
}

bool parseForceIpAck(const uint8_t* d, size_t n, uint16_t& ack_id) {
  if (d == nullptr || n < kHeaderSize) return false;
  // A refusal with a nonzero status returns false just like a foreign answer, and ack_id keeps its
  // old value.
  if (be16(d) != SUCCESS || be16(d + 2) != FORCEIP_ACK) return false;
  ack_id = be16(d + 6);
  return true;
}

std::vector<uint8_t> buildReadRegCmd(uint16_t req_id, const std::vector<uint32_t>& addresses) {
  size_t n = addresses.size();
  // The 16-bit length field can describe at most 16383 addresses (65532 bytes).
  std::vector<uint8_t> d = buildCommand(READREG_CMD, static_cast<uint16_t>(4 * n), req_id, kHeaderSize + 4 * n);
  for (size_t i = 0; i < n; ++i) put32(&d[kHeaderSize + 4 * i], addresses[i]);
  return d;
}

std::vector<uint8_t> buildWriteRegCmd(uint16_t req_id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                      size_t total) {
  size_t n = pairs.size();
  size_t need = kHeaderSize + 8 * n;
  // Padding isn't counted in the length field: two pairs with `total` 64 give 64 bytes whose
  // length says 16. A `total` below `need` has no effect.
  std::vector<uint8_t> d = buildCommand(WRITEREG_CMD, static_cast<uint16_t>(8 * n), req_id, std::max(need, total));
  for (size_t i = 0; i < n; ++i) {
    put32(&d[kHeaderSize + 8 * i], pairs[i].first);
    put32(&d[kHeaderSize + 8 * i + 4], pairs[i].second);
  }
  return d;
}

std::vector<uint8_t> buildReadMemCmd(uint16_t req_id, uint32_t address, uint16_t count) {
  // The payload is the address, two zero bytes and then the count at offset 14.
  std::vector<uint8_t> d = buildCommand(READMEM_CMD, 8, req_id, kHeaderSize + 8);
  put32(&d[8], address);
  put16(&d[14], count);
  return d;
}

std::vector<uint8_t> buildWriteMemCmd(uint16_t req_id, uint32_t address, const uint8_t* data, size_t count) {
  std::vector<uint8_t> d =
      buildCommand(WRITEMEM_CMD, static_cast<uint16_t>(4 + count), req_id, kHeaderSize + 4 + count);
  put32(&d[8], address);
  // With no data the vector ends at byte 12, so d[12] must not be touched.
  if (count) std::memcpy(&d[12], data, count);
  return d;
}

bool parseCommandHeader(const uint8_t* d, size_t n, CommandHeader& h) {
  if (d == nullptr || n < kHeaderSize || d[0] != kKey) return false;
  h.flags = d[1];
  h.command = be16(d + 2);
  h.length = be16(d + 4);
  h.req_id = be16(d + 6);
  return true;
}

std::vector<uint8_t> buildAck(uint16_t status, uint16_t answer, uint16_t ack_id, size_t payload) {
  std::vector<uint8_t> d(kHeaderSize + payload, 0);
  put16(&d[0], status);
  put16(&d[2], answer);
  put16(&d[4], static_cast<uint16_t>(payload));
  put16(&d[6], ack_id);
  return d;
}

// There is no key byte to test, and error statuses are accepted too, so the caller has to look at
// status, answer and ack_id.
bool parseAckHeader(const uint8_t* d, size_t n, AckHeader& h) {
  if (d == nullptr || n < kHeaderSize) return false;
  h.status = be16(d);
  h.answer = be16(d + 2);
  h.length = be16(d + 4);
  h.ack_id = be16(d + 6);
  return true;
}

std::string fieldText(const uint8_t* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

namespace {
void putText(std::vector<uint8_t>& d, size_t off, size_t max, const std::string& s) {
  // Relies on the zeroed buffer to end a shorter text. A text that fills the field has no
  // terminator, and fieldText then stops at `max`.
  std::memcpy(&d[off], s.data(), std::min(max, s.size()));
}
}  // namespace

std::vector<uint8_t> buildDiscoveryAck(uint16_t ack_id, const DiscoveryAck& a, uint16_t status) {
  using namespace discovery;
  // The payload size makes the datagram 256 bytes, so the fixed offsets below, the last field
  // ending at 240 + 16, stay inside it.
  std::vector<uint8_t> d = buildAck(status, DISCOVERY_ACK, ack_id, kDiscoveryAckSize - kHeaderSize);
  put16(&d[8], a.spec_major);
  put16(&d[10], a.spec_minor);
  put32(&d[12], a.device_mode);
  std::memcpy(&d[kMac], a.mac, 6);
  put32(&d[24], a.ip_config_options);
  put32(&d[28], a.ip_config_current);
  put32(&d[kDeviceKind], a.device_kind);
  put32(&d[kRgbEncode], a.rgb_encode_type);
  put32(&d[kIp], a.ip);
  put32(&d[kNetmask], a.netmask);
  put32(&d[kGateway], a.gateway);
  putText(d, kManufacturer, 32, a.manufacturer);
  putText(d, kModel, 32, a.model);
  putText(d, kVersion, 32, a.version);
  putText(d, kManufacturerInfo, 48, a.manufacturer_info);
  putText(d, kSerial, 16, a.serial);
  putText(d, kUserName, 16, a.user_name);
  return d;
}

bool parseDiscoveryAck(const uint8_t* d, size_t n, DiscoveryAck& a) {
  using namespace discovery;
  // Only the size is checked. Status, answer code and id have to be tested through parseAckHeader.
  if (d == nullptr || n < kDiscoveryAckSize) return false;
  a.spec_major = be16(d + 8);
  a.spec_minor = be16(d + 10);
  a.device_mode = be32(d + 12);
  std::memcpy(a.mac, d + kMac, 6);
  a.ip_config_options = be32(d + 24);
  a.ip_config_current = be32(d + 28);
  a.device_kind = be32(d + kDeviceKind);
  a.rgb_encode_type = be32(d + kRgbEncode);
  a.ip = be32(d + kIp);
  a.netmask = be32(d + kNetmask);
  a.gateway = be32(d + kGateway);
  a.manufacturer = fieldText(d + kManufacturer, 32);
  a.model = fieldText(d + kModel, 32);
  a.version = fieldText(d + kVersion, 32);
  a.manufacturer_info = fieldText(d + kManufacturerInfo, 48);
  a.serial = fieldText(d + kSerial, 16);
  a.user_name = fieldText(d + kUserName, 16);
  return true;
}

bool readMemAckData(const uint8_t* d, size_t n, uint32_t& address, const uint8_t*& data, size_t& count) {
  if (d == nullptr || n < kHeaderSize + 4) return false;
  address = be32(d + 8);
  // The length counts the echoed address, hence the 4 taken off; a value below 4 means no data
  // rather than a wrapped count. With length 12 in a 16-byte datagram, 8 bytes are announced, 4
  // are held and count is 4.
  size_t said = be16(d + 4);
  size_t came = said >= 4 ? said - 4 : 0;
  size_t held = n - (kHeaderSize + 4);
  count = std::min(came, held);
  // Points into the datagram, so it is valid only as long as d is.
  data = d + kHeaderSize + 4;
  return true;
}

}  // namespace gvcp
}  // namespace ovwire
