/*
 * Checks how configuration text becomes a ResultDispatcherConfig and how refusals are worded. Text
 * passes through ParseConfigurationText, which finds syntax errors, then
 * ParseDispatcherConfigJson, which checks the shape and fills the entries, and last the
 * dispatcher's own validation of ranges and names. Some tests call one stage directly, others go
 * through ResultDispatcher::instance(). That instance and its logger are shared by the whole
 * process, so a test that applies a configuration ends with the empty one, and a test that
 * silences the logger sets its level back.
 */
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "config/DispatcherConfig.h"
#include "core/ResultDispatcher.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"

using namespace result_dispatcher;
using nlohmann::json;

namespace {

// Enters at the second stage: json::parse throws on malformed text, so callers must pass
// well-formed JSON. The dispatcher's validation is not reached, so a value can pass here and still
// be refused by configureFromJson.
bool ParseCfg(const std::string& text, ResultDispatcherConfig& cfg, std::string& error) {
  return config::ParseDispatcherConfigJson(json::parse(text), cfg, error);
}

// The EXPECT does not end the test, so a text accepted by mistake is reported with its content and
// the caller's comparison still runs.
std::string ErrorOf(const std::string& text) {
  ResultDispatcherConfig cfg;
  std::string error;
  EXPECT_FALSE(ParseCfg(text, cfg, error)) << text;
  return error;
}

}  // namespace

TEST(ConfigJson, FullAndSingleEntryForms) {
  ResultDispatcherConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseCfg(R"({"publishers":[{"name":"p","type":"mongoose_tcp","host":"10.0.0.2","port":9100,
        "send_port":9200,"enabled":false,"timeout_ms":300,"line_delimiter":"\r\n","options":{"a":"1"},"b":5}],
        "triggers":[{"protocol":"gate","type":"TCP","host":"127.0.0.1","listen_host":"127.0.0.2","port":1,
        "listen_port":9300,"default_target":"cam","flag":true}]})",
                       cfg, error))
      << error;
  // The size is asserted before an element is taken by reference; with no entry the next line
  // would be undefined behaviour.
  ASSERT_EQ(cfg.publishers.size(), 1u);
  const PublisherConfig& p = cfg.publishers[0];
  EXPECT_EQ(p.name, "p");
  EXPECT_EQ(p.host, "10.0.0.2");
  EXPECT_EQ(p.port, 9100);  // port wins over send_port
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.timeout_ms, 300);
  EXPECT_EQ(p.line_delimiter, "\r\n");
  // The unknown key b joins the entries of "options" in one map, and its number 5 is kept as text.
  EXPECT_EQ(p.options, (OptionMap{{"a", "1"}, {"b", "5"}}));
  ASSERT_EQ(cfg.triggers.size(), 1u);
  const TriggerConfig& t = cfg.triggers[0];
  EXPECT_EQ(t.name, "gate");  // protocol gives the name
  // "TCP" is matched without regard to case and replaced by the canonical type. The factories
  // themselves match case exactly, so this step has to come before them.
  EXPECT_EQ(t.type, "mongoose_tcp");
  // Where both are given, listen_host and listen_port win over host and port.
  EXPECT_EQ(t.listen_host, "127.0.0.2");
  EXPECT_EQ(t.listen_port, 9300);
  EXPECT_EQ(t.default_target, "cam");
  EXPECT_EQ(t.options, (OptionMap{{"flag", "true"}}));

  // Starts from an empty configuration, so the checks below cannot pass on entries left from the
  // parse before.
  cfg = {};
  ASSERT_TRUE(ParseCfg(
      R"({"publisher":{"name":"one","type":"tcp","send_port":9400},"trigger":{"name":"t","type":"mongoose_tcp"}})", cfg,
      error));
  ASSERT_EQ(cfg.publishers.size(), 1u);
  // send_port alone fills port.
  EXPECT_EQ(cfg.publishers[0].port, 9400);
  ASSERT_EQ(cfg.triggers.size(), 1u);
  // The trigger names no port, so this is the default.
  EXPECT_EQ(cfg.triggers[0].listen_port, 9000);

  cfg = {};
  // An empty object is a valid configuration with nothing in it. The dispatcher tests rely on this
  // to clear what they applied.
  ASSERT_TRUE(ParseCfg("{}", cfg, error));
  EXPECT_TRUE(cfg.publishers.empty());
  EXPECT_TRUE(cfg.triggers.empty());
}

