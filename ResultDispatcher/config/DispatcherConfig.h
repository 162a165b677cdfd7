// Dispatcher configuration: the JSON entry readers, validation of a whole
// configuration (names, ports, time limits, listener overlap) and the
// normalisation of trigger types and customer codecs. Used by
// ResultDispatcher::processConfigurationJson and ResultDispatcher::configure.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/CustomCodecTable.h"
#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {
namespace config {

// ---- JSON entries ----
bool ReadStringField(const nlohmann::json& entry, const std::string& key, std::string& field, std::string& error);
bool ReadIntField(const nlohmann::json& entry, const std::string& key, int32_t& field, std::string& error);
bool ReadBoolField(const nlohmann::json& entry, bool& field, std::string& error);
std::string JsonOptionValue(const nlohmann::json& value);
bool JsonOptionsWithFlatFields(const nlohmann::json& entry, const std::set<std::string>& knownKeys, OptionMap& options,
                               std::string& error);
bool ParsePublisherEntry(const nlohmann::json& entry, PublisherConfig& config, std::string& error);
bool ParseTriggerEntry(const nlohmann::json& entry, TriggerConfig& config, std::string& error);
// The configuration text parsed into root: false with the reason when it
// is empty, nests too deeply, is not JSON (with the parser's position:
// "config is not valid JSON at line 3, column 5 (byte offset 41): ...") or is not
// an object.
bool ParseConfigurationText(const std::string& text, nlohmann::json& root, std::string& error);
// The whole text into a configuration; false with the rejection text.
bool ParseDispatcherConfigJson(const nlohmann::json& root, ResultDispatcherConfig& config, std::string& error);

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
bool ValidateDispatcherConfig(const ResultDispatcherConfig& config, const std::set<std::string>& reservedPublishers,
                              const std::set<std::string>& reservedTriggers, std::string& error);

bool SamePublisherConfig(const PublisherConfig& a, const PublisherConfig& b);
bool SameTriggerConfig(const TriggerConfig& a, const TriggerConfig& b);

std::string TrimAscii(const std::string& text);

}  // namespace config
}  // namespace result_dispatcher
