/*
 * Turns a directory of JSON rule files into publisher and trigger types that the protocol
 * factories create on demand. A load finds the directory, inspects its files, parses the passing
 * ones into rules, swaps the maps under mutex_, and only then withdraws and registers factory
 * types. reload_mutex_ is taken first and held for a whole load or addRule, while mutex_ covers
 * just the maps and the status, so readers get copies and do not wait for file or factory work.
 */
#include "rules/RuleRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <spdlog/spdlog.h>

#include "core/ProtocolFactory.h"
#include "rules/RuleLint.h"
#include "rules/RuleParser.h"
#include "rules/RulePublisher.h"
#include "rules/RuleResultCache.h"
#include "rules/RuleText.h"
#include "rules/RuleTrigger.h"

namespace fs = std::filesystem;

namespace result_dispatcher {
namespace rule {

namespace {

// fmt::runtime skips the compile-time format check, so a mismatch shows up only at run time.
// Whatever escapes is swallowed, because an exception here could end a load after the maps were
// swapped but before the types were registered.
template <typename... Args>
void Log(spdlog::level::level_enum level, const char* fmt, const Args&... args) {
  try {
    if (auto log = RuleLogger()) log->log(level, fmt::runtime(fmt), args...);
  } catch (...) {}
}

// A rule that lost a section keeps no type of that kind.
void WithdrawDroppedSections(const ProtocolRule& before, const ProtocolRule& now) {
  // Needs the rule as it was registered before: going from forward plus trigger to trigger alone
  // removes just the publisher type.
  if (before.has_forward && !now.has_forward) ProtocolPublisherFactory::unregisterProtocol(before.id, {});
  if (before.has_trigger && !now.has_trigger) TriggerProtocolFactory::unregisterProtocol(before.id, {});
}

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

RuleRegistry& RuleRegistry::instance() {
  static RuleRegistry* registry = new RuleRegistry();  // lives until exit, used by factory creators
  return *registry;
}

void RuleRegistry::loadAll() {
  // Not recursive: nothing called below may come back into loadAll or addRule on this thread.
  std::lock_guard<std::mutex> serial(reload_mutex_);
  std::vector<std::string> tried;
  const std::string dir = ResolveRulesDir(&tried);
  RuleRegistryStatus st = Inspect(dir);
  st.searched = tried;

  std::map<std::string, ProtocolRule> keep;
  for (const auto& rep : st.reports) {
    if (!rep.ok) continue;
    // Inspect returns reports, not rules, so the file is read and parsed a second time. It may
    // have changed in between, hence the new error check. A disabled rule still counts as passed
    // but is not kept, so an earlier registration of it ends up in removed.
    RuleLoadResult r = ParseProtocolRuleText(ReadWholeFile(rep.path), rep.path);
    if (!r.errors.empty() || !r.rule.enabled) continue;
    // Reports come in path order, so with the same id in a.json and b.json the rule from b.json
    // stays.
    if (keep.count(r.rule.id)) {
      Log(spdlog::level::warn, "协议规则 id 重复，后一份覆盖前一份: id={}, file={}", r.rule.id, rep.path);
    }
    const std::string id = r.rule.id;
    keep[id] = std::move(r.rule);
  }

  std::vector<ProtocolRule> removed;
  std::vector<std::pair<ProtocolRule, ProtocolRule>> changed;
  {
    // The old registrations must be sorted before the maps are overwritten. Ids are compared, not
    // contents, so an unchanged rule also lands in changed. A rule put in by addRule has no file
    // and is removed here unless a file carries its id.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& kv : registeredById_) {
      auto k = keep.find(kv.first);
      if (k == keep.end())
        removed.push_back(kv.second);
      else
        changed.emplace_back(kv.second, k->second);
    }
    registeredById_ = keep;
    rulesById_ = keep;
    status_ = st;
  }