// In this form the endpoints are described by keys at the root: send_port here yields one
// publisher and listen_port one trigger, with names, types and host filled in by default.
TEST(ConfigJson, FlatForm) {
  ResultDispatcherConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseCfg(R"({"send_port":9100,"listen_port":9000})", cfg, error)) << error;
  ASSERT_EQ(cfg.publishers.size(), 1u);
  EXPECT_EQ(cfg.publishers[0].name, "tcp_result");
  EXPECT_EQ(cfg.publishers[0].type, "mongoose_tcp");
  EXPECT_EQ(cfg.publishers[0].host, "127.0.0.1");
  EXPECT_EQ(cfg.publishers[0].port, 9100);
  ASSERT_EQ(cfg.triggers.size(), 1u);
  EXPECT_EQ(cfg.triggers[0].name, "tcp_trigger");
  EXPECT_EQ(cfg.triggers[0].type, "mongoose_tcp");
  EXPECT_EQ(cfg.triggers[0].listen_port, 9000);

  cfg = {};
  // The empty "publishers" array does not suppress the flat form. The text gives several keys
  // twice to show which wins: send_port over publisher_port, and send_host over host.
  ASSERT_TRUE(ParseCfg(R"({"publishers":[],"publisher_port":1,"send_port":9101,"host":"10.1.1.1","send_host":"10.2.2.2",
        "publisher_name":"out","timeout_ms":700,"listen_port":9001,"listen_host":"127.0.0.1","trigger_name":"in",
        "trigger_type":"long_tcp","default_target":"cam","mode":"x","n":null})",
                       cfg, error))
      << error;
  const PublisherConfig& p = cfg.publishers.at(0);
  EXPECT_EQ(p.name, "out");
  EXPECT_EQ(p.port, 9101);
  EXPECT_EQ(p.host, "10.2.2.2");
  EXPECT_EQ(p.timeout_ms, 700);
  // Root keys the reading does not know go to the options of the publisher and of the trigger
  // alike; null becomes the text "null".
  EXPECT_EQ(p.options, (OptionMap{{"mode", "x"}, {"n", "null"}}));
  const TriggerConfig& t = cfg.triggers.at(0);
  EXPECT_EQ(t.name, "in");
  // "long_tcp" is another spelling of this type.
  EXPECT_EQ(t.type, "persistent_tcp");
  EXPECT_EQ(t.listen_host, "127.0.0.1");  // the root host is the publisher's
  // Unlike host, a root timeout_ms applies to both endpoints.
  EXPECT_EQ(t.timeout_ms, 700);
  EXPECT_EQ(t.default_target, "cam");
  EXPECT_EQ(t.options, (OptionMap{{"mode", "x"}, {"n", "null"}}));

  // a full-form entry suppresses the flat one
  cfg = {};
  ASSERT_TRUE(ParseCfg(R"({"publisher":{"name":"a","type":"tcp"},"send_port":9100})", cfg, error));
  // One entry, not two: send_port neither adds a second publisher nor is an error.
  EXPECT_EQ(cfg.publishers.size(), 1u);
  EXPECT_EQ(cfg.publishers[0].name, "a");
}

// Option values are held as text. A string is stored without its quotes, and other values as
// compact JSON. nlohmann::json sorts object keys, so {"y":1,"x":[1,"2"]} comes out with x first,
// and the nested "2" keeps its quotes. mode is given twice with the same value, which is allowed
// and stored once.
TEST(ConfigJson, OptionTexts) {
  ResultDispatcherConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseCfg(R"({"publisher":{"name":"a","type":"tcp","n":5,"b":true,"o":{"y":1,"x":[1,"2"]},
        "s":"txt","f":1.5,"mode":"serve","options":{"mode":"serve"}}})",
                       cfg, error))
      << error;
  EXPECT_EQ(
      cfg.publishers[0].options,
      (OptionMap{
          {"b", "true"}, {"f", "1.5"}, {"mode", "serve"}, {"n", "5"}, {"o", R"({"x":[1,"2"],"y":1})"}, {"s", "txt"}}));
}

