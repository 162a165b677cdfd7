// TCP codec registry and the built-in "json_line" and "plain_field" dialects.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/CustomCodecTable.h"
#include "core/JsonLimits.h"
#include "wire/TcpMessageCodec.h"
#include "wire/TcpText.h"

namespace result_dispatcher {
namespace {

using nlohmann::json;

// Process-wide tables behind the static registry methods. Registration and lookup each take mutex
// for their own short access to codecs or descriptors, and a codec is copied out before it is
// called, so no codec runs under the lock.
struct CodecRegistryState {
  std::mutex mutex;
  // Keyed by lower-case name; registerCodec and resolveCodecName both lower-case, which is what
  // makes codec names match in any case.
  std::map<std::string, TcpMessageCodec> codecs;
  std::vector<ProtocolDescriptor> descriptors;
  // Kept apart from mutex because the built-in registration goes through registerCodec, which
  // takes mutex itself.
  std::once_flag builtins;
};

// A function-local static is built on first use, so registrations made during static
// initialization of other files find it ready.
CodecRegistryState& State() {
  static CodecRegistryState state;
  return state;
}

using tcp_text::Lower;
using tcp_text::TrimWs;

// Strings come out without their quotes and null as empty text; everything else becomes compact
// JSON, so 12 gives "12" and {"a": 1} gives {"a":1}.
std::string JsonValueToString(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();
}

// Existing keys are overwritten, and a value that is no object changes nothing. Nested values are
// kept as JSON text.
void MergeOptions(const json& v, OptionMap& options) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) options[it.key()] = JsonValueToString(it.value());
}

// The contains checks are required: operator[] on a const json must not be given an absent key.
// "options" is merged after "params" and wins on a shared key.
void MergeFormatterObject(const json& obj, TcpTriggerRequest& req) {
  if (obj.contains("type")) req.formatter = JsonValueToString(obj["type"]);
  if (obj.contains("params")) MergeOptions(obj["params"], req.formatter_params);
  if (obj.contains("options")) MergeOptions(obj["options"], req.formatter_params);
}

