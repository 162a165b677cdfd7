// Byte order marks and blanks before a JSON request, as every reader of
// requests takes them over loopback: the request/reply and persistent TCP
// triggers, a rule trigger reading JSON lines and one cutting JSON
// documents, and a serve-mode forwarder. Each reads the document after any
// number of marks; a part of a mark, or text between them, is no JSON.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/ResultDispatcher.h"
#include "rd_net_peer.h"
#include "rules/RuleParser.h"
#include "rules/RuleRegistry.h"

using namespace result_dispatcher;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

void AddRule(const std::string& id, const std::string& framing) {
  rule::RuleLoadResult r =
      rule::ParseProtocolRuleText(R"({"schema_version":1,"id":")" + id + R"(","trigger":{"framing":)" + framing +
                                      R"(,"request":{"encoding":"json"},"default_target":"cam",
          "commands":[{"name":"go","action":"trigger","request":{"target":"${req.json.target}"},
                       "reply":{"type":"raw"}}],
          "reply_frame":{"suffix":"\n"}}})",
                                  id + ".json");
  ASSERT_TRUE(r.errors.empty()) << r.errors[0];
  rule::RuleRegistry::instance().addRule(r.rule);
}

struct Reader {
  const char* name;
  int port;
  std::string (*request)(const std::string& lead);  // a request for target "elsewhere"
  const char* answer;                               // how its reply gives the result, %s
};

// The reply line carries the result as the reader's answer gives it.
bool Answered(const Reader& r, const std::string& reply, const std::string& result) {
  const std::string want = r.answer;
  const size_t at = want.find("%s");
  return reply.find(want.substr(0, at) + result + want.substr(at + 2)) != std::string::npos;
}

std::string Line(const std::string& lead) { return lead + R"({"target":"elsewhere"})" + "\n"; }
std::string Document(const std::string& lead) { return lead + R"({"target":"elsewhere"})"; }
std::string Command(const std::string& lead) { return lead + R"({"command":"TRIGGER","target":"elsewhere"})" + "\n"; }

// Every reader on a port of its own; the handler of each target answers its
// name, "cam" being every endpoint's default.
class JsonLead : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      rule::RegisterRuleProtocols();
      AddRule("lead_lines", R"({"mode":"delimiter"})");
      AddRule("lead_documents", R"({"mode":"json"})");
    });
    for (const char* target : {"cam", "elsewhere"}) {
      ResultDispatcher::instance().registerTriggerHandler(target, [target](const TriggerRequest&) {
        TriggerResponse r;
        r.result = target;
        return r;
      });
    }
    readers_ = {{"mongoose_tcp", rdtest::FreePort(), Document, "\"result\":\"%s\""},
                {"persistent_tcp", rdtest::FreePort(), Line, "\"result\":\"%s\""},
                {"lead_lines", rdtest::FreePort(), Line, "%s"},
                {"lead_documents", rdtest::FreePort(), Document, "%s"},
                {"forwarder", rdtest::FreePort(), Command, "\"data\":\"%s\""}};
    std::string triggers;
    for (size_t i = 0; i + 1 < readers_.size(); ++i) {
      triggers += std::string(i > 0 ? "," : "") + R"({"name":"t)" + std::to_string(i) + R"(","type":")" +
                  readers_[i].name + R"(","listen_host":"127.0.0.1","default_target":"cam","listen_port":)" +
                  std::to_string(readers_[i].port) + "}";
    }
    const std::string config = R"({"triggers":[)" + triggers +
                               R"(],"publishers":[{"name":"f","type":"tcp_forward","host":"127.0.0.1",)" +
                               R"("port":)" + std::to_string(readers_.back().port) +
                               R"(,"options":{"mode":"serve","default_target":"cam"}}]})";
    ASSERT_TRUE(ResultDispatcher::instance().configureFromJson(config));
    for (const Reader& r : readers_) ASSERT_TRUE(rdtest::WaitListening(r.port)) << r.name;
  }
  void TearDown() override {
    EXPECT_TRUE(ResultDispatcher::instance().configureFromJson("{}"));
    for (const char* target : {"cam", "elsewhere"}) ResultDispatcher::instance().unregisterTriggerHandler(target);
  }
  // The reply to one request on a fresh connection.
  static std::string Ask(const Reader& r, const std::string& lead) {
    rdtest::TcpClient c(r.port);
    c.Send(r.request(lead));
    const std::vector<std::string> lines = c.Lines(1);
    return lines.empty() ? std::string() : lines[0];
  }

  std::vector<Reader> readers_;
};

TEST_F(JsonLead, EveryReaderReadsTheDocumentAfterAnyNumberOfMarks) {
  // (No line feed: the line readers would cut there.)
  const std::vector<std::string> leads = {"", kBom, " " + kBom + "\t", kBom + kBom, kBom + " " + kBom + kBom + "\t"};
  for (const Reader& r : readers_) {
    for (const std::string& lead : leads) {
      const std::string reply = Ask(r, lead);
      EXPECT_TRUE(Answered(r, reply, "elsewhere")) << r.name << ", " << lead.size() << " bytes of lead: " << reply;
    }
  }
}

// Bytes that are not a whole mark (or text after one) make the request no
// JSON: the readers that take text take it as text and answer from the
// default target; the one cutting documents passes the bytes over and reads
// the document after them; the forwarder knows no such command.
TEST_F(JsonLead, APartOfAMarkIsNoLead) {
  for (const std::string& lead : {kBom + "\xEF\xBB", kBom + "x"}) {
    EXPECT_TRUE(Answered(readers_[0], Ask(readers_[0], lead), "cam"));
    // (A part of a mark is no UTF-8, which this reader's reply cannot quote.)
    const std::string persistent = Ask(readers_[1], lead);
    EXPECT_TRUE(Answered(readers_[1], persistent, "cam") || persistent.find("\"code\":-500") != std::string::npos)
        << persistent;
    EXPECT_EQ(Ask(readers_[2], lead), "cam");
    EXPECT_EQ(Ask(readers_[3], lead), "elsewhere");
    EXPECT_NE(Ask(readers_[4], lead).find("unknown command"), std::string::npos) << Ask(readers_[4], lead);
  }
}

}  // namespace
