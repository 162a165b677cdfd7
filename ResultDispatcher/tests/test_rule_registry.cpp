// The rule registry over a real rule directory: duplicate ids, disabled
// rules, both sections, reloads after deletion and renaming, addRule, and the
// lines of the rule log.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/ProtocolFactory.h"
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

const char* kForward = R"("forward":{"payload":{"type":"text","text":"x"}})";
const char* kTrigger = R"("trigger":{"commands":[{"name":"c","when":{"op":"always"}}]})";

void WriteRule(const std::string& file, const std::string& id, const std::string& sections, bool enabled = true) {
  fs::create_directories("protocols");
  std::ofstream("protocols/" + file) << R"({"schema_version":1,"id":")" << id << R"(","enabled":)"
                                     << (enabled ? "true" : "false") << "," << sections << "}";
}

std::string RuleLog() {
  if (auto log = RuleLogger()) log->flush();
  return rdtest::ReadFile("logs/ResultDispatcherRule.log");
}

std::vector<std::string> Ids() {
  std::vector<std::string> out;
  for (const auto& r : RuleRegistry::instance().rules()) out.push_back(r.id);
  return out;
}

}  // namespace

TEST(RuleRegistry, LoadReloadAndWithdraw) {
  setenv("QZ5_PROTOCOL_RULES_DIR", "protocols", 1);
  WriteRule("a.json", "dup", kForward);
  WriteRule("b.json", "dup", kForward);
  WriteRule("c.json", "both", std::string(kForward) + "," + kTrigger);
  WriteRule("d.json", "off", kForward, false);
  WriteRule("e.json", "trig", kTrigger);
  { std::ofstream("protocols/f.json") << "{broken"; }
  ReloadRuleProtocols();

  EXPECT_EQ(Ids(), (std::vector<std::string>{"both", "dup", "trig"}));
  ProtocolRule dup;
  ASSERT_TRUE(RuleRegistry::instance().find("dup", dup));
  EXPECT_EQ(fs::path(dup.source_path).filename(), "b.json");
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
  EXPECT_NE(std::dynamic_pointer_cast<RulePublisher>(ProtocolPublisherFactory::create(pc)), nullptr);
  TriggerConfig tc;
  tc.type = "both";
  EXPECT_NE(std::dynamic_pointer_cast<RuleTrigger>(TriggerProtocolFactory::create(tc)), nullptr);

  const RuleRegistryStatus st = RuleRegistry::instance().status();
  EXPECT_EQ(st.passed, 5);
  EXPECT_EQ(st.failed, 1);
  std::string log = RuleLog();
  EXPECT_NE(log.find("协议规则 id 重复，后一份覆盖前一份: id=dup, file=protocols/b.json"), std::string::npos) << log;
  EXPECT_NE(log.find("自定义协议规则加载完成: dir=protocols, 成功=5, 失败=1"), std::string::npos);
  EXPECT_NE(log.find("规则已注册: id=off, file=protocols/d.json"), std::string::npos);
  EXPECT_NE(log.find("规则文件有误 [protocols/f.json]"), std::string::npos);

  // delete, rename to "_x.json", disable
  fs::remove("protocols/a.json");
  fs::remove("protocols/b.json");
  fs::rename("protocols/c.json", "protocols/_c.json");
  WriteRule("e.json", "trig", kTrigger, false);
  WriteRule("g.json", "newone", kForward);
  ReloadRuleProtocols();
  EXPECT_EQ(Ids(), (std::vector<std::string>{"newone"}));
  EXPECT_FALSE(ProtocolPublisherFactory::supports("both"));
  EXPECT_FALSE(TriggerProtocolFactory::supports("both"));
  EXPECT_FALSE(ProtocolPublisherFactory::supports("dup"));
  EXPECT_FALSE(TriggerProtocolFactory::supports("trig"));
  EXPECT_TRUE(ProtocolPublisherFactory::supports("newone"));
  log = RuleLog();
  for (const char* id : {"both", "dup", "trig"}) {
    EXPECT_NE(log.find(std::string("规则已注销(文件删除/改名/禁用): id=") + id), std::string::npos) << id;
  }

  // find of a missing id leaves the target alone; addRule replaces
  ProtocolRule keep;
  keep.id = "untouched";
  EXPECT_FALSE(RuleRegistry::instance().find("nope", keep));
  EXPECT_EQ(keep.id, "untouched");
  RuleLoadResult r = ParseProtocolRuleText(
      R"({"schema_version":1,"id":"newone","display_name":"added",)" + std::string(kTrigger) + "}", "x.json");
  ASSERT_TRUE(r.errors.empty());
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
  EXPECT_TRUE(RuleRegistry::instance().status().dir.empty());
  EXPECT_NE(RuleLog().find("未找到自定义协议规则目录（找过: protocols, ./config/protocols"), std::string::npos);
}
