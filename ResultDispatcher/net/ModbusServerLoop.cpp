#include "net/ModbusServerLoop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <chrono>
#include <system_error>
#include <thread>

#include <modbus.h>

namespace result_dispatcher {
namespace net {

namespace {

void CloseSocket(int& fd) {
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  close(fd);
  fd = -1;
}

// Errors of accept that say the listener cannot go on (no descriptors or
// memory left, or the socket itself is gone), as opposed to one client that
// went away before it was taken.
bool ListenerFailure(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EBADF || err == EINVAL ||
         err == ENOTSOCK;
}

// Whether a request PDU is exactly as long as its function code says.
bool PduLengthFits(const uint8_t* pdu, size_t len) {
  switch (pdu[0]) {
    case 3:
    case 6: return len == 5;
    case 16: return len >= 6 && len == 6 + static_cast<size_t>(pdu[5]);
    default: return true;
  }
}

// Whether the register count of a read or a multiple write is one a server
// may serve; refused here like a PDU of the wrong length, since libmodbus
// would answer it only after waiting out its response timeout, discarding
// what the client sent meanwhile.
bool QuantityFits(const uint8_t* pdu) {
  const int quantity = (pdu[3] << 8) | pdu[4];
  switch (pdu[0]) {
    case 3: return quantity >= 1 && quantity <= MODBUS_MAX_READ_REGISTERS;
    case 16: return quantity >= 1 && quantity <= MODBUS_MAX_WRITE_REGISTERS && pdu[5] == 2 * quantity;
    default: return true;
  }
}

}  // namespace

ModbusServerLoop::~ModbusServerLoop() { Close(); }

bool ModbusServerLoop::Open(const std::string& host, int port, int backlog, int start_address, int register_count,
                            std::string* error, OpenStage* failed) {
  Close();
  if (failed) *failed = OpenStage::kNone;
  const bool any = host.empty() || host == "0.0.0.0";
  ctx_ = modbus_new_tcp(any ? nullptr : host.c_str(), port);
  if (ctx_ == nullptr) {
    if (error) *error = modbus_strerror(errno);
    if (failed) *failed = OpenStage::kContext;
    return false;
  }
  modbus_set_response_timeout(ctx_, 1, 0);
  listen_fd_ = modbus_tcp_listen(ctx_, backlog < 1 ? 1 : backlog);
  if (listen_fd_ < 0) {
    if (error) *error = modbus_strerror(errno);
    if (failed) *failed = OpenStage::kListen;
    modbus_free(ctx_);
    ctx_ = nullptr;
    listen_fd_ = -1;
    return false;
  }
  map_ = modbus_mapping_new_start_address(0, 0, 0, 0, static_cast<unsigned>(start_address),
                                          static_cast<unsigned>(register_count), 0, 0);
  if (map_ == nullptr) {
    if (error) *error = modbus_strerror(errno);
    if (failed) *failed = OpenStage::kMapping;
    Close();
    return false;
  }
  start_ = start_address;
  count_ = register_count;
  host_ = host;
  port_ = port;
  backlog_ = backlog;
  return true;
}

void ModbusServerLoop::ServeReopening(const std::atomic<bool>& running, const Hooks& hooks,
                                      const std::function<void(const std::string& error)>& on_failure) {
  bool open = map_ != nullptr;
  while (running.load()) {
    if (open) {
      try {
        Serve(running, hooks);
        break;
      } catch (const std::exception& e) {
        if (on_failure) on_failure(e.what());
      }
      Close();
    }
    for (int i = 0; i < 10 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    open = running.load() && Open(host_, port_, backlog_, start_, count_, nullptr);
  }
  Close();
}

void ModbusServerLoop::Serve(const std::atomic<bool>& running, const Hooks& hooks) {
  if (ctx_ == nullptr || map_ == nullptr) return;
  while (running.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
    const int n = poll(fds, client_fd_ >= 0 ? 2 : 1, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Modbus server poll failed");
    }
    if (n == 0) continue;
    if (fds[0].revents & (POLLERR | POLLNVAL)) throw std::runtime_error("Modbus server listening socket failed");
    if (fds[0].revents & POLLIN) {
      AcceptClient(hooks);
      continue;
    }
    if (client_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) ReadClient(hooks);
  }
}

void ModbusServerLoop::AcceptClient(const Hooks& hooks) {
  int fd = listen_fd_;
  const int accepted = modbus_tcp_accept(ctx_, &fd);
  if (accepted < 0) {
    // waiting connections would wake every pass without ever being taken
    if (ListenerFailure(errno)) throw std::system_error(errno, std::generic_category(), "Modbus server accept failed");
    modbus_set_socket(ctx_, client_fd_);
    return;
  }
  // the newest client replaces the current one
  if (client_fd_ >= 0) {
    DropClient();
    if (hooks.on_turn_away) hooks.on_turn_away("replaced by a newer client");
  }
  client_fd_ = accepted;
  modbus_set_socket(ctx_, client_fd_);
  if (hooks.on_accept) hooks.on_accept();
}

void ModbusServerLoop::DropClient() {
  CloseSocket(client_fd_);
  modbus_set_socket(ctx_, -1);
  pending_.clear();
}

void ModbusServerLoop::ReadClient(const Hooks& hooks) {
  uint8_t buf[MODBUS_TCP_MAX_ADU_LENGTH];
  const ssize_t got = recv(client_fd_, buf, sizeof(buf), MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {
    DropClient();
    if (hooks.on_drop) hooks.on_drop(got == 0 ? 0 : -1);
    return;
  }
  pending_.insert(pending_.end(), buf, buf + got);
  // MBAP header: transaction (2), protocol (2), length (2) of what follows,
  // unit (1); the length covers the unit and the PDU.
  constexpr size_t kMbap = 7;
  while (pending_.size() >= kMbap) {
    const size_t length = (static_cast<size_t>(pending_[4]) << 8) | pending_[5];
    if (length < 2 || 6 + length > MODBUS_TCP_MAX_ADU_LENGTH) {
      DropClient();
      if (hooks.on_turn_away) hooks.on_turn_away("request length field " + std::to_string(length) + " out of 2..254");
      return;
    }
    if (pending_.size() < 6 + length) return;
    // a zeroed frame of the largest size: libmodbus reads the fields its
    // function code names, never past it
    uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    std::copy(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(6 + length), adu);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(6 + length));
    Answer(adu, 6 + length, hooks);
    if (client_fd_ < 0) return;
  }
}

void ModbusServerLoop::Answer(const uint8_t* adu, size_t len, const Hooks& hooks) {
  const int h = modbus_get_header_length(ctx_);
  const uint8_t* pdu = adu + h;
  const size_t pduLen = len - static_cast<size_t>(h);
  const uint8_t fc = pdu[0];
  modbus_set_socket(ctx_, client_fd_);
  const bool known = fc == 3 || ((fc == 6 || fc == 16) && hooks.on_write);
  if (!known) {
    modbus_reply_exception(ctx_, adu, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  } else if (!PduLengthFits(pdu, pduLen) || !QuantityFits(pdu)) {
    modbus_reply_exception(ctx_, adu, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  } else if (fc == 3) {
    if (hooks.before_read) hooks.before_read(map_->tab_registers, count_);
    modbus_reply(ctx_, adu, static_cast<int>(len), map_);
  } else {
    rule::ModbusWriteRequest write;
    const bool parsed = rule::ParseModbusWriteRequest(pdu, pduLen, write);
    modbus_reply(ctx_, adu, static_cast<int>(len), map_);
    if (parsed) hooks.on_write(write);
  }
}

void ModbusServerLoop::Close() {
  pending_.clear();
  CloseSocket(client_fd_);
  CloseSocket(listen_fd_);
  if (map_ != nullptr) {
    modbus_mapping_free(map_);
    map_ = nullptr;
  }
  if (ctx_ != nullptr) {
    modbus_set_socket(ctx_, -1);
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
  }
}

}  // namespace net
}  // namespace result_dispatcher
