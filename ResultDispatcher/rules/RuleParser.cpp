/*
 * Turns the JSON of a protocol rule into a ProtocolRule, collecting problems as it goes instead of
 * stopping at the first. Text is checked for depth and syntax, then the value goes through the
 * top-level fields and on to the forward and trigger sections, which hand their parts to smaller
 * parsers for commands, replies, payloads and conditions. Each parser extends the JSON path it was
 * given, so a message names the exact spot. Templates are linted while they are read. A parser
 * that reports an error still returns a usable struct with defaults, which lets the remaining
 * fields be checked in the same pass.
 */
#include "rules/RuleParser.h"

#include <set>
#include <utility>
#include <vector>

#include "core/CustomCodecTable.h"
#include "core/JsonLimits.h"
#include "rules/RuleLint.h"
#include "rules/RuleResult.h"
#include "rules/RuleText.h"
#include "wire/ByteFraming.h"

namespace result_dispatcher {
namespace rule {

namespace {

using nlohmann::json;

// Names are lowered with LowerAscii before the lookup, so entries in this and the following sets
// must be lower case.
const std::set<std::string>& TriggerTransports() {
  static const std::set<std::string> s = {"tcp_server", "udp_server", "http_server", "modbus_server"};
  return s;
}
// Wider than the trigger list, because a forward can push as a client as well as serve its latest
// result.
const std::set<std::string>& ForwardTransports() {
  static const std::set<std::string> s = {"tcp_client",    "udp_client", "http_client", "modbus_client",
                                          "modbus_server", "tcp_server", "udp_server",  "http_server"};
  return s;
}
// The publisher compares send_mode with these same strings; a new mode needs a branch in
// RulePublisher::shouldSend, or it falls through to sending every result.
const std::set<std::string>& SendModes() {
  static const std::set<std::string> s = {"always", "on_change", "interval"};
  return s;
}
const std::set<std::string>& Encodings() {
  static const std::set<std::string> s = {"json", "text", "hex"};
  return s;
}
const std::set<std::string>& Actions() {
  static const std::set<std::string> s = {"trigger", "latest_result", "list", "ack"};
  return s;
}

// Separators are tried in this order, whatever their position in the text: "a > b == c" splits at
// " == " into expr "a > b" and value "c". The spaces are part of the match. They also keep "
// contains " from matching inside " not_contains ", where an underscore stands before the word.
const std::vector<std::pair<std::string, std::string>>& ConditionSeparators() {
  static const std::vector<std::pair<std::string, std::string>> t = {{" == ", "eq"},
                                                                     {" != ", "ne"},
                                                                     {" >= ", "ge"},
                                                                     {" <= ", "le"},
                                                                     {" > ", "gt"},
                                                                     {" < ", "lt"},
                                                                     {" eq ", "eq"},
                                                                     {" ne ", "ne"},
                                                                     {" ge ", "ge"},
                                                                     {" le ", "le"},
                                                                     {" gt ", "gt"},
                                                                     {" lt ", "lt"},
                                                                     {" contains ", "contains"},
                                                                     {" not_contains ", "not_contains"},
                                                                     {" startswith ", "startswith"},
                                                                     {" endswith ", "endswith"},
                                                                     {" in ", "in"},
                                                                     {" regex ", "regex"}};
  return t;
}

// Returns null for a missing key or a non-object. A key whose value is JSON null is found, and
// callers rely on that difference. The pointer leads into obj, so obj must outlive it.
const json* Find(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Payload ParsePayload(const json& v, const std::string& q, const Diag& diag);

// Keeps reading after a missing path or item, so one pass reports every problem of the block. Only
// a value that is no object ends it early.
RepeatBlock ParseRepeatBlock(const json& v, const std::string& b, const Diag& diag) {
  RepeatBlock blk;
  if (!v.is_object()) {
    diag.error(b, "重复块必须是对象");
    return blk;
  }
  blk.path = PickString(v, "path", "");
  // A number sets num alone. A string is kept in tpl, and with a "${" placeholder the lambda stops
  // there with num still 0; any other string goes on to PickInt as well. So 5 gives num 5 and an
  // empty tpl, while "${n}" gives num 0 and tpl "${n}".
  auto readBound = [&v](const char* key, int32_t& num, std::string& tpl) {
    const json* m = Find(v, key);
    if (m && m->is_string()) {
      tpl = m->get<std::string>();
      if (tpl.find("${") != std::string::npos) return;
    }
    num = PickInt(v, key, 0);
  };
  readBound("max", blk.max, blk.max_template);
  readBound("min", blk.min, blk.min_template);
  blk.item = PickString(v, "item", "");
  blk.empty = PickString(v, "empty", "");
  blk.join = PickString(v, "join", "");
  if (const json* w = Find(v, "where")) blk.where = ParseConditionGroupValue(*w);
  LintConditionGroup(blk.where, b + ".where", diag);
  if (blk.path.empty()) diag.error(b + ".path", "必填：要展开的数组表达式，如 res.json.results");
  if (blk.item.empty()) diag.error(b + ".item", "必填：单条模板");
  // Looks at the numeric minimum only; a templated min leaves blk.min at 0 and raises no warning
  // here.
  if (blk.min > 0 && blk.empty.empty()) diag.warn(b + ".empty", "设置了 min 却没写 empty 模板，补齐位会是空串");
  LintTemplate(blk.item, b + ".item", diag);
  LintTemplate(blk.empty, b + ".empty", diag);
  return blk;
}

// Accepts four shapes: null becomes "none", a string becomes "text", an object with a known type
// is read as the long form, and anything else is itself the JSON template. A bare string therefore
// never becomes a JSON string template unless it is written under a "json" key.
Payload ParsePayload(const json& v, const std::string& q, const Diag& diag) {
  Payload p;
  if (v.is_null()) {
    p.type = "none";
    return p;
  }
  if (v.is_string()) {
    p.type = "text";
    p.text = v.get<std::string>();
    LintTemplate(p.text, q, diag);
    return p;
  }
  const json* type = Find(v, "type");
  if (type && type->is_string()) {
    const std::string t = type->get<std::string>();
    // The match is case-sensitive, and an unknown type is no error: {"type":"alarm","v":1} drops
    // to the end of the function and becomes a JSON template that contains its own "type" field.
    if (t == "json" || t == "text" || t == "raw" || t == "none") {
      p.type = t;
      if (t == "json") {
        const char* key = nullptr;
        // "json" wins when both keys are present. contains is used rather than a test of the
        // value, so "json": null is a valid template that renders from null.
        if (v.contains("json"))
          key = "json";
        else if (v.contains("template"))
          key = "template";
        if (key) {
          p.json = v.at(key);
          LintJsonTemplate(p.json, q + "." + key, diag);
        } else {
          diag.error(q, "type=json 时必须给出 JSON 模板（写在 \"json\" 键下；也接受 \"template\"）");
        }
      } else if (t == "text") {
        p.text = PickString(v, "text", "");
        if (p.text.empty()) diag.error(q + ".text", "type=text 时必填");
        LintTemplate(p.text, q + ".text", diag);
      }
      // Blocks are read for each of the four types, but only in this long form; a payload written
      // in short form cannot define any.
      const json* blocks = Find(v, "blocks");
      if (blocks && blocks->is_object()) {
        for (auto it = blocks->begin(); it != blocks->end(); ++it) {
          p.blocks[it.key()] = ParseRepeatBlock(it.value(), q + ".blocks." + it.key(), diag);
        }
      }
      return p;
    }
  }
  p.type = "json";
  p.json = v;
  LintJsonTemplate(v, q, diag);
  return p;
}

// One of the three on_ keys is enough for the long form, and other keys beside them are then
// ignored. In the short form the whole value is the success payload: {"ok":1} fills on_success and
// leaves the failure and error flags false.
ReplySpec ParseReplySpec(const json& v, const std::string& q, const Diag& diag) {
  ReplySpec r;
  const bool longForm =
      v.is_object() && (v.contains("on_success") || v.contains("on_failure") || v.contains("on_error"));
  if (longForm) {
    // An explicit null counts as written here: "on_failure": null gives a payload of type "none"
    // with has_on_failure true.
    if (const json* m = Find(v, "on_success")) {
      r.on_success = ParsePayload(*m, q + ".on_success", diag);
      r.has_on_success = true;
    }
    if (const json* m = Find(v, "on_failure")) {
      r.on_failure = ParsePayload(*m, q + ".on_failure", diag);
      r.has_on_failure = true;
    }
    if (const json* m = Find(v, "on_error")) {
      r.on_error = ParsePayload(*m, q + ".on_error", diag);
      r.has_on_error = true;
    }
    return r;
  }
  r.on_success = ParsePayload(v, q, diag);
  // In the short form null means no success reply at all, so the flag stays false although
  // on_success has been set to type "none".
  r.has_on_success = !v.is_null();
  return r;
}

// Reads one entry of trigger.commands. A bad action or scope is reported but kept in the struct,
// so callers must go by the error list and not by the returned command.
CommandRule ParseCommandRule(const json& v, const std::string& p, const Diag& diag) {
  CommandRule c;
  if (!v.is_object()) {
    diag.error(p, "命令必须是对象");
    return c;
  }
  c.name = PickString(v, "name", "");
  if (const json* w = Find(v, "when")) c.when = ParseConditionGroupValue(*w);
  c.action = LowerAscii(PickString(v, "action", "trigger"));
  if (!Actions().count(c.action)) diag.error(p + ".action", "只能是 trigger / latest_result / list / ack");
  LintConditionGroup(c.when, p + ".when", diag);

  const json* reqp = Find(v, "request");
  // A missing request becomes an empty object, so the reads below need no test of their own and
  // give their defaults.
  const json req = reqp ? *reqp : json::object();
  c.target = PickString(req, "target", "");
  c.algorithm_type = PickString(req, "algorithm_type", "");
  c.work_id = PickString(req, "work_id", "");
  c.timeout_ms = PickString(req, "timeout_ms", "");
  c.camera_soft_trigger = PickString(req, "camera_soft_trigger", "");
  if (const json* param = Find(req, "param")) {
    c.param = ParsePayload(*param, p + ".request.param", diag);
  } else {
    // Needed because a default Payload has type "json"; without this, a command with no param
    // would look as if it had a JSON template of null.
    c.param.type = "none";
  }
  const json* opts = Find(req, "options");
  if (opts && opts->is_object()) {
    for (auto it = opts->begin(); it != opts->end(); ++it) {
      // Option values may be numbers or other JSON kinds; AsTemplate brings them to the string
      // form that the options map and the linter take.
      const std::string t = AsTemplate(it.value());
      c.options[it.key()] = t;
      LintTemplate(t, p + ".request.options." + it.key(), diag);
    }
  }
  LintTemplate(c.target, p + ".request.target", diag);
  LintTemplate(c.algorithm_type, p + ".request.algorithm_type", diag);
  LintTemplate(c.work_id, p + ".request.work_id", diag);

  const json* cache = Find(v, "cache");
  if (cache && cache->is_object()) {
    c.cache_algo = PickString(*cache, "algo", "");
    c.cache_source = PickString(*cache, "source", "");
  }
  if (const json* r = Find(v, "reply")) {
    c.reply = ParseReplySpec(*r, p + ".reply", diag);
    c.has_reply = true;
  }
  c.reply_scope = LowerAscii(PickString(v, "reply_scope", ""));
  // An omitted scope stays empty and passes, so a command without its own scope can be told from
  // one that names "requester".
  if (!c.reply_scope.empty() && c.reply_scope != "requester" && c.reply_scope != "all_clients") {
    diag.error(p + ".reply_scope", "只能是 requester 或 all_clients");
  }
  return c;
}

// Defaults come from the fresh ForwardSection itself, by passing f's own members as fallbacks;
// changing a default in RuleModel.h is enough for those fields. method and endpoint repeat theirs
// here.
ForwardSection ParseForwardSection(const json& v, const Diag& diag) {
  ForwardSection f;
  f.transport = LowerAscii(PickString(v, "transport", f.transport));
  if (!ForwardTransports().count(f.transport)) {
    diag.error("forward.transport",
               "只能是 tcp_client / udp_client / http_client / modbus_client / modbus_server / tcp_server / udp_server "
               "/ http_server");
  }
  const json* http = Find(v, "http");
  if (http && http->is_object()) {
    f.method = PickString(*http, "method", "POST");
    f.endpoint = PickString(*http, "endpoint", "/result");
    LintHttpHeadText(f.endpoint, true, "forward.http.endpoint", diag);
  }
  if (const json* w = Find(v, "when")) f.when = ParseConditionGroupValue(*w);
  LintConditionGroup(f.when, "forward.when", diag);
  for (const char* key : {"algorithms", "sources"}) {
    const json* arr = Find(v, key);
    if (!arr || !arr->is_array()) continue;
    std::vector<std::string>& dst = std::string(key) == "algorithms" ? f.algorithms : f.sources;
    // Entries are not trimmed, and the publisher compares them with ==, so "A " in the file does
    // not match algorithm "A".
    for (const auto& e : *arr) dst.push_back(AsTemplate(e));
  }
  f.send_mode = LowerAscii(PickString(v, "send_mode", f.send_mode));
  if (!SendModes().count(f.send_mode)) diag.error("forward.send_mode", "只能是 always / on_change / interval");
  f.interval_ms = PickInt(v, "interval_ms", f.interval_ms);
  const json* payload = Find(v, "payload");
  // A missing payload is parsed as null, which gives type "none", and is then reported as an
  // error. The key written with a null value gives the same payload without the error.
  f.payload = ParsePayload(payload ? *payload : json(), "forward.payload", diag);
  if (!payload) diag.error("forward.payload", "必填：要发出去的内容模板");
  const json* frame = Find(v, "frame");
  // ParseFrameOut is called even without a frame key, with null, so that a single function settles
  // the frame defaults.
  f.frame = ParseFrameOut(frame ? *frame : json(), "forward.frame", diag);
  return f;
}

TriggerSection ParseTriggerSection(const json& v, const Diag& diag) {
  TriggerSection t;
  t.transport = LowerAscii(PickString(v, "transport", t.transport));
  if (!TriggerTransports().count(t.transport)) {
    diag.error("trigger.transport", "只能是 tcp_server / udp_server / http_server / modbus_server");
  }
  const json* framing = Find(v, "framing");
  t.framing = ParseFrameIn(framing ? *framing : json(), "trigger.framing", diag);
  const json* replyFrame = Find(v, "reply_frame");
  t.reply_frame = ParseFrameOut(replyFrame ? *replyFrame : json(), "trigger.reply_frame", diag);
  const json* request = Find(v, "request");
  if (request && request->is_object()) {
    t.request.encoding = LowerAscii(PickString(*request, "encoding", "json"));
    t.request.split = PickString(*request, "split", "");
    if (!Encodings().count(t.request.encoding)) diag.error("trigger.request.encoding", "只能是 json / text / hex");
  }
  t.timeout_ms = PickInt(v, "timeout_ms", t.timeout_ms);
  // Checks for the key itself, since the number alone cannot show whether 5000 was written or is
  // the default.
  t.has_timeout_ms = v.contains("timeout_ms");
  t.default_target = PickString(v, "default_target", "");
  t.algorithm_type = PickInt(v, "algorithm_type", 0);
  t.http_content_type = PickString(v, "http_content_type", t.http_content_type);
  LintHttpContentType(t.http_content_type, "trigger.http_content_type", diag);
  if (const json* mb = Find(v, "max_http_body_bytes")) {
    // JSON text stores a non-negative integer as unsigned, so ordinary values are handled here.
    // Both ends are allowed: 1 and 1048576 pass, while 0 and 1048577 are reported and leave the
    // default of 65536 in place.
    if (mb->is_number_unsigned()) {
      const uint64_t n = mb->get<uint64_t>();
      if (n >= 1 && n <= 1048576)
        t.max_http_body_bytes = n;
      else
        diag.error("trigger.max_http_body_bytes", "范围必须是 1..1048576");
    } else if (mb->is_number_integer()) {
      // Reached by negative numbers and by values that code built from a signed integer. The lower
      // bound is tested before the cast, because -1 as uint64_t would be a huge limit.
      const int64_t n = mb->get<int64_t>();
      if (n >= 1 && n <= 1048576)
        t.max_http_body_bytes = static_cast<uint64_t>(n);
      else
        diag.error("trigger.max_http_body_bytes", "范围必须是 1..1048576");
    } else {
      // Fractions, strings and null end here, and so does 65536.0, which JSON parsing stores as a
      // floating-point number.
      diag.error("trigger.max_http_body_bytes", "必须是整数，范围 1..1048576");
    }
  }
  t.reply_scope = LowerAscii(PickString(v, "reply_scope", t.reply_scope));
  if (t.reply_scope != "requester" && t.reply_scope != "all_clients") {
    diag.error("trigger.reply_scope", "只能是 requester 或 all_clients");
  }
  const json* commands = Find(v, "commands");
  if (commands && commands->is_array()) {
    for (size_t i = 0; i < commands->size(); ++i) {
      // An entry that is not an object is still added, as a default command, so positions in
      // t.commands match the [i] in the messages. The test for an empty list below therefore fires
      // only when the key is missing, is no array or holds no entries.
      t.commands.push_back(ParseCommandRule((*commands)[i], "trigger.commands[" + std::to_string(i) + "]", diag));
    }
  }
  if (t.commands.empty()) {
    diag.error("trigger.commands", "必填：至少写一条命令（最简单的写法是一条 when 省略、action=trigger 的命令）");
  }
  if (const json* dr = Find(v, "default_reply")) {
    t.default_reply = ParseReplySpec(*dr, "trigger.default_reply", diag);
    t.has_default_reply = true;
  }
  return t;
}

}  // namespace

namespace {

RuleLoadResult TooDeep(const std::string& sourcePath) {
  RuleLoadResult r;
  r.rule.source_path = sourcePath;
  r.errors.push_back("<root>: JSON 嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层，拒绝加载");
  return r;
}

}  // namespace

// Depth is measured on the raw text first, so text nested too deeply is turned down before a JSON
// tree is built from it.
RuleLoadResult ParseProtocolRuleText(const std::string& text, const std::string& sourcePath) {
  if (!JsonTextDepthWithin(text)) return TooDeep(sourcePath);
  // The two false arguments turn off exceptions and comments: a syntax error gives a discarded
  // value, and a // comment in the file is a syntax error.
  json value = json::parse(text, nullptr, false, false);
  if (value.is_discarded()) {
    RuleLoadResult r;
    r.rule.source_path = sourcePath;
    r.errors.push_back("<root>: JSON 语法错误，无法解析");
    return r;
  }
  return ParseProtocolRule(value, sourcePath);
}

RuleLoadResult ParseProtocolRule(const json& v, const std::string& sourcePath) {
  // Callers may pass a value that never went through ParseProtocolRuleText, so the depth is
  // checked here as well.
  if (!JsonDepthWithin(v)) return TooDeep(sourcePath);
  RuleLoadResult r;
  r.rule.source_path = sourcePath;
  // Diag points at the lists inside r, so messages gathered before an exception are still there
  // when r is returned.
  const Diag diag{&r.errors, &r.warnings};
  try {
    if (!v.is_object()) {
      diag.error("<root>", "规则文件必须是一个 JSON 对象");
      return r;
    }
    ProtocolRule& rule = r.rule;
    rule.schema_version = PickInt(v, "schema_version", 1);
    // A newer schema only warns, and the fields known here are still read.
    if (rule.schema_version > 1) diag.warn("schema_version", "本版本只认识 schema_version=1，高版本字段会被忽略");
    rule.fernovask_result_version = PickInt(v, "fernovask_result_version", 1);
    rule.id = TrimAscii(PickString(v, "id", ""));
    rule.display_name = PickString(v, "display_name", rule.id);
    rule.description = PickString(v, "description", "");
    rule.enabled = PickBool(v, "enabled", true);
    if (const json* algos = Find(v, "algorithms")) {
      if (algos->is_array()) {
        for (const auto& e : *algos) {
          // Unlike the lists of the forward section, these names are trimmed, and blank ones are
          // dropped without a message.
          const std::string a = TrimAscii(AsTemplate(e));
          if (!a.empty()) rule.algorithms.push_back(a);
        }
      } else {
        diag.warn("algorithms", "应为字符串数组（算法 key，如 [\"FernoVask\"]），本次忽略");
      }
    }
    rule.category = TrimAscii(PickString(v, "category", ""));

    if (rule.id.empty()) {
      diag.error("id", "必填：协议唯一标识，配置里 publishers[].type / triggers[].type 就填它");
    } else {
      // Goes byte by byte, so each byte of a non-ASCII character fails the test; the break keeps
      // that to a single error per id.
      for (unsigned char c : rule.id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) {
          diag.error("id", "只能用字母、数字、下划线、短横线和点");
          break;
        }
      }
      // The lookup uses the lower-cased id, so changing the case of a reserved name does not free
      // it.
      if (ReservedTypes().count(LowerAscii(rule.id))) {
        diag.error("id", "\"" + rule.id + "\" 已被内置协议占用，换一个名字");
      }
    }

    const json* vars = Find(v, "variables");
    if (vars && vars->is_object()) {
      for (auto it = vars->begin(); it != vars->end(); ++it) rule.variables[it.key()] = AsTemplate(it.value());
    }
    const json* fwd = Find(v, "forward");
    // A forward or trigger that is not an object counts as absent. If neither is an object, the
    // check at the end reports that both sections are missing.
    if (fwd && fwd->is_object()) {
      rule.forward = ParseForwardSection(*fwd, diag);
      rule.has_forward = true;
      LintForwardRequestReads(*fwd, diag);
    }
    const json* trg = Find(v, "trigger");
    if (trg && trg->is_object()) {
      rule.trigger = ParseTriggerSection(*trg, diag);
      rule.has_trigger = true;
      LintTriggerRequestReads(*trg, rule.trigger, diag);
      // configuration turns these trigger types into persistent_tcp
      // before any factory sees them; a forward may still use the name
      if (IsCustomCodecTriggerAlias(rule.id)) {
        diag.error("id",
                   "\"" + rule.id +
                       "\" 是客户协议的触发类型别名，配置会把它改成 persistent_tcp，规则触发器永远收不到，换一个名字");
      }
    }
    if (!rule.has_forward && !rule.has_trigger) {
      diag.error("<root>", "至少要写 forward（结果转发）或 trigger（外部触发）中的一节");
    }
  } catch (const std::exception& e) {
    diag.error("<root>", std::string("规则解析失败: ") + e.what());
  } catch (...) {
    diag.error("<root>", "规则解析失败");
  }
  return r;
}

// Objects and strings have different defaults. {"expr":"x","value":"1"} tests eq, and {"expr":"x"}
// has neither op nor value and becomes "always". The string "x" becomes a not_empty test, and an
// empty string "always".
Condition ParseConditionValue(const json& v) {
  Condition c;
  if (v.is_object()) {
    c.expr = PickString(v, "expr", "");
    c.op = LowerAscii(PickString(v, "op", "eq"));
    c.value = PickString(v, "value", "");
    c.ignore_case = PickBool(v, "ignore_case", false);
    if (!v.contains("op") && !v.contains("value")) c.op = "always";
    return c;
  }
  if (v.is_string()) {
    const std::string text = TrimAscii(v.get<std::string>());
    for (const auto& sep : ConditionSeparators()) {
      // Splits at the first occurrence of the separator; later ones stay in the value. "res.code
      // == 0" gives expr "res.code", op "eq" and value "0".
      const size_t p = text.find(sep.first);
      if (p == std::string::npos) continue;
      c.expr = TrimAscii(text.substr(0, p));
      c.op = sep.second;
      c.value = TrimAscii(text.substr(p + sep.first.size()));
      return c;
    }
    c.expr = text;
    c.op = text.empty() ? "always" : "not_empty";
    return c;
  }
  return c;
}

// The result is one flat level: each element is read as a single Condition, so groups do not nest.
// Null and an empty array both give a group without conditions.
ConditionGroup ParseConditionGroupValue(const json& v) {
  ConditionGroup g;
  // Lets "any" and "all" take a single condition as well as an array, so {"any":"x == 1"} is a
  // group of one.
  auto addAll = [&g](const json& m) {
    if (m.is_array()) {
      for (const auto& e : m) g.conditions.push_back(ParseConditionValue(e));
    } else {
      g.conditions.push_back(ParseConditionValue(m));
    }
  };
  if (v.is_null()) return g;
  if (v.is_array()) {
    addAll(v);
    return g;
  }
  if (v.is_object()) {
    // With both keys present, "any" is used and "all" is ignored. An object with neither is itself
    // one condition.
    if (const json* any = Find(v, "any")) {
      g.mode = "any";
      addAll(*any);
    } else if (const json* all = Find(v, "all")) {
      addAll(*all);
    } else {
      g.conditions.push_back(ParseConditionValue(v));
    }
    return g;
  }
  g.conditions.push_back(ParseConditionValue(v));
  return g;
}

}  // namespace rule
}  // namespace result_dispatcher
