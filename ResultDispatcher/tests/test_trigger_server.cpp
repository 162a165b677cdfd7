// The short-connection trigger server against loopback peers (nc, socat).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/ResultDispatcher.h"
#include "ov_wait_by.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "triggers/MongooseTriggerServer.h"

using namespace result_dispatcher;

namespace {

std::string Shell(const std::string& cmd) {
  std::string quoted = "'";
  for (char ch : cmd) {
    if (ch == '\'')
      quoted += "'\\''";
    else
      quoted += ch;
  }
  quoted += "'";
  FILE* p = popen(("timeout 20 bash -c " + quoted + " 2>/dev/null").c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

using rdtest::FreePort;

TriggerConfig Config(uint16_t port, OptionMap options = {}) {
  TriggerConfig c;
  c.name = "t";
  c.listen_host = "127.0.0.1";
  c.listen_port = port;
  c.default_target = "cam0";
  c.options = std::move(options);
  return c;
}

// One request through nc: the body goes out, the write side is shut, and
// everything up to the server's close is returned.
std::string Ask(uint16_t port, const std::string& body) {
  std::ofstream("req.bin", std::ios::binary) << body;
  return Shell("nc -N -w 5 127.0.0.1 " + std::to_string(port) + " < req.bin");
}

// One request from a client that keeps its side open: what the server sends
// before it closes. needs_end: the request is not whole yet, so nothing may
// come (checked after a complete exchange on another connection has been
// answered, which the server's one loop handles after these bytes) until
// the client ends its side.
std::string AskKeptOpen(uint16_t port, const std::string& body, bool needs_end) {
  rdtest::TcpClient c(port);
  if (!c.ok()) return "connect failed";
  c.Send(body);
  if (needs_end) {
    if (rdtest::HalfClosedExchange(port, "x").empty()) return "no barrier reply";
    const std::string early = c.Read(SIZE_MAX, 100);
    if (!early.empty() || c.closed()) return "answered before the end: " + early;
    c.ShutdownWrite();
  }
  std::string reply = c.Read(SIZE_MAX, 10000);
  return c.closed() ? reply : "not closed: " + reply;
}

TriggerHandler Echo() {
  return [](const TriggerRequest& r) {
    TriggerResponse resp;
    resp.result = r.target + "|" + std::to_string(r.algorithm_type) + "|" + r.param;
    return resp;
  };
}

TEST(TriggerServer, RepliesTable) {
  const std::string fallback = "{\"code\":-500,\"message\":\"trigger response failed\",\"result\":\"\"}\n";
  EXPECT_EQ(fallback.size(), 62u);
  uint16_t port = FreePort();
  MongooseTriggerServer server;
  ASSERT_TRUE(server.start(Config(port, {{"max_request_bytes", "40"}}), [](const TriggerRequest& r) {
    if (r.param == "throw") throw std::runtime_error("boom");
    if (r.param == "badutf8") return TriggerResponse{0, "ok", "\xff\xfe"};
    if (r.param == "quotes") return TriggerResponse{2, "line1\nline2", "say \"hi\"\r\n\t中文"};
    TriggerResponse resp;
    resp.result = r.target + "|" + std::to_string(r.algorithm_type) + "|" + r.param;
    return resp;
  }));
  const std::string invalid_json =
      "{\"code\":-400,\"message\":\"invalid trigger request: invalid json request\",\"result\":\"\"}\n";
  const std::string too_large = "{\"code\":-413,\"message\":\"trigger request too large\",\"result\":\"\"}\n";
  // JSON that is still open, exactly at the limit (it cannot end within it)
  // and one byte below it.
  const std::string open_at_limit = R"({"camera":"c2","param_json":")" + std::string(11, 'p');
  ASSERT_EQ(open_at_limit.size(), 40u);
  struct Case {
    std::string body;
    std::string reply;
    bool needs_end = false;  // answered only once the client ends its side
  } cases[] = {
      {R"({"camera":"c2","algorithm_type":4})", "{\"code\":0,\"message\":\"ok\",\"result\":\"c2|4|\"}\n"},
      {"START", "{\"code\":0,\"message\":\"ok\",\"result\":\"cam0|0|START\"}\n"},
      {std::string(40, 'a'), "{\"code\":0,\"message\":\"ok\",\"result\":\"cam0|0|" + std::string(40, 'a') + "\"}\n"},
      {std::string(41, 'a'), "{\"code\":-413,\"message\":\"trigger request too large\",\"result\":\"\"}\n"},
      {open_at_limit, too_large},
      {open_at_limit.substr(0, 38) + "\"x", invalid_json},
      {open_at_limit.substr(0, 39), invalid_json, true},
      {open_at_limit + "x", "{\"code\":-413,\"message\":\"trigger request too large\",\"result\":\"\"}\n"},
      {"[1,2", invalid_json, true},
      {"{\"a\" x", invalid_json},
      // A UTF-8 byte order mark before JSON: still JSON, whole when it balances.
      {"\xEF\xBB\xBF{\"camera\":\"c3\",\"algorithm_type\":5}", "{\"code\":0,\"message\":\"ok\",\"result\":\"c3|5|\"}\n"},
      {"\xEF\xBB\xBF{\"a\" x" + std::string(40, 'y'), invalid_json},
      {R"({"timeout_ms":0})",
       "{\"code\":-400,\"message\":\"invalid trigger request: timeout_ms is outside the supported "
       "range\",\"result\":\"\"}\n"},
      {"throw", "{\"code\":-500,\"message\":\"trigger handler failed\",\"result\":\"\"}\n"},
      {"badutf8", fallback},
      {"quotes", "{\"code\":2,\"message\":\"line1\\nline2\",\"result\":\"say \\\"hi\\\"\\r\\n\\t中文\"}\n"},
  };
  for (const auto& c : cases) {
    std::string reply = Ask(port, c.body);
    EXPECT_EQ(reply, c.reply) << c.body;
    // Always exactly one line, parseable by an independent reader.
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1) << c.body;
    auto j = nlohmann::json::parse(reply);
    EXPECT_EQ(j.size(), 3u);
    // The same from a client that keeps its side open.
    EXPECT_EQ(AskKeptOpen(port, c.body, c.needs_end), c.reply) << c.body;
  }
  server.stop();
}

// A refused request is warned with the endpoint, the peer and the size.
TEST(TriggerServer, OverLimitRequestIsWarned) {
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  uint16_t port = FreePort();
  MongooseTriggerServer server;
  ASSERT_TRUE(server.start(Config(port, {{"max_request_bytes", "40"}}), [](const TriggerRequest&) {
    return TriggerResponse();
  }));
  EXPECT_EQ(Ask(port, std::string(40, 'a')), "{\"code\":0,\"message\":\"ok\",\"result\":\"\"}\n");
  EXPECT_FALSE(moduleLog.Has("refused an over-limit request")) << moduleLog.Text();
  EXPECT_EQ(Ask(port, std::string(41, 'a')), "{\"code\":-413,\"message\":\"trigger request too large\",\"result\":\"\"}\n");
  EXPECT_TRUE(moduleLog.HasLine("[warning] trigger t (mongoose_tcp) refused an over-limit request from 127.0.0.1:",
                                ": 41 bytes, limit 40\n"))
      << moduleLog.Text();
  server.stop();
}

// A request still open when the server stops is warned with the endpoint,
// the peer, its size and its first bytes; an answered one leaves nothing.
TEST(TriggerServer, RequestCutShortByTheStopIsWarned) {
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  uint16_t port = FreePort();
  MongooseTriggerServer server;
  ASSERT_TRUE(server.start(Config(port), Echo()));
  rdtest::TcpClient c(port);
  ASSERT_TRUE(c.ok());
  c.Send("{\"target\":");
  // Answered by the one loop after it has read the bytes above.
  ASSERT_FALSE(rdtest::HalfClosedExchange(port, "x").empty());
  server.stop();
  EXPECT_TRUE(moduleLog.HasLine("[warning] trigger t (mongoose_tcp) dropped 10 bytes received from 127.0.0.1:",
                                " and not yet cut into a request, at the stop: {\"target\":\n"))
      << moduleLog.Text();
  EXPECT_FALSE(moduleLog.Has("at its close")) << moduleLog.Text();
}

TEST(TriggerServer, NoHandlerConfigured) {
  uint16_t port = FreePort();
  MongooseTriggerServer server;
  ASSERT_TRUE(server.start(Config(port), TriggerHandler()));
  EXPECT_EQ(Ask(port, "x"), "{\"code\":-1,\"message\":\"trigger handler not configured\",\"result\":\"\"}\n");
}

TEST(TriggerServer, SecondStartKeepsTheFirstConfiguration) {
  uint16_t port = FreePort(), other = FreePort();
  MongooseTriggerServer server;
  ASSERT_TRUE(server.start(Config(port), Echo()));
  EXPECT_TRUE(server.start(Config(other), [](const TriggerRequest&) { return TriggerResponse{9, "x", ""}; }));
  EXPECT_EQ(Ask(port, "A"), "{\"code\":0,\"message\":\"ok\",\"result\":\"cam0|0|A\"}\n");
}

TEST(TriggerServer, BusyPortThenFreePortAndRestart) {
  uint16_t port = FreePort();
  MongooseTriggerServer holder;
  ASSERT_TRUE(holder.start(Config(port), Echo()));
  MongooseTriggerServer server;
  server.stop();  // never started: harmless
  EXPECT_FALSE(server.start(Config(port), Echo()));
  server.stop();  // after a failed start: harmless
  TriggerConfig bad = Config(FreePort());
  bad.listen_host = "203.0.113.7";  // not a local address
  EXPECT_FALSE(server.start(bad, Echo()));
  uint16_t free_port = FreePort();
  ASSERT_TRUE(server.start(Config(free_port), Echo()));
  EXPECT_EQ(Ask(free_port, "B"), "{\"code\":0,\"message\":\"ok\",\"result\":\"cam0|0|B\"}\n");
  // stop releases the port before it returns; a restart takes it again.
  holder.stop();
  MongooseTriggerServer again;
  ASSERT_TRUE(again.start(Config(port), Echo()));
  again.stop();
  ASSERT_TRUE(again.start(Config(port, {{"algorithm_type", "5"}}), Echo()));
  EXPECT_EQ(Ask(port, "C"), "{\"code\":0,\"message\":\"ok\",\"result\":\"cam0|5|C\"}\n");
}

TEST(TriggerServer, SilentClientGetsNothingUntilStop) {
  uint16_t port = FreePort();
  auto server = std::make_unique<MongooseTriggerServer>();
  ASSERT_TRUE(server->start(Config(port), Echo()));
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  char buf[16];
  EXPECT_LT(ov_test::RecvWithin(s, buf, sizeof(buf), 300), 0);  // nothing, still open
  server->stop();
  EXPECT_EQ(ov_test::RecvWithin(s, buf, sizeof(buf), 5000), 0);  // closed by the server's stop
  close(s);
}

TEST(TriggerServer, ManyClientsAtOnce) {
  uint16_t port = FreePort();
  MongooseTriggerServer server;
  std::atomic<int> calls{0};
  ASSERT_TRUE(server.start(Config(port), [&](const TriggerRequest& r) {
    ++calls;
    TriggerResponse resp;
    resp.result = r.param;
    return resp;
  }));
  // 24 socat clients in parallel, each its own connection and request.
  std::string out =
      Shell("for i in $(seq 1 24); do (printf \"req$i\" | socat -t5 - TCP:127.0.0.1:" + std::to_string(port) +
            " ; echo) & done; wait");
  int lines = 0;
  std::set<std::string> results;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++lines;
    results.insert(nlohmann::json::parse(line)["result"].get<std::string>());
  }
  EXPECT_EQ(lines, 24);
  EXPECT_EQ(results.size(), 24u);
  EXPECT_EQ(calls.load(), 24);
}

