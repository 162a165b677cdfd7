// Rule-defined trigger servers on loopback: TCP framings, UDP senders, HTTP
// through curl and raw requests, the busy reply, replies to all clients,
// stop during a handler call and restart numbering.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "rules/RuleParser.h"
#include "rules/RuleTrigger.h"

using namespace result_dispatcher;
using namespace result_dispatcher::rule;
using Clock = std::chrono::steady_clock;

namespace {

ProtocolRule Rule(const std::string& trigger_json) {
  const std::string text = R"({"schema_version":1,"id":"net1","trigger":)" + trigger_json + "}";
  RuleLoadResult r = ParseProtocolRuleText(text, "net1.json");
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
  return r.rule;
}

TriggerConfig Config(int port, OptionMap options = {}) {
  TriggerConfig c;
  c.name = "rt";
  c.listen_host = "127.0.0.1";
  c.listen_port = port;
  c.default_target = "cam0";
  c.options = std::move(options);
  return c;
}

TriggerHandler Echo() {
  return [](const TriggerRequest& r) {
    TriggerResponse resp;
    resp.result = r.param;
    return resp;
  };
}

// A latch the handler waits on, so the executor can be filled.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void Open() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  TriggerHandler Handler() {
    return [this](const TriggerRequest& r) {
      ++entered;
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [this] { return open; });
      TriggerResponse resp;
      resp.result = r.param;
      return resp;
    };
  }
};

using Client = rdtest::TcpClient;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t p; (p = s.find('\n', pos)) != std::string::npos; pos = p + 1) out.push_back(s.substr(pos, p - pos));
  std::sort(out.begin(), out.end());
  return out;
}

std::string Curl(const std::string& args) {
  return rdtest::Shell("timeout 10 curl -s -S --max-time 8 " + args + " 2>&1");
}

const char* const kLineRule = R"({"framing":{"mode":"delimiter"},"request":{"encoding":"text"},
    "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.raw}#${ctx.seq}"}],
    "reply_frame":{"suffix":"\n"}})";

}  // namespace

TEST(RuleTriggerNet, TcpFramesSplitAndPipelined) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(kLineRule));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  Client c(port);
  ASSERT_TRUE(c.ok());
  // Two frames and half of a third in one segment.
  c.Send("A\nB\nC");
  EXPECT_EQ(Lines(c.Read(8)), (std::vector<std::string>{"A#1", "B#2"}));
  EXPECT_EQ(c.Read(1, 200), "");  // the half frame waits
  c.Send("D\n");
  EXPECT_EQ(c.Read(5), "CD#3\n");
  t.stop();
  // A restart counts from 1 again.
  ASSERT_TRUE(t.start(Config(port), Echo()));
  Client d(port);
  d.Send("X\n");
  EXPECT_EQ(d.Read(4), "X#1\n");
  // A second start while serving keeps the first configuration.
  EXPECT_TRUE(t.start(Config(rdtest::FreePort()), nullptr));
  d.Send("Y\n");
  EXPECT_EQ(d.Read(4), "Y#2\n");
}

TEST(RuleTriggerNet, LengthPrefixAndJsonFraming) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"length_prefix","length_bytes":4,"max_bytes":2097152},
        "request":{"encoding":"text"},
        "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.len}"}],
        "reply_frame":{"length_bytes":2}})"));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  Client c(port);
  const size_t n = 1 << 20;
  std::string frame = std::string("\x00\x10\x00\x00", 4) + std::string(n, 'm');
  for (size_t off = 0; off < frame.size(); off += 1024) c.Send(frame.substr(off, 1024));
  EXPECT_EQ(c.Read(9), std::string("\x00\x07", 2) + "1048576");
  t.stop();

  RuleTrigger j(Rule(R"({"framing":{"mode":"json"},
        "commands":[{"name":"c","when":"${req.json.k} == 1","action":"ack","reply":"one"},
                    {"name":"d","when":{"op":"always"},"action":"ack","reply":"other"}],
        "reply_frame":{"suffix":"\n"}})"));
  ASSERT_TRUE(j.start(Config(port), Echo()));
  Client e(port);
  e.Send(R"({"k":1} {"k":"}"}[3)");
  EXPECT_EQ(Lines(e.Read(10)), (std::vector<std::string>{"one", "other"}));
  e.Send("]");
  EXPECT_EQ(e.Read(6), "other\n");
}

// Json framing answers documents whose text is not UTF-8 (Latin-1, GBK): the
// request is handed over byte for byte, and its JSON view reads each stray
// byte as U+FFFD. A document that is not JSON is passed over and logged.
TEST(RuleTriggerNet, JsonFramingAnswersTextThatIsNotUtf8) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"json"},
        "commands":[{"name":"go","when":"${req.json.cmd} == go","action":"ack",
                     "reply":"${req.json.n} ${req.json.name}|${req.raw}"},
                    {"name":"d","when":{"op":"always"},"action":"ack","reply":"other"}],
        "reply_frame":{"suffix":"\n"}})"));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  const std::string latin1 = "{\"cmd\":\"go\",\"n\":1,\"name\":\"F\xf6rder\"}";
  const std::string gbk = "{\"cmd\":\"go\",\"n\":2,\"name\":\"\xb2\xe2\xca\xd4\"}";
  Client c(port);
  c.Send(latin1 + "{n:1}" + gbk);
  EXPECT_EQ(c.Lines(2), (std::vector<std::string>{"1 F\xef\xbf\xbdrder|" + latin1,
                                                  "2 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|" + gbk}));
  c.Send(R"({"cmd":"go","n":3,"name":"x"})");
  EXPECT_EQ(c.Lines(1), (std::vector<std::string>{R"(3 x|{"cmd":"go","n":3,"name":"x"})"}));
  EXPECT_TRUE(ruleLog.HasLine(
      "[warning] trigger rt (net1 tcp_server) passed over a document that is not JSON from 127.0.0.1:", ": {n:1}\n"))
      << ruleLog.Text();
}