  if (!st.dir.empty()) {
    Log(spdlog::level::info, "自定义协议规则加载完成: dir={}, 成功={}, 失败={}", st.dir, st.passed, st.failed);
  } else {
    Log(spdlog::level::info, "未找到自定义协议规则目录（找过: {}），跳过。", Join(st.searched, ", "));
  }
  for (const auto& rep : st.reports) {
    for (const auto& e : rep.errors) Log(spdlog::level::err, "规则文件有误 [{}] {}", rep.path, e);
    for (const auto& w : rep.warnings) Log(spdlog::level::warn, "规则文件提醒 [{}] {}", rep.path, w);
    if (rep.ok) Log(spdlog::level::info, "规则已注册: id={}, file={}", rep.id, rep.path);
  }
  for (const auto& r : removed) {
    unregisterRule(r);
    Log(spdlog::level::info, "规则已注销(文件删除/改名/禁用): id={}", r.id);
  }
  for (const auto& c : changed) WithdrawDroppedSections(c.first, c.second);
  // Registers kept rules whether or not they changed, after the withdrawals are done.
  for (const auto& kv : keep) registerRule(kv.second);
  if (!keep.empty()) EnsureRuleResultCachePublisher();
}

void RuleRegistry::registerRule(const ProtocolRule& rule) {
  if (rule.has_forward) {
    const ProtocolDescriptor d = MakeDescriptor(rule, "forward");
    // a forward with a server transport owns the endpoint it binds
    PublisherListenerHook listener;
    if (!d.listen_transport.empty()) {
      const std::string transport = rule.forward.transport;
      const bool udp = d.listen_transport == "udp";
      // The hook runs after this function has returned, so it captures copies. Its port goes
      // through the same mapping as the server: port 0 is claimed as 502 for modbus_server and
      // 9002 otherwise, while 9100 stays 9100.
      listener = [transport, udp](const PublisherConfig& c, ListenerClaim& claim) {
        claim.udp = udp;
        claim.host = transport == "modbus_server" ? std::string() : c.host;
        claim.port = RulePublisher::ServerListenPort(transport, c.port);
        return true;
      };
    }
    ProtocolPublisherFactory::registerProtocol(
        d, [rule](const PublisherConfig& c) { return std::make_shared<RulePublisher>(c, rule); }, listener);
  }
  if (rule.has_trigger) {
    // a Modbus trigger claims every address at its effective port; the
    // others listen where their configuration says
    TriggerListenerHook listener;
    if (rule.trigger.transport == "modbus_server") {
      listener = [](const TriggerConfig& c, ListenerClaim& claim) {
        claim.udp = false;
        claim.host.clear();
        claim.port = ModbusTriggerPort(c.listen_port);
        return true;
      };
    }
    TriggerProtocolFactory::registerProtocol(
        MakeDescriptor(rule, "trigger"), [rule](const TriggerConfig&) { return std::make_shared<RuleTrigger>(rule); },
        listener);
  }
}

// The section flags decide which factories are touched, so pass the rule as it was registered, not
// its newer version.
void RuleRegistry::unregisterRule(const ProtocolRule& rule) {
  if (rule.has_forward) ProtocolPublisherFactory::unregisterProtocol(rule.id, {});
  if (rule.has_trigger) TriggerProtocolFactory::unregisterProtocol(rule.id, {});
}

void RuleRegistry::addRule(const ProtocolRule& rule) {
  std::lock_guard<std::mutex> serial(reload_mutex_);
  ProtocolRule before;
  bool had = false;
  {
    // The previous rule is copied out before being overwritten, since its flags are needed once
    // the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registeredById_.find(rule.id);
    if (it != registeredById_.end()) {
      had = true;
      before = it->second;
    }
    rulesById_[rule.id] = rule;
    registeredById_[rule.id] = rule;
  }
  if (had) WithdrawDroppedSections(before, rule);
  registerRule(rule);
  EnsureRuleResultCachePublisher();
}

std::vector<ProtocolRule> RuleRegistry::rules() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ProtocolRule> out;
  out.reserve(rulesById_.size());
  for (const auto& kv : rulesById_) out.push_back(kv.second);
  return out;
}

// Leaves out untouched when the id is unknown.
bool RuleRegistry::find(const std::string& id, ProtocolRule& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = rulesById_.find(id);
  if (it == rulesById_.end()) return false;
  out = it->second;
  return true;
}

// Describes the last directory load; addRule does not change it.
RuleRegistryStatus RuleRegistry::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

// Concurrent first callers wait until the load has finished. If it throws, the flag stays unset
// and the next call tries again.
void RegisterRuleProtocols() {
  static std::once_flag once;
  std::call_once(once, [] { RuleRegistry::instance().loadAll(); });
}

void ReloadRuleProtocols() {
  // Uses up the once flag, so a later RegisterRuleProtocols does not load again.
  RegisterRuleProtocols();
  RuleRegistry::instance().loadAll();
}

// An empty file and an unreadable one give the same result, which is why Inspect reports both with
// one message.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::string();
  return ss.str();
}

