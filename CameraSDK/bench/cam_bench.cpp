// Speed of the camera library's hot helpers, each beside its anchor:
// GVCP register round trip vs a bare UDP exchange with the same emulator,
// MD5 vs md5sum over the same bytes, a filtered-out log line vs composing
// the same text alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "gige_emulator.h"
#include "gvcp.h"
#include "gvcp_wire.h"
#include "md5.h"
#include "spdlog_stream.h"

namespace {

ovemu::GigeEmulator& emulator() {
  static std::unique_ptr<ovemu::GigeEmulator> emu = [] {
    ovemu::EmulatorConfig cfg;
    cfg.port = 0;
    auto e = std::make_unique<ovemu::GigeEmulator>(cfg);
    e->Start();
    return e;
  }();
  return *emu;
}

void BM_GvcpReadRegister(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  ZTAPI::DeviceAttribute attr;
  ZTAPI::DeviceInfo info;
  ZTAPI::GVCP client(attr, info);
  client.connect("127.0.0.1", emulator().Port(), "127.0.0.1");
  unsigned v = 0;
  for (auto _ : state) {
    if (client.getreg(0x10002004, v) != OV_SUCCESS) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GvcpReadRegister);

// Anchor: the same READREG datagram over a bare connected UDP socket.
void BM_BareUdpReadRegister(benchmark::State& state) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(emulator().Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  const std::vector<uint8_t> req = ovwire::gvcp::buildReadRegCmd(1, {0x10002004});
  uint8_t reply[64];
  for (auto _ : state) {
    send(fd, req.data(), req.size(), 0);
    benchmark::DoNotOptimize(recv(fd, reply, sizeof(reply), 0));
  }
  close(fd);
}
BENCHMARK(BM_BareUdpReadRegister);

const std::string& payload() {
  static std::string bytes = [] {
    std::string b(64 << 20, '\0');
    std::mt19937 rng(1);
    for (size_t i = 0; i < b.size(); i += 4) {
      uint32_t r = rng();
      std::memcpy(&b[i], &r, 4);
    }
    std::ofstream("/tmp/cam_bench_md5.bin", std::ios::binary) << b;
    return b;
  }();
  return bytes;
}

void BM_Md5(benchmark::State& state) {
  const std::string& b = payload();
  for (auto _ : state) {
    ZTAPI::MD5 m(b.data(), b.size());
    benchmark::DoNotOptimize(m.toString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: md5sum over the same bytes (from the page cache).
void BM_Md5sumProgram(benchmark::State& state) {
  const std::string& b = payload();
  for (auto _ : state) {
    FILE* p = popen("md5sum /tmp/cam_bench_md5.bin", "r");
    char out[64] = {0};
    if (!p || !fgets(out, sizeof(out), p)) state.SkipWithError("md5sum failed");
    if (p) pclose(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_Md5sumProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogLineFilteredOut(benchmark::State& state) {
  spdlog::set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    LOG_D << "register read " << ++i << " value " << 3.5;
  }
}
BENCHMARK(BM_LogLineFilteredOut);

// Anchor: composing the same text in a string stream and dropping it.
void BM_StreamCompositionOnly(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::ostringstream s;
    s << "BM_LogLineFilteredOut"
      << " "
      << "register read " << ++i << " value " << 3.5;
    benchmark::DoNotOptimize(s.str());
  }
}
BENCHMARK(BM_StreamCompositionOnly);

}  // namespace