// Elsewhere in a string the 0x5C second byte of a GBK character escapes the
// byte after it, as a backslash does in JSON: before a byte that is no JSON
// escape (誠x) the document is no JSON and is passed over with a warning;
// before n it reads as a newline (誠n: U+FFFD and a newline).
TEST(RuleTriggerNet, GbkBackslashInsideAString) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"json"},
        "commands":[{"name":"go","when":{"op":"always"},"action":"ack","reply":{"name":"${req.json.name}"}}],
        "reply_frame":{"suffix":"\n"}})"));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  Client c(port);
  c.Send("{\"n\":1,\"name\":\"\xd5\x5cx\"}{\"n\":2,\"name\":\"\xd5\x5cn\"}{\"n\":3,\"name\":\"ok\"}");
  EXPECT_EQ(c.Lines(2), (std::vector<std::string>{"{\"name\":\"\xef\xbf\xbd\\n\"}", "{\"name\":\"ok\"}"}));
  EXPECT_TRUE(ruleLog.HasLine(
      "[warning] trigger rt (net1 tcp_server) passed over a document that is not JSON from 127.0.0.1:",
      ": {\"n\":1,\"name\":\"?\\x\"}\n"))
      << ruleLog.Text();
}

// Json framing reads a backslash as JSON does, also the second byte 0x5C
// of a GBK character (誠 is D5 5C): before a closing quote it escapes it, so
// the document stays open and takes in the valid one after it. Nothing goes
// in silence: the bytes a connection held when it closed, or when the
// trigger stopped, are warned with the endpoint, the peer, their count and
// their first bytes; a document refused over the limit quotes its first
// bytes.
TEST(RuleTriggerNet, BytesHeldAtACloseOrAStopAreWarned) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"json","max_bytes":40},
        "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.json.n}"}],
        "reply_frame":{"suffix":"\n"}})"));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  const std::string endpoint = "[warning] trigger rt (net1 tcp_server) ";
  {
    Client c(port);
    c.Send("{\"n\":1,\"name\":\"\xd5\x5c\"}{\"n\":2}");
    EXPECT_EQ(c.Read(1, 200), "");  // neither is answered: the string never ends
  }
  ASSERT_TRUE(ruleLog.WaitFor("at its close")) << ruleLog.Text();
  EXPECT_TRUE(ruleLog.HasLine(endpoint + "dropped 26 bytes received from 127.0.0.1:",
                              " and not yet cut into a request, at its close: {\"n\":1,\"name\":\"?\\\"}{\"n\":2}\n"))
      << ruleLog.Text();
  Client d(port);
  d.Send("{\"n\":4,\"pad\":\"" + std::string(40, 'y') + "\"}{\"n\":5}{\"n\":6,");
  EXPECT_EQ(d.Read(2), "5\n");
  EXPECT_TRUE(ruleLog.HasLine(endpoint + "refused an over-limit request from 127.0.0.1:",
                              ", limit 40: {\"n\":4,\"pad\":\"yyyyyyyy"))
      << ruleLog.Text();
  t.stop();
  EXPECT_TRUE(ruleLog.HasLine(endpoint + "dropped 7 bytes received from 127.0.0.1:",
                              " and not yet cut into a request, at the stop: {\"n\":6,\n"))
      << ruleLog.Text();
}

