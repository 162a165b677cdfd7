// Event-loop thread with a start handshake and per-connection work queues.
#include "net/EventLoopRunner.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>

#include "core/ModuleLog.h"
#include "net/ListenError.h"

namespace result_dispatcher {
namespace net {

// Runs a mongoose manager on a thread of its own and lets other threads hand it work by connection
// id. Trampoline receives the events: it admits or refuses new connections, runs queued functions,
// calls the user's handler and cleans up at close. Replies are counted with OweReply and
// SettleReply; a settled reply goes through the queue or, with direct replies on, straight to the
// socket through a door that is open only between events. The owed, last-word and admission tables
// have no lock and belong to the loop thread, while mutex_ guards the queues and wake_mutex_ keeps
// the manager from being freed under a waking thread.
std::string PeerAddress(const mg_connection* c) {
  char buf[64] = {0};
  return c == nullptr ? std::string("?") : std::string(mg_addr_str(&c->rem, buf, sizeof(buf)));
}

namespace {

// One per thread, so callers starting different endpoints at the same time each read their own
// failure.
thread_local std::string t_listen_error;

// errno's text after a listen step that failed; empty without a reason.
std::string ListenFailure(int e) { return e != 0 ? std::system_category().message(e) : std::string(); }

}  // namespace

// Meant to be returned from a listen function. Logging may itself change errno, so it is saved
// first and put back, because Start and Resume read it afterwards to build the listen error.
bool ListenFailed(const std::function<void(const std::string& why)>& log) {
  const int e = errno;
  try {
    if (log) log(std::system_category().message(e));
  } catch (...) {}
  errno = e;
  return false;
}

// Reading clears the text: a second call returns an empty string until another start fails on this
// thread.
std::string TakeListenError() {
  std::string e = std::move(t_listen_error);
  t_listen_error.clear();
  return e;
}

EventLoopRunner::~EventLoopRunner() {
  try {
    Stop();
  } catch (...) {}
}

// The order matters. Refused connections are filtered out first, the queue entry exists before the
// handler first sees the connection, and the door is shut before any queued work or handler can
// write, so a direct reply cannot mix with bytes the loop is adding.
void EventLoopRunner::Trampoline(mg_connection* c, int ev, void* ev_data) {
  auto* self = static_cast<EventLoopRunner*>(c->fn_data);
  if (self == nullptr) return;
  // A refused connection was never announced to the handler, so its later events are swallowed
  // too, up to and including the close.
  if (!self->refused_.empty() && self->refused_.count(c->id) > 0) {
    if (ev == MG_EV_CLOSE) self->refused_.erase(c->id);
    return;
  }
  if (ev == MG_EV_OPEN && self->RefusedAtOpen(c)) return;
  if (ev == MG_EV_OPEN && !c->is_listening) {
    // From here on Post accepts this id. UDP and HTTP connections get no door, so their replies go
    // through the queue.
    std::lock_guard<std::mutex> lock(self->mutex_);
    Conn& conn = self->queues_[c->id];
    if (self->direct_replies_ && !c->is_udp && !c->is_http) conn.door = std::make_shared<DirectDoor>();
  }
  if (self->accept_log_ && (ev == MG_EV_ACCEPT_FAIL || ev == MG_EV_ACCEPT)) self->NoteAccept(c, ev, ev_data);
  const std::shared_ptr<DirectDoor> door = self->direct_replies_ ? self->CloseDoor(c) : nullptr;
  if (ev == MG_EV_WAKEUP) self->RunQueued(c);
  if (ev == MG_EV_READ && self->last_words_.count(c->id) > 0) {
    mg_iobuf_del(&c->recv, 0, c->recv.len);  // read no more
  } else if (self->on_event_) {
    self->on_event_(c, ev, ev_data);
  }
  if (ev == MG_EV_CLOSE && !c->is_listening) {
    self->admitted_.erase(c->id);
    self->owed_.erase(c->id);
    self->last_words_.erase(c->id);
    std::vector<ConnFn> left;
    {
      // With the entry gone, Post returns false for this id. The leftovers run after the lock is
      // released, so they may post to other connections.
      std::lock_guard<std::mutex> lock(self->mutex_);
      auto it = self->queues_.find(c->id);
      if (it != self->queues_.end()) {
        left.swap(it->second.queue);
        self->queues_.erase(it);
      }
    }
    for (auto& fn : left) {
      try {
        // A null connection tells the function that its connection closed before it could run.
        fn(nullptr);
      } catch (...) {}
    }
    // The door stays shut, so a thread still holding a pointer to it finds fd at -1 and does not
    // write to a closed descriptor.
    return;
  }
  if (door) OpenDoor(c, door.get());
}

// Waits for a direct send in progress, then bars further ones and books the replies settled since
// the last call. mutex_ is released before the door's mutex is taken: SettleDirect holds the door
// while PostSettle takes mutex_, so nesting them here the other way could deadlock.
std::shared_ptr<EventLoopRunner::DirectDoor> EventLoopRunner::CloseDoor(mg_connection* c) {
  std::shared_ptr<DirectDoor> door;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(c->id);
    if (it == queues_.end() || !it->second.door) return nullptr;
    door = it->second.door;
  }
  unsigned settled;
  {
    std::lock_guard<std::mutex> lock(door->mutex);
    door->fd = -1;
    settled = door->settled;
    door->settled = 0;
  }
  Settled(c, settled);
  return door;
}

// Unsent bytes keep the door shut as well, since a direct write would overtake them.
void EventLoopRunner::OpenDoor(mg_connection* c, DirectDoor* door) {
  // A peer that half-closed is settled through the loop, which closes it
  // after the last reply it is owed; so is a full one, whose handler reads
  // on at the wake-up of a settled reply.
  if (c->fd < 0 || c->send.len > 0 || c->is_eof || c->is_full || c->is_draining || c->is_closing ||
      c->is_connecting || c->is_resolving)
    return;
  std::lock_guard<std::mutex> lock(door->mutex);
  door->fd = c->fd;
}

// With 3 replies owed and n = 2, one stays owed and the hold remains; one more clears the hold and
// sends any last words stored by CloseAfterOwed before the connection drains. Settling more than
// is owed just ends at zero.
void EventLoopRunner::Settled(mg_connection* c, unsigned n) {
  if (n == 0) return;
  auto it = owed_.find(c->id);
  if (it == owed_.end()) return;
  if (it->second > n) {
    it->second -= n;
    return;
  }
  owed_.erase(it);
  c->is_hold = 0;
  auto last = last_words_.find(c->id);
  if (last == last_words_.end()) return;
  if (!last->second.empty()) mg_send(c, last->second.data(), last->second.size());
  c->is_draining = 1;
  last_words_.erase(last);
}

unsigned EventLoopRunner::Owed(const mg_connection* c) const {
  auto it = c != nullptr ? owed_.find(c->id) : owed_.end();
  return it == owed_.end() ? 0 : it->second;
}

// Inside a handler the door is shut, so direct replies are already counted when Owed is asked.
// While replies are outstanding the last bytes are stored, and Settled sends them after the final
// reply; a second call in that time replaces them.
void EventLoopRunner::CloseAfterOwed(mg_connection* c, std::string last) {
  if (c == nullptr || c->is_listening || c->is_udp) return;
  c->is_eof = 1;  // not read, as if the peer had stopped sending
  if (Owed(c) > 0) {
    last_words_[c->id] = std::move(last);
    return;
  }
  if (!last.empty()) mg_send(c, last.data(), last.size());
  c->is_draining = 1;
}

// The batch is swapped out and run without the lock, so a function may post again; that lands in
// the now empty queue and raises its own wake-up. An exception ends only the function that threw
// it.
void EventLoopRunner::RunQueued(mg_connection* c) {
  std::vector<ConnFn> todo;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(c->id);
    if (it == queues_.end()) return;
    todo.swap(it->second.queue);
  }
  for (auto& fn : todo) {
    try {
      fn(c);
    } catch (...) {}
  }
}

