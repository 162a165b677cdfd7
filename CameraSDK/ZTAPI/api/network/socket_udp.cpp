/*
 * Wraps one IPv4 UDP socket: it sets up the descriptor, sends datagrams and requests, and receives
 * either on the caller's thread or on a thread of its own. A receive loop waits on the descriptor,
 * checks the datagram's length against its buffer and hands the bytes to the stored callback,
 * while the sender's address becomes the target of later unconnected sends. The descriptor and the
 * running flag are atomics shared between threads; addr_mu guards the remote address, and close_mu
 * guards the hand-over of the descriptor at closing. Stopping means CloseSock first and
 * JoinRecvThread second, as the destructor does.
 */
#include "socket_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "common.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
// Requested for both the send and the receive buffer. The system may grant less, so SetSock reads
// the receive size back and logs it.
const int kSockBuf = 26214400;
const unsigned kDefaultBuf = 1472;
const unsigned kLoopbackBuf = 9000;

// The split keeps tv_usec below one million, as select and the socket options require: 1500 ms
// becomes 1 s and 500000 us.
timeval toTimeval(unsigned ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}
}  // namespace

// A null address or a family other than IPv4 and IPv6 gives an empty string, and the port is
// appended only to a non-empty address.
std::string ToIPPort(const sockaddr_storage* addr, bool with_port) {
  if (addr == nullptr) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (addr->ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  } else if (addr->ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  std::string text = buf;
  if (with_port && !text.empty()) text += ":" + std::to_string(port);
  return text;
}

// Copies into a zeroed sockaddr_storage because ToIPPort takes that larger type; the family field
// comes along in the copy and picks the IPv4 branch.
static std::string addrText(const sockaddr_in& a, bool with_port) {
  sockaddr_storage ss{};
  std::memcpy(&ss, &a, sizeof(a));
  return ToIPPort(&ss, with_port);
}

SocketUdp::SocketUdp() = default;

// Returns a copy made under the lock, since a receive loop may be replacing the address with that
// of a new sender at the same moment.
sockaddr_in SocketUdp::remote() const {
  std::lock_guard<std::mutex> g(addr_mu);
  return remote_addr;
}

void SocketUdp::setRemote(const sockaddr_in& a) {
  std::lock_guard<std::mutex> g(addr_mu);
  remote_addr = a;
}

std::string SocketUdp::remoteText() const { return addrText(remote(), false); }

// Last step of the receive thread, run on that thread. Clearing thread_active and closing the
// parked descriptor under one lock leaves CloseSock two outcomes: it parks the descriptor before
// this runs, or it finds the thread gone and closes the descriptor itself.
void SocketUdp::threadEnded() {
  std::lock_guard<std::mutex> g(close_mu);
  thread_active = false;
  if (pending_close >= 0) {
    if (close(pending_close) != 0) LOG_I << "SOCKET  close error:" << strerror(errno);
    pending_close = -1;
  }
}

SocketUdp::~SocketUdp() {
  // Must come before the join: it clears running and wakes the loop, without which the join would
  // wait for a loop that has no reason to end.
  CloseSock();
  try {
    JoinRecvThread();
  } catch (const std::system_error& e) {
    LOG_E << "Caught a system_error:" << e.what();
  }
}

// Stops with false at the first failing option among those that return below; trouble with the
// blocking mode or the final receive buffer size is only logged.
bool SocketUdp::SetSock(int timeout, bool non_blocking) {
  static thread_local int save_log = 0, save_log_0 = 0, save_log_1 = 0, save_log_2 = 0, save_log_3 = 0, save_log_4 = 0;
  int fd = sock;
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    OV_REPEAT_FAIL(save_log, "setsockopt(SO_REUSEADDR) failed, errno=" << errno << " " << strerror(errno));
    return false;
  }
  OV_REPEAT_OK(save_log, "setsockopt(SO_REUSEADDR) failed, errno=");
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) {
    OV_REPEAT_FAIL(save_log_0, "getsockopt(SO_RCVBUF) failed, errno=" << errno << " " << strerror(errno));
    return false;
  }
  OV_REPEAT_OK(save_log_0, "getsockopt(SO_RCVBUF) failed, errno=");
  int size = kSockBuf;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
    OV_REPEAT_FAIL(save_log_1, "setsockopt(SO_SNDBUF) failed, errno=" << errno << " " << strerror(errno));
    return false;
  }
  OV_REPEAT_OK(save_log_1, "setsockopt(SO_SNDBUF) failed, errno=");
  timeval tv{};
  tv.tv_sec = timeout / 1000;  // whole seconds only
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    OV_REPEAT_FAIL(save_log_2, "setsockopt(SO_SNDTIMEO) failed, errno=" << errno << " " << strerror(errno));
    return false;
  }
  OV_REPEAT_OK(save_log_2, "setsockopt(SO_SNDTIMEO) failed, errno=");
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    OV_REPEAT_FAIL(save_log_3, "setsockopt(SO_RCVTIMEO) failed, errno=" << errno << " " << strerror(errno));
    return false;
  }
  OV_REPEAT_OK(save_log_3, "setsockopt(SO_RCVTIMEO) failed, errno=");
  int flags = fcntl(fd, F_GETFL, 0);
  if (non_blocking) {
    // The blocking mode is added to the flags already set, so other flags survive.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
      LOG_E << "fcntl(F_GETFL O_NONBLOCK) failed, errno=" << errno;
  } else {
    if (flags < 0 || fcntl(fd, F_SETFL, 0) < 0) LOG_E << "fcntl(F_GETFL BLOCK) failed, errno=" << errno;
  }
  // On Linux this turns off the checksum on outgoing IPv4 UDP datagrams. Failure is not treated as
  // an error.
  setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof(one));
  len = sizeof(value);
  getsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &value, &len);
  // The system cuts a request above its cap without reporting an error, so the size is read back
  // to log what really applies.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  len = sizeof(value);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) {
    OV_REPEAT_FAIL(save_log_4, "getsockopt(SO_RCVBUF) failed, errno=" << errno << " " << strerror(errno));
  } else {
    OV_REPEAT_OK(save_log_4, "getsockopt(SO_RCVBUF) failed, errno=");
    LOG_I << "getsockopt(SO_RCVBUF) " << value;
  }
  return true;
}

