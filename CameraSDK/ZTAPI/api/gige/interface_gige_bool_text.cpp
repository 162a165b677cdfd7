// Boolean, text and command features of GigE cameras: switches judged by the
// function capability table, texts that are files, JSON documents or identity
// strings of the device, and one-shot commands.
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "ZtApi.h"
#include "filter_string.h"
#include "interface_gige.h"
#include "interface_gige_guard.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// Feature ids, the numbers callers pass as id; for the switches they are also the keys of
// m_func_cap. Ids without a constant stand as literals in the cases below.
constexpr int kWorkMode = 1018;
constexpr int kAlgorithmMode = 1065;
constexpr int kConnectState = 3001;
constexpr int kEnableImu = 3023;
constexpr int kEnable2dSupport = 3111;
constexpr int kAutoReconnect = 3122;
constexpr int kEnableTcpV2 = 3123;
constexpr int kCustomId = 4010;
constexpr int kRawImage = 4108;
// Counted without the terminating null: a text of 128 characters is accepted, one of 129 is
// refused before anything is sent.
constexpr size_t kCustomIdMax = 128;
constexpr uint32_t kCaptureOnlyCode = 0x110B;  // device code of cameras without the raw-image file
// These two are file types of the TCP transfer, not feature ids: feature 4009 asks for type 15 and
// feature 4008 uploads type 14.
constexpr int kParamExportFile = 15;
constexpr int kParamImportFile = 14;

bool oneOf(int id, std::initializer_list<int> ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// A text member handed out as the caller's char pointer.
int handOut(std::string& text, char** out) {
  *out = &text[0];
  // The pointer leads into the string's own buffer, so it holds only until that member is next
  // changed or destroyed. A caller that needs the text longer must copy it.
  return OV_SUCCESS;
}

}  // namespace

// Passes the guard, then the support number, then the ids with a path of their own. An id that
// none of these catches is written to the device as 1 or 0 through SetCapability.
int InterfaceGige::SetBoolValue(int id, bool value) {
  static thread_local OnceSite site;
  if (int rc = typedGuard(*this, site, 3, "SetBoolValue", m_log_prefix, m_error_mutex, m_last_error)) return rc;
  const char* name = GetFeatureString(id);
  // Only the support number is read under the table's lock: a write may
  // wait for frames (size refresh), and callbacks read the table meanwhile.
  const int support = funcSupport(id);
  if (support < 0) {
    LOG_W << m_log_prefix << " not support this type:" << name;
    return OV_W_NOT_SUPPORT;
  }
  // Support 0 is neither readable nor settable and 2 is read-only, so 1 and 3 pass here.
  // GetBoolValue is the mirror image: it refuses 0 and 3 and lets 2 through.
  if (support == 0 || support == 2) {
    LOG_W << m_log_prefix << " not support set:" << name;
    return OV_W_NOT_SUPPORT;
  }
  // The device object keeps this switch itself, so its answer is returned as it is and
  // SetCapability is not involved.
  if (id == kAutoReconnect) return m_device->enabled_capability(kAutoReconnect, value);
  // These switches may change only while the work mode reads 0. The value is not looked at, so
  // switching off in mode 1 is refused just like switching on.
  if (oneOf(id, {3106, 3009, 3016, 3018, 3019})) {
    // A failed read of the work mode does not refuse the switch.
    OvIntValueInfo info{};
    if (GetIntValue(kWorkMode, &info, true) == OV_SUCCESS && info.cur_value != 0) {
      LOG_E << m_log_prefix << " switch OV_INT_WORK_MODE first " << name;
      return OV_E_SETTING_NOT_ALLOWED;
    }
  }
  if (id == kEnableImu) {
    // The IMU runs only with the stream; the stream start switches it on
    // later when the flag is set.
    m_imu_enabled.store(value);
    // Switching on without a running stream also ends in stop_imu; the flag stored above is then
    // the sole trace of the request, and GetBoolValue reports that flag rather than the state of
    // the IMU.
    if (value && m_device->streaming()) return m_device->start_imu_stream(m_imu_acc_level, m_imu_angular_level);
    return m_device->stop_imu() ? OV_SUCCESS : OV_ERROR;
  }
  return SetCapability(id, value ? 1u : 0u);
}