// Pins the full wording of each refusal. A message names the entry by its name, by its place such
// as publishers[1] when it has none, or by the bare "publisher" for a nameless single one. Errors
// in the flat form start with "simplified publisher" or "simplified trigger".
TEST(ConfigJson, RejectionTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The reading refuses numbers that do not fit an int, even though the message quotes the
  // narrower allowed range. Cut to 32 bits, 4294967296 would turn into 0 and 18446744073709551615
  // into -1, and the message could no longer show what was written. A value such as 70000 fits an
  // int and is left to the dispatcher's validation. An empty name counts as none, so that entry is
  // named triggers[0].
  const std::vector<Case> cases = {
      {R"({"publishers":{}})", "publishers must be an array"},
      {R"({"publisher":[]})", "publisher must be an object"},
      {R"({"publishers":[],"publisher":{}})", "publishers and publisher cannot both be present"},
      {R"({"publishers":[5]})", "publishers[0]: publisher entry must be an object"},
      {R"({"publishers":[{"name":"a","type":"t"},{"type":"x"}]})", "publishers[1]: name is required"},
      {R"({"publishers":[{"name":"a"}]})", "publisher a: type is required"},
      {R"({"publisher":{"name":5,"type":"t"}})", "publisher: name must be a string"},
      {R"({"publisher":{"name":"a","type":"t","timeout_ms":1.5}})", R"(publisher a: timeout_ms is "1.5", not a whole number (allowed 1..60000))"},
      {R"({"publisher":{"name":"a","type":"t","timeout_ms":"5"}})",
       R"(publisher a: timeout_ms is "5", not a JSON number (allowed 1..60000))"},
      {R"({"publisher":{"name":"a","type":"t","timeout_ms":4294967296}})",
       R"(publisher a: timeout_ms is "4294967296", out of range (allowed 1..60000))"},
      {R"({"publisher":{"name":"a","type":"t","timeout_ms":18446744073709551615}})",
       R"(publisher a: timeout_ms is "18446744073709551615", out of range (allowed 1..60000))"},
      {R"({"publisher":{"name":"a","type":"t","port":-2147483649}})",
       R"(publisher a: port is "-2147483649", out of range (allowed 1..65535))"},
      {R"({"publisher":{"protocol":"p","type":"t","send_port":null}})",
       R"(publisher p: send_port is "null", not a JSON number (allowed 1..65535))"},
      {R"({"publisher":{"name":"a","type":"t","enabled":1}})", "publisher a: enabled must be a boolean"},
      {R"({"publisher":{"name":"a","type":"t","options":"x"}})", "publisher a: options must be an object"},
      {R"({"publisher":{"name":"a","type":"t","mode":"serve","options":{"mode":"push"}}})",
       "publisher a: mode conflicts with options.mode"},
      // An entry key under "options" too must say the same.
      {R"({"publisher":{"name":"a","type":"t","timeout_ms":3000,"options":{"timeout_ms":5000}}})",
       "publisher a: timeout_ms conflicts with options.timeout_ms"},
      {R"({"publisher":{"name":"a","type":"t","host":"h1","options":{"host":"h2"}}})",
       "publisher a: host conflicts with options.host"},
      {R"({"trigger":{"name":"a","type":"tcp","timeout_ms":100,"options":{"timeout_ms":"200"}}})",
       "trigger a: timeout_ms conflicts with options.timeout_ms"},
      {R"({"listen_port":9000,"timeout_ms":100,"options":{"timeout_ms":101}})",
       "simplified trigger: timeout_ms conflicts with options.timeout_ms"},
      {R"({"triggers":{}})", "triggers must be an array"},
      {R"({"trigger":"x"})", "trigger must be an object"},
      {R"({"triggers":[],"trigger":{}})", "triggers and trigger cannot both be present"},
      {R"({"triggers":[{"name":"a","type":"tcp"},{"type":"tcp"}]})", "triggers[1]: name is required"},
      {R"({"triggers":[null]})", "triggers[0]: trigger entry must be an object"},
      {R"({"trigger":{"name":"a"}})", "trigger a: type is required"},
      {R"({"triggers":[{"name":"a","type":"tcp","listen_port":"9000"}]})",
       R"(trigger a: listen_port is "9000", not a JSON number (allowed 1..65535))"},
      {R"({"triggers":[{"name":"a","type":"tcp","host":5}]})", "trigger a: host must be a string"},
      {R"({"triggers":[{"name":"","type":"tcp","port":[1]}]})",
       R"(triggers[0]: port is "[1]", not a JSON number (allowed 1..65535))"},
      {R"({"send_port":"x"})", R"(simplified publisher: send_port is "x", not a JSON number (allowed 1..65535))"},
      {R"({"send_port":9100,"options":[1]})", "simplified publisher: options must be an object"},
      {R"({"listen_port":9000.5})",
       R"(simplified trigger: listen_port is "9000.5", not a whole number (allowed 1..65535))"},
      {R"({"listen_port":9000,"trigger_type":7})", "simplified trigger: trigger_type must be a string"},
  };
  // ErrorOf returns a std::string, so this compares the characters and not the pointers.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
}

