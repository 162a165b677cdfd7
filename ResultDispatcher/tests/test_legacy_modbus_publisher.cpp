// The legacy Modbus server publisher: stock-state results to registers (pure
// table), then the live server read by mbpoll and libmodbus, its options and
// port rules (502 only inside a network namespace of the test), and the
// dispatcher's once-only installation under the name "modbus".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <modbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ProtocolFactory.h"
#include "core/ResultDispatcher.h"
#include "ov_wait_by.h"
#include "publishers/LegacyModbusServerPublisher.h"
#include "rd_log_capture.h"
#include "rd_modbus_peer.h"
#include "rd_net_peer.h"
#include "wire/FernoVaskRegisters.h"

using namespace result_dispatcher;

namespace {

constexpr uint16_t X = 0xFFFF;

PublisherConfig Cfg(int port, OptionMap options = {}) {
  PublisherConfig c;
  c.name = "legacy";
  c.type = "legacy_modbus";
  c.port = port;
  c.options = std::move(options);
  return c;
}

std::vector<uint16_t> Read(int port, int address, int n) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  std::vector<uint16_t> out(static_cast<size_t>(n));
  if (modbus_connect(ctx) != 0 || modbus_read_registers(ctx, address, n, out.data()) != n) out.clear();
  modbus_close(ctx);
  modbus_free(ctx);
  return out;
}

std::string Mbpoll(int port, const std::string& args) {
  return rdtest::Shell("timeout 10 mbpoll -m tcp -0 -1 -t 4 -p " + std::to_string(port) + " " + args +
                       " 127.0.0.1 2>&1");
}

const char* const kResult = R"({"1":true,"2":false,"3":{"status":1,"quality":2}})";

}  // namespace

TEST(LegacyModbus, ExtractRegistersTable) {
  struct Case {
    const char* text;
    std::vector<uint16_t> regs;
  } cases[] = {
      {kResult, {2, 1, 4}},
      {R"({"result":"{\"1\":true,\"2\":false,\"3\":{\"status\":1,\"quality\":2}}"})", {2, 1, 4}},
      {R"({"result":5,"results":"{\"4\":0}"})", {1}},  // "result" no text: "results"
      {R"({"result":"not json","4":true})", {2}},      // text that does not parse: passed over
      {R"({"a":true,"A07":1,"7a":1,"-1":1,"":1})", {}},
      {R"({"9":1,"3":2,"7":3})", {3, 4, 2}},  // slot order, not positions
      {R"({"1":-3,"2":70000,"3":0})", {X, 65535, 1}},
      {R"({"1":{"status":-1},"2":{"status":0},"3":{"status":2,"quality":3},"4":{"status":2,"quality":4},
          "5":{"status":2,"quality":9},"6":{"status":2}})",
       {X, 1, 5, 3, 2, 2}},
      {R"({"1":{"quality":2},"2":"x","3":1.5,"4":null,"5":[1],"6":true})", {2}},  // skipped slots move up
      {R"({"1__occupancy":3,"2__detailed_info":4,"3__detail__info":5,"007":true})", {2}},
      {"[1,2]", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFernoVaskRegisters(c.text), c.regs) << c.text;
}

