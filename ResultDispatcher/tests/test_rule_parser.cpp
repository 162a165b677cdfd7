/*
 * Pins how rule JSON becomes a ProtocolRule: defaults, conversions, and the errors and warnings
 * with their paths. Most tests build a small JSON tree, run it through the local Parse helper and
 * compare the result's errors, its warnings and its rule; the syntax and key order tests start
 * from text, and the condition tests call the value parsers directly. Parsing goes on after an
 * error, so one result can carry several messages along with a partly filled rule. The tests share
 * no state.
 */
#include <gtest/gtest.h>

#include "rules/RuleParser.h"

using namespace result_dispatcher::rule;
using nlohmann::json;

namespace {

// A minimal valid trigger section, so a case only shows what it tests.
json WithTrigger(json root) {
  // One empty object is the smallest valid command: its condition defaults to always and its
  // action to trigger. Keys that a case sets itself are kept, so it can bring its own id or
  // trigger.
  if (!root.contains("trigger")) root["trigger"] = {{"commands", json::array({json::object()})}};
  if (!root.contains("id")) root["id"] = "demo";
  return root;
}

// The path is only a label that ends up in source_path; the content comes from the JSON value.
RuleLoadResult Parse(const json& root) { return ParseProtocolRule(root, "/x/a.json"); }

}  // namespace

// These are the values a rule keeps for every key its file leaves out, so changing one changes the
// behaviour of existing rule files that rely on it.
TEST(RuleModel, Defaults) {
  ProtocolRule r;
  EXPECT_EQ(r.schema_version, 1);
  EXPECT_EQ(r.fernovask_result_version, 1);
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.has_forward);
  EXPECT_FALSE(r.has_trigger);
  EXPECT_EQ(r.trigger.transport, "tcp_server");
  EXPECT_EQ(r.trigger.framing.mode, "delimiter");
  EXPECT_EQ(r.trigger.framing.delimiter, "\n");
  EXPECT_EQ(r.trigger.framing.max_bytes, 1048576u);
  EXPECT_TRUE(r.trigger.framing.strip_cr);
  EXPECT_EQ(r.trigger.request.encoding, "json");
  EXPECT_EQ(r.trigger.reply_scope, "requester");
  EXPECT_EQ(r.trigger.http_content_type, "application/json");
  EXPECT_EQ(r.trigger.max_http_body_bytes, 65536u);
  EXPECT_EQ(r.trigger.timeout_ms, 5000);
  // The flag tells a timeout written in the file from the default. The value alone cannot, since
  // TriggerSection shows 5000 also for a written value that is not a number.
  EXPECT_FALSE(r.trigger.has_timeout_ms);
  EXPECT_EQ(r.forward.transport, "tcp_client");
  EXPECT_EQ(r.forward.method, "POST");
  EXPECT_EQ(r.forward.endpoint, "/result");
  EXPECT_EQ(r.forward.send_mode, "always");
  EXPECT_EQ(r.forward.interval_ms, 1000);
  EXPECT_EQ(r.forward.payload.type, "json");
  EXPECT_EQ(CommandRule().action, "trigger");
  EXPECT_EQ(Condition().op, "always");
  EXPECT_EQ(ConditionGroup().mode, "all");
}

TEST(RuleParser, WholeFileErrors) {
  // The syntax is strict: empty text, comments, a trailing comma and a second value after the
  // first are each refused with the same single message.
  for (const char* text : {"", "{} // c", "{\"id\":\"a\"} {}", "{\"a\":1,}", "/* c */ {}"}) {
    RuleLoadResult r = ParseProtocolRuleText(text, "p.json");
    EXPECT_EQ(r.errors, (std::vector<std::string>{"<root>: JSON 语法错误，无法解析"})) << text;
    EXPECT_TRUE(r.warnings.empty());
    // The path is filled in even when nothing could be parsed, so a caller can still tell which
    // file failed.
    EXPECT_EQ(r.rule.source_path, "p.json");
    EXPECT_FALSE(r.rule.has_trigger);
  }
  // Valid JSON of the wrong kind gets a message of its own, apart from the syntax error.
  RuleLoadResult arr = ParseProtocolRuleText("[1]", "p.json");
  EXPECT_EQ(arr.errors, (std::vector<std::string>{"<root>: 规则文件必须是一个 JSON 对象"}));
  RuleLoadResult empty = ParseProtocolRuleText("{}", "p.json");
  // Both missing parts are reported in one pass, so a missing id does not hide the missing
  // sections.
  EXPECT_EQ(empty.errors,
            (std::vector<std::string>{"id: 必填：协议唯一标识，配置里 publishers[].type / triggers[].type 就填它",
                                      "<root>: 至少要写 forward（结果转发）或 trigger（外部触发）中的一节"}));
}

