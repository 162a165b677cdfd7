// The command line of Tollervy: rule-file and rule-directory checks, help,
// and the helpers the dry runs share with them. Everything goes to `out`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "rules/RuleModel.h"
#include "rules/RuleRegistry.h"

namespace result_dispatcher {
namespace rule {

// Runs the program on its arguments (program name excluded); the exit status.
int TollervyMain(const std::vector<std::string>& args, std::ostream& out);

std::string OptionValue(const std::vector<std::string>& args, const std::string& name, const std::string& fallback);
std::string ReadFileOrLiteral(const std::string& arg);
bool LoadRuleOrReport(const std::string& path, ProtocolRule& rule, std::ostream& out);
void PrintReport(const RuleFileReport& report, std::ostream& out);

}  // namespace rule
}  // namespace result_dispatcher
