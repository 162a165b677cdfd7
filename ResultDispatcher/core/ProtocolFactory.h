// The two process-wide factories that build publishers and trigger endpoints
// from their configuration records, with the self-descriptions of every type.
// Built-in types register on the first create/supports/descriptors call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ProtocolDescriptor.h"
#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {

using PublisherCreator = std::function<std::shared_ptr<IProtocolPublisher>(const PublisherConfig&)>;
using TriggerCreator = std::function<std::shared_ptr<ITriggerProtocol>(const TriggerConfig&)>;

// The endpoint a configured publisher or trigger binds by itself, as its
// type tells configuration validation.
struct ListenerClaim {
  bool udp = false;
  std::string host;  // as configured; empty = every address
  int32_t port = 0;
};
// true (claim filled) when an endpoint of that configuration listens; false
// leaves the decision to configuration's own rules.
using PublisherListenerHook = std::function<bool(const PublisherConfig&, ListenerClaim&)>;
using TriggerListenerHook = std::function<bool(const TriggerConfig&, ListenerClaim&)>;

class ProtocolPublisherFactory {
 public:
  // Key: the config's type, "mongoose_tcp" when empty. Empty pointer for an
  // unknown key; a creator's exception passes through.
  static std::shared_ptr<IProtocolPublisher> create(const PublisherConfig& config);
  static bool supports(const std::string& type);
  static void registerCreator(const std::string& type, PublisherCreator creator);
  static void registerDescriptor(const ProtocolDescriptor& descriptor);
  static void registerProtocol(const ProtocolDescriptor& descriptor, PublisherCreator creator);
  // The same, with the hook that tells where such a publisher listens
  // (removed again by unregisterProtocol).
  static void registerProtocol(const ProtocolDescriptor& descriptor, PublisherCreator creator,
                               PublisherListenerHook listener);
  static void unregisterProtocol(const std::string& type, const std::vector<std::string>& aliases);
  static std::vector<ProtocolDescriptor> descriptors();
  // Asks the hook of the configuration's type; false without one.
  static bool listenerClaim(const PublisherConfig& config, ListenerClaim& claim);
  // Once per process: the legacy Modbus server publisher (default
  // configuration, type "legacy_modbus_server") registered with the
  // dispatcher under the name "modbus". A failed attempt throws and leaves
  // the next call to try again.
  static void ensureLegacyModbusPublisher();
};

class TriggerProtocolFactory {
 public:
  static std::shared_ptr<ITriggerProtocol> create(const TriggerConfig& config);
  static bool supports(const std::string& type);
  static void registerCreator(const std::string& type, TriggerCreator creator);
  static void registerDescriptor(const ProtocolDescriptor& descriptor);
  static void registerProtocol(const ProtocolDescriptor& descriptor, TriggerCreator creator);
  static void registerProtocol(const ProtocolDescriptor& descriptor, TriggerCreator creator,
                               TriggerListenerHook listener);
  static void unregisterProtocol(const std::string& type, const std::vector<std::string>& aliases);
  static std::vector<ProtocolDescriptor> descriptors();
  static bool listenerClaim(const TriggerConfig& config, ListenerClaim& claim);
};

// The option reader of the factories: a leading decimal number (blanks and
// one sign allowed, digits up to the first non-digit) within the int range,
// else the default; absent keys give the default.
int32_t FactoryOptionInt(const OptionMap& options, const std::string& key, int32_t def);
int64_t FactoryOptionInt64(const OptionMap& options, const std::string& key, int64_t def);

// The connection settings of a Modbus TCP client publisher as the factory
// derives them from a PublisherConfig and its options.
struct ModbusClientSettings {
  std::string host;
  int32_t port = 1502;
  int32_t unit_id = 1;
  int32_t start_register = 0;
  int64_t max_registers = 64;
};
ModbusClientSettings ModbusClientSettingsFromConfig(const PublisherConfig& config);

}  // namespace result_dispatcher