// Tries the ordinary option first and the forced one only if the grant falls short. With a cap of
// 212992 and a request for 1000000, the first read gives 425984, half of that is below the
// request, and the forced call is tried; if it is refused, 212992 is returned. Without a socket
// the result is 0.
int SocketUdp::GrowRecvBuffer(int bytes) {
  int fd = sock;
  int value = 0;
  socklen_t len = sizeof(value);
  if (fd < 0) return 0;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len);
  // The system reports twice what it grants; past its cap only a privileged process gets more.
  if (value / 2 < bytes && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0) {
    len = sizeof(value);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len);
  }
  return value / 2;
}

// The port is both input and output: zero or a negative value lets the system choose a free port,
// which is written back for the caller. An empty ip leaves the address zero, which binds to all
// local interfaces.
bool SocketUdp::BindSock(const std::string& ip, int& port) {
  static thread_local int save_log = 0, save_log_0 = 0;
  if (port < 0) port = 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (!ip.empty()) inet_pton(AF_INET, ip.c_str(), &local.sin_addr);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    OV_REPEAT_FAIL(save_log, "bind localip failed, errno=" << errno << " " << strerror(errno));
    return false;
  }
  OV_REPEAT_OK(save_log, "bind localip failed, errno=");
  // Only a system-chosen port has to be looked up; a port given by the caller stays as it was.
  if (port < 1) {
    socklen_t len = sizeof(local);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      OV_REPEAT_FAIL(save_log_0, "getsockname failed after bind, errno=" << errno << " " << strerror(errno));
      return false;
    }
    OV_REPEAT_OK(save_log_0, "getsockname failed after bind, errno=");
    port = ntohs(local.sin_port);
  }
  return true;
}