// A frame over the limit, sent in pieces with pauses, is dropped to its end
// (its delimiter, the length its header gives, the bracket that closes it):
// no reply and no handler call for any piece of it, though its later pieces
// look like frames; the next frame is answered.
TEST(RuleTriggerNet, OverLimitFrameIsDroppedToItsEnd) {
  struct Case {
    const char* framing;
    const char* encoding;
    std::vector<std::string> over;  // sent apart
    std::string next;
    std::string param;  // what the handler gets for next
  };
  const std::vector<Case> cases = {
      {R"({"mode":"delimiter","max_bytes":16})", "text", {std::string(40, 'x'), "yyy\n"}, "ok\n", "ok"},
      {R"({"mode":"json","max_bytes":32})", "json", {R"([{"k":"a"},{"k":"b"},{"k":"c"},)", R"({"k":"frag"}])"},
       R"({"k":"ok"})", R"({"k":"ok"})"},
  };
  for (const auto& c : cases) {
    const rdtest::LogCapture ruleLog("ResultDispatcherRule");
    const int port = rdtest::FreePort();
    RuleTrigger t(Rule(std::string(R"({"framing":)") + c.framing + R"(,"request":{"encoding":")" + c.encoding +
                       R"("},"commands":[{"name":"c","when":{"op":"always"},"request":{"param":"${req.raw}"},
                           "reply":"${req.raw}"}],"reply_frame":{"suffix":"\n"}})"));
    std::mutex m;
    std::vector<std::string> seen;
    ASSERT_TRUE(t.start(Config(port), [&](const TriggerRequest& r) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(r.param);
      TriggerResponse resp;
      resp.result = r.param;
      return resp;
    }));
    Client cl(port);
    ASSERT_TRUE(cl.ok());
    for (const auto& piece : c.over) {
      cl.Send(piece);
      EXPECT_EQ(cl.Read(1, 150), "") << c.framing;  // nothing for it; the pause cuts a segment
    }
    cl.Send(c.next);
    EXPECT_EQ(cl.Read(c.param.size() + 1), c.param + "\n") << c.framing;
    EXPECT_EQ(cl.Read(1, 100), "") << c.framing;
    EXPECT_TRUE(ruleLog.HasLine("[warning] trigger rt (net1 tcp_server) refused an over-limit request from 127.0.0.1:",
                                " bytes, limit "))
        << c.framing << "\n" << ruleLog.Text();
    t.stop();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, std::vector<std::string>{c.param}) << c.framing;
  }
}

// A length header declaring more than the limit leaves no way to find the
// next frame: the frames before it are answered, the connection is closed
// with a warning naming the length, and nothing after the header reaches the
// handler, whether it came at once or byte by byte. Other connections go on.
TEST(RuleTriggerNet, LengthOverTheLimitClosesTheConnection) {
  const rdtest::LogCapture log("ResultDispatcherRule");
  ASSERT_TRUE(log.ok());
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"length_prefix","length_bytes":4,"max_bytes":16},
        "request":{"encoding":"text"},
        "commands":[{"name":"c","when":{"op":"always"},"request":{"param":"${req.raw}"},"reply":"${req.raw}"}],
        "reply_frame":{"suffix":"\n"}})"));
  std::mutex m;
  std::vector<std::string> seen;
  ASSERT_TRUE(t.start(Config(port), [&](const TriggerRequest& r) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(r.param);
    return TriggerResponse{};
  }));
  std::string stream = std::string("\x00\x00\x00\x03ok1", 7) + std::string("\x7f\xff\xff\xff", 4);
  for (int i = 0; i < 1000; ++i) stream += std::string("\x00\x00\x00\x02no", 6);
  for (const bool bytewise : {false, true}) {
    Client cl(port);
    ASSERT_TRUE(cl.ok());
    if (bytewise) {
      for (char b : stream) cl.Send(std::string(1, b));
    } else {
      cl.Send(stream);
    }
    EXPECT_EQ(cl.Read(4), "ok1\n") << bytewise;
    EXPECT_TRUE(cl.WaitClosed()) << bytewise;
    EXPECT_TRUE(log.WaitFor("declared 2147483647 bytes, more than max_bytes 16")) << log.Text();
  }
  Client other(port);
  other.Send(std::string("\x00\x00\x00\x03ok2", 7));
  EXPECT_EQ(other.Read(4), "ok2\n");
  t.stop();
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"ok1", "ok1", "ok2"}));
}

// What the rule log tells of what a peer sent and nothing answered: a
// json document over the limit with its own size (not what came after it
// in the same read), a frame whose length header declares no bytes, an
// HTTP request cut short by the peer's close, and a declared length past
// 64 bits as over the limit.
TEST(RuleTriggerNet, RefusedAndUnfinishedRequestsAreWarnedWithWhatTheyWere) {
  const std::string tcp = "[warning] trigger rt (net1 tcp_server) ";
  const std::string http = "[warning] trigger rt (net1 http_server) ";
  {
    const rdtest::LogCapture ruleLog("ResultDispatcherRule");
    const int port = rdtest::FreePort();
    RuleTrigger t(Rule(R"({"framing":{"mode":"json","max_bytes":1000},
          "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.json.n}"}],
          "reply_frame":{"suffix":"\n"}})"));
    ASSERT_TRUE(t.start(Config(port), Echo()));
    Client c(port);
    const std::string over = "{\"n\":1,\"pad\":\"" + std::string(1001 - 16, 'x') + "\"}";
    ASSERT_EQ(over.size(), 1001u);
    c.Send(over + " {\"n\":2,\"pad\":\"" + std::string(40, 'y') + "\"} {\"n\":3}");
    EXPECT_EQ(c.Lines(2), (std::vector<std::string>{"2", "3"}));
    EXPECT_TRUE(ruleLog.HasLine(tcp + "refused an over-limit request from 127.0.0.1:", ": 1001 bytes, limit 1000: "))
        << ruleLog.Text();
  }
  {
    const rdtest::LogCapture ruleLog("ResultDispatcherRule");
    const int port = rdtest::FreePort();
    RuleTrigger t(Rule(R"({"framing":{"mode":"length_prefix","length_bytes":2},"request":{"encoding":"text"},
          "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.raw}"}],
          "reply_frame":{"suffix":"\n"}})"));
    ASSERT_TRUE(t.start(Config(port), Echo()));
    Client c(port);
    c.Send(std::string("\0\0\0\2ok", 6));
    EXPECT_EQ(c.Lines(1), std::vector<std::string>{"ok"});
    EXPECT_TRUE(ruleLog.WaitFor("whose length header declared no bytes")) << ruleLog.Text();
    EXPECT_TRUE(
        ruleLog.HasLine(tcp + "passed over a frame whose length header declared no bytes from 127.0.0.1:", "\n"))
        << ruleLog.Text();
  }
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"transport":"http_server","max_http_body_bytes":1000,"http_content_type":"text/plain",
        "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.raw}"}]})"));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  {
    Client c(port);
    c.Send("POST /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
    EXPECT_EQ(c.Read(1, 200), "");  // nothing to answer yet
  }
  ASSERT_TRUE(ruleLog.WaitFor("at its close")) << ruleLog.Text();
  EXPECT_TRUE(ruleLog.HasLine(http + "dropped 55 bytes received from 127.0.0.1:",
                              " and not yet cut into a request, at its close: POST /cut HTTP/1.1\\r\\n"))
      << ruleLog.Text();
  {
    Client c(port);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n");
    EXPECT_NE(c.Read(400, 3000).find("HTTP/1.1 413"), std::string::npos);
  }
  EXPECT_TRUE(ruleLog.HasLine(http + "refused an over-limit request from 127.0.0.1:", ": over the limit, limit 1000\n"))
      << ruleLog.Text();
  EXPECT_FALSE(ruleLog.Has("18446744073709551615")) << ruleLog.Text();
}

