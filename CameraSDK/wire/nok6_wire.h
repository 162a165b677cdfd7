// Nok6 block protocol (parameter files and firmware over UDP port 8889):
// pure build and parse functions. Numbers are big-endian except the reply's
// response code, which is little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovwire {
namespace nok6 {

constexpr uint16_t kPort = 8889;
constexpr size_t kPieceData = 960;
constexpr size_t kStartSize = 14;
constexpr size_t kEndSize = 4;
constexpr uint8_t kTypeParam = 6;
constexpr uint8_t kTypeFirmware = 2;
constexpr uint16_t kFirmwareBlockId = 0x30;
constexpr uint8_t kEndParam = 8;
constexpr uint8_t kEndFirmware = 4;

struct Start {
  uint8_t type = 0;
  uint32_t size = 0;
  uint16_t block_id = 0;
  uint32_t checksum = 0;
};

// Sum of the bytes, folded back into 16 bits whenever it passes 0xFFFF.
uint16_t checksum(const uint8_t* data, size_t n);
// The same by the definition, one fold per byte (reference for tests).
uint16_t checksumBytewise(const uint8_t* data, size_t n);

std::vector<uint8_t> buildStart(const Start& s);
// Piece `index` of a transfer: the index, then the bytes.
std::vector<uint8_t> buildPiece(uint16_t index, const uint8_t* data, size_t n);
std::vector<uint8_t> buildEnd(uint8_t end_code);
// The whole transfer after the start request: size/960 full pieces and the
// last piece (only the index when the size is a multiple of 960).
std::vector<std::vector<uint8_t>> splitPieces(const uint8_t* data, size_t n);
// A reply of the device with the given response code (bytes 4-5, LE).
std::vector<uint8_t> buildReply(uint16_t code);

bool parseStart(const uint8_t* d, size_t n, Start& s);
// Index and payload of a piece; false when shorter than the index.
bool parsePiece(const uint8_t* d, size_t n, uint16_t& index, const uint8_t*& payload, size_t& payload_len);
// End code of an end request; false for anything else.
bool parseEnd(const uint8_t* d, size_t n, uint8_t& end_code);
// Response code of a reply; a reply shorter than 6 bytes counts as code 0xFFFF.
uint16_t replyCode(const uint8_t* d, size_t n);

// Firmware text to bytes: hexadecimal digits count, everything else is
// skipped; pairs make bytes (first digit high), an odd last digit makes a
// byte with low nibble 0. `digits` receives the number of digits counted.
std::vector<uint8_t> hexTextToBytes(const std::string& text, size_t& digits);

}  // namespace nok6
}  // namespace ovwire
