// TCP and UDP sides of the event loop against loopback peers (nc, socat),
// wake-ups from other threads, the draining/closing flags and mg_mgr_free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "loop_harness.h"
#include "ov_loopback.h"
#include "ov_wait_by.h"

using mgtest::ConnectClient;
using mgtest::LoopThread;
using mgtest::Shell;
using mgtest::WaitFor;

namespace {

// Records events per connection id; optional behaviour per test.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<uint64_t, int>> events;  // (conn id, event)
  std::vector<uint64_t> accepted;
  std::string received;
  std::vector<std::string> wakeups;
  std::map<uint64_t, int> polls;
  std::string error;
  bool echo = false;
  bool reply_and_drain = false;
  bool close_on_read = false;
  std::string drain_payload;

  std::vector<int> EventsOf(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<int> out;
    for (auto& e : events)
      if (e.first == id && e.second != MG_EV_POLL) out.push_back(e.second);
    return out;
  }
};

void RecordFn(mg_connection* c, int ev, void* ev_data) {
  auto* r = static_cast<Recorder*>(c->fn_data);
  std::lock_guard<std::mutex> lk(r->mu);
  if (ev == MG_EV_POLL) {
    r->polls[c->id]++;
    return;
  }
  r->events.emplace_back(c->id, ev);
  if (ev == MG_EV_ACCEPT) r->accepted.push_back(c->id);
  if (ev == MG_EV_ERROR || ev == MG_EV_ACCEPT_FAIL) r->error = static_cast<const char*>(ev_data);
  if (ev == MG_EV_WAKEUP) {
    auto* s = static_cast<mg_str*>(ev_data);
    r->wakeups.emplace_back(s->buf, s->len);
    mg_send(c, s->buf, s->len);
  }
  if (ev == MG_EV_READ) {
    std::string data(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
    r->received += data;
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    if (r->echo) mg_send(c, data.data(), data.size());
    if (r->reply_and_drain) {
      mg_send(c, r->drain_payload.data(), r->drain_payload.size());
      c->is_draining = 1;
    }
    if (r->close_on_read) c->is_closing = 1;
  }
}

uint16_t ListenPort(mg_connection* c) { return c->loc.port; }

// A TCP listener on a free loopback port, made on the loop's thread; its port (0 when none).
uint16_t ListenLoopback(LoopThread& loop, mg_event_handler_t fn) {
  return loop.Sync([fn](mg_mgr* m) {
    mg_connection* l = mg_listen(m, "tcp://127.0.0.1:0", fn, nullptr);
    return l ? l->loc.port : uint16_t{0};
  });
}

// Sends bytes and keeps its side open; returns everything read until the
// server closes (eof true) or 8 s pass.
std::string SendAndReadToClose(uint16_t port, const std::string& data, bool* eof) {
  *eof = false;
  std::string out;
  const int s = ConnectClient(port);
  if (s < 0) return out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  send(s, data.data(), data.size(), MSG_NOSIGNAL);
  char buf[65536];
  for (;;) {
    ssize_t n = ov_test::RecvBy(s, buf, sizeof(buf), end);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    *eof = n == 0;
    break;
  }
  close(s);
  return out;
}

TEST(EventLoop, TcpEchoWithNetcatAndEventOrder) {
  Recorder rec;
  rec.echo = true;
  LoopThread loop;
  mg_connection* l = mg_listen(loop.mgr(), "tcp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(l, nullptr);
  uint16_t port = ListenPort(l);
  uint64_t listener_id = l->id;
  loop.Start();
  // Two clients, one after another: each echoed, ids increase.
  for (const char* msg : {"hello world", "second"}) {
    std::string out = Shell("printf %s '" + std::string(msg) + "' | nc -N -w 5 127.0.0.1 " + std::to_string(port));
    EXPECT_EQ(out, msg);
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(rec.mu);
    return rec.accepted.size() == 2;
  }));
  uint64_t a, b;
  {
    std::lock_guard<std::mutex> lk(rec.mu);
    a = rec.accepted[0];
    b = rec.accepted[1];
  }
  EXPECT_GT(a, listener_id);
  EXPECT_GT(b, a);
  ASSERT_TRUE(WaitFor([&] { return rec.EventsOf(a).size() >= 4 && rec.EventsOf(b).size() >= 4; }));
  std::vector<int> order = rec.EventsOf(a);
  // open, accept, read..., write..., close; close last.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], MG_EV_OPEN);
  EXPECT_EQ(order[1], MG_EV_ACCEPT);
  EXPECT_EQ(order.back(), MG_EV_CLOSE);
  EXPECT_NE(std::find(order.begin(), order.end(), MG_EV_READ), order.end());
  EXPECT_EQ(rec.EventsOf(listener_id), std::vector<int>({MG_EV_OPEN}));
}

