// Download of a 64 MiB file over the file channel (RecvFile against the
// emulated camera on loopback) beside its anchor: a plain TCP read loop that
// writes the same bytes to a file and digests them with the same MD5.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "emulator_file_channel.h"
#include "md5.h"
#include "socket_tcp.h"

namespace {

// Times two ways of bringing one pseudo-random payload over loopback into a temporary file. The
// first opens a new ZTAPI socket for each transfer from an in-process emulator. The second
// connects to a server thread that sends the bytes bare, with the end of the connection as the
// only end mark. Both draw on the same shared buffer and report bytes per second of wall time.
constexpr size_t kSize = 64u << 20;

// The fixed seed makes the bytes the same in every run. The static is filled on the first call,
// and later callers, the server thread included, share it by reference.
const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v(kSize);
    std::mt19937 g(7);
    for (auto& b : v) b = static_cast<uint8_t>(g());
    return v;
  }();
  return bytes;
}

// The process id keeps concurrent runs apart; the name keeps the two benchmarks apart.
std::string target(const char* name) { return "/tmp/ov_bench_" + std::to_string(getpid()) + "_" + name; }

void BM_RecvFile64MiB(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  ovemu::FileChannelEmulator emu;
  if (!emu.Start("127.0.0.1", 0)) {
    state.SkipWithError("emulator");
    return;
  }
  // The 9 must match the second argument of RecvFile below.
  emu.SetDownload(9, payload());
  const std::string path = target("recv");
  for (auto _ : state) {
    ZTAPI::SocketTcp s;
    int lp = 0, rp = emu.Port();
    if (!s.InitWithBindConn("127.0.0.1", "127.0.0.1", lp, rp, 3000) || s.RecvFile(path.c_str(), 9, 0, 8000) != 0) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RecvFile64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: the same bytes sent raw; the reader writes and digests them.
void BM_PlainTcpReadWriteMd5_64MiB(benchmark::State& state) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(lfd, 4);
  socklen_t al = sizeof(a);
  // The bind left the port at 0, so the system picked one; reading it back into a gives connect()
  // below its destination.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
  std::atomic<bool> run{true};
  std::thread server([&] {
    while (run) {
      pollfd p{lfd, POLLIN, 0};
      // The 50 ms limit lets the loop see run turn false when no client comes, so join() can
      // return.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(lfd, nullptr, nullptr);
      const uint8_t* d = payload().data();
      size_t left = kSize;
      while (left > 0) {
        // send() may take only part of the rest, hence the advance by n; MSG_NOSIGNAL turns a
        // vanished reader into an error instead of a SIGPIPE.
        ssize_t n = send(c, d, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        d += n;
        left -= static_cast<size_t>(n);
      }
      // Closing makes the reader's recv() return 0, which ends its loop.
      close(c);
    }
  });
  const std::string path = target("plain");
  std::vector<uint8_t> buf(1u << 20);
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    FILE* f = std::fopen(path.c_str(), "wb");
    ZTAPI::MD5 md5;
    size_t total = 0;
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::fwrite(buf.data(), 1, static_cast<size_t>(n), f);
      md5.update(buf.data(), static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
    std::fclose(f);
    close(fd);
    benchmark::DoNotOptimize(md5.toString());
    if (total != kSize) state.SkipWithError("short read");
  }
  // The thread still polls lfd, so it is joined before the socket is closed.
  run = false;
  server.join();
  close(lfd);
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PlainTcpReadWriteMd5_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
