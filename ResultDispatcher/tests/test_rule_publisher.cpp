// Rule publishers: register conversions, filters, send modes with a settable
// clock, sequence numbers, and deliveries to real peers on loopback (nc,
// socat, a python HTTP recorder, a libmodbus server as PLC).
#include <gtest/gtest.h>

#include <modbus.h>
#include <sched.h>
#include <sys/select.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rd_log_capture.h"
#include "rd_modbus_peer.h"
#include "rd_net_peer.h"
#include "rules/RuleParser.h"
#include "rules/RulePublisher.h"
#include "wire/ModbusRegisters.h"

using namespace result_dispatcher;
using namespace result_dispatcher::rule;
using Clock = std::chrono::steady_clock;

namespace {

// The text in extra lands between the id and "forward", so a non-empty value has to end with its
// own comma. Parse errors are reported with EXPECT, which does not stop the test, and the caller
// still gets the rule the parser returned.
ProtocolRule Rule(const std::string& forward_json, const std::string& extra = "") {
  const std::string text = R"({"schema_version":1,"id":"fw1",)" + extra + R"("forward":)" + forward_json + "}";
  RuleLoadResult r = ParseProtocolRuleText(text, "fw1.json");
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
  return r.rule;
}

// The name p1 and type fw1 reappear in the warning text that FailedSendsAreWarned matches, so
// changing them here breaks that test. Tests that only exercise decisions pass port 0, which lets
// publish run without sending.
PublisherConfig Config(int port, OptionMap options = {}) {
  PublisherConfig c;
  c.name = "p1";
  c.type = "fw1";
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout_ms = 500;
  c.options = std::move(options);
  return c;
}

// Fake time in milliseconds. It lives outside the tests because FakeNow is a plain function and
// can capture nothing; a test sets it before each call that reads the clock.
int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

}  // namespace

// Byte modes put the byte count first and pack two bytes per register, high byte first: "ABC"
// gives 3, 0x4142, then 0x4300 with the low half zero. Register mode cuts fractions and clamps to
// 0..65535, so 2.9 becomes 2, -4 becomes 0 and 70000 becomes 65535.
TEST(RulePublisherRegisters, PayloadConversionTable) {
  struct Case {
    std::string payload, mode;
    std::vector<uint16_t> want;
  } cases[] = {
      {"", "bytes", {0}},
      {"AB", "text", {2, 0x4142}},
      {"ABC", "string", {3, 0x4142, 0x4300}},
      {"[1, 2.9, -4, 70000, \"x\", [5]]", "registers", {1, 2, 0, 65535}},
      {"{\"b\":2,\"a\":[1,{\"c\":3}],\"s\":\"t\"}", "registers", {1, 3, 2}},
      {"7", "", {7}},
      {"\"str\"", "registers", {}},
      {"1;2, 3\t0x10\nabc 1e999 4.5", "registers", {1, 2, 3, 16, 4}},
      {"nan inf", "registers", {0, 65535}},
  };
  // In an array, strings and nested arrays add nothing. An object is walked in key order, nested
  // values included, so "a" yields 1 and 3 before "b" yields 2. Text that is not JSON is split at
  // separators, and tokens such as abc or 1e999 are dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(ModbusPayloadToRegisters(c.payload, c.mode), c.want) << c.payload << " / " << c.mode;
  }
  // byte mode caps the length register at 65535 bytes
  const std::string big(70000, 'a');
  // The 70000 bytes are cut to 65535, which need 32768 registers after the length. The last one
  // holds a single 'a' (0x61) in its high half, hence 0x6100. The size check is an ASSERT because
  // the element reads after it need a filled vector.
  const auto regs = ModbusPayloadToRegisters(big, "bytes");
  ASSERT_EQ(regs.size(), 1u + 32768u);
  EXPECT_EQ(regs[0], 65535);
  EXPECT_EQ(regs.back(), 0x6100);
}

