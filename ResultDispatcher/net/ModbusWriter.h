// One Modbus TCP write of holding registers: a fresh connection per call,
// consecutive requests of at most 123 registers (what one request carries),
// stopping at the first failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

ModbusWriteResult WriteHoldingRegisters(const std::string& host, int32_t port, int32_t unit_id, int32_t start,
                                        const std::vector<uint16_t>& registers);

}  // namespace net
}  // namespace result_dispatcher
