// GVSP reception per datagram: one 640x480 Mono16 block cut into 1472- and
// 8972-byte datagrams, fed in process to the stream callback; the anchor
// copies the same payloads into place and writes one received flag each.
// Then the same over a loopback socket, receive thread included (below).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "device_gige.h"
#include "gvsp_streamer.h"
#include "gvsp_wire.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  static std::atomic<uint32_t>& real(DeviceGige& d) { return d.gvsp_real_data_size_; }
};
}  // namespace ZTAPI

namespace {

using namespace ovwire::gvsp;

constexpr uint32_t kWidth = 640, kHeight = 480;

// A 640 x 480 Mono16 block of the emulator's depth ramp, of this image type and block id.
std::vector<std::vector<uint8_t>> block(size_t datagram, uint16_t image_type = 1, uint64_t id = 1) {
  std::vector<uint8_t> image = ovemu::GvspStreamer::DepthImage(kWidth, kHeight);
  Header h;
  h.block_id = id;
  Leader l;
  l.image_type = image_type;
  l.payload_type = 1;
  l.pixel_format = kMono16;
  l.width = kWidth;
  l.height = kHeight;
  return buildBlock(h, l, image.data(), image.size(), datagram - kStandardHeader);
}

void BM_DealGvspData(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const size_t datagram = static_cast<size_t>(state.range(0));
  int32_t type = 1005;
  ZTAPI::DeviceGige dev(type, 0);
  ZTAPI::DeviceGigeTestAccess::real(dev) = static_cast<uint32_t>(datagram);
  auto packets = block(datagram);
  size_t i = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& p = packets[i];
    int len = static_cast<int>(p.size());
    benchmark::DoNotOptimize(dev.deal_gvsp_data("127.0.0.1", p.data(), len, nullptr, nullptr));
    if (++i == packets.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram));
}
BENCHMARK(BM_DealGvspData)->Arg(1472)->Arg(8972);

// Anchor: the payload copies and one flag write per packet, nothing else.
void BM_MemcpyAndFlag(benchmark::State& state) {
  const size_t datagram = static_cast<size_t>(state.range(0));
  auto packets = block(datagram);
  std::vector<uint8_t> image(kWidth * kHeight * 2);
  std::vector<uint8_t> flags(packets.size());
  const size_t per = datagram - kStandardHeader;
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& p = packets[i];
    if (i > 0 && i + 1 < packets.size()) {
      std::memcpy(image.data() + per * (i - 1), p.data() + kStandardHeader, p.size() - kStandardHeader);
    }
    flags[i] = 1;
    benchmark::ClobberMemory();
    if (++i == packets.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram));
}
BENCHMARK(BM_MemcpyAndFlag)->Arg(1472)->Arg(8972);

// GVSP reception over a loopback socket: the benchmark thread sends 640 x 480
// Mono16 raw blocks (no lost packet tolerated) in 1472- or 8972-byte
// datagrams, at 125 MB/s or as fast as it can, optionally while a third
// thread keeps a core busy. "Ours" is the stream socket's receive thread
// with the device's stream callback; the anchor is a plain recvmmsg loop
// that copies each payload to its place by packet id. Counters: the share
// of frames completed and the receiving thread's CPU time per MB sent.
// Pin the program to a few cores (taskset -c 4-6) for stable figures.
constexpr int kFramesPerRun = 40;
constexpr double kPacedBytesPerSecond = 125e6;


int64_t threadCpuNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// CPU clock of the thread that calls mark() first.
struct ThreadClock {
  std::atomic<bool> known{false};
  clockid_t clock{};
  void mark() {
    if (known.load(std::memory_order_relaxed)) return;
    pthread_getcpuclockid(pthread_self(), &clock);
    known = true;
  }
  int64_t ns() const { return known ? threadCpuNs(clock) : 0; }
};

