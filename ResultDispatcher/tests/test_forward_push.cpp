// The generic forwarder in push mode against loopback peers (socat, a Python
// UDP receiver and HTTP recorder), its option checks, reconfiguration and
// the factory entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ProtocolFactory.h"
#include "core/ResultDispatcher.h"
#include "publishers/GenericForwardPublisher.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "wire/ForwardProtocol.h"

using namespace result_dispatcher;
using Clock = std::chrono::steady_clock;

namespace {

PublisherConfig Push(const std::string& type, int port, OptionMap options = {}) {
  PublisherConfig c;
  c.name = "fwd";
  c.type = type;
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout_ms = 3000;
  c.options = std::move(options);
  return c;
}

long MsSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Python's json reads the envelope; prints its keys in order and the values
// that matter.
std::string PyEnvelope(const std::string& file) {
  return rdtest::Shell("python3 -c \"import json;d=json.loads(open('" + file +
                       "').read().rstrip(chr(10)));print(list(d.keys()));print(d['algo'],d['command'],"
                       "json.dumps(d['data'],separators=(',',':')),d.get('source'),len(d['time']))\"");
}

}  // namespace

TEST(ForwardPush, TcpRawAndWrappedWithTheDelimiter) {
  {
    const int port = rdtest::FreePort();
    rdtest::Background peer("timeout 60 socat -u TCP-LISTEN:" + std::to_string(port) +
                            ",bind=127.0.0.1,reuseaddr CREATE:raw.out");
    ASSERT_TRUE(rdtest::WaitListening(port));
    GenericForwardPublisher p(Push("tcp_forward", port, {{"wrap_mode", " RAW "}, {"line_delimiter", "\r\n##"}}));
    p.publish("pick", "{\"n\": 1}", "left");
    peer.Wait();
    EXPECT_EQ(rdtest::ReadFile("raw.out"), "{\"n\": 1}\r\n##");
  }
  {
    const int port = rdtest::FreePort();
    rdtest::Background peer("timeout 60 socat -u TCP-LISTEN:" + std::to_string(port) +
                            ",bind=127.0.0.1,reuseaddr CREATE:wrapped.out");
    ASSERT_TRUE(rdtest::WaitListening(port));
    GenericForwardPublisher p(Push("tcp_forward", port));
    p.publish("pick", "{\"b\":2,\"a\":[1,\"托盘\"]}", "left");
    peer.Wait();
    const std::string got = rdtest::ReadFile("wrapped.out");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(got.find('\n'), got.size() - 1);  // one compact line
    EXPECT_EQ(
        PyEnvelope("wrapped.out"),
        "['algo', 'command', 'data', 'source', 'time']\npick RESULT_UPDATE {\"a\":[1,\"\\u6258\\u76d8\"],\"b\":2} "
        "left 19\n");
  }
}

TEST(ForwardPush, OneUdpDatagramWithoutDelimiter) {
  const int port = rdtest::FreePort(true);
  rdtest::Background peer(
      "timeout 120 python3 -c \"import socket;s=socket.socket(2,2);s.bind(('127.0.0.1'," + std::to_string(port) +
      "));open('ready','w').close();s.settimeout(60);open('dgram.out','wb').write(s.recvfrom(65535)[0]);"
      "s.settimeout(0.5)\ntry:\n  s.recvfrom(65535);open('more.out','w').close()\nexcept OSError:\n  pass\"");
  ASSERT_TRUE(rdtest::WaitForFile("ready")) << "the UDP receiver never said it was bound";
  GenericForwardPublisher p(Push("udp", port, {{"command", "PUSH"}}));
  p.publish("dock", "abc");
  peer.Wait();
  EXPECT_EQ(PyEnvelope("dgram.out"), "['algo', 'command', 'data', 'time']\ndock PUSH \"abc\" None 19\n");
  EXPECT_FALSE(std::ifstream("more.out").good());
}