TEST(RuleParser, IdChecks) {
  // Outer blanks are trimmed before the characters are checked, and the trimmed id also serves as
  // display name when none is given.
  RuleLoadResult r = Parse(WithTrigger({{"id", "  my.rule-1_x "}}));
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.rule.id, "my.rule-1_x");
  EXPECT_EQ(r.rule.display_name, "my.rule-1_x");
  EXPECT_EQ(r.rule.source_path, "/x/a.json");

  struct Case {
    std::string id;
    std::vector<std::string> errors;
  };
  // Each bad id gives one message however many characters are wrong, as with "a b/c". A blank id
  // is trimmed to nothing and counts as missing, not as ill-formed. A reserved name is found in
  // any case but quoted as written.
  const std::vector<Case> cases = {
      {"a b", {"id: 只能用字母、数字、下划线、短横线和点"}},
      {"a b/c", {"id: 只能用字母、数字、下划线、短横线和点"}},
      {"协议", {"id: 只能用字母、数字、下划线、短横线和点"}},
      {"Mongoose_TCP", {"id: \"Mongoose_TCP\" 已被内置协议占用，换一个名字"}},
      {" ", {"id: 必填：协议唯一标识，配置里 publishers[].type / triggers[].type 就填它"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(WithTrigger({{"id", c.id}})).errors, c.errors) << c.id;
}

TEST(RuleParser, TopLevelKeys) {
  struct Case {
    json root;
    bool enabled;
    int schema;
    std::vector<std::string> warnings;
  };
  // Switches accept words in any case with blanks around them, and numbers; null keeps the
  // default. schema_version is converted to an integer first, so 1.9 becomes 1 and passes
  // silently. Only a value above 1 is warned about, and it is still stored, which is why "2" gives
  // 2 and 0 gives no warning.
  const std::vector<Case> cases = {
      {{{"enabled", "Off"}}, false, 1, {}},
      {{{"enabled", " YES"}}, true, 1, {}},
      {{{"enabled", 0}}, false, 1, {}},
      {{{"enabled", nullptr}}, true, 1, {}},
      {{{"schema_version", "2"}}, true, 2, {"schema_version: 本版本只认识 schema_version=1，高版本字段会被忽略"}},
      {{{"schema_version", 1.9}}, true, 1, {}},
      {{{"schema_version", 0}}, true, 0, {}},
      {{{"algorithms", "FernoVask"}},
       true,
       1,
       {"algorithms: 应为字符串数组（算法 key，如 [\"FernoVask\"]），本次忽略"}},
  };
  for (const auto& c : cases) {
    RuleLoadResult r = Parse(WithTrigger(c.root));
    EXPECT_TRUE(r.errors.empty()) << c.root.dump();
    EXPECT_EQ(r.rule.enabled, c.enabled) << c.root.dump();
    EXPECT_EQ(r.rule.schema_version, c.schema) << c.root.dump();
    EXPECT_EQ(r.warnings, c.warnings) << c.root.dump();
  }

  RuleLoadResult r = Parse(WithTrigger({{"algorithms", {" A ", "", 5}},
                                        {"category", " plc "},
                                        {"variables", {{"b", 2}, {"a", "x"}, {"n", nullptr}}},
                                        {"unknown_key", {{"x", 1}}},
                                        {"forward", {{"algorithms", {" A ", "", 5}}, {"payload", "x"}}}}));
  EXPECT_TRUE(r.errors.empty());
  // The two lists treat the same input differently. The top-level one trims entries and drops
  // blank ones, so {" A ", "", 5} becomes {"A", "5"}, while the forward one keeps every entry as
  // written. Both turn the number into text.
  EXPECT_EQ(r.rule.algorithms, (std::vector<std::string>{"A", "5"}));
  EXPECT_EQ(r.rule.forward.algorithms, (std::vector<std::string>{" A ", "", "5"}));
  EXPECT_EQ(r.rule.category, "plc");
  // Variables are stored as text: 2 becomes "2" and null becomes an empty string, not a missing
  // entry.
  EXPECT_EQ(r.rule.variables, (std::map<std::string, std::string>{{"a", "x"}, {"b", "2"}, {"n", ""}}));
  EXPECT_TRUE(r.rule.has_forward);
  EXPECT_TRUE(r.rule.has_trigger);
}

TEST(RuleParser, UnknownKeysChangeNothing) {
  const json base = WithTrigger({{"forward", {{"payload", {{"a", "${res.code}"}}}}}});
  json extra = base;
  extra["zzz"] = 1;
  extra["trigger"]["nope"] = "x";
  // Placed beside payload and not inside it, because every key inside a JSON payload is part of
  // the template and would change what is sent.
  extra["forward"]["nope"] = {1, 2};
  RuleLoadResult a = Parse(base), b = Parse(extra);
  EXPECT_EQ(a.errors, b.errors);
  EXPECT_EQ(a.warnings, b.warnings);
  EXPECT_EQ(a.rule.forward.payload.json, b.rule.forward.payload.json);
  EXPECT_EQ(a.rule.trigger.commands.size(), b.rule.trigger.commands.size());
}

TEST(RuleParser, TriggerSection) {
  struct Case {
    json trigger;
    std::vector<std::string> errors;
  };
  // A missing and an empty command list get the same message. A bad reply_scope is reported on
  // both levels, the section first and then the command, so the outer error does not stop the
  // check of the commands.
  const std::vector<Case> cases = {
      {{{"commands", json::array()}},
       {"trigger.commands: 必填：至少写一条命令（最简单的写法是一条 when 省略、action=trigger 的命令）"}},
      {json::object(),
       {"trigger.commands: 必填：至少写一条命令（最简单的写法是一条 when 省略、action=trigger 的命令）"}},
      {{{"commands", {"x"}}}, {"trigger.commands[0]: 命令必须是对象"}},
      {{{"transport", "SERIAL"}, {"commands", {json::object()}}},
       {"trigger.transport: 只能是 tcp_server / udp_server / http_server / modbus_server"}},
      {{{"request", {{"encoding", "b64"}}}, {"commands", {json::object()}}},
       {"trigger.request.encoding: 只能是 json / text / hex"}},
      {{{"reply_scope", "everyone"}, {"commands", {{{"reply_scope", "some"}}}}},
       {"trigger.reply_scope: 只能是 requester 或 all_clients",
        "trigger.commands[0].reply_scope: 只能是 requester 或 all_clients"}},
      {{{"commands", {{{"action", "run"}}}}},
       {"trigger.commands[0].action: 只能是 trigger / latest_result / list / ack"}},
      {{{"framing", {{"mode", "x"}}}, {"commands", {json::object()}}},
       {"trigger.framing.mode: 只能是 delimiter / fixed_length / length_prefix / whole_packet / json"}},
  };
  for (const auto& c : cases) {
    RuleLoadResult r = Parse({{"id", "t"}, {"trigger", c.trigger}});
    EXPECT_EQ(r.errors, c.errors) << c.trigger.dump();
  }
  RuleLoadResult r = Parse({{"id", "t"}, {"trigger", {{"commands", {"x"}}}}});
  // A command that is not an object still takes its place in the list, so indexes in later
  // messages keep matching the file.
  EXPECT_EQ(r.rule.trigger.commands.size(), 1u);

  // Written with mixed case and loose types on purpose. Keywords are stored in lower case, which
  // lets later code compare them directly.
  r = Parse({{"id", "t"},
             {"trigger",
              {{"transport", "UDP_Server"},
               {"timeout_ms", "x"},
               {"default_target", "cam"},
               {"algorithm_type", "3"},
               {"reply_scope", "ALL_CLIENTS"},
               {"request", {{"encoding", "TEXT"}, {"split", ","}}},
               {"commands", {json::object()}},
               {"default_reply", "ok"}}}});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.rule.trigger.transport, "udp_server");
  EXPECT_TRUE(r.rule.trigger.has_timeout_ms);
  // "x" is no number, so the default stays and no error is raised, but the flag above still
  // records that the key was written.
  EXPECT_EQ(r.rule.trigger.timeout_ms, 5000);
  EXPECT_EQ(r.rule.trigger.default_target, "cam");
  // In the trigger section the text "3" becomes the integer 3; in a command's request the same key
  // is kept as text, because a template may stand there.
  EXPECT_EQ(r.rule.trigger.algorithm_type, 3);
  EXPECT_EQ(r.rule.trigger.reply_scope, "all_clients");
  EXPECT_EQ(r.rule.trigger.request.encoding, "text");
  EXPECT_EQ(r.rule.trigger.request.split, ",");
  EXPECT_TRUE(r.rule.trigger.has_default_reply);
  // A plain string as default_reply becomes a text reply in the success slot.
  EXPECT_EQ(r.rule.trigger.default_reply.on_success.type, "text");
}

