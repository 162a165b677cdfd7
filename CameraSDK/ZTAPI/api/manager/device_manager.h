// The process-wide device manager: the device list of the last search, the
// table of opened devices by handle, opening, reopening and closing, network
// settings and camera id changes.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "OvDeviceInfo.h"
#include "callback_gate.h"
#include "device_info.h"
#include "device_type.h"
#include "ov_rwlock.h"

namespace ZTAPI {

class InterfaceBase;
class PtpManager;
class SocketUdp;

class DeviceManager {
 public:
  static DeviceManager& Instance();
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  void SetPrivilege(const uint64_t& handle, int value);
  int Privilege() const { return m_privilege.load(); }
  // The interface of an opened device, shared: a close meanwhile does not
  // destroy it under its user. Null when the handle is not open.
  std::shared_ptr<InterfaceBase> IsInDevMap(const uint64_t& handle);
  int OpenDev(const char* address, OV_DEVICE_TYPE& type, std::string& error, DeviceInfo& info, const char* local_ip);
  // Closes the camera of `handle`: 0 once closed, -26 from inside one of its
  // own callbacks. A handle not open answers 0 once a close of it that
  // another call began has ended (`closed_here` tells them apart).
  int CloseDev(const uint64_t& handle, bool* closed_here = nullptr);
  // Returns once no close of `handle` runs: 0, or -26 without waiting when
  // the calling thread runs inside a callback of that camera (the close
  // waits for it), -15 without waiting inside any other host callback.
  int AwaitClosed(const uint64_t& handle);
  // The interface of `handle` while a close of it waits for a callback the
  // calling thread runs inside; null otherwise.
  std::shared_ptr<InterfaceBase> ClosingForOwnCallback(const uint64_t& handle);
  // Enters an interface made elsewhere under a handle (test doubles).
  void AddInterface(uint64_t handle, std::shared_ptr<InterfaceBase> dev);
  std::string GetDevLastError(const uint64_t& handle);
  int GetDevLastErrorCode(const uint64_t& handle, int* code);
  int GetDeviceErrorCodeRegister(const uint64_t& handle, int* code);

  // Search and device list.
  void MultiThreadSearch(std::string& target, int kind, std::string& error, bool unused);
  void GetDevlist(OvDeviceInfo** list, int* count);

  // Network settings and camera id.
  int SetCameraProp(const uint64_t& handle, const OvDeviceInfo& info, std::string unused, bool unused_flag);
  int BroadCastForceIp(const uint64_t& handle, std::string ip, std::string mask, std::string gateway);
  bool onRecvMessage(const char* from, const char* data, int& length, SocketUdp* socket, void* context);
  bool deal_dev_forceip_result_gige(const char* from, const char* data, int length);

  bool ForceIpRunning() const { return m_forceIpRunning.load(std::memory_order_acquire); }
  // Device list as the last search left it (tests and diagnostics).
  std::map<uint64_t, DeviceInfo> DeviceList();
  // The force-IP broadcast binds to this port + 1.
  int m_forceIpBasePort = 9800;

 private:
  friend struct DeviceManagerTestAccess;  // fuzz targets fill the device list
  DeviceManager();
  std::shared_ptr<std::mutex> openLock(const std::string& key);
  // Closes an interface taken out of the map into m_closingMap; it leaves
  // that map once closed.
  void closeInterface(uint64_t handle, std::shared_ptr<InterfaceBase>& dev);
  std::shared_ptr<InterfaceBase> closingInterface(const uint64_t& handle);

  std::map<uint64_t, DeviceInfo> m_deviceMap;
  std::map<uint64_t, DeviceInfo> m_searchResult;
  std::mutex m_listMutex;
  std::map<uint64_t, std::shared_ptr<InterfaceBase>> m_interfaceMap;
  // Interfaces out of the map whose close has not ended (m_rwLock); a close
  // that ends notifies m_closedCv.
  std::map<uint64_t, std::shared_ptr<InterfaceBase>> m_closingMap;
  std::mutex m_closedMutex;
  std::condition_variable m_closedCv;
  OV_RWLock m_rwLock;
  // Serialises closing; released, like the interface locks, while a close
  // waits for a host callback to return.
  ApiMutex m_closeMutex;
  std::atomic<bool> m_forceIpRunning{false};
  // A FORCEIP broadcast in progress: where the camera is and where it
  // moves (its acknowledgement comes from one of them), and whether one of
  // its requests was acknowledged. By request id, under m_listMutex.
  struct ForceIpPending {
    std::string old_ip, new_ip;
    bool acked = false;
  };
  std::map<uint16_t, ForceIpPending*> m_forceIpPending;
  std::atomic<int> m_searchCount{0};
  std::atomic<int> m_privilege{0};
  // One lock per device address: two opens of one device never make two
  // interfaces.
  std::mutex m_openLocksMutex;
  std::map<std::string, std::shared_ptr<std::mutex>> m_openLocks;
  PtpManager* m_ptpManager = nullptr;
};

}  // namespace ZTAPI
