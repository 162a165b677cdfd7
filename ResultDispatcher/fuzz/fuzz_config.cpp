// Dispatcher configuration JSON through its parse keeping number literals
// (against the library's parse; every number's literal reads as it, and a
// text that is not JSON is refused with its place) and its validating entry point (parse,
// every entry's checks, nothing started), and a configuration it accepts
// through the apply: every type's creator is replaced by a recorder, so the
// apply must succeed, start each enabled trigger and build each enabled
// publisher once with the configuration it reads back afterwards. An empty
// configuration then stops them all, so every input starts from nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/DispatcherConfig.h"
#include "core/ProtocolFactory.h"
#include "core/ResultDispatcher.h"
#include "fuzz_quiet_logs.h"

using namespace result_dispatcher;

namespace {

struct Record {
  std::vector<TriggerConfig> started;
  std::vector<PublisherConfig> built;
  int running = 0;
};

Record& Seen() {
  static Record r;
  return r;
}

class FakeTrigger : public ITriggerProtocol {
 public:
  bool start(const TriggerConfig& config, TriggerHandler) override {
    Seen().started.push_back(config);
    ++Seen().running;
    up_ = true;
    return true;
  }
  void stop() override {
    if (up_) --Seen().running;
    up_ = false;
  }

 private:
  bool up_ = false;
};

class FakePublisher : public IProtocolPublisher {
 public:
  void publish(const std::string&, const std::string&) override {}
};

// Every type and alias the factories know, now built by the recorders.
std::set<std::string>& Faked() {
  static std::set<std::string> names;
  return names;
}

void ReplaceCreators() {
  for (const auto& d : ProtocolPublisherFactory::descriptors()) {
    std::vector<std::string> names = d.aliases;
    names.push_back(d.type);
    for (const auto& n : names) {
      ProtocolPublisherFactory::registerCreator(n, [](const PublisherConfig& c) {
        Seen().built.push_back(c);
        return std::make_shared<FakePublisher>();
      });
      Faked().insert("p:" + n);
    }
  }
  for (const auto& d : TriggerProtocolFactory::descriptors()) {
    std::vector<std::string> names = d.aliases;
    names.push_back(d.type);
    for (const auto& n : names) {
      TriggerProtocolFactory::registerCreator(n, [](const TriggerConfig&) { return std::make_shared<FakeTrigger>(); });
      Faked().insert("t:" + n);
    }
  }
}

// What the apply must read back: the text's entries, triggers normalised.
bool Expected(const std::string& text, ResultDispatcherConfig& want) {
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  std::string error;
  if (root.is_discarded() || !config::ParseDispatcherConfigJson(root, want, error)) return false;
  for (auto& t : want.triggers) config::NormalizeCustomTriggerConfig(t);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  ReplaceCreators();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResultDispatcher& d = ResultDispatcher::instance();
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The parse keeping number literals builds what the library's own parse
  // builds, and every literal kept for a number reads as that number.
  nlohmann::json root;
  config::NumberLiterals literals;
  std::string error;
  if (config::ParseConfigurationText(text, root, error, &literals)) {
    const nlohmann::json plain = nlohmann::json::parse(text, nullptr, false);
    if (plain.is_discarded() || plain != root) __builtin_trap();
    for (const auto& l : literals) {
      const nlohmann::json::json_pointer at(l.first);
      if (!plain.contains(at)) continue;  // a later duplicate key replaced what held it
      const nlohmann::json& v = plain.at(at);
      if (v.is_number() && std::strtod(l.second.c_str(), nullptr) != v.get<double>()) __builtin_trap();
    }
  } else if (error.compare(0, 24, "config is not valid JSON") == 0 && error.find(" at line ") != 24) {
    __builtin_trap();  // a text that is not JSON is told with its place
  }
  if (!d.validateConfigurationJson(text)) return 0;
  ResultDispatcherConfig want;
  if (!Expected(text, want)) __builtin_trap();  // accepted, yet it does not parse
  for (const auto& p : want.publishers) {
    if (p.enabled && !Faked().count("p:" + p.type)) return 0;  // a type the recorders do not cover
  }
  for (const auto& t : want.triggers) {
    if (t.enabled && !Faked().count("t:" + t.type)) return 0;
  }

  Seen() = Record{};
  if (!d.configureFromJson(text)) __builtin_trap();  // validation accepted what the apply refuses
  const ResultDispatcherConfig got = d.configuredConfiguration();
  if (got.publishers.size() != want.publishers.size() || got.triggers.size() != want.triggers.size())
    __builtin_trap();
  std::vector<PublisherConfig> enabledPublishers;
  for (size_t i = 0; i < want.publishers.size(); ++i) {
    if (!config::SamePublisherConfig(got.publishers[i], want.publishers[i])) __builtin_trap();
    if (want.publishers[i].enabled) enabledPublishers.push_back(want.publishers[i]);
  }
  std::vector<TriggerConfig> enabledTriggers;
  for (size_t i = 0; i < want.triggers.size(); ++i) {
    if (!config::SameTriggerConfig(got.triggers[i], want.triggers[i])) __builtin_trap();
    if (want.triggers[i].enabled) enabledTriggers.push_back(want.triggers[i]);
  }
  const Record seen = Seen();
  if (seen.built.size() != enabledPublishers.size() || seen.started.size() != enabledTriggers.size()) __builtin_trap();
  for (size_t i = 0; i < enabledPublishers.size(); ++i) {
    if (!config::SamePublisherConfig(seen.built[i], enabledPublishers[i])) __builtin_trap();
  }
  for (size_t i = 0; i < enabledTriggers.size(); ++i) {
    if (!config::SameTriggerConfig(seen.started[i], enabledTriggers[i])) __builtin_trap();
  }
  if (seen.running != static_cast<int>(enabledTriggers.size())) __builtin_trap();

  if (!d.configure(ResultDispatcherConfig{}) || Seen().running != 0) __builtin_trap();
  return 0;
}
