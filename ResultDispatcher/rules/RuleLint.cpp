#include "rules/RuleLint.h"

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

const std::set<std::string>& AllowedOps() {
  static const std::set<std::string> s = {"always",     "never",    "eq",     "ne",         "contains", "not_contains",
                                          "startswith", "endswith", "gt",     "lt",         "ge",       "le",
                                          "in",         "regex",    "exists", "not_exists", "empty",    "not_empty"};
  return s;
}

const std::set<std::string>& AllowedSourceHeads() {
  static const std::set<std::string> s = {"req",   "res",   "ctx",   "var", "item",
                                          "block", "index", "count", "key", "sibling"};
  return s;
}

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

void LintTemplate(const std::string& text, const std::string& path, const Diag& diag) {
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find("${", pos);
    if (open == std::string::npos) return;
    const size_t close = text.find('}', open + 2);
    if (close == std::string::npos) {
      diag.warn(path, "表达式 \"${\" 没有闭合的 \"}\"");
      return;
    }
    const std::string body = text.substr(open + 2, close - open - 2);
    pos = close + 1;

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
    if (!head.empty()) {
      const char c = head[0];
      const bool literal = c == '"' || c == '\'' || c == '+' || c == '-' || (c >= '0' && c <= '9');
      if (!literal) {
        const std::string root = head.substr(0, head.find('.'));
        if (!AllowedSourceHeads().count(root)) {
          diag.warn(path, "未知取值源 \"" + root + "\"（可用：req/res/ctx/var/item/block/index/count）");
        }
      }
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
      const std::string piece = TrimAscii(pieces[i]);
      if (piece.empty()) continue;
      const std::string name = LowerAscii(TrimAscii(piece.substr(0, piece.find(':'))));
      if (!AllowedFilters().count(name)) diag.warn(path, "未知过滤器 \"" + name + "\"");
    }
  }
}

void LintConditionGroup(const ConditionGroup& group, const std::string& path, const Diag& diag) {
  for (size_t i = 0; i < group.conditions.size(); ++i) {
    const Condition& c = group.conditions[i];
    const std::string cp = path + "[" + std::to_string(i) + "]";
    if (!AllowedOps().count(LowerAscii(c.op))) diag.error(cp + ".op", "未知比较符 \"" + c.op + "\"");
    LintTemplate(c.expr, cp + ".expr", diag);
    LintTemplate(c.value, cp + ".value", diag);
  }
}

void LintJsonTemplate(const nlohmann::json& tpl, const std::string& path, const Diag& diag) {
  if (tpl.is_string()) {
    LintTemplate(tpl.get_ref<const std::string&>(), path, diag);
    return;
  }
  if (tpl.is_object()) {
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
        if (m != tpl.end() && !m->is_number()) {
          diag.warn(path + "." + key, "应该写成数字，写成别的类型会被忽略");
        }
      }
      auto as = tpl.find("$as");
      if (as != tpl.end() && !(as->is_string() && LowerAscii(as->get<std::string>()) == "object")) {
        diag.warn(path + ".$as", "只支持 \"object\"（每条 $item 按键合并进父对象），其它值按数组模式处理");
      }
    }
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
  d.algorithms = !rule.algorithms.empty() ? rule.algorithms : rule.forward.algorithms;
  d.category = rule.category.empty() ? "custom" : rule.category;
  if (kind == "trigger") {
    d.listen_transport = rule.trigger.transport == "udp_server" ? "udp" : "tcp";
  } else {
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