TEST(EventLoop, ListenFailsAtOnce) {
  Recorder rec;
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(l, nullptr);
  std::string busy = "tcp://127.0.0.1:" + std::to_string(l->loc.port);
  // errno says why, whatever it held before.
  struct Case {
    std::string url;
    int error;
  } cases[] = {{busy, EADDRINUSE},
               {"tcp://127.0.0.1", EINVAL},
               {"tcp://127.0.0.1:99999", EINVAL},
               {"ftp://127.0.0.1:80", EINVAL},
               {"tcp://203.0.113.99:5000", EADDRNOTAVAIL},
               {"127.0.0.1:80", EINVAL},
               {"tcp://no-such-host.invalid:80", EADDRNOTAVAIL}};
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(mg_listen(&mgr, c.url.c_str(), RecordFn, &rec), nullptr) << c.url;
    EXPECT_EQ(errno, c.error) << c.url;
  }
  // UDP on the same number is a different socket family: allowed.
  std::string udp = "udp://127.0.0.1:" + std::to_string(l->loc.port);
  mg_connection* u = mg_listen(&mgr, udp.c_str(), RecordFn, &rec);
  EXPECT_NE(u, nullptr);
  // A second UDP bind on that port fails.
  EXPECT_EQ(mg_listen(&mgr, udp.c_str(), RecordFn, &rec), nullptr);
  mg_mgr_free(&mgr);
}

TEST(EventLoop, UdpDatagramsAnsweredToTheirSender) {
  Recorder rec;
  rec.echo = true;
  LoopThread loop;
  mg_connection* u = mg_listen(loop.mgr(), "udp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(u, nullptr);
  uint16_t port = u->loc.port;
  loop.Start();
  for (const char* msg : {"ping", "second datagram"}) {
    std::string out = Shell("printf %s '" + std::string(msg) + "' | socat -T1 - UDP:127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(out, msg);
  }
  // Every datagram is its own read event.
  std::vector<int> ev = rec.EventsOf(u->id);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), MG_EV_READ), 2);
}

TEST(EventLoop, UdpClientSendsAndReceives) {
  // Peer: a plain UDP socket of the test.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t sl = sizeof(sa);
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &sl);

  Recorder rec;
  LoopThread loop;
  std::string url = "udp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  mg_connection* c = mg_connect(loop.mgr(), url.c_str(), RecordFn, &rec);
  ASSERT_NE(c, nullptr);
  uint64_t id = c->id;
  loop.Start();
  ASSERT_TRUE(WaitFor([&] {
    auto e = rec.EventsOf(id);
    return std::find(e.begin(), e.end(), MG_EV_CONNECT) != e.end();
  }));
  EXPECT_TRUE(loop.Sync([&](mg_mgr*) { return mg_send(c, "abc", 3); }));
  char buf[64];
  sockaddr_in from{};
  socklen_t fl = sizeof(from);
  ssize_t n = ov_test::RecvWithin(s, buf, sizeof(buf), 5000, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  sendto(s, "reply", 5, 0, reinterpret_cast<sockaddr*>(&from), fl);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(rec.mu);
    return rec.received == "reply";
  }));
  close(s);
}

