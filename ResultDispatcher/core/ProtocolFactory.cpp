/*
 * Keeps two separate registries, one for publishers and one for triggers, that map type names and
 * aliases to creators and listener hooks and hold the descriptors. Lookups first make sure the
 * built-in types are registered, then copy the callable out under the registry's mutex and call it
 * after the lock is gone. Registering replaces what a name had before, and unregistering takes it
 * out again. The option readers at the end turn a publisher's text options into Modbus client
 * settings, falling back to defaults for absent or unreadable values.
 */
#include "core/ProtocolFactory.h"

#include "core/TextUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/Builtins.h"
#include "core/ResultDispatcher.h"

namespace result_dispatcher {

namespace {

// One factory's tables; Creator is the publisher or trigger creator type,
// Hook its listener hook.
template <typename Creator, typename Hook>
struct FactoryState {
  // Guards the two maps and the descriptor list. It is not recursive, so no creator or hook is
  // called while it is held; such a call may come back into the factory.
  std::mutex mutex;
  // Every alias has its own entry with a copy of the creator, so a lookup needs no alias
  // resolution.
  std::map<std::string, Creator> creators;
  std::map<std::string, Hook> listeners;
  std::vector<ProtocolDescriptor> descriptors;
  // Used with call_once outside the mutex, because the built-ins take that mutex themselves when
  // they register.
  std::once_flag builtins;

  void registerCreator(const std::string& type, Creator creator) {
    if (type.empty() || !creator) return;
    // Declared before the lock's scope so that it outlives it. For a new name the slot starts
    // empty and old stays empty too.
    Creator old;
    {
      std::lock_guard<std::mutex> lock(mutex);
      Creator& slot = creators[type];
      old = std::move(slot);
      slot = std::move(creator);
    }
    // the replaced creator is destroyed outside the lock
  }

  void registerDescriptor(const ProtocolDescriptor& d, const char* direction) {
    if (d.type.empty()) return;
    // The copy lets the factory stamp its own direction over whatever the caller's descriptor
    // says.
    ProtocolDescriptor copy = d;
    copy.direction = direction;
    std::lock_guard<std::mutex> lock(mutex);
    // Replacing in place keeps one descriptor per type and its position in the list;
    // unregisterProtocol relies on there being just one.
    for (auto& existing : descriptors) {
      if (existing.type == copy.type) {
        existing = std::move(copy);
        return;
      }
    }
    descriptors.push_back(std::move(copy));
  }

  void registerProtocol(const ProtocolDescriptor& d, const Creator& creator, const char* direction,
                        const Hook& listener = Hook()) {
    registerCreator(d.type, creator);
    for (const auto& alias : d.aliases) registerCreator(alias, creator);
    // An empty creator leaves creators and hooks as they are, and only the descriptor is stored.
    // The lock is taken inside this block because registerCreator and registerDescriptor each lock
    // the same mutex.
    if (!d.type.empty() && creator) {
      // a type registered again without a hook loses the old one
      std::vector<std::string> names(1, d.type);
      names.insert(names.end(), d.aliases.begin(), d.aliases.end());
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& name : names) {
        if (name.empty()) continue;
        if (listener)
          listeners[name] = listener;
        else
          listeners.erase(name);
      }
    }
    registerDescriptor(d, direction);
  }

  template <typename Config>
  bool claim(const Config& config, ListenerClaim& out) {
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = listeners.find(config.type);
      if (it == listeners.end()) return false;
      hook = it->second;
    }
    // The stored hook cannot be empty, since registerProtocol erases the name instead of storing
    // an empty one. An exception from the hook passes through to the caller.
    return hook(config, out);
  }

  void unregisterProtocol(const std::string& type, const std::vector<std::string>& aliases) {
    if (type.empty()) return;
    // Declared before the lock, so it is destroyed after the mutex is released and the creators'
    // captured objects are torn down outside it.
    std::vector<Creator> removed;
    std::lock_guard<std::mutex> lock(mutex);
    auto take = [&](const std::string& key) {
      listeners.erase(key);
      auto it = creators.find(key);
      if (it == creators.end()) return;
      removed.push_back(std::move(it->second));
      creators.erase(it);
    };
    take(type);
    // Only the aliases passed in are removed; they are not looked up in the descriptor, so one
    // left out keeps its creator and hook.
    for (const auto& a : aliases) take(a);
    for (auto it = descriptors.begin(); it != descriptors.end(); ++it) {
      if (it->type == type) {
        descriptors.erase(it);
        break;
      }
    }
  }

