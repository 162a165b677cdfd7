// The legacy Modbus server: stock-state registers of a 64-slot result beside
// a bare nlohmann parse of the same text, and reads of 16 registers from a
// libmodbus client beside a bare libmodbus server answering from a static
// mapping.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bench_net.h"
#include "publishers/LegacyModbusServerPublisher.h"
#include "wire/FernoVaskRegisters.h"

using namespace result_dispatcher;
using nlohmann::json;

namespace {

// Keys run from "1" to "64": every third slot is an object, the others a bool that is true for
// even numbers. Slot 4 gives true, slot 6 an object with quality 1, and each slot adds an integer
// under its "__occupancy" key.
std::string Result64() {
  json r = json::object();
  for (int i = 1; i <= 64; ++i) {
    const std::string k = std::to_string(i);
    if (i % 3 == 0)
      r[k] = {{"status", 1}, {"quality", i % 5}, {"coverage_percent", 40.5}};
    else
      r[k] = (i % 2) == 0;
    r[k + "__occupancy"] = i;
  }
  return r.dump();
}

void BM_ExtractFernoVaskRegisters_64(benchmark::State& state) {
  const std::string text = Result64();
  for (auto _ : state) {
    std::vector<uint16_t> regs = ExtractFernoVaskRegisters(text);
    benchmark::DoNotOptimize(regs.data());
  }
}
BENCHMARK(BM_ExtractFernoVaskRegisters_64);

void BM_Anchor_NlohmannParse_64(benchmark::State& state) {
  const std::string text = Result64();
  for (auto _ : state) {
    json v = json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Anchor_NlohmannParse_64);

// Connects once, outside the timed loop, so an iteration is one request and reply. The server must
// already be listening, since a refused connect is not retried.
void ReadLoop(benchmark::State& state, int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (modbus_connect(ctx) != 0) {
    state.SkipWithError("connect failed");
    modbus_free(ctx);
    return;
  }
  uint16_t regs[16];
  for (auto _ : state) {
    // A short count or -1 ends the run; the range 256 to 271 must match the registers the anchor's
    // mapping holds.
    if (modbus_read_registers(ctx, 256, 16, regs) != 16) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  modbus_close(ctx);
  modbus_free(ctx);
}

void BM_LegacyServer_Read16(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const int port = rdbench::FreePort();
  PublisherConfig config;
  config.port = port;
  LegacyModbusServerPublisher p(config);
  p.publish("FernoVask", Result64());
  ReadLoop(state, port);
}
BENCHMARK(BM_LegacyServer_Read16)->UseRealTime();

// Anchor: accept one client and answer from a static mapping.
void BM_Anchor_BareLibmodbus_Read16(benchmark::State& state) {
  const int port = rdbench::FreePort();
  modbus_t* srv = modbus_new_tcp(nullptr, port);
  // Only holding registers are mapped: 16 of them starting at address 256, just what ReadLoop asks
  // for.
  modbus_mapping_t* map = modbus_mapping_new_start_address(0, 0, 0, 0, 256, 16, 0, 0);
  int listen_fd = modbus_tcp_listen(srv, 1);
  std::atomic<bool> running{true};
  std::thread server([&] {
    int client = -1;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    while (running) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(listen_fd, &fds);
      int maxfd = listen_fd;
      if (client >= 0) {
        FD_SET(client, &fds);
        maxfd = std::max(maxfd, client);
      }
      // The 100 ms timeout lets the thread look at running again even when no client sends
      // anything.
      timeval tv{0, 100000};
      if (select(maxfd + 1, &fds, nullptr, nullptr, &tv) <= 0) continue;
      if (FD_ISSET(listen_fd, &fds)) {
        client = modbus_tcp_accept(srv, &listen_fd);
        continue;
      }
      // Reached only when the listening socket was not ready, so the client has data or has hung
      // up; a hang-up makes the receive fail and frees the slot.
      const int rc = modbus_receive(srv, q);
      if (rc <= 0) {
        close(client);
        client = -1;
        continue;
      }
      modbus_reply(srv, q, rc, map);
    }
    if (client >= 0) close(client);
  });
  ReadLoop(state, port);
  // The thread uses listen_fd, map and srv, so it is stopped and joined before they are released.
  running = false;
  server.join();
  close(listen_fd);
  modbus_mapping_free(map);
  modbus_free(srv);
}
BENCHMARK(BM_Anchor_BareLibmodbus_Read16)->UseRealTime();

}  // namespace
