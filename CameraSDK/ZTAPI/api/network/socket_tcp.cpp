/*
 * Runs one TCP socket as a connecting client or as a listener, with at most one background thread
 * that either receives or accepts. A client goes through InitSock, an optional BindSock and
 * Connect before Send, DoRequest or RecvBuff; a listener is set up in one call. The descriptor
 * sits in the atomic sock, which the thread loops read again on each turn, so CloseSock stops them
 * by putting -1 there. Closing is shared work: while the thread is active the descriptor is parked
 * in pending_close under close_mu, and the ending thread closes it.
 */
#include "socket_tcp.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "common.h"
#include "socket_udp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

std::atomic<uint32_t> SocketTcp::reqid_{0};

namespace {

// ToIPPort takes a sockaddr_storage, so the smaller IPv4 address is copied into a zeroed one
// instead of being cast.
std::string addrText(const sockaddr_in& a, bool with_port) {
  sockaddr_storage ss{};
  std::memcpy(&ss, &a, sizeof(a));
  return ToIPPort(&ss, with_port);
}

// The steady clock keeps receive time limits right when the system time is changed.
long long elapsedMs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Skips 0xFFFFFFFF and 0 when the counter wraps. With the counter at 0xFFFFFFFF, the first fetch
// gives that value, the second gives 0 and the third gives 1, which is returned. The order of the
// two tests matters, since the value after 0xFFFFFFFF is 0. A fresh process starts with 1 for the
// same reason.
uint32_t SocketTcp::gen_req_id() {
  uint32_t id = reqid_.fetch_add(1);
  if (id == 0xFFFFFFFFu) id = reqid_.fetch_add(1);
  if (id == 0) id = reqid_.fetch_add(1);
  return id;
}

SocketTcp::SocketTcp() = default;

// Last step of the background thread. Clearing thread_active and closing the parked descriptor
// happen under one lock, so CloseSock either parks its descriptor before this runs or sees the
// flag cleared and closes it itself.
void SocketTcp::threadEnded() {
  std::lock_guard<std::mutex> g(close_mu);
  thread_active = false;
  if (pending_close >= 0) {
    if (close(pending_close) != 0) LOG_E << "SOCKET  close error:" << strerror(errno);
    pending_close = -1;
  }
}

// CloseSock comes first because the loops run until sock or accepting changes; joining before that
// would wait on a thread with no reason to stop. The join itself keeps the thread from using
// members that are about to be destroyed.
SocketTcp::~SocketTcp() {
  CloseSock();
  try {
    if (recv_thread.joinable()) recv_thread.join();
  } catch (const std::system_error& e) {
    LOG_E << "Caught a system_error:" << e.what();
  }
}

// Options that fail are logged and do not stop the set-up. The timeout is in milliseconds and is
// applied to both directions, so 3000 gives 3 s for a blocked send and for a blocked recv.
bool SocketTcp::SetSock(int timeout) {
  int fd = sock;
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    LOG_E << "setsockopt(SO_REUSEADDR) failed, errno=" << errno << " " << strerror(errno);
  int snd = 0;
  socklen_t len = sizeof(snd);
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0)
    LOG_E << "getsockopt(SO_SNDBUF) failed, errno=" << errno << " " << strerror(errno);
  // Asks for 128 times the size the kernel reports. The kernel may grant less, and the log line
  // below shows the size asked for.
  int want = snd * 128;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want)) != 0)
    LOG_E << "setsockopt(SO_SNDBUF) failed, errno=" << errno << " " << strerror(errno);
  timeval tv{};
  tv.tv_sec = timeout / 1000;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
    LOG_E << "setsockopt(SO_SNDTIMEO) failed, errno=" << errno << " " << strerror(errno);
  // With this option a blocked recv comes back with EAGAIN, which gives the receive loops the
  // chance to compare the elapsed time with their own limit.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
    LOG_E << "setsockopt(SO_RCVTIMEO) failed, errno=" << errno << " " << strerror(errno);
  LOG_I << "setsockopt(SO_SNDBUF) socket_SendBuf=" << want;
  return true;
}

