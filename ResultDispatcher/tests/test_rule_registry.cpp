// The rule registry over a real rule directory: duplicate ids, disabled
// rules, both sections, reloads after deletion and renaming, addRule, and the
// lines of the rule log.
#include <gtest/gtest.h>

#include <modbus.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/DispatcherConfig.h"
#include "core/ProtocolFactory.h"
#include "core/ResultDispatcher.h"
#include "ov_child.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "rules/RuleParser.h"
#include "rules/RulePublisher.h"
#include "rules/RuleRegistry.h"
#include "rules/RuleText.h"
#include "rules/RuleTrigger.h"

using namespace result_dispatcher;
using namespace result_dispatcher::rule;
namespace fs = std::filesystem;

namespace {

// A bare section without enclosing braces, so several can be joined with a comma and pasted into
// one rule object. It names no transport.
const char* kForward = R"("forward":{"payload":{"type":"text","text":"x"}})";
const char* kTrigger = R"("trigger":{"commands":[{"name":"c","when":{"op":"always"}}]})";

// The sections land after a comma in the object, so an empty string would make the file invalid
// JSON. Writing to an existing name truncates it, which is how a rule is changed between two
// reloads. The temporary stream closes at the end of the statement, so the text is on disk before
// a reload reads it.
void WriteRule(const std::string& file, const std::string& id, const std::string& sections, bool enabled = true) {
  fs::create_directories("protocols");
  std::ofstream("protocols/" + file) << R"({"schema_version":1,"id":")" << id << R"(","enabled":)"
                                     << (enabled ? "true" : "false") << "," << sections << "}";
}

// Keeps the order in which the registry hands out its rules. The comparisons below rely on that
// order following the id, not the file name.
std::vector<std::string> Ids() {
  std::vector<std::string> out;
  for (const auto& r : RuleRegistry::instance().rules()) out.push_back(r.id);
  return out;
}

}  // namespace

