// Dispatcher configuration JSON through its validating entry point (parse,
// every entry's checks, nothing started).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ResultDispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  result_dispatcher::ResultDispatcher::instance().validateConfigurationJson(
      std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