// Makes up for a wake-up that Post could not deliver. The flag does not say which connection was
// meant, so every live one is tried; closing ones are skipped because their queue is handed
// nullptr at close. This runs outside Trampoline and therefore shuts and reopens the door itself.
void EventLoopRunner::RunMissed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!missed_wakeup_) return;
    missed_wakeup_ = false;
  }
  for (mg_connection* c = mgr_.conns; c != nullptr; c = c->next) {
    if (c->is_listening || c->is_closing || c->is_lingering) continue;
    const std::shared_ptr<DirectDoor> door = direct_replies_ ? CloseDoor(c) : nullptr;
    RunQueued(c);
    if (door) OpenDoor(c, door.get());
  }
}

// The loop thread reads these without a lock, so set them before Start. Without a logger, accept
// failures, refusals and dropped copies go unreported.
void EventLoopRunner::SetAcceptLog(std::shared_ptr<spdlog::logger> log, std::string endpoint, std::string where) {
  accept_log_ = std::move(log);
  accept_endpoint_ = std::move(endpoint);
  accept_where_ = std::move(where);
}

void EventLoopRunner::NoteAccept(mg_connection* c, int ev, void* ev_data) {
  if (ev == MG_EV_ACCEPT) {
    if (!accept_failing_) return;
    accept_failing_ = false;
    LogLine(accept_log_, spdlog::level::info, "{} accepting again, {}", accept_endpoint_, accept_where_);
    return;
  }
  if (!c->is_listening) return;
  // A port that stops taking connections is logged, but a listener retrying
  // ten times a second does not fill the log.
  const auto now = std::chrono::steady_clock::now();
  // Set even when the warning below is held back, so the recovery is still logged. After a warning
  // at 0.0 s, failures at 0.1 to 0.9 s are silent and one at 1.0 s is logged.
  accept_failing_ = true;
  if (now - accept_warned_ < std::chrono::seconds(1)) return;
  accept_warned_ = now;
  const char* why = static_cast<const char*>(ev_data);
  LogLine(accept_log_, spdlog::level::warn, "{} accept failed, {}, error={}", accept_endpoint_, accept_where_,
          why != nullptr ? why : "");
}

