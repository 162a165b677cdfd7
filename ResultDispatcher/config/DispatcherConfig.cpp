#include "config/DispatcherConfig.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/CustomCodecTable.h"
#include "core/JsonLimits.h"
#include "core/OptionRanges.h"
#include "core/ProtocolDescriptor.h"
#include "core/ProtocolFactory.h"
#include "core/TextUtil.h"
#include "rules/RuleRegistry.h"
#include "wire/NdcProtocol.h"

namespace result_dispatcher {
namespace config {

using nlohmann::json;

namespace {

std::string Lower(std::string s) { return text::LowerAscii(std::move(s)); }

bool OneOf(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* v : list) {
    if (s == v) return true;
  }
  return false;
}

const std::set<std::string> kPublisherKnownKeys = {"name",      "protocol", "type",       "host",          "port",
                                                   "send_port", "enabled",  "timeout_ms", "line_delimiter"};
const std::set<std::string> kTriggerKnownKeys = {"name",        "protocol", "type",    "listen_host", "host",
                                                 "listen_port", "port",     "enabled", "timeout_ms",  "default_target"};
const std::set<std::string> kRootKnownKeys = {"publishers",   "publisher",      "triggers",       "trigger",
                                              "send_port",    "publisher_port", "publisher_name", "publisher_type",
                                              "send_host",    "host",           "timeout_ms",     "listen_port",
                                              "trigger_name", "trigger_type",   "listen_host",    "default_target"};

// Leading decimal number within the int range (blanks and one sign allowed).
bool LeadingInt(const std::string& s, int32_t& out) { return text::LeadingInt32(s, &out); }

template <typename Config, typename Parser>
bool ParseEntries(const json& root, const char* arrayKey, const char* singleKey, const char* what, Parser parse,
                  std::vector<Config>& out, std::string& error) {
  const auto arr = root.find(arrayKey);
  const auto one = root.find(singleKey);
  if (arr != root.end() && !arr->is_array()) {
    error = std::string(arrayKey) + " must be an array";
    return false;
  }
  if (one != root.end() && !one->is_object()) {
    error = std::string(singleKey) + " must be an object";
    return false;
  }
  if (arr != root.end() && one != root.end()) {
    error = std::string(arrayKey) + " and " + singleKey + " cannot both be present";
    return false;
  }
  (void)what;
  if (arr != root.end()) {
    for (size_t i = 0; i < arr->size(); ++i) {
      Config c;
      std::string e;
      if (!parse((*arr)[i], c, e)) {
        error = std::string(arrayKey) + "[" + std::to_string(i) + "]: " + e;
        return false;
      }
      out.push_back(std::move(c));
    }
  }
  if (one != root.end()) {
    Config c;
    std::string e;
    if (!parse(*one, c, e)) {
      error = std::string(singleKey) + ": " + e;
      return false;
    }
    out.push_back(std::move(c));
  }
  return true;
}

}  // namespace

std::string TrimAscii(const std::string& s) { return text::TrimBlank(s); }

// ---- JSON entries ----

bool ReadStringField(const json& entry, const std::string& key, std::string& field, std::string& error) {
  if (!entry.is_object()) return true;
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (!it->is_string()) {
    error = key + " must be a string";
    return false;
  }
  field = it->get<std::string>();
  return true;
}

bool ReadIntField(const json& entry, const std::string& key, int32_t& field, std::string& error) {
  if (!entry.is_object()) return true;
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT32_MAX)) {
      error = key + " is outside the int range";
      return false;
    }
    field = static_cast<int32_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) {
      error = key + " is outside the int range";
      return false;
    }
    field = static_cast<int32_t>(v);
    return true;
  }
  error = key + " must be an integer";
  return false;
}

bool ReadBoolField(const json& entry, bool& field, std::string& error) {
  if (!entry.is_object()) return true;
  auto it = entry.find("enabled");
  if (it == entry.end()) return true;
  if (!it->is_boolean()) {
    error = "enabled must be a boolean";
    return false;
  }
  field = it->get<bool>();
  return true;
}

