/*
 * Pins the exact text, paths and order of the messages that linting a rule produces, and the
 * descriptor built from a parsed rule. The first tests call the lint functions directly with a
 * short path prefix and collect messages through a Diag over two local vectors. The later ones
 * feed rule text to ParseProtocolRuleText, which shows that parsing runs the same checks and
 * reports full key paths. Message lists are mostly compared whole, so one extra, missing or
 * reordered message fails a case.
 */
#include <gtest/gtest.h>

#include <set>

#include "rules/RuleLint.h"
#include "rules/RuleParser.h"

using namespace result_dispatcher::rule;
using nlohmann::json;
using result_dispatcher::ProtocolDescriptor;

namespace {

// The Diag from diag() holds pointers to these two vectors, so it is usable only while this Out is
// alive and has not moved. Each case therefore keeps its Out in a named local and makes a new one,
// or messages of one case would count in the next.
struct Out {
  std::vector<std::string> errors, warnings;
  Diag diag() { return Diag{&errors, &warnings}; }
};

}  // namespace

// The sizes pin the vocabularies without listing them: adding or removing an operator, source head
// or filter has to change the number here too.
TEST(RuleLint, Vocabularies) {
  EXPECT_EQ(AllowedOps().size(), 18u);
  EXPECT_EQ(AllowedSourceHeads().size(), 10u);
  EXPECT_EQ(AllowedFilters().size(), 79u);
  // Both sides are sets, so the order of the names here is free. They are all lower case; the
  // refusal of "TCP" and "Qx" further down shows that an id is compared without regard to case.
  EXPECT_EQ(ReservedTypes(), (std::set<std::string>{"mongoose_tcp",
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
                                                    "ndc"}));
  // A Diag without lists lets a caller drop the messages. There is no expectation to check: the
  // test passes when neither call touches a missing list.
  Diag none;
  none.error("p", "m");  // absent lists are fine
  none.warn("p", "m");
}

TEST(RuleLint, TemplateWarnings) {
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
  };
  // Each placeholder is checked for its source head and its filters. In "${a}${b" the closed one
  // is reported as an unknown source and the open one only as unclosed, so b is never looked up.
  // Quoted text and signed or plain numbers are literals and need no source, but true is not one.
  // Heads are case sensitive (Req fails) while filter names are not (Upper passes). An empty
  // placeholder is silent, and "||" skips the empty filter and reports only b.
  const std::vector<Case> cases = {
      {"${a}${b",
       {"P: 未知取值源 \"a\"（可用：req/res/ctx/var/item/block/index/count）", "P: 表达式 \"${\" 没有闭合的 \"}\""}},
      {"${'x'|upper}${12|add:1}${-1}${\"q\"}${+3}", {}},
      {"${true}", {"P: 未知取值源 \"true\"（可用：req/res/ctx/var/item/block/index/count）"}},
      {"${now}", {"P: 未知取值源 \"now\"（可用：req/res/ctx/var/item/block/index/count）"}},
      {"${}${ }", {}},
      {"${req.json.a | Upper : 2}", {}},
      {"${res.x||b}", {"P: 未知过滤器 \"b\""}},
      {"${Req.x}", {"P: 未知取值源 \"Req\"（可用：req/res/ctx/var/item/block/index/count）"}},
      {"plain text } ${sibling}", {}},
      {"${item|nosuch:1|trim}", {"P: 未知过滤器 \"nosuch\""}},
  };
  for (const auto& c : cases) {
    Out o;
    LintTemplate(c.text, "P", o.diag());
    EXPECT_EQ(o.warnings, c.warnings) << c.text;
    // A faulty placeholder gives warnings and no error, so it does not stop a rule from loading.
    EXPECT_TRUE(o.errors.empty()) << c.text;
  }
}

