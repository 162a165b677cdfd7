// A libmodbus TCP server on loopback standing for a PLC: records every
// register write (function code 16), answers reads from its table, and can
// drop its client.
#pragma once

#include <modbus.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "rd_net_peer.h"

namespace rdtest {

// A busy plant host: every descriptor number below `below` (more than 1,100)
// is held open, the soft limit raised to make room, so a server of this
// process accepts its next client beyond FD_SETSIZE. The descriptors are
// close-on-exec, so peers started meanwhile (mbpoll) do not inherit them.
// One low descriptor is held back for a client socket of the test itself:
// FreeSpare() makes it the lowest free number for the next socket().
class CrowdedDescriptors {
 public:
  explicit CrowdedDescriptors(int below = 1200) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    const rlim_t want = static_cast<rlim_t>(below + 256);
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < want) {
      raised.rlim_cur = raised.rlim_max == RLIM_INFINITY || raised.rlim_max >= want ? want : raised.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
    }
    spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      fds_.push_back(fd);
      if (fd >= below - 1) break;
    }
    ok_ = spare_ >= 0 && !fds_.empty() && fds_.back() >= below - 1 && fds_.size() > 1100;
  }
  ~CrowdedDescriptors() { Release(); }
  bool ok() const { return ok_; }
  size_t held() const { return fds_.size(); }
  void FreeSpare() {
    if (spare_ >= 0) close(spare_);
    spare_ = -1;
  }
  void Release() {
    FreeSpare();
    for (int fd : fds_) close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  int spare_ = -1;
  std::vector<int> fds_;
  bool ok_ = false;
};

// A libmodbus TCP server standing for the PLC; records every register write.
class PlcPeer {
 public:
  PlcPeer() {
    // On a port the system chooses, read back from the listening socket.
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new(0, 0, 2000, 0);
    listen_ = modbus_tcp_listen(ctx_, 1);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (listen_ >= 0 && getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~PlcPeer() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) close(listen_);
    modbus_mapping_free(map_);
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  int port() const { return port_; }
  std::vector<std::pair<int, int>> writes() {
    std::lock_guard<std::mutex> l(m_);
    return writes_;
  }
  uint16_t reg(int i) {
    std::lock_guard<std::mutex> l(m_);
    return map_->tab_registers[i];
  }
  int unit() { return unit_.load(); }
  // Closes the current client connection at the next pass of the loop.
  void DropClient() {
    drop_ = true;
    for (int i = 0; i < 100 && drop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  void Run() {
    int client = -1;
    while (!stop_) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(listen_, &fds);
      int maxfd = listen_;
      if (client >= 0) {
        FD_SET(client, &fds);
        maxfd = std::max(maxfd, client);
      }
      if (drop_) {
        if (client >= 0) close(client);
        client = -1;
        drop_ = false;
      }
      timeval tv{0, 20000};
      if (select(maxfd + 1, &fds, nullptr, nullptr, &tv) <= 0) continue;
      if (FD_ISSET(listen_, &fds)) {
        if (client >= 0) close(client);
        client = modbus_tcp_accept(ctx_, &listen_);
        continue;
      }
      uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
      modbus_set_socket(ctx_, client);
      const int rc = modbus_receive(ctx_, q);
      if (rc <= 0) {
        close(client);
        client = -1;
        continue;
      }
      const int h = modbus_get_header_length(ctx_);
      unit_ = q[h - 1];
      std::lock_guard<std::mutex> l(m_);
      if (q[h] == 0x10) writes_.push_back({(q[h + 1] << 8) | q[h + 2], (q[h + 3] << 8) | q[h + 4]});
      modbus_reply(ctx_, q, rc, map_);
    }
    if (client >= 0) close(client);
  }

  int port_ = 0;
  modbus_t* ctx_;
  modbus_mapping_t* map_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> unit_{-1};
  std::mutex m_;
  std::vector<std::pair<int, int>> writes_;
  std::thread thread_;
};

}  // namespace rdtest
