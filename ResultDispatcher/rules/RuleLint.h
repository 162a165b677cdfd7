// Lint of rule templates and conditions against the fixed vocabularies, the
// diagnostic sink of the rule parser, and the descriptors of rule types.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ProtocolDescriptor.h"
#include "rules/RuleModel.h"

namespace result_dispatcher {
namespace rule {

// Appends "path: message" lines to the lists it refers to; either may be absent.
struct Diag {
  std::vector<std::string>* errors = nullptr;
  std::vector<std::string>* warnings = nullptr;

  void error(const std::string& path, const std::string& message) const {
    if (errors) errors->push_back(path + ": " + message);
  }
  void warn(const std::string& path, const std::string& message) const {
    if (warnings) warnings->push_back(path + ": " + message);
  }
};

const std::set<std::string>& ReservedTypes();
const std::set<std::string>& AllowedOps();
const std::set<std::string>& AllowedSourceHeads();
const std::set<std::string>& AllowedFilters();

void LintTemplate(const std::string& text, const std::string& path, const Diag& diag);
void LintConditionGroup(const ConditionGroup& group, const std::string& path, const Diag& diag);
void LintJsonTemplate(const nlohmann::json& tpl, const std::string& path, const Diag& diag);

// Errors for a text the rule puts into an HTTP head as it is: a header
// value (request_target false) with a control byte, or a request target
// with a control byte or a space.
void LintHttpHeadText(const std::string& value, bool request_target, const std::string& path, const Diag& diag);
// Errors for a reply's Content-Type: a control byte as above, or a text
// that is no media type (empty, no type/subtype, not ASCII).
void LintHttpContentType(const std::string& value, const std::string& path, const Diag& diag);

// Warnings for request values a rule reads that its own requests can never
// hold: names req has not, req.json.* of a request not parsed as JSON,
// req.field.* without request.split, keys a Modbus write does not carry, and
// any req.* of a forward section (a forwarded result has no request).
void LintTriggerRequestReads(const nlohmann::json& section, const TriggerSection& trigger, const Diag& diag);
void LintForwardRequestReads(const nlohmann::json& section, const Diag& diag);

// The descriptor under which a rule's type registers; kind "trigger" or "forward".
ProtocolDescriptor MakeDescriptor(const ProtocolRule& rule, const std::string& kind);

}  // namespace rule
}  // namespace result_dispatcher
