// UDP socket class on loopback: opening, options, request and reply, drain,
// receive loops, truncated datagrams, address texts.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "cam_test_util.h"
#include "socket_udp.h"

using ZTAPI::SocketUdp;

namespace {

// A plain peer socket bound to 127.0.0.1 with an ephemeral port.
struct Peer {
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Peer() { close(fd); }
  std::string recvFrom(sockaddr_in& from, int wait_ms = 1000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return "";
    char buf[70000];
    socklen_t l = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &l);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  void sendTo(const std::string& d, int to_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(to_port));
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  int fd;
  int port;
};

int localPort(const SocketUdp& s) {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  getsockname(s.handle(), reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(SocketUdp, OpenWritesBackEphemeralPortAndAppliesTimeouts) {
  Peer peer;
  struct Case {
    int timeout;
    long expect_s;
  };
  for (Case c : {Case{1500, 1}, Case{999, 0}, Case{0, 1}, Case{-5, 1}, Case{3500, 3}}) {
    SocketUdp s;
    int lport = 0, rport = peer.port;
    ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, c.timeout));
    EXPECT_GT(lport, 0);
    EXPECT_EQ(lport, localPort(s));
    timeval tv{};
    socklen_t l = sizeof(tv);
    getsockopt(s.handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &l);
    EXPECT_EQ(c.expect_s, tv.tv_sec) << c.timeout;
    EXPECT_EQ(0, tv.tv_usec);
    int rcv = 0;
    l = sizeof(rcv);
    getsockopt(s.handle(), SOL_SOCKET, SO_RCVBUF, &rcv, &l);
    EXPECT_GT(rcv, 212992);  // raised (the system may cap it)
  }
  SocketUdp bad;
  int rport = 0;
  EXPECT_FALSE(bad.InitSock("127.0.0.1", rport, 1000));
}

TEST(SocketUdp, RequestAndReply) {
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  std::thread answer([&] {
    sockaddr_in from{};
    std::string req = peer.recvFrom(from);
    std::string big(2000, 'r');
    sendto(peer.fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
  });
  std::string reply = s.DoRequest(std::string("ping"), 1000, 100);
  answer.join();
  EXPECT_EQ(std::string(100, 'r'), reply);  // cut to the reply buffer
  // Invalid lengths send nothing.
  EXPECT_EQ("", s.DoRequest(std::string(), 100, 0));
  std::string huge(65536, 'x');
  EXPECT_EQ("", s.DoRequest(huge, 100, 0));
  sockaddr_in from{};
  EXPECT_EQ("", peer.recvFrom(from, 100));
  // A silent peer: empty after the wait.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ("", s.DoRequest(std::string("x"), 300, 0));
  EXPECT_GE(camtest::MsSince(t0), 290);
}

std::atomic<bool> g_signal_handled{false};

// Whether thread `tid` of this process is asleep (in a blocking call).
bool threadSleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// A signal reaching the thread that waits for a reply (a host's timer, a
// child ending) does not end the wait: the reply that comes later is read.
TEST(SocketUdp, RequestWaitGoesOnAfterASignal) {
  struct sigaction handler{}, old{};
  handler.sa_handler = [](int) { g_signal_handled = true; };
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &handler, &old));  // without SA_RESTART, as timers are set up
  g_signal_handled = false;
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  const pthread_t waiter = pthread_self();
  const pid_t waiter_tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::thread camera([&] {
    sockaddr_in from{};
    if (peer.recvFrom(from, 5000) != "ask") return;
    // The signal lands while the requester waits; the answer once it was handled.
    for (int i = 0; i < 5000 && !threadSleeping(waiter_tid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 5000 && !g_signal_handled; ++i) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sendto(peer.fd, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
  });
  const std::string reply = s.DoRequest(std::string("ask"), 10000, 100);
  camera.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(g_signal_handled.load());
  EXPECT_EQ("answer", reply);
}

TEST(SocketUdp, UnconnectedRequestLearnsThePeer) {
  Peer first, second;
  SocketUdp s;
  int rport = first.port;
  ASSERT_TRUE(s.InitSock("127.0.0.1", rport, 1000));
  int lport = 0;
  ASSERT_TRUE(s.BindSock("127.0.0.1", lport));
  // The answer comes from another socket; the next Send goes there.
  std::thread answer([&] {
    sockaddr_in from{};
    first.recvFrom(from);
    sendto(second.fd, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
  });
  EXPECT_EQ("ok", s.DoRequest(std::string("q"), 1000, 0));
  answer.join();
  EXPECT_TRUE(s.Send("again", 5));
  sockaddr_in from{};
  EXPECT_EQ("again", second.recvFrom(from));
}

TEST(SocketUdp, BroadcastSocketWhenRemoteIsEmpty) {
  SocketUdp s;
  int rport = 3956;
  ASSERT_TRUE(s.InitSock("", rport, 1000));
  EXPECT_EQ(htonl(INADDR_BROADCAST), s.remote().sin_addr.s_addr);
  EXPECT_EQ(htons(3956), s.remote().sin_port);
  int on = 0;
  socklen_t l = sizeof(on);
  getsockopt(s.handle(), SOL_SOCKET, SO_BROADCAST, &on, &l);
  EXPECT_EQ(1, on);
}

TEST(SocketUdp, DrainDiscardsWaitingDatagrams) {
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  for (int i = 0; i < 5; ++i) peer.sendTo("stale" + std::to_string(i), lport);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.CleanSocketBuff();
  std::thread answer([&] {
    sockaddr_in from{};
    peer.recvFrom(from);
    sendto(peer.fd, "fresh", 5, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
  });
  EXPECT_EQ("fresh", s.DoRequest(std::string("q"), 1000, 0));
  answer.join();
}

TEST(SocketUdp, SelectThreadDeliversInOrderAndEndsOnClose) {
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> empty_calls{0};
  std::string from_text;
  s.StartRecvTaskSelect(
      [&](const char* from, const unsigned char* data, int& len, SocketUdp*, void* user) {
        EXPECT_EQ(&peer, user);
        if (!data) {
          ++empty_calls;
          return true;  // ignored by this loop
        }
        std::lock_guard<std::mutex> g(mu);
        got.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        from_text = from;
        return true;
      },
      &peer, 100);
  for (int i = 0; i < 20; ++i) peer.sendTo("m" + std::to_string(i), lport);
  peer.sendTo(std::string(9000, 'L'), lport);  // loopback peers may send up to 9000 bytes
  // Every datagram delivered and two quiet waits reported (a loaded machine
  // needs longer than the 100 ms waits themselves).
  EXPECT_TRUE(camtest::WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return got.size() >= 21 && empty_calls.load() >= 2;
      },
      10000));
  s.CloseSock();
  s.CloseSock();  // a second close does nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(21u, got.size());
  for (int i = 0; i < 20; ++i) EXPECT_EQ("m" + std::to_string(i), got[i]);
  EXPECT_EQ(9000u, got[20].size());
  EXPECT_EQ("127.0.0.1", from_text);
  EXPECT_GE(empty_calls.load(), 2);  // one per quiet wait, the thread goes on after true
}

// The blocking thread on a socket of this class (non-blocking) waits its
// time-out for a datagram: one pass without data, not a stream of them,
// before the datagram sent once the first pass was seen.
TEST(SocketUdp, BlockingThreadWaitsOnANonBlockingSocket) {
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> empty_calls{0};
  std::atomic<int> empty_before_data{-1};
  s.StartRecvTask(
      [&](const char*, const unsigned char* data, int& len, SocketUdp*, void*) {
        if (!data) {
          ++empty_calls;
          return false;
        }
        std::lock_guard<std::mutex> g(mu);
        if (got.empty()) empty_before_data = empty_calls.load();
        got.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        return false;
      },
      nullptr, 500);
  ASSERT_TRUE(camtest::WaitFor([&] { return empty_calls.load() >= 1; }, 5000));
  peer.sendTo("after the first pass", lport);
  ASSERT_TRUE(camtest::WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return !got.empty();
      },
      5000));
  s.CloseSock();
  s.JoinRecvThread();
  EXPECT_EQ("after the first pass", got[0]);
  EXPECT_LE(empty_before_data.load(), 2);  // a spin makes thousands
}

