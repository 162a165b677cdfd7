// Publisher "legacy_modbus" (aliases "legacy_modbus_server",
// "ferno_vask_modbus"): a Modbus TCP server serving the slot states of the
// stock-state algorithm as holding registers, one client at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ProtocolDescriptor.h"
#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {

namespace net {
class ModbusServerLoop;
}

class LegacyModbusServerPublisher : public IProtocolPublisher {
 public:
  static constexpr uint16_t kInvalidValue = 0xFFFF;

  // Listens before it returns; throws std::runtime_error when it cannot.
  explicit LegacyModbusServerPublisher(PublisherConfig config);
  ~LegacyModbusServerPublisher() override;

  using IProtocolPublisher::publish;
  void publish(const std::string& algo, const std::string& result) override;
  void publishRegisters(const std::string& algo, const std::vector<uint16_t>& registers) override;

  static ProtocolDescriptor descriptor();

  int32_t port() const { return port_; }

 private:
  void worker();
  bool open(std::string* error, int* stage);
  void updateRegistersFromVector(const std::vector<uint16_t>& values);

  std::atomic<bool> running_{true};  // cleared by the destructor
  std::thread worker_;
  std::mutex stop_mutex_;  // with stop_cv_: the worker's pause before reopening
  std::condition_variable stop_cv_;
  std::mutex registers_mutex_;
  std::vector<uint16_t> registers_;
  int32_t port_ = 502;
  int32_t start_address_ = 256;
  int32_t register_count_ = 16;
  int32_t max_connections_ = 1;
  std::unique_ptr<net::ModbusServerLoop> loop_;
};

}  // namespace result_dispatcher