// True only if closing c would lose nothing: no reply owed, no bytes waiting either way, no queued
// work and no request half received. Doubt counts as busy, so a throwing mid_request_ or a failing
// ioctl keeps the connection.
bool EventLoopRunner::OwesNothing(mg_connection* c) {
  // Replies settled through the door since c's last event are counted first.
  if (Owed(c) > 0 && direct_replies_) {
    if (const std::shared_ptr<DirectDoor> door = CloseDoor(c)) OpenDoor(c, door.get());
  }
  if (Owed(c) > 0 || c->is_hold || c->is_full || c->is_closing || c->send.len > 0 || c->recv.len > 0 ||
      last_words_.count(c->id) > 0)
    return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(c->id);
    if (it != queues_.end() && !it->second.queue.empty()) return false;
  }
  if (mid_request_) {
    try {
      if (mid_request_(c)) return false;
    } catch (...) {
      return false;
    }
  }
  // Asks the kernel for bytes that have arrived but are not yet in c->recv, such as a request the
  // loop has not read.
  int unread = 0;
  return c->fd >= 0 && ioctl(c->fd, FIONREAD, &unread) == 0 && unread == 0;
}

// Picks the connection to give up at the limit: one already closing, else the finished one with
// the oldest traffic, else the longest idle one that owes nothing. A draining connection with
// bytes or replies outstanding is not chosen. Null means that nobody can go.
mg_connection* EventLoopRunner::GivesWay() {
  mg_connection* drained = nullptr;
  std::vector<mg_connection*> idle;
  for (mg_connection* c = mgr_.conns; c != nullptr; c = c->next) {
    if (!c->is_accepted || admitted_.count(c->id) == 0) continue;
    if (c->is_closing) return c;  // gone at the end of this pass
    if (c->is_lingering || (c->is_draining && c->send.len == 0 && Owed(c) == 0)) {
      if (drained == nullptr || c->last_io < drained->last_io) drained = c;
    } else if (!c->is_draining) {
      idle.push_back(c);
    }
  }
  if (drained != nullptr) return drained;
  // The probe of a connection's socket is a system call: idlest first.
  std::sort(idle.begin(), idle.end(), [](const mg_connection* a, const mg_connection* b) {
    return a->last_io != b->last_io ? a->last_io < b->last_io : a->id < b->id;
  });
  for (mg_connection* c : idle) {
    if (OwesNothing(c)) return c;
  }
  return nullptr;
}

