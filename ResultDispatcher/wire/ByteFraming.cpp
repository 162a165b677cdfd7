#include "wire/ByteFraming.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>

#include "core/JsonLimits.h"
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

// One cut: the bytes, where the frame starts, the size limit, the scan
// carried over between calls (or none), and where a reader keeps what is
// left of a frame refused as too large (none: the buffer is dropped).
struct Cut {
  std::string_view buffer;
  size_t& pos;
  uint64_t limit;
  FrameScan* scan;
  std::string& frame;
  FrameRefusal* refusal = nullptr;
  FramePassed* passed = nullptr;  // a reader's count of broken documents

  uint64_t Left() const { return static_cast<uint64_t>(buffer.size() - pos); }
  bool Drop() {
    pos = buffer.size();
    return false;
  }
  // seen: the refused frame's bytes known when it was refused; from: where
  // it starts.
  bool Refuse(FrameRefusal::Until until, uint64_t seen, size_t from) {
    refusal->until = until;
    refusal->refused = true;
    refusal->seen = seen;
    from = std::min(from, buffer.size());
    refusal->excerpt.assign(buffer.data() + from, std::min(buffer.size() - from, FramePassed::kExcerpt + 1));
    return false;
  }
  bool Take(size_t from, size_t n, size_t next) {
    frame.assign(buffer.data() + from, n);
    pos = next;
    return true;
  }
};

// The limit counts the payload, not the delimiter.
bool CutAtDelimiter(Cut& cut, const std::string& d, bool strip_cr) {
  const std::string_view buffer = cut.buffer;
  const size_t size = buffer.size();
  size_t from = cut.pos;
  if (cut.scan != nullptr && cut.scan->searched > from) from = cut.scan->searched;
  const size_t p = d.size() == 1 ? buffer.find(d[0], from) : buffer.find(d, from);
  const size_t pos = cut.pos;
  if (p == std::string_view::npos) {
    // A delimiter split across pieces starts in the last d.size()-1 bytes;
    // the payload already holds every byte before them.
    const size_t tail = size >= d.size() ? size - d.size() + 1 : 0;
    if (cut.scan != nullptr) cut.scan->searched = tail;
    if (tail <= pos || tail - pos <= cut.limit) return false;
    if (cut.refusal == nullptr) return cut.Drop();
    // Those last bytes stay: the search for the refused frame's end goes on there.
    cut.pos = tail;
    return cut.Refuse(FrameRefusal::Until::kDelimiter, tail - pos, pos);
  }
  if (p - pos > cut.limit) {
    if (cut.refusal == nullptr) return cut.Drop();
    cut.pos = p + d.size();
    return cut.Refuse(FrameRefusal::Until::kNothing, p - pos, pos);
  }
  // The CR is looked for in the buffer: reading back the copy just written
  // stalls on it.
  const size_t n = p - pos;
  return cut.Take(pos, strip_cr && n > 0 && buffer[p - 1] == '\r' ? n - 1 : n, p + d.size());
}

// True when the quote at q is escaped: an odd run of backslashes before it.
// The run never reaches past the string's opening quote.
bool QuoteEscaped(const char* data, size_t q) {
  size_t run = 0;
  while (run < q && data[q - 1 - run] == '\\') ++run;
  return (run & 1) != 0;
}

// The first byte at or after i that is a quote or a bracket, or size.
// Numbers, blanks and separators between them are most of a large document
// outside its strings, so they are skipped a block at a time: a lane is 0
// where its byte is a quote or may be a bracket (c & 0xD9 is 0x59 for
// "[]{}" and only for "Y_y" and 0x7F besides), and a block with such a
// lane is looked at byte by byte.
size_t NextStructural(const char* data, size_t i, size_t size) {
  const auto exact = [](unsigned char c) { return c == '"' || (c | 0x20) == '{' || (c | 0x20) == '}'; };
  for (;;) {
#if CV_SIMD128
    const cv::v_uint8x16 mask = cv::v_setall_u8(0xD9), bracket = cv::v_setall_u8(0x59), quote = cv::v_setall_u8('"');
    const auto lanes = [&](const uchar* p) {
      const cv::v_uint8x16 v = cv::v_load(p);
      return cv::v_min((v & mask) ^ bracket, v ^ quote);
    };
    const cv::v_uint8x16 zero = cv::v_setzero_u8();
    const auto at = [data](size_t k) { return reinterpret_cast<const uchar*>(data + k); };
    for (; i + 64 <= size; i += 64) {
      const cv::v_uint8x16 m =
          cv::v_min(cv::v_min(lanes(at(i)), lanes(at(i + 16))), cv::v_min(lanes(at(i + 32)), lanes(at(i + 48))));
      if (cv::v_check_any(m == zero)) break;
    }
#endif
    const size_t block = std::min(size, i + 64);
    for (; i < block; ++i)
      if (exact(static_cast<unsigned char>(data[i]))) return i;
    if (i == size) return size;
  }
}