// Opens a fresh socket and records where to send, without binding or connecting. An empty rip
// selects broadcast to remote_port.
bool SocketUdp::InitSock(const std::string& rip, int& remote_port, int timeout) {
  static thread_local int save_log = 0;
  if (remote_port <= 0) {
    LOG_I << "InitSock failed, please check input param";
    return false;
  }
  // Closing the earlier socket also clears running, so a receive loop still using it comes to an
  // end.
  if (sock > 0) CloseSock();
  sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    LOG_E << "create socket failed, errno=" << errno << " " << strerror(errno);
    return false;
  }
  // Sockets are made non-blocking here, which is why the receive loops wait in poll or select and
  // not in the receive call. A time-out of zero or less becomes 1000 ms.
  SetSock(timeout <= 0 ? 1000 : timeout, true);
  sockaddr_in ra{};
  ra.sin_family = AF_INET;
  ra.sin_port = htons(static_cast<uint16_t>(remote_port));
  remote_ip = rip;
  if (!rip.empty()) {
    inet_pton(AF_INET, rip.c_str(), &ra.sin_addr);
    setRemote(ra);
    return true;
  }
  setRemote(ra);
  // Without this option the system refuses to send to the broadcast address.
  int one = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
    OV_REPEAT_FAIL(save_log, "setsockopt(SO_BROADCAST) failed, errno=" << errno << " " << strerror(errno));
    return false;
  }
  OV_REPEAT_OK(save_log, "setsockopt(SO_BROADCAST) failed, errno=");
  ra.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  setRemote(ra);
  return true;
}

// Connecting a UDP socket sends nothing; it fixes the peer, so the system then delivers only
// datagrams from that address and port. A socket is created if there is none, and any failure
// closes it.
bool SocketUdp::Connect(const sockaddr_in& addr) {
  static thread_local int save_log = 0;
  if (sock < 0) {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock >= 0) SetSock(1000, true);
  }
  if (sock < 0 || connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because the calls inside CloseSock can overwrite errno before the message is
    // built.
    int err = errno;
    CloseSock();
    OV_REPEAT_FAIL(save_log,
                   "Failed to connect to remote " << addrText(addr, true) << ", errno=" << err << " " << strerror(err));
    return false;
  }
  OV_REPEAT_OK(save_log, "Failed to connect to remote " << addrText(addr, true));
  // From here on Send uses the peer held by the system and no longer reads the stored remote
  // address.
  connected = true;
  return true;
}

bool SocketUdp::Connect(const std::string& ip, int& port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return Connect(a);
}

// Binding has to precede connecting, because connect on an unbound socket makes the system pick
// the local port. As in BindSock, a local_port below 1 is replaced by the chosen one.
bool SocketUdp::InitWithBindConn(const std::string& local_ip, const std::string& rip, int& local_port, int& remote_port,
                                 int timeout) {
  if (!InitSock(rip, remote_port, timeout)) {
    LOG_I << "SOCKET: InitSock error, remote ip " << rip << " remote port: " << remote_port;
    CloseSock();
  }
  if (sock < 0 || !BindSock(local_ip, local_port)) {
    LOG_I << "SOCKET: BindSock error, local ip " << local_ip << " local port: " << local_port;
    CloseSock();
  }
  if (!Connect(remote())) {
    LOG_I << "SOCKET: Connect error, remote ip " << rip << " remote port: " << remote_port;
    return false;
  }
  return true;
}

