// Loopback peers for the network tests: reserved ports, nc listeners run in the
// background with their output in a file, and a wait for a port to listen.
#pragma once

#include <arpa/inet.h>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ov_child.h"
#include "ov_loopback.h"
#include "ov_test_util.h"

namespace rdtest {

using ovtest::Shell;

// Runs body in a network namespace of its own with loopback up. Unless the
// test is all the program runs, that happens in a fresh start of the program,
// so the other tests keep the machine's network.
inline void InOwnNetwork(const std::function<void()>& body) {
  ovtest::InFreshProcess([&] {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace";
    ASSERT_EQ(0, std::system("ip link set lo up")) << "cannot bring lo up";
    body();
  });
}

// Ports reserved for this process until it ends, and connecting to them
// (testing/ov_loopback.h).
using ovtest::ConnectLoopback;
using ovtest::FreePort;

// Blocks the port with a listening socket of the test process itself
// (SO_REUSEADDR, to take a port reserved by FreePort).
class PortBlocker {
 public:
  explicit PortBlocker(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 4) == 0;
  }
  ~PortBlocker() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Waits (bounded, long enough for a peer started on a loaded machine) until
// something listens on the TCP port.
// udp: until a UDP socket is bound to the port.
inline bool WaitListening(int port, int timeoutMs = 60000, bool udp = false) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string cmd = std::string(udp ? "ss -Hlun" : "ss -Hltn") + " 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  while (std::chrono::steady_clock::now() < end) {
    if (!Shell(cmd).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A background shell command (nc, socat) bounded by `timeout`; Wait() joins it.
class Background {
 public:
  explicit Background(const std::string& cmd) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      // keep the test's own output pipes out of the peer, so nothing
      // waits on a leftover peer process
      FILE* devnull = std::fopen("/dev/null", "r+");
      if (devnull) {
        dup2(fileno(devnull), 1);
        dup2(fileno(devnull), 2);
      }
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0 && !waited_) {
      kill(-pid_, SIGKILL);
      Wait();
    }
  }
  // A signal to the command and everything it started (SIGINT lets a
  // capture finish its file).
  void Signal(int sig) {
    if (pid_ > 0 && !waited_) kill(-pid_, sig);
  }
  int Wait() {
    if (waited_ || pid_ <= 0) return rc_;
    int st = 0;
    waitpid(pid_, &st, 0);
    waited_ = true;
    rc_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return rc_;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  int rc_ = -1;
};

// A blocking loopback TCP client with a read deadline.
class TcpClient {
 public:
  explicit TcpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~TcpClient() { close(fd_); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool ok() const { return ok_; }
  void Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads until want(buffered bytes) holds, the peer closed or the time ran
  // out; the bytes stay buffered.
  template <typename Pred>
  bool ReadUntil(Pred want, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!want(buf_) && !closed_ && std::chrono::steady_clock::now() < end) {
      timeval tv{0, 50000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char b[65536];
      ssize_t n = recv(fd_, b, sizeof(b), 0);
      if (n == 0) {
        closed_ = true;
        break;
      }
      if (n > 0) buf_.append(b, static_cast<size_t>(n));
    }
    return want(buf_);
  }
  // Reads until want bytes arrived, the peer closed or the time ran out.
  std::string Read(size_t want, int ms = 5000) {
    ReadUntil([want](const std::string& b) { return b.size() >= want; }, ms);
    std::string out = buf_.substr(0, std::min(want, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // The next n LF-terminated lines without their LF (fewer when they do not
  // come in time).
  std::vector<std::string> Lines(size_t n, int ms = 5000) {
    ReadUntil([n](const std::string& b) { return static_cast<size_t>(std::count(b.begin(), b.end(), '\n')) >= n; }, ms);
    std::vector<std::string> out;
    size_t pos;
    while (out.size() < n && (pos = buf_.find('\n')) != std::string::npos) {
      out.push_back(buf_.substr(0, pos));
      buf_.erase(0, pos + 1);
    }
    return out;
  }
  // Ends the sending side; the server's replies can still be read.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  bool closed() const { return closed_; }
  bool WaitClosed(int ms = 5000) {
    Read(SIZE_MAX, ms);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string buf_;
};

// An HTTP client that reads until the server closes (testing/http_until_close.py):
// each request (with \\r\\n written as such) is sent on one connection after
// the response before it; the bytes received, and *closed whether the server
// closed within seconds.
inline std::string HttpUntilClose(int port, const std::vector<std::string>& requests, bool* closed,
                                  int seconds = 5) {
  // The client's own deadline decides "closed"; the kill bound only ends a
  // hung client and leaves room for an interpreter slow to start under load.
  std::string cmd = "timeout " + std::to_string(seconds + 60) + " python3 " + ovtest::SourceDir() +
                    "/testing/http_until_close.py " + std::to_string(port) + " " + std::to_string(seconds);
  for (const auto& r : requests) cmd += " '" + r + "'";
  std::string out = Shell(cmd);
  const size_t last = out.rfind('\n');
  *closed = last != std::string::npos && out.substr(last + 1) == "closed";
  return last == std::string::npos ? out : out.substr(0, last);
}

// Every descriptor of the process used up (a lowered soft limit, then
// /dev/null opened until EMFILE), so the next accept fails as it does on a
// host that ran out of them; Release() (or the destructor) gives them back.
// Files to be read meanwhile must be opened before (see ReadFd).
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    LeaveTheSanitizerItsAnswer();
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 8);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fds_.push_back(fd);
    ok_ = errno == EMFILE;
  }
  ~DescriptorExhaustion() { Release(); }
  bool ok() const { return ok_; }
  void Release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  // UBSan checks the dynamic type of an object the first time it meets that
  // type through a pipe; with every descriptor held it cannot, and reports the
  // valid std::system_error the code under test throws on EMFILE as an
  // invalid vptr. Meeting the type once beforehand leaves the answer in its
  // cache, so the check needs no descriptor later.
  static void LeaveTheSanitizerItsAnswer() {
    try {
      throw std::system_error(EMFILE, std::generic_category(), "descriptors exhausted");
    } catch (const std::exception& e) {
      (void)e.what();
    }
  }

  rlimit saved_{};
  std::vector<int> fds_;
  bool ok_ = false;
};

// Waits (bounded) until the established TCP sockets the ss filter selects
// (e.g. "sport = :5000") exist and none holds bytes its process has not read
// yet: the process took everything sent to it.
inline bool WaitAllRead(const std::string& filter, int timeoutMs = 60000) {
  const std::string sockets = "ss -Htn state established '( " + filter + " )' 2>/dev/null";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    const std::string listed = Shell(sockets);
    // one line per socket; the first column is what is still unread
    std::istringstream lines(listed);
    bool unread = listed.empty();
    for (std::string line; !unread && std::getline(lines, line);) unread = line.compare(0, 2, "0 ") != 0;
    if (!unread) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits (bounded) until the TCP sockets the ss filter selects (e.g. "sport =
// :5000") hold bytes their peers have not taken and that total stopped
// changing (two seconds without a change, so a loop starved for a moment on
// a busy machine is not taken for one that stalled); false when it never
// stalls.
inline bool SendQueuesOnceStalled(const std::string& filter, int timeoutMs = 60000) {
  const std::string sockets = "ss -Htn '( " + filter + " )' 2>/dev/null";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  long long last = -1;
  for (int same = 0; std::chrono::steady_clock::now() < end;) {
    // one line per socket: state, what is still unread, what is still unsent
    std::istringstream lines(Shell(sockets));
    long long unsent = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string state;
      long long unread = 0, queued = 0;
      if (fields >> state >> unread >> queued) unsent += queued;
    }
    same = unsent > 0 && unsent == last ? same + 1 : 0;
    if (same >= 20) return true;
    last = unsent;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Waits (bounded, long enough for a peer started on a loaded machine) until
// a peer created the file that says it is ready.
inline bool WaitForFile(const std::string& path, int timeoutMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A peer of its own socket: a burst sent on a thread of its own while the
// test reads, fast (64 KiB a call) or slowly (a small receive buffer read
// 256 bytes a call, so the trigger's replies back up).
class BurstPeer {
 public:
  BurstPeer(int port, bool slowly) : slowly_(slowly) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (slowly_) {
      const int small = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    ok_ = ConnectLoopback(fd_, port);
  }
  ~BurstPeer() {
    if (sender_.joinable()) {
      shutdown(fd_, SHUT_RDWR);
      sender_.join();
    }
    close(fd_);
  }
  BurstPeer(const BurstPeer&) = delete;
  BurstPeer& operator=(const BurstPeer&) = delete;
  bool ok() const { return ok_; }
  // Bytes the sender got into the socket so far.
  size_t Sent() const { return sent_; }
  void Send(std::string bytes) {
    sender_ = std::thread([this, bytes = std::move(bytes)] {
      for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
        sent_ = off;
      }
    });
  }
  // Bytes the sender got into the socket so far, once they stopped growing
  // (two seconds without a change, so a loop starved for a moment on a busy
  // machine is not taken for one that stopped reading).
  size_t SentOnceStalled() const {
    size_t last = sent_;
    for (int same = 0, i = 0; same < 20 && i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      same = sent_ == last ? same + 1 : 0;
      last = sent_;
    }
    return last;
  }
  // Reads until want bytes came, the peer closed or no byte came for ms.
  std::string Bytes(size_t want, int ms = 30000) {
    ReadUntil([want](const std::string& b) { return b.size() >= want; }, ms);
    std::string out = buf_.substr(0, std::min(want, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // How the last read ended early: 0 at the end of stream, else errno
  // (ECONNRESET a reset, EAGAIN no byte for ms); -1 when it did not.
  int Ending() const { return ending_; }
  // The next n lines without their LF (fewer when they do not come).
  std::vector<std::string> Lines(size_t n, int ms = 30000) {
    ReadUntil([n](const std::string& b) { return static_cast<size_t>(std::count(b.begin(), b.end(), '\n')) >= n; },
              ms);
    std::vector<std::string> out;
    for (size_t pos; out.size() < n && (pos = buf_.find('\n')) != std::string::npos; buf_.erase(0, pos + 1)) {
      out.push_back(buf_.substr(0, pos));
    }
    return out;
  }

 private:
  template <typename Pred>
  void ReadUntil(Pred done, int ms) {
    std::vector<char> b(slowly_ ? 256 : 65536);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (!done(buf_)) {
      const ssize_t got = recv(fd_, b.data(), b.size(), 0);
      if (got <= 0) {
        ending_ = got == 0 ? 0 : errno;
        break;
      }
      buf_.append(b.data(), static_cast<size_t>(got));
      if (slowly_) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  bool slowly_ = false;
  int ending_ = -1;
  std::string buf_;
  std::atomic<size_t> sent_{0};
  std::thread sender_;
};

// Peers that each burst `lines` lines of 100 bytes (ShedLine) at once and
// read them slowly, all at the same time, as a shed test has them: the peers
// and the lines each read (up to `lines`, within 60 s). connected is false
// (and nothing sent) when a peer could not connect.
struct SlowBurst {
  std::vector<std::unique_ptr<BurstPeer>> peers;
  std::vector<std::vector<std::string>> lines;
  bool connected = true;
};

// Line i of peer k in a SlowBurst, without its LF: "c<k>-<i>:" and x up to
// 99 bytes.
inline std::string ShedLine(int k, int i) {
  const std::string l = "c" + std::to_string(k) + "-" + std::to_string(i) + ":";
  return l + std::string(99 - l.size(), 'x');
}

inline SlowBurst RunSlowBurst(int port, int peers, int lines) {
  SlowBurst b;
  for (int k = 0; k < peers && b.connected; ++k) {
    b.peers.push_back(std::make_unique<BurstPeer>(port, true));
    b.connected = b.peers.back()->ok();
  }
  if (!b.connected) return b;
  b.lines.resize(peers);
  std::vector<std::thread> readers;
  for (int k = 0; k < peers; ++k) {
    std::string burst;
    for (int i = 0; i < lines; ++i) burst += ShedLine(k, i) + "\n";
    b.peers[k]->Send(std::move(burst));
    readers.emplace_back([&b, k, lines] { b.lines[k] = b.peers[k]->Lines(lines, 60000); });
  }
  for (auto& t : readers) t.join();
  return b;
}

// tag0 LF tag1 LF ... tag<n-1> LF.
inline std::string NumberedLines(const std::string& tag, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += tag + std::to_string(i) + "\n";
  return out;
}

// Sends request on a socket of our own, shuts down the sending side at once
// and reads until the server closes (or the time runs out).
inline std::string HalfClosedExchange(int port, const std::string& request, int ms = 5000) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::string got;
  if (fd < 0) return got;
  if (ConnectLoopback(fd, port) && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(request.size())) {
    shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char b[4096];
    for (ssize_t n; std::chrono::steady_clock::now() < end;) {
      n = recv(fd, b, sizeof(b), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (n > 0) got.append(b, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

// Clients that send one request and half-close at once, as PLC and script
// clients do: nc -N, socat, and a socket of our own. Each runs `rounds`
// times; returns every answer that differs from `expected` (empty: all
// answered in full).
inline std::vector<std::string> HalfClosingPeersMiss(int port, const std::string& request,
                                                     const std::string& expected, int rounds = 10) {
  static int serial = 0;
  const std::string file = "half_close_request_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  {
    std::ofstream out(file, std::ios::binary);
    out << request;
  }
  const std::string target = "127.0.0.1 " + std::to_string(port);
  const std::vector<std::pair<std::string, std::string>> peers = {
      {"nc -N", "timeout 10 nc -N " + target + " < " + file},
      {"socat", "timeout 10 socat -t 5 - TCP:127.0.0.1:" + std::to_string(port) + " < " + file},
  };
  std::vector<std::string> misses;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& peer : peers) {
      const std::string got = Shell(peer.second);
      if (got != expected) misses.push_back(peer.first + " round " + std::to_string(round) + ": '" + got + "'");
    }
    const std::string got = HalfClosedExchange(port, request);
    if (got != expected) misses.push_back("shutdown(SHUT_WR) round " + std::to_string(round) + ": '" + got + "'");
  }
  std::remove(file.c_str());
  return misses;
}

}  // namespace rdtest