// The registry and both factories are process-wide, so every stage builds on the state that the
// previous reload left behind.
TEST(RuleRegistry, LoadReloadAndWithdraw) {
  // Created before the first reload, because the lines of that reload are searched below.
  const rdtest::LogCapture moduleLog("ResultDispatcherRule");
  setenv("QZ5_PROTOCOL_RULES_DIR", "protocols", 1);
  WriteRule("a.json", "dup", kForward);
  WriteRule("b.json", "dup", kForward);
  WriteRule("c.json", "both", std::string(kForward) + "," + kTrigger);
  WriteRule("d.json", "off", kForward, false);
  WriteRule("e.json", "trig", kTrigger);
  { std::ofstream("protocols/f.json") << "{broken"; }
  ReloadRuleProtocols();

  // Six files leave three ids: a.json and b.json share "dup", d.json is disabled and f.json does
  // not parse.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"both", "dup", "trig"}));
  ProtocolRule dup;
  ASSERT_TRUE(RuleRegistry::instance().find("dup", dup));
  // With a duplicate id the file later in name order wins, so b.json replaces a.json.
  EXPECT_EQ(fs::path(dup.source_path).filename(), "b.json");
  // The sections of a rule decide where its id becomes a type: forward makes a publisher type,
  // trigger a trigger type, and a rule with both appears in both factories.
  EXPECT_TRUE(ProtocolPublisherFactory::supports("both"));
  EXPECT_TRUE(TriggerProtocolFactory::supports("both"));
  EXPECT_TRUE(ProtocolPublisherFactory::supports("dup"));
  EXPECT_FALSE(TriggerProtocolFactory::supports("dup"));
  EXPECT_TRUE(TriggerProtocolFactory::supports("trig"));
  EXPECT_FALSE(ProtocolPublisherFactory::supports("trig"));
  EXPECT_FALSE(ProtocolPublisherFactory::supports("off"));
  EXPECT_TRUE(ProtocolPublisherFactory::supports("mongoose_tcp"));  // built-ins stay

  // the factory builds rule types
  PublisherConfig pc;
  pc.type = "both";
  pc.port = 0;
  // supports() shows only that the name is known; the cast shows that the object created for it is
  // the rule-driven class.
  EXPECT_NE(std::dynamic_pointer_cast<RulePublisher>(ProtocolPublisherFactory::create(pc)), nullptr);
  TriggerConfig tc;
  tc.type = "both";
  EXPECT_NE(std::dynamic_pointer_cast<RuleTrigger>(TriggerProtocolFactory::create(tc)), nullptr);

  const RuleRegistryStatus st = RuleRegistry::instance().status();
  // The count is of files that parse, not of usable rules: a, b, c, d and e make 5, although
  // b.json replaced a.json and d.json is disabled.
  EXPECT_EQ(st.passed, 5);
  EXPECT_EQ(st.failed, 1);
  std::string log = moduleLog.Text();
  // The warning names the file that takes over, not the one that loses.
  EXPECT_NE(log.find("协议规则 id 重复，后一份覆盖前一份: id=dup, file=protocols/b.json"), std::string::npos) << log;
  EXPECT_NE(log.find("自定义协议规则加载完成: dir=protocols, 成功=5, 失败=1"), std::string::npos);
  // A disabled rule gets this line too, though rules() leaves it out and it yields no publisher
  // type.
  EXPECT_NE(log.find("规则已注册: id=off, file=protocols/d.json"), std::string::npos);
  EXPECT_NE(log.find("规则文件有误 [protocols/f.json]"), std::string::npos);

  // delete, rename to "_x.json", disable
  fs::remove("protocols/a.json");
  // Both files holding "dup" have to go; a.json left alone would bring the id back at the next
  // reload.
  fs::remove("protocols/b.json");
  fs::rename("protocols/c.json", "protocols/_c.json");
  // Same file and id as before, now with enabled set to false.
  WriteRule("e.json", "trig", kTrigger, false);
  WriteRule("g.json", "newone", kForward);
  ReloadRuleProtocols();
  // A reload replaces the earlier set instead of adding to it, so only the id of g.json remains.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"newone"}));
  EXPECT_FALSE(ProtocolPublisherFactory::supports("both"));
  EXPECT_FALSE(TriggerProtocolFactory::supports("both"));
  EXPECT_FALSE(ProtocolPublisherFactory::supports("dup"));
  EXPECT_FALSE(TriggerProtocolFactory::supports("trig"));
  EXPECT_TRUE(ProtocolPublisherFactory::supports("newone"));
  log = moduleLog.Text();
  // Three causes, one log line: "dup" was deleted, "both" renamed and "trig" disabled.
  for (const char* id : {"both", "dup", "trig"}) {
    EXPECT_NE(log.find(std::string("规则已注销(文件删除/改名/禁用): id=") + id), std::string::npos) << id;
  }

  // find of a missing id leaves the target alone; addRule replaces
  ProtocolRule keep;
  keep.id = "untouched";
  EXPECT_FALSE(RuleRegistry::instance().find("nope", keep));
  EXPECT_EQ(keep.id, "untouched");
  // Holds a trigger section but no forward section, under an id that is currently registered as a
  // publisher.
  RuleLoadResult r = ParseProtocolRuleText(
      R"({"schema_version":1,"id":"newone","display_name":"added",)" + std::string(kTrigger) + "}", "x.json");
  ASSERT_TRUE(r.errors.empty());
  // Replacement is by whole rule, not by section: after it the id must move from the publisher
  // factory to the trigger factory, without a reload.
  RuleRegistry::instance().addRule(r.rule);
  ProtocolRule got;
  ASSERT_TRUE(RuleRegistry::instance().find("newone", got));
  EXPECT_EQ(got.display_name, "added");
  EXPECT_TRUE(TriggerProtocolFactory::supports("newone"));
  EXPECT_FALSE(ProtocolPublisherFactory::supports("newone"));  // its forward section is gone

  // the directory vanishes: everything is withdrawn
  fs::remove_all("protocols");
  ReloadRuleProtocols();
  EXPECT_TRUE(Ids().empty());
  EXPECT_FALSE(ProtocolPublisherFactory::supports("newone"));
  EXPECT_FALSE(TriggerProtocolFactory::supports("newone"));
  // An empty dir in the status tells that no rule directory was found, as opposed to one that was
  // found and holds no rules.
  EXPECT_TRUE(RuleRegistry::instance().status().dir.empty());
  // The message lists the searched places in order, beginning with the one from the environment
  // variable.
  EXPECT_NE(moduleLog.Text().find("未找到自定义协议规则目录（找过: protocols, ./config/protocols"), std::string::npos);
}