TEST(EventLoop, UdpEdgeCases) {
  Recorder rec;
  LoopThread loop;
  mg_connection* u = mg_listen(loop.mgr(), "udp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(u, nullptr);
  // No datagram yet: nobody to answer.
  EXPECT_FALSE(mg_send(u, "x", 1));
  // A client towards a port nobody holds: the refusal arrives as an error.
  const ovtest::PortReservation nobody(true);
  Recorder dead;
  std::string url = "udp://127.0.0.1:" + std::to_string(nobody.port());
  mg_connection* c = mg_connect(loop.mgr(), url.c_str(), RecordFn, &dead);
  ASSERT_NE(c, nullptr);
  uint64_t id = c->id;
  loop.Start();
  ASSERT_TRUE(WaitFor([&] {
    auto e = dead.EventsOf(id);
    return std::find(e.begin(), e.end(), MG_EV_CONNECT) != e.end();
  }));
  loop.Sync([&](mg_mgr*) { return mg_send(c, "ping", 4); });
  ASSERT_TRUE(WaitFor([&] { return dead.EventsOf(id).back() == MG_EV_CLOSE; }));
  auto e = dead.EventsOf(id);
  EXPECT_NE(std::find(e.begin(), e.end(), MG_EV_ERROR), e.end());
}

TEST(EventLoop, TcpConnectEventsAndRefusal) {
  Recorder server, client;
  server.echo = true;
  LoopThread loop;
  mg_connection* l = mg_listen(loop.mgr(), "tcp://127.0.0.1:0", RecordFn, &server);
  ASSERT_NE(l, nullptr);
  std::string url = "tcp://localhost:" + std::to_string(l->loc.port);
  mg_connection* c = mg_connect(loop.mgr(), url.c_str(), RecordFn, &client);
  ASSERT_NE(c, nullptr);
  uint64_t cid = c->id;

  // A port nobody listens on: an error event, then close.
  const ovtest::PortReservation nobody;
  Recorder refused;
  std::string dead = "tcp://127.0.0.1:" + std::to_string(nobody.port());
  mg_connection* d = mg_connect(loop.mgr(), dead.c_str(), RecordFn, &refused);
  ASSERT_NE(d, nullptr);
  uint64_t did = d->id;
  EXPECT_EQ(mg_connect(loop.mgr(), "tcp://:80", RecordFn, &refused), nullptr);
  EXPECT_EQ(mg_connect(loop.mgr(), "bogus", RecordFn, &refused), nullptr);
  loop.Start();

  ASSERT_TRUE(WaitFor([&] {
    auto e = client.EventsOf(cid);
    return std::find(e.begin(), e.end(), MG_EV_CONNECT) != e.end();
  }));
  loop.Sync([&](mg_mgr*) { return mg_printf(c, "n=%d", 42); });
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(client.mu);
    return client.received == "n=42";
  }));
  ASSERT_TRUE(WaitFor([&] { return refused.EventsOf(did).size() >= 4; }));
  EXPECT_EQ(refused.EventsOf(did), std::vector<int>({MG_EV_OPEN, MG_EV_RESOLVE, MG_EV_ERROR, MG_EV_CLOSE}));
  EXPECT_FALSE(refused.error.empty());
}