  Creator find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = creators.find(key);
    // Returns a copy, which stays callable even if another thread unregisters the type meanwhile;
    // an unknown key gives an empty function.
    return it == creators.end() ? Creator() : it->second;
  }

  bool has(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    return creators.count(key) != 0;
  }

  std::vector<ProtocolDescriptor> list() {
    std::lock_guard<std::mutex> lock(mutex);
    // A snapshot: later registrations do not change a list already handed out.
    return descriptors;
  }
};

// A function-local static is built on first use, so code that registers a type during static
// initialization finds the tables ready.
FactoryState<PublisherCreator, PublisherListenerHook>& PublisherState() {
  static FactoryState<PublisherCreator, PublisherListenerHook> s;
  return s;
}

FactoryState<TriggerCreator, TriggerListenerHook>& TriggerState() {
  static FactoryState<TriggerCreator, TriggerListenerHook> s;
  return s;
}

// If registration throws, call_once leaves the flag unset and the next call tries again. The
// register functions do not call this themselves, as a built-in registering through them would
// wait on its own call_once.
void EnsurePublisherBuiltins() { std::call_once(PublisherState().builtins, RegisterBuiltinPublishers); }

void EnsureTriggerBuiltins() { std::call_once(TriggerState().builtins, RegisterBuiltinTriggers); }

// Bridges int64_t and long long, which are different types on some platforms, so their pointers do
// not mix. out is untouched on failure.
bool ReadLeadingInt64(const std::string& s, long long& out) {
  int64_t v = 0;
  if (!text::LeadingInt64(s, &v)) return false;
  out = static_cast<long long>(v);
  return true;
}

}  // namespace

std::shared_ptr<IProtocolPublisher> ProtocolPublisherFactory::create(const PublisherConfig& config) {
  EnsurePublisherBuiltins();
  // The creator runs without the lock, so a slow constructor does not hold up other lookups.
  PublisherCreator creator = PublisherState().find(config.type.empty() ? "mongoose_tcp" : config.type);
  if (!creator) return nullptr;
  return creator(config);
}

bool ProtocolPublisherFactory::supports(const std::string& type) {
  EnsurePublisherBuiltins();
  // An empty type is not supported by this test, although create takes it as mongoose_tcp.
  return !type.empty() && PublisherState().has(type);
}

void ProtocolPublisherFactory::registerCreator(const std::string& type, PublisherCreator creator) {
  PublisherState().registerCreator(type, std::move(creator));
}

void ProtocolPublisherFactory::registerDescriptor(const ProtocolDescriptor& descriptor) {
  PublisherState().registerDescriptor(descriptor, "forward");
}

void ProtocolPublisherFactory::registerProtocol(const ProtocolDescriptor& descriptor, PublisherCreator creator) {
  PublisherState().registerProtocol(descriptor, creator, "forward");
}

void ProtocolPublisherFactory::registerProtocol(const ProtocolDescriptor& descriptor, PublisherCreator creator,
                                                PublisherListenerHook listener) {
  PublisherState().registerProtocol(descriptor, creator, "forward", listener);
}

bool ProtocolPublisherFactory::listenerClaim(const PublisherConfig& config, ListenerClaim& claim) {
  EnsurePublisherBuiltins();
  return PublisherState().claim(config, claim);
}

void ProtocolPublisherFactory::ensureLegacyModbusPublisher() {
  static std::once_flag once;
  std::call_once(once, [] {
    PublisherConfig config;
    config.name = "modbus";
    config.type = "legacy_modbus_server";
    // Built directly and not through create, so this publisher does not depend on the creator
    // table.
    ResultDispatcher::instance().registerPublisher("modbus", CreateLegacyModbusPublisher(config));
  });
}

