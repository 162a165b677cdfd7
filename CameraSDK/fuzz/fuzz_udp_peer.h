// What the fuzz targets of the receive loops share: the input cut into
// datagrams, a camera-side UDP peer on a loopback address, and a bounded
// wait for what the loop under test has taken so far.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ov_wait_by.h"

namespace fuzzcam {

struct Datagram {
  bool other = false;   // sent by a second peer, not the one the loop expects
  bool second = false;  // to the second port, where a target has two
  std::vector<uint8_t> bytes;
};

// Datagrams of the input: each a 2-byte little-endian head (bit 15: sent by
// the other peer, bit 14: to the second port, bits 0-13: length, cut at the
// input's end), then its bytes. At most `most` datagrams.
inline std::vector<Datagram> SplitDatagrams(const uint8_t* data, size_t size, size_t most) {
  std::vector<Datagram> out;
  size_t off = 0;
  while (off + 2 <= size && out.size() < most) {
    const unsigned head = data[off] | (unsigned(data[off + 1]) << 8);
    off += 2;
    const size_t n = std::min<size_t>(head & 0x3FFF, size - off);
    Datagram d;
    d.other = (head & 0x8000) != 0;
    d.second = (head & 0x4000) != 0;
    d.bytes.assign(data + off, data + off + n);
    out.push_back(std::move(d));
    off += n;
  }
  return out;
}

inline sockaddr_in LoopbackAddress(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Which of the 12,550 blocks of five addresses 127.81.x.y this process
// holds: the first free one from its pid on. A block is held by an abstract
// local socket named after it, which the system frees when the process
// ends, so two runs never share a block even when their pids agree modulo
// the count (and a block left by a crash is free again at once).
inline unsigned OwnLoopbackBlock() {
  constexpr unsigned kBlocks = 251 * 50;
  static const unsigned block = [] {
    const unsigned first = static_cast<unsigned>(getpid()) % kBlocks;
    for (unsigned i = 0; i < kBlocks; ++i) {
      const unsigned b = (first + i) % kBlocks;
      const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) __builtin_trap();
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string name = "ov-fuzz-loopback-" + std::to_string(b);
      std::copy(name.begin(), name.end(), a.sun_path + 1);  // abstract: no file
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return b;  // held until the process ends
      close(fd);
    }
    __builtin_trap();
  }();
  return block;
}

// A loopback address of this process's own (last: 1 to 4), so that no
// socket of another run or test on the machine shares its address, whatever
// ports either binds (fixed ones for PTP and discovery, the system's choice
// under SO_REUSEADDR).
inline std::string OwnLoopback(int last) {
  const unsigned b = OwnLoopbackBlock();
  return "127.81." + std::to_string(b % 251) + "." + std::to_string(b / 251 * 5 + last);
}

// A UDP socket bound to ip:port (0: the system's choice, then a port no
// other socket may share).
class UdpPeer {
 public:
  UdpPeer(const std::string& ip, int port) : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (port != 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = LoopbackAddress(ip, port);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) __builtin_trap();
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int Port() const { return port_; }
  const std::string& Ip() const { return ip_; }
  // Loopback queues a datagram at the receiver within the call.
  void SendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes) const {
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) !=
        static_cast<ssize_t>(bytes.size()))
      __builtin_trap();
  }
  // One datagram within ms (0: one already waiting); false when none came.
  // A signal (libFuzzer's SIGALRM) does not cut the wait short.
  bool Receive(std::vector<uint8_t>& out, sockaddr_in& from, int ms) const {
    out.resize(65536);
    socklen_t len = sizeof(from);
    sockaddr* const a = reinterpret_cast<sockaddr*>(&from);
    const ssize_t n = ms > 0 ? ov_test::RecvWithin(fd_, out.data(), out.size(), ms, a, &len)
                             : recvfrom(fd_, out.data(), out.size(), MSG_DONTWAIT, a, &len);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n >= 0;
  }

 private:
  std::string ip_;
  int fd_ = -1;
  int port_ = 0;
};

// What a loop handed over, from its thread, with a bounded wait for it.
template <typename T>
class Taken {
 public:
  void Add(T item) {
    std::lock_guard<std::mutex> g(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Waits until `done` holds for the items taken (at most ms); what it said.
  bool WaitUntil(const std::function<bool(const std::vector<T>&)>& done, int ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return done(items_); });
  }
  std::vector<T> Items() {
    std::lock_guard<std::mutex> g(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace fuzzcam
