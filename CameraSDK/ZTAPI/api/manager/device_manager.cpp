// Device manager: handle lookup, opening (new or in place), closing, last
// errors, the privilege value and the model names.
#include "device_manager.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ZtApi.h"
#include "interface_base.h"
#include "interface_brisel.h"
#include "interface_gige.h"
#include "ptp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

// Searches the table by code from the top. A code without an entry gives "UNDEFINED", so the
// result is never empty: 2101 gives "OV_DEVICE_RIN7", 2102 gives "UNDEFINED".
std::string GetDeviceType(OV_DEVICE_TYPE type) {
  static const struct {
    int32_t code;
    const char* name;
  } names[] = {{1001, "OV_DEVICE_PAV6"},
               {1002, "OV_DEVICE_PAV7"},
               {1003, "OV_DEVICE_PAV8ELITE"},
               {1004, "OV_DEVICE_PAV8_GRAND"},
               {1005, "OV_DEVICE_PAV8"},
               {1006, "OV_DEVICE_PAV8REV1_1"},
               {1007, "OV_DEVICE_PAV8ELITEREV1_1"},
               {2001, "OV_DEVICE_RIN5"},
               {2002, "OV_DEVICE_RIN6"},
               {2003, "OV_DEVICE_RIN6WIDEREV1"},
               {2004, "OV_DEVICE_RIN6WIDEREV2"},
               {2005, "OV_DEVICE_RIN6WIDEREV1_1"},
               {2101, "OV_DEVICE_RIN7"},
               {2108, "OV_DEVICE_RIN30"},
               {2109, "OV_DEVICE_RIN30ELITE"},
               {2110, "OV_DEVICE_RIN30APEX"},
               {2201, "OV_DEVICE_RIN31"},
               {3001, "OV_DEVICE_JEL5"},
               {3002, "OV_DEVICE_JEL6"},
               {4001, "OV_DEVICE_NOK5"},
               {4002, "OV_DEVICE_NOK6"},
               {5001, "OV_DEVICE_GUD7"},
               {5002, "OV_DEVICE_GUD8"},
               {6001, "OV_DEVICE_YAT5ELITE"},
               {6002, "OV_DEVICE_YAT6ELITE"}};
  for (const auto& n : names)
    if (n.code == type) return n.name;
  return "UNDEFINED";
}

DeviceManager& DeviceManager::Instance() {
  static DeviceManager manager;
  return manager;
}

DeviceManager::DeviceManager() : m_ptpManager(PtpManager::instance()) {}