std::string RuleRegistry::ResolveRulesDir(std::vector<std::string>* tried) {
  std::vector<std::string> candidates;
  const char* env = std::getenv("QZ5_PROTOCOL_RULES_DIR");
  if (env && *env) candidates.emplace_back(env);
  candidates.emplace_back("./config/protocols");
  candidates.emplace_back("../config/protocols");
  candidates.emplace_back("./protocols");
  // Stops at the first hit, so tried holds the candidates up to and including it. An environment
  // path that is not a directory falls through to the relative ones, which depend on the working
  // directory.
  for (const auto& c : candidates) {
    if (tried) tried->push_back(c);
    std::error_code ec;
    if (fs::is_directory(fs::status(c, ec))) return c;
  }
  return std::string();
}

RuleRegistryStatus RuleRegistry::Inspect(const std::string& dir) {
  RuleRegistryStatus st;
  st.dir = dir;
  if (dir.empty()) return st;

  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // If the directory cannot be opened, the loop does not run and the status has no reports. An
  // error midway ends the scan, but files found so far are still parsed.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::error_code sec;
    fs::file_status s = e.symlink_status(sec);
    // Links and entries of unknown type are resolved by a second lookup, so a link to a regular
    // file counts as a rule file.
    if (sec || s.type() == fs::file_type::symlink || s.type() == fs::file_type::unknown ||
        s.type() == fs::file_type::none) {
      s = fs::status(e.path(), sec);
    }
    if (!fs::is_regular_file(s)) continue;
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.' || name[0] == '_') continue;
    // The match is exact: "A.JSON" is skipped.
    if (e.path().extension().string() != ".json") continue;
    files.push_back(e.path());
  }
  // Directory iteration order is unspecified; loadAll relies on this sort to settle duplicate ids.
  std::sort(files.begin(), files.end());

  for (const auto& p : files) {
    RuleFileReport rep;
    rep.path = p.string();
    const std::string text = ReadWholeFile(rep.path);
    if (text.empty()) {
      rep.errors.push_back("<file>: 文件为空或读不出来");
      rep.ok = false;
      ++st.failed;
    } else {
      RuleLoadResult r = ParseProtocolRuleText(text, rep.path);
      rep.id = r.rule.id;
      rep.errors = std::move(r.errors);
      rep.warnings = std::move(r.warnings);
      // Must follow the move of the errors. Warnings do not fail a file: one with errors and two
      // with only warnings give passed 2, failed 1.
      rep.ok = rep.errors.empty();
      if (rep.ok)
        ++st.passed;
      else
        ++st.failed;
    }
    st.reports.push_back(std::move(rep));
  }
  return st;
}

}  // namespace rule
}  // namespace result_dispatcher
