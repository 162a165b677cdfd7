/*
 * Turns loosely typed JSON and text into plain values, with a default from the caller for a
 * missing key or argument. The Pick readers find their value through Member and convert it
 * according to the JSON type found, and integers held in text all go through text::LeadingInt32.
 * The remaining functions produce clock text and log previews. No state is shared between calls.
 */
#include "rules/RuleText.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "core/TextUtil.h"
#include "rules/RuleResult.h"

namespace result_dispatcher {
namespace rule {

namespace {

// The pointer leads into obj and lasts only as long as that does. A key holding JSON null counts
// as found, so callers must handle null themselves.
const nlohmann::json* Member(const nlohmann::json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

bool ParseInt32(const std::string& text, int32_t& out) { return text::LeadingInt32(text, &out); }

}  // namespace

bool PickBool(const nlohmann::json& obj, const std::string& key, bool def) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>();
  // is_number_integer is also true for unsigned values, so they are read first, at their own type.
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) {
    bool b = false;
    // Text that ReadYesNo does not accept gives false, even where def is true.
    return text::ReadYesNo(v->get<std::string>(), &b) && b;
  }
  return def;
}

int32_t PickInt(const nlohmann::json& obj, const std::string& key, int32_t def) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return def;
  if (v->is_number()) {
    double d = v->get<double>();
    if (std::isnan(d)) return def;
    d = std::trunc(d);
    // Numbers saturate instead of falling back: 3000000000 gives 2147483647. This comes before the
    // cast, which is undefined out of range.
    if (d >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (d <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(d);
  }
  if (v->is_string()) {
    int32_t out = 0;
    return ParseInt32(v->get<std::string>(), out) ? out : def;
  }
  return def;
}

std::string PickString(const nlohmann::json& obj, const std::string& key, const std::string& def) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return def;
  if (v->is_string()) return v->get<std::string>();
  // An explicit null means empty text; def is for a missing key.
  if (v->is_null()) return std::string();
  return JsonToText(*v);
}

std::string AsTemplate(const nlohmann::json& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  return JsonToText(value);
}

std::string TrimAscii(const std::string& s) { return text::TrimBlank(s); }

std::string LowerAscii(std::string s) { return text::LowerAscii(std::move(s)); }

double NumberArg(const std::vector<std::string>& args, size_t pos, double def) {
  if (pos >= args.size()) return def;
  const std::string t = TrimAscii(args[pos]);
  const char* begin = t.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would mislead the
  // test below.
  errno = 0;
  double v = std::strtod(begin, &end);
  if (end == begin) return def;
  // Overflow such as "1e999" gives def. Underflow may also report ERANGE, but its tiny or zero
  // result is kept.
  if (errno == ERANGE && std::isinf(v)) return def;
  return v;
}

std::string NowFormatted(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&now, &tmv);
  char buf[64];
  // Text that does not fit the 64 bytes makes strftime return 0, so the result is then empty.
  size_t n = std::strftime(buf, sizeof(buf), format ? format : "", &tmv);
  return std::string(buf, n);
}

int32_t ToInt(const std::string& text, int32_t fallback) {
  if (text.empty()) return fallback;
  int32_t out = 0;
  return ParseInt32(text, out) ? out : fallback;
}

// The limit applies to input bytes: 200 line feeds become 400 characters. Each byte of a
// multi-byte character becomes its own question mark, which keeps the preview printable ASCII on
// one line.
std::string Preview(const std::string& text) {
  const size_t n = text.size() < 200 ? text.size() : 200;
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c >= 0x20 && c <= 0x7E)
      out += static_cast<char>(c);
    else
      out += '?';
  }
  if (text.size() > 200) out += "...";
  return out;
}

}  // namespace rule
}  // namespace result_dispatcher
