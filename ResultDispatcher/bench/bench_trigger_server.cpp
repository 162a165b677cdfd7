// Round trips of the short-connection trigger server, of a rule-defined
// TCP trigger with a no-op handler and of the forwarder's serve mode
// answering RESULT_UPDATE, next to a bare poll(2) echo server
// speaking the same one-request-per-connection protocol. Reports requests per
// second and p50/p99 latency for 1 and 16 concurrent clients, without and
// with 1,000 idle connections held open to the server. The persistent TCP
// trigger ("json_line" codec, no-op handler) is measured the same way over
// connections its clients keep open, beside the echo server answering every
// line on a kept-open connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <spdlog/spdlog.h>

#include "bench_net.h"
#include "core/ModuleLog.h"
#include "publishers/GenericForwardPublisher.h"
#include "rules/RuleParser.h"
#include "rules/RuleText.h"
#include "rules/RuleTrigger.h"
#include "triggers/MongooseTriggerServer.h"
#include "triggers/PersistentTcpTrigger.h"

using namespace result_dispatcher;
using rdbench::FreePort;

namespace {

// The trailing line feed is sent only to servers that cut lines.
const char kRequest[] = "{\"target\":\"cam0\"}\n";
const char kReply[] = "{\"code\":0,\"message\":\"ok\",\"result\":\"\"}\n";

// The anchor: accept, read once, answer one line, close; one poll loop. With
// keep_open the connection stays and every line read gets one reply line.
class PollEchoServer {
 public:
  explicit PollEchoServer(uint16_t port, bool keep_open = false) : keep_open_(keep_open) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 128);
    thread_ = std::thread([this] { Run(); });
  }
  ~PollEchoServer() {
    running_ = false;
    thread_.join();
    close(fd_);
  }

 private:
  void Run() {
    std::vector<int> conns;
    while (running_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      poll(fds.data(), fds.size(), 50);
      std::vector<int> keep;
      if (fds[0].revents & POLLIN) {
        for (;;) {
          int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          keep.push_back(c);
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        int c = fds[i].fd;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          ssize_t n = recv(c, buf, sizeof(buf), 0);
          if (keep_open_ && n > 0) {
            for (ssize_t k = 0; k < n; ++k) {
              if (buf[k] == '\n') send(c, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
            }
            keep.push_back(c);
            continue;
          }
          if (n > 0) send(c, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
          close(c);
        } else {
          keep.push_back(c);
        }
      }
      conns.swap(keep);
    }
    for (int c : conns) close(c);
  }

  int fd_;
  bool keep_open_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// One exchange: connect, send, read to the server's close (or to the end of
// the reply line when the server keeps the connection). Returns µs.
double RoundTrip(uint16_t port, bool line, const std::string* request = nullptr) {
  auto t0 = std::chrono::steady_clock::now();
  int s = rdbench::ConnectLoopback(port);
  if (s < 0) return -1;
  if (request != nullptr) {
    send(s, request->data(), request->size(), MSG_NOSIGNAL);
  } else {
    send(s, kRequest, sizeof(kRequest) - (line ? 1 : 2), MSG_NOSIGNAL);
  }
  char buf[512];
  size_t got = 0;
  for (;;) {
    ssize_t n = recv(s, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (line && std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) break;
  }
  // Reset instead of a normal close so loopback TIME_WAIT entries do not
  // pile up over thousands of exchanges.
  linger lg{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(s);
  auto t1 = std::chrono::steady_clock::now();
  if (got == 0) return -1;
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// Connections that stay open and silent while the clients run.
class IdleConnections {
 public:
  IdleConnections(uint16_t port, int n) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < static_cast<rlim_t>(2 * n + 256) && rl.rlim_max >= static_cast<rlim_t>(2 * n + 256)) {
      rl.rlim_cur = static_cast<rlim_t>(2 * n + 256);
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    for (int i = 0; i < n; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        if (s >= 0) close(s);
        break;
      }
      fds_.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server accept them
  }
  ~IdleConnections() {
    for (int s : fds_) {
      linger lg{1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      close(s);
    }
  }
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

void RunClients(benchmark::State& state, uint16_t port, bool line = false, const std::string* request = nullptr) {
  IdleConnections idle(port, static_cast<int>(state.range(1)));
  state.counters["idle"] = static_cast<double>(idle.size());
  const int clients = static_cast<int>(state.range(0));
  rdbench::MeasureClients(state, clients, clients == 1 ? 400 : 60, [port, line, request](int) -> rdbench::Exchange {
    return [port, line, request] { return RoundTrip(port, line, request); };
  });
}

// Clients that each keep one connection and run request/reply exchanges of
// one line over it.
void RunKeptOpenClients(benchmark::State& state, uint16_t port) {
  const int clients = static_cast<int>(state.range(0));
  rdbench::MeasureClients(state, clients, clients == 1 ? 2000 : 300, [port](int) -> rdbench::Exchange {
    auto fd = std::shared_ptr<int>(new int(rdbench::ConnectLoopback(port)), [](int* p) {
      if (*p >= 0) close(*p);
      delete p;
    });
    return [fd] {
      if (*fd < 0) return -1.0;
      const auto a = std::chrono::steady_clock::now();
      send(*fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL);
      char buf[512];
      for (;;) {
        ssize_t n = recv(*fd, buf, sizeof(buf), 0);
        if (n <= 0) return -1.0;
        if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) break;
      }
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count();
    };
  });
}

void BM_PollEchoKeptOpen(benchmark::State& state) {
  uint16_t port = FreePort();
  PollEchoServer server(port, true);
  RunKeptOpenClients(state, port);
}

void BM_PersistentTcp(benchmark::State& state) {
  uint16_t port = FreePort();
  // Several info lines per request would measure the console, not the trigger.
  if (auto log = MakeModuleLogger("ResultDispatcherTcp")) log->set_level(spdlog::level::warn);
  TriggerConfig cfg;
  cfg.type = "persistent_tcp";
  cfg.listen_host = "127.0.0.1";
  cfg.listen_port = port;
  cfg.options["codec_type"] = "json_line";
  PersistentTcpTrigger trigger;
  if (!trigger.start(cfg, [](const TriggerRequest&) { return TriggerResponse(); })) {
    state.SkipWithError("cannot listen");
    return;
  }
  RunKeptOpenClients(state, port);
  trigger.stop();
}

void BM_TriggerServer(benchmark::State& state) {
  uint16_t port = FreePort();
  TriggerConfig cfg;
  cfg.listen_host = "127.0.0.1";
  cfg.listen_port = port;
  MongooseTriggerServer server;
  if (!server.start(cfg, [](const TriggerRequest&) { return TriggerResponse(); })) {
    state.SkipWithError("cannot listen");
    return;
  }
  RunClients(state, port);
  server.stop();
}

void BM_PollEchoServer(benchmark::State& state) {
  uint16_t port = FreePort();
  PollEchoServer server(port);
  RunClients(state, port);
}

// A rule trigger answering every line with a fixed reply line.
void BM_RuleTrigger(benchmark::State& state) {
  uint16_t port = FreePort();
  const char* text = R"({"schema_version":1,"id":"bench","trigger":{"transport":"tcp_server",
      "request":{"encoding":"text"},
      "commands":[{"name":"c","when":{"op":"always"}}],"reply_frame":{"suffix":"\n"}}})";
  rule::RuleLoadResult r = rule::ParseProtocolRuleText(text, "bench.json");
  rule::RuleTrigger trigger(r.rule);
  // Two info lines per frame would measure the console, not the server.
  if (auto log = rule::RuleLogger()) log->set_level(spdlog::level::warn);
  TriggerConfig cfg;
  cfg.listen_host = "127.0.0.1";
  cfg.listen_port = port;
  if (!r.errors.empty() || !trigger.start(cfg, [](const TriggerRequest&) { return TriggerResponse(); })) {
    state.SkipWithError("cannot start the rule trigger");
    return;
  }
  RunClients(state, port, true);
  trigger.stop();
}

// The forwarder in serve mode: RESULT_UPDATE of a stored result, answered
// with the wrapped envelope and a line feed.
void BM_ForwardServe(benchmark::State& state) {
  uint16_t port = FreePort();
  PublisherConfig cfg;
  cfg.type = "tcp_forward";
  cfg.port = port;
  cfg.options["mode"] = "serve";
  GenericForwardPublisher server(cfg);
  server.publish("dock", R"({"valid":true,"ret_code":0,"pallets":[{"x":1.5,"y":-0.25,"yaw":90}]})", "cam0");
  const std::string request = "RESULT_UPDATE\n";
  RunClients(state, port, true, &request);
}

#define ROUND_TRIP_ARGS  \
  ->Args({1, 0})         \
      ->Args({16, 0})    \
      ->Args({1, 1000})  \
      ->Args({16, 1000}) \
      ->UseManualTime()  \
      ->Iterations(5)    \
      ->Unit(benchmark::kMillisecond)
BENCHMARK(BM_PollEchoServer) ROUND_TRIP_ARGS;
BENCHMARK(BM_TriggerServer) ROUND_TRIP_ARGS;
BENCHMARK(BM_RuleTrigger) ROUND_TRIP_ARGS;
BENCHMARK(BM_ForwardServe)->Args({1, 0})->Args({16, 0})->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

#define KEPT_OPEN_ARGS ->Arg(1)->Arg(16)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_PollEchoKeptOpen) KEPT_OPEN_ARGS;
BENCHMARK(BM_PersistentTcp) KEPT_OPEN_ARGS;

}  // namespace
