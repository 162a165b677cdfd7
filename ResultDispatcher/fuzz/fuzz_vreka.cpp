// VREK-A requests and algorithm results: the input is the request text and
// also the result the fixed-slot frame is built from.
#include <cstddef>
#include <cstdint>
#include <string>

#include <spdlog/spdlog.h>

#include "fuzz_quiet_logs.h"
#include "wire/VrekACodec.h"

using namespace result_dispatcher;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TriggerConfig config;
  TcpTriggerRequest req = vreka::ParseRequest(text, config, 1);
  const std::string frame = req.parse_ok ? vreka::BuildReply(req, TriggerResponse{0, "ok", text}, config)
                                         : vreka::BuildErrorReply(req, req.parse_error, config);
  // "3DA" + count + 1 to 6 slots + "AOK", digits, signs and A only.
  if (frame.compare(0, 3, "3DA") != 0 || frame.size() < 6 || frame.compare(frame.size() - 3, 3, "AOK") != 0)
    __builtin_trap();
  for (char c : frame) {
    if (!(c == 'A' || c == '-' || c == 'D' || c == 'O' || c == 'K' || (c >= '0' && c <= '9'))) __builtin_trap();
  }
  return 0;
}
