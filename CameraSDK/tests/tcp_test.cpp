// TCP socket class on loopback: request ids, opening, request/reply, exact
// receive, time-outs, and the listening side.
#include <arpa/inet.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

#include "cam_test_util.h"
#include "socket_tcp.h"

using ZTAPI::SocketTcp;

namespace {

// One-connection server: runs `serve` on the accepted connection.
class Server {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once even if the thread has not run yet; the connection waits in the backlog. With port 0 the
  // system picks a free port, which getsockname reads back for port().
  Server(std::function<void(int)> serve, const std::string& ip = "127.0.0.1", int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 4);
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      // The wait for a client is bounded to 5 s, so a test that fails before it connects does not
      // leave the destructor's join waiting forever.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      close(c);
    });
  }
  ~Server() {
    // The join comes before the close because the thread still polls and accepts on fd_.
    // Destruction therefore lasts until `serve` has returned, including its sleeps.
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

#if defined(__x86_64__)
// The filter below compares against this value, so a build for another architecture needs its own
// branch here.
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Runs `f` on a thread of its own on which the system refuses listen() with
// EADDRINUSE, as a sandbox filtering the call does; false when the filter
// could not be set up.
bool WithListenRefused(const std::function<void()>& f) {
  bool filtered = false;
  std::thread([&] {
    // The architecture is checked first because call numbers differ between architectures. A match
    // skips one instruction, the allow, and loads the call number. For listen the next jump falls
    // through to the errno return; for another number it skips that one and reaches the final
    // allow.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_listen, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EADDRINUSE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    // Both hold for this thread only, and end with it.
    filtered = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
    if (filtered) f();
  }).join();
  // The thread has been joined by now, so its write to `filtered` and whatever `f` wrote through
  // references can be read without a lock.
  return filtered;
}

// Does a single recv, so it blocks until something arrives and returns at most 256 bytes. A closed
// connection and an error both give an empty string.
std::string readSome(int fd) {
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// The counter is static, so the first two values hold only if nothing in this process drew an id
// before.
TEST(SocketTcp, RequestIdsWrap) {
  EXPECT_EQ(1u, SocketTcp::gen_req_id());  // fresh process
  EXPECT_EQ(2u, SocketTcp::gen_req_id());
  // Puts the counter just below its limit: 0xFFFFFFFE is still handed out and the next id is 1, so
  // neither 0xFFFFFFFF nor 0 appears.
  SocketTcp::reqid_ = 0xFFFFFFFEu;
  EXPECT_EQ(0xFFFFFFFEu, SocketTcp::gen_req_id());
  EXPECT_EQ(1u, SocketTcp::gen_req_id());
}

TEST(SocketTcp, DefaultRemotePortAndEphemeralLocalPort) {
  CAM_ENTER_NETNS();  // port 9900 of this namespace only
  Server server([](int c) { send(c, "hi", 2, 0); }, "127.0.0.1", 9900);
  SocketTcp s;
  // Both ports go in as 0 and are filled in by the call: the remote one with the default 9900,
  // where the server was placed for that reason, the local one with what the system chose.
  int lport = 0, rport = 0;
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 3000));
  EXPECT_EQ(9900, rport);
  EXPECT_GT(lport, 0);
  char buf[2];
  EXPECT_EQ(0, s.RecvBuff(buf, 2, 3000, true));
  EXPECT_EQ("hi", std::string(buf, 2));
}

TEST(SocketTcp, RequestReplyTakesFirstReceiveOnly) {
  Server server([](int c) {
    // Waiting for the request first keeps the reply from being sent before DoRequest has started.
    readSome(c);
    send(c, "abc", 3, 0);
    // TCP keeps no message boundaries, so the pause is what separates "abc" from the rest. Sent
    // back to back, the two could arrive in one receive and the reply would be longer than "abc".
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(c, "defghijklmno", 12, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  SocketTcp s;
  int lport = 0, rport = server.port();
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 3000));
  std::string reply;
  EXPECT_EQ(0, s.DoRequest("req", 3, 3000, reply));
  EXPECT_EQ("abc", reply);
  // Not whole: one receive ends it; whole: all 12 bytes.
  char buf[12];
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Takes only 'd' of the 12 bytes, which leaves exactly the 11 that the whole receive below asks
  // for.
  EXPECT_EQ(0, s.RecvBuff(buf, 1, 3000, false));
  EXPECT_EQ('d', buf[0]);
  EXPECT_EQ(0, s.RecvBuff(buf, 11, 3000, true));
  EXPECT_EQ("efghijklmno", std::string(buf, 11));
  EXPECT_EQ(-1, s.DoRequest(nullptr, 3, 100, reply));
  EXPECT_EQ(-1, s.RecvBuff(nullptr, 3, 100, true));
  EXPECT_EQ(-3, s.RecvBuff(buf, 12, 3000, true));  // peer closes
}

TEST(SocketTcp, SilentPeerRetriesOnceThenTimesOut) {
  Server server([](int c) {
    readSome(c);
    // Longer than the two receives of 1 s together, so the client runs into its time-outs and not
    // into a closed connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  });
  SocketTcp s;
  int lport = 0, rport = server.port();
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1500));  // 1 s per receive
  camtest::LogCapture cap;
  std::string reply;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-3, s.DoRequest("x", 1, 1500, reply));
  double took = camtest::MsSince(t0);
  // Two waits of 1 s make about 2000 ms; the lower bound leaves 100 ms for timer inaccuracy, the
  // upper one room for a slow machine.
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 3500);
  EXPECT_EQ(1u, cap.Count(" retry "));
  EXPECT_EQ(1u, cap.Count("recv timeout when DoRequest"));
}

