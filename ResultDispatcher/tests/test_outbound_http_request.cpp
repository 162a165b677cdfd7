// The synchronous HTTP request against nc playing the server on loopback:
// nc records the request bytes and answers with a canned response.
#include <gtest/gtest.h>

#include <chrono>

#include "net/HttpClient.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"

using namespace result_dispatcher;
using Clock = std::chrono::steady_clock;

namespace {

// Runs HttpRequest against an nc listener on loopback and checks both the bytes sent and the body
// returned. Where a reply is needed, Serve builds the shell command; the test starts it in the
// background, waits until the port listens, and only then sends the request. nc leaves the request
// in req.bin, which is read after nc has exited. The response passes through the shell's printf,
// which turns the doubled-backslash escapes into CR and LF, so it must hold no single quote or
// bare percent sign.
std::string Serve(int port, const std::string& response) {
  return "printf '" + response + "' | timeout 60 nc -l 127.0.0.1 " + std::to_string(port) + " > req.bin";
}

}  // namespace

TEST(HttpRequest, PostAndGetRequestBytes) {
  struct Case {
    std::string method, path, body, request;
  };
  // Upper-case GET drops the body and both content headers, while lower-case get goes out as a
  // POST. The last case needs explicit lengths because a plain literal would end at its zero byte:
  // 95 bytes of head and 3 of body make 98.
  const std::vector<Case> cases = {
      {"POST", "/result", "{\"a\":1}",
       "POST /result HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Type: application/json\r\nContent-Length: "
       "7\r\n\r\n{\"a\":1}"},
      {"POST", "/r", "",
       "POST /r HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"get", "/x", "b",
       "POST /x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Type: application/json\r\nContent-Length: 1\r\n\r\nb"},
      {"GET", "/status?x=1", "ignored", "GET /status?x=1 HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n\r\n"},
      // the whole body goes out, a zero byte inside it included
      {"POST", "/bin", std::string("a\0b", 3),
       std::string("POST /bin HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nContent-Type: application/json\r\nContent-Length: "
                   "3\r\n\r\na\0b",
                   98)},
  };
  for (const auto& c : cases) {
    const int port = rdtest::FreePort();
    rdtest::Background nc(Serve(port, "HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello"));
    ASSERT_TRUE(rdtest::WaitListening(port));
    EXPECT_EQ(HttpRequest(c.method, "127.0.0.1", port, c.path, c.body), "hello") << c.method;
    EXPECT_EQ(nc.Wait(), 0);
    std::string expected = c.request;
    // The port is chosen per case, so the expected text carries a placeholder until here.
    expected.replace(expected.find("PORT"), 4, std::to_string(port));
    EXPECT_EQ(rdtest::ReadFile("req.bin"), expected) << c.method;
  }
}

TEST(HttpRequest, BodyOfAnyStatusIsReturned) {
  const int port = rdtest::FreePort();
  rdtest::Background nc(Serve(port, "HTTP/1.1 404 Not Found\\r\\nContent-Length: 9\\r\\n\\r\\nnot found"));
  ASSERT_TRUE(rdtest::WaitListening(port));
  EXPECT_EQ(HttpRequest("GET", "127.0.0.1", port, "/", ""), "not found");
}

TEST(HttpRequest, NothingSentWithoutHostOrPort) {
  const auto t0 = Clock::now();
  EXPECT_EQ(HttpRequest("GET", "127.0.0.1", 0, "/", ""), "");
  EXPECT_EQ(HttpRequest("GET", "127.0.0.1", -1, "/", ""), "");
  EXPECT_EQ(HttpRequest("GET", "", 80, "/", ""), "");
  // The bound covers all three calls together, so none of them may sit in a connection timeout.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.5);
}

TEST(HttpRequest, RefusedReturnsAtOnce) {
  const auto t0 = Clock::now();
  EXPECT_EQ(HttpRequest("POST", "127.0.0.1", rdtest::FreePort(), "/", "{}"), "");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 3.0);
}

TEST(HttpRequest, SilentServerTimesOut) {
  const int port = rdtest::FreePort();
  rdtest::Background nc("timeout 60 nc -l 127.0.0.1 " + std::to_string(port) + " > req.bin");
  ASSERT_TRUE(rdtest::WaitListening(port));
  const auto t0 = Clock::now();
  EXPECT_EQ(HttpRequest("GET", "127.0.0.1", port, "/", ""), "");
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // The server accepts but never answers, so the request has to give up by itself, long before
  // nc's own 60 s limit.
  EXPECT_GE(s, 4.5);
  EXPECT_LT(s, 9.0);
}

TEST(HttpRequest, HeadInjectionIsRefused) {
  const rdtest::LogCapture moduleLog("ResultDispatcher");
  // a host or path holding CR, LF, blanks or control bytes never reaches the wire
  const int port = rdtest::FreePort();
  rdtest::Background nc(Serve(port, "HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok"));
  ASSERT_TRUE(rdtest::WaitListening(port));
  // The last path is built with a length of 4 so that its zero byte and the b after it are kept.
  for (const std::string& path : {std::string("/a\r\nX-Evil: 1"), std::string("/a b"), std::string("/a\tb"),
                                  std::string("/a\x7f"), std::string("/a\0b", 4)}) {
    EXPECT_EQ(HttpRequest("GET", "127.0.0.1", port, path, ""), "");
  }
  EXPECT_EQ(HttpRequest("GET", "127.0.0.1\r\nX: y", port, "/", ""), "");
  // the listener is still waiting for its first request
  EXPECT_EQ(HttpRequest("GET", "127.0.0.1", port, "/fine", ""), "ok");
  EXPECT_EQ(nc.Wait(), 0);
  // "GET /fine HTTP/1.1" is 18 characters and CR LF makes 20, so this compares the whole request
  // line.
  EXPECT_EQ(rdtest::ReadFile("req.bin").substr(0, 20), "GET /fine HTTP/1.1\r\n");
  EXPECT_NE(moduleLog.Text().find("HTTP request refused"), std::string::npos);
}