TEST(RuleParser, MaxHttpBodyBytes) {
  struct Case {
    json value;
    uint64_t stored;
    std::vector<std::string> errors;
  };
  const std::string range = "trigger.max_http_body_bytes: 范围必须是 1..1048576";
  const std::string integer = "trigger.max_http_body_bytes: 必须是整数，范围 1..1048576";
  // This key is stricter than the other numbers: only a JSON integer counts, so 1024.0, "1024" and
  // true are refused instead of converted. -1 is an integer and therefore gets the range message.
  const std::vector<Case> cases = {
      {1048576, 1048576, {}},     {1, 1, {}},
      {1048577, 65536, {range}},  {0, 65536, {range}},
      {-1, 65536, {range}},       {1024.0, 65536, {integer}},
      {"1024", 65536, {integer}}, {true, 65536, {integer}},
  };
  for (const auto& c : cases) {
    RuleLoadResult r =
        Parse({{"id", "t"}, {"trigger", {{"max_http_body_bytes", c.value}, {"commands", {json::object()}}}}});
    // A refused value is never stored; the rule keeps the default 65536. The limits are inclusive:
    // 1048576 is stored and 1048577 is not.
    EXPECT_EQ(r.rule.trigger.max_http_body_bytes, c.stored) << c.value.dump();
    EXPECT_EQ(r.errors, c.errors) << c.value.dump();
  }
}

