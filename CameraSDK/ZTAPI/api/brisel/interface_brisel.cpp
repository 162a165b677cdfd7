// Brisel device interface: construction, opening and closing, the command
// channel primitives, the heartbeat with its reconnection, status callback,
// device information and last error.
#include "interface_brisel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZtApi.h"
#include "brisel_image_wire.h"
#include "brisel_wire.h"
#include "common.h"
#include "jpeg_decode.h"
#include "socket_udp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
int errnum = 0;
constexpr int kTimeoutDisconnectUs = 1500000;  // send and receive limit of every command socket
constexpr int kSocketRecvbuf = 26214400;
// Compared with ">", so an elapsed time of exactly one second already counts as expired. A receive
// that blocks for the socket's full 1.5 s is therefore past this limit when it returns, and
// retries under it follow only calls that ended early, for example through EINTR.
constexpr int64_t kSecondNs = 999999999;
// Upper limit for data blocks, just under 4.5 s. With the 1.5 s socket timeout, silent waits end
// at about 1.5, 3.0 and 4.5 s: the first two are retried and the third is past the limit.
constexpr int64_t kDataLimitNs = 4499999999LL;

// Wall-clock time, used for the timestamp of a status report. Durations are measured with nowNs
// instead.
int64_t systemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Socket with the options of every command connection; -1 and the failing
// label when one cannot be set.
int makeCommandSocket(const char*& failed_label) {
  // The label names the step being tried, so on -1 the caller can pair it with errno in its error
  // text. A descriptor that is returned belongs to the caller.
  failed_label = "Socket Descriptor: ";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  int one = 1;
  // Splits the limit into whole seconds and the rest: 1500000 gives 1 s and 500000 us.
  timeval tv{kTimeoutDisconnectUs / 1000000, kTimeoutDisconnectUs % 1000000};
  int buf = kSocketRecvbuf;
  struct {
    int level, name;
    const void* value;
    socklen_t size;
    const char* label;
  } options[] = {{SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one), "Set Socket SO_REUSEADDR: "},
                 {SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv), "Set Socket SO_SNDTIMEO: "},
                 {SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv), "Set Socket SO_RCVTIMEO: "},
                 {SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf), "Set Socket SO_RCVBUF: "}};
  for (auto& o : options) {
    if (::setsockopt(fd, o.level, o.name, o.value, o.size) != 0) {
      failed_label = o.label;
      // close may change errno, and the caller reports the errno of the failed option, so it is
      // put back afterwards.
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
  }
  return fd;
}

// Non-blocking connect: 1 connected, 0 no answer within the wait, -1 failed.
int connectWithin(int fd, const sockaddr_in& addr, int wait_ms) {
  // The flags are kept so that blocking mode can be restored before returning. The send and
  // receive timeouts of the socket act on blocking calls only, and the receive loops rely on them
  // to wait.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int result = 1;
  if (rc != 0) {
    // A non-blocking connect normally answers EINPROGRESS, which means the handshake is still
    // running and poll has to wait for its end. Other errors are final.
    if (errno != 0 && errno != EAGAIN && errno != EINPROGRESS) {
      result = -1;
    } else {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n == 0)
        result = 0;
      else if (n < 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP)))
        result = -1;
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // poll also wakes up for a connect that failed, so readiness alone proves nothing. SO_ERROR
  // holds the outcome: a refused connection gives ECONNREFUSED here and turns the result into -1,
  // with errno set for the caller's message.
  if (result == 1) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      errno = err;
      result = -1;
    }
  }
  return result;
}
}  // namespace