TEST(RuleTriggerNet, UdpAnswersEachSender) {
  const int port = rdtest::FreePort(true);
  RuleTrigger t(Rule(R"({"transport":"udp_server","request":{"encoding":"text"},
        "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"pong:${req.raw}"}]})"));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  std::vector<std::string> out(2);
  std::vector<std::thread> th;
  for (int i = 0; i < 2; ++i) {
    th.emplace_back([&, i] {
      out[i] = rdtest::Shell("printf 'p" + std::to_string(i) +
                             "' | timeout 5 socat -t 2 - UDP:127.0.0.1:" + std::to_string(port));
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(out[0], "pong:p0");
  EXPECT_EQ(out[1], "pong:p1");
}

TEST(RuleTriggerNet, HttpQueryBodyAndLimits) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"transport":"http_server","max_http_body_bytes":1000,"http_content_type":"text/plain",
        "commands":[
          {"name":"none","when":"${req.json.q} == none","action":"ack","reply":{"type":"none"}},
          {"name":"boom","when":"${req.json.q} == boom"},
          {"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.raw}"}]})"));
  ASSERT_TRUE(t.start(Config(port),
                      [](const TriggerRequest&) -> TriggerResponse { throw std::runtime_error("handler failed"); }));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(Curl("'" + base + "/x?a=1&b=x+y%21'"), R"({"a":"1","b":"x y!"})");
  EXPECT_EQ(Curl("-d 'hello body' " + base + "/"), "hello body");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code} %{content_type}' '" + base + "/?z=1'"), "200 text/plain");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' '" + base + "/?q=none'"), "204");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' '" + base + "/?q=boom'"), "500");
  // Chunked bodies are decoded before they become the frame.
  std::ofstream("chunk.txt") << std::string(600, 'c');
  EXPECT_EQ(Curl("-H 'Transfer-Encoding: chunked' --data-binary @chunk.txt " + base + "/"), std::string(600, 'c'));
  // 414: a query longer than the body limit.
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  EXPECT_EQ(Curl("-w ' %{http_code}' '" + base + "/?a=" + std::string(1200, 'q') + "'"),
            R"({"code":-414,"message":"HTTP request URI exceeds configured limit"} 414)");
  EXPECT_TRUE(ruleLog.HasLine("[warning] trigger rt (net1 http_server) refused an over-limit request from 127.0.0.1:",
                              ": 1202 bytes, limit 1000\n"))
      << ruleLog.Text();
  // 413 as soon as the head declares too much, before any body byte.
  {
    Client c(port);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    const std::string reply = c.Read(400, 3000);
    EXPECT_NE(reply.find("HTTP/1.1 413 Payload Too Large"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_NE(reply.find(R"({"code":-413,"message":"HTTP request body exceeds configured limit"})"), std::string::npos);
    EXPECT_TRUE(c.WaitClosed());
  }
  // 411: a POST without any length.
  {
    Client c(port);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = c.Read(400, 3000);
    EXPECT_NE(reply.find("HTTP/1.1 411 Length Required"), std::string::npos) << reply;
    EXPECT_TRUE(c.WaitClosed());
  }
  // 431: a head that never ends within 16384 bytes.
  {
    Client c(port);
    c.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(17000, 'h'));
    const std::string reply = c.Read(400, 3000);
    EXPECT_NE(reply.find("HTTP/1.1 431"), std::string::npos) << reply;
    EXPECT_NE(reply.find("HTTP request headers exceed configured limit"), std::string::npos);
    EXPECT_TRUE(c.WaitClosed());
  }
}

