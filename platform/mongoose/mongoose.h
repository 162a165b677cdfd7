// A small epoll(7)-based event loop with the Mongoose-style calls the result
// dispatcher uses: event manager, TCP/UDP listeners and clients, an HTTP/1.1
// server and client, and cross-thread wake-ups of one connection.
//
// Everything except mg_wakeup runs on the thread that polls the manager.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A text slice; not NUL-terminated in general.
struct mg_str {
  const char* buf;
  size_t len;
};
struct mg_str mg_str_s(const char* s);  // NUL-terminated text; NULL gives {NULL,0}
struct mg_str mg_str_n(const char* s, size_t n);
// Byte-wise compare, then length (like strcmp); case-insensitive variant.
int mg_strcmp(struct mg_str a, struct mg_str b);
int mg_strcasecmp(struct mg_str a, struct mg_str b);

// Growable byte buffer: buf[0..len) holds data, size is the allocation.
struct mg_iobuf {
  unsigned char* buf;
  size_t size;
  size_t len;
};
// Inserts len bytes at ofs (buf may be NULL to insert zeros); returns the
// number inserted, 0 when memory runs out.
size_t mg_iobuf_add(struct mg_iobuf* io, size_t ofs, const void* buf, size_t len);
// Removes len bytes at ofs (clamped to the data); returns the bytes removed.
// A large buffer left mostly empty gives its memory back (buf may move).
size_t mg_iobuf_del(struct mg_iobuf* io, size_t ofs, size_t len);
void mg_iobuf_free(struct mg_iobuf* io);
// Bytes allocated to every mg_iobuf of the process now (receive and send
// queues included): what the kit holds for its connections.
size_t mg_iobuf_held(void);

// An IPv4 or IPv6 socket address; port in host byte order.
struct mg_addr {
  uint8_t ip[16];
  uint16_t port;
  bool is_ip6;
};
// "a.b.c.d:port" or "[v6]:port" into buf; returns buf.
char* mg_addr_str(const struct mg_addr* a, char* buf, size_t len);

// Events, in the order a connection usually sees them. ev_data:
enum {
  MG_EV_ERROR,     // const char *: the error text; a close event follows
  MG_EV_OPEN,      // NULL: the connection was just created
  MG_EV_POLL,      // uint64_t *: milliseconds since an arbitrary epoch (see mg_mgr_poll)
  MG_EV_RESOLVE,   // NULL: the client's address is resolved
  MG_EV_CONNECT,   // NULL: the client connection is established
  MG_EV_ACCEPT,    // NULL: a listener accepted this connection
  MG_EV_READ,      // long *: bytes just appended to c->recv
  MG_EV_WRITE,     // long *: bytes just written from c->send
  MG_EV_CLOSE,     // NULL: the connection is about to be freed
  MG_EV_HTTP_MSG,  // struct mg_http_message *: one complete request/response
  MG_EV_WAKEUP,    // struct mg_str *: bytes given to mg_wakeup
  MG_EV_ACCEPT_FAIL,  // const char *: errno's text; a listener ran out of
                      // descriptors or memory while accepting and rests (see
                      // MG_ACCEPT_BACKOFF_MS); no close follows
  MG_EV_USER          // first number free for users
};

struct mg_connection;
typedef void (*mg_event_handler_t)(struct mg_connection* c, int ev, void* ev_data);

struct mg_mgr {
  struct mg_connection* conns;  // every live connection, newest first
  uint64_t nextid;              // id of the next connection (ids start at 1)
  int wakeup[2];                // wake-up descriptor, the same in both (-1 until mg_wakeup_init)
  void* userdata;               // free for the owner
  int epfd;                     // kept by the kit (-1 until the first connection)
  void* internal;               // kept by the kit
};

#define MG_DATA_SIZE 32

