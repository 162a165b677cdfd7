// Brisel device protocol: command codes on the TCP command channel (port
// 8088), reply states, the "BSGET" search answer and the "BSSET" set-IP
// request on UDP port 8088. Pure build and parse functions, no sockets;
// shared by the camera library, the fake device, the tests and the fuzz
// targets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovwire {
namespace brisel {

constexpr uint16_t kPort = 8088;
// Codes at or above this are feature ids; a read adds kGetOffset.
constexpr int kFirstFeatureCode = 256;
constexpr int kGetOffset = 10000;
constexpr size_t kReplyMax = 1024;
constexpr size_t kCapabilityBlock = 3072;
constexpr size_t kTextBlock = 64;
constexpr size_t kDateBlock = 64;
// Longest camera id the set-IP request carries.
constexpr size_t kBsSetIdMax = 11;
// Camera-id field at the start of a search answer.
constexpr size_t kBsGetIdSize = 11;

// Bytes of one command: a code below 256 is the single byte 0x30 + code,
// larger codes their low 16 bits little-endian. Always at least one byte:
// a feature id whose low byte is zero keeps both bytes.
std::vector<uint8_t> encodeCommand(int code);

// What the device makes of one received command: one byte is a protocol
// command, two bytes a feature code. False for any other length.
bool decodeCommand(const uint8_t* data, size_t length, int& code);

// Reply state text: up to its first zero byte. True only for exactly "0".
bool parseReplyState(const uint8_t* data, size_t length, std::string& text);

// Set-IP request: "BSSET", the first 11 characters of the camera id and the
// new address as dotted text, without a terminating zero.
std::vector<uint8_t> buildBsSet(const std::string& camera_id, const std::string& new_ip);
// The new address of a request naming `own_id`; false when the request is
// not "BSSET", names another camera or carries no address.
bool matchBsSet(const uint8_t* data, size_t length, const std::string& own_id, std::string& new_ip);

// The search request: "BSGET" and a zero byte.
std::vector<uint8_t> buildBsGet();
bool isBsGet(const uint8_t* data, size_t length);

// Search answer: the camera id padded or cut to 11 characters, the address,
// and, when a MAC text is given, "#" and the MAC text.
std::vector<uint8_t> buildBsGetAnswer(const std::string& camera_id, const std::string& ip, const std::string& mac);

// 32-bit little-endian word of a 4-byte value block.
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace brisel
}  // namespace ovwire