TEST(TriggerServer, Descriptor) {
  ProtocolDescriptor d = MongooseTriggerServer::descriptor();
  EXPECT_EQ(d.type, "mongoose_tcp");
  EXPECT_TRUE(d.aliases.empty());
  EXPECT_EQ(d.display_name, "短连接 TCP");
  EXPECT_EQ(d.description, "短连接 TCP 触发");
  EXPECT_EQ(d.category, "generic");
  EXPECT_TRUE(d.algorithms.empty());
  EXPECT_TRUE(d.listen_transport.empty());
  ASSERT_EQ(d.fields.size(), 1u);
  EXPECT_EQ(d.fields[0].name, "max_request_bytes");
  EXPECT_EQ(d.fields[0].label, "单请求字节上限");
  EXPECT_EQ(d.fields[0].type, "int");
  EXPECT_EQ(d.fields[0].default_value, "65536");
  EXPECT_FALSE(d.fields[0].flag);
  EXPECT_EQ(d.fields[0].description, "超出后返回协议错误并关闭连接，最大允许 16777216");
}

TEST(TriggerServer, ThroughTheDispatcher) {
  auto& d = ResultDispatcher::instance();
  d.registerTriggerHandler("cam0", Echo());
  ASSERT_TRUE(d.registerTriggerAlias("front", "cam0"));
  uint16_t port = FreePort();
  auto server = std::make_shared<MongooseTriggerServer>();
  ASSERT_TRUE(server->start(Config(port),
                            [](const TriggerRequest& r) { return ResultDispatcher::instance().handleTrigger(r); }));
  d.registerTriggerProtocol("t", server);
  EXPECT_EQ(Ask(port, R"({"target":"front","param_json":{"k":1}})"),
            "{\"code\":0,\"message\":\"ok\",\"result\":\"front|0|{\\\"k\\\":1}\"}\n");
  EXPECT_EQ(Ask(port, R"({"target":"nobody"})"),
            "{\"code\":-1,\"message\":\"trigger target not found\",\"result\":\"\"}\n");
  // The same led by a UTF-8 byte order mark, as .NET's UTF-8 writers send it.
  EXPECT_EQ(Ask(port, "\xEF\xBB\xBF{\"target\":\"nobody\"}"),
            "{\"code\":-1,\"message\":\"trigger target not found\",\"result\":\"\"}\n");
  d.unregisterTriggerProtocol("t");  // stops it
  EXPECT_EQ(Ask(port, "x"), "");
}

}  // namespace

