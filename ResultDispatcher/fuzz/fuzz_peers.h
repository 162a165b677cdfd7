// Several peers of one TCP endpoint at once, for the fuzz targets that reach
// what a connection may hold and the share between connections: each peer
// sends its own bytes in pieces, the peers taking turns; a slow reader (a
// 4 KiB receive buffer) reads nothing until every peer has sent; an early
// closer half-closes after its last piece, the others once every peer has
// sent. Then each reads until the endpoint ends its stream, and tells how.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_loopback.h"

namespace rdfuzz {

struct Peer {
  std::string bytes;         // what it sends
  std::vector<size_t> cuts;  // where its pieces end (ascending, the last is bytes.size())
  bool slow = false;         // reads nothing until every peer has sent
  bool early_close = false;  // half-closes after its last piece
  // Filled by RunPeers.
  std::string got;
  bool ended = false;  // the stream ended (an orderly end or an error)
  int error = 0;       // the error that ended it (0: an orderly end)
  bool reached = false;
};

namespace peers_detail {

inline int ConnectPeer(int port, bool slow) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (slow) {
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  close(fd);
  return -1;
}

// Reads what is there without waiting; false once the stream ended.
inline bool Drain(int fd, Peer& p) {
  char b[65536];
  for (;;) {
    const ssize_t n = recv(fd, b, sizeof(b), MSG_DONTWAIT);
    if (n > 0) {
      p.got.append(b, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    p.ended = true;
    p.error = n == 0 ? 0 : errno;
    return false;
  }
}

// Sends all of [from, to) of p's bytes; a full socket calls stalled (which
// may let the endpoint go on) and waits up to ms for room. false when it
// stays full or the connection failed.
inline bool SendAll(int fd, const Peer& p, size_t from, size_t to, const std::function<void()>& stalled, int ms) {
  while (from < to) {
    const ssize_t n = send(fd, p.bytes.data() + from, to - from, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      from += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (stalled) stalled();
    pollfd w{fd, POLLOUT, 0};
    if (poll(&w, 1, ms) <= 0) return false;
  }
  return true;
}

}  // namespace peers_detail

// Runs the peers against 127.0.0.1:port. sent is called once every peer has
// sent (before the late half-closes), stalled when a send finds no room;
// gap_us is the pause after each round of pieces (long enough, the replies
// to one piece pile up before the next arrives).
// Returns false when a peer could not connect or send (a busy machine, or
// a peer that reads nothing while the endpoint waits for it to read): the
// run tells nothing then. Each peer's stream is read until it ends or ms pass.
inline bool RunPeers(int port, std::vector<Peer>& peers, const std::function<void()>& sent,
                     const std::function<void()>& stalled, int gap_us = 200, int ms = 20000) {
  std::vector<int> fds;
  bool ok = true;
  for (Peer& p : peers) {
    fds.push_back(peers_detail::ConnectPeer(port, p.slow));
    p.reached = fds.back() >= 0;
    ok = ok && p.reached;
  }
  // Turns: piece i of every peer in round i.
  std::vector<size_t> from(peers.size(), 0);
  size_t rounds = 0;
  for (const Peer& p : peers) rounds = std::max(rounds, p.cuts.size());
  for (size_t r = 0; ok && r < rounds; ++r) {
    for (size_t k = 0; ok && k < peers.size(); ++k) {
      Peer& p = peers[k];
      if (r >= p.cuts.size()) continue;
      ok = peers_detail::SendAll(fds[k], p, from[k], p.cuts[r], stalled, ms);
      from[k] = p.cuts[r];
      if (ok && p.early_close && r + 1 == p.cuts.size()) shutdown(fds[k], SHUT_WR);
      if (!p.slow && !p.ended) peers_detail::Drain(fds[k], p);
    }
    PauseFor(gap_us);
  }
  if (sent) sent();
  for (size_t k = 0; ok && k < peers.size(); ++k) {
    if (!peers[k].early_close) shutdown(fds[k], SHUT_WR);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (ok && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> open;
    std::vector<size_t> which;
    for (size_t k = 0; k < peers.size(); ++k) {
      if (peers[k].ended) continue;
      open.push_back(pollfd{fds[k], POLLIN, 0});
      which.push_back(k);
    }
    if (open.empty()) break;
    if (poll(open.data(), open.size(), 50) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].revents != 0) peers_detail::Drain(fds[which[i]], peers[which[i]]);
    }
  }
  for (int fd : fds) Close(fd);
  return ok;
}

// The input split between count peers at cuts the seed chooses, each
// sending its share in pieces (1 to 6, cut where the seed and its number
// choose); bit k of slow and of early_close makes peer k a slow reader, an
// early closer.
inline std::vector<Peer> SplitBetween(const std::string& input, size_t count, unsigned seed, unsigned slow,
                                      unsigned early_close) {
  std::vector<Peer> peers(count);
  const std::vector<size_t> split = Cuts(static_cast<unsigned>(count), seed, input.size());
  size_t from = 0;
  for (size_t k = 0; k < count; ++k) {
    Peer& p = peers[k];
    p.bytes = input.substr(from, split[k] - from);
    from = split[k];
    p.cuts = Cuts(1 + (seed >> (k % 4)) % 6, seed + 31 * k, p.bytes.size());
    p.slow = (slow >> k) & 1;
    p.early_close = (early_close >> k) & 1;
  }
  return peers;
}

[[noreturn]] inline void Fail(const char* what, size_t peer, const std::string& detail) {
  std::fprintf(stderr, "peer %zu: %s: %.200s\n", peer, what, detail.c_str());
  __builtin_trap();
}

// Fails unless peer k's stream came to an orderly end.
inline void CheckEnded(size_t k, const Peer& p) {
  if (!p.ended) Fail("the stream did not end", k, std::to_string(p.got.size()) + " bytes");
  if (p.error != 0) Fail("the stream ended with an error", k, std::to_string(p.error));
}

}  // namespace rdfuzz
