// The connection bound of every endpoint with real peers on loopback: at the
// bound a newcomer takes the place of a connection that owes nothing (idle,
// or holding its socket after its replies, or vanished without a close),
// which ends with the end of stream; connections mid-request keep theirs;
// every accepted socket keeps TCP keep-alive; robots that make one request
// per connection are all answered, also beside bursts on a slow handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ResultDispatcher.h"
#include "mongoose.h"
#include "net/EventLoopRunner.h"
#include "rd_endpoints.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "rules/RuleTrigger.h"
#include "triggers/MongooseTriggerServer.h"
#include "triggers/PersistentTcpTrigger.h"

using namespace result_dispatcher;

namespace {

constexpr int kCap = static_cast<int>(net::kMaxConnections);

struct Endpoint {
  const char* name;
  std::string request;  // one whole request
  std::string partial;  // the start of one
};

const Endpoint kEndpoints[] = {
    {"persistent_tcp", "ask\n", "as"},
    {"tcp_server", "ask\n", "as"},
    {"http_server", "GET /?cmd=ask HTTP/1.1\r\nHost: x\r\n\r\n", "GET /?cmd=ask HTTP/1.1\r\n"},
    {"mongoose_tcp", "{\"target\":\"cam0\"}", "{\"target\":"},
};

// A rule trigger whose one command runs action on every request.
rule::ProtocolRule Rule(const std::string& transport, const std::string& action) {
  const std::string reply = transport == "http_server" ? "" : R"(,"reply_frame":{"suffix":"\n"})";
  rule::RuleLoadResult r = rdtest::LoadRule(
      "cap", "trigger",
      R"({"transport":")" + transport + R"(","request":{"encoding":"text"},"commands":[{"name":"c",
      "when":{"op":"always"},"action":")" + action + R"(","reply":"${req.raw}"}])" + reply + "}");
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
  return r.rule;
}

// The endpoint named on 127.0.0.1:port, started with handler (a rule
// trigger's command runs action).
std::unique_ptr<ITriggerProtocol> Start(const std::string& name, int port, TriggerHandler handler,
                                        const std::string& action = "ack") {
  std::unique_ptr<ITriggerProtocol> t;
  std::string type = name;
  OptionMap options;
  if (name == "persistent_tcp") {
    t = std::make_unique<PersistentTcpTrigger>();
    options["raw_payload_mode"] = "param";
  } else if (name == "mongoose_tcp") {
    t = std::make_unique<MongooseTriggerServer>();
  } else {
    t = std::make_unique<rule::RuleTrigger>(Rule(name, action));
    type = "rule";
  }
  if (!t->start(rdtest::TriggerOn("cap", type, port, options), std::move(handler))) return nullptr;
  return t;
}

TriggerResponse Ok(const TriggerRequest&) { return TriggerResponse{}; }