std::string JsonOptionValue(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool JsonOptionsWithFlatFields(const json& entry, const std::set<std::string>& knownKeys, OptionMap& options,
                               std::string& error) {
  if (entry.is_object()) {
    auto opts = entry.find("options");
    if (opts != entry.end()) {
      if (!opts->is_object()) {
        error = "options must be an object";
        return false;
      }
      for (auto it = opts->begin(); it != opts->end(); ++it) options[it.key()] = JsonOptionValue(it.value());
    }
  }
  if (!entry.is_object()) {
    error = "protocol entry must be an object";
    return false;
  }
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    if (key == "options" || knownKeys.count(key)) continue;
    const std::string text = JsonOptionValue(it.value());
    auto existing = options.find(key);
    if (existing != options.end() && existing->second != text) {
      error = key + " conflicts with options." + key;
      return false;
    }
    options[key] = text;
  }
  return true;
}

bool ParsePublisherEntry(const json& entry, PublisherConfig& config, std::string& error) {
  if (!entry.is_object()) {
    error = "publisher entry must be an object";
    return false;
  }
  std::string protocol;
  if (!ReadStringField(entry, "protocol", protocol, error)) return false;
  config.name = protocol;
  if (!ReadStringField(entry, "name", config.name, error) || !ReadStringField(entry, "type", config.type, error) ||
      !ReadStringField(entry, "host", config.host, error) || !ReadBoolField(entry, config.enabled, error) ||
      !ReadIntField(entry, "timeout_ms", config.timeout_ms, error) ||
      !ReadStringField(entry, "line_delimiter", config.line_delimiter, error) ||
      !ReadIntField(entry, "send_port", config.port, error) || !ReadIntField(entry, "port", config.port, error)) {
    return false;
  }
  if (!entry.contains("name") && !entry.contains("protocol")) {
    error = "publisher name is required";
    return false;
  }
  if (!entry.contains("type")) {
    error = "publisher type is required";
    return false;
  }
  return JsonOptionsWithFlatFields(entry, kPublisherKnownKeys, config.options, error);
}

bool ParseTriggerEntry(const json& entry, TriggerConfig& config, std::string& error) {
  if (!entry.is_object()) {
    error = "trigger entry must be an object";
    return false;
  }
  std::string protocol;
  if (!ReadStringField(entry, "protocol", protocol, error)) return false;
  config.name = protocol;
  if (!ReadStringField(entry, "name", config.name, error) || !ReadStringField(entry, "type", config.type, error) ||
      !ReadBoolField(entry, config.enabled, error) || !ReadIntField(entry, "timeout_ms", config.timeout_ms, error) ||
      !ReadStringField(entry, "default_target", config.default_target, error) ||
      !ReadStringField(entry, "host", config.listen_host, error) ||
      !ReadStringField(entry, "listen_host", config.listen_host, error) ||
      !ReadIntField(entry, "port", config.listen_port, error) ||
      !ReadIntField(entry, "listen_port", config.listen_port, error)) {
    return false;
  }
  if (!entry.contains("name") && !entry.contains("protocol")) {
    error = "trigger name is required";
    return false;
  }
  if (!entry.contains("type")) {
    error = "trigger type is required";
    return false;
  }
  if (!JsonOptionsWithFlatFields(entry, kTriggerKnownKeys, config.options, error)) return false;
  NormalizeCustomTriggerConfig(config);
  return true;
}

bool ParseConfigurationText(const std::string& text, json& root, std::string& error) {
  if (text.empty()) {
    error = "config JSON is empty";
    return false;
  }
  if (!JsonTextDepthWithin(text)) {
    error = "config JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    // e.byte counts the bytes read, the offending one included.
    const size_t at = std::min(e.byte > 0 ? e.byte - 1 : 0, text.size());
    const size_t line_start = at == 0 ? 0 : text.rfind('\n', at - 1);
    const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
    const size_t column = line_start == std::string::npos || at == 0 ? at + 1 : at - line_start;
    const std::string what = e.what();
    const size_t reason = what.find("syntax error");
    error = "config is not valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
            " (byte offset " + std::to_string(at) + "): " + (reason == std::string::npos ? what : what.substr(reason));
    return false;
  }
  if (!root.is_object()) {
    error = "config must be a JSON object";
    return false;
  }
  return true;
}

