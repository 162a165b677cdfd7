// One-shot capture packets (camera to host over UDP): a leader announcing
// the frame, then data packets each carrying a piece of a numbered
// sub-frame. Numbers are little-endian; at most 1472 bytes per datagram.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovwire {
namespace capture {

constexpr uint16_t kProtocolHeader = 0xEB90;  // bytes 0x90, 0xEB
constexpr uint8_t kLeaderType = 1;
constexpr uint8_t kDataType = 2;
constexpr size_t kBaseHeadBytes = 8;  // header, type, packet id
constexpr size_t kPacketHeadBytes = 36;
constexpr size_t kMaxDatagram = 1472;
constexpr size_t kMaxPayload = kMaxDatagram - kPacketHeadBytes;

// Registers the host writes before a capture.
constexpr uint32_t kCaptureModeReg = 0x1000708C;  // value 2
constexpr uint32_t kGrayDataReg = 0x1000001C;     // value 1
constexpr uint32_t kHostPortReg = 0x0E40;
constexpr uint32_t kHostAddressReg = 0x0E58;

struct Packet {
  uint8_t type = 0;
  uint16_t packet_id = 0;
  uint32_t frame_id = 0;
  uint32_t sub_frame_id = 0;
  uint32_t total_sub_frames = 0;
  uint32_t frame_size = 0;  // bytes per sub-frame (leader)
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;
  bool full_head = false;  // all 36 head bytes were present
  const uint8_t* payload = nullptr;
  size_t payload_size = 0;
};

enum class ParseResult { Ok, TooShort, BadHeader };

// TooShort below 8 bytes; fields past the datagram's end stay 0 and
// `full_head` tells whether the 36-byte head was complete.
ParseResult Parse(const uint8_t* d, size_t n, Packet& p);

// Builds a datagram: 36 head bytes then `payload` (leaders carry none).
std::vector<uint8_t> Build(const Packet& p, const uint8_t* payload, size_t size);

}  // namespace capture
}  // namespace ovwire
