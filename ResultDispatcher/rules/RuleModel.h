// Records of one parsed protocol-rule file. Plain values: every member public,
// copied and moved member by member.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace result_dispatcher {
namespace rule {

// A default Condition has op "always" and no expr; the parser returns exactly this for a value
// that is neither an object nor a string.
struct Condition {
  std::string expr;
  std::string op = "always";
  std::string value;
  bool ignore_case = false;
};

// mode is "all" or "any". An empty list means no filter: the publisher then skips evaluation.
struct ConditionGroup {
  std::string mode = "all";
  std::vector<Condition> conditions;
};

// How received bytes are cut into frames; parsed once from FrameIn::mode.
enum class FrameKind { kDelimiter, kFixedLength, kLengthPrefix, kWholePacket, kJson };

// Set mode and kind together with SetFrameMode (wire/ByteFraming.h).
struct FrameIn {
  std::string mode = "delimiter";
  FrameKind kind = FrameKind::kDelimiter;
  std::string delimiter = "\n";
  int32_t length = 0;
  int32_t length_bytes = 4;
  std::string length_endian = "big";
  int32_t length_offset = 0;
  bool length_includes_header = false;
  bool include_header = false;
  uint64_t max_bytes = 1048576;
  bool strip_cr = true;
};

struct FrameOut {
  std::string prefix;
  std::string suffix;
  std::string encoding = "text";
  int32_t length_bytes = 0;
  std::string length_endian = "big";
  bool length_includes_header = false;
};

// Each bound is a number or a template. When max holds a "${" placeholder, the text goes to
// max_template and max stays 0; min works the same way.
struct RepeatBlock {
  std::string path;
  int32_t max = 0;
  int32_t min = 0;
  std::string max_template;
  std::string min_template;
  std::string item;
  std::string empty;
  std::string join;
  ConditionGroup where;
};

// type decides which member counts: json for "json", text for "text", neither for "raw" and
// "none". The keys of blocks are the names given in the rule file.
struct Payload {
  std::string type = "json";
  nlohmann::json json;  // null
  std::string text;
  std::map<std::string, RepeatBlock> blocks;
};

// The has_ flags tell a missing reply from one that was written, since a default Payload already
// looks like a "json" one.
struct ReplySpec {
  Payload on_success;
  Payload on_failure;
  Payload on_error;
  bool has_on_success = false;
  bool has_on_failure = false;
  bool has_on_error = false;
};

struct RequestSpec {
  std::string encoding = "json";
  std::string split;
};

// Request fields such as target and timeout_ms stay strings, because they may hold templates that
// have no value until a request arrives.
struct CommandRule {
  std::string name;
  ConditionGroup when;
  std::string action = "trigger";
  std::string target;
  std::string algorithm_type;
  std::string work_id;
  std::string timeout_ms;
  std::string camera_soft_trigger;
  Payload param;
  std::map<std::string, std::string> options;
  std::string cache_algo;
  std::string cache_source;
  ReplySpec reply;
  bool has_reply = false;
  std::string reply_scope;
};

// has_timeout_ms tells a written 5000 from the default 5000.
struct TriggerSection {
  TriggerSection() = default;
  std::string transport = "tcp_server";
  FrameIn framing;
  FrameOut reply_frame;
  RequestSpec request;
  std::vector<CommandRule> commands;
  ReplySpec default_reply;
  bool has_default_reply = false;
  std::string reply_scope = "requester";
  std::string http_content_type = "application/json";
  uint64_t max_http_body_bytes = 65536;
  int32_t timeout_ms = 5000;
  bool has_timeout_ms = false;
  std::string default_target;
  int32_t algorithm_type = 0;
};

// Empty algorithms or sources accept every result; otherwise the publisher looks for an exact
// match.
struct ForwardSection {
  ForwardSection() = default;
  std::string transport = "tcp_client";
  std::string method = "POST";
  std::string endpoint = "/result";
  ConditionGroup when;
  std::vector<std::string> algorithms;
  std::vector<std::string> sources;
  std::string send_mode = "always";
  int32_t interval_ms = 1000;
  Payload payload;
  FrameOut frame;
};

struct ProtocolRule {
  ProtocolRule() = default;
  int32_t schema_version = 1;
  int32_t fernovask_result_version = 1;
  std::string id;
  std::string display_name;
  std::string description;
  bool enabled = true;
  std::map<std::string, std::string> variables;
  std::string source_path;
  std::vector<std::string> algorithms;
  std::string category;
  bool has_forward = false;
  bool has_trigger = false;
  ForwardSection forward;
  TriggerSection trigger;
};

// rule may be only partly filled when errors is not empty, so look at errors before using it.
struct RuleLoadResult {
  ProtocolRule rule;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

}  // namespace rule
}  // namespace result_dispatcher