// A key given both ways with the same value is no conflict, however the
// number is written.
TEST(ConfigJson, EntryKeyAndOptionSayingTheSame) {
  // The values are compared by what they mean, not by their text: nlohmann::json reads 1e2 as a
  // floating-point number that prints as 100.0, which would differ from "100" as a string.
  for (const char* text : {R"({"trigger":{"name":"a","type":"tcp","timeout_ms":100,"options":{"timeout_ms":100}}})",
                           R"({"trigger":{"name":"a","type":"tcp","timeout_ms":100,"options":{"timeout_ms":"100"}}})",
                           R"({"trigger":{"name":"a","type":"tcp","timeout_ms":1e2,"options":{"timeout_ms":100}}})"}) {
    ResultDispatcherConfig cfg;
    std::string error;
    EXPECT_TRUE(ParseCfg(text, cfg, error)) << text << ": " << error;
    ASSERT_EQ(cfg.triggers.size(), 1u);
    EXPECT_EQ(cfg.triggers[0].timeout_ms, 100) << text;
  }
}

TEST(ConfigJson, EntryPointsReportThroughTheLog) {
  // Must exist before the first call, since the checks below search the lines logged by all of
  // them.
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  ResultDispatcher& d = ResultDispatcher::instance();
  EXPECT_FALSE(d.validateConfigurationJson(""));
  EXPECT_FALSE(d.validateConfigurationJson("   "));
  EXPECT_FALSE(d.validateConfigurationJson("[1]"));
  EXPECT_FALSE(d.validateConfigurationJson("{"));
  EXPECT_FALSE(d.validateConfigurationJson(R"({"publishers":{}})"));
  // This one asks to apply the configuration, so the refusal of the reserved name carries the
  // "before mutation" wording searched for below.
  EXPECT_FALSE(d.configureFromJson(R"({"triggers":[{"name":"__x","type":"tcp"}]})"));
  // A check without apply is the configuration's reading: its refusals,
  // those of the validation too, read as the reading's.
  EXPECT_FALSE(d.validateConfigurationJson(R"({"triggers":[{"name":"__y","type":"tcp"}]})"));
  EXPECT_TRUE(d.validateConfigurationJson("{}"));
  // Valid, but only checked: the trigger it describes must not show up in the configuration read
  // at the end of the test.
  EXPECT_TRUE(d.validateConfigurationJson(R"({"send_port":9100,"listen_port":9000})"));
  const std::string log = moduleLog.Text();
  EXPECT_NE(log.find("ResultDispatcher config JSON is empty"), std::string::npos) << log;
  EXPECT_NE(log.find("ResultDispatcher config must be a JSON object"), std::string::npos);
  EXPECT_NE(log.find("ResultDispatcher config JSON rejected: publishers must be an array"), std::string::npos);
  EXPECT_NE(log.find("ResultDispatcher configuration rejected before mutation: trigger name is reserved by a "
                     "manual/internal runtime: __x"),
            std::string::npos);
  EXPECT_NE(log.find("ResultDispatcher config JSON rejected: trigger name is reserved by a manual/internal runtime: __y"),
            std::string::npos)
      << log;
  // The name __y went only through the check, so it must not appear with the wording of an attempt
  // to apply.
  EXPECT_EQ(log.find("configuration rejected before mutation: trigger name is reserved by a manual/internal runtime: "
                     "__y"),
            std::string::npos);
  // Neither the refused configureFromJson nor the accepted checks left a trigger behind.
  EXPECT_TRUE(d.configuredConfiguration().triggers.empty());
}

