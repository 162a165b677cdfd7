// Reply formatters of the TCP triggers and the option readers shared by the
// TCP codecs.
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "wire/TcpMessageCodec.h"
#include "wire/TcpText.h"

namespace result_dispatcher {
namespace {

using nlohmann::json;

// Sent when a reply cannot be rendered at all (for example text that is not
// valid UTF-8), so the peer still gets one answer.
constexpr const char* kFallbackReply =
    "{\"code\":-500,\"message\":\"trigger response failed\",\"result\":\"\"}";

using tcp_text::Lower;
using tcp_text::TrimWs;

std::string AppendDelimiter(std::string reply, const TriggerConfig& config) {
  std::string delim = TcpOption(config.options, "response_delimiter", "\n");
  if (delim.empty()) delim = "\n";
  if (reply.size() < delim.size() ||
      reply.compare(reply.size() - delim.size(), delim.size(), delim) != 0) {
    reply += delim;
  }
  return reply;
}

// Quoted JSON string; throws on invalid UTF-8.
std::string JsonEscaped(const std::string& text) { return json(text).dump(); }

std::string JsonValueToString(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  return v.dump();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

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

std::string BuiltinTemplate(const std::string& text, const TcpReplyContext& ctx) {
  std::string tpl = ctx.request.response_template;
  if (tpl.empty()) {
    tpl = TcpOption(ctx.params, "template", TcpOption(ctx.params, "response_template", ""));
  }
  if (tpl.empty()) return BuiltinJson(text, ctx);
  const auto& req = ctx.request;
  const auto& resp = ctx.response;
  tpl = ReplaceAll(tpl, "{code}", std::to_string(resp.code));
  tpl = ReplaceAll(tpl, "{message}", resp.message);
  tpl = ReplaceAll(tpl, "{message_json}", JsonEscaped(resp.message));
  tpl = ReplaceAll(tpl, "{request_id}", req.request_id);
  tpl = ReplaceAll(tpl, "{request_id_json}", JsonEscaped(req.request_id));
  tpl = ReplaceAll(tpl, "{field}", req.result_field);
  tpl = ReplaceAll(tpl, "{field_json}", JsonEscaped(req.result_field));
  tpl = ReplaceAll(tpl, "{value}", ctx.value);
  tpl = ReplaceAll(tpl, "{value_json}", JsonEscaped(ctx.value));
  tpl = ReplaceAll(tpl, "{result}", resp.result);
  tpl = ReplaceAll(tpl, "{result_json}", JsonEscaped(resp.result));
  tpl = ReplaceAll(tpl, "{target}", req.target);
  tpl = ReplaceAll(tpl, "{target_json}", JsonEscaped(req.target));
  tpl = ReplaceAll(tpl, "{algorithm_type}", std::to_string(req.algorithm_type));
  tpl = ReplaceAll(tpl, "{work_id}", std::to_string(req.work_id));
  for (const auto& kv : req.options) {
    tpl = ReplaceAll(tpl, "{option." + kv.first + "}", kv.second);
    tpl = ReplaceAll(tpl, "{option_json." + kv.first + "}", JsonEscaped(kv.second));
  }
  for (const auto& kv : ctx.params) {
    tpl = ReplaceAll(tpl, "{param." + kv.first + "}", kv.second);
    tpl = ReplaceAll(tpl, "{param_json." + kv.first + "}", JsonEscaped(kv.second));
  }
  return AppendDelimiter(tpl, ctx.config);
}

struct FormatterRegistry {
  std::mutex mutex;
  std::map<std::string, TcpReplyFormatter> formatters;
  std::once_flag builtins;
};

FormatterRegistry& Formatters() {
  static FormatterRegistry registry;
  return registry;
}

void EnsureBuiltinFormatters() {
  FormatterRegistry& reg = Formatters();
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
    json doc = json::parse(result, nullptr, false, false);
    if (doc.is_discarded()) return result;
    if (field[0] == '/') {
      json::json_pointer ptr(field);
      if (!doc.contains(ptr)) return result;
      return JsonValueToString(doc.at(ptr));
    }
    const json* node = &doc;
    size_t start = 0;
    while (start <= field.size()) {
      size_t dot = field.find('.', start);
      std::string piece =
          field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      start = dot == std::string::npos ? field.size() + 1 : dot + 1;
      if (piece.empty()) continue;
      if (node->is_object()) {
        auto it = node->find(piece);
        if (it == node->end()) return result;
        node = &*it;
      } else if (node->is_array()) {
        if (piece.find_first_not_of("0123456789") != std::string::npos) return result;
        // Leading zeros do not change the index; more digits than that are out of range.
        const size_t first = piece.find_first_not_of('0');
        const std::string digits = first == std::string::npos ? "0" : piece.substr(first);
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
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || errno == ERANGE) return fallback;
  return static_cast<size_t>(v);
}

bool TcpOptionBool(const OptionMap& options, const std::string& key, bool fallback) {
  auto it = options.find(key);
  if (it == options.end()) return fallback;
  bool v = fallback;
  return text::ReadYesNo(it->second, &v) ? v : fallback;
}

void TcpReplyFormatterRegistry::registerFormatter(const std::string& name,
                                                  TcpReplyFormatter formatter) {
  if (name.empty() || !formatter) return;
  FormatterRegistry& reg = Formatters();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.formatters[Lower(name)] = std::move(formatter);
}

void TcpReplyFormatterRegistry::registerSimpleFormatter(const std::string& name,
                                                        TcpSimpleReplyFormatter formatter) {
  if (!formatter) return;
  registerFormatter(name, [formatter](const std::string& text, const TcpReplyContext&) {
    return formatter(text);
  });
}

std::string TcpReplyFormatterRegistry::format(const std::string& name, const std::string& text,
                                              const TcpReplyContext& context) {
  EnsureBuiltinFormatters();
  TcpReplyFormatter found;
  {
    FormatterRegistry& reg = Formatters();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.formatters.find(name.empty() ? std::string("json") : Lower(name));
    if (it != reg.formatters.end()) found = it->second;
  }
  if (found) return found(text, context);
  TriggerResponse missing;
  missing.code = -11;
  missing.message = "response formatter not found: " + name;
  missing.result = text;
  TcpReplyContext ctx{context.request, missing, context.config, context.value, context.params};
  return BuiltinJson(text, ctx);
}

std::string BuildFormattedTcpReply(const TcpTriggerRequest& request,
                                   const TriggerResponse& response, const TriggerConfig& config) {
  try {
    std::string value = ExtractValue(response.result, request.result_field);
    std::string name = request.formatter;
    if (name.empty()) name = request.response_template.empty() ? request.response_mode : "template";
    TcpReplyContext ctx{request, response, config, value, request.formatter_params};
    return TcpReplyFormatterRegistry::format(name, response.result, ctx);
  } catch (...) {
    // Never leave the peer without an answer.
    return AppendDelimiter(kFallbackReply, config);
  }
}

std::string BuildFormattedTcpErrorReply(const TcpTriggerRequest& request,
                                        const std::string& error, const TriggerConfig& config) {
  TriggerResponse response;
  response.code = -10;
  response.message = error;
  response.result.clear();
  return BuildFormattedTcpReply(request, response, config);
}

}  // namespace result_dispatcher
