// TCP trigger requests through the JSON-line and text codecs (the first byte
// picks the codec and how a JSON-line codec keeps text that is no JSON),
// then the reply the request asks for (its own template, options and
// formatter), so template rendering sees peer text too. A request the codec
// accepts, written out again in the codec's own form (a JSON object of the
// fields it read, or the text it kept), is accepted again as the same request.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/JsonLimits.h"
#include "fuzz_quiet_logs.h"
#include "wire/TcpMessageCodec.h"
#include "wire/TcpText.h"

using namespace result_dispatcher;

namespace {

bool Same(const TcpTriggerRequest& a, const TcpTriggerRequest& b) {
  return a.parse_ok == b.parse_ok && a.target == b.target && a.algorithm_type == b.algorithm_type &&
         a.work_id == b.work_id && a.timeout_ms == b.timeout_ms && a.camera_soft_trigger == b.camera_soft_trigger &&
         a.param == b.param && a.options == b.options && a.request_id == b.request_id &&
         a.result_field == b.result_field && a.response_mode == b.response_mode &&
         a.response_template == b.response_template && a.formatter == b.formatter &&
         a.formatter_params == b.formatter_params;
}

// The request as a JSON-line object naming every field the codec read.
std::string AsJsonLine(const TcpTriggerRequest& r) {
  nlohmann::json j = {{"target", r.target},
                      {"algorithm_type", r.algorithm_type},
                      {"timeout_ms", r.timeout_ms},
                      {"camera_soft_trigger", r.camera_soft_trigger},
                      {"param_json", r.param},
                      {"id", r.request_id},
                      {"field", r.result_field},
                      {"response_mode", r.response_mode},
                      {"response_template", r.response_template},
                      {"formatter", {{"params", r.formatter_params}}},
                      {"formatter_type", r.formatter},
                      {"options", r.options}};
  if (r.work_id >= 0) j["work_id"] = r.work_id;
  return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kCodecs[] = {"json", "plain_field", "field_text", "default"};
  TriggerConfig config;
  config.options["codec"] = kCodecs[data[0] % 4];
  if (data[0] & 4) config.options["raw_payload_mode"] = "param";
  const bool json_codec = data[0] % 4 == 0 || data[0] % 4 == 3;
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  TcpTriggerRequest req = TcpMessageCodecRegistry::parseRequest(payload, config, 1);
  TriggerResponse resp;
  resp.code = 0;
  resp.message = "ok";
  resp.result = R"({"boxes":[{"x":1,"y":2}],"code":0})";
  std::string reply = req.parse_ok ? TcpMessageCodecRegistry::buildReply(req, resp, config)
                                   : TcpMessageCodecRegistry::buildErrorReply(req, req.parse_error, config);
  if (reply.empty()) __builtin_trap();  // every request gets an answer
  if (!req.parse_ok) return 0;

  // Text that is no JSON after its lead of blanks and byte order marks is
  // kept as it came (the text codecs, and the JSON-line codec's field or
  // parameter); anything read from JSON is valid UTF-8 and goes out as a
  // JSON object.
  const std::string trimmed = tcp_text::TrimWs(payload);
  const bool from_text =
      !json_codec || nlohmann::json::parse(trimmed.substr(JsonLeadLength(trimmed)), nullptr, false).is_discarded();
  const std::string again = from_text ? (json_codec && (data[0] & 4) ? req.param : req.result_field)
                                      : AsJsonLine(req);
  const TcpTriggerRequest back = TcpMessageCodecRegistry::parseRequest(again, config, 1);
  if (!Same(req, back)) __builtin_trap();
  return 0;
}
