// The formal soft-pack dialect: replies echo the soft-pack type as the
// request sent it ({"result","type","pos"}); the request may set the pose
// limit; a failed run logs no warning of its own.
#include "core/ModuleLog.h"
#include "wire/SoftpackJsonCommon.h"

namespace result_dispatcher {

namespace {

const softpack::Dialect kFormal = {"Formal softpack", "formal softpack", &FormalSoftpackLogger, "", true, true, false};

}  // namespace

std::shared_ptr<spdlog::logger> FormalSoftpackLogger() {
  static const std::shared_ptr<spdlog::logger> logger = MakeModuleLogger("ResultDispatcherFormalSoftpack");
  return logger;
}

TcpTriggerRequest ParseFormalRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence) {
  return softpack::ParseDialectRequest(kFormal, payload, config, sequence);
}

std::string BuildFormalReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                             const TriggerConfig& config) {
  return softpack::BuildDialectReply(kFormal, request, response, config);
}

void RegisterFormalSoftpackJsonCodec() {
  TcpMessageCodecRegistry::registerCodec("softpack_json_codec", softpack::DialectCodec(kFormal));
  TcpMessageCodecRegistry::registerDescriptor(softpack::DialectDescriptor("softpack_json_codec", "正式软包 JSON"));
}

}  // namespace result_dispatcher
