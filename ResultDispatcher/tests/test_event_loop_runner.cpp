// The event-loop runner (start handshake, prompt stop, per-connection work
// queues) and the one-shot client, against loopback peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "core/TriggerTaskExecutor.h"
#include "net/EventLoopRunner.h"
#include "net/OneShotClient.h"
#include "rd_net_peer.h"

using namespace result_dispatcher;
using Clock = std::chrono::steady_clock;

namespace {

long MsSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

net::EventLoopRunner::ListenFn ListenOn(const std::string& url) {
  return [url](mg_mgr* m, mg_event_handler_t fn, void* data) { return mg_listen(m, url.c_str(), fn, data) != nullptr; };
}

// Whether another listener (with SO_REUSEADDR, as the endpoints have it)
// can bind 127.0.0.1:port right now.
bool ListenAgain(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

}  // namespace

TEST(EventLoopRunner, StartReportsTheListenResultAndStopIsPrompt) {
  int port = rdtest::FreePort();
  rdtest::PortBlocker blocker(port);
  ASSERT_TRUE(blocker.ok());
  net::EventLoopRunner runner;
  EXPECT_FALSE(runner.Start(ListenOn("tcp://0.0.0.0:" + std::to_string(port)), nullptr));
  EXPECT_FALSE(runner.Running());
  // A long poll interval: stop must not wait it out.
  int free_port = rdtest::FreePort();
  ASSERT_TRUE(runner.Start(ListenOn("tcp://127.0.0.1:" + std::to_string(free_port)), nullptr, 5000));
  EXPECT_TRUE(runner.Running());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = Clock::now();
  runner.Stop();
  EXPECT_LT(MsSince(t0), 1000);
  EXPECT_FALSE(runner.Running());
  runner.Stop();  // twice is fine
  // Restart on the same port.
  EXPECT_TRUE(runner.Start(ListenOn("tcp://127.0.0.1:" + std::to_string(free_port)), nullptr, 5000));
}

// Replies handed over from other threads leave at their wake-up, long before
// the poll interval; work for a connection that closed is reported undone.
TEST(EventLoopRunner, RepliesFromOtherThreadsLeaveAtTheirWakeup) {
  int port = rdtest::FreePort();
  net::EventLoopRunner runner;
  std::atomic<uint64_t> last_id{0};
  ASSERT_TRUE(runner.Start(
      ListenOn("tcp://127.0.0.1:" + std::to_string(port)),
      [&](mg_connection* c, int ev, void*) {
        if (ev == MG_EV_READ && c->recv.len > 0) {
          mg_iobuf_del(&c->recv, 0, c->recv.len);
          uint64_t id = c->id;
          last_id = id;
          // Answer from a worker thread, as an executor would.
          std::thread([&runner, id] {
            runner.Send(id, "one ", false);
            runner.Send(id, "two\n", true);
          }).detach();
        }
      },
      5000));
  auto t0 = Clock::now();
  std::string out = rdtest::Shell("printf 'x' | timeout 10 nc 127.0.0.1 " + std::to_string(port));
  EXPECT_EQ(out, "one two\n");
  EXPECT_LT(MsSince(t0), 2000);
  // The connection is gone: nothing is queued for it any more.
  for (int i = 0; i < 100 && !runner.Connections().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(runner.Connections().empty());
  EXPECT_FALSE(runner.Send(last_id, "late"));
  runner.Stop();
  EXPECT_FALSE(runner.Send(last_id, "after stop"));
}

// A reply handed over with its settlement goes out after the bytes sent
// before it, to a peer that half-closed while it waited; then the
// connection ends.
TEST(EventLoopRunner, SettledReplyFollowsEarlierBytesToAHalfClosedPeer) {
  for (bool direct : {false, true}) {
    int port = rdtest::FreePort();
    net::EventLoopRunner runner;
    runner.SetDirectReplies(direct);
    ASSERT_TRUE(runner.Start(
        ListenOn("tcp://127.0.0.1:" + std::to_string(port)),
        [&](mg_connection* c, int ev, void*) {
          if (ev == MG_EV_READ && c->recv.len > 0) {
            mg_iobuf_del(&c->recv, 0, c->recv.len);
            runner.OweReply(c);
            const uint64_t id = c->id;
            std::thread([&runner, id] {
              runner.Send(id, "one ");
              runner.SettleReply(id, "two\n");
            }).detach();
          }
        },
        5000));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rdtest::HalfClosedExchange(port, "x"), "one two\n") << i << direct;
    // Kept open, the peer's requests meet an open door.
    rdtest::TcpClient c(port);
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 20; ++i) {
      c.Send("x");
      ASSERT_EQ(c.Read(8), "one two\n") << i << direct;
    }
    runner.Stop();
  }
}

