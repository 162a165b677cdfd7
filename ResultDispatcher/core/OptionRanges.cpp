/*
 * Holds the table of numeric options with their ranges and checks configured values against it. A
 * number's text is split into sign, digits and decimal exponent, so that wholeness is decided
 * exactly on the digits and not after rounding to a double. CheckNumericOptions picks the rows of
 * a section and type, CheckNumericOption looks up a row's key and alias, and ReadConfigNumber
 * returns a reason or nullptr, which NumberRefusal turns into the message. The table is the only
 * shared state and is constant once built.
 */
#include "core/OptionRanges.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "net/HttpLimits.h"

namespace result_dispatcher {
namespace {

// Doubles because the table's bounds are doubles, which hold both ends of the 32-bit range
// exactly.
constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;
constexpr double kMaxRequestBytes = 16777216.0;

// Fifteen digits print 2147483647 in full, where the stream's default of six would give
// 2.14748e+09, and still show -0.22 without a binary tail.
std::string NumberText(double v) {
  std::ostringstream out;
  out.precision(15);
  out << v;
  return out.str();
}

// A number in the form of a JSON number: sign, digits, fraction and
// exponent (the written exponent saturated far beyond any text's length).
struct DecimalForm {
  bool negative = false;
  std::string digits;    // integer and fraction digits, no zeros leading or trailing
  // After trimming, a negative exponent means a real fraction: 1.50 becomes digits 15 with
  // exponent -1, while 1.0 becomes digits 1 with exponent 0.
  int64_t exponent = 0;  // value = digits * 10^exponent
};

// Walks the text once and accepts it only when every character is used, so blanks, a leading plus
// or a trailing unit are refused. For 1.5e3 the digits are 15, the fraction sets the exponent to
// -1 and the written exponent lifts it to 2, hence 15 * 10^2. On false, out may be partly filled.
bool ReadDecimalForm(const std::string& s, DecimalForm& out) {
  size_t i = 0;
  out = DecimalForm();
  out.negative = i < s.size() && s[i] == '-';
  if (out.negative) ++i;
  const auto digit = [&s](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  if (!digit(i)) return false;
  std::string all;
  while (digit(i)) all += s[i++];
  if (i < s.size() && s[i] == '.') {
    if (!digit(++i)) return false;
    while (digit(i)) {
      all += s[i++];
      --out.exponent;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool minus = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digit(i)) return false;
    // With e held at 2^50, e * 10 + 9 is about 1.1e16 and cannot overflow int64_t, however many
    // exponent digits follow.
    int64_t e = 0;
    while (digit(i)) e = std::min<int64_t>(e * 10 + (s[i++] - '0'), int64_t{1} << 50);
    out.exponent += minus ? -e : e;
  }
  if (i != s.size()) return false;
  // A text of zeros leaves no digits at all, which is how WholeValue recognizes zero; it then
  // ignores the sign, so -0 reads as 0.
  const size_t first = all.find_first_not_of('0');
  out.digits = first == std::string::npos ? std::string() : all.substr(first);
  while (!out.digits.empty() && out.digits.back() == '0') {
    out.digits.pop_back();
    ++out.exponent;
  }
  return true;
}

// Beyond every range of the table: more digits than this.
constexpr size_t kMaxWholeDigits = 18;

// The form's value when it is whole, exactly; huge when it has more digits
// than any range takes.
bool WholeValue(const DecimalForm& f, bool& huge, int64_t& value) {
  huge = false;
  value = 0;
  // Zero is settled first because its exponent means nothing: 0.0 keeps exponent -1 and must still
  // count as whole.
  if (f.digits.empty()) return true;
  if (f.exponent < 0) return false;
  // Counting digits before multiplying keeps both loops inside int64_t, since 18 digits stay below
  // 10^18. 12e16 has 2 + 16 = 18 digits and is computed; 12e17 has 19 and is huge.
  if (f.digits.size() + static_cast<size_t>(f.exponent) > kMaxWholeDigits) {
    huge = true;
    return true;
  }
  for (char ch : f.digits) value = value * 10 + (ch - '0');
  for (int64_t e = 0; e < f.exponent; ++e) value *= 10;
  if (f.negative) value = -value;
  return true;
}

// The stricter form for whole-number options given as text: 1e3, 1.0 and +5 fail here, and so do
// an empty text and a lone minus.
bool DecimalDigits(const std::string& s) {
  const size_t first = !s.empty() && s[0] == '-' ? 1 : 0;
  if (first == s.size()) return false;
  for (size_t i = first; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

const std::vector<NumericOption>& NumericOptions() {
  // Built once on first use and never changed, so references and row pointers handed out stay
  // valid. A default text is not always a number: trigger_address names start_address, the option
  // its default comes from.
  static const std::vector<NumericOption> table = {
      {"trigger mongoose_tcp", "max_request_bytes", nullptr, true, 1, kMaxRequestBytes, "65536", nullptr},
      {"trigger mongoose_tcp", "algorithm_type", nullptr, true, kInt32Min, kInt32Max, "0", nullptr},
      {"trigger persistent_tcp", "max_request_bytes", nullptr, true, 1, kMaxRequestBytes, "1048576", nullptr},
      {"trigger persistent_tcp", "algorithm_type", nullptr, true, kInt32Min, kInt32Max, "0", nullptr},
      {"trigger persistent_tcp", "work_id", nullptr, true, kInt32Min, kInt32Max, "-1", nullptr},
      {"trigger ndc", "algorithm_type", nullptr, true, 3, 3, "3", nullptr},
      {"trigger ndc", "ndc_port", nullptr, true, 1, 65535, "502", nullptr},
      {"trigger ndc", "ndc_control", nullptr, true, 0, 2, "0", nullptr},
      {"trigger ndc", "ndc_speed", nullptr, true, -1000, -100, "-300", nullptr},
      {"trigger ndc", "ndc_knot_dist", nullptr, false, -10, -0.001, "-0.22", nullptr},
      {"trigger ndc", "ndc_blind_distance", nullptr, false, 0, 10, "1.0", nullptr},
      {"trigger ndc", "ndc_request_timeout_ms", nullptr, true, 100, 300000, "60000", nullptr},
      {"trigger ndc", "reconnect_ms", nullptr, true, 100, 60000, "1000", nullptr},
      {"trigger ndc", "pallet_index", nullptr, true, 0, 63, "0", nullptr},
      {"publisher tcp_forward", "max_http_body_bytes", nullptr, true, 1,
       static_cast<double>(http_limits::kMaxBodyLimit), "65536", "http"},
      {"publisher modbus", "modbus_port", nullptr, true, 1, 65535, "1502", nullptr},
      {"publisher modbus", "slave_id", "unit_id", true, 0, 247, "1", nullptr},
      {"publisher modbus", "start_address", "start_register", true, 0, 65535, "0", nullptr},
      {"publisher modbus", "max_registers", nullptr, true, 1, 65535, "64", nullptr},
      {"publisher legacy_modbus", "modbus_port", nullptr, true, 1, 65535, "502", nullptr},
      {"publisher legacy_modbus", "start_address", "start_register", true, 0, 65535, "256", nullptr},
      {"publisher legacy_modbus", "register_count", "max_registers", true, 1, 65535, "16", nullptr},
      {"publisher legacy_modbus", "max_connections", nullptr, true, 1, 128, "1", nullptr},
      {"publisher qx_fernovask", "uptime_interval", nullptr, true, 1, 86400, "60", nullptr},
      {"publisher qx_fernovask", "time_sync_interval", nullptr, true, 1, 86400, "300", nullptr},
      {"publisher qx_fernovask", "high_hysteresis", nullptr, false, 0, 1000000, "0", nullptr},
      {"publisher qx_fernovask", "min_length", nullptr, false, 0, 1000000, "0", nullptr},
      {"publisher qx_fernovask", "min_width", nullptr, false, 0, 1000000, "0", nullptr},
      {"publisher qx_fernovask", "min_height", nullptr, false, 0, 1000000, "0", nullptr},
      {"rule trigger", "start_address", "start_register", true, 0, 65535, "0", nullptr},
      {"rule trigger", "register_count", "max_registers", true, 1, 65535, "32", nullptr},
      {"rule trigger", "trigger_address", "command_address", true, 0, 65535, "start_address", nullptr},
      {"rule trigger", "trigger_value", "command_value", true, 0, 65535, "1", nullptr},
      {"rule trigger", "result_address", "reply_address", true, 0, 65535, "start_address", nullptr},
      {"rule trigger", "result_count", "reply_register_count", true, 1, 65535, "register_count", nullptr},
      {"rule trigger", "max_connections", nullptr, true, 1, 128, "1", nullptr},
  };
  return table;
}

std::string RangeText(const NumericOption& option) {
  return NumberText(option.min) + ".." + NumberText(option.max);
}

std::string NumberRefusal(const std::string& entry, const std::string& key, const std::string& written,
                          const char* why, const std::string& range) {
  // For entry t1 and ndc_port written as 0 this gives: t1: ndc_port is "0", out of range (allowed
  // 1..65535).
  return (entry.empty() ? std::string() : entry + ": ") + key + " is \"" + written + "\", " + why + " (allowed " +
         range + ")";
}

const char* ReadConfigNumber(const std::string& written, NumberSource source, bool integer, double min, double max,
                             double& value) {
  DecimalForm form;
  // Text for a whole-number option goes through DecimalDigits and all other input through
  // ReadDecimalForm, so 1e3 is refused as an option's text but read as 1000 from a JSON literal.
  if (source == NumberSource::text && integer ? !DecimalDigits(written) : !ReadDecimalForm(written, form)) {
    return source == NumberSource::text && integer ? "not decimal digits" : "not a number";
  }
  if (integer) {
    // The check above did not fill form on this path. What DecimalDigits accepts is a subset of
    // what ReadDecimalForm takes, so this call cannot fail.
    if (source == NumberSource::text) ReadDecimalForm(written, form);
    bool huge = false;
    int64_t whole = 0;
    if (!WholeValue(form, huge, whole)) return "not a whole number";
    // A huge value becomes an infinity of its sign, so a finite range refuses it as out of range.
    value = huge ? (form.negative ? -HUGE_VAL : HUGE_VAL) : static_cast<double>(whole);
  } else {
    // The text already has the checked form, so strtod cannot meet words such as inf or nan; 1e999
    // overflows to infinity and fails a finite range.
    value = std::strtod(written.c_str(), nullptr);
  }
  // value is set even when the range refuses it, so a caller must look at the returned reason
  // first.
  return value >= min && value <= max ? nullptr : "out of range";
}

bool WholeNumberText(const std::string& literal, std::string& digits) {
  DecimalForm form;
  bool huge = false;
  int64_t whole = 0;
  // digits is written only on success. Going through the whole value normalizes the text: 1.50e1
  // has digits 15 and exponent 0, so it becomes 15.
  if (!ReadDecimalForm(literal, form) || !WholeValue(form, huge, whole) || huge) return false;
  digits = std::to_string(whole);
  return true;
}

namespace {

// Why a JSON value written where a number belongs is refused for its type:
// nullptr for a number literal.
const char* JsonTypeRefusal(const std::string& literal) {
  // The first character is enough to tell the JSON type. An empty literal falls to the default and
  // is then refused by ReadConfigNumber as not a number.
  switch (literal.empty() ? '\0' : literal[0]) {
    case 't':
    case 'f': return "a JSON boolean, not a number";
    case 'n': return "a JSON null, not a number";
    case '[': return "a JSON array, not a number";
    case '{': return "a JSON object, not a number";
    default: return nullptr;
  }
}

}  // namespace

bool CheckNumericOption(const NumericOption& option, const OptionMap& options, const std::string& entry,
                        std::string& error, double* value_out, const OptionMap* written) {
  // Both names are checked when both are present, so a bad alias refuses the entry even beside a
  // good key.
  for (const char* key : {option.key, option.alias}) {
    if (key == nullptr) continue;
    const auto it = options.find(key);
    if (it == options.end()) continue;
    // A JSON value other than text is judged as written; its kept text may
    // read otherwise.
    const bool json = written != nullptr && written->count(key) != 0;
    const std::string& shown = json ? written->at(key) : it->second;
    double v = 0;
    const char* why = json ? JsonTypeRefusal(shown) : nullptr;
    if (why == nullptr) {
      why = ReadConfigNumber(shown, json ? NumberSource::json_number : NumberSource::text, option.integer, option.min,
                             option.max, v);
    }
    if (why != nullptr) {
      error = NumberRefusal(entry, key, shown, why, RangeText(option));
      return false;
    }
    if (value_out != nullptr) *value_out = v;
  }
  return true;
}

bool CheckNumericOptions(const std::string& section, const std::string& type, const OptionMap& options,
                         const std::string& entry, std::string& error, const OptionMap* written) {
  // Stops at the first refused row in table order, so error names a single option. Keys outside
  // the table are not looked at, and a section without rows passes.
  for (const NumericOption& o : NumericOptions()) {
    if (section != o.section || (o.only_type != nullptr && type != o.only_type)) continue;
    if (!CheckNumericOption(o, options, entry, error, nullptr, written)) return false;
  }
  return true;
}

// Matches main names only: under publisher modbus, slave_id finds its row while its alias unit_id
// gives nullptr.
const NumericOption* FindNumericOption(const std::string& section, const std::string& key) {
  for (const NumericOption& o : NumericOptions()) {
    if (section == o.section && key == o.key) return &o;
  }
  return nullptr;
}

}  // namespace result_dispatcher