// Leaving admitted_ at once frees the place before the socket has closed, and keeps GivesWay from
// picking the same connection twice.
void EventLoopRunner::MakeWay(mg_connection* c) {
  admitted_.erase(c->id);
  mg_close_in_order(c);
}

// Only accepted connections count; listeners and outgoing ones pass. At the limit, one giving way
// brings the count to the limit less one and the newcomer fills it again. If none can, the
// newcomer gets no queue entry, so Post to its id fails.
bool EventLoopRunner::RefusedAtOpen(mg_connection* c) {
  if (!c->is_accepted) return false;
  if (admitted_.size() >= kMaxConnections) {
    if (mg_connection* way = GivesWay()) MakeWay(way);
  }
  if (admitted_.size() < kMaxConnections) {
    admitted_.insert(c->id);
    return false;
  }
  refused_.insert(c->id);
  c->is_closing = 1;
  if (accept_log_) {
    refusals_.Warn(accept_endpoint_ + " refused a connection from " + PeerAddress(c) + ": " +
                   std::to_string(admitted_.size()) + " connections open, the most it keeps, " + accept_where_);
  }
  return true;
}

// The limit is tested before the copy is added, so a buffer just below it still takes a whole copy
// and may end above it.
bool EventLoopRunner::TakesCopy(const mg_connection* c, size_t bytes) {
  if (c == nullptr || c->send.len < kConnectionUnsentBytes) return true;
  if (accept_log_) {
    dropped_copies_.Warn(accept_endpoint_ + " dropped a reply copy of " + std::to_string(bytes) + " bytes for " +
                         PeerAddress(c) + ", which has not taken " + std::to_string(c->send.len) +
                         " bytes sent before, " + accept_where_);
  }
  return false;
}

bool EventLoopRunner::OnLoopThread() const { return loop_id_.load() == std::this_thread::get_id(); }

// Start called from a handler. After a Stop in the same pass it listens on the manager still
// running and clears stop_, so the loop carries on with its open connections. If listening fails,
// stop_ stays set and the loop ends after this pass.
bool EventLoopRunner::Resume(ListenFn listen, EventFn on_event, int poll_ms, PassFn on_pass) {
  if (!stop_) return true;
  bool listening = false;
  errno = 0;
  try {
    listening = listen && listen(&mgr_, &Trampoline, this);
  } catch (...) {
    listening = false;
  }
  if (!listening) {
    t_listen_error = ListenFailure(errno);
    return false;
  }
  // The callbacks running now stay until this pass is over.
  next_event_ = std::move(on_event);
  // Assigning on_event_ here could destroy the very function that is executing.
  next_pass_ = std::move(on_pass);
  has_next_ = true;
  poll_ms_ = poll_now_ = poll_ms > 0 ? poll_ms : 50;
  stop_ = false;
  return true;
}

void EventLoopRunner::ReleaseListeners() {
  for (mg_connection* c = mgr_.conns; c != nullptr; c = c->next) {
    if (c->is_listening) mg_unlisten(c);
  }
}

