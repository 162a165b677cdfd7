// Register writes as a Modbus server receives them (the PDU from the
// function code on): the values never exceed what the request announces
// nor what it carries.
#include <cstddef>
#include <cstdint>

#include "fuzz_quiet_logs.h"
#include "wire/ModbusRegisters.h"

using namespace result_dispatcher::rule;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ModbusWriteRequest w;
  if (!ParseModbusWriteRequest(data, size, w)) {
    if (!w.values.empty()) __builtin_trap();
    return 0;
  }
  if (w.function == 6 && (w.values.size() != 1 || w.quantity != 1)) __builtin_trap();
  if (w.function == 16 && (w.values.size() > static_cast<size_t>(w.quantity) || 6 + 2 * w.values.size() > size))
    __builtin_trap();
  return 0;
}
