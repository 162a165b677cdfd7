// The one-shot TCP publisher against nc listeners on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ov_wait_by.h"
#include "publishers/MongooseTcpPublisher.h"
#include "rd_net_peer.h"

using namespace result_dispatcher;
using Clock = std::chrono::steady_clock;

namespace {

// Checks what MongooseTcpPublisher puts on a connection and how long publish may block. Config
// supplies the port, timeout and delimiter for each publisher, and Seconds measures the time since
// a steady-clock start. The tests start a loopback peer and wait until it listens before
// publishing, except the refused case, which needs a port without a listener. Received bytes are
// read from got.bin or collected by a socket thread, and compared only once the peer has finished
// or enough bytes have arrived.
PublisherConfig Config(int port, int timeoutMs = 1000, const std::string& delimiter = "\n") {
  PublisherConfig c;
  c.name = "out";
  c.port = port;
  c.timeout_ms = timeoutMs;
  c.line_delimiter = delimiter;
  return c;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

TEST(OneShotTcpPublisher, SendsResultAndDelimiterThenCloses) {
  struct Case {
    std::string result, delimiter, expected;
  };
  // The delimiter is sent even after an empty result, and an empty delimiter adds nothing. The
  // last case gives explicit lengths, 3 and 4, to carry a zero byte through.
  const std::vector<Case> cases = {
      {R"({"code":0})", "\n", "{\"code\":0}\n"},
      {"", "\n", "\n"},
      {"abc", "\r\n", "abc\r\n"},
      {"abc", "", "abc"},
      {std::string("a\0b", 3), "|", std::string("a\0b|", 4)},
  };
  for (const auto& c : cases) {
    const int port = rdtest::FreePort();
    // nc exits once the publisher has closed: that is the close check
    rdtest::Background nc("timeout 60 nc -l 127.0.0.1 " + std::to_string(port) + " > got.bin < /dev/null");
    ASSERT_TRUE(rdtest::WaitListening(port));
    MongooseTcpPublisher pub(Config(port, 1000, c.delimiter));
    pub.publish("algo", c.result, "cam");  // the three-text form drops the source
    EXPECT_EQ(nc.Wait(), 0);
    EXPECT_EQ(rdtest::ReadFile("got.bin"), c.expected);
  }
}

TEST(OneShotTcpPublisher, RefusedReturnsBeforeTimeout) {
  const int port = rdtest::FreePort();
  // The 8 s timeout is twice the bound checked below, so a publisher that sat out its timeout
  // would fail.
  MongooseTcpPublisher pub(Config(port, 8000));
  const auto t0 = Clock::now();
  pub.publish("algo", "lost");
  EXPECT_LT(Seconds(t0), 4.0);
}

TEST(OneShotTcpPublisher, PeerThatNeverReadsHitsTheTimeout) {
  const int port = rdtest::FreePort();
  // socat accepts, then sleeps instead of reading; the kernel buffers fill up
  rdtest::Background peer("timeout 40 socat -u TCP-LISTEN:" + std::to_string(port) +
                          ",bind=127.0.0.1,reuseaddr,rcvbuf=4096 SYSTEM:'sleep 30' 2>/dev/null");
  ASSERT_TRUE(rdtest::WaitListening(port));
  MongooseTcpPublisher pub(Config(port, 300));
  const auto t0 = Clock::now();
  // 6u << 20 is 6,291,456 bytes, meant to exceed what the kernel buffers on both ends take in, so
  // that the send stalls.
  pub.publish("algo", std::string(6u << 20, 'x'));
  const double s = Seconds(t0);
  // The lower bound is 90% of the 300 ms timeout; it shows that the call really waited and did not
  // fail early.
  EXPECT_GE(s, 0.27);
  EXPECT_LT(s, 15.0);  // far below the peer's 30 s: the deadline ended the wait
}

TEST(OneShotTcpPublisher, ZeroTimeoutMeansOneSecond) {
  const int port = rdtest::FreePort();
  rdtest::Background peer("timeout 40 socat -u TCP-LISTEN:" + std::to_string(port) +
                          ",bind=127.0.0.1,reuseaddr,rcvbuf=4096 SYSTEM:'sleep 30' 2>/dev/null");
  ASSERT_TRUE(rdtest::WaitListening(port));
  MongooseTcpPublisher pub(Config(port, 0));
  const auto t0 = Clock::now();
  pub.publish("algo", std::string(6u << 20, 'x'));
  const double s = Seconds(t0);
  // With a configured timeout of 0 the call still blocks for about a second, so zero means neither
  // "no wait" nor "wait for ever".
  EXPECT_GE(s, 0.9);
  EXPECT_LT(s, 15.0);
}

TEST(OneShotTcpPublisher, ConcurrentPublishesUseSeparateConnections) {
  const int port = rdtest::FreePort();
  // -k keeps accepting; every connection's bytes are appended in turn
  rdtest::Background nc("timeout 60 nc -k -l 127.0.0.1 " + std::to_string(port) + " > got.bin < /dev/null");
  ASSERT_TRUE(rdtest::WaitListening(port));
  MongooseTcpPublisher pub(Config(port));
  std::thread a([&] { pub.publish("algo", "first"); });
  std::thread b([&] { pub.publish("algo", "second"); });
  a.join();
  b.join();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string got;
  // With -k nc does not exit after a connection, so the file is polled instead of waiting for the
  // process.
  while (Clock::now() < deadline) {
    got = rdtest::ReadFile("got.bin");
    // "first\n" is 6 bytes and "second\n" is 7, so 13 means both results have arrived.
    if (got.size() >= 13) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Either order is fine, but bytes of the two results must not mix.
  EXPECT_TRUE(got == "first\nsecond\n" || got == "second\nfirst\n") << got;
}

// The peer answers only after it has the whole result, so the order is fixed:
// result in, reply out. The publisher never waits for or reads that reply.
TEST(OneShotTcpPublisher, RepliesAreIgnored) {
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  // The port stays 0 from the zeroed struct, so bind picks a free one and getsockname writes it
  // back into addr.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(lfd, 1));
  ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len));
  std::string got;
  bool replied = false;
  // The thread writes got and replied without a lock; the test reads them only after join.
  std::thread peer([&] {
    pollfd pfd{lfd, POLLIN, 0};
    // Each wait in the thread is bounded, so join returns even if the publisher never connects.
    if (poll(&pfd, 1, 5000) != 1) return;
    const int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ov_test::RecvWithin(fd, buf, sizeof(buf), 5000);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test process.
    replied = send(fd, "NOISE\n", 6, MSG_NOSIGNAL) == 6;
    // Whatever follows (the publisher's close) ends the exchange.
    while (ov_test::RecvWithin(fd, buf, sizeof(buf), 5000) > 0) got.append("<more>");
    close(fd);
  });
  MongooseTcpPublisher pub(Config(ntohs(addr.sin_port)));
  const auto start = std::chrono::steady_clock::now();
  pub.publish("algo", "R");
  peer.join();
  close(lfd);
  EXPECT_EQ(got, "R\n");
  EXPECT_TRUE(replied);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(OneShotTcpPublisher, Descriptor) {
  const ProtocolDescriptor d = MongooseTcpPublisher::descriptor();
  EXPECT_EQ(d.type, "mongoose_tcp");
  EXPECT_EQ(d.aliases, (std::vector<std::string>{"tcp"}));
  EXPECT_EQ(d.display_name, "短连接 TCP");
  EXPECT_EQ(d.description, "TCP 结果发布");
  EXPECT_TRUE(d.fields.empty());
  EXPECT_TRUE(d.algorithms.empty());
  EXPECT_EQ(d.category, "generic");
  EXPECT_TRUE(d.direction.empty());
  EXPECT_TRUE(d.listen_transport.empty());
}
