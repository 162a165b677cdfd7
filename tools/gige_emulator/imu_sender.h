// IMU side of the camera emulator: once register 0x10003238 is 1, sends one
// 56-byte sample datagram from port 20001 to the address and port in
// registers 0x10003230/0x10003234, with a counting time stamp (or a given
// sequence of stamps).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "gige_emulator.h"
#include "paced_sender.h"

namespace ovemu {

class ImuSender {
 public:
  explicit ImuSender(GigeEmulator& emulator, int rate_hz = 200);
  ~ImuSender();
  ImuSender(const ImuSender&) = delete;
  ImuSender& operator=(const ImuSender&) = delete;

  bool Start();
  void Stop();
  // Stamps to send next, in order (then counting on from the last one).
  void QueueStamps(const std::vector<uint64_t>& stamps);
  uint32_t Sent() const { return sent_; }
  // Raw values every sample carries: acceleration x, y, z then rate x, y, z.
  static constexpr int16_t kRaw[6] = {1000, -2, 32767, -32768, 16, -1};

 private:
  void step();

  GigeEmulator& emu_;
  int rate_;
  PacedSender sender_;
  std::mutex mu_;
  std::vector<uint64_t> queued_;
  uint64_t stamp_ = 1000;
  std::atomic<uint32_t> sent_{0};
};

}  // namespace ovemu