namespace {

int Connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

// Sends the pieces with a gap between them (none: all in one go; the
// connection stays open for writing), then reads until the server closes.
std::string AskInPieces(uint16_t port, const std::vector<std::string>& pieces, int gap_ms) {
  int s = Connect(port);
  if (s < 0) return "connect failed";
  if (gap_ms == 0) {
    // No gap: every piece is handed to the kernel at once, so a sender
    // descheduled on a loaded machine cannot make a pause between them. The
    // send buffer takes all of it: the kernel hands it on as the server
    // reads, without waiting for this thread to run again.
    std::string all;
    for (const auto& p : pieces) all += p;
    const int buffer = static_cast<int>(2 * all.size());
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    for (size_t off = 0; off < all.size();) {
      const ssize_t n = send(s, all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  for (size_t i = 0; gap_ms > 0 && i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    if (send(s, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ov_test::RecvWithin(s, buf, sizeof(buf), 5000)) > 0) out.append(buf, static_cast<size_t>(n));
  close(s);
  return out;
}

}  // namespace

// A request is handled only once whole: JSON once it parses, raw text once
// the sender pauses; beyond the limit it is refused, never cut short.
TEST(TriggerServer, RequestsSplitOverSegmentsAreReadWhole) {
  uint16_t port = FreePort();
  MongooseTriggerServer server;
  std::atomic<int> calls{0};
  ASSERT_TRUE(server.start(Config(port, {{"max_request_bytes", "100000"}}), [&](const TriggerRequest& r) {
    ++calls;
    TriggerResponse resp;
    resp.result = r.target + "|" + std::to_string(r.algorithm_type) + "|" + std::to_string(r.param.size());
    return resp;
  }));
  // JSON split inside a member: one answer for the whole object.
  EXPECT_EQ(AskInPieces(port, {R"({"camera":"c)", R"(7","algorithm_type":3})"}, 30),
            "{\"code\":0,\"message\":\"ok\",\"result\":\"c7|3|0\"}\n");
  // A raw body of 60000 bytes handed over at once (it arrives in several
  // reads); pieces with a gap, even of a few ms, could outlast the pause on a
  // loaded machine.
  std::vector<std::string> pieces(60, std::string(1000, 'r'));
  EXPECT_EQ(AskInPieces(port, pieces, 0), "{\"code\":0,\"message\":\"ok\",\"result\":\"cam0|0|60000\"}\n");
  // More than the limit, handed over at once as well (a raw body ends at a
  // pause, so pieces with a gap may be answered as a shorter request): -413
  // once the bytes read pass the limit, the handler never sees a prefix.
  int before = calls;
  std::vector<std::string> big(101, std::string(1000, 'x'));
  EXPECT_EQ(AskInPieces(port, big, 0), "{\"code\":-413,\"message\":\"trigger request too large\",\"result\":\"\"}\n");
  EXPECT_EQ(calls, before);
  // JSON that can no longer become valid is answered without waiting.
  const std::string invalid_json =
      "{\"code\":-400,\"message\":\"invalid trigger request: invalid json request\",\"result\":\"\"}\n";
  EXPECT_EQ(AskInPieces(port, {"{\"a\" x"}, 0), invalid_json);
  // A large JSON request whose text holds brackets and escaped quotes, in
  // pieces cut inside them: one answer, once it closes.
  std::string text;
  while (text.size() < 60000) text += "} ]\\\" {[ ";
  const std::string doc = R"({"camera":"c9","param_json":")" + text + "\"}";
  std::vector<std::string> cut;
  for (size_t i = 0; i < doc.size(); i += 997) cut.push_back(doc.substr(i, 997));
  before = calls;
  EXPECT_EQ(AskInPieces(port, cut, 1),
            "{\"code\":0,\"message\":\"ok\",\"result\":\"c9|0|" +
                std::to_string(nlohmann::json::parse(doc)["param_json"].get<std::string>().size()) + "\"}\n");
  EXPECT_EQ(calls, before + 1);
  // Still open at exactly the limit, sent by a client that keeps its side
  // open: too large at once; one byte below the limit it waits for the end.
  const std::string open_json = R"({"param_json":")" + std::string(100000 - 15, 'j');
  ASSERT_EQ(open_json.size(), 100000u);
  EXPECT_EQ(AskKeptOpen(port, open_json, false),
            "{\"code\":-413,\"message\":\"trigger request too large\",\"result\":\"\"}\n");
  EXPECT_EQ(AskKeptOpen(port, open_json.substr(0, 99999), true), invalid_json);
  EXPECT_EQ(calls, before + 2);  // the large request and the exchange that waited
  server.stop();
}

namespace {

// Sends the pieces, pausing between them, until the server answers (read
// between pieces, without waiting); returns everything up to its close.
std::string SendUntilAnswered(uint16_t port, const std::vector<std::string>& pieces, int gap_ms) {
  rdtest::TcpClient c(port);
  if (!c.ok()) return "connect failed";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    if (c.ReadUntil([](const std::string& b) { return !b.empty(); }, 1) || c.closed()) break;
    c.Send(pieces[i]);
  }
  std::string reply = c.Read(SIZE_MAX, 10000);
  return c.closed() ? reply : "not closed: " + reply;
}

// The pieces of text that end at the given offsets, then the rest.
std::vector<std::string> CutAt(const std::string& text, std::vector<size_t> ends) {
  ends.push_back(text.size());
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t end : ends) {
    out.push_back(text.substr(from, end - from));
    from = end;
  }
  return out;
}

}  // namespace

