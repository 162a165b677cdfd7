// Loopback helpers of the fuzz targets that reach an endpoint the way a peer
// does: cut points chosen by the input, and a client that sends the pieces,
// ends its stream and reads the answer until the endpoint closes. An
// endpoint listens on a port reserved per input (ovtest::PortReservation).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ov_loopback.h"

namespace rdfuzz {

// Ascending cut points for `pieces` pieces of n bytes; the last is n.
inline std::vector<size_t> Cuts(unsigned pieces, unsigned seed, size_t n) {
  std::vector<size_t> cuts;
  for (unsigned i = 1; i < pieces; ++i) cuts.push_back((seed * 2654435761u + i * 40503u) % (n + 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(n);
  return cuts;
}

// A listener of 127.0.0.1 on a port the system chose (port 0: none).
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// A client connected to 127.0.0.1:port, or -1.
inline int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Closes without leaving a TIME_WAIT behind per input.
inline void Close(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

// A short pause that lets the endpoint's thread read what was sent. It
// yields instead of sleeping: on a loaded machine a sleep of any length
// costs a whole scheduling round, several milliseconds.
inline void PauseFor(int us) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
}
inline void Pause() { PauseFor(200); }

// Sends the pieces (a short pause after each, so they tend to arrive in
// reads of their own), half-closes and reads until the endpoint closes or
// ms pass. *closed tells whether it closed, *reached (when given) whether
// the connection was made at all (a busy machine may refuse it).
inline std::string Exchange(int port, const std::string& input, const std::vector<size_t>& cuts, bool* closed,
                            int ms = 5000, bool* reached = nullptr) {
  std::string got;
  *closed = false;
  const int fd = Connect(port);
  if (reached) *reached = fd >= 0;
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    size_t from = 0;
    for (size_t cut : cuts) {
      if (cut > from && send(fd, input.data() + from, cut - from, MSG_NOSIGNAL) < 0) break;
      from = cut;
      Pause();
    }
    shutdown(fd, SHUT_WR);
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char b[4096];
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = recv(fd, b, sizeof(b), 0);
      if (n > 0) {
        got.append(b, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        *closed = true;
        break;
      }
    }
  }
  Close(fd);
  return got;
}

}  // namespace rdfuzz
