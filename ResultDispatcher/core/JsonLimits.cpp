/*
 * Bounds JSON nesting before anything recurses over it, either by scanning raw text or by walking
 * a parsed value with an explicit stack, and finds where a JSON text begins and ends in incoming
 * bytes. JsonTextBeforeNul uses JsonLeadLength to step over leading marks and blanks before it
 * asks the parser. No function keeps state between calls.
 */
#include "core/JsonLimits.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace result_dispatcher {

bool JsonTextDepthWithin(const std::string& text, size_t limit) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char ch : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        inString = false;
      continue;
    }
    if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > limit) return false;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      // The depth guard keeps an unmatched closer from wrapping the unsigned count.
      --depth;
    }
  }
  return true;
}

bool JsonDepthWithin(const nlohmann::json& value, size_t limit) {
  std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    // Only arrays and objects cost a level: 5 passes limit 0, [5] needs 1 and [[5]] needs 2.
    if (depth + 1 > limit) return false;
    for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return true;
}

namespace {
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
}  // namespace

size_t JsonLeadLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (text.compare(i, kUtf8Bom.size(), kUtf8Bom) == 0) {
      i += kUtf8Bom.size();
    } else {
      break;
    }
  }
  return i;
}

bool MayBecomeUtf8Bom(std::string_view text) {
  return text.size() < kUtf8Bom.size() && kUtf8Bom.substr(0, text.size()) == text;
}

size_t JsonTextBeforeNul(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::string_view::npos;
  // The lead is cut only for the parser; the offset returned still counts from the start of text.
  const std::string_view before = text.substr(0, nul).substr(JsonLeadLength(text.substr(0, nul)));
  // The acceptor keeps its own stack, so depth costs no recursion here.
  return nlohmann::json::accept(before.begin(), before.end()) ? nul : std::string_view::npos;
}

}  // namespace result_dispatcher