// With a "result" key its number comes first and the numbers in the "pos" string follow. "2.5x"
// counts by its leading number as 2, true counts as 0, and a missing result adds no register. When
// "pos" is not a string the object is read in key order, so {"pos":5,"a":1} gives 1, 5.
TEST(RulePublisherRegisters, ReplyConversionTable) {
  struct Case {
    std::string reply;
    std::vector<uint16_t> want;
  } cases[] = {
      {R"({"result":1,"pos":"10;20,30 40"})", {1, 10, 20, 30, 40}},
      {R"({"result":"2.5x","pos":""})", {2}},
      {R"({"result":true,"pos":"5"})", {0, 5}},
      {R"({"pos":"5\t6"})", {5, 6}},
      {R"({"pos":5,"a":1})", {1, 5}},
      {R"([3,{"a":1},[2],4])", {3, 4}},
      {"12,13;14 15\r\n16", {12, 13, 14, 15, 16}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ModbusReplyToRegisters(c.reply), c.want) << c.reply;
}

TEST(RulePublisherDecide, FiltersWhenAndSequence) {
  RulePublisher p(Config(0), Rule(R"({"algorithms":["det"],"sources":["cam0"],
        "when":{"all":[{"expr":"${res.raw}","op":"contains","value":"good"}]},
        "payload":{"type":"text","text":"${ctx.seq}:${ctx.algo}"}})"));
  // Each refused call differs from the accepted one in a single argument, so each one pins a
  // single filter: algorithm, source, then the "when" condition.
  EXPECT_FALSE(p.shouldSend("other", "good", "cam0"));
  EXPECT_FALSE(p.shouldSend("det", "good", "cam1"));
  EXPECT_FALSE(p.shouldSend("det", "bad", "cam0"));
  EXPECT_TRUE(p.shouldSend("det", "good", "cam0"));
  // buildFrame shows the current sequence number without advancing it, which lets the test use it
  // as a probe between publishes.
  EXPECT_EQ(p.buildFrame("det", "{}", "cam0"), "0:det");
  // the two-argument publish has an empty source, which the list lacks
  p.publish("det", "good");
  // Still 0: a publish stopped by the filters uses up no sequence number.
  EXPECT_EQ(p.buildFrame("det", "{}", "cam0"), "0:det");
  p.publish("det", "good", "cam0");  // port 0: taken, not sent
  // An accepted publish counts even when port 0 keeps it from being sent. The number rises before
  // the frame is built, as the UDP test shows: its first datagram carries 1.
  EXPECT_EQ(p.buildFrame("det", "{}", "cam0"), "1:det");
}

TEST(RulePublisherDecide, OnChangeAndIntervalKeys) {
  // shouldSend is not a pure query here: when it returns true it also remembers the value for that
  // key, so the order of these calls matters.
  RulePublisher ch(Config(0), Rule(R"({"send_mode":"on_change","payload":{"type":"text","text":"${res.raw}"}})"));
  EXPECT_TRUE(ch.shouldSend("a", "1", "s"));
  EXPECT_FALSE(ch.shouldSend("a", "1", "s"));
  EXPECT_TRUE(ch.shouldSend("a", "1", "t"));  // another source has its own key
  EXPECT_TRUE(ch.shouldSend("a", "2", "s"));
  // Only the last accepted value is compared, not the history: after 1 and 2, a 1 is a change
  // again.
  EXPECT_TRUE(ch.shouldSend("a", "1", "s"));

  RulePublisher iv(Config(0),
                   Rule(R"({"send_mode":"interval","interval_ms":1000,"payload":{"type":"text","text":"x"}})"));
  // The clock has to be replaced before the first shouldSend, or the first remembered time would
  // come from the real clock.
  iv.setClockForTest(&FakeNow);
  g_now = 10000;
  EXPECT_TRUE(iv.shouldSend("a", "", "s"));
  // 999 ms after the accepted send at 10000 is too early; at 11000 the gap is exactly 1000 ms,
  // which is enough. Source "t" passes at 10999 because it has no earlier send of its own.
  g_now = 10999;
  EXPECT_FALSE(iv.shouldSend("a", "", "s"));
  EXPECT_TRUE(iv.shouldSend("a", "", "t"));
  g_now = 11000;
  EXPECT_TRUE(iv.shouldSend("a", "", "s"));
  g_now = 5000;  // the clock stepped back: suppressed until it passes again
  EXPECT_FALSE(iv.shouldSend("a", "", "s"));
  // 1000 ms after the last accepted send, the one at 11000, so the interval has run out again.
  g_now = 12000;
  EXPECT_TRUE(iv.shouldSend("a", "", "s"));
}

TEST(RulePublisherDecide, SendModeOption) {
  struct Case {
    std::string option, want;
  } cases[] = {{"change", "on_change"}, {"continuous", "always"}, {"Change", "interval"}};
  for (const auto& c : cases) {
    // The option overrides the send mode written in the rule. Matching is case-sensitive: "Change"
    // is not recognised, so the rule's own "interval" stays.
    RulePublisher p(Config(0, {{"alg_result_send_mode", c.option}}),
                    Rule(R"({"send_mode":"interval","payload":{"type":"text","text":"x"}})"));
    EXPECT_EQ(p.rule().forward.send_mode, c.want) << c.option;
  }
}

TEST(RulePublisherSend, TcpClientToNcAndClosedPort) {
  const int port = rdtest::FreePort();
  // nc serves one connection and exits when it ends, so once Wait returns the output file is
  // complete.
  rdtest::Background nc("timeout 60 nc -l 127.0.0.1 " + std::to_string(port) + " > out.bin");
  ASSERT_TRUE(rdtest::WaitListening(port));
  // No transport is named, so this also covers the default, a TCP client. The prefix, the text
  // r=42 and the suffix join to "<r=42>" and a newline.
  RulePublisher p(Config(port),
                  Rule(R"({"payload":{"type":"text","text":"r=${res.raw}"},"frame":{"prefix":"<","suffix":">\n"}})"));
  p.publish("a", "42", "s");
  nc.Wait();
  EXPECT_EQ(rdtest::ReadFile("out.bin"), "<r=42>\n");

  RulePublisher closed(Config(rdtest::FreePort()), Rule(R"({"payload":{"type":"text","text":"x"}})"));
  const auto t0 = Clock::now();
  // sendBytes is called directly because it returns whether delivery worked. The time limit is
  // three times the 500 ms timeout set in Config, leaving room for a slow host.
  EXPECT_FALSE(closed.sendBytes("x"));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
}

// Every sending transport warns of a send that fails, naming the entry, the
// rule and transport, the peer and the reason.
TEST(RulePublisherSend, FailedSendsAreWarned) {
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  const int closed = rdtest::FreePort();
  const std::string c = std::to_string(closed);
  struct Case {
    const char* transport;
    std::string peer;
  } cases[] = {
      {"tcp_client", "tcp://127.0.0.1:" + c},
      {"http_client", "http://127.0.0.1:" + c + "/result"},
      {"modbus_client", "127.0.0.1:" + c + " unit 1"},
  };
  for (const auto& k : cases) {
    RulePublisher p(Config(closed), Rule(std::string(R"({"transport":")") + k.transport +
                                         R"(","payload":{"type":"text","text":"1"}})"));
    EXPECT_FALSE(p.sendBytes("1")) << k.transport;
    const std::string line = std::string("[warning] publisher p1 (fw1 ") + k.transport + ") send to " + k.peer +
                             " failed: refused\n";
    EXPECT_TRUE(ruleLog.Has(line)) << line << ruleLog.Text();
  }
}

TEST(RulePublisherSend, UdpClientToSocat) {
  const int port = rdtest::FreePort(true);
  rdtest::Background socat("timeout 60 socat -u UDP-RECV:" + std::to_string(port) +
                           ",bind=127.0.0.1 OPEN:out.bin,creat,trunc");
  // UDP has no handshake, so a datagram sent before socat has bound the port would simply be lost.
  ASSERT_TRUE(rdtest::WaitListening(port, 60000, true)) << "socat never bound the UDP port";
  RulePublisher p(Config(port), Rule(R"({"transport":"udp_client","payload":{"type":"text","text":"d${ctx.seq}"}})"));
  p.publish("a", "1", "s");
  p.publish("a", "1", "s");
  // socat does not exit after a datagram, so there is nothing to wait on; the file is polled for
  // up to five seconds until both payloads have been appended.
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (rdtest::ReadFile("out.bin") != "d1d2" && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rdtest::ReadFile("out.bin"), "d1d2");
}

TEST(RulePublisherSend, HttpClientGetHasNoBody) {
  const int port = rdtest::FreePort();
  // The recorder appends one line per request: method, path, body length and body. It handles
  // exactly two requests and then exits, which is what lets rec.Wait return. A request without
  // Content-Length is recorded with length 0.
  const std::string script =
      "import http.server,sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def rec(self):\n"
      "    n=int(self.headers.get('Content-Length') or 0)\n"
      "    b=self.rfile.read(n)\n"
      "    open('req.txt','a').write(self.command+' '+self.path+' '+str(n)+' '+b.decode()+'\\n')\n"
      "    self.send_response(200);self.send_header('Content-Length','2');self.end_headers();self.wfile.write(b'ok')\n"
      "  do_GET=rec\n  do_POST=rec\n"
      "  def log_message(self,*a): pass\n"
      "s=http.server.HTTPServer(('127.0.0.1'," +
      std::to_string(port) +
      "),H)\n"
      "s.handle_request();s.handle_request()\n";
  { std::ofstream("rec.py") << script; }
  rdtest::Background rec("timeout 60 python3 rec.py");
  ASSERT_TRUE(rdtest::WaitListening(port));
  // The payload "zz" must not show up in the recording, as a GET is sent without a body. The
  // second publisher leaves out the "http" block and so gets the defaults, POST to /result.
  RulePublisher get(
      Config(port),
      Rule(
          R"({"transport":"http_client","http":{"method":"GET","endpoint":"/g"},"payload":{"type":"text","text":"zz"}})"));
  get.publish("a", "1", "s");
  RulePublisher post(Config(port), Rule(R"({"transport":"http_client","payload":{"type":"text","text":"body"}})"));
  post.publish("a", "1", "s");
  rec.Wait();
  EXPECT_EQ(rdtest::ReadFile("req.txt"), "GET /g 0 \nPOST /result 4 body\n");
}

TEST(RulePublisherSend, OnChangeResentAfterFailedDelivery) {
  const int port = rdtest::FreePort();
  RulePublisher p(Config(port), Rule(R"({"send_mode":"on_change","payload":{"type":"text","text":"${res.raw}"}})"));
  p.publish("a", "1", "s");  // nothing listens: delivery fails, state restored
  rdtest::Background nc("timeout 60 nc -l 127.0.0.1 " + std::to_string(port) + " > out.bin");
  ASSERT_TRUE(rdtest::WaitListening(port));
  // The same value again. Had the failed attempt left it remembered as sent, this publish would be
  // held back and nc would receive nothing.
  p.publish("a", "1", "s");
  nc.Wait();
  EXPECT_EQ(rdtest::ReadFile("out.bin"), "1");
  EXPECT_FALSE(p.shouldSend("a", "1", "s"));  // now delivered: unchanged result held back
}

TEST(RulePublisherSend, LengthOverflowIsNotDelivered) {
  const int port = rdtest::FreePort();
  // The short limit matters because no connection is expected: nc then ends only through the
  // timeout, so this test takes about three seconds.
  rdtest::Background nc("timeout 3 nc -l 127.0.0.1 " + std::to_string(port) + " > out.bin");
  ASSERT_TRUE(rdtest::WaitListening(port));
  // One length byte can state at most 255, and the payload is 300 bytes. The frame is dropped
  // whole rather than sent with a length that wrapped to 44.
  RulePublisher p(Config(port), Rule(R"({"payload":{"type":"text","text":"${res.raw}"},"frame":{"length_bytes":1}})"));
  p.publish("a", std::string(300, 'x'), "s");
  nc.Wait();
  EXPECT_EQ(rdtest::ReadFile("out.bin"), "");
}

namespace {

using rdtest::PlcPeer;

}  // namespace

TEST(RulePublisherSend, ModbusClientOptionsAndSplitWrites) {
  struct Case {
    OptionMap options;
    std::string payload;
    int unit;
    std::vector<std::pair<int, int>> writes;
  } cases[] = {
      {{{"register_count", "0"}}, "[5,6,7]", 1, {{0, 1}}},
      {{{"unit_id", "7"}, {"start_address", "abc"}, {"start_register", "10"}}, "[5,6]", 7, {{10, 2}}},
      {{{"slave_id", "3"}, {"unit_id", "7"}, {"register_count", "300"}}, "range", 3, {{0, 123}, {123, 123}, {246, 54}}},
  };
  // A register_count of 0 still writes one register. An unreadable start_address falls back to
  // start_register, and slave_id wins over unit_id. Modbus allows at most 123 registers in one
  // write request, so 300 values go out as 123 at 0, 123 at 123 and 54 at 246.
  for (const auto& c : cases) {
    // A new peer for each case, so the recorded writes belong to this case alone.
    PlcPeer plc;
    std::string payload = c.payload;
    // "range" is a marker that expands to the array 1 to 300, so address i should hold i + 1.
    if (payload == "range") {
      payload = "[";
      for (int i = 0; i < 300; ++i) payload += (i ? "," : "") + std::to_string(i + 1);
      payload += "]";
    }
    RulePublisher p(Config(plc.port(), c.options),
                    Rule(R"({"transport":"modbus_client","payload":{"type":"text","text":"${res.raw}"}})"));
    p.publish("a", payload, "s");
    EXPECT_EQ(plc.writes(), c.writes);
    EXPECT_EQ(plc.unit(), c.unit);
    if (c.payload == "range") {
      // The last value of the third write, which shows that the split kept the addresses in step
      // with the data.
      EXPECT_EQ(plc.reg(299), 300);
    }
  }
  // nothing listens: the on_change state is put back, so it goes out again
  const int port = rdtest::FreePort();
  RulePublisher p(
      Config(port),
      Rule(R"({"transport":"modbus_client","send_mode":"on_change","payload":{"type":"text","text":"${res.raw}"}})"));
  p.publish("a", "[1]", "s");
  EXPECT_TRUE(p.shouldSend("a", "[1]", "s"));
}

TEST(RulePublisherModbusServer, MbpollReadsPublishedRegistersWritesRefused) {
  const int port = rdtest::FreePort();
  RulePublisher p(Config(port, {{"start_address", "100"}, {"register_count", "4"}}),
                  Rule(R"({"transport":"modbus_server","payload":{"type":"text","text":"${res.raw}"}})"));
  p.publish("a", "[7, 8, 70000]", "s");
  // The mbpoll flags select zero-based addresses (-0), a single poll (-1) and holding registers
  // (-t 4).
  const std::string mb = "timeout 10 mbpoll -m tcp -0 -1 -t 4 -p " + std::to_string(port) + " ";
  const std::string read = rdtest::Shell(mb + "-r 100 -c 4 127.0.0.1 2>&1");
  // 70000 is clamped to 65535, which mbpoll also prints as signed -1. The fourth register was not
  // supplied and reads 0.
  EXPECT_NE(read.find("[100]: \t7\n[101]: \t8\n[102]: \t65535 (-1)\n[103]: \t0\n"), std::string::npos) << read;
  // a longer result overwrites the front; the server still serves 4 registers
  p.publish("a", "[1,2,3,4,5,6]", "s");
  // Addresses 100 to 103 now hold 1 to 4; the values 5 and 6 have no register to go to.
  const std::string again = rdtest::Shell(mb + "-r 102 -c 2 127.0.0.1 2>&1");
  EXPECT_NE(again.find("[102]: \t3\n[103]: \t4\n"), std::string::npos) << again;
  // function code 6: illegal function
  const std::string write = rdtest::Shell(mb + "-r 100 127.0.0.1 5 2>&1");
  EXPECT_NE(write.find("Illegal function"), std::string::npos) << write;

  // a second publisher on the same port cannot listen: construction fails
  try {
    RulePublisher second(Config(port), Rule(R"({"transport":"modbus_server","payload":{"type":"text","text":"x"}})"));
    ADD_FAILURE() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("modbus_server cannot listen on 0.0.0.0:" + std::to_string(port)),
              std::string::npos)
        << e.what();
  }
}

