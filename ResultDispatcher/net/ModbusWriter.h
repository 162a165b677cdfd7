// Modbus TCP writes of holding registers: consecutive requests of at most
// 123 registers (what one request carries), stopping at the first failure.
// A client keeps its connection between writes; the free function opens a
// fresh one per call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _modbus modbus_t;

namespace result_dispatcher {
namespace net {

constexpr size_t kModbusMaxWriteRegisters = 123;

struct ModbusWriteResult {
  bool context = false;  // a libmodbus context could be created
  bool connected = false;
  bool ok = false;           // every register written
  int32_t failed_start = 0;  // first register of the failed request
  int32_t failed_count = 0;
  std::string error;  // libmodbus' text of the failure
};

class ModbusClient {
 public:
  ModbusClient() = default;
  ~ModbusClient();
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  // Connects unless connected; result.context/connected/error tell how far
  // it got (a failed attempt leaves no context behind).
  ModbusWriteResult Connect(const std::string& host, int32_t port, int32_t unit_id);
  // Writes over the open connection; result.ok false names the failed
  // request. The connection stays as it is: the caller decides.
  ModbusWriteResult Write(int32_t start, const std::vector<uint16_t>& registers);
  void Disconnect();
  bool connected() const { return ctx_ != nullptr; }

 private:
  modbus_t* ctx_ = nullptr;
};

// Why a write did not land: "refused", "timed out connecting", "no reply
// writing N registers at A", ... with libmodbus' text; empty when it did.
std::string FailureReason(const ModbusWriteResult& result);

ModbusWriteResult WriteHoldingRegisters(const std::string& host, int32_t port, int32_t unit_id, int32_t start,
                                        const std::vector<uint16_t>& registers);

}  // namespace net
}  // namespace result_dispatcher