TEST(RuleLint, ConditionGroup) {
  ConditionGroup g;
  // The second condition is wrong in all three parts. An unknown operator is an error, while
  // unknown sources in expr and value are warnings, since both texts are linted as templates. "EQ"
  // passes, so operators match in any case. The index in w[1] is the position in this list.
  g.conditions = {Condition{"${res.code}", "EQ", "0", false}, Condition{"${bad}", "between", "${x}", false}};
  Out o;
  LintConditionGroup(g, "w", o.diag());
  EXPECT_EQ(o.errors, (std::vector<std::string>{"w[1].op: 未知比较符 \"between\""}));
  EXPECT_EQ(o.warnings,
            (std::vector<std::string>{"w[1].expr: 未知取值源 \"bad\"（可用：req/res/ctx/var/item/block/index/count）",
                                      "w[1].value: 未知取值源 \"x\"（可用：req/res/ctx/var/item/block/index/count）"}));
}

TEST(RuleLint, JsonTemplate) {
  struct Case {
    json tpl;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  // Paths grow with a dot for a key and brackets for an array position, so the second entry of "a"
  // is T.a[1]. A $repeat must be a string and needs an $item, which may be any JSON value such as
  // 1. A wrong $max or $as is only a warning, and "OBJECT" passes because $as ignores case. A
  // $literal key switches linting off for its whole object: neither the bad $repeat inside it nor
  // the unknown source in its neighbour x is reported.
  const std::vector<Case> cases = {
      {{{"$repeat", 5}, {"$item", "x"}}, {"T.$repeat: 必须是字符串（数组表达式，如 \"res.json.results\"）"}, {}},
      {{{"$repeat", "res.json.r"}}, {"T.$item: 必填：单条模板"}, {}},
      {{{"$repeat", "${res.json.r}"}, {"$item", "${item}"}, {"$max", "10"}, {"$as", "Array"}},
       {},
       {"T.$max: 应该写成数字，写成别的类型会被忽略",
        "T.$as: 只支持 \"object\"（每条 $item 按键合并进父对象），其它值按数组模式处理"}},
      // the $repeat text is linted twice
      {{{"$repeat", "${zz}"}, {"$item", 1}, {"$as", "OBJECT"}},
       {},
       {"T.$repeat: 未知取值源 \"zz\"（可用：req/res/ctx/var/item/block/index/count）",
        "T.$repeat: 未知取值源 \"zz\"（可用：req/res/ctx/var/item/block/index/count）"}},
      {{{"$literal", {{"$repeat", 5}}}, {"x", "${bad}"}}, {}, {}},
      {{{"a", {1, "${q}"}}, {"b", nullptr}},
       {},
       {"T.a[1]: 未知取值源 \"q\"（可用：req/res/ctx/var/item/block/index/count）"}},
  };
  for (const auto& c : cases) {
    Out o;
    LintJsonTemplate(c.tpl, "T", o.diag());
    EXPECT_EQ(o.errors, c.errors) << c.tpl.dump();
    EXPECT_EQ(o.warnings, c.warnings) << c.tpl.dump();
  }
}

TEST(RuleLint, ReservedIdsAndCodecAliases) {
  // Built-in names are refused in any letter case and for both sections; a
  // customer-codec trigger alias only where configuration would fold the
  // trigger type into persistent_tcp (exactly as written, trigger section).
  struct Case {
    const char* id;
    // JSON members that follow the id, without the outer braces.
    const char* sections;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"TCP", R"("trigger":{"commands":[{}]})", "\" 已被内置协议占用，换一个名字"},
      {"Qx", R"("forward":{"payload":"x"})", "\" 已被内置协议占用，换一个名字"},
      {"vrekA", R"("trigger":{"commands":[{}]})", "\" 是客户协议的触发类型别名"},
      {"vreka_tcp", R"("forward":{"payload":"x"},"trigger":{"commands":[{}]})", "\" 是客户协议的触发类型别名"},
      {"softpack_json", R"("trigger":{"commands":[{}]})", "\" 是客户协议的触发类型别名"},
      {"torvan_softpack_json_tcp", R"("trigger":{"commands":[{}]})", "\" 是客户协议的触发类型别名"},
      {"vreka", R"("forward":{"payload":"x"})", nullptr},
      {"plain_softpack_json", R"("forward":{"payload":"x"})", nullptr},
      {"VREKA_TCP", R"("trigger":{"commands":[{}]})", nullptr},  // not folded: reachable
  };
  for (const auto& c : cases) {
    // For the first case this gives {"id":"TCP","trigger":{"commands":[{}]}}.
    const std::string text = std::string(R"({"id":")") + c.id + R"(",)" + c.sections + "}";
    RuleLoadResult r = ParseProtocolRuleText(text, "x.json");
    if (c.error == nullptr) {
      // The text after << is evaluated only when the expectation fails, which is when errors has a
      // first entry to print.
      EXPECT_TRUE(r.errors.empty()) << c.id << ": " << r.errors[0];
      continue;
    }
    // This has to be an ASSERT: the next line reads errors[0], which does not exist if the id was
    // accepted.
    ASSERT_EQ(r.errors.size(), 1u) << c.id;
    // rfind with start 0 matches only at the front, so this is a prefix test and the message may
    // go on after it. The error text begins with the quote that closes the id.
    EXPECT_EQ(r.errors[0].rfind(std::string("id: \"") + c.id + c.error, 0), 0u) << r.errors[0];
  }
}

// A read of a request value the rule's own requests can never hold is
// reported where it is written; reads they can hold pass silently.
TEST(RuleLint, RequestReadsTheRequestCannotHold) {
  // The middle part shared by the messages for a req path of no known form. It follows the quoted
  // path, and a hint in brackets comes after it when there is a field name to rewrite, so
  // "req.work" gets the hint req.json.work and a bare "req" gets none.
  const std::string unknown =
      " 取不到值：请求只有 req.raw / req.text / req.hex / req.len / req.json.<路径> / req.field.<序号> / req.fields";
  struct Case {
    const char* rule;
    std::vector<std::string> warnings;
  };
  // What a request can hold depends on the section, the transport, request.encoding and
  // request.split, so the same path can be fine in one rule and reported in another. Expressions
  // written without ${} are checked too where the key takes one, as in $repeat and a block's path.
  // For Modbus, req.json["register_values"] in brackets counts as the same key as the dotted form,
  // while an http_server trigger accepts any key because its JSON is up to the sender.
  const std::vector<Case> cases = {
      // JSON request, field written without json.
      {R"("trigger":{"commands":[{"request":{"work_id":"${req.work|int}"}}]})",
       {"trigger.commands[0].request.work_id: \"req.work\"" + unknown + "（JSON 请求的字段写成 req.json.work）"}},
      {R"("trigger":{"commands":[{"when":"${req} == 1"}]})", {"trigger.commands[0].when: \"req\"" + unknown}},
      {R"("trigger":{"commands":[{"when":"${req.field.x} == 1"}]})",
       {"trigger.commands[0].when: \"req.field.x\"" + unknown + "（JSON 请求的字段写成 req.json.field.x）"}},
      // a text request is not parsed as JSON
      {R"("trigger":{"request":{"encoding":"text","split":","},"commands":[{"reply":{"a":"${req.json.a}"}}]})",
       {"trigger.commands[0].reply.a: request.encoding 是 text，请求不按 JSON 解析，\"req.json.a\" 永远为空（请求是 "
        "JSON 就把 encoding 改成 json，否则改用 req.text 或 req.field.<序号>）"}},
      {R"("trigger":{"request":{"encoding":"hex"},"commands":[{"reply":{"$repeat":"req.json[0]","$item":1}}]})",
       {"trigger.commands[0].reply.$repeat: request.encoding 是 hex，请求不按 JSON 解析，\"req.json[0]\" 永远为空（请求"
        "是 JSON 就把 encoding 改成 json，否则改用 req.text 或 req.field.<序号>）"}},
      // fields without a separator
      {R"("trigger":{"default_reply":"${req.field.1}","commands":[{}]})",
       {"trigger.default_reply: 没写 request.split，请求不分段，\"req.field.1\" 永远为空"}},
      {R"("trigger":{"commands":[{"reply":{"type":"text","text":"${block.b}","blocks":{"b":{"path":"req.fields","item":"${item}"}}}}]})",
       {"trigger.commands[0].reply.blocks.b.path: 没写 request.split，请求不分段，\"req.fields\" 永远为空"}},
      // a Modbus write has four keys
      {R"("trigger":{"transport":"modbus_server","commands":[{"when":"${req.json.work} == 1"},{"when":"${req.json[2]} == 1"}]})",
       {"trigger.commands[0].when: Modbus 触发的请求只有 register_address / register_count / register_value / "
        "register_values，\"req.json.work\" 永远为空",
        "trigger.commands[1].when: Modbus 触发的请求只有 register_address / register_count / register_value / "
        "register_values，\"req.json[2]\" 永远为空"}},
      // a forwarded result has no request
      {R"("forward":{"payload":{"x":"${req.json.x}","y":"${res.json.y}"}})",
       {"forward.payload.x: forward 节转发的是算法结果，没有请求报文，\"req.json.x\" 永远为空（结果用 res.*）"}},
      // reads the requests can hold
      {R"("trigger":{"commands":[{"when":"${req.json.cmd|trim} == T","reply":"${req.raw}${req.text}${req.hex}${req.len}${req.json}${req.json[\"a.b\"]}"}]})",
       {}},
      {R"("trigger":{"request":{"encoding":"text","split":","},"commands":[{"when":"${req.field.0} == T","reply":{"$repeat":"req.fields","$item":"${item}"}}]})",
       {}},
      {R"("trigger":{"transport":"modbus_server","commands":[{"when":"${req.json.register_value} == 1","reply":"${req.json[\"register_values\"]|first}${req.json.register_address}${req.json.register_count}"}]})",
       {}},
      {R"("trigger":{"transport":"http_server","commands":[{"when":"${req.json.anything} == 1"}]})", {}},
      // a literal "path" outside blocks and a text without placeholders are no expressions
      {R"("forward":{"payload":{"path":"req.json.x","note":"req.work"}})", {}},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":"r",)") + c.rule + "}";
    const RuleLoadResult r = ParseProtocolRuleText(text, "r.json");
    // A read that stays empty at run time is reported but leaves the rule valid, so warnings and
    // errors are checked apart.
    EXPECT_TRUE(r.errors.empty()) << text << "\n" << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_EQ(r.warnings, c.warnings) << text;
  }
}

