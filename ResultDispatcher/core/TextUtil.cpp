/*
 * Trims, folds and parses short texts, and makes raw bytes fit for a log line or for UTF-8 output.
 * The readers return false on failure and write *out only on success, so a caller can preset a
 * default. RepairUtf8 walks a text by the lengths Utf8SequenceAt reports.
 */
#include "core/TextUtil.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace result_dispatcher {
namespace text {

namespace {

// Bytes are passed as unsigned char because isspace is undefined for negative values. An all-blank
// text ends with b equal to e and gives an empty string.
template <typename Pred>
std::string TrimBy(const std::string& s, Pred blank) {
  size_t b = 0, e = s.size();
  while (b < e && blank(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && blank(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string TrimBlank(const std::string& s) {
  return TrimBy(s, [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string TrimSpace(const std::string& s) {
  return TrimBy(s, [](unsigned char c) { return std::isspace(c) != 0; });
}

// A plain range test, so the locale has no say and UTF-8 bytes stay intact.
std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool ReadYesNo(const std::string& s, bool* out) {
  const std::string v = LowerAscii(TrimBlank(s));
  if (v == "1" || v == "true" || v == "yes" || v == "on") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "false" || v == "no" || v == "off") {
    *out = false;
    return true;
  }
  return false;
}

bool LeadingInt64(const std::string& s, int64_t* out) {
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success; a stale ERANGE would refuse a
  // good number.
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool LeadingInt32(const std::string& s, int32_t* out) {
  int64_t v = 0;
  // "3000000000" fits 64 bits but is refused here.
  if (!LeadingInt64(s, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool LeadingDouble(const std::string& s, double* out) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  // strtod accepts "inf" and "nan" without an error, hence isfinite.
  if (end == begin || errno == ERANGE || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

std::string PreviewPayload(const std::string& s, size_t max) {
  const size_t n = s.size() < max ? s.size() : max;
  std::string out;
  out.reserve(n + 8);
  // max counts input bytes, so escapes can make the output longer.
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }
  if (s.size() > max) out += "...";
  return out;
}

// i must be below s.size(); the terminator would count as a character.
size_t Utf8SequenceAt(const std::string& s, size_t i) {
  const auto at = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    // E0 80 80 would be overlong, and ED A0 80 the surrogate U+D800.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so the reads stay inside the text.
  if (s.size() - i < n || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

std::string RepairUtf8(const std::string& s, bool* replaced) {
  std::string out;
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceAt(s, i);
    if (n == 0) {
      // out stays unused until the first bad byte, then takes the good text before it.
      if (!any) out.assign(s, 0, i);
      any = true;
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped: E2 82 41 gives two U+FFFD, then "A".
      ++i;
      continue;
    }
    if (any) out.append(s, i, n);
    i += n;
  }
  if (replaced != nullptr) *replaced = any;
  return any ? out : s;
}

}  // namespace text
}  // namespace result_dispatcher