// The port is also an output: a value below 1 asks the kernel for a free port, and the chosen
// number is written back. A port of 1 or more stays as it was given.
bool SocketTcp::BindSock(const std::string& ip, int& port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port < 0 ? 0 : port));
  inet_pton(AF_INET, ip.c_str(), &local.sin_addr);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    LOG_E << "bind localip failed, errno=" << errno << " " << strerror(errno);
    return false;
  }
  if (port < 1) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    std::string text;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0) text = ToIPPort(&ss, true);
    size_t colon = text.rfind(':');
    // The number is taken after the last colon, so a text ending in ":40112" gives 40112. If the
    // address could not be read, the text is empty and the port becomes 0.
    port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    LOG_W << "round bind tcp localport:" << port;
  }
  return true;
}

// Drops a socket that is still open, then prepares a new one and stores the peer address without
// connecting. A remote port of 0 or less is replaced by 9900 in the caller's variable as well.
bool SocketTcp::InitSock(const std::string& rip, int& remote_port, int timeout) {
  if (remote_port <= 0) remote_port = 9900;
  if (sock > 0) CloseSock();
  sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SetSock(timeout <= 0 ? 1000 : timeout);
  std::memset(&remote_addr, 0, sizeof(remote_addr));
  remote_addr.sin_family = AF_INET;
  remote_addr.sin_port = htons(static_cast<uint16_t>(remote_port));
  inet_pton(AF_INET, rip.c_str(), &remote_addr.sin_addr);
  return true;
}

bool SocketTcp::Connect(const sockaddr_in& addr) {
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is saved at once because the calls made while logging may change it.
    int err = errno;
    LOG_I << "Failed to connect to remote " << addrText(addr, true) << ", errno=" << err << " " << strerror(err);
    CloseSock();
    return false;
  }
  connected = true;
  return true;
}

// The order is fixed: the socket must exist before it is bound, and the local address must be
// bound before connecting, or the kernel would choose one. Both port arguments may come back
// changed.
bool SocketTcp::InitWithBindConn(const std::string& local_ip, const std::string& rip, int& local_port, int& remote_port,
                                 int timeout) {
  InitSock(rip, remote_port, timeout);
  if (!BindSock(local_ip, local_port)) {
    LOG_I << "SOCKET: BindSock error, local ip " << local_ip << " local port: " << local_port;
    CloseSock();
    return false;
  }
  // Connect has already closed the socket when it fails, so this branch only logs, unlike the bind
  // branch above.
  if (!Connect(remote_addr)) {
    LOG_I << "SOCKET: Connect error, remote ip " << rip << " remote port: " << remote_port;
    return false;
  }
  return true;
}

