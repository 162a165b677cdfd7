/*
 * Turns a JSON text into register values in three steps: it unwraps one level of JSON held as
 * text, collects a value for each member that passes both slot checks, then sorts by slot number.
 * Only the order of the slots survives in the output, so gaps between the numbers close up.
 */
#include "wire/FernoVaskRegisters.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/JsonLimits.h"
#include "rules/RuleEngine.h"

namespace result_dispatcher {

namespace {

using nlohmann::json;

json ParseBounded(const std::string& text) {
  if (!JsonTextDepthWithin(text)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

// A slot number: the whole key read as a decimal int (leading blanks and a
// sign allowed, as std::stoi reads it) of 0 or more.
bool SlotNumber(const std::string& key, int& out) {
  if (key.empty()) return false;
  const char* begin = key.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  if (end == begin || *end != '\0' || errno == ERANGE || v < 0 || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

std::vector<uint16_t> ExtractFernoVaskRegisters(const std::string& text) {
  json root = ParseBounded(text);
  if (root.is_object()) {
    for (const char* key : {"result", "results"}) {
      auto it = root.find(key);
      if (it == root.end() || !it->is_string()) continue;
      json inner = ParseBounded(it->get<std::string>());
      if (inner.is_discarded()) continue;
      // The first member whose text parses wins, even if it holds no object: "5" under "result"
      // gives an empty answer without a look at "results".
      root = std::move(inner);
      break;
    }
  }
  std::vector<uint16_t> out;
  if (!root.is_object()) return out;
  std::vector<std::pair<int, uint16_t>> slots;
  for (auto it = root.begin(); it != root.end(); ++it) {  // byte-wise key order
    int slot = 0;
    if (!SlotNumber(it.key(), slot) || !fernovask::IsSlot(it.key(), it.value())) continue;
    const int state = fernovask::LegacyState(it.value());
    // Saturates instead of wrapping: code 0 gives 1, and 70000 gives 65535, not 4465.
    const uint16_t reg = state < 0 ? kFernoVaskInvalidRegister : static_cast<uint16_t>(std::min(state + 1L, 65535L));
    slots.emplace_back(slot, reg);
  }
  // Byte-wise order puts "10" before "2", hence the numeric sort. Being stable, it leaves slots of
  // equal number in key order.
  std::stable_sort(
      slots.begin(), slots.end(),
      [](const std::pair<int, uint16_t>& a, const std::pair<int, uint16_t>& b) { return a.first < b.first; });
  out.reserve(slots.size());
  for (const auto& s : slots) out.push_back(s.second);
  return out;
}

}  // namespace result_dispatcher