// Texts a rule puts into an HTTP head as they are: no control byte (CR and
// LF would add header lines of their own), no space in a request target,
// and a content type a client can read as a media type.
TEST(RuleParser, HttpHeadTexts) {
  struct Case {
    const char* key;  // "content_type" or "endpoint"
    // A std::string and not a char pointer, because one value holds a NUL byte in the middle and
    // needs its length of 3.
    std::string value;
    std::vector<std::string> errors;
  };
  const std::string header = "trigger.http_content_type: 不能含控制字符（CR、LF 等会在 HTTP 报文头里另起一行）: ";
  const std::string media =
      "trigger.http_content_type: 不是媒体类型（写成 type/subtype，可带 \"; 名=值\" 参数，只用 ASCII，例如 "
      "application/json; charset=utf-8）: ";
  const std::string target = "forward.http.endpoint: 不能含空格或控制字符（CR、LF 等会在 HTTP 报文头里另起一行）: ";
  // Each bad value gives exactly one error. Control bytes get the header message, and everything
  // else that does not read as type/subtype with name=value parameters gets the media type one. A
  // quoted value must be closed, and an escaped quote inside it does not close it. Blanks around a
  // semicolon and a semicolon at the end are accepted.
  const std::vector<Case> cases = {
      {"content_type", "text/plain; charset=utf-8", {}},
      {"content_type", "application/json\r\nConnection: close",
       {header + "\"application/json\\r\\nConnection: close\""}},
      {"content_type", "a\nb", {header + "\"a\\nb\""}},
      {"content_type", "a\tb", {header + "\"a\\tb\""}},
      {"content_type", std::string("a\0b", 3), {header + "\"a?b\""}},
      {"content_type", "a\x7f", {header + "\"a?\""}},
      // What a client cannot read as a media type.
      {"content_type", "\xE4\xB8\xAD", {media + "\"???\""}},
      {"content_type", "application/j\xC3\xA9son", {media + "\"application/j??son\""}},
      {"content_type", "", {media + "\"\""}},
      {"content_type", "json", {media + "\"json\""}},
      {"content_type", "text/", {media + "\"text/\""}},
      {"content_type", "/json", {media + "\"/json\""}},
      {"content_type", "text/plain extra", {media + "\"text/plain extra\""}},
      {"content_type", "text/plain;charset", {media + "\"text/plain;charset\""}},
      {"content_type", "text/plain; charset=\"utf-8", {media + "\"text/plain; charset=\"utf-8\""}},
      {"content_type", "text/plain; charset=utf-8 x", {media + "\"text/plain; charset=utf-8 x\""}},
      {"content_type", "text/pl@in", {media + "\"text/pl@in\""}},
      // Media types with parameters, quoted or not.
      {"content_type", "application/vnd.api+json", {}},
      {"content_type", "text/plain;charset=\"utf-8\" ; q=1;", {}},
      {"content_type", "text/plain; name=\"a \\\" b\"", {}},
      {"endpoint", "/r?a=1", {}},
      {"endpoint", "/r\r\nX: 1", {target + "\"/r\\r\\nX: 1\""}},
      {"endpoint", "/a b", {target + "\"/a b\""}},
  };
  for (const auto& c : cases) {
    json root;
    // The two keys live in different sections: the content type belongs to an http_server trigger,
    // the endpoint to the http object of an http_client forward.
    if (std::string(c.key) == "content_type") {
      root = {{"id", "t"}, {"trigger", {{"transport", "http_server"}, {"http_content_type", c.value}, {"commands", {json::object()}}}}};
    } else {
      root = {{"id", "t"},
              {"forward", {{"transport", "http_client"}, {"http", {{"endpoint", c.value}}}, {"payload", "x"}}}};
    }
    EXPECT_EQ(Parse(root).errors, c.errors) << c.key << " " << c.value;
  }
}