// True means that the kernel took all bytes, not that the peer has read them. After false, part of
// the message may already be on its way, so the stream can stand in the middle of a message.
bool SocketTcp::Send(const void* data, int length) {
  if (data == nullptr || length <= 0) {
    LOG_E << "msg is NULL or msg len <= 0";
    return false;
  }
  if (!connected) {
    LOG_E << "not connect before Send";
    return false;
  }
  // A blocking send can stop early (time-out, signal): the rest follows, so
  // a message is never reported sent when only a part left.
  const char* p = static_cast<const char*>(data);
  size_t left = static_cast<size_t>(length);
  while (left > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the process by default.
    ssize_t n = send(sock, p, left, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Sends one message and takes the first bytes that arrive as the reply, at most 1024 of them.
// Bytes that follow the answer in the same recv stay in the reply, and readFileHead depends on
// this. Results are 0, -1 for bad input, -2 for a failed send and -3 for a closed, failed or
// timed-out receive.
int SocketTcp::DoRequest(const void* data, int length, unsigned timeout, std::string& reply) {
  if (data == nullptr || length <= 0) {
    LOG_I << "sent failed, input param illegal, dlen=" << length << " when DoRequest";
    return -1;
  }
  if (!Send(data, length)) {
    LOG_I << "sent failed, errno=" << errno << " " << strerror(errno) << " , dlen=" << length << " when DoRequest";
    return -2;
  }
  auto t0 = std::chrono::steady_clock::now();
  char buf[1024];
  for (;;) {
    std::memset(buf, 0, sizeof(buf));
    ssize_t n = recv(sock, buf, sizeof(buf), 0);
    if (n > 0) {
      reply.assign(buf, static_cast<size_t>(n));
      return 0;
    }
    if (n == 0) {
      LOG_I << "tcp socket server closed";
      return -3;
    }
    int err = errno;
    // Time is checked only after a recv that brought nothing, so the real wait can exceed the
    // limit by up to one socket receive timeout.
    if (elapsedMs(t0) >= static_cast<long long>(timeout)) {
      LOG_I << "recv timeout when DoRequest";
      return -3;
    }
    if (err != EAGAIN && err != EINTR) {
      LOG_I << "errno=" << err << " " << strerror(err) << " recv num:" << n << " error when DoRequest";
      return -3;
    }
    LOG_I << " retry ";
  }
}

// With whole set, it loops until size bytes are in; otherwise the first bytes end it. For size 24
// and arrivals of 10 and 14, whole mode returns after the second and the other mode after the
// first, with 10 in received. The count is updated on each arrival, so it is also right after a
// failure.
int SocketTcp::RecvBuff(void* buffer, int size, unsigned timeout, bool whole, int* received) {
  if (received != nullptr) *received = 0;
  if (buffer == nullptr || size <= 0) {
    LOG_E << "recvbuff failed, input param illegal, len=" << size << " when RecvBuff";
    return -1;
  }
  auto t0 = std::chrono::steady_clock::now();
  char* out = static_cast<char*>(buffer);
  int filled = 0;
  while (filled < size) {
    ssize_t n = recv(sock, out + filled, static_cast<size_t>(size - filled), 0);
    if (n > 0) {
      filled += static_cast<int>(n);
      if (received != nullptr) *received = filled;
      if (!whole) return 0;
      continue;
    }
    if (n == 0) {
      LOG_E << "tcp socket server closed";
      return -3;
    }
    int err = errno;
    if (elapsedMs(t0) >= static_cast<long long>(timeout)) {
      LOG_E << "recv timeout when RecvBuff";
      return -3;
    }
    if (err != EAGAIN && err != EINTR) {
      LOG_E << "errno=" << err << " " << strerror(err) << " recv num:" << n << " error when RecvBuff";
      return -3;
    }
    LOG_E << " retry ";
  }
  return 0;
}

// Throws away input that is already waiting, so that it cannot be taken for the answer to a later
// request. The zero timeval makes select a poll, and the loop ends as soon as nothing is readable.
void SocketTcp::CleanSocketBuff() {
  while (sock > 0) {
    int fd = sock;
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    timeval tv{};
    if (select(fd + 1, &rs, nullptr, nullptr, &tv) <= 0) return;
    char buf[1024] = {0};
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    LOG_I << "clean buffer recv num:" << n << " buff:" << std::string(buf, static_cast<size_t>(n));
  }
}

void SocketTcp::StartSyncRecvCharMsg(TcpRecvCallback cb, void* user, unsigned timeout) {
  if (!cb) {
    LOG_E << "msgcb is null, please check first";
    return;
  }
  recv_callback = std::move(cb);
  user_data = user;
  if (recv_thread.joinable()) recv_thread.join();
  {
    // The flag is set before the thread exists, so a CloseSock that comes right after the start
    // already leaves the descriptor to the thread.
    std::lock_guard<std::mutex> g(close_mu);
    thread_active = true;
  }
  recv_thread = std::thread([this, timeout]() mutable {
    runContained("tcp receive thread", [&] { RecvSyncMsgTimeout(timeout); });
    threadEnded();
  });
  setThreadName(recv_thread, "api_tcp_sync_recv_");
}

// Thread body that reports each select round to the callback. A timeout of 0 becomes 500 ms, and
// 1500 is split into 1 s and 500000 us. The callback gets null pointers and length 0 when no data
// came, so it must accept them; its return value is not used.
void SocketTcp::RecvSyncMsgTimeout(unsigned& timeout) {
  if (timeout == 0) timeout = 500;
  timeval wait{};
  wait.tv_sec = timeout / 1000;
  wait.tv_usec = (timeout % 1000) * 1000;
  LOG_W << " RecvCharUdpMsg tcp thread start..., threadid:" << std::this_thread::get_id()
        << "  socket select timeout_s:" << wait.tv_sec << "  timeout_us:" << wait.tv_usec;
  std::string from = addrText(remote_addr, false);
  char buf[1024];
  while (sock > 0) {
    int fd = sock;
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    // select may change its timeval on Linux, so each round starts from a fresh copy.
    timeval tv = wait;
    int r = select(fd + 1, &rs, nullptr, nullptr, &tv);
    int len = 0;
    if (r <= 0) {
      recv_callback(nullptr, nullptr, len, this, user_data);
    } else if (sock < 0) {
      LOG_E << "socket maybe close so break while";
      recv_callback(nullptr, nullptr, len, this, user_data);
      break;
    } else if (FD_ISSET(fd, &rs)) {
      std::memset(buf, 0, sizeof(buf));
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 1) {
        LOG_I << "socket recvfrom return -1";
        recv_callback(nullptr, nullptr, len, this, user_data);
        // A peer that closed keeps the socket readable; do not spin.
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout > 50 ? 50 : timeout));
      } else {
        len = static_cast<int>(n);
        recv_callback(from.c_str(), reinterpret_cast<unsigned char*>(buf), len, this, user_data);
      }
    }
  }
  LOG_I << "RecvCharUdpMsg tcp thread exit..., threadid:" << std::this_thread::get_id();
}