// Leading decimal number (white space and one sign allowed) within 32 bits.
bool LeadingInt32(const std::string& text, int32_t* out) {
  // Text after the digits is ignored, so "12abc" reads as 12. On failure *out stays untouched.
  const char* s = text.c_str();
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

int32_t OptionInt(const OptionMap& options, const std::string& key, int32_t fallback) {
  auto it = options.find(key);
  if (it == options.end()) return fallback;
  int32_t v = fallback;
  return LeadingInt32(it->second, &v) ? v : fallback;
}

// Each reading is the fallback of the next, so the last readable key wins: work_id=3 with
// station_id=7 gives 7, while station_id=x leaves 3. The result is -1 when none can be read.
int32_t WorkIdFromOptions(const OptionMap& options) {
  int32_t v = OptionInt(options, "work_id", -1);
  v = OptionInt(options, "workid", v);
  v = OptionInt(options, "workId", v);
  return OptionInt(options, "station_id", v);
}

// Keeps the text option in step with the field for readers that see only the options; a negative
// id means none and leaves the options alone.
void SyncWorkIdOption(TcpTriggerRequest& req) {
  if (req.work_id >= 0) req.options["work_id"] = std::to_string(req.work_id);
}

// Later keys override earlier ones, and a missing or unreadable key passes the value so far along.
bool CameraSoftTriggerFromOptions(const OptionMap& options, bool value) {
  for (const char* key :
       {"camera_soft_trigger", "soft_trigger_camera", "software_trigger_once", "trigger_camera_soft"}) {
    value = TcpOptionBool(options, key, value);
  }
  return value;
}

// Builds the request that the configuration alone describes; both built-in parsers start from it
// and overwrite what the payload supplies. The formatter settings are applied in order of
// precedence, so their sequence matters.
TcpTriggerRequest MakeBaseRequest(const TriggerConfig& config, uint64_t sequence) {
  TcpTriggerRequest req;
  const OptionMap& opts = config.options;
  req.target = config.default_target;
  req.timeout_ms = config.timeout_ms;
  auto alg = opts.find("algorithm_type");
  if (alg != opts.end()) {
    const char* s = alg->second.c_str();
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 10);
    // The low 32 bits are kept, so "-1", which strtoull wraps to the largest 64-bit value, comes
    // back as -1. Text without digits gives 0.
    req.algorithm_type = end == s ? 0 : static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  req.work_id = WorkIdFromOptions(opts);
  req.options = opts;
  req.camera_soft_trigger = CameraSoftTriggerFromOptions(opts, req.camera_soft_trigger);
  SyncWorkIdOption(req);
  // "field" counts only when "result_field" is absent; a present but empty "result_field" still
  // wins.
  req.result_field = TcpOption(opts, "result_field", TcpOption(opts, "field", ""));
  req.response_mode = TcpOption(opts, "response_mode", "json");
  req.response_template = TcpOption(opts, "response_template", "");
  req.request_id = std::to_string(sequence);
  auto fmt = opts.find("formatter");
  if (fmt != opts.end()) {
    // The option may hold a bare name, a quoted JSON string or an object with type and parameters.
    // A bare name is not valid JSON, so parsing without exceptions yields a discarded value and
    // the text itself is taken.
    json v = json::parse(fmt->second, nullptr, false);
    if (v.is_discarded()) {
      if (!fmt->second.empty()) req.formatter = fmt->second;
    } else if (v.is_string()) {
      req.formatter = v.get<std::string>();
    } else if (v.is_object()) {
      MergeFormatterObject(v, req);
    }
  }
  auto ft = opts.find("formatter_type");
  // Overrides the name found under "formatter", while parameters merged from its object stay in
  // place.
  if (ft != opts.end()) req.formatter = ft->second;
  for (const char* key : {"reply_type", "response_formatter"}) {
    auto it = opts.find(key);
    // These two only fill a gap, and reply_type is tried first.
    if (it != opts.end() && req.formatter.empty()) req.formatter = it->second;
  }
  return req;
}

// A JSON number (fraction cut toward zero) or boolean, within 32 bits.
// Anything else refuses the request instead of throwing.
bool NumberField(const json& v, const char* key, int32_t* out, TcpTriggerRequest& req) {
  if (v.is_boolean()) {
    *out = v.get<bool>() ? 1 : 0;
    return true;
  }
  if (v.is_number()) {
    double d = v.is_number_float() ? std::trunc(v.get<double>()) : 0.0;
    bool in_range;
    long long i = 0;
    // Unsigned must be tested first because is_number_integer is also true for unsigned values,
    // and reading a huge one as int64_t would turn it negative.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      in_range = u <= static_cast<uint64_t>(INT32_MAX);
      i = static_cast<long long>(in_range ? u : 0);
    } else if (v.is_number_integer()) {
      i = v.get<int64_t>();
      in_range = i >= INT32_MIN && i <= INT32_MAX;
    } else {
      // The fraction is already cut, so 2147483647.5 passes as 2147483647 while 2147483648.0 is
      // refused. The range test comes before the cast because converting an out-of-range double is
      // undefined.
      in_range = std::isfinite(d) && d >= INT32_MIN && d <= INT32_MAX;
      i = in_range ? static_cast<long long>(d) : 0;
    }
    if (!in_range) {
      req.parse_ok = false;
      req.parse_error = std::string(key) + " is outside the int range";
      return false;
    }
    *out = static_cast<int32_t>(i);
    return true;
  }
  req.parse_ok = false;
  req.parse_error = std::string(key) + " must be a number, but is " + v.type_name();
  return false;
}

// Any non-zero number is true; text that is no yes/no word, null, arrays and objects give the
// fallback.
bool JsonBoolValue(const json& v, bool fallback) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    bool b = fallback;
    if (text::ReadYesNo(v.get<std::string>(), &b)) return b;
  }
  return fallback;
}

