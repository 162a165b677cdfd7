// Loopback helpers of the dispatcher benchmarks: a reserved port, a client
// connection without Nagle delays, and timed client threads with their
// throughput and latency percentiles.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "ov_loopback.h"

namespace rdbench {

// A port reserved for this process until it ends (testing/ov_loopback.h).
using ovtest::FreePort;

// A connected TCP_NODELAY socket to 127.0.0.1:port, or -1.
inline int ConnectLoopback(uint16_t port) { return ovtest::LoopbackClient(port, 0, true); }

// One exchange of a client thread: its latency in µs, negative when it failed.
using Exchange = std::function<double()>;

// Per benchmark iteration: clients threads, each with the exchange function
// make(c) gives it, run per_client exchanges. Reports rps, p50_us, p99_us and
// failed; the iteration time is the wall time of the threads.
inline void MeasureClients(benchmark::State& state, int clients, int per_client,
                           const std::function<Exchange(int)>& make) {
  std::vector<double> all;
  size_t failures = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<Exchange> exchanges;
    for (int c = 0; c < clients; ++c) exchanges.push_back(make(c));
    std::vector<std::vector<double>> lat(clients);
    std::atomic<size_t> failed{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&, c] {
        lat[c].reserve(per_client);
        for (int i = 0; i < per_client; ++i) {
          const double us = exchanges[c]();
          if (us < 0)
            ++failed;
          else
            lat[c].push_back(us);
        }
      });
    }
    for (auto& t : ts) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    exchanges.clear();  // closes what the clients hold
    state.SetIterationTime(s);
    seconds += s;
    failures += failed;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  state.counters["rps"] = seconds > 0 ? all.size() / seconds : 0;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["failed"] = static_cast<double>(failures);
}

}  // namespace rdbench