// Keeps one core busy for as long as it lives.
struct BusyCore {
  explicit BusyCore(bool on) {
    if (on)
      t = std::thread([this] {
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~BusyCore() {
    stop = true;
    if (t.joinable()) t.join();
  }
  std::atomic<bool> stop{false};
  std::thread t;
};

// Sends `frames` blocks (rotating block ids) to port; paced or not.
void sendFrames(uint16_t port, const std::vector<std::vector<std::vector<uint8_t>>>& blocks, int frames, bool paced) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const auto start = std::chrono::steady_clock::now();
  double sent = 0;
  for (int f = 0; f < frames; ++f) {
    for (const auto& p : blocks[f % blocks.size()]) {
      if (paced) {
        auto due = start + std::chrono::nanoseconds(int64_t(sent / kPacedBytesPerSecond * 1e9));
        if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
      }
      sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      sent += double(p.size());
    }
  }
  close(fd);
}

// Waits until `count` reaches `target` or stops moving for 50 ms (2 s at most).
template <typename F>
void waitSettled(F count, uint64_t target) {
  uint64_t last = count();
  auto moved = std::chrono::steady_clock::now();
  const auto end = moved + std::chrono::seconds(2);
  while (last < target && std::chrono::steady_clock::now() < end &&
         std::chrono::steady_clock::now() - moved < std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    uint64_t now = count();
    if (now != last) moved = std::chrono::steady_clock::now();
    last = now;
  }
}

// The receiver side under measurement: a port, frames completed, CPU of its thread.
struct Receiver {
  virtual ~Receiver() = default;
  virtual uint16_t port() const = 0;
  virtual uint64_t frames() = 0;
  ThreadClock cpu;
};

// The stream socket and callback as a started stream uses them.
struct Ours : Receiver {
  explicit Ours(size_t datagram) : dev(type, 0) {
    ZTAPI::DeviceGigeTestAccess::real(dev) = static_cast<uint32_t>(datagram);
    int remote = kSourcePort, local = 0;
    sock.InitSock("127.0.0.1", remote, 1000);
    sock.BindSock("127.0.0.1", local);
    bound = static_cast<uint16_t>(local);
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    sock.AcceptOnlyFrom(a.s_addr);
    sock.SetRecvBufferSize(static_cast<unsigned>(datagram));
    granted = sock.GrowRecvBuffer(26214400);
    sock.SetBatchPause(ZTAPI::DeviceGige::stream_batch_pause(granted, static_cast<uint32_t>(datagram)));
    sock.StartRecvTaskSelect(
        [this](const char* from, const unsigned char* data, int& len, ZTAPI::SocketUdp* s, void* user) {
          cpu.mark();
          return dev.deal_gvsp_data(from, data, len, s, user);
        },
        nullptr, 50);
  }
  ~Ours() override {
    sock.CloseSock();
    sock.JoinRecvThread();
  }
  uint16_t port() const override { return bound; }
  uint64_t frames() override {
    ZTAPI::StreamEvent* e = dev.get_stream_event(3);
    std::lock_guard<std::mutex> g(e->mutex);
    return e->notify_count;
  }
  int32_t type = 1005;
  ZTAPI::DeviceGige dev;
  ZTAPI::SocketUdp sock;
  uint16_t bound = 0;
  int granted = 0;
};

// Anchor: recvmmsg in batches of 64, the payload copied to (id - 1) x bytes
// per packet, one flag per id; a trailer completes a frame when every
// payload packet of its block arrived.
struct Anchor : Receiver {
  explicit Anchor(size_t datagram) : per(datagram - kStandardHeader), size(datagram) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int rcv = 26214400;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
    image.resize(kWidth * kHeight * 2);
    expected = (image.size() + per - 1) / per;
    flags.resize(expected + 2);
    t = std::thread([this] { run(); });
  }
  ~Anchor() override {
    stop = true;
    t.join();
    close(fd);
  }
  uint16_t port() const override { return bound; }
  uint64_t frames() override { return completed.load(); }
  void run() {
    cpu.mark();
    constexpr int kBatch = 64;
    std::vector<uint8_t> buf(size * kBatch);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buf.data() + i * size, size};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
        continue;
      }
      for (int i = 0; i < n; ++i) packet(buf.data() + i * size, msgs[i].msg_len);
    }
  }
  void packet(const uint8_t* d, size_t n) {
    if (n < kStandardHeader) return;
    const uint8_t format = d[4] & 0x0F;
    const uint32_t id = (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7];
    if (format == LEADER) {
      std::fill(flags.begin(), flags.end(), 0);
      received = 0;
    } else if (format == PAYLOAD) {
      if (id == 0 || id > expected || n - kStandardHeader > per) return;
      const size_t off = per * (id - 1);
      if (off + (n - kStandardHeader) > image.size()) return;
      std::memcpy(image.data() + off, d + kStandardHeader, n - kStandardHeader);
      if (!flags[id]) ++received;
      flags[id] = 1;
    } else if (format == TRAILER) {
      if (received == expected) ++completed;
      received = 0;
    }
  }
  size_t per, size;
  int fd = -1;
  uint16_t bound = 0;
  std::vector<uint8_t> image, flags;
  size_t expected = 0, received = 0;
  std::atomic<uint64_t> completed{0};
  std::atomic<bool> stop{false};
  std::thread t;
};

template <typename R>
void BM_GvspSocket(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const size_t datagram = static_cast<size_t>(state.range(0));
  const bool paced = state.range(1) != 0;
  const bool busy = state.range(2) != 0;
  std::vector<std::vector<std::vector<uint8_t>>> blocks;
  for (uint64_t id = 1; id <= 4; ++id) blocks.push_back(block(datagram, 3, id));
  uint64_t bytes_per_frame = 0;
  for (const auto& p : blocks[0]) bytes_per_frame += p.size();
  R rx(datagram);
  BusyCore core(busy);
  uint64_t sent = 0, done = 0;
  int64_t cpu = 0;
  for (auto _ : state) {
    const uint64_t before = rx.frames();
    const int64_t cpu_before = rx.cpu.ns();
    sendFrames(rx.port(), blocks, kFramesPerRun, paced);
    waitSettled([&] { return rx.frames(); }, before + kFramesPerRun);
    done += rx.frames() - before;
    cpu += rx.cpu.ns() - cpu_before;
    sent += kFramesPerRun;
  }
  const double mb = double(sent * bytes_per_frame) / 1e6;
  state.counters["frames_pct"] = 100.0 * double(done) / double(sent);
  state.counters["rx_cpu_us_per_MB"] = mb > 0 ? double(cpu) / 1e3 / mb : 0;
  state.SetBytesProcessed(static_cast<int64_t>(sent * bytes_per_frame));
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"datagram", "paced", "busy"});
  for (int busy : {0, 1})
    for (int paced : {1, 0})
      for (int d : {1472, 8972}) b->Args({d, paced, busy});
  b->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_TEMPLATE(BM_GvspSocket, Ours)->Apply(Args);
BENCHMARK_TEMPLATE(BM_GvspSocket, Anchor)->Apply(Args);

}  // namespace
