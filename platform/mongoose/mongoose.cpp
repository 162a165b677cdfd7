// epoll(7)-based event loop behind mongoose.h.
#include "mongoose.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Reads go through one buffer per manager, reused by every connection; a
// connection's own receive buffer holds only what its handler has not
// consumed yet and grows only when full.
constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxReadPerPass = 1u << 20;
constexpr int kMaxAcceptPerPass = 128;
constexpr int kMaxDatagramsPerPass = 64;
// An HTTP head still incomplete beyond this size is refused by the kit.
constexpr size_t kMaxHttpHead = 65536;
// Most bytes of wake-ups (payload and connection id) waiting for the loop;
// more are refused.
constexpr size_t kMaxPendingWakeupBytes = 1u << 20;
// Buffers up to this size keep their memory when emptied; larger ones give
// it back once three quarters of it are unused.
constexpr size_t kIobufKeep = 65536;
// After this many bytes of large buffers were given back, the heap is
// trimmed (at most once per kTrimIntervalMs), so the memory of a load that
// is over returns to the system instead of staying with the allocator.
constexpr size_t kTrimAfterBytes = 8u << 20;
constexpr uint64_t kTrimIntervalMs = 1000;

std::atomic<size_t> g_iobuf_held{0};     // bytes allocated to every iobuf
std::atomic<size_t> g_iobuf_released{0};  // large buffers' bytes given back since the last trim
std::atomic<uint64_t> g_last_trim_ms{0};

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct Url {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;  // with the leading slash; "/" when absent
};

bool ParseUrl(const char* text, Url* out) {
  if (text == nullptr) return false;
  std::string s(text);
  size_t p = s.find("://");
  if (p == std::string::npos) return false;
  out->scheme = s.substr(0, p);
  for (auto& ch : out->scheme) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  std::string rest = s.substr(p + 3);
  size_t slash = rest.find('/');
  out->path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string hostport = slash == std::string::npos ? rest : rest.substr(0, slash);
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return false;
    out->host = hostport.substr(1, close - 1);
    std::string after = hostport.substr(close + 1);
    if (after.empty()) {
      out->port.clear();
    } else if (after[0] == ':') {
      out->port = after.substr(1);
    } else {
      return false;
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) {
      out->host = hostport;
      out->port.clear();
    } else {
      out->host = hostport.substr(0, colon);
      out->port = hostport.substr(colon + 1);
    }
  }
  if (out->port.empty()) {
    if (out->scheme == "http")
      out->port = "80";
    else
      return false;
  }
  for (char ch : out->port)
    if (ch < '0' || ch > '9') return false;
  if (out->port.size() > 5 || std::atoi(out->port.c_str()) > 65535) return false;
  return true;
}

void ToMgAddr(const sockaddr* sa, mg_addr* out) {
  std::memset(out, 0, sizeof(*out));
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out->ip, &in->sin_addr, 4);
    out->port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(out->ip, &in6->sin6_addr, 16);
    out->port = ntohs(in6->sin6_port);
    out->is_ip6 = true;
  }
}

socklen_t FromMgAddr(const mg_addr& a, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof(*ss));
  if (a.is_ip6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    std::memcpy(&in6->sin6_addr, a.ip, 16);
    return sizeof(sockaddr_in6);
  }
  auto* in = reinterpret_cast<sockaddr_in*>(ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(a.port);
  std::memcpy(&in->sin_addr, a.ip, 4);
  return sizeof(sockaddr_in);
}

bool Resolve(const std::string& host, const std::string& port, bool udp, bool passive, sockaddr_storage* ss,
             socklen_t* sl) {
  std::string h = host;
  if (passive && (h.empty() || h == "*")) h = "0.0.0.0";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  if (getaddrinfo(h.empty() ? nullptr : h.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return false;
  }
  // Prefer IPv4 so "localhost" reaches 127.0.0.1 listeners.
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  std::memcpy(ss, pick->ai_addr, pick->ai_addrlen);
  *sl = pick->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

// A wake-up waiting for the loop.
struct Wakeup {
  uint64_t id;
  std::string data;
};

// Wake-ups from any thread: a list the loop takes once per pass, and an
// eventfd that is written only while the loop waits (or is about to) and no
// earlier write is still unread. A loop that is busy finds the list before it
// waits again, so most wake-ups cost the waker no system call.
struct WakeupQueue {
  std::mutex mutex;
  std::vector<Wakeup> items;  // guarded by mutex
  size_t bytes = 0;           // guarded by mutex: bytes of items, ids included
  // Set by the loop before it checks the list and waits, cleared after.
  std::atomic<bool> waiting{false};
  // The eventfd was written and the loop has not read it yet.
  std::atomic<bool> signalled{false};
};

// Per-manager state of the kit.
struct MgrState {
  std::vector<unsigned char> scratch;
  std::vector<epoll_event> events;
  WakeupQueue wakeups;
  std::vector<Wakeup> taken;  // loop thread: the wake-ups of this pass
  bool wakeup_added = false;
  uint64_t last_poll_event = 0;  // when every connection last got MG_EV_POLL
  // Connections with something to do: I/O, queued bytes, new, or busy.
  // Between full sweeps a pass visits only these, so idle connections cost
  // nothing per pass.
  std::vector<mg_connection*> touched;
  std::unordered_map<uint64_t, mg_connection*> by_id;  // wake-ups find their connection
};

MgrState* State(mg_mgr* mgr) {
  if (mgr->internal == nullptr) mgr->internal = new (std::nothrow) MgrState();
  return static_cast<MgrState*>(mgr->internal);
}

int Epoll(mg_mgr* mgr) {
  if (mgr->epfd < 0) mgr->epfd = epoll_create1(EPOLL_CLOEXEC);
  return mgr->epfd;
}

void Touch(mg_connection* c) {
  if (c == nullptr || c->is_touched) return;
  MgrState* st = State(c->mgr);
  if (st == nullptr) return;
  c->is_touched = 1;
  st->touched.push_back(c);
}

// The connections a sweep visits: every one on a full sweep, else the
// touched ones. The touched list is emptied either way.
std::vector<mg_connection*> TakeSweep(mg_mgr* mgr, MgrState* st, bool full) {
  std::vector<mg_connection*> out;
  if (st != nullptr) {
    for (mg_connection* c : st->touched) c->is_touched = 0;
    if (!full) out.swap(st->touched);
    st->touched.clear();
  }
  if (full || st == nullptr) {
    for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) out.push_back(c);
  }
  return out;
}

// Registers or updates the events a connection waits for.
void EpollSync(mg_mgr* mgr, mg_connection* c, uint32_t want) {
  if (c->fd < 0 || Epoll(mgr) < 0) return;
  if (c->is_ep_added && c->ep_mask == want) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  int op = c->is_ep_added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(mgr->epfd, op, c->fd, &ev) == 0) {
    c->is_ep_added = 1;
    c->ep_mask = want;
  }
}

// Clients remember their URL until the first poll resolves it.
struct ClientInfo {
  Url url;
};

mg_connection* NewConnection(mg_mgr* mgr, int fd) {
  auto* c = new (std::nothrow) mg_connection();
  if (c == nullptr) return nullptr;
  c->mgr = mgr;
  c->fd = fd;
  c->id = mgr->nextid++;
  c->next = mgr->conns;
  mgr->conns = c;
  if (MgrState* st = State(mgr)) st->by_id[c->id] = c;
  Touch(c);
  return c;
}