TEST(LegacyModbus, ServesSlotStatesToPlcs) {
  const rdtest::LogCapture moduleLog("ResultDispatcherLegacyModbus");
  const int port = rdtest::FreePort();
  LegacyModbusServerPublisher p(Cfg(port, {{"modbus_port", "1"}}));  // port not 9001: modbus_port unused
  EXPECT_EQ(p.port(), port);
  EXPECT_EQ(Read(port, 256, 16), std::vector<uint16_t>(16, X));
  p.publish("FernoVask", kResult);
  std::vector<uint16_t> want(16, X);
  want[0] = 2;
  want[1] = 1;
  want[2] = 4;
  const std::string read = Mbpoll(port, "-r 256 -c 4");
  EXPECT_NE(read.find("[256]: \t2\n[257]: \t1\n[258]: \t4\n[259]: \t65535 (-1)\n"), std::string::npos) << read;
  // other algorithms and results without numbered slots change nothing
  p.publish("Tarnquill", R"({"1":false})");
  p.publish("FernoVask", R"({"a":false})");
  EXPECT_EQ(Read(port, 256, 16), want);
  // register values as they are; beyond the register count dropped
  std::vector<uint16_t> many(20, 7);
  p.publishRegisters("FernoVask", many);
  EXPECT_EQ(Read(port, 256, 16), std::vector<uint16_t>(16, 7));
  p.publishRegisters("Other", {1});
  EXPECT_EQ(Read(port, 256, 1), std::vector<uint16_t>{7});
  p.publishRegisters("FernoVask", {9});
  want.assign(16, X);
  want[0] = 9;
  EXPECT_EQ(Read(port, 256, 16), want);
  // writes: illegal function; reads outside 256..271: libmodbus' address exception
  const std::string write =
      rdtest::Shell("timeout 10 mbpoll -m tcp -0 -1 -t 4 -p " + std::to_string(port) + " -r 256 127.0.0.1 5 2>&1");
  EXPECT_NE(write.find("Illegal function"), std::string::npos) << write;
  EXPECT_NE(Mbpoll(port, "-r 270 -c 4").find("Illegal data address"), std::string::npos);

  // a second client closes the first
  modbus_t* first = modbus_new_tcp("127.0.0.1", port);
  ASSERT_EQ(modbus_connect(first), 0);
  uint16_t v = 0;
  EXPECT_EQ(modbus_read_registers(first, 256, 1, &v), 1);
  EXPECT_EQ(Read(port, 256, 1), std::vector<uint16_t>{9});
  modbus_set_response_timeout(first, 0, 500000);
  EXPECT_EQ(modbus_read_registers(first, 256, 1, &v), -1);
  modbus_close(first);
  modbus_free(first);
  const std::string log = moduleLog.Text();
  EXPECT_NE(log.find("LegacyModbusServerPublisher client accepted"), std::string::npos);
  EXPECT_NE(log.find("LegacyModbusServerPublisher client closed or receive failed rc="), std::string::npos);
  EXPECT_NE(log.find("LegacyModbusServerPublisher extract FernoVask registers count=3"), std::string::npos);
  EXPECT_NE(log.find("LegacyModbusServerPublisher registers updated count=16 capacity=16"), std::string::npos);

  // the port is taken: construction fails
  try {
    LegacyModbusServerPublisher second(Cfg(port));
    ADD_FAILURE() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "LegacyModbusServerPublisher failed to bind port " + std::to_string(port));
  }
}

TEST(LegacyModbus, OptionsAndDescriptor) {
  struct Case {
    OptionMap options;
    int start, count;
  } cases[] = {
      {{{"register_count", "0"}}, 256, 1},
      {{{"register_count", "x"}, {"max_registers", "3"}}, 256, 3},
      {{{"register_count", "x"}, {"max_registers", "y"}}, 256, 16},
      {{{"start_address", "z"}, {"start_register", "10"}, {"max_registers", "2"}}, 10, 2},
      {{{"start_address", "40"}, {"start_register", "10"}, {"register_count", "2"}}, 40, 2},
  };
  for (const auto& c : cases) {
    const int port = rdtest::FreePort();
    OptionMap options = c.options;
    options["modbus_port"] = std::to_string(port);
    LegacyModbusServerPublisher p(Cfg(9001, options));  // 9001: modbus_port gives the port
    EXPECT_EQ(Read(port, c.start, c.count), std::vector<uint16_t>(static_cast<size_t>(c.count), X));
    EXPECT_TRUE(Read(port, c.start, c.count + 1).empty());
  }
  const ProtocolDescriptor d = LegacyModbusServerPublisher::descriptor();
  EXPECT_EQ(d.display_name, "旧版 Modbus");
  EXPECT_EQ(d.description, "兼容旧版 Modbus server 发布");
  EXPECT_EQ(d.algorithms, std::vector<std::string>{"FernoVask"});
  const auto list = ProtocolPublisherFactory::descriptors();
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[2].type, "legacy_modbus");
  for (const char* type : {"legacy_modbus", "legacy_modbus_server", "ferno_vask_modbus"}) {
    PublisherConfig c = Cfg(rdtest::FreePort());
    c.type = type;
    EXPECT_NE(std::dynamic_pointer_cast<LegacyModbusServerPublisher>(ProtocolPublisherFactory::create(c)), nullptr);
  }
}

