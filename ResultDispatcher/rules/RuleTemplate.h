// JSON templates with $literal, $repeat and $if, named repeat blocks of text
// payloads, and the rendering of a payload by its kind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/RuleEval.h"
#include "rules/RuleModel.h"

namespace result_dispatcher {
namespace rule {

// One collected repeat element; value points into the evaluated source.
struct RepeatEntry {
  const nlohmann::json* value = nullptr;
  std::string key;
};

// Most outputs one repeat renders, filler slots included (a request-driven
// minimum must not exhaust memory).
constexpr int32_t kMaxRepeatOutputs = 65536;

// The renderers set the element members (item, key, index, count, parent)
// and the block texts of ctx while they walk a repeat or a block, and put
// them back before they return: no copy of the context per repeat.
nlohmann::json RenderJson(const nlohmann::json& tpl, EvalContext& ctx);
std::string RenderTextWithBlocks(const std::string& tpl, const std::map<std::string, RepeatBlock>& blocks,
                                 EvalContext& ctx);
std::string RenderPayload(const Payload& payload, EvalContext& ctx);

std::vector<RepeatEntry> CollectRepeatEntries(const nlohmann::json& source, int32_t max, const ConditionGroup* where,
                                              EvalContext& ctx);
int32_t EvalRepeatInt(const nlohmann::json& object, const std::string& name, const EvalContext& ctx);
void RepeatMergeEntry(nlohmann::json& result, nlohmann::json&& entry, bool merge);

}  // namespace rule
}  // namespace result_dispatcher