bool ParseDispatcherConfigJson(const json& root, ResultDispatcherConfig& config, std::string& error) {
  if (!JsonDepthWithin(root)) {
    error = "configuration nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  if (!ParseEntries<PublisherConfig>(root, "publishers", "publisher", "publisher", ParsePublisherEntry,
                                     config.publishers, error)) {
    return false;
  }
  if (config.publishers.empty() && (root.contains("send_port") || root.contains("publisher_port"))) {
    PublisherConfig p;
    p.name = "tcp_result";
    std::string e;
    const bool ok = ReadStringField(root, "publisher_name", p.name, e) &&
                    ReadStringField(root, "publisher_type", p.type, e) && ReadStringField(root, "host", p.host, e) &&
                    ReadStringField(root, "send_host", p.host, e) && ReadIntField(root, "publisher_port", p.port, e) &&
                    ReadIntField(root, "send_port", p.port, e) && ReadIntField(root, "timeout_ms", p.timeout_ms, e) &&
                    JsonOptionsWithFlatFields(root, kRootKnownKeys, p.options, e);
    if (!ok) {
      error = "simplified publisher: " + e;
      return false;
    }
    config.publishers.push_back(std::move(p));
  }
  if (!ParseEntries<TriggerConfig>(root, "triggers", "trigger", "trigger", ParseTriggerEntry, config.triggers, error)) {
    return false;
  }
  if (config.triggers.empty() && root.contains("listen_port")) {
    TriggerConfig t;
    t.name = "tcp_trigger";
    std::string e;
    const bool ok =
        ReadStringField(root, "trigger_name", t.name, e) && ReadStringField(root, "trigger_type", t.type, e) &&
        ReadStringField(root, "listen_host", t.listen_host, e) && ReadIntField(root, "listen_port", t.listen_port, e) &&
        ReadIntField(root, "timeout_ms", t.timeout_ms, e) &&
        ReadStringField(root, "default_target", t.default_target, e) &&
        JsonOptionsWithFlatFields(root, kRootKnownKeys, t.options, e);
    if (!ok) {
      error = "simplified trigger: " + e;
      return false;
    }
    NormalizeCustomTriggerConfig(t);
    config.triggers.push_back(std::move(t));
  }
  return true;
}

// ---- listener endpoints ----

bool EndpointsOverlap(const ListenerEndpoint& a, const ListenerEndpoint& b) {
  return a.transport == b.transport && a.port == b.port && (a.host.empty() || b.host.empty() || a.host == b.host);
}

std::string NormalizeListenHost(const std::string& host) {
  std::string h = Lower(TrimAscii(host));
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h == "*" || h == "0.0.0.0" || h == "::" || h == "0:0:0:0:0:0:0:0") return std::string();
  return h;
}

std::string ListenerEndpointLabel(const ListenerEndpoint& e) {
  return std::string(e.transport == ListenerTransport::udp ? "udp" : "tcp") + "://" +
         (e.host.empty() ? std::string("*") : e.host) + ":" + std::to_string(e.port);
}

bool RegisterListenerEndpoint(std::vector<ListenerEndpoint>& endpoints, ListenerTransport transport,
                              const std::string& host, int32_t port, const std::string& owner, std::string& error) {
  ListenerEndpoint e;
  e.transport = transport;
  e.host = NormalizeListenHost(host);
  e.port = port;
  e.owner = owner;
  for (const auto& existing : endpoints) {
    if (EndpointsOverlap(existing, e)) {
      error =
          "duplicate listener endpoint " + ListenerEndpointLabel(e) + " between " + existing.owner + " and " + owner;
      return false;
    }
  }
  endpoints.push_back(std::move(e));
  return true;
}

