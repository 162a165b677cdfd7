// The forwarder's serve mode on each transport: stored results fetched with
// RESULT_UPDATE and LIST, TRIGGER through the dispatcher, request checks,
// HTTP limits with curl, and options taken over in place by configure.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/ResultDispatcher.h"
#include "publishers/GenericForwardPublisher.h"
#include "rd_endpoints.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "wire/ForwardProtocol.h"

using namespace result_dispatcher;

namespace {

// One reply line (up to and including the delimiter).
std::string ReadLine(rdtest::TcpClient& c, const std::string& delim = "\n", int ms = 5000) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    out += c.Read(1, 100);
    if (out.size() >= delim.size() && out.compare(out.size() - delim.size(), delim.size(), delim) == 0) break;
  }
  return out;
}

std::string Ask(rdtest::TcpClient& c, const std::string& text) {
  c.Send(text);
  std::string line = ReadLine(c);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Replies whose "time" member varies: the time replaced by T.
std::string NoTime(std::string s) {
  for (size_t p; (p = s.find("\"time\":\"20")) != std::string::npos;) s.replace(p + 8, 19, "T");
  return s;
}

std::string Curl(const std::string& args) {
  return rdtest::Shell("timeout 10 curl -s -S --max-time 8 " + args + " 2>&1");
}

}  // namespace

