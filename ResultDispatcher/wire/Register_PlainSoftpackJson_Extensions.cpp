// The header-less soft-pack dialect: the bare pose-result JSON; the request
// may set the pose limit.
#include "core/ModuleLog.h"
#include "wire/SoftpackJsonCommon.h"

namespace result_dispatcher {

namespace {

// Empty header, pose limit taken from the request, no type in the reply, and a warning on a failed
// run. DialectCodec keeps this object's address, so it must live as long as the registered codec.
const softpack::Dialect kPlain = {"plain softpack", "plain softpack", &PlainSoftpackLogger, "", true, false, true};

}  // namespace

std::shared_ptr<spdlog::logger> PlainSoftpackLogger() {
  // Created on the first call; the dialect holds the function's address, not a logger.
  static const std::shared_ptr<spdlog::logger> logger = MakeModuleLogger("ResultDispatcherPlainSoftpack");
  return logger;
}

TcpTriggerRequest ParsePlainSoftpackRequest(const std::string& payload, const TriggerConfig& config,
                                            uint64_t sequence) {
  return softpack::ParseDialectRequest(kPlain, payload, config, sequence);
}

std::string BuildPlainSoftpackReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                                    const TriggerConfig& config) {
  return softpack::BuildDialectReply(kPlain, request, response, config);
}

void RegisterPlainSoftpackJsonCodec() {
  // The codec and its descriptor are registered under the same name, so rename both together.
  TcpMessageCodecRegistry::registerCodec("plain_softpack_json_codec", softpack::DialectCodec(kPlain));
  TcpMessageCodecRegistry::registerDescriptor(
      softpack::DialectDescriptor("plain_softpack_json_codec", "无包头软包 JSON"));
}

}  // namespace result_dispatcher
