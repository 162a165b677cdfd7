#include "imu_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "imu_wire.h"

namespace ovemu {

namespace {
const uint32_t kRangeReg = 0x10003100;
const uint32_t kIpReg = 0x10003230;
const uint32_t kPortReg = 0x10003234;
const uint32_t kEnableReg = 0x10003238;
}  // namespace

constexpr int16_t ImuSender::kRaw[6];

ImuSender::ImuSender(GigeEmulator& emulator, int rate_hz) : emu_(emulator), rate_(rate_hz > 0 ? rate_hz : 200) {
  for (uint32_t r : {kRangeReg, kIpReg, kPortReg, kEnableReg}) {
    uint32_t v = 0;
    if (!emu_.GetRegister(r, v)) emu_.SetRegister(r, 0);
  }
}

ImuSender::~ImuSender() { Stop(); }

bool ImuSender::Start() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return false;
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ovwire::imu::kSourcePort);
  inet_pton(AF_INET, emu_.Config().bind_ip.c_str(), &a.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void ImuSender::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void ImuSender::QueueStamps(const std::vector<uint64_t>& stamps) {
  std::lock_guard<std::mutex> g(mu_);
  queued_.insert(queued_.end(), stamps.begin(), stamps.end());
}

void ImuSender::loop() {
  while (running_) {
    std::this_thread::sleep_for(std::chrono::microseconds(1000000 / rate_));
    uint32_t enable = 0, ip = 0, port = 0;
    if (!emu_.GetRegister(kEnableReg, enable) || enable != 1) continue;
    if (!emu_.GetRegister(kIpReg, ip) || !emu_.GetRegister(kPortReg, port) || ip == 0 || port == 0) continue;
    ovwire::imu::Sample s;
    for (int i = 0; i < 3; ++i) {
      s.acc[i] = kRaw[i];
      s.gyro[i] = kRaw[3 + i];
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!queued_.empty()) {
        stamp_ = queued_.front();
        queued_.erase(queued_.begin());
      } else {
        stamp_ += 5000;
      }
      s.timestamp = stamp_;
    }
    std::vector<uint8_t> d = ovwire::imu::build(s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(ip);
    if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) > 0) ++sent_;
  }
}

}  // namespace ovemu