TEST(EventLoop, DrainingSendsEverythingThenCloses) {
  Recorder rec;
  rec.reply_and_drain = true;
  rec.drain_payload.assign(3 * 1024 * 1024 + 17, 'x');
  LoopThread loop;
  mg_connection* l = mg_listen(loop.mgr(), "tcp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(l, nullptr);
  loop.Start();
  // The client keeps its side open: only the server's close ends it.
  bool eof = false;
  std::string out = SendAndReadToClose(l->loc.port, "go", &eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(out.size(), rec.drain_payload.size());
}

TEST(EventLoop, ClosingFlagClosesWithoutReading) {
  Recorder rec;
  rec.close_on_read = true;
  LoopThread loop;
  mg_connection* l = mg_listen(loop.mgr(), "tcp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(l, nullptr);
  loop.Start();
  bool eof = false;
  EXPECT_EQ(SendAndReadToClose(l->loc.port, "x", &eof), "");
  EXPECT_TRUE(eof);
}

// A handler that cannot take more sets the full flag: the socket is no
// longer read, so a peer that sends on finds its writes blocked by TCP
// instead of piling up in the receive buffer; clearing the flag reads on.
TEST(EventLoop, FullConnectionIsNotReadUntilCleared) {
  struct Full {
    static std::atomic<size_t>& Taken() {
      static std::atomic<size_t> n{0};
      return n;
    }
    static std::atomic<int>& Reads() {
      static std::atomic<int> n{0};
      return n;
    }
    static void Fn(mg_connection* c, int ev, void*) {
      if (ev != MG_EV_READ) return;
      Taken() += c->recv.len;
      ++Reads();
      mg_iobuf_del(&c->recv, 0, c->recv.len);
      c->is_full = 1;
    }
  };
  LoopThread loop;
  uint16_t port = ListenLoopback(loop, Full::Fn);
  ASSERT_NE(port, 0);
  loop.Start();
  const int s = ConnectClient(port);
  ASSERT_GE(s, 0);
  const std::string chunk(65536, 'f');
  size_t sent = 0;
  for (int i = 0; i < 1024; ++i) {  // at most 64 MiB
    ssize_t n = send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<size_t>(n);
    if (n > 0 && Full::Reads() > 0) continue;
    if (n > 0) {
      ASSERT_TRUE(WaitFor([] { return Full::Reads() > 0; }));
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    // Blocked: the loop goes on passing without another read.
    const long passes = loop.passes();
    ASSERT_TRUE(WaitFor([&] { return loop.passes() > passes + 5; }));
    if (Full::Reads() == 1) break;
  }
  EXPECT_EQ(Full::Reads(), 1);
  EXPECT_LT(Full::Taken(), sent);
  EXPECT_LT(sent, 1024u * chunk.size());
  // Cleared each time it is set: every byte sent arrives.
  for (int round = 0; round < 100000 && Full::Taken() < sent; ++round) {
    loop.Sync([](mg_mgr* m) {
      for (mg_connection* c = m->conns; c != nullptr; c = c->next) c->is_full = 0;
      return 0;
    });
  }
  EXPECT_EQ(Full::Taken(), sent);
  close(s);
}

TEST(EventLoop, PollEventReachesEveryConnection) {
  Recorder rec;
  LoopThread loop;
  mg_connection* l = mg_listen(loop.mgr(), "tcp://127.0.0.1:0", RecordFn, &rec);
  mg_connection* u = mg_listen(loop.mgr(), "udp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(u, nullptr);
  for (int i = 0; i < 5; ++i) mg_mgr_poll(loop.mgr(), 1);
  std::lock_guard<std::mutex> lk(rec.mu);
  EXPECT_EQ(rec.polls[l->id], 5);
  EXPECT_EQ(rec.polls[u->id], 5);
}

TEST(EventLoop, FreeClosesEveryConnection) {
  Recorder rec;
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(l, nullptr);
  std::string url = "tcp://127.0.0.1:" + std::to_string(l->loc.port);
  mg_connection* c = mg_connect(&mgr, url.c_str(), RecordFn, &rec);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 50; ++i) {
    mg_mgr_poll(&mgr, 10);
    std::lock_guard<std::mutex> lk(rec.mu);
    if (!rec.accepted.empty()) break;
  }
  ASSERT_EQ(rec.accepted.size(), 1u);
  uint64_t ids[] = {l->id, c->id, rec.accepted[0]};
  mg_mgr_free(&mgr);
  EXPECT_EQ(mgr.conns, nullptr);
  for (uint64_t id : ids) {
    auto e = rec.EventsOf(id);
    EXPECT_EQ(std::count(e.begin(), e.end(), MG_EV_CLOSE), 1) << id;
    EXPECT_EQ(e.back(), MG_EV_CLOSE);
  }
}

TEST(EventLoop, WakeupFromOtherThreadsReachesItsConnection) {
  Recorder rec;
  LoopThread loop;
  mg_connection* l = mg_listen(loop.mgr(), "tcp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(l, nullptr);
  uint16_t port = l->loc.port;
  loop.Start();
  // A client that waits for what the wake-ups send it.
  std::string out;
  std::thread client([&] { out = Shell("(sleep 3) | nc -w 4 127.0.0.1 " + std::to_string(port)); });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(rec.mu);
    return !rec.accepted.empty();
  }));
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(rec.mu);
    id = rec.accepted[0];
  }
  // Several threads; each message arrives whole and exactly once.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string msg = "<" + std::to_string(t) + ":" + std::to_string(i) + ">";
        EXPECT_TRUE(mg_wakeup(loop.mgr(), id, msg.data(), msg.size()));
      }
    });
  }
  for (auto& s : senders) s.join();
  // An id that never existed: dropped without an event.
  EXPECT_TRUE(mg_wakeup(loop.mgr(), 999999, "zz", 2));
  client.join();
  std::lock_guard<std::mutex> lk(rec.mu);
  EXPECT_EQ(rec.wakeups.size(), 100u);
  std::set<std::string> uniq(rec.wakeups.begin(), rec.wakeups.end());
  EXPECT_EQ(uniq.size(), 100u);
  EXPECT_EQ(out.size(), std::accumulate(rec.wakeups.begin(), rec.wakeups.end(), size_t{0},
                                        [](size_t a, const std::string& s) { return a + s.size(); }));
  for (auto& e : rec.events) EXPECT_FALSE(e.first == 999999);
}

TEST(EventLoop, WakeupWithoutInitIsRefused) {
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  EXPECT_FALSE(mg_wakeup(&mgr, 1, "x", 1));
  EXPECT_TRUE(mg_wakeup_init(&mgr));
  EXPECT_TRUE(mg_wakeup(&mgr, 1, "x", 1));
  mg_mgr_poll(&mgr, 1);  // drops it: no connection 1
  mg_mgr_free(&mgr);
}