// Binds and listens before the thread starts, so a caller that gets true has a port that takes
// connections. A port below 1 becomes 9901. The listening text is built once and passed with each
// accepted client.
bool SocketTcp::InitWithBindListen(const std::string& local_ip, int& port, TcpAcceptCallback cb, int timeout) {
  if (port < 1) port = 9901;
  if (sock > 0) CloseSock();
  sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock < 0) {
    LOG_E << "SOCKET: create socket error";
    return false;
  }
  SetSock(timeout < 1 ? 1000 : timeout);
  if (!BindSock(local_ip, port)) {
    LOG_E << "SOCKET: BindSock error, local ip " << local_ip << " local port: " << port;
    CloseSock();
    return false;
  }
  if (listen(sock, 1024) != 0) {
    LOG_E << "SOCKET: listen error, local ip " << local_ip << " local port: " << port;
    CloseSock();
    return false;
  }
  accept_callback = std::move(cb);
  listen_text = local_ip + ":" + std::to_string(port);
  accepting = 1;
  if (recv_thread.joinable()) recv_thread.join();
  {
    std::lock_guard<std::mutex> g(close_mu);
    thread_active = true;
  }
  recv_thread = std::thread([this] {
    runContained("tcp accept thread", [this] { StartAcceptClient(); });
    threadEnded();
  });
  setThreadName(recv_thread, "api_tcp_accept_");
  return true;
}

