// Modbus rule triggers on loopback: a PLC's write of the trigger value starts
// a run whose reply becomes the result registers (mbpoll and libmodbus as
// PLC), write frames, a client replacing the other, the listen address and
// the port rules (502 bound only inside a network namespace of the test).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <modbus.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rd_log_capture.h"
#include "rd_modbus_peer.h"
#include "rd_net_peer.h"
#include "rules/RuleParser.h"
#include "rules/RuleTrigger.h"
#include "wire/ModbusRegisters.h"

using namespace result_dispatcher;
using namespace result_dispatcher::rule;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kRule = R"({"schema_version":1,"id":"plc1","trigger":{"transport":"modbus_server",
  "commands":[{"name":"go","when":{"op":"always"},"action":"trigger","request":{"param":"${req.raw}"},
  "reply":"${res.raw}"}]}})";

ProtocolRule Rule() {
  RuleLoadResult r = ParseProtocolRuleText(kRule, "plc1.json");
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
  return r.rule;
}

TriggerConfig Config(int port, OptionMap options = {}, const std::string& host = "127.0.0.1") {
  TriggerConfig c;
  c.name = "plc";
  c.type = "plc1";
  c.listen_host = host;
  c.listen_port = port;
  c.options = std::move(options);
  return c;
}

// Records every request the trigger hands over and answers with `reply`.
struct Recorder {
  std::mutex m;
  std::vector<std::string> params;
  std::string reply;
  TriggerHandler Handler() {
    return [this](const TriggerRequest& r) {
      std::lock_guard<std::mutex> l(m);
      params.push_back(r.param);
      TriggerResponse resp;
      resp.result = reply;
      return resp;
    };
  }
  std::vector<std::string> Params() {
    std::lock_guard<std::mutex> l(m);
    return params;
  }
  // Waits (bounded) until n requests arrived.
  bool WaitFor(size_t n) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      if (Params().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

class Plc {
 public:
  explicit Plc(int port, const char* host = "127.0.0.1") : ctx_(modbus_new_tcp(host, port)) {
    modbus_set_response_timeout(ctx_, 2, 0);
    ok_ = modbus_connect(ctx_) == 0;
  }
  ~Plc() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  bool ok() const { return ok_; }
  int Write(int address, std::vector<uint16_t> values) {
    return modbus_write_registers(ctx_, address, static_cast<int>(values.size()), values.data());
  }
  int WriteOne(int address, uint16_t value) { return modbus_write_register(ctx_, address, value); }
  std::vector<uint16_t> Read(int address, int n) {
    std::vector<uint16_t> out(static_cast<size_t>(n));
    if (modbus_read_registers(ctx_, address, n, out.data()) != n) out.clear();
    return out;
  }
  // Reads until the registers equal `want` (bounded); the last read.
  std::vector<uint16_t> ReadUntil(int address, const std::vector<uint16_t>& want) {
    std::vector<uint16_t> got;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      got = Read(address, static_cast<int>(want.size()));
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

 private:
  modbus_t* ctx_;
  bool ok_ = false;
};

std::string Mbpoll(int port, const std::string& args) {
  return rdtest::Shell("timeout 10 mbpoll -m tcp -0 -1 -t 4 -p " + std::to_string(port) + " " + args + " 2>&1");
}

}  // namespace

TEST(RuleModbusTrigger, MbpollWriteStartsRunAndReadsResultRegisters) {
  const int port = rdtest::FreePort();
  Recorder rec;
  rec.reply = R"({"result":1,"pos":"10.5;20,-3"})";
  RuleTrigger t(Rule());
  ASSERT_TRUE(t.start(Config(port, {{"start_address", "100"},
                                    {"register_count", "8"},
                                    {"trigger_address", "100"},
                                    {"result_address", "102"},
                                    {"result_count", "4"}}),
                      rec.Handler()));
  // before any run the result registers read 0
  EXPECT_NE(Mbpoll(port, "-r 102 -c 4 127.0.0.1").find("[102]: \t0\n[103]: \t0\n[104]: \t0\n[105]: \t0\n"),
            std::string::npos);
  const std::string wrote = Mbpoll(port, "-r 100 127.0.0.1 1");
  EXPECT_NE(wrote.find("Written 1 references"), std::string::npos) << wrote;
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Params()[0], R"({"register_address":100,"register_count":1,"register_value":1,"register_values":[1]})");
  {
    Plc waiter(port);  // one client at a time: mbpoll's connection replaces it
    EXPECT_EQ(waiter.ReadUntil(102, {1, 10, 20, 0}), (std::vector<uint16_t>{1, 10, 20, 0}));
  }
  const std::string read = Mbpoll(port, "-r 102 -c 4 127.0.0.1");
  EXPECT_NE(read.find("[102]: \t1\n[103]: \t10\n[104]: \t20\n[105]: \t0\n"), std::string::npos) << read;
  Plc plc(port);
  ASSERT_TRUE(plc.ok());

  // a shorter reply changes only the front; a longer one is served as far
  // as the mapped block reaches (100..107)
  {
    std::lock_guard<std::mutex> l(rec.m);
    rec.reply = "[7,8]";
  }
  ASSERT_EQ(plc.WriteOne(100, 1), 1);
  EXPECT_EQ(plc.ReadUntil(102, {7, 8, 20, 0}), (std::vector<uint16_t>{7, 8, 20, 0}));
  {
    std::lock_guard<std::mutex> l(rec.m);
    rec.reply = "1 2 3 4 5 6 7 8";
  }
  ASSERT_EQ(plc.WriteOne(100, 1), 1);
  EXPECT_EQ(plc.ReadUntil(102, {1, 2, 3, 4, 5, 6}), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  // a reply that gives no registers leaves them as they are
  {
    std::lock_guard<std::mutex> l(rec.m);
    rec.reply = "OK";
  }
  ASSERT_EQ(plc.WriteOne(100, 1), 1);
  ASSERT_TRUE(rec.WaitFor(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(plc.Read(102, 6), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  // a read outside the block: libmodbus' address exception
  EXPECT_NE(Mbpoll(port, "-r 107 -c 2 127.0.0.1").find("Illegal data address"), std::string::npos);
  // other function codes: illegal function (input registers)
  EXPECT_NE(Mbpoll(port, "-t 3 -r 100 127.0.0.1").find("Illegal function"), std::string::npos);
}

TEST(RuleModbusTrigger, WhichWritesTrigger) {
  struct Case {
    const char* name;
    OptionMap options;
    int address;
    std::vector<uint16_t> values;
    const char* frame;  // nullptr: no run
  } cases[] = {
      {"multi write covering the trigger at its third register",
       {{"trigger_address", "100"}},
       98,
       {5, 6, 1, 7},
       R"({"register_address":98,"register_count":4,"register_value":1,"register_values":[5,6,1,7]})"},
      {"write ending before the trigger", {{"trigger_address", "100"}}, 98, {1, 1}, nullptr},
      {"write starting after the trigger", {{"trigger_address", "100"}}, 101, {1}, nullptr},
      {"other value", {{"trigger_address", "100"}}, 100, {2}, nullptr},
      {"trigger value 0: any value",
       {{"trigger_address", "100"}, {"trigger_value", "0"}},
       100,
       {4242},
       R"({"register_address":100,"register_count":1,"register_value":4242,"register_values":[4242]})"},
      {"command keys",
       {{"command_address", "101"}, {"command_value", "9"}},
       100,
       {9, 9},
       R"({"register_address":100,"register_count":2,"register_value":9,"register_values":[9,9]})"},
      {"write outside the block still tests the trigger",
       {{"trigger_address", "500"}, {"register_count", "4"}},
       500,
       {1},
       R"({"register_address":500,"register_count":1,"register_value":1,"register_values":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = rdtest::FreePort();
    Recorder rec;
    rec.reply = "[1]";
    OptionMap options = c.options;
    options["start_address"] = "90";
    if (!options.count("register_count")) options["register_count"] = "32";
    RuleTrigger t(Rule());
    ASSERT_TRUE(t.start(Config(port, options), rec.Handler()));
    Plc plc(port);
    ASSERT_TRUE(plc.ok());
    const int rc = c.values.size() == 1 && c.address != 500 ? plc.WriteOne(c.address, c.values[0])
                                                            : plc.Write(c.address, c.values);
    EXPECT_EQ(rc, c.address == 500 ? -1 : static_cast<int>(c.values.size()));
    if (c.frame == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(rec.Params().empty());
    } else {
      ASSERT_TRUE(rec.WaitFor(1));
      EXPECT_EQ(rec.Params()[0], c.frame);
    }
  }
}

// The newest client replaces the one before; every client the server turns
// away is logged as a warning with the reason: one replaced by a newer
// client, one whose request cannot be framed.
TEST(RuleModbusTrigger, SecondClientReplacesFirst) {
  const int port = rdtest::FreePort();
  Recorder rec;
  RuleTrigger t(Rule());
  const rdtest::LogCapture moduleLog("ResultDispatcherRule");
  ASSERT_TRUE(moduleLog.ok());
  ASSERT_TRUE(t.start(Config(port), rec.Handler()));
  Plc first(port);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.Read(0, 1).size(), 1u);
  Plc second(port);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.Read(0, 1).size(), 1u);
  EXPECT_TRUE(first.Read(0, 1).empty());  // closed by the server
  EXPECT_EQ(second.Read(0, 1).size(), 1u);
  EXPECT_TRUE(moduleLog.WaitFor("[warning] RuleTrigger modbus client turned away, rule=plc1, reason=replaced by a newer client"))
      << moduleLog.Text();
  rdtest::TcpClient bad(port);
  ASSERT_TRUE(bad.ok());
  bad.Send(std::string("\x00\x01\x00\x00\x00\x00\x01", 7));  // length 0: not even a unit and a function
  EXPECT_TRUE(bad.WaitClosed());
  EXPECT_TRUE(moduleLog.WaitFor(
      "[warning] RuleTrigger modbus client turned away, rule=plc1, reason=request length field 0 out of 2..254"))
      << moduleLog.Text();
}

// Out of descriptors, the listener cannot take a waiting PLC: the server
// logs the failure and listens again a second later.
TEST(RuleModbusTrigger, ReopensAfterListenerFailure) {
  const int port = rdtest::FreePort();
  Recorder rec;
  rec.reply = "[7]";
  RuleTrigger t(Rule());
  ASSERT_TRUE(t.start(Config(port, {{"trigger_address", "1"}, {"result_address", "0"}}), rec.Handler()));
  {
    Plc plc(port);
    ASSERT_EQ(plc.WriteOne(1, 1), 1);
    EXPECT_EQ(plc.ReadUntil(0, {7}), std::vector<uint16_t>{7});
  }
  const rdtest::LogCapture moduleLog("ResultDispatcherRule");
  ASSERT_TRUE(moduleLog.ok());
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  rdtest::DescriptorExhaustion exhausted;
  ASSERT_TRUE(exhausted.ok());
  const bool connected = rdtest::ConnectLoopback(client, port);
  const bool logged = moduleLog.WaitFor("RuleTrigger modbus server failed, reopening in 1 s, rule=plc1, error=Modbus server accept failed: Too many");
  exhausted.Release();
  close(client);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(logged) << moduleLog.Text();
  std::vector<uint16_t> back;
  for (int i = 0; i < 50 && back.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Plc plc(port);
    back = plc.Read(0, 1);
  }
  EXPECT_EQ(back, std::vector<uint16_t>{7});
}

TEST(RuleModbusTrigger, ListenAddressAndBusyPort) {
  const rdtest::LogCapture moduleLog("ResultDispatcherRule");
  const int port = rdtest::FreePort();
  Recorder rec;
  // one named address: only that address serves
  RuleTrigger t(Rule());
  ASSERT_TRUE(t.start(Config(port, {}, "127.0.0.2"), rec.Handler()));
  EXPECT_TRUE(Plc(port, "127.0.0.2").ok());
  EXPECT_FALSE(Plc(port, "127.0.0.1").ok());
  t.stop();
  // the default address serves every address
  ASSERT_TRUE(t.start(Config(port, {}, "0.0.0.0"), rec.Handler()));
  EXPECT_TRUE(Plc(port, "127.0.0.1").ok());
  EXPECT_TRUE(Plc(port, "127.0.0.3").ok());
  // a second trigger on the same port cannot start
  RuleTrigger other(Rule());
  EXPECT_FALSE(other.start(Config(port), rec.Handler()));
  t.stop();
  EXPECT_NE(moduleLog.Text()
                .find("RuleTrigger modbus listen failed, rule=plc1, port=" + std::to_string(port)),
            std::string::npos);
  // stopped: nothing serves any more
  EXPECT_FALSE(Plc(port).ok());
}

TEST(RuleModbusTrigger, DefaultPortsBecome502InNamespace) {
  rdtest::InOwnNetwork([&] {
    for (int configured : {9000, 0}) {
      SCOPED_TRACE(configured);
      Recorder rec;
      RuleTrigger t(Rule());
      ASSERT_TRUE(t.start(Config(configured, {}, "0.0.0.0"), rec.Handler()));
      EXPECT_TRUE(Plc(502).ok());
    }
  });
}

TEST(RuleModbusTrigger, WriteRequestParseTable) {
  struct Case {
    std::vector<uint8_t> pdu;
    bool ok;
    int function, address, quantity;
    std::vector<uint16_t> values;
  } cases[] = {
      {{6, 0, 100, 0x12, 0x34}, true, 6, 100, 1, {0x1234}},
      {{16, 0, 98, 0, 4, 8, 0, 5, 0, 6, 0, 1, 0, 7}, true, 16, 98, 4, {5, 6, 1, 7}},
      {{16, 0, 1, 0, 3, 2, 0, 9, 0, 8}, true, 16, 1, 3, {9}},  // byte count 2: one value
      {{16, 0, 1, 0, 2, 4, 0, 9}, true, 16, 1, 2, {9}},        // cut short: what it carries
      {{16, 0, 1, 0, 0, 2, 0, 9}, true, 16, 1, 0, {}},         // quantity 0
      {{16, 0, 1, 0, 2, 1, 0, 9}, true, 16, 1, 2, {}},         // byte count below 2
      {{6, 0, 1, 0}, false, 0, 0, 0, {}},
      {{16, 0, 1, 0, 2}, false, 0, 0, 0, {}},
      {{3, 0, 0, 0, 1}, false, 0, 0, 0, {}},
      {{}, false, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    ModbusWriteRequest w;
    ASSERT_EQ(ParseModbusWriteRequest(c.pdu.data(), c.pdu.size(), w), c.ok) << c.pdu.size();
    EXPECT_EQ(w.function, c.function);
    EXPECT_EQ(w.address, c.address);
    EXPECT_EQ(w.quantity, c.quantity);
    EXPECT_EQ(w.values, c.values);
  }
}

namespace {

std::string HexDump(const std::string& bytes) {
  std::string out = "0000";
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof(b), " %02x", c);
    out += b;
  }
  return out + "\n";
}

}  // namespace

// The bytes of one session, captured by the test's own client and read back
// by tshark's Modbus/TCP dissector from a pcap that text2pcap makes.
TEST(RuleModbusTrigger, TsharkDissectsTheSession) {
  const int port = rdtest::FreePort();
  Recorder rec;
  rec.reply = "[5,6]";
  RuleTrigger t(Rule());
  ASSERT_TRUE(t.start(Config(port, {{"trigger_address", "1"}, {"result_address", "0"}}), rec.Handler()));
  rdtest::TcpClient c(port);
  ASSERT_TRUE(c.ok());
  const std::string write("\x00\x01\x00\x00\x00\x0b\x01\x10\x00\x00\x00\x02\x04\x00\x00\x00\x01", 17);
  c.Send(write);
  const std::string writeReply = c.Read(12);
  ASSERT_TRUE(rec.WaitFor(1));
  // The result lands in the registers after the run: read until it is there (bounded).
  const std::string read("\x00\x02\x00\x00\x00\x06\x01\x03\x00\x00\x00\x02", 12);
  const auto holdsResult = [](const std::string& reply) {
    return reply.size() == 13 && reply.compare(9, 4, std::string("\x00\x05\x00\x06", 4)) == 0;
  };
  std::string readReply;
  for (int i = 0; i < 300 && !holdsResult(readReply); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Send(read);
    readReply = c.Read(13);
    if (readReply.size() != 13) break;
  }
  const std::string bad("\x00\x03\x00\x00\x00\x06\x01\x04\x00\x00\x00\x01", 12);
  c.Send(bad);
  const std::string badReply = c.Read(9);
  {
    std::ofstream dump("session.txt");
    for (const auto& p : std::vector<std::pair<char, std::string>>{
             {'I', write}, {'O', writeReply}, {'I', read}, {'O', readReply}, {'I', bad}, {'O', badReply}}) {
      dump << p.first << "\n" << HexDump(p.second);
    }
  }
  ASSERT_EQ(0, system("text2pcap -q -D -T 40000,502 session.txt session.pcap"));
  const std::string fields = rdtest::Shell(
      "tshark -r session.pcap -T fields -E separator=@ -e tcp.srcport -e mbtcp.trans_id -e modbus.func_code "
      "-e modbus.reference_num -e modbus.word_cnt -e modbus.regval_uint16 -e modbus.exception_code 2>/dev/null");
  EXPECT_EQ(fields,
            "40000@1@16@0@2@0,1@\n"
            "502@1@16@0@2@@\n"
            "40000@2@3@0@2@@\n"
            "502@2@3@@@5,6@\n"
            "40000@3@4@0@1@@\n"
            "502@3@4@@@@1\n");  // exception 1: illegal function
}

// A host with more than 1,100 descriptors open: the PLC's connections get
// descriptors beyond FD_SETSIZE at the server and are served: mbpoll's
// write starts the run, its read gets the result.
TEST(RuleModbusTrigger, ServesClientsBeyondSelectLimit) {
  const int port = rdtest::FreePort();
  Recorder rec;
  rec.reply = "[5,6]";
  rdtest::CrowdedDescriptors crowd;
  ASSERT_TRUE(crowd.ok()) << "could not hold 1,100 descriptors open (held " << crowd.held() << ")";
  RuleTrigger t(Rule());
  ASSERT_TRUE(t.start(Config(port, {{"trigger_address", "1"}, {"result_address", "4"}}), rec.Handler()));
  const std::string wrote = Mbpoll(port, "-r 1 127.0.0.1 1");
  EXPECT_NE(wrote.find("Written 1 references"), std::string::npos) << wrote;
  ASSERT_TRUE(rec.WaitFor(1));
  std::string read;
  for (int i = 0; i < 50 && read.find("[4]: \t5\n[5]: \t6\n") == std::string::npos; ++i) read = Mbpoll(port, "-r 4 -c 2 127.0.0.1");
  EXPECT_NE(read.find("[4]: \t5\n[5]: \t6\n"), std::string::npos) << read;
  t.stop();
}
