// Texts, files and register values between the host and an open GigE
// camera: thin checks in front of the device object's transfers.
#include "config.h"
#include "device_component.h"
#include "interface_gige.h"
#include "spdlog_stream.h"

// Methods here run guard with a mask of checks, turn its answer into their own result and pass the
// arguments to m_device. Texts that were transferred successfully are also kept on the host: the
// filter text in m_filter_file, which filter edits copy and frame processing reads, and the others
// in members that GetFileFromDeviceByMem returns by reference. Success has two forms, which
// callers must not mix up: SetJsonString, SetConfigJsonParams and GetConfigParams answer 1, while
// the methods that return device states answer OV_SUCCESS.
extern "C" const char* GetFeatureString(int32_t id);

namespace ZTAPI {

int InterfaceGige::SetJsonString(const std::string& json) {
  static thread_local GuardSite site;
  if (guard(site, 3, "SetJsonString")) return 0;
  // Refusals carry their reason: -4 for a text that is not JSON, the
  // device's error for a failed write; 1 when written.
  if (!Config::OnlyCheckJsonFile(json)) return OV_E_INPUT_ILLEGAL;
  // The same transfer call fills its string when reading, so it is given a copy of the const text.
  std::string text = json;
  int r = m_device->operate_file_from_devmem(FILTER_MEM_ADDR, text, false);
  if (r != OV_SUCCESS) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " set filterfile to devmem err!";
    // Negative codes pass through, but other failure codes become OV_ERROR, so that a device code
    // of 1 is not returned as this method's success value.
    return r < 0 ? r : OV_ERROR;
  }
  // Locked only for the store, after the transfer: frame processing holds this lock while it
  // applies the filter and would otherwise wait for the device write.
  std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
  m_filter_file = json;
  return 1;
}

int InterfaceGige::SetConfigJsonParams(int id, const std::string& json) {
  static thread_local GuardSite site;
  if (guard(site, 3, "SetConfigJsonParams")) return 0;
  if (!Config::OnlyCheckJsonFile(json)) return 0;
  // For ids other than 4005 a valid JSON text is enough for the answer 1; nothing is sent or
  // stored.
  if (id != 4005) return 1;
  std::string text = json;
  if (m_device->operate_file_from_devmem(ALGOR_PARAM_ADDR, text, false) != OV_SUCCESS) {
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " operate_file_from_devmem err, cmd:" << GetFeatureString(4005);
    return 0;
  }
  m_algor_param = json;
  return 1;
}

// Returns the cached member itself, so a later successful read of the same id changes the text
// behind the caller's reference. If the device is closed or the read fails, the text from the last
// success is returned, with no error code to tell the difference.
std::string& InterfaceGige::GetFileFromDeviceByMem(int id) {
  std::string* cached;
  uint32_t address;
  switch (id) {
    case 4005: cached = &m_algor_param, address = ALGOR_PARAM_ADDR; break;
    case 4006: cached = &m_algor_version, address = ALGOR_VER_ADDR; break;
    case 4007: cached = &m_os_version, address = DEV_OS_IMG_VER_ADDR; break;
    case 4104: cached = &m_map_name, address = 0x1002BDF0; break;
    default:
      OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " not support this cmd:" << GetFeatureString(id)
                            << " when GetFileFromDeviceByMem";
      SetLastError("");
      return m_last_error;
  }
  if (m_device && m_device->opened()) {
    std::string text;
    if (m_device->operate_file_from_devmem(address, text, true) == OV_SUCCESS)
      *cached = text;
    else
      OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " GetFileFromDeviceByMem err, cmd:" << GetFeatureString(id);
  }
  return *cached;
}

int InterfaceGige::GetFileFromDeviceByTcp(int kind, const char* path, bool tcp_v2) {
  static thread_local GuardSite site;
  switch (guard(site, 3, "GetFileFromDeviceByTcp")) {
    case 1: return OV_E_INPUT_ILLEGAL;
    case 2: return OV_E_DEVICE_NOT_CONNECTED;
    default: break;
  }
  return m_device->download_file(path, kind, 0, tcp_v2);
}

