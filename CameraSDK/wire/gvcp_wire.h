// GVCP (GigE Vision control protocol) datagrams: pure build and parse
// functions, no sockets. Shared by the camera library, the emulator, the
// tests and the fuzz targets. All multi-byte fields are big-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wire_bytes.h"

namespace ovwire {

namespace gvcp {

constexpr uint16_t kPort = 3956;
constexpr uint8_t kKey = 0x42;
constexpr size_t kHeaderSize = 8;
constexpr size_t kDiscoveryAckSize = 256;  // header and 248 payload bytes

// Command flags: an acknowledge is asked for; a discovery answer may be broadcast.
constexpr uint8_t kFlagAck = 0x01;
constexpr uint8_t kFlagBroadcastAck = 0x10;

enum Command : uint16_t {
  DISCOVERY_CMD = 0x0002,
  DISCOVERY_ACK = 0x0003,
  PACKETRESEND_CMD = 0x0040,
  READREG_CMD = 0x0080,
  READREG_ACK = 0x0081,
  WRITEREG_CMD = 0x0082,
  WRITEREG_ACK = 0x0083,
  READMEM_CMD = 0x0084,
  READMEM_ACK = 0x0085,
  WRITEMEM_CMD = 0x0086,
  WRITEMEM_ACK = 0x0087,
  FORCEIP_CMD = 0x0004,
  FORCEIP_ACK = 0x0005,
};

enum Status : uint16_t {
  SUCCESS = 0x0000,
  NOT_IMPLEMENTED = 0x8001,
  INVALID_PARAMETER = 0x8002,
  INVALID_ADDRESS = 0x8003,
  WRITE_PROTECT = 0x8004,
  BAD_ALIGNMENT = 0x8005,
  ACCESS_DENIED = 0x8006,
  BUSY = 0x8007,
};

// Largest READMEM/WRITEMEM data block of one datagram.
constexpr uint16_t kMaxMemData = 3072;

struct CommandHeader {
  uint8_t flags = 0;
  uint16_t command = 0;
  uint16_t length = 0;  // payload bytes after the header
  uint16_t req_id = 0;
};

struct AckHeader {
  uint16_t status = 0;
  uint16_t answer = 0;
  uint16_t length = 0;
  uint16_t ack_id = 0;
};

// ---- Command side ----------------------------------------------------------

// A command header followed by `total - 8` zero bytes (total at least 8); the
// length field says `length`, which may be less than the bytes that follow.
std::vector<uint8_t> buildCommand(uint16_t command, uint16_t length, uint16_t req_id, size_t total,
                                  uint8_t flags = kFlagAck);
std::vector<uint8_t> buildDiscoveryCmd(uint16_t req_id, uint8_t flags = kFlagAck);
// FORCEIP: 64 bytes naming the device by its MAC address; addresses are
// IPv4 numbers in host order (first octet most significant).
constexpr size_t kForceIpSize = 64;
std::vector<uint8_t> buildForceIpCmd(uint16_t req_id, uint16_t mac_high, uint32_t mac_low, uint32_t ip, uint32_t mask,
                                     uint32_t gateway);
struct ForceIp {
  uint16_t req_id = 0;
  uint16_t mac_high = 0;
  uint32_t mac_low = 0;
  uint32_t ip = 0, mask = 0, gateway = 0;
};
bool parseForceIpCmd(const uint8_t* d, size_t n, ForceIp& f);
// An acknowledgement that counts: at least the 8-byte header, status 0,
// answer FORCEIP_ACK; gives its id.
bool parseForceIpAck(const uint8_t* d, size_t n, uint16_t& ack_id);
std::vector<uint8_t> buildReadRegCmd(uint16_t req_id, const std::vector<uint32_t>& addresses);
// Address/value pairs; `total` pads the datagram with zero bytes (0: no pad).
std::vector<uint8_t> buildWriteRegCmd(uint16_t req_id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                      size_t total = 0);
std::vector<uint8_t> buildReadMemCmd(uint16_t req_id, uint32_t address, uint16_t count);
std::vector<uint8_t> buildWriteMemCmd(uint16_t req_id, uint32_t address, const uint8_t* data, size_t count);

// False when the datagram is shorter than a header or lacks the key byte.
bool parseCommandHeader(const uint8_t* d, size_t n, CommandHeader& h);

// ---- Acknowledge side ------------------------------------------------------

// An acknowledge header followed by `payload` zero bytes.
std::vector<uint8_t> buildAck(uint16_t status, uint16_t answer, uint16_t ack_id, size_t payload);
// False when shorter than a header.
bool parseAckHeader(const uint8_t* d, size_t n, AckHeader& h);

// Fields of a discovery acknowledge. Words 32 and 36 (reserved in the
// standard layout) carry this family's device kind and colour encoding.
struct DiscoveryAck {
  uint16_t spec_major = 2;
  uint16_t spec_minor = 0;
  uint32_t device_mode = 0x80000000;
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
  uint32_t ip_config_options = 0x80000007;
  uint32_t ip_config_current = 0x00000005;
  uint32_t device_kind = 0;
  uint32_t rgb_encode_type = 0;
  uint32_t ip = 0;  // host order
  uint32_t netmask = 0;
  uint32_t gateway = 0;
  std::string manufacturer;       // 32 bytes
  std::string model;              // 32 bytes
  std::string version;            // 32 bytes
  std::string manufacturer_info;  // 48 bytes
  std::string serial;             // 16 bytes
  std::string user_name;          // 16 bytes
};

// Offsets of the discovery acknowledge (from the datagram start).
namespace discovery {
constexpr size_t kMac = 18;
constexpr size_t kDeviceKind = 32;
constexpr size_t kRgbEncode = 36;
constexpr size_t kIp = 44;
constexpr size_t kNetmask = 60;
constexpr size_t kGateway = 76;
constexpr size_t kManufacturer = 80;
constexpr size_t kModel = 112;
constexpr size_t kVersion = 144;
constexpr size_t kManufacturerInfo = 176;
constexpr size_t kSerial = 224;
constexpr size_t kUserName = 240;
}  // namespace discovery

std::vector<uint8_t> buildDiscoveryAck(uint16_t ack_id, const DiscoveryAck& a, uint16_t status = SUCCESS);
// False unless the datagram holds a whole discovery acknowledge; texts stop
// at their first zero byte or at their field's end.
bool parseDiscoveryAck(const uint8_t* d, size_t n, DiscoveryAck& a);

// Data of a READMEM acknowledge: the bytes after the echoed address, as many
// as the length field says and the datagram holds. False when shorter than
// header and address.
bool readMemAckData(const uint8_t* d, size_t n, uint32_t& address, const uint8_t*& data, size_t& count);

// Text of a fixed-size field: up to the first zero byte or `max`.
std::string fieldText(const uint8_t* p, size_t max);

}  // namespace gvcp
}  // namespace ovwire