// A request that asks to close (HTTP/1.0, or Connection: close) is answered
// with Connection: close and its connection closes after the reply, which
// comes from a worker; one that asks to keep it gets its next request
// answered on it. Checked with a client that reads until the close, and curl.
TEST(RuleTriggerNet, HttpClosesWhenTheRequestAsks) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"transport":"http_server",
        "commands":[{"name":"c","when":{"op":"always"},"action":"trigger","request":{"param":"${req.raw}"},
                     "reply":"got ${res.raw}"}]})"));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  struct Case {
    const char* what;
    std::vector<std::string> requests;
    std::vector<std::string> bodies;
  } cases[] = {
      {"HTTP/1.0", {"GET /?a=1 HTTP/1.0\\r\\n\\r\\n"}, {R"(got {"a":"1"})"}},
      {"HTTP/1.1 close", {"POST / HTTP/1.1\\r\\nConnection: close\\r\\nContent-Length: 2\\r\\n\\r\\nhi"}, {"got hi"}},
      {"keep-alive, then close",
       {"POST / HTTP/1.0\\r\\nConnection: keep-alive\\r\\nContent-Length: 1\\r\\n\\r\\nx",
        "GET /?b=2 HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n"},
       {"got x", R"(got {"b":"2"})"}},
      // A malformed request behind one still waiting for its reply is not
      // answered ahead of it: that reply closes the connection instead.
      {"refused behind a pending request", {"GET /?a=1 HTTP/1.1\\r\\n\\r\\nBAD\\r\\n\\r\\n"}, {R"(got {"a":"1"})"}},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string out = rdtest::HttpUntilClose(port, c.requests, &closed);
    EXPECT_TRUE(closed) << c.what << ": " << out;
    std::string want;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      const bool last = i + 1 == c.bodies.size();
      want += std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: ") +
              (last ? "close" : "keep-alive") + "\r\nContent-Length: " + std::to_string(c.bodies[i].size()) +
              "\r\n\r\n" + c.bodies[i];
    }
    EXPECT_EQ(out, want) << c.what;
  }
  // A refusal closes the connection: what follows it is not answered again.
  bool closed = false;
  const std::string refusal = R"({"code":-411,"message":"Content-Length or chunked transfer encoding is required"})";
  EXPECT_EQ(rdtest::HttpUntilClose(port, {"POST / HTTP/1.1\\r\\n\\r\\n\\x01 GET / HTTP/1.1\\r\\n\\r\\n"}, &closed),
            "HTTP/1.1 411 Length Required\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                std::to_string(refusal.size()) + "\r\n\r\n" + refusal);
  EXPECT_TRUE(closed);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const char* form : {"--http1.0", "-H 'Connection: close'"}) {
    const std::string out = Curl(std::string("-i ") + form + " -d hey " + base + "/");
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << form << ": " << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "got hey") << form;
  }
}

TEST(RuleTriggerNet, HttpBodyLimitSettings) {
  const int port = rdtest::FreePort();
  auto http = [](const std::string& limit) {
    return R"({"transport":"http_server","max_http_body_bytes":)" + limit +
           R"(,"commands":[{"name":"c","when":{"op":"always"},"action":"ack"}]})";
  };
  for (uint64_t bad : {0ull, 1048577ull}) {
    ProtocolRule r = Rule(http("100"));  // the parser refuses these; a built rule may still hold them
    r.trigger.max_http_body_bytes = bad;
    RuleTrigger t(r);
    EXPECT_FALSE(t.start(Config(port), Echo())) << bad;
  }
  for (const char* bad : {"0", "", "+5", "1048577", "12x"}) {
    RuleTrigger t(Rule(http("100")));
    EXPECT_FALSE(t.start(Config(port, {{"max_http_body_bytes", bad}}), Echo())) << bad;
  }
  RuleTrigger ok(Rule(http("100")));
  EXPECT_TRUE(ok.start(Config(port, {{"max_http_body_bytes", "1048576"}}), Echo()));
  ok.stop();
  // The option is not examined for other transports.
  RuleTrigger tcp(Rule(kLineRule));
  EXPECT_TRUE(tcp.start(Config(port, {{"max_http_body_bytes", "bad"}}), Echo()));
  tcp.stop();
  // A port in use fails the start.
  rdtest::PortBlocker blocker(port);
  RuleTrigger busy(Rule(kLineRule));
  EXPECT_FALSE(busy.start(Config(port), Echo()));
}

namespace {

// Whether lines are tag0, tag1, ... tag<n-1>, in this order.
bool InOrder(const std::vector<std::string>& lines, const std::string& tag, size_t n) {
  if (lines.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (lines[i] != tag + std::to_string(i)) return false;
  }
  return true;
}

const char* const kEchoRule = R"({"framing":{"mode":"delimiter"},"request":{"encoding":"text"},
    "commands":[{"name":"c","when":{"op":"always"},"action":"trigger","request":{"param":"${req.raw}"},
                 "reply":"${res.raw}"}],
    "reply_frame":{"suffix":"\n"}})";

}  // namespace

// 10,000 lines in one write, far past the queue: every line is answered, in
// the order of the lines, however fast the peer reads.
TEST(RuleTriggerNet, BurstOnOneConnectionIsAnsweredInFull) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(kEchoRule));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  for (const bool slowly : {false, true}) {
    rdtest::BurstPeer p(port, slowly);
    ASSERT_TRUE(p.ok());
    p.Send(rdtest::NumberedLines("L", 10000));
    const std::vector<std::string> lines = p.Lines(10000);
    EXPECT_TRUE(InOrder(lines, "L", 10000)) << "slowly=" << slowly << ", lines=" << lines.size()
                                            << (lines.empty() ? std::string() : ", first " + lines[0]);
  }
  EXPECT_FALSE(ruleLog.Has("queue saturated")) << ruleLog.Text();
}