int InterfaceGige::FirmwareUpgrade(const std::string& path) {
  static thread_local GuardSite site;
  // Mask 5 leaves out check 2, so unlike its neighbours this method does not refuse a camera for
  // not being open.
  switch (guard(site, 5, "FirmwareUpgrade")) {
    case 1: return OV_E_DEVICE_NOT_CONNECTED;
    case 4: return OV_E_RECONNECTING;
    default: break;
  }
  return m_device->firmwareupgrade(path);
}

int InterfaceGige::SetCameraInfo(std::string address, std::string mask, std::string gateway, std::string mac,
                                 std::string serial, std::string camera_id) {
  static thread_local GuardSite site;
  switch (guard(site, 3, "SetCameraInfo")) {
    case 1: return OV_E_INPUT_ILLEGAL;
    case 2: return OV_E_DEVICE_NOT_CONNECTED;
    default: break;
  }
  bool ok = true;
  // The three IPv4 values go together: if one is empty, all three are skipped and that alone is
  // not an error. Of the identity values below, one is enough to trigger the write.
  if (!address.empty() && !mask.empty() && !gateway.empty()) ok = m_device->set_camera_ipv4(address, mask, gateway);
  // The call stands to the left of `&& ok`, so the identity is written even when the address
  // change failed, and either failure gives OV_ERROR.
  if (!mac.empty() || !serial.empty() || !camera_id.empty())
    ok = m_device->set_camera_info(mac, serial, camera_id) && ok;
  return ok ? OV_SUCCESS : OV_ERROR;
}

int InterfaceGige::GetConfigParams(std::unordered_map<int32_t, uint32_t>& params) {
  static thread_local GuardSite site;
  if (guard(site, 3, "GetConfigParams")) return 0;
  m_device->get_config_params(params);
  return 1;
}

int InterfaceGige::GetOneParam(int id, unsigned& value) {
  static thread_local GuardSite site;
  switch (guard(site, 3, "GetOneParam")) {
    case 1: return OV_E_DEVICE_NOT_FOUND;
    case 2: return OV_E_DEVICE_NOT_CONNECTED;
    default: break;
  }
  // The false asks for a fresh read instead of the cached value; device_param relies on that and
  // falls back to the cache itself.
  return m_device->get_one_param(id, value, false);
}

int InterfaceGige::OperCustomReg(int sensor_type, int mode, unsigned& reg, unsigned& value) {
  static thread_local GuardSite site;
  switch (guard(site, 3, "OperCustomReg")) {
    case 1: return OV_E_INPUT_ILLEGAL;
    case 2: return OV_E_DEVICE_NOT_CONNECTED;
    default: break;
  }
  return m_device->oper_custom_reg(sensor_type, mode, reg, value) ? OV_SUCCESS : OV_ERROR;
}

int InterfaceGige::OperCustomMem(int mode, unsigned start, unsigned char** data, unsigned& size, bool user_area) {
  static thread_local GuardSite site;
  switch (guard(site, 3, "OperCustomMem")) {
    case 1: return OV_E_INPUT_ILLEGAL;
    case 2: return OV_E_DEVICE_NOT_CONNECTED;
    default: break;
  }
  return m_device->oper_custom_mem(mode, start, data, size, user_area) ? OV_SUCCESS : OV_ERROR;
}

int InterfaceGige::UpLoadFiles(const std::vector<std::string>& files, OV_UPLOAD_FILE_TYPE type) {
  static thread_local GuardSite site;
  // Only the device pointer is checked here; the open state is left to upload_files.
  if (guard(site, 1, "UpLoadFiles")) return OV_E_INPUT_ILLEGAL;
  return m_device->upload_files(files, type);
}

int InterfaceGige::SetRegValue(unsigned& reg, unsigned& value) {
  static thread_local GuardSite site;
  switch (guard(site, 3, "SetRegValue")) {
    case 1: return OV_E_INPUT_ILLEGAL;
    case 2: return OV_E_DEVICE_NOT_CONNECTED;
    default: break;
  }
  return m_device->control()->setreg<unsigned int>(reg, value, 300);
}

}  // namespace ZTAPI
