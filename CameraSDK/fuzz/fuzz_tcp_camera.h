// The camera end of a file-channel connection for the download targets: a
// loopback listener for the run, and per input a camera that sends the
// input's turns. Where the host reads "whatever has come" (the first turns
// of a download), a turn goes out only once the host has taken every byte
// sent before it, so such a read sees exactly one turn, as from a camera
// that waits for the host; no turn waits on a clock. Later turns, which the
// host reads by exact counts, go out at once.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_peer_thread.h"
#include "socket_tcp.h"

namespace fuzzcam {

// A listener at a loopback `address` (host order) on `port` (0: a port of
// the system's choice).
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  explicit Listener(uint32_t address = INADDR_LOOPBACK, uint16_t port = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      __builtin_trap();
  }
};

// Turns of [u16 little-endian length][bytes] from `data`.
inline std::vector<std::string> Turns(const uint8_t* data, size_t size) {
  std::vector<std::string> turns;
  for (size_t i = 0; i + 2 <= size;) {
    size_t n = size_t(data[i]) | (size_t(data[i + 1]) << 8);
    i += 2;
    n = std::min(n, size - i);
    turns.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  return turns;
}

class TurnCamera {
 public:
  // Connects `host` to the run's listener; false when that fails.
  bool Connect(ZTAPI::SocketTcp& host, Listener& listener) {
    host.InitSock("127.0.0.1", port_ = ntohs(listener.addr.sin_port), 1000);
    if (!host.Connect(listener.addr)) return false;
    host_fd_ = host.handle();
    // A connect that timed out on a loaded machine may still have completed
    // later: such a connection waits in the backlog and is not this host's.
    sockaddr_in host_addr{}, peer{};
    socklen_t len = sizeof(host_addr);
    if (::getsockname(host_fd_, reinterpret_cast<sockaddr*>(&host_addr), &len) != 0) return false;
    for (;;) {
      len = sizeof(peer);
      fd_ = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd_ < 0) return false;
      if (peer.sin_port == host_addr.sin_port && peer.sin_addr.s_addr == host_addr.sin_addr.s_addr) break;
      ::close(fd_);
    }
    return ::pipe2(stop_, O_CLOEXEC) == 0;
  }
  // For a host that connects by itself (the product's own socket): on the
  // peer thread, the camera takes the next connection to `listener` (none
  // when Finish comes first) and then sends as Start does.
  bool Accept(Listener& listener, std::vector<std::string> turns, size_t gated) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return false;
    turns_ = std::move(turns);
    PeerThread::Run([this, &listener, gated] {
      pollfd p[2] = {{listener.fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || !(p[0].revents & POLLIN)) return;
      fd_ = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd_ < 0) return;
      accepted_ = true;
      host_fd_ = hostEnd(fd_);
      run(turns_, gated);
    });
    started_ = true;
    return true;
  }
  // Whether a connection was taken (after Finish).
  bool Connected() const { return accepted_; }
  // Turns 1 .. `gated` wait until the host has taken what came before.
  void Start(std::vector<std::string> turns, size_t gated) {
    turns_ = std::move(turns);
    PeerThread::Run([this, gated] { run(turns_, gated); });
    started_ = true;
  }
  // The host has returned: the camera stops waiting for it and closes.
  void Finish() {
    done_ = true;
    if (stop_[1] >= 0 && ::write(stop_[1], "x", 1) < 0) __builtin_trap();
    if (started_) PeerThread::Wait();
    started_ = false;
    // The camera may have seen the host return before it read what the host
    // sent last; that is in the socket still.
    if (fd_ >= 0) drain();
    // Closed by a reset: no TIME_WAIT entry per input holds a port.
    const linger hard{1, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~TurnCamera() {
    Finish();
    for (int& p : stop_)
      if (p >= 0) ::close(p);
  }
  // What the host sent (request, answers), in order.
  const std::string& Received() const { return received_; }

 private:
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) received_.append(buf, static_cast<size_t>(n));
  }
  // Until the host has taken every byte sent (or returned).
  void waitTaken() {
    for (int spins = 0; !done_; ++spins) {
      drain();
      int unacked = 0, unread = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unacked) != 0 || ::ioctl(host_fd_, FIONREAD, &unread) != 0) return;
      if (unacked == 0 && unread == 0) return;
      if (spins < 64)
        sched_yield();
      else
        ::usleep(20);
    }
  }
  // Sleeps until the host sends, `also` (POLLOUT: room to send) or Finish.
  void wait(short also) {
    pollfd p[2] = {{fd_, static_cast<short>(POLLIN | also), 0}, {stop_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    drain();
  }
  // Sends all of `t` unless the host returns first (it may stop reading).
  bool send(const std::string& t) {
    for (size_t at = 0; at < t.size() && !done_;) {
      const ssize_t n = ::send(fd_, t.data() + at, t.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      } else {
        wait(POLLOUT);
      }
    }
    return !done_;
  }
  void run(const std::vector<std::string>& turns, size_t gated) {
    for (size_t i = 0; i < turns.size(); ++i) {
      if (i > 0 && i <= gated) waitTaken();
      if (done_ || !send(turns[i])) break;
    }
    ::shutdown(fd_, SHUT_WR);
    while (!done_) wait(0);
  }

  // The host's descriptor of the connection `fd` (both ends are in this
  // process), or -1.
  static int hostEnd(int fd) {
    sockaddr_in mine{}, peer{};
    socklen_t len = sizeof(mine);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
    len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
      const int h = std::atoi(e->d_name);
      sockaddr_in a{}, b{};
      socklen_t la = sizeof(a), lb = sizeof(b);
      if (h <= 2 || h == fd || ::getsockname(h, reinterpret_cast<sockaddr*>(&a), &la) != 0 || la != sizeof(a) ||
          a.sin_family != AF_INET || a.sin_port != peer.sin_port || a.sin_addr.s_addr != peer.sin_addr.s_addr ||
          ::getpeername(h, reinterpret_cast<sockaddr*>(&b), &lb) != 0 || b.sin_port != mine.sin_port ||
          b.sin_addr.s_addr != mine.sin_addr.s_addr)
        continue;
      found = h;
      break;
    }
    ::closedir(dir);
    return found;
  }

  int fd_ = -1;
  int host_fd_ = -1;
  bool accepted_ = false;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<bool> done_{false};
  bool started_ = false;
  std::vector<std::string> turns_;
  std::string received_;
};

}  // namespace fuzzcam