TEST(RulePublisherModbusServer, NewClientReplacesOld) {
  const int port = rdtest::FreePort();
  RulePublisher p(Config(port), Rule(R"({"transport":"modbus_server","payload":{"type":"text","text":"${res.raw}"}})"));
  p.publish("a", "[42]", "s");
  modbus_t* first = modbus_new_tcp("127.0.0.1", port);
  ASSERT_EQ(modbus_connect(first), 0);
  uint16_t v = 0;
  EXPECT_EQ(modbus_read_registers(first, 0, 1, &v), 1);
  EXPECT_EQ(v, 42);
  modbus_t* second = modbus_new_tcp("127.0.0.1", port);
  ASSERT_EQ(modbus_connect(second), 0);
  // Cleared so that the 42 left from the first client cannot make the second check pass.
  v = 0;
  EXPECT_EQ(modbus_read_registers(second, 0, 1, &v), 1);
  EXPECT_EQ(v, 42);
  // The arguments are seconds and microseconds, so the read that is meant to fail waits half a
  // second at most.
  modbus_set_response_timeout(first, 0, 500000);
  EXPECT_EQ(modbus_read_registers(first, 0, 1, &v), -1);  // dropped by the server
  modbus_close(first);
  modbus_free(first);
  modbus_close(second);
  modbus_free(second);
}

