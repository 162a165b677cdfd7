// Replies and payloads as the Modbus endpoints turn them into registers:
// the first byte picks the converter and the payload mode.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_quiet_logs.h"
#include "wire/ModbusRegisters.h"

using namespace result_dispatcher::rule;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const kModes[] = {"registers", "string", "text", "bytes"};
  switch (data[0] % 5) {
    case 4: ModbusReplyToRegisters(text); break;
    default: {
      const auto regs = ModbusPayloadToRegisters(text, kModes[data[0] % 5]);
      if (data[0] % 5 != 0 && (regs.empty() || regs[0] != (text.size() < 65535 ? text.size() : 65535)))
        __builtin_trap();
    }
  }
  return 0;
}