TEST(RuleParser, Command) {
  RuleLoadResult r = Parse({{"id", "t"},
                            {"trigger",
                             {{"commands",
                               {{{"name", "Go"},
                                 {"when", "${req.field.0} == GO"},
                                 {"action", "Latest_Result"},
                                 {"request",
                                  {{"target", "cam${req.field.1}"},
                                   {"algorithm_type", 3},
                                   {"work_id", "${zz}"},
                                   {"timeout_ms", 100},
                                   {"camera_soft_trigger", true},
                                   {"param", {{"k", "${req.json.k}"}}},
                                   {"options", {{"b", 1}, {"a", "${oops}"}}}}},
                                 {"cache", {{"algo", " A "}, {"source", "cam"}}},
                                 {"reply", {{"on_error", "E"}}}},
                                {{"request", "str"}}}}}}});
  EXPECT_TRUE(r.errors.empty());
  // The order is part of the check: both unknown sources come first, options before work_id, then
  // the request reads that can hold no value. The field reads are reported because no split is
  // set, while ${req.json.k} in param is fine for a JSON request.
  EXPECT_EQ(
      r.warnings,
      (std::vector<std::string>{
          "trigger.commands[0].request.options.a: 未知取值源 \"oops\"（可用：req/res/ctx/var/item/block/index/count）",
          "trigger.commands[0].request.work_id: 未知取值源 \"zz\"（可用：req/res/ctx/var/item/block/index/count）",
          // a JSON request has no fields
          "trigger.commands[0].request.target: 没写 request.split，请求不分段，\"req.field.1\" 永远为空",
          "trigger.commands[0].when: 没写 request.split，请求不分段，\"req.field.0\" 永远为空"}));
  const CommandRule& c = r.rule.trigger.commands[0];
  EXPECT_EQ(c.name, "Go");
  EXPECT_EQ(c.action, "latest_result");
  ASSERT_EQ(c.when.conditions.size(), 1u);
  // "${req.field.0} == GO" is split into expression, operator and value, and the sign == is stored
  // as the name eq.
  EXPECT_EQ(c.when.conditions[0].expr, "${req.field.0}");
  EXPECT_EQ(c.when.conditions[0].op, "eq");
  EXPECT_EQ(c.when.conditions[0].value, "GO");
  EXPECT_EQ(c.target, "cam${req.field.1}");
  // The request values stay text whatever their JSON type, so 3 becomes "3" and true becomes
  // "true". They may be templates, and a template has no number before a request arrives.
  EXPECT_EQ(c.algorithm_type, "3");
  EXPECT_EQ(c.timeout_ms, "100");
  EXPECT_EQ(c.camera_soft_trigger, "true");
  EXPECT_EQ(c.param.type, "json");
  EXPECT_EQ(c.param.json, json({{"k", "${req.json.k}"}}));
  EXPECT_EQ(c.options, (std::map<std::string, std::string>{{"a", "${oops}"}, {"b", "1"}}));
  // Unlike the top-level algorithms, this value keeps its blanks.
  EXPECT_EQ(c.cache_algo, " A ");
  EXPECT_EQ(c.cache_source, "cam");
  EXPECT_TRUE(c.has_reply);
  // Writing only on_error leaves the other outcomes unset, and the flags let a caller tell unset
  // from empty.
  EXPECT_FALSE(c.reply.has_on_success);
  EXPECT_TRUE(c.reply.has_on_error);
  EXPECT_EQ(c.reply.on_error.text, "E");

  // The second command's request is a string where an object is expected. It is treated as absent,
  // without an error or a warning, so the fields keep their defaults.
  const CommandRule& s = r.rule.trigger.commands[1];
  EXPECT_TRUE(s.target.empty());
  EXPECT_TRUE(s.options.empty());
  EXPECT_EQ(s.param.type, "none");
  EXPECT_FALSE(s.has_reply);
}