TEST(SocketTcp, ClientCallsRejectBadArgumentsWithoutReadingThem) {
  camtest::LogCapture cap;
  SocketTcp s;
  EXPECT_EQ(-1, s.SendToClient(-1, "hi", 2));
  // 3 merely passes as a non-negative id, so the null message is the only reason left to refuse
  // the call.
  EXPECT_EQ(-1, s.SendToClient(3, nullptr, 5));  // a null message is never read
  EXPECT_EQ(-1, s.StartRecvFromClient(3, nullptr, 4, 100));
  std::string text = cap.Text();
  EXPECT_NE(std::string::npos,
            text.find("input param illegal error when SendToClient, client_sock_id:-1 msg:hi len:2"));
  // A null message shows in the log as empty text between "msg:" and " len:".
  EXPECT_NE(std::string::npos, text.find("input param illegal error when SendToClient, client_sock_id:3 msg: len:5"));
  EXPECT_NE(std::string::npos,
            text.find("input param illegal error when StartRecvFromClient, client_sock_id:3 msg: len:4"));
}

TEST(SocketTcp, SendNeedsAConnection) {
  camtest::LogCapture cap;
  SocketTcp s;
  EXPECT_FALSE(s.Send("x", 1));
  EXPECT_EQ(1u, cap.Count("not connect before Send"));
  // The socket is still unconnected here, yet the log must name the bad argument.
  EXPECT_FALSE(s.Send(nullptr, 1));
  EXPECT_EQ(1u, cap.Count("msg is NULL or msg len <= 0"));
  // Port 0 would not do for this, since it is replaced by the default 9900.
  int lport = 0, rport = 1;  // nothing listens on port 1
  EXPECT_FALSE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 1000));
  EXPECT_EQ(-1, s.handle());
}

TEST(SocketTcp, ListeningSide) {
  SocketTcp server;
  // Set from the accept callback, hence atomic; -1 means that no client has been reported yet.
  std::atomic<long> client{-1};
  int port = 0;
  // A port below 1 becomes 9901; use a namespace so it is ours.
  CAM_ENTER_NETNS();
  ASSERT_TRUE(server.InitWithBindListen(
      "127.0.0.1", port,
      [&](long c, const char*) {
        client = c;
        return true;
      },
      1000));
  EXPECT_EQ(9901, port);
  SocketTcp c;
  int lport = 0, rport = port;
  ASSERT_TRUE(c.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 2000));
  // The client's connect can succeed before the accept callback has run, so this waits for the id,
  // at most 50 times 20 ms, about 1 s.
  for (int i = 0; i < 50 && client < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(client.load(), 0);
  EXPECT_EQ(5, server.SendToClient(client, "hello", 5));
  char buf[5];
  EXPECT_EQ(0, c.RecvBuff(buf, 5, 2000, true));
  EXPECT_EQ("hello", std::string(buf, 5));
  std::string big(3000, 'z');
  ASSERT_TRUE(c.Send(big.data(), static_cast<int>(big.size())));
  std::vector<char> got(3000);
  // Returns 0 once all 3000 bytes are there, however many pieces they came in, whereas
  // SendToClient returns the number of bytes sent.
  EXPECT_EQ(0, server.StartRecvFromClient(client, got.data(), 3000, 2000));
  EXPECT_EQ(big, std::string(got.begin(), got.end()));
  EXPECT_EQ(-1, server.SendToClient(-1, "x", 1));
  EXPECT_EQ(-1, server.StartRecvFromClient(client, nullptr, 3, 100));
  c.CloseSock();
  EXPECT_EQ(-3, server.StartRecvFromClient(client, got.data(), 10, 500));  // closed peer
  server.CloseSock();                                                      // ends the accept thread
}

