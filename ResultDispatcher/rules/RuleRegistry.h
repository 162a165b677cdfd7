// Finding and inspecting the protocol-rule directory. The same two
// operations serve the rule-check program and the running dispatcher, so the
// program shows exactly what the dispatcher would load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace result_dispatcher {
namespace rule {

struct RuleFileReport {
    std::string path;
    std::string id;
    bool ok = false;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

struct RuleRegistryStatus {
    std::string dir;
    std::vector<std::string> searched;
    std::vector<RuleFileReport> reports;
    int32_t passed = 0;
    int32_t failed = 0;
};

class RuleRegistry {
public:
    // First existing directory of QZ5_PROTOCOL_RULES_DIR, ./config/protocols,
    // ../config/protocols, ./protocols; empty when none. Every candidate tried
    // is appended to *tried when given.
    static std::string ResolveRulesDir(std::vector<std::string>* tried = nullptr);
    // Parses every rule file directly in dir (".json", not starting with "."
    // or "_"), in path order.
    static RuleRegistryStatus Inspect(const std::string& dir);
};

// Whole file as bytes; empty when it cannot be opened or read.
std::string ReadWholeFile(const std::string& path);

}  // namespace rule
}  // namespace result_dispatcher