// ---- publisher rules ----

bool IsLegacyModbusServerType(const PublisherConfig& config) {
  const std::string t = Lower(config.type);
  return t == "legacy_modbus" || t == "legacy_modbus_server" || t == "ferno_vask_modbus";
}

int32_t PublisherOptionInt(const PublisherConfig& config, const std::string& key, int32_t def) {
  auto it = config.options.find(key);
  if (it == config.options.end()) return def;
  int32_t v = 0;
  return LeadingInt(it->second, v) ? v : def;
}

int32_t EffectivePublisherPort(const PublisherConfig& config) {
  if (IsLegacyModbusServerType(config) && config.port == 9001) return PublisherOptionInt(config, "modbus_port", 502);
  ListenerClaim claim;
  if (ProtocolPublisherFactory::listenerClaim(config, claim)) return claim.port;
  const std::string t = Lower(config.type);
  if (t == "modbus" || t == "modbus_tcp" || t == "modbus_client") {
    return config.port != 9001 ? config.port : PublisherOptionInt(config, "modbus_port", 1502);
  }
  return config.port;
}

bool PublisherOwnsListenPort(const PublisherConfig& config) {
  if (IsLegacyModbusServerType(config)) return config.enabled;
  ListenerClaim claim;
  if (ProtocolPublisherFactory::listenerClaim(config, claim)) return config.enabled;
  const std::string t = Lower(config.type);
  if (t == "http" || t == "udp" || t == "tcp_forward") {
    if (!config.enabled) return false;
    auto it = config.options.find("mode");
    return it != config.options.end() && Lower(TrimAscii(it->second)) == "serve";
  }
  return false;
}

ListenerTransport PublisherListenTransport(const PublisherConfig& config) {
  ListenerClaim claim;
  if (ProtocolPublisherFactory::listenerClaim(config, claim))
    return claim.udp ? ListenerTransport::udp : ListenerTransport::tcp;
  return Lower(config.type) == "udp" ? ListenerTransport::udp : ListenerTransport::tcp;
}

std::string PublisherListenHost(const PublisherConfig& config) {
  if (IsLegacyModbusServerType(config)) return std::string();
  ListenerClaim claim;
  if (ProtocolPublisherFactory::listenerClaim(config, claim)) return claim.host;
  return config.host;
}

ListenerEndpoint PublisherEndpoint(const PublisherConfig& config) {
  ListenerEndpoint e;
  e.transport = PublisherListenTransport(config);
  e.host = NormalizeListenHost(PublisherListenHost(config));
  e.port = EffectivePublisherPort(config);
  e.owner = "publisher " + config.name;
  return e;
}

// ---- trigger rules ----

ListenerTransport TriggerListenTransport(const TriggerConfig& config) {
  const std::vector<ProtocolDescriptor> ds = TriggerProtocolFactory::descriptors();
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
    bool match = it->type == config.type;
    for (const auto& a : it->aliases) match = match || a == config.type;
    if (!match) continue;
    const std::string lt = Lower(TrimAscii(it->listen_transport));
    return (lt == "udp" || lt == "udp_server") ? ListenerTransport::udp : ListenerTransport::tcp;
  }
  return ListenerTransport::tcp;
}

bool TriggerListens(const TriggerConfig& config) {
  // An NDC trigger listens only with its controller listener.
  return config.type != "ndc" || ndc::UsesControllerListener(config);
}

ListenerEndpoint TriggerEndpoint(const TriggerConfig& config) {
  ListenerEndpoint e;
  ListenerClaim claim;
  if (TriggerProtocolFactory::listenerClaim(config, claim)) {
    e.transport = claim.udp ? ListenerTransport::udp : ListenerTransport::tcp;
    e.host = NormalizeListenHost(claim.host);
    e.port = claim.port;
  } else {
    e.transport = TriggerListenTransport(config);
    e.host = NormalizeListenHost(config.listen_host);
    e.port = config.listen_port;
  }
  e.owner = "trigger " + config.name;
  return e;
}