TEST(EventLoop, IobufAddAndDelete) {
  struct Case {
    std::string start;
    size_t ofs, len;
    std::string after;
    size_t removed;
  } cases[] = {
      {"abcdef", 0, 2, "cdef", 2},   {"abcdef", 2, 2, "abef", 2}, {"abcdef", 4, 10, "abcd", 2},
      {"abcdef", 6, 1, "abcdef", 0}, {"", 0, 5, "", 0},           {"abcdef", 0, 6, "", 6},
  };
  for (const auto& c : cases) {
    mg_iobuf io{nullptr, 0, 0};
    ASSERT_EQ(mg_iobuf_add(&io, 0, c.start.data(), c.start.size()), c.start.size());
    EXPECT_EQ(mg_iobuf_del(&io, c.ofs, c.len), c.removed);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(io.buf), io.len), c.after);
    mg_iobuf_free(&io);
  }
  mg_iobuf io{nullptr, 0, 0};
  mg_iobuf_add(&io, 0, "ad", 2);
  mg_iobuf_add(&io, 1, "bc", 2);
  mg_iobuf_add(&io, 99, "e", 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(io.buf), io.len), "abcde");
  mg_iobuf_free(&io);
}

}  // namespace

// A wake-up, with or without a connection to deliver to, ends a long wait at
// once instead of letting it run out.
TEST(EventLoop, WakeupsEndTheWaitAtOnce) {
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  ASSERT_TRUE(mg_wakeup_init(&mgr));
  ASSERT_NE(mg_listen(&mgr, "tcp://127.0.0.1:0", nullptr, nullptr), nullptr);
  for (int kind = 0; kind < 2; ++kind) {
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (kind == 0)
        mg_mgr_wakeup(&mgr);
      else
        mg_wakeup(&mgr, 9999, "x", 1);
    });
    auto t0 = std::chrono::steady_clock::now();
    mg_mgr_poll(&mgr, 5000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    waker.join();
    EXPECT_LT(ms, 2000) << "kind " << kind;
  }
  mg_mgr_free(&mgr);
}

// A manager with wake-ups and one listener whose events are recorded.
struct RecordedListener {
  RecordedListener() {
    mg_mgr_init(&mgr);
    if (mg_wakeup_init(&mgr)) l = mg_listen(&mgr, "tcp://127.0.0.1:0", RecordFn, &rec);
  }
  ~RecordedListener() { mg_mgr_free(&mgr); }
  size_t Wakeups() {
    std::lock_guard<std::mutex> lk(rec.mu);
    return rec.wakeups.size();
  }
  mg_mgr mgr;
  Recorder rec;
  mg_connection* l = nullptr;
};

// A wake-up given while the loop is not waiting (here: by the loop's own
// thread, between passes) reaches its connection in the next pass, which
// does not wait for it.
TEST(EventLoop, WakeupGivenBetweenPassesIsNotLeftWaiting) {
  RecordedListener r;
  ASSERT_NE(r.l, nullptr);
  mg_mgr_poll(&r.mgr, 0);
  for (const char* msg : {"a", "b"}) {
    ASSERT_TRUE(mg_wakeup(&r.mgr, r.l->id, msg, 1));
    auto t0 = std::chrono::steady_clock::now();
    mg_mgr_poll(&r.mgr, 5000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 2000) << msg;
  }
  EXPECT_EQ(r.rec.wakeups, (std::vector<std::string>{"a", "b"}));
}

// Wake-ups handed over one at a time, each waiting for the loop to take the
// previous one, so every one meets the loop just waking, busy or about to
// wait: none is lost (a lost one would hold its round for the whole wait).
TEST(EventLoop, WakeupsInLockstepWithTheLoopAreNeverLost) {
  RecordedListener r;
  ASSERT_NE(r.l, nullptr);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) mg_mgr_poll(&r.mgr, 20000);
  });
  const uint64_t id = r.l->id;
  constexpr size_t kRounds = 20000;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 1; i <= kRounds; ++i) {
    if (!mg_wakeup(&r.mgr, id, "x", 1)) break;
    while (r.Wakeups() < i) std::this_thread::yield();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  mg_mgr_wakeup(&r.mgr);
  loop.join();
  EXPECT_EQ(r.Wakeups(), kRounds);
  EXPECT_LT(ms, 15000);
}

