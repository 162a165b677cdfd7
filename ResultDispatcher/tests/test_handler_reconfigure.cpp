// A host's trigger handler that reconfigures the dispatcher from inside the
// endpoint it runs in: the endpoint removed, changed on its own port, kept,
// or a change that fails and rolls back. For every endpoint kind that calls
// handlers (request/reply, persistent TCP, rule trigger, serve-mode
// forwarder) the process lives, the apply reports what it would report from
// any other thread, and the configuration in force serves without "busy".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/ResultDispatcher.h"
#include "rd_net_peer.h"
#include "rules/RuleParser.h"
#include "rules/RuleRegistry.h"

using namespace result_dispatcher;

namespace {

enum class Kind { kRequestReply, kPersistent, kRule, kForwarder };

struct KindCase {
  Kind kind;
  const char* name;
  const char* request;  // one request for target "cam"
};

const KindCase kKinds[] = {
    {Kind::kRequestReply, "request_reply", R"({"target":"cam"})"},
    {Kind::kPersistent, "persistent_tcp", "{\"target\":\"cam\"}\n"},
    {Kind::kRule, "rule_trigger", "GO\n"},
    {Kind::kForwarder, "serve_forwarder", "TRIGGER\n"},
};

void AddRule() {
  static std::once_flag once;
  std::call_once(once, [] {
    rule::RegisterRuleProtocols();  // the rule directory first, so it does not drop this rule later
    rule::RuleLoadResult r = rule::ParseProtocolRuleText(
        R"({"schema_version":1,"id":"hr_rule","trigger":{"framing":{"mode":"delimiter"},"request":{"encoding":"text"},
            "commands":[{"name":"go","when":{"op":"always"},"action":"trigger","target":"cam"}],
            "reply_frame":{"suffix":"\n"}}})",
        "hr_rule.json");
    ASSERT_TRUE(r.errors.empty()) << r.errors[0];
    rule::RuleRegistry::instance().addRule(r.rule);
  });
}

// The whole configuration holding one endpoint of the kind named "ep";
// timeout tells two configurations of the same port apart.
std::string Config(Kind kind, int port, int timeout = 5000) {
  const std::string p = std::to_string(port), t = std::to_string(timeout);
  if (kind == Kind::kForwarder) {
    return R"({"publishers":[{"name":"ep","type":"tcp_forward","host":"127.0.0.1","port":)" + p + R"(,"timeout_ms":)" +
           t + R"(,"options":{"mode":"serve","default_target":"cam"}}]})";
  }
  const char* type = kind == Kind::kRequestReply ? "mongoose_tcp" : kind == Kind::kPersistent ? "persistent_tcp" : "hr_rule";
  return std::string(R"({"triggers":[{"name":"ep","type":")") + type + R"(","listen_host":"127.0.0.1","listen_port":)" +
         p + R"(,"timeout_ms":)" + t + "}]}";
}

// One request on a fresh connection; the reply line, or "" when none came.
std::string Ask(int port, const std::string& request, int ms = 3000) {
  rdtest::TcpClient c(port);
  if (!c.ok()) return std::string();
  c.Send(request);
  std::vector<std::string> lines = c.Lines(1, ms);
  return lines.empty() ? std::string() : lines[0];
}

bool Served(const std::string& reply) {
  return reply.find("\"code\":0") != std::string::npos && reply.find("served") != std::string::npos;
}

// Until a request on the port is served (the endpoint in force answers).
bool WaitServed(int port, const std::string& request) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (Served(Ask(port, request, 1000))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Until nothing accepts connections on the port.
bool WaitRefused(int port) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    rdtest::TcpClient c(port);
    if (!c.ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The handler of target "cam": the first call applies `next` and reports
// what configureFromJson returned; every call answers "served".
class ReconfiguringHandler {
 public:
  explicit ReconfiguringHandler(std::string next) : next_(std::move(next)) {
    ResultDispatcher::instance().registerTriggerHandler("cam", [this](const TriggerRequest&) {
      TriggerResponse r;
      if (!ran_.exchange(true)) {
        applied_ = ResultDispatcher::instance().configureFromJson(next_) ? 1 : 0;
        r.result = applied_ == 1 ? "served applied" : "served refused";
      } else {
        r.result = "served";
      }
      return r;
    });
  }
  ~ReconfiguringHandler() {
    ResultDispatcher::instance().unregisterTriggerHandler("cam");
    EXPECT_TRUE(ResultDispatcher::instance().configureFromJson("{}"));
  }
  // 1 true, 0 false, -1 not run within the time.
  int WaitApplied() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (applied_ < 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return applied_;
  }

 private:
  std::string next_;
  std::atomic<bool> ran_{false};
  std::atomic<int> applied_{-1};
};

class HandlerReconfigure : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override { AddRule(); }
  // Starts the first configuration on a fresh port.
  int StartFirst() {
    const int port = rdtest::FreePort();
    EXPECT_TRUE(ResultDispatcher::instance().configureFromJson(Config(GetParam().kind, port)));
    EXPECT_TRUE(rdtest::WaitListening(port));
    return port;
  }
  // Three requests in a row, each served.
  void ExpectServes(int port) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Served(Ask(port, GetParam().request))) << "request " << i;
  }
};