TEST(ForwardServe, TcpCommands) {
  const int port = rdtest::FreePort();
  GenericForwardPublisher p(rdtest::ServeOn("tcp_forward", port));
  rdtest::TcpClient c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Ask(c, "RESULT_UPDATE\n"), R"({"code":1,"message":"no result yet"})");
  EXPECT_EQ(NoTime(Ask(c, "LIST\r\n")), R"({"algos":{},"command":"LIST","time":"T"})");
  p.publish("A", R"({"v":1})", "left");
  p.publish("B", "plain text", "right");
  EXPECT_EQ(NoTime(Ask(c, R"({"command":"RESULT_UPDATE"})")),
            R"({"algo":"B","command":"RESULT_UPDATE","data":"plain text","source":"right","time":"T"})");
  EXPECT_EQ(NoTime(Ask(c, "{\"command\":\"RESULT_UPDATE\",\"algo\":\"A\"}\n")),
            R"({"algo":"A","command":"RESULT_UPDATE","data":{"v":1},"source":"left","time":"T"})");
  EXPECT_EQ(NoTime(Ask(c, R"({"command":"RESULT_UPDATE","algo":"A","source":"*"})")),
            R"({"algo":"A","command":"RESULT_UPDATE","sources":{"left":{"v":1}},"time":"T"})");
  EXPECT_EQ(Ask(c, R"({"command":"RESULT_UPDATE","algo":"X","source":"s"})"),
            R"({"code":1,"message":"no result yet for X from s"})");
  EXPECT_EQ(Ask(c, R"({"command":"RESULT_UPDATE","algo":"X","source":"*"})"),
            R"({"code":1,"message":"no result yet for X"})");
  EXPECT_EQ(NoTime(Ask(c, "LIST\r\n")),
            R"({"algos":{"A":{"latest_source":"left","sources":{"left":{"time":"T"}}},)"
            R"("B":{"latest_source":"right","sources":{"right":{"time":"T"}}}},"command":"LIST","time":"T"})");
  // Two commands in one segment: two replies in order.
  c.Send("LIST\nRESULT_UPDATE\n");
  EXPECT_NE(ReadLine(c).find("\"command\":\"LIST\""), std::string::npos);
  EXPECT_NE(ReadLine(c).find("\"algo\":\"B\""), std::string::npos);
  // A C peer ends its JSON request with its string's NUL: the NUL (and NUL
  // padding after it) ends the request, and what follows is the next
  // command: no delimiter needed, none left over, nothing lost.
  c.Send(std::string("{\"command\":\"LIST\"}\0", 19));
  EXPECT_NE(ReadLine(c).find("\"command\":\"LIST\""), std::string::npos);
  c.Send(std::string(" {\"command\":\"LIST\"}\0\0\0\n", 23));
  EXPECT_NE(ReadLine(c).find("\"command\":\"LIST\""), std::string::npos);
  c.Send(std::string("{\"command\":\"LIST\"}\0x\nRESULT_UPDATE\n", 35));
  EXPECT_NE(ReadLine(c).find("\"command\":\"LIST\""), std::string::npos);
  EXPECT_EQ(ReadLine(c), "{\"code\":-1,\"message\":\"unknown command: x\"}\n");
  EXPECT_NE(ReadLine(c).find("\"algo\":\"B\""), std::string::npos);
  // A NUL inside a JSON text leaves no JSON: the line is one unknown command.
  c.Send(std::string("{\"command\":\0\"LIST\"}\n", 20));
  EXPECT_EQ(ReadLine(c), "{\"code\":-1,\"message\":\"unknown command: {\\\"command\\\":\\u0000\\\"LIST\\\"}\"}\n");
  // A JSON request split over segments is answered once whole.
  c.Send("{\"command\":");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(NoTime(Ask(c, "\"RESULT_UPDATE\",\"algo\":\"A\",\"source\":\"left\"}")).substr(0, 14),
            "{\"algo\":\"A\",\"c");
  EXPECT_EQ(Ask(c, "list\n"), R"({"code":-1,"message":"unknown command: list"})");
  EXPECT_EQ(Ask(c, R"({"algo":"A"})"), R"({"code":-1,"message":"unknown command: "})");
  EXPECT_EQ(Ask(c, " [1,2] \n"), R"({"code":-1,"message":"unknown command: [1,2]"})");
  EXPECT_EQ(Ask(c, R"({"command":7})"), R"({"code":1,"message":"invalid request"})");
  EXPECT_EQ(Ask(c, R"({"command":"RESULT_UPDATE","algo":1})"), R"({"code":1,"message":"invalid request"})");
  // Still serving after the failures, to this client and to nc.
  EXPECT_NE(Ask(c, "LIST\n").find("\"algos\""), std::string::npos);
  EXPECT_EQ(
      NoTime(rdtest::Shell("printf '{\"command\":\"RESULT_UPDATE\",\"algo\":\"B\"}' | timeout 5 nc -W 1 127.0.0.1 " +
                           std::to_string(port))),
      "{\"algo\":\"B\",\"command\":\"RESULT_UPDATE\",\"data\":\"plain text\",\"source\":\"right\",\"time\":\"T\"}\n");
  // The same NUL-ended request from printf and nc.
  EXPECT_EQ(
      NoTime(rdtest::Shell("printf '{\"command\":\"RESULT_UPDATE\",\"algo\":\"B\"}\\0' | timeout 5 nc -W 1 127.0.0.1 " +
                           std::to_string(port))),
      "{\"algo\":\"B\",\"command\":\"RESULT_UPDATE\",\"data\":\"plain text\",\"source\":\"right\",\"time\":\"T\"}\n");
}