// One rule with both sections is turned into two descriptors, then a table checks the transport
// mapping and that texts written in a rule win over the generated ones.
TEST(RuleDescriptor, MakeDescriptor) {
  RuleLoadResult r = ParseProtocolRuleText(
      R"({"id":"gate","variables":{"zeta":"1","alg_result_send_mode":"change"},
            "trigger":{"transport":"http_server","max_http_body_bytes":2048,"commands":[{}]},
            "forward":{"transport":"tcp_client","algorithms":["FernoVask"],"payload":"x"}})",
      "/x/a.json");
  ASSERT_TRUE(r.errors.empty());
  ProtocolDescriptor t = MakeDescriptor(r.rule, "trigger");
  EXPECT_EQ(t.type, "gate");
  EXPECT_TRUE(t.aliases.empty());
  EXPECT_EQ(t.display_name, "gate");
  EXPECT_EQ(t.description, "自定义触发协议（规则文件：/x/a.json）");
  // Two variables plus the HTTP body limit, which the http_server trigger adds after them.
  // Variables come in key order, so alg_result_send_mode is first although the file writes zeta
  // first.
  ASSERT_EQ(t.fields.size(), 3u);
  EXPECT_EQ(t.fields[0].name, "alg_result_send_mode");
  EXPECT_EQ(t.fields[0].label, "alg_result_send_mode");
  EXPECT_EQ(t.fields[0].description, "规则文件 variables 里的可覆盖参数");
  EXPECT_EQ(t.fields[1].name, "zeta");
  EXPECT_EQ(t.fields[1].type, "string");
  EXPECT_EQ(t.fields[1].default_value, "1");
  EXPECT_FALSE(t.fields[1].flag);
  EXPECT_EQ(t.fields[2].name, "max_http_body_bytes");
  EXPECT_EQ(t.fields[2].label, "HTTP 请求体上限(字节)");
  EXPECT_EQ(t.fields[2].type, "int");
  EXPECT_EQ(t.fields[2].default_value, "2048");
  EXPECT_EQ(t.fields[2].description, "范围 1..1048576；运行配置可收紧/放宽规则默认值，非法配置会拒绝启动");
  // The rule has no top-level algorithms, so the list comes from the forward section, even for the
  // trigger descriptor. The table below gives both lists, A on top and B in forward, and expects
  // A.
  EXPECT_EQ(t.algorithms, (std::vector<std::string>{"FernoVask"}));
  EXPECT_EQ(t.category, "custom");
  EXPECT_TRUE(t.direction.empty());
  EXPECT_EQ(t.listen_transport, "tcp");

  // The same variable gets a readable label and a list of its values here, while the trigger
  // descriptor shows its raw name. The body limit is gone because it belongs to the trigger.
  ProtocolDescriptor f = MakeDescriptor(r.rule, "forward");
  EXPECT_EQ(f.description, "自定义转发协议（规则文件：/x/a.json）");
  ASSERT_EQ(f.fields.size(), 2u);
  EXPECT_EQ(f.fields[0].label, "发送模式");
  EXPECT_EQ(f.fields[0].description, "change=变化才发 / continuous=持续发");
  EXPECT_EQ(f.fields[0].default_value, "change");
  EXPECT_TRUE(f.listen_transport.empty());

  struct Case {
    const char* kind;
    const char* triggerTransport;
    const char* forwardTransport;
    const char* listen;
  };
  // Only the transport of the requested section counts: the last row has a UDP server as trigger,
  // yet its forward descriptor listens on nothing, since clients open no port. HTTP and Modbus
  // servers are reported as tcp.
  const std::vector<Case> cases = {
      {"trigger", "udp_server", "tcp_client", "udp"},    {"trigger", "modbus_server", "tcp_client", "tcp"},
      {"forward", "tcp_server", "modbus_server", "tcp"}, {"forward", "tcp_server", "udp_server", "udp"},
      {"forward", "tcp_server", "http_server", "tcp"},   {"forward", "tcp_server", "tcp_server", "tcp"},
      {"forward", "tcp_server", "http_client", ""},      {"forward", "udp_server", "udp_client", ""},
  };
  for (const auto& c : cases) {
    // Built by hand, without the parser, so the has_trigger and has_forward flags keep their
    // default false and MakeDescriptor has to go by the kind argument.
    ProtocolRule rule;
    rule.id = "x";
    rule.display_name = "Shown";
    rule.description = "Own text";
    rule.category = "plc";
    rule.algorithms = {"A"};
    rule.forward.algorithms = {"B"};
    rule.trigger.transport = c.triggerTransport;
    rule.forward.transport = c.forwardTransport;
    ProtocolDescriptor d = MakeDescriptor(rule, c.kind);
    EXPECT_EQ(d.listen_transport, c.listen) << c.kind << " " << c.forwardTransport;
    EXPECT_EQ(d.display_name, "Shown");
    EXPECT_EQ(d.description, "Own text");
    EXPECT_EQ(d.category, "plc");
    EXPECT_EQ(d.algorithms, (std::vector<std::string>{"A"}));
    // No variables and no http_server trigger, so nothing is left to override. An http_server in
    // the forward section adds no body limit field.
    EXPECT_TRUE(d.fields.empty());
  }
}