// One JSON document (object or array) by bracket balance; brackets inside
// strings do not count. Resumes an earlier unfinished scan of the same
// document. A reader passes over bytes that cannot start a document and
// over a broken document up to the bracket that broke it, so it finds the
// same next document however the bytes arrived; a one-buffer cut drops them.
bool CutJsonDocument(Cut& cut) {
  const std::string_view buffer = cut.buffer;
  const size_t size = buffer.size();
  const char* data = buffer.data();
  FrameScan local;
  FrameScan& s = cut.scan != nullptr ? *cut.scan : local;
  for (;;) {
    const size_t start = cut.pos + JsonLeadLength(buffer.substr(cut.pos));
    if (start == size) return cut.Drop();
    if (data[start] != '{' && data[start] != '[') {
      if (cut.refusal == nullptr) return cut.Drop();
      const size_t open = buffer.find_first_of("{[", start);
      if (open == std::string_view::npos) return cut.Drop();
      cut.pos = open;
      continue;
    }
    cut.pos = start;
    // Bytes past the limit are never looked at: a document still open there
    // with more bytes waiting is refused.
    const uint64_t left = size - start;
    const size_t end = left < cut.limit ? size : start + static_cast<size_t>(cut.limit);
    size_t next = 0;
    const JsonScan scanned = ScanJsonDocument(buffer.substr(0, end), start, s, &next);
    if (scanned == JsonScan::kClosed) return cut.Take(start, next - start, next);
    if (scanned == JsonScan::kBroken) {
      if (cut.refusal == nullptr) return cut.Drop();
      if (cut.passed != nullptr) {
        ++cut.passed->count;
        cut.passed->last.assign(data + start, std::min(next - start, FramePassed::kExcerpt + 1));
      }
      cut.pos = next;
      continue;
    }
    if (left <= cut.limit) return false;
    const uint64_t depth = s.json_open.size();
    const bool in_string = s.json_in_string;
    s.Reset();
    if (cut.refusal == nullptr) return cut.Drop();
    // The refused document is dropped on from where the scan stopped; its
    // size counts on as it is dropped (what follows it is no part of it).
    cut.refusal->depth = depth;
    cut.refusal->in_string = in_string;
    cut.refusal->escaped = in_string && QuoteEscaped(data, end);
    cut.pos = end;
    return cut.Refuse(FrameRefusal::Until::kJsonClose, end - start, start);
  }
}

bool CutWholePacket(Cut& cut, bool strip_cr) {
  if (cut.Left() > cut.limit) {
    const uint64_t seen = cut.Left();
    const size_t from = cut.pos;
    cut.Drop();
    return cut.refusal == nullptr ? false : cut.Refuse(FrameRefusal::Until::kNothing, seen, from);
  }
  cut.Take(cut.pos, cut.buffer.size() - cut.pos, cut.buffer.size());
  if (strip_cr && !cut.frame.empty() && cut.frame.back() == '\r') cut.frame.pop_back();
  return !cut.frame.empty();
}

bool CutFixedLength(Cut& cut, int32_t length) {
  const uint64_t n = length < 0 ? 0 : static_cast<uint64_t>(length);
  if (n > cut.limit) return cut.Drop();
  if (n > 0 && cut.Left() >= n) return cut.Take(cut.pos, static_cast<size_t>(n), cut.pos + static_cast<size_t>(n));
  if (cut.Left() > cut.limit) return cut.Drop();
  return false;
}

// The length field's value (offset and width as the rule says).
uint64_t ReadLengthField(const char* at, uint64_t off, uint64_t w, bool little) {
  uint64_t len = 0;
  for (uint64_t i = 0; i < w; ++i) {
    const uint64_t idx = little ? off + w - 1 - i : off + i;
    len = (len << 8) | static_cast<unsigned char>(at[idx]);
  }
  return len;
}