TEST(RuleParser, PayloadsAndReplies) {
  auto fwd = [](const json& payload) { return Parse({{"id", "f"}, {"forward", {{"payload", payload}}}}); };
  // With "JSON" in upper case and another key beside it, the whole object is the template, and the
  // type key is sent as data. The bare {"type":"json"} further down is instead refused for lacking
  // a template.
  RuleLoadResult r = fwd({{"type", "JSON"}, {"x", 1}});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.rule.forward.payload.type, "json");
  EXPECT_EQ(r.rule.forward.payload.json, json({{"type", "JSON"}, {"x", 1}}));

  r = fwd({{"type", "text"}});
  EXPECT_EQ(r.errors, (std::vector<std::string>{"forward.payload.text: type=text 时必填"}));
  r = fwd({{"type", "json"}});
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{
                "forward.payload: type=json 时必须给出 JSON 模板（写在 \"json\" 键下；也接受 \"template\"）"}));
  // "template" is accepted in place of "json", and the warning path names the key that was really
  // used.
  r = fwd({{"type", "json"}, {"template", {{"a", "${bad}"}}}});
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "forward.payload.template.a: 未知取值源 \"bad\"（可用：req/res/ctx/var/item/block/index/count）"}));
  r = fwd("${res.raw}");
  EXPECT_EQ(r.rule.forward.payload.type, "text");
  EXPECT_EQ(r.rule.forward.payload.text, "${res.raw}");
  // An explicit null satisfies the required payload and means no content. Leaving the key out is
  // an error, as the rule with transport "x" shows below.
  r = fwd(nullptr);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.rule.forward.payload.type, "none");
  // raw does not demand a text, while type text without one is an error.
  r = fwd({{"type", "raw"}});
  EXPECT_EQ(r.rule.forward.payload.type, "raw");
  EXPECT_TRUE(r.rule.forward.payload.text.empty());

  r = Parse({{"id", "f"}, {"forward", {{"transport", "x"}, {"send_mode", "sometimes"}}}});
  EXPECT_EQ(r.errors, (std::vector<std::string>{"forward.transport: 只能是 tcp_client / udp_client / http_client / "
                                                "modbus_client / modbus_server / tcp_server / udp_server / http_server",
                                                "forward.send_mode: 只能是 always / on_change / interval",
                                                "forward.payload: 必填：要发出去的内容模板"}));
  EXPECT_EQ(r.rule.forward.payload.type, "none");
  // The refused transport stays in the rule, so the fields can be relied on only after errors has
  // been found empty.
  EXPECT_EQ(r.rule.forward.transport, "x");

  auto reply = [](const json& rep) {
    // The lambda returns a copy of the ReplySpec, which is needed because the parse result is gone
    // once this statement ends.
    return Parse({{"id", "t"}, {"trigger", {{"commands", {{{"reply", rep}}}}}}}).rule.trigger.commands[0].reply;
  };
  ReplySpec s = reply("ok");
  EXPECT_TRUE(s.has_on_success);
  EXPECT_FALSE(s.has_on_failure);
  EXPECT_FALSE(s.has_on_error);
  EXPECT_EQ(s.on_success.type, "text");
  // An object with an outcome key such as on_error is read as a set of outcomes. The next object,
  // {"code": 0}, has none and is itself the success reply.
  s = reply({{"on_error", {{"c", 1}}}});
  EXPECT_FALSE(s.has_on_success);
  EXPECT_TRUE(s.has_on_error);
  s = reply({{"code", 0}});
  EXPECT_TRUE(s.has_on_success);
  EXPECT_EQ(s.on_success.json, json({{"code", 0}}));
  s = reply(nullptr);
  EXPECT_FALSE(s.has_on_success);
  EXPECT_EQ(s.on_success.type, "none");
}