// A request over the limit gets one answer whatever its cut: -413 while its
// bytes within the limit could still be valid JSON (a document still open at
// exactly the limit cannot end within it), -400 once they cannot. The handler
// never runs for it, and the next request is served.
TEST(TriggerServer, OverLimitAnswerDoesNotDependOnTheCut) {
  const uint16_t port = FreePort();
  MongooseTriggerServer server;
  std::atomic<int> calls{0};
  ASSERT_TRUE(server.start(Config(port, {{"max_request_bytes", "4096"}}), [&](const TriggerRequest& r) {
    ++calls;
    TriggerResponse resp;
    resp.result = r.target;
    return resp;
  }));
  const std::string too_large = "{\"code\":-413,\"message\":\"trigger request too large\",\"result\":\"\"}\n";
  const std::string invalid_json =
      "{\"code\":-400,\"message\":\"invalid trigger request: invalid json request\",\"result\":\"\"}\n";
  const std::string valid = R"({"camera":"c1","param_json":")" + std::string(6000, 'p') + "\"}";
  const std::string broken_late = R"({"camera":"c1","param_json":")" + std::string(2000, 'p') + "\"x" +
                                  std::string(4000, 'p') + "\"}";  // the x at 2030
  const std::string broken_early = "{\"a\" x" + std::string(6000, 'p');
  ASSERT_TRUE(nlohmann::json::accept(valid));
  const std::pair<const std::string*, const std::string*> cases[] = {
      {&valid, &too_large}, {&broken_late, &invalid_json}, {&broken_early, &invalid_json}};
  for (const auto& c : cases) {
    const std::string& request = *c.first;
    std::vector<size_t> kib;
    for (size_t at = 1024; at < request.size(); at += 1024) kib.push_back(at);
    const std::vector<std::vector<std::string>> cuts = {
        {request}, CutAt(request, kib), CutAt(request, {4000, 4096}), CutAt(request, {4095, 4096}),
        CutAt(request, {4096}), CutAt(request, {4097})};
    for (const auto& pieces : cuts) {
      EXPECT_EQ(SendUntilAnswered(port, pieces, 30), *c.second)
          << request.substr(0, 40) << " in " << pieces.size() << " pieces, the first " << pieces[0].size();
    }
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Ask(port, R"({"camera":"c2"})"), "{\"code\":0,\"message\":\"ok\",\"result\":\"c2\"}\n");
  EXPECT_EQ(calls, 1);
  server.stop();
}

// Clients that send a request and half-close at once (nc -N, socat, a socket
// of our own) get the whole reply every time.
TEST(TriggerServer, HalfClosingClientsGetTheWholeReply) {
  const uint16_t port = FreePort();
  MongooseTriggerServer s;
  ASSERT_TRUE(s.start(Config(port), Echo()));
  const std::string request = R"({"target":"cam0","algorithm_type":1})";
  const std::string reply = Ask(port, request);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(rdtest::HalfClosingPeersMiss(port, request, reply), std::vector<std::string>{});
}
