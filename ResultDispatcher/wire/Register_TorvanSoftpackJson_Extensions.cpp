// The Pendrel soft-pack dialect: replies carry the two header bytes 0x7F 0x7F
// in front of the pose-result JSON; the pose limit comes from the trigger's
// own options only.
#include "core/ModuleLog.h"
#include "wire/SoftpackJsonCommon.h"

namespace result_dispatcher {

namespace {

const softpack::Dialect kPendrel = {
    "Pendrel softpack", "pendrel softpack", &PendrelSoftpackLogger, "\x7F\x7F", false, false, true};

}  // namespace

std::shared_ptr<spdlog::logger> PendrelSoftpackLogger() {
  static const std::shared_ptr<spdlog::logger> logger = MakeModuleLogger("ResultDispatcherPendrelSoftpack");
  return logger;
}

TcpTriggerRequest ParsePendrelRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence) {
  return softpack::ParseDialectRequest(kPendrel, payload, config, sequence);
}

std::string BuildPendrelReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                              const TriggerConfig& config) {
  return softpack::BuildDialectReply(kPendrel, request, response, config);
}

std::string BuildPendrelFailureReply() { return std::string("\x7F\x7F") + softpack::BuildPosResultFailureJson(); }

void RegisterPendrelSoftpackJsonCodec() {
  TcpMessageCodecRegistry::registerCodec("pendrel_softpack_json_codec", softpack::DialectCodec(kPendrel));
  TcpMessageCodecRegistry::registerDescriptor(
      softpack::DialectDescriptor("pendrel_softpack_json_codec", "Pendrel软包 JSON"));
}

void RegisterTorvanSoftpackJsonCodec() { RegisterPendrelSoftpackJsonCodec(); }

}  // namespace result_dispatcher