// The endpoint's handler removes the endpoint and starts another one of the
// same kind elsewhere.
TEST_P(HandlerReconfigure, RemovedFromItsOwnHandler) {
  const int first = StartFirst();
  const int second = rdtest::FreePort();
  ReconfiguringHandler h(Config(GetParam().kind, second));
  Ask(first, GetParam().request, 1000);  // its own reply may be lost: the endpoint goes
  ASSERT_EQ(h.WaitApplied(), 1);
  EXPECT_TRUE(WaitRefused(first));
  ASSERT_TRUE(WaitServed(second, GetParam().request));
  ExpectServes(second);
  EXPECT_EQ(ResultDispatcher::instance().configuredConfiguration().triggers.size() +
                ResultDispatcher::instance().configuredConfiguration().publishers.size(),
            1u);
}

// The handler's apply changes its own endpoint on the same port; the new one
// takes the port over at once.
TEST_P(HandlerReconfigure, ChangedOnItsOwnPort) {
  const int port = StartFirst();
  ReconfiguringHandler h(Config(GetParam().kind, port, 7000));
  Ask(port, GetParam().request, 1000);
  ASSERT_EQ(h.WaitApplied(), 1);
  ASSERT_TRUE(WaitServed(port, GetParam().request));
  ExpectServes(port);
  const ResultDispatcherConfig now = ResultDispatcher::instance().configuredConfiguration();
  const int timeout = GetParam().kind == Kind::kForwarder ? now.publishers.at(0).timeout_ms : now.triggers.at(0).timeout_ms;
  EXPECT_EQ(timeout, 7000);
}

// An apply that keeps the handler's endpoint as it is: the handler's own
// reply is sent.
TEST_P(HandlerReconfigure, KeptEndpointStillReplies) {
  const int port = StartFirst();
  ReconfiguringHandler h(Config(GetParam().kind, port));
  const std::string reply = Ask(port, GetParam().request);
  EXPECT_NE(reply.find("served applied"), std::string::npos) << reply;
  EXPECT_EQ(h.WaitApplied(), 1);
  ExpectServes(port);
}

// A change that cannot start (its new port is taken) rolls back: false, and
// the old endpoint serves again.
TEST_P(HandlerReconfigure, FailedChangeRollsBack) {
  const int port = StartFirst();
  const int taken = rdtest::FreePort();
  rdtest::PortBlocker blocker(taken);
  ASSERT_TRUE(blocker.ok());
  ReconfiguringHandler h(Config(GetParam().kind, taken));
  Ask(port, GetParam().request, 1000);
  ASSERT_EQ(h.WaitApplied(), 0);
  ASSERT_TRUE(WaitServed(port, GetParam().request));
  ExpectServes(port);
  const ResultDispatcherConfig now = ResultDispatcher::instance().configuredConfiguration();
  const int stored = GetParam().kind == Kind::kForwarder ? now.publishers.at(0).port : now.triggers.at(0).listen_port;
  EXPECT_EQ(stored, port);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HandlerReconfigure, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

}  // namespace
