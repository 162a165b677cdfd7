// Pieces of the rule evaluation engine shared by its own sources (and their
// tests); not for other modules.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/RuleEval.h"

namespace result_dispatcher {
namespace rule {

// Copy of what path addresses (the whole value for an empty path), else null.
nlohmann::json JsonOrPath(const nlohmann::json& value, const std::string& path);
// Numbers, booleans (1/0) and fully numeric trimmed strings.
bool ToNumber(const nlohmann::json& value, double& out);
nlohmann::json ResolveSource(const std::string& source, const EvalContext& ctx);
// For a source naming JSON of the context (res.json..., req.json...,
// item...): true, with out pointing at the value (a null value when the path
// addresses nothing). False for every other source.
bool SourceInPlace(const std::string& source, const EvalContext& ctx, const nlohmann::json*& out);
// A filter argument that is a number literal or a source giving a number.
double ArgNumber(const std::vector<std::string>& args, size_t index, double fallback, const EvalContext& ctx);
// Number of filters known to ApplyFilter.
size_t FilterCount();
// One filter; name already lower-cased. Unknown names return the value.
nlohmann::json ApplyFilter(const nlohmann::json& value, const std::string& name, const std::vector<std::string>& args,
                           const EvalContext& ctx);

}  // namespace rule
}  // namespace result_dispatcher
