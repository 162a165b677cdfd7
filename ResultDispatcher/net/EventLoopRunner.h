// One event-loop manager owned by its own thread: start reports whether the
// endpoint could listen, stop wakes the loop at once, and other threads hand
// work to a connection through a queue per connection id that the loop
// thread runs at that connection's wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/RateLimitedWarner.h"
#include "mongoose.h"

namespace result_dispatcher {
namespace net {

// "a.b.c.d:port" of a connection's peer, for log lines.
std::string PeerAddress(const mg_connection* c);

// The payload of every cross-thread wake-up a loop sends itself.
constexpr char kWakeupTick = 'W';

// Requests one connection may have in a trigger's executor at once (a
// quarter of its default queue), and the unsent reply bytes beyond which it
// takes no more: its next requests wait in its own buffer, unread bytes
// slowing the peer, so a burst on one connection is answered in full and
// leaves room for the others.
constexpr unsigned kConnectionShare = 16;
constexpr size_t kConnectionUnsentBytes = MG_MAX_UNSENT;

// Accepted connections one endpoint keeps open at once, so what an endpoint
// holds for its peers is bounded by this many times what one connection may
// hold. Each counts until its socket closes, draining and lingering after
// its replies included. At the bound a newcomer takes the place of a
// connection that owes its peer nothing (see EventLoopRunner::GivesWay),
// which closes at once, in order (the end of stream, no reset); when every
// one owes replies or is mid-request the newcomer is closed as soon as it
// is accepted, with a warning.
constexpr size_t kMaxConnections = 64;

class EventLoopRunner {
 public:
  // Runs on the loop thread for every event of every connection the listen
  // step opened (and of connections they accept).
  using EventFn = std::function<void(mg_connection* c, int ev, void* ev_data)>;
  // Runs on the loop thread before the first pass: opens the endpoint with
  // the given handler and data (mg_listen, mg_http_listen ...); false when
  // it cannot serve.
  using ListenFn = std::function<bool(mg_mgr* mgr, mg_event_handler_t fn, void* fn_data)>;
  // Runs on the loop thread for one connection, or with nullptr when the
  // connection closed before its turn.
  using ConnFn = std::function<void(mg_connection* c)>;
  // Runs on the loop thread before every wait: work of the endpoint's own
  // that is not tied to one connection (outbound connects, timers).
  // Connections it opens with fn and fn_data are served like accepted ones.
  using PassFn = std::function<void(mg_mgr* mgr, mg_event_handler_t fn, void* fn_data)>;

  EventLoopRunner() = default;
  ~EventLoopRunner();
  EventLoopRunner(const EventLoopRunner&) = delete;
  EventLoopRunner& operator=(const EventLoopRunner&) = delete;

  // Starts the loop thread and waits for the listen step; false (and no
  // thread left behind) when it fails. poll_ms bounds each wait; on_pass,
  // when given, runs before each wait. On the loop thread after a Stop there
  // (a handler's rollback), the loop listens again and goes on: the new
  // callbacks take over from the next pass.
  bool Start(ListenFn listen, EventFn on_event, int poll_ms = 50, PassFn on_pass = nullptr);
  // Ends the loop at once, closes every connection and joins the thread.
  // Safe to call twice. On the loop thread itself it closes the listeners
  // at once (their addresses can be bound again) and the loop ends after
  // the current pass; a later Stop from another thread, or the destructor,
  // joins it. Never destroy the runner on its own loop thread.
  void Stop();
  bool Running() const { return running_.load() && !stop_.load(); }
  // True on the loop thread.
  bool OnLoopThread() const;