// A connected socket must report the full length as sent. An unconnected one sends to the stored
// remote address, which receiving updates, so a reply goes to the latest recorded sender.
bool SocketUdp::Send(const void* data, unsigned length) {
  if (connected) return send(sock, data, length, 0) == static_cast<ssize_t>(length);
  sockaddr_in ra = remote();
  return sendto(sock, data, length, 0, reinterpret_cast<const sockaddr*>(&ra), sizeof(ra)) > 0;
}

// Leaves the stored remote address alone, so a one-off datagram does not redirect later calls to
// Send.
bool SocketUdp::SendOtherAddr(const void* data, unsigned length, const sockaddr_in& addr) {
  return sendto(sock, data, length, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) > 0;
}

// Uses a temporary socket with a local port picked by the system; replies to it have nowhere to
// arrive once it is closed.
bool SocketUdp::Send(const void* data, unsigned length, const sockaddr_in& addr) {
  SocketUdp s;
  if (!s.Connect(addr)) return false;
  bool ok = s.Send(data, length);
  s.CloseSock();
  return ok;
}

// Sends once and returns the first datagram that arrives, without matching it to the request. Bad
// input, a failed send, a time-out and an empty reply all give an empty string, so the caller
// cannot tell them apart.
std::string SocketUdp::DoRequest(const void* data, unsigned length, unsigned timeout, unsigned size) {
  static thread_local int save_log = 0;
  if (data == nullptr || length == 0 || length > 65535) {
    LOG_I << "sent failed, input param illegal, dlen=" << length << " when DoRequest";
    return "";
  }
  if (!Send(data, length)) {
    OV_REPEAT_FAIL(save_log, "sent failed, errno=" << errno << " " << strerror(errno) << " , dlen=" << length
                                                   << " when DoRequest");
    return "";
  }
  OV_REPEAT_OK(save_log, "sent failed, errno=");
  if (size == 0) size = kDefaultBuf;
  std::vector<char> buf(size, 0);
  int fd = sock;
  if (fd < 0) return "";
  fd_set rs;
  // A signal to the calling thread is not the end of the wait: it goes on
  // for the rest of the time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  int r;
  // select changes the set and may change the time, so both are rebuilt on each pass. With a 300
  // ms time-out and a signal after 100 ms, about 200000 us remain for the next wait; past the
  // deadline tv stays zero and select only checks once.
  do {
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    timeval tv{};
    if (left.count() > 0) {
      tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    }
    r = select(fd + 1, &rs, nullptr, nullptr, &tv);
  } while (r < 0 && errno == EINTR);
  if (r > 0 && FD_ISSET(fd, &rs)) {
    sockaddr_in peer{};
    socklen_t alen = sizeof(peer);
    // No more than size bytes are returned; the system discards the rest of a longer reply.
    ssize_t n = recvfrom(fd, buf.data(), size, 0, reinterpret_cast<sockaddr*>(&peer), &alen);
    if (n > 0) {
      // Later sends on an unconnected socket go to whoever answered, which matters after a
      // broadcast request.
      setRemote(peer);
      return std::string(buf.data(), static_cast<size_t>(n));
    }
    return "";
  }
  if (r < 0) {
    LOG_W << "errno " << errno << " " << strerror(errno) << " select error";
  } else {
    LOG_D << "errno " << errno << " " << strerror(errno) << " select timeout";
  }
  return "";
}

std::string SocketUdp::DoRequest(const std::string& request, unsigned timeout, unsigned size) {
  return DoRequest(request.data(), static_cast<unsigned>(request.size()), timeout, size);
}

// The temporary socket is connected, so only a datagram from addr can be returned as the reply.
std::string SocketUdp::DoRequest(const void* data, unsigned length, const sockaddr_in& addr, unsigned timeout) {
  SocketUdp s;
  if (!s.Connect(addr)) return "";
  std::string reply = s.DoRequest(data, length, timeout, kDefaultBuf);
  s.CloseSock();
  return reply;
}

