// Plain records passed between the dispatcher, its trigger endpoints, its
// publishers and the host, and the three interfaces every endpoint and
// publisher implements.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace result_dispatcher {

using OptionMap = std::map<std::string, std::string>;

// One request handed to a trigger handler.
struct TriggerRequest {
  std::string target;
  int32_t algorithm_type = 0;
  int32_t work_id = -1;  // -1: none given
  std::string param;
  bool camera_soft_trigger = false;
  int32_t timeout_ms = 5000;
  OptionMap options;
};

// A handler's answer. code 0 = success.
struct TriggerResponse {
  int32_t code = 0;
  std::string message = "ok";
  std::string result;
};

// Configuration of one trigger endpoint.
struct TriggerConfig {
  std::string name;
  std::string type = "mongoose_tcp";
  std::string listen_host = "0.0.0.0";
  int32_t listen_port = 9000;
  bool enabled = true;
  int32_t timeout_ms = 5000;
  std::string default_target;
  OptionMap options;
};

// Configuration of one publisher.
struct PublisherConfig {
  std::string name;
  std::string type = "mongoose_tcp";
  std::string host = "127.0.0.1";
  int32_t port = 9001;
  bool enabled = true;
  int32_t timeout_ms = 1000;
  std::string line_delimiter = "\n";
  OptionMap options;
};

// One whole dispatcher configuration, entries in the order given.
struct ResultDispatcherConfig {
  std::vector<PublisherConfig> publishers;
  std::vector<TriggerConfig> triggers;
};

// An empty handler object counts as absent.
using TriggerHandler = std::function<TriggerResponse(const TriggerRequest&)>;
// Result listener: (algorithm name, result text).
using ResultCallback = std::function<void(const std::string&, const std::string&)>;

// Something that sends algorithm results somewhere.
class IProtocolPublisher {
 public:
  virtual ~IProtocolPublisher() = default;
  virtual void publish(const std::string& algo, const std::string& result) = 0;
  // The dispatcher always calls this form; the source is dropped by default.
  virtual void publish(const std::string& algo, const std::string& result, const std::string& source) {
    (void)source;
    publish(algo, result);
  }
  // A result already packed into 16-bit registers; only Modbus-style
  // publishers care.
  virtual void publishRegisters(const std::string& algo, const std::vector<uint16_t>& registers) {
    (void)algo;
    (void)registers;
  }
};

// A trigger endpoint. start may be called again after stop; stop must be
// harmless on an endpoint that never started or failed to start.
class ITriggerProtocol {
 public:
  virtual ~ITriggerProtocol() = default;
  virtual bool start(const TriggerConfig& config, TriggerHandler handler) = 0;
  virtual void stop() = 0;
};

// Optional second interface of a publisher that can take a new configuration
// without being rebuilt.
class IReconfigurablePublisher {
 public:
  // A prepared, not yet visible reconfiguration; dropping it without commit
  // leaves the publisher as it was.
  class PreparedUpdate {
   public:
    virtual ~PreparedUpdate() = default;
    virtual void commit() = 0;
  };

  virtual ~IReconfigurablePublisher() = default;
  // Empty pointer: cannot be updated in place. Throwing refuses the apply.
  virtual std::unique_ptr<PreparedUpdate> prepareUpdate(const PublisherConfig& config) = 0;
};

}  // namespace result_dispatcher
