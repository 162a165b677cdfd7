// The Modbus TCP client publisher against a libmodbus server as PLC: packed
// text, register values, budgets, the stock-state skip, reconnection after
// the PLC drops the connection, and the factory's option reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ProtocolFactory.h"
#include "publishers/ModbusPublisher.h"
#include "rd_log_capture.h"
#include "rd_modbus_peer.h"
#include "rd_net_peer.h"

using namespace result_dispatcher;

namespace {

// The name is left at its default, which is why the warnings of these publishers read "publisher
// modbus". The default budget of 64 registers is the one that cuts the longer writes below.
ModbusPublisher::Config Cfg(int port, int start = 0, uint64_t max = 64) {
  ModbusPublisher::Config c;
  c.host = "127.0.0.1";
  c.port = port;
  c.start_address = start;
  c.max_registers = max;
  return c;
}


}  // namespace

// The first register holds the number of bytes, and the text follows with two bytes per register,
// the first in the high half. "ABC" gives 3, 0x4142 and 0x4300, the odd last byte being filled up
// with zero. The length register counts against the budget: 64 registers leave 63 for text, so 200
// bytes are cut to 126. A budget of 1 has no room for text and nothing is sent. 300 bytes need 151
// registers, more than the 123 that Modbus allows in one write, so 28 go in a second request at 10
// + 123 = 133.
TEST(ModbusPublisher, TextWrites) {
  const rdtest::LogCapture moduleLog("ResultDispatcherModbus");
  struct Case {
    const char* name;
    std::string text;
    int start;
    uint64_t max;
    std::vector<std::pair<int, int>> writes;  // (address, count) per request
    std::vector<uint16_t> regs;               // registers from the start on
  } cases[] = {
      {"ABC at 100", "ABC", 100, 64, {{100, 3}}, {3, 0x4142, 0x4300}},
      {"empty text", "", 0, 64, {{0, 1}}, {0}},
      {"200 bytes cut to 126", std::string(200, 'z'), 0, 64, {{0, 64}}, {126, 0x7a7a}},
      {"a budget of one register writes nothing", "ABC", 0, 1, {}, {}},
      {"a budget of 0 writes nothing", "ABC", 0, 0, {}, {}},
      {"300 bytes with 200 registers: two requests",
       std::string(300, 'a'),
       10,
       200,
       {{10, 123}, {133, 28}},
       {300, 0x6161}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new PLC for each case, so that the recorded writes and registers come from that case
    // alone.
    rdtest::PlcPeer plc;
    ModbusPublisher p(Cfg(plc.port(), c.start, c.max));
    p.publish("Tarnquill", c.text);
    EXPECT_EQ(plc.writes(), c.writes);
    for (size_t i = 0; i < c.regs.size(); ++i) EXPECT_EQ(plc.reg(c.start + static_cast<int>(i)), c.regs[i]) << i;
  }
  // the stock-state algorithm is exported as registers, not as text
  rdtest::PlcPeer plc;
  ModbusPublisher p(Cfg(plc.port()));
  p.publish("FernoVask", "{}");
  EXPECT_TRUE(plc.writes().empty());
  EXPECT_NE(moduleLog.Text().find("ModbusPublisher string write skipped for FernoVask; register export is used instead"),
            std::string::npos);
}

TEST(ModbusPublisher, RegisterWritesAndReconnect) {
  const rdtest::LogCapture moduleLog("ResultDispatcherModbus");
  rdtest::PlcPeer plc;
  ModbusPublisher p(Cfg(plc.port(), 5));
  std::vector<uint16_t> values(100);
  // Values count from 1, so the value in a register shows its place in the list and cannot be
  // confused with an untouched 0.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i + 1);
  p.publishRegisters("a", values);
  // The 100 values are cut to the budget of 64 and fill addresses 5 to 68. Unlike text, registers
  // have no length in front: address 68 holds the 64th value and 69 is untouched.
  EXPECT_EQ(plc.writes(), (std::vector<std::pair<int, int>>{{5, 64}}));
  EXPECT_EQ(plc.reg(68), 64);
  EXPECT_EQ(plc.reg(69), 0);
  // An empty list is skipped with a log line and sends no request, so the count of writes stays at
  // 1.
  p.publishRegisters("a", {});
  EXPECT_NE(moduleLog.Text().find("ModbusPublisher register write skipped algo=a reason=empty"), std::string::npos);
  EXPECT_EQ(plc.writes().size(), 1u);

  // the PLC drops the connection: the next write fails and disconnects, the
  // one after reconnects
  plc.DropClient();
  // The connection is found dead only by using it. This value is lost, not kept for later, which
  // is why the PLC has seen just two writes after the next call.
  p.publishRegisters("a", {7});
  const std::string peer = "publisher modbus (modbus) send to 127.0.0.1:" + std::to_string(plc.port()) + " unit 1";
  EXPECT_NE(moduleLog.Text().find(peer + " failed: "), std::string::npos) << moduleLog.Text();
  EXPECT_NE(moduleLog.Text().find("1 registers at 5"), std::string::npos) << moduleLog.Text();
  p.publishRegisters("a", {8});
  EXPECT_EQ(plc.reg(5), 8);
  EXPECT_EQ(plc.writes().size(), 2u);

  // new settings reconnect with them
  rdtest::PlcPeer other;
  ModbusPublisher::Config c = Cfg(other.port(), 40);
  c.unit_id = 9;
  // The next write must go to the other PLC with its start address and unit 9, so the connection
  // to the first one may not be reused.
  p.updateConfig(c);
  p.publishRegisters("a", {1, 2});
  EXPECT_EQ(other.writes(), (std::vector<std::pair<int, int>>{{40, 2}}));
  EXPECT_EQ(other.unit(), 9);

  // nothing listens: a warning, nothing thrown
  const int closed = rdtest::FreePort();
  ModbusPublisher nowhere(Cfg(closed));
  nowhere.publish("a", "x");
  EXPECT_NE(moduleLog.Text().find("[warning] publisher modbus (modbus) send to 127.0.0.1:" + std::to_string(closed) +
                                  " unit 1 failed: refused\n"),
            std::string::npos)
      << moduleLog.Text();
}

// A PLC that takes the connection and never answers: the write waits for
// libmodbus' response timeout, then a warning says no reply came.
TEST(ModbusPublisher, SilentPlcIsWarned) {
  const rdtest::LogCapture moduleLog("ResultDispatcherModbus");
  const int port = rdtest::FreePort();
  // nc accepts the connection and throws away what it receives. The timeout ends it after 60
  // seconds even if nobody else does.
  rdtest::Background nc("timeout 60 nc -l 127.0.0.1 " + std::to_string(port) + " > /dev/null");
  // Without the wait the publisher might connect before nc listens and log "refused" instead.
  ASSERT_TRUE(rdtest::WaitListening(port));
  ModbusPublisher::Config c = Cfg(port, 7);
  // A name of its own, so the warning must show "plc" in place of the default "modbus".
  c.name = "plc";
  ModbusPublisher p(c);
  p.publishRegisters("a", {1, 2});
  EXPECT_NE(moduleLog.Text().find("[warning] publisher plc (modbus) send to 127.0.0.1:" + std::to_string(port) +
                                  " unit 1 failed: no reply writing 2 registers at 7\n"),
            std::string::npos)
      << moduleLog.Text();
}

// A port other than 9001 is used as it is: 600 wins over modbus_port. With 9001 the option
// decides, and 1502 applies if it is missing. slave_id goes before unit_id, but one that is not a
// number is passed over. A max_registers that is zero, negative or unreadable falls back to 64.
// start_address goes before start_register.
TEST(ModbusPublisher, FactoryOptionsAndDescriptor) {
  struct Case {
    int port;
    OptionMap options;
    int want_port, want_unit;
    uint64_t want_max;
    int want_start;
  } cases[] = {
      {9001, {{"modbus_port", "5020"}}, 5020, 1, 64, 0},
      {9001, {}, 1502, 1, 64, 0},
      {600, {{"modbus_port", "5020"}}, 600, 1, 64, 0},
      {9001, {{"slave_id", "7"}, {"unit_id", "3"}}, 1502, 7, 64, 0},
      {9001, {{"slave_id", "x"}, {"unit_id", "3"}}, 1502, 3, 64, 0},
      {9001, {{"max_registers", "0"}}, 1502, 1, 64, 0},
      {9001, {{"max_registers", "-5"}}, 1502, 1, 64, 0},
      {9001, {{"max_registers", "abc"}}, 1502, 1, 64, 0},
      {9001, {{"max_registers", "100"}, {"start_register", "12"}}, 1502, 1, 100, 12},
      {9001, {{"start_address", "3"}, {"start_register", "12"}}, 1502, 1, 64, 3},
  };
  for (const auto& c : cases) {
    PublisherConfig pc;
    pc.name = "plc2";
    pc.port = c.port;
    pc.host = "10.0.0.9";
    pc.options = c.options;
    const ModbusPublisher::Config m = ModbusPublisher::ConfigFrom(pc);
    EXPECT_EQ(m.name, "plc2");  // the entry's name, which its warnings give
    EXPECT_EQ(m.host, "10.0.0.9");
    EXPECT_EQ(m.port, c.want_port);
    EXPECT_EQ(m.unit_id, c.want_unit);
    EXPECT_EQ(m.max_registers, c.want_max);
    EXPECT_EQ(m.start_address, c.want_start);
  }
  // The three type names must lead to the same class; the cast gives null for a publisher of
  // another kind.
  for (const char* type : {"modbus", "modbus_tcp", "modbus_client"}) {
    PublisherConfig pc;
    pc.type = type;
    EXPECT_NE(std::dynamic_pointer_cast<ModbusPublisher>(ProtocolPublisherFactory::create(pc)), nullptr) << type;
  }
  const ProtocolDescriptor d = ModbusPublisher::descriptor();
  EXPECT_EQ(d.display_name, "Modbus TCP");
  EXPECT_EQ(d.description, "Modbus TCP client 写寄存器");
  // The checks below index into the fields, so a wrong count has to end the test here.
  ASSERT_EQ(d.fields.size(), 4u);
  EXPECT_EQ(d.fields[0].default_value, "502");
  EXPECT_EQ(d.fields[0].description, "占位端口(9001)时启用");
  EXPECT_EQ(d.fields[1].label, "从站ID(unit_id)");
  // listed right after the first built-in
  const auto list = ProtocolPublisherFactory::descriptors();
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[1].type, "modbus");
  EXPECT_EQ(list[1].direction, "forward");
}
