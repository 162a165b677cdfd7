// TCP wire dialects of the connection-oriented triggers: the request record a
// codec produces, the codec record, the codec registry and the option readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ProtocolDescriptor.h"
#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {

// A TriggerRequest followed by the reply-shaping members and the parse
// outcome.
struct TcpTriggerRequest : TriggerRequest {
  std::string request_id;    // the codecs set the decimal sequence number
  std::string result_field;  // member of the result the reply carries
  std::string response_mode = "json";
  std::string response_template;
  std::string formatter;  // explicit reply formatter name
  OptionMap formatter_params;
  bool parse_ok = true;
  std::string parse_error;  // reason when parse_ok is false
};

// One TCP wire dialect; an empty function object counts as absent.
struct TcpMessageCodec {
  std::function<TcpTriggerRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence)> parse;
  std::function<std::string(const TcpTriggerRequest& request, const TriggerResponse& response,
                            const TriggerConfig& config)>
      buildReply;
  std::function<std::string(const TcpTriggerRequest& request, const std::string& error, const TriggerConfig& config)>
      buildErrorReply;
};

class TcpMessageCodecRegistry {
 public:
  static void registerCodec(const std::string& name, TcpMessageCodec codec);
  static void registerDescriptor(const ProtocolDescriptor& descriptor);
  static std::vector<ProtocolDescriptor> descriptors();
  static TcpTriggerRequest parseRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence);
  static std::string buildReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                                const TriggerConfig& config);
  static std::string buildErrorReply(const TcpTriggerRequest& request, const std::string& error,
                                     const TriggerConfig& config);
  // The codec a trigger's configuration selects (a not-found codec when the
  // name is unknown). Resolved afresh on every call.
  static TcpMessageCodec resolveCodec(const TriggerConfig& config);
  // The looked-up name of the codec a configuration selects.
  static std::string resolveCodecName(const TriggerConfig& config);
};

TcpTriggerRequest ParseTcpTriggerRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence);
std::string BuildTcpReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                          const TriggerConfig& config);
std::string BuildTcpErrorReply(const TcpTriggerRequest& request, const std::string& error, const TriggerConfig& config);

// The built-in dialects' parse functions (json_line and plain_field).
TcpTriggerRequest ParseJsonLineRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence);
TcpTriggerRequest ParsePlainFieldRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence);
std::string BuildDefaultReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                              const TriggerConfig& config);
std::string BuildDefaultErrorReply(const TcpTriggerRequest& request, const std::string& error,
                                   const TriggerConfig& config);

// The VREK-A dialect: trigger types "vrekA", "vreka", "vrekA_tcp" and
// "vreka_tcp" are its aliases; codec names "vreka" and "vreka_codec"
// (trimmed, any case) select the codec registered as "vrekA_codec".
bool IsVrekATriggerAlias(const std::string& type);
bool IsVrekACodec(const std::string& name);

// Registers the customer dialects (VREK-A and the soft-pack JSON codecs) with
// their descriptors; no once-guard, every call registers them again.
void RegisterResultDispatcherCustomTcpCodecs();

// Option readers used by every TCP codec and trigger.
// The value under key (also when empty), else the fallback.
std::string TcpOption(const OptionMap& options, const std::string& key, const std::string& fallback);
// strtoull-style reading; no digits or beyond 64 bits gives the fallback.
size_t TcpOptionSize(const OptionMap& options, const std::string& key, size_t fallback);
// 1/true/yes/on and 0/false/no/off after trimming and lower-casing.
bool TcpOptionBool(const OptionMap& options, const std::string& key, bool fallback);

// Replies rendered by the reply formatter the request selects.
std::string BuildFormattedTcpReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                                   const TriggerConfig& config);
// BuildFormattedTcpReply of {code -10, message = error, empty result}.
std::string BuildFormattedTcpErrorReply(const TcpTriggerRequest& request, const std::string& error,
                                        const TriggerConfig& config);

// What a reply formatter sees besides its text argument.
struct TcpReplyContext {
  const TcpTriggerRequest& request;
  const TriggerResponse& response;
  const TriggerConfig& config;
  std::string value;  // extracted value, or the whole result
  OptionMap params;   // copy of the request's formatter parameters
};

using TcpReplyFormatter = std::function<std::string(const std::string& text, const TcpReplyContext& context)>;
using TcpSimpleReplyFormatter = std::function<std::string(const std::string& text)>;

class TcpReplyFormatterRegistry {
 public:
  static void registerFormatter(const std::string& name, TcpReplyFormatter formatter);
  static void registerSimpleFormatter(const std::string& name, TcpSimpleReplyFormatter formatter);
  static std::string format(const std::string& name, const std::string& text, const TcpReplyContext& context);
};

}  // namespace result_dispatcher