namespace {

// ${res.raw} passes the published text through unchanged, so the server tests can compare replies
// directly with what they published.
ProtocolRule ServerRule(const std::string& transport) {
  return Rule(R"({"transport":")" + transport + R"(","payload":{"type":"text","text":"${res.raw}"}})");
}

// The input becomes a single-quoted printf format, so escapes arrive as backslash sequences and
// quotes or percent signs need care. After its input ends socat waits 0.5 s for a reply. Its
// errors are discarded, so an empty result means that nothing came back.
std::string Socat(const std::string& input, const std::string& address) {
  return rdtest::Shell("printf '" + input + "' | timeout 5 socat -t 0.5 - " + address + " 2>/dev/null");
}

}  // namespace

TEST(RulePublisherGenericServer, TcpPeersGetTheLatestFrameOncePerRead) {
  const int port = rdtest::FreePort();
  RulePublisher p(Config(port), ServerRule("tcp_server"));
  const std::string addr = "TCP:127.0.0.1:" + std::to_string(port);
  // nothing forwarded yet: the bytes are discarded, nothing comes back
  EXPECT_EQ(Socat("hello\\n", addr), "");
  p.publish("a", "R1", "s");
  p.publish("a", "R2", "s");
  EXPECT_EQ(Socat("x", addr), "R2");  // only the later frame
  // a peer that connects and waits gets nothing
  rdtest::TcpClient quiet(port);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet.Read(1, 300), "");
  // two lines in one read: one answer; in two reads: two
  quiet.Send("a\nb\n");
  // Asking for far more than two bytes exposes a second answer, which would read as "R2R2".
  EXPECT_EQ(quiet.Read(100, 400), "R2");
  quiet.Send("c\n");
  EXPECT_EQ(quiet.Read(2), "R2");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  quiet.Send("d\n");
  EXPECT_EQ(quiet.Read(2), "R2");
  // a second publisher on the same port and transport fails to construct
  try {
    RulePublisher second(Config(port), ServerRule("tcp_server"));
    ADD_FAILURE() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("tcp_server cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << e.what();
  }
  // The failed construction must leave the running server's socket untouched.
  EXPECT_EQ(Socat("y", addr), "R2");  // the first one still serves
}

