// Request bodies of the request/reply trigger server.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_quiet_logs.h"
#include "triggers/MongooseTriggerRequest.h"

using namespace result_dispatcher;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TriggerConfig config;
  config.options["max_request_bytes"] = "4096";
  // The explicit size keeps zero bytes in the body, and an exception from the parser is not caught
  // here.
  mongoose_trigger::ParseResult r =
      mongoose_trigger::ParseRequest(std::string(reinterpret_cast<const char*>(data), size), config);
  // A refusal must say why; what an accepted body parsed to is not checked.
  if (!r.ok && r.error.empty()) __builtin_trap();
  return 0;
}
