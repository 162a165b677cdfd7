// One outbound exchange on a private manager.
#include "net/OneShotClient.h"

#include <chrono>

#include "mongoose.h"

namespace result_dispatcher {
namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// The bound of the innermost StopBound on this thread, null outside one. The atomic belongs to
// whoever made the StopBound and must outlive it.
thread_local const std::atomic<int64_t>* t_stop_start = nullptr;

// The end a running stop sets for a send with this limit; max when none runs.
Clock::time_point StopDeadline(std::chrono::milliseconds limit) {
  const int64_t start = t_stop_start != nullptr ? t_stop_start->load(std::memory_order_acquire) : 0;
  if (start == 0) return Clock::time_point::max();
  // Measured from the stop, not from the send: with a 1000 ms limit, a send begun 800 ms after the
  // stop has 200 ms left.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(start))) + limit;
}

// Lives on RunOneShot's stack and reaches the event handler through fn_data.
struct Exchange {
  const OneShotRequest* request = nullptr;
  OneShotResult result;
  size_t written = 0;
  bool finished = false;
};

void OneShotFn(mg_connection* c, int ev, void* ev_data) {
  auto* x = static_cast<Exchange*>(c->fn_data);
  if (x == nullptr) return;
  switch (ev) {
    case MG_EV_CONNECT:
      x->result.connected = true;
      // On TCP, mg_send only appends to the send buffer, so sent waits until the MG_EV_WRITE
      // counts add up to the whole request.
      if (!x->request->bytes.empty() && !mg_send(c, x->request->bytes.data(), x->request->bytes.size())) {
        x->result.error = "send failed";
        c->is_closing = 1;
        break;
      }
      if (c->is_udp || x->request->bytes.empty()) {
        // A datagram leaves in mg_send itself.
        x->written = x->request->bytes.size();
        x->result.sent = true;
      }
      // Draining flushes the buffer and then closes, and that close ends an exchange that wants no
      // response.
      if (!x->request->wait_response) c->is_draining = 1;
      break;
    case MG_EV_WRITE:
      x->written += static_cast<size_t>(*static_cast<long*>(ev_data));
      if (x->written >= x->request->bytes.size()) x->result.sent = true;
      break;
    case MG_EV_HTTP_MSG: {
      auto* hm = static_cast<mg_http_message*>(ev_data);
      x->result.status = mg_http_status(hm);
      x->result.body.assign(hm->body.buf ? hm->body.buf : "", hm->body.len);
      x->finished = true;
      c->is_closing = 1;
      break;
    }
    // Does not end the loop itself: mongoose closes the connection after an error, and MG_EV_CLOSE
    // finishes the exchange.
    case MG_EV_ERROR: x->result.error = static_cast<const char*>(ev_data); break;
    case MG_EV_CLOSE:
      if (!x->request->wait_response && x->result.sent) x->finished = true;
      // Copied before finished is forced to true, so an early close stops the loop but leaves done
      // false.
      x->result.done = x->finished;
      x->finished = true;
      break;
    default: break;
  }
}

}  // namespace

OneShotResult RunOneShot(const OneShotRequest& request) {
  Exchange x;
  x.request = &request;
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  // Freed on every way out, so no connection outlives the exchange it points to.
  struct MgrGuard {
    // Declared after x and so destroyed before it: the close events raised while freeing still
    // find a live Exchange.
    mg_mgr* m;
    ~MgrGuard() { mg_mgr_free(m); }
  } guard{&mgr};
  const bool http = request.url.compare(0, 7, "http://") == 0;
  mg_connection* c = http ? mg_http_connect(&mgr, request.url.c_str(), OneShotFn, &x)
                          : mg_connect(&mgr, request.url.c_str(), OneShotFn, &x);
  if (c == nullptr) {
    x.result.error = "bad address";
    return x.result;
  }
  const std::chrono::milliseconds limit(request.timeout_ms > 0 ? request.timeout_ms : 1000);
  const auto own = Clock::now() + limit;
  const int step = request.poll_ms > 0 ? request.poll_ms : 10;
  while (!x.finished) {
    const auto now = Clock::now();
    // Asked again on each pass, because a stop may begin while this exchange is already waiting.
    const auto by_stop = StopDeadline(limit);
    const auto deadline = by_stop < own ? by_stop : own;
    if (now >= deadline) {
      x.result.timed_out = true;
      x.result.stopped = by_stop < own;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // A remainder under 1 ms truncates to 0, which would make the poll return at once and spin, so
    // at least 1 ms is waited.
    mg_mgr_poll(&mgr, static_cast<int>(left < step ? (left > 0 ? left : 1) : step));
  }
  // Copied out before the guard frees the manager, so the closing events of a timed-out exchange
  // do not alter what the caller gets.
  return x.result;
}

StopBound::StopBound(const std::atomic<int64_t>* start) : previous_(t_stop_start) { t_stop_start = start; }

// Putting the previous bound back lets bounds nest, provided they end in reverse order on the
// thread that made them.
StopBound::~StopBound() { t_stop_start = previous_; }

int64_t StopBound::Now() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  // 0 means that no stop runs, so a clock reading of exactly 0 is moved to 1.
  return ns != 0 ? ns : 1;
}

std::string FailureReason(const OneShotRequest& request, const OneShotResult& result) {
  const bool ok = request.wait_response ? result.done : result.connected && result.sent && result.done;
  if (ok) return std::string();
  if (result.stopped) return "cut short by a stop";
  const std::string ms = std::to_string(request.timeout_ms > 0 ? request.timeout_ms : 1000) + " ms";
  // The stage reached is tested before the error text, so a failure while connecting is told apart
  // from one after it.
  if (!result.connected) {
    if (result.error == "connection refused") return "refused";
    if (result.timed_out || result.error == "connect timed out") return "timed out connecting after " + ms;
    return result.error.empty() ? std::string("not connected") : result.error;
  }
  if (!result.error.empty()) return result.error;
  if (!result.sent) return result.timed_out ? "timed out sending after " + ms : std::string("closed before sent");
  if (request.wait_response) return result.timed_out ? "no reply within " + ms : std::string("closed without a reply");
  return result.timed_out ? "timed out closing after " + ms : std::string("not delivered");
}

}  // namespace net
}  // namespace result_dispatcher