TEST(ForwardPush, HttpPathAndBodyAtTheRecorder) {
  // The recorder binds a free port itself and says which once it listens.
  rdtest::Background peer("timeout 60 python3 " OV_TEST_DATA_DIR
                          "/http_recorder.py --port 0 --port-file port --out http.out --count 2");
  ASSERT_TRUE(rdtest::WaitForFile("port")) << "the HTTP recorder never said it was listening";
  const int port = std::stoi(rdtest::ReadFile("port"));
  GenericForwardPublisher p(Push("http", port, {{"endpoint", "/agv/result"}, {"wrap_mode", "raw"}}));
  p.publish("dock", "42");
  p.publish("dock", "");
  peer.Wait();
  const std::string lines = rdtest::ReadFile("http.out");
  EXPECT_EQ(lines,
            "{\"method\": \"POST\", \"path\": \"/agv/result\", \"body\": \"42\"}\n"
            "{\"method\": \"POST\", \"path\": \"/agv/result\", \"body\": \"\"}\n");
}

TEST(ForwardPush, UnreachablePeersCostNoMoreThanTheDeadline) {
  // Empty host or port 0: nothing is sent, at once.
  for (auto cfg : {Push("tcp_forward", 0), Push("udp", 0), Push("tcp_forward", 9)}) {
    if (cfg.port == 9) cfg.host.clear();
    GenericForwardPublisher p(cfg);
    const auto t0 = Clock::now();
    p.publish("a", "b");
    EXPECT_LT(MsSince(t0), 100);
  }
  // A closed port: back at the connection error, long before the deadline.
  {
    GenericForwardPublisher p(Push("tcp_forward", rdtest::FreePort()));
    const auto t0 = Clock::now();
    p.publish("a", "b");
    EXPECT_LT(MsSince(t0), 1000);
  }
  // A peer that never reads, timeout 0: the send stalls and ends near 1 s
  // (the upper bound leaves room for a loaded machine and a sanitizer build,
  // where moving the 16 MiB left to send after each partial write takes
  // seconds; without the deadline the send would wait for the peer for ever).
  {
    const int port = rdtest::FreePort();
    rdtest::PortBlocker silent(port);
    ASSERT_TRUE(silent.ok());
    PublisherConfig cfg = Push("tcp_forward", port, {{"wrap_mode", "raw"}});
    cfg.timeout_ms = 0;
    GenericForwardPublisher p(cfg);
    const auto t0 = Clock::now();
    p.publish("a", std::string(16 << 20, 'x'));
    const long ms = MsSince(t0);
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 60000);
  }
}

TEST(ForwardPush, WrappedPayloads) {
  struct Case {
    std::string result, source, data;
  };
  for (const Case& c : {Case{"abc", "", "\"abc\""}, Case{"42", "s", "42"}, Case{"", "", "\"\""},
                        Case{"[1, {\"z\":0,\"a\":1}]", "", "[1,{\"a\":1,\"z\":0}]"}, Case{"null", "", "null"},
                        // no JSON (a NUL byte): kept whole as text
                        Case{std::string("{\"a\":1}\0tail", 12), "", "\"{\\\"a\\\":1}\\u0000tail\""}}) {
    const std::string p = forward::BuildPayload("A", c.result, c.source, "CMD", "wrapped", "2026-01-02 03:04:05");
    const std::string src = c.source.empty() ? "" : ",\"source\":\"" + c.source + "\"";
    EXPECT_EQ(p, "{\"algo\":\"A\",\"command\":\"CMD\",\"data\":" + c.data + src + ",\"time\":\"2026-01-02 03:04:05\"}");
  }
  EXPECT_EQ(forward::BuildPayload("A", "x y", "s", "CMD", "raw", ""), "x y");
  // Neither JSON nor UTF-8: still forwarded, the stray bytes replaced.
  EXPECT_EQ(forward::BuildPayload("A", "ok\xff", "", "C", "wrapped", "t"),
            "{\"algo\":\"A\",\"command\":\"C\",\"data\":\"ok\xEF\xBF\xBD\",\"time\":\"t\"}");
}