// Must be called without holding the registry mutex, since the registrations inside lock it. For
// the same reason registerCodec must not call this: re-entering call_once from its own callable
// deadlocks.
void EnsureBuiltinCodecs() {
  CodecRegistryState& st = State();
  std::call_once(st.builtins, [] {
    TcpMessageCodec a{ParseJsonLineRequest, BuildDefaultReply, BuildDefaultErrorReply};
    TcpMessageCodecRegistry::registerCodec("json_line", a);
    TcpMessageCodecRegistry::registerCodec("json", a);
    TcpMessageCodecRegistry::registerCodec("default", a);
    ProtocolDescriptor d;
    d.type = "default";
    d.display_name = "默认 JSON codec";
    d.description = "persistent_tcp 默认 JSON codec";
    d.category = "generic";
    TcpMessageCodecRegistry::registerDescriptor(d);
    // plain_field differs from json_line only in how it parses; both share the reply builders.
    TcpMessageCodec b = a;
    b.parse = ParsePlainFieldRequest;
    TcpMessageCodecRegistry::registerCodec("plain_field", b);
    TcpMessageCodecRegistry::registerCodec("field_text", b);
  });
}

// Codec names of the customer dialects resolve to their registered codec.
std::string CanonicalCodecName(const std::string& name) {
  // The first matching row decides. The canonical name is lower-cased because that is how
  // registerCodec stores its keys; names no row claims pass through unchanged.
  for (const auto& row : CustomCodecTable()) {
    if (row.isCodec(name)) return Lower(row.canonicalCodec);
  }
  return name;
}

}  // namespace

// Relies on the VREK-A row being first in the table, as does IsVrekACodec, so that row must keep
// its place.
bool IsVrekATriggerAlias(const std::string& type) { return CustomCodecTable().front().isAlias(type); }

bool IsVrekACodec(const std::string& name) { return CustomCodecTable().front().isCodec(TrimWs(name)); }

// The whole trimmed payload is the field name and replaces a configured result_field, even when
// the payload is blank. This parser refuses nothing.
TcpTriggerRequest ParsePlainFieldRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence) {
  TcpTriggerRequest req = MakeBaseRequest(config, sequence);
  req.result_field = TrimWs(payload);
  req.options["field"] = req.result_field;
  return req;
}

