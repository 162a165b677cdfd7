// The persistent TCP trigger on loopback: framing, the busy and oversize
// replies, reply routing, lifecycle, and soft-pack and VREK-A controllers
// end to end through the dispatcher's configuration.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ResultDispatcher.h"
#include "rd_endpoints.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "triggers/PersistentTcpTrigger.h"
#include "wire/TcpMessageCodec.h"

using namespace result_dispatcher;

namespace {

// A codec that shows the framing: each message comes back as "<message>|"
// + code + "|" + message text (CR and LF written as \r and \n), each error as
// "ERR:" + text, one per line.
void RegisterEchoCodec() {
  TcpMessageCodec c;
  c.parse = [](const std::string& payload, const TriggerConfig& config, uint64_t seq) {
    TcpTriggerRequest r;
    r.options = config.options;
    r.request_id = std::to_string(seq);
    r.param = payload;
    if (payload == "bad") {
      r.parse_ok = false;
      r.parse_error = "bad message";
    }
    if (payload.rfind("all:", 0) == 0) r.options["reply_scope"] = "all";
    if (payload.rfind("flag:", 0) == 0) {
      r.options["reply_scope"] = "";
      r.options["broadcast_result"] = "yes";
    }
    return r;
  };
  c.buildReply = [](const TcpTriggerRequest& r, const TriggerResponse& resp, const TriggerConfig&) -> std::string {
    if (r.param == "silent") return std::string();
    std::string shown;
    for (char ch : r.param)
      shown += ch == '\n' ? std::string("\\n") : (ch == '\r' ? std::string("\\r") : std::string(1, ch));
    return "<" + shown + ">|" + std::to_string(resp.code) + "|" + resp.message + "\n";
  };
  c.buildErrorReply = [](const TcpTriggerRequest&, const std::string& e, const TriggerConfig& config) {
    if (config.options.count("throw_on_error")) throw std::runtime_error("formatting broke");
    return "ERR:" + e + "\n";
  };
  TcpMessageCodecRegistry::registerCodec("test_echo", c);
}

TriggerConfig Cfg(int port, OptionMap options = {}) {
  TriggerConfig c;
  c.name = "pt";
  c.type = "persistent_tcp";
  c.listen_host = "127.0.0.1";
  c.listen_port = port;
  c.default_target = "cam0";
  if (!options.count("codec_type") && !options.count("codec")) options["codec_type"] = "test_echo";
  c.options = std::move(options);
  return c;
}

TriggerResponse Ok(const TriggerRequest&) { return TriggerResponse{}; }

using Client = rdtest::TcpClient;

// Whatever arrives within ms.
std::string Drain(Client& c, int ms) { return c.Read(SIZE_MAX, ms); }

struct Running {
  explicit Running(OptionMap options = {}, TriggerHandler h = Ok) : port(rdtest::FreePort()) {
    RegisterEchoCodec();
    ok = trigger.start(Cfg(port, std::move(options)), std::move(h));
  }
  int port;
  bool ok = false;
  PersistentTcpTrigger trigger;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(PersistentTcpFraming, DelimiterCases) {
  struct Case {
    const char* name;
    OptionMap options;
    std::vector<std::string> sends;  // sent apart, 30 ms between them
    std::vector<std::string> messages;
  } cases[] = {
      {"two in one segment", {}, {"a\nb\n"}, {"a", "b"}},
      {"one CR dropped", {}, {"a\r\nb\r\r\n"}, {"a", "b\\r"}},
      {"empty frames skipped", {}, {"\n\r\n\nc\n"}, {"c"}},
      {"split over reads", {}, {"hel", "lo", "\nw", "orld\n"}, {"hello", "world"}},
      {"CR LF delimiter", {{"request_delimiter", "\r\n"}}, {"a\nb\r\nc\r", "\n"}, {"a\\nb", "c"}},
      {"hash delimiter", {{"request_delimiter", "##"}}, {"x#y##z#", "#"}, {"x#y", "z"}},
      {"line framing word", {{"request_framing", "line"}}, {"p\nq\n"}, {"p", "q"}},
  };
  for (const auto& c : cases) {
    Running r(c.options);
    ASSERT_TRUE(r.ok) << c.name;
    Client cl(r.port);
    ASSERT_TRUE(cl.ok());
    for (const auto& s : c.sends) {
      cl.Send(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::vector<std::string> want;
    for (const auto& m : c.messages) want.push_back("<" + m + ">|0|ok");
    EXPECT_EQ(Sorted(cl.Lines(want.size())), Sorted(want)) << c.name;
    EXPECT_EQ(Drain(cl, 100), "") << c.name;
  }
}

TEST(PersistentTcpFraming, ReadBufferCases) {
  struct Case {
    const char* name;
    OptionMap options;
  } cases[] = {
      {"__raw__ delimiter", {{"request_delimiter", " __RAW__ "}}},
      {"__read_buffer__ delimiter", {{"request_delimiter", "__read_buffer__"}}},
      {"packet", {{"request_framing", "packet"}}},
      {"READ", {{"request_framing", "READ"}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(PersistentTcpTrigger::UseReadBufferFraming(Cfg(1, c.options))) << c.name;
    Running r(c.options);
    ASSERT_TRUE(r.ok) << c.name;
    Client cl(r.port);
    cl.Send("x\ny\n");  // one read: one message, its final LF kept
    EXPECT_EQ(cl.Lines(1), std::vector<std::string>{"<x\\ny\\n>|0|ok"}) << c.name;
    cl.Send("z\r");  // one trailing CR dropped
    EXPECT_EQ(cl.Lines(1), std::vector<std::string>{"<z>|0|ok"}) << c.name;
  }
  // The codec name selects read-buffer framing too ("vreka_tcp" does not).
  struct Sel {
    OptionMap options;
    bool read_buffer;
  } sel[] = {
      {{{"codec_type", "vrekA_codec"}}, true},
      {{{"codec_type", " VREKA "}}, true},
      {{{"codec_type", "vreka_tcp"}}, false},
      {{{"codec", "vreka"}}, true},
      {{{"codec_type", "json"}, {"codec", "vreka"}}, false},  // codec_type is read first
      {{{"request_framing", "line"}}, false},
      {{}, false},
  };
  for (const auto& s : sel) EXPECT_EQ(PersistentTcpTrigger::UseReadBufferFraming(Cfg(1, s.options)), s.read_buffer);
}

TEST(PersistentTcpFraming, RequestBufferLimit) {
  const rdtest::LogCapture tcpLog("ResultDispatcherTcp");
  Running r(OptionMap{{"max_request_bytes", "8"}});
  ASSERT_TRUE(r.ok);
  Client cl(r.port);
  cl.Send("12345678");  // exactly the limit stays buffered
  EXPECT_EQ(Drain(cl, 200), "");
  EXPECT_FALSE(tcpLog.Has("refused"));
  cl.Send("9");  // one more: the codec's error reply, buffer emptied, a warning
  EXPECT_EQ(cl.Lines(1), std::vector<std::string>{"ERR:request buffer too large"});
  EXPECT_TRUE(tcpLog.HasLine("[warning] trigger pt (persistent_tcp) refused an over-limit request from 127.0.0.1:",
                             ": 9 bytes, limit 8: 123456789\n"))
      << tcpLog.Text();
  // Waiting for the rest of a request is told at debug level only.
  EXPECT_FALSE(tcpLog.Has("[info] PersistentTcp waiting for delimiter")) << tcpLog.Text();
  EXPECT_TRUE(tcpLog.Has("[debug] PersistentTcp waiting for delimiter")) << tcpLog.Text();
  cl.Send("0\nok\n");  // the refused request ends; the connection stays usable
  EXPECT_EQ(cl.Lines(1), std::vector<std::string>{"<ok>|0|ok"});
  // Two refused requests in one segment: an error reply each.
  cl.Send("123456789\nabcdefghij\nok2\n");
  EXPECT_EQ(cl.Lines(3),
            (std::vector<std::string>{"ERR:request buffer too large", "ERR:request buffer too large", "<ok2>|0|ok"}));
  // An error reply that cannot be built: nothing is sent, the buffer goes,
  // the connection stays open.
  Running t(OptionMap{{"max_request_bytes", "4"}, {"throw_on_error", "1"}});
  ASSERT_TRUE(t.ok);
  Client c2(t.port);
  c2.Send("123456");
  EXPECT_EQ(Drain(c2, 200), "");
  EXPECT_FALSE(c2.closed());
  c2.Send("7\nab\n");
  EXPECT_EQ(c2.Lines(1), std::vector<std::string>{"<ab>|0|ok"});
}

// A request still without its delimiter when its connection closes, or when
// the trigger stops, is warned with the endpoint, the peer, its size and its
// first bytes.
TEST(PersistentTcpFraming, RequestCutShortIsWarned) {
  const rdtest::LogCapture tcpLog("ResultDispatcherTcp");
  Running r;
  ASSERT_TRUE(r.ok);
  {
    Client c(r.port);
    c.Send("one\npart\tial");
    EXPECT_EQ(c.Lines(1), std::vector<std::string>{"<one>|0|ok"});
  }
  ASSERT_TRUE(tcpLog.WaitFor("at its close")) << tcpLog.Text();
  EXPECT_TRUE(tcpLog.HasLine("[warning] trigger pt (persistent_tcp) dropped 8 bytes received from 127.0.0.1:",
                             " and not yet cut into a request, at its close: part\\tial\n"))
      << tcpLog.Text();
  Client d(r.port);
  d.Send("two\n" + std::string(100, 'h'));
  EXPECT_EQ(d.Lines(1), std::vector<std::string>{"<two>|0|ok"});
  r.trigger.stop();
  EXPECT_TRUE(tcpLog.HasLine("[warning] trigger pt (persistent_tcp) dropped 100 bytes received from 127.0.0.1:",
                             " and not yet cut into a request, at the stop: " + std::string(64, 'h') + "...\n"))
      << tcpLog.Text();
}

// A request over the limit gets one error reply and is dropped up to and
// including its delimiter, however it is split and whether or not its
// delimiter came with it; the handler never sees a piece of it, and the
// next request is served as usual.
TEST(PersistentTcpFraming, OverLimitRequestIsDroppedToItsDelimiter) {
  struct Case {
    const char* delim;
    std::vector<std::string> sends;  // sent apart: the error reply is read after the first
  };
  const std::string big(40, 'x');
  const std::vector<Case> cases = {
      {"\n", {big, "yyyy", "zz\nok\n"}},
      {"\n", {big + "\nok\n"}},
      {"\n", {std::string(17, 'x'), "\nok\n"}},
      {"\r\n", {big, "y\ry\ny\r", "\nok\r\n"}},
      {"\r\n", {std::string(17, 'x') + "\r\nok\r\n"}},
      {"##", {std::string(17, 'x') + "#", "#ok##"}},
      {"##", {big + "#", "y#y", "##ok##"}},
      {"##", {big + "##ok##"}},
  };
  for (const auto& c : cases) {
    std::mutex m;
    std::vector<std::string> seen;
    Running r(OptionMap{{"max_request_bytes", "16"}, {"request_delimiter", c.delim}}, [&](const TriggerRequest& q) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(q.param);
      return TriggerResponse{};
    });
    ASSERT_TRUE(r.ok) << c.delim;
    Client cl(r.port);
    ASSERT_TRUE(cl.ok());
    // A request exactly at the limit is served, the limit not counting the
    // delimiter, also when the delimiter comes apart.
    const std::string at_limit(16, 'a');
    cl.Send(at_limit + c.delim[0]);
    cl.Send(c.delim + 1);
    EXPECT_EQ(cl.Lines(1), std::vector<std::string>{"<" + at_limit + ">|0|ok"}) << c.delim;
    for (size_t i = 0; i < c.sends.size(); ++i) {
      cl.Send(c.sends[i]);
      if (i == 0 && c.sends.size() > 1) {
        EXPECT_EQ(cl.Lines(1), std::vector<std::string>{"ERR:request buffer too large"}) << c.delim;
      }
      // Pauses cut the request into segments of their own.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::vector<std::string> want;
    if (c.sends.size() == 1) want.push_back("ERR:request buffer too large");
    want.push_back("<ok>|0|ok");
    EXPECT_EQ(cl.Lines(want.size()), want) << c.delim << " " << c.sends.size();
    EXPECT_EQ(Drain(cl, 100), "") << c.delim;
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{at_limit, "ok"})) << c.delim << " " << c.sends.size();
  }
}

// 67 requests in one write (one more than two running and 64 waiting) and
// 10,000, read fast and slowly: every request is answered, none busy.
TEST(PersistentTcpServe, BurstOnOneConnectionIsAnsweredInFull) {
  Running r;
  ASSERT_TRUE(r.ok);
  const rdtest::LogCapture tcpLog("ResultDispatcherTcp");
  struct Case {
    int n;
    bool slowly;
  } cases[] = {{67, false}, {10000, false}, {10000, true}};
  for (const auto& c : cases) {
    rdtest::BurstPeer p(r.port, c.slowly);
    ASSERT_TRUE(p.ok());
    p.Send(rdtest::NumberedLines("q", c.n));
    std::vector<std::string> want;
    for (int i = 0; i < c.n; ++i) want.push_back("<q" + std::to_string(i) + ">|0|ok");
    EXPECT_EQ(Sorted(p.Lines(c.n)), Sorted(want)) << c.n << " slowly=" << c.slowly;
  }
  EXPECT_FALSE(tcpLog.Has("queue saturated")) << tcpLog.Text();
}

// Four connections hold their share of the queue (16 each: two run, 62
// wait) with one more request waiting in each; a fifth one's third request
// finds the queue full: the replies to its first two go out, then the busy
// reply, then the connection closes, and what it sent after is dropped.
TEST(PersistentTcpServe, BusyWhenOthersFillTheQueue) {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  auto handler = [&](const TriggerRequest&) {
    std::unique_lock<std::mutex> lock(m);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    return TriggerResponse{};
  };
  Running r({}, handler);
  ASSERT_TRUE(r.ok);
  const rdtest::LogCapture tcpLog("ResultDispatcherTcp");
  std::vector<std::unique_ptr<Client>> others;
  for (int k = 0; k < 4; ++k) {
    others.push_back(std::make_unique<Client>(r.port));
    others.back()->Send(rdtest::NumberedLines("o" + std::to_string(k) + "-", 17));
    if (k > 0) continue;
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 2; }));
  }
  ASSERT_TRUE(rdtest::WaitAllRead("sport = :" + std::to_string(r.port)));
  Client last(r.port);
  last.Send("v0\nv1\nover\nleft\n");
  ASSERT_TRUE(tcpLog.WaitFor("PersistentTcp request rejected: queue saturated, conn_id=")) << tcpLog.Text();
  EXPECT_TRUE(tcpLog.Has(", active=2, queued=64, rejected=1")) << tcpLog.Text();
  EXPECT_EQ(last.Read(1, 300), "");  // the busy reply waits for the two before it
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  }
  const std::vector<std::string> got = last.Lines(3, 10000);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Sorted({got[0], got[1]}), (std::vector<std::string>{"<v0>|0|ok", "<v1>|0|ok"}));
  EXPECT_EQ(got[2], "<over>|-429|trigger server busy");
  EXPECT_TRUE(last.WaitClosed());
  EXPECT_EQ(Drain(last, 0), "");  // "left" was dropped
  // The others' requests taken are answered. Their 17th is taken when a
  // reply of theirs is settled, which may come before the worker that
  // settled it took its next task from the full queue: then it is answered
  // busy, after the others.
  for (int k = 0; k < 4; ++k) {
    const std::string tag = "<o" + std::to_string(k) + "-";
    std::vector<std::string> got = others[k]->Lines(17, 10000);
    ASSERT_EQ(got.size(), 17u) << k;
    const std::string last = got.back();
    got.pop_back();
    if (last == tag + "16>|-429|trigger server busy") {
      std::vector<std::string> want;
      for (int i = 0; i < 16; ++i) want.push_back(tag + std::to_string(i) + ">|0|ok");
      EXPECT_EQ(Sorted(got), Sorted(want)) << k;
      continue;
    }
    got.push_back(last);
    std::vector<std::string> want;
    for (int i = 0; i < 17; ++i) want.push_back(tag + std::to_string(i) + ">|0|ok");
    EXPECT_EQ(Sorted(got), Sorted(want)) << k;
  }
}