TEST(RulePublisherGenericServer, UdpAnswersEachDatagramToItsSender) {
  const int port = rdtest::FreePort(true);
  RulePublisher p(Config(port), ServerRule("udp_server"));
  const std::string addr = "UDP:127.0.0.1:" + std::to_string(port);
  // As with TCP, a datagram that arrives before the first publish gets no reply.
  EXPECT_EQ(Socat("x", addr), "");
  p.publish("a", "U1", "s");
  EXPECT_EQ(Socat("x", addr), "U1");
  p.publish("a", "U2", "s");
  EXPECT_EQ(Socat("anything", addr), "U2");
}

TEST(RulePublisherGenericServer, HttpAnswersEveryMethodAndPath) {
  const int port = rdtest::FreePort();
  RulePublisher p(Config(port), ServerRule("http_server"));
  const std::string base = "timeout 10 curl -s -S --max-time 8 -i ";
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string empty = rdtest::Shell(base + url + "/ 2>&1");
  // HTTP differs from the TCP and UDP servers here: before the first publish it still answers,
  // with status 200 and an empty body. The rfind call with position 0 tests that the output starts
  // with the status line, which curl prints because of -i.
  EXPECT_EQ(empty.rfind("HTTP/1.1 200", 0), 0u) << empty;
  EXPECT_NE(empty.find("Content-Length: 0"), std::string::npos) << empty;
  p.publish("a", R"({"x":1})", "s");
  // "/" stands for a plain GET of the root; the other entry carries its own options and URL for a
  // POST to /x.
  for (const std::string& args : {std::string("/"), std::string("-X POST -d q=1 ") + url + "/x"}) {
    const std::string out = rdtest::Shell(base + (args == "/" ? url + "/" : args) + " 2>&1");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << out;
    // The body is seven characters long and ends the output. It is labelled text/plain although it
    // happens to be JSON.
    EXPECT_EQ(out.substr(out.size() - 7), R"({"x":1})") << out;
  }
}

