// Algorithm results as rules read them: parsing with nested documents
// expanded, the legacy stock-state form for old rules, and JSON-to-text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "rules/RuleModel.h"

namespace result_dispatcher {
namespace rule {

nlohmann::json UnwrapResult(const std::string& text);
nlohmann::json AdaptFernoVaskResult(const ProtocolRule& rule, const std::string& algo, nlohmann::json value);
std::string JsonToText(const nlohmann::json& value);
std::string SafeDump(const nlohmann::json& value, int indent);

}  // namespace rule
}  // namespace result_dispatcher