// With direct replies, replies settled on another thread leave in order and
// most without waking the loop; a peer that half-closes after many of them
// gets its last reply and then the end of the connection.
TEST(EventLoopRunner, DirectRepliesLeaveInOrderAndEndAHalfClosedPeer) {
  const int port = rdtest::FreePort();
  net::EventLoopRunner runner;
  runner.SetDirectReplies(true);
  // One worker, so the replies are settled in turn.
  trigger_runtime::TriggerTaskExecutor worker({1, 1024});
  std::atomic<int> wakeups{0};
  int requests = 0;  // loop thread only
  // A reply settled while the loop is still in the event that read its
  // request goes through the loop, as it must. On a busy machine the worker
  // often runs first, so it waits (bounded) until the loop has begun its
  // next pass: the settling then meets the loop between events.
  std::atomic<int> read_upto{0}, passed_upto{0};
  auto after_read = [&passed_upto](int n) {
    for (int i = 0; i < 5000 && passed_upto.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(runner.Start(
      ListenOn("tcp://127.0.0.1:" + std::to_string(port)),
      [&](mg_connection* c, int ev, void*) {
        if (ev == MG_EV_WAKEUP) ++wakeups;
        if (ev != MG_EV_READ) return;
        const std::string in(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
        mg_iobuf_del(&c->recv, 0, c->recv.len);
        for (char ch : in) {
          if (ch != '\n') continue;
          runner.OweReply(c);
          const uint64_t id = c->id;
          const int n = ++requests;
          read_upto = n;
          const std::string reply = "r" + std::to_string(n) + "\n";
          EXPECT_TRUE(worker.TrySubmit([&runner, &after_read, id, n, reply] {
            after_read(n);
            runner.SettleReply(id, reply);
          }));
        }
      },
      5000, [&](mg_mgr*, mg_event_handler_t, void*) { passed_upto = read_upto.load(); }));
  rdtest::TcpClient c(port);
  ASSERT_TRUE(c.ok());
  constexpr int kRounds = 200;
  for (int i = 1; i <= kRounds; ++i) {
    c.Send("x\n");
    ASSERT_EQ(c.Lines(1), std::vector<std::string>{"r" + std::to_string(i)});
  }
  EXPECT_LT(wakeups.load(), kRounds / 2);
  c.Send("x\nx\n");
  c.ShutdownWrite();
  EXPECT_EQ(c.Lines(2), (std::vector<std::string>{"r201", "r202"}));
  EXPECT_TRUE(c.WaitClosed());
  runner.Stop();
}

// A direct reply larger than the socket takes leaves in part at once and the
// rest through the loop; a reply settled after it waits for that rest.
TEST(EventLoopRunner, DirectReplyTooLargeForTheSocketKeepsItsPlace) {
  const int port = rdtest::FreePort();
  net::EventLoopRunner runner;
  runner.SetDirectReplies(true);
  std::atomic<uint64_t> id{0};
  ASSERT_TRUE(runner.Start(
      ListenOn("tcp://127.0.0.1:" + std::to_string(port)),
      [&](mg_connection* c, int ev, void*) {
        if (ev != MG_EV_READ || c->recv.len == 0) return;
        mg_iobuf_del(&c->recv, 0, c->recv.len);
        runner.OweReply(c);
        runner.OweReply(c);
        mg_send(c, "ready\n", 6);
        id = c->id;
      },
      5000));
  rdtest::TcpClient c(port);
  ASSERT_TRUE(c.ok());
  c.Send("x");
  ASSERT_EQ(c.Lines(1), std::vector<std::string>{"ready"});
  // Far more than loopback sockets buffer while the peer does not read.
  const size_t big = size_t{32} << 20;
  EXPECT_TRUE(runner.SettleReply(id, std::string(big, 'a')));
  EXPECT_TRUE(runner.SettleReply(id, "b\n"));
  const std::string got = c.Read(big + 2, 30000);
  ASSERT_EQ(got.size(), big + 2);
  EXPECT_EQ(got.find_first_not_of('a'), big);
  EXPECT_EQ(got.substr(big), "b\n");
  runner.Stop();
}

TEST(OneShotClient, ReportsWhetherTheBytesLeft) {
  // A listener that takes the bytes.
  int port = rdtest::FreePort();
  net::EventLoopRunner sink;
  std::atomic<size_t> got{0};
  ASSERT_TRUE(sink.Start(ListenOn("tcp://127.0.0.1:" + std::to_string(port)), [&](mg_connection* c, int ev, void*) {
    if (ev == MG_EV_READ) {
      got += c->recv.len;
      mg_iobuf_del(&c->recv, 0, c->recv.len);
    }
  }));
  net::OneShotRequest req;
  req.url = "tcp://127.0.0.1:" + std::to_string(port);
  req.bytes = std::string(300000, 'p');
  net::OneShotResult r = net::RunOneShot(req);
  EXPECT_TRUE(r.connected);
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.timed_out);
  for (int i = 0; i < 200 && got < req.bytes.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(got, req.bytes.size());
  sink.Stop();

  // Refused: neither connected nor sent, and no waiting out the deadline.
  req.timeout_ms = 3000;
  auto t0 = Clock::now();
  r = net::RunOneShot(req);
  EXPECT_FALSE(r.connected);
  EXPECT_FALSE(r.sent);
  EXPECT_FALSE(r.done);
  EXPECT_LT(MsSince(t0), 2000);

  // A silent HTTP server: the deadline ends the wait.
  rdtest::PortBlocker silent(port);
  ASSERT_TRUE(silent.ok());
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  req.bytes = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  req.wait_response = true;
  req.timeout_ms = 200;
  t0 = Clock::now();
  r = net::RunOneShot(req);
  EXPECT_TRUE(r.connected);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.done);
  EXPECT_GE(MsSince(t0), 190);
  EXPECT_LT(MsSince(t0), 2000);

  EXPECT_FALSE(net::RunOneShot(net::OneShotRequest{"nonsense", "x"}).connected);
}

// The pass hook runs before every wait on the loop thread; a connection it
// opens with the given handler is served like an accepted one (its events
// reach the event function, work can be posted to it).
TEST(EventLoopRunner, PassHookOpensClientConnections) {
  const int port = rdtest::FreePort();
  rdtest::Background peer("timeout 60 socat -u TCP-LISTEN:" + std::to_string(port) +
                          ",bind=127.0.0.1,reuseaddr CREATE:pass.out");
  ASSERT_TRUE(rdtest::WaitListening(port));
  net::EventLoopRunner runner;
  std::atomic<int> passes{0};
  std::atomic<uint64_t> connected{0};
  std::thread::id loop_thread;
  bool opened = false;
  ASSERT_TRUE(runner.Start([](mg_mgr*, mg_event_handler_t, void*) { return true; },  // nothing to listen on
                           [&](mg_connection* c, int ev, void*) {
                             if (ev == MG_EV_CONNECT) connected = c->id;
                           },
                           20,
                           [&](mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
                             loop_thread = std::this_thread::get_id();
                             ++passes;
                             if (opened) return;
                             opened = true;
                             const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
                             mg_connect(mgr, url.c_str(), fn, fn_data);
                           }));
  const auto t0 = Clock::now();
  while (connected == 0 && MsSince(t0) < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(connected.load(), 0u);
  EXPECT_TRUE(runner.Send(connected, "via the runner", true));
  peer.Wait();
  EXPECT_EQ(rdtest::ReadFile("pass.out"), "via the runner");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(passes.load(), 3);
  runner.Stop();
  EXPECT_NE(loop_thread, std::this_thread::get_id());
}

// A handler on the loop thread stops its own loop: the port is free at once
// (another socket binds it while the handler still runs), and a start from
// the same handler listens again and the loop goes on serving.
TEST(EventLoopRunner, StopAndStartFromItsOwnLoopThread) {
  const int port = rdtest::FreePort();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  net::EventLoopRunner runner;
  std::atomic<int> freed{-1}, resumed{-1};
  std::function<void(mg_connection*, int, void*)> serve = [&](mg_connection* c, int ev, void*) {
    if (ev != MG_EV_READ || c->recv.len == 0) return;
    const std::string text(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    if (text == "stop") {
      EXPECT_TRUE(runner.OnLoopThread());
      runner.Stop();
      EXPECT_FALSE(runner.Running());
      freed = ListenAgain(port) ? 1 : 0;
      resumed = runner.Start(ListenOn(url), serve) ? 1 : 0;
    }
    mg_send(c, "ok\n", 3);
  };
  ASSERT_TRUE(runner.Start(ListenOn(url), serve));
  EXPECT_FALSE(runner.OnLoopThread());
  {
    rdtest::TcpClient c(port);
    ASSERT_TRUE(c.ok());
    c.Send("stop");
    EXPECT_EQ(c.Lines(1), std::vector<std::string>{"ok"});
  }
  EXPECT_EQ(freed.load(), 1);
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_TRUE(runner.Running());
  rdtest::TcpClient again(port);
  ASSERT_TRUE(again.ok());
  again.Send("hello");
  EXPECT_EQ(again.Lines(1), std::vector<std::string>{"ok"});
  runner.Stop();
  EXPECT_FALSE(runner.Running());
}

// Another thread lists the connections while the loop adds the ones it
// accepts: every peer shows up, and the list is read under the lock the loop
// adds with (the thread sanitizer reports an entry added without it).
TEST(EventLoopRunner, ConnectionsAreListedWhileTheLoopAcceptsThem) {
  const int port = rdtest::FreePort();
  net::EventLoopRunner runner;
  ASSERT_TRUE(runner.Start(ListenOn("tcp://127.0.0.1:" + std::to_string(port)), nullptr, 5000));
  constexpr size_t kPeers = 16;
  std::atomic<size_t> seen{0};
  std::thread lister([&] {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (seen.load() < kPeers && Clock::now() < end) seen = runner.Connections().size();
  });
  std::vector<std::unique_ptr<rdtest::TcpClient>> peers;
  for (size_t i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<rdtest::TcpClient>(port));
    EXPECT_TRUE(peers.back()->ok()) << i;
  }
  lister.join();
  EXPECT_EQ(kPeers, seen.load());
  runner.Stop();
}
