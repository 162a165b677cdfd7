/*
 * Reads numbers out of JSON or plain text and clamps them into 16-bit registers, packs raw text,
 * and decodes write PDUs. Both converters first try a depth-bounded JSON parse, then pick a reader
 * by the shape of the root: the recursive walk, the flat array reader or the split at separators.
 * They differ on a lone JSON scalar, which the reply side splits as text and the payload side
 * walks.
 */
#include "wire/ModbusRegisters.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/JsonLimits.h"

namespace result_dispatcher {
namespace rule {

using nlohmann::json;

namespace {

// Empty pieces are skipped and a piece counts by its leading number, so "1;;2x;a" gives 1 and 2.
// errno is cleared for each piece because strtod leaves it alone on success.
void NumberList(const std::string& text, const char* seps, std::vector<uint16_t>& out) {
  size_t i = 0;
  const size_t n = text.size();
  while (i <= n) {
    size_t j = text.find_first_of(seps, i);
    if (j == std::string::npos) j = n;
    if (j > i) {
      const std::string piece = text.substr(i, j - i);
      errno = 0;
      char* end = nullptr;
      const double v = std::strtod(piece.c_str(), &end);
      if (end != piece.c_str() && errno != ERANGE) out.push_back(ModbusRegisterOf(v));
    }
    i = j + 1;
  }
}

void Walk(const json& v, std::vector<uint16_t>& out) {
  if (v.is_number()) {
    out.push_back(ModbusRegisterOf(v.get<double>()));
  } else if (v.is_object() || v.is_array()) {
    // nlohmann keeps object members in sorted key order
    for (const auto& e : v) Walk(e, out);
  }
}

// Deeper nesting than the dispatcher accepts elsewhere reads as text, so the
// walk's recursion stays bounded.
json ParseBounded(const std::string& text) {
  if (!JsonTextDepthWithin(text)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

// Unlike Walk, this stays on the top level: [1,[2],"3",4] gives 1 and 4.
void ArrayNumbers(const json& v, std::vector<uint16_t>& out) {
  for (const auto& e : v) {
    if (e.is_number()) out.push_back(ModbusRegisterOf(e.get<double>()));
  }
}

}  // namespace

uint16_t ModbusRegisterOf(double x) {
  // NaN and out-of-range values must be handled before the cast below, which is undefined for
  // them.
  if (std::isnan(x) || x < 0) return 0;
  if (x > 65535.0) return 65535;
  return static_cast<uint16_t>(x);
}

std::vector<uint16_t> ModbusReplyToRegisters(const std::string& reply) {
  std::vector<uint16_t> out;
  const json v = ParseBounded(reply);
  if (v.is_object()) {
    auto pos = v.find("pos");
    if (pos != v.end() && pos->is_string()) {
      auto r = v.find("result");
      if (r != v.end()) {
        if (r->is_number()) {
          out.push_back(ModbusRegisterOf(r->get<double>()));
        } else if (r->is_string()) {
          const std::string s = r->get<std::string>();
          char* end = nullptr;
          const double d = std::strtod(s.c_str(), &end);
          // Text without a leading number still takes a register, so the positions after it don't
          // shift.
          out.push_back(end == s.c_str() ? 0 : ModbusRegisterOf(d));
        } else {
          out.push_back(0);
        }
      }
      NumberList(pos->get_ref<const std::string&>(), ";, \t", out);
      return out;
    }
    Walk(v, out);
    return out;
  }
  if (v.is_array()) {
    ArrayNumbers(v, out);
    return out;
  }
  NumberList(reply, ",; \t\n\r", out);
  return out;
}

std::vector<uint16_t> PackTextRegisters(const std::string& text, size_t max_bytes) {
  std::vector<uint16_t> out;
  const size_t n = std::min(std::min(text.size(), max_bytes), static_cast<size_t>(65535));
  out.reserve(1 + (n + 1) / 2);
  out.push_back(static_cast<uint16_t>(n));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  // The bytes are read as unsigned, so those above 0x7F don't sign-extend into the other half.
  // "ABC" gives 3, 0x4142, 0x4300.
  for (; i + 1 < n; i += 2) out.push_back(static_cast<uint16_t>((p[i] << 8) | p[i + 1]));
  if (i < n) out.push_back(static_cast<uint16_t>(p[i] << 8));
  return out;
}

std::vector<uint16_t> ModbusPayloadToRegisters(const std::string& payload, const std::string& mode) {
  std::vector<uint16_t> out;
  if (mode == "string" || mode == "text" || mode == "bytes") return PackTextRegisters(payload, 65535);
  const json v = ParseBounded(payload);
  if (v.is_discarded()) {
    NumberList(payload, ",; \t\n\r", out);
  } else if (v.is_array()) {
    ArrayNumbers(v, out);
  } else {
    Walk(v, out);
  }
  return out;
}

bool ParseModbusWriteRequest(const uint8_t* pdu, size_t len, ModbusWriteRequest& out) {
  // Reset first, so a false return leaves the default request and no values of an earlier one.
  out = ModbusWriteRequest();
  if (len < 1) return false;
  const int fc = pdu[0];
  if (fc == 6) {
    if (len < 5) return false;
    out.function = 6;
    out.address = (pdu[1] << 8) | pdu[2];
    out.quantity = 1;
    out.values.push_back(static_cast<uint16_t>((pdu[3] << 8) | pdu[4]));
    return true;
  }
  if (fc != 16 || len < 6) return false;
  out.function = 16;
  out.address = (pdu[1] << 8) | pdu[2];
  out.quantity = (pdu[3] << 8) | pdu[4];
  const size_t bytes = pdu[5];
  size_t k = std::min(static_cast<size_t>(out.quantity), bytes / 2);
  // len is at least 6 here, so the subtraction can't wrap. Quantity 3 with byte count 6 in a
  // 10-byte PDU gives 2 values while quantity stays 3, so the two need not agree.
  k = std::min(k, (len - 6) / 2);
  out.values.reserve(k);
  for (size_t i = 0; i < k; ++i) out.values.push_back(static_cast<uint16_t>((pdu[6 + 2 * i] << 8) | pdu[7 + 2 * i]));
  return true;
}

}  // namespace rule
}  // namespace result_dispatcher
