/*
 * Runs a caller's step on its own thread at a steady rate, beside a bound UDP socket that SendTo
 * sends from. Stop ends the thread before closing the socket, so it must not be called from within
 * the step.
 */
#include "paced_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace ovemu {

bool PacedSender::Start(const std::string& ip, uint16_t port, int send_buffer, std::function<int64_t()> period_us,
                        std::function<void()> step) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return false;
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (send_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  running_ = true;
  thread_ = std::thread([this, period_us, step] {
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      step();
      next += std::chrono::microseconds(period_us());
      auto now = std::chrono::steady_clock::now();
      // After an overrun the missed slots are dropped, not sent in a burst: with a 50 ms period, a
      // 120 ms step is followed at once by one step, and the schedule restarts there.
      if (next < now) next = now;
      // Sleeps in 1 ms slices so that Stop need not wait out a long period.
      while (running_ && std::chrono::steady_clock::now() < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  return true;
}

void PacedSender::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool PacedSender::SendTo(uint32_t ip, uint32_t port, const void* data, size_t n) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(ip);
  return sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) > 0;
}

}  // namespace ovemu
