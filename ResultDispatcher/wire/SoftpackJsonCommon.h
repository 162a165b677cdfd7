// What the soft-pack (bag picking) JSON dialects share: the request reader
// that turns one request object into a trigger request, the option readers,
// and the reply side that takes pick poses out of an algorithm result and
// writes them as a flat number array. Pure functions; nothing here throws
// for malformed input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResultDispatcherTypes.h"
#include "wire/TcpMessageCodec.h"

namespace spdlog {
class logger;
}

namespace result_dispatcher {
namespace softpack {

using Json = nlohmann::json;

// ---- text and options ----

std::string TrimAscii(std::string s);
std::string LowerAscii(std::string s);
// Log preview: CR, LF, TAB escaped, other non-printables as '?', "..." when cut.
std::string PreviewPayload(const std::string& s, size_t max);
// The first balanced {...} in the bytes (braces inside strings ignored), or
// empty when there is none.
std::string ExtractFirstJsonObject(const char* data, size_t size);
inline std::string ExtractFirstJsonObject(const std::string& s) { return ExtractFirstJsonObject(s.data(), s.size()); }

std::string OptionString(const OptionMap& options, const std::string& key, const std::string& fallback);
int OptionInt(const OptionMap& options, const std::string& key, int fallback);
int FirstPositiveOptionInt(const OptionMap& options, const std::vector<std::string>& keys, int fallback);
bool LeftHandCoordinateEnabled(const OptionMap& options, bool fallback);
bool SizeOutputEnabled(const OptionMap& options, bool fallback);
std::string TemplateForSoftpackType(int type, const TriggerConfig& config);
int RequestSoftpackType(const TcpTriggerRequest& request);
std::string RequestSoftpackTypeJson(const TcpTriggerRequest& request);

// Integers (within 32 bits) and decimal strings; false for anything else.
bool JsonInt(const Json& object, const char* name, int& out);
// Strings as they are, integers in full decimal, floats as "%f", booleans as
// words; the fallback for null, arrays and objects.
std::string JsonToString(const Json& value, const std::string& fallback);

// One request message; refusal texts begin with prefix.
TcpTriggerRequest ParseSoftpack3DRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence,
                                         const std::string& prefix);

// ---- poses and replies ----

struct Pose {
  double x = 0, y = 0, z = 0;
  double roll = 0, pitch = 0, yaw = 0;
  double rz = 0;
  double length = 0, width = 0;
  bool has_size = false;
};

// The result with its "result"/"results" wrappers taken off (at most four
// levels); a discarded value when the text is not JSON.
Json UnwrapResultJson(const std::string& result);
std::vector<Pose> ExtractPoses(const std::string& result, const TriggerConfig& config);
Json BuildPoseArray(const std::vector<Pose>& poses, const OptionMap& options, bool left_handed_default,
                    bool size_default);
std::string BuildPosResultJson(int result, const Json& array);
std::string BuildPosResultFailureJson();
std::string BuildProtocolJson(int result, const std::string& type_json, const Json& array);
std::string BuildFailureJson(const std::string& type_json);

// Pieces of the above, reachable for tests.
bool ReadNumber(const Json& array, size_t index, double& out);
bool ReadObjectNumber(const Json& object, const std::vector<const char*>& names, double& out);
bool ExtractMatrixPose(const Json& value, Pose& pose);
bool ExtractPosArray(const Json& value, Pose& pose);
bool ExtractObjectPose(const Json& value, Pose& pose);
bool ExtractRectPointSize(const Json& value, Pose& pose);
bool ExtractSizeArray(const Json& value, Pose& pose);
bool ExtractSizeObject(const Json& value, Pose& pose);
std::vector<std::string> ResolvePoseOutputFields(const OptionMap& options, bool size_default);
std::string NormalizePoseOutputField(const std::string& name);

// ---- the three dialects ----

// What tells the Pendrel, plain and formal dialects apart.
struct Dialect {
  const char* refusal_prefix;  // "Pendrel softpack"
  const char* log_name;        // "pendrel softpack"
  std::shared_ptr<spdlog::logger> (*logger)();
  const char* header;       // bytes in front of every reply
  bool limit_from_request;  // pose limit read from the request's options
  bool typed_reply;         // replies carry the soft-pack type
  bool warn_on_failed_run;  // a non-zero response code logs a warning
};

TcpTriggerRequest ParseDialectRequest(const Dialect& d, const std::string& payload, const TriggerConfig& config,
                                      uint64_t sequence);
std::string BuildDialectReply(const Dialect& d, const TcpTriggerRequest& request, const TriggerResponse& response,
                              const TriggerConfig& config);
std::string BuildDialectErrorReply(const Dialect& d, const TcpTriggerRequest& request, const std::string& error);
// The registry record of a dialect; d must live for the whole process.
TcpMessageCodec DialectCodec(const Dialect& d);
ProtocolDescriptor DialectDescriptor(const std::string& type, const std::string& display_name);

}  // namespace softpack

// Codec registrations of the customer dialects (each replaces an earlier
// registration of the same name).
void RegisterPendrelSoftpackJsonCodec();
void RegisterTorvanSoftpackJsonCodec();
void RegisterPlainSoftpackJsonCodec();
void RegisterFormalSoftpackJsonCodec();

// The dialects' own entry points.
TcpTriggerRequest ParsePendrelRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence);
std::string BuildPendrelReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                              const TriggerConfig& config);
std::string BuildPendrelFailureReply();
TcpTriggerRequest ParsePlainSoftpackRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence);
std::string BuildPlainSoftpackReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                                    const TriggerConfig& config);
TcpTriggerRequest ParseFormalRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence);
std::string BuildFormalReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                             const TriggerConfig& config);
std::shared_ptr<spdlog::logger> PendrelSoftpackLogger();
std::shared_ptr<spdlog::logger> PlainSoftpackLogger();
std::shared_ptr<spdlog::logger> FormalSoftpackLogger();

}  // namespace result_dispatcher
