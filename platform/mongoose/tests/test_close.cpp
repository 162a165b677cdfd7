// How a connection ends after its replies: the lingering close (sending side
// shut, the peer's last bytes read and dropped until it closes, within
// bounds) against slow loopback readers that still send, and a half-closed
// peer served until its handler took every byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loop_harness.h"
#include "ov_wait_by.h"

using mgtest::ConnectClient;
using mgtest::LoopThread;
using mgtest::WaitFor;

namespace {

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// How a read loop ended: 0 the end of stream, else errno (EAGAIN: time out).
struct Ending {
  std::string bytes;
  int how = -1;
};

// Reads until the end of stream, an error or the deadline, `chunk` bytes a
// call, pausing `pause_us` after each (a slow reader).
Ending ReadToEnd(int s, size_t chunk, int pause_us, int ms) {
  Ending out;
  const auto end = ov_test::WaitClock::now() + std::chrono::milliseconds(ms);
  std::vector<char> buf(chunk);
  for (;;) {
    const ssize_t n = ov_test::RecvBy(s, buf.data(), buf.size(), end);
    if (n <= 0) {
      out.how = n == 0 ? 0 : errno;
      return out;
    }
    out.bytes.append(buf.data(), static_cast<size_t>(n));
    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  }
}

// Sends up to total bytes in 1 KiB writes until the peer stops taking them.
void SendOn(int s, size_t total) {
  const std::string chunk(1024, 's');
  for (size_t sent = 0; sent < total;) {
    const ssize_t n = send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Answers the first bytes of a connection with one reply and drains it; the
// close event records how the lingering ended.
struct OneReply {
  static std::string& Reply() {
    static std::string r;
    return r;
  }
  struct Closed {
    uint64_t at = 0, heard = 0, until = 0, io = 0;
    size_t dropped = 0;
    bool lingered = false;
  };
  static std::mutex& Mu() {
    static std::mutex m;
    return m;
  }
  // By the peer's port.
  static std::map<uint16_t, Closed>& Closes() {
    static std::map<uint16_t, Closed> m;
    return m;
  }
  static std::atomic<int>& EventsWhileLingering() {
    static std::atomic<int> n{0};
    return n;
  }
  static void Reset(size_t reply) {
    Reply() = Pattern(reply);
    std::lock_guard<std::mutex> lk(Mu());
    Closes().clear();
    EventsWhileLingering() = 0;
  }
  static void Fn(mg_connection* c, int ev, void*) {
    if (c->is_lingering && ev != MG_EV_CLOSE) ++EventsWhileLingering();
    if (ev == MG_EV_READ && !c->is_draining && c->recv.len > 0) {
      mg_iobuf_del(&c->recv, 0, c->recv.len);
      mg_send(c, Reply().data(), Reply().size());
      c->is_draining = 1;
    } else if (ev == MG_EV_CLOSE && !c->is_listening) {
      std::lock_guard<std::mutex> lk(Mu());
      Closes()[c->rem.port] =
          Closed{NowMs(), c->linger_heard, c->linger_until, c->last_io, c->linger_dropped, c->is_lingering != 0};
    }
  }
  static size_t Open(LoopThread& loop) {
    return loop.Sync([](mg_mgr* m) {
      size_t n = 0;
      for (mg_connection* c = m->conns; c != nullptr; c = c->next) n += c->is_listening ? 0 : 1;
      return n;
    });
  }
  static size_t Lingering(LoopThread& loop) {
    return loop.Sync([](mg_mgr* m) {
      size_t n = 0;
      for (mg_connection* c = m->conns; c != nullptr; c = c->next) n += c->is_lingering ? 1 : 0;
      return n;
    });
  }
};

uint16_t Listen(LoopThread& loop, mg_event_handler_t fn) {
  return loop.Sync([fn](mg_mgr* m) {
    mg_connection* l = mg_listen(m, "tcp://127.0.0.1:0", fn, nullptr);
    return l ? l->loc.port : uint16_t{0};
  });
}

}  // namespace

// Slow readers that keep sending while their reply goes out: the server has
// stopped reading them, so their bytes pile up unread. Closing such a socket
// would reset it and destroy the part of the reply still on its way; each
// reader gets the whole reply, then the end of stream.
TEST(Close, SlowReadersThatSendOnGetTheWholeReplyThenTheEnd) {
  OneReply::Reset(512 * 1024);
  LoopThread loop;
  const uint16_t port = Listen(loop, OneReply::Fn);
  ASSERT_NE(port, 0);
  loop.Start();
  constexpr int kPeers = 8;
  std::vector<int> fds;
  for (int i = 0; i < kPeers; ++i) {
    fds.push_back(ConnectClient(port, 4096));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<Ending> got(kPeers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPeers; ++i) {
    threads.emplace_back([&fds, i] { SendOn(fds[i], 2u << 20); });
    threads.emplace_back([&fds, &got, i] { got[i] = ReadToEnd(fds[i], 512, 50, 60000); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPeers; ++i) {
    EXPECT_EQ(got[i].how, 0) << "peer " << i << ": " << strerror(got[i].how);
    EXPECT_EQ(got[i].bytes.size(), OneReply::Reply().size()) << "peer " << i;
    EXPECT_TRUE(got[i].bytes == OneReply::Reply()) << "peer " << i;
    close(fds[i]);
  }
  // Each closes once its peer did.
  EXPECT_TRUE(WaitFor([&] { return OneReply::Open(loop) == 0; }, 30000));
  EXPECT_EQ(OneReply::EventsWhileLingering(), 0);
}

namespace {

// How a lingering close ends, one peer each.
enum class Ends { kPeerCloses, kQuiet, kBytes, kTime };

struct LingerCase {
  const char* name;
  Ends ends;
  bool reads;   // reads the reply and the end of stream
  bool floods;  // sends on without end
};

uint16_t LocalPort(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

// The bounds of a lingering close, all at once, while the loop serves others.
TEST(Close, LingeringEndsWithThePeerOrAtItsBoundsWithoutHoldingTheLoop) {
  const LingerCase cases[] = {
      {"closes after the end", Ends::kPeerCloses, true, false},
      {"reads all, then silent", Ends::kQuiet, true, false},
      {"floods", Ends::kBytes, false, true},
      {"never reads, silent", Ends::kTime, false, false},
  };
  constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);
  OneReply::Reset(256 * 1024);
  LoopThread loop;
  const uint16_t port = Listen(loop, OneReply::Fn);
  ASSERT_NE(port, 0);
  loop.Start();
  std::vector<int> fds(kCases);
  std::vector<uint16_t> ports(kCases);
  std::vector<Ending> got(kCases);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kCases; ++i) {
    fds[i] = ConnectClient(port, cases[i].reads ? 0 : 4096);
    ASSERT_GE(fds[i], 0);
    ports[i] = LocalPort(fds[i]);
    ASSERT_EQ(send(fds[i], "go", 2, MSG_NOSIGNAL), 2);
  }
  for (size_t i = 0; i < kCases; ++i) {
    if (cases[i].reads) {
      threads.emplace_back([&, i] {
        got[i] = ReadToEnd(fds[i], 65536, 0, 60000);
        if (cases[i].ends == Ends::kPeerCloses) close(fds[i]);
      });
    }
    if (cases[i].floods) {
      threads.emplace_back([&, i] {
        // Until the server closes (a reset then), at most 256 MiB.
        const std::string chunk(65536, 'f');
        for (int n = 0; n < 4096 && send(fds[i], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; ++n) {}
      });
    }
  }
  // While the silent ones linger, another peer is served.
  EXPECT_TRUE(WaitFor([&] { return OneReply::Lingering(loop) >= 2; }, 30000));
  {
    const int s = ConnectClient(port);
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, "x", 1, MSG_NOSIGNAL), 1);
    const Ending e = ReadToEnd(s, 65536, 0, 30000);
    EXPECT_EQ(e.how, 0);
    EXPECT_EQ(e.bytes.size(), OneReply::Reply().size());
    close(s);
  }
  // Each ends on its own terms, the last at the time bound.
  EXPECT_TRUE(WaitFor([&] { return OneReply::Open(loop) == 0; }, MG_LINGER_MS + 30000));
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lk(OneReply::Mu());
  EXPECT_EQ(OneReply::Closes().size(), kCases + 1);
  for (size_t i = 0; i < kCases; ++i) {
    const LingerCase& k = cases[i];
    if (k.reads) {
      EXPECT_EQ(got[i].how, 0) << k.name;
      EXPECT_TRUE(got[i].bytes == OneReply::Reply()) << k.name;
    }
    if (k.ends != Ends::kPeerCloses) close(fds[i]);
    const auto it = OneReply::Closes().find(ports[i]);
    ASSERT_NE(it, OneReply::Closes().end()) << k.name;
    const OneReply::Closed& c = it->second;
    EXPECT_TRUE(c.lingered) << k.name;
    EXPECT_EQ(c.dropped > MG_LINGER_BYTES, k.ends == Ends::kBytes) << k.name << ", dropped " << c.dropped;
    EXPECT_EQ(c.at >= c.until, k.ends == Ends::kTime) << k.name;
    // Quiet long enough, or the peer's close came first.
    EXPECT_EQ(c.at - c.heard >= MG_LINGER_QUIET_MS, k.ends == Ends::kQuiet || k.ends == Ends::kTime) << k.name;
  }
  EXPECT_EQ(OneReply::EventsWhileLingering(), 0);
}

// A draining connection whose peer never reads (its reply far more than
// the sockets hold): it closes once the peer took nothing for the time
// bound, without lingering, while a neighbour is served.
TEST(Close, DrainingToAPeerThatTakesNothingEndsAtItsTimeBound) {
  OneReply::Reset(32u << 20);
  LoopThread loop;
  const uint16_t port = Listen(loop, OneReply::Fn);
  ASSERT_NE(port, 0);
  loop.Start();
  const int s = ConnectClient(port, 4096);
  ASSERT_GE(s, 0);
  const uint16_t own = LocalPort(s);
  ASSERT_EQ(send(s, "go", 2, MSG_NOSIGNAL), 2);
  {
    const int other = ConnectClient(port);
    ASSERT_GE(other, 0);
    ASSERT_EQ(send(other, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(ReadToEnd(other, 1 << 20, 0, 60000).bytes.size(), OneReply::Reply().size());
    close(other);
  }
  EXPECT_TRUE(WaitFor([&] { return OneReply::Open(loop) == 0; }, MG_LINGER_MS + 30000));
  close(s);
  std::lock_guard<std::mutex> lk(OneReply::Mu());
  const auto it = OneReply::Closes().find(own);
  ASSERT_NE(it, OneReply::Closes().end());
  EXPECT_FALSE(it->second.lingered);
  EXPECT_GE(it->second.at, it->second.io + MG_LINGER_MS);
}

namespace {

// A handler that takes at most kPerEvent lines an event and leaves the rest
// waiting (is_full), as a server whose requests wait for room does; it
// starts with the socket unread until the test lets it go.
struct Portions {
  static constexpr size_t kPerEvent = 64;
  static std::map<uint64_t, std::string>& Pending() {
    static std::map<uint64_t, std::string> m;
    return m;
  }
  static std::map<uint64_t, size_t>& Answered() {
    static std::map<uint64_t, size_t> m;
    return m;
  }
  static void Take(mg_connection* c) {
    std::string& in = Pending()[c->id];
    in.append(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    size_t taken = 0, pos = 0;
    for (size_t eol; taken < kPerEvent && (eol = in.find('\n', pos)) != std::string::npos; pos = eol + 1) {
      const std::string answer = std::to_string(Answered()[c->id]++) + "\n";
      mg_send(c, answer.data(), answer.size());
      ++taken;
    }
    in.erase(0, pos);
    c->is_full = in.find('\n') != std::string::npos ? 1 : 0;
  }
  static void Fn(mg_connection* c, int ev, void*) {
    if (c->is_listening) return;
    if (ev == MG_EV_ACCEPT) c->is_full = 1;  // held until the test says go
    // A connection on its way out takes nothing more.
    const bool more = (ev == MG_EV_POLL || ev == MG_EV_WRITE) && c->is_full && Pending().count(c->id);
    if (!c->is_draining && (ev == MG_EV_READ || more)) Take(c);
  }
};

}  // namespace

// A burst and the end of stream arrive together (whole 64 KiB reads, the
// end seen in the same pass): the handler takes a portion, the rest waits,
// and the connection stays until every line is answered.
TEST(Close, HalfClosedBurstIsServedUntilEveryLineIsTaken) {
  LoopThread loop;
  const uint16_t port = loop.Sync([](mg_mgr* m) {
    mg_connection* l = mg_listen(m, "tcp://127.0.0.1:0", Portions::Fn, nullptr);
    // Room for the whole burst before the first read.
    const int big = 1 << 20;
    if (l != nullptr) setsockopt(l->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    return l ? l->loc.port : uint16_t{0};
  });
  ASSERT_NE(port, 0);
  loop.Start();
  constexpr size_t kLines = 8192;  // 16 bytes each: 128 KiB
  std::string burst;
  for (size_t i = 0; i < kLines; ++i) {
    char line[17];
    std::snprintf(line, sizeof(line), "line %010zu\n", i);
    burst += line;
  }
  ASSERT_EQ(burst.size(), 2u * 65536u);
  const int s = ConnectClient(port, 4096);
  ASSERT_GE(s, 0);
  ASSERT_EQ(send(s, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
  shutdown(s, SHUT_WR);
  // Every byte and the end of stream wait in the server's socket.
  ASSERT_TRUE(WaitFor(
      [&] {
        return loop.Sync([&](mg_mgr* m) {
          for (mg_connection* c = m->conns; c != nullptr; c = c->next) {
            if (c->is_listening || c->fd < 0) continue;
            int unread = 0;
            tcp_info info{};
            socklen_t len = sizeof(info);
            return ioctl(c->fd, FIONREAD, &unread) == 0 && static_cast<size_t>(unread) == burst.size() &&
                   getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE_WAIT;
          }
          return false;
        });
      },
      30000));
  loop.Sync([](mg_mgr* m) {
    for (mg_connection* c = m->conns; c != nullptr; c = c->next) c->is_full = 0;
    return 0;
  });
  const Ending e = ReadToEnd(s, 4096, 0, 60000);
  close(s);
  EXPECT_EQ(e.how, 0);
  std::string want;
  for (size_t i = 0; i < kLines; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(e.bytes.size(), want.size());
  EXPECT_TRUE(e.bytes == want);
}

namespace {

void Quiet(mg_connection*, int, void*) {}

// The keep-alive time ss shows on the established sockets of filter, one
// entry per socket ("" for one without a keep-alive timer).
std::vector<std::string> KeepAliveTimes(const std::string& filter) {
  std::vector<std::string> out;
  std::istringstream in(mgtest::Shell("ss -Htno state established '" + filter + "'"));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("timer:(keepalive,");
    out.push_back(at == std::string::npos ? std::string() : line.substr(at + 17, line.find(',', at + 17) - at - 17));
  }
  return out;
}

// A keep-alive time within MG_KEEPALIVE_IDLE_S, as ss writes it ("59sec",
// "1min"); the system's default of two hours shows as "119min".
bool WithinIdle(const std::string& t) {
  return t == "1min" || (t.size() > 3 && t.compare(t.size() - 3, 3, "sec") == 0);
}

}  // namespace

// Accepted and outbound TCP connections keep TCP keep-alive with the kit's
// timers; the test's own sockets (no keep-alive) show none.
TEST(Close, AcceptedAndOutboundConnectionsKeepTcpKeepAlive) {
  static_assert(MG_KEEPALIVE_IDLE_S <= 60 && MG_KEEPALIVE_IDLE_S + MG_KEEPALIVE_INTVL_S * MG_KEEPALIVE_CNT <= 180,
                "a vanished peer leaves within a few minutes");
  LoopThread loop;
  loop.Start();
  const uint16_t port = Listen(loop, Quiet);
  ASSERT_NE(port, 0);
  const int client = ConnectClient(port);
  ASSERT_GE(client, 0);
  // An outbound connection to a listener of the test's own.
  const int own = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(own, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(own, 4), 0);
  ASSERT_EQ(getsockname(own, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string out_port = std::to_string(ntohs(a.sin_port));
  loop.Sync([&out_port](mg_mgr* m) { return mg_connect(m, ("tcp://127.0.0.1:" + out_port).c_str(), Quiet, nullptr); });
  const int peer = accept(own, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const std::string accepted = "( sport = :" + std::to_string(port) + " )";
  const std::string outbound = "( dport = :" + out_port + " )";
  ASSERT_TRUE(WaitFor([&] { return KeepAliveTimes(accepted).size() == 1 && KeepAliveTimes(outbound).size() == 1; }));
  EXPECT_TRUE(WithinIdle(KeepAliveTimes(accepted)[0])) << KeepAliveTimes(accepted)[0];
  EXPECT_TRUE(WithinIdle(KeepAliveTimes(outbound)[0])) << KeepAliveTimes(outbound)[0];
  EXPECT_EQ(KeepAliveTimes("( dport = :" + std::to_string(port) + " )"), std::vector<std::string>{""});
  loop.Stop();
  close(client);
  close(peer);
  close(own);
}

namespace {

// What the loop sees of an accepted connection: its TCP options (no Nagle
// delay, keep-alive and its three timers) and its local address.
struct AcceptedSeen {
  bool found = false;
  std::vector<int> options;
  std::string local;
};

AcceptedSeen SeeAccepted(mg_mgr* m) {
  AcceptedSeen s;
  for (mg_connection* c = m->conns; c != nullptr; c = c->next) {
    if (!c->is_accepted) continue;
    s.found = true;
    const std::pair<int, int> names[] = {{IPPROTO_TCP, TCP_NODELAY},
                                         {SOL_SOCKET, SO_KEEPALIVE},
                                         {IPPROTO_TCP, TCP_KEEPIDLE},
                                         {IPPROTO_TCP, TCP_KEEPINTVL},
                                         {IPPROTO_TCP, TCP_KEEPCNT}};
    for (const auto& n : names) {
      int v = -1;
      socklen_t len = sizeof(v);
      s.options.push_back(getsockopt(c->fd, n.first, n.second, &v, &len) == 0 ? v : -1);
    }
    char buf[64];
    s.local = mg_addr_str(&c->loc, buf, sizeof(buf));
  }
  return s;
}

}  // namespace

// A connection a listener accepts has the kit's TCP options and its own
// local address, whether the listener took one address or every one.
TEST(Close, AcceptedConnectionsHaveTheKitsTcpOptionsAndTheirOwnAddress) {
  for (const std::string host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    LoopThread loop;
    loop.Start();
    const uint16_t port = loop.Sync([&host](mg_mgr* m) {
      mg_connection* l = mg_listen(m, ("tcp://" + host + ":0").c_str(), Quiet, nullptr);
      return l ? l->loc.port : uint16_t{0};
    });
    ASSERT_NE(port, 0);
    const int client = ConnectClient(port);
    ASSERT_GE(client, 0);
    AcceptedSeen seen;
    ASSERT_TRUE(WaitFor([&] {
      seen = loop.Sync(SeeAccepted);
      return seen.found;
    }));
    EXPECT_EQ(seen.options, (std::vector<int>{1, 1, MG_KEEPALIVE_IDLE_S, MG_KEEPALIVE_INTVL_S, MG_KEEPALIVE_CNT}));
    EXPECT_EQ(seen.local, "127.0.0.1:" + std::to_string(port));
    loop.Stop();
    close(client);
  }
}

// mg_drain from another connection's event: an idle accepted connection
// gets the end of stream (no reset) and lingers; drained again while it
// lingers, it closes. Its neighbour is untouched.
TEST(Close, DrainEndsAConnectionInOrderAndClosesALingeringOne) {
  LoopThread loop;
  loop.Start();
  const uint16_t port = Listen(loop, Quiet);
  const int first = ConnectClient(port), second = ConnectClient(port);
  ASSERT_TRUE(WaitFor([&] { return OneReply::Open(loop) == 2; }));
  auto drain_oldest = [&loop] {
    loop.Sync([](mg_mgr* m) {
      mg_connection* oldest = nullptr;
      for (mg_connection* c = m->conns; c != nullptr; c = c->next) {
        if (!c->is_listening && (oldest == nullptr || c->id < oldest->id)) oldest = c;
      }
      mg_drain(oldest);
      return 0;
    });
  };
  drain_oldest();
  EXPECT_EQ(ReadToEnd(first, 4096, 0, 5000).how, 0);
  ASSERT_TRUE(WaitFor([&] { return OneReply::Lingering(loop) == 1; }));
  EXPECT_EQ(ReadToEnd(second, 4096, 0, 100).how, EAGAIN);
  drain_oldest();
  // Sooner than a quiet peer's lingering would end by itself.
  EXPECT_TRUE(WaitFor([&] { return OneReply::Open(loop) == 1 && OneReply::Lingering(loop) == 0; },
                      MG_LINGER_QUIET_MS / 2));
  loop.Stop();
  close(first);
  close(second);
}

namespace {

// Reads nothing: what peers send stays in their sockets.
void Unread(mg_connection* c, int ev, void*) {
  if (ev == MG_EV_ACCEPT) c->is_full = 1;
}

}  // namespace

// mg_close_in_order on a connection whose socket holds bytes not read: it
// closes within the pass, without lingering, and the peer reads the end of
// stream, not a reset. Its neighbour is untouched.
TEST(Close, CloseInOrderEndsAtOnceWithTheEndOfStream) {
  LoopThread loop;
  loop.Start();
  const uint16_t port = Listen(loop, Unread);
  ASSERT_NE(port, 0);
  const int first = ConnectClient(port), second = ConnectClient(port);
  ASSERT_TRUE(WaitFor([&] { return OneReply::Open(loop) == 2; }));
  const std::string sent(3000, 'u');
  ASSERT_EQ(send(first, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  auto unread_of_oldest = [&loop] {
    return loop.Sync([](mg_mgr* m) {
      mg_connection* oldest = nullptr;
      for (mg_connection* c = m->conns; c != nullptr; c = c->next) {
        if (!c->is_listening && (oldest == nullptr || c->id < oldest->id)) oldest = c;
      }
      int unread = 0;
      return oldest != nullptr && ioctl(oldest->fd, FIONREAD, &unread) == 0 ? unread : -1;
    });
  };
  ASSERT_TRUE(WaitFor([&] { return unread_of_oldest() == static_cast<int>(sent.size()); }));
  const size_t open_after = loop.Sync([](mg_mgr* m) {
    mg_connection* oldest = nullptr;
    for (mg_connection* c = m->conns; c != nullptr; c = c->next) {
      if (!c->is_listening && (oldest == nullptr || c->id < oldest->id)) oldest = c;
    }
    mg_close_in_order(oldest);
    mg_mgr_poll(m, 0);  // the pass it is taken up in
    size_t n = 0;
    for (mg_connection* c = m->conns; c != nullptr; c = c->next) n += c->is_listening ? 0 : 1;
    return n;
  });
  EXPECT_EQ(open_after, 1u);
  EXPECT_EQ(ReadToEnd(first, 4096, 0, 5000).how, 0);
  // The end of stream and no reset after it: the socket waits for its own
  // close.
  tcp_info info{};
  socklen_t len = sizeof(info);
  ASSERT_EQ(getsockopt(first, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE_WAIT);
  EXPECT_EQ(ReadToEnd(second, 4096, 0, 100).how, EAGAIN);
  loop.Stop();
  close(first);
  close(second);
}