// A callback that throws (memory running out over what a peer sent) loses
// that datagram; the receive thread and the process go on.
TEST(SocketUdp, ThrowingCallbackLosesItsDatagramNotTheThread) {
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  s.StartRecvTaskSelect(
      [&](const char*, const unsigned char* data, int& len, SocketUdp*, void*) -> bool {
        if (!data) return true;
        std::string d(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        if (d == "bad_alloc") throw std::bad_alloc();
        if (d == "length") throw std::length_error("vector");
        if (d == "int") throw 7;
        std::lock_guard<std::mutex> g(mu);
        got.push_back(d);
        cv.notify_all();
        return true;
      },
      nullptr, 100);
  for (const char* d : {"a", "bad_alloc", "b", "length", "int", "c"}) peer.sendTo(d, lport);
  std::unique_lock<std::mutex> g(mu);
  cv.wait_for(g, std::chrono::seconds(10), [&] { return got.size() >= 3; });
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), got);
  g.unlock();
  s.CloseSock();
}

// A datagram larger than the receive buffer is dropped and counted, never
// handed on as if it were whole.
TEST(SocketUdp, TruncatedDatagramsAreDroppedAndCounted) {
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  s.SetRecvBufferSize(1472);
  std::mutex mu;
  std::vector<size_t> sizes;
  s.StartRecvTaskSelect(
      [&](const char*, const unsigned char* data, int& len, SocketUdp*, void*) {
        if (data) {
          std::lock_guard<std::mutex> g(mu);
          sizes.push_back(static_cast<size_t>(len));
        }
        return false;
      },
      nullptr, 100);
  peer.sendTo(std::string(1472, 'a'), lport);
  peer.sendTo(std::string(1473, 'b'), lport);
  peer.sendTo(std::string(8000, 'c'), lport);
  peer.sendTo(std::string(10, 'd'), lport);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.CloseSock();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ((std::vector<size_t>{1472, 10}), sizes);
  EXPECT_EQ(2u, s.TruncatedCount());
}

