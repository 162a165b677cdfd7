// A libmodbus TCP server on loopback standing for a PLC: records every
// register write (function code 16), answers reads from its table, and can
// drop its client.
#pragma once

#include <modbus.h>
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

// A libmodbus TCP server standing for the PLC; records every register write.
class PlcPeer {
 public:
  PlcPeer() : port_(rdtest::FreePort()) {
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    map_ = modbus_mapping_new(0, 0, 2000, 0);
    listen_ = modbus_tcp_listen(ctx_, 1);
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

  int port_;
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
