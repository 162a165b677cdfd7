/*
 * Checks rule text and rule JSON against fixed word lists, reports each finding with its path
 * through Diag, and turns a parsed rule into the descriptor of its type. Two separate walks go
 * over the JSON. LintJsonTemplate judges the vocabulary of placeholders and the "$" keys, while
 * LintRequestValue judges whether a "req" source can hold a value at all, given a RequestShape
 * that the trigger or forward entry point fills first. Both walks rely on ForEachPlaceholder to
 * cut out the "${...}" bodies. The word lists are the only shared state, and they don't change
 * once built.
 */
#include "rules/RuleLint.h"

#include "core/TextUtil.h"
#include "net/HttpLimits.h"
#include "rules/RuleText.h"

namespace result_dispatcher {
namespace rule {

const std::set<std::string>& ReservedTypes() {
  // Built-in trigger and publisher types with their aliases.
  static const std::set<std::string> s = {"mongoose_tcp",
                                          "tcp",
                                          "persistent_tcp",
                                          "mongoose_persistent_tcp",
                                          "long_tcp",
                                          "long_connection",
                                          "short_tcp",
                                          "short_connection",
                                          "modbus",
                                          "modbus_tcp",
                                          "modbus_client",
                                          "legacy_modbus",
                                          "legacy_modbus_server",
                                          "ferno_vask_modbus",
                                          "qx_fernovask",
                                          "qx",
                                          "http",
                                          "udp",
                                          "tcp_forward",
                                          "ndc"};
  return s;
}

// LintConditionGroup lower-cases an operator before looking it up, so entries must be lower case
// here; one with a capital would never match.
const std::set<std::string>& AllowedOps() {
  static const std::set<std::string> s = {"always",     "never",    "eq",     "ne",         "contains", "not_contains",
                                          "startswith", "endswith", "gt",     "lt",         "ge",       "le",
                                          "in",         "regex",    "exists", "not_exists", "empty",    "not_empty"};
  return s;
}

// Looked up as written, without case folding, unlike operators and filters: "Req.json" is reported
// as an unknown source.
const std::set<std::string>& AllowedSourceHeads() {
  static const std::set<std::string> s = {"req",   "res",   "ctx",   "var", "item",
                                          "block", "index", "count", "key", "sibling"};
  return s;
}

// Entries must be lower case, because LintTemplate folds the filter name before the lookup.
const std::set<std::string>& AllowedFilters() {
  static const std::set<std::string> s = {
      "fv_state",     "fv_status", "fv_detail", "fv_details", "fv_slot",  "default",  "str",        "json",
      "json_escape",  "num",       "int",       "round",      "fixed",    "mul",      "div",        "add",
      "sub",          "abs",       "neg",       "neg180",     "floor",    "ceil",     "mod",        "pow",
      "sqrt",         "sign",      "clamp",     "min",        "max",      "wrap180",  "wrap360",    "pos180",
      "count",        "sum",       "first",     "last",       "at",       "get",      "join",       "keys",
      "values",       "slice",     "reverse",   "upper",      "lower",    "trim",     "pad",        "padl",
      "padr",         "substr",    "left",      "right",      "split",    "replace",  "startswith", "endswith",
      "contains",     "hex",       "unhex",     "bool",       "map",      "read_int", "pack_int",   "if_empty",
      "if_not_empty", "if_eq",     "if_ne",     "if_gt",      "if_ge",    "if_lt",    "if_le",      "tx",
      "ty",           "tz",        "yaw_deg",   "pitch_deg",  "roll_deg", "deg",      "rad"};
  return s;
}

namespace {

// Calls take with the body of every "${...}" in text, in order; false when a
// "${" has no closing "}" (the bodies before it were taken).
template <typename Take>
bool ForEachPlaceholder(const std::string& text, Take take) {
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find("${", pos);
    if (open == std::string::npos) return true;
    // The search starts behind "${", and the first "}" ends the body, so braces don't nest. In
    // "a${x}b${y}" open is 1 and close is 4, the body is "x", and the next search starts at 5.
    // "${}" gives an empty body, not a failure.
    const size_t close = text.find('}', open + 2);
    if (close == std::string::npos) return false;
    take(text.substr(open + 2, close - open - 2));
    pos = close + 1;
  }
}

}  // namespace

// Splits each body at "|": piece 0 is the source, the later ones are filters. "res.json.x |
// round:2" gives the root "res" and the filter name "round". Findings are warnings, and text
// without a placeholder yields none.
void LintTemplate(const std::string& text, const std::string& path, const Diag& diag) {
  const bool closed = ForEachPlaceholder(text, [&](const std::string& body) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      const size_t bar = body.find('|', start);
      if (bar == std::string::npos) {
        pieces.push_back(body.substr(start));
        break;
      }
      pieces.push_back(body.substr(start, bar - start));
      start = bar + 1;
    }
    const std::string head = TrimAscii(pieces[0]);
    // An empty source, as in "${}" or "${|default:0}", is accepted without a warning.
    if (!head.empty()) {
      const char c = head[0];
      // Quoted text and anything starting with a digit or a sign is a constant, so it has no root
      // to look up. Only the first character decides.
      const bool literal = c == '"' || c == '\'' || c == '+' || c == '-' || (c >= '0' && c <= '9');
      if (!literal) {
        // Without a dot, find returns npos and substr keeps the whole head, so a plain "index" is
        // looked up as it is.
        const std::string root = head.substr(0, head.find('.'));
        if (!AllowedSourceHeads().count(root)) {
          diag.warn(path, "未知取值源 \"" + root + "\"（可用：req/res/ctx/var/item/block/index/count）");
        }
      }
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
      const std::string piece = TrimAscii(pieces[i]);
      if (piece.empty()) continue;
      // The name ends at the first ":", and the arguments after it are not checked. Without a
      // colon the whole piece is the name.
      const std::string name = LowerAscii(TrimAscii(piece.substr(0, piece.find(':'))));
      if (!AllowedFilters().count(name)) diag.warn(path, "未知过滤器 \"" + name + "\"");
    }
  });
  // Bodies ahead of the unclosed "${" have been checked by now, so this warning adds to theirs.
  if (!closed) diag.warn(path, "表达式 \"${\" 没有闭合的 \"}\"");
}