// Two connections bursting at once are both answered in full, and a third
// one sending a single line meanwhile is answered while they still run.
TEST(RuleTriggerNet, TwoBurstsAndAThirdConnection) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(kEchoRule));
  std::atomic<int> runs{0};
  ASSERT_TRUE(t.start(Config(port), [&runs](const TriggerRequest& r) {
    ++runs;
    // A little work per burst line, so the bursts outlast the third request.
    if (r.param != "T") std::this_thread::sleep_for(std::chrono::microseconds(500));
    TriggerResponse resp;
    resp.result = r.param;
    return resp;
  }));
  const int n = 2000;
  rdtest::BurstPeer a(port, false), b(port, false);
  ASSERT_TRUE(a.ok() && b.ok());
  a.Send(rdtest::NumberedLines("A", n));
  b.Send(rdtest::NumberedLines("B", n));
  // The third connection once the bursts are being served.
  for (int i = 0; i < 6000 && runs < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Client c(port);
  c.Send("T\n");
  EXPECT_EQ(c.Lines(1, 30000), std::vector<std::string>{"T"});
  EXPECT_LT(runs, 2 * n + 1);  // answered before the bursts were done
  EXPECT_TRUE(InOrder(a.Lines(n), "A", n));
  EXPECT_TRUE(InOrder(b.Lines(n), "B", n));
  EXPECT_EQ(runs, 2 * n + 1);
}

// A connection that meets a queue full of other connections' frames is
// answered busy: after the replies to its frames taken before, then it
// closes, and the rest of what it sent is dropped. The others hold their
// share of the queue each, with one frame more waiting.
TEST(RuleTriggerNet, SaturatedByOthersRepliesThenBusyThenClose) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"delimiter"},"request":{"encoding":"text"},
        "commands":[{"name":"c","when":{"op":"always"},"request":{"param":"${req.raw}"},
                     "reply":"${req.raw} ${res.code}:${res.message}"}],
        "reply_frame":{"suffix":"\n"}})"));
  Gate gate;
  ASSERT_TRUE(t.start(Config(port), gate.Handler()));
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  // Four connections of 17 frames: 16 of each are taken (two run, 62 wait),
  // the 17th waits in its connection.
  std::vector<std::unique_ptr<Client>> others;
  for (int k = 0; k < 4; ++k) {
    others.push_back(std::make_unique<Client>(port));
    others.back()->Send(rdtest::NumberedLines("o" + std::to_string(k) + "-", 17));
    if (k == 0) {
      for (int i = 0; i < 6000 && gate.entered < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(gate.entered, 2);
    }
  }
  ASSERT_TRUE(rdtest::WaitAllRead("sport = :" + std::to_string(port)));
  Client d(port);
  d.Send("v0\nv1\nover\nignored\n");
  ASSERT_TRUE(ruleLog.WaitFor("RuleTrigger request rejected: queue saturated, rule=net1, conn_id=")) << ruleLog.Text();
  EXPECT_TRUE(ruleLog.Has(", active=2, queued=64, rejected=1")) << ruleLog.Text();
  EXPECT_EQ(d.Read(1, 300), "");  // nothing overtakes the replies still owed
  gate.Open();
  EXPECT_EQ(d.Lines(3, 10000), (std::vector<std::string>{"v0 0:ok", "v1 0:ok", "over -429:trigger server busy"}));
  EXPECT_TRUE(d.WaitClosed());
  // The others' frames taken are answered in order. Their 17th frame is
  // taken when a reply of theirs is settled, which may come before the
  // worker that settled it took its next task from the full queue: then it
  // gets the busy reply itself.
  for (int k = 0; k < 4; ++k) {
    const std::string tag = "o" + std::to_string(k) + "-";
    std::vector<std::string> want;
    for (int i = 0; i < 16; ++i) want.push_back(tag + std::to_string(i) + " 0:ok");
    EXPECT_EQ(others[k]->Lines(16, 10000), want) << k;
    const std::vector<std::string> last = others[k]->Lines(1, 10000);
    EXPECT_TRUE(last == std::vector<std::string>{tag + "16 0:ok"} ||
                last == std::vector<std::string>{tag + "16 -429:trigger server busy"})
        << k << ": " << (last.empty() ? "nothing" : last[0]);
  }
}

namespace {

const char* const kCodeRule = R"({"framing":{"mode":"delimiter"},"request":{"encoding":"text"},
    "commands":[{"name":"c","when":{"op":"always"},"request":{"param":"${req.raw}"},
                 "reply":"${req.raw} ${res.code}"}],
    "reply_frame":{"suffix":"\n"}})";

}  // namespace