int InterfaceGige::GetBoolValue(int id, bool* out, bool) {
  static thread_local OnceSite site;
  if (out == nullptr) return OV_E_INPUT_ILLEGAL;
  *out = false;
  // From here on out already holds false, so a refused or failed read never leaves the caller's
  // old value in place.
  if (int rc = typedGuard(*this, site, 3, "GetBoolValue", m_log_prefix, m_error_mutex, m_last_error)) return rc;
  // Held to the end of the method, including the device read. The mutex is not recursive, so
  // nothing called below may lock it again, funcSupport included.
  std::lock_guard<std::mutex> lock(m_func_cap_mutex);
  const char* name = GetFeatureString(id);
  auto it = m_func_cap.find(id);
  if (it == m_func_cap.end() || it->second == 0 || it->second == 3) {
    LOG_W << m_log_prefix << "{" << ZtGetErrorStateString(OV_W_NOT_SUPPORT) << "} not support " << name;
    return OV_W_NOT_SUPPORT;
  }
  switch (id) {
    case kConnectState: *out = IsStarted(); return OV_SUCCESS;
    case kEnable2dSupport: *out = GetHardwareSupport(1); return OV_SUCCESS;
    case kEnableImu: *out = m_imu_enabled.load(); return OV_SUCCESS;
    // Answered from the table alone: support 1 reads as true and 2 as false, while the default 0
    // was already refused above.
    case kEnableTcpV2: *out = it->second == 1; return OV_SUCCESS;
    default: break;
  }
  unsigned v = 0;
  int r = GetOneParam(id, v);
  if (r != OV_SUCCESS) {
    LOG_E << m_log_prefix << " Get type:" << name << " failed, value:" << (*out ? 1 : 0);
    return r;
  }
  *out = v != 0;
  if (LogEnabled(LOG_INFO)) LOG_I << m_log_prefix << " Get type:" << name << " success, value:" << (*out ? 1 : 0);
  return OV_SUCCESS;
}

// What GetBoolValue answers for OV_BOOL_CONNECT_STATE (IsStarted), read
// from atomics: the device object is made before the interface is first
// handed out and kept until it is destroyed.
int InterfaceGige::GetConnectState(bool* out) {
  if (out == nullptr) return OV_E_INPUT_ILLEGAL;
  const DeviceGige* dev = m_device.get();
  *out = dev != nullptr && m_connected.load() && dev->streaming();
  // A device without a running stream is a valid answer, false with OV_SUCCESS; only a missing
  // device object is an error.
  return dev != nullptr ? OV_SUCCESS : OV_E_INPUT_ILLEGAL;
}

// Returns a copy of the support number and frees the lock before the caller acts on it. An id
// missing from the table gives -1, which keeps it apart from a listed 0. Must not be called with
// m_func_cap_mutex held.
int InterfaceGige::funcSupport(int id) {
  std::lock_guard<std::mutex> lock(m_func_cap_mutex);
  auto it = m_func_cap.find(id);
  return it == m_func_cap.end() ? -1 : it->second;
}

