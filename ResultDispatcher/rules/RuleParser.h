// Reads one protocol-rule file into a ProtocolRule with every error and
// warning at its JSON path. Never throws for bad input.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "rules/RuleModel.h"

namespace result_dispatcher {
namespace rule {

RuleLoadResult ParseProtocolRuleText(const std::string& text, const std::string& sourcePath);
RuleLoadResult ParseProtocolRule(const nlohmann::json& value, const std::string& sourcePath);
Condition ParseConditionValue(const nlohmann::json& value);
ConditionGroup ParseConditionGroupValue(const nlohmann::json& value);

}  // namespace rule
}  // namespace result_dispatcher
