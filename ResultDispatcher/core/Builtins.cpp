// The composition root of the dispatcher: the built-in types of both
// factories, the customer-codec table and the customer-codec registration.
// No other file names a concrete trigger, publisher or customer dialect.
#include "core/Builtins.h"

#include <initializer_list>

#include "core/CustomCodecTable.h"
#include "core/ProtocolFactory.h"
#include "core/TextUtil.h"
#include "publishers/GenericForwardPublisher.h"
#include "publishers/LegacyModbusServerPublisher.h"
#include "publishers/ModbusPublisher.h"
#include "publishers/MongooseTcpPublisher.h"
#include "publishers/QxFernoVaskPublisher.h"
#include "rules/RuleRegistry.h"
#include "triggers/MongooseTriggerServer.h"
#include "triggers/NdcTrigger.h"
#include "triggers/PersistentTcpTrigger.h"
#include "wire/SoftpackJsonCommon.h"
#include "wire/TcpMessageCodec.h"
#include "wire/VrekACodec.h"

namespace result_dispatcher {

namespace {

// Returns a test for membership in names. The names are copied into a vector that the returned
// function owns, because the array behind an initializer_list does not outlive the call. lower
// folds only the text being tested, so a list used with it must be written in lower case: with
// {"vreka_codec", "vreka"} and lower set, "VREKA" matches, but an entry "vrekA" could never match.
std::function<bool(const std::string&)> OneOf(std::initializer_list<const char*> names, bool lower = false) {
  std::vector<std::string> list(names.begin(), names.end());
  return [list, lower](const std::string& s) {
    const std::string v = lower ? text::LowerAscii(s) : s;
    for (const auto& n : list) {
      if (v == n) return true;
    }
    return false;
  };
}

}  // namespace

void RegisterBuiltinPublishers() {
  // Order matters: it is the order descriptors() lists the types in.
  ProtocolPublisherFactory::registerProtocol(MongooseTcpPublisher::descriptor(), [](const PublisherConfig& c) {
    return std::make_shared<MongooseTcpPublisher>(c);
  });
  // ModbusPublisher is built from its own settings, so ConfigFrom translates the general
  // PublisherConfig first; the other publishers here take it as it is.
  ProtocolPublisherFactory::registerProtocol(ModbusPublisher::descriptor(), [](const PublisherConfig& c) {
    return std::make_shared<ModbusPublisher>(ModbusPublisher::ConfigFrom(c));
  });
  ProtocolPublisherFactory::registerProtocol(LegacyModbusServerPublisher::descriptor(), [](const PublisherConfig& c) {
    return std::make_shared<LegacyModbusServerPublisher>(c);
  });
  ProtocolPublisherFactory::registerProtocol(QxFernoVaskPublisher::descriptor(), [](const PublisherConfig& c) {
    return std::make_shared<QxFernoVaskPublisher>(c);
  });
  // One class serves three descriptors. The creator is the same for each and captures nothing, so
  // an instance can learn whether it is HTTP, UDP or TCP only from the PublisherConfig it
  // receives.
  for (const ProtocolDescriptor& d :
       {GenericForwardPublisher::descriptorHttp(), GenericForwardPublisher::descriptorUdp(),
        GenericForwardPublisher::descriptorTcp()}) {
    ProtocolPublisherFactory::registerProtocol(
        d, [](const PublisherConfig& c) { return std::make_shared<GenericForwardPublisher>(c); });
  }
  // The rule-defined types come last.
  rule::RegisterRuleProtocols();
}

// Builds the publisher directly, without a factory lookup. The result is never null: a constructor
// that fails leaves by exception.
std::shared_ptr<IProtocolPublisher> CreateLegacyModbusPublisher(const PublisherConfig& config) {
  return std::make_shared<LegacyModbusServerPublisher>(config);
}

void RegisterBuiltinTriggers() {
  // Codecs go in before the trigger types, so the codec names that CustomCodecTable yields are
  // registered before a trigger can be created through these entries.
  RegisterResultDispatcherCustomTcpCodecs();
  // The creators here ignore their TriggerConfig, unlike those of the publishers; whatever a
  // trigger needs from it has to reach the object after construction.
  TriggerProtocolFactory::registerProtocol(MongooseTriggerServer::descriptor(), [](const TriggerConfig&) {
    return std::make_shared<MongooseTriggerServer>();
  });
  TriggerProtocolFactory::registerProtocol(PersistentTcpTrigger::descriptor(), [](const TriggerConfig&) {
    return std::make_shared<PersistentTcpTrigger>();
  });
  TriggerProtocolFactory::registerProtocol(NdcTrigger::descriptor(),
                                           [](const TriggerConfig&) { return std::make_shared<NdcTrigger>(); });
  // The rule-defined types come last.
  rule::RegisterRuleProtocols();
}

// Built on the first call and kept until exit, so callers may hold the reference. Type aliases
// match case-sensitively in every row, codec names case-insensitively in the first row only:
// "VREKA" is no trigger alias, yet as codec_type it selects "vrekA_codec". Names are compared
// whole and none stands in two rows, so "pendrel_softpack_json" does not fall into the
// "softpack_json" row. Each canonical codec also matches its own row, so a name already normalised
// stays as it is.
const std::vector<CustomCodecRule>& CustomCodecTable() {
  static const std::vector<CustomCodecRule> rows = {
      {OneOf({"vrekA", "vreka", "vrekA_tcp", "vreka_tcp"}), OneOf({"vreka_codec", "vreka"}, true), "vrekA_codec",
       false},
      {OneOf(
           {"pendrel_softpack_json", "pendrel_softpack_json_tcp", "torvan_softpack_json", "torvan_softpack_json_tcp"}),
       OneOf({"pendrel_softpack_json_codec", "pendrel_softpack_json", "torvan_softpack_json_codec",
              "torvan_softpack_json"}),
       "pendrel_softpack_json_codec", true},
      {OneOf({"softpack_json", "softpack_json_tcp", "formal_softpack_json", "formal_softpack_json_tcp"}),
       OneOf({"softpack_json_codec", "softpack_json", "formal_softpack_json_codec", "formal_softpack_json"}),
       "softpack_json_codec", true},
      {OneOf({"plain_softpack_json", "plain_softpack_json_tcp", "softpack_json_no_header",
              "softpack_json_no_header_tcp"}),
       OneOf({"plain_softpack_json_codec", "plain_softpack_json", "softpack_json_no_header_codec",
              "softpack_json_no_header"}),
       "plain_softpack_json_codec", true},
  };
  return rows;
}

// One call for each row of CustomCodecTable; a new row needs its codec registered here too.
void RegisterResultDispatcherCustomTcpCodecs() {
  RegistervrekACodec();
  RegisterPendrelSoftpackJsonCodec();
  RegisterFormalSoftpackJsonCodec();
  RegisterPlainSoftpackJsonCodec();
}

}  // namespace result_dispatcher
