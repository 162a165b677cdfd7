// Dispatcher configuration: the JSON entry readers, validation of a whole
// configuration (names, ports, time limits, listener overlap) and the
// normalisation of trigger types and customer codecs. Used by
// ResultDispatcher::processConfigurationJson and ResultDispatcher::configure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/CustomCodecTable.h"
#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {
namespace config {

// ---- JSON entries ----
// The literal of every number of a configuration text, by JSON pointer
// ("/triggers/0/timeout_ms" -> "1e5").
using NumberLiterals = std::map<std::string, std::string>;
// Per entry, in the order of the configuration: what each key written in
// JSON other than text was written as, a number's literal (an integer
// option's "1e3" is kept as 1000) or true, null, [5]. The checks judge it
// and the refusals quote it.
struct WrittenNumbers {
  std::vector<OptionMap> publishers, triggers;
};

std::string JsonOptionValue(const nlohmann::json& value);
// One entry; a refusal names the key, the value as written and the range:
// "timeout_ms is "1.5", not a whole number (allowed 1..60000)". A JSON
// number whose digits as written make a whole value counts as that integer
// (entry keys and integer options alike); see ReadConfigNumber.
bool ParsePublisherEntry(const nlohmann::json& entry, PublisherConfig& config, std::string& error);
bool ParseTriggerEntry(const nlohmann::json& entry, TriggerConfig& config, std::string& error);
// The configuration text parsed into root: false with the reason when it
// is empty, nests too deeply, is not JSON (with the parser's position, the
// column in characters, a byte order mark not counted: "config is not valid
// JSON at line 3, column 5 (byte offset 41): ...", a number too large for a
// double too) or is not an object. literals (optional) receives the literal
// of every number.
bool ParseConfigurationText(const std::string& text, nlohmann::json& root, std::string& error,
                            NumberLiterals* literals = nullptr);
// The whole text into a configuration; false with the rejection text, which
// names an entry by its name where it has one ("trigger robot: ..."), else
// by its place ("triggers[1]: name is required"). written (optional) receives what the
// numbers were written as, from literals where given.
bool ParseDispatcherConfigJson(const nlohmann::json& root, ResultDispatcherConfig& config, std::string& error,
                               const NumberLiterals* literals = nullptr, WrittenNumbers* written = nullptr);

// ---- listener endpoints ----
enum class ListenerTransport : int { tcp = 0, udp = 1 };

struct ListenerEndpoint {
  ListenerTransport transport = ListenerTransport::tcp;
  std::string host;  // normalised; empty = every address
  int32_t port = 0;
  std::string owner;
};

bool EndpointsOverlap(const ListenerEndpoint& a, const ListenerEndpoint& b);
std::string NormalizeListenHost(const std::string& host);
std::string ListenerEndpointLabel(const ListenerEndpoint& endpoint);
bool RegisterListenerEndpoint(std::vector<ListenerEndpoint>& endpoints, ListenerTransport transport,
                              const std::string& host, int32_t port, const std::string& owner, std::string& error);

// ---- publisher rules ----
bool IsLegacyModbusServerType(const PublisherConfig& config);
int32_t PublisherOptionInt(const PublisherConfig& config, const std::string& key, int32_t def);
int32_t EffectivePublisherPort(const PublisherConfig& config);
bool PublisherOwnsListenPort(const PublisherConfig& config);
ListenerTransport PublisherListenTransport(const PublisherConfig& config);
// The host a server-style publisher binds (empty = every address).
std::string PublisherListenHost(const PublisherConfig& config);
ListenerEndpoint PublisherEndpoint(const PublisherConfig& config);

// ---- trigger rules ----
ListenerTransport TriggerListenTransport(const TriggerConfig& config);
// Whether a trigger claims a listening endpoint (an NDC trigger only with its
// controller listener).
bool TriggerListens(const TriggerConfig& config);
ListenerEndpoint TriggerEndpoint(const TriggerConfig& config);

// The customer-codec table of the composition root.
using TriggerNormalizeRule = CustomCodecRule;
const std::vector<TriggerNormalizeRule>& TriggerNormalizeRules();
std::string CanonicalTriggerType(const std::string& type);
void NormalizeTriggerConfigByRule(TriggerConfig& config, const TriggerNormalizeRule& rule);
void NormalizeCustomTriggerConfig(TriggerConfig& config);

bool IsVrekATriggerAlias(const std::string& text);
bool IsVrekACodec(const std::string& text);

// ---- validation ----
// Refusals of numbers read "<entry>: <key> is "<value>", <why> (allowed
// <range>)", the value as written where written holds it.
bool ValidateDispatcherConfig(const ResultDispatcherConfig& config, const std::set<std::string>& reservedPublishers,
                              const std::set<std::string>& reservedTriggers, std::string& error,
                              const WrittenNumbers* written = nullptr);

bool SamePublisherConfig(const PublisherConfig& a, const PublisherConfig& b);
bool SameTriggerConfig(const TriggerConfig& a, const TriggerConfig& b);

std::string TrimAscii(const std::string& text);

}  // namespace config
}  // namespace result_dispatcher
