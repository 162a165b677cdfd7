#include "wire/ForwardProtocol.h"

#include <cmath>
#include <stdexcept>

#include "core/JsonLimits.h"
#include "core/TextUtil.h"
#include "rules/RuleText.h"

namespace result_dispatcher {
namespace forward {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// No JSON text holds a NUL byte, but the parser takes one as the end of its
// input: "{...}\0rest" would pass as JSON and the rest would be lost. A
// command's NUL after its JSON text is cut off before it gets here.
bool MayBeJson(const std::string& text) { return text.find('\0') == std::string::npos; }

// A JSON text nested too deep is no usable JSON here: it is neither parsed
// nor copied (both would recurse once per level).
// JSON is read after its lead of blanks and byte order marks.
bool ParseJson(const std::string& text, nlohmann::json& out) {
  if (!MayBeJson(text) || !JsonTextDepthWithin(text)) return false;
  out = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(JsonLeadLength(text)), text.end(), nullptr,
                              false);
  return !out.is_discarded();
}

bool CompleteCommand(const std::string& trimmed, const std::string& command_option) {
  if (trimmed == "RESULT_UPDATE" || trimmed == "LIST" || trimmed == "TRIGGER") return true;
  if (!command_option.empty() && trimmed == command_option) return true;
  return MayBeJson(trimmed) &&
         nlohmann::json::accept(trimmed.begin() + static_cast<std::ptrdiff_t>(JsonLeadLength(trimmed)), trimmed.end());
}

}  // namespace

std::string NormalizeChoice(const std::string& text) { return text::LowerAscii(text::TrimBlank(text)); }

std::string NowString() { return rule::NowFormatted("%Y-%m-%d %H:%M:%S"); }

nlohmann::json JsonOrString(const std::string& text) {
  nlohmann::json value;
  if (ParseJson(text, value)) return value;
  return nlohmann::json(text);
}

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string BuildPayload(const std::string& algo, const std::string& result, const std::string& source,
                         const std::string& command, const std::string& wrap_mode, const std::string& now) {
  if (wrap_mode == "raw") return result;
  // Members are kept sorted by key: algo, command, data, source, time.
  nlohmann::json envelope = nlohmann::json::object();
  envelope["algo"] = algo;
  envelope["command"] = command;
  envelope["data"] = JsonOrString(result);
  if (!source.empty()) envelope["source"] = source;
  envelope["time"] = now;
  return Dump(envelope);
}

ServeCommand ParseServeCommand(const std::string& text) {
  ServeCommand cmd;
  if (!JsonTextDepthWithin(text)) throw std::invalid_argument("request nests too deep");
  // A datagram or body that ends its JSON text with a NUL: the text before
  // it is the command.
  const size_t nul = JsonTextBeforeNul(text);
  nlohmann::json parsed;
  if (ParseJson(nul == std::string::npos ? text : text.substr(0, nul), parsed) && parsed.is_object()) {
    cmd.word = RequestString(parsed, "command", std::string());
    cmd.request = std::move(parsed);
  } else {
    cmd.word = text::TrimBlank(text);
  }
  return cmd;
}

std::string RequestString(const nlohmann::json& request, const char* key, const std::string& def) {
  auto it = request.find(key);
  if (it == request.end()) return def;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
  return it->get<std::string>();
}

int32_t RequestInt(const nlohmann::json& request, const char* key, int32_t def) {
  auto it = request.find(key);
  if (it == request.end()) return def;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const uint64_t u = it->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT32_MAX)) throw std::invalid_argument(std::string(key) + " out of range");
      return static_cast<int32_t>(u);
    }
    const int64_t v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) throw std::invalid_argument(std::string(key) + " out of range");
    return static_cast<int32_t>(v);
  }
  if (it->is_number_float()) {
    const double v = std::trunc(it->get<double>());
    if (!(v >= INT32_MIN && v <= INT32_MAX)) throw std::invalid_argument(std::string(key) + " out of range");
    return static_cast<int32_t>(v);
  }
  throw std::invalid_argument(std::string(key) + " must be a number");
}

bool RequestBool(const nlohmann::json& request, const char* key, bool def) {
  auto it = request.find(key);
  if (it == request.end()) return def;
  if (!it->is_boolean()) throw std::invalid_argument(std::string(key) + " must be a boolean");
  return it->get<bool>();
}

CutResult CutServeCommand(const std::string& buf, size_t from, const std::string& delimiter,
                          const std::string& command_option, size_t* consumed, std::string* command) {
  const size_t n = from < buf.size() ? buf.size() - from : 0;
  const char* p = buf.data() + from;
  size_t b = 0;
  while (b < n && Blank(p[b])) ++b;
  if (b == n) {
    *consumed = n;
    return CutResult::kDropped;
  }
  // A whole JSON text ended by a NUL (a C peer's string terminator) is one
  // command; the NUL, and any NUL padding after it, ends it, and what
  // follows is the next command.
  const size_t nul = JsonTextBeforeNul(std::string_view(p + b, n - b));
  if (nul != std::string::npos) {
    size_t next = b + nul;
    while (next < n && p[next] == '\0') ++next;
    *consumed = next;
    command->assign(p, b + nul);
    return CutResult::kCommand;
  }
  size_t e = n;
  while (e > b && Blank(p[e - 1])) --e;
  if (CompleteCommand(std::string(p + b, e - b), command_option)) {
    // A complete request is taken whole, delimiters inside it included.
    *consumed = n;
    command->assign(p, n);
    return CutResult::kCommand;
  }
  if (delimiter.empty()) return CutResult::kWait;
  const size_t at = buf.find(delimiter, from);
  if (at == std::string::npos) return CutResult::kWait;
  const size_t len = at - from;
  *consumed = len + delimiter.size();
  if (len == 0) return CutResult::kDropped;
  command->assign(p, len);
  return CutResult::kCommand;
}

std::string InvalidRequestReply() { return "{\"code\":1,\"message\":\"invalid request\"}"; }

std::string UnknownCommandReply(const std::string& word) {
  nlohmann::json r = {{"code", -1}, {"message", "unknown command: " + word}};
  return Dump(r);
}

std::string NoResultReply(const std::string& algo, const std::string& source) {
  std::string message = "no result yet";
  if (!algo.empty()) message += " for " + algo;
  if (!source.empty()) message += " from " + source;
  nlohmann::json r = {{"code", 1}, {"message", message}};
  return Dump(r);
}

}  // namespace forward
}  // namespace result_dispatcher