// Returns once the new thread has reported whether it is listening. If the loop already runs, it
// returns true and the arguments are ignored.
bool EventLoopRunner::Start(ListenFn listen, EventFn on_event, int poll_ms, PassFn on_pass) {
  if (OnLoopThread()) return Resume(std::move(listen), std::move(on_event), poll_ms, std::move(on_pass));
  if (running_ && !stop_) return true;
  // Collects a loop that ended by itself or was stopped from its own handler; it also makes
  // clearing the loop's tables below free of races.
  if (thread_.joinable()) thread_.join();
  on_event_ = std::move(on_event);
  on_pass_ = std::move(on_pass);
  poll_ms_ = poll_now_ = poll_ms > 0 ? poll_ms : 50;
  stop_ = false;
  owed_.clear();
  last_words_.clear();
  admitted_.clear();
  refused_.clear();
  accept_failing_ = false;
  t_listen_error.clear();

  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool ok = false;
  std::string why;
  auto report = [&](bool result, std::string error) {
    // Notifying with m held keeps the waiting caller from returning, and destroying cv, before
    // notify_all is done.
    std::lock_guard<std::mutex> lock(m);
    ready = true;
    ok = result;
    why = std::move(error);
    cv.notify_all();
  };
  running_ = true;
  try {
    thread_ = std::thread([this, listen = std::move(listen), &report]() mutable {
      loop_id_ = std::this_thread::get_id();
      mg_mgr_init(&mgr_);
      bool listening = false;
      // An old errno must not be reported as the reason when listen fails without setting one.
      errno = 0;
      try {
        listening = mg_wakeup_init(&mgr_) && listen && listen(&mgr_, &Trampoline, this);
      } catch (...) {
        listening = false;
      }
      std::string error = listening ? std::string() : ListenFailure(errno);
      if (listening) {
        // Set before the report, so a Stop right after Start finds a live loop to wake.
        std::unique_lock<std::shared_mutex> lock(wake_mutex_);
        loop_alive_ = true;
      }
      report(listening, std::move(error));  // the caller's frame may be gone after this
      if (listening) {
        while (!stop_) {
          try {
            if (has_next_) {
              has_next_ = false;
              on_event_ = std::move(next_event_);
              on_pass_ = std::move(next_pass_);
            }
            // Handlers may shorten the next wait during this pass.
            int wait = poll_now_;
            poll_now_ = poll_ms_;
            if (on_pass_) on_pass_(&mgr_, &Trampoline, this);
            mg_mgr_poll(&mgr_, wait);
            RunMissed();
          } catch (...) {
            break;
          }
        }
      }
      {
        // Waits for threads inside Post or Stop to finish with the manager; later ones see false
        // and leave it alone before it is freed.
        std::unique_lock<std::shared_mutex> lock(wake_mutex_);
        loop_alive_ = false;
      }
      mg_mgr_free(&mgr_);
      has_next_ = false;
      next_event_ = nullptr;
      next_pass_ = nullptr;
      loop_id_ = std::thread::id();
      running_ = false;
    });
  } catch (...) {
    // No thread was created, so no report will come and waiting would hang.
    running_ = false;
    return false;
  }
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return ready; });
  if (!ok) {
    lock.unlock();
    thread_.join();
    // The error text arose on the loop thread and is stored again here, where the caller's
    // TakeListenError can see it.
    t_listen_error = why;
  }
  return ok;
}

// From the loop thread this only requests the end, and a later Start, Stop or destructor on
// another thread joins. From elsewhere it returns after the loop has ended; the wake-up spares it
// the rest of the poll wait.
void EventLoopRunner::Stop() {
  if (OnLoopThread()) {
    // A handler stopping its own endpoint: the thread cannot join itself.
    stop_ = true;
    ReleaseListeners();
    return;
  }
  stop_ = true;
  {
    std::shared_lock<std::shared_mutex> lock(wake_mutex_);
    if (loop_alive_) mg_mgr_wakeup(&mgr_);
  }
  if (thread_.joinable()) thread_.join();
}

// True means queued, not done: fn later gets the connection, or nullptr if that closes first.
// Three posts before the loop gets round to them bring the queue to 1, 2 and 3 entries, and only
// the first wakes it.
bool EventLoopRunner::Post(uint64_t conn_id, ConnFn fn) {
  if (!fn) return false;
  std::shared_lock<std::shared_mutex> alive(wake_mutex_);
  if (!loop_alive_) return false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(conn_id);
    if (it == queues_.end()) return false;
    it->second.queue.push_back(std::move(fn));
    // One wake-up per batch: later posts ride on the one already pending.
    wake = it->second.queue.size() == 1;
  }
  if (wake && !mg_wakeup(&mgr_, conn_id, &kWakeupTick, 1)) {
    std::lock_guard<std::mutex> lock(mutex_);
    missed_wakeup_ = true;
  }
  return true;
}