// Starts from the configured defaults and lets the payload override them field by field. Where
// several spellings of a field are accepted, the loops go through them in order and the last one
// present wins. A refusal returns early with parse_ok false and the members filled so far.
TcpTriggerRequest ParseJsonLineRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence) {
  TcpTriggerRequest req = MakeBaseRequest(config, sequence);
  // Text that is no JSON is kept as it came (trimmed). JSON is parsed after
  // its lead of blanks and byte order marks; a broken document is told by
  // its first byte after that lead.
  const std::string raw = TrimWs(payload);
  const std::string text = raw.substr(JsonLeadLength(raw));
  // Checked on the raw text, so an overly nested document is refused before a JSON tree is built
  // from it.
  if (!JsonTextDepthWithin(text)) {
    req.parse_ok = false;
    req.parse_error = "json request nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return req;
  }
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    if (!text.empty() && (text[0] == '{' || text[0] == '[')) {
      req.parse_ok = false;
      req.parse_error = "invalid json request";
      return req;
    }
    // A payload such as height becomes the result field by default; the param modes pass it on as
    // the algorithm parameter instead. Unknown modes act like "field".
    std::string mode = Lower(TcpOption(config.options, "raw_payload_mode", "field"));
    if (mode == "param" || mode == "param_json" || mode == "params") {
      req.param = raw;
    } else {
      req.result_field = raw;
      req.options["field"] = raw;
    }
    return req;
  }
  // Valid JSON that is no object is refused rather than treated as raw text: 123 or "height" in
  // quotes ends here, while height without quotes is taken above.
  if (!doc.is_object()) {
    req.parse_ok = false;
    req.parse_error = "request json must be an object";
    return req;
  }
  if (doc.contains("target")) req.target = JsonValueToString(doc["target"]);
  if (doc.contains("camera")) req.target = JsonValueToString(doc["camera"]);
  if (doc.contains("algorithm_type")) {
    int32_t v = 0;
    // NumberField has already recorded the reason. request_id is still the sequence number at this
    // point, because the payload's own id is read further down.
    if (!NumberField(doc["algorithm_type"], "algorithm_type", &v, req)) return req;
    req.algorithm_type = v;
  }
  for (const char* key : {"work_id", "workid", "workId", "station_id"}) {
    if (!doc.contains(key)) continue;
    const json& v = doc[key];
    // Unlike algorithm_type, a work id of another kind, such as a fraction or null, does not
    // refuse the request; the earlier value stays.
    if (v.is_number_integer()) {
      req.work_id = static_cast<int32_t>(v.get<int64_t>());
    } else if (v.is_string()) {
      int32_t w = 0;
      if (LeadingInt32(v.get<std::string>(), &w)) req.work_id = w;
    }
  }
  if (doc.contains("timeout_ms")) {
    int32_t v = 0;
    if (!NumberField(doc["timeout_ms"], "timeout_ms", &v, req)) return req;
    req.timeout_ms = v;
  }
  for (const char* key : {"camera_soft_trigger", "soft_trigger_camera"}) {
    if (doc.contains(key)) req.camera_soft_trigger = JsonBoolValue(doc[key], req.camera_soft_trigger);
  }
  for (const char* key : {"param_json", "params"}) {
    if (doc.contains(key)) req.param = JsonValueToString(doc[key]);
  }
  for (const char* key : {"id", "request_id"}) {
    if (doc.contains(key)) req.request_id = JsonValueToString(doc[key]);
  }
  for (const char* key : {"field", "result_field", "extract_field"}) {
    if (doc.contains(key)) req.result_field = JsonValueToString(doc[key]);
  }
  if (doc.contains("response_mode")) req.response_mode = JsonValueToString(doc["response_mode"]);
  if (doc.contains("response_template")) {
    req.response_template = JsonValueToString(doc["response_template"]);
  }
  // Only an object is taken here, and its parameters are merged over the configured ones. A
  // formatter_type member then has the last word on the name.
  if (doc.contains("formatter") && doc["formatter"].is_object()) {
    MergeFormatterObject(doc["formatter"], req);
  }
  if (doc.contains("formatter_type")) req.formatter = JsonValueToString(doc["formatter_type"]);
  for (const char* key :
       {"reply_scope", "broadcast_reply", "broadcast_result", "reply_all_clients", "value", "field_value"}) {
    if (doc.contains(key)) req.options[key] = JsonValueToString(doc[key]);
  }
  // Merged after the single members above, so the same key inside "options" replaces them.
  if (doc.contains("options")) MergeOptions(doc["options"], req.options);
  // Runs after the merge so that flags from the request's options count; a readable option
  // overrides the top-level member.
  req.camera_soft_trigger = CameraSoftTriggerFromOptions(req.options, req.camera_soft_trigger);
  // Options are consulted only while no work id is known. The sync that follows then writes a
  // known id back over options["work_id"].
  if (req.work_id < 0) req.work_id = WorkIdFromOptions(req.options);
  SyncWorkIdOption(req);
  if (req.options.find("request_id") == req.options.end()) req.options["request_id"] = req.request_id;
  return req;
}

// Matches the codec's buildReply slot; the layout comes from the formatter the request selects,
// not from the codec.
std::string BuildDefaultReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                              const TriggerConfig& config) {
  return BuildFormattedTcpReply(request, response, config);
}

std::string BuildDefaultErrorReply(const TcpTriggerRequest& request, const std::string& error,
                                   const TriggerConfig& config) {
  return BuildFormattedTcpErrorReply(request, error, config);
}

void TcpMessageCodecRegistry::registerCodec(const std::string& name, TcpMessageCodec codec) {
  // An incomplete codec is dropped silently. This lets the registry methods call all three
  // functions of a resolved codec without testing them.
  if (name.empty() || !codec.parse || !codec.buildReply || !codec.buildErrorReply) return;
  CodecRegistryState& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.codecs[Lower(name)] = std::move(codec);
}

void TcpMessageCodecRegistry::registerDescriptor(const ProtocolDescriptor& descriptor) {
  if (descriptor.type.empty()) return;
  ProtocolDescriptor copy = descriptor;
  copy.direction = "trigger";
  CodecRegistryState& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  // A type already known is replaced in place, so repeated registration neither grows the list nor
  // changes its order. Types are compared with case.
  for (auto& d : st.descriptors) {
    if (d.type == copy.type) {
      d = std::move(copy);
      return;
    }
  }
  st.descriptors.push_back(std::move(copy));
}