TEST(RuleParser, RepeatBlocks) {
  // The result goes out through a pointer so that r outlives the call: the reference b below
  // points into it and must not be used after the next call overwrites r.
  auto blocks = [](const json& b, RuleLoadResult* out) {
    *out =
        Parse({{"id", "f"}, {"forward", {{"payload", {{"type", "text"}, {"text", "${block.rows}"}, {"blocks", b}}}}}});
  };
  RuleLoadResult r;
  blocks({{"rows", {{"path", "res.json.r"}, {"item", "${item}"}, {"min", 2}, {"max", "5"}, {"join", ","}}}}, &r);
  EXPECT_TRUE(r.errors.empty());
  // With min 2 and one result, the second place has to be padded, and without an empty template
  // the padding is an empty string.
  EXPECT_EQ(
      r.warnings,
      (std::vector<std::string>{"forward.payload.blocks.rows.empty: 设置了 min 却没写 empty 模板，补齐位会是空串"}));
  const RepeatBlock& b = r.rule.forward.payload.blocks.at("rows");
  EXPECT_EQ(b.min, 2);
  EXPECT_EQ(b.max, 5);
  // The limit is kept both as a number and as its text, so "5" fills max and max_template.
  EXPECT_EQ(b.max_template, "5");
  EXPECT_EQ(b.join, ",");

  // A placeholder in min has no value at load time: the number stays 0 and the text waits in
  // min_template. The warning about a missing empty template does not appear in this case.
  blocks({{"rows", {{"path", "p"}, {"item", "i"}, {"min", "${var.n}"}}}}, &r);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.rule.forward.payload.blocks.at("rows").min, 0);
  EXPECT_EQ(r.rule.forward.payload.blocks.at("rows").min_template, "${var.n}");

  blocks({{"a", 5}, {"b", {{"where", {{"op", "between"}}}}}}, &r);
  // Faults in both blocks are listed in one go, and within b the bad operator comes before the
  // missing path and item.
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{"forward.payload.blocks.a: 重复块必须是对象",
                                      "forward.payload.blocks.b.where[0].op: 未知比较符 \"between\"",
                                      "forward.payload.blocks.b.path: 必填：要展开的数组表达式，如 res.json.results",
                                      "forward.payload.blocks.b.item: 必填：单条模板"}));
  // Faulty blocks stay in the map, so the count matches the file even when errors were found.
  EXPECT_EQ(r.rule.forward.payload.blocks.size(), 2u);
}

