// The event loop's HTTP body framing (Content-Length, chunked, and for
// responses the end of the connection) as peers deliver it: the input goes
// over loopback, once whole and once in pieces cut where the first bytes
// choose, to an HTTP server of a fresh manager (requests) or from a server
// to an HTTP client of a fresh manager (responses). Both deliveries must
// hand over the same messages; each message's parts lie inside it and a
// Content-Length body is as long as its header says. Only the target's own
// peer counts: another program's connection that reaches a loopback port
// of the target is left out, so a difference is always a framing fault. A
// request may choose the reply's Connection header.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mongoose.h"

namespace {

struct Seen {
  std::vector<std::string> messages;  // method, uri and body of each
  uint16_t peer_port = 0;             // server side: the port of our own peer on 127.0.0.1
};

// A connection of the manager that carries our own peer's bytes: the client
// itself, or the server side of our peer's connection.
bool Own(const mg_connection* c) {
  if (c->is_listening) return false;
  if (c->is_client) return true;
  const auto* seen = static_cast<const Seen*>(c->fn_data);
  static const uint8_t kLoopback[4] = {127, 0, 0, 1};
  return !c->rem.is_ip6 && std::memcmp(c->rem.ip, kLoopback, 4) == 0 && c->rem.port == seen->peer_port;
}

bool Inside(const mg_str& s, const mg_str& outer) {
  return s.len == 0 || (s.buf >= outer.buf && s.buf + s.len <= outer.buf + outer.len);
}

void OnEvent(mg_connection* c, int ev, void* ev_data) {
  if (c->is_listening) return;
  if (!Own(c)) {
    c->is_closing = 1;  // a stranger's connection
    return;
  }
  if (ev != MG_EV_HTTP_MSG) return;
  auto* hm = static_cast<mg_http_message*>(ev_data);
  if (!Inside(hm->head, hm->message) || !Inside(hm->body, hm->message)) __builtin_trap();
  if (hm->head.len + hm->body.len != hm->message.len) __builtin_trap();
  if (mg_str* cl = mg_http_get_header(hm, "Content-Length")) {
    if (std::strtoull(std::string(cl->buf, cl->len).c_str(), nullptr, 10) != hm->body.len) __builtin_trap();
  }
  auto* seen = static_cast<Seen*>(c->fn_data);
  seen->messages.push_back(std::string(hm->method.buf, hm->method.len) + " " + std::string(hm->uri.buf, hm->uri.len) +
                           " " + std::string(hm->body.buf, hm->body.len));
  if (c->is_client) return;
  // A request's "Reply-Connection" header becomes the reply's Connection
  // header, which the connection then follows.
  std::string headers;
  if (mg_str* want = mg_http_get_header(hm, "Reply-Connection"))
    headers = "Connection: " + std::string(want->buf, want->len) + "\r\n";
  mg_http_reply(c, 200, headers.empty() ? nullptr : headers.c_str(), "%u", static_cast<unsigned>(hm->body.len));
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Reads whatever is waiting without blocking (the replies of the server).
void Drain(int fd) {
  char b[4096];
  while (recv(fd, b, sizeof(b), MSG_DONTWAIT) > 0) {
  }
}

void Close(int fd) {
  linger l{1, 0};  // no TIME_WAIT left behind per input
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

// Sends the pieces, letting the loop read after each, then ends the stream
// and polls until the manager's connection is gone (bounded).
void Deliver(mg_mgr* mgr, int peer, const std::string& input, const std::vector<size_t>& cuts) {
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut > from && send(peer, input.data() + from, cut - from, MSG_NOSIGNAL) < 0) break;
    from = cut;
    for (int i = 0; i < 2; ++i) mg_mgr_poll(mgr, 0);
    Drain(peer);
  }
  shutdown(peer, SHUT_WR);
  for (int i = 0; i < 200; ++i) {
    mg_mgr_poll(mgr, 1);
    Drain(peer);
    bool open = false;
    for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) open = open || Own(c);
    if (!open) break;
  }
}

// Each delivery returns false when its own sockets cannot be set up (a busy
// machine out of ports or descriptors): the input is skipped then.
bool AsServer(const std::string& input, const std::vector<size_t>& cuts, std::vector<std::string>* messages) {
  Seen seen;
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg_connection* l = mg_http_listen(&mgr, "http://127.0.0.1:0", OnEvent, &seen);
  const int peer = l == nullptr ? -1 : socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(l == nullptr ? 0 : l->loc.port);
  const bool ready = peer >= 0 && connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (ready) {
    seen.peer_port = LocalPort(peer);
    mg_mgr_poll(&mgr, 0);  // accept
    Deliver(&mgr, peer, input, cuts);
  }
  mg_mgr_free(&mgr);
  if (peer >= 0) Close(peer);
  *messages = seen.messages;
  return ready;
}

bool AsClient(const std::string& input, const std::vector<size_t>& cuts, std::vector<std::string>* messages) {
  Seen seen;
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(server, 1) != 0) {
    if (server >= 0) close(server);
    return false;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(LocalPort(server)) + "/";
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  mg_connection* c = mg_http_connect(&mgr, url.c_str(), OnEvent, &seen);
  // resolve and connect; the accept waits at most a second for our client
  // (another program's connection to the port is turned away)
  int peer = -1;
  for (int i = 0; c != nullptr && peer < 0 && i < 100; ++i) {
    mg_mgr_poll(&mgr, 1);
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, 10) != 1) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const int fd = accept(server, reinterpret_cast<sockaddr*>(&from), &len);
    if (fd < 0) continue;
    const mg_connection* mine = nullptr;
    for (const mg_connection* k = mgr.conns; k != nullptr; k = k->next) mine = k->is_client ? k : mine;
    // The client's port from its socket: its connect may still be in progress.
    if (mine != nullptr && mine->fd >= 0 && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
        ntohs(from.sin_port) == LocalPort(mine->fd))
      peer = fd;
    else
      Close(fd);
  }
  close(server);
  if (peer >= 0) Deliver(&mgr, peer, input, cuts);
  mg_mgr_free(&mgr);
  if (peer >= 0) Close(peer);
  *messages = seen.messages;
  return peer >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 16384) return 0;
  const bool responses = data[0] & 1;
  const unsigned pieces = 1 + (data[0] >> 1) % 8;
  const unsigned seed = data[1] | (data[2] << 8);
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  std::vector<size_t> cuts;
  for (unsigned i = 1; i < pieces; ++i) cuts.push_back((seed * 2654435761u + i * 40503u) % (input.size() + 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(input.size());
  const auto run = responses ? AsClient : AsServer;
  std::vector<std::string> whole, split;
  if (!run(input, {input.size()}, &whole) || !run(input, cuts, &split)) return 0;
  if (whole != split) __builtin_trap();
  return 0;
}
