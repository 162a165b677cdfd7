#include <gtest/gtest.h>

#include "config/DispatcherConfig.h"
#include "core/ProtocolFactory.h"

using namespace result_dispatcher;
using namespace result_dispatcher::config;

namespace {

PublisherConfig Pub(const std::string& name, const std::string& type = "mongoose_tcp") {
  PublisherConfig p;
  p.name = name;
  p.type = type;
  return p;
}

TriggerConfig Trig(const std::string& name, int port, const std::string& host = "0.0.0.0") {
  TriggerConfig t;
  t.name = name;
  t.listen_port = port;
  t.listen_host = host;
  return t;
}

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
  auto with = [](PublisherConfig p, auto f) {
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"leading blank", {Pub(" a")}, "publisher name must be non-empty and have no surrounding whitespace"},
      {"empty name", {Pub("")}, "publisher name must be non-empty and have no surrounding whitespace"},
      {"type blank", {Pub("a", "tcp ")}, "publisher type must be non-empty and have no surrounding whitespace: a"},
      {"duplicate", {Pub("a"), Pub("a")}, "duplicate publisher name: a"},
      {"internal", {Pub("__cache")}, "publisher name is reserved by a manual/internal runtime: __cache"},
      {"manual", {Pub("modbus")}, "publisher name is reserved by a manual/internal runtime: modbus"},
      {"port", {with(Pub("a"), [](PublisherConfig& p) { p.port = 0; })}, "publisher port must be in 1..65535: a"},
      {"legacy port",
       {with(Pub("a", "legacy_modbus"), [](PublisherConfig& p) { p.options["modbus_port"] = "70000"; })},
       "publisher listen port must be in 1..65535: a"},
      {"timeout",
       {with(Pub("a"), [](PublisherConfig& p) { p.timeout_ms = 60001; })},
       "publisher timeout_ms must be in 1..60000: a"},
      {"unknown type", {Pub("a", "nosuch")}, "unknown publisher type: nosuch"},
      {"upper-case type", {Pub("a", "TCP")}, "unknown publisher type: TCP"},
      {"empty host",
       {with(Pub("a"), [](PublisherConfig& p) { p.host = " \t"; })},
       "enabled outbound publisher target host must not be empty: a"},
      {"disabled empty host",
       {with(Pub("a"),
             [](PublisherConfig& p) {
               p.host = "";
               p.enabled = false;
             })},
       "ok:(untouched)"},
      {"alias type", {Pub("a", "tcp")}, "ok:(untouched)"},
  };
  for (const auto& c : cases) {
    ResultDispatcherConfig cfg;
    cfg.publishers = c.pubs;
    EXPECT_EQ(Validate(cfg, {"modbus"}), c.error) << c.what;
  }
}

TEST(ConfigValidate, TriggerChecks) {
  struct Case {
    const char* what;
    std::vector<TriggerConfig> trigs;
    std::string error;
  };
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
      {"port", {Trig("a", 65536)}, "trigger listen_port must be in 1..65535: a"},
      {"timeout",
       {with(Trig("a", 9000), [](TriggerConfig& t) { t.timeout_ms = 0; })},
       "trigger timeout_ms must be in 1..60000: a"},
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
       "trigger listen_port must be in 1..65535: a"},
  };
  for (const auto& c : cases) {
    ResultDispatcherConfig cfg;
    cfg.triggers = c.trigs;
    EXPECT_EQ(Validate(cfg, {}, {"door"}), c.error) << c.what;
  }
}

TEST(ConfigValidate, ListenerEndpoints) {
  std::vector<ListenerEndpoint> eps;
  std::string error;
  ASSERT_TRUE(RegisterListenerEndpoint(eps, ListenerTransport::tcp, "*", 9000, "publisher relay", error));
  EXPECT_TRUE(RegisterListenerEndpoint(eps, ListenerTransport::udp, "", 9000, "trigger u", error));
  EXPECT_FALSE(RegisterListenerEndpoint(eps, ListenerTransport::tcp, "10.0.0.1", 9000, "trigger gate", error));
  EXPECT_EQ(error, "duplicate listener endpoint tcp://10.0.0.1:9000 between publisher relay and trigger gate");
  EXPECT_FALSE(RegisterListenerEndpoint(eps, ListenerTransport::udp, "[::]", 9000, "trigger v", error));
  EXPECT_EQ(error, "duplicate listener endpoint udp://*:9000 between trigger u and trigger v");

  struct HostCase {
    const char* in;
    const char* out;
  };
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
    p.enabled = false;
    EXPECT_FALSE(PublisherOwnsListenPort(p)) << c.type;
  }
  EXPECT_EQ(PublisherListenTransport(Pub("p", "UDP")), ListenerTransport::udp);
  EXPECT_EQ(PublisherListenTransport(Pub("p", "http")), ListenerTransport::tcp);
  // a legacy Modbus server claims every address
  PublisherConfig legacy = Pub("plc", "legacy_modbus");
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
  const OptionMap vreka = {{"algorithm_type", "1"}, {"codec_type", "vrekA_codec"}, {"request_framing", "raw"}};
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
    NormalizeCustomTriggerConfig(t);
    EXPECT_EQ(t.type, c.outType) << c.what;
    EXPECT_EQ(t.options, c.outOptions) << c.what;
    EXPECT_EQ(t.listen_port, c.outPort) << c.what;
  }

  // recognised by name only: the type changes on the second pass
  TriggerConfig byName = Trig("vreka", 9000);
  NormalizeCustomTriggerConfig(byName);
  EXPECT_EQ(byName.type, "mongoose_tcp");
  EXPECT_EQ(byName.options.at("codec_type"), "vrekA_codec");
  NormalizeCustomTriggerConfig(byName);
  EXPECT_EQ(byName.type, "persistent_tcp");
}

TEST(ConfigValidate, UdpTriggerTypesFromDescriptors) {
  // the listener transport of a trigger type comes from its descriptor
  ProtocolDescriptor d;
  d.type = "zz_udp";
  d.aliases = {"zz_udp_alias"};
  d.listen_transport = " UDP_Server ";
  TriggerProtocolFactory::registerProtocol(d, [](const TriggerConfig&) { return std::shared_ptr<ITriggerProtocol>(); });

  TriggerConfig u = Trig("u", 9000);
  u.type = "zz_udp_alias";
  EXPECT_EQ(TriggerListenTransport(u), ListenerTransport::udp);
  EXPECT_EQ(TriggerListenTransport(Trig("t", 9000)), ListenerTransport::tcp);

  ResultDispatcherConfig cfg;
  cfg.triggers = {Trig("t", 9000), u};
  EXPECT_EQ(Validate(cfg), "ok:(untouched)");
  TriggerConfig u2 = u;
  u2.name = "u2";
  u2.type = "zz_udp";
  cfg.triggers.push_back(u2);
  EXPECT_EQ(Validate(cfg), "duplicate listener endpoint udp://*:9000 between trigger u and trigger u2");
}