// With a batch pause, datagrams that come while the thread pauses after a
// batch are taken together on its next call; a socket found empty after the
// pause is waited on again (the thread reports the quiet wait and takes a
// late datagram).
TEST(SocketUdp, BatchPauseGathersDatagramsAndWaitsAgainWhenEmpty) {
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  s.SetBatchPause(200000);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::vector<int> sent_when_taken;
  int sent = 0, empty_calls = 0;
  s.StartRecvTaskSelect(
      [&](const char*, const unsigned char* data, int& len, SocketUdp*, void*) {
        std::lock_guard<std::mutex> g(mu);
        if (data) {
          got.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
          sent_when_taken.push_back(sent);
        } else {
          ++empty_calls;
        }
        cv.notify_all();
        return true;
      },
      nullptr, 50);
  const auto send = [&](const std::string& d) {
    {
      std::lock_guard<std::mutex> g(mu);
      ++sent;
    }
    peer.sendTo(d, lport);
  };
  const auto waitFor = [&](const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(5), ready);
  };
  send("a");
  ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
  // Spread over a few milliseconds: a thread waiting on the socket would take "b" alone.
  for (const char* d : {"b", "c", "d"}) {
    send(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(waitFor([&] { return got.size() == 4; }));
  ASSERT_TRUE(waitFor([&] { return empty_calls > 0; }));
  send("late");
  ASSERT_TRUE(waitFor([&] { return got.size() == 5; }));
  s.CloseSock();
  s.JoinRecvThread();
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "late"}), got);
  EXPECT_EQ((std::vector<int>{1, 4, 4, 4, 5}), sent_when_taken);
}

TEST(SocketUdp, CallerThreadLoopEndsOnTrueOrDeadline) {
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  peer.sendTo("stop", lport);
  int calls = 0;
  auto t0 = std::chrono::steady_clock::now();
  s.StartRecvBlock(
      3000,
      [&](const char* from, const unsigned char* data, int& len, SocketUdp*, void*) {
        ++calls;
        return data && std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)) == "stop" &&
               std::string(from) == "127.0.0.1";
      },
      nullptr);
  EXPECT_LT(camtest::MsSince(t0), 1000);
  EXPECT_EQ(1, calls);
  t0 = std::chrono::steady_clock::now();
  s.StartRecvBlock(
      600, [&](const char*, const unsigned char*, int&, SocketUdp*, void*) { return false; }, nullptr);
  EXPECT_GE(camtest::MsSince(t0), 590);
  EXPECT_LT(camtest::MsSince(t0), 1600);
}

