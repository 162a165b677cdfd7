// Reply formatters of the TCP triggers and the option readers shared by the
// TCP codecs.
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "wire/TcpMessageCodec.h"
#include "wire/TcpText.h"

namespace result_dispatcher {
namespace {

using nlohmann::json;

// Sent when a reply cannot be rendered at all (for example text that is not
// valid UTF-8), so the peer still gets one answer.
constexpr const char* kFallbackReply = "{\"code\":-500,\"message\":\"trigger response failed\",\"result\":\"\"}";

using tcp_text::Lower;
using tcp_text::TrimWs;

// Adds the delimiter only when the reply does not already end with it: with "\n", "{}" becomes
// "{}\n" and "{}\n" stays unchanged. The builtin formatters and the fallback replies all finish
// here, so a peer reading up to the delimiter finds the end of each of them.
std::string AppendDelimiter(std::string reply, const TriggerConfig& config) {
  std::string delim = TcpOption(config.options, "response_delimiter", "\n");
  // TcpOption falls back only for a missing key, so an option that is present but empty needs this
  // second default.
  if (delim.empty()) delim = "\n";
  // The length is tested first because the unsigned subtraction would wrap for a reply shorter
  // than the delimiter, and compare would then throw.
  if (reply.size() < delim.size() || reply.compare(reply.size() - delim.size(), delim.size(), delim) != 0) {
    reply += delim;
  }
  return reply;
}

// Quoted JSON string; throws on invalid UTF-8.
std::string JsonEscaped(const std::string& text) { return json(text).dump(); }

// A string gives its bare text without quotes and null gives an empty text; anything else is
// serialized, so 12 becomes "12" and an object stays JSON.
std::string JsonValueToString(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();
}

// Longest reply a trigger sends; a longer one is answered with the codec's
// error reply instead.
constexpr size_t kMaxReplyBytes = 16u << 20;

// Empty tag type. Having its own type lets BuildFormattedTcpReply answer an oversized reply with
// an error naming the limit, while other exceptions get the fixed fallback.
struct ReplyTooLong {};

// Replaces every {name} the table knows in one pass over the template: text
// a placeholder inserts is never scanned again, so values holding further
// placeholders stay as they are. Unknown braces are copied.
std::string RenderTemplate(const std::string& tpl,
                           const std::function<const std::string*(const std::string&)>& lookup) {
  std::string out;
  size_t pos = 0;
  while (pos < tpl.size()) {
    const size_t open = tpl.find('{', pos);
    if (open == std::string::npos) {
      out.append(tpl, pos, std::string::npos);
      break;
    }
    out.append(tpl, pos, open - pos);
    const size_t close = tpl.find('}', open + 1);
    // Without a closing brace the lookup is not asked at all, and the null value takes the literal
    // branch below.
    const std::string* value = close == std::string::npos ? nullptr : lookup(tpl.substr(open + 1, close - open - 1));
    if (value != nullptr) {
      out += *value;
      pos = close + 1;
    } else {
      // Only the brace itself is copied and the scan resumes right after it, so a known name
      // further in is still found: with code 0, "{x{code}}" gives "{x0}".
      out.push_back('{');
      pos = open + 1;
    }
    // Checked after each placeholder, so a template repeating a large value stops soon after
    // passing the limit instead of being built to its end.
    if (out.size() > kMaxReplyBytes) throw ReplyTooLong{};
  }
  // The literal tail leaves the loop by break and skips the check inside it.
  if (out.size() > kMaxReplyBytes) throw ReplyTooLong{};
  return out;
}

// The keys come out in alphabetical order, as nlohmann::json sorts them, and on one line. dump()
// throws on invalid UTF-8; BuildFormattedTcpReply catches that.
std::string BuiltinJson(const std::string& /*text*/, const TcpReplyContext& ctx) {
  json obj;
  obj["code"] = ctx.response.code;
  obj["field"] = ctx.request.result_field;
  obj["message"] = ctx.response.message;
  obj["request_id"] = ctx.request.request_id;
  obj["result"] = ctx.response.result;
  obj["value"] = ctx.value;
  obj["work_id"] = ctx.request.work_id;
  return AppendDelimiter(obj.dump(), ctx.config);
}

std::string BuiltinValue(const std::string& /*text*/, const TcpReplyContext& ctx) {
  return AppendDelimiter(ctx.value, ctx.config);
}

std::string BuiltinRaw(const std::string& text, const TcpReplyContext& ctx) {
  return AppendDelimiter(text, ctx.config);
}

// The request's own template wins, then the parameter "template", then "response_template". If all
// are empty the reply is the plain JSON form.
std::string BuiltinTemplate(const std::string& text, const TcpReplyContext& ctx) {
  std::string tpl = ctx.request.response_template;
  if (tpl.empty()) {
    tpl = TcpOption(ctx.params, "template", TcpOption(ctx.params, "response_template", ""));
  }
  if (tpl.empty()) return BuiltinJson(text, ctx);
  const auto& req = ctx.request;
  const auto& resp = ctx.response;
  // Values are made on first use only (the JSON forms escape whole texts).
  std::map<std::string, std::string> cache;
  // Returns a pointer into the cache, which stays valid while more names are added because
  // std::map does not move its nodes. Null means the name is unknown.
  auto lookup = [&](const std::string& name) -> const std::string* {
    auto hit = cache.find(name);
    if (hit != cache.end()) return &hit->second;
    std::string v;
    if (name == "code")
      v = std::to_string(resp.code);
    else if (name == "message")
      v = resp.message;
    else if (name == "message_json")
      v = JsonEscaped(resp.message);
    else if (name == "request_id")
      v = req.request_id;
    else if (name == "request_id_json")
      v = JsonEscaped(req.request_id);
    else if (name == "field")
      v = req.result_field;
    else if (name == "field_json")
      v = JsonEscaped(req.result_field);
    else if (name == "value")
      v = ctx.value;
    else if (name == "value_json")
      v = JsonEscaped(ctx.value);
    else if (name == "result")
      v = resp.result;
    else if (name == "result_json")
      v = JsonEscaped(resp.result);
    else if (name == "target")
      v = req.target;
    else if (name == "target_json")
      v = JsonEscaped(req.target);
    else if (name == "algorithm_type")
      v = std::to_string(req.algorithm_type);
    else if (name == "work_id")
      v = std::to_string(req.work_id);
    else {
      // Other names address a table by prefix: "option.a" inserts the request option "a" as it is,
      // and "param_json.a" the formatter parameter "a" as a quoted JSON string.
      const std::map<std::string, std::string>* table = nullptr;
      std::string key;
      bool asJson = false;
      // Each prefix includes its dot, so "option_json.a" cannot match "option." and the order of
      // the rows does not matter.
      for (const auto& [prefix, from, escaped] :
           {std::make_tuple("option.", &req.options, false), std::make_tuple("option_json.", &req.options, true),
            std::make_tuple("param.", &ctx.params, false), std::make_tuple("param_json.", &ctx.params, true)}) {
        const std::string p(prefix);
        if (name.compare(0, p.size(), p) == 0) {
          table = from;
          key = name.substr(p.size());
          asJson = escaped;
          break;
        }
      }
      if (table == nullptr) return nullptr;
      auto it = table->find(key);
      // A missing key leaves the placeholder in the text, whereas a key with an empty value
      // replaces it with nothing.
      if (it == table->end()) return nullptr;
      v = asJson ? JsonEscaped(it->second) : it->second;
    }
    return &cache.emplace(name, std::move(v)).first->second;
  };
  tpl = RenderTemplate(tpl, lookup);
  return AppendDelimiter(tpl, ctx.config);
}

// The mutex guards the map, whose keys are lower case. The once flag is separate, so the builtins
// can be entered under the same mutex.
struct FormatterRegistry {
  std::mutex mutex;
  std::map<std::string, TcpReplyFormatter> formatters;
  std::once_flag builtins;
};

// A function-local static is built on first use, so formatters may be registered during the static
// initialization of other source files.
FormatterRegistry& Formatters() {
  static FormatterRegistry registry;
  return registry;
}

void EnsureBuiltinFormatters() {
  FormatterRegistry& reg = Formatters();
  // Concurrent first callers wait here until the table is filled. The lock is still needed because
  // registerFormatter does not go through the once flag.
  std::call_once(reg.builtins, [&reg] {
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.formatters["json"] = BuiltinJson;
    reg.formatters["default"] = BuiltinJson;
    reg.formatters["value"] = BuiltinValue;
    reg.formatters["field"] = BuiltinValue;
    reg.formatters["raw"] = BuiltinRaw;
    reg.formatters["result"] = BuiltinRaw;
    reg.formatters["template"] = BuiltinTemplate;
  });
}

// The value a result_field selects; every problem leaves the whole result.
std::string ExtractValue(const std::string& result, const std::string& field) {
  if (field.empty()) return result;
  try {
    // Exceptions are off for the parse, so text that is not JSON comes back as a discarded value
    // and the result is used whole.
    json doc = json::parse(result, nullptr, false, false);
    if (doc.is_discarded()) return result;
    // A leading slash selects JSON Pointer syntax, otherwise the field is a dotted path:
    // "/items/0/id" and "items.0.id" reach the same node. A malformed pointer throws and ends in
    // the catch below.
    if (field[0] == '/') {
      json::json_pointer ptr(field);
      if (!doc.contains(ptr)) return result;
      return JsonValueToString(doc.at(ptr));
    }
    const json* node = &doc;
    size_t start = 0;
    // After the last piece start becomes size + 1, which ends the loop.
    while (start <= field.size()) {
      size_t dot = field.find('.', start);
      std::string piece = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      start = dot == std::string::npos ? field.size() + 1 : dot + 1;
      // Empty pieces are skipped, so "a..b" and "a.b." both mean "a.b", and a field of dots alone
      // selects the whole document.
      if (piece.empty()) continue;
      if (node->is_object()) {
        auto it = node->find(piece);
        if (it == node->end()) return result;
        node = &*it;
      } else if (node->is_array()) {
        // Signs and letters are refused before the conversion, so "-1" or "1a" on an array leaves
        // the whole result.
        if (piece.find_first_not_of("0123456789") != std::string::npos) return result;
        // Leading zeros do not change the index; more digits than that are out of range.
        const size_t first = piece.find_first_not_of('0');
        const std::string digits = first == std::string::npos ? "0" : piece.substr(first);
        // Eighteen digits always fit in 64 bits, so stoull cannot throw for range.
        if (digits.size() > 18) return result;
        size_t idx = static_cast<size_t>(std::stoull(digits));
        if (idx >= node->size()) return result;
        node = &(*node)[idx];
      } else {
        return result;
      }
    }
    return JsonValueToString(*node);
  } catch (...) {
    return result;
  }
}

}  // namespace

std::string TcpOption(const OptionMap& options, const std::string& key, const std::string& fallback) {
  auto it = options.find(key);
  return it == options.end() ? fallback : it->second;
}

size_t TcpOptionSize(const OptionMap& options, const std::string& key, size_t fallback) {
  auto it = options.find(key);
  if (it == options.end()) return fallback;
  const char* text = it->second.c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it, so an old ERANGE would otherwise reject
  // a good number.
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Text without leading digits and overflowing numbers give the fallback. Trailing text is
  // accepted: "64k" reads as 64.
  if (end == text || errno == ERANGE) return fallback;
  return static_cast<size_t>(v);
}

bool TcpOptionBool(const OptionMap& options, const std::string& key, bool fallback) {
  auto it = options.find(key);
  if (it == options.end()) return fallback;
  bool v = fallback;
  return text::ReadYesNo(it->second, &v) ? v : fallback;
}

// An empty name or function is ignored, and a later registration under the same name replaces the
// earlier one. Lookup lowers the name too, so case does not matter.
void TcpReplyFormatterRegistry::registerFormatter(const std::string& name, TcpReplyFormatter formatter) {
  if (name.empty() || !formatter) return;
  FormatterRegistry& reg = Formatters();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.formatters[Lower(name)] = std::move(formatter);
}

void TcpReplyFormatterRegistry::registerSimpleFormatter(const std::string& name, TcpSimpleReplyFormatter formatter) {
  // Checked before wrapping, because the lambda around an empty function would itself count as
  // callable.
  if (!formatter) return;
  registerFormatter(name, [formatter](const std::string& text, const TcpReplyContext&) { return formatter(text); });
}

std::string TcpReplyFormatterRegistry::format(const std::string& name, const std::string& text,
                                              const TcpReplyContext& context) {
  EnsureBuiltinFormatters();
  TcpReplyFormatter found;
  {
    FormatterRegistry& reg = Formatters();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.formatters.find(name.empty() ? std::string("json") : Lower(name));
    // The function is copied out and called after the lock is released, so a slow formatter does
    // not block others and one that registers a formatter does not deadlock.
    if (it != reg.formatters.end()) found = it->second;
  }
  if (found) return found(text, context);
  TriggerResponse missing;
  // An unknown name still yields an answer: plain JSON with code -11, carrying the original
  // result.
  missing.code = -11;
  missing.message = "response formatter not found: " + name;
  missing.result = text;
  TcpReplyContext ctx{context.request, missing, context.config, context.value, context.params};
  return BuiltinJson(text, ctx);
}

std::string BuildFormattedTcpReply(const TcpTriggerRequest& request, const TriggerResponse& response,
                                   const TriggerConfig& config) {
  try {
    std::string value = ExtractValue(response.result, request.result_field);
    std::string name = request.formatter;
    // Order of choice: the named formatter, then the template form if the request brings a
    // template, then response_mode. An empty response_mode ends as "json" in format().
    if (name.empty()) name = request.response_template.empty() ? request.response_mode : "template";
    TcpReplyContext ctx{request, response, config, value, request.formatter_params};
    std::string reply = TcpReplyFormatterRegistry::format(name, response.result, ctx);
    // RenderTemplate limits only its own output; the other formatters and the added delimiter are
    // measured here.
    if (reply.size() > kMaxReplyBytes) throw ReplyTooLong{};
    return reply;
  } catch (const ReplyTooLong&) {
    // The codec's error reply, in the plain JSON form (no template again).
    TcpTriggerRequest plain = request;
    plain.formatter = "json";
    plain.response_template.clear();
    plain.formatter_params.clear();
    TriggerResponse error;
    error.code = -10;
    // With the present limit the text reads "trigger reply longer than 16777216 bytes". Value and
    // result are sent empty, so the large text is not repeated.
    error.message = "trigger reply longer than " + std::to_string(kMaxReplyBytes) + " bytes";
    TcpReplyContext ctx{plain, error, config, std::string(), plain.formatter_params};
    // The request's ids and field are still rendered, and invalid UTF-8 in them would make this
    // throw as well.
    try {
      return BuiltinJson(std::string(), ctx);
    } catch (...) {
      return AppendDelimiter(kFallbackReply, config);
    }
  } catch (...) {
    // Never leave the peer without an answer.
    return AppendDelimiter(kFallbackReply, config);
  }
}

// Takes the same path as a normal reply, so the request's formatter, template and delimiter apply
// to errors too.
std::string BuildFormattedTcpErrorReply(const TcpTriggerRequest& request, const std::string& error,
                                        const TriggerConfig& config) {
  TriggerResponse response;
  response.code = -10;
  response.message = error;
  response.result.clear();
  return BuildFormattedTcpReply(request, response, config);
}

}  // namespace result_dispatcher