TEST(ForwardPush, OptionChecksAndModes) {
  struct Case {
    std::string type, value, error;
  };
  const std::string range = "max_http_body_bytes must be in [1, 1048576]";
  const std::string digits = "max_http_body_bytes must be an unsigned decimal integer";
  for (const Case& c :
       {Case{"http", "1048577", range}, Case{"http", "0", range}, Case{"http", "12k", digits},
        Case{"http", "-1", digits}, Case{"http", "+5", digits}, Case{"http", " 5", digits}, Case{"http", "", digits},
        Case{"http", "99999999999999999999999", digits}, Case{"http", "1048576", ""}, Case{"http", "00065536", ""},
        Case{"udp", "12k", ""}, Case{"tcp_forward", "0", ""}}) {
    std::string error;
    try {
      GenericForwardPublisher p(Push(c.type, 1, {{"max_http_body_bytes", c.value}}));
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.type << " " << c.value;
  }
  GenericForwardPublisher http(Push("http", 1));
  EXPECT_EQ(http.transport(), GenericForwardPublisher::Transport::Http);
  EXPECT_EQ(GenericForwardPublisher(Push("udp", 1)).transport(), GenericForwardPublisher::Transport::Udp);
  EXPECT_EQ(GenericForwardPublisher(Push("tcp", 1)).transport(), GenericForwardPublisher::Transport::Tcp);
  EXPECT_EQ(GenericForwardPublisher(Push("udp", 1, {{"mode", "bogus"}})).mode(), "push");
  EXPECT_EQ(http.prepareUpdate(Push("http", 1, {{"command", "X"}})), nullptr);  // push: rebuilt
  // Serve mode: port checks come before any thread; a busy port fails to bind.
  PublisherConfig zero = Push("tcp_forward", 0, {{"mode", "serve"}});
  EXPECT_THROW(
      {
        try {
          GenericForwardPublisher p(zero);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "GenericForwardPublisher serve port must be positive");
          throw;
        }
      },
      std::invalid_argument);
  const int busy = rdtest::FreePort();
  rdtest::PortBlocker blocker(busy);
  PublisherConfig bind = Push("tcp_forward", busy, {{"mode", " Serve\t"}});
  bind.host.clear();
  try {
    GenericForwardPublisher p(bind);
    FAIL() << "bound a busy port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "GenericForwardPublisher failed to bind 0.0.0.0:" + std::to_string(busy) +
                                         ", error=Address already in use");
  }
}

TEST(ForwardPush, PrepareUpdateInServeMode) {
  const int port = rdtest::FreePort();
  PublisherConfig base = Push("tcp_forward", port, {{"mode", "serve"}});
  GenericForwardPublisher p(base);
  EXPECT_EQ(p.mode(), "serve");
  PublisherConfig opts = base;
  opts.options["command"] = "GET_RESULT";
  opts.options["mode"] = "SERVE";
  opts.timeout_ms = 77;
  EXPECT_NE(p.prepareUpdate(opts), nullptr);
  auto changed = [&](void (*edit)(PublisherConfig&)) {
    PublisherConfig c = base;
    edit(c);
    return p.prepareUpdate(c) == nullptr;
  };
  EXPECT_TRUE(changed([](PublisherConfig& c) { c.port += 1; }));
  EXPECT_TRUE(changed([](PublisherConfig& c) { c.host = "0.0.0.0"; }));
  EXPECT_TRUE(changed([](PublisherConfig& c) { c.type = "udp"; }));
  EXPECT_TRUE(changed([](PublisherConfig& c) { c.enabled = false; }));
  EXPECT_TRUE(changed([](PublisherConfig& c) { c.options["mode"] = "push"; }));
  PublisherConfig bad = Push("http", 1, {{"max_http_body_bytes", "0"}});
  const int hp = rdtest::FreePort();
  GenericForwardPublisher h(Push("http", hp, {{"mode", "serve"}}));
  bad.port = hp;
  bad.options["mode"] = "serve";
  EXPECT_THROW(h.prepareUpdate(bad), std::invalid_argument);
}

TEST(ForwardPush, FactoryEntriesAndDescriptors) {
  std::vector<std::string> types;
  for (const auto& d : ProtocolPublisherFactory::descriptors()) types.push_back(d.type);
  auto at = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  ASSERT_LT(at("tcp_forward"), static_cast<long>(types.size()));
  EXPECT_LT(at("mongoose_tcp"), at("http"));
  EXPECT_LT(at("http"), at("udp"));
  EXPECT_LT(at("udp"), at("tcp_forward"));
  for (const char* t : {"http", "udp", "tcp_forward"}) {
    auto pub = ProtocolPublisherFactory::create(Push(t, 1));
    EXPECT_NE(std::dynamic_pointer_cast<GenericForwardPublisher>(pub), nullptr) << t;
  }
  const ProtocolDescriptor u = GenericForwardPublisher::descriptorUdp();
  EXPECT_EQ(u.listen_transport, "udp");
  EXPECT_EQ(u.display_name, "UDP 转发");
  EXPECT_EQ(u.fields.size(), 4u);
  const ProtocolDescriptor h = GenericForwardPublisher::descriptorHttp();
  ASSERT_EQ(h.fields.size(), 6u);
  EXPECT_EQ(h.fields[4].name, "endpoint");
  EXPECT_EQ(h.fields[5].default_value, "65536");
  EXPECT_EQ(GenericForwardPublisher::descriptorTcp().category, "generic");
  EXPECT_TRUE(GenericForwardPublisher::descriptorTcp().listen_transport.empty());
}

