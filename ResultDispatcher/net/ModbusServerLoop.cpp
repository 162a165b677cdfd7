#include "net/ModbusServerLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
  return true;
}

void ModbusServerLoop::Serve(const std::atomic<bool>& running, const Hooks& hooks) {
  if (ctx_ == nullptr || map_ == nullptr) return;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (running.load()) {
    // poll, not select: descriptors of a busy host may lie beyond FD_SETSIZE
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
    const int n = poll(fds, client_fd_ >= 0 ? 2 : 1, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Modbus server poll failed");
    }
    if (n == 0) continue;
    if (fds[0].revents & (POLLERR | POLLNVAL)) throw std::runtime_error("Modbus server listening socket failed");
    if (fds[0].revents & POLLIN) {
      int fd = listen_fd_;
      const int accepted = modbus_tcp_accept(ctx_, &fd);
      if (accepted < 0) {
        // waiting connections would wake every pass without ever being taken
        if (ListenerFailure(errno))
          throw std::system_error(errno, std::generic_category(), "Modbus server accept failed");
        continue;
      }
      int fd_taken = accepted;
      if (fd_taken >= FD_SETSIZE) {
        // libmodbus waits on its socket with select, which cannot take this
        // descriptor (and aborts the process): move it down, or turn the
        // client away
        const int low = fcntl(fd_taken, F_DUPFD_CLOEXEC, 0);
        CloseSocket(fd_taken);
        if (low < 0 || low >= FD_SETSIZE) {
          if (low >= 0) close(low);
          modbus_set_socket(ctx_, client_fd_);
          if (hooks.on_drop) hooks.on_drop(-1);
          continue;
        }
        fd_taken = low;
      }
      // the newest client replaces the current one
      if (client_fd_ >= 0 && client_fd_ != fd_taken) CloseSocket(client_fd_);
      client_fd_ = fd_taken;
      modbus_set_socket(ctx_, client_fd_);
      if (hooks.on_accept) hooks.on_accept();
      continue;
    }
    if (client_fd_ < 0 || !(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    modbus_set_socket(ctx_, client_fd_);
    const int rc = modbus_receive(ctx_, query);
    if (rc < 1) {
      if (hooks.on_drop) hooks.on_drop(rc);
      CloseSocket(client_fd_);
      modbus_set_socket(ctx_, -1);
      continue;
    }
    const int h = modbus_get_header_length(ctx_);
    const uint8_t fc = query[h];
    if (fc == 3) {
      if (hooks.before_read) hooks.before_read(map_->tab_registers, count_);
      modbus_reply(ctx_, query, rc, map_);
    } else if ((fc == 6 || fc == 16) && hooks.on_write) {
      rule::ModbusWriteRequest write;
      const bool parsed = rc > h && rule::ParseModbusWriteRequest(query + h, static_cast<size_t>(rc - h), write);
      modbus_reply(ctx_, query, rc, map_);
      if (parsed) hooks.on_write(write);
    } else {
      modbus_reply_exception(ctx_, query, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
  }
}

void ModbusServerLoop::Close() {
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
