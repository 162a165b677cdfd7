// HTTP side of the event loop: server against curl and raw nc requests
// (chunked bodies, pipelining, refusals), client against socat, and the
// parsing helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "loop_harness.h"
#include "ov_wait_by.h"

using mgtest::LoopThread;
using mgtest::Shell;
using mgtest::WaitFor;

namespace {

struct HttpServer {
  std::mutex mu;
  struct Req {
    std::string method, uri, query, body, content_type;
    uint64_t conn;
  };
  std::vector<Req> requests;
  std::vector<std::string> leftovers;  // what read events saw after hand-over
  bool defer = false;                  // answer later through Reply()
  std::vector<uint64_t> waiting;

  static std::string S(mg_str s) { return std::string(s.buf ? s.buf : "", s.len); }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return requests.size();
  }
  std::vector<Req> Requests() {
    std::lock_guard<std::mutex> lk(mu);
    return requests;
  }
};

void HttpFn(mg_connection* c, int ev, void* ev_data) {
  auto* s = static_cast<HttpServer*>(c->fn_data);
  if (ev == MG_EV_HTTP_MSG) {
    auto* hm = static_cast<mg_http_message*>(ev_data);
    HttpServer::Req r;
    r.method = HttpServer::S(hm->method);
    r.uri = HttpServer::S(hm->uri);
    r.query = HttpServer::S(hm->query);
    r.body = HttpServer::S(hm->body);
    mg_str* ct = mg_http_get_header(hm, "content-type");
    if (ct) r.content_type = HttpServer::S(*ct);
    r.conn = c->id;
    bool defer;
    {
      std::lock_guard<std::mutex> lk(s->mu);
      s->requests.push_back(r);
      defer = s->defer;
      if (defer) s->waiting.push_back(c->id);
    }
    if (!defer) {
      // "/say-<value>" answers with "Connection: <value>", "/say-<a>+<b>"
      // with two Connection headers, a then b.
      std::string headers = "Content-Type: text/plain\r\n";
      if (r.uri.compare(0, 5, "/say-") == 0) {
        const std::string said = r.uri.substr(5);
        const size_t plus = said.find('+');
        headers += "Connection: " + said.substr(0, plus) + "\r\n";
        if (plus != std::string::npos) headers += "Connection: " + said.substr(plus + 1) + "\r\n";
      }
      mg_http_reply(c, 200, headers.c_str(), "%s|%s|%s|%zu", r.method.c_str(), r.uri.c_str(), r.query.c_str(),
                    r.body.size());
    }
  } else if (ev == MG_EV_READ) {
    std::lock_guard<std::mutex> lk(s->mu);
    if (c->recv.len) s->leftovers.emplace_back(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
  }
}

// Answers the oldest deferred request on the loop thread.
void ReplyDeferred(LoopThread& loop, HttpServer& s, const std::string& body) {
  loop.Sync([&](mg_mgr* mgr) {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      id = s.waiting.front();
      s.waiting.erase(s.waiting.begin());
    }
    for (mg_connection* c = mgr->conns; c; c = c->next) {
      if (c->id == id) mg_http_reply(c, 200, "", "%s", body.c_str());
    }
    return 0;
  });
}

struct ServerFixture : ::testing::Test {
  HttpServer srv;
  LoopThread loop;
  uint16_t port = 0;
  std::string base;
  void SetUp() override {
    mg_connection* l = mg_http_listen(loop.mgr(), "http://127.0.0.1:0", HttpFn, &srv);
    ASSERT_NE(l, nullptr);
    port = l->loc.port;
    base = "http://127.0.0.1:" + std::to_string(port);
    loop.Start();
  }
  std::string Nc(const std::string& raw, int hold_s = 2) {
    std::ofstream("raw.bin", std::ios::binary) << raw;
    return Shell("(cat raw.bin; sleep " + std::to_string(hold_s) + ") | nc -w 3 127.0.0.1 " + std::to_string(port));
  }
};

TEST_F(ServerFixture, CurlGetPostAndKeepAlive) {
  std::string out = Shell("curl -s -i '" + base + "/path/x?a=1&b=2'");
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\n"
            "GET|/path/x|a=1&b=2|0");
  out = Shell("curl -s --data-binary 'hello body' -H 'Content-Type: application/json' " + base + "/p");
  EXPECT_EQ(out, "POST|/p||10");
  ASSERT_EQ(srv.Count(), 2u);
  EXPECT_EQ(srv.Requests()[1].body, "hello body");
  EXPECT_EQ(srv.Requests()[1].content_type, "application/json");
  // Two URLs in one curl run share one connection.
  out = Shell("curl -s " + base + "/a " + base + "/b");
  EXPECT_EQ(out, "GET|/a||0GET|/b||0");
  ASSERT_EQ(srv.Count(), 4u);
  EXPECT_EQ(srv.Requests()[2].conn, srv.Requests()[3].conn);
}