// A push that fails leaves one warning naming the publisher, the peer and
// why: a closed port refuses, a peer that accepts and never answers an HTTP
// request leaves it without a reply once the fixed 5 s are up.
TEST(ForwardPush, FailedSendsAreWarned) {
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  const int silent = rdtest::FreePort();
  rdtest::Background nc("timeout 60 nc -l 127.0.0.1 " + std::to_string(silent) + " > /dev/null");
  ASSERT_TRUE(rdtest::WaitListening(silent));
  struct Case {
    const char* type;
    int port;
    std::string peer, reason;
  };
  const int closed = rdtest::FreePort();
  const std::string c = std::to_string(closed), s = std::to_string(silent);
  const std::vector<Case> cases = {
      {"tcp", closed, "tcp://127.0.0.1:" + c, "refused"},
      {"tcp_forward", closed, "tcp://127.0.0.1:" + c, "refused"},
      {"http", closed, "http://127.0.0.1:" + c + "/result", "refused"},
      {"http", silent, "http://127.0.0.1:" + s + "/result", "no reply within 5000 ms"},
  };
  for (const auto& k : cases) {
    const auto publisher = ProtocolPublisherFactory::create(Push(k.type, k.port));
    ASSERT_NE(publisher, nullptr) << k.type;
    publisher->publish("a", "b");
    const std::string line =
        std::string("[warning] publisher fwd (") + k.type + ") send to " + k.peer + " failed: " + k.reason + "\n";
    EXPECT_TRUE(moduleLog.Has(line)) << line << moduleLog.Text();
  }
  // A peer that answers with an error status took the bytes but not the result.
  rdtest::Background failing("timeout 60 python3 " OV_TEST_DATA_DIR
                             "/http_recorder.py --port 0 --port-file port500 --out http500.out --status 500");
  ASSERT_TRUE(rdtest::WaitForFile("port500")) << "the HTTP peer never said which port it listens on";
  const std::string port500 = rdtest::Shell("cat port500");
  const auto publisher = ProtocolPublisherFactory::create(Push("http", std::stoi(port500)));
  ASSERT_NE(publisher, nullptr);
  publisher->publish("a", "b");
  const std::string line =
      "[warning] publisher fwd (http) send to http://127.0.0.1:" + port500 + "/result failed: answered HTTP 500\n";
  EXPECT_TRUE(moduleLog.Has(line)) << line << moduleLog.Text();
}

namespace {

// A mongoose_tcp trigger "robot" on port trigger and an http push to each
// (name, port) given.
std::string RobotWithHttpPushes(int trigger, const std::vector<std::pair<std::string, int>>& pushes) {
  std::string publishers;
  for (const auto& p : pushes) {
    publishers += std::string(publishers.empty() ? "" : ",") + "{\"name\":\"" + p.first +
                  "\",\"type\":\"http\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(p.second) + "}";
  }
  return "{\"triggers\":[{\"name\":\"robot\",\"type\":\"mongoose_tcp\",\"listen_host\":\"127.0.0.1\",\"listen_port\":" +
         std::to_string(trigger) + "}],\"publishers\":[" + publishers + "]}";
}

// Waits (bounded) until file holds text: a push is in flight once its peer
// holds the request.
bool WaitForText(const std::string& file, const std::string& text) {
  for (int i = 0; i < 3000 && rdtest::ReadFile(file).find(text) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return rdtest::ReadFile(file).find(text) != std::string::npos;
}

}  // namespace

