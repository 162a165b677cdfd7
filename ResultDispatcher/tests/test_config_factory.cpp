/*
 * Checks how the publisher and trigger factories resolve a type string or alias to a creator and a
 * descriptor, and how Modbus client settings are read from a publisher configuration. The
 * factories keep their tables for the life of the process and add the built-ins on first use, so
 * the outcome depends on what was registered before. Tests that register something therefore run
 * their body through ovtest::InFreshProcess. Lookups are checked by casting the created object to
 * the expected class.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ProtocolFactory.h"
#include "ov_child.h"
#include "publishers/MongooseTcpPublisher.h"
#include "triggers/MongooseTriggerServer.h"

using namespace result_dispatcher;

namespace {

// Drops what it is given. Its only use is being a distinct class, so that a dynamic_pointer_cast
// shows which creator ran.
class NullPublisher : public IProtocolPublisher {
 public:
  void publish(const std::string&, const std::string&) override {}
};

// Sets direction to a value no factory uses, so a later "forward" or "trigger" proves that the
// factory overwrote it.
ProtocolDescriptor Desc(const std::string& type, std::vector<std::string> aliases = {}, const std::string& name = "") {
  ProtocolDescriptor d;
  d.type = type;
  d.aliases = std::move(aliases);
  d.display_name = name;
  d.direction = "ignored";
  return d;
}

// Keeps the order, so a position found in the result is also the index into ds.
std::vector<std::string> Types(const std::vector<ProtocolDescriptor>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.type);
  return out;
}

}  // namespace

TEST(ProtocolFactory, BuiltinsAndLookup) {
  const auto pubs = ProtocolPublisherFactory::descriptors();
  // ASSERT rather than EXPECT: pubs[0] on an empty vector would be undefined behaviour.
  ASSERT_FALSE(pubs.empty());
  EXPECT_EQ(pubs[0].type, "mongoose_tcp");
  EXPECT_EQ(pubs[0].aliases, (std::vector<std::string>{"tcp"}));
  EXPECT_EQ(pubs[0].display_name, "短连接 TCP");
  EXPECT_EQ(pubs[0].description, "TCP 结果发布");
  EXPECT_EQ(pubs[0].category, "generic");
  for (const auto& d : pubs) EXPECT_EQ(d.direction, "forward") << d.type;
  const auto trigs = TriggerProtocolFactory::descriptors();
  ASSERT_FALSE(trigs.empty());
  EXPECT_EQ(trigs[0].type, "mongoose_tcp");
  for (const auto& d : trigs) EXPECT_EQ(d.direction, "trigger") << d.type;

  PublisherConfig pc;
  // An empty type still creates the default publisher, although supports("") is false: create
  // falls back, supports does not.
  pc.type = "";
  EXPECT_NE(std::dynamic_pointer_cast<MongooseTcpPublisher>(ProtocolPublisherFactory::create(pc)), nullptr);
  pc.type = "tcp";
  EXPECT_NE(std::dynamic_pointer_cast<MongooseTcpPublisher>(ProtocolPublisherFactory::create(pc)), nullptr);
  // Lookup is case-sensitive and an unknown type gives a null pointer, not an exception. A
  // configuration read from JSON may still say "TCP", because the reading turns it into the
  // canonical type first.
  pc.type = "TCP";
  EXPECT_EQ(ProtocolPublisherFactory::create(pc), nullptr);
  EXPECT_FALSE(ProtocolPublisherFactory::supports(""));
  EXPECT_TRUE(ProtocolPublisherFactory::supports("tcp"));
  EXPECT_FALSE(ProtocolPublisherFactory::supports("Tcp"));

  TriggerConfig tc;
  tc.type = "";
  EXPECT_NE(std::dynamic_pointer_cast<MongooseTriggerServer>(TriggerProtocolFactory::create(tc)), nullptr);
  EXPECT_FALSE(TriggerProtocolFactory::supports(""));
  tc.type = "nosuch";
  EXPECT_EQ(TriggerProtocolFactory::create(tc), nullptr);
}

TEST(ProtocolFactory, BuiltinReplacesEarlierCreator) {
  ovtest::InFreshProcess([] {
    // registered before the factory's first use: the built-in wins
    ProtocolPublisherFactory::registerCreator("mongoose_tcp",
                                              [](const PublisherConfig&) { return std::make_shared<NullPublisher>(); });
    // The type stays at its default, which resolves to the mongoose_tcp entry.
    PublisherConfig pc;
    EXPECT_NE(std::dynamic_pointer_cast<MongooseTcpPublisher>(ProtocolPublisherFactory::create(pc)), nullptr);
    // after it, a registration replaces the built-in creator
    ProtocolPublisherFactory::registerCreator("mongoose_tcp",
                                              [](const PublisherConfig&) { return std::make_shared<NullPublisher>(); });
    EXPECT_NE(std::dynamic_pointer_cast<NullPublisher>(ProtocolPublisherFactory::create(pc)), nullptr);
  });
}

TEST(ProtocolFactory, RegisterAndUnregister) {
  ovtest::InFreshProcess([] {
    auto make = [](const PublisherConfig&) { return std::make_shared<NullPublisher>(); };
    ProtocolPublisherFactory::registerProtocol(Desc("zz_a", {"zz_a1", "zz_a2"}, "first"), make);
    ProtocolPublisherFactory::registerProtocol(Desc("zz_b"), make);
    ProtocolPublisherFactory::registerProtocol(Desc("", {"zz_empty"}), make);         // empty type: no descriptor
    ProtocolPublisherFactory::registerProtocol(Desc("zz_null"), PublisherCreator());  // empty creator: not stored
    EXPECT_TRUE(ProtocolPublisherFactory::supports("zz_a2"));
    // With an empty type the alias alone is stored as a key for the creator.
    EXPECT_TRUE(ProtocolPublisherFactory::supports("zz_empty"));
    EXPECT_FALSE(ProtocolPublisherFactory::supports("zz_null"));

    // a second registration keeps the place and replaces the members
    ProtocolPublisherFactory::registerDescriptor(Desc("zz_a", {}, "second"));
    auto ds = ProtocolPublisherFactory::descriptors();
    std::vector<std::string> types = Types(ds);
    auto a = std::find(types.begin(), types.end(), "zz_a");
    auto b = std::find(types.begin(), types.end(), "zz_b");
    ASSERT_NE(a, types.end());
    ASSERT_NE(b, types.end());
    // zz_a was registered again after zz_b, yet it still stands before it.
    EXPECT_LT(a, b);
    EXPECT_EQ(ds[a - types.begin()].display_name, "second");
    EXPECT_TRUE(ds[a - types.begin()].aliases.empty());
    EXPECT_EQ(ds[a - types.begin()].direction, "forward");

    ProtocolPublisherFactory::unregisterProtocol("", {"zz_empty"});
    // An empty type makes the whole call a no-op, so the alias passed along stays registered.
    EXPECT_TRUE(ProtocolPublisherFactory::supports("zz_empty"));
    ProtocolPublisherFactory::unregisterProtocol("zz_a", {"zz_a1"});
    EXPECT_FALSE(ProtocolPublisherFactory::supports("zz_a"));
    EXPECT_FALSE(ProtocolPublisherFactory::supports("zz_a1"));
    // Only the type and the aliases named in the call go. zz_a2 outlives its type, and replacing
    // the descriptor with one without aliases did not remove it either.
    EXPECT_TRUE(ProtocolPublisherFactory::supports("zz_a2"));
    types = Types(ProtocolPublisherFactory::descriptors());
    EXPECT_EQ(std::count(types.begin(), types.end(), "zz_a"), 0);

    // the trigger factory keeps its own tables; registered before its first
    // use, a type stands before the built-in ones
    TriggerProtocolFactory::registerProtocol(
        Desc("zz_t", {"zz_t1"}), [](const TriggerConfig&) { return std::make_shared<MongooseTriggerServer>(); });
    EXPECT_TRUE(TriggerProtocolFactory::supports("zz_t1"));
    EXPECT_FALSE(ProtocolPublisherFactory::supports("zz_t1"));
    types = Types(TriggerProtocolFactory::descriptors());
    EXPECT_EQ(types.front(), "zz_t");
    EXPECT_NE(std::find(types.begin(), types.end(), "mongoose_tcp"), types.end());
    EXPECT_EQ(TriggerProtocolFactory::descriptors().front().direction, "trigger");
    // registered after the built-ins, it goes to the end
    TriggerProtocolFactory::registerDescriptor(Desc("zz_u"));
    EXPECT_EQ(TriggerProtocolFactory::descriptors().back().type, "zz_u");
  });
}

TEST(ProtocolFactory, ModbusClientSettings) {
  struct Case {
    int port;
    OptionMap options;
    int outPort, unit, start;
    // Wider than int, as the last row expects 5000000000, which does not fit in 32 bits.
    int64_t maxRegs;
  };
  // Port 600 wins over modbus_port, while 9001 gives way to modbus_port and, without it, to 1502.
  // slave_id goes before unit_id, but an unreadable "x" falls through to unit_id. start_address
  // goes before start_register, and " 40abc" reads as 40: a leading blank and trailing text are
  // tolerated. A max_registers that is zero, negative or unreadable gives 64.
  const std::vector<Case> cases = {
      {9001, {{"modbus_port", "5020"}}, 5020, 1, 0, 64},
      {9001, {}, 1502, 1, 0, 64},
      {600, {{"modbus_port", "5020"}}, 600, 1, 0, 64},
      {9001, {{"slave_id", "7"}, {"unit_id", "3"}}, 1502, 7, 0, 64},
      {9001, {{"slave_id", "x"}, {"unit_id", "3"}}, 1502, 3, 0, 64},
      {9001, {{"start_address", "12"}, {"start_register", "40"}}, 1502, 1, 12, 64},
      {9001, {{"start_register", " 40abc"}}, 1502, 1, 40, 64},
      {9001, {{"max_registers", "0"}}, 1502, 1, 0, 64},
      {9001, {{"max_registers", "-5"}}, 1502, 1, 0, 64},
      {9001, {{"max_registers", "lots"}}, 1502, 1, 0, 64},
      {9001, {{"max_registers", "100"}}, 1502, 1, 0, 100},
      {9001, {{"max_registers", "5000000000"}}, 1502, 1, 0, 5000000000LL},
  };
  for (const auto& c : cases) {
    PublisherConfig pc;
    pc.type = "modbus";
    pc.host = "10.0.0.9";
    pc.port = c.port;
    pc.options = c.options;
    const ModbusClientSettings s = ModbusClientSettingsFromConfig(pc);
    EXPECT_EQ(s.host, "10.0.0.9");
    EXPECT_EQ(s.port, c.outPort);
    EXPECT_EQ(s.unit_id, c.unit);
    EXPECT_EQ(s.start_register, c.start);
    EXPECT_EQ(s.max_registers, c.maxRegs);
  }
  // 2147483648 is one above the largest int, so the fallback -1 comes back instead of a wrapped
  // value.
  EXPECT_EQ(FactoryOptionInt({{"k", "2147483648"}}, "k", -1), -1);
  // The smallest int is still in range. It is written as a subtraction because the literal
  // 2147483648 does not fit in an int.
  EXPECT_EQ(FactoryOptionInt({{"k", "-2147483648"}}, "k", -1), -2147483647 - 1);
  EXPECT_EQ(FactoryOptionInt({{"k", "+12"}}, "k", -1), 12);
}