// What waits for the loop is bounded: at 1 MiB of wake-ups (their bytes
// and 8 per id) further ones are refused until the loop has taken them.
TEST(EventLoop, WaitingWakeupBytesAreBounded) {
  RecordedListener r;
  ASSERT_NE(r.l, nullptr);
  const std::string big(65536, 'w');
  const size_t fit = (size_t{1} << 20) / (big.size() + 8);  // 15
  for (size_t i = 0; i < fit; ++i) EXPECT_TRUE(mg_wakeup(&r.mgr, r.l->id, big.data(), big.size())) << i;
  EXPECT_FALSE(mg_wakeup(&r.mgr, r.l->id, big.data(), big.size()));
  // Id-only wake-ups count too.
  size_t small = 0;
  while (small < 1000000 && mg_wakeup(&r.mgr, r.l->id, nullptr, 0)) ++small;
  EXPECT_EQ(small, ((size_t{1} << 20) - fit * (big.size() + 8)) / 8);
  mg_mgr_poll(&r.mgr, 0);
  EXPECT_EQ(r.Wakeups(), fit + small);
  EXPECT_TRUE(mg_wakeup(&r.mgr, r.l->id, big.data(), big.size()));
}

// Out of descriptors, a listener with a pending connection tells its handler
// and rests instead of spinning; once descriptors are free again it accepts
// the waiting peer.
TEST(EventLoop, AcceptBacksOffWhenOutOfDescriptors) {
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  Recorder rec;
  mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", RecordFn, &rec);
  ASSERT_NE(l, nullptr);
  uint16_t port = l->loc.port;
  mg_mgr_poll(&mgr, 0);  // the loop's own descriptors exist before the squeeze
  const int peer = ConnectClient(port);
  ASSERT_GE(peer, 0);
  // Use up every descriptor below a lowered limit.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  std::vector<int> fillers;
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  int passes = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(300)) {
    mg_mgr_poll(&mgr, 50);
    ++passes;
  }
  // A spinning loop makes thousands of passes in 300 ms; a resting one a few.
  EXPECT_LT(passes, 40);
  EXPECT_TRUE(rec.accepted.empty());
  // One report per attempt, that is one per rest.
  const std::vector<int> events = rec.EventsOf(l->id);
  const auto fails = std::count(events.begin(), events.end(), MG_EV_ACCEPT_FAIL);
  EXPECT_GE(fails, 1);
  EXPECT_LE(fails, 300 / MG_ACCEPT_BACKOFF_MS + 1);
  EXPECT_EQ(rec.error, "Too many open files");
  EXPECT_EQ(std::count(events.begin(), events.end(), MG_EV_CLOSE), 0);
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  for (int i = 0; i < 20 && rec.accepted.empty(); ++i) mg_mgr_poll(&mgr, 20);
  EXPECT_EQ(rec.accepted.size(), 1u);
  close(peer);
  mg_mgr_free(&mgr);
}

// A peer that sends and half-closes: the last read event carries is_eof and
// the handler can still answer before the connection closes.
TEST(EventLoop, HalfClosedPeerGetsItsAnswer) {
  LoopThread loop;
  struct Eof {
    static void Fn(mg_connection* c, int ev, void*) {
      if (ev == MG_EV_READ && c->is_eof) {
        std::string reply = "got " + std::to_string(c->recv.len) + "\n";
        mg_send(c, reply.data(), reply.size());
        mg_iobuf_del(&c->recv, 0, c->recv.len);
        c->is_draining = 1;
      }
    }
  };
  uint16_t port = ListenLoopback(loop, Eof::Fn);
  ASSERT_NE(port, 0);
  loop.Start();
  std::string out = Shell("printf 'abcde' | nc -N 127.0.0.1 " + std::to_string(port));
  EXPECT_EQ(out, "got 5\n");
}

