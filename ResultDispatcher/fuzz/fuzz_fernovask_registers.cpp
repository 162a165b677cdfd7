// Stock-state results turned into legacy Modbus registers: never more
// registers than the text has members.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_quiet_logs.h"
#include "wire/FernoVaskRegisters.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto regs = result_dispatcher::ExtractFernoVaskRegisters(text);
  if (regs.size() > size) __builtin_trap();
  return 0;
}
