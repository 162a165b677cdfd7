// Dispatcher endpoints on loopback as the network tests and the memory trial
// (tools/rd_memory_trial) set them up, and peers that send to one and never
// read. Free of the test framework, so the trial can use it too.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ResultDispatcherTypes.h"
#include "ov_loopback.h"
#include "rules/RuleParser.h"

namespace rdtest {

// A trigger listening on 127.0.0.1:port, default target "cam0".
inline result_dispatcher::TriggerConfig TriggerOn(const std::string& name, const std::string& type, int port,
                                                  result_dispatcher::OptionMap options = {}) {
  result_dispatcher::TriggerConfig c;
  c.name = name;
  c.type = type;
  c.listen_host = "127.0.0.1";
  c.listen_port = port;
  c.default_target = "cam0";
  c.options = std::move(options);
  return c;
}

// A publisher of 127.0.0.1:port.
inline result_dispatcher::PublisherConfig PublisherOn(const std::string& name, const std::string& type, int port,
                                                      result_dispatcher::OptionMap options = {}) {
  result_dispatcher::PublisherConfig c;
  c.name = name;
  c.type = type;
  c.host = "127.0.0.1";
  c.port = port;
  c.options = std::move(options);
  return c;
}

// A forwarder "srv" serving on 127.0.0.1:port, without a time-out.
inline result_dispatcher::PublisherConfig ServeOn(const std::string& type, int port,
                                                  result_dispatcher::OptionMap options = {}) {
  result_dispatcher::PublisherConfig c = PublisherOn("srv", type, port, std::move(options));
  c.timeout_ms = 0;
  c.options["mode"] = "serve";
  return c;
}

// The rule {"schema_version":1,"id":id,section:json} loaded from "<id>.json".
inline result_dispatcher::rule::RuleLoadResult LoadRule(const std::string& id, const std::string& section,
                                                        const std::string& json) {
  return result_dispatcher::rule::ParseProtocolRuleText(
      R"({"schema_version":1,"id":")" + id + R"(",")" + section + "\":" + json + "}", id + ".json");
}

// Connections of 127.0.0.1:port, each with a 4 KiB receive buffer, that
// send chunk again and again (up to total bytes each) and never read. One
// thread of their own sends whenever a connection has room, until they go;
// a connection the endpoint closed is closed.
class NonReadingPeers {
 public:
  NonReadingPeers(int port, int n, std::string chunk, size_t total) : chunk_(std::move(chunk)), total_(total) {
    for (int i = 0; i < n; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 4096;
      if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      if (fd < 0 || !ovtest::ConnectLoopback(fd, port)) {
        if (fd >= 0) close(fd);
        continue;
      }
      conns_.push_back(Conn{fd, 0});
    }
    sender_ = std::thread([this] { Send(); });
  }
  ~NonReadingPeers() {
    stop_ = true;
    sender_.join();
    for (const Conn& c : conns_)
      if (c.fd >= 0) close(c.fd);
  }
  NonReadingPeers(const NonReadingPeers&) = delete;
  NonReadingPeers& operator=(const NonReadingPeers&) = delete;

  size_t connected() const { return conns_.size(); }
  // Waits until no byte was sent for quiet_s seconds (so a loop starved for
  // a moment on a busy machine is not taken for one that stopped reading),
  // at most bound_s; the bytes sent by then, all together.
  size_t Stalled(int quiet_s = 2, int bound_s = 90) const {
    size_t last = sent_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s);
    for (int same = 0; same < quiet_s * 10 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      same = sent_ == last ? same + 1 : 0;
      last = sent_;
    }
    return last;
  }
  // Connections the endpoint has not closed (once Stalled).
  size_t open() const { return open_; }

 private:
  struct Conn {
    int fd;
    size_t sent;
  };

  void Send() {
    while (!stop_) {
      std::vector<pollfd> want;
      std::vector<Conn*> which;
      for (Conn& c : conns_) {
        if (c.fd < 0 || c.sent >= total_) continue;
        want.push_back(pollfd{c.fd, POLLOUT, 0});
        which.push_back(&c);
      }
      open_ = OpenCount();
      if (want.empty() || poll(want.data(), want.size(), 50) <= 0) {
        if (want.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      for (size_t i = 0; i < want.size(); ++i) {
        if (want[i].revents == 0) continue;
        Conn& c = *which[i];
        const size_t off = c.sent % chunk_.size();
        const size_t len = std::min(chunk_.size() - off, total_ - c.sent);
        const ssize_t k = send(c.fd, chunk_.data() + off, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
          c.sent += static_cast<size_t>(k);
          sent_ += static_cast<size_t>(k);
        } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          close(c.fd);
          c.fd = -1;  // closed by the endpoint (refused, or answered and closed)
        }
      }
    }
  }
  size_t OpenCount() const {
    size_t n = 0;
    for (const Conn& c : conns_) n += c.fd >= 0 ? 1 : 0;
    return n;
  }

  const std::string chunk_;
  const size_t total_;
  std::vector<Conn> conns_;  // the sender's alone once it runs
  std::atomic<size_t> sent_{0};
  std::atomic<size_t> open_{0};
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

}  // namespace rdtest