TEST(LegacyModbus, DefaultsAndDispatcherInstallInNamespace) {
  rdtest::InOwnNetwork([&] {
    ProtocolPublisherFactory::ensureLegacyModbusPublisher();
    ProtocolPublisherFactory::ensureLegacyModbusPublisher();  // once: no second bind
    EXPECT_EQ(Read(502, 256, 16), std::vector<uint16_t>(16, X));
    ResultDispatcher::instance().dispatchResult("FernoVask", kResult, "cam0");
    EXPECT_EQ(Read(502, 256, 4), (std::vector<uint16_t>{2, 1, 4, X}));
    ResultDispatcher::instance().dispatchRegisterValues("FernoVask", {5, 6});
    EXPECT_EQ(Read(502, 256, 3), (std::vector<uint16_t>{5, 6, X}));
    ResultDispatcher::instance().unregisterPublisher("modbus");
  });
}

// Out of descriptors, the listener cannot take a waiting PLC: the worker
// logs the failure with its text, closes, and listens again a second later
// with the registers it had.
TEST(LegacyModbus, WorkerReopensAfterListenerFailure) {
  const int port = rdtest::FreePort();
  LegacyModbusServerPublisher p(Cfg(port));
  p.publish("FernoVask", kResult);
  ASSERT_EQ(Read(port, 256, 4), (std::vector<uint16_t>{2, 1, 4, X}));
  const rdtest::LogCapture moduleLog("ResultDispatcherLegacyModbus");
  ASSERT_TRUE(moduleLog.ok());
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rdtest::DescriptorExhaustion exhausted;
  ASSERT_TRUE(exhausted.ok());
  const bool connected = rdtest::ConnectLoopback(client, port);
  const std::string failure =
      "LegacyModbusServerPublisher worker failed, reopening in 1 s: Modbus server accept failed: Too many open files";
  const bool logged = moduleLog.WaitFor(failure);
  exhausted.Release();
  close(client);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(logged) << moduleLog.Text();

  std::vector<uint16_t> back;
  for (int i = 0; i < 50 && back.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    back = Read(port, 256, 4);
  }
  EXPECT_EQ(back, (std::vector<uint16_t>{2, 1, 4, X}));
  p.publish("FernoVask", R"({"1":false})");
  EXPECT_EQ(Read(port, 256, 2), (std::vector<uint16_t>{1, X}));
  const std::string log = moduleLog.Text();
  const std::string listening = "LegacyModbusServerPublisher listening port=" + std::to_string(port);
  EXPECT_NE(log.find(listening, log.find(failure)), std::string::npos) << log;
}

// A host with more than 1,100 descriptors open: every client gets a
// descriptor beyond FD_SETSIZE at the server and is served (our own socket,
// libmodbus, mbpoll); a client replaced by a newer one is logged as turned
// away, with the reason.
TEST(LegacyModbus, ClientsBeyondSelectLimit) {
  const int port = rdtest::FreePort();
  const int early = socket(AF_INET, SOCK_STREAM, 0);  // a low number for our own client
  rdtest::CrowdedDescriptors crowd;
  ASSERT_TRUE(crowd.ok()) << "could not hold 1,100 descriptors open (held " << crowd.held() << ")";
  {
    LegacyModbusServerPublisher p(Cfg(port));  // listens beyond FD_SETSIZE too
    const rdtest::LogCapture moduleLog("ResultDispatcherLegacyModbus");
    ASSERT_TRUE(moduleLog.ok());
    p.publish("FernoVask", kResult);
    const std::string read("\x00\x01\x00\x00\x00\x06\x01\x03\x01\x00\x00\x04", 12);
    const std::string reply("\x00\x01\x00\x00\x00\x0b\x01\x03\x08\x00\x02\x00\x01\x00\x04\xff\xff", 17);
    ASSERT_TRUE(rdtest::ConnectLoopback(early, port));
    for (int i = 0; i < 3; ++i) {  // the same connection, request after request
      ASSERT_EQ(send(early, read.data(), read.size(), MSG_NOSIGNAL), static_cast<ssize_t>(read.size()));
      std::string got;
      char b[64];
      for (ssize_t n; got.size() < 17 && (n = ov_test::RecvWithin(early, b, sizeof(b), 5000)) > 0;)
        got.append(b, static_cast<size_t>(n));
      EXPECT_EQ(got, reply) << i;
    }
    // mbpoll in a process of its own, then libmodbus here: each replaces
    // the client before it
    const std::string polled = Mbpoll(port, "-r 256 -c 4");
    EXPECT_NE(polled.find("[256]: \t2\n[257]: \t1\n[258]: \t4\n[259]: \t65535"), std::string::npos) << polled;
    crowd.FreeSpare();
    EXPECT_EQ(Read(port, 256, 4), (std::vector<uint16_t>{2, 1, 4, X}));
    EXPECT_TRUE(moduleLog.WaitFor("LegacyModbusServerPublisher client turned away: replaced by a newer client"))
        << moduleLog.Text();
  }
  crowd.Release();
  close(early);
}