// Twenty connections bursting 2,000 lines of 100 bytes each and reading
// slowly (a 4 KiB receive buffer): some meet a queue full of the others'
// requests while they still send, and their last bytes are never read.
// Those read the replies to their requests taken before, the busy reply,
// then the end of stream, never a reset; the others get every reply.
TEST(PersistentTcpServe, ShedSlowReadersGetTheirRepliesTheBusyReplyThenTheEnd) {
  // A little work per request, so the queue fills however fast the machine is.
  Running r({}, [](const TriggerRequest&) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    return TriggerResponse{};
  });
  ASSERT_TRUE(r.ok);
  constexpr int kPeers = 20, kLines = 2000;
  const auto line = rdtest::ShedLine;
  const rdtest::SlowBurst burst = rdtest::RunSlowBurst(r.port, kPeers, kLines);
  ASSERT_TRUE(burst.connected);
  const auto& peers = burst.peers;
  int shed = 0;
  for (int k = 0; k < kPeers; ++k) {
    std::vector<std::string> got = burst.lines[k];
    ASSERT_FALSE(got.empty()) << k << ": " << std::strerror(peers[k]->Ending());
    const std::string last = got.back();
    const bool busy = last == "<" + line(k, static_cast<int>(got.size()) - 1) + ">|-429|trigger server busy";
    if (busy) got.pop_back();
    shed += busy ? 1 : 0;
    EXPECT_TRUE(busy || got.size() == kLines) << k << ": " << got.size() << " lines, the last " << last << ", then "
                                              << std::strerror(peers[k]->Ending());
    // The requests taken are the first ones, each answered once.
    std::vector<std::string> want;
    for (size_t i = 0; i < got.size(); ++i) want.push_back("<" + line(k, static_cast<int>(i)) + ">|0|ok");
    EXPECT_TRUE(Sorted(got) == Sorted(want)) << k;
    if (busy) {
      EXPECT_EQ(peers[k]->Ending(), 0) << k << ": " << std::strerror(peers[k]->Ending());
    }
  }
  EXPECT_GT(shed, 0);
}

