/*
 * Converts rule results between text and JSON: it parses incoming text, reshapes FernoVask results
 * for rules on the old result version, and renders values as text. Unparsable text becomes a null
 * value, and a failed dump becomes the text "null".
 */
#include "rules/RuleResult.h"

#include <charconv>
#include <cmath>

#include "rules/RuleEngine.h"

namespace result_dispatcher {
namespace rule {

// Also opens JSON that was packed as a string: {"data":"[1,2]"} becomes {"data":[1,2]}. A string
// that does not parse stays as it is.
nlohmann::json UnwrapResult(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return nullptr;
  if (doc.is_object()) {
    for (const char* key : {"results", "result", "data"}) {
      auto it = doc.find(key);
      if (it == doc.end() || !it->is_string()) continue;
      nlohmann::json inner = nlohmann::json::parse(it->get_ref<const std::string&>(), nullptr, false);
      if (!inner.is_discarded()) *it = std::move(inner);
    }
  }
  return doc;
}

nlohmann::json AdaptFernoVaskResult(const ProtocolRule& rule, const std::string& algo, nlohmann::json value) {
  const bool stockAlgo = algo == "FernoVask" || algo == "5";
  // A rule listing FernoVask beside another algorithm qualifies only through its "fv_" prefix.
  const bool stockRule =
      rule.id.compare(0, 3, "fv_") == 0 || (rule.algorithms.size() == 1 && rule.algorithms[0] == "FernoVask");
  if (stockAlgo && stockRule && rule.fernovask_result_version <= 1) return fernovask::LegacyResult(value);
  return value;
}

std::string JsonToText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return std::string();
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      // Whole values print without decimals, 3.0 as "3". The bound keeps the cast within range.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
        return std::to_string(static_cast<long long>(d));
      }
      // The text of "%.6f", which to_chars writes without the printf machinery.
      char buf[512];
      // Even the largest double, with 309 digits before the point, fits buf. 0.5 is written
      // "0.500000" and trimmed to "0.5"; "nan" and "inf" skip the trimming.
      std::string s(buf, std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 6).ptr);
      if (std::isfinite(d) && s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
      }
      return s;
    }
    default: return SafeDump(value, -1);
  }
}

std::string SafeDump(const nlohmann::json& value, int indent) {
  if (value.is_discarded()) return "null";
  try {
    // Invalid UTF-8 is replaced instead of throwing, and any negative indent means compact output.
    return value.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

}  // namespace rule
}  // namespace result_dispatcher
