/*
 * Builds and reads the short messages of the command channel and of the search and set-IP
 * exchange. The functions keep no state, and the builders return exactly the bytes to send. The
 * text messages have no length fields: a reader finds the parts by fixed prefix, by id length and
 * by an optional zero byte.
 */
#include "brisel_wire.h"

#include <cstring>

namespace ovwire {
namespace brisel {

std::vector<uint8_t> encodeCommand(int code) {
  if (code < kFirstFeatureCode) return {static_cast<uint8_t>(0x30 + code)};
  // Reading feature 256 uses code 10256, which is 0x2810 and goes out as 10 28.
  uint32_t low = static_cast<uint32_t>(code) & 0xFFFFu;
  return {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8)};
}

bool decodeCommand(const uint8_t* data, size_t length, int& code) {
  if (data == nullptr) return false;
  if (length == 1) {
    // A byte below 0x30 gives a negative code and still returns true, so the caller must check the
    // range.
    code = static_cast<int>(data[0]) - 0x30;
    return true;
  }
  if (length == 2) {
    code = data[0] | (data[1] << 8);
    return true;
  }
  return false;
}

bool parseReplyState(const uint8_t* data, size_t length, std::string& text) {
  text.clear();
  if (data == nullptr) return false;
  const void* zero = std::memchr(data, 0, length);
  size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : length;
  text.assign(reinterpret_cast<const char*>(data), n);
  // The text is filled in whatever the outcome, so a caller can report it on false. "00" is not
  // success.
  return text == "0";
}

std::vector<uint8_t> buildBsSet(const std::string& camera_id, const std::string& new_ip) {
  std::string text = "BSSET" + camera_id.substr(0, kBsSetIdMax) + new_ip;
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool matchBsSet(const uint8_t* data, size_t length, const std::string& own_id, std::string& new_ip) {
  if (data == nullptr || length < 5 || std::memcmp(data, "BSSET", 5) != 0) return false;
  std::string rest(reinterpret_cast<const char*>(data) + 5, length - 5);
  rest = rest.substr(0, rest.find('\0'));
  // Cut just as buildBsSet cuts it; a longer own id would otherwise never match.
  std::string id = own_id.substr(0, kBsSetIdMax);
  if (rest.compare(0, id.size(), id) != 0 || rest.size() <= id.size()) return false;
  new_ip = rest.substr(id.size());
  return true;
}

std::vector<uint8_t> buildBsGet() { return {'B', 'S', 'G', 'E', 'T', 0}; }

bool isBsGet(const uint8_t* data, size_t length) {
  // The sixth byte is read only when there is one; "BSGETX" is refused.
  return data != nullptr && length >= 5 && std::memcmp(data, "BSGET", 5) == 0 && (length == 5 || data[5] == 0);
}

std::vector<uint8_t> buildBsGetAnswer(const std::string& camera_id, const std::string& ip, const std::string& mac) {
  std::string text = camera_id.substr(0, kBsGetIdSize);
  // Pads with the character '0', not a zero byte, so the address starts at offset 11: "CAM1"
  // becomes "CAM10000000".
  text.resize(kBsGetIdSize, '0');
  text += ip;
  if (!mac.empty()) text += "#" + mac;
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace brisel
}  // namespace ovwire