// Lines of `ss` (no header) for the TCP sockets of port, local side:
// options "l" for the listener, else those established ("o": with timers).
std::vector<std::string> SsLines(int port, const std::string& options) {
  const std::string state = options.find('l') != std::string::npos ? "" : " state established";
  std::vector<std::string> out;
  std::istringstream in(rdtest::Shell("ss -Htn" + options + state + " '( sport = :" + std::to_string(port) +
                                      " )' 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Waits (bounded) until n connections to port are established and the
// listener has accepted every one (its accept queue, ss's Recv-Q, is empty).
bool Accepted(int port, size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::vector<std::string> listen = SsLines(port, "l");
    std::string state;
    long queued = -1;
    if (listen.size() == 1) std::istringstream(listen[0]) >> state >> queued;
    if (queued == 0 && SsLines(port, "").size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The endpoint's established sockets on port that keep a keep-alive timer.
size_t KeepAliveSockets(int port) {
  size_t n = 0;
  for (const std::string& l : SsLines(port, "o")) {
    if (l.find("timer:(keepalive,") != std::string::npos) ++n;
  }
  return n;
}

// The endpoint's own sockets of port in any state but listening (those this
// process still holds: lingering ones too, not those it closed).
size_t HeldSockets(int port) {
  const std::string mine = "pid=" + std::to_string(getpid()) + ",";
  size_t n = 0;
  std::istringstream in(rdtest::Shell("ss -Htanp state connected '( sport = :" + std::to_string(port) +
                                      " )' 2>/dev/null"));
  for (std::string line; std::getline(in, line);) n += line.find(mine) != std::string::npos ? 1 : 0;
  return n;
}

// Whether c received a reply (a line end) within the bound.
bool Answered(rdtest::TcpClient& c, int ms = 10000) {
  return c.ReadUntil([](const std::string& b) { return b.find('\n') != std::string::npos; }, ms);
}

std::vector<std::unique_ptr<rdtest::TcpClient>> Connect(int port, int n) {
  std::vector<std::unique_ptr<rdtest::TcpClient>> peers;
  for (int i = 0; i < n; ++i) peers.push_back(std::make_unique<rdtest::TcpClient>(port));
  return peers;
}

// An endpoint on a free port with as many idle peers as it keeps, all
// accepted.
struct FullEndpoint {
  explicit FullEndpoint(const Endpoint& e) : trigger(Start(e.name, port, Ok)) {
    if (!trigger) return;
    idle = Connect(port, kCap);
    ok = Accepted(port, kCap);
  }
  int port = rdtest::FreePort();
  std::unique_ptr<ITriggerProtocol> trigger;
  std::vector<std::unique_ptr<rdtest::TcpClient>> idle;
  bool ok = false;
};

}  // namespace

// 64 peers that connect and send nothing: a newcomer is answered, the peer
// idle longest gets the end of stream (no reset), the others stay; every
// accepted socket keeps a keep-alive timer.
TEST(ConnectionCap, IdlePeersGiveWayToANewcomer) {
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(e.name);
    FullEndpoint f(e);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(KeepAliveSockets(f.port), size_t{kCap});
    rdtest::TcpClient newcomer(f.port);
    newcomer.Send(e.request);
    EXPECT_TRUE(Answered(newcomer));
    EXPECT_TRUE(f.idle[0]->WaitClosed(10000));
    for (int i = 1; i < kCap; ++i) {
      f.idle[i]->Read(1, 20);
      EXPECT_FALSE(f.idle[i]->closed()) << i;
    }
    f.trigger->stop();
  }
}

// At the bound, newcomers one after another: each one's place is given up
// at once, so the endpoint never holds more than the bound's sockets, those
// that gave way (and end in order) included.
TEST(ConnectionCap, ConnectionsThatGaveWayCountUntilTheyClose) {
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(e.name);
    FullEndpoint f(e);
    ASSERT_TRUE(f.ok);
    std::vector<std::unique_ptr<rdtest::TcpClient>> newcomers;
    for (int i = 0; i < 8; ++i) {
      newcomers.push_back(std::make_unique<rdtest::TcpClient>(f.port));
      newcomers.back()->Send(e.request);
      EXPECT_TRUE(Answered(*newcomers.back())) << i;
      EXPECT_LE(HeldSockets(f.port), size_t{kCap}) << i;
    }
    EXPECT_TRUE(f.idle[0]->WaitClosed(10000));
    f.trigger->stop();
  }
}

// 64 peers that read their replies and keep their sockets open (lingering
// after mongoose_tcp's one reply, idle on the others): a newcomer is
// answered, and so is every newcomer after it.
TEST(ConnectionCap, PeersHoldingTheirSocketsAfterTheirRepliesGiveWay) {
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(e.name);
    const int port = rdtest::FreePort();
    auto t = Start(e.name, port, Ok);
    ASSERT_TRUE(t);
    auto held = Connect(port, kCap);
    for (int i = 0; i < kCap; ++i) {
      held[i]->Send(e.request);
      ASSERT_TRUE(Answered(*held[i])) << i;
    }
    for (int round = 0; round < 3; ++round) {
      rdtest::TcpClient newcomer(port);
      newcomer.Send(e.request);
      EXPECT_TRUE(Answered(newcomer)) << round;
    }
    t->stop();
  }
}

// 64 peers each mid-request keep their places: a newcomer is closed
// unanswered, with the warning; a peer that finishes its request is
// answered.
TEST(ConnectionCap, PeersMidRequestKeepTheirPlaces) {
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(e.name);
    const int port = rdtest::FreePort();
    auto t = Start(e.name, port, Ok);
    ASSERT_TRUE(t);
    const std::string module = std::string(e.name) == "persistent_tcp" ? "ResultDispatcherTcp"
                               : std::string(e.name) == "mongoose_tcp" ? "ResultDispatcher"
                                                                       : "ResultDispatcherRule";
    const rdtest::LogCapture log(module);
    ASSERT_TRUE(log.ok());
    auto busy = Connect(port, kCap);
    for (auto& p : busy) p->Send(e.partial);
    ASSERT_TRUE(Accepted(port, kCap));
    ASSERT_TRUE(rdtest::WaitAllRead("sport = :" + std::to_string(port)));
    // Nothing sent: a refused connection that holds no unread bytes ends
    // with the end of stream.
    rdtest::TcpClient newcomer(port);
    EXPECT_TRUE(newcomer.WaitClosed(10000));
    EXPECT_TRUE(log.WaitFor("refused a connection from 127.0.0.1:")) << log.Text().substr(0, 2000);
    busy[0]->Send(e.request.substr(e.partial.size()));
    EXPECT_TRUE(Answered(*busy[0]));
    t->stop();
  }
}