  // Any thread: queues fn for connection id and wakes the loop. false when
  // the connection is gone (fn is not called then).
  bool Post(uint64_t conn_id, ConnFn fn);
  // Any thread: queues bytes for connection id (TCP: appended to its send
  // queue; UDP: one datagram to its last sender); close_after drains and
  // closes it afterwards.
  bool Send(uint64_t conn_id, std::string bytes, bool close_after = false);
  // Any thread: a copy of a reply that goes to every client: queued as Send
  // does, unless the peer has not taken kConnectionUnsentBytes sent before
  // (it reads slowly or not at all): then the copy is dropped, with a
  // warning (see SetAcceptLog).
  bool SendCopy(uint64_t conn_id, std::string bytes);
  // Loop thread: whether c takes a copy of bytes bytes now; false (and the
  // warning) when it is dropped.
  bool TakesCopy(const mg_connection* c, size_t bytes);
  // Loop thread: connection c owes one more reply (TCP). A peer that
  // half-closes is kept, no longer read, until every reply it is owed is
  // settled; what was queued then goes out before the connection closes.
  void OweReply(mg_connection* c);
  // Any thread: one reply owed to conn_id is settled; reply, when given, is
  // sent first (one wake-up for both). Bytes queued through Send or Post
  // before this call go out before it.
  bool SettleReply(uint64_t conn_id, std::string reply = std::string());
  // Loop thread: replies owed to c and not settled yet.
  unsigned Owed(const mg_connection* c) const;
  // Loop thread: c may take one more request now (kConnectionShare,
  // kConnectionUnsentBytes). A handler that holds its next requests back
  // sets c->is_full: the socket is not read, every settled reply of c wakes
  // the loop (MG_EV_WAKEUP) and every write raises MG_EV_WRITE, where it
  // may go on.
  bool TakesMore(const mg_connection* c) const {
    return Owed(c) < kConnectionShare && c->send.len < kConnectionUnsentBytes;
  }
  // Loop thread: c is read no more (what still arrives is dropped); once
  // every reply it is owed is settled, last goes out (when not empty) and c
  // closes after it: its sending side is shut and what the peer still sends
  // is read and dropped until it closes (mongoose.h, MG_LINGER_MS), so the
  // peer reads every reply, then the end of stream.
  void CloseAfterOwed(mg_connection* c, std::string last);
  // Before Start: a reply settled on another thread is written by that
  // thread itself, without waking the loop, while nothing else is queued or
  // unsent for its connection and the peer still sends (a plain TCP
  // connection, not HTTP). Only for endpoints whose loop code writes to a
  // connection in that connection's own events alone. Such writes raise no
  // MG_EV_WRITE.
  void SetDirectReplies(bool on) { direct_replies_ = on; }
  // Before Start: when a listener cannot accept (descriptors or memory used
  // up) log gets the warning "<endpoint> accept failed, <where>, error=<errno
  // text>", at most once a second, and "<endpoint> accepting again, <where>"
  // once a connection is accepted after that. The same log gets "<endpoint>
  // refused a connection from <peer>: <n> connections open, the most it
  // keeps, <where>" for a connection refused at kMaxConnections, and "<endpoint>
  // dropped a reply copy of <n> bytes for <peer>, which has not taken <m>
  // bytes sent before, <where>" (see SendCopy), each at most once a second
  // with the count of those held back. Without it nothing is logged.
  void SetAcceptLog(std::shared_ptr<spdlog::logger> log, std::string endpoint, std::string where);
  // Before Start: whether the handler holds part of a request of c that is
  // not answered yet (bytes of a frame not yet whole). Such a connection
  // keeps its place at the bound; bytes in c->recv or unread in its socket
  // count without it.
  using MidRequestFn = std::function<bool(const mg_connection* c)>;
  void SetMidRequest(MidRequestFn fn) { mid_request_ = std::move(fn); }
  // Ids of the open connections (listeners excluded), ascending.
  std::vector<uint64_t> Connections() const;
  // Loop thread only: shortens the wait of the next pass (never beyond the
  // start value); each pass starts again from the start value.
  void SetPollInterval(int ms);

 private:
  // Where a settling thread may write a reply itself. The loop closes the
  // door (fd -1) at the start of every event of the connection and opens it
  // again after one that leaves nothing unsent; the socket is closed only
  // after its close event, so a writer holding the mutex never meets a
  // reused descriptor.
  struct DirectDoor {
    std::mutex mutex;
    int fd = -1;           // guarded by mutex
    unsigned settled = 0;  // guarded by mutex: replies settled here, not yet counted by the loop
  };
  struct Conn {
    std::vector<ConnFn> queue;
    std::shared_ptr<DirectDoor> door;  // with direct replies, TCP connections only
  };