bool CutLengthPrefixed(Cut& cut, const FrameIn& rule) {
  const uint64_t off = rule.length_offset < 0 ? 0 : static_cast<uint64_t>(rule.length_offset);
  const uint64_t w = rule.length_bytes < 1 ? 1 : (rule.length_bytes > 8 ? 8 : rule.length_bytes);
  const uint64_t header = off + w;
  if (header > cut.limit) return cut.Drop();
  if (cut.Left() < header) return false;
  uint64_t len = ReadLengthField(cut.buffer.data() + cut.pos, off, w, EqualsNoCase(rule.length_endian, "little"));
  if (rule.length_includes_header) {
    if (len < header) {
      cut.pos += 1;  // no frame can start here
      return false;
    }
    len -= header;
  }
  // The limit counts the payload, not the header.
  if (len > cut.limit) {
    if (cut.refusal == nullptr) return cut.Drop();
    // Where the next frame starts rests on that length alone: nothing after
    // it can be trusted, so the reader gives up.
    return cut.Refuse(FrameRefusal::Until::kEverything, len, cut.pos);
  }
  if (cut.Left() < header + len) return false;
  const size_t next = cut.pos + static_cast<size_t>(header + len);
  if (rule.include_header) return cut.Take(cut.pos, static_cast<size_t>(header + len), next);
  return cut.Take(cut.pos + static_cast<size_t>(header), static_cast<size_t>(len), next);
}

uint64_t FrameLimit(const FrameIn& rule) { return rule.max_bytes == 0 ? kDefaultLimit : rule.max_bytes; }

// The next frame of cut by the rule, with d the rule's delimiter bytes.
bool CutOne(Cut& cut, const FrameIn& rule, const std::string& d) {
  switch (rule.kind) {
    case FrameKind::kJson: return CutJsonDocument(cut);
    case FrameKind::kWholePacket: return CutWholePacket(cut, rule.strip_cr);
    case FrameKind::kFixedLength: return CutFixedLength(cut, rule.length);
    case FrameKind::kLengthPrefix: return CutLengthPrefixed(cut, rule);
    case FrameKind::kDelimiter: break;
  }
  return CutAtDelimiter(cut, d, rule.strip_cr);
}

}  // namespace

JsonScan ScanJsonDocument(std::string_view buffer, size_t start, FrameScan& s, size_t* end) {
  if (s.json_at == 0 || s.json_begin != start || s.json_at > buffer.size()) {
    s.json_begin = start;
    s.json_at = start;
    s.json_in_string = false;
    s.json_open.clear();
  }
  const char* data = buffer.data();
  const size_t size = buffer.size();
  size_t i = s.json_at;
  while (i < size) {
    if (s.json_in_string) {
      // Only an unescaped quote ends the string.
      const void* q = std::memchr(data + i, '"', size - i);
      if (q == nullptr) {
        i = size;
        break;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(q) - data);
      i = at + 1;
      if (!QuoteEscaped(data, at)) s.json_in_string = false;
      continue;
    }
    i = NextStructural(data, i, size);
    if (i == size) break;
    const char c = data[i++];
    if (c == '"') {
      s.json_in_string = true;
    } else if (c == '{' || c == '[') {
      s.json_open.push_back(c);
    } else if (c == '}' || c == ']') {
      if (s.json_open.empty() || s.json_open.back() != (c == '}' ? '{' : '[')) {
        s.Reset();
        *end = i;
        return JsonScan::kBroken;
      }
      s.json_open.pop_back();
      if (s.json_open.empty()) {
        s.json_at = 0;
        *end = i;
        return JsonScan::kClosed;
      }
    }
  }
  s.json_at = i;
  return JsonScan::kOpen;
}

void FrameScan::Shift(size_t erased) {
  searched = searched > erased ? searched - erased : 0;
  if (json_at == 0) return;
  if (json_begin < erased) {
    Reset();
    return;
  }
  json_begin -= erased;
  json_at -= erased;
}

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

