// A forwarder in serve mode serves its peers in turns: a burst on one
// connection (in one write, or pipelined over HTTP) leaves room for a command
// from another peer, and peers that send and never read keep no more than
// the endpoint's connections, a newcomer past them being closed at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/EventLoopRunner.h"
#include "publishers/GenericForwardPublisher.h"
#include "rd_endpoints.h"
#include "rd_net_peer.h"

using namespace result_dispatcher;

namespace {

// A peer that sends its burst in one call on a thread of its own and counts
// the replies (LF-ended) as they come, on another.
class BurstCounter {
 public:
  BurstCounter(int port, std::string burst, char end = '\n') : end_(end) {
    fd_ = ovtest::LoopbackClient(port, 0, true);
    if (fd_ < 0) return;
    sender_ = std::thread([this, burst = std::move(burst)] {
      for (size_t off = 0; off < burst.size();) {
        const ssize_t n = send(fd_, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    });
    reader_ = std::thread([this] {
      std::vector<char> b(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) return;
        replies_ += static_cast<size_t>(std::count(b.data(), b.data() + n, end_));
      }
    });
  }
  ~BurstCounter() {
    stop_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (sender_.joinable()) sender_.join();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  size_t replies() const { return replies_; }
  // Waits (bounded) until at least n replies came.
  bool WaitReplies(size_t n, int ms = 120000) const {
    for (int waited = 0; replies_ < n && waited < ms; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return replies_ >= n;
  }

 private:
  int fd_ = -1;
  char end_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> replies_{0};
  std::thread sender_;
  std::thread reader_;
};

std::string Repeated(const std::string& one, int n) {
  std::string out;
  out.reserve(one.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += one;
  return out;
}

}  // namespace

// 2 MB of commands in one write, and a LIST from a second peer once the
// first replies came: the LIST is answered while most of the burst is
// still to be answered, and the burst is then answered in full.
TEST(ForwardTurns, ListBesideABurstIsAnsweredBeforeTheBurstEnds) {
  struct Case {
    const char* type;
    std::string command;
    std::string list;
    char end;  // ends one reply
  } cases[] = {
      {"tcp_forward", "RESULT_UPDATE\n", "LIST\n", '\n'},
      {"http", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\nRESULT_UPDATE",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nLIST", '}'},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    const int port = rdtest::FreePort();
    GenericForwardPublisher p(rdtest::ServeOn(k.type, port));
    p.publish("A", "7", "cam0");
    // Two mebibytes: a test thread starved on a busy machine while the burst
    // is read still leaves the LIST well ahead of the burst's end.
    const int commands = static_cast<int>((2u << 20) / k.command.size());
    BurstCounter burst(port, Repeated(k.command, commands), k.end);
    ASSERT_TRUE(burst.ok());
    ASSERT_TRUE(burst.WaitReplies(1));
    rdtest::TcpClient fresh(port);
    ASSERT_TRUE(fresh.ok());
    const size_t at_send = burst.replies();
    fresh.Send(k.list);
    ASSERT_TRUE(fresh.ReadUntil([](const std::string& b) { return b.find("\"command\":\"LIST\"") != std::string::npos; },
                                120000));
    const size_t before = burst.replies();
    EXPECT_LT(before - at_send, static_cast<size_t>(commands) / 2) << "of " << commands << ", " << at_send << " at the send";
    EXPECT_TRUE(burst.WaitReplies(static_cast<size_t>(commands))) << burst.replies() << " of " << commands;
  }
}

// Peers that each send 5 MB of commands and never read, more of them than
// the forwarder keeps, arriving while a burst on a kept connection loads it:
// the forwarder keeps 64 connections and closes the others at once, and a
// fresh peer is served or closed while the burst is still answered (not
// once the load is over).
TEST(ForwardTurns, NonReadingPeersPastTheLimitAreClosedAtOnce) {
  const int port = rdtest::FreePort();
  GenericForwardPublisher p(rdtest::ServeOn("tcp_forward", port));
  p.publish("A", std::string(4096, 'r'), "cam0");
  const int commands = 30000;
  BurstCounter burst(port, Repeated("LIST\n", commands));
  ASSERT_TRUE(burst.ok());
  ASSERT_TRUE(burst.WaitReplies(1));
  const std::string chunk = Repeated("RESULT_UPDATE\n", 4096);
  constexpr size_t kTotal = 5u << 20;
  const int kept = static_cast<int>(net::kMaxConnections) - 1;
  rdtest::NonReadingPeers first(port, kept, chunk, kTotal);
  ASSERT_EQ(first.connected(), static_cast<size_t>(kept));
  rdtest::NonReadingPeers late(port, 136, chunk, kTotal);
  ASSERT_EQ(late.connected(), size_t{136});
  // A fresh peer is served or closed at once: either way while the burst is
  // still answered.
  rdtest::TcpClient fresh(port);
  ASSERT_TRUE(fresh.ok());
  fresh.Send("LIST\n");
  const bool settled =
      fresh.ReadUntil([](const std::string& b) { return b.find("\"command\":\"LIST\"") != std::string::npos; },
                      120000) ||
      fresh.closed();
  EXPECT_TRUE(settled);
  EXPECT_LT(burst.replies(), static_cast<size_t>(commands));
  EXPECT_TRUE(burst.WaitReplies(static_cast<size_t>(commands))) << burst.replies() << " of " << commands;
  first.Stalled();
  late.Stalled();
  EXPECT_LE(first.open() + late.open(), static_cast<size_t>(kept));
}