bool IsVrekATriggerAlias(const std::string& s) { return CustomCodecTable().front().isAlias(s); }

bool IsVrekACodec(const std::string& s) { return CustomCodecTable().front().isCodec(s); }

const std::vector<TriggerNormalizeRule>& TriggerNormalizeRules() { return CustomCodecTable(); }

std::string CanonicalTriggerType(const std::string& type) {
  const std::string t = Lower(type);
  if (OneOf(t, {"", "tcp", "short_tcp", "short_connection", "mongoose_tcp"})) return "mongoose_tcp";
  if (OneOf(t, {"persistent_tcp", "mongoose_persistent_tcp", "long_tcp", "long_connection"})) return "persistent_tcp";
  return type;
}

void NormalizeTriggerConfigByRule(TriggerConfig& config, const TriggerNormalizeRule& rule) {
  const bool typeMatch = rule.isAlias(config.type);
  const bool nameMatch = rule.isAlias(config.name);
  auto codec = config.options.find("codec_type");
  const bool codecMatch = codec != config.options.end() && rule.isCodec(codec->second);
  if (!typeMatch && !nameMatch && !codecMatch) return;
  if (codecMatch) config.options["codec_type"] = rule.canonicalCodec;
  if (typeMatch || (codecMatch && config.type == "mongoose_tcp")) config.type = "persistent_tcp";
  if (!config.options.count("codec_type")) config.options["codec_type"] = rule.canonicalCodec;
  if (!config.options.count("request_framing")) config.options["request_framing"] = "raw";
  if (rule.rewritePort && config.listen_port == 9000) config.listen_port = 5501;
  if (!config.options.count("algorithm_type")) config.options["algorithm_type"] = "1";
}

void NormalizeCustomTriggerConfig(TriggerConfig& config) {
  config.type = CanonicalTriggerType(config.type);
  for (const auto& rule : TriggerNormalizeRules()) NormalizeTriggerConfigByRule(config, rule);
  config.type = CanonicalTriggerType(config.type);
}

// ---- validation ----

namespace {

// The section of docs/dispatcher.md whose option table an entry's options
// follow; empty when no numeric option of it is checked here.
std::string PublisherOptionSection(const PublisherConfig& p) {
  if (OneOf(p.type, {"tcp_forward", "udp", "http"})) return "publisher tcp_forward";
  if (OneOf(p.type, {"modbus", "modbus_tcp", "modbus_client"})) return "publisher modbus";
  if (IsLegacyModbusServerType(p)) return "publisher legacy_modbus";
  if (OneOf(p.type, {"qx", "qx_fernovask"})) return "publisher qx_fernovask";
  return std::string();
}

std::string TriggerOptionSection(const TriggerConfig& t) {
  if (OneOf(t.type, {"mongoose_tcp", "persistent_tcp", "ndc"})) return "trigger " + t.type;
  rule::ProtocolRule rule;
  if (rule::RuleRegistry::instance().find(t.type, rule) && rule.trigger.transport == "modbus_server") {
    return "rule trigger";
  }
  return std::string();
}

}  // namespace

