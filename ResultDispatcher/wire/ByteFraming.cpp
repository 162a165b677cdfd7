#include "wire/ByteFraming.h"

#include <cstdint>
#include <cstring>

#include "rules/RuleText.h"

namespace result_dispatcher {
namespace rule {

namespace {

constexpr uint64_t kDefaultLimit = 67108864;  // 64 MiB when max_bytes is 0

std::string DecodeErrorText(const std::string& literal) {
  return "\"" + literal + "\" 解码后是空串（hex: 后面要写偶数个十六进制字符）";
}

// ASCII case-insensitive equality without building a lowered copy.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (x != static_cast<unsigned char>(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

bool IsHexLiteral(const std::string& text) {
  if (text.size() < 4 || text[3] != ':') return false;
  for (int i = 0; i < 3; ++i) {
    const char c = static_cast<char>(text[i] | 0x20);
    if (c != "hex"[i]) return false;
  }
  return true;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FrameIn ParseFrameIn(const nlohmann::json& value, const std::string& path, const Diag& diag) {
  FrameIn f;
  if (value.is_null()) return f;
  if (!value.is_object()) {
    diag.error(path, "必须是对象");
    return f;
  }
  SetFrameMode(f, LowerAscii(PickString(value, "mode", f.mode)));
  f.delimiter = PickString(value, "delimiter", f.delimiter);
  f.length = PickInt(value, "length", f.length);
  f.length_bytes = PickInt(value, "length_bytes", f.length_bytes);
  f.length_endian = LowerAscii(PickString(value, "length_endian", f.length_endian));
  f.length_offset = PickInt(value, "length_offset", f.length_offset);
  f.length_includes_header = PickBool(value, "length_includes_header", f.length_includes_header);
  f.include_header = PickBool(value, "include_header", f.include_header);
  const int32_t maxBytes = PickInt(value, "max_bytes", static_cast<int32_t>(f.max_bytes));
  f.max_bytes = maxBytes < 0 ? 0 : static_cast<uint64_t>(maxBytes);
  f.strip_cr = PickBool(value, "strip_cr", f.strip_cr);

  if (f.mode != "delimiter" && f.mode != "fixed_length" && f.mode != "length_prefix" && f.mode != "whole_packet" &&
      f.mode != "json") {
    diag.error(path + ".mode", "只能是 delimiter / fixed_length / length_prefix / whole_packet / json");
  }
  if (f.mode == "delimiter") {
    if (f.delimiter.empty()) {
      diag.error(path + ".delimiter", "mode=delimiter 时不能为空");
    } else if (DecodeBytesLiteral(f.delimiter).empty()) {
      diag.error(path + ".delimiter", DecodeErrorText(f.delimiter));
    }
  }
  if (f.mode == "fixed_length" && f.length <= 0) {
    diag.error(path + ".length", "mode=fixed_length 时必须 > 0");
  }
  if (f.mode == "length_prefix" && (f.length_bytes < 1 || f.length_bytes > 8)) {
    diag.error(path + ".length_bytes", "mode=length_prefix 时取值范围 1..8");
  }
  if (f.mode == "fixed_length" && f.max_bytes != 0 && f.length > 0 && static_cast<uint64_t>(f.length) > f.max_bytes) {
    diag.error(path + ".length", "固定帧长不能超过 max_bytes");
  }
  if (f.length_endian != "big" && f.length_endian != "little") {
    diag.error(path + ".length_endian", "只能是 big 或 little");
  }
  if (f.length_offset < 0) diag.error(path + ".length_offset", "不能为负数");
  return f;
}

FrameOut ParseFrameOut(const nlohmann::json& value, const std::string& path, const Diag& diag) {
  FrameOut f;
  if (value.is_null()) return f;
  if (!value.is_object()) {
    diag.error(path, "必须是对象");
    return f;
  }
  f.prefix = PickString(value, "prefix", f.prefix);
  f.suffix = PickString(value, "suffix", f.suffix);
  f.encoding = LowerAscii(PickString(value, "encoding", f.encoding));
  f.length_bytes = PickInt(value, "length_bytes", f.length_bytes);
  f.length_endian = LowerAscii(PickString(value, "length_endian", f.length_endian));
  f.length_includes_header = PickBool(value, "length_includes_header", f.length_includes_header);

  if (f.encoding != "text" && f.encoding != "hex") diag.error(path + ".encoding", "只能是 text 或 hex");
  if (f.length_bytes < 0 || f.length_bytes > 8) {
    diag.error(path + ".length_bytes", "取值范围 0..8（0=不加长度字段）");
  }
  if (!f.prefix.empty() && DecodeBytesLiteral(f.prefix).empty()) {
    diag.error(path + ".prefix", DecodeErrorText(f.prefix));
  }
  if (!f.suffix.empty() && DecodeBytesLiteral(f.suffix).empty()) {
    diag.error(path + ".suffix", DecodeErrorText(f.suffix));
  }
  return f;
}

namespace {

// The delimiter bytes of a rule: a line feed when empty, hex literals decoded
// (into storage).
const std::string& Delimiter(const FrameIn& rule, std::string& storage) {
  static const std::string kLineFeed = "\n";
  if (rule.delimiter.empty()) return kLineFeed;
  if (!IsHexLiteral(rule.delimiter)) return rule.delimiter;
  storage = DecodeBytesLiteral(rule.delimiter);
  return storage.empty() ? kLineFeed : storage;
}

bool CutAtDelimiter(const std::string& buffer, size_t& pos, const std::string& d, uint64_t limit, bool strip_cr,
                    size_t* searched, std::string& frame) {
  const size_t size = buffer.size();
  size_t from = pos;
  if (searched != nullptr && *searched > from) from = *searched;
  const size_t p = d.size() == 1 ? buffer.find(d[0], from) : buffer.find(d, from);
  if (p == std::string::npos) {
    // A delimiter split across pieces starts in the last d.size()-1 bytes.
    if (searched != nullptr) *searched = size >= d.size() ? size - d.size() + 1 : 0;
    if (size - pos > limit) pos = size;  // dropped
    return false;
  }
  if (p - pos > limit || p - pos + d.size() > limit) {
    pos = size;  // dropped
    return false;
  }
  frame.assign(buffer, pos, p - pos);
  pos = p + d.size();
  if (strip_cr && !frame.empty() && frame.back() == '\r') frame.pop_back();
  return true;
}

}  // namespace

FrameKind FrameKindOf(const std::string& mode) {
  if (mode.empty() || EqualsNoCase(mode, "delimiter")) return FrameKind::kDelimiter;
  if (EqualsNoCase(mode, "json")) return FrameKind::kJson;
  if (EqualsNoCase(mode, "whole_packet") || EqualsNoCase(mode, "raw") || EqualsNoCase(mode, "packet")) {
    return FrameKind::kWholePacket;
  }
  if (EqualsNoCase(mode, "fixed_length")) return FrameKind::kFixedLength;
  if (EqualsNoCase(mode, "length_prefix")) return FrameKind::kLengthPrefix;
  // Any other text cuts lines, as the delimiter mode does.
  return FrameKind::kDelimiter;
}

void SetFrameMode(FrameIn& rule, const std::string& mode) {
  rule.mode = mode;
  rule.kind = FrameKindOf(mode);
}

bool CutFrame(const std::string& buffer, size_t& pos, const FrameIn& rule, std::string& frame, size_t* searched) {
  frame.clear();
  if (pos >= buffer.size()) {
    pos = buffer.size();
    return false;
  }
  const uint64_t limit = rule.max_bytes == 0 ? kDefaultLimit : rule.max_bytes;
  const size_t size = buffer.size();
  auto drop = [&pos, size]() {
    pos = size;
    return false;
  };
  auto left = [&pos, size]() { return static_cast<uint64_t>(size - pos); };

  switch (rule.kind) {
    case FrameKind::kJson: {
      size_t start = pos;
      while (start < size) {
        const char c = buffer[start];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        ++start;
      }
      if (start == size) return drop();
      pos = start;
      if (buffer[pos] != '{' && buffer[pos] != '[') return drop();
      // Bytes past the limit are never looked at: a document still open
      // there with more bytes waiting is dropped.
      const size_t scanEnd = left() < limit ? size : pos + static_cast<size_t>(limit);
      const char* data = buffer.data();
      std::string stack;
      size_t i = pos;
      while (i < scanEnd) {
        const char c = data[i];
        if (c == '"') {
          // Skip the string body quickly: only quotes and backslashes matter.
          size_t j = i + 1;
          bool closed = false;
          const char* q = nullptr;  // next quote at or after j
          while (j < scanEnd) {
            if (!q || q < data + j) q = static_cast<const char*>(std::memchr(data + j, '"', scanEnd - j));
            const char* stop = q ? q : data + scanEnd;
            const void* b = std::memchr(data + j, '\\', static_cast<size_t>(stop - (data + j)));
            if (b) {
              j = static_cast<size_t>(static_cast<const char*>(b) - data) + 2;  // skip the escaped byte
              continue;
            }
            if (q) {
              j = static_cast<size_t>(q - data);
              closed = true;
            }
            break;
          }
          if (!closed) break;
          i = j + 1;
          continue;
        }
        if (c == '{' || c == '[') {
          stack.push_back(c);
        } else if (c == '}' || c == ']') {
          const char want = c == '}' ? '{' : '[';
          if (stack.empty() || stack.back() != want) return drop();
          stack.pop_back();
          if (stack.empty()) {
            frame.assign(buffer, pos, i + 1 - pos);
            pos = i + 1;
            return true;
          }
        }
        ++i;
      }
      if (left() > limit) return drop();
      return false;
    }

    case FrameKind::kWholePacket: {
      if (left() > limit) return drop();
      frame.assign(buffer, pos, size - pos);
      pos = size;
      if (rule.strip_cr && !frame.empty() && frame.back() == '\r') frame.pop_back();
      return !frame.empty();
    }

    case FrameKind::kFixedLength: {
      const uint64_t n = rule.length < 0 ? 0 : static_cast<uint64_t>(rule.length);
      if (n > limit) return drop();
      if (n > 0 && left() >= n) {
        frame.assign(buffer, pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        return true;
      }
      if (left() > limit) return drop();
      return false;
    }

    case FrameKind::kLengthPrefix: {
      const uint64_t off = rule.length_offset < 0 ? 0 : static_cast<uint64_t>(rule.length_offset);
      const uint64_t w = rule.length_bytes < 1 ? 1 : (rule.length_bytes > 8 ? 8 : rule.length_bytes);
      const uint64_t header = off + w;
      if (header > limit) return drop();
      if (left() < header) return false;
      uint64_t len = 0;
      const bool little = EqualsNoCase(rule.length_endian, "little");
      for (uint64_t i = 0; i < w; ++i) {
        const uint64_t idx = little ? off + w - 1 - i : off + i;
        len = (len << 8) | static_cast<unsigned char>(buffer[pos + idx]);
      }
      if (rule.length_includes_header) {
        if (len < header) {
          pos += 1;
          return false;
        }
        len -= header;
      }
      if (len > limit - header) return drop();
      if (left() < header + len) return false;
      if (rule.include_header)
        frame.assign(buffer, pos, static_cast<size_t>(header + len));
      else
        frame.assign(buffer, pos + static_cast<size_t>(header), static_cast<size_t>(len));
      pos += static_cast<size_t>(header + len);
      return true;
    }

    case FrameKind::kDelimiter: break;
  }

  std::string decoded;
  return CutAtDelimiter(buffer, pos, Delimiter(rule, decoded), limit, rule.strip_cr, searched, frame);
}

bool PopFrameFromBuffer(std::string& buffer, const FrameIn& rule, std::string& frame) {
  size_t pos = 0;
  const bool got = CutFrame(buffer, pos, rule, frame);
  buffer.erase(0, pos);
  return got;
}

size_t PopFrames(std::string& buffer, const FrameIn& rule, std::vector<std::string>& frames) {
  size_t pos = 0;
  size_t n = 0;
  if (rule.kind == FrameKind::kDelimiter) {
    // The delimiter is resolved once; frames are cut straight into place.
    std::string storage;
    const std::string& d = Delimiter(rule, storage);
    const uint64_t limit = rule.max_bytes == 0 ? kDefaultLimit : rule.max_bytes;
    while (pos < buffer.size()) {
      frames.emplace_back();
      if (!CutAtDelimiter(buffer, pos, d, limit, rule.strip_cr, nullptr, frames.back())) {
        frames.pop_back();
        break;
      }
      ++n;
    }
    buffer.erase(0, pos);
    return n;
  }
  std::string frame;
  while (pos < buffer.size()) {
    const size_t before = pos;
    if (!CutFrame(buffer, pos, rule, frame)) {
      // A skipped byte may leave a frame behind it; anything else waits.
      if (pos != before && pos < buffer.size() && rule.kind == FrameKind::kLengthPrefix) continue;
      break;
    }
    frames.push_back(std::move(frame));
    ++n;
  }
  buffer.erase(0, pos);
  return n;
}

std::string EncodeFrame(const std::string& payload, const FrameOut& rule, bool* truncated) {
  if (truncated) *truncated = false;
  const std::string body = LowerAscii(rule.encoding) == "hex" ? HexToBytes(payload) : payload;
  const std::string prefix = DecodeBytesLiteral(rule.prefix);
  const std::string suffix = DecodeBytesLiteral(rule.suffix);
  int w = rule.length_bytes;
  if (w > 8) w = 8;
  std::string lengthField;
  if (w > 0) {
    uint64_t value = body.size();
    if (rule.length_includes_header) value += prefix.size() + suffix.size() + static_cast<uint64_t>(w);
    if (w < 8) {
      const uint64_t maxValue = (uint64_t(1) << (8 * w)) - 1;
      if (value > maxValue) {
        if (truncated) *truncated = true;
        value = maxValue;
      }
    }
    const bool little = LowerAscii(rule.length_endian) == "little";
    lengthField.resize(static_cast<size_t>(w));
    for (int i = 0; i < w; ++i) {
      const unsigned char b = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
      lengthField[little ? i : w - 1 - i] = static_cast<char>(b);
    }
  }
  std::string out;
  out.reserve(prefix.size() + lengthField.size() + body.size() + suffix.size());
  out += prefix;
  out += lengthField;
  out += body;
  out += suffix;
  return out;
}

std::string DecodeBytesLiteral(const std::string& text) {
  if (IsHexLiteral(text)) return HexToBytes(text.substr(4));
  return text;
}

std::string BytesToHex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

std::string HexToBytes(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (unsigned char c : text) {
    const int v = HexValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>((high << 4) | v);
      high = -1;
    }
  }
  return out;
}

std::vector<std::string> SplitChar(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace rule
}  // namespace result_dispatcher