bool CutFrame(std::string_view buffer, size_t& pos, const FrameIn& rule, std::string& frame, FrameScan* scan) {
  frame.clear();
  if (pos >= buffer.size()) {
    pos = buffer.size();
    return false;
  }
  Cut cut{buffer, pos, FrameLimit(rule), scan, frame};
  std::string decoded;
  return CutOne(cut, rule, rule.kind == FrameKind::kDelimiter ? Delimiter(rule, decoded) : decoded);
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
    const uint64_t limit = FrameLimit(rule);
    while (pos < buffer.size()) {
      frames.emplace_back();
      Cut cut{buffer, pos, limit, nullptr, frames.back()};
      if (!CutAtDelimiter(cut, d, rule.strip_cr)) {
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

FrameReader::FrameReader(FrameIn rule) : rule_(std::move(rule)), limit_(FrameLimit(rule_)) {
  std::string storage;
  delimiter_ = Delimiter(rule_, storage);
}

void FrameReader::Append(const char* data, size_t n) {
  if (Desynchronised()) return;
  // Cut bytes go once they are the larger part, so the erasing stays linear.
  if (begin_ > 0 && begin_ >= bytes_.size() - begin_) {
    bytes_.erase(0, begin_);
    scan_.Shift(begin_);
    begin_ = 0;
  }
  bytes_.append(data, n);
  appended_ = true;
}

bool FrameReader::Pop(std::string& frame) {
  bool got = false;
  // A refused frame is dropped to its end, then the next one is cut. Short
  // lines come by the thousand: nothing else runs while nothing is refused.
  for (;;) {
    if (refusal_.until != FrameRefusal::Until::kNothing && !DropRefused()) break;
    refusal_.refused = false;
    got = CutNext(frame);
    if (refusal_.refused) {
      ++refused_;
      refused_size_ = refusal_.seen;
      refused_excerpt_ = refusal_.excerpt;
    }
    if (got || !refusal_.refused) break;
  }
  if (begin_ == bytes_.size()) DropHeld();
  if (!got) frame.clear();
  return got;
}

bool FrameReader::CutNext(std::string& frame) {
  if (begin_ >= bytes_.size()) return false;
  rule::Cut cut{bytes_, begin_, limit_, &scan_, frame, &refusal_, &passed_};
  if (rule_.kind == FrameKind::kDelimiter) return CutAtDelimiter(cut, delimiter_, rule_.strip_cr);
  return CutOne(cut, rule_, delimiter_);
}

bool FrameReader::DropRefused() {
  using Until = FrameRefusal::Until;
  FrameRefusal& r = refusal_;
  const size_t size = bytes_.size();
  switch (r.until) {
    case Until::kNothing: return true;
    case Until::kDelimiter: {
      const size_t p = bytes_.find(delimiter_, begin_);
      if (p == std::string::npos) {
        // Only the last bytes may begin the delimiter.
        const size_t keep = delimiter_.size() - 1;
        if (size - begin_ > keep) begin_ = size - keep;
        return false;
      }
      begin_ = p + delimiter_.size();
      break;
    }
    case Until::kEverything:
      begin_ = size;
      return false;
    case Until::kJsonClose: {
      const char* data = bytes_.data();
      size_t i = begin_;
      for (; i < size; ++i) {
        const char c = data[i];
        if (r.in_string) {
          if (r.escaped) {
            r.escaped = false;
          } else if (c == '\\') {
            r.escaped = true;
          } else if (c == '"') {
            r.in_string = false;
          }
        } else if (c == '"') {
          r.in_string = true;
        } else if (c == '{' || c == '[') {
          ++r.depth;
        } else if ((c == '}' || c == ']') && --r.depth == 0) {
          break;
        }
      }
      const size_t next = i < size ? i + 1 : size;
      refused_size_ += next - begin_;
      begin_ = next;
      if (i == size) return false;
      break;
    }
  }
  r = FrameRefusal();
  scan_.Reset();
  return true;
}

void FrameReader::DropHeld() {
  // The buffer stays for the next frames: a large frame's regrowing it for
  // every frame would cost more than the cut.
  bytes_.clear();
  begin_ = 0;
  scan_.Reset();
}

void FrameReader::ReleaseWhenQuiet(uint64_t now_ms) {
  if (appended_) {
    appended_ = false;
    quiet_since_ = now_ms;
    return;
  }
  if (now_ms - quiet_since_ < kQuietMs || begin_ < bytes_.size() || bytes_.capacity() <= kKeptBytes) return;
  std::string().swap(bytes_);
  begin_ = 0;
  scan_.Reset();
}

void FrameReader::Clear() {
  DropHeld();
  refusal_ = FrameRefusal();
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