// While the loop is held up by a handler, 64 peers connect and send their
// requests, then a 65th: taken in at once, the 64 whose requests wait
// unread in their sockets keep their places, and every one is answered;
// the 65th is closed unanswered.
TEST(ConnectionCap, RequestsWaitingUnreadKeepTheirPlaces) {
  const int port = rdtest::FreePort();
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  auto t = Start("mongoose_tcp", port, [&](const TriggerRequest& r) {
    if (r.target == "hold") {
      std::unique_lock<std::mutex> lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return TriggerResponse{};
  });
  ASSERT_TRUE(t);
  rdtest::TcpClient holder(port);
  holder.Send("{\"target\":\"hold\"}");
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  auto waiting = Connect(port, kCap);
  for (auto& p : waiting) p->Send("{\"target\":\"cam0\"}");
  rdtest::TcpClient newcomer(port);
  // Every one queued for the accept, its request delivered.
  bool queued = false;
  for (int i = 0; i < 6000 && !queued; ++i) {
    const std::vector<std::string> listen = SsLines(port, "l");
    std::string state;
    long backlog = -1;
    if (listen.size() == 1) std::istringstream(listen[0]) >> state >> backlog;
    size_t delivered = 0;  // client sockets with nothing left to send
    std::istringstream clients(
        rdtest::Shell("ss -Htn state established '( dport = :" + std::to_string(port) + " )' 2>/dev/null"));
    for (std::string line; std::getline(clients, line);) {
      long unread = -1, unsent = -1;
      std::istringstream(line) >> unread >> unsent;
      delivered += unsent == 0 ? 1 : 0;
    }
    queued = backlog == kCap + 1 && delivered == static_cast<size_t>(kCap) + 2;
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(queued);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Answered(holder));
  for (int i = 0; i < kCap; ++i) EXPECT_TRUE(Answered(*waiting[i], 30000)) << i;
  EXPECT_TRUE(newcomer.WaitClosed(10000));
  t->stop();
}

// Peers that vanished without a close (their packets dropped): they owe
// nothing and give way, and their sockets keep keep-alive timers that drop
// them in time.
TEST(ConnectionCap, VanishedPeersGiveWay) {
  rdtest::InOwnNetwork([] {
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no nft";
    const int port = rdtest::FreePort();
    auto t = Start("persistent_tcp", port, Ok);
    ASSERT_TRUE(t);
    std::vector<int> gone;
    for (int i = 0; i < kCap; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
      ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
      ASSERT_TRUE(rdtest::ConnectLoopback(s, port));
      gone.push_back(s);
    }
    ASSERT_TRUE(Accepted(port, kCap));
    ASSERT_EQ(0, std::system("nft add table ip cap && nft 'add chain ip cap in { type filter hook input priority 0; }' "
                             "&& nft add rule ip cap in ip saddr 127.0.0.2 drop "
                             "&& nft add rule ip cap in ip daddr 127.0.0.2 drop"));
    EXPECT_EQ(KeepAliveSockets(port), size_t{kCap});
    for (int round = 0; round < 3; ++round) {
      rdtest::TcpClient newcomer(port);
      newcomer.Send("ask\n");
      EXPECT_TRUE(Answered(newcomer)) << round;
    }
    t->stop();
    for (int s : gone) close(s);
  });
}

// 64 robots, each making one-request connections one after another
// (connect, request, read to the end, close), all at once: every request is
// answered.
TEST(ConnectionCap, RobotsOfOneRequestPerConnectionAreAllAnswered) {
  const int port = rdtest::FreePort();
  auto t = Start("mongoose_tcp", port, Ok);
  ASSERT_TRUE(t);
  constexpr int kRobots = kCap, kEach = 40;
  std::atomic<int> lost{0};
  std::vector<std::thread> robots;
  for (int r = 0; r < kRobots; ++r) {
    robots.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        rdtest::TcpClient c(port);
        c.Send("{\"target\":\"cam0\"}");
        if (!Answered(c, 30000) || !c.WaitClosed(30000)) ++lost;
      }
    });
  }
  for (auto& r : robots) r.join();
  EXPECT_EQ(lost.load(), 0) << "of " << kRobots * kEach;
  t->stop();
}