// A process that only publishes finds the rule folder on its first publisher
// lookup, without any trigger lookup or reload before it.
TEST(RuleRegistry, FirstPublisherLookupLoadsTheRules) {
  // Loaded rules stay for the life of a process, so after another test this lookup would prove
  // nothing. Only where the helper returns true does the body go on.
  if (!ovtest::FreshProcessForThisTest()) return;
  setenv("QZ5_PROTOCOL_RULES_DIR", "protocols", 1);
  WriteRule("p.json", "pubonly", kForward);
  EXPECT_TRUE(ProtocolPublisherFactory::supports("pubonly"));
  // Comes second so that the factory lookup is the first thing to touch the rules.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"pubonly"}));
}

namespace {

// Folds verdict and message into one string, so a table row needs a single expected value.
std::string ValidateOnly(const ResultDispatcherConfig& cfg) {
  std::string error;
  return config::ValidateDispatcherConfig(cfg, {}, {}, error) ? "ok" : error;
}

PublisherConfig Pub(const std::string& name, const std::string& type, const std::string& host, int port) {
  PublisherConfig p;
  p.name = name;
  p.type = type;
  p.host = host;
  p.port = port;
  return p;
}

// Same argument order as Pub, but a trigger keeps its address in listen_host and listen_port.
// Fields not set here keep their defaults.
TriggerConfig Trig(const std::string& name, const std::string& type, const std::string& host, int port) {
  TriggerConfig t;
  t.name = name;
  t.type = type;
  t.listen_host = host;
  t.listen_port = port;
  return t;
}

}  // namespace

