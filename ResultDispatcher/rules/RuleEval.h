// Values of one exchange as rule templates read them: the evaluation
// context, sources and JSON paths, expressions (a source and its filters),
// text and typed templates, and conditions.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/RuleModel.h"

namespace result_dispatcher {
namespace rule {

// A filter refused its value or arguments (read_int, pack_int): the text
// names the filter as written and the value.
class FilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Built per received frame (trigger side) or per forwarded result. The two
// pointers refer into JSON owned by the caller: a context must not outlive it.
struct EvalContext {
  std::string request_raw;
  nlohmann::json request_json;
  std::vector<std::string> request_fields;
  std::string result_raw;
  nlohmann::json result_json;
  int32_t result_code = 0;
  std::string result_message;
  std::map<std::string, std::string> variables;
  std::string algo;
  std::string source;
  std::string protocol;
  std::string name;
  std::string host;
  int32_t port = 0;
  std::string request_id;
  uint64_t seq = 0;
  const nlohmann::json* item = nullptr;
  int32_t index = 0;
  int32_t count = 0;
  std::string key;
  const nlohmann::json* parent = nullptr;
  std::map<std::string, std::string> block_texts;
  std::map<std::string, int32_t> block_counts;
};

// The value a path such as a.b[0], a["b.c"] or list[-1].name addresses
// inside root, or nullptr.
const nlohmann::json* JsonPathGet(const nlohmann::json& root, const std::string& path);

// A source followed by "|filter:arg..." parts. Only the binary filters throw.
nlohmann::json EvalExpression(const std::string& expression, const EvalContext& ctx);
// "${expr}" placeholders replaced by their text, in one pass over the
// template: inserted text is never scanned again.
std::string RenderText(const std::string& tpl, const EvalContext& ctx);
// A template that is exactly one placeholder keeps its expression's JSON
// type; any other gives its rendered text as a string.
nlohmann::json RenderTyped(const std::string& tpl, const EvalContext& ctx);

bool EvalCondition(const Condition& condition, const EvalContext& ctx);
bool EvalConditionGroup(const ConditionGroup& group, const EvalContext& ctx);

// Longest text a regex condition is tried on; a longer one makes the
// condition false (the standard library's matcher recurses per character).
constexpr size_t kMaxRegexSubject = 65536;

}  // namespace rule
}  // namespace result_dispatcher