// A request that asks to close (HTTP/1.0 without keep-alive, a "close"
// token) gets "Connection: close" and the close, so a client that reads until
// the close is done; one that asks to keep the connection gets its next
// request answered on it. A reply whose handler writes "Connection: close"
// closes too; one whose handler writes keep-alive to a request that asked to
// close is closed and says close. The client (python) sends each request
// after the response before it and then reads until the close, 5 s at most.
TEST_F(ServerFixture, RequestsThatAskToCloseAreClosed) {
  struct Case {
    const char* what;
    std::vector<std::string> requests;
    std::vector<const char*> connection;  // the Connection header of each response ("" none)
  } cases[] = {
      {"HTTP/1.0", {"GET /a HTTP/1.0\\r\\n\\r\\n"}, {"close"}},
      {"HTTP/1.1 close", {"GET /a HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n"}, {"close"}},
      {"close among tokens", {"GET /a HTTP/1.1\\r\\nConnection: Upgrade,  CLOSE \\r\\n\\r\\n"}, {"close"}},
      {"HTTP/1.0 keep-alive, then HTTP/1.0",
       {"GET /a HTTP/1.0\\r\\nConnection: Keep-Alive\\r\\n\\r\\n", "GET /b HTTP/1.0\\r\\n\\r\\n"},
       {"keep-alive", "close"}},
      {"HTTP/1.1, then a POST asking to close",
       {"GET /a HTTP/1.1\\r\\n\\r\\n",
        "POST /b HTTP/1.1\\r\\nConnection: close\\r\\nContent-Length: 3\\r\\n\\r\\nabc"},
       {"", "close"}},
      {"HTTP/1.1, the handler says close", {"GET /say-close HTTP/1.1\\r\\n\\r\\n"}, {"close"}},
      {"HTTP/1.0 keep-alive, the handler says close",
       {"GET /say-close HTTP/1.0\\r\\nConnection: keep-alive\\r\\n\\r\\n"},
       {"close"}},
      {"HTTP/1.1 close, the handler says keep-alive",
       {"GET /say-keep-alive HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n"},
       {"close"}},
      {"HTTP/1.0, the handler says keep-alive", {"GET /say-keep-alive HTTP/1.0\\r\\n\\r\\n"}, {"close"}},
      {"HTTP/1.1, the handler says keep-alive, then HTTP/1.0",
       {"GET /say-keep-alive HTTP/1.1\\r\\n\\r\\n", "GET /b HTTP/1.0\\r\\n\\r\\n"},
       {"keep-alive", "close"}},
      // Two Connection headers are one list to the peer: a "close" in either
      // closes, and the reply says so once.
      {"HTTP/1.1, the handler says keep-alive and close", {"GET /say-keep-alive+close HTTP/1.1\\r\\n\\r\\n"}, {"close"}},
      {"HTTP/1.0 keep-alive, the handler says keep-alive and close",
       {"GET /say-keep-alive+close HTTP/1.0\\r\\nConnection: keep-alive\\r\\n\\r\\n"},
       {"close"}},
      {"HTTP/1.1, the handler says close and keep-alive", {"GET /say-close+keep-alive HTTP/1.1\\r\\n\\r\\n"}, {"close"}},
  };
  for (const auto& c : cases) {
    // The client's 5 s decide "closed"; the kill bound leaves room for an
    // interpreter slow to start under load.
    std::string cmd = "timeout 65 python3 " + std::string(OV_SOURCE_DIR) + "/testing/http_until_close.py " +
                      std::to_string(port) + " 5";
    for (const auto& r : c.requests) cmd += " '" + r + "'";
    const std::string out = Shell(cmd);
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "closed") << c.what << ": " << out;
    size_t at = 0;
    for (const char* want : c.connection) {
      const size_t next = out.find("HTTP/1.1 200 OK\r\n", at);
      ASSERT_NE(next, std::string::npos) << c.what << ": " << out;
      const size_t head_end = out.find("\r\n\r\n", next);
      const std::string head = out.substr(next, head_end - next);
      const size_t h = head.find("Connection: ");
      EXPECT_EQ(h == std::string::npos ? "" : head.substr(h + 12, head.find('\r', h) - h - 12), want)
          << c.what << ": " << head;
      EXPECT_TRUE(h == std::string::npos || head.find("Connection: ", h + 1) == std::string::npos)
          << c.what << ": more than one Connection header: " << head;
      at = head_end;
    }
  }
}