// Gives io exactly want bytes of storage (none for 0); false when memory
// runs out (io unchanged).
bool IobufResize(mg_iobuf* io, size_t want) {
  if (want == io->size && (want > 0 || io->buf == nullptr)) return true;
  unsigned char* p = nullptr;
  if (want == 0) {
    std::free(io->buf);
  } else {
    p = static_cast<unsigned char*>(std::realloc(io->buf, want));
    if (p == nullptr) return false;
  }
  if (want > io->size) {
    g_iobuf_held += want - io->size;
  } else {
    g_iobuf_held -= io->size - want;
    if (io->size > kIobufKeep) g_iobuf_released += io->size - want;
  }
  io->buf = p;
  io->size = want;
  return true;
}

// Trims the heap after large buffers were given back (see kTrimAfterBytes).
void TrimAfterRelease(uint64_t now) {
#ifdef __GLIBC__
  if (g_iobuf_released.load(std::memory_order_relaxed) < kTrimAfterBytes) return;
  uint64_t last = g_last_trim_ms.load();
  if (now - last < kTrimIntervalMs || !g_last_trim_ms.compare_exchange_strong(last, now)) return;
  g_iobuf_released = 0;
  malloc_trim(0);
#else
  (void)now;
#endif
}

// An accepted connection whose peer has not taken MG_MAX_UNSENT bytes yet.
bool BackedUp(const mg_connection* c) { return c->is_accepted && c->send.len >= MG_MAX_UNSENT; }

// An HTTP server connection that cannot take its next request now.
bool HttpWaits(const mg_connection* c) { return c->is_http && c->is_accepted && (c->is_hold || BackedUp(c)); }

bool HttpNextBuffered(const mg_connection* c);

// Reading c further would only buffer more than its bound; it is read again
// once what holds it back is gone.
bool ReadAheadFull(const mg_connection* c) { return BackedUp(c) || (HttpWaits(c) && HttpNextBuffered(c)); }

void Call(mg_connection* c, int ev, void* ev_data) {
  if (c->pfn != nullptr) c->pfn(c, ev, ev_data);
  if (c->fn != nullptr) c->fn(c, ev, ev_data);
}

void CallUser(mg_connection* c, int ev, void* ev_data) {
  if (c->fn != nullptr) c->fn(c, ev, ev_data);
}

void Error(mg_connection* c, const char* text) {
  c->is_closing = 1;
  Call(c, MG_EV_ERROR, const_cast<char*>(text));
}

// TCP keep-alive with the kit's timers (see MG_KEEPALIVE_IDLE_S) and no
// Nagle delay, on every TCP connection the kit opens, and on its listeners:
// a connection a listener accepts inherits them (its keep-alive timer
// running), so an accept costs no system call for them.
void TuneTcp(int fd) {
  const int one = 1, idle = MG_KEEPALIVE_IDLE_S, intvl = MG_KEEPALIVE_INTVL_S, cnt = MG_KEEPALIVE_CNT;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
}

void FillLocal(mg_connection* c) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof(ss);
  if (getsockname(c->fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
    ToMgAddr(reinterpret_cast<sockaddr*>(&ss), &c->loc);
  }
}

// The local address of an accepted connection is its listener's, unless
// the listener took every address.
void FillAccepted(mg_connection* c, const mg_connection* lc) {
  for (uint8_t b : lc->loc.ip) {
    if (b != 0) {
      c->loc = lc->loc;
      return;
    }
  }
  FillLocal(c);
}

// ---- HTTP framing helpers ----