TEST(RulePublisherGenericServer, DefaultPortAndEveryAddressInNamespace) {
  // The test needs the fixed ports 9002, 9001 and 502, so unlike the others it cannot ask FreePort
  // for an unused one.
  rdtest::InOwnNetwork([&] {
    PublisherConfig c = Config(0);
    c.host.clear();
    RulePublisher p(c, ServerRule("tcp_server"));
    p.publish("a", "N", "s");
    EXPECT_EQ(Socat("x", "TCP:127.0.0.1:9002"), "N");
    EXPECT_EQ(Socat("x", "TCP:127.0.0.5:9002"), "N");
    // the Modbus server keeps 9001 and takes 502 only for a port below 1
    RulePublisher m1(Config(9001), ServerRule("modbus_server"));
    RulePublisher m0(Config(0), ServerRule("modbus_server"));
    // Different values, so each reply shows which of the two servers answered.
    m1.publish("a", "[3]", "s");
    m0.publish("a", "[4]", "s");
    const std::string at9001 = rdtest::Shell("timeout 10 mbpoll -m tcp -0 -1 -t 4 -r 0 -p 9001 127.0.0.1 2>&1");
    EXPECT_NE(at9001.find("[0]: \t3\n"), std::string::npos) << at9001;
    const std::string at502 = rdtest::Shell("timeout 10 mbpoll -m tcp -0 -1 -t 4 -r 0 -p 502 127.0.0.1 2>&1");
    EXPECT_NE(at502.find("[0]: \t4\n"), std::string::npos) << at502;
  });
}

