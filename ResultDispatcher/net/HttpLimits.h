// Guards of the dispatcher's HTTP servers against requests whose framing is
// ambiguous or whose size is over the limit: the verdict on one parsed
// head, the JSON refusal that closes the connection, and the screens of a
// request still arriving and of a complete one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/RateLimitedWarner.h"
#include "mongoose.h"

namespace result_dispatcher {
namespace http_limits {

struct RequestDecision {
  int32_t status = 0;        // 0: proceed; else the HTTP status to answer with
  const char* message = "";  // static text
  uint64_t bytes = 0;        // a refusal for size: the bytes counted ...
  uint64_t limit = 0;        // ... against this limit (0: not a size refusal)
};

// Heads up to this size, counted to the end of the empty line.
constexpr size_t kMaxHeadBytes = 16384;
// Allowance for chunk framing beyond the body limit of a chunked request.
constexpr size_t kChunkAllowance = 16384;

// Largest body limit a configuration may set.
constexpr uint64_t kMaxBodyLimit = 1048576;

// A configured "max_http_body_bytes": one or more ASCII digits, nothing
// else, within 1..kMaxBodyLimit; false with the reason in error.
bool ParseBodyLimit(const std::string& text, uint64_t& out, std::string& error);

// Texts a rule or the configuration puts into an HTTP head as they are: a
// control byte there (CR, LF, NUL, ...) would end the line and let the
// text add header lines of its own. A header value may hold spaces
// ("application/json; charset=utf-8"); a request target, a host or a path
// may not, or it would split the request line.
bool HeadValueSafe(const std::string& value);
bool RequestTargetSafe(const std::string& target);
// A Content-Type value a client can read as a media type: type "/" subtype,
// each a token, then any number of "; name=value" parameters (the value a
// token or a quoted string), in printable ASCII with spaces only around the
// semicolons ("text/plain; charset=utf-8").
bool MediaTypeValid(const std::string& value);

extern const char* const kBadFraming;
extern const char* const kLengthRequired;
extern const char* const kBodyTooLarge;
extern const char* const kUriTooLong;
extern const char* const kHeadTooLarge;

RequestDecision InspectHeaders(const mg_http_message& hm, size_t max_body_bytes);
// JSON error reply with Connection: close; the connection drains. With
// drain_input, everything already received is discarded.
void ReplyAndDrain(mg_connection* c, const RequestDecision& decision, bool drain_input);

// On the bytes the kit left in an HTTP connection's receive buffer (a
// request still arriving): refuses oversized or malformed heads and declared
// bodies over the limit as soon as they are seen. Returns the decision it
// acted on (status 0: nothing done).
RequestDecision ScreenHttpRead(mg_connection* c, size_t max_body_bytes);
// On a complete request: head and query size, framing headers, body size.
// Refusals are answered (without draining the input); status 0 means the
// request may be served.
RequestDecision ScreenHttpMessage(mg_connection* c, const mg_http_message& hm, size_t max_body_bytes);

// The guard of an HTTP server's event handler in one call: on a read it
// screens what is still arriving, on a complete request it checks the
// request; true only for a complete request (ev_data a mg_http_message)
// that may be served. Refusals are answered and close the connection; a
// refusal for size is also warned through refusals (when given), naming
// endpoint, the peer and the size.
bool GuardHttpEvent(mg_connection* c, int ev, void* ev_data, size_t max_body_bytes,
                    RateLimitedWarner* refusals = nullptr, const std::string& endpoint = std::string());

}  // namespace http_limits
}  // namespace result_dispatcher
