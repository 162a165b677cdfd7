#include "net/ModbusServerLoop.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(listen_fd_, &fds);
    int maxfd = listen_fd_;
    if (client_fd_ >= 0) {
      FD_SET(client_fd_, &fds);
      if (client_fd_ > maxfd) maxfd = client_fd_;
    }
    timeval tv{1, 0};
    const int n = select(maxfd + 1, &fds, nullptr, nullptr, &tv);
    if (n <= 0) continue;
    if (FD_ISSET(listen_fd_, &fds)) {
      int fd = listen_fd_;
      const int accepted = modbus_tcp_accept(ctx_, &fd);
      if (accepted >= 0) {
        // the newest client replaces the current one
        if (client_fd_ >= 0 && client_fd_ != accepted) CloseSocket(client_fd_);
        client_fd_ = accepted;
        modbus_set_socket(ctx_, client_fd_);
        if (hooks.on_accept) hooks.on_accept();
      }
      continue;
    }
    if (client_fd_ < 0 || !FD_ISSET(client_fd_, &fds)) continue;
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