std::vector<ProtocolDescriptor> TcpMessageCodecRegistry::descriptors() {
  // Both calls come before the lock because registration takes the same non-recursive mutex.
  // Repeating the customer registration on every call is harmless, as equal names replace each
  // other.
  EnsureBuiltinCodecs();
  RegisterResultDispatcherCustomTcpCodecs();
  CodecRegistryState& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.descriptors;
}

// "codec" decides if it is a bare name, a JSON string or an object with "type". If it is absent,
// empty or of another kind, the first present alternative key is used, else json_line. For
// example, " VREKA " is trimmed and lower-cased to "vreka", which the customer table maps to
// "vreka_codec".
std::string TcpMessageCodecRegistry::resolveCodecName(const TriggerConfig& config) {
  const OptionMap& opts = config.options;
  std::string name;
  bool chosen = false;
  auto codec = opts.find("codec");
  if (codec != opts.end()) {
    json v = json::parse(codec->second, nullptr, false);
    if (v.is_discarded()) {
      if (!codec->second.empty()) {
        name = codec->second;
        chosen = true;
      }
    } else if (v.is_string()) {
      name = v.get<std::string>();
      chosen = true;
    } else if (v.is_object() && v.contains("type")) {
      name = JsonValueToString(v["type"]);
      chosen = true;
    }
  }
  if (!chosen) {
    name = "json_line";
    for (const char* key : {"codec_type", "message_codec", "request_codec"}) {
      auto it = opts.find(key);
      if (it != opts.end()) {
        name = it->second;
        break;
      }
    }
  }
  return CanonicalCodecName(Lower(TrimWs(name)));
}

TcpMessageCodec TcpMessageCodecRegistry::resolveCodec(const TriggerConfig& config) {
  // Has to precede the lock below, since the first call registers codecs and locks the mutex
  // itself.
  EnsureBuiltinCodecs();
  const std::string name = resolveCodecName(config);
  {
    CodecRegistryState& st = State();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.codecs.find(name);
    // Returns a copy, so a later registration under this name cannot change a codec in use.
    if (it != st.codecs.end()) return it->second;
  }
  TcpMessageCodec missing;
  // The name is captured by value because the codec outlives this call. An unknown codec thus
  // surfaces as an ordinary parse failure, and the default builders can still render the reply.
  missing.parse = [name](const std::string&, const TriggerConfig&, uint64_t sequence) {
    TcpTriggerRequest req;
    req.request_id = std::to_string(sequence);
    req.parse_ok = false;
    req.parse_error = "tcp message codec not found: " + name;
    return req;
  };
  missing.buildReply = BuildDefaultReply;
  missing.buildErrorReply = BuildDefaultErrorReply;
  return missing;
}

// Parsing and replying each resolve the codec anew, so a codec registered in between already
// serves the reply.
TcpTriggerRequest TcpMessageCodecRegistry::parseRequest(const std::string& payload, const TriggerConfig& config,
                                                        uint64_t sequence) {
  return resolveCodec(config).parse(payload, config, sequence);
}

std::string TcpMessageCodecRegistry::buildReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                                                const TriggerConfig& config) {
  return resolveCodec(config).buildReply(request, response, config);
}

std::string TcpMessageCodecRegistry::buildErrorReply(const TcpTriggerRequest& request, const std::string& error,
                                                     const TriggerConfig& config) {
  return resolveCodec(config).buildErrorReply(request, error, config);
}

TcpTriggerRequest ParseTcpTriggerRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence) {
  return TcpMessageCodecRegistry::parseRequest(payload, config, sequence);
}

std::string BuildTcpReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                          const TriggerConfig& config) {
  return TcpMessageCodecRegistry::buildReply(request, response, config);
}

std::string BuildTcpErrorReply(const TcpTriggerRequest& request, const std::string& error,
                               const TriggerConfig& config) {
  return TcpMessageCodecRegistry::buildErrorReply(request, error, config);
}

}  // namespace result_dispatcher
