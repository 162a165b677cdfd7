/*
 * Pins down which dispatcher configurations are refused, with the exact wording of each refusal,
 * and which are accepted. Tables of cases build small publisher or trigger entries; Validate gives
 * them to ValidateDispatcherConfig as filled structures, while JudgeText starts from JSON text and
 * runs both parsing steps first. Two tests go through the ResultDispatcher singleton instead and
 * read its reason or its log. Rules and protocols registered here go into process-wide registries,
 * and the dispatcher is shared as well, so a test that expects it to hold no triggers depends on
 * what earlier tests left behind.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "config/DispatcherConfig.h"
#include "core/OptionRanges.h"
#include "core/ProtocolFactory.h"
#include "core/ResultDispatcher.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "rules/RuleParser.h"
#include "rules/RuleRegistry.h"

using namespace result_dispatcher;
using namespace result_dispatcher::config;

namespace {

// Sets only the name and the type and leaves the other fields at the defaults of PublisherConfig.
// A case then changes the one field it is about, so a refusal can only come from that field.
PublisherConfig Pub(const std::string& name, const std::string& type = "mongoose_tcp") {
  PublisherConfig p;
  p.name = name;
  p.type = type;
  return p;
}

// The type stays at its default, which the tests below treat as a TCP listener. The default host
// is the wildcard address, so two triggers made with the same port collide unless a case gives
// them different hosts.
TriggerConfig Trig(const std::string& name, int port, const std::string& host = "0.0.0.0") {
  TriggerConfig t;
  t.name = name;
  t.listen_port = port;
  t.listen_host = host;
  return t;
}

// Folds the verdict and the error text into one string so that a case needs a single comparison.
// The marker put into error beforehand shows whether the validator wrote to it: an accepted
// configuration yields "ok:(untouched)", and a refusal yields the bare reason. A refusal that
// forgot to give a reason would show up as "(untouched)".
std::string Validate(const ResultDispatcherConfig& cfg, const std::set<std::string>& reservedP = {},
                     const std::set<std::string>& reservedT = {}) {
  std::string error = "(untouched)";
  const bool ok = ValidateDispatcherConfig(cfg, reservedP, reservedT, error);
  return ok ? "ok:" + error : error;
}

}  // namespace

TEST(ConfigValidate, PublisherChecks) {
  struct Case {
    const char* what;
    std::vector<PublisherConfig> pubs;
    std::string error;
  };
  // Takes the entry by value, lets the lambda edit that copy and returns it, so a changed entry
  // can be written inline in the table.
  auto with = [](PublisherConfig p, auto f) {
    f(p);
    return p;
  };
  // The expected texts are raw strings, so \r\n in them means backslash letters: the refusal shows
  // CR and LF escaped, and NUL and DEL as a question mark. The path with a NUL passes its length,
  // 4, explicitly, because a std::string built from the plain literal would end at the NUL and
  // hold only "/a".
  const std::vector<Case> cases = {
      {"leading blank", {Pub(" a")}, "publisher name must be non-empty and have no surrounding whitespace"},
      {"empty name", {Pub("")}, "publisher name must be non-empty and have no surrounding whitespace"},
      {"type blank", {Pub("a", "tcp ")}, "publisher type must be non-empty and have no surrounding whitespace: a"},
      {"duplicate", {Pub("a"), Pub("a")}, "duplicate publisher name: a"},
      {"internal", {Pub("__cache")}, "publisher name is reserved by a manual/internal runtime: __cache"},
      {"manual", {Pub("modbus")}, "publisher name is reserved by a manual/internal runtime: modbus"},
      {"port", {with(Pub("a"), [](PublisherConfig& p) { p.port = 0; })}, R"(publisher a: port is "0", out of range (allowed 1..65535))"},
      {"legacy port",
       {with(Pub("a", "legacy_modbus"), [](PublisherConfig& p) { p.port = 70000; })},
       R"(publisher a: port is "70000", out of range (allowed 1..65535))"},
      {"timeout",
       {with(Pub("a"), [](PublisherConfig& p) { p.timeout_ms = 60001; })},
       R"(publisher a: timeout_ms is "60001", out of range (allowed 1..60000))"},
      {"unknown type", {Pub("a", "nosuch")}, "unknown publisher type: nosuch"},
      {"upper-case type", {Pub("a", "TCP")}, "unknown publisher type: TCP"},
      {"empty host",
       {with(Pub("a"), [](PublisherConfig& p) { p.host = " \t"; })},
       "enabled outbound publisher target host must not be empty: a"},
      {"disabled empty host",
       {with(Pub("a"),
             [](PublisherConfig& p) {
               // Only an enabled outbound publisher needs a target host, so the same empty host
               // that is refused in the case above passes once the entry is disabled.
               p.host = "";
               p.enabled = false;
             })},
       "ok:(untouched)"},
      {"alias type", {Pub("a", "tcp")}, "ok:(untouched)"},
      // Texts that go into an HTTP request head as they are.
      {"http endpoint with CR LF",
       {with(Pub("a", "http"), [](PublisherConfig& p) { p.options["endpoint"] = "/r\r\nX-Injected: 1"; })},
       R"(publisher a: endpoint is "/r\r\nX-Injected: 1", holds a space or a control byte (it goes into an HTTP request head))"},
      {"http endpoint with a space",
       {with(Pub("a", "http"), [](PublisherConfig& p) { p.options["endpoint"] = "/a b"; })},
       R"(publisher a: endpoint is "/a b", holds a space or a control byte (it goes into an HTTP request head))"},
      {"http host with LF",
       {with(Pub("a", "http"), [](PublisherConfig& p) { p.host = "h\nX: 1"; })},
       R"(publisher a: host is "h\nX: 1", holds a space or a control byte (it goes into an HTTP request head))"},
      {"warehouse path with a NUL",
       {with(Pub("a", "qx_fernovask"), [](PublisherConfig& p) { p.options["alive_interface"] = std::string("/a\0b", 4); })},
       R"(publisher a: alive_interface is "/a?b", holds a space or a control byte (it goes into an HTTP request head))"},
      {"warehouse host with DEL",
       {with(Pub("a", "qx"), [](PublisherConfig& p) { p.options["target_ip"] = "10.0.0.1\x7f"; })},
       R"(publisher a: target_ip is "10.0.0.1?", holds a space or a control byte (it goes into an HTTP request head))"},
      {"http serve mode listens on its host",
       {with(Pub("a", "http"),
             [](PublisherConfig& p) {
               // In serve mode the host is an address to listen on rather than a target, and an
               // empty one is allowed there.
               p.options["mode"] = "serve";
               p.host = "";
             })},
       "ok:(untouched)"},
      {"http path with a query", {with(Pub("a", "http"), [](PublisherConfig& p) { p.options["endpoint"] = "/r?a=1&b=%20"; })},
       "ok:(untouched)"},
  };
  for (const auto& c : cases) {
    ResultDispatcherConfig cfg;
    cfg.publishers = c.pubs;
    // Only "modbus" is handed in as a reserved name. The "__cache" case is refused without being
    // in that set, so the validator has to know such internal names by itself.
    EXPECT_EQ(Validate(cfg, {"modbus"}), c.error) << c.what;
  }
}

TEST(ConfigValidate, TriggerChecks) {
  struct Case {
    const char* what;
    std::vector<TriggerConfig> trigs;
    std::string error;
  };
  // Same copy, edit and return helper as in the publisher test, here for triggers.
  auto with = [](TriggerConfig t, auto f) {
    f(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"name blank", {Trig("a\n", 9000)}, "trigger name must be non-empty and have no surrounding whitespace"},
      {"type blank",
       {with(Trig("a", 9000), [](TriggerConfig& t) { t.type = ""; })},
       "trigger type must be non-empty and have no surrounding whitespace: a"},
      {"duplicate", {Trig("a", 9000), Trig("a", 9001)}, "duplicate trigger name: a"},
      {"internal", {Trig("__rule", 9000)}, "trigger name is reserved by a manual/internal runtime: __rule"},
      {"manual", {Trig("door", 9000)}, "trigger name is reserved by a manual/internal runtime: door"},
      {"port", {Trig("a", 65536)}, R"(trigger a: listen_port is "65536", out of range (allowed 1..65535))"},
      {"timeout",
       {with(Trig("a", 9000), [](TriggerConfig& t) { t.timeout_ms = 0; })},
       R"(trigger a: timeout_ms is "0", out of range (allowed 1..60000))"},
      {"unknown", {with(Trig("a", 9000), [](TriggerConfig& t) { t.type = "Custom"; })}, "unknown trigger type: Custom"},
      {"overlap any",
       {Trig("a", 9000), Trig("b", 9000, "127.0.0.1")},
       "duplicate listener endpoint tcp://127.0.0.1:9000 between trigger a and trigger b"},
      {"overlap v6 any",
       {Trig("a", 9000), Trig("b", 9000, "[::]")},
       "duplicate listener endpoint tcp://*:9000 between trigger a and trigger b"},
      {"loopbacks differ", {Trig("a", 9000, "127.0.0.1"), Trig("b", 9000, "[::1]")}, "ok:(untouched)"},
      {"disabled claims nothing",
       {with(Trig("a", 9000), [](TriggerConfig& t) { t.enabled = false; }), Trig("b", 9000)},
       "ok:(untouched)"},
      {"disabled still checked",
       {with(Trig("a", 0), [](TriggerConfig& t) { t.enabled = false; })},
       R"(trigger a: listen_port is "0", out of range (allowed 1..65535))"},
  };
  for (const auto& c : cases) {
    ResultDispatcherConfig cfg;
    cfg.triggers = c.trigs;
    // The reserved trigger names are a separate set from the publisher names, so "door" goes into
    // the third argument while the publisher set stays empty.
    EXPECT_EQ(Validate(cfg, {}, {"door"}), c.error) << c.what;
  }
}

TEST(ConfigValidate, ListenerEndpoints) {
  // The list carries the claimed endpoints from one call to the next, so the order of the calls
  // below matters: each refusal needs the earlier claim it collides with.
  std::vector<ListenerEndpoint> eps;
  std::string error;
  // The refusal for "trigger gate" depends on this wildcard claim, hence ASSERT: without it the
  // later checks would say nothing useful.
  ASSERT_TRUE(RegisterListenerEndpoint(eps, ListenerTransport::tcp, "*", 9000, "publisher relay", error));
  // UDP and TCP ports are separate spaces, so 9000 can be claimed again here although TCP already
  // holds it on every address.
  EXPECT_TRUE(RegisterListenerEndpoint(eps, ListenerTransport::udp, "", 9000, "trigger u", error));
  EXPECT_FALSE(RegisterListenerEndpoint(eps, ListenerTransport::tcp, "10.0.0.1", 9000, "trigger gate", error));
  EXPECT_EQ(error, "duplicate listener endpoint tcp://10.0.0.1:9000 between publisher relay and trigger gate");
  EXPECT_FALSE(RegisterListenerEndpoint(eps, ListenerTransport::udp, "[::]", 9000, "trigger v", error));
  EXPECT_EQ(error, "duplicate listener endpoint udp://*:9000 between trigger u and trigger v");

  struct HostCase {
    const char* in;
    const char* out;
  };
  // Every spelling of "any address" becomes the empty string, which is what makes the overlap
  // check work across IPv4 and IPv6 forms. Otherwise surrounding blanks and a full pair of
  // brackets go away and letters become lower case. A lone "[" has no closing partner and stays as
  // it is.
  for (const auto& c : std::vector<HostCase>{{" 0.0.0.0 ", ""},
                                             {"[::]", ""},
                                             {"::", ""},
                                             {"0:0:0:0:0:0:0:0", ""},
                                             {"*", ""},
                                             {"[::1]", "::1"},
                                             {"LOCALHOST", "localhost"},
                                             {"[", "["},
                                             {"127.0.0.1", "127.0.0.1"}}) {
    EXPECT_EQ(NormalizeListenHost(c.in), c.out) << c.in;
  }
}

TEST(ConfigValidate, PublisherPortsAndServerStyle) {
  struct Case {
    const char* type;
    int port;
    OptionMap options;
    int effective;
    bool owns;
  };
  // For the Modbus types port 9001 gives way to modbus_port, or to 1502 (502 for the legacy ones)
  // when that option is absent or unusable, while ports 502 and 600 win over modbus_port 7. The
  // option is read leniently here: " 1503xyz" gives 1503, while "abc" and the overflowing
  // 99999999999 fall back. The legacy types listen by themselves; http and udp do so only in serve
  // mode, compared without blanks or case, and mongoose_tcp ignores the mode.
  const std::vector<Case> cases = {
      {"modbus", 9001, {}, 1502, false},
      {"modbus_tcp", 9001, {{"modbus_port", "7"}}, 7, false},
      {"modbus_client", 9001, {{"modbus_port", "abc"}}, 1502, false},
      {"Modbus", 502, {{"modbus_port", "7"}}, 502, false},
      {"modbus", 9001, {{"modbus_port", " 1503xyz"}}, 1503, false},
      {"legacy_modbus", 9001, {}, 502, true},
      {"ferno_vask_modbus", 600, {{"modbus_port", "7"}}, 600, true},
      {"legacy_modbus_server", 9001, {{"modbus_port", "99999999999"}}, 502, true},
      {"http", 8080, {{"mode", " Serve\r\n"}}, 8080, true},
      {"http", 8080, {}, 8080, false},
      {"udp", 8080, {{"mode", "serve"}}, 8080, true},
      {"tcp_forward", 8080, {{"mode", "push"}}, 8080, false},
      {"mongoose_tcp", 8080, {{"mode", "serve"}}, 8080, false},
  };
  for (const auto& c : cases) {
    PublisherConfig p = Pub("p", c.type);
    p.port = c.port;
    p.options = c.options;
    EXPECT_EQ(EffectivePublisherPort(p), c.effective) << c.type;
    EXPECT_EQ(PublisherOwnsListenPort(p), c.owns) << c.type;
    // A disabled publisher opens no port, whatever its type or mode, so the answer must turn false
    // even for the rows that own one.
    p.enabled = false;
    EXPECT_FALSE(PublisherOwnsListenPort(p)) << c.type;
  }
  EXPECT_EQ(PublisherListenTransport(Pub("p", "UDP")), ListenerTransport::udp);
  EXPECT_EQ(PublisherListenTransport(Pub("p", "http")), ListenerTransport::tcp);
  // a legacy Modbus server claims every address
  PublisherConfig legacy = Pub("plc", "legacy_modbus");
  // A specific host is set on purpose, so that the empty host expected below shows it being
  // ignored instead of merely being absent.
  legacy.host = "10.0.0.5";
  EXPECT_EQ(PublisherEndpoint(legacy).host, "");
  EXPECT_EQ(PublisherEndpoint(legacy).port, 502);
}

TEST(ConfigNormalize, TriggerTypesAndCodecs) {
  struct Case {
    const char* what;
    std::string type, name;
    OptionMap options;
    int port;
    std::string outType;
    OptionMap outOptions;
    int outPort;
  };
  // The complete set of options that selecting this codec fills in, shared by the row that asks
  // for it by type and the row that asks for it by option.
  const OptionMap vreka = {{"algorithm_type", "1"}, {"codec_type", "vrekA_codec"}, {"request_framing", "raw"}};
  // Type names are matched without regard to case, an empty type becomes mongoose_tcp, and an
  // unknown one such as MyRule passes through unchanged because it may name a rule. The codec
  // types turn into persistent_tcp plus options, and only missing options are added:
  // algorithm_type 4 and framing "line" survive. The softpack types also move port 9000 to 5501,
  // but a port chosen otherwise, such as 9100, is kept.
  const std::vector<Case> cases = {
      {"long tcp", "LONG_TCP", "t", {}, 9000, "persistent_tcp", {}, 9000},
      {"short", "Short_Connection", "t", {}, 9000, "mongoose_tcp", {}, 9000},
      {"empty", "", "t", {}, 9000, "mongoose_tcp", {}, 9000},
      {"other", "MyRule", "t", {}, 9000, "MyRule", {}, 9000},
      {"vrekA", "vrekA", "t", {}, 9000, "persistent_tcp", vreka, 9000},
      {"softpack moves port",
       "softpack_json",
       "t",
       {},
       9000,
       "persistent_tcp",
       {{"algorithm_type", "1"}, {"codec_type", "softpack_json_codec"}, {"request_framing", "raw"}},
       5501},
      {"softpack keeps port",
       "softpack_json",
       "t",
       {},
       9100,
       "persistent_tcp",
       {{"algorithm_type", "1"}, {"codec_type", "softpack_json_codec"}, {"request_framing", "raw"}},
       9100},
      {"codec by option", "tcp", "t", {{"codec_type", "VREKA"}}, 9000, "persistent_tcp", vreka, 9000},
      {"existing settings stay",
       "torvan_softpack_json_tcp",
       "t",
       {{"algorithm_type", "4"}, {"request_framing", "line"}},
       9000,
       "persistent_tcp",
       {{"algorithm_type", "4"}, {"codec_type", "pendrel_softpack_json_codec"}, {"request_framing", "line"}},
       5501},
      {"plain",
       "softpack_json_no_header",
       "t",
       {},
       9000,
       "persistent_tcp",
       {{"algorithm_type", "1"}, {"codec_type", "plain_softpack_json_codec"}, {"request_framing", "raw"}},
       5501},
      {"other codec kept",
       "vrekA",
       "t",
       {{"codec_type", "json_line"}},
       9000,
       "persistent_tcp",
       {{"algorithm_type", "1"}, {"codec_type", "json_line"}, {"request_framing", "raw"}},
       9000},
  };
  for (const auto& c : cases) {
    TriggerConfig t = Trig(c.name, c.port);
    t.type = c.type;
    t.options = c.options;
    // Works on the entry in place, so type, options and port are all read back from the same
    // object afterwards.
    NormalizeCustomTriggerConfig(t);
    EXPECT_EQ(t.type, c.outType) << c.what;
    EXPECT_EQ(t.options, c.outOptions) << c.what;
    EXPECT_EQ(t.listen_port, c.outPort) << c.what;
  }

  // recognised by name only: the type changes on the second pass
  TriggerConfig byName = Trig("vreka", 9000);
  // The first pass settles the type and writes codec_type into the options. The second pass starts
  // from that changed entry and now finds the codec there, as in the "codec by option" row above,
  // so one call is not enough to reach the final form.
  NormalizeCustomTriggerConfig(byName);
  EXPECT_EQ(byName.type, "mongoose_tcp");
  EXPECT_EQ(byName.options.at("codec_type"), "vrekA_codec");
  NormalizeCustomTriggerConfig(byName);
  EXPECT_EQ(byName.type, "persistent_tcp");
}

TEST(ConfigValidate, UdpTriggerTypesFromDescriptors) {
  // the listener transport of a trigger type comes from its descriptor
  ProtocolDescriptor d;
  // The type, its alias and the transport text are made up for this test. The transport is written
  // with blanks and mixed case to show that it is trimmed and lower-cased before it is compared.
  d.type = "zz_udp";
  d.aliases = {"zz_udp_alias"};
  d.listen_transport = " UDP_Server ";
  // Only the descriptor matters here, so the creator returns a null pointer and no trigger is ever
  // built from it. The registration goes into the shared factory and is not taken back at the end,
  // so the type name must not clash with one used elsewhere.
  TriggerProtocolFactory::registerProtocol(d, [](const TriggerConfig&) { return std::shared_ptr<ITriggerProtocol>(); });

  TriggerConfig u = Trig("u", 9000);
  u.type = "zz_udp_alias";
  EXPECT_EQ(TriggerListenTransport(u), ListenerTransport::udp);
  EXPECT_EQ(TriggerListenTransport(Trig("t", 9000)), ListenerTransport::tcp);

  ResultDispatcherConfig cfg;
  // Both triggers use port 9000 on every address; they get along only because one is TCP and the
  // other UDP.
  cfg.triggers = {Trig("t", 9000), u};
  EXPECT_EQ(Validate(cfg), "ok:(untouched)");
  TriggerConfig u2 = u;
  u2.name = "u2";
  // One entry uses the alias and the other the type itself. Both must resolve to the same
  // descriptor for the collision on UDP port 9000 to be noticed.
  u2.type = "zz_udp";
  cfg.triggers.push_back(u2);
  EXPECT_EQ(Validate(cfg), "duplicate listener endpoint udp://*:9000 between trigger u and trigger u2");
}

namespace {

// A rule whose trigger is a Modbus server: its entries take the register
// options.
const char* ModbusRuleType() {
  // The rule registry outlives a single test and several tests ask for this rule, so it is parsed
  // and added once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    rule::RegisterRuleProtocols();  // the rule directory first, so it does not drop this rule later
    rule::RuleLoadResult r = rule::ParseProtocolRuleText(
        R"({"schema_version":1,"id":"cv_modbus","trigger":{"transport":"modbus_server",
            "commands":[{"name":"go","action":"trigger"}]}})",
        "cv_modbus.json");
    // ASSERT_TRUE returns from the function it stands in, which has to return void, so it ends
    // only this lambda: on a parse error the rule is not added, but the name is still returned.
    // The message is evaluated only on failure, so errors[0] is never read from an empty list.
    ASSERT_TRUE(r.errors.empty()) << r.errors[0];
    rule::RuleRegistry::instance().addRule(r.rule);
  });
  return "cv_modbus";
}

// The default precision of six digits would print 16777217 as 1.67772e+07. With 15 digits the
// whole limits used here come out as plain digits, which the text options require and the expected
// messages repeat.
std::string Number(double v) {
  std::ostringstream out;
  out.precision(15);
  out << v;
  return out.str();
}

// One entry of the option's section holding key = value.
ResultDispatcherConfig EntryWith(const NumericOption& o, const std::string& key, const std::string& value) {
  ResultDispatcherConfig cfg;
  const std::string section = o.section;
  // The section text also carries the type: after the ten characters of "publisher " comes the
  // publisher type, unless only_type names the one type that has the option.
  if (section.compare(0, 10, "publisher ") == 0) {
    PublisherConfig p = Pub("e", o.only_type ? o.only_type : section.substr(10));
    p.host = "127.0.0.1";
    p.options[key] = value;
    cfg.publishers.push_back(p);
  } else {
    TriggerConfig t = Trig("e", 9000);
    // For triggers the type follows the eight characters of "trigger ". "rule trigger" names no
    // type, so a registered rule has to stand in as one.
    t.type = section == "rule trigger" ? ModbusRuleType() : section.substr(8);
    t.default_target = "cam";
    t.options[key] = value;
    cfg.triggers.push_back(t);
  }
  return cfg;
}

}  // namespace

// Every numeric option, by its name and its other name, as the options the
// host program hands in (text): a value one beyond either end of its range,
// text that is not a number, or a fraction for a whole number is refused
// with the entry, the key, the value and the range; both ends pass.
TEST(ConfigValidate, NumericOptionsOutsideTheirRange) {
  // Guards against an empty or shortened table, with which the loop below would pass while
  // checking next to nothing.
  ASSERT_GE(NumericOptions().size(), 30u);
  for (const NumericOption& o : NumericOptions()) {
    for (const char* key : {o.key, o.alias}) {
      // An option without a second name has a null alias, which must be skipped before it is put
      // into a string.
      if (key == nullptr) continue;
      SCOPED_TRACE(std::string(o.section) + " " + key);
      const bool publisher = std::string(o.section).compare(0, 10, "publisher ") == 0;
      const std::string entry = publisher ? "publisher e: " : "trigger e: ";
      const char* notNumber = o.integer ? "not decimal digits" : "not a number";
      // A range of 1..16777216 gives the refused values 0 and 16777217. The empty text counts as
      // malformed, not as an absent option.
      std::vector<std::pair<std::string, std::string>> refused = {
          {Number(o.min - 1), "out of range"}, {Number(o.max + 1), "out of range"}, {"abc", notNumber}, {"", notNumber}};
      // The minimum with .5 added, such as 1.5, would normally lie inside the range, so only the
      // rule about decimal digits can refuse it.
      if (o.integer) refused.push_back({Number(o.min) + ".5", "not decimal digits"});
      for (const auto& r : refused) {
        EXPECT_EQ(Validate(EntryWith(o, key, r.first)),
                  entry + key + " is \"" + r.first + "\", " + r.second + " (allowed " + RangeText(o) + ")");
      }
      // Comparing the first three characters is enough, because a refusal begins with "publisher
      // e: " or "trigger e: " and can never begin with "ok:".
      EXPECT_EQ(Validate(EntryWith(o, key, Number(o.min))).substr(0, 3), "ok:");
      EXPECT_EQ(Validate(EntryWith(o, key, Number(o.max))).substr(0, 3), "ok:");
    }
  }
}

// What a newcomer wrote, through the JSON text: each refused before anything
// starts, the reason in the log.
TEST(ConfigValidate, NumericOptionsFromTheConfigurationText) {
  // Created before the first configuration call, since the test looks for the refusals in what
  // this object captures.
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  struct Case {
    const char* type;
    const char* value;  // as written in the JSON text
    const char* reason;
  };
  // The value is shown without its JSON quotes, so true and "true" look alike in the message and
  // only the reason tells them apart: one is a boolean, the other is text that is not decimal
  // digits. In the same way the number 1.5 is called not whole, while "abc" is called not decimal
  // digits.
  const Case cases[] = {
      {"persistent_tcp", "0", R"(max_request_bytes is "0", out of range (allowed 1..16777216))"},
      {"persistent_tcp", R"("abc")", R"(max_request_bytes is "abc", not decimal digits (allowed 1..16777216))"},
      {"persistent_tcp", "-5", R"(max_request_bytes is "-5", out of range (allowed 1..16777216))"},
      {"persistent_tcp", "1.5", R"(max_request_bytes is "1.5", not a whole number (allowed 1..16777216))"},
      {"persistent_tcp", "true", R"(max_request_bytes is "true", a JSON boolean, not a number (allowed 1..16777216))"},
      {"persistent_tcp", R"("true")", R"(max_request_bytes is "true", not decimal digits (allowed 1..16777216))"},
      {"mongoose_tcp", "0", R"(max_request_bytes is "0", out of range (allowed 1..16777216))"},
      {"mongoose_tcp", "-5", R"(max_request_bytes is "-5", out of range (allowed 1..16777216))"},
      {"mongoose_tcp", "20000000", R"(max_request_bytes is "20000000", out of range (allowed 1..16777216))"},
  };
  ResultDispatcher& d = ResultDispatcher::instance();
  for (const auto& c : cases) {
    // The value goes into the text exactly as the case writes it, so the case itself decides
    // between a number, a string and a boolean by adding quotes or not.
    const std::string text = std::string(R"({"triggers":[{"name":"line","type":")") + c.type +
                             R"(","listen_host":"127.0.0.1","listen_port":)" + std::to_string(rdtest::FreePort()) +
                             R"(,"max_request_bytes":)" + c.value + "}]}";
    EXPECT_FALSE(d.configureFromJson(text)) << text;
    EXPECT_TRUE(moduleLog.Has(std::string("configuration rejected before mutation: trigger line: ") + c.reason))
        << c.reason << "\n" << moduleLog.Text();
  }
  // The refused texts must leave nothing behind in the shared dispatcher. This also relies on it
  // having no triggers when the test begins.
  EXPECT_TRUE(d.configuredConfiguration().triggers.empty());
}

namespace {

// A rule whose trigger is an HTTP server.
const char* HttpRuleType() {
  // Has a flag of its own, so calling ModbusRuleType from inside the once block waits on a
  // different flag and cannot deadlock.
  static std::once_flag once;
  std::call_once(once, [] {
    ModbusRuleType();  // the rule directory is registered there
    rule::RuleLoadResult r = rule::ParseProtocolRuleText(
        R"({"schema_version":1,"id":"cv_http","trigger":{"transport":"http_server","max_http_body_bytes":100,
            "commands":[{"name":"go","action":"ack"}]}})",
        "cv_http.json");
    ASSERT_TRUE(r.errors.empty()) << r.errors[0];
    rule::RuleRegistry::instance().addRule(r.rule);
  });
  return "cv_http";
}

}  // namespace

// A rule trigger's body limit is checked with the other options, before the
// endpoint ahead of it starts, and refused in the same form; the trigger
// never tries to start. Other transports do not read it.
TEST(ConfigValidate, RuleTriggerBodyLimitBeforeAnythingStarts) {
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  const std::string type = HttpRuleType();
  const int first = rdtest::FreePort();
  const int second = rdtest::FreePort();
  // Puts a valid trigger "robot" ahead of the rule trigger "r2" that carries the limit. If entries
  // were checked one at a time while starting, robot would already be running when r2 is refused.
  // The limit is inserted as raw JSON, quotes included where wanted.
  const auto text = [&](const std::string& ruleType, const std::string& limit) {
    return R"({"triggers":[{"name":"robot","type":"mongoose_tcp","listen_host":"127.0.0.1","listen_port":)" +
           std::to_string(first) + R"(},{"name":"r2","type":")" + ruleType +
           R"(","listen_host":"127.0.0.1","listen_port":)" + std::to_string(second) +
           R"(,"max_http_body_bytes":)" + limit + "}]}";
  };
  const std::string rejected = "configuration rejected before mutation: trigger r2: max_http_body_bytes is ";
  // The range is judged on the value but the message repeats what was written: 2e6 is 2000000,
  // above 1048576, and is reported as "2e6". A text value must be plain decimal digits, so even
  // "+5" is refused.
  const std::pair<const char*, std::string> refused[] = {
      {"0", R"("0", out of range (allowed 1..1048576))"},
      {"1048577", R"("1048577", out of range (allowed 1..1048576))"},
      {"2e6", R"("2e6", out of range (allowed 1..1048576))"},
      {R"("+5")", R"("+5", not decimal digits (allowed 1..1048576))"},
      {R"("")", R"("", not decimal digits (allowed 1..1048576))"},
      {"12.5", R"("12.5", not a whole number (allowed 1..1048576))"},
  };
  ResultDispatcher& d = ResultDispatcher::instance();
  for (const auto& r : refused) {
    std::string reason;
    EXPECT_FALSE(d.configureFromJson(text(type, r.first), reason)) << r.first;
    EXPECT_EQ(reason, rejected + r.second);
    // Validation without applying has to reach the same verdict as configuring does.
    EXPECT_FALSE(d.validateConfigurationJson(text(type, r.first))) << r.first;
  }
  // No activation message may have been logged for any of the refused texts, which shows that
  // robot, valid and first in line, was not started either.
  EXPECT_FALSE(moduleLog.Has("activation")) << moduleLog.Text();
  EXPECT_FALSE(ruleLog.Has("RuleTrigger")) << ruleLog.Text();
  EXPECT_TRUE(d.configuredConfiguration().triggers.empty());
  // 1e3 reaches the trigger as 1000; a line rule ignores the option.
  std::string reason;
  EXPECT_TRUE(d.configureFromJson(text(type, "1e3"), reason)) << reason;
  // Replaces the configuration accepted just before, on the same two ports. Text that is not even
  // a number passes because the Modbus rule does not read this option.
  EXPECT_TRUE(d.configureFromJson(text(ModbusRuleType(), R"("bad")"), reason)) << reason;
  // The dispatcher is shared by the whole process, so an empty configuration is applied last;
  // other tests expect to find no triggers in it.
  EXPECT_TRUE(d.configureFromJson("{}"));
}

namespace {

// A configuration text judged as configureFromJson judges it: "" when
// accepted, else the refusal.
std::string JudgeText(const std::string& text) {
  nlohmann::json root;
  std::string error;
  NumberLiterals literals;
  ResultDispatcherConfig cfg;
  WrittenNumbers written;
  // The three steps run in this order and stop at the first failure, so error holds the reason of
  // the step that refused. The literals filled while reading the text go to the second step, and
  // the written numbers filled there go to the validator. Without them 1.0000000000000001 could
  // not be told from 1, since both are the same double.
  if (!ParseConfigurationText(text, root, error, &literals) ||
      !ParseDispatcherConfigJson(root, cfg, error, &literals, &written) ||
      !ValidateDispatcherConfig(cfg, {}, {}, error, &written)) {
    return error;
  }
  return "";
}

// One entry of section (type) holding "key": value as JSON text.
std::string EntryText(const std::string& section, const char* only_type, const std::string& key,
                      const std::string& value) {
  // The value is placed after the colon untouched, so the caller supplies complete JSON, including
  // the quotes when it means text.
  if (section.compare(0, 10, "publisher ") == 0) {
    const std::string type = only_type != nullptr ? only_type : section.substr(10);
    return R"({"publishers":[{"name":"e","type":")" + type + R"(","host":"127.0.0.1",")" + key + "\":" + value +
           "}]}";
  }
  // For a rule trigger only_type is used as a switch: set, it selects the HTTP rule, which reads
  // the body limit; null, it selects the Modbus rule.
  const std::string type = section == "rule trigger" ? (only_type != nullptr ? HttpRuleType() : ModbusRuleType())
                                                     : section.substr(8);
  return R"({"triggers":[{"name":"e","type":")" + type + R"(","listen_port":9000,"default_target":"cam",")" + key +
         "\":" + value + "}]}";
}

// A value within [min, max], not negative where the range allows.
std::string InsideOf(double min, double max) { return Number(min <= 0 && max >= 0 ? (max >= 1 ? 1 : 0) : max); }

}  // namespace

// Every whole number of the configuration text read the one way, each fault
// with its one reason: every integer option of the table by both its names
// (the rule HTTP body limit too) and every entry key that is a number, as
// JSON numbers (whole judged on the digits written) and as text (decimal
// digits only for options; none for entry keys).
TEST(ConfigValidate, EveryWholeNumberReadTheOneWay) {
  std::vector<NumericOption> rows;
  for (const NumericOption& o : NumericOptions()) {
    if (o.integer) rows.push_back(o);
  }
  // Its last field is only_type, and being non-null it makes EntryText pick the HTTP rule. Without
  // it the Modbus rule would be used, which ignores this option and would accept every malformed
  // form.
  rows.push_back({"rule trigger", "max_http_body_bytes", nullptr, true, 1, 1048576, "65536", "http_server"});
  ASSERT_GE(rows.size(), 30u);
  for (const NumericOption& o : rows) {
    for (const char* key : {o.key, o.alias}) {
      if (key == nullptr) continue;
      SCOPED_TRACE(std::string(o.section) + " " + key);
      // A range that includes zero gives 1, or 0 if its maximum is below 1; any other range gives
      // its maximum, so 1..1048576 gives 1048576. The forms are built by appending to this text:
      // from 1 come 100e-2, which is whole, and 15e-1, which is 1.5 and is not.
      const std::string v = InsideOf(o.min, o.max);
      const bool publisher = std::string(o.section).compare(0, 10, "publisher ") == 0;
      // Minus zero and 0.0e5 are whole numbers equal to zero, so they are accepted where the range
      // includes zero and otherwise are out of range, never "not a whole number".
      const std::string zero = o.min <= 0 && o.max >= 0 ? "" : "out of range";
      // JSON written as, reason ("" accepted); text forms quote their inside.
      std::vector<std::pair<std::string, std::string>> forms = {
          {v, ""}, {v + ".0", ""}, {v + "e0", ""}, {v + "00e-2", ""}, {"\"" + v + "\"", ""},
          {"-0", zero}, {"\"-0\"", zero}, {"0.0e5", zero},
          {v + ".0000000000000001", "not a whole number"}, {v + ".5", "not a whole number"}, {v + "5e-1", "not a whole number"},
          {Number(o.max + 1), "out of range"}, {Number(o.min - 1), "out of range"}, {"1e30", "out of range"},
          {"-123456789012345678901234567890", "out of range"},
          {"\" " + v + "\"", "not decimal digits"}, {"\"" + v + " \"", "not decimal digits"},
          {"\"1e3\"", "not decimal digits"}, {"\"0x10\"", "not decimal digits"}, {"\"\"", "not decimal digits"},
          {"\"" + v + ".0\"", "not decimal digits"}, {"\"--1\"", "not decimal digits"},
          {"\"true\"", "not decimal digits"}, {"true", "a JSON boolean, not a number"},
          {"false", "a JSON boolean, not a number"}, {"null", "a JSON null, not a number"},
          {"[" + v + "]", "a JSON array, not a number"}, {"{}", "a JSON object, not a number"},
      };
      // A leading plus is refused even though the number behind it is in range. For a negative
      // value the form would read "+-5", which is malformed for another reason, so it is left out.
      if (v[0] != '-') forms.push_back({"\"+" + v + "\"", "not decimal digits"});
      for (const auto& f : forms) {
        // The message shows text without its JSON quotes, so the outer pair is cut off here. The
        // empty text, two characters with its quotes, correctly becomes an empty string.
        const std::string shown = f.first[0] == '"' ? f.first.substr(1, f.first.size() - 2) : f.first;
        const std::string want = f.second.empty() ? std::string()
                                                  : std::string(publisher ? "publisher e: " : "trigger e: ") + key +
                                                        " is \"" + shown + "\", " + f.second + " (allowed " +
                                                        RangeText(o) + ")";
        // An accepted form expects the empty string, which is what JudgeText returns when nothing
        // is refused.
        EXPECT_EQ(JudgeText(EntryText(o.section, o.only_type, key, f.first)), want) << f.first;
      }
    }
  }
  // The entry keys: JSON numbers the same way, never text.
  const std::string tcp = R"({"publishers":[{"name":"e","type":"tcp",")";
  // Both beginnings stop just after an opening quote, so that a key, its closing quote and the
  // value can be appended.
  const std::string robot = R"({"triggers":[{"name":"e","type":"mongoose_tcp",")";
  const struct {
    std::string head, key, range;
  } keys[] = {{tcp, "timeout_ms", "1..60000"}, {tcp, "port", "1..65535"}, {robot, "timeout_ms", "1..60000"},
              {robot, "listen_port", "1..65535"}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.head + k.key);
    const std::string entry = k.head == tcp ? "publisher e: " : "trigger e: ";
    // The value 1 lies in all four ranges and 70000 lies above both 60000 and 65535, so one list
    // of forms serves every key. Unlike the options, these keys take no text at all: "1" in quotes
    // is refused, and a boolean gets the same reason as text does.
    const std::pair<std::string, std::string> forms[] = {
        {"1", ""}, {"1.0", ""}, {"100e-2", ""}, {"1.0000000000000001", "not a whole number"},
        {"1e-3", "not a whole number"}, {"-0", "out of range"}, {"70000", "out of range"},
        {"1e30", "out of range"}, {"\"1\"", "not a JSON number"}, {"\"+5\"", "not a JSON number"},
        {"true", "not a JSON number"},
    };
    for (const auto& f : forms) {
      const std::string shown = f.first[0] == '"' ? f.first.substr(1, f.first.size() - 2) : f.first;
      const std::string want =
          f.second.empty() ? std::string() : entry + k.key + " is \"" + shown + "\", " + f.second + " (allowed " + k.range + ")";
      EXPECT_EQ(JudgeText(k.head + k.key + "\":" + f.first + "}]}"), want) << f.first;
    }
  }
}

// The numbers that are not whole (a distance, a hysteresis in mm) take any
// number in the form of a JSON number, as a JSON number or as text.
TEST(ConfigValidate, RealNumbersReadTheOneWay) {
  for (const NumericOption& o : NumericOptions()) {
    if (o.integer) continue;
    SCOPED_TRACE(std::string(o.section) + " " + o.key);
    // The middle of the range is always inside it and need not be whole, which is what sets these
    // options apart.
    const std::string v = Number((o.min + o.max) / 2);
    const std::string entry = std::string(o.section).compare(0, 10, "publisher ") == 0 ? "publisher e: " : "trigger e: ";
    // Text has to follow the JSON number grammar, which is stricter than strtod: hex, nan, a
    // leading plus or blank and ".5" are all refused although strtod would take them. An exponent
    // is fine here, unlike in the whole-number options. 1e400 is well formed but exceeds the
    // largest double, about 1.8e308, and must be reported as out of range rather than as not a
    // number.
    const std::pair<std::string, std::string> forms[] = {
        {v, ""}, {"\"" + v + "\"", ""}, {"\"" + v + "e0\"", ""}, {Number(o.max + 1), "out of range"},
        {"\"" + Number(o.min - 1) + "\"", "out of range"}, {"\"1e400\"", "out of range"},
        {"\"0x10\"", "not a number"}, {"\" " + v + "\"", "not a number"}, {"\"+1\"", "not a number"},
        {"\"nan\"", "not a number"}, {"\".5\"", "not a number"}, {"\"true\"", "not a number"},
        {"true", "a JSON boolean, not a number"}, {"null", "a JSON null, not a number"},
        {"[" + v + "]", "a JSON array, not a number"}, {"{\"v\":1}", "a JSON object, not a number"},
    };
    for (const auto& f : forms) {
      const std::string shown = f.first[0] == '"' ? f.first.substr(1, f.first.size() - 2) : f.first;
      const std::string want =
          f.second.empty() ? std::string()
                           : entry + o.key + " is \"" + shown + "\", " + f.second + " (allowed " + RangeText(o) + ")";
      EXPECT_EQ(JudgeText(EntryText(o.section, o.only_type, o.key, f.first)), want) << f.first;
    }
  }
}