bool ValidateDispatcherConfig(const ResultDispatcherConfig& config, const std::set<std::string>& reservedPublishers,
                              const std::set<std::string>& reservedTriggers, std::string& error) {
  std::vector<ListenerEndpoint> endpoints;
  std::set<std::string> seen;
  for (const auto& p : config.publishers) {
    if (TrimAscii(p.name).empty() || TrimAscii(p.name) != p.name) {
      error = "publisher name must be non-empty and have no surrounding whitespace";
      return false;
    }
    if (TrimAscii(p.type).empty() || TrimAscii(p.type) != p.type) {
      error = "publisher type must be non-empty and have no surrounding whitespace: " + p.name;
      return false;
    }
    if (!seen.insert(p.name).second) {
      error = "duplicate publisher name: " + p.name;
      return false;
    }
    if (p.name.compare(0, 2, "__") == 0 || reservedPublishers.count(p.name)) {
      error = "publisher name is reserved by a manual/internal runtime: " + p.name;
      return false;
    }
    if (!CheckNumericOptions(PublisherOptionSection(p), p.type, p.options, "publisher " + p.name, error)) {
      return false;
    }
    const int32_t port = EffectivePublisherPort(p);
    if (port < 1 || port > 65535) {
      error = (IsLegacyModbusServerType(p) ? "publisher listen port must be in 1..65535: "
                                           : "publisher port must be in 1..65535: ") +
              p.name;
      return false;
    }
    if (p.timeout_ms < 1 || p.timeout_ms > 60000) {
      error = "publisher timeout_ms must be in 1..60000: " + p.name;
      return false;
    }
    if (!ProtocolPublisherFactory::supports(p.type)) {
      error = "unknown publisher type: " + p.type;
      return false;
    }
    if (!p.enabled) continue;
    const bool owns = PublisherOwnsListenPort(p);
    if (!owns) {
      std::string target = p.host;
      const std::string lt = Lower(p.type);
      if ((lt == "qx" || lt == "qx_fernovask") && p.options.count("target_ip")) target = p.options.at("target_ip");
      if (TrimAscii(target).empty()) {
        error = "enabled outbound publisher target host must not be empty: " + p.name;
        return false;
      }
    } else if (!RegisterListenerEndpoint(endpoints, PublisherListenTransport(p), PublisherListenHost(p), port,
                                         "publisher " + p.name, error)) {
      return false;
    }
  }
  seen.clear();
  for (const auto& t : config.triggers) {
    if (TrimAscii(t.name).empty() || TrimAscii(t.name) != t.name) {
      error = "trigger name must be non-empty and have no surrounding whitespace";
      return false;
    }
    if (TrimAscii(t.type).empty() || TrimAscii(t.type) != t.type) {
      error = "trigger type must be non-empty and have no surrounding whitespace: " + t.name;
      return false;
    }
    if (!seen.insert(t.name).second) {
      error = "duplicate trigger name: " + t.name;
      return false;
    }
    if (t.name.compare(0, 2, "__") == 0 || reservedTriggers.count(t.name)) {
      error = "trigger name is reserved by a manual/internal runtime: " + t.name;
      return false;
    }
    const bool listens = TriggerListens(t);
    const ListenerEndpoint mine = TriggerEndpoint(t);
    if (listens && (mine.port < 1 || mine.port > 65535)) {
      error = "trigger listen_port must be in 1..65535: " + t.name;
      return false;
    }
    if (t.timeout_ms < 1 || t.timeout_ms > 60000) {
      error = "trigger timeout_ms must be in 1..60000: " + t.name;
      return false;
    }
    if (!CheckNumericOptions(TriggerOptionSection(t), t.type, t.options, "trigger " + t.name, error)) return false;
    if (t.type == "ndc") {
      ndc::Options ndcOptions;
      if (!ndc::ParseOptions(t, ndcOptions, error)) return false;
    }
    if (!TriggerProtocolFactory::supports(t.type)) {
      error = "unknown trigger type: " + t.type;
      return false;
    }
    if (t.enabled && listens &&
        !RegisterListenerEndpoint(endpoints, mine.transport, mine.host, mine.port, "trigger " + t.name, error)) {
      return false;
    }
  }
  return true;
}

bool SamePublisherConfig(const PublisherConfig& a, const PublisherConfig& b) {
  return a.name == b.name && a.type == b.type && a.host == b.host && a.port == b.port && a.enabled == b.enabled &&
         a.timeout_ms == b.timeout_ms && a.line_delimiter == b.line_delimiter && a.options == b.options;
}

bool SameTriggerConfig(const TriggerConfig& a, const TriggerConfig& b) {
  return a.name == b.name && a.type == b.type && a.listen_host == b.listen_host && a.listen_port == b.listen_port &&
         a.enabled == b.enabled && a.timeout_ms == b.timeout_ms && a.default_target == b.default_target &&
         a.options == b.options;
}

}  // namespace config
}  // namespace result_dispatcher