int InterfaceGige::algorithmModeOn(const char* refusal, int id) {
  OvIntValueInfo info{};
  int r = GetIntValue(kAlgorithmMode, &info, false);
  // A failed read refuses the request here, unlike the work mode check in SetBoolValue, which lets
  // the switch go on.
  if (r != OV_SUCCESS) return r;
  if (info.cur_value == 0) {
    LOG_E << m_log_prefix << refusal << GetFeatureString(id);
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  return OV_SUCCESS;
}

// The text goes through OperateFilterStringValue first, so one that it rejects is never sent to
// the camera. Only after a successful send is m_func_filter_file rebuilt.
int InterfaceGige::replaceFilterText(const char* text) {
  std::string accepted(text);
  int r = OperateFilterStringValue(accepted, "filter_func", accepted, false, m_new_filter_scheme);
  if (r != OV_SUCCESS) return r;
  // SetJsonString reports success as 1, not as OV_SUCCESS, hence the comparison;
  // SetConfigJsonParams below does the same.
  if (SetJsonString(accepted) != 1) return OV_E_NETWORK_ERROR;
  // GetStringValue takes the same mutex for 4004 and 4109, so it cannot meet m_func_filter_file
  // half rebuilt.
  std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
  OperateFilterStringValue(m_filter_file, "filter_func", m_func_filter_file, true, m_new_filter_scheme);
  return OV_SUCCESS;
}

int InterfaceGige::importParams(const char* path) {
  if (m_device->streaming()) {
    LOG_E << m_log_prefix << " stop stream first ";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  // The order is fixed: upload, read the device information again, then rebuild from it. A failed
  // upload returns before the refresh, so the tables stay as they were.
  int r = m_device->upload_tcp_file(path, kParamImportFile, 0);
  if (r != OV_SUCCESS) return r;
  // The imported parameters change the device information and with it the
  // capability tables.
  if (!m_device->get_device_info_extend(false)) {
    LOG_E << m_log_prefix << " update device extend param failed after OV_STRING_IMPORT_PARAMS_FROM_FILE";
    return OV_E_GET_DEVICEINFO_ERROR;
  }
  r = update_deviceinfo();
  // The OV_W_LOAD_KARVONDLIB_ERROR warning is not logged as a failed update, but the caller still
  // receives it as the result.
  if (r != OV_SUCCESS && r != OV_W_LOAD_KARVONDLIB_ERROR)
    LOG_E << m_log_prefix << " update device info failed after OV_STRING_IMPORT_PARAMS_FROM_FILE";
  return r;
}

int InterfaceGige::captureRawImage(const char* path) {
  bool v2 = funcSupport(kEnableTcpV2) == 1;
  // The device code decides first, whatever v2 says. Otherwise the two listed models capture only
  // while support of 3123 is not 1: an OV_DEVICE_RIN31 with support 1 fetches the file, with 0 or
  // no entry it captures.
  bool capture = m_device->device_code_value() == kCaptureOnlyCode ||
                 (!v2 && (m_device_type == OV_DEVICE_RIN31 || m_device_type == OV_DEVICE_RIN30APEX));
  if (!capture) return GetFileFromDeviceByTcp(kRawImage, path, v2);
  std::vector<uint8_t> bytes;
  int r = m_device->CaptureOnce(kRawImage, bytes);
  if (r != OV_SUCCESS) {
    ZtLog(("ZtCaptureOnce failed:" + std::to_string(r)).c_str());
    return r;
  }
  // Reached only with a successful capture, so a failed one does not touch the file at path.
  return writeBufferToFile(bytes, path) ? OV_SUCCESS : OV_E_FILE_INVALID;
}

// The meaning of text depends on id: a local path for transfers such as 4008, 4009 and 4108, the
// JSON itself for 4004 and 4109, an identity string for 4010.
int InterfaceGige::SetStringValue(int id, const char* text) {
  static thread_local OnceSite site;
  static thread_local bool null_flag = true;
  if (int rc = typedGuard(*this, site, 3, "SetStringValue", m_log_prefix, m_error_mutex, m_last_error)) return rc;
  if (text == nullptr) {
    OnceFailure(null_flag, __FILE__, __LINE__, "SetStringValue",
                "SetStringValue " + m_log_prefix + " input string value is NULL");
    SetLastError(m_log_prefix + " input string value is NULL");
    return OV_E_INPUT_ILLEGAL;
  }
  // Set again by a non-null text, so OnceFailure finds the flag true at the first null that
  // follows a good call on this thread.
  null_flag = true;
  const char* name = GetFeatureString(id);
  switch (id) {
    case 4002:
    case 4101:
    case 4102:
    case 4103:
    case 4105:
      // The chunked channel of TCPV2 cameras carries only the raw image; the
      // device's other files come by file type.
      return GetFileFromDeviceByTcp(id, text, false);
    case 4003: return FirmwareUpgrade(text);
    case 4004:
    case 4109: return replaceFilterText(text);
    case 4005: {
      int r = algorithmModeOn(" please set OV_INT_ALGORITHM_MODE first ", id);
      if (r != OV_SUCCESS) return r;
      return SetConfigJsonParams(id, text) == 1 ? OV_SUCCESS : OV_ERROR;
    }
    case 4008: return importParams(text);
    case 4009: return GetFileFromDeviceByTcp(kParamExportFile, text, false);
    case kCustomId: {
      if (funcSupport(kCustomId) < 0) {
        LOG_W << m_log_prefix << " not support this type:" << name;
        return OV_W_NOT_SUPPORT;
      }
      if (std::char_traits<char>::length(text) > kCustomIdMax) return OV_E_INPUT_ILLEGAL;
      return m_device->set_custom_id(text) ? OV_SUCCESS : OV_ERROR;
    }
    case kRawImage: return captureRawImage(text);
    default:
      LOG_W << m_log_prefix << "{" << ZtGetErrorStateString(OV_W_NOT_SUPPORT) << "} not support " << name;
      return OV_W_NOT_SUPPORT;
  }
}

// On success out points into a string that outlives the call, and a later get of the same id may
// overwrite it. On failure out is not written, so the caller must check the result before reading
// it.
int InterfaceGige::GetStringValue(int id, char** out) {
  static thread_local OnceSite site;
  if (out == nullptr) return OV_E_INPUT_ILLEGAL;
  if (int rc = typedGuard(*this, site, 3, "GetStringValue", m_log_prefix, m_error_mutex, m_last_error)) return rc;
  const char* name = GetFeatureString(id);
  switch (id) {
    case 4001: {
      // Handed out from a member: the caller reads it after the return.
      m_firmware_ver = m_device->info_value(&DeviceInfo::firmware_ver);
      if (m_firmware_ver.empty()) {
        LOG_E << m_log_prefix << " get device's version empty " << name;
        return OV_E_GET_DEVICEINFO_ERROR;
      }
      return handOut(m_firmware_ver, out);
    }
    case 4004:
    case 4109: {
      std::lock_guard<std::recursive_mutex> g(m_filter_text_mutex);
      // 4109 hands out m_filter_file itself, 4004 the text that OperateFilterStringValue derives
      // from it.
      std::string& text = id == 4004 ? m_func_filter_file : m_filter_file;
      if (text.empty()) {
        LOG_E << m_log_prefix
              << (id == 4004 ? " get device's func fileter json file empty " : " get device's fileter json file empty ")
              << name;
        return OV_E_GET_DEVICEINFO_ERROR;
      }
      return handOut(text, out);
    }
    case 4005:
    case 4006:
    case 4104: {
      int r = algorithmModeOn(" current algor has close, please switch OV_INT_ALGORITHM_MODE first ", id);
      if (r != OV_SUCCESS) return r;
      // An empty text counts as success here, whereas 4007 below reports it as an error.
      return handOut(GetFileFromDeviceByMem(id), out);
    }
    case 4007: {
      std::string& text = GetFileFromDeviceByMem(id);
      if (text.empty()) {
        LOG_W << m_log_prefix << " get device's os image version empty " << name;
        return OV_E_GET_DEVICEINFO_ERROR;
      }
      return handOut(text, out);
    }
    case kCustomId: {
      if (funcSupport(kCustomId) < 0) {
        LOG_W << m_log_prefix << " not support this type:" << name;
        return OV_W_NOT_SUPPORT;
      }
      // Read from the device on each call into the same member, so a pointer from an earlier call
      // then shows the new text.
      if (!m_device->get_custom_id(m_custom_id)) return OV_ERROR;
      return handOut(m_custom_id, out);
    }
    default: LOG_W << m_log_prefix << "{ OV_W_NOT_SUPPORT } not support get " << name; return OV_W_NOT_SUPPORT;
  }
}

int InterfaceGige::SetCmd(int id) {
  switch (id) {
    // The frame commands go straight to the grab methods and need no entry in the capability
    // table.
    case 5001: return GetNewFrame(-1);
    case 5009: return GetNewFrame3D(-1);
    case 5010: return GetNewFrame2D(-1);
    default: break;
  }
  const char* name = GetFeatureString(id);
  LOG_W << m_log_prefix << " " << name;
  std::lock_guard<std::mutex> lock(m_func_cap_mutex);
  // Presence in the table is enough; the support number is not judged. By default 5003, for
  // example, is listed only while m_fw_after_231220 is false, unless the capability text names it.
  if (m_func_cap.count(id) == 0) {
    LOG_W << m_log_prefix << " not support this type:" << name;
    return OV_W_NOT_SUPPORT;
  }
  return SetCapability(id, 1);
}

}  // namespace ZTAPI