// A stop waits for a handler that still sends its result, but each send ends
// at the latest its own bound after the stop began: two http pushes to peers
// that accept and never answer, one after the other, hold the stop once, not
// twice. The first runs out its 5 s; the second is cut short when those 5 s,
// counted from the stop, are up.
TEST(ForwardPush, StopBoundsTheSendsItWaitsFor) {
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  ResultDispatcher& d = ResultDispatcher::instance();
  d.registerTriggerHandler("cam", [&d](const TriggerRequest&) {
    d.dispatchResult("algo", "{\"x\":1}");
    return TriggerResponse();
  });
  const int trigger = rdtest::FreePort(), slow1 = rdtest::FreePort(), slow2 = rdtest::FreePort();
  rdtest::Background peer1("timeout 60 nc -l 127.0.0.1 " + std::to_string(slow1) + " > slow1.out");
  rdtest::Background peer2("timeout 60 nc -l 127.0.0.1 " + std::to_string(slow2) + " > /dev/null");
  ASSERT_TRUE(rdtest::WaitListening(slow1));
  ASSERT_TRUE(rdtest::WaitListening(slow2));
  ASSERT_TRUE(d.configureFromJson(RobotWithHttpPushes(trigger, {{"first", slow1}, {"second", slow2}})));
  ASSERT_TRUE(rdtest::WaitListening(trigger));
  rdtest::Background client("printf '{\"target\":\"cam\"}' | timeout 30 nc -N 127.0.0.1 " + std::to_string(trigger));
  ASSERT_TRUE(WaitForText("slow1.out", "{\"x\":1}"));
  ASSERT_TRUE(d.configureFromJson("{}"));
  d.unregisterTriggerHandler("cam");
  const std::string peer = "http://127.0.0.1:";
  EXPECT_NE(moduleLog.Text().find("publisher first (http) send to " + peer + std::to_string(slow1) +
                       "/result failed: no reply within 5000 ms"),
            std::string::npos)
      << moduleLog.Text();
  EXPECT_NE(moduleLog.Text().find("publisher second (http) send to " + peer + std::to_string(slow2) +
                       "/result failed: cut short by a stop"),
            std::string::npos)
      << moduleLog.Text();
}

// A send cut short by a stop within a second of the publisher's last warning
// is held back by the one-line-a-second limit; the publisher's stop writes
// it. One handler dispatches twice to a peer that takes requests and never
// answers: the first send runs out its 5 s, the second is cut short at once.
TEST(ForwardPush, StopWritesTheCutItHeldBack) {
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  ResultDispatcher& d = ResultDispatcher::instance();
  d.registerTriggerHandler("cam", [&d](const TriggerRequest&) {
    d.dispatchResult("algo", "{\"x\":1}");
    d.dispatchResult("algo", "{\"x\":2}");
    return TriggerResponse();
  });
  const int trigger = rdtest::FreePort(), silent = rdtest::FreePort();
  std::remove("silent.out");
  // Accepts every connection, notes what it reads, answers nothing.
  rdtest::Background peer(
      "timeout 60 python3 -c 'import socket,sys\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((\"127.0.0.1\", " + std::to_string(silent) + ")); s.listen(16); kept=[]\n"
      "while True:\n"
      "  c,_=s.accept(); kept.append(c); d=c.recv(65536)\n"
      "  open(\"silent.out\",\"ab\").write(d)\n'");
  ASSERT_TRUE(rdtest::WaitListening(silent));
  ASSERT_TRUE(d.configureFromJson(RobotWithHttpPushes(trigger, {{"mes", silent}})));
  ASSERT_TRUE(rdtest::WaitListening(trigger));
  rdtest::Background client("printf '{\"target\":\"cam\"}' | timeout 30 nc -N 127.0.0.1 " + std::to_string(trigger));
  ASSERT_TRUE(WaitForText("silent.out", "{\"x\":1}"));
  ASSERT_TRUE(d.configureFromJson("{}"));
  d.unregisterTriggerHandler("cam");
  const std::string failed = "publisher mes (http) send to http://127.0.0.1:" + std::to_string(silent) + "/result failed: ";
  EXPECT_TRUE(moduleLog.Has(failed + "no reply within 5000 ms\n")) << moduleLog.Text();
  EXPECT_TRUE(moduleLog.Has(failed + "cut short by a stop\n")) << moduleLog.Text();
}
