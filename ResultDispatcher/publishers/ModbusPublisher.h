// Publisher "modbus" (aliases "modbus_tcp", "modbus_client"): a Modbus TCP
// client writing results into a PLC's holding registers, as packed text or
// as register values the host computed. The connection opens on first use,
// stays open between writes and is dropped after a failed one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/ProtocolDescriptor.h"
#include "core/RateLimitedWarner.h"
#include "core/ResultDispatcherTypes.h"
#include "net/ModbusWriter.h"

namespace result_dispatcher {

class ModbusPublisher : public IProtocolPublisher {
 public:
  struct Config {
    std::string name = "modbus";  // the configuration entry's, for log lines
    std::string host;
    int32_t port = 1502;
    int32_t unit_id = 1;
    int32_t start_address = 0;
    uint64_t max_registers = 64;
  };

  explicit ModbusPublisher(Config config);
  ~ModbusPublisher() override;

  using IProtocolPublisher::publish;
  void publish(const std::string& algo, const std::string& result) override;
  void publishRegisters(const std::string& algo, const std::vector<uint16_t>& registers) override;
  // New settings; the connection is dropped and the next write reconnects.
  void updateConfig(Config config);

  // The configuration's settings as the publisher factory derives them.
  static Config ConfigFrom(const PublisherConfig& config);
  static ProtocolDescriptor descriptor();

 private:
  bool connectLocked();
  void disconnectLocked();
  // Writes under the held mutex; a failure drops the connection.
  bool writeLocked(const std::vector<uint16_t>& registers, net::ModbusWriteResult& result);

  // A failed connection or write, through the warner.
  void warnFailure(const net::ModbusWriteResult& result);

  Config config_;
  RateLimitedWarner failures_;
  net::ModbusClient client_;
  std::mutex mutex_;
};

}  // namespace result_dispatcher