// A real exchange with the server on the Modbus port, captured on the
// loopback of a network namespace and read back by tshark's Modbus/TCP
// dissector: a read, a refused write and a read outside the block.
TEST(LegacyModbus, TsharkDissectsACapturedExchange) {
  rdtest::InOwnNetwork([&] {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark missing";
    // tshark dissects as it captures and writes one line per Modbus frame at
    // once (-l), so the test can wait until it has seen the whole exchange.
    rdtest::Background tshark(
        "exec tshark -i lo -f 'tcp port 502' -l -Y mbtcp -a duration:180 -T fields -E separator=@ -e tcp.dstport "
        "-e mbtcp.trans_id -e modbus.func_code -e modbus.reference_num -e modbus.word_cnt -e modbus.regval_uint16 "
        "-e modbus.exception_code > fields.txt 2> tshark.err");
    // "Capturing on" comes before the capture runs; "Capture started" once it does.
    std::string err;
    for (int i = 0; i < 1200 && err.find("Capture started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      err = rdtest::ReadFile("tshark.err");
    }
    if (err.find("Capture started") == std::string::npos) GTEST_SKIP() << "capture not permitted here: " << err;

    LegacyModbusServerPublisher p(Cfg(9001));  // the default port, 502
    p.publish("FernoVask", kResult);
    rdtest::TcpClient c(502);
    ASSERT_TRUE(c.ok());
    c.Send(std::string("\x00\x01\x00\x00\x00\x06\x01\x03\x01\x00\x00\x04", 12));
    EXPECT_EQ(c.Read(17).size(), 17u);
    c.Send(std::string("\x00\x02\x00\x00\x00\x06\x01\x06\x01\x00\x00\x05", 12));
    EXPECT_EQ(c.Read(9).size(), 9u);
    c.Send(std::string("\x00\x03\x00\x00\x00\x06\x01\x03\x01\x0e\x00\x04", 12));
    EXPECT_EQ(c.Read(9).size(), 9u);
    // Until tshark has written all six frames (bounded), then it is stopped.
    std::string fields;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((fields = rdtest::ReadFile("fields.txt"), std::count(fields.begin(), fields.end(), '\n') < 6) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tshark.Signal(SIGINT);
    tshark.Wait();
    fields = rdtest::ReadFile("fields.txt");
    // replies go to the client's own port
    std::string lines;
    std::istringstream in(fields);
    for (std::string line; std::getline(in, line);)
      lines += (line.compare(0, 4, "502@") == 0 ? line : "C" + line.substr(line.find('@'))) + "\n";
    EXPECT_EQ(lines,
              "502@1@3@256@4@@\n"
              "C@1@3@@@2,1,4,65535@\n"
              "502@2@6@256@@@\n"
              "C@2@6@@@@1\n"  // illegal function
              "502@3@3@270@4@@\n"
              "C@3@3@@@@2\n");  // illegal data address
  });
}

// A PLC client that sends its read and half-closes at once still gets the
// whole reply, every time.
TEST(LegacyModbus, HalfClosingClientGetsTheWholeReply) {
  const int port = rdtest::FreePort();
  LegacyModbusServerPublisher p(Cfg(port));
  p.publish("FernoVask", kResult);
  ASSERT_EQ(Read(port, 256, 4), (std::vector<uint16_t>{2, 1, 4, X}));
  const std::string read("\x00\x01\x00\x00\x00\x06\x01\x03\x01\x00\x00\x04", 12);
  const std::string reply("\x00\x01\x00\x00\x00\x0b\x01\x03\x08\x00\x02\x00\x01\x00\x04\xff\xff", 17);
  for (int round = 0; round < 10; ++round) EXPECT_EQ(rdtest::HalfClosedExchange(port, read), reply) << round;
}
