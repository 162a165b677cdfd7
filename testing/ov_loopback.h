// Loopback ports and connections for tests, fuzz targets and trials.
//
// Ports for servers that must be told a port before they listen, safe when
// several programs run at once: a port picked by binding to port 0 and
// closing again is free for anyone the moment it is closed, and another
// process's port-0 bind or outgoing connection may take it before the
// server binds it. Here the picking socket stays bound (SO_REUSEADDR, any
// address, never listening) for as long as the port is reserved, so the
// kernel hands the port to nobody else, while a server that binds it with
// SO_REUSEADDR, as every endpoint and test peer here does (nc, socat with
// reuseaddr, libmodbus, Python's HTTP servers), listens on it as usual. A
// connection to a reserved port nobody listens on is refused.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace ovtest {

class PortReservation {
 public:
  // A TCP port; with udp, a number whose UDP port is free as well (UDP
  // servers bind without SO_REUSEADDR, so only the TCP side is held: it
  // keeps other users of this class off the number).
  explicit PortReservation(bool udp = false) {
    for (int attempt = 0; attempt < 64 && port_ == 0; ++attempt) {
      Release();
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      socklen_t len = sizeof(a);
      if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
          bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        continue;
      if (!udp || UdpFree(a.sin_port)) port_ = ntohs(a.sin_port);
    }
  }
  ~PortReservation() { Release(); }
  PortReservation(PortReservation&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(std::exchange(o.port_, 0)) {}
  PortReservation& operator=(PortReservation&& o) noexcept {
    if (this != &o) {
      Release();
      fd_ = std::exchange(o.fd_, -1);
      port_ = std::exchange(o.port_, 0);
    }
    return *this;
  }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  // The port (0 when none could be had).
  int port() const { return port_; }

 private:
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    port_ = 0;
  }
  static bool UdpFree(in_port_t net_port) {
    const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = net_port;
    const bool ok = u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (u >= 0) close(u);
    return ok;
  }

  int fd_ = -1;
  int port_ = 0;
};

// A port reserved until the process ends, never one given before: for test
// programs, which ask for a bounded number. A loop that asks again and again
// (a fuzz target) keeps a PortReservation per round instead.
inline int FreePort(bool udp = false) {
  static std::mutex m;
  static std::vector<PortReservation> held;
  PortReservation r(udp);
  const int port = r.port();
  std::lock_guard<std::mutex> lock(m);
  held.push_back(std::move(r));
  return port;
}

// Connects a socket made earlier to 127.0.0.1:port; true when connected.
inline bool ConnectLoopback(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

// A blocking client connected to 127.0.0.1:port, or -1. A receive buffer set
// before connecting (rcvbuf > 0) keeps the window small from the start, a
// slow reader; no_delay turns Nagle's delay off.
inline int LoopbackClient(int port, int rcvbuf = 0, bool no_delay = false) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  if (no_delay) {
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  if (ConnectLoopback(s, port)) return s;
  close(s);
  return -1;
}

}  // namespace ovtest