// 16 robots, each with at most one connection at a time, beside an HTTP
// burst and a delimiter burst on other endpoints, all three sharing a slow
// handler: every robot request is answered.
TEST(ConnectionCap, RobotsBesideBurstsOnASlowHandlerAreAllAnswered) {
  std::mutex publisher;  // the slow publisher they share
  const TriggerHandler slow = [&publisher](const TriggerRequest&) {
    std::lock_guard<std::mutex> lock(publisher);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return TriggerResponse{};
  };
  const int robot_port = rdtest::FreePort(), http_port = rdtest::FreePort(), line_port = rdtest::FreePort();
  auto robots_end = Start("mongoose_tcp", robot_port, slow);
  auto http_end = Start("http_server", http_port, slow, "trigger");
  auto line_end = Start("persistent_tcp", line_port, slow);
  ASSERT_TRUE(robots_end && http_end && line_end);
  std::atomic<bool> done{false};
  std::vector<std::thread> bursts;
  for (int k = 0; k < 4; ++k) {
    bursts.emplace_back([&, k] {
      while (!done) {
        rdtest::TcpClient http(http_port);
        std::string pipeline;
        for (int i = 0; i < 20; ++i) pipeline += "GET /?cmd=b" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        http.Send(pipeline);
        rdtest::TcpClient lines(line_port);
        lines.Send(rdtest::NumberedLines("l" + std::to_string(k) + "-", 50));
        lines.Lines(50, 30000);
        http.ReadUntil([](const std::string& b) { return b.size() > 20 * 40; }, 30000);
      }
    });
  }
  constexpr int kRobots = 16, kEach = 60;
  std::atomic<int> lost{0};
  std::vector<std::thread> robots;
  for (int r = 0; r < kRobots; ++r) {
    robots.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        rdtest::TcpClient c(robot_port);
        c.Send("{\"target\":\"cam0\"}");
        if (!Answered(c, 60000) || !c.WaitClosed(60000)) ++lost;
      }
    });
  }
  for (auto& r : robots) r.join();
  done = true;
  for (auto& b : bursts) b.join();
  EXPECT_EQ(lost.load(), 0) << "of " << kRobots * kEach;
}