TEST(RuleParser, Conditions) {
  struct Case {
    json v;
    std::string expr, op, value;
  };
  // A text is split at an operator only if blanks surround it, so "a==b" stays one expression that
  // must be not_empty. "a == b != c" is split once, at ==, and the rest is the value. In an
  // object, a value without op means eq, and an expr with neither means always, unlike the same
  // text written as a plain string. Numbers and booleans carry no test and become always, even
  // false.
  const std::vector<Case> cases = {
      {"${res.code} == 0", "${res.code}", "eq", "0"},
      {"a == b != c", "a", "eq", "b != c"},
      {"a==b", "a==b", "not_empty", ""},
      {"", "", "always", ""},
      {"  x  ", "x", "not_empty", ""},
      {"n >= 3", "n", "ge", "3"},
      {"n > 3", "n", "gt", "3"},
      {"s not_contains q", "s", "not_contains", "q"},
      {"s contains q", "s", "contains", "q"},
      {"v in a,b", "v", "in", "a,b"},
      {{{"expr", "x"}}, "x", "always", ""},
      {json::object(), "", "always", ""},
      {{{"expr", "x"}, {"value", 1}}, "x", "eq", "1"},
      {{{"expr", "x"}, {"op", "GT"}, {"value", 2}}, "x", "gt", "2"},
      {false, "", "always", ""},
      {3, "", "always", ""},
  };
  for (const auto& c : cases) {
    Condition k = ParseConditionValue(c.v);
    EXPECT_EQ(k.expr, c.expr) << c.v.dump();
    EXPECT_EQ(k.op, c.op) << c.v.dump();
    EXPECT_EQ(k.value, c.value) << c.v.dump();
  }
  EXPECT_TRUE(ParseConditionValue({{"expr", "x"}, {"ignore_case", "yes"}}).ignore_case);

  // null gives a group without conditions, while false gives a group holding one always condition.
  ConditionGroup g = ParseConditionGroupValue(nullptr);
  EXPECT_EQ(g.mode, "all");
  EXPECT_TRUE(g.conditions.empty());
  g = ParseConditionGroupValue(false);
  ASSERT_EQ(g.conditions.size(), 1u);
  EXPECT_EQ(g.conditions[0].op, "always");
  // When both lists are written, "any" wins and the conditions under "all" are dropped.
  g = ParseConditionGroupValue({{"any", {"a == 1"}}, {"all", {"b == 2"}}});
  EXPECT_EQ(g.mode, "any");
  ASSERT_EQ(g.conditions.size(), 1u);
  EXPECT_EQ(g.conditions[0].expr, "a");
  // A single condition may stand where a list is expected and is taken as a list of one.
  g = ParseConditionGroupValue({{"all", "b == 2"}});
  EXPECT_EQ(g.mode, "all");
  ASSERT_EQ(g.conditions.size(), 1u);
  // Two strings in braces form a JSON array here, so each entry becomes a condition of its own.
  g = ParseConditionGroupValue({"a", "b == 1"});
  EXPECT_EQ(g.conditions.size(), 2u);
  g = ParseConditionGroupValue({{"expr", "x"}, {"op", "eq"}, {"value", "1"}});
  ASSERT_EQ(g.conditions.size(), 1u);
  EXPECT_EQ(g.conditions[0].op, "eq");
}

TEST(RuleParser, JsonTemplateKeepsKeysSorted) {
  RuleLoadResult r =
      ParseProtocolRuleText(R"({"id":"f","forward":{"payload":{"z":1,"a":2,"m":{"y":1,"b":2}}}})", "f.json");
  // The json type stores object keys in a sorted map, so the written order z, a, m is lost and the
  // dump gives a, m, z, at each depth. Anything that compares a dumped template depends on this.
  EXPECT_EQ(r.rule.forward.payload.json.dump(), R"({"a":2,"m":{"b":2,"y":1},"z":1})");
}