// Twenty connections bursting 2,000 lines of 100 bytes each and reading
// slowly (a 4 KiB receive buffer) overflow the queue, so most are answered
// busy while they still send, and their last bytes are never read. Each of
// those reads the replies to its lines taken before, the busy reply, then
// the end of stream: never a reset, which would destroy the replies still
// on their way. The others are answered in full.
TEST(RuleTriggerNet, ShedSlowReadersGetTheirRepliesTheBusyReplyThenTheEnd) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(kCodeRule));
  // A little work per line, so the queue fills however fast the machine is.
  ASSERT_TRUE(t.start(Config(port), [](const TriggerRequest&) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    return TriggerResponse{};
  }));
  constexpr int kPeers = 20, kLines = 2000;
  const auto line = rdtest::ShedLine;
  const rdtest::SlowBurst burst = rdtest::RunSlowBurst(port, kPeers, kLines);
  ASSERT_TRUE(burst.connected);
  const auto& peers = burst.peers;
  int shed = 0;
  for (int k = 0; k < kPeers; ++k) {
    const std::vector<std::string>& got = burst.lines[k];
    ASSERT_FALSE(got.empty()) << k << ": " << std::strerror(peers[k]->Ending());
    const bool busy = got.back() == line(k, static_cast<int>(got.size()) - 1) + " -429";
    shed += busy ? 1 : 0;
    EXPECT_TRUE(busy || got.size() == kLines) << k << ": " << got.size() << " lines, the last " << got.back()
                                              << ", then " << std::strerror(peers[k]->Ending());
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      if (got[i] == line(k, static_cast<int>(i)) + " 0") continue;
      ADD_FAILURE() << k << ": line " << i << " is " << got[i];
      break;
    }
    if (busy) {
      EXPECT_EQ(peers[k]->Ending(), 0) << k << ": " << std::strerror(peers[k]->Ending());
    }
  }
  EXPECT_GT(shed, 0);
}

// A burst that arrives with the end of stream (whole 64 KiB reads: the end is
// seen in the pass that reads the last bytes) from peers that read nothing
// until the server stalls: 60 KB replies fill what a connection may leave
// unsent, so its next lines wait for room, and the connection is served
// until every line is answered.
TEST(RuleTriggerNet, BurstThenHalfCloseIsAnsweredInFull) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"delimiter"},"request":{"encoding":"text"},
        "commands":[{"name":"c","when":{"op":"always"},"request":{"param":"${req.raw}"},
                     "reply":"${req.raw|left:6} ${res.raw}"}],
        "reply_frame":{"suffix":"\n"}})"));
  const std::string result(60000, 'r');
  ASSERT_TRUE(t.start(Config(port), [&result](const TriggerRequest&) {
    TriggerResponse resp;
    resp.result = result;
    return resp;
  }));
  constexpr int kPeers = 3, kLines = 128;  // 1 KiB lines: 128 KiB
  std::string burst;
  for (int i = 0; i < kLines; ++i) {
    char id[8];
    std::snprintf(id, sizeof(id), "%06d", i);
    burst += id + std::string(1017, 'p') + "\n";
  }
  ASSERT_EQ(burst.size(), 2u * 65536u);
  std::vector<int> fds;
  for (int k = 0; k < kPeers; ++k) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(rdtest::ConnectLoopback(fd, port));
    fds.push_back(fd);
  }
  for (int fd : fds) {
    ASSERT_EQ(send(fd, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
    shutdown(fd, SHUT_WR);
  }
  ASSERT_TRUE(rdtest::SendQueuesOnceStalled("sport = :" + std::to_string(port)));
  std::vector<std::string> got(kPeers);
  std::vector<std::thread> readers;
  for (int k = 0; k < kPeers; ++k) {
    readers.emplace_back([&, k] {
      char b[65536];
      timeval tv{60, 0};
      setsockopt(fds[k], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      for (ssize_t n; (n = recv(fds[k], b, sizeof(b), 0)) > 0;) got[k].append(b, static_cast<size_t>(n));
    });
  }
  for (auto& r : readers) r.join();
  std::string want;
  for (int i = 0; i < kLines; ++i) {
    char id[8];
    std::snprintf(id, sizeof(id), "%06d", i);
    want += id + (" " + result) + "\n";
  }
  for (int k = 0; k < kPeers; ++k) {
    EXPECT_EQ(std::count(got[k].begin(), got[k].end(), '\n'), kLines) << k;
    EXPECT_TRUE(got[k] == want) << k;
    close(fds[k]);
  }
}

// Pipelined HTTP requests of a megabyte each behind one still running: the
// connection is read no further than the next request, so the sender is
// slowed instead of filling the server's memory (the event loop would close
// a connection holding 32 MiB unread), and every request is answered in
// order.
TEST(RuleTriggerNet, HttpPipelinedBurstIsAnsweredInFull) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"transport":"http_server","max_http_body_bytes":1048576,"request":{"encoding":"text"},
        "commands":[{"name":"c","when":{"op":"always"},"request":{"param":"${req.raw|left:4}"},
                     "reply":"${res.raw}"}]})"));
  Gate gate;
  ASSERT_TRUE(t.start(Config(port), gate.Handler()));
  const int n = 40;
  auto number = [](int i) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04d", i);
    return std::string(text);
  };
  std::string burst, want;
  for (int i = 0; i < n; ++i) {
    burst += "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + number(i) + std::string(1048572, 'b');
    want += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\n" + number(i);
  }
  rdtest::BurstPeer p(port, false);
  ASSERT_TRUE(p.ok());
  p.Send(std::move(burst));
  for (int i = 0; i < 6000 && gate.entered < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(gate.entered, 1);
  // The sender is held up once about one more request is buffered (and
  // what the sockets hold), far before the burst's 40 MiB.
  EXPECT_LT(p.SentOnceStalled(), 16u << 20);
  gate.Open();
  EXPECT_EQ(p.Bytes(want.size()), want);
}