// A handler that owes a reply marks the connection held: a peer that
// half-closes meanwhile is kept, no longer read, and gets the whole reply
// queued later (here once the end of stream was seen) before the close.
TEST(EventLoop, HeldConnectionAnswersAfterTheHalfClose) {
  struct Held {
    static std::atomic<uint64_t>& Eof() {
      static std::atomic<uint64_t> id{0};
      return id;
    }
    static void Fn(mg_connection* c, int ev, void*) {
      if (ev != MG_EV_READ) return;
      mg_iobuf_del(&c->recv, 0, c->recv.len);
      c->is_hold = 1;
      if (c->is_eof) Eof() = c->id;
    }
  };
  LoopThread loop;
  uint16_t port = ListenLoopback(loop, Held::Fn);
  ASSERT_NE(port, 0);
  loop.Start();
  const std::string reply(300000, 'r');  // more than one write takes
  for (int round = 0; round < 5; ++round) {
    Held::Eof() = 0;
    std::string out;
    std::thread client([&] { out = Shell("printf 'ask' | nc -N 127.0.0.1 " + std::to_string(port)); });
    const bool eof = WaitFor([] { return Held::Eof() != 0; });
    const bool queued = loop.Sync([&](mg_mgr* m) {
      for (mg_connection* c = m->conns; c != nullptr; c = c->next) {
        if (c->id != Held::Eof() || c->is_closing) continue;
        mg_send(c, reply.data(), reply.size());
        c->is_hold = 0;
        return true;
      }
      return false;
    });
    client.join();
    EXPECT_TRUE(eof) << "round " << round;
    EXPECT_TRUE(queued) << "round " << round;
    EXPECT_EQ(out.size(), reply.size()) << "round " << round;
  }
  // Nothing is left open once the replies went out.
  EXPECT_TRUE(WaitFor([&] {
    return loop.Sync([](mg_mgr* m) {
      int n = 0;
      for (mg_connection* c = m->conns; c != nullptr; c = c->next) n += c->is_listening ? 0 : 1;
      return n == 0;
    });
  }));
}

// What a client that bounds its buffers relies on: the send-buffer length
// counts bytes a silent peer has not taken, the closing flag ends such a
// connection (pending bytes dropped) within one pass, and a client marked
// closing before it connected gets only its close event.
TEST(EventLoop, ClientSendBacklogAndClosingFlag) {
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(peer, 4), 0);  // never accepts, never reads
  socklen_t sl = sizeof(sa);
  getsockname(peer, reinterpret_cast<sockaddr*>(&sa), &sl);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  Recorder client, early;
  LoopThread loop;
  mg_connection* c = mg_connect(loop.mgr(), url.c_str(), RecordFn, &client);
  mg_connection* e = mg_connect(loop.mgr(), url.c_str(), RecordFn, &early);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(e, nullptr);
  const uint64_t cid = c->id, eid = e->id;
  e->is_closing = 1;
  loop.Start();
  ASSERT_TRUE(WaitFor([&] {
    auto ev = client.EventsOf(cid);
    return std::find(ev.begin(), ev.end(), MG_EV_CONNECT) != ev.end();
  }));
  const size_t big = 32u << 20;
  loop.Sync([&](mg_mgr*) { return mg_send(c, std::string(big, 'b').data(), big); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t pending = loop.Sync([&](mg_mgr*) { return c->send.len; });
  EXPECT_GT(pending, 0u);
  EXPECT_LT(pending, big);
  loop.Sync([&](mg_mgr*) {
    c->is_closing = 1;
    return 0;
  });
  ASSERT_TRUE(WaitFor([&] {
    auto ev = client.EventsOf(cid);
    return !ev.empty() && ev.back() == MG_EV_CLOSE;
  }));
  auto ev = early.EventsOf(eid);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), MG_EV_CONNECT), 0);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), MG_EV_CLOSE);
  close(peer);
}

// The bytes held by buffers are counted, and a large buffer emptied (or
// mostly emptied) gives its memory back, while a small one keeps it.
TEST(EventLoop, LargeBuffersGiveTheirMemoryBack) {
  const size_t base = mg_iobuf_held();
  const std::string mib(1u << 20, 'x');
  mg_iobuf small{nullptr, 0, 0}, large{nullptr, 0, 0};
  mg_iobuf_add(&small, 0, mib.data(), 1000);
  mg_iobuf_del(&small, 0, 1000);
  EXPECT_EQ(small.size, 1024u);  // kept for the next bytes
  for (int i = 0; i < 4; ++i) mg_iobuf_add(&large, large.len, mib.data(), mib.size());
  EXPECT_EQ(mg_iobuf_held() - base, large.size + small.size);
  EXPECT_EQ(large.size, 4u << 20);
  // Three quarters unused: the rest moves into a buffer of its size.
  mg_iobuf_del(&large, 0, (3u << 20) + 1);
  EXPECT_EQ(large.len, (1u << 20) - 1);
  EXPECT_EQ(large.size, 2u << 20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(large.buf), 8), "xxxxxxxx");
  mg_iobuf_del(&large, 0, large.len);
  EXPECT_EQ(large.size, 0u);
  EXPECT_EQ(large.buf, nullptr);
  EXPECT_EQ(mg_iobuf_held() - base, small.size);
  mg_iobuf_free(&small);
  EXPECT_EQ(mg_iobuf_held(), base);
}

