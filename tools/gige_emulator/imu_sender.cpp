/*
 * Sends IMU sample datagrams at a fixed rate while the enable register is 1 and the address and
 * port registers are not 0. The sender's thread calls step, which reads the registers afresh each
 * time; mu_ guards the stamps it shares with QueueStamps.
 */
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

// Before C++17, a static constexpr array that is indexed at run time needs this definition outside
// the class to link.
constexpr int16_t ImuSender::kRaw[6];

ImuSender::ImuSender(GigeEmulator& emulator, int rate_hz) : emu_(emulator), rate_(rate_hz > 0 ? rate_hz : 200) {
  // Adds the missing registers as 0 and keeps values already set.
  for (uint32_t r : {kRangeReg, kIpReg, kPortReg, kEnableReg}) {
    uint32_t v = 0;
    if (!emu_.GetRegister(r, v)) emu_.SetRegister(r, 0);
  }
}

ImuSender::~ImuSender() { Stop(); }

bool ImuSender::Start() {
  return sender_.Start(
      emu_.Config().bind_ip, ovwire::imu::kSourcePort, 0, [this] { return int64_t(1000000 / rate_); },
      [this] { step(); });
}

void ImuSender::Stop() { sender_.Stop(); }

void ImuSender::QueueStamps(const std::vector<uint64_t>& stamps) {
  std::lock_guard<std::mutex> g(mu_);
  queued_.insert(queued_.end(), stamps.begin(), stamps.end());
}

void ImuSender::step() {
  {
    uint32_t enable = 0, ip = 0, port = 0;
    if (!emu_.GetRegister(kEnableReg, enable) || enable != 1) return;
    if (!emu_.GetRegister(kIpReg, ip) || !emu_.GetRegister(kPortReg, port) || ip == 0 || port == 0) return;
    ovwire::imu::Sample s;
    for (int i = 0; i < 3; ++i) {
      s.acc[i] = kRaw[i];
      s.gyro[i] = kRaw[3 + i];
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Queued stamps go first, and counting resumes from the last: after 7 and 9 comes 5009. A
      // stamp is used up even if the send fails.
      if (!queued_.empty()) {
        stamp_ = queued_.front();
        queued_.erase(queued_.begin());
      } else {
        stamp_ += 5000;
      }
      s.timestamp = stamp_;
    }
    std::vector<uint8_t> d = ovwire::imu::build(s);
    if (sender_.SendTo(ip, port, d.data(), d.size())) ++sent_;
  }
}

}  // namespace ovemu
