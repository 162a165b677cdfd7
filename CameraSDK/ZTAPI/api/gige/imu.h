// IMU stream of one camera: programs the camera's IMU registers, receives
// one datagram per sample and hands scaled samples to the user's callback.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "OvImuData.h"
#include "device_info.h"
#include "gvcp.h"
#include "callback_gate.h"
#include "socket_udp.h"

namespace ZTAPI {

struct DeviceImuOption {
  uint32_t range_setting = 0;
  int32_t local_port = 0;
  int32_t imu_type = 0;
  float accel_scale = 0.000598145f;
  float gyro_scale = 0.00106526f;
};

using ImuCallback = void (*)(OvImuData* data, void* user);

class IMU {
 public:
  IMU(GVCP* gvcp, DeviceInfo& device_info, DeviceImuOption& option);
  ~IMU();
  IMU(const IMU&) = delete;
  IMU& operator=(const IMU&) = delete;

  // Callback and user pointer change as one pair; once this returns the old
  // pair is no longer called on another thread (unless the caller runs in
  // another callback of the camera: see CallbackGate). The callback runs
  // with no lock held.
  void setCallBack(ImuCallback callback, void* user);
  void setFamily(const void* family) { callback.setFamily(family); }
  int start(uint16_t accel_level, uint16_t gyro_level);
  int restart();
  int stop();
  bool dealData(const char* from, const unsigned char* data, int& length, SocketUdp* socket, void* user);
  bool isRunning() const { return running; }
  // True when the calling thread runs inside the host's IMU callback.
  bool inCallback() const { return callback.runningHere(); }

 private:
  std::atomic<bool> running{false};
  GVCP* gvcp;
  CallbackSlot<OvImuData> callback;
  SocketUdp socket;
  DeviceInfo& device_info;
  DeviceImuOption& option;
  uint64_t last_timestamp = 0;
  uint16_t accel_level = 0;
  uint16_t gyro_level = 0;
};

}  // namespace ZTAPI