// Discards waiting datagrams one per pass; the zero time makes select return at once when nothing
// is left. A datagram over 1024 bytes still takes one pass, since its remainder is dropped by the
// system.
void SocketUdp::CleanSocketBuff() {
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
    LOG_D << "clean buffer recv num:" << n << " buff:" << std::string(buf, static_cast<size_t>(n));
  }
}

// A size set by the caller wins over the loopback size, which in turn wins over the fallback.
unsigned SocketUdp::loopBufferSize(const std::string& from, unsigned fallback) const {
  if (const unsigned set = recv_buffer_size.load()) return set;
  if (from.find("127.0.0.1") != std::string::npos || remote_ip.find("127.0.0.1") != std::string::npos)
    return kLoopbackBuf;
  return fallback;
}

// Waits out the previous receive thread, then runs `loop` on a new one.
void SocketUdp::launchRecvThread(void (SocketUdp::*loop)(unsigned, const std::string&), unsigned timeout,
                                 const std::string& name) {
  // Assigning to a std::thread that is still joinable would terminate the process. The wait lasts
  // until the earlier loop ends, so that loop has to be stopped with CloseSock beforehand.
  JoinRecvThread();
  // Set only after the join; set earlier, it could keep the previous loop alive.
  running = 1;
  // Taken once, so the callback gets this same text for the whole run, even if the stored remote
  // address changes later.
  std::string from = remoteText();
  // A close on another thread reads which thread receives under the same lock.
  std::lock_guard<std::mutex> g(close_mu);
  // Set before the thread exists and under the lock threadEnded needs, so even a loop that ends at
  // once cannot clear the flag before it is set.
  thread_active = true;
  recv_thread = std::thread([this, loop, timeout, from] {
    runContained("udp receive thread", [&] { (this->*loop)(timeout, from); });
    threadEnded();
  });
  setThreadName(recv_thread, name + remote_ip);
}

void SocketUdp::StartRecvTaskSelect(UdpRecvCallback cb, void* user, unsigned timeout) {
  if (!cb) {
    LOG_I << "msgcb is null, please check first";
    return;
  }
  JoinRecvThread();  // an earlier receive thread may still call the old callback
  // The loop reads the callback and user pointer without a lock, so both are written after the old
  // thread has ended and before the new one starts.
  sync_callback = std::move(cb);
  user_data = user;
  launchRecvThread(&SocketUdp::runSyncLoop, timeout, "api_udp_sync_recv_");
}

void SocketUdp::StartRecvTask(UdpRecvCallback cb, void* user, unsigned timeout) {
  if (!cb) {
    LOG_I << "msgcb is null, please check first";
    return;
  }
  JoinRecvThread();  // an earlier receive thread may still call the old callback
  block_callback = std::move(cb);
  user_data = user;
  // A zero time-out would make the poll in runBlockLoop return immediately and the loop spin.
  if (timeout == 0) timeout = 500;
  launchRecvThread(&SocketUdp::runBlockLoop, timeout, "api_udp_block_recv_");
}

// Starts no thread: the callback runs on the caller's thread until the time is up, the socket is
// closed or the callback returns true.
void SocketUdp::StartRecvBlock(unsigned timeout, UdpRecvCallback cb, void* user) {
  if (!cb) {
    LOG_I << "msgcb is null, please check first";
    return;
  }
  JoinRecvThread();  // an earlier receive thread may still call the old callback
  block_callback = std::move(cb);
  user_data = user;
  if (timeout == 0) timeout = 500;
  RecvAsyncMsgTimeout(timeout);
}