  static void Trampoline(mg_connection* c, int ev, void* ev_data);
  void RunQueued(mg_connection* c);
  void RunMissed();
  // Loop thread: closes c's door and counts the replies settled through it.
  std::shared_ptr<DirectDoor> CloseDoor(mg_connection* c);
  // Loop thread: opens the door again when nothing of c waits to be sent.
  static void OpenDoor(mg_connection* c, DirectDoor* door);
  // Any thread: writes reply through an open door, or queues what the
  // socket did not take; true when it did either (*ok: settled), false when
  // the reply must go through the loop.
  bool SettleDirect(uint64_t conn_id, const std::string& reply, bool* ok);
  bool PostSettle(uint64_t conn_id, std::string reply);
  void Settled(mg_connection* c, unsigned n);

  // Loop thread: the accept log's part of an event.
  void NoteAccept(mg_connection* c, int ev, void* ev_data);
  // Loop thread: counts an accepted connection in at its open event; at
  // kMaxConnections one that owes nothing gives way to it, else it is
  // refused (true: it closes, its events are not handed on).
  bool RefusedAtOpen(mg_connection* c);
  // Loop thread: whether c owes its peer nothing: no reply owed, queued or
  // unsent, no request begun (held by the handler, in c->recv or unread in
  // the socket).
  bool OwesNothing(mg_connection* c);
  // Loop thread, at the bound: the counted connection that gives way to a
  // newcomer: one drained after its replies (lingering) first, then the
  // one that owes nothing and has been idle longest; nullptr when none.
  // One closing already (its peer gone) is taken first.
  mg_connection* GivesWay();
  // Loop thread: c leaves the count and closes at the end of this pass, in
  // order (mg_close_in_order).
  void MakeWay(mg_connection* c);

  bool Resume(ListenFn listen, EventFn on_event, int poll_ms, PassFn on_pass);
  void ReleaseListeners();

  EventFn on_event_;
  PassFn on_pass_;
  // Set by Resume on the loop thread, taken over before the next pass.
  bool has_next_ = false;
  EventFn next_event_;
  PassFn next_pass_;
  std::atomic<std::thread::id> loop_id_{};
  mg_mgr mgr_{};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  int poll_ms_ = 50;
  int poll_now_ = 50;

  // The accept log (set before Start; its state loop thread only).
  std::shared_ptr<spdlog::logger> accept_log_;
  std::string accept_endpoint_;
  std::string accept_where_;
  bool accept_failing_ = false;
  std::chrono::steady_clock::time_point accept_warned_{};
  // Loop thread only: accepted connections kept, and those refused.
  std::set<uint64_t> admitted_;
  std::set<uint64_t> refused_;
  MidRequestFn mid_request_;
  RateLimitedWarner refusals_{[this] { return accept_log_; }};
  RateLimitedWarner dropped_copies_{[this] { return accept_log_; }};

  // Held shared by every wake-up call, alone while the loop opens or frees
  // its manager: a wake-up is sent without mutex_, so a loop it wakes at
  // once does not find that lock still taken.
  std::shared_mutex wake_mutex_;
  bool loop_alive_ = false;  // guarded by wake_mutex_: the manager's wake-up pair may be used

  mutable std::mutex mutex_;           // guards what follows
  bool missed_wakeup_ = false;         // a wake-up could not be sent: flush by poll
  std::map<uint64_t, Conn> queues_;    // one per open connection
  std::map<uint64_t, unsigned> owed_;  // loop thread only: replies owed per connection
  std::map<uint64_t, std::string> last_words_;  // loop thread only: see CloseAfterOwed
  bool direct_replies_ = false;
};

// A MidRequestFn for an endpoint that keeps a reader per connection id
// (loop thread only): bytes pending in c's reader are a request begun.
template <typename Inbox>
EventLoopRunner::MidRequestFn PendingIn(const Inbox* inbox) {
  return [inbox](const mg_connection* c) {
    const auto it = inbox->find(c->id);
    return it != inbox->end() && it->second.Pending() > 0;
  };
}

}  // namespace net
}  // namespace result_dispatcher
