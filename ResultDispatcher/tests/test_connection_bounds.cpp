// Peers that send and never read (a 4 KiB receive buffer): what an endpoint
// holds for them stays within its bounds per connection and across
// connections, a fresh request is still answered, copies of a reply for every
// client are dropped for a peer that does not read, a connection past the
// limit is refused, and what was held is given back once the peers are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mongoose.h"
#include "net/EventLoopRunner.h"
#include "publishers/GenericForwardPublisher.h"
#include "rd_endpoints.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "rules/RuleTrigger.h"
#include "triggers/PersistentTcpTrigger.h"

using namespace result_dispatcher;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1u << 20;

// What one connection may hold at most: its unsent replies up to the bound
// and one more reply (allocated in powers of two, so twice the bound), and
// one read (at most 1 MiB).
constexpr size_t kPerConnection = 2 * net::kConnectionUnsentBytes + kMiB;

// Bytes the event loops' buffers hold now beyond base.
long long HeldSince(size_t base) { return static_cast<long long>(mg_iobuf_held()) - static_cast<long long>(base); }

// Waits (bounded) until the loops hold no more than slack beyond base.
bool GivenBack(size_t base, long long slack = 65536) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (HeldSince(base) > slack) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

rule::ProtocolRule Rule(const std::string& trigger_json) {
  rule::RuleLoadResult r = rdtest::LoadRule("bounds", "trigger", trigger_json);
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
  return r.rule;
}

TriggerConfig Trigger(const std::string& type, int port, OptionMap options = {}) {
  return rdtest::TriggerOn("bounds", type, port, std::move(options));
}

TriggerResponse Ok(const TriggerRequest&) { return TriggerResponse{}; }

// The body of the first HTTP response that arrives on c (empty when none
// comes within the bound).
std::string HttpBody(rdtest::TcpClient& c) {
  std::string head;
  c.ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, 10000);
  for (std::string ch; (ch = c.Read(1, 100)).size() == 1;) {
    head += ch;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  const size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return std::string();
  return c.Read(std::stoul(head.substr(at + 16)), 10000);
}

}  // namespace

// Eight clients pipeline 8 MB of requests each to a rule HTTP trigger and
// never read the replies: each connection holds its bounded share, the
// senders are held up, a fresh request is answered at once, and the bytes
// are given back when the clients go.
TEST(ConnectionBounds, HttpTriggerPipelinesOfClientsThatNeverRead) {
  const int port = rdtest::FreePort();
  rule::RuleTrigger t(Rule(R"({"transport":"http_server","request":{"encoding":"text"},
      "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.raw}"}]})"));
  ASSERT_TRUE(t.start(Trigger("rule", port), Ok));
  const size_t base = mg_iobuf_held();
  constexpr int kClients = 8;
  const std::string body(1000, 'b');
  std::string pipeline;
  while (pipeline.size() < 8 * kMiB) pipeline += "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body;
  {
    rdtest::NonReadingPeers hogs(port, kClients, pipeline, pipeline.size());
    ASSERT_EQ(hogs.connected(), size_t{kClients});
    EXPECT_LT(hogs.Stalled(), kClients * pipeline.size());
    EXPECT_LE(HeldSince(base), static_cast<long long>(kClients * kPerConnection)) << HeldSince(base);
    rdtest::TcpClient fresh(port);
    fresh.Send("GET /?cmd=fresh HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(HttpBody(fresh), R"({"cmd":"fresh"})");
  }
  EXPECT_TRUE(GivenBack(base)) << HeldSince(base);
}