// Peers that send and never read (a small receive buffer) to an echo
// server: each connection stops being read once its unsent bytes reach the
// bound, so the senders stall and the loop holds a bounded amount; once the
// peers read, every byte comes back in order.
TEST(EventLoop, PeersThatNeverReadAreReadNoFurther) {
  Recorder rec;
  rec.echo = true;
  LoopThread loop;
  const uint16_t port = loop.Sync([&rec](mg_mgr* m) {
    mg_connection* l = mg_listen(m, "tcp://127.0.0.1:0", RecordFn, &rec);
    return l ? l->loc.port : uint16_t{0};
  });
  ASSERT_NE(port, 0);
  loop.Start();
  const size_t base = mg_iobuf_held();
  constexpr int kPeers = 4;
  const size_t total = 24u << 20;
  std::string bytes(total, '\0');
  for (size_t i = 0; i < total; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
  std::vector<int> fds;
  std::vector<std::atomic<size_t>> sent(kPeers);
  std::vector<std::thread> senders;
  for (int k = 0; k < kPeers; ++k) {
    const int s = ConnectClient(port, 4096);
    ASSERT_GE(s, 0);
    fds.push_back(s);
    senders.emplace_back([s, &bytes, &sent, k] {
      for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
        sent[k] = off;
      }
    });
  }
  // Stalled: no sender moved for two seconds.
  size_t last = 0;
  for (int same = 0, i = 0; same < 20 && i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t now = 0;
    for (auto& s : sent) now += s;
    same = now == last ? same + 1 : 0;
    last = now;
  }
  EXPECT_LT(last, kPeers * total);
  // Each holds its unsent bytes up to the bound, twice that as allocated,
  // and one read of at most 1 MiB.
  EXPECT_LT(mg_iobuf_held() - base, kPeers * (3u * MG_MAX_UNSENT)) << mg_iobuf_held() - base;
  for (int k = 0; k < kPeers; ++k) {
    std::string got;
    got.reserve(total);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[65536];
    while (got.size() < total) {
      const ssize_t n = ov_test::RecvBy(fds[k], buf, sizeof(buf), end);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == bytes) << k << ": " << got.size() << " of " << total;
  }
  for (auto& t : senders) t.join();
  for (int s : fds) close(s);
  loop.Stop();
  EXPECT_EQ(mg_iobuf_held(), base);
}

// A write event that sends to many other connections, in the pass where the
// writing connection was itself touched late (a poll event of another one
// sent to it): every one of those bytes goes out in that same pass, and the
// list of touched connections it grows is walked safely.
struct FanOut {
  std::vector<mg_connection*> accepted;
  mg_connection* first = nullptr;  // the one a poll event sends to
  bool armed = false, fanned = false;
};

void FanOutFn(mg_connection* c, int ev, void*) {
  auto* f = static_cast<FanOut*>(c->fn_data);
  if (ev == MG_EV_ACCEPT) f->accepted.push_back(c);
  if (ev == MG_EV_POLL && f->armed && c != f->first && c->is_accepted) {
    f->armed = false;
    mg_send(f->first, "a", 1);
  }
  if (ev == MG_EV_WRITE && c == f->first && !f->fanned) {
    f->fanned = true;
    for (mg_connection* o : f->accepted)
      if (o != c) mg_send(o, "b", 1);
  }
}

TEST(EventLoop, BytesSentFromAWriteEventGoOutInThatPass) {
  FanOut f;
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", FanOutFn, &f);
  ASSERT_NE(l, nullptr);
  constexpr size_t kPeers = 40;
  std::vector<int> peers;
  for (size_t i = 0; i < kPeers; ++i) {
    peers.push_back(ConnectClient(l->loc.port));
    ASSERT_GE(peers.back(), 0);
  }
  for (int i = 0; i < 500 && f.accepted.size() < kPeers; ++i) mg_mgr_poll(&mgr, 0);
  ASSERT_EQ(f.accepted.size(), kPeers);
  // The newest connection comes first in a sweep: bytes a later one's poll
  // event sends to it go out through the touched list.
  f.first = f.accepted.back();
  f.armed = true;
  for (int i = 0; i < 50 && !f.fanned; ++i) mg_mgr_poll(&mgr, 0);
  ASSERT_TRUE(f.fanned);
  // No further pass: what the peers can read went out in that one.
  size_t got = 0;
  for (int s : peers) {
    char b[4];
    const ssize_t n = ov_test::RecvBy(s, b, sizeof(b), std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (n >= 1) ++got;
  }
  EXPECT_EQ(got, kPeers);
  for (int s : peers) close(s);
  mg_mgr_free(&mgr);
}