TEST(PersistentTcpServe, RepliesForFailuresAndScopes) {
  std::atomic<int> calls{0};
  auto handler = [&](const TriggerRequest& q) -> TriggerResponse {
    ++calls;
    if (q.param == "throw") throw std::runtime_error("boom");
    return TriggerResponse{0, "done", ""};
  };
  Running r({{"reply_scope", " self "}}, handler);
  ASSERT_TRUE(r.ok);
  Client a(r.port), b(r.port), c(r.port);
  // Each client is known to be accepted once its own request came back.
  for (Client* cl : {&a, &b, &c}) {
    cl->Send("ping\n");
    ASSERT_EQ(cl->Lines(1), std::vector<std::string>{"<ping>|0|done"});
  }
  a.Send("throw\n");
  EXPECT_EQ(a.Lines(1), std::vector<std::string>{"<throw>|-500|trigger request failed"});
  a.Send("bad\n");
  EXPECT_EQ(a.Lines(1), std::vector<std::string>{"ERR:bad message"});
  a.Send("silent\nafter\n");
  EXPECT_EQ(a.Lines(1), std::vector<std::string>{"<after>|0|done"});
  // Request scope "all" overrides the trigger's "self"; the broadcast
  // reaches every client, the requester included.
  b.Send("all:x\n");
  for (Client* cl : {&a, &b, &c}) EXPECT_EQ(cl->Lines(1), std::vector<std::string>{"<all:x>|0|done"});
  // An empty scope falls to the yes/no options.
  c.Send("flag:y\n");
  for (Client* cl : {&a, &b, &c}) EXPECT_EQ(cl->Lines(1), std::vector<std::string>{"<flag:y>|0|done"});
  EXPECT_EQ(Drain(a, 100) + Drain(b, 1) + Drain(c, 1), "");

  // Trigger scope " Broadcast ": everybody; parse failures only to the sender.
  Running all(OptionMap{{"reply_scope", " Broadcast "}});
  ASSERT_TRUE(all.ok);
  // Clients connect one after the other; each is known to be accepted once
  // its own request came back (to it and to the clients before it).
  std::vector<std::unique_ptr<Client>> in;
  for (int i = 1; i <= 3; ++i) {
    in.push_back(std::make_unique<Client>(all.port));
    const std::string hello = "hello" + std::to_string(i);
    in.back()->Send(hello + "\n");
    for (auto& each : in) ASSERT_EQ(each->Lines(1), std::vector<std::string>{"<" + hello + ">|0|ok"});
  }
  Client& x = *in[0];
  Client& y = *in[1];
  Client& z = *in[2];
  y.Send("hi\n");
  for (Client* cl : {&x, &y, &z}) EXPECT_EQ(cl->Lines(1), std::vector<std::string>{"<hi>|0|ok"});
  z.Send("bad\n");
  EXPECT_EQ(z.Lines(1), std::vector<std::string>{"ERR:bad message"});
  EXPECT_EQ(Drain(x, 150) + Drain(y, 1), "");

  // Without a handler every well-formed request gets code -1.
  RegisterEchoCodec();
  PersistentTcpTrigger bare;
  const int port = rdtest::FreePort();
  ASSERT_TRUE(bare.start(Cfg(port), TriggerHandler()));
  Client n(port);
  n.Send("m\n");
  EXPECT_EQ(n.Lines(1), std::vector<std::string>{"<m>|-1|trigger handler not configured"});
}

