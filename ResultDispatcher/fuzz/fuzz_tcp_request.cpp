// TCP trigger requests through the JSON-line and text codecs (the first byte
// picks the codec), then the reply the request asks for (its own template,
// options and formatter), so template rendering sees peer text too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/TcpMessageCodec.h"

using namespace result_dispatcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kCodecs[] = {"json", "plain_field", "field_text", "default"};
  TriggerConfig config;
  config.options["codec"] = kCodecs[data[0] % 4];
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  TcpTriggerRequest req = TcpMessageCodecRegistry::parseRequest(payload, config, 1);
  TriggerResponse resp;
  resp.code = 0;
  resp.message = "ok";
  resp.result = R"({"boxes":[{"x":1,"y":2}],"code":0})";
  std::string reply = req.parse_ok ? TcpMessageCodecRegistry::buildReply(req, resp, config)
                                   : TcpMessageCodecRegistry::buildErrorReply(req, req.parse_error, config);
  if (reply.empty()) __builtin_trap();  // every request gets an answer
  return 0;
}
