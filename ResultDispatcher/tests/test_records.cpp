// Defaults of the plain records and the default methods of the interfaces.
#include <gtest/gtest.h>

#include "core/ProtocolDescriptor.h"
#include "core/ResultDispatcherTypes.h"

using namespace result_dispatcher;

namespace {

// Pins what a freshly built record holds before any parser or caller fills it, then how option
// maps and descriptors behave when copied, and what a publisher inherits when it overrides just
// the two-argument publish. The tests share no state; each builds its own records on the stack and
// compares fields directly.
TEST(Records, Defaults) {
  TriggerRequest rq;
  EXPECT_EQ(rq.target, "");
  EXPECT_EQ(rq.algorithm_type, 0);
  EXPECT_EQ(rq.work_id, -1);
  EXPECT_EQ(rq.param, "");
  EXPECT_FALSE(rq.camera_soft_trigger);
  EXPECT_EQ(rq.timeout_ms, 5000);
  EXPECT_TRUE(rq.options.empty());

  TriggerResponse rs;
  EXPECT_EQ(rs.code, 0);
  EXPECT_EQ(rs.message, "ok");
  EXPECT_EQ(rs.result, "");

  TriggerConfig tc;
  EXPECT_EQ(tc.name, "");
  EXPECT_EQ(tc.type, "mongoose_tcp");
  EXPECT_EQ(tc.listen_host, "0.0.0.0");
  EXPECT_EQ(tc.listen_port, 9000);
  EXPECT_TRUE(tc.enabled);
  EXPECT_EQ(tc.timeout_ms, 5000);
  EXPECT_EQ(tc.default_target, "");
  EXPECT_TRUE(tc.options.empty());

  PublisherConfig pc;
  EXPECT_EQ(pc.type, "mongoose_tcp");
  EXPECT_EQ(pc.host, "127.0.0.1");
  EXPECT_EQ(pc.port, 9001);
  EXPECT_TRUE(pc.enabled);
  EXPECT_EQ(pc.timeout_ms, 1000);
  EXPECT_EQ(pc.line_delimiter, "\n");
  EXPECT_TRUE(pc.options.empty());

  ResultDispatcherConfig all;
  EXPECT_TRUE(all.publishers.empty());
  EXPECT_TRUE(all.triggers.empty());
}

// Iteration follows byte values, not insertion order or the alphabet: 'B' is 0x42, 'a' 0x61 and
// 'b' 0x62, so the keys join to "Bab". The copy then has its own map, and changing it leaves the
// first one at "3".
TEST(Records, OptionMapIsSortedByBytes) {
  TriggerConfig tc;
  tc.options = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
  std::string keys;
  for (const auto& kv : tc.options) keys += kv.first;
  EXPECT_EQ(keys, "Bab");
  TriggerConfig copy = tc;
  copy.options["a"] = "changed";
  EXPECT_EQ(tc.options["a"], "3");
}

struct TwoArgPublisher : IProtocolPublisher {
  std::vector<std::pair<std::string, std::string>> got;
  void publish(const std::string& algo, const std::string& result) override { got.emplace_back(algo, result); }
};

TEST(Interfaces, DefaultThreeArgumentPublishDropsSource) {
  TwoArgPublisher p;
  // Declaring publish in the derived struct hides the inherited overloads of that name, so the
  // three-argument form is called through the base reference.
  IProtocolPublisher& base = p;
  base.publish("algo", "result", "camera-3");
  base.publishRegisters("algo", {1, 2, 3});  // default: nothing
  ASSERT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.got[0], std::make_pair(std::string("algo"), std::string("result")));
}

// Edits to the copy's aliases, fields and algorithms must not show in the descriptor it was copied
// from.
TEST(Descriptors, CopyOwnsItsLists) {
  ProtocolDescriptor d;
  d.type = "t";
  d.aliases = {"a1"};
  d.fields.push_back({"max_request_bytes", "label", "int", "65536", false, "desc"});
  d.algorithms = {"alg"};
  ProtocolDescriptor c = d;
  c.aliases.push_back("a2");
  c.fields[0].name = "other";
  c.algorithms.clear();
  EXPECT_EQ(d.aliases, std::vector<std::string>{"a1"});
  EXPECT_EQ(d.fields[0].name, "max_request_bytes");
  EXPECT_EQ(d.algorithms, std::vector<std::string>{"alg"});
  EXPECT_TRUE(d.listen_transport.empty());
}

}  // namespace