// A listen the system refuses: the socket is closed again (nothing stays
// open, the port is free), and the same object listens once it may.
TEST(SocketTcp, RefusedListenKeepsNoDescriptor) {
  CAM_ENTER_NETNS();
  SocketTcp server;
  auto accept = [](long, const char*) { return true; };
  int port = 9901;
  // Counted after the socket object exists, so the comparison below covers only what the refused
  // listen opened.
  const size_t before = camtest::OpenDescriptors();
  // Starts as true so that only a call that really returned false satisfies the check below.
  bool listening = true;
  camtest::LogCapture log;
  ASSERT_TRUE(WithListenRefused([&] { listening = server.InitWithBindListen("127.0.0.1", port, accept, 1000); }));
  EXPECT_FALSE(listening);
  EXPECT_EQ(1u, log.Count("SOCKET: listen error, local ip 127.0.0.1 local port: 9901"));
  EXPECT_EQ(-1, server.handle());
  EXPECT_EQ(before, camtest::OpenDescriptors());
  // A plain socket (no address reuse) binds the port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9901);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a))) << strerror(errno);
  close(fd);
  // The filter ended with its thread, so listen is allowed on this one.
  ASSERT_TRUE(server.InitWithBindListen("127.0.0.1", port, accept, 1000));
  EXPECT_GE(server.handle(), 0);
  server.CloseSock();
}

TEST(SocketTcp, ReceiveThreadHandsPiecesAndEndsOnClose) {
  Server server([](int c) {
    send(c, "one", 3, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(c, "two", 3, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  SocketTcp s;
  int lport = 0, rport = server.port();
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 2000));
  // The callback runs on the receive thread, so both strings are guarded by this mutex, there and
  // in the final checks.
  std::mutex mu;
  std::string got, from_text;
  std::atomic<int> empty{0};
  s.StartSyncRecvCharMsg(
      [&](const char* from, const unsigned char* data, int& len, SocketTcp*, void*) {
        if (!data) {
          // Null data marks a call without bytes. With a wait of 50 ms, the server's gaps of 100
          // and 300 ms leave time for several. Returning false does not end the receiving: "two"
          // still arrives after it.
          ++empty;
          return false;
        }
        std::lock_guard<std::mutex> g(mu);
        got.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        from_text = from;
        return false;
      },
      nullptr, 50);
  // Outlasts the server's 100 and 300 ms, so both pieces and the peer's close fall before
  // CloseSock.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  s.CloseSock();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ("onetwo", got);
  EXPECT_EQ("127.0.0.1", from_text);
  EXPECT_GT(empty.load(), 0);  // quiet waits, then the closed peer
}

// Without a wait of its own the receive thread wakes every 500 ms on a quiet
// connection: quiet calls come, never more than one per 500 ms.
TEST(SocketTcp, ReceiveThreadWithoutAWaitWakesEveryHalfSecond) {
  Server server([](int c) {
    char b;
    recv(c, &b, 1, 0);  // until the client closes
  });
  SocketTcp s;
  int lport = 0, rport = server.port();
  ASSERT_TRUE(s.InitWithBindConn("127.0.0.1", "127.0.0.1", lport, rport, 2000));
  std::atomic<int> quiet{0};
  // Taken before the receive thread starts, so the measured time covers each of its waits.
  const auto t0 = std::chrono::steady_clock::now();
  s.StartSyncRecvCharMsg(
      [&](const char*, const unsigned char* data, int&, SocketTcp*, void*) {
        if (!data) ++quiet;
        return false;
      },
      nullptr, 0);
  // Ends at the third quiet call, normally after about 1.5 s; the limit of 500 turns of 20 ms,
  // about 10 s, is for a slow machine.
  for (int i = 0; i < 500 && quiet.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The count is read before the time, so a call arriving in between cannot exceed the limit
  // computed from it.
  const int n = quiet.load();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  s.CloseSock();
  EXPECT_GE(n, 3);
  // The added 1 makes up for the division rounding down: 3 calls in 1499 ms give 1499 / 500 + 1 =
  // 3 and pass, while a thread waking every 100 ms would have its third call at about 300 ms,
  // where the limit is 1.
  EXPECT_LE(n, ms / 500 + 1) << n << " quiet calls in " << ms << " ms";
}
