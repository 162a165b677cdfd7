// A camera for the UDP request/answer exchanges (the Nok6 blocks, the laser
// scans): it answers each datagram the host sends with the input's next
// one, or with an empty datagram once they are used up (the host takes an
// empty datagram as no answer at once, where silence would cost it its
// whole time-out), and keeps what it was sent. It runs on the peer thread
// and stops at a datagram of its own stopper, sent after the host returned,
// so it has answered all the host sent by then.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_peer_thread.h"
#include "fuzz_udp_peer.h"

namespace fuzzcam {

class AnswerCamera {
 public:
  // The camera at ip:port (0: the system's choice); the stopper at stop_ip.
  AnswerCamera(const std::string& ip, int port, const std::string& stop_ip) : camera_(ip, port), stopper_(stop_ip, 0) {}

  int Port() const { return camera_.Port(); }
  void Start(std::vector<std::vector<uint8_t>> answers) {
    answers_ = std::move(answers);
    requests_.clear();
    PeerThread::Run([this] { run(); });
  }
  void Stop() {
    stopper_.SendTo(LoopbackAddress(camera_.Ip(), camera_.Port()), {'S'});
    PeerThread::Wait();
  }
  // Traps unless the host's result and what it sent are the reference's.
  void Expect(int result, int expected, const std::vector<std::vector<uint8_t>>& requests) const {
    if (result != expected) {
      std::fprintf(stderr, "the exchange gave %d, the answers say %d\n", result, expected);
      __builtin_trap();
    }
    if (requests_ != requests) {
      std::fprintf(stderr, "the camera received %zu datagrams, expected %zu\n", requests_.size(), requests.size());
      __builtin_trap();
    }
  }

 private:
  void run() {
    size_t next = 0;
    for (;;) {
      std::vector<uint8_t> got;
      sockaddr_in from{};
      if (!camera_.Receive(got, from, 1000)) continue;
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      if (ip == stopper_.Ip() && ntohs(from.sin_port) == stopper_.Port()) return;
      requests_.push_back(got);
      camera_.SendTo(from, next < answers_.size() ? answers_[next++] : std::vector<uint8_t>());
    }
  }

  UdpPeer camera_, stopper_;
  std::vector<std::vector<uint8_t>> answers_;
  std::vector<std::vector<uint8_t>> requests_;
};

}  // namespace fuzzcam
