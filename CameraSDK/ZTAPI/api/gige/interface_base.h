// Abstract device interface: one object per opened camera, looked up by
// handle and driven under its interface mutex by every exported device call.
// The base answers "not available" for device work and keeps the capability
// tables, attributes and status that every camera family shares.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "OvCameraTypes.h"
#include "OvImuData.h"
#include "callback_gate.h"
#include "device_info.h"
#include "device_type.h"
#include "filter_param.h"
#include "ov_rwlock.h"
#include "ov_state.h"

namespace ZTAPI {

typedef int32_t OV_ATTRIBUTE;
typedef int32_t OV_UPLOAD_FILE_TYPE;

// Camera states reported through the status callback.
enum : int32_t {
  CAMERA_CLOSED = 0,
  CAMERA_OPEN = 1,
  CAMERA_STREAMING = 2,
  CAMERA_RECONNECTING = 3,
  CAMERA_RECONNECTED = 4,
  CAMERA_OVER_TEMPERATURE = 5,
};

// Public records (OvCameraTypes.h), also reached through this namespace.
using ::CapbilityAttribute;
using ::FunctionAttribute;

class InterfaceBase {
 public:
  InterfaceBase();
  virtual ~InterfaceBase();
  InterfaceBase(const InterfaceBase&) = delete;
  InterfaceBase& operator=(const InterfaceBase&) = delete;

  // 1 when filled, 0 when not.
  virtual int GetDeviceInfo(DeviceInfo& out);
  virtual int OpenDevice(std::string& address, int& port, OV_DEVICE_TYPE& type, std::string& local_address, bool flag,
                         int privilege);
  virtual void Close();
  virtual int Start();
  virtual int StartMsop();
  virtual void Stop();
  virtual void StopMsop();
  virtual bool IsOpened();
  virtual bool IsStarted();
  virtual int SetIntValue(int id, int value);
  virtual int GetIntValue(int id, OvIntValueInfo* out, bool cached);
  virtual int SetFloatValue(int id, float value);
  virtual int GetFloatValue(int id, OvFloatValueInfo* out, bool cached);
  virtual int SetBoolValue(int id, bool value);
  virtual int GetBoolValue(int id, bool* out, bool cached);
  virtual int SetStringValue(int id, const char* value);
  virtual int GetStringValue(int id, char** out);
  virtual int GetPtrValue(int id, void** out);
  virtual int SetCmd(int id);
  virtual int CaptureOnce(int id, std::vector<uint8_t>& bytes);
  virtual int SetCapbility(std::vector<FunctionAttribute> functions, std::vector<CapbilityAttribute> ints,
                           std::vector<CapbilityAttribute> floats);
  virtual int SetRoIOffset(int x, int y, int width, int height, int type);
  virtual int SpecialControl(const std::string& command, void* value, int timeout);
  virtual int OperCustomReg(int sensor_type, int mode, unsigned& reg, unsigned& value);
  virtual int OperCustomMem(int mode, unsigned start, unsigned char** data, unsigned& size, bool user_area);
  virtual int UpLoadFiles(const std::vector<std::string>& files, OV_UPLOAD_FILE_TYPE type);
  virtual int SetRegValue(unsigned& reg, unsigned& value);
  virtual int SetAttribute(OV_ATTRIBUTE key, int value);
  virtual int SaveXYZ(const std::string& path);
  virtual int RegistCallback(OvFrameCallback callback, void* user);
  virtual void UnRegistCallback();
  virtual void RegisterStatusCallback(OvStatusCallback callback, void* user);
  virtual void UnRegisterStatusCallback();
  virtual int RegisterImuDataCallback(void (*callback)(OvImuData*, void*), void* user);
  virtual void UnRegisterImuDataCallback();
  virtual int RegisterMsopDataCallback(void (*callback)(MsopData*, void*), void* user);
  virtual void UnRegisterMsopDataCallback();
  virtual int SaveJsonConf();
  virtual bool GetReconnectStatus();
  virtual OV_DEVICE_TYPE GetDeviceType();
  virtual std::string& GetLastError();
  virtual int GetLastErrorCode();
  virtual int GetErrorCodeRegister(int& code);
  virtual uint64_t get_close_time();
  virtual int SetParamPath(const std::string& path);
  // True when the calling thread runs inside one of this camera's host
  // callbacks; such a thread may not close the camera.
  virtual bool InOwnCallback();
  // OV_BOOL_CONNECT_STATE for a caller that does not hold the interface
  // mutex; takes it unless the interface can answer without it.
  virtual int GetConnectState(bool* out);

  // Attribute lookup for readers on other threads; false when never set.
  bool FindAttribute(OV_ATTRIBUTE key, int& value);
  ApiMutex& InterfaceMutex() { return m_mutex; }
  int32_t CameraState() const { return m_camera_state.load(); }

 protected:
  void SetLastError(const std::string& text);
  void SetCameraState(int32_t state) { m_camera_state.store(state); }

 public:
  std::string m_log_prefix;
  int32_t m_default_timeout = 1800;
  ApiMutex m_mutex;
  OV_DEVICE_TYPE m_device_type = 0;
  std::recursive_mutex m_error_mutex;
  std::string m_last_error = "success, no error.";
  std::string m_param_path;
  std::string m_filter_file;
  std::string m_func_filter_file;
  std::string m_cap_file;
  std::string m_func_cap_file;
  std::atomic<bool> m_connected{true};
  // Set by a close before it takes the interface mutex, cleared by an open:
  // registrations waiting meanwhile and the reconnection's refresh give up.
  std::atomic<bool> m_closing{false};
  std::atomic<int32_t> m_frame_split_error{0};
  PavRin_CameraFilterParam m_filter_param;
  std::map<int32_t, OvIntValueInfo> m_int_cap;
  std::map<int32_t, OvFloatValueInfo> m_float_cap;
  std::map<int32_t, int32_t> m_func_cap;
  std::unordered_map<int32_t, int32_t> m_attributes;
  std::mutex m_int_cap_mutex;
  std::mutex m_float_cap_mutex;
  std::mutex m_func_cap_mutex;
  OV_RWLock m_attribute_lock;
  FrameInfo m_frame_info{};
  FrameIdRecord m_frame_id{};
  OvFrameCallback m_frame_callback = nullptr;
  void* m_frame_user = nullptr;
  std::mutex m_status_mutex;
  CameraStatus m_camera_status{};
  // Written by the lifecycle and the heartbeat's notice without the status
  // mutex; the status thread compares it with what it reported last.
  std::atomic<int32_t> m_camera_state{CAMERA_CLOSED};
  OvStatusCallback m_status_callback = nullptr;
  void* m_status_user = nullptr;
  uint64_t m_close_time = 0;
};

}  // namespace ZTAPI