// Text that is not JSON is told apart from JSON of the wrong shape, with the
// place the parser stopped at: line and column (from 1) and byte offset
// (from 0).
TEST(ConfigJson, SyntaxErrorsNameTheirPlace) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"{\"triggers\": [\n  {\"name\": \"a\", \"type\": \"tcp\"},\n]}",
       "config is not valid JSON at line 3, column 1 (byte offset 47): syntax error"},
      {"{\"a\": 1,}", "config is not valid JSON at line 1, column 9 (byte offset 8): syntax error"},
      {"{\n\"a\" 1}", "config is not valid JSON at line 2, column 5 (byte offset 6): syntax error"},
      {"{", "config is not valid JSON at line 1, column 2 (byte offset 1): syntax error"},
      {"   ", "config is not valid JSON at line 1, column 4 (byte offset 3): syntax error"},
      {"{\"a\": 1e999}", "config is not valid JSON at line 1, column 7 (byte offset 6): number overflow parsing '1e999'"},
      {"{\"a\": \"1e999\", \"b\": [-0, 2.5,\n 1E400]}",
       "config is not valid JSON at line 2, column 2 (byte offset 31): number overflow parsing '1E400'"},
      {"[1]", "config must be a JSON object"},
      {"", "config JSON is empty"},
  };
  for (const auto& c : cases) {
    nlohmann::json root;
    std::string error;
    EXPECT_FALSE(config::ParseConfigurationText(c.text, root, error)) << c.text;
    // Only the beginning is compared, so any detail that follows "syntax error" is left open.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text << "\n" << error;
  }
  // The column counts characters, the offset bytes: the same slip after
  // ASCII, 2-byte and 3-byte text, and after a byte order mark.
  const std::vector<Case> wide = {
      {"{\"name\": \"Forderband\",}", "at line 1, column 23 (byte offset 22)"},
      {"{\"name\": \"F\u00f6rderband\",}", "at line 1, column 23 (byte offset 23)"},
      {"{\"name\": \"\u4f20\u9001\u5e26\u4e00\u53f7\",}", "at line 1, column 18 (byte offset 27)"},
      {"{\"a\": \"\u00e9\",\n \"\u4f20\u9001\": 1,}", "at line 2, column 10 (byte offset 25)"},
      // a byte order mark is no character of the first line
      {"\xEF\xBB\xBF{\"a\": 1,}", "at line 1, column 9 (byte offset 11)"},
      {"\xEF\xBB\xBF{\"a\": 1e999}", "at line 1, column 7 (byte offset 9)"},
      {"\xEF\xBB\xBF{\n\"a\": 1,}", "at line 2, column 8 (byte offset 12)"},
  };
  // The ö takes two bytes, so the closing brace stays at column 23 while its offset moves from 22
  // to 23. Five Chinese characters take 15 bytes, giving column 18 but offset 27. The byte order
  // mark adds 3 to the offset and nothing to the column: 8 becomes 11, still column 9.
  for (const auto& c : wide) {
    nlohmann::json root;
    std::string error;
    EXPECT_FALSE(config::ParseConfigurationText(c.text, root, error)) << c.text;
    // These cases hold only the place, so it is searched for inside the message.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n" << error;
  }
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  // The dispatcher passes on the same message, with its own name in front and at error level.
  EXPECT_FALSE(ResultDispatcher::instance().configureFromJson(cases[0].text));
  EXPECT_TRUE(moduleLog.Has("[error] ResultDispatcher " + cases[0].error)) << moduleLog.Text();
  nlohmann::json root;
  std::string error;
  EXPECT_TRUE(config::ParseConfigurationText("{\"a\": [1, 2]}", root, error)) << error;
  EXPECT_EQ(root["a"][1], 2);
}

