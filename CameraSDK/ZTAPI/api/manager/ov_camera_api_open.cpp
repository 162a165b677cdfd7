// Discovery, opening by index, address, serial number or camera id, closing
// and network settings, over the device manager.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "ZtApi.h"
#include "interface_gige.h"
#include "ov_camera_api.h"
#include "zt_error.h"
#include "zt_log.h"

namespace ZTAPI {

void DeviceLine(const char* name, InterfaceBase& dev, uint64_t handle) {
  DeviceInfo info;
  dev.GetDeviceInfo(info);
  OV_LOG_RAW(LOG_WARN) << name << " " << dev.m_log_prefix << ",cameraid=" << info.cameraid << ",handle=" << handle;
}

namespace {

const char kIllegal[] = "input param illegal";
const char kNoDevice[] = " not found any device";

void setUpLog() {
  if (!is_log_init.load()) ZtSetInfoOutput(1, false, "");
}

// The choices a user did not make before the first opening.
void firstUse() {
  if (!is_parallel_init.load()) ZtSetParallelThread(1);
  if (!is_gpu_init.load()) ZtSetGpuEnable(false);
  setUpLog();
}

std::string beforeColon(const std::string& s) { return s.substr(0, s.find(':')); }

// One camera of this thread's list, copied: the array is rebuilt by the
// next GetDevlist, and another thread's search may change the list meanwhile.
struct Entry {
  std::string address;
  int type = 0;
};

std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Texts equal without regard to case: the device list upper-cases serial
// numbers and camera ids, the camera was given them as they came.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The list shows a 16-character camera id by 12 of its characters; the
// whole id names the camera too.
bool namesCamera(const OvDeviceInfo& entry, const std::string& id, const std::map<uint64_t, DeviceInfo>& found) {
  if (sameText(field(entry.id, sizeof(entry.id)), id)) return true;
  auto it = found.find(entry.handle);
  return it != found.end() && !it->second.cameraid.empty() && sameText(it->second.cameraid, id);
}

bool listEmpty() {
  OvDeviceInfo* list = nullptr;
  int count = 0;
  DeviceManager::Instance().GetDevlist(&list, &count);
  return list == nullptr || count <= 0;
}

// The first camera of this thread's list the parameter names in this mode.
bool match(int mode, const std::string& param, Entry& out) {
  OvDeviceInfo* list = nullptr;
  int count = 0;
  DeviceManager::Instance().GetDevlist(&list, &count);
  if (list == nullptr) return false;
  int found = -1;
  switch (mode) {
    case 0: {
      // As a decimal number; text that is not one reads as 0.
      errno = 0;
      long v = std::strtol(param.c_str(), nullptr, 10);
      if (errno == 0 && v >= 0 && v < count) found = static_cast<int>(v);
      break;
    }
    case 1:
      for (int i = 0; i < count && found < 0; ++i)
        if (beforeColon(field(list[i].ip, sizeof(list[i].ip))) == beforeColon(param)) found = i;
      break;
    case 2:
      for (int i = 0; i < count && found < 0; ++i)
        if (sameText(field(list[i].sn, sizeof(list[i].sn)), param)) found = i;
      break;
    case 3: {
      const std::map<uint64_t, DeviceInfo> records = DeviceManager::Instance().DeviceList();
      for (int i = 0; i < count && found < 0; ++i)
        if (namesCamera(list[i], param, records)) found = i;
      break;
    }
    default: break;
  }
  if (found < 0) return false;
  out.address = field(list[found].ip, sizeof(list[found].ip));
  out.type = list[found].dev_type;
  return true;
}

OV_STATE notFound(const std::string& param) {
  std::string text = "Not Found Matched Device " + param;
  SetCommonError(text);
  OV_LOG_RAW(LOG_ERROR) << text;
  return OV_E_INPUT_ILLEGAL;
}

// A discovery aimed at one address; the library-wide text takes its report.
void directedSearch(const std::string& param) {
  std::string target = beforeColon(param);
  std::string error;
  {
    std::lock_guard<std::mutex> g(g_common_err_lk);
    error = g_common_err;
  }
  DeviceManager::Instance().MultiThreadSearch(target, 0, error, true);
  SetCommonError(error);
}

OV_STATE openAddress(const char* address, int type, const char* local, bool fixed, OV_DEVICE_HANDLE* handle,
                     OvDeviceInfo* info) {
  if (address == nullptr || (fixed && local == nullptr)) {
    SetCommonError(kIllegal);
    return OV_ERROR;
  }
  if (handle == nullptr || info == nullptr) {
    SetCommonError(kIllegal);
    return OV_E_INPUT_ILLEGAL;
  }
  OV_DEVICE_TYPE t = type;
  std::string error;
  DeviceInfo record;
  int rc = DeviceManager::Instance().OpenDev(address, t, error, record, fixed ? local : nullptr);
  if (rc < 0) {
    SetCommonError(error);
    return static_cast<OV_STATE>(rc);
  }
  OvDeviceInfo out;
  ConvertDev(record, out);
  // The frame record names the camera by the handle given out here.
  if (std::shared_ptr<InterfaceBase> dev = DeviceManager::Instance().IsInDevMap(out.handle)) {
    if (auto* gige = dynamic_cast<InterfaceGige*>(dev.get())) {
      std::lock_guard<ApiMutex> lock(gige->InterfaceMutex());
      gige->m_device_handle = out.handle;
    }
  }
  *handle = out.handle;
  *info = out;
  return OV_SUCCESS;
}

OV_STATE openByParam(const char* name, int mode, const char* param, const char* local, bool fixed,
                     OV_DEVICE_HANDLE* handle, OvDeviceInfo* info) {
  firstUse();
  if (param == nullptr || handle == nullptr || info == nullptr || (fixed && local == nullptr)) {
    SetCommonError(kIllegal);
    return OV_E_INPUT_ILLEGAL;
  }
  OV_LOG_RAW(LOG_WARN) << name << " open_mode:" << mode << " param:" << param;
  const std::string p = param;
  // Only the exact loopback text: "127.0.0.12" is another camera.
  if (p == "127.0.0.1") return openAddress("127.0.0.1", OV_DEVICE_PAV8, local, fixed, handle, info);

  auto openEntry = [&](const Entry& e) { return openAddress(e.address.c_str(), e.type, local, fixed, handle, info); };
  Entry entry;
  if (!listEmpty()) {
    if (match(mode, p, entry)) return openEntry(entry);
    if (mode != 1 || fixed) return notFound(p);
  } else if (mode != 1) {
    SetCommonError(kNoDevice);
    return OV_E_DEVICE_NOT_FOUND;
  }
  directedSearch(p);
  if (listEmpty()) {
    SetCommonError(kNoDevice);
    return OV_E_DEVICE_NOT_FOUND;
  }
  return match(mode, p, entry) ? openEntry(entry) : notFound(p);
}

bool textFits(const char* text, const char* what) {
  if (std::strlen(text) <= 15) return true;
  OV_LOG_RAW(LOG_ERROR) << " " << what << " illegal when ZtSetCameraIp";
  return false;
}

}  // namespace

}  // namespace ZTAPI