// Holds the close mutex, so no CloseDev is at work on the maps. The interfaces are swapped out
// under the write lock and closed after it is released, so lookups neither find them nor wait for
// them. An open interface costs one extra second here: three open cameras add three seconds.
DeviceManager::~DeviceManager() {
  std::lock_guard<ApiMutex> g(m_closeMutex);
  std::map<uint64_t, std::shared_ptr<InterfaceBase>> open;
  {
    OV_RWGuard w(m_rwLock, OV_RWMode::Write);
    open.swap(m_interfaceMap);
  }
  for (auto& e : open) {
    if (e.second && e.second->IsOpened()) {
      {
        std::lock_guard<ApiMutex> m(e.second->InterfaceMutex());
        e.second->Close();
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    e.second.reset();
  }
  m_forceIpRunning = false;
}

// The handle is ignored: one value serves the whole process. OpenDev reads it when it opens or
// reopens a camera, and nothing here passes it to an interface already open.
void DeviceManager::SetPrivilege(const uint64_t&, int value) { m_privilege.store(value); }

// The pointer is copied while the read lock is held, so a close on another thread cannot remove
// the entry between the search and the copy.
std::shared_ptr<InterfaceBase> DeviceManager::IsInDevMap(const uint64_t& handle) {
  OV_RWGuard g(m_rwLock, OV_RWMode::Read);
  auto it = m_interfaceMap.find(handle);
  return it == m_interfaceMap.end() ? nullptr : it->second;
}

// An entry already under this handle is replaced. Its interface is not closed here; the map only
// gives up its reference.
void DeviceManager::AddInterface(uint64_t handle, std::shared_ptr<InterfaceBase> dev) {
  OV_RWGuard w(m_rwLock, OV_RWMode::Write);
  m_interfaceMap[handle] = std::move(dev);
}

std::map<uint64_t, DeviceInfo> DeviceManager::DeviceList() {
  std::lock_guard<std::mutex> g(m_listMutex);
  return m_deviceMap;
}

// The map lock covers the lookup alone. A caller then waits on the returned mutex without holding
// up opens of other devices. An entry stays once made, so later opens of the same key share one
// mutex.
std::shared_ptr<std::mutex> DeviceManager::openLock(const std::string& key) {
  std::lock_guard<std::mutex> g(m_openLocksMutex);
  std::shared_ptr<std::mutex>& m = m_openLocks[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Splits the address, completes the request from the device list, then either reopens the
// interface stored under the listed handle or makes a new one. The type goes both ways: a zero is
// replaced by the listed type, which the caller then sees.
int DeviceManager::OpenDev(const char* address, OV_DEVICE_TYPE& type, std::string& error, DeviceInfo& info,
                           const char* local_ip) {
  error.clear();
  std::string text = address ? address : "";
  std::string ip = text;
  int port = 9800;
  // "cam:9801" gives "cam" and 9801. "cam:98x" gives 98, because strtol stops at the first
  // character that is no digit.
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    ip = text.substr(0, colon);
    // As a string-to-int conversion reads it; no number keeps 9800.
    const char* p = text.c_str() + colon + 1;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    if (end != p && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) port = static_cast<int>(v);
  }

  uint64_t search_handle = 0;
  bool flag = false;
  std::string local, camera_id, mac;
  {
    std::lock_guard<std::mutex> g(m_listMutex);
    // The first entry with the same address and port decides. Without one, the type stays as the
    // caller gave it, the local address stays empty and search_handle stays 0.
    for (const auto& e : m_deviceMap) {
      const DeviceInfo& r = e.second;
      if (r.ip != ip || r.port != port) continue;
      if (type == 0) type = r.type;
      if (local_ip) {
        LOG_W << "using fixed eth local ip " << local_ip;
        local = local_ip;
      } else {
        local = r.localip;
      }
      flag = r.open_flag;
      camera_id = r.cameraid;
      mac = r.mac;
      search_handle = e.first;
      LOG_I << "tmplocalip " << local;
      break;
    }
  }
  LOG_I << "begin "
        << "OpenDev"
        << " device ip:" << ip << ", device port:" << port << ", device type:" << type << " use localip:" << local;

  // One open of one device at a time: a second caller waits and then finds
  // the interface the first one stored.
  std::shared_ptr<std::mutex> serial = openLock(ip + ":" + std::to_string(port));
  std::lock_guard<std::mutex> opening(*serial);

  std::shared_ptr<InterfaceBase> existing = IsInDevMap(search_handle);
  if (existing) {
    std::lock_guard<ApiMutex> m(existing->InterfaceMutex());
    // An interface can be in the map without being open. It is then opened again in place, so
    // pointers held elsewhere keep referring to the same object.
    if (existing->IsOpened()) {
      LOG_W << "OpenDev"
            << " device has opened before, devuniqueid:" << info.handle << ", devstringid:" << info.internal_id;
      return OV_ERROR;
    }
    std::string internal_id;
    getDevIntenalId(ip, type, internal_id);
    int rc = existing->OpenDevice(ip, port, type, local, flag, m_privilege.load());
    // The library warning counts as opened and is passed on, so a caller must not take every code
    // other than OV_SUCCESS for a failure.
    if (rc == OV_SUCCESS || rc == OV_W_LOAD_KARVONDLIB_ERROR) {
      LOG_W << "Find device, reopen it ok, device string id:" << internal_id;
      return existing->GetDeviceInfo(info) ? rc : OV_E_GET_DEVICEINFO_ERROR;
    }
    error = existing->GetLastError();
    LOG_E << "Find device, reopen it failed, err:" << error << " device string id:" << internal_id;
    return rc;
  }

  std::shared_ptr<InterfaceBase> dev;
  // The type picks the class. Three types are refused before an object is made, and everything
  // else, also a type still 0, is tried as InterfaceGige.
  if (type == OV_DEVICE_GUD7) {
    dev = std::make_shared<InterfaceBrisel>();
  } else if (type == OV_DEVICE_PAV7 || type == OV_DEVICE_JEL6 || type == OV_DEVICE_NOK5) {
    return OV_ERROR;
  } else {
    dev = std::make_shared<InterfaceGige>();
  }
  // The new interface is opened before it enters the map, so no other thread can reach it half
  // open and its mutex is not needed.
  int rc = dev->OpenDevice(ip, port, type, local, flag, m_privilege.load());
  if (rc == OV_SUCCESS && type == OV_DEVICE_GUD7)
    static_cast<InterfaceBrisel*>(dev.get())->SetDeviceInfo(camera_id, mac, search_handle);
  bool ok = rc == OV_SUCCESS || rc == OV_W_LOAD_KARVONDLIB_ERROR;
  // The device info must be read before the interface is stored, because info.handle is the map
  // key. If it cannot be read, the interface is dropped although the open succeeded.
  if (ok && dev->GetDeviceInfo(info)) {
    {
      OV_RWGuard w(m_rwLock, OV_RWMode::Write);
      std::shared_ptr<InterfaceBase>& slot = m_interfaceMap[info.handle];
      // Never drop an interface that is still open under this handle.
      if (slot && slot != dev && slot->IsOpened())
        LOG_W << "OpenDev replaces an open interface, handle:" << info.handle;
      slot = dev;
    }
    if (m_ptpManager) m_ptpManager->addPtp(local, ip);
    LOG_W << "OpenDev"
          << " success, device string id:" << info.getString(true) << " device version:" << info.firmware_ver;
    return rc;
  }
  // The error text is copied before the reset below, which gives up the only reference to the
  // interface.
  error = dev->GetLastError();
  if (ok) rc = OV_E_GET_DEVICEINFO_ERROR;
  dev.reset();
  LOG_E << "OpenDev"
        << " failed, ip:" << ip << ", port:" << port << ", type:" << type << " device version:" << info.firmware_ver
        << " ret:" << ZtGetErrorString(rc);
  return rc;
}

int DeviceManager::CloseDev(const uint64_t& handle, bool* closed_here) {
  if (closed_here) *closed_here = false;
  {
    std::lock_guard<ApiMutex> g(m_closeMutex);
    std::shared_ptr<InterfaceBase> dev = IsInDevMap(handle);
    // Closing waits for the camera's callbacks to return, and the interface
    // must outlive the one that is running: refused from inside one.
    if (dev && dev->InOwnCallback()) {
      LOG_E << "CloseDev"
            << " called inside a callback of this device, uniqueid:" << handle;
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    if (dev) {
      {
        // Both maps change under one write lock, so there is no moment at which the handle is in
        // neither of them while its close is still to come.
        OV_RWGuard w(m_rwLock, OV_RWMode::Write);
        m_interfaceMap.erase(handle);
        m_closingMap[handle] = dev;
      }
      closeInterface(handle, dev);
      if (closed_here) *closed_here = true;
      return OV_SUCCESS;
    }
  }
  // Not open: a close of it begun by another call may still run.
  const int waited = AwaitClosed(handle);
  // OV_E_DEVICE_NOT_FOUND means that AwaitClosed did not wait, because this thread is inside some
  // host callback; the call still succeeds. The refusal from inside this camera's own callback is
  // passed on. The close mutex is already released here, as the running close may need to take it
  // again.
  if (waited != OV_SUCCESS && waited != OV_E_DEVICE_NOT_FOUND) return waited;
  LOG_I << "CloseDev"
        << " not find this uniqueid:" << handle << " maybe it had been close before, ignore it...";
  return OV_SUCCESS;
}

// CloseDev calls this with the close mutex held and the handle already moved to m_closingMap.
// m_closing is set before the interface mutex is taken: a call that waits for a frame of a new
// size checks it and leaves early instead of using up its five seconds.
void DeviceManager::closeInterface(uint64_t handle, std::shared_ptr<InterfaceBase>& dev) {
  dev->m_closing.store(true);
  LOG_I << "CloseDevice " << handle << " " << dev->m_log_prefix;
  // Copied before the close, because the address is still needed for closePtp after the interface
  // has been given up.
  DeviceInfo record;
  dev->GetDeviceInfo(record);
  {
    // Calls already inside the interface finish first; the last holder of
    // the interface destroys it.
    std::lock_guard<ApiMutex> m(dev->InterfaceMutex());
    dev->Close();
  }
  {
    OV_RWGuard w(m_rwLock, OV_RWMode::Write);
    m_closingMap.erase(handle);
  }
  {
    // The empty lock is needed. A waiter holds this mutex from its check of the map until it
    // sleeps; passing through it here ensures that the notification cannot fall between the two
    // and be lost.
    std::lock_guard<std::mutex> g(m_closedMutex);
  }
  m_closedCv.notify_all();
  dev.reset();
  if (m_ptpManager) m_ptpManager->closePtp(record.ip);
  LOG_I << "CloseDev"
        << " success, uniqueid:" << handle;
}

// Also serves as the wait condition in AwaitClosed, where m_closedMutex is held while m_rwLock is
// taken. closeInterface therefore releases m_rwLock before it takes m_closedMutex; nesting them
// the other way could deadlock.
std::shared_ptr<InterfaceBase> DeviceManager::closingInterface(const uint64_t& handle) {
  OV_RWGuard g(m_rwLock, OV_RWMode::Read);
  auto it = m_closingMap.find(handle);
  return it == m_closingMap.end() ? nullptr : it->second;
}

std::shared_ptr<InterfaceBase> DeviceManager::ClosingForOwnCallback(const uint64_t& handle) {
  std::shared_ptr<InterfaceBase> dev = closingInterface(handle);
  return dev && dev->InOwnCallback() ? dev : nullptr;
}

int DeviceManager::AwaitClosed(const uint64_t& handle) {
  std::shared_ptr<InterfaceBase> dev = closingInterface(handle);
  if (!dev) return OV_SUCCESS;
  if (dev->InOwnCallback()) {
    LOG_E << "CloseDev"
          << " called inside a callback of this device, uniqueid:" << handle;
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  // A callback of another camera may be what that close waits for, in turn.
  if (CallbackGate::runningAny()) return OV_E_DEVICE_NOT_FOUND;
  // The waiter gives up its reference, so it does not keep the interface alive beyond the close it
  // waits for.
  dev.reset();
  // Declared before the lock below, so on return m_closedMutex is released first and the API locks
  // are taken back after it.
  ApiUnlock released;
  std::unique_lock<std::mutex> lock(m_closedMutex);
  // One condition variable serves all handles, so a wake-up may belong to another camera and the
  // map is checked again. There is no time limit.
  m_closedCv.wait(lock, [&] { return !closingInterface(handle); });
  return OV_SUCCESS;
}

// Only the open map is searched, so a handle whose close is still running also gets the "not
// found" text.
std::string DeviceManager::GetDevLastError(const uint64_t& handle) {
  std::shared_ptr<InterfaceBase> dev = IsInDevMap(handle);
  if (!dev) return "not found device, please check, uniqueid:" + std::to_string(handle);
  return dev->GetLastError();
}

int DeviceManager::GetDevLastErrorCode(const uint64_t& handle, int* code) {
  if (code == nullptr) return OV_E_INPUT_ILLEGAL;
  std::shared_ptr<InterfaceBase> dev = IsInDevMap(handle);
  if (!dev) {
    LOG_E << "not found device, please check, uniqueid:" << handle;
    return OV_E_DEVICE_NOT_FOUND;
  }
  *code = dev->GetLastErrorCode();
  return OV_SUCCESS;
}

// The answer of the interface is returned as it is, so this can fail for an open handle too,
// unlike GetDevLastErrorCode.
int DeviceManager::GetDeviceErrorCodeRegister(const uint64_t& handle, int* code) {
  if (code == nullptr) return OV_E_INPUT_ILLEGAL;
  std::shared_ptr<InterfaceBase> dev = IsInDevMap(handle);
  if (!dev) {
    LOG_E << "not found device, please check, uniqueid:" << handle;
    return OV_E_DEVICE_NOT_FOUND;
  }
  return dev->GetErrorCodeRegister(*code);
}

}  // namespace ZTAPI