struct mg_connection {
  struct mg_connection* next;
  struct mg_mgr* mgr;
  struct mg_addr loc;  // local address
  struct mg_addr rem;  // peer; on UDP the sender of the last datagram
  int fd;
  uint64_t id;  // unique and increasing within its manager
  struct mg_iobuf recv;
  struct mg_iobuf send;
  mg_event_handler_t fn;   // user handler; accepted connections inherit it
  void* fn_data;           // user data; accepted connections inherit it
  mg_event_handler_t pfn;  // protocol handler (HTTP), called before fn
  void* pfn_data;
  char data[MG_DATA_SIZE];  // free for the user
  void* internal;           // kept by the kit
  unsigned is_listening : 1;
  unsigned is_client : 1;
  unsigned is_accepted : 1;
  unsigned is_udp : 1;
  unsigned is_resolving : 1;
  unsigned is_connecting : 1;
  unsigned is_http : 1;
  unsigned is_draining : 1;   // close once the send queue is empty (an
                              // accepted connection lingers first, see
                              // MG_LINGER_MS); an accepted one whose peer
                              // takes none of the queue for MG_LINGER_MS
                              // closes then
  unsigned is_closing : 1;    // close at the end of this poll pass, at once
  unsigned is_hold : 1;       // a reply is pending: HTTP sets it when a request is
                              // handed over (mg_http_reply clears it), other
                              // handlers set and clear it themselves; a peer
                              // that half-closes meanwhile is kept (not read)
                              // until it clears, then drained and closed
  unsigned is_rescan : 1;     // HTTP: replied while more requests were buffered
  unsigned is_continued : 1;  // HTTP: "100 Continue" sent for the buffered request
  unsigned is_eof : 1;        // the peer closed its sending side; set before the
                              // last read event, which may carry no new bytes
  unsigned is_full : 1;       // the handler cannot take more now: the socket is
                              // not read until the handler clears it (a peer
                              // that sends on is slowed by TCP, not dropped);
                              // a peer that half-closes is kept until it clears
  unsigned is_close_after : 1;  // HTTP: the pending request asked to close after its
                                // reply (HTTP/1.0 without keep-alive, or
                                // "Connection: close"): mg_http_reply says so
                                // and drains the connection
  unsigned is_keep_alive : 1;   // HTTP: an HTTP/1.0 request asked to keep it open
  unsigned is_ep_added : 1;   // kept by the kit
  unsigned is_touched : 1;    // kept by the kit: listed for this pass's sweep
  unsigned is_lingering : 1;  // kept by the kit: drained, sending side shut,
                              // the peer's last bytes read and dropped until
                              // it closes; no events but the close event
  uint32_t ep_mask;           // kept by the kit: events registered with epoll
  uint64_t paused_until;      // kept by the kit: listener accept back-off
  uint64_t linger_until;      // kept by the kit: a lingering close ends by then
  uint64_t linger_heard;      // kept by the kit: when the lingering peer last sent
  size_t linger_dropped;      // kept by the kit: bytes dropped while lingering
  uint64_t last_io;           // kept by the kit: when the connection was opened or
                              // last read or wrote bytes (ms, the clock of MG_EV_POLL)
};

void mg_mgr_init(struct mg_mgr* mgr);
// One pass: waits up to ms for socket activity or a wake-up, does the I/O,
// gives a poll event to every connection when at least ms have passed since
// the last such round (so every connection sees one at least every ms while
// the loop runs), and frees those marked for closing. The wait does not grow
// with the number of idle connections.
void mg_mgr_poll(struct mg_mgr* mgr, int ms);
// Closes every connection (each gets its close event) and the wake-up pair.
void mg_mgr_free(struct mg_mgr* mgr);

// url: "tcp://host:port" or "udp://host:port" (host may be an IPv4/IPv6
// literal, a name, or empty for every address). NULL at once when the
// address cannot be bound, with errno telling why (EINVAL for a URL that
// cannot be used, EADDRNOTAVAIL for a host that does not resolve).
struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// Outbound "tcp://" or "udp://" connection. NULL only when the URL cannot be
// used at all; resolving and connecting happen while polling and end in a
// connect or an error event.
struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// TCP: queues the bytes. UDP: sends one datagram now (to the peer of a client,
// to the last sender on a listener). false when the bytes cannot be taken
// (also on a lingering connection).
bool mg_send(struct mg_connection* c, const void* buf, size_t len);
size_t mg_printf(struct mg_connection* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list ap);

// ---- wake-ups ----
// Enables mg_wakeup on this manager; false when no descriptor is left for it.
bool mg_wakeup_init(struct mg_mgr* mgr);
// Any thread: delivers MG_EV_WAKEUP with these bytes to connection conn_id on
// the loop thread; dropped when no such connection exists by then. Either way
// a running mg_mgr_poll returns at once. false when 1 MiB of wake-ups
// (their bytes and 8 per connection id) is already waiting for the loop.
bool mg_wakeup(struct mg_mgr* mgr, uint64_t conn_id, const void* buf, size_t len);
// Any thread: ends a running (or the next) mg_mgr_poll at once, no event.
bool mg_mgr_wakeup(struct mg_mgr* mgr);
// Loop thread, in any connection's event: ends c in order without its
// handler: c is read no more, what is queued goes out, then its sending side
// is shut and it lingers (see MG_LINGER_MS); one lingering already, whose
// end of stream went out, closes now. Taken up at the end of this pass.
void mg_drain(struct mg_connection* c);
// Loop thread: ends c at the end of this pass without lingering (a
// connection that gives its place up at once): what is still queued is
// dropped, its sending side is shut (the peer reads the end of stream) and
// what its socket holds is read and dropped before it closes, so the close
// is no reset. Nothing for listeners.
void mg_close_in_order(struct mg_connection* c);
// Loop thread: closes a listener's socket at once, so its address can be
// bound again before this pass ends; the connection itself (close event
// included) goes at the end of the pass. Nothing for other connections.
void mg_unlisten(struct mg_connection* c);