// Clients that send commands to a forwarder in serve mode and never read the
// replies (4 KiB each): the commands wait unread once the replies are at
// their bound, on TCP and HTTP alike, and another client is still answered.
TEST(ConnectionBounds, ForwarderServeClientsThatNeverRead) {
  const std::string result(4096, 'r');
  struct Case {
    const char* type;
    std::string command;  // one command as the client sends it
    std::string ask;      // a fresh client's RESULT_UPDATE
  } cases[] = {
      {"tcp", "RESULT_UPDATE\n", "RESULT_UPDATE\n"},
      {"http", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\nRESULT_UPDATE",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\nRESULT_UPDATE"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    const int port = rdtest::FreePort();
    GenericForwardPublisher p(rdtest::ServeOn(k.type, port));
    p.publish("7", result, "cam0");
    const size_t base = mg_iobuf_held();
    constexpr int kClients = 2;
    std::string commands;
    for (int i = 0; i < 3000; ++i) commands += k.command;  // 12 MB of replies each
    {
      rdtest::NonReadingPeers hogs(port, kClients, commands, commands.size());
      ASSERT_EQ(hogs.connected(), size_t{kClients});
      hogs.Stalled();
      EXPECT_LE(HeldSince(base), static_cast<long long>(kClients * kPerConnection)) << HeldSince(base);
      rdtest::TcpClient fresh(port);
      fresh.Send(k.ask);
      std::string got;
      if (std::string(k.type) == "http") {
        got = HttpBody(fresh);
      } else {
        const std::vector<std::string> line = fresh.Lines(1, 10000);
        if (!line.empty()) got = line[0];
      }
      EXPECT_NE(got.find(result), std::string::npos) << got.substr(0, 200);
    }
    EXPECT_TRUE(GivenBack(base)) << HeldSince(base);
  }
}

// A reply that goes to every client: a client that never reads has copies
// queued up to the bound, then dropped with a warning, while the client that
// asks gets every reply of its own.
TEST(ConnectionBounds, CopiesForAClientThatNeverReadsAreDropped) {
  const int port = rdtest::FreePort();
  PersistentTcpTrigger t;
  const std::string pad(1000, 'p');
  ASSERT_TRUE(t.start(Trigger("persistent_tcp", port, {{"reply_scope", "all"}, {"raw_payload_mode", "param"}}),
                      [&pad](const TriggerRequest& r) {
                        TriggerResponse resp;
                        resp.result = r.param + pad;
                        return resp;
                      }));
  const rdtest::LogCapture log("ResultDispatcherTcp");
  ASSERT_TRUE(log.ok());
  const size_t base = mg_iobuf_held();
  rdtest::TcpClient asker(port);
  asker.Send("first\n");
  ASSERT_EQ(asker.Lines(1).size(), 1u);
  // The hog is accepted once the asker sees the copy of its reply.
  rdtest::BurstPeer hog(port, true);
  ASSERT_TRUE(hog.ok());
  hog.Send("hog\n");
  const std::vector<std::string> copy = asker.Lines(1, 10000);
  ASSERT_EQ(copy.size(), 1u);
  ASSERT_NE(copy[0].find("hog"), std::string::npos) << copy[0];
  constexpr int kRequests = 20000;  // 20 MB of copies for the hog
  long long held = 0;
  for (int i = 0; i < kRequests; i += 100) {
    std::string batch;
    for (int k = i; k < i + 100; ++k) batch += "n" + std::to_string(k) + "\n";
    asker.Send(batch);
    std::vector<std::string> lines = asker.Lines(100, 10000);
    ASSERT_EQ(lines.size(), 100u) << i;
    // Two workers: replies may pass each other.
    std::vector<std::string> asked;
    for (auto& line : lines) {
      const size_t at = line.find("\"result\":\"n");
      ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
      asked.push_back(line.substr(at + 10, line.find('p', at) - at - 10));
    }
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> want;
    for (int k = i; k < i + 100; ++k) want.push_back("n" + std::to_string(k));
    std::sort(want.begin(), want.end());
    ASSERT_EQ(asked, want) << i;
    held = std::max(held, HeldSince(base));
  }
  EXPECT_LE(held, static_cast<long long>(2 * kPerConnection)) << held;
  EXPECT_TRUE(log.WaitFor("PersistentTcp dropped a reply copy of ")) << log.Text().substr(0, 2000);
  EXPECT_TRUE(log.HasLine("PersistentTcp dropped a reply copy of ", "bytes sent before, name=bounds, url=tcp://"));
}

// An endpoint keeps at most kMaxConnections clients: with every one
// mid-request, one more is closed at once, unanswered, with a warning; once
// a client leaves, a new one is served.
TEST(ConnectionBounds, ConnectionsPastTheLimitAreRefused) {
  const int port = rdtest::FreePort();
  PersistentTcpTrigger t;
  ASSERT_TRUE(t.start(Trigger("persistent_tcp", port, {{"raw_payload_mode", "param"}}), Ok));
  const rdtest::LogCapture log("ResultDispatcherTcp");
  ASSERT_TRUE(log.ok());
  std::vector<std::unique_ptr<rdtest::TcpClient>> kept;
  for (size_t i = 0; i < net::kMaxConnections; ++i) {
    kept.push_back(std::make_unique<rdtest::TcpClient>(port));
    kept.back()->Send("k\n");
    ASSERT_EQ(kept.back()->Lines(1).size(), 1u) << i;
    kept.back()->Send("mid");  // a request begun keeps the place
  }
  ASSERT_TRUE(rdtest::WaitAllRead("sport = :" + std::to_string(port)));
  rdtest::TcpClient extra(port);
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra.WaitClosed(10000));
  EXPECT_TRUE(log.HasLine("PersistentTcp refused a connection from 127.0.0.1:",
                          ": 64 connections open, the most it keeps, name=bounds, url=tcp://127.0.0.1:" +
                              std::to_string(port)))
      << log.Text().substr(0, 2000);
  kept.pop_back();
  // The loop takes the close in its own time: a client refused meanwhile
  // tries again.
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    rdtest::TcpClient again(port);
    again.Send("again\n");
    served = again.Lines(1, 10000).size() == 1;
  }
  EXPECT_TRUE(served);
}