using namespace ZTAPI;

extern "C" {

ZT_EXPORT OV_STATE ZtGetDeviceList(OvDeviceInfo** list, int* count, int search_mode) {
  return Guarded([&]() -> int {
    setUpLog();
    if (search_mode == 5) {
      OV_LOG_RAW(LOG_WARN) << "search local loop device, do noting in ZtGetDeviceList";
      if (count) *count = 0;
      if (list) *list = nullptr;
      return OV_SUCCESS;
    }
    if (list == nullptr || count == nullptr) {
      OV_LOG_RAW(LOG_ERROR) << "devlist or devnum is null, input param illegal";
      return OV_E_INPUT_ILLEGAL;
    }
    std::string target, error;
    DeviceManager::Instance().MultiThreadSearch(target, 0, error, true);
    if (!error.empty()) SetCommonError(error);
    DeviceManager::Instance().GetDevlist(list, count);
    OV_LOG_RAW(LOG_INFO) << "ZtGetDeviceList:" << *count;
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtOpenDevice(int open_mode, const char* param, OV_DEVICE_HANDLE* handle, OvDeviceInfo* info) {
  return Guarded([&]() -> int { return openByParam("ZtOpenDevice", open_mode, param, nullptr, false, handle, info); });
}

ZT_EXPORT OV_STATE ZtOpenDeviceFixedEth(int open_mode, const char* param, const char* local_ip,
                                        OV_DEVICE_HANDLE* handle, OvDeviceInfo* info) {
  return Guarded(
      [&]() -> int { return openByParam("ZtOpenDeviceFixedEth", open_mode, param, local_ip, true, handle, info); });
}

ZT_EXPORT OV_STATE ZtOpenDevice_(const char* address, int device_type, OV_DEVICE_HANDLE* handle, OvDeviceInfo* info) {
  return Guarded([&]() -> int { return openAddress(address, device_type, nullptr, false, handle, info); });
}

ZT_EXPORT OV_STATE ZtOpenDeviceFixedEth_(const char* address, int device_type, const char* local_ip,
                                         OV_DEVICE_HANDLE* handle, OvDeviceInfo* info) {
  return Guarded([&]() -> int { return openAddress(address, device_type, local_ip, true, handle, info); });
}

ZT_EXPORT OV_STATE ZtCloseDevice(OV_DEVICE_HANDLE handle) {
  OV_STATE r = WithDevice(handle, [&](InterfaceBase& dev) -> int {
    DeviceLine("ZtCloseDevice", dev, handle);
    return OV_SUCCESS;
  });
  // A handle that another call is closing answers -15 like a closed one,
  // once that close has ended.
  if (r == OV_E_DEVICE_NOT_FOUND)
    return Guarded([&]() -> int {
      const int waited = DeviceManager::Instance().AwaitClosed(handle);
      return waited == OV_SUCCESS ? OV_E_DEVICE_NOT_FOUND : waited;
    });
  if (r != OV_SUCCESS) return r;
  // The interface mutex is released before the manager closes the camera.
  return Guarded([&]() -> int {
    bool closed_here = false;
    const int c = DeviceManager::Instance().CloseDev(handle, &closed_here);
    return c == OV_SUCCESS && !closed_here ? OV_E_DEVICE_NOT_FOUND : c;
  });
}

ZT_EXPORT OV_STATE ZtSetCameraIp(OV_DEVICE_HANDLE handle, const char* ip, const char* netmask, const char* gateway) {
  if (ip == nullptr) {
    OV_LOG_RAW(LOG_ERROR) << " ip illegal when ZtSetCameraIp";
    return OV_E_INPUT_ILLEGAL;
  }
  if (!textFits(ip, "ip")) return OV_E_INPUT_ILLEGAL;
  OvDeviceInfo d;
  std::memset(&d, 0, sizeof(d));
  std::strncpy(d.ip, ip, sizeof(d.ip) - 1);
  if (netmask) {
    if (!textFits(netmask, "netmask")) return OV_E_INPUT_ILLEGAL;
    std::strncpy(d.netmask, netmask, sizeof(d.netmask) - 1);
  }
  if (gateway) {
    if (!textFits(gateway, "gateway")) return OV_E_INPUT_ILLEGAL;
    std::strncpy(d.gateway, gateway, sizeof(d.gateway) - 1);
  }
  return ZtSetCameraProp(handle, &d, nullptr, false);
}

ZT_EXPORT OV_STATE ZtSetCameraProp(OV_DEVICE_HANDLE handle, OvDeviceInfo* info, const char* text, bool flag) {
  if (info == nullptr) return OV_E_INPUT_ILLEGAL;
  return Guarded([&]() -> int {
    OvDeviceInfo copy = *info;
    // Texts of the record end inside their arrays whatever the caller left.
    copy.ip[sizeof(copy.ip) - 1] = copy.netmask[sizeof(copy.netmask) - 1] = copy.gateway[sizeof(copy.gateway) - 1] =
        copy.id[sizeof(copy.id) - 1] = '\0';
    return DeviceManager::Instance().SetCameraProp(handle, copy, text ? text : "", flag);
  });
}

}  // extern "C"