bool CaseEq(mg_str a, const char* b) {
  size_t n = std::strlen(b);
  if (a.len != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(a.buf[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Body framing of a parsed head.
enum class Framing { kNone, kLength, kChunked, kUntilClose, kBad };

Framing BodyFraming(const mg_http_message& hm, bool is_response, uint64_t* length) {
  int n_cl = 0, n_te = 0;
  mg_str cl{nullptr, 0}, te{nullptr, 0};
  for (const auto& h : hm.headers) {
    if (h.name.len == 0) break;
    if (CaseEq(h.name, "Content-Length")) {
      ++n_cl;
      cl = h.value;
    } else if (CaseEq(h.name, "Transfer-Encoding")) {
      ++n_te;
      te = h.value;
    }
  }
  if (n_cl > 1 || n_te > 1 || (n_cl && n_te)) return Framing::kBad;
  if (n_te) return CaseEq(te, "chunked") ? Framing::kChunked : Framing::kBad;
  if (n_cl) {
    if (cl.len == 0) return Framing::kBad;
    uint64_t v = 0;
    for (size_t i = 0; i < cl.len; ++i) {
      char ch = cl.buf[i];
      if (ch < '0' || ch > '9') return Framing::kBad;
      unsigned d = static_cast<unsigned>(ch - '0');
      if (v > (UINT64_MAX - d) / 10) return Framing::kBad;
      v = v * 10 + d;
    }
    *length = v;
    return Framing::kLength;
  }
  return is_response ? Framing::kUntilClose : Framing::kNone;
}

// Decodes a chunked body at s. >0: bytes consumed (body in *out), 0:
// incomplete, <0: malformed.
long DecodeChunked(const char* s, size_t len, std::string* out) {
  size_t pos = 0;
  out->clear();
  for (;;) {
    size_t eol = pos;
    while (eol < len && s[eol] != '\n') ++eol;
    if (eol >= len) return eol - pos > 1024 ? -1 : 0;
    size_t line_end = eol;
    if (line_end > pos && s[line_end - 1] == '\r') --line_end;
    uint64_t size = 0;
    size_t i = pos;
    int digits = 0;
    for (; i < line_end; ++i) {
      char ch = s[i];
      int d;
      if (ch >= '0' && ch <= '9')
        d = ch - '0';
      else if (ch >= 'a' && ch <= 'f')
        d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F')
        d = ch - 'A' + 10;
      else
        break;
      if (size > (UINT64_MAX >> 4)) return -1;
      size = (size << 4) | static_cast<uint64_t>(d);
      ++digits;
    }
    if (digits == 0) return -1;
    if (i < line_end && s[i] != ';' && s[i] != ' ' && s[i] != '\t') return -1;
    pos = eol + 1;
    if (size == 0) {
      // Trailer lines up to an empty line.
      for (;;) {
        size_t e = pos;
        while (e < len && s[e] != '\n') ++e;
        if (e >= len) return 0;
        size_t le = e;
        if (le > pos && s[le - 1] == '\r') --le;
        bool empty = le == pos;
        pos = e + 1;
        if (empty) return static_cast<long>(pos);
      }
    }
    if (size > MG_MAX_RECV_SIZE) return -1;
    if (len - pos < size) return 0;
    out->append(s + pos, static_cast<size_t>(size));
    pos += static_cast<size_t>(size);
    if (pos >= len) return 0;
    if (s[pos] == '\r') {
      if (pos + 1 >= len) return 0;
      if (s[pos + 1] != '\n') return -1;
      pos += 2;
    } else if (s[pos] == '\n') {
      pos += 1;
    } else {
      return -1;
    }
  }
}

// Whether a token list (a Connection header's value) names token.
bool HasToken(mg_str list, const char* token) {
  size_t pos = 0;
  while (pos <= list.len) {
    size_t end = pos;
    while (end < list.len && list.buf[end] != ',') ++end;
    size_t a = pos, b = end;
    while (a < b && (list.buf[a] == ' ' || list.buf[a] == '\t')) ++a;
    while (b > a && (list.buf[b - 1] == ' ' || list.buf[b - 1] == '\t')) --b;
    if (CaseEq(mg_str_n(list.buf + a, b - a), token)) return true;
    pos = end + 1;
  }
  return false;
}

// What a request asks of its connection: HTTP/1.1 keeps it unless a
// Connection header says "close"; HTTP/1.0 closes it unless one says
// "keep-alive".
void NoteConnectionWish(mg_connection* c, const mg_http_message& hm) {
  bool close = false, keep = false;
  for (const auto& h : hm.headers) {
    if (h.name.len == 0) break;
    if (!CaseEq(h.name, "Connection")) continue;
    close = close || HasToken(h.value, "close");
    keep = keep || HasToken(h.value, "keep-alive");
  }
  const mg_str& p = hm.proto;
  const bool old = (p.len == 8 && std::memcmp(p.buf, "HTTP/1.0", 8) == 0) ||
                   (p.len >= 7 && std::memcmp(p.buf, "HTTP/0.", 7) == 0);
  c->is_close_after = close || (old && !keep);
  c->is_keep_alive = !c->is_close_after && old;
}

// Whether a header named name in header lines (each ending in CR LF) holds
// token in its list; *present tells whether there is any such header. Every
// one counts: a peer reads repeated headers as one list.
bool HeaderLinesHaveToken(const char* lines, const char* name, const char* token, bool* present) {
  bool found = false;
  *present = false;
  for (const char* p = lines; p != nullptr && *p != '\0';) {
    const char* colon = std::strchr(p, ':');
    const char* eol = std::strchr(p, '\n');
    if (colon != nullptr && (eol == nullptr || colon < eol) && CaseEq(mg_str_n(p, static_cast<size_t>(colon - p)), name)) {
      const char* a = colon + 1;
      const char* b = eol == nullptr ? colon + std::strlen(colon) : eol;
      while (a < b && (*a == ' ' || *a == '\t')) ++a;
      while (b > a && (b[-1] == ' ' || b[-1] == '\t' || b[-1] == '\r')) --b;
      *present = true;
      found = found || HasToken(mg_str_n(a, static_cast<size_t>(b - a)), token);
    }
    p = eol == nullptr ? nullptr : eol + 1;
  }
  return found;
}

// Header lines without those named name.
std::string HeaderLinesWithout(const char* lines, const char* name) {
  std::string out;
  for (const char* p = lines; p != nullptr && *p != '\0';) {
    const char* colon = std::strchr(p, ':');
    const char* eol = std::strchr(p, '\n');
    const size_t len = eol == nullptr ? std::strlen(p) : static_cast<size_t>(eol - p + 1);
    if (colon == nullptr || (eol != nullptr && colon > eol) || !CaseEq(mg_str_n(p, static_cast<size_t>(colon - p)), name))
      out.append(p, len);
    p = eol == nullptr ? nullptr : eol + 1;
  }
  return out;
}

// One attempt to take a complete message off the front of c->recv.
// 1 = delivered, 0 = incomplete (or bad framing, left for the user), -1 = held.
int HttpTakeMessage(mg_connection* c, bool at_close) {
  if (c->is_hold || BackedUp(c)) return -1;
  if (c->recv.len == 0) return 0;
  mg_http_message hm;
  int n = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
  if (n <= 0 || static_cast<size_t>(n) > kMaxHttpHead) return 0;
  bool is_response = c->is_client;
  uint64_t length = 0;
  Framing f = BodyFraming(hm, is_response, &length);
  size_t head = static_cast<size_t>(n);
  size_t total = 0;
  std::string decoded;
  switch (f) {
    case Framing::kBad: return 0;
    case Framing::kNone: total = head; break;
    case Framing::kLength:
      if (length > c->recv.len - head) return 0;
      total = head + static_cast<size_t>(length);
      break;
    case Framing::kUntilClose:
      if (!at_close) return 0;
      total = c->recv.len;
      break;
    case Framing::kChunked: {
      long used = DecodeChunked(reinterpret_cast<const char*>(c->recv.buf) + head, c->recv.len - head, &decoded);
      if (used <= 0) return 0;
      total = head + static_cast<size_t>(used);
      break;
    }
  }
  std::string chunked_copy;
  if (f == Framing::kChunked) {
    // Hand over the head followed by the decoded body.
    chunked_copy.assign(reinterpret_cast<const char*>(c->recv.buf), head);
    chunked_copy += decoded;
    mg_http_parse(chunked_copy.data(), chunked_copy.size(), &hm);
    hm.body = mg_str_n(chunked_copy.data() + head, decoded.size());
    hm.message = mg_str_n(chunked_copy.data(), chunked_copy.size());
  } else {
    hm.body = mg_str_n(reinterpret_cast<const char*>(c->recv.buf) + head, total - head);
    hm.message = mg_str_n(reinterpret_cast<const char*>(c->recv.buf), total);
  }
  if (!is_response) {
    c->is_hold = 1;
    c->is_continued = 0;
    NoteConnectionWish(c, hm);
  }
  size_t before = c->recv.len;
  unsigned char* before_buf = c->recv.buf;
  CallUser(c, MG_EV_HTTP_MSG, &hm);
  // The handler may have consumed the buffer itself (a drain); otherwise
  // the message leaves the buffer now.
  if (c->recv.len == before && c->recv.buf == before_buf) {
    mg_iobuf_del(&c->recv, 0, total);
  }
  return 1;
}

void HttpTakeAll(mg_connection* c, bool at_close) {
  while (!c->is_closing && !c->is_draining) {
    if (HttpTakeMessage(c, at_close) != 1) break;
  }
}

// The receive buffer holds a whole request, or bytes that are refused
// whatever follows them: reading on would only buffer more.
bool HttpNextBuffered(const mg_connection* c) {
  if (c->recv.len == 0) return false;
  const char* s = reinterpret_cast<const char*>(c->recv.buf);
  mg_http_message hm;
  const int n = mg_http_parse(s, c->recv.len, &hm);
  if (n < 0) return true;
  if (n == 0) return c->recv.len > kMaxHttpHead;
  const size_t head = static_cast<size_t>(n);
  uint64_t length = 0;
  switch (BodyFraming(hm, false, &length)) {
    case Framing::kLength: return length > MG_MAX_RECV_SIZE || c->recv.len - head >= length;
    case Framing::kChunked: {
      std::string body;
      return DecodeChunked(s + head, c->recv.len - head, &body) != 0;
    }
    default: return true;
  }
}

// After the user's read event: a head the kit can never deliver gets a
// refusal and the connection drains.
void HttpRefuseStuck(mg_connection* c) {
  if (c->is_client || c->is_hold || c->is_closing || c->is_draining || c->recv.len == 0) return;
  mg_http_message hm;
  int n = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
  int status = 0;
  if (n < 0) {
    status = 400;
  } else if (n == 0) {
    if (c->recv.len > kMaxHttpHead) status = 431;
  } else if (static_cast<size_t>(n) > kMaxHttpHead) {
    status = 431;
  } else {
    uint64_t length = 0;
    Framing f = BodyFraming(hm, false, &length);
    if (f == Framing::kBad) {
      status = 400;
    } else if (f == Framing::kLength && length > MG_MAX_RECV_SIZE - static_cast<size_t>(n)) {
      status = 413;
    } else if (f == Framing::kChunked) {
      std::string tmp;
      if (DecodeChunked(reinterpret_cast<const char*>(c->recv.buf) + n, c->recv.len - n, &tmp) < 0) status = 400;
    }
  }
  if (status == 0 && n > 0 && !c->is_continued) {
    // The head is in and the body is not: a client waiting on
    // "Expect: 100-continue" may send it now.
    mg_str* expect = mg_http_get_header(&hm, "Expect");
    if (expect != nullptr && CaseEq(*expect, "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      mg_send(c, kContinue, sizeof(kContinue) - 1);
      c->is_continued = 1;
    }
  }
  if (status != 0) {
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    mg_http_reply(c, status, "Connection: close\r\n", "%s\n", mg_http_status_reason(status));
    c->is_hold = 0;
    c->is_draining = 1;
  }
}

// ---- socket work ----

void DoWrite(mg_connection* c) {
  if (c->is_udp || c->fd < 0 || c->is_connecting || c->is_resolving) return;
  const bool backed_up = BackedUp(c);
  while (c->send.len > 0) {
    ssize_t n = ::send(c->fd, c->send.buf, c->send.len, MSG_NOSIGNAL);
    if (n > 0) {
      c->last_io = NowMs();
      mg_iobuf_del(&c->send, 0, static_cast<size_t>(n));
      long bytes = static_cast<long>(n);
      Call(c, MG_EV_WRITE, &bytes);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    Error(c, "socket write failed");
    return;
  }
  // Requests held back behind replies the peer had not taken: their turn.
  if (backed_up && !BackedUp(c) && c->is_http && !c->is_hold && c->recv.len > 0) c->is_rescan = 1;
}

void DoAccept(mg_connection* lc) {
  for (int i = 0; i < kMaxAcceptPerPass; ++i) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof(ss);
    int fd = accept4(lc->fd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the pending connection stays queued, so the
      // listener would be ready again at once; rest instead of spinning.
      const int e = errno;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        lc->paused_until = NowMs() + MG_ACCEPT_BACKOFF_MS;
        char text[128];
        Call(lc, MG_EV_ACCEPT_FAIL, const_cast<char*>(strerror_r(e, text, sizeof(text))));
      }
      return;
    }
    mg_connection* c = NewConnection(lc->mgr, fd);
    if (c == nullptr) {
      ::close(fd);
      return;
    }
    ToMgAddr(reinterpret_cast<sockaddr*>(&ss), &c->rem);
    FillAccepted(c, lc);
    c->is_accepted = 1;
    c->last_io = NowMs();
    c->is_http = lc->is_http;
    c->fn = lc->fn;
    c->fn_data = lc->fn_data;
    c->pfn = lc->pfn;
    c->pfn_data = lc->pfn_data;
    Call(c, MG_EV_OPEN, nullptr);
    Call(c, MG_EV_ACCEPT, nullptr);
  }
}

void DoReadUdp(mg_connection* c) {
  static thread_local std::vector<unsigned char> buf(65536);
  for (int i = 0; i < kMaxDatagramsPerPass && !c->is_closing; ++i) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof(ss);
    ssize_t n = recvfrom(c->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      // ICMP errors on a connected UDP socket: the peer is not there.
      if (c->is_client) Error(c, "udp peer unreachable");
      return;
    }
    if (c->recv.len + static_cast<size_t>(n) > MG_MAX_RECV_SIZE) {
      Error(c, "receive buffer full");
      return;
    }
    ToMgAddr(reinterpret_cast<sockaddr*>(&ss), &c->rem);
    if (n > 0 && mg_iobuf_add(&c->recv, c->recv.len, buf.data(), static_cast<size_t>(n)) == 0) {
      Error(c, "out of memory");
      return;
    }
    long bytes = static_cast<long>(n);
    Call(c, MG_EV_READ, &bytes);
  }
}

// A peer that closed its sending side still reads: what is queued goes out
// first, and a reply still pending (is_hold), requests held back behind one
// (is_rescan) or requests its handler has not taken yet (is_full) keep the
// connection until they are answered.
void FinishHalfClosed(mg_connection* c) {
  if (!c->is_eof || c->is_closing || c->is_draining || c->is_hold || c->is_rescan || c->is_full) return;
  c->is_draining = 1;
}

// ---- lingering close ----
//
// How a TCP connection ends (loop thread; each step at most once):
//   open      -> draining   the handler sets is_draining; a half-closed peer
//                           with nothing held (FinishHalfClosed)
//   open      -> closing    the handler sets is_closing; a socket error
//   draining  -> lingering  send queue empty, accepted (StartLinger: the
//                           sending side shut, the socket read and dropped)
//   draining  -> closing    send queue empty, outbound or UDP; hang-up or
//                           write error
//   lingering -> closing    the peer's end of stream or an error, more than
//                           MG_LINGER_BYTES dropped, MG_LINGER_MS passed, or
//                           all acknowledged and MG_LINGER_QUIET_MS quiet
//   closing   -> freed      at the end of the pass: the close event, then the
//                           socket closes (a lingering one read empty first)
//   any       -> freed      mg_mgr_free

// Reads and drops what the socket holds, up to limit bytes; *ended when the
// peer closed or the socket failed. Returns the bytes dropped.
size_t DropReadable(mg_connection* c, size_t limit, bool* ended) {
  *ended = false;
  unsigned char small[4096];
  MgrState* st = State(c->mgr);
  if (st != nullptr && st->scratch.size() < kReadChunk) st->scratch.resize(kReadChunk);
  unsigned char* buf = st != nullptr ? st->scratch.data() : small;
  const size_t size = st != nullptr ? st->scratch.size() : sizeof(small);
  size_t total = 0;
  while (total < limit) {
    const ssize_t n = ::recv(c->fd, buf, size, MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    *ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  return total;
}

void LingerRead(mg_connection* c, uint64_t now) {
  bool ended = false;
  const size_t n = DropReadable(c, kMaxReadPerPass, &ended);
  if (n > 0) c->linger_heard = now;
  c->linger_dropped += n;
  if (ended || c->linger_dropped > MG_LINGER_BYTES) c->is_closing = 1;
}

// A drained connection: an accepted TCP one shuts its sending side and
// lingers, the rest close now.
void StartLinger(mg_connection* c, uint64_t now) {
  if (!c->is_accepted || c->is_udp || c->fd < 0 || ::shutdown(c->fd, SHUT_WR) != 0) {
    c->is_closing = 1;
    return;
  }
  c->is_lingering = 1;
  c->linger_until = now + MG_LINGER_MS;
  c->linger_heard = now;
  c->linger_dropped = 0;
  LingerRead(c, now);  // a peer that closed already ends it at once
}

// Whether a lingering connection has waited long enough: its bound passed,
// or the peer acknowledged every byte (the end of stream too) and is quiet.
void LingerDue(mg_connection* c, uint64_t now) {
  int unacked = 1;
  if (now >= c->linger_until ||
      (now - c->linger_heard >= MG_LINGER_QUIET_MS && ioctl(c->fd, SIOCOUTQ, &unacked) == 0 && unacked == 0)) {
    c->is_closing = 1;
  }
}

void DoReadTcp(mg_connection* c) {
  MgrState* st = State(c->mgr);
  if (st == nullptr) {
    Error(c, "out of memory");
    return;
  }
  if (st->scratch.size() < kReadChunk) st->scratch.resize(kReadChunk);
  size_t total = 0;
  bool eof = false;
  bool failed = false;
  while (total < kMaxReadPerPass) {
    // An HTTP server connection reads on once the request it has is taken.
    if (total > 0 && (ReadAheadFull(c) || (c->is_http && c->is_accepted && HttpNextBuffered(c)))) break;
    if (c->recv.len >= MG_MAX_RECV_SIZE) {
      if (total > 0) break;
      Error(c, "receive buffer full");
      return;
    }
    size_t room = st->scratch.size();
    if (room > MG_MAX_RECV_SIZE - c->recv.len) room = MG_MAX_RECV_SIZE - c->recv.len;
    ssize_t n = ::recv(c->fd, st->scratch.data(), room, 0);
    if (n > 0) {
      if (mg_iobuf_add(&c->recv, c->recv.len, st->scratch.data(), static_cast<size_t>(n)) == 0) {
        Error(c, "out of memory");
        return;
      }
      total += static_cast<size_t>(n);
      // A short read most likely emptied the socket: spare the call that
      // would only say so (a close still shows as readable next pass).
      if (static_cast<size_t>(n) < room) break;
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
    break;
  }
  if (eof) c->is_eof = 1;
  if (total > 0) c->last_io = NowMs();
  // The end of stream alone reaches a handler that still has bytes to cut
  // or owes a reply.
  if (total > 0 || (eof && !failed && !c->is_http && (c->recv.len > 0 || c->is_hold))) {
    if (c->is_http) HttpTakeAll(c, false);
    long bytes = static_cast<long>(total);
    Call(c, MG_EV_READ, &bytes);
    if (c->is_http) HttpRefuseStuck(c);
  }
  if (failed) {
    Error(c, "socket read failed");
  } else if (eof) {
    if (c->is_http && c->is_client) HttpTakeAll(c, true);
    FinishHalfClosed(c);
  }
}

// The error text of a failed connect: callers tell a refusal from the rest.
const char* ConnectErrorText(int err) {
  switch (err) {
    case ECONNREFUSED: return "connection refused";
    case ETIMEDOUT: return "connect timed out";
    case EHOSTUNREACH:
    case ENETUNREACH: return "host unreachable";
    default: return "connect failed";
  }
}

void StartConnect(mg_connection* c, const Url& url) {
  c->is_resolving = 0;
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (!Resolve(url.host, url.port, c->is_udp, false, &ss, &sl)) {
    Error(c, "cannot resolve host");
    return;
  }
  ToMgAddr(reinterpret_cast<sockaddr*>(&ss), &c->rem);
  Call(c, MG_EV_RESOLVE, nullptr);
  if (c->is_closing) return;
  int fd = socket(ss.ss_family, (c->is_udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Error(c, "socket failed");
    return;
  }
  c->fd = fd;
  if (!c->is_udp) TuneTcp(fd);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl);
  if (rc == 0 || c->is_udp) {
    if (rc != 0) {
      Error(c, "connect failed");
      return;
    }
    FillLocal(c);
    Call(c, MG_EV_CONNECT, nullptr);
    return;
  }
  if (errno == EINPROGRESS) {
    c->is_connecting = 1;
    return;
  }
  Error(c, ConnectErrorText(errno));
}

void FinishConnect(mg_connection* c) {
  int err = 0;
  socklen_t len = sizeof(err);
  getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
  c->is_connecting = 0;
  if (err != 0) {
    Error(c, ConnectErrorText(err));
    return;
  }
  FillLocal(c);
  Call(c, MG_EV_CONNECT, nullptr);
}

void FreeConnection(mg_mgr* mgr, mg_connection* c) {
  for (mg_connection** pp = &mgr->conns; *pp != nullptr; pp = &(*pp)->next) {
    if (*pp == c) {
      *pp = c->next;
      break;
    }
  }
  if (mgr->internal != nullptr) static_cast<MgrState*>(mgr->internal)->by_id.erase(c->id);
  if (c->is_touched && mgr->internal != nullptr) {
    auto& t = static_cast<MgrState*>(mgr->internal)->touched;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == c) {
        t.erase(t.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  delete static_cast<ClientInfo*>(c->internal);
  // Taken out of the epoll set explicitly: a forked child may still hold the
  // descriptor for a moment, and events must never name a freed connection.
  if (c->is_ep_added && mgr->epfd >= 0) epoll_ctl(mgr->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  if (c->fd >= 0) ::close(c->fd);
  mg_iobuf_free(&c->recv);
  mg_iobuf_free(&c->send);
  delete c;
}

void CloseConnection(mg_mgr* mgr, mg_connection* c) {
  // HTTP responses framed by the close are complete now.
  if (c->is_http && c->is_client && c->recv.len > 0 && !c->is_closing) HttpTakeAll(c, true);
  // Nothing unread makes the close of a lingering socket a reset.
  if (c->is_lingering && c->fd >= 0) {
    bool ended = false;
    DropReadable(c, kMaxReadPerPass, &ended);
  }
  Call(c, MG_EV_CLOSE, nullptr);
  FreeConnection(mgr, c);
}

// Loop thread: whether a wake-up is waiting; from here until the loop has
// waited, wakers write the eventfd.
bool WakeupsBeforeWait(MgrState* st) {
  WakeupQueue& q = st->wakeups;
  q.waiting.store(true);
  std::lock_guard<std::mutex> lock(q.mutex);
  return !q.items.empty();
}

// Loop thread, after the wait: the eventfd's count is read before the
// signalled mark is cleared, so a waker that still saw the mark has its
// wake-up in the list taken next, and one that did not writes again.
void DeliverWakeups(mg_mgr* mgr, MgrState* st, bool readable) {
  WakeupQueue& q = st->wakeups;
  q.waiting.store(false);
  if (readable) {
    uint64_t count;
    while (::read(mgr->wakeup[0], &count, sizeof(count)) < 0 && errno == EINTR) {}
    q.signalled.store(false);
  }
  st->taken.clear();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.items.empty()) return;
    st->taken.swap(q.items);
    q.bytes = 0;
  }
  for (Wakeup& w : st->taken) {
    auto it = st->by_id.find(w.id);
    if (it == st->by_id.end()) continue;
    mg_connection* c = it->second;
    if (c->is_closing || c->is_lingering) continue;
    mg_str data = mg_str_n(w.data.data(), w.data.size());
    Touch(c);
    Call(c, MG_EV_WAKEUP, &data);
  }
}

// Brings the kernel's interest up to date for the connections of this pass
// (only changes reach it); returns the wait: 0 while one of them is busy,
// else timeout shortened to the end of a listener's pause.
int SyncInterest(mg_mgr* mgr, MgrState* st, bool full, uint64_t now, int timeout) {
  bool busy = false;
  for (mg_connection* c : TakeSweep(mgr, st, full)) {
    bool keep = false;
    if (c->is_resolving || c->is_closing || (c->is_draining && c->send.len == 0 && !c->is_lingering) ||
        c->is_rescan) {
      busy = true;
      keep = true;
    }
    if (c->fd >= 0) {
      uint32_t want = 0;
      if (c->is_connecting) {
        want = EPOLLOUT;
      } else if (c->is_listening && !c->is_udp && c->paused_until > now) {
        uint64_t left = c->paused_until - now;
        if (left < static_cast<uint64_t>(timeout)) timeout = static_cast<int>(left);
        keep = true;  // looked at again when the rest is over
      } else if (c->is_lingering) {
        want = EPOLLIN;  // the peer's last bytes, and its close
      } else {
        // After the peer's end of stream there is nothing left to read; a
        // full connection, or one at its read-ahead bound, is not read (a
        // hang-up or an error still is).
        if (!c->is_draining && !c->is_eof && !c->is_full && !ReadAheadFull(c)) want |= EPOLLIN;
        if (c->send.len > 0) want |= EPOLLOUT;
      }
      EpollSync(mgr, c, want);
    }
    if (keep) Touch(c);
  }
  return busy ? 0 : timeout;
}

}  // namespace

extern "C" {

struct mg_str mg_str_s(const char* s) {
  return mg_str{s, s == nullptr ? 0 : std::strlen(s)};
}

struct mg_str mg_str_n(const char* s, size_t n) {
  return mg_str{s, n};
}

int mg_strcmp(struct mg_str a, struct mg_str b) {
  size_t n = a.len < b.len ? a.len : b.len;
  int r = n ? std::memcmp(a.buf, b.buf, n) : 0;
  if (r != 0) return r;
  return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

int mg_strcasecmp(struct mg_str a, struct mg_str b) {
  size_t n = a.len < b.len ? a.len : b.len;
  for (size_t i = 0; i < n; ++i) {
    int x = tolower(static_cast<unsigned char>(a.buf[i]));
    int y = tolower(static_cast<unsigned char>(b.buf[i]));
    if (x != y) return x - y;
  }
  return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

size_t mg_iobuf_add(struct mg_iobuf* io, size_t ofs, const void* buf, size_t len) {
  // Nothing to add: an empty buffer has no storage to copy into.
  if (len == 0) return 0;
  if (ofs > io->len) ofs = io->len;
  if (io->len + len > io->size) {
    size_t want = io->size ? io->size : 256;
    while (want < io->len + len) want *= 2;
    if (!IobufResize(io, want)) return 0;
  }
  if (ofs < io->len) std::memmove(io->buf + ofs + len, io->buf + ofs, io->len - ofs);
  if (buf != nullptr)
    std::memcpy(io->buf + ofs, buf, len);
  else if (len)
    std::memset(io->buf + ofs, 0, len);
  io->len += len;
  return len;
}

size_t mg_iobuf_del(struct mg_iobuf* io, size_t ofs, size_t len) {
  if (ofs >= io->len) return 0;
  if (len > io->len - ofs) len = io->len - ofs;
  std::memmove(io->buf + ofs, io->buf + ofs + len, io->len - ofs - len);
  io->len -= len;
  if (io->size > kIobufKeep && io->len <= io->size / 4) {
    size_t want = kIobufKeep;
    while (want < 2 * io->len) want *= 2;
    IobufResize(io, io->len == 0 ? 0 : want);
  }
  return len;
}

void mg_iobuf_free(struct mg_iobuf* io) {
  IobufResize(io, 0);
  io->size = io->len = 0;
}

size_t mg_iobuf_held(void) { return g_iobuf_held.load(); }

char* mg_addr_str(const struct mg_addr* a, char* buf, size_t len) {
  char ip[INET6_ADDRSTRLEN] = {0};
  inet_ntop(a->is_ip6 ? AF_INET6 : AF_INET, a->ip, ip, sizeof(ip));
  if (a->is_ip6)
    std::snprintf(buf, len, "[%s]:%u", ip, static_cast<unsigned>(a->port));
  else
    std::snprintf(buf, len, "%s:%u", ip, static_cast<unsigned>(a->port));
  return buf;
}

void mg_mgr_init(struct mg_mgr* mgr) {
  std::memset(mgr, 0, sizeof(*mgr));
  mgr->nextid = 1;
  mgr->wakeup[0] = mgr->wakeup[1] = -1;
  mgr->epfd = -1;
}

struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  // Callers report why a listener could not be opened: errno says it.
  auto fail = [](int fd, int e) -> mg_connection* {
    if (fd >= 0) ::close(fd);
    errno = e;
    return nullptr;
  };
  Url u;
  if (!ParseUrl(url, &u)) return fail(-1, EINVAL);
  bool udp = u.scheme == "udp";
  if (!udp && u.scheme != "tcp" && u.scheme != "http") return fail(-1, EINVAL);
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (!Resolve(u.host, u.port, udp, true, &ss, &sl)) return fail(-1, EADDRNOTAVAIL);
  int fd = socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (!udp) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    TuneTcp(fd);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0 || (!udp && ::listen(fd, 128) != 0)) {
    return fail(fd, errno);
  }
  mg_connection* c = NewConnection(mgr, fd);
  if (c == nullptr) return fail(fd, ENOMEM);
  FillLocal(c);
  c->is_listening = 1;
  c->is_udp = udp ? 1 : 0;
  c->fn = fn;
  c->fn_data = fn_data;
  Call(c, MG_EV_OPEN, nullptr);
  return c;
}

struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  Url u;
  if (!ParseUrl(url, &u) || u.host.empty()) return nullptr;
  bool udp = u.scheme == "udp";
  if (!udp && u.scheme != "tcp" && u.scheme != "http") return nullptr;
  mg_connection* c = NewConnection(mgr, -1);
  if (c == nullptr) return nullptr;
  auto* info = new (std::nothrow) ClientInfo{u};
  if (info == nullptr) {
    FreeConnection(mgr, c);
    return nullptr;
  }
  c->is_client = 1;
  c->is_udp = udp ? 1 : 0;
  c->is_resolving = 1;
  c->fn = fn;
  c->fn_data = fn_data;
  c->internal = info;
  Call(c, MG_EV_OPEN, nullptr);
  return c;
}

bool mg_send(struct mg_connection* c, const void* buf, size_t len) {
  if (c == nullptr) return false;
  if (c->is_udp) {
    if (c->fd < 0) return false;
    ssize_t n;
    if (c->is_client) {
      n = ::send(c->fd, buf, len, MSG_NOSIGNAL);
    } else {
      sockaddr_storage ss{};
      socklen_t sl = FromMgAddr(c->rem, &ss);
      n = ::sendto(c->fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl);
    }
    return n == static_cast<ssize_t>(len);
  }
  if (c->is_listening || c->is_lingering) return false;
  Touch(c);
  return len == 0 || mg_iobuf_add(&c->send, c->send.len, buf, len) == len;
}

size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n < 0) return 0;
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&s[0], s.size(), fmt, ap);
  s.resize(static_cast<size_t>(n));
  return mg_send(c, s.data(), s.size()) ? s.size() : 0;
}

size_t mg_printf(struct mg_connection* c, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = mg_vprintf(c, fmt, ap);
  va_end(ap);
  return n;
}

bool mg_wakeup_init(struct mg_mgr* mgr) {
  if (mgr->wakeup[0] >= 0) return true;
  // The state wakers use exists before any of them can call.
  if (State(mgr) == nullptr) return false;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  mgr->wakeup[0] = mgr->wakeup[1] = fd;
  return true;
}

bool mg_wakeup(struct mg_mgr* mgr, uint64_t conn_id, const void* buf, size_t len) {
  if (mgr == nullptr || mgr->wakeup[1] < 0 || mgr->internal == nullptr || len > 65536) return false;
  WakeupQueue& q = static_cast<MgrState*>(mgr->internal)->wakeups;
  try {
    std::lock_guard<std::mutex> lock(q.mutex);
    const size_t size = sizeof(conn_id) + len;
    if (q.bytes + size > kMaxPendingWakeupBytes) return false;
    q.items.push_back(Wakeup{conn_id, len > 0 ? std::string(static_cast<const char*>(buf), len) : std::string()});
    q.bytes += size;
  } catch (...) {
    return false;
  }
  // Read after the item is listed: a loop about to wait either sees the item
  // or is seen waiting here.
  if (!q.waiting.load() || q.signalled.exchange(true)) return true;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(mgr->wakeup[1], &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(one))) return true;
  q.signalled.store(false);
  return false;
}

void mg_drain(struct mg_connection* c) {
  if (c == nullptr || c->is_listening || c->is_closing) return;
  if (c->is_lingering)
    c->is_closing = 1;
  else
    c->is_draining = 1;
  Touch(c);
}

void mg_close_in_order(struct mg_connection* c) {
  if (c == nullptr || c->is_listening || c->is_closing) return;
  mg_iobuf_del(&c->send, 0, c->send.len);
  // Marked lingering, the socket is read empty before it closes.
  if (!c->is_lingering && !c->is_udp && c->fd >= 0 && !c->is_connecting && ::shutdown(c->fd, SHUT_WR) == 0) {
    c->is_lingering = 1;
  }
  c->is_closing = 1;
  Touch(c);
}

void mg_unlisten(struct mg_connection* c) {
  if (c == nullptr || !c->is_listening || c->fd < 0) return;
  mg_mgr* mgr = c->mgr;
  if (c->is_ep_added && mgr->epfd >= 0) epoll_ctl(mgr->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  c->is_ep_added = 0;
  ::close(c->fd);
  c->fd = -1;
  c->is_closing = 1;
  Touch(c);
}

bool mg_mgr_wakeup(struct mg_mgr* mgr) {
  // Connection ids start at 1: id 0 reaches nobody and only ends the wait.
  return mg_wakeup(mgr, 0, nullptr, 0);
}

void mg_mgr_poll(struct mg_mgr* mgr, int ms) {
  MgrState* st = State(mgr);
  uint64_t now = NowMs();
  // Every connection is visited (and gets a poll event) once per interval;
  // in between a pass visits only the connections that had something to do.
  const uint64_t interval = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  const bool full = st == nullptr || now - st->last_poll_event >= interval;
  if (full && st != nullptr) st->last_poll_event = now;
  int timeout = SyncInterest(mgr, st, full, now, ms < 0 ? 0 : ms);
  int epfd = Epoll(mgr);
  if (st != nullptr && epfd >= 0 && mgr->wakeup[0] >= 0 && !st->wakeup_added) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, mgr->wakeup[0], &ev) == 0) st->wakeup_added = true;
  }
  int ready = 0;
  if (st == nullptr || epfd < 0) {
    if (timeout > 0) usleep(static_cast<useconds_t>(timeout) * 1000u);
  } else {
    if (st->events.size() < 256) st->events.resize(256);
    if (st->wakeup_added && WakeupsBeforeWait(st)) timeout = 0;
    do {
      ready = epoll_wait(epfd, st->events.data(), static_cast<int>(st->events.size()), timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) ready = 0;
  }

  // Wake-ups first, so replies they queue go out in this pass.
  if (st != nullptr && mgr->wakeup[0] >= 0) {
    bool readable = false;
    for (int i = 0; i < ready; ++i) readable = readable || st->events[i].data.ptr == nullptr;
    DeliverWakeups(mgr, st, readable);
  }

  for (int i = 0; i < ready; ++i) {
    auto* c = static_cast<mg_connection*>(st->events[i].data.ptr);
    if (c == nullptr) continue;
    uint32_t re = st->events[i].events;
    if (re == 0 || c->is_closing) continue;
    Touch(c);
    if (c->is_connecting) {
      FinishConnect(c);
      continue;
    }
    if (c->is_listening && !c->is_udp) {
      if (re & EPOLLIN) DoAccept(c);
      continue;
    }
    if (c->is_udp) {
      // EPOLLERR carries an ICMP refusal; reading reports (and clears) it.
      if (re & (EPOLLIN | EPOLLERR)) DoReadUdp(c);
      continue;
    }
    if (c->is_lingering) {
      LingerRead(c, NowMs());
      continue;
    }
    if (!c->is_draining && (re & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) DoReadTcp(c);
    // A hang-up or error with bytes still queued: the write reports it.
    if (!c->is_closing && c->send.len > 0 && (re & (EPOLLOUT | EPOLLHUP | EPOLLERR))) DoWrite(c);
    if (!c->is_closing && c->is_draining && c->send.len == 0 && (re & (EPOLLHUP | EPOLLERR))) {
      c->is_closing = 1;
    }
  }

  now = NowMs();
  std::vector<mg_connection*> sweep = TakeSweep(mgr, st, full);
  for (size_t i = 0; i < sweep.size(); ++i) {
    mg_connection* c = sweep[i];
    if (c->is_resolving && !c->is_closing) {
      auto* info = static_cast<ClientInfo*>(c->internal);
      c->internal = nullptr;
      if (info != nullptr) {
        Url u = info->url;
        delete info;
        StartConnect(c, u);
      } else {
        c->is_resolving = 0;
      }
    }
    if (c->is_closing) continue;
    if (c->is_lingering) {
      LingerDue(c, now);
      continue;
    }
    // A draining accepted connection whose peer takes nothing: its queue
    // is not kept for ever (outbound ones end at their own deadlines).
    if (c->is_accepted && c->is_draining && c->send.len > 0 && !c->is_udp && now >= c->last_io + MG_LINGER_MS) {
      c->is_closing = 1;
      continue;
    }
    // Requests held back behind a reply that went out since.
    if (c->is_rescan) {
      c->is_rescan = 0;
      if (!c->is_hold) {
        HttpTakeAll(c, false);
        HttpRefuseStuck(c);
      }
    }
    if (full) Call(c, MG_EV_POLL, &now);
    if (c->send.len > 0 && !c->is_closing) DoWrite(c);
  }
  // Connections touched during that sweep (bytes sent to another one) join it,
  // and so do those a write event here touches: the list grows as it is walked.
  if (st != nullptr) {
    for (size_t i = 0; i < st->touched.size(); ++i) {
      mg_connection* c = st->touched[i];
      c->is_touched = 0;
      if (c->send.len > 0 && !c->is_closing) DoWrite(c);
      sweep.push_back(c);
    }
    st->touched.clear();
  }

  std::sort(sweep.begin(), sweep.end());
  sweep.erase(std::unique(sweep.begin(), sweep.end()), sweep.end());
  for (mg_connection* c : sweep) {
    if (!c->is_udp && !c->is_listening) FinishHalfClosed(c);
    if (!c->is_closing && !c->is_lingering && c->is_draining && (c->send.len == 0 || c->is_udp)) {
      StartLinger(c, now);
    }
    if (c->is_closing) {
      CloseConnection(mgr, c);
    } else if (!c->is_lingering || c->ep_mask != EPOLLIN) {
      Touch(c);  // the next pass brings its interest up to date
    }
  }
  TrimAfterRelease(now);
}

void mg_mgr_free(struct mg_mgr* mgr) {
  while (mgr->conns != nullptr) {
    mg_connection* c = mgr->conns;
    c->is_closing = 1;
    CloseConnection(mgr, c);
  }
  if (mgr->wakeup[0] >= 0) ::close(mgr->wakeup[0]);
  if (mgr->wakeup[1] >= 0 && mgr->wakeup[1] != mgr->wakeup[0]) ::close(mgr->wakeup[1]);
  mgr->wakeup[0] = mgr->wakeup[1] = -1;
  if (mgr->epfd >= 0) ::close(mgr->epfd);
  mgr->epfd = -1;
  delete static_cast<MgrState*>(mgr->internal);
  mgr->internal = nullptr;
}

// ---- HTTP ----

int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm) {
  std::memset(hm, 0, sizeof(*hm));
  // Head end and byte check.
  size_t end = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if ((ch < 0x20 && ch != '\r' && ch != '\n' && ch != '\t') || ch == 0x7f) return -1;
    if (ch == '\n') {
      if (i + 1 < len && s[i + 1] == '\n') {
        end = i + 2;
        break;
      }
      if (i + 2 < len && s[i + 1] == '\r' && s[i + 2] == '\n') {
        end = i + 3;
        break;
      }
    }
  }
  if (end == 0) return 0;
  // Lines of the head.
  std::vector<std::pair<size_t, size_t>> lines;
  size_t pos = 0;
  while (pos < end) {
    size_t e = pos;
    while (e < end && s[e] != '\n') ++e;
    size_t le = e;
    if (le > pos && s[le - 1] == '\r') --le;
    if (le > pos) lines.emplace_back(pos, le);
    pos = e + 1;
  }
  if (lines.empty()) return -1;
  // Start line: three parts separated by single spaces.
  const char* l = s + lines[0].first;
  size_t ll = lines[0].second - lines[0].first;
  size_t sp1 = 0;
  while (sp1 < ll && l[sp1] != ' ') ++sp1;
  if (sp1 == 0 || sp1 >= ll) return -1;
  size_t sp2 = sp1 + 1;
  while (sp2 < ll && l[sp2] != ' ') ++sp2;
  mg_str a = mg_str_n(l, sp1);
  mg_str b = mg_str_n(l + sp1 + 1, sp2 - sp1 - 1);
  mg_str c = sp2 < ll ? mg_str_n(l + sp2 + 1, ll - sp2 - 1) : mg_str_n(l + ll, 0);
  if (b.len == 0) return -1;
  if (a.len >= 5 && std::memcmp(a.buf, "HTTP/", 5) == 0) {
    // Status line.
    if (b.len != 3) return -1;
    for (size_t i = 0; i < 3; ++i)
      if (b.buf[i] < '0' || b.buf[i] > '9') return -1;
    hm->proto = a;
    hm->uri = b;
    hm->method = c;
  } else {
    for (size_t i = 0; i < a.len; ++i) {
      unsigned char ch = static_cast<unsigned char>(a.buf[i]);
      if (!(isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr)) return -1;
    }
    if (c.len < 5 || std::memcmp(c.buf, "HTTP/", 5) != 0) return -1;
    for (size_t i = 0; i < c.len; ++i)
      if (c.buf[i] == ' ') return -1;
    hm->method = a;
    hm->proto = c;
    const char* q = static_cast<const char*>(std::memchr(b.buf, '?', b.len));
    if (q != nullptr) {
      hm->uri = mg_str_n(b.buf, static_cast<size_t>(q - b.buf));
      hm->query = mg_str_n(q + 1, b.len - static_cast<size_t>(q - b.buf) - 1);
    } else {
      hm->uri = b;
    }
  }
  size_t n = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const char* h = s + lines[i].first;
    size_t hl = lines[i].second - lines[i].first;
    if (h[0] == ' ' || h[0] == '\t') return -1;  // folded lines are ambiguous
    const char* colon = static_cast<const char*>(std::memchr(h, ':', hl));
    if (colon == nullptr || colon == h) return -1;
    size_t nl = static_cast<size_t>(colon - h);
    for (size_t k = 0; k < nl; ++k)
      if (h[k] == ' ' || h[k] == '\t') return -1;
    if (n >= MG_MAX_HTTP_HEADERS) return -1;
    size_t vs = nl + 1;
    while (vs < hl && (h[vs] == ' ' || h[vs] == '\t')) ++vs;
    size_t ve = hl;
    while (ve > vs && (h[ve - 1] == ' ' || h[ve - 1] == '\t')) --ve;
    hm->headers[n].name = mg_str_n(h, nl);
    hm->headers[n].value = mg_str_n(h + vs, ve - vs);
    ++n;
  }
  hm->head = mg_str_n(s, end);
  size_t body = 0;
  mg_str* cl = mg_http_get_header(hm, "Content-Length");
  if (cl != nullptr) {
    uint64_t v = 0;
    bool ok = cl->len > 0;
    for (size_t i = 0; ok && i < cl->len; ++i) {
      if (cl->buf[i] < '0' || cl->buf[i] > '9' || v > (UINT64_MAX - 9) / 10)
        ok = false;
      else
        v = v * 10 + static_cast<unsigned>(cl->buf[i] - '0');
    }
    if (ok) body = v > SIZE_MAX - end ? SIZE_MAX - end : static_cast<size_t>(v);
  } else if (hm->proto.len && hm->uri.len == 3 && hm->proto.buf == s) {
    // A response without a length runs to the end of what is there.
    body = len - end;
  }
  hm->body = mg_str_n(s + end, body);
  hm->message = mg_str_n(s, end + body);
  return static_cast<int>(end);
}

struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name) {
  for (auto& h : hm->headers) {
    if (h.name.len == 0) break;
    if (CaseEq(h.name, name)) return &h.value;
  }
  return nullptr;
}

int mg_http_status(const struct mg_http_message* hm) {
  int v = 0;
  for (size_t i = 0; i < hm->uri.len && i < 3; ++i) v = v * 10 + (hm->uri.buf[i] - '0');
  return v;
}

const char* mg_http_status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "OK";
  }
}

struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  mg_connection* c = mg_listen(mgr, url, fn, fn_data);
  if (c != nullptr) c->is_http = 1;
  return c;
}

struct mg_connection* mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  Url u;
  if (!ParseUrl(url, &u) || u.scheme != "http") return nullptr;
  std::string tcp = "tcp://" + (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;
  mg_connection* c = mg_connect(mgr, tcp.c_str(), fn, fn_data);
  if (c != nullptr) c->is_http = 1;
  return c;
}

void mg_http_reply_n(struct mg_connection* c, int status, const char* headers, const void* body, size_t len) {
  if (c == nullptr) return;
  char line[96];
  std::snprintf(line, sizeof(line), "HTTP/1.1 %d %s\r\n", status, mg_http_status_reason(status));
  std::string out = line;
  // The connection closes when the pending request asked for it or any
  // Connection header of the handler's says "close" (the peer reads them all
  // as one list); then the reply carries one Connection header, "close", in
  // place of the handler's.
  bool said = false;
  const bool said_close = HeaderLinesHaveToken(headers, "Connection", "close", &said);
  const bool close = (c->is_hold && c->is_close_after) || said_close;
  const bool keep = c->is_hold && c->is_keep_alive;
  if (said && close) {
    out += HeaderLinesWithout(headers, "Connection");
  } else if (headers != nullptr) {
    out += headers;
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (keep && !said) {
    out += "Connection: keep-alive\r\n";
  }
  out += "Content-Length: " + std::to_string(len) + "\r\n\r\n";
  if (len) out.append(static_cast<const char*>(body), len);
  mg_send(c, out.data(), out.size());
  if (c->is_hold && c->recv.len > 0) c->is_rescan = 1;
  c->is_hold = 0;
  c->is_close_after = 0;
  c->is_keep_alive = 0;
  if (close) c->is_draining = 1;
}

void mg_http_reply(struct mg_connection* c, int status, const char* headers, const char* fmt, ...) {
  if (c == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  std::string body;
  if (n > 0) {
    body.assign(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&body[0], body.size(), fmt, ap);
    body.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  mg_http_reply_n(c, status, headers, body.data(), body.size());
}

int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form) {
  size_t j = 0;
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < src_len; ++i) {
    if (j + 1 >= dst_len) return -1;
    char ch = src[i];
    if (ch == '%') {
      if (i + 2 >= src_len) return -1;
      int hi = hex(src[i + 1]);
      int lo = hex(src[i + 2]);
      if (hi < 0 || lo < 0) return -1;
      dst[j++] = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (is_form && ch == '+') {
      dst[j++] = ' ';
    } else {
      dst[j++] = ch;
    }
  }
  if (j >= dst_len) return -1;
  dst[j] = '\0';
  return static_cast<int>(j);
}

}  // extern "C"
