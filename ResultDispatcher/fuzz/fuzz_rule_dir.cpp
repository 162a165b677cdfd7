// A whole protocol-rule folder through the inspection and the dispatcher's
// load (RuleRegistry::Inspect, RuleRegistry::loadAll with the folder named
// by QZ5_PROTOCOL_RULES_DIR). The input is split at zero bytes into up to
// eight files written to a fresh folder; the first byte of each piece picks
// its name: a rule file "rK.json", or one the folder scan passes over
// ("_rK.json", ".rK.json", "rK.txt"). Checks: the reports name exactly the
// rule files in path order and agree with each file read alone; the load
// puts in force the enabled rules that passed, each under its id, and a
// second load of an empty folder withdraws them again without touching a
// built-in type.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/ProtocolFactory.h"
#include "fuzz_quiet_logs.h"
#include "ov_fuzz_tmp.h"
#include "rules/RuleParser.h"
#include "rules/RuleRegistry.h"

using namespace result_dispatcher;
using rule::RuleRegistry;

namespace {

std::set<std::string> PublisherTypes() {
  std::set<std::string> out;
  for (const auto& d : ProtocolPublisherFactory::descriptors()) out.insert(d.type);
  return out;
}

std::set<std::string> TriggerTypes() {
  std::set<std::string> out;
  for (const auto& d : TriggerProtocolFactory::descriptors()) out.insert(d.type);
  return out;
}

// The files of the input, written below dir; the rule files' paths, sorted.
std::vector<std::string> WriteFolder(const std::string& dir, const uint8_t* data, size_t size) {
  static const char* const kPatterns[4] = {"r%zu.json", "_r%zu.json", ".r%zu.json", "r%zu.txt"};
  std::vector<std::string> rules;
  size_t start = 0;
  for (size_t k = 0; k < 8 && start <= size; ++k) {
    size_t end = start;
    while (end < size && data[end] != 0) ++end;
    if (end > start) {
      char name[32];
      std::snprintf(name, sizeof(name), kPatterns[data[start] % 4], k);
      const std::string path = dir + "/" + name;
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(data + start + 1), static_cast<std::streamsize>(end - start - 1));
      if (data[start] % 4 == 0) rules.push_back(path);
    }
    start = end + 1;
  }
  std::sort(rules.begin(), rules.end());
  return rules;
}

// The types the factories know without any rule.
std::set<std::string> builtinPublishers, builtinTriggers;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  // The factories' first load finds no rule folder: what they list then is built in.
  setenv("QZ5_PROTOCOL_RULES_DIR", ov_fuzz::FreshDir("rule_dir_empty").c_str(), 1);
  builtinPublishers = PublisherTypes();
  builtinTriggers = TriggerTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = ov_fuzz::FreshDir("rule_dir");
  const std::string empty = ov_fuzz::FreshDir("rule_dir_empty");
  const std::vector<std::string> files = WriteFolder(dir, data, size);

  const rule::RuleRegistryStatus st = RuleRegistry::Inspect(dir);
  if (st.reports.size() != files.size()) __builtin_trap();
  int32_t passed = 0;
  std::map<std::string, rule::ProtocolRule> inForce;  // the later file of an id wins
  for (size_t i = 0; i < files.size(); ++i) {
    const rule::RuleFileReport& rep = st.reports[i];
    if (rep.path != files[i] || rep.ok != rep.errors.empty()) __builtin_trap();
    const std::string text = rule::ReadWholeFile(files[i]);
    if (text.empty()) {
      if (rep.ok || rep.errors.size() != 1) __builtin_trap();
      continue;
    }
    const rule::RuleLoadResult alone = rule::ParseProtocolRuleText(text, files[i]);
    if (alone.errors != rep.errors || alone.warnings != rep.warnings || alone.rule.id != rep.id) __builtin_trap();
    if (!rep.ok) continue;
    ++passed;
    if (alone.rule.enabled) inForce[alone.rule.id] = alone.rule;
  }
  if (st.passed != passed || st.failed != static_cast<int32_t>(files.size()) - passed) __builtin_trap();

  setenv("QZ5_PROTOCOL_RULES_DIR", dir.c_str(), 1);
  RuleRegistry::instance().loadAll();
  const std::vector<rule::ProtocolRule> loaded = RuleRegistry::instance().rules();
  if (loaded.size() != inForce.size()) __builtin_trap();
  for (const auto& r : loaded) {
    const auto want = inForce.find(r.id);
    if (want == inForce.end() || want->second.has_forward != r.has_forward || want->second.has_trigger != r.has_trigger)
      __builtin_trap();
    if (r.has_forward != ProtocolPublisherFactory::supports(r.id)) __builtin_trap();
    if (r.has_trigger != TriggerProtocolFactory::supports(r.id)) __builtin_trap();
  }
  if (RuleRegistry::instance().status().reports.size() != st.reports.size()) __builtin_trap();

  // Back to no rules: every rule type withdrawn, every built-in type kept.
  setenv("QZ5_PROTOCOL_RULES_DIR", empty.c_str(), 1);
  RuleRegistry::instance().loadAll();
  if (!RuleRegistry::instance().rules().empty()) __builtin_trap();
  for (const auto& kv : inForce)
    if (!builtinPublishers.count(kv.first) && ProtocolPublisherFactory::supports(kv.first)) __builtin_trap();
  for (const auto& kv : inForce)
    if (!builtinTriggers.count(kv.first) && TriggerProtocolFactory::supports(kv.first)) __builtin_trap();
  if (PublisherTypes() != builtinPublishers || TriggerTypes() != builtinTriggers) __builtin_trap();
  return 0;
}