// Replies on one connection keep the order of its requests: a quick reply
// (no command matched) waits for the handler's reply to the request before it.
TEST(RuleTriggerNet, RepliesKeepTheOrderOfTheRequests) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"json"},
        "commands":[{"name":"run","when":"${req.json.cmd} == run","action":"trigger","reply":"run ${req.json.n}"}],
        "reply_frame":{"suffix":"\n"}})"));
  Gate gate;
  ASSERT_TRUE(t.start(Config(port), gate.Handler()));
  const rdtest::LogCapture ruleLog("ResultDispatcherRule");
  Client c(port);
  c.Send(R"({"cmd":"run","n":1} {"cmd":"stop"} {"cmd":"run","n":2} {"cmd":"what"})");
  // The reply to the second request is ready while the first still runs.
  ASSERT_TRUE(ruleLog.WaitFor("RuleTrigger reply, rule=net1, command=<none>, kind=error")) << ruleLog.Text();
  gate.Open();
  const std::string unknown = R"({"code":-1,"data":"","message":"unknown command"})";
  EXPECT_EQ(c.Lines(4), (std::vector<std::string>{"run 1", unknown, "run 2", unknown}));
}

TEST(RuleTriggerNet, AllClientsGetTheReply) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"delimiter"},"request":{"encoding":"text"},"reply_scope":"all_clients",
        "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"to all: ${req.raw}"}],
        "reply_frame":{"suffix":"\n"}})"));
  ASSERT_TRUE(t.start(Config(port), Echo()));
  // Clients connect one after the other; each is known to be accepted once
  // its own frame came back (the clients before it get that frame too).
  std::vector<std::unique_ptr<Client>> in;
  for (int i = 1; i <= 3; ++i) {
    in.push_back(std::make_unique<Client>(port));
    const std::string hello = "hello " + std::to_string(i);
    in.back()->Send(hello + "\n");
    for (auto& each : in) ASSERT_EQ(each->Read(hello.size() + 9), "to all: " + hello + "\n");
  }
  in[0]->Send("news\n");
  const std::string want = "to all: news\n";
  for (auto& each : in) EXPECT_EQ(each->Read(want.size()), want);
  Client late(port);
  EXPECT_EQ(late.Read(1, 200), "");
}

// stop returns only after a running handler call has returned; its reply is
// not sent.
TEST(RuleTriggerNet, StopWaitsForTheRunningHandler) {
  const int port = rdtest::FreePort();
  RuleTrigger t(Rule(R"({"framing":{"mode":"delimiter"},"request":{"encoding":"text"},
        "commands":[{"name":"c","when":{"op":"always"}}],"reply_frame":{"suffix":"\n"}})"));
  Gate gate;
  std::atomic<bool> returned{false};
  ASSERT_TRUE(t.start(Config(port), [&](const TriggerRequest& r) {
    TriggerResponse resp = gate.Handler()(r);
    returned = true;
    return resp;
  }));
  Client c(port);
  c.Send("go\n");
  for (int i = 0; i < 6000 && gate.entered < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gate.Open();
  });
  t.stop();
  EXPECT_TRUE(returned);
  opener.join();
  EXPECT_TRUE(c.WaitClosed());
}

// Clients that send one request and shut down their sending side at once
// still read the whole reply, however long the run takes (TCP and HTTP).
TEST(RuleTriggerNet, HalfClosingClientsGetTheWholeReply) {
  const TriggerHandler slow = [](const TriggerRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the run outlasts the client's close
    TriggerResponse resp;
    resp.result = "ok7";
    return resp;
  };
  const char* const kCommands = R"("commands":[{"name":"go","when":{"op":"always"},"action":"trigger",
        "reply":{"on_success":{"type":"text","text":"R:${res.raw}"}}}])";
  {
    const int port = rdtest::FreePort();
    RuleTrigger t(Rule(std::string(R"({"framing":{"mode":"delimiter"},"request":{"encoding":"text"},)") +
                       kCommands + R"(,"reply_frame":{"suffix":"\n"}})"));
    ASSERT_TRUE(t.start(Config(port), slow));
    EXPECT_EQ(rdtest::HalfClosingPeersMiss(port, "TRIGGER,1\n", "R:ok7\n"), std::vector<std::string>{});
  }
  {
    const int port = rdtest::FreePort();
    RuleTrigger t(Rule(std::string(R"({"transport":"http_server","http_content_type":"text/plain",)") + kCommands +
                       "}"));
    ASSERT_TRUE(t.start(Config(port), slow));
    EXPECT_EQ(rdtest::HalfClosingPeersMiss(port, "GET /?a=1 HTTP/1.1\r\nHost: x\r\n\r\n",
                                           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nR:ok7"),
              std::vector<std::string>{});
  }
}
