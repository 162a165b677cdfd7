// Side data of the GigE interface: the laser-packet (MSOP) stream and the
// user callbacks of laser packets and IMU samples. The device's receive
// threads call them; each callback and its user pointer change as one pair.
#include "interface_gige.h"
#include "spdlog_stream.h"

namespace ZTAPI {

int InterfaceGige::StartMsop() {
  static thread_local int s_device[3] = {};
  if (deviceChecks("StartMsop", s_device, 1, false)) return OV_E_INPUT_ILLEGAL;
  return m_device->start_msop_stream();
}

void InterfaceGige::StopMsop() {
  static thread_local int s_device[3] = {};
  if (deviceChecks("StopMsop", s_device, 1, false)) return;
  m_device->stop_msop();
}

int InterfaceGige::RegisterImuDataCallback(void (*callback)(OvImuData*, void*), void* user) {
  static thread_local int s_device[3] = {};
  OV_LOG_RAW(LOG_WARN) << m_log_prefix << " register imu Data callback";
  if (deviceChecks("RegisterImuDataCallback", s_device, 1, false)) return false;
  UnRegisterImuDataCallback();
  m_device->imu_receiver().setCallBack(callback, user);
  return true;
}

void InterfaceGige::UnRegisterImuDataCallback() {
  static thread_local int s_device[3] = {};
  if (deviceChecks("UnRegisterImuDataCallback", s_device, 1, false)) return;
  m_device->imu_receiver().setCallBack(nullptr, nullptr);
}

int InterfaceGige::RegisterMsopDataCallback(void (*callback)(MsopData*, void*), void* user) {
  static thread_local int s_device[3] = {};
  OV_LOG_RAW(LOG_WARN) << m_log_prefix << " register msop Data callback";
  if (deviceChecks("RegisterMsopDataCallback", s_device, 1, false)) return false;
  UnRegisterMsopDataCallback();
  // After the unregister step both are null; each is taken when given.
  m_device->set_msop_callback(callback, user);
  return true;
}

void InterfaceGige::UnRegisterMsopDataCallback() {
  static thread_local int s_device[3] = {};
  if (deviceChecks("UnRegisterMsopDataCallback", s_device, 1, false)) return;
  m_device->set_msop_callback(nullptr, nullptr);
}

}  // namespace ZTAPI
