// IMU sample datagrams through the receiver's datagram handler: the input is
// a sequence of datagrams, each preceded by its 1-byte length. A new
// receiver per input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_quiet.h"
#include "imu.h"

namespace {
void sink(OvImuData* d, void*) {
  volatile float f = d->acc[0] + d->gyro[2];
  (void)f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  // A new receiver per input: no sample of one input reaches the next.
  ZTAPI::DeviceInfo info;
  ZTAPI::DeviceImuOption option;
  auto imu = std::make_unique<ZTAPI::IMU>(nullptr, info, option);
  imu->setCallBack(&sink, nullptr);
  size_t off = 0;
  while (off < size) {
    size_t n = data[off++];
    if (n > size - off) n = size - off;
    std::vector<unsigned char> datagram(data + off, data + off + n);
    int len = static_cast<int>(n);
    imu->dealData("127.0.0.1", n ? datagram.data() : nullptr, len, nullptr, nullptr);
    off += n;
  }
  return 0;
}