void InternelClose(int& fd) {
  if (fd == -1) return;
  LOG_I << "InternelClose";
  // Only the first byte of the encoded close command goes out, and the send neither blocks nor
  // raises SIGPIPE. A dead peer can thus not hold up or end the process, and the descriptor is
  // closed whatever the send returns.
  uint8_t close_byte = ovwire::brisel::encodeCommand(10)[0];
  ::send(fd, &close_byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  fd = -1;
}

void InternelClose(std::atomic<int>& fd) {
  // The exchange hands the descriptor to one caller only. If two threads close at the same time,
  // the second gets -1 and does nothing, so no number is closed twice.
  int f = fd.exchange(-1);
  InternelClose(f);
}

int64_t getFileSize(std::ifstream& file) {
  file.seekg(0, std::ios::end);
  // tellg gives -1 on a stream in a failed state, so a caller can meet a negative length.
  int64_t length = static_cast<int64_t>(file.tellg());
  file.seekg(0, std::ios::beg);
  return length;
}

InterfaceBrisel::InterfaceBrisel() : m_udp(new SocketUdp()), m_algo(new ovwire::brisel::AlgoAssembler()) {
  touch();
  // Starts as an empty table rather than a null pointer, so RayTable can be dereferenced before a
  // device was opened.
  m_ray_table = std::make_shared<std::vector<float>>();
  dev_info.port = 3956;
  // Either callback may end the other's registration while that one runs.
  m_frame_slot.setFamily(this);
  m_status_slot.setFamily(this);
}

// After a Close the remaining steps find little to do, but they also cover an object that was
// never opened or whose open failed. Both threads are stopped before the socket and the decode
// handle are released, because they may still be using them.
InterfaceBrisel::~InterfaceBrisel() {
  if (IsOpened()) Close();
  m_started = false;
  ++m_stream_run;
  m_frame_thread.stop();
  m_heartbeat.stop();
  InternelClose(sock_fd);
  ReleaseDecodeHandle(&m_decode_handle);
}

// The steady clock does not follow changes of the system time, so elapsed times and the idle time
// of the heartbeat stay correct when the clock is set.
int64_t InterfaceBrisel::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void InterfaceBrisel::setError(const std::string& text) {
  std::lock_guard<std::mutex> g(error_mutex);
  SetLastError(text);
}

void InterfaceBrisel::setErrnoText(const char* label, int err) {
  // The text is cut to 63 characters and the ending zero. Only the errno part is added here;
  // timeout details are attached later with appendError.
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s errno[%d]", label, err);
  errnum = err;
  setError(buf);
}

void InterfaceBrisel::appendError(const std::string& text) {
  // error_mutex comes first, then m_error_mutex. Code that needs both must keep this order to
  // avoid a deadlock.
  std::lock_guard<std::mutex> g(error_mutex);
  std::lock_guard<std::recursive_mutex> e(m_error_mutex);
  m_last_error += text;
}

const char* InterfaceBrisel::codeName(int code) { return GetFeatureString(code); }

// OpenDevice replaces the mutex object, so the pointer is read atomically, and the returned share
// keeps the old mutex alive for whoever still holds it. The result is null until the first
// successful open.
std::shared_ptr<std::recursive_mutex> InterfaceBrisel::cmdMutex() { return std::atomic_load(&cmd_mutex); }

void InterfaceBrisel::notifyStatus(int32_t code, bool refresh_time) {
  CameraStatus status;
  {
    // The state is changed and copied under the status mutex, but reported after it is released,
    // so a callback that causes another status change does not meet a held mutex.
    std::lock_guard<std::mutex> g(m_status_mutex);
    m_camera_status.camera_state = code;
    SetCameraState(code);
    if (refresh_time) m_camera_status.timestamp = systemMs();
    status = m_camera_status;
  }
  reportStatus(status);
}

void InterfaceBrisel::reportStatus(const CameraStatus& status) {
  if (!m_status_slot.isSet()) return;
  CameraStatus copy = status;
  ApiUnlock released;
  m_status_slot.call(&copy);
}

std::string InterfaceBrisel::errorText() {
  std::lock_guard<std::mutex> g(error_mutex);
  return m_last_error;
}

std::string& InterfaceBrisel::GetLastError() {
  std::lock_guard<std::mutex> g(error_mutex);
  if (m_last_error.empty()) SetLastError("Success, No Error Information");
  return m_last_error;
}

bool InterfaceBrisel::IsOpened() { return !closed.load(); }

// Tells whether there is a live command socket, not whether images are streaming, which is what
// Streaming reports. During a reconnection sock_fd is -1, so this is false while IsOpened stays
// true.
bool InterfaceBrisel::IsStarted() {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  return !closed.load() && sock_fd.load() != -1;
}

void InterfaceBrisel::SetDeviceInfo(std::string& camera_id, std::string& mac, uint64_t& handle) {
  dev_info.cameraid = camera_id;
  dev_info.mac = mac;
  dev_info.handle = handle;
}

// Returns 1 on success and 0 on failure, unlike the command primitives, where 0 is success.
int InterfaceBrisel::GetDeviceInfo(DeviceInfo& out) {
  if (closed.load()) {
    if (dev_info.internal_id.empty()) getDevIntenalId(dev_info.ip, dev_info.type, dev_info.internal_id);
    setError("GetDeviceInfo" + dev_info.internal_id + " dev not open!!");
    LOG_E << errorText();
    return 0;
  }
  out = dev_info;
  return 1;
}

int InterfaceBrisel::SendCmd(int code) {
  // A new command becomes the name used in later error texts and first discards leftover input, so
  // that a late reply to an earlier command is not taken for its own. Codes 0 and 65 skip both
  // steps; 0 is the heartbeat's keep-alive.
  if (code != 0 && code != 65) {
    last_cmd = code;
    cleanSocketBuff();
  }
  // While the heartbeat is using the channel its routine sends are not logged.
  const bool quiet = heartbeat_busy.load();
  if (!quiet) {
    BS_LOG_I << m_log_prefix << "Send Command " << codeName(code);
  }
  std::vector<uint8_t> bytes = ovwire::brisel::encodeCommand(code);
  const int64_t start = nowNs();
  for (;;) {
    ssize_t n = ::send(sock_fd.load(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      touch();
      if (!quiet) {
        BS_LOG_I << m_log_prefix << "Send Command Done";
      }
      return OV_SUCCESS;
    }
    int err = errno;
    setErrnoText((std::string("Send Command ") + codeName(code)).c_str(), err);
    int64_t elapsed = nowNs() - start;
    // The time is checked before the errno, so a send that blocked for the full 1.5 s ends here
    // although its EAGAIN would otherwise be retried.
    if (elapsed > kSecondNs) {
      appendError(" TIME OUT " + std::to_string(elapsed / 1000000) + "ms");
      break;
    }
    if (err == EAGAIN || err == EINTR) {
      LOG_I << m_log_prefix << "retry " << errorText();
      continue;
    }
    break;
  }
  LOG_E << m_log_prefix << errorText();
  // Wakes the heartbeat from its idle wait: its next pass probes the link at once instead of
  // waiting for five seconds without activity.
  link_error = true;
  failPause();
  return OV_E_NETWORK_ERROR;
}

int InterfaceBrisel::RevCmd() { return recvState(false, 0); }

int InterfaceBrisel::RevCmdLongTime(uint64_t timeout_ms) { return recvState(true, timeout_ms); }

int InterfaceBrisel::recvState(bool long_mode, uint64_t timeout_ms) {
  // One byte more than a receive so the text always ends.
  char buf[ovwire::brisel::kReplyMax + 1];
  std::memset(buf, 0, sizeof(buf));
  const int64_t start = nowNs();
  ssize_t n = 0;
  for (;;) {
    n = ::recv(sock_fd.load(), buf, ovwire::brisel::kReplyMax, 0);
    if (n >= 1) break;
    touch();
    int err = errno;
    setErrnoText(
        (std::string(long_mode ? "Receive State Long " : "Receive State ") + codeName(last_cmd.load())).c_str(), err);
    int64_t elapsed = nowNs() - start;
    // In long mode the limit is only looked at when a receive returns. With a limit of 4000 ms,
    // silent receives return at about 1500, 3000 and 4500 ms, so the call fails after roughly 4.5
    // s. In short mode the first full timeout already ends it.
    bool timed_out = long_mode ? elapsed / 1000000 >= static_cast<int64_t>(timeout_ms) : elapsed > kSecondNs;
    if (timed_out) {
      appendError(" TIME OUT " + std::to_string(elapsed / 1000000) + (long_mode ? " ms" : "ms"));
    } else if (n < 0 && (err == EAGAIN || err == EINTR || (long_mode && err == ETIMEDOUT))) {
      LOG_I << m_log_prefix << "retry " << errorText();
      continue;
    } else if (n == 0) {
      setError("Server Closed. ");
    }
    LOG_E << m_log_prefix << errorText();
    link_error = true;
    failPause();
    return OV_E_NETWORK_ERROR;
  }
  // A reply that fills the buffer may have more bytes behind it. Those that have arrived are
  // thrown away, or the next exchange would read them as its own reply, and the text is parsed one
  // byte shorter.
  if (static_cast<size_t>(n) == ovwire::brisel::kReplyMax) {
    LOG_E << m_log_prefix << "receive size 1024";
    cleanSocketBuff();
    n = ovwire::brisel::kReplyMax - 1;
  }
  std::string text;
  // Here the device answered but refused, and its text becomes the last error. link_error stays
  // untouched because the channel itself works.
  if (!ovwire::brisel::parseReplyState(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), text)) {
    setError(text);
    LOG_E << m_log_prefix << "Device: " << text;
    failPause();
    return OV_E_DEVICE_ERROR;
  }
  touch();
  int64_t ms = (nowNs() - start) / 1000000;
  if (long_mode)
    LOG_W << m_log_prefix << "Receive SUCCESS State " << ms << "ms";
  else
    BS_LOG_I << m_log_prefix << "Receive SUCCESS State " << ms << "ms";
  return OV_SUCCESS;
}

int InterfaceBrisel::SendData(const void* data, int64_t length) {
  // An empty block succeeds without touching the socket.
  if (length <= 0) return OV_SUCCESS;
  const auto* p = static_cast<const uint8_t*>(data);
  const int64_t start = nowNs();
  int64_t sent = 0;
  // One send may take only part of the block, so the loop goes on from the first unsent byte. The
  // time limit is checked only after a failed send: a slow transfer that keeps moving is not cut
  // off.
  while (sent < length) {
    touch();
    ssize_t n = ::send(sock_fd.load(), p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    int err = errno;
    setErrnoText((std::string("Send Data ") + codeName(last_cmd.load())).c_str(), err);
    int64_t elapsed = nowNs() - start;
    bool retry = false;
    if (elapsed > kDataLimitNs)
      appendError(" TIME OUT " + std::to_string(elapsed / 1000000) + "ms");
    else if (n < 0 && (err == EAGAIN || err == EINTR))
      retry = true;
    if (retry) {
      LOG_I << m_log_prefix << "retry " << errorText();
      continue;
    }
    LOG_E << m_log_prefix << errorText();
    link_error = true;
    return OV_E_NETWORK_ERROR;
  }
  touch();
  BS_LOG_I << m_log_prefix << "Send Data done ";
  return OV_SUCCESS;
}

// The third argument is ignored; the limit is kDataLimitNs, checked only when a receive brings no
// data. The buffer must hold the whole length, and on failure it may be partly filled.
int InterfaceBrisel::RevData(void* buffer, int64_t length, uint64_t) {
  auto* p = static_cast<uint8_t*>(buffer);
  const int64_t start = nowNs();
  int64_t got = 0;
  for (;;) {
    touch();
    // Never asks for more than is missing, so bytes after the block stay in the socket for the
    // next receive. With a length of 0 it asks for up to 1024 bytes, so the buffer must have that
    // room, and the call waits until something arrives.
    int64_t want = length - got > 0 ? length - got : 1024;
    ssize_t n = ::recv(sock_fd.load(), p + got, static_cast<size_t>(want), 0);
    if (n > 0) {
      got += n;
      if (got >= length) break;
      continue;
    }
    int err = errno;
    setErrnoText((std::string("Receive Data ") + codeName(last_cmd.load())).c_str(), err);
    int64_t elapsed = nowNs() - start;
    if (elapsed > kDataLimitNs) {
      appendError(" TIME OUT " + std::to_string(elapsed / 1000000) + "ms");
    } else if (n == 0) {
      setError("Server Closed. ");
    } else if (err == EAGAIN || err == EINTR || err == ETIMEDOUT) {
      LOG_I << m_log_prefix << "retry " << errorText();
      continue;
    }
    LOG_E << m_log_prefix << "receve data " << got << "/" << length << " " << elapsed / 1000000 << "ms";
    LOG_E << m_log_prefix << errorText();
    link_error = true;
    return OV_E_NETWORK_ERROR;
  }
  touch();
  BS_LOG_I << m_log_prefix << "Receive Data done " << (nowNs() - start) / 1000000 << "ms";
  return OV_SUCCESS;
}

void InterfaceBrisel::cleanSocketBuff() {
  BS_LOG_I << m_log_prefix << "clean buffer";
  int fd = sock_fd.load();
  if (fd == -1) {
    BS_LOG_I << m_log_prefix << "clean buffer done ";
    return;
  }
  bool any = false;
  char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A wait of 0 removes only what has already arrived; bytes still on their way are not waited
    // for.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    // A connection closed by the peer keeps polling as ready while recv gives 0, so without this
    // exit the loop would not end. The failure is only logged, and the next send or receive
    // reports the broken link.
    if (n <= 0) {
      LOG_I << m_log_prefix << "clean recv failed";
      break;
    }
    any = true;
    touch();
    BS_LOG_I << m_log_prefix << "clean buffer recv num " << n;
  }
  if (any)
    LOG_W << m_log_prefix << "clean buffer done 1";
  else
    BS_LOG_I << m_log_prefix << "clean buffer done ";
}

// The code argument is ignored. On every failure `exchange` is left as it was and the local lock
// is released on return, so a caller owns the channel only after OV_SUCCESS.
int InterfaceBrisel::check(int, bool wait, CommandLock& exchange) {
  if (!IsOpened()) {
    setError("Not Connected.");
    LOG_E << m_log_prefix << "Not Connected.";
    return OV_E_DEVICE_NOT_FOUND;
  }
  std::shared_ptr<std::recursive_mutex> m = cmdMutex();
  if (!m) {
    setError("Dev init error, mutex is nullptr.");
    LOG_E << m_log_prefix << "Dev init error, mutex is nullptr.";
    return OV_E_DEVICE_INIT_FAILED;
  }
  // Kept by the caller for the exchange that follows.
  CommandLock g(*m);
  if (!wait || !params_ready.load()) {
    exchange = std::move(g);
    return OV_SUCCESS;
  }
  // Starts the half-second limit of the wait below, which is measured from the last activity. Any
  // touch by another thread extends it.
  touch();
  // Holding the command lock is not enough: after a failed probe or keep-alive the heartbeat gives
  // up the lock but leaves heartbeat_busy set while it reconnects. The wait ends early when the
  // socket is already gone.
  while (heartbeat_busy.load()) {
    if (sock_fd.load() == -1) {
      setError("Device Disconnected");
      LOG_E << m_log_prefix << "Device Disconnected";
      return OV_E_NETWORK_ERROR;
    }
    if (nowNs() - m_last_activity.load() > 499999999) {
      setError("Reconneting");
      LOG_E << m_log_prefix << "Reconneting";
      return OV_E_NETWORK_ERROR;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exchange = std::move(g);
  return OV_SUCCESS;
}

void InterfaceBrisel::setBlockMode(int fd, bool non_blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0) {
    errnum = errno;
    LOG_E << m_log_prefix << "Set Non_Block Mode: error";
  }
}

int InterfaceBrisel::OpenDevice(std::string& ip, int& port, OV_DEVICE_TYPE& type, std::string& local_ip, bool, int) {
  // A second open of a live object starts over (its heartbeat is joined
  // outside the feature mutex, which the heartbeat may be waiting for).
  if (IsOpened()) Close();
  m_heartbeat.stop();
  // Allows status callbacks to be registered again after an earlier Close forbade it.
  m_closing.store(false);
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  // The port is a reference, so a caller that passes a negative one gets the default back in its
  // own variable.
  if (port < 0) port = ovwire::brisel::kPort;
  // Tested before anything is stored, so a malformed address leaves dev_info unchanged.
  if (!CheckIP(ip.c_str())) {
    LOG_E << "Device: Open error, IP Format Error " << ip;
    return OV_E_INPUT_ILLEGAL;
  }
  m_device_type = type;
  dev_info.type = type;
  dev_info.localip = local_ip;
  dev_info.ip = ip;
  dev_info.port = port;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    setErrnoText("inet_pton ip: ", errno);
    LOG_E << m_log_prefix << errorText();
    failPause();
    return OV_E_NETWORK_ERROR;
  }
  const char* label = nullptr;
  int fd = makeCommandSocket(label);
  if (fd < 0) {
    setErrnoText(label, errno);
    LOG_E << m_log_prefix << errorText();
    failPause();
    return OV_E_NETWORK_ERROR;
  }
  LOG_I << m_log_prefix << "setsockopt(SO_RCVBUF) socket_RcvBuf=" << kSocketRecvbuf;
  int c = connectWithin(fd, addr, 1000);
  if (c != 1) {
    // Saved before the close, which may overwrite the errno that the message below reports.
    int err = errno;
    ::close(fd);
    if (c == 0) {
      setError("Connect Time Out");
      LOG_E << m_log_prefix << "Connect Time Out";
      return OV_E_TIME_OUT;
    }
    setErrnoText("Connect: ", err);
    LOG_E << m_log_prefix << errorText();
    return OV_E_NETWORK_ERROR;
  }

  // The device's first text says whether it takes this client.
  char buf[ovwire::brisel::kReplyMax + 1];
  // The zero fill and the extra byte make sure that strlen below finds an end even when the
  // greeting fills the whole receive.
  std::memset(buf, 0, sizeof(buf));
  const int64_t start = nowNs();
  ssize_t n;
  for (;;) {
    n = ::recv(fd, buf, ovwire::brisel::kReplyMax, 0);
    if (n > 0) break;
    int err = errno;
    setErrnoText("Recv State: ", err);
    int64_t elapsed = nowNs() - start;
    if (elapsed > kSecondNs) {
      appendError(" TIME OUT " + std::to_string(elapsed / 1000000) + "ms");
    } else if (n < 0 && (err == EAGAIN || err == EINTR)) {
      continue;
    } else if (n == 0) {
      setError("Server Closed. ");
    }
    LOG_E << m_log_prefix << errorText();
    InternelClose(fd);
    return OV_E_NETWORK_ERROR;
  }
  std::string greeting(buf, std::strlen(buf));
  // "1" refuses this client and "0" accepts it. Any other text is kept in device_message and
  // logged, and the open goes on. The refused socket is closed without the close command.
  if (greeting == "1") {
    ::close(fd);
    setError("Device Has Been Connected by Other Client");
    LOG_E << m_log_prefix << "Device Has Been Connected by Other Client";
    return OV_E_CTRL_PERMISS_ERROR;
  }
  if (greeting == "0") {
    device_message.clear();
  } else {
    device_message = greeting;
    LOG_E << m_log_prefix << greeting;
  }
  // The descriptor is stored before closed is cleared, so a thread that sees the device as opened
  // also finds its socket.
  sock_fd = fd;
  closed = false;
  // Must exist before the heartbeat starts, because that thread locks it without testing for null.
  std::atomic_store(&cmd_mutex, std::make_shared<std::recursive_mutex>());
  if (dev_info.internal_id.empty()) getDevIntenalId(dev_info.ip, dev_info.type, dev_info.internal_id);
  m_log_prefix = dev_info.internal_id + " ";
  LOG_W << m_log_prefix << "Device Connected ";
  // Runs before the heartbeat is started, so the first parameter exchanges do not compete with it
  // for the channel.
  InitParams();
  m_heartbeat.start([this] { runContained("heartbeat thread", [this] { HeartBeatThread(); }); });
  setThreadName(m_heartbeat.thread(), "api_bs_heart_" + ip);
  LOG_W << m_log_prefix << "Init Done ";
  notifyStatus(CAMERA_OPEN, true);
  return OV_SUCCESS;
}

// Alternates between two phases until closed is set. While connected it watches for idle time and
// link errors; once a check fails, `reconnect` sends it into the loop that builds a new
// connection, and success brings it back.
void InterfaceBrisel::HeartBeatThread() {
  LOG_W << m_log_prefix << "heart beat ";
  touch();
  bool reconnect = false;
  while (!closed.load()) {
    if (!reconnect) {
      // Sleeps in 10 ms steps as long as the last activity is less than 5 s old and no link error
      // is pending. Traffic of normal commands therefore replaces the keep-alive.
      if (nowNs() - m_last_activity.load() <= 4999999999LL && !link_error.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Between exchanges only: a caller holds the lock for the whole of one.
      std::shared_ptr<std::recursive_mutex> m = cmdMutex();
      CommandLock lock(*m);
      heartbeat_busy = true;
      bool ok = true;
      // Reading and clearing in one step loses no error: one raised after this point is seen on a
      // later pass.
      if (link_error.exchange(false)) {
        // Probe: the device answers a temperature query with its word.
        const int64_t begin = nowNs();
        for (;;) {
          if (nowNs() - begin > kSecondNs || closed.load()) {
            ok = false;
            break;
          }
          uint8_t probe = ovwire::brisel::encodeCommand(34)[0];
          char reply[16];
          // Any reply byte proves the link, so its content is not examined. A silent device blocks
          // recv for 1.5 s, which is past the one-second limit, so one unanswered probe is enough
          // to fail.
          if (::send(sock_fd.load(), &probe, 1, MSG_NOSIGNAL) > 0 && ::recv(sock_fd.load(), reply, 16, 0) > 0) break;
        }
      } else {
        // The keep-alive is only sent; no reply is awaited. If sending fails, SendCmd sets
        // link_error again, and it stays set through the reconnection, so the first pass
        // afterwards probes the new link.
        ok = SendCmd(0) == OV_SUCCESS;
      }
      if (ok) {
        lock.unlock();
        heartbeat_busy = false;
        touch();
      } else {
        LOG_W << m_log_prefix << "disconnected";
        // heartbeat_busy deliberately stays set here, so callers waiting in check give up with an
        // error instead of using the dead socket.
        reconnect = true;
        lock.unlock();
      }
      continue;
    }

    LOG_W << m_log_prefix << "try reconnect " << dev_info.ip;
    heartbeat_busy = true;
    notifyStatus(CAMERA_RECONNECTING, true);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ovwire::brisel::kPort);
    ::inet_pton(AF_INET, dev_info.ip.c_str(), &addr.sin_addr);
    int32_t code = CAMERA_RECONNECTING;
    while (!closed.load()) {
      // Sets sock_fd to -1, which makes IsStarted false and lets a caller waiting in check stop
      // with "Device Disconnected". On later rounds it is already -1 and nothing happens.
      InternelClose(sock_fd);
      const char* label = nullptr;
      int fd = makeCommandSocket(label);
      if (fd < 0) {
        setErrnoText("setsockopt ", errno);
        LOG_I << m_log_prefix << errorText();
        m_heartbeat.pause(std::chrono::milliseconds(100));
        continue;
      }
      // A refused or failed connect is no connection: wait and try again.
      if (connectWithin(fd, addr, 500) != 1) {
        ::close(fd);
        m_heartbeat.pause(std::chrono::milliseconds(100));
        continue;
      }
      char buf[ovwire::brisel::kReplyMax + 1];
      std::memset(buf, 0, sizeof(buf));
      ssize_t n = ::recv(fd, buf, ovwire::brisel::kReplyMax, 0);
      if (n < 0) LOG_E << m_log_prefix << "Recv NUM " << n;
      if (n > 0 && buf[0] == '1') {
        LOG_W << m_log_prefix << "Device Has Been Connected by Other Client";
        ::close(fd);
        m_heartbeat.pause(std::chrono::milliseconds(500));
        continue;
      }
      setError("");
      // The new socket has to be in place before InitParams, whose commands go through sock_fd.
      // heartbeat_busy is cleared only after that.
      sock_fd = fd;
      InitParams();
      touch();
      LOG_W << m_log_prefix << "reconnected ";
      reconnect = false;
      heartbeat_busy = false;
      code = CAMERA_RECONNECTED;
      break;
    }
    // Reports CAMERA_RECONNECTED after success. If closing ended the loop instead, the code is
    // still CAMERA_RECONNECTING.
    notifyStatus(code, true);
    heartbeat_busy = false;
    touch();
  }
  LOG_W << m_log_prefix << "heart beat exit";
}

void InterfaceBrisel::Close() {
  LOG_I << m_log_prefix << "Close";
  // No start from here on. The frame thread takes the feature mutex: it is
  // ended before that is held.
  m_closing.store(true);
  Stop();
  {
    std::lock_guard<std::recursive_mutex> g(feature_mutex);
    // Ends both loops of the heartbeat at their next test, well before the thread is joined below.
    closed = true;
    device_message.clear();
    {
      // The heartbeat sends and probes under the command mutex: the socket is
      // closed under it too, so its number is never used after it was freed.
      std::shared_ptr<std::recursive_mutex> m = cmdMutex();
      CommandLock cmd;
      if (m) cmd = CommandLock(*m);
      InternelClose(sock_fd);
    }
  }
  // Reported with no lock held; then no status call runs any more.
  notifyStatus(CAMERA_CLOSED, true);
  // Comes after the report of CAMERA_CLOSED, so the host still receives that last state.
  UnRegisterStatusCallback();
  LOG_W << m_log_prefix << "Close Done";
  // The heartbeat may wait for the feature mutex inside a reconnection, so
  // it is joined after that is released. It never takes the interface lock,
  // and no status callback, which might, can run any more: it is joined
  // with that lock held.
  m_heartbeat.stop();
  // A reconnection that was under way may have stored a new socket after the close above. With the
  // heartbeat joined nobody can replace it any more, so this close is final; otherwise it finds
  // -1.
  InternelClose(sock_fd);
}

void InterfaceBrisel::RegisterStatusCallback(OvStatusCallback callback, void* user) {
  LOG_W << m_log_prefix << " Brisel Device RegisterStatusCallback";
  // A closing camera's heartbeat is joined with the interface lock held: it
  // must call no callback that may take it.
  if (m_closing.load()) {
    LOG_E << m_log_prefix << " status callback registered while the device closes";
    return;
  }
  // The state is read before the status mutex: IsStarted takes the feature
  // mutex, which is taken before the status mutex everywhere else.
  int32_t code = CAMERA_CLOSED;
  if (GetReconnectStatus()) {
    if (IsStarted())
      code = CAMERA_STREAMING;
    else if (IsOpened())
      code = CAMERA_OPEN;
  } else {
    code = CAMERA_RECONNECTING;
  }
  // Set before the report, so a new callback learns the current state at once instead of waiting
  // for the next change. The timestamp is not refreshed and remains that of the last notified one.
  m_status_slot.set(callback, user);
  CameraStatus status;
  {
    std::lock_guard<std::mutex> g(m_status_mutex);
    m_camera_status.camera_state = code;
    status = m_camera_status;
  }
  reportStatus(status);
}

// Returns once no status callback runs on another thread; from inside one of
// the camera's callbacks, without waiting for another of them.
void InterfaceBrisel::UnRegisterStatusCallback() {
  LOG_W << m_log_prefix << " Brisel Device UnRegisterStatusCallback";
  m_status_slot.set(nullptr, nullptr);
}

}  // namespace ZTAPI