// How a TCP command is cut: consumed bytes and the command for a table of
// buffers, the NUL after a JSON text among them.
TEST(ForwardServe, CutServeCommandTable) {
  using forward::CutResult;
  struct Case {
    std::string buf;
    CutResult result;
    size_t consumed;
    std::string command;
  } cases[] = {
      {"LIST", CutResult::kCommand, 4, "LIST"},
      {"HELLO", CutResult::kWait, 0, ""},
      {"HELLO\nLIST\n", CutResult::kCommand, 6, "HELLO"},
      {" \r\n", CutResult::kDropped, 3, ""},
      {"\nLIST", CutResult::kCommand, 5, "\nLIST"},
      {"{\"a\":\n1}", CutResult::kCommand, 8, "{\"a\":\n1}"},
      {std::string("{\"a\":1}\0", 8), CutResult::kCommand, 8, "{\"a\":1}"},
      {std::string(" [1]\0\0\0x", 8), CutResult::kCommand, 7, " [1]"},
      {std::string("{\"a\":\n1}\0LIST\n", 14), CutResult::kCommand, 9, "{\"a\":\n1}"},
      {std::string("\"s\"\0", 4), CutResult::kCommand, 4, "\"s\""},
      // Every kind of JSON text is whole without a delimiter.
      {"true", CutResult::kCommand, 4, "true"},
      {" -1.5 ", CutResult::kCommand, 6, " -1.5 "},
      {std::string("null\0", 5), CutResult::kCommand, 5, "null"},
      {"[1,\n2]\n", CutResult::kCommand, 7, "[1,\n2]\n"},
      {"\xEF\xBB\xBF{\"a\":\n1}", CutResult::kCommand, 11, "\xEF\xBB\xBF{\"a\":\n1}"},
      // No JSON text before the NUL: the delimiter decides.
      {std::string("{\"a\":\0 1}\n", 10), CutResult::kCommand, 10, std::string("{\"a\":\0 1}", 9)},
      {std::string("LIST\0\n", 6), CutResult::kCommand, 6, std::string("LIST\0", 5)},
      {std::string("{\"a\":1}\n{\"b\":2}\0", 16), CutResult::kCommand, 8, "{\"a\":1}"},
      {std::string("\0{\"a\":1}", 8), CutResult::kWait, 0, ""},
  };
  for (const auto& c : cases) {
    size_t consumed = 0;
    std::string command;
    const CutResult r = forward::CutServeCommand(c.buf, 0, "\n", "", &consumed, &command);
    EXPECT_EQ(static_cast<int>(r), static_cast<int>(c.result)) << c.buf;
    if (r == CutResult::kWait) continue;
    EXPECT_EQ(consumed, c.consumed) << c.buf;
    EXPECT_EQ(command, c.command) << c.buf;
  }
}

TEST(ForwardServe, TriggerThroughTheDispatcher) {
  auto& d = ResultDispatcher::instance();
  TriggerRequest seen;
  d.registerTriggerHandler("virt_0", [&](const TriggerRequest& r) {
    seen = r;
    TriggerResponse resp;
    resp.result = r.param.empty() ? "not json" : r.param;
    return resp;
  });
  d.registerTriggerHandler("cam9", [&](const TriggerRequest& r) {
    seen = r;
    TriggerResponse resp;
    resp.code = 4;
    resp.message = "busy";
    resp.result = R"({"p":[1]})";
    return resp;
  });
  const int port = rdtest::FreePort();
  GenericForwardPublisher p(rdtest::ServeOn("tcp_forward", port));
  rdtest::TcpClient c(port);
  EXPECT_EQ(Ask(c, "TRIGGER\n"), R"({"code":0,"data":"not json","message":"ok"})");
  EXPECT_EQ(seen.target, "virt_0");
  EXPECT_EQ(seen.algorithm_type, 0);
  EXPECT_EQ(seen.work_id, -1);
  EXPECT_EQ(seen.timeout_ms, 5000);  // configuration timeout 0
  EXPECT_FALSE(seen.camera_soft_trigger);
  EXPECT_EQ(Ask(c, R"({"command":"TRIGGER","target":"cam9","work_id":7.9,"algorithm_type":true,)"
                   R"("timeout_ms":250,"camera_soft_trigger":true,"param":{"b":[1,2]}})"),
            R"({"code":4,"data":{"p":[1]},"message":"busy"})");
  EXPECT_EQ(seen.work_id, 7);
  EXPECT_EQ(seen.algorithm_type, 1);
  EXPECT_EQ(seen.timeout_ms, 250);
  EXPECT_TRUE(seen.camera_soft_trigger);
  EXPECT_EQ(seen.param, R"({"b":[1,2]})");
  for (const char* bad : {R"({"command":"TRIGGER","work_id":"7"})", R"({"command":"TRIGGER","work_id":1e12})",
                          R"({"command":"TRIGGER","camera_soft_trigger":1})"}) {
    EXPECT_EQ(Ask(c, bad), R"({"code":1,"message":"invalid request"})") << bad;
  }
  EXPECT_EQ(Ask(c, R"({"command":"TRIGGER","target":"nobody"})"),
            R"({"code":-1,"data":"","message":"trigger target not found"})");
  d.unregisterTriggerHandler("virt_0");
  d.unregisterTriggerHandler("cam9");
}