void LintConditionGroup(const ConditionGroup& group, const std::string& path, const Diag& diag) {
  for (size_t i = 0; i < group.conditions.size(); ++i) {
    const Condition& c = group.conditions[i];
    const std::string cp = path + "[" + std::to_string(i) + "]";
    // An unknown operator is an error, whereas unknown sources and filters in the same condition
    // are only warnings. The index in the path counts from 0, as in "path[0].op".
    if (!AllowedOps().count(LowerAscii(c.op))) diag.error(cp + ".op", "未知比较符 \"" + c.op + "\"");
    LintTemplate(c.expr, cp + ".expr", diag);
    LintTemplate(c.value, cp + ".value", diag);
  }
}

// Recurses through objects and arrays and extends the path on the way, so a finding names the
// exact spot. Numbers, booleans and null match no branch and pass silently.
void LintJsonTemplate(const nlohmann::json& tpl, const std::string& path, const Diag& diag) {
  if (tpl.is_string()) {
    LintTemplate(tpl.get_ref<const std::string&>(), path, diag);
    return;
  }
  if (tpl.is_object()) {
    // "$literal" exempts the whole object, its other keys included, so this test has to come
    // before the "$repeat" checks and the recursion.
    if (tpl.contains("$literal")) return;
    auto rep = tpl.find("$repeat");
    if (rep != tpl.end()) {
      if (rep->is_string()) {
        LintTemplate(rep->get_ref<const std::string&>(), path + ".$repeat", diag);
      } else {
        diag.error(path + ".$repeat", "必须是字符串（数组表达式，如 \"res.json.results\"）");
      }
      if (!tpl.contains("$item")) diag.error(path + ".$item", "必填：单条模板");
      for (const char* key : {"$max", "$min"}) {
        auto m = tpl.find(key);
        // A missing limit is fine; only one that is present with a non-number type is reported.
        if (m != tpl.end() && !m->is_number()) {
          diag.warn(path + "." + key, "应该写成数字，写成别的类型会被忽略");
        }
      }
      auto as = tpl.find("$as");
      // The is_string test must stay first: get<std::string>() throws on another JSON type, and
      // the short circuit prevents that call. Case doesn't matter, so "Object" passes.
      if (as != tpl.end() && !(as->is_string() && LowerAscii(as->get<std::string>()) == "object")) {
        diag.warn(path + ".$as", "只支持 \"object\"（每条 $item 按键合并进父对象），其它值按数组模式处理");
      }
    }
    // "$item" is visited here like an ordinary member, which is how templates nested inside a
    // repeat get checked.
    for (auto it = tpl.begin(); it != tpl.end(); ++it) {
      LintJsonTemplate(it.value(), path + "." + it.key(), diag);
    }
    return;
  }
  if (tpl.is_array()) {
    for (size_t i = 0; i < tpl.size(); ++i) {
      LintJsonTemplate(tpl[i], path + "[" + std::to_string(i) + "]", diag);
    }
  }
}