TEST(SocketUdp, RestartAfterCloseJoinsTheOldThread) {
  Peer peer;
  SocketUdp s;
  int lport = 0, rport = peer.port;
  auto noop = [](const char*, const unsigned char*, int&, SocketUdp*, void*) { return false; };
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  s.StartRecvTaskSelect(noop, nullptr, 50);
  s.CloseSock();
  lport = 0;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  std::atomic<int> got{0};
  s.StartRecvTaskSelect(
      [&](const char*, const unsigned char* d, int&, SocketUdp*, void*) {
        if (d) ++got;
        return false;
      },
      nullptr, 50);
  peer.sendTo("x", lport);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, got.load());
}

// A close on one thread while another starts the receive thread (a
// reconnection beside a start): the thread object is never read and written
// at once, and each started thread ends. Opening and binding are serialised
// with closing, as the device's stream lock serialises them.
TEST(SocketUdp, CloseWhileAReceiveThreadStarts) {
  Peer peer;
  SocketUdp s;
  auto noop = [](const char*, const unsigned char*, int&, SocketUdp*, void*) { return false; };
  std::atomic<bool> done{false};
  std::mutex open_mu;
  std::thread closer([&] {
    while (!done.load()) {
      std::lock_guard<std::mutex> g(open_mu);
      s.CloseSock();
    }
  });
  for (int i = 0; i < 100; ++i) {
    int lport = 0, rport = peer.port;
    bool open = false;
    {
      std::lock_guard<std::mutex> g(open_mu);
      open = s.InitSock("127.0.0.1", rport, 1000) && s.BindSock("127.0.0.1", lport);
    }
    if (open) s.StartRecvTaskSelect(noop, nullptr, 5);
  }
  done = true;
  closer.join();
  s.CloseSock();
  camtest::RunBounded("the last receive thread ending", std::chrono::seconds(60), [&] { s.JoinRecvThread(); });
}

TEST(SocketUdp, AddressText) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(3956);
  inet_pton(AF_INET, "192.168.1.10", &a->sin_addr);
  EXPECT_EQ("192.168.1.10:3956", ZTAPI::ToIPPort(&ss, true));
  EXPECT_EQ("192.168.1.10", ZTAPI::ToIPPort(&ss, false));
  sockaddr_storage s6{};
  auto* b = reinterpret_cast<sockaddr_in6*>(&s6);
  b->sin6_family = AF_INET6;
  b->sin6_port = htons(80);
  inet_pton(AF_INET6, "::1", &b->sin6_addr);
  EXPECT_EQ("::1:80", ZTAPI::ToIPPort(&s6, true));
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ("", ZTAPI::ToIPPort(&other, true));
}

TEST(SocketUdp, OneShotSendAndRequestThroughTemporarySockets) {
  Peer peer;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(peer.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(SocketUdp::Send("once", 4, to));
  sockaddr_in from{};
  EXPECT_EQ("once", peer.recvFrom(from));
  std::thread answer([&] {
    sockaddr_in f{};
    peer.recvFrom(f);
    sendto(peer.fd, "back", 4, 0, reinterpret_cast<sockaddr*>(&f), sizeof(f));
  });
  EXPECT_EQ("back", SocketUdp::DoRequest("q", 1, to, 1000));
  answer.join();
  SocketUdp s;
  int lport = 0;
  int rport = peer.port;
  ASSERT_TRUE(s.InitSock("127.0.0.1", rport, 1000));
  ASSERT_TRUE(s.BindSock("127.0.0.1", lport));
  EXPECT_TRUE(s.SendOtherAddr("other", 5, to));
  EXPECT_EQ("other", peer.recvFrom(from));
  EXPECT_EQ(lport, ntohs(from.sin_port));
}
