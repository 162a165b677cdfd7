/*
 * Checks configured HTTP texts and limits, and screens incoming requests before a handler sees
 * them. GuardHttpEvent is the entry for a server's events: a read goes to ScreenHttpRead, which
 * judges bytes still arriving, and a complete message to ScreenHttpMessage. Both leave the framing
 * rules to InspectHeaders and pass its decision to ReplyAndDrain, which does nothing for status 0.
 * The only state lives in the connection: its receive buffer and its flags for draining, holding
 * and closing.
 */
#include "net/HttpLimits.h"

#include <cstring>

#include "net/EventLoopRunner.h"

namespace result_dispatcher {
namespace http_limits {

const char* const kBadFraming = "invalid HTTP request framing";
const char* const kLengthRequired = "Content-Length or chunked transfer encoding is required";
const char* const kBodyTooLarge = "HTTP request body exceeds configured limit";
const char* const kUriTooLong = "HTTP request URI exceeds configured limit";
const char* const kHeadTooLarge = "HTTP request headers exceed configured limit";

namespace {

// ASCII letters are folded by hand, so the result does not depend on the locale. The lengths must
// match first, since an mg_str is not NUL-terminated.
bool EqualsNoCase(const mg_str& s, const char* word) {
  const size_t n = std::strlen(word);
  if (s.buf == nullptr || s.len != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(s.buf[i]);
    unsigned char b = static_cast<unsigned char>(word[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

RequestDecision Reject(int32_t status, const char* message) { return RequestDecision{status, message}; }

// A refusal for size: what was counted against which limit.
RequestDecision TooLarge(int32_t status, const char* message, uint64_t bytes, uint64_t limit) {
  return RequestDecision{status, message, bytes, limit};
}

}  // namespace

// Bytes are taken as unsigned, so those from 0x80 up, such as UTF-8 text, pass; a signed char
// would make them negative and fail the test against 0x20.
bool HeadValueSafe(const std::string& value) {
  for (const unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

namespace {

// strchr also finds the terminating NUL of its string, so '\0' has to be ruled out before the
// call.
bool TokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Moves i past a token at i; false when none starts there.
bool SkipToken(const std::string& s, size_t& i) {
  const size_t from = i;
  while (i < s.size() && TokenChar(s[i])) ++i;
  return i > from;
}

// Moves i past a quoted string at i (printable ASCII, backslash escapes).
bool SkipQuoted(const std::string& s, size_t& i) {
  if (i == s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E) return false;
    if (c == '"') {
      ++i;
      return true;
    }
    // The escaped byte is stepped over, so \" does not end the string; a backslash as the last
    // byte leaves nothing to escape and fails.
    if (c == '\\' && ++i == s.size()) return false;
  }
  return false;
}

void SkipSpaces(const std::string& s, size_t& i) {
  while (i < s.size() && s[i] == ' ') ++i;
}

}  // namespace

// One index moves through the text and each helper leaves it just past what it took. For
// "text/plain; charset=utf-8" it passes "text", "/", "plain", then one turn of the loop takes ";",
// the space, "charset", "=" and "utf-8", and the next turn finds the end.
bool MediaTypeValid(const std::string& value) {
  size_t i = 0;
  if (!SkipToken(value, i) || i == value.size() || value[i++] != '/' || !SkipToken(value, i)) return false;
  for (;;) {
    SkipSpaces(value, i);
    if (i == value.size()) return true;
    if (value[i++] != ';') return false;
    SkipSpaces(value, i);
    if (i == value.size()) return true;  // a trailing ";" is allowed
    if (!SkipToken(value, i) || i == value.size() || value[i++] != '=') return false;
    if (!(i < value.size() && value[i] == '"' ? SkipQuoted(value, i) : SkipToken(value, i))) return false;
  }
}

bool RequestTargetSafe(const std::string& target) {
  return HeadValueSafe(target) && target.find(' ') == std::string::npos;
}

bool ParseBodyLimit(const std::string& text, uint64_t& out, std::string& error) {
  uint64_t v = 0;
  bool ok = !text.empty();
  for (char ch : text) {
    // The bound is tested before multiplying, so v cannot wrap. With v at 1844674407370955161 a
    // next digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (ch < '0' || ch > '9' || v > (UINT64_MAX - static_cast<uint64_t>(ch - '0')) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (!ok) {
    error = "max_http_body_bytes must be an unsigned decimal integer";
    return false;
  }
  if (v < 1 || v > kMaxBodyLimit) {
    error = "max_http_body_bytes must be in [1, " + std::to_string(kMaxBodyLimit) + "]";
    return false;
  }
  // out is written only here, so a refused text leaves the caller's value as it was.
  out = v;
  return true;
}

RequestDecision InspectHeaders(const mg_http_message& hm, size_t max_body_bytes) {
  int lengths = 0, encodings = 0;
  const mg_http_header* length = nullptr;
  const mg_http_header* encoding = nullptr;
  for (const auto& h : hm.headers) {
    // Entries of the fixed header array that the request did not fill have an empty name.
    if (h.name.buf == nullptr || h.name.len == 0) continue;
    if (EqualsNoCase(h.name, "Content-Length")) {
      ++lengths;
      length = &h;
    } else if (EqualsNoCase(h.name, "Transfer-Encoding")) {
      ++encodings;
      encoding = &h;
    }
  }
  // Two lengths are refused even when they agree, and so is a length beside a transfer encoding:
  // either way two readers could disagree on where the body ends.
  if (lengths > 1 || encodings > 1 || (lengths == 1 && encodings == 1)) return Reject(400, kBadFraming);
  if (encoding != nullptr) {
    // The whole value has to be "chunked" in any letter case; a list such as "gzip, chunked" is
    // refused.
    if (!EqualsNoCase(encoding->value, "chunked")) return Reject(400, kBadFraming);
  } else if (length != nullptr) {
    const mg_str& v = length->value;
    if (v.buf == nullptr || v.len == 0) return Reject(400, kBadFraming);
    uint64_t value = 0;
    for (size_t i = 0; i < v.len; ++i) {
      const char ch = v.buf[i];
      if (ch < '0' || ch > '9') return Reject(400, kBadFraming);
      const uint64_t d = static_cast<uint64_t>(ch - '0');
      // Past 64 bits: only known to be over the limit (size 0).
      if (value > (UINT64_MAX - d) / 10) return TooLarge(413, kBodyTooLarge, 0, max_body_bytes);
      value = value * 10 + d;
    }
    if (value > max_body_bytes) return TooLarge(413, kBodyTooLarge, value, max_body_bytes);
  }
  // Without a length or an encoding the end of a POST or PUT body is unknown. Other methods pass
  // and count as having no declared body.
  if ((EqualsNoCase(hm.method, "POST") || EqualsNoCase(hm.method, "PUT")) && length == nullptr && encoding == nullptr) {
    return Reject(411, kLengthRequired);
  }
  return RequestDecision{};
}

void ReplyAndDrain(mg_connection* c, const RequestDecision& decision, bool drain_input) {
  if (c == nullptr || decision.status == 0) return;
  // The code in the body is the negated status, so a 413 reads {"code":-413,...}. The message goes
  // in unescaped, which holds as long as the texts contain no quote or backslash.
  mg_http_reply(c, decision.status, "Content-Type: application/json\r\nConnection: close\r\n",
                "{\"code\":-%d,\"message\":\"%s\"}", static_cast<int>(decision.status), decision.message);
  // Draining lets the queued reply go out before the connection closes.
  c->is_draining = 1;
  if (drain_input && c->recv.len > 0) mg_iobuf_del(&c->recv, 0, c->recv.len);
}

// Behind a request still waiting for its reply the refused bytes are
// dropped unanswered and that reply closes the connection, so responses keep
// the order of the requests.
RequestDecision ScreenHttpRead(mg_connection* c, size_t max_body_bytes) {
  // A connection that closes after what it sends now is answered no more.
  if (c == nullptr || c->recv.len == 0 || c->is_draining || c->is_closing) return RequestDecision{};
  const char* buf = reinterpret_cast<const char*>(c->recv.buf);
  const size_t len = c->recv.len;
  RequestDecision d;
  const char* end = static_cast<const char*>(memmem(buf, len, "\r\n\r\n", 4));
  if (end == nullptr) {
    // Without an empty line the head may still be growing, so it is refused only once the bytes so
    // far exceed the limit.
    if (len > kMaxHeadBytes) d = TooLarge(431, kHeadTooLarge, len, kMaxHeadBytes);
  } else if (static_cast<size_t>(end - buf) + 4 > kMaxHeadBytes) {
    // The 4 counts the closing CRLF CRLF itself: a head of exactly 16384 bytes including it
    // passes.
    d = TooLarge(431, kHeadTooLarge, static_cast<size_t>(end - buf) + 4, kMaxHeadBytes);
  } else {
    mg_http_message hm;
    const int n = mg_http_parse(buf, len, &hm);
    if (n < 0) {
      d = Reject(400, kBadFraming);
    } else if (n > 0) {
      d = InspectHeaders(hm, max_body_bytes);
      // A chunked request declares no total, so the raw bytes after the head are counted, chunk
      // framing included. With a body limit of 1000 the refusal starts above 17384 bytes.
      if (d.status == 0 && mg_http_get_header(&hm, "Transfer-Encoding") != nullptr &&
          len - static_cast<size_t>(n) > max_body_bytes + kChunkAllowance) {
        d = TooLarge(413, kBodyTooLarge, len - static_cast<size_t>(n), max_body_bytes);
      }
    }
  }
  if (d.status != 0 && c->is_hold) {
    // A request held back behind one still unanswered: answering it now
    // would overtake that reply. It is dropped, and the connection closes
    // after that reply instead.
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    c->is_close_after = 1;
    return d;
  }
  ReplyAndDrain(c, d, true);
  return d;
}

RequestDecision ScreenHttpMessage(mg_connection* c, const mg_http_message& hm, size_t max_body_bytes) {
  RequestDecision d;
  if (hm.head.len > kMaxHeadBytes) {
    d = TooLarge(431, kHeadTooLarge, hm.head.len, kMaxHeadBytes);
  } else if (hm.query.len > max_body_bytes) {
    d = TooLarge(414, kUriTooLong, hm.query.len, max_body_bytes);
  } else {
    d = InspectHeaders(hm, max_body_bytes);
    // This catches a body whose size no header declared, such as a chunked one, now that it is
    // complete.
    if (d.status == 0 && hm.body.len > max_body_bytes) d = TooLarge(413, kBodyTooLarge, hm.body.len, max_body_bytes);
  }
  // The input is left in place here because hm points to the request's bytes and does not own
  // them.
  ReplyAndDrain(c, d, false);
  return d;
}

bool GuardHttpEvent(mg_connection* c, int ev, void* ev_data, size_t max_body_bytes, RateLimitedWarner* refusals,
                    const std::string& endpoint) {
  if (c == nullptr) return false;
  RequestDecision d;
  if (ev == MG_EV_READ) {
    d = ScreenHttpRead(c, max_body_bytes);
  } else if (ev == MG_EV_HTTP_MSG && ev_data != nullptr) {
    d = ScreenHttpMessage(c, *static_cast<const mg_http_message*>(ev_data), max_body_bytes);
    // The one path that returns true; a read that passes the screen still returns false, as there
    // is no complete request to serve yet.
    if (d.status == 0) return true;
  }
  // The limit marks a size refusal, not the byte count, which is 0 for a declared length past 64
  // bits. Framing refusals carry no limit and are not warned about.
  if (d.limit != 0 && refusals != nullptr) WarnOverLimit(*refusals, endpoint, net::PeerAddress(c), d.bytes, d.limit);
  return false;
}

}  // namespace http_limits
}  // namespace result_dispatcher
