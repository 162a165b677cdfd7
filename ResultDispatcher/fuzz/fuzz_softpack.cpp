// Soft-pack requests and algorithm results through the three dialects: the
// first byte picks the dialect; the rest is the request a robot sends and
// also the result the reply is built from, so the options the request sets
// (limits, decimals, field lists, handedness) steer the reply side.
#include <cstddef>
#include <cstdint>
#include <string>

#include <spdlog/spdlog.h>

#include "fuzz_quiet_logs.h"
#include "wire/SoftpackJsonCommon.h"

using namespace result_dispatcher;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TriggerConfig config;
  config.options["send_count"] = "3";
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  TcpTriggerRequest req;
  std::string reply;
  switch (data[0] % 3) {
    case 0:
      req = ParsePendrelRequest(text, config, 1);
      reply = BuildPendrelReply(req, TriggerResponse{0, "ok", text}, config);
      if (reply.compare(0, 2, "\x7F\x7F") != 0) __builtin_trap();
      break;
    case 1:
      req = ParsePlainSoftpackRequest(text, config, 1);
      reply = BuildPlainSoftpackReply(req, TriggerResponse{0, "ok", text}, config);
      break;
    default:
      req = ParseFormalRequest(text, config, 1);
      reply = BuildFormalReply(req, TriggerResponse{0, "ok", text}, config);
      break;
  }
  // Every reply is one JSON object (after the Pendrel header).
  const std::string body = reply.substr(reply[0] == '\x7F' ? 2 : 0);
  if (!softpack::Json::accept(body)) __builtin_trap();
  (void)softpack::UnwrapResultJson(text);
  return 0;
}
