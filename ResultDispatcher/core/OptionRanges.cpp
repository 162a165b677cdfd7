#include "core/OptionRanges.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "net/HttpLimits.h"

namespace result_dispatcher {
namespace {

constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;
constexpr double kMaxRequestBytes = 16777216.0;

std::string NumberText(double v) {
  std::ostringstream out;
  out.precision(15);
  out << v;
  return out.str();
}

// The whole text as a number: for integer options a decimal integer (an
// optional sign and digits only, as every reader of them takes it), else
// any finite number; blanks around it are not taken.
bool ReadWholeNumber(const std::string& s, bool integer, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  if (integer) {
    const size_t digits = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (digits == s.size()) return false;
    for (size_t i = digits; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
  }
  const char* begin = s.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end != begin + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

const std::vector<NumericOption>& NumericOptions() {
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
  return (entry.empty() ? std::string() : entry + ": ") + key + " is \"" + written + "\", " + why + " (allowed " +
         range + ")";
}

bool CheckNumericOption(const NumericOption& option, const OptionMap& options, const std::string& entry,
                        std::string& error, double* value_out, const OptionMap* written) {
  for (const char* key : {option.key, option.alias}) {
    if (key == nullptr) continue;
    const auto it = options.find(key);
    if (it == options.end()) continue;
    double v = 0;
    const char* why = nullptr;
    if (!ReadWholeNumber(it->second, option.integer, v)) {
      why = option.integer ? "not a whole number" : "not a number";
    } else if (v < option.min || v > option.max) {
      why = "out of range";
    }
    if (why != nullptr) {
      std::string shown = it->second;
      if (written != nullptr && written->count(key) != 0) shown = written->at(key);
      error = NumberRefusal(entry, key, shown, why, RangeText(option));
      return false;
    }
    if (value_out != nullptr) *value_out = v;
  }
  return true;
}

bool CheckNumericOptions(const std::string& section, const std::string& type, const OptionMap& options,
                         const std::string& entry, std::string& error, const OptionMap* written) {
  for (const NumericOption& o : NumericOptions()) {
    if (section != o.section || (o.only_type != nullptr && type != o.only_type)) continue;
    if (!CheckNumericOption(o, options, entry, error, nullptr, written)) return false;
  }
  return true;
}

const NumericOption* FindNumericOption(const std::string& section, const std::string& key) {
  for (const NumericOption& o : NumericOptions()) {
    if (section == o.section && key == o.key) return &o;
  }
  return nullptr;
}

}  // namespace result_dispatcher
