// Nok6 side of the camera emulator: the UDP block protocol for parameter
// files and firmware. Records what arrives, checks the checksum of a
// finished transfer, and answers each request with a chosen code or not at
// all.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nok6_wire.h"

namespace ovemu {

class Nok6Peer {
 public:
  enum Phase { kStart = 0, kPiece = 1, kLast = 2, kEnd = 3 };

  Nok6Peer(std::string bind_ip, uint16_t port = ovwire::nok6::kPort);
  ~Nok6Peer();
  Nok6Peer(const Nok6Peer&) = delete;
  Nok6Peer& operator=(const Nok6Peer&) = delete;

  bool Start();
  void Stop();
  uint16_t Port() const { return port_; }

  // Code answered in a phase (0 accepts); silent: no answer at all. With
  // piece_index >= 0 only that data piece gets the code or the silence.
  void SetAnswer(Phase phase, uint16_t code, bool silent = false, int piece_index = -1);

  struct Transfer {
    ovwire::nok6::Start start;
    std::vector<uint16_t> piece_indexes;
    std::vector<size_t> piece_sizes;
    std::vector<uint8_t> data;
    int end_code = -1;
    bool checksum_ok = false;
  };
  Transfer Last() const;
  size_t Datagrams() const;

 private:
  void loop();

  std::string ip_;
  uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  struct Answer {
    uint16_t code = 0;
    bool silent = false;
    int piece_index = -1;
  } answers_[4];
  Transfer current_;
  Transfer last_;
  size_t datagrams_ = 0;
};

}  // namespace ovemu
