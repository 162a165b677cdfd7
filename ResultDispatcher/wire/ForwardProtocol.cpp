#include "wire/ForwardProtocol.h"

#include <algorithm>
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

// The first byte of every JSON text (blanks skipped, byte order marks
// allowed before it) is one of these: a command word starting otherwise
// costs no parser.
bool MayStartJson(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n' || c == '\xEF';
}

bool IsCommandWord(std::string_view text, const std::string& command_option) {
  if (text == "RESULT_UPDATE" || text == "LIST" || text == "TRIGGER") return true;
  return !command_option.empty() && text == command_option;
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
  ServeCommandCutter cut(buf, from, delimiter, command_option);
  const CutResult r = cut.Next(command);
  if (r != CutResult::kWait) *consumed = cut.pos() - from;
  return r;
}

ServeCommandCutter::ServeCommandCutter(std::string_view buf, size_t from, const std::string& delimiter,
                                       const std::string& command_option)
    : buf_(buf), pos_(std::min(from, buf.size())), delimiter_(delimiter), command_option_(command_option) {
  end_ = buf_.size();
  while (end_ > pos_ && Blank(buf_[end_ - 1])) --end_;
}

size_t ServeCommandCutter::NulFrom(size_t at) {
  if (!nul_known_ || (nul_ != std::string_view::npos && nul_ < at)) {
    nul_ = buf_.find('\0', at);
    nul_known_ = true;
  }
  return nul_;
}

bool ServeCommandCutter::WholeRest(size_t at) {
  const std::string_view text = buf_.substr(at, end_ - at);
  if (IsCommandWord(text, command_option_)) return true;
  // A NUL ends the parser's input early: a text holding one is no JSON.
  return MayStartJson(text.front()) && NulFrom(at) >= end_ &&
         nlohmann::json::accept(text.begin() + static_cast<std::ptrdiff_t>(JsonLeadLength(text)), text.end());
}

CutResult ServeCommandCutter::Next(std::string* command) {
  const size_t start = pos_;
  size_t b = start;
  while (b < buf_.size() && Blank(buf_[b])) ++b;
  if (b == buf_.size()) {
    pos_ = b;
    return CutResult::kDropped;
  }
  // A whole JSON text ended by a NUL (a C peer's string terminator) is one
  // command; the NUL, and any NUL padding after it, ends it, and what
  // follows is the next command.
  const size_t nul = MayStartJson(buf_[b]) ? NulFrom(b) : std::string_view::npos;
  if (nul != std::string_view::npos) {
    const std::string_view before = buf_.substr(b, nul - b);
    // The acceptor keeps its own stack, so depth costs no recursion here.
    if (nlohmann::json::accept(before.begin() + static_cast<std::ptrdiff_t>(JsonLeadLength(before)), before.end())) {
      size_t next = nul;
      while (next < buf_.size() && buf_[next] == '\0') ++next;
      command->assign(buf_.data() + start, nul - start);
      pos_ = next;
      return CutResult::kCommand;
    }
  }
  if (WholeRest(b)) {
    // A complete request is taken whole, delimiters inside it included.
    command->assign(buf_.data() + start, buf_.size() - start);
    pos_ = buf_.size();
    return CutResult::kCommand;
  }
  if (delimiter_.empty()) return CutResult::kWait;
  const size_t at = buf_.find(delimiter_, start);
  if (at == std::string_view::npos) return CutResult::kWait;
  pos_ = at + delimiter_.size();
  if (at == start) return CutResult::kDropped;
  command->assign(buf_.data() + start, at - start);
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