TEST(ForwardServe, RawModeCommandOptionAndEmptyDelimiter) {
  const int port = rdtest::FreePort();
  GenericForwardPublisher p(
      rdtest::ServeOn("tcp_forward", port, {{"wrap_mode", "raw"}, {"command", "GET_RESULT"}, {"line_delimiter", ""}}));
  p.publish("A", "raw bytes\x01", "s");
  rdtest::TcpClient c(port);
  c.Send("GET_RESULT");
  EXPECT_EQ(c.Read(10), "raw bytes\x01");
  c.Send("RESULT_UPDATE");
  EXPECT_EQ(c.Read(10), "raw bytes\x01");
  // "*" is always JSON.
  c.Send(R"({"command":"GET_RESULT","source":"*"})");
  EXPECT_EQ(NoTime(c.Read(200, 500)),
            R"({"algo":"A","command":"GET_RESULT","sources":{"s":"raw bytes\u0001"},"time":"T"})");
  // Without a delimiter a bare word that is no command waits for more.
  c.Send("HELLO");
  EXPECT_EQ(c.Read(1, 300), "");
  // The command option LIST shadows the list.
  const int port2 = rdtest::FreePort();
  GenericForwardPublisher q(rdtest::ServeOn("tcp_forward", port2, {{"command", "LIST"}, {"wrap_mode", "raw"}}));
  q.publish("A", "r", "");
  rdtest::TcpClient c2(port2);
  EXPECT_EQ(Ask(c2, "LIST\n"), "r");
}

TEST(ForwardServe, OversizedTcpInputIsAnsweredOnceAndClosed) {
  const int port = rdtest::FreePort();
  GenericForwardPublisher p(rdtest::ServeOn("tcp_forward", port));
  rdtest::TcpClient c(port);
  c.Send(std::string(70000, 'z'));
  const std::string reply = ReadLine(c);
  EXPECT_EQ(reply.compare(0, 40, R"({"code":-1,"message":"unknown command: z)"), 0) << reply.substr(0, 80);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1);
}

TEST(ForwardServe, UdpWithSocat) {
  const int port = rdtest::FreePort(true);
  GenericForwardPublisher p(rdtest::ServeOn("udp", port));
  p.publish("A", "7", "");
  const std::string base = "timeout 5 socat -t 0.5 - UDP:127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(NoTime(rdtest::Shell("printf 'RESULT_UPDATE' | " + base)),
            R"({"algo":"A","command":"RESULT_UPDATE","data":7,"time":"T"})");
  EXPECT_EQ(NoTime(rdtest::Shell("printf '{\"command\":\"LIST\"}' | " + base)),
            R"({"algos":{"A":{"latest_source":"","sources":{"":{"time":"T"}}}},"command":"LIST","time":"T"})");
  EXPECT_EQ(rdtest::Shell("printf '{\"command\":\"TRIGGER\",\"work_id\":\"7\"}' | " + base),
            R"({"code":1,"message":"invalid request"})");
  // A datagram whose JSON text ends with a NUL: the text before it.
  EXPECT_EQ(NoTime(rdtest::Shell("printf '{\"command\":\"LIST\"}\\0' | " + base)),
            R"({"algos":{"A":{"latest_source":"","sources":{"":{"time":"T"}}}},"command":"LIST","time":"T"})");
}