void ProtocolPublisherFactory::unregisterProtocol(const std::string& type, const std::vector<std::string>& aliases) {
  PublisherState().unregisterProtocol(type, aliases);
}

std::vector<ProtocolDescriptor> ProtocolPublisherFactory::descriptors() {
  EnsurePublisherBuiltins();
  return PublisherState().list();
}

std::shared_ptr<ITriggerProtocol> TriggerProtocolFactory::create(const TriggerConfig& config) {
  EnsureTriggerBuiltins();
  // Trigger types live in their own tables, so one name can stand for both a publisher and a
  // trigger, as mongoose_tcp does here.
  TriggerCreator creator = TriggerState().find(config.type.empty() ? "mongoose_tcp" : config.type);
  if (!creator) return nullptr;
  return creator(config);
}

bool TriggerProtocolFactory::supports(const std::string& type) {
  EnsureTriggerBuiltins();
  return !type.empty() && TriggerState().has(type);
}

void TriggerProtocolFactory::registerCreator(const std::string& type, TriggerCreator creator) {
  TriggerState().registerCreator(type, std::move(creator));
}

void TriggerProtocolFactory::registerDescriptor(const ProtocolDescriptor& descriptor) {
  TriggerState().registerDescriptor(descriptor, "trigger");
}

void TriggerProtocolFactory::registerProtocol(const ProtocolDescriptor& descriptor, TriggerCreator creator) {
  TriggerState().registerProtocol(descriptor, creator, "trigger");
}

void TriggerProtocolFactory::registerProtocol(const ProtocolDescriptor& descriptor, TriggerCreator creator,
                                              TriggerListenerHook listener) {
  TriggerState().registerProtocol(descriptor, creator, "trigger", listener);
}

bool TriggerProtocolFactory::listenerClaim(const TriggerConfig& config, ListenerClaim& claim) {
  EnsureTriggerBuiltins();
  return TriggerState().claim(config, claim);
}

void TriggerProtocolFactory::unregisterProtocol(const std::string& type, const std::vector<std::string>& aliases) {
  TriggerState().unregisterProtocol(type, aliases);
}

std::vector<ProtocolDescriptor> TriggerProtocolFactory::descriptors() {
  EnsureTriggerBuiltins();
  return TriggerState().list();
}

int32_t FactoryOptionInt(const OptionMap& options, const std::string& key, int32_t def) {
  auto it = options.find(key);
  if (it == options.end()) return def;
  long long v = 0;
  // A number outside the 32-bit range gives the default and is not clamped: 3000000000 with
  // default 1 gives 1.
  if (!ReadLeadingInt64(it->second, v) || v < INT32_MIN || v > INT32_MAX) return def;
  return static_cast<int32_t>(v);
}

int64_t FactoryOptionInt64(const OptionMap& options, const std::string& key, int64_t def) {
  auto it = options.find(key);
  if (it == options.end()) return def;
  long long v = 0;
  if (!ReadLeadingInt64(it->second, v)) return def;
  return static_cast<int64_t>(v);
}

ModbusClientSettings ModbusClientSettingsFromConfig(const PublisherConfig& config) {
  ModbusClientSettings s;
  s.host = config.host;
  // A configured port of 9001 gives way to modbus_port, or to 1502 when that is absent or
  // unreadable; any other port is taken as it is.
  s.port = config.port == 9001 ? FactoryOptionInt(config.options, "modbus_port", 1502) : config.port;
  // The inner call serves as the default of the outer one, so slave_id wins over unit_id. With
  // slave_id 7 and unit_id 3 the result is 7; with slave_id absent or unreadable it is 3, and with
  // neither it is 1.
  s.unit_id = FactoryOptionInt(config.options, "slave_id", FactoryOptionInt(config.options, "unit_id", 1));
  s.start_register =
      FactoryOptionInt(config.options, "start_address", FactoryOptionInt(config.options, "start_register", 0));
  const int64_t maxRegs = FactoryOptionInt64(config.options, "max_registers", 0);
  // Zero, negative, absent and unreadable limits all end up as 64.
  s.max_registers = maxRegs > 0 ? maxRegs : 64;
  return s;
}

}  // namespace result_dispatcher