// A configuration nested deeper than 256 levels is refused with a clear
// error, as text and as a parsed value.
TEST(ConfigJson, DeeplyNestedConfigurationIsRefused) {
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  ResultDispatcher& d = ResultDispatcher::instance();
  // The brackets are balanced, so the text is valid JSON and only the depth limit can refuse it.
  const std::string deep = R"({"triggers":[{"name":"t","type":"tcp","options":{"x":)" + std::string(20000, '[') +
                           std::string(20000, ']') + "}}]}";
  EXPECT_FALSE(d.validateConfigurationJson(deep));
  EXPECT_FALSE(d.configureFromJson(deep));
  const std::string log = moduleLog.Text();
  EXPECT_NE(log.find("ResultDispatcher config JSON nests deeper than 256 levels"), std::string::npos) << log;
  nlohmann::json value = nlohmann::json::array();
  // Each pass wraps the value once more, ending at 301 nested arrays. json::array is explicit
  // about adding a level, where plain braces around a single json value may just copy it,
  // depending on the compiler. The move avoids copying the whole tree on each pass.
  for (int i = 0; i < 300; ++i) value = nlohmann::json::array({std::move(value)});
  ResultDispatcherConfig cfg;
  std::string error;
  // A value handed over directly never passes the text stage, so this function has to check the
  // depth itself. It must do so before looking at the entries, or the message would be that
  // triggers[0] is not an object.
  EXPECT_FALSE(config::ParseDispatcherConfigJson(nlohmann::json{{"triggers", value}}, cfg, error));
  EXPECT_EQ(error, "configuration nests deeper than 256 levels");
}

// The caller hears why a configuration was refused, as the log line says it,
// also when the dispatcher's log drops its lines; an applied one leaves no
// reason behind.
TEST(ConfigJson, RefusalReasonReachesTheCaller) {
  const auto log = DispatcherLogger();
  ASSERT_NE(log, nullptr);
  // The logger is shared, so its level is kept and put back at the end; otherwise later tests that
  // capture the log would see nothing.
  const auto level = log->level();
  // With the log silent, the reason can only come through the out parameter.
  log->set_level(spdlog::level::off);
  struct Case {
    std::string text, reason;
  };
  const std::vector<Case> cases = {
      {"{\"a\": 1,}", "config is not valid JSON at line 1, column 9 (byte offset 8): syntax error"},
      {R"({"publishers":{}})", "config JSON rejected: publishers must be an array"},
      {R"({"triggers":[{"name":"line","type":"persistent_tcp","listen_host":"127.0.0.1","listen_port":9000,
          "max_request_bytes":0}]})",
       R"(configuration rejected before mutation: trigger line: max_request_bytes is "0", out of range (allowed 1..16777216))"},
      {"{}", ""},
  };
  ResultDispatcher& d = ResultDispatcher::instance();
  for (const auto& c : cases) {
    // Filled beforehand so that success has to clear the string; leaving it untouched would fail
    // the check below.
    std::string reason = "left from before";
    EXPECT_EQ(d.configureFromJson(c.text, reason), c.reason.empty()) << c.text;
    EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << c.text;
    // For an accepted text the prefix compared above is empty and matches anything, so the empty
    // reason needs its own check.
    if (c.reason.empty()) {
      EXPECT_EQ(reason, "");
    }
  }
  log->set_level(level);
}