TEST(ForwardServe, HttpWithCurlAndItsLimits) {
  const int port = rdtest::FreePort();
  GenericForwardPublisher p(rdtest::ServeOn("http", port, {{"max_http_body_bytes", "1000"}}));
  p.publish("A", R"({"ok":true})", "cam");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(NoTime(Curl("--data-binary 'RESULT_UPDATE' " + base + "/any/path")),
            R"({"algo":"A","command":"RESULT_UPDATE","data":{"ok":true},"source":"cam","time":"T"})");
  EXPECT_EQ(Curl("-w ' %{http_code} %{content_type}' " + base + "/"),
            R"({"code":-1,"message":"unknown command: "} 200 application/json)");
  EXPECT_EQ(Curl("--data-binary '{\"command\":\"TRIGGER\",\"work_id\":\"7\"}' " + base),
            R"({"code":1,"message":"invalid request"})");
  // A body whose JSON text ends with a NUL: the text before it.
  std::ofstream("nul_ended.bin", std::ios::binary) << std::string("{\"command\":\"RESULT_UPDATE\"}\0", 29);
  EXPECT_EQ(NoTime(Curl("--data-binary @nul_ended.bin " + base)),
            R"({"algo":"A","command":"RESULT_UPDATE","data":{"ok":true},"source":"cam","time":"T"})");
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  EXPECT_EQ(Curl("-w ' %{http_code}' '" + base + "/?q=" + std::string(1200, 'q') + "'"),
            R"({"code":-414,"message":"HTTP request URI exceeds configured limit"} 414)");
  EXPECT_TRUE(moduleLog.HasLine("[warning] publisher srv (http serve) refused an over-limit request from 127.0.0.1:",
                                ": 1202 bytes, limit 1000\n"))
      << moduleLog.Text();
  EXPECT_EQ(Curl("-w ' %{http_code}' -H 'X-Big: " + std::string(17000, 'h') + "' " + base + "/"),
            R"({"code":-431,"message":"HTTP request headers exceed configured limit"} 431)");
  EXPECT_EQ(Curl("-X POST -w ' %{http_code}' " + base + "/"),
            R"({"code":-411,"message":"Content-Length or chunked transfer encoding is required"} 411)");
  std::ofstream("big.txt") << std::string(5000, 'b');
  EXPECT_EQ(Curl("--data-binary @big.txt -w ' %{http_code}' " + base + "/"),
            R"({"code":-413,"message":"HTTP request body exceeds configured limit"} 413)");
  {
    rdtest::TcpClient c(port);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = c.Read(400, 3000);
    EXPECT_NE(reply.find("HTTP/1.1 411"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"({"code":-411,"message":"Content-Length or chunked transfer encoding is required"})"),
              std::string::npos);
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // 413 as soon as the head declares too much, before any body byte.
    rdtest::TcpClient c(port);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
    const std::string reply = c.Read(400, 3000);
    EXPECT_NE(reply.find("HTTP/1.1 413"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.WaitClosed());
  }
}

// A request that asks to close (HTTP/1.0, or Connection: close) is answered
// with Connection: close and the connection closes; one that asks to keep it
// gets its next request answered on it. A refusal that closes carries one
// Connection header. Checked with a client that reads until the close, and curl.
TEST(ForwardServe, HttpClosesWhenTheRequestAsks) {
  const int port = rdtest::FreePort();
  GenericForwardPublisher p(rdtest::ServeOn("http", port, {{"max_http_body_bytes", "100"}}));
  const std::string unknown = R"({"code":-1,"message":"unknown command: x"})";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: ";
  const std::string length = "\r\nContent-Length: " + std::to_string(unknown.size()) + "\r\n\r\n";
  const std::string refusal = R"({"code":-413,"message":"HTTP request body exceeds configured limit"})";
  struct Case {
    const char* what;
    std::vector<std::string> requests;
    std::string reply;
  } cases[] = {
      {"HTTP/1.0", {"POST / HTTP/1.0\\r\\nContent-Length: 1\\r\\n\\r\\nx"}, head + "close" + length + unknown},
      {"HTTP/1.1 close", {"POST /p HTTP/1.1\\r\\nConnection: close\\r\\nContent-Length: 1\\r\\n\\r\\nx"},
       head + "close" + length + unknown},
      {"HTTP/1.0 keep-alive, then HTTP/1.0",
       {"POST / HTTP/1.0\\r\\nConnection: keep-alive\\r\\nContent-Length: 1\\r\\n\\r\\nx",
        "POST / HTTP/1.0\\r\\nContent-Length: 1\\r\\n\\r\\nx"},
       head + "keep-alive" + length + unknown + head + "close" + length + unknown},
      {"HTTP/1.0 over the limit",
       {"POST / HTTP/1.0\\r\\nContent-Length: 101\\r\\n\\r\\n" + std::string(101, 'b')},
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(refusal.size()) + "\r\n\r\n" + refusal},
  };
  for (const auto& c : cases) {
    bool closed = false;
    EXPECT_EQ(rdtest::HttpUntilClose(port, c.requests, &closed), c.reply) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const char* form : {"--http1.0", "-H 'Connection: close'"}) {
    const std::string out = Curl(std::string("-i ") + form + " -d x " + base + "/");
    EXPECT_EQ(out, head + "close" + length + unknown) << form;
  }
}

// A serve-mode forwarder configured again with other options keeps its
// listener (and its clients) and answers with the new command word.
TEST(ForwardServe, ConfigureTakesNewOptionsInPlace) {
  auto& d = ResultDispatcher::instance();
  const int port = rdtest::FreePort();
  ResultDispatcherConfig cfg;
  PublisherConfig pc = rdtest::ServeOn("tcp_forward", port);
  pc.timeout_ms = 1000;
  cfg.publishers.push_back(pc);
  ASSERT_TRUE(d.configure(cfg));
  d.dispatchResult("dock", R"({"x":1})", "cam1");
  rdtest::TcpClient c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Ask(c, "GET_RESULT\n"), R"({"code":-1,"message":"unknown command: GET_RESULT"})");
  cfg.publishers[0].options["command"] = "GET_RESULT";
  ASSERT_TRUE(d.configure(cfg));
  // Same connection, same stored result, new command word.
  EXPECT_EQ(NoTime(Ask(c, "GET_RESULT\n")),
            R"({"algo":"dock","command":"GET_RESULT","data":{"x":1},"source":"cam1","time":"T"})");
  // A bad new value refuses the configuration; the running options stay.
  ResultDispatcherConfig bad = cfg;
  bad.publishers[0].type = "http";
  bad.publishers[0].options["max_http_body_bytes"] = "0";
  EXPECT_FALSE(d.configure(bad));
  EXPECT_NE(Ask(c, "GET_RESULT\n").find("\"data\":{\"x\":1}"), std::string::npos);
  ASSERT_TRUE(d.configure(ResultDispatcherConfig()));
  EXPECT_TRUE(c.WaitClosed());
}

// Clients that send a command and half-close at once get the whole reply
// (TCP and HTTP serve mode).
TEST(ForwardServe, HalfClosingClientsGetTheWholeReply) {
  const int port = rdtest::FreePort();
  GenericForwardPublisher p(rdtest::ServeOn("tcp_forward", port, {{"wrap_mode", "raw"}}));
  p.publish("A", std::string(5000, 'a'), "left");
  EXPECT_EQ(rdtest::HalfClosingPeersMiss(port, "RESULT_UPDATE\n", std::string(5000, 'a') + "\n"),
            std::vector<std::string>{});
  const int httpPort = rdtest::FreePort();
  GenericForwardPublisher h(rdtest::ServeOn("http", httpPort, {{"wrap_mode", "raw"}}));
  h.publish("A", "xyz", "left");
  EXPECT_EQ(rdtest::HalfClosingPeersMiss(httpPort,
                                         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\nRESULT_UPDATE",
                                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\nxyz"),
            std::vector<std::string>{});
}