// ---- HTTP ----
#define MG_MAX_HTTP_HEADERS 40

struct mg_http_header {
  struct mg_str name;
  struct mg_str value;
};

struct mg_http_message {
  struct mg_str method, uri, query, proto;             // responses: proto "HTTP/1.1", uri the status
  struct mg_http_header headers[MG_MAX_HTTP_HEADERS];  // unused slots have empty names
  struct mg_str body;
  struct mg_str head;     // request/status line and headers, with the empty line
  struct mg_str message;  // head and body
};

// Parses a request or response head. <0 malformed (also more headers than
// MG_MAX_HTTP_HEADERS), 0 incomplete, else the head length. Body and
// message cover the bytes after the head that Content-Length asks for.
int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm);
// Header by name, case-insensitive; NULL when absent. Iterate over every
// header through hm->headers until a slot with an empty name.
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name);
// Status code of a parsed response.
int mg_http_status(const struct mg_http_message* hm);

// "http://host:port". Each complete request (chunked bodies decoded) is
// handed over as MG_EV_HTTP_MSG and removed from c->recv; no further request
// of that connection is taken up until mg_http_reply answers. Bytes left over
// reach the read event.
struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// "http://host:port/path": a client whose responses arrive as MG_EV_HTTP_MSG.
struct mg_connection* mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
// "HTTP/1.1 <status> <reason>\r\n" + headers (each ending in CR LF, may be
// NULL) + "Content-Length: n\r\n\r\n" + the formatted body. The answer to
// a request that asked to close (HTTP/1.0 without "Connection: keep-alive",
// or a "Connection: close" token) carries "Connection: close" and the
// connection closes once it is sent; an HTTP/1.0 request that asked to keep
// it gets "Connection: keep-alive". A Connection header in headers is kept
// and followed: one with a "close" token closes the connection after the
// reply also when the request asked to keep it; one without it, on a
// request that asked to close, is replaced by "Connection: close" (the
// connection closes, and the reply says so).
void mg_http_reply(struct mg_connection* c, int status, const char* headers, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The same with a body of raw bytes (zero bytes included).
void mg_http_reply_n(struct mg_connection* c, int status, const char* headers, const void* body, size_t len);
// Reason phrase of a status ("OK", "Bad Request", ...).
const char* mg_http_status_reason(int status);
// Percent-decoding (and '+' as space when is_form). Returns the decoded
// length (dst is NUL-terminated), or -1 on a malformed escape or when dst is
// too small.
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form);

// A listener whose accept fails for lack of descriptors or memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM) gets MG_EV_ACCEPT_FAIL and stops accepting for
// this long instead of spinning.
#define MG_ACCEPT_BACKOFF_MS 100

// An accepted TCP connection that drained (is_draining, or a half-closed peer
// answered) is not closed at once: closing a socket that still holds unread
// bytes, or gets some later, makes the kernel send a reset, which destroys
// replies the peer has not read yet. Its sending side is shut instead (the
// peer reads every byte, then the end of stream), and what the peer still
// sends is read and dropped until it closes. The socket closes then, or
// once the peer has acknowledged every byte and sent nothing for
// MG_LINGER_QUIET_MS, or after MG_LINGER_MS or MG_LINGER_BYTES dropped in
// all. The connection keeps its place among mgr->conns meanwhile; its close
// event comes when the socket closes. is_closing, errors and mg_mgr_free
// close at once; outbound connections close at once too. A draining
// accepted connection whose peer takes none of what is still queued for
// MG_LINGER_MS (it stopped reading) closes then, the rest of the queue
// dropped.
#define MG_LINGER_MS 10000
#define MG_LINGER_QUIET_MS 2000
#define MG_LINGER_BYTES (4u * 1024u * 1024u)

// Every accepted and every outbound TCP connection keeps TCP keep-alive (an
// accepted one takes it from its listener, with no Nagle delay): a peer
// silent for MG_KEEPALIVE_IDLE_S seconds is probed every
// MG_KEEPALIVE_INTVL_S seconds, and after MG_KEEPALIVE_CNT probes without an
// answer the connection fails ("socket read failed") and closes, so a peer
// that lost power or its cable leaves within two minutes.
#define MG_KEEPALIVE_IDLE_S 60
#define MG_KEEPALIVE_INTVL_S 10
#define MG_KEEPALIVE_CNT 6

// Most bytes buffered on one connection before it is closed with an error.
#define MG_MAX_RECV_SIZE (32u * 1024u * 1024u)

// An accepted connection with this many bytes queued that its peer has not
// taken yet is not read until the peer takes some, so a peer that sends and
// never reads is slowed by TCP instead of filling memory with replies; an
// HTTP server connection takes no further request meanwhile. While an HTTP
// server connection cannot take its next request (one is still answered,
// or its replies are backed up) it is read no further than that request.
#define MG_MAX_UNSENT (1u << 20)

#ifdef __cplusplus
}
#endif
