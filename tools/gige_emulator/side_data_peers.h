// Side-data peers of the emulated camera: the MSOP source, which sends
// 976-byte datagrams to host port 21001 once the host has written the MSOP
// port and enable registers, and the laser-scan peer on port 9700, which
// answers each datagram (a switch leaves a whole-data datagram unanswered so
// that the host sends pieces).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovemu {

class GigeEmulator;

class MsopSource {
 public:
  // Watches the emulator's register writes (replaces its write hook).
  void Attach(GigeEmulator& emulator);
  bool Enabled() const { return port_ == 21001 && enabled_; }
  // Sends one datagram from `camera_ip`:21001 to `host_ip`:21001; false when
  // the host has not enabled the stream.
  bool Send(const std::string& camera_ip, const std::string& host_ip, const std::vector<uint8_t>& datagram);

 private:
  std::atomic<uint32_t> port_{0};
  std::atomic<bool> enabled_{false};
};

class LaserPeer {
 public:
  LaserPeer() = default;
  ~LaserPeer();
  LaserPeer(const LaserPeer&) = delete;
  LaserPeer& operator=(const LaserPeer&) = delete;

  bool Start(const std::string& ip, int port = 9700);
  void Stop();
  // Datagrams longer than one piece get no answer.
  void SetAnswerWhole(bool answer) { answer_whole_ = answer; }
  // Result carried in every answer (0 accepts).
  void SetResult(uint64_t result) { result_ = result; }
  std::vector<std::vector<uint8_t>> Datagrams() const;
  std::vector<uint16_t> SourcePorts() const;

 private:
  void loop();
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<bool> answer_whole_{true};
  std::atomic<uint64_t> result_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::vector<uint16_t> ports_;
};

}  // namespace ovemu