namespace {

// What a request source can read of the requests a rule receives.
struct RequestShape {
  bool forward = false;  // a forward section: there is no request at all
  std::string encoding;  // "json": req.json is parsed
  bool split = false;    // req.field.<n> exists
  bool modbus = false;   // the request is a Modbus write: four keys only
};

// The warning in LintRequestSource spells out these same four names, so change both together.
bool IsWriteKey(const std::string& key) {
  return key == "register_address" || key == "register_count" || key == "register_value" || key == "register_values";
}

// The first member name a path after "json" selects ("" for the whole value,
// "[" for an index).
std::string FirstJsonKey(const std::string& path) {
  if (path.empty()) return std::string();
  // A non-empty path starts with "." or "[", which the caller's test for "json." or "json["
  // guarantees. For ".a.b" the search finds 2, so one character is taken: "a". With no further
  // separator the count is huge and substr stops at the end of the text.
  if (path[0] == '.') return path.substr(1, path.find_first_of(".[", 1) - 1);
  const size_t close = path.find(']');
  const std::string sel = path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  // Quotes are stripped only when both ends carry the same one: ["a"].b gives the selector "a" in
  // quotes, then the bare name a. An index such as [0] falls through to "[", which is no write key
  // and therefore gets reported for Modbus.
  if (sel.size() >= 2 && (sel.front() == '"' || sel.front() == '\'') && sel.back() == sel.front())
    return sel.substr(1, sel.size() - 2);
  return "[";
}

// The empty test is needed because find_first_not_of returns npos for an empty string too, which
// would let "req.field." through as a valid field.
bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// One source expression (the head of a placeholder, before any filter).
void LintRequestSource(const std::string& source, const RequestShape& shape, const std::string& path,
                       const Diag& diag) {
  // The dot is part of the comparison, so "request.x" is not mistaken for a request source. The
  // checks below run from the general to the specific and each returns after its warning, so one
  // source gives at most one.
  if (source != "req" && source.compare(0, 4, "req.") != 0) return;
  const std::string quoted = "\"" + source + "\"";
  if (shape.forward) {
    diag.warn(path, "forward 节转发的是算法结果，没有请求报文，" + quoted + " 永远为空（结果用 res.*）");
    return;
  }
  // Both "req" and "req." leave this empty, and an empty rest ends in the unknown-name warning
  // below.
  const std::string rest = source.size() > 4 ? source.substr(4) : std::string();
  // Matching "json." and "json[" instead of a bare prefix keeps a name like "jsonx" out.
  const bool json = rest == "json" || rest.compare(0, 5, "json.") == 0 || rest.compare(0, 5, "json[") == 0;
  const bool field = rest == "fields" || (rest.compare(0, 6, "field.") == 0 && AllDigits(rest.substr(6)));
  if (!json && !field && rest != "raw" && rest != "text" && rest != "hex" && rest != "len") {
    diag.warn(path, quoted +
                        " 取不到值：请求只有 req.raw / req.text / req.hex / req.len / req.json.<路径> / "
                        "req.field.<序号> / req.fields" +
                        (rest.empty() ? std::string() : "（JSON 请求的字段写成 req.json." + rest + "）"));
    return;
  }
  if (json && shape.encoding != "json") {
    diag.warn(path, "request.encoding 是 " + shape.encoding + "，请求不按 JSON 解析，" + quoted +
                        " 永远为空（请求是 JSON 就把 encoding 改成 json，否则改用 req.text 或 req.field.<序号>）");
    return;
  }
  if (field && !shape.split) {
    diag.warn(path, "没写 request.split，请求不分段，" + quoted + " 永远为空");
    return;
  }
  if (json && shape.modbus) {
    // Dropping the four characters of "json" leaves the path: "json.speed" becomes ".speed", then
    // the key "speed", which a Modbus write lacks. A plain "req.json" gives an empty key and is
    // accepted, since the whole value exists.
    const std::string key = FirstJsonKey(rest.substr(4));
    if (!key.empty() && !IsWriteKey(key)) {
      diag.warn(path, "Modbus 触发的请求只有 register_address / register_count / register_value / register_values，" +
                          quoted + " 永远为空");
    }
  }
}

// What an object holds: anything, the named blocks of a payload, or one
// block (whose "path" is a bare expression).
enum class Holds { kAny, kBlocks, kBlock };

// Every string of a section: placeholders everywhere, and the bare
// expressions (bare set) of "$repeat" and of a repeat block's "path".
void LintRequestValue(const nlohmann::json& v, bool bare, Holds holds, const RequestShape& shape,
                      const std::string& path, const Diag& diag) {
  // Filters can't make a missing request value exist, so only the part before the first "|" is
  // judged.
  auto head = [](const std::string& body) { return TrimAscii(body.substr(0, body.find('|'))); };
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    // A bare expression that does contain "${" is handled as a template instead. Otherwise the
    // whole string is one source.
    if (bare && text.find("${") == std::string::npos) {
      LintRequestSource(head(text), shape, path, diag);
      return;
    }
    // The result is ignored on purpose of scope: an unclosed "${" is LintTemplate's finding, not
    // one about request reads.
    ForEachPlaceholder(text, [&](const std::string& body) { LintRequestSource(head(body), shape, path, diag); });
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      // Tracks the nesting that gives "path" its meaning. In
      // {"blocks":{"b":{"path":"req.json.list"}}} the value of "blocks" is kBlocks, "b" is kBlock,
      // and so its "path" is a bare expression. A "path" anywhere else stays ordinary text, in
      // which only placeholders count.
      const Holds inner = holds == Holds::kBlocks ? Holds::kBlock : (key == "blocks" ? Holds::kBlocks : Holds::kAny);
      const bool expression = key == "$repeat" || (holds == Holds::kBlock && key == "path");
      LintRequestValue(it.value(), expression, inner, shape, path + "." + key, diag);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      LintRequestValue(v[i], false, Holds::kAny, shape, path + "[" + std::to_string(i) + "]", diag);
    }
  }
}

}  // namespace