// close_after lets the buffered bytes go out before the close, but does not wait for replies still
// owed.
bool EventLoopRunner::Send(uint64_t conn_id, std::string bytes, bool close_after) {
  return Post(conn_id, [bytes = std::move(bytes), close_after](mg_connection* c) {
    if (c == nullptr) return;
    if (!bytes.empty()) mg_send(c, bytes.data(), bytes.size());
    if (close_after) c->is_draining = 1;
  });
}

// The unsent amount is checked when the function runs, because c->send belongs to the loop; true
// is therefore no promise that the copy was sent.
bool EventLoopRunner::SendCopy(uint64_t conn_id, std::string bytes) {
  return Post(conn_id, [this, bytes = std::move(bytes)](mg_connection* c) {
    if (c != nullptr && !bytes.empty() && TakesCopy(c, bytes.size())) mg_send(c, bytes.data(), bytes.size());
  });
}

// Call on the loop thread, and pair each call with one SettleReply, or the hold is never lifted.
// An empty reply settles too.
void EventLoopRunner::OweReply(mg_connection* c) {
  if (c == nullptr || c->is_listening || c->is_udp) return;
  ++owed_[c->id];
  c->is_hold = 1;
}

bool EventLoopRunner::SettleReply(uint64_t conn_id, std::string reply) {
  bool ok = false;
  if (direct_replies_ && SettleDirect(conn_id, reply, &ok)) return ok;
  return PostSettle(conn_id, std::move(reply));
}

bool EventLoopRunner::PostSettle(uint64_t conn_id, std::string reply) {
  return Post(conn_id, [this, reply = std::move(reply)](mg_connection* c) {
    if (c == nullptr) return;
    if (!reply.empty()) mg_send(c, reply.data(), reply.size());
    Settled(c, 1);
  });
}

// The return value says whether the reply was dealt with here; ok then says whether it was sent or
// queued. On false nothing has been written and the caller posts the whole reply.
bool EventLoopRunner::SettleDirect(uint64_t conn_id, const std::string& reply, bool* ok) {
  std::shared_ptr<DirectDoor> door;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(conn_id);
    // Work queued before this reply goes first, through the loop.
    if (it == queues_.end() || !it->second.door || !it->second.queue.empty()) return false;
    door = it->second.door;
  }
  std::lock_guard<std::mutex> lock(door->mutex);
  if (door->fd < 0) return false;
  size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_DONTWAIT keeps a slow peer from blocking this thread while it holds the door the loop
    // may need; MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(door->fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (sent == reply.size()) {
    // The loop's tables are off limits here, so the reply is only noted and CloseDoor books it
    // later.
    ++door->settled;
    *ok = true;
    return true;
  }
  // A full socket (or a failing one, which the loop's write reports): the
  // rest is queued while the door is still held, so no later reply can pass
  // it, and the door stays closed until the loop has sent it.
  door->fd = -1;
  *ok = PostSettle(conn_id, reply.substr(sent));
  // If the socket took 4096 of 10000 bytes, the other 5904 were queued, and the reply counts as
  // settled when the loop sends them.
  return true;
}

// A snapshot without listeners and refused connections; an id may be closed by the time it is
// used, in which case Post returns false.
std::vector<uint64_t> EventLoopRunner::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t> ids;
  ids.reserve(queues_.size());
  for (const auto& kv : queues_) ids.push_back(kv.first);
  return ids;
}

// Holds for one wait only, as the loop then restores poll_ms_. With poll_ms_ at 50, 0 becomes 1,
// 20 stays 20 and 200 becomes 50.
void EventLoopRunner::SetPollInterval(int ms) { poll_now_ = ms < 1 ? 1 : (ms > poll_ms_ ? poll_ms_ : ms); }

}  // namespace net
}  // namespace result_dispatcher
