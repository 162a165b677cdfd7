// One outbound exchange on a private event-loop manager: connect, send the
// request bytes, then wait until the exchange is done or the deadline passes.
// Used by the synchronous HTTP request and the one-shot TCP publisher.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace result_dispatcher {
namespace net {

struct OneShotRequest {
  std::string url;             // "tcp://host:port", "udp://host:port" or "http://host:port/path"
  std::string bytes;           // sent once connected
  int timeout_ms = 1000;       // whole exchange, from the call on
  int poll_ms = 10;            // upper bound of one wait
  bool wait_response = false;  // http: until the response message; else until sent
};

struct OneShotResult {
  bool stopped = false;  // cut short by a stop (see StopBound)
  bool connected = false;
  bool sent = false;  // every request byte left this host
  bool done = false;  // finished before the deadline
  bool timed_out = false;
  std::string error;  // the event loop's error text, if any
  int status = 0;     // http: response status
  std::string body;   // http: response body
};

OneShotResult RunOneShot(const OneShotRequest& request);

// A stop of endpoints waits for the handlers they run, and so for the sends
// those make. While a StopBound lives, a send made on its thread ends at the
// latest when its own time limit has passed since the stop began (start: the
// stop's beginning in steady-clock nanoseconds, 0 while none runs), however
// late the send began: sends one after the other hold a stop no longer than
// the longest limit among them.
class StopBound {
 public:
  explicit StopBound(const std::atomic<int64_t>* start);
  ~StopBound();
  StopBound(const StopBound&) = delete;
  StopBound& operator=(const StopBound&) = delete;
  // Now, as a stop's beginning.
  static int64_t Now();

 private:
  const std::atomic<int64_t>* previous_;
};

// Why an exchange did not deliver its bytes (or, waiting for a response, got
// none): "refused", "timed out connecting after N ms", "no reply within N
// ms", ... or the event loop's own text; empty when it succeeded.
std::string FailureReason(const OneShotRequest& request, const OneShotResult& result);

}  // namespace net
}  // namespace result_dispatcher