void LintHttpHeadText(const std::string& value, bool request_target, const std::string& path, const Diag& diag) {
  // One function serves both uses: request_target picks the check as well as the wording of the
  // error.
  if (request_target ? http_limits::RequestTargetSafe(value) : http_limits::HeadValueSafe(value)) return;
  diag.error(path, std::string(request_target ? "不能含空格或控制字符" : "不能含控制字符") +
                       "（CR、LF 等会在 HTTP 报文头里另起一行）: \"" + text::PreviewPayload(value, 64) + "\"");
}

void LintHttpContentType(const std::string& value, const std::string& path, const Diag& diag) {
  // Tested first so that a control byte is reported as such and not as a bad media type; a value
  // gets one error at most.
  if (!http_limits::HeadValueSafe(value)) {
    LintHttpHeadText(value, false, path, diag);
  } else if (!http_limits::MediaTypeValid(value)) {
    diag.error(path,
               "不是媒体类型（写成 type/subtype，可带 \"; 名=值\" 参数，只用 ASCII，例如 "
               "application/json; charset=utf-8）: \"" +
                   text::PreviewPayload(value, 64) + "\"");
  }
}

// The section is the JSON that gets walked, while the parsed trigger only supplies the shape, so
// both must describe the same rule.
void LintTriggerRequestReads(const nlohmann::json& section, const TriggerSection& trigger, const Diag& diag) {
  RequestShape shape;
  shape.encoding = trigger.request.encoding;
  shape.split = !trigger.request.split.empty();
  shape.modbus = trigger.transport == "modbus_server";
  LintRequestValue(section, false, Holds::kAny, shape, "trigger", diag);
}