// Rule types tell validation where they listen; configuration names no rule
// class. Then a configuration of rule types runs end to end.
TEST(RuleRegistry, RuleTypesClaimListenersAndRunFromConfiguration) {
  setenv("QZ5_PROTOCOL_RULES_DIR", "protocols", 1);
  // An inner fragment without closing brace; each rule below adds the brace that ends its forward
  // section. The four forward rules differ only in transport, so a different verdict in the table
  // comes from the transport.
  const char* payload = R"("payload":{"type":"text","text":"${res.raw}"})";
  WriteRule("a.json", "fwtcp", std::string(R"("forward":{"transport":"tcp_server",)") + payload + "}");
  WriteRule("b.json", "fwudp", std::string(R"("forward":{"transport":"udp_server",)") + payload + "}");
  WriteRule("c.json", "fwmb", std::string(R"("forward":{"transport":"modbus_server",)") + payload + "}");
  WriteRule("d.json", "fwcli", std::string(R"("forward":{"transport":"tcp_client",)") + payload + "}");
  // The reply is the raw handler result, which the end-to-end part later reads back from
  // registers.
  WriteRule("e.json", "plcin", R"("trigger":{"transport":"modbus_server","commands":[{"name":"go",
      "when":{"op":"always"},"action":"trigger","reply":"${res.raw}"}]})");
  ReloadRuleProtocols();
  // Sorted by id: "fwcli" comes first although it was written as d.json. Fatal, since every row
  // below needs these types.
  ASSERT_EQ(Ids(), (std::vector<std::string>{"fwcli", "fwmb", "fwtcp", "fwudp", "plcin"}));

  struct Case {
    const char* name;
    std::vector<PublisherConfig> pubs;
    std::vector<TriggerConfig> trigs;
    std::string want;
  } cases[] = {
      {"generic server at its default port",
       {Pub("a", "fwtcp", "127.0.0.1", 0)},
       {Trig("t", "mongoose_tcp", "127.0.0.1", 9002)},
       "duplicate listener endpoint tcp://127.0.0.1:9002 between publisher a and trigger t"},
      {"udp server and a tcp trigger share a port",
       {Pub("a", "fwudp", "", 7000)},
       {Trig("t", "mongoose_tcp", "", 7000)},
       "ok"},
      {"udp servers on one port",
       {Pub("a", "fwudp", "", 7000), Pub("b", "fwudp", "127.0.0.1", 7000)},
       {},
       "duplicate listener endpoint udp://127.0.0.1:7000 between publisher a and publisher b"},
      {"modbus server claims every address",
       {Pub("m", "fwmb", "127.0.0.1", 0)},
       {Trig("t", "mongoose_tcp", "10.0.0.1", 502)},
       "duplicate listener endpoint tcp://10.0.0.1:502 between publisher m and trigger t"},
      {"modbus trigger: 9000 is 502 on every address",
       {},
       {Trig("plc", "plcin", "127.0.0.1", 9000), Trig("t", "mongoose_tcp", "127.0.0.2", 502)},
       "duplicate listener endpoint tcp://127.0.0.2:502 between trigger plc and trigger t"},
      {"modbus trigger at port 0 is valid", {}, {Trig("plc", "plcin", "", 0)}, "ok"},
      {"client forward claims nothing and needs a host",
       {Pub("c", "fwcli", "", 7000)},
       {},
       "enabled outbound publisher target host must not be empty: c"},
      {"client forward beside a trigger on its port",
       {Pub("c", "fwcli", "h", 9000)},
       {Trig("t", "mongoose_tcp", "", 9000)},
       "ok"},
  };
  for (const auto& c : cases) {
    ResultDispatcherConfig cfg;
    cfg.publishers = c.pubs;
    cfg.triggers = c.trigs;
    EXPECT_EQ(ValidateOnly(cfg), c.want) << c.name;
  }

  // end to end: a PLC write runs the handler, a dispatched result reaches the
  // generic server's peers
  ResultDispatcher& d = ResultDispatcher::instance();
  // Registered under "cam0", the default_target of the trigger configured below, because the
  // rule's command names no target itself.
  d.registerTriggerHandler("cam0", [](const TriggerRequest&) {
    TriggerResponse r;
    r.result = "[5,6]";
    return r;
  });
  const int plcPort = rdtest::FreePort();
  const int outPort = rdtest::FreePort();
  const std::string cfg = R"({"triggers":[{"name":"plc","type":"plcin","listen_host":"127.0.0.1","listen_port":)" +
                          std::to_string(plcPort) +
                          R"(,"default_target":"cam0"}],"publishers":[{"name":"out","type":"fwtcp","host":"127.0.0.1",
      "port":)" + std::to_string(outPort) +
                          "}]}";
  ASSERT_TRUE(d.configureFromJson(cfg));
  modbus_t* plc = modbus_new_tcp("127.0.0.1", plcPort);
  ASSERT_EQ(modbus_connect(plc), 0);
  // A return of 1 confirms only that one register was written; the result shows up later and has
  // to be polled. The written value does not matter to the condition, which is "always".
  ASSERT_EQ(modbus_write_register(plc, 0, 1), 1);
  uint16_t regs[2] = {0, 0};
  // Up to 250 rounds with 20 ms pauses, so about 5 seconds of waiting, ending as soon as the first
  // register holds 5. A failed read is simply tried again.
  for (int i = 0; i < 250 && regs[0] != 5; ++i) {
    modbus_read_registers(plc, 0, 2, regs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The text "[5,6]" arrives as two registers, one for each array element.
  EXPECT_EQ(regs[0], 5);
  EXPECT_EQ(regs[1], 6);
  modbus_close(plc);
  modbus_free(plc);
  // Dispatched before any client connects: a client that comes later and sends a byte must still
  // be given the last result.
  d.dispatchResult("a", "RESULT", "s");
  EXPECT_EQ(rdtest::Shell("printf x | timeout 5 socat -t 0.5 - TCP:127.0.0.1:" + std::to_string(outPort)), "RESULT");
  // a second server on the same port fails validation, the first keeps serving
  EXPECT_FALSE(d.configureFromJson(
      R"({"publishers":[{"name":"out","type":"fwtcp","host":"127.0.0.1","port":)" + std::to_string(outPort) +
      R"(},{"name":"out2","type":"fwtcp","host":"0.0.0.0","port":)" + std::to_string(outPort) + "}]}"));
  EXPECT_EQ(rdtest::Shell("printf x | timeout 5 socat -t 0.5 - TCP:127.0.0.1:" + std::to_string(outPort)), "RESULT");
  // An object without entries is a valid configuration. The dispatcher is shared by the whole
  // process, so the test does not end with its own publishers and triggers configured.
  EXPECT_TRUE(d.configureFromJson("{}"));
}
