// The process-wide hub of the result dispatcher: trigger handlers, result
// listeners, publishers and trigger endpoints, and the dispatch operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ResultDispatcherTypes.h"

namespace spdlog {
class logger;
}

namespace result_dispatcher {
namespace config {
struct WrittenNumbers;
}
class RateLimitedWarner;

// The dispatcher's module logger ("ResultDispatcher", logs/ResultDispatcher.log),
// created on first use and kept for the life of the process.
std::shared_ptr<spdlog::logger> DispatcherLogger();

class ResultDispatcher {
 public:
  static ResultDispatcher& instance();

  ResultDispatcher(const ResultDispatcher&) = delete;
  ResultDispatcher& operator=(const ResultDispatcher&) = delete;

  // Registries.
  void registerCallback(const std::string& algo, ResultCallback callback);
  void unregisterCallback(const std::string& algo);
  void registerTriggerHandler(const std::string& target, TriggerHandler handler);
  void unregisterTriggerHandler(const std::string& target);
  bool registerTriggerAlias(const std::string& alias, const std::string& handlerName);
  void registerPublisher(const std::string& name, std::shared_ptr<IProtocolPublisher> publisher);
  void unregisterPublisher(const std::string& name);
  void registerTriggerProtocol(const std::string& name, std::shared_ptr<ITriggerProtocol> protocol);
  void unregisterTriggerProtocol(const std::string& name);

  // Dispatch.
  TriggerResponse handleTrigger(const TriggerRequest& request);
  void dispatchResult(const std::string& algo, const std::string& result, const std::string& source = std::string());
  void dispatchRegisterValues(const std::string& algo, const std::vector<uint16_t>& registers);

  // Configuration (JSON front, validation and transactional apply).
  bool configureFromJson(const std::string& text);
  // The same; a refusal's reason also goes to reason (empty when applied),
  // as the log line gives it without "ResultDispatcher ", written also when
  // the log level drops that line.
  bool configureFromJson(const std::string& text, std::string& reason);
  bool validateConfigurationJson(const std::string& text);
  bool processConfigurationJson(const std::string& text, bool apply, std::string* reason = nullptr);
  bool configure(const ResultDispatcherConfig& config);
  ResultDispatcherConfig configuredConfiguration();

 private:
  ResultDispatcher();
  ~ResultDispatcher();

  // One configure call: plan, activate, commit (config/DispatcherApply.cpp).
  class ApplyTransaction;
  // configure with what the text wrote the numbers as, for the refusals.
  bool configureWritten(const ResultDispatcherConfig& config, const config::WrittenNumbers* written);

  std::map<std::string, ResultCallback> callbacks;
  std::map<std::string, std::shared_ptr<IProtocolPublisher>> publishers;
  std::set<std::string> managedPublisherNames;
  std::map<std::string, PublisherConfig> appliedPublisherConfigs;
  std::map<std::string, std::shared_ptr<ITriggerProtocol>> triggerProtocols;
  std::set<std::string> managedTriggerNames;
  std::map<std::string, TriggerConfig> appliedTriggerConfigs;
  ResultDispatcherConfig configuration;
  std::map<std::string, TriggerHandler> handlers;
  std::map<std::string, std::string> aliases;
  // The error lines a peer causes with a request (a target no handler
  // serves, a handler that throws): at most one a second each, the others
  // counted.
  std::unique_ptr<RateLimitedWarner> targetMisses;
  std::unique_ptr<RateLimitedWarner> handlerFailures;
  std::mutex configureMutex;
  std::mutex stateMutex;
  // When the running apply began stopping endpoints (steady-clock
  // nanoseconds, 0 while none stops): the sends their handlers still make
  // are bounded from then on.
  std::atomic<int64_t> stopStart{0};
};

}  // namespace result_dispatcher