void SocketTcp::StartAcceptClient() {
  LOG_I << " tcp thread start...";
  while (accepting == 1) {
    int fd = sock;
    if (fd < 0) break;
    // Wait with a bound so closing the socket always ends this thread.
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    timeval tv{0, 200000};
    if (select(fd + 1, &rs, nullptr, nullptr, &tv) <= 0) continue;
    int client = accept(fd, nullptr, nullptr);
    if (client < 0) {
      if (accepting == 1) LOG_E << "SOCKET: accpet error";
      continue;
    }
    // The client handle passes to the callback and is not closed by this loop afterwards. If
    // listening was stopped between select and this point, nobody would own the handle, so it is
    // closed here.
    if (accepting == 1 && accept_callback) {
      accept_callback(client, listen_text.c_str());
    } else {
      close(client);
    }
  }
  LOG_I << " tcp thread exit...";
}

// Makes a single send and returns its result, so the count may be lower than length and the caller
// has to compare them.
long SocketTcp::SendToClient(long client, const void* data, int length) {
  if (client >= 0 && length > 0 && data != nullptr)
    return static_cast<long>(send(static_cast<int>(client), data, static_cast<size_t>(length), MSG_NOSIGNAL));
  // The message is shown only when its bytes can be read safely.
  std::string msg = (data != nullptr && length > 0) ? std::string(static_cast<const char*>(data), length) : "";
  LOG_E << "input param illegal error when SendToClient, client_sock_id:" << client << " msg:" << msg
        << " len:" << length;
  return -1;
}

// Fills the buffer completely or fails. For a size of 1500, a first recv of 1024 bytes leaves 476
// to be taken. Any failure after the argument check also closes the client handle, so the caller
// must not use or close it after -3; after -1 it is untouched.
int SocketTcp::StartRecvFromClient(long client, void* buffer, int size, int timeout) {
  if (size <= 0 || buffer == nullptr || client < 0) {
    // The receive buffer holds nothing received yet, so no message bytes are shown.
    LOG_E << "input param illegal error when StartRecvFromClient, client_sock_id:" << client << " msg:"
          << " len:" << size;
    return -1;
  }
  if (timeout < 0) timeout = 2000;
  auto t0 = std::chrono::steady_clock::now();
  char* out = static_cast<char*>(buffer);
  int filled = 0;
  auto fail = [&]() {
    shutdown(static_cast<int>(client), SHUT_RDWR);
    if (close(static_cast<int>(client)) != 0) LOG_E << "SOCKET  close error:" << strerror(errno);
    return -3;
  };
  while (filled < size) {
    char piece[1024] = {0};
    ssize_t n = recv(static_cast<int>(client), piece, sizeof(piece), 0);
    if (n > 0) {
      int take = static_cast<int>(n) < size - filled ? static_cast<int>(n) : size - filled;
      std::memcpy(out + filled, piece, static_cast<size_t>(take));
      filled += take;
      continue;
    }
    if (n == 0) {
      LOG_E << "tcp sockt closed...";
      return fail();
    }
    int err = errno;
    if (elapsedMs(t0) >= timeout) {
      LOG_E << "recv timeout...";
      return fail();
    }
    if (err != EAGAIN && err != EINTR) {
      LOG_E << "errno=" << err << " " << strerror(err) << " recv num:" << n << " error when StartRecvFromClient";
      return fail();
    }
    LOG_E << " retry ";
  }
  return 0;
}

// May be called repeatedly and from the background thread itself. The exchange hands the
// descriptor to just one caller; later calls find -1 and return.
void SocketTcp::CloseSock() {
  accepting = 0;
  int fd = sock.exchange(-1);
  if (fd < 0) return;
  // Shutdown wakes a thread blocked in select or recv on this socket, while the descriptor number
  // stays reserved until close.
  shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> g(close_mu);
    // The background thread closes directly when it calls this itself, since it is then not
    // waiting on the descriptor. Other callers leave the close to threadEnded.
    if (thread_active && recv_thread.get_id() != std::this_thread::get_id()) {
      if (pending_close >= 0) close(pending_close);
      pending_close = fd;
      return;
    }
  }
  if (close(fd) != 0) LOG_E << "SOCKET  close error:" << strerror(errno);
}

}  // namespace ZTAPI