// Datagrams taken from the socket in one system call, each in its own part
// of one buffer.
struct SocketUdp::Batch {
  // One buffer serves all messages: at 1472 bytes each it takes 94208 bytes, at 9000 bytes 576000.
  static constexpr int kMessages = 64;
  explicit Batch(unsigned size) : bytes(size_t(size) * kMessages), size(size) {
    for (int i = 0; i < kMessages; ++i) {
      // Message 3 of 1472 bytes starts at offset 4416. These pointers lead into the vector, so it
      // must not be resized, nor a Batch copied.
      iov[i].iov_base = bytes.data() + size_t(size) * i;
      iov[i].iov_len = size;
    }
    reset(kMessages);
  }
  // Waiting datagrams, at most kMessages; -1 with errno when none.
  int receive(int fd) {
    reset(touched);
    // MSG_DONTWAIT leaves waiting to the caller's poll; MSG_TRUNC makes msg_len the datagram's
    // real length, even if it did not fit.
    const int got = recvmmsg(fd, msgs, kMessages, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    // The system writes back into the headers it filled and the one it stopped at.
    touched = got > 0 ? std::min(got + 1, kMessages) : 1;
    return got;
  }
  std::vector<unsigned char> bytes;
  unsigned size;
  mmsghdr msgs[kMessages];
  iovec iov[kMessages];
  sockaddr_in peers[kMessages];

 private:
  // Only headers a call wrote to are made fresh: a few datagrams a wake-up
  // are the rule at a paced rate.
  void reset(int count) {
    for (int i = 0; i < count; ++i) {
      // Receiving overwrites the name length and the flags, so stale values would shorten the next
      // address or mark a whole datagram as cut. The iov entries are not altered and are set once.
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(peers[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_len = 0;
    }
  }
  int touched = 0;
};

void SocketUdp::deliverBatch(Batch& batch, int count, const std::string& from, sockaddr_in& last_sender) {
  static thread_local int save_log = 0;
  // Read once a batch, so a change through AcceptOnlyFrom takes effect with the next batch.
  const uint32_t only = accept_from.load(std::memory_order_relaxed);
  // Checking running for each datagram lets a CloseSock made inside the callback stop the rest of
  // the batch.
  for (int i = 0; i < count && running == 1; ++i) {
    const sockaddr_in& peer = batch.peers[i];
    const unsigned n = batch.msgs[i].msg_len;
    // Filtered before the sender is recorded, so a dropped sender does not become the target of
    // Send.
    if (only != 0 && peer.sin_addr.s_addr != only) {
      ++foreign_count;
      continue;
    }
    // The sender is kept for replies; written only when it changes.
    if (n > 0 && (peer.sin_addr.s_addr != last_sender.sin_addr.s_addr || peer.sin_port != last_sender.sin_port)) {
      last_sender = peer;
      setRemote(peer);
    }
    // With a 1472-byte buffer a 3000-byte datagram has n 3000 and is dropped; its sender has
    // already been recorded above.
    if (n > batch.size || (batch.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      // A cut datagram is never passed on as if it were whole.
      ++truncated_count;
      OV_REPEAT_FAIL_LVL(save_log, LOG_WARN, "drop truncated datagram, len:" << n << " buffer:" << batch.size);
      continue;
    }
    int len = static_cast<int>(n);
    if (n > 0) {
      OV_REPEAT_OK(save_log, "drop truncated datagram");
      // A datagram whose handling throws is lost alone, not the rest of the batch.
      stepContained("udp receive thread", [&] {
        sync_callback(from.c_str(), static_cast<unsigned char*>(batch.iov[i].iov_base), len, this, user_data);
      });
    } else {
      // An empty datagram reaches the callback in the same form as a pass without data: null
      // pointers and length 0.
      sync_callback(nullptr, nullptr, len, this, user_data);
    }
  }
}

// Runs the loop on the caller's thread. It does not set running, so the loop ends at once if that
// is 0.
void SocketUdp::RecvSyncMsgTimeout(unsigned& timeout) {
  if (timeout == 0) timeout = 500;
  runSyncLoop(timeout, remoteText());
}

// Takes what is waiting in batches; waits (and reports a pass without data)
// only when the socket is empty.
void SocketUdp::runSyncLoop(unsigned timeout, const std::string& from) {
  if (timeout == 0) timeout = 500;
  timeval wait = toTimeval(timeout);
  LOG_I << "RecvCharUdpMsg thread start..., threadid:" << std::this_thread::get_id()
        << "  socket select timeout_s:" << wait.tv_sec << "  timeout_us:" << wait.tv_usec;
  // The size is fixed here; a later SetRecvBufferSize applies from the next start.
  std::unique_ptr<Batch> batch(new Batch(loopBufferSize(from, kDefaultBuf)));
  sockaddr_in last_sender{};
  while (running != 0) {
    int fd = sock;
    if (fd < 1) break;
    errno = 0;
    int got = batch->receive(fd);
    if (got > 0) {
      if (running == 1) deliverBatch(*batch, got, from, last_sender);
      // A full batch suggests more is waiting, so the socket is read again without a poll.
      if (got == Batch::kMessages || running != 1) continue;
      // A batch that is not full emptied the socket: let more gather, or wait on it.
      const unsigned pause = batch_pause_us.load(std::memory_order_relaxed);
      if (pause > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
        continue;
      }
    }
    // EAGAIN only means that the socket is empty. Other errors are reported as a pass without
    // data, and the loop carries on.
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && running == 1) {
      int len = 0;
      LOG_I << "socket recvfrom return -1 errno:" << errno;
      sync_callback(nullptr, nullptr, len, this, user_data);
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeout));
    if (running != 1) continue;
    // Gives the callback a regular call on an idle socket, about one per time-out.
    if (r <= 0) {
      int len = 0;
      sync_callback(nullptr, nullptr, len, this, user_data);
    }
    // CloseSock takes the descriptor away before it clears running, so this thread can pass the
    // check above and still find the socket gone.
    if (sock < 0) {
      LOG_I << "socket maybe close so break while";
      int len = 0;
      sync_callback(nullptr, nullptr, len, this, user_data);
      break;
    }
  }
  LOG_I << "RecvCharUdpMsg thread exit...";
}

// The time-out covers the whole call and incoming data does not extend it. It is checked only
// between waits of up to 500 ms: with 600 ms and no data, the waits end near 500 and 1000 ms, and
// the call returns after the second.
void SocketUdp::RecvAsyncMsgTimeout(unsigned& timeout) {
  if (timeout == 0) timeout = 500;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  const unsigned set = recv_buffer_size.load();
  const unsigned size = set ? set : kDefaultBuf;
  std::vector<unsigned char> buf(size);
  for (;;) {
    int fd = sock;
    if (std::chrono::steady_clock::now() >= deadline || fd < 1) return;
    fd_set rs, es;
    FD_ZERO(&rs);
    FD_ZERO(&es);
    FD_SET(fd, &rs);
    FD_SET(fd, &es);
    timeval tv = toTimeval(500);
    int r = select(fd + 1, &rs, nullptr, &es, &tv);
    bool done = false;
    int len = 0;
    if (r <= 0) {
      done = block_callback(nullptr, nullptr, len, this, user_data);
    } else if (sock < 0) {
      LOG_I << "socket maybe close so break while";
      block_callback(nullptr, nullptr, len, this, user_data);
      return;
    } else if (FD_ISSET(fd, &rs)) {
      // Clears what an earlier datagram left, so bytes past the new length read as zero.
      std::fill(buf.begin(), buf.end(), 0);
      sockaddr_in peer{};
      socklen_t alen = sizeof(peer);
      ssize_t n = recvfrom(fd, buf.data(), size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &alen);
      if (n > 0) setRemote(peer);
      if (n > static_cast<ssize_t>(size)) {
        ++truncated_count;
        LOG_W << "drop truncated datagram, len:" << n << " buffer:" << size;
        continue;
      }
      if (n < 1) {
        LOG_I << "socket recvfrom return -1";
        done = block_callback(nullptr, nullptr, len, this, user_data);
      } else {
        // The callback gets the actual sender of this datagram here, unlike the loops that pass
        // one text fixed at their start.
        std::string from = addrText(peer, false);
        len = static_cast<int>(n);
        done = block_callback(from.c_str(), buf.data(), len, this, user_data);
      }
    } else if (FD_ISSET(fd, &es)) {
      LOG_I << "socket exceptionSet";
      done = block_callback(nullptr, nullptr, len, this, user_data);
    }
    if (done) {
      LOG_I << "msgcb return true before timeout, so break while";
      return;
    }
  }
}

void SocketUdp::RecvBlockMsgTimeout(unsigned& timeout) { runBlockLoop(timeout, remoteText()); }

void SocketUdp::runBlockLoop(unsigned timeout, const std::string& from) {
  LOG_I << " RecvBlockMsg thread start...";
  timeval tv = toTimeval(timeout);
  // This time-out matters only if the socket has been switched to blocking mode; otherwise the
  // poll below does the waiting.
  if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
    LOG_I << "setsockopt SO_RCVTIMEO ERROR " << errno << strerror(errno);
  const unsigned set = recv_buffer_size.load();
  const unsigned size = set ? set : kDefaultBuf;
  std::vector<unsigned char> buf(size);
  while (running != 0 && sock > 0) {
    if (running != 1) continue;
    int fd = sock;
    if (fd < 0) break;
    // The sockets of this class are non-blocking: the wait is here, so that
    // an idle socket gives one pass without data a time-out, not a spin.
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(timeout));
    std::fill(buf.begin(), buf.end(), 0);
    sockaddr_in peer{};
    socklen_t alen = sizeof(peer);
    // Cleared so that an empty datagram, where n is 0, is not logged with an older error.
    errno = 0;
    ssize_t n = recvfrom(fd, buf.data(), size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &alen);
    if (n > 0) setRemote(peer);
    if (n > static_cast<ssize_t>(size)) {
      ++truncated_count;
      LOG_W << "drop truncated datagram, len:" << n << " buffer:" << size;
      continue;
    }
    if (n >= 1) {
      int len = static_cast<int>(n);
      // The callback's return value is not used here; the loop is ended through running or sock.
      block_callback(from.c_str(), buf.data(), len, this, user_data);
    } else {
      if (errno != 0) LOG_I << "socket recvfrom error, err:" << errno;
      // After an idle wait recvfrom fails, so the callback sees length -1; an empty datagram gives
      // 0.
      int len = static_cast<int>(n);
      block_callback(nullptr, nullptr, len, this, user_data);
    }
  }
  LOG_I << " RecvBlockMsg thread exit...";
}

// The handle is moved out under the lock but joined after its release, because the ending thread
// needs close_mu in threadEnded and would otherwise deadlock with the join. Called on the receive
// thread, it does nothing.
void SocketUdp::JoinRecvThread() {
  std::thread ended;
  {
    std::lock_guard<std::mutex> g(close_mu);
    if (recv_thread.get_id() != std::this_thread::get_id()) ended = std::move(recv_thread);
  }
  if (ended.joinable()) ended.join();
}

void SocketUdp::CloseSock() {
  // The exchange gives the descriptor to a single caller, so repeated or simultaneous calls do not
  // close it twice.
  int fd = sock.exchange(-1);
  running = 0;
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);  // wakes a receive thread waiting on it
  {
    std::lock_guard<std::mutex> g(close_mu);
    // If another thread is receiving, the descriptor is parked for threadEnded to close. While
    // JoinRecvThread holds the moved handle, recv_thread has an empty id, so a close from the
    // callback is parked as well.
    if (thread_active && recv_thread.get_id() != std::this_thread::get_id()) {
      if (pending_close >= 0) close(pending_close);
      pending_close = fd;
      return;
    }
  }
  // Reached when no receive thread is active, or when the receive thread itself closes the socket,
  // for instance from its callback.
  if (close(fd) != 0) LOG_I << "SOCKET  close error:" << strerror(errno);
}

}  // namespace ZTAPI
