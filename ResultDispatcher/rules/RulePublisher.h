// A result forwarder defined by a protocol-rule file: filters and send mode,
// the rule's payload template and framing, delivery by the forward
// transport (client sends, or the payload of the publisher's own server).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/RateLimitedWarner.h"
#include "core/ResultDispatcherTypes.h"
#include "rules/RuleModel.h"

namespace result_dispatcher {
namespace rule {

class RulePublisher : public IProtocolPublisher {
 public:
  struct ModbusServerState;
  struct GenericServerState;
  // Wall clock in ms since the epoch; replaceable for tests.
  using Clock = int64_t (*)();

  // Throws std::runtime_error naming transport and address when the
  // publisher's own server cannot listen.
  RulePublisher(PublisherConfig config, ProtocolRule rule);
  ~RulePublisher() override;

  void publish(const std::string& algo, const std::string& result) override;
  void publish(const std::string& algo, const std::string& result, const std::string& source) override;

  bool shouldSend(const std::string& algo, const std::string& result, const std::string& source);
  std::string buildFrame(const std::string& algo, const std::string& result, const std::string& source, uint64_t seq,
                         bool* truncated) const;
  std::string buildFrame(const std::string& algo, const std::string& result, const std::string& source) const;
  // Delivers one frame by a client transport; false when it did not arrive
  // (nothing to send to counts as delivered).
  bool sendBytes(const std::string& bytes);

  // The port a server transport binds: a port below 1 is 502 for
  // "modbus_server" and 9002 for the generic servers.
  static int32_t ServerListenPort(const std::string& transport, int32_t port) {
    return port >= 1 ? port : (transport == "modbus_server" ? 502 : 9002);
  }
  static int32_t OptionMapInt(const std::map<std::string, std::string>& map, const std::string& key, int32_t fallback);

  const ProtocolRule& rule() const { return rule_; }
  const PublisherConfig& config() const { return config_; }
  void setClockForTest(Clock clock) { clock_ = clock; }

 private:
  std::string sendKey(const std::string& algo, const std::string& source) const;
  void restoreOnChange(const std::string& key, bool had, const std::string& previous);
  void startModbusServer();
  void updateModbusRegisters(const std::string& frame);
  void stopModbusServer();
  void startGenericServer();
  void updateGenericServerPayload(const std::string& frame);
  void stopGenericServer();

  PublisherConfig config_;
  ProtocolRule rule_;
  std::map<std::string, std::string> vars_;
  std::shared_ptr<ModbusServerState> modbus_state_;
  std::thread modbus_thread_;
  std::shared_ptr<GenericServerState> generic_state_;  // its event loop owns the server thread
  std::mutex send_state_mutex_;
  std::map<std::string, std::string> last_frames_;
  std::map<std::string, int64_t> last_send_ms_;
  std::atomic<uint64_t> sequence_{0};
  Clock clock_;
  RateLimitedWarner failures_;
};

}  // namespace rule
}  // namespace result_dispatcher