void LintForwardRequestReads(const nlohmann::json& section, const Diag& diag) {
  RequestShape shape;
  // The other shape fields can keep their defaults, because LintRequestSource tests forward before
  // it reads them.
  shape.forward = true;
  LintRequestValue(section, false, Holds::kAny, shape, "forward", diag);
}

// Builds the descriptor from the rule alone, with fallbacks for an empty name, description and
// category. A kind other than "trigger" takes the forward path, except that the send-mode label
// needs exactly "forward".
ProtocolDescriptor MakeDescriptor(const ProtocolRule& rule, const std::string& kind) {
  ProtocolDescriptor d;
  d.type = rule.id;
  d.display_name = rule.display_name.empty() ? rule.id : rule.display_name;
  if (!rule.description.empty()) {
    d.description = rule.description;
  } else {
    d.description = std::string(kind == "trigger" ? "自定义触发协议（规则文件：" : "自定义转发协议（规则文件：") +
                    rule.source_path + "）";
  }
  // Each rule variable becomes an optional string field whose default is the value from the rule.
  for (const auto& var : rule.variables) {
    ProtocolConfigField f;
    f.name = var.first;
    f.label = var.first;
    f.type = "string";
    f.default_value = var.second;
    f.flag = false;
    f.description = "规则文件 variables 里的可覆盖参数";
    if (kind == "forward" && var.first == "alg_result_send_mode") {
      f.label = "发送模式";
      f.description = "change=变化才发 / continuous=持续发";
    }
    d.fields.push_back(std::move(f));
  }
  if (kind == "trigger" && rule.trigger.transport == "http_server") {
    ProtocolConfigField f;
    f.name = "max_http_body_bytes";
    f.label = "HTTP 请求体上限(字节)";
    f.type = "int";
    f.default_value = std::to_string(rule.trigger.max_http_body_bytes);
    f.flag = false;
    f.description = "范围 1..1048576；运行配置可收紧/放宽规则默认值，非法配置会拒绝启动";
    d.fields.push_back(std::move(f));
  }
  // The rule's own list wins; the forward section's list is used only when that one is empty,
  // whatever the kind.
  d.algorithms = !rule.algorithms.empty() ? rule.algorithms : rule.forward.algorithms;
  d.category = rule.category.empty() ? "custom" : rule.category;
  if (kind == "trigger") {
    // Every trigger gets a transport: anything but "udp_server" counts as tcp, including
    // "http_server" and "modbus_server".
    d.listen_transport = rule.trigger.transport == "udp_server" ? "udp" : "tcp";
  } else {
    // A forward rule gets one only if it listens itself. For other transports the field keeps the
    // descriptor's initial value.
    const std::string& t = rule.forward.transport;
    if (t == "modbus_server" || t == "tcp_server" || t == "http_server")
      d.listen_transport = "tcp";
    else if (t == "udp_server")
      d.listen_transport = "udp";
  }
  return d;
}

}  // namespace rule
}  // namespace result_dispatcher
