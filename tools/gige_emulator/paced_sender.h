// A UDP socket bound to one of the emulator's source ports and a thread that
// runs a sending step at a steady rate until stopped: the loop every
// emulated stream (GVSP images, IMU samples) shares.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace ovemu {

class PacedSender {
 public:
  PacedSender() = default;
  ~PacedSender() { Stop(); }
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  // Binds ip:port (send_buffer bytes when > 0) and starts calling `step`;
  // `period_us` is asked before each wait, so the rate may change.
  bool Start(const std::string& ip, uint16_t port, int send_buffer, std::function<int64_t()> period_us,
             std::function<void()> step);
  void Stop();
  // Sends to an address and port in host order; false when nothing went out.
  bool SendTo(uint32_t ip, uint32_t port, const void* data, size_t n) const;

 private:
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace ovemu