TEST_F(ServerFixture, ChunkedBodiesAreDecoded) {
  std::mt19937 rng(7);
  std::string data(200000, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::ofstream("body.bin", std::ios::binary) << data;
  std::string out = Shell("curl -s -H 'Transfer-Encoding: chunked' --data-binary @body.bin " + base + "/up");
  EXPECT_EQ(out, "POST|/up||200000");
  ASSERT_EQ(srv.Count(), 1u);
  EXPECT_EQ(srv.Requests()[0].body, data);
  // Hand-written chunks with an extension and a trailer.
  std::string raw =
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n";
  out = Nc(raw, 1);
  EXPECT_NE(out.find("POST|/c||12"), std::string::npos) << out;
  EXPECT_EQ(srv.Requests().back().body, "hello, world");
}

TEST_F(ServerFixture, ExpectContinueIsAnswered) {
  std::string data(5000, 'e');
  std::ofstream("body.bin", std::ios::binary) << data;
  // curl would wait 10 s for "100 Continue" before sending the body anyway.
  auto t0 = std::chrono::steady_clock::now();
  std::string out = Shell(
      "curl -s --expect100-timeout 10 -H 'Expect: 100-continue' "
      "--data-binary @body.bin " +
      base + "/e");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(out, "POST|/e||5000");
}

TEST_F(ServerFixture, PipelinedRequestsWaitForTheReply) {
  srv.defer = true;
  std::string out;
  std::thread client([&] { out = Nc("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n", 3); });
  ASSERT_TRUE(WaitFor([&] { return srv.Count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(srv.Count(), 1u) << "second request handed over before the first reply";
  {
    std::lock_guard<std::mutex> lk(srv.mu);
    // The held request is still in the buffer and visible to read events.
    ASSERT_FALSE(srv.leftovers.empty());
    EXPECT_EQ(srv.leftovers.back(), "GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ReplyDeferred(loop, srv, "first");
  ASSERT_TRUE(WaitFor([&] { return srv.Count() == 2; }));
  EXPECT_EQ(srv.Requests()[1].uri, "/two");
  ReplyDeferred(loop, srv, "second");
  client.join();
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
}

TEST_F(ServerFixture, LeftoverBytesReachTheReadEvent) {
  Nc("GET /a HTTP/1.1\r\n\r\nGET /partial HTT", 1);
  ASSERT_EQ(srv.Count(), 1u);
  std::lock_guard<std::mutex> lk(srv.mu);
  ASSERT_FALSE(srv.leftovers.empty());
  EXPECT_EQ(srv.leftovers.back(), "GET /partial HTT");
}

TEST_F(ServerFixture, UnusableRequestsAreRefused) {
  struct Case {
    const char* what;
    std::string raw;
    const char* status_line;
  } cases[] = {
      {"bad start line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"control byte", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"gzip encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    std::string out = Nc(c.raw, 1);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), c.status_line) << c.what << ": " << out;
  }
  EXPECT_EQ(srv.Count(), 0u);
}

TEST_F(ServerFixture, OversizedHeadIsRefused) {
  std::string big(70000, 'a');
  std::ofstream("hdr.txt") << "X-Big: " << big << "\n";
  std::string code = Shell("curl -s -o /dev/null -w '%{http_code}' -H @hdr.txt " + base + "/");
  EXPECT_EQ(code, "431");
  // Many small headers beyond the slot count are refused, not truncated.
  std::string raw = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < MG_MAX_HTTP_HEADERS + 1; ++i) raw += "H" + std::to_string(i) + ": v\r\n";
  raw += "\r\n";
  std::string out = Nc(raw, 1);
  EXPECT_EQ(out.substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(srv.Count(), 0u);
}

TEST(HttpParse, ResultTable) {
  struct Case {
    std::string text;
    int expect;  // -1 malformed, 0 incomplete, else head length
  } cases[] = {
      {"", 0},
      {"GET / HTTP/1.1\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", 27},
      {"GET /\r\n\r\n", -1},
      {"GET / FTP/1.0\r\n\r\n", -1},
      {"G(T / HTTP/1.1\r\n\r\n", -1},
      {"GET / HTTP/1.1\r\n folded\r\n\r\n", -1},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", -1},
      {std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38},
      {"HTTP/1.1 2x0 OK\r\n\r\n", -1},
  };
  for (const auto& c : cases) {
    mg_http_message hm;
    EXPECT_EQ(mg_http_parse(c.text.data(), c.text.size(), &hm), c.expect) << c.text;
  }
}

TEST(HttpParse, FieldsHeadersAndBody) {
  std::string t =
      "POST /a/b?x=1 HTTP/1.1\r\nHost: h\r\nContent-LENGTH:  4 \r\nX-Dup: 1\r\nx-dup: 2\r\n\r\n"
      "abcdEXTRA";
  mg_http_message hm;
  int n = mg_http_parse(t.data(), t.size(), &hm);
  ASSERT_GT(n, 0);
  auto S = [](mg_str s) { return std::string(s.buf, s.len); };
  EXPECT_EQ(S(hm.method), "POST");
  EXPECT_EQ(S(hm.uri), "/a/b");
  EXPECT_EQ(S(hm.query), "x=1");
  EXPECT_EQ(S(hm.proto), "HTTP/1.1");
  EXPECT_EQ(S(hm.body), "abcd");
  EXPECT_EQ(S(hm.message), t.substr(0, t.size() - 5));
  ASSERT_NE(mg_http_get_header(&hm, "content-length"), nullptr);
  EXPECT_EQ(S(*mg_http_get_header(&hm, "CONTENT-length")), "4");
  EXPECT_EQ(S(*mg_http_get_header(&hm, "x-DUP")), "1");
  EXPECT_EQ(mg_http_get_header(&hm, "Missing"), nullptr);
  std::vector<std::string> names;
  for (const auto& h : hm.headers) {
    if (h.name.len == 0) break;
    names.push_back(S(h.name) + "=" + S(h.value));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host=h", "Content-LENGTH=4", "X-Dup=1", "x-dup=2"}));
  std::string r = "HTTP/1.1 404 Not Found\r\n\r\nrest";
  ASSERT_GT(mg_http_parse(r.data(), r.size(), &hm), 0);
  EXPECT_EQ(mg_http_status(&hm), 404);
}

TEST(HttpParse, UrlDecode) {
  struct Case {
    std::string in;
    int form;
    int expect;
    std::string out;
  } cases[] = {
      {"a%20b", 0, 3, "a b"}, {"a+b", 1, 3, "a b"}, {"a+b", 0, 3, "a+b"},
      {"%41%62", 0, 2, "Ab"}, {"%", 0, -1, ""},     {"%4", 0, -1, ""},
      {"%zz", 0, -1, ""},     {"", 0, 0, ""},       {"%e4%b8%ad", 0, 3, "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) {
    char buf[64];
    int n = mg_url_decode(c.in.data(), c.in.size(), buf, sizeof(buf), c.form);
    EXPECT_EQ(n, c.expect) << c.in;
    if (n >= 0) {
      EXPECT_EQ(std::string(buf, n), c.out) << c.in;
    }
  }
  char tiny[3];
  EXPECT_EQ(mg_url_decode("abcd", 4, tiny, sizeof(tiny), 0), -1);
}

// ---- client ----

// socat serving one connection on a port it binds itself (port 0) and
// reports, so no other program can take the port between choosing and
// listening. The port is 0 when socat never said it listens.
class Socat {
 public:
  explicit Socat(const std::string& exec) {
    const std::string cmd = "exec timeout 60 socat -d -d -T3 TCP-LISTEN:0,bind=127.0.0.1 SYSTEM:\"" + exec + "\" 2>&1";
    out_ = popen(cmd.c_str(), "r");
    char line[512];
    static const char kListening[] = "listening on AF=2 127.0.0.1:";  // then the port
    while (out_ != nullptr && port_ == 0 && std::fgets(line, sizeof(line), out_) != nullptr) {
      const char* at = std::strstr(line, kListening);
      if (at != nullptr) port_ = static_cast<uint16_t>(std::atoi(at + sizeof(kListening) - 1));
    }
  }
  ~Socat() {
    if (out_ != nullptr) {
      char line[512];
      while (std::fgets(line, sizeof(line), out_) != nullptr) {
      }
      pclose(out_);
    }
  }
  uint16_t port() const { return port_; }

 private:
  FILE* out_ = nullptr;
  uint16_t port_ = 0;
};

struct ClientState {
  std::string request;
  std::string body;
  int status = 0;
  bool done = false;
  bool closed = false;
};

void ClientFn(mg_connection* c, int ev, void* ev_data) {
  auto* st = static_cast<ClientState*>(c->fn_data);
  if (ev == MG_EV_CONNECT) {
    mg_printf(c, "%s", st->request.c_str());
  } else if (ev == MG_EV_HTTP_MSG) {
    auto* hm = static_cast<mg_http_message*>(ev_data);
    st->body.assign(hm->body.buf, hm->body.len);
    st->status = mg_http_status(hm);
    st->done = true;
    c->is_closing = 1;
  } else if (ev == MG_EV_CLOSE) {
    st->closed = true;
  }
}

TEST(HttpClient, ResponsesFromSocat) {
  struct Case {
    const char* what;
    std::string response;  // bytes served by socat
    int status;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "hi"},
      {"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 201, "abc"},
      {"until close", "HTTP/1.0 404 Not Found\r\n\r\nnothing here", 404, "nothing here"},
  };
  for (const auto& c : cases) {
    std::ofstream("resp.bin", std::ios::binary) << c.response;
    std::remove("req.txt");
    ClientState st;
    {
      Socat peer("head -n 3 >req.txt; cat resp.bin");
      ASSERT_NE(peer.port(), 0) << c.what << ": socat never said it listens";
      const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
      st.request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      mg_mgr mgr;
      mg_mgr_init(&mgr);
      ASSERT_NE(mg_http_connect(&mgr, url.c_str(), ClientFn, &st), nullptr);
      for (int i = 0; i < 500 && !st.closed; ++i) mg_mgr_poll(&mgr, 20);
      mg_mgr_free(&mgr);
    }  // socat has ended: req.txt is complete
    EXPECT_TRUE(st.done) << c.what;
    EXPECT_EQ(st.status, c.status) << c.what;
    EXPECT_EQ(st.body, c.body) << c.what;
    std::ifstream req("req.txt", std::ios::binary);
    std::string sent((std::istreambuf_iterator<char>(req)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sent, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << c.what;
  }
}

}  // namespace

// A client that pipelines requests and never reads the replies (a small
// receive buffer): no request is taken while the unsent replies are at
// their bound, and the connection is read no further than one more request
// meanwhile, so the client stalls and the server holds a bounded amount.
// Once it reads, every request is answered, in order.
TEST(HttpServerBounds, PipelineOfAClientThatNeverReadsIsHeldBack) {
  struct Big {
    static void Fn(mg_connection* c, int ev, void* ev_data) {
      if (ev != MG_EV_HTTP_MSG) return;
      auto* hm = static_cast<mg_http_message*>(ev_data);
      std::string body(16384, '.');
      body.replace(0, hm->uri.len, hm->uri.buf, hm->uri.len);
      mg_http_reply_n(c, 200, nullptr, body.data(), body.size());
    }
  };
  LoopThread loop;
  mg_connection* l = mg_http_listen(loop.mgr(), "http://127.0.0.1:0", Big::Fn, nullptr);
  ASSERT_NE(l, nullptr);
  const uint16_t port = l->loc.port;
  loop.Start();
  const size_t base = mg_iobuf_held();
  constexpr int kRequests = 2000;  // 32 MB of replies
  std::string pipeline;
  for (int i = 0; i < kRequests; ++i) pipeline += "GET /" + std::to_string(100000 + i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const int s = mgtest::ConnectClient(port, 4096);
  ASSERT_GE(s, 0);
  ASSERT_EQ(send(s, pipeline.data(), pipeline.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pipeline.size()));
  // The server stops taking requests: the count stays put for a second.
  size_t held = 0;
  std::vector<size_t> seen;
  for (int same = 0, i = 0; same < 10 && i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = std::max(held, mg_iobuf_held() - base);
    const size_t buffered = loop.Sync([](mg_mgr* m) {
      size_t n = 0;
      for (mg_connection* c = m->conns; c != nullptr; c = c->next) n += c->send.len;
      return n;
    });
    same = !seen.empty() && seen.back() == buffered ? same + 1 : 0;
    seen.push_back(buffered);
  }
  // Unsent replies up to the bound and one more reply, allocated in powers
  // of two; the requests in one read.
  EXPECT_LE(held, 2u * MG_MAX_UNSENT + 131072u);
  EXPECT_LE(seen.back(), MG_MAX_UNSENT + 16384u + 128u);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[65536];
  size_t answered = 0;
  while (answered < kRequests) {
    const ssize_t n = ov_test::RecvBy(s, buf, sizeof(buf), end);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    for (size_t p; (p = got.find("\r\n\r\n")) != std::string::npos && got.size() >= p + 4 + 16384;) {
      EXPECT_EQ(got.substr(p + 4, 7), "/" + std::to_string(100000 + answered)) << answered;
      ++answered;
      got.erase(0, p + 4 + 16384);
    }
  }
  EXPECT_EQ(answered, static_cast<size_t>(kRequests));
  close(s);
  loop.Stop();
  EXPECT_EQ(mg_iobuf_held(), base);
}