// Every refused number the same way: the entry by its name (by its place
// when it has none), the key, the value as the text wrote it, the range. A
// whole number written with a fraction or an exponent counts as that integer.
TEST(ConfigJson, NumbersAreRefusedAsWritten) {
  const auto log = DispatcherLogger();
  ASSERT_NE(log, nullptr);
  const auto level = log->level();
  log->set_level(spdlog::level::off);
  // The accepted texts at the end apply a trigger on this port, so it is asked for at run time and
  // not fixed.
  const std::string port = std::to_string(rdtest::FreePort());
  // The open start of a one-trigger configuration. Each text adds its keys and closes it with }]}.
  const std::string robot = R"({"triggers":[{"name":"robot","type":"persistent_tcp","listen_host":"127.0.0.1",)";
  // Read: refused as the text is read; rejected: by configure's validation.
  const std::string read = "config JSON rejected: ";
  const std::string rejected = "configuration rejected before mutation: ";
  // An empty reason marks a text that must be accepted.
  struct Case {
    std::string text, reason;
  };
  // timeout_ms and the ports are entry keys: a wrong kind of value, such as "30000" or 2.50, is
  // refused on reading, and a whole number out of range by validation. max_request_bytes and
  // min_length are options, so validation judges them even when the JSON type is wrong. Messages
  // use the stored key: a trigger's port is reported as listen_port, a publisher's send_port as
  // port. The written text decides, not its double: 1.0000000000000001 would round to 1 and pass.
  // 1.0005e3 is 1000.5 and refused, while 6.0E4 is exactly the upper limit 60000 and accepted.
  const std::vector<Case> cases = {
      {robot + R"("listen_port":)" + port + R"(,"timeout_ms":70000}]})",
       rejected + R"(trigger robot: timeout_ms is "70000", out of range (allowed 1..60000))"},
      {robot + R"("listen_port":)" + port + R"(,"timeout_ms":0}]})",
       rejected + R"(trigger robot: timeout_ms is "0", out of range (allowed 1..60000))"},
      {robot + R"("listen_port":)" + port + R"(,"timeout_ms":1e5}]})",
       rejected + R"(trigger robot: timeout_ms is "1e5", out of range (allowed 1..60000))"},
      {robot + R"("listen_port":)" + port + R"(,"timeout_ms":"30000"}]})",
       read + R"(trigger robot: timeout_ms is "30000", not a JSON number (allowed 1..60000))"},
      {robot + R"("listen_port":)" + port + R"(,"timeout_ms":2.50}]})",
       read + R"(trigger robot: timeout_ms is "2.50", not a whole number (allowed 1..60000))"},
      {robot + R"("listen_port":7E4}]})", rejected + R"(trigger robot: listen_port is "7E4", out of range (allowed 1..65535))"},
      {robot + R"("port":70000}]})", rejected + R"(trigger robot: listen_port is "70000", out of range (allowed 1..65535))"},
      {robot + R"("listen_port":)" + port + R"(,"max_request_bytes":1E9}]})",
       rejected + R"(trigger robot: max_request_bytes is "1E9", out of range (allowed 1..16777216))"},
      {robot + R"("listen_port":)" + port + R"(,"options":{"max_request_bytes":1.0005e3}}]})",
       rejected + R"(trigger robot: max_request_bytes is "1.0005e3", not a whole number (allowed 1..16777216))"},
      {robot + R"("listen_port":)" + port + R"(,"max_request_bytes":"1e3"}]})",
       rejected + R"(trigger robot: max_request_bytes is "1e3", not decimal digits (allowed 1..16777216))"},
      {robot + R"("listen_port":)" + port + R"(,"timeout_ms":1.0000000000000001}]})",
       read + R"(trigger robot: timeout_ms is "1.0000000000000001", not a whole number (allowed 1..60000))"},
      {robot + R"("listen_port":-0}]})", rejected + R"(trigger robot: listen_port is "-0", out of range (allowed 1..65535))"},
      {robot + R"("listen_port":)" + port + R"(,"max_request_bytes":" 100"}]})",
       rejected + R"(trigger robot: max_request_bytes is " 100", not decimal digits (allowed 1..16777216))"},
      {robot + R"("listen_port":)" + port + R"(,"max_request_bytes":-0.0}]})",
       rejected + R"(trigger robot: max_request_bytes is "-0.0", out of range (allowed 1..16777216))"},
      {R"({"triggers":[{"type":"tcp","timeout_ms":true}]})",
       read + R"(triggers[0]: timeout_ms is "true", not a JSON number (allowed 1..60000))"},
      // A whole-number option (and one of any number) given JSON of another
      // type is refused for that type; text is judged as text.
      {robot + R"("listen_port":)" + port + R"(,"max_request_bytes":true}]})",
       rejected + R"(trigger robot: max_request_bytes is "true", a JSON boolean, not a number (allowed 1..16777216))"},
      {robot + R"("listen_port":)" + port + R"(,"options":{"max_request_bytes":false}}]})",
       rejected + R"(trigger robot: max_request_bytes is "false", a JSON boolean, not a number (allowed 1..16777216))"},
      {robot + R"("listen_port":)" + port + R"(,"max_request_bytes":null}]})",
       rejected + R"(trigger robot: max_request_bytes is "null", a JSON null, not a number (allowed 1..16777216))"},
      {robot + R"("listen_port":)" + port + R"(,"max_request_bytes":[5]}]})",
       rejected + R"(trigger robot: max_request_bytes is "[5]", a JSON array, not a number (allowed 1..16777216))"},
      {robot + R"("listen_port":)" + port + R"(,"max_request_bytes":{"v":5}}]})",
       rejected + R"(trigger robot: max_request_bytes is "{"v":5}", a JSON object, not a number (allowed 1..16777216))"},
      {robot + R"("listen_port":)" + port + R"(,"max_request_bytes":"true"}]})",
       rejected + R"(trigger robot: max_request_bytes is "true", not decimal digits (allowed 1..16777216))"},
      {R"({"publishers":[{"name":"wms","type":"qx","host":"127.0.0.1","min_length":true}]})",
       rejected + R"(publisher wms: min_length is "true", a JSON boolean, not a number (allowed 0..1000000))"},
      {R"({"publishers":[{"name":"wms","type":"qx","host":"127.0.0.1","min_length":"true"}]})",
       rejected + R"(publisher wms: min_length is "true", not a number (allowed 0..1000000))"},
      {R"({"publishers":[{"name":"mes","type":"tcp","port":70000}]})",
       rejected + R"(publisher mes: port is "70000", out of range (allowed 1..65535))"},
      {R"({"publisher":{"name":"mes","type":"tcp","send_port":-1.0e1}})",
       rejected + R"(publisher mes: port is "-1.0e1", out of range (allowed 1..65535))"},
      {R"({"publisher":{"name":"mes","type":"tcp","timeout_ms":6.0E4,"port":9001.0}})", ""},
      {R"({"publishers":[{"name":"wms","type":"qx","host":"127.0.0.1","min_length":1.5e6}]})",
       rejected + R"(publisher wms: min_length is "1.5e6", out of range (allowed 0..1000000))"},
      {R"({"send_port":9100,"timeout_ms":1e-3})",
       read + R"(simplified publisher: timeout_ms is "1e-3", not a whole number (allowed 1..60000))"},
  };
  ResultDispatcher& d = ResultDispatcher::instance();
  for (const auto& c : cases) {
    std::string reason = "left from before";
    EXPECT_EQ(d.configureFromJson(c.text, reason), c.reason.empty()) << c.text;
    // Compared in full, unlike in the test before, since these messages hold no detail from the
    // parser.
    EXPECT_EQ(reason, c.reason) << c.text;
    // Checking without applying must reach the same verdict as configuring.
    EXPECT_EQ(d.validateConfigurationJson(c.text), c.reason.empty()) << c.text;
  }
  // Accepted whole numbers reach the endpoint as integers.
  for (const char* written : {"1e3", "1E3", "1000.0", "10.0e2", "1000", "100000e-2", "1000.0000000000000000"}) {
    // Each spelling means 1000, for example 100000e-2 is 100000 divided by 100. timeout_ms takes
    // the same route as 1.5e3, which is 1500.
    const std::string text = robot + R"("listen_port":)" + port + R"(,"timeout_ms":1.5e3,"max_request_bytes":)" +
                             written + "}]}";
    std::string reason;
    ASSERT_TRUE(d.configureFromJson(text, reason)) << text << "\n" << reason;
    // Reads back what the dispatcher now holds, so the checks cover the applied values and not
    // just the parsed ones.
    const ResultDispatcherConfig applied = d.configuredConfiguration();
    ASSERT_EQ(applied.triggers.size(), 1u);
    // The option is rewritten to plain decimal digits, whatever the spelling. That matters because
    // options travel as text, and the text "1e3" given as a string is refused in the table above.
    EXPECT_EQ(applied.triggers[0].options.at("max_request_bytes"), "1000") << written;
    EXPECT_EQ(applied.triggers[0].timeout_ms, 1500);
  }
  // Applies the empty configuration, so the trigger does not stay in the shared dispatcher for
  // later tests.
  EXPECT_TRUE(d.configureFromJson("{}"));
  log->set_level(level);
}