// Peers that send and half-close at once get the latest frame in full (TCP
// and HTTP generic servers).
TEST(RulePublisherGenericServer, HalfClosingPeersGetTheWholeFrame) {
  const int port = rdtest::FreePort();
  RulePublisher p(Config(port), ServerRule("tcp_server"));
  // Large enough that the reply may need several writes, so a server that gave up once the peer
  // closed its sending side would cut it short.
  const std::string frame(70000, 'f');
  p.publish("a", frame, "s");
  // The helper returns a list of misses; an empty list means that the peers received the expected
  // bytes.
  EXPECT_EQ(rdtest::HalfClosingPeersMiss(port, "x\n", frame), std::vector<std::string>{});
  const int httpPort = rdtest::FreePort();
  RulePublisher h(Config(httpPort), ServerRule("http_server"));
  h.publish("a", "H1", "s");
  // The whole response is compared, headers and their order included, so adding a header to the
  // HTTP server means updating this text.
  EXPECT_EQ(rdtest::HalfClosingPeersMiss(
                httpPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nH1"),
            std::vector<std::string>{});
}

// A host with more than 1,100 descriptors open: mbpoll's connections get
// descriptors beyond FD_SETSIZE at the server and read the registers.
TEST(RulePublisherModbusServer, ServesClientsBeyondSelectLimit) {
  const int port = rdtest::FreePort();
  // Built before the publisher so that the low descriptor numbers are already taken when the
  // server opens its sockets, and held until the test ends.
  rdtest::CrowdedDescriptors crowd;
  // Without enough open descriptors the reads below would pass without ever crossing the limit, so
  // the test stops here.
  ASSERT_TRUE(crowd.ok()) << "could not hold 1,100 descriptors open (held " << crowd.held() << ")";
  RulePublisher p(Config(port, {{"start_address", "100"}, {"register_count", "4"}}),
                  Rule(R"({"transport":"modbus_server","payload":{"type":"text","text":"${res.raw}"}})"));
  p.publish("a", "[7, 8]", "s");
  const std::string mb = "timeout 10 mbpoll -m tcp -0 -1 -t 4 -p " + std::to_string(port) + " ";
  // Each run of mbpoll opens a new connection, so the server has to keep accepting after earlier
  // clients have left.
  for (int i = 0; i < 3; ++i) {
    const std::string read = rdtest::Shell(mb + "-r 100 -c 2 127.0.0.1 2>&1");
    EXPECT_NE(read.find("[100]: \t7\n[101]: \t8\n"), std::string::npos) << read;
  }
}