TEST(PersistentTcpServe, ClientGoneBeforeItsReply) {
  auto slow = [](const TriggerRequest& q) {
    if (q.param.rfind("all:", 0) == 0 || q.param == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return TriggerResponse{};
  };
  Running r({}, slow);
  ASSERT_TRUE(r.ok);
  {
    Client gone(r.port);
    gone.Send("slow\n");
  }
  Client stay(r.port), also(r.port);
  {
    Client gone2(r.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone2.Send("all:b\n");
  }
  for (Client* cl : {&stay, &also}) EXPECT_EQ(cl->Lines(1), std::vector<std::string>{"<all:b>|0|ok"});
  stay.Send("next\n");
  EXPECT_EQ(stay.Lines(1), std::vector<std::string>{"<next>|0|ok"});
}

TEST(PersistentTcpLifecycle, StartStopRestartAndPortInUse) {
  RegisterEchoCodec();
  const int port = rdtest::FreePort();
  PersistentTcpTrigger t;
  const TriggerConfig json_cfg = [&] {
    TriggerConfig c = Cfg(port);
    c.options = {};  // the json_line codec: request_id is the request index
    return c;
  }();
  ASSERT_TRUE(t.start(json_cfg, [](const TriggerRequest&) { return TriggerResponse{0, "first", "r"}; }));
  // start on a running trigger keeps the old configuration and handler
  EXPECT_TRUE(t.start(Cfg(rdtest::FreePort()), [](const TriggerRequest&) { return TriggerResponse{0, "second", ""}; }));
  {
    Client c(port);
    c.Send("{}\n{}\n");
    const auto lines = Sorted(c.Lines(2));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("message":"first","request_id":"1")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("request_id":"2")"), std::string::npos) << lines[1];
  }
  t.stop();
  t.stop();  // harmless
  EXPECT_FALSE(Client(port).ok());
  ASSERT_TRUE(t.start(json_cfg, [](const TriggerRequest&) { return TriggerResponse{0, "again", ""}; }));
  {
    Client c(port);
    c.Send("{}\n");
    const auto lines = c.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("message":"again","request_id":"1")"), std::string::npos) << lines[0];
  }
  t.stop();

  const int busy = rdtest::FreePort();
  rdtest::PortBlocker blocker(busy);
  ASSERT_TRUE(blocker.ok());
  PersistentTcpTrigger u;
  EXPECT_FALSE(u.start(Cfg(busy), Ok));
  u.stop();
}

TEST(PersistentTcpLifecycle, PeersHoldingTheConnection) {
  Running r;
  ASSERT_TRUE(r.ok);
  const std::string p = std::to_string(r.port);
  // socat keeps the connection while the two messages trickle in.
  const std::string viaSocat = rdtest::Shell(
      "(printf 'one\\n'; sleep 0.3; printf 'tw'; sleep 0.2; printf 'o\\n'; "
      "sleep 0.5) | timeout 5 socat -t 1 - TCP:127.0.0.1:" +
      p + " 2>/dev/null");
  EXPECT_EQ(viaSocat, "<one>|0|ok\n<two>|0|ok\n");
  const std::string viaNc = rdtest::Shell(
      "(printf 'a\\r\\n'; sleep 0.3; printf 'b\\r\\n'; sleep 0.5) | timeout 5 nc -q 1 "
      "127.0.0.1 " +
      p + " 2>/dev/null");
  EXPECT_EQ(viaNc, "<a>|0|ok\n<b>|0|ok\n");
}

// Soft-pack and VREK-A controllers through the dispatcher's configuration;
// the robot side is a Python client.
TEST(PersistentTcpEndToEnd, SoftpackAndVrekAControllers) {
  ResultDispatcher& d = ResultDispatcher::instance();
  d.registerTriggerHandler("cam0", [](const TriggerRequest& q) {
    TriggerResponse r;
    // Two poses as column-major matrices: yaw 90 at (100,-50,800) and the
    // identity at (10,20,30), wrapped in "result".
    r.result = R"({"result":{"results":[)"
               R"([0,1,0,0,-1,0,0,0,0,0,1,0,100,-50,800,1],[1,0,0,0,0,1,0,0,0,0,1,0,10,20,30,1]]}})";
    r.message = q.param;
    return r;
  });
  const int pf = rdtest::FreePort(), pp = rdtest::FreePort(), pv = rdtest::FreePort();
  ResultDispatcherConfig cfg;
  const auto trig = rdtest::TriggerOn;
  cfg.triggers.push_back(trig("formal", "softpack_json", pf, {}));
  cfg.triggers.push_back(
      trig("pendrel", "persistent_tcp", pp,
           {{"codec_type", "pendrel_softpack_json"}, {"request_framing", "line"}, {"pose_decimals", "1"}}));
  cfg.triggers.push_back(trig("seat", "vrekA", pv, {}));
  ASSERT_TRUE(d.configure(cfg));

  const std::string script = R"PY(
import json, socket, sys
pf, pp, pv = (int(a) for a in sys.argv[1:4])

def recv_until(s, pred):
    buf = b""
    s.settimeout(3)
    while not pred(buf):
        chunk = s.recv(4096)
        if not chunk:
            break
        buf += chunk
    return buf

def objects(buf):
    out, dec, text = [], json.JSONDecoder(), buf.decode()
    i = 0
    while i < len(text):
        j = text.find("{", i)
        if j < 0:
            break
        obj, i = dec.raw_decode(text, j)
        out.append(obj)
    return out

# Formal: one request at a time on a kept-open connection.
s = socket.create_connection(("127.0.0.1", pf))
for req in (b'{"action":"3D","type":2}', b'\x7f\x7f{"action":"3d","type":"4","send_count":1}'):
    s.sendall(req)
    print(json.dumps(objects(recv_until(s, lambda b: b.count(b"}") >= 1))[0], separators=(",", ":")))
s.close()

# Pendrel: three pipelined lines, with and without the header.
s = socket.create_connection(("127.0.0.1", pp))
s.sendall(b'{"action":"3D","request_id":"a"}\n\x7f\x7f{"action":"3D","request_id":"b"}\n{"action":"2D"}\n')
buf = recv_until(s, lambda b: b.count(b"\x7f\x7f") >= 3 and b.endswith(b"}"))
print(sorted(json.dumps(o, separators=(",", ":")) for o in objects(buf)))
print(buf.count(b"\x7f\x7f"))
s.close()

# VREK-A: seat request, fixed-slot frame back.
s = socket.create_connection(("127.0.0.1", pv))
s.sendall(b"3D12\r\n")
print(recv_until(s, lambda b: b.endswith(b"AOK")).decode())
s.close()
)PY";
  const std::string path = "client.py";
  std::ofstream(path) << script;
  const std::string out = rdtest::Shell("timeout 20 python3 " + path + " " + std::to_string(pf) + " " +
                                        std::to_string(pp) + " " + std::to_string(pv) + " 2>&1");
  EXPECT_EQ(
      out,
      "{\"result\":2,\"type\":2,\"pos\":[100.0,-50.0,800.0,90.0,10.0,20.0,30.0,0.0]}\n"
      "{\"result\":1,\"type\":\"4\",\"pos\":[100.0,-50.0,800.0,90.0]}\n"
      "['{\"result\":0,\"pos\":[0,0,0,0]}', '{\"result\":2,\"pos\":[100.0,-50.0,800.0,90.0,10.0,20.0,30.0,0.0]}', "
      "'{\"result\":2,\"pos\":[100.0,-50.0,800.0,90.0,10.0,20.0,30.0,0.0]}']\n"
      "3\n"
      "3DA2A-100A-50A800A90A-10A20A30A0AOK\n");
  ASSERT_TRUE(d.configure(ResultDispatcherConfig{}));
  d.unregisterTriggerHandler("cam0");
}

// Clients that send one request and shut down their sending side at once
// still read the whole reply, however long the handler takes.
TEST(PersistentTcpServe, HalfClosingClientsGetTheWholeReply) {
  Running r({}, [](const TriggerRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the run outlasts the client's close
    return TriggerResponse{};
  });
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(rdtest::HalfClosingPeersMiss(r.port, "TRIGGER,1\n", "<TRIGGER,1>|0|ok\n"), std::vector<std::string>{});
}

// A controller that keeps its connection for many requests, then sends one
// more and half-closes: every reply arrives, in order, then the end.
TEST(PersistentTcpServe, KeptOpenClientThatHalfClosesGetsEveryReply) {
  Running r;
  ASSERT_TRUE(r.ok);
  Client c(r.port);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 50; ++i) {
    c.Send("T" + std::to_string(i) + "\n");
    ASSERT_EQ(c.Lines(1), std::vector<std::string>{"<T" + std::to_string(i) + ">|0|ok"});
  }
  c.Send("last\n");
  c.ShutdownWrite();
  EXPECT_EQ(c.Lines(1), std::vector<std::string>{"<last>|0|ok"});
  EXPECT_TRUE(c.WaitClosed());
}
