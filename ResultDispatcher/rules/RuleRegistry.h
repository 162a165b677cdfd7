// Finding and inspecting the protocol-rule directory. The same two
// operations serve the rule-check program and the running dispatcher, so the
// program shows exactly what the dispatcher would load.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rules/RuleModel.h"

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

// The rules in force for the running dispatcher, each turned into a
// publisher type (forward section) and a trigger type (trigger section) of
// the factories under its id.
class RuleRegistry {
 public:
  static RuleRegistry& instance();

  // (Re)loads the rule directory and reconciles the registered types.
  void loadAll();
  static void registerRule(const ProtocolRule& rule);
  static void unregisterRule(const ProtocolRule& rule);
  // Puts one rule in force without a file (unchecked).
  void addRule(const ProtocolRule& rule);
  std::vector<ProtocolRule> rules() const;
  bool find(const std::string& id, ProtocolRule& out) const;
  RuleRegistryStatus status() const;

  // First existing directory of QZ5_PROTOCOL_RULES_DIR, ./config/protocols,
  // ../config/protocols, ./protocols; empty when none. Every candidate tried
  // is appended to *tried when given.
  static std::string ResolveRulesDir(std::vector<std::string>* tried = nullptr);
  // Parses every rule file directly in dir (".json", not starting with "."
  // or "_"), in path order.
  static RuleRegistryStatus Inspect(const std::string& dir);

 private:
  RuleRegistry() = default;

  mutable std::mutex mutex_;
  std::mutex reload_mutex_;  // one load at a time, so withdrawals and registrations never interleave
  std::map<std::string, ProtocolRule> rulesById_;
  std::map<std::string, ProtocolRule> registeredById_;
  RuleRegistryStatus status_;
};

// First load of the rule directory, once per process (the factories call it
// after their built-in types).
void RegisterRuleProtocols();
// The first load if not yet done, then a fresh load.
void ReloadRuleProtocols();

// Whole file as bytes; empty when it cannot be opened or read.
std::string ReadWholeFile(const std::string& path);

}  // namespace rule
}  // namespace result_dispatcher
