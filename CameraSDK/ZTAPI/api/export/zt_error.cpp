/*
 * Turns error codes into fixed texts and copies the last error text into a caller's buffer. Handle
 * 0 reads the library-wide text under its own mutex, while a nonzero handle goes through a lookup
 * function that other code installs.
 */
#include "zt_error.h"

#include <cstring>

#include "ZtApi.h"
#include "spdlog_stream.h"

namespace ZTAPI {

std::string g_common_err = "success, no error.";
std::mutex g_common_err_lk;

namespace {
std::mutex lookup_lk;
// The function-local static is built on first use, so a lookup can be installed even during static
// initialisation.
DevLastErrorLookup& lookupSlot() {
  static DevLastErrorLookup slot;
  return slot;
}
}  // namespace

void SetDevLastErrorLookup(DevLastErrorLookup lookup) {
  std::lock_guard<std::mutex> g(lookup_lk);
  lookupSlot() = std::move(lookup);
}

static std::string devLastError(uint64_t handle) {
  DevLastErrorLookup lookup;
  {
    std::lock_guard<std::mutex> g(lookup_lk);
    // The function is copied under the lock and called after its release, so a lookup that is slow
    // or installs another one cannot block on lookup_lk.
    lookup = lookupSlot();
  }
  std::string text;
  if (lookup && lookup(handle, text)) return text;
  // An unknown handle, or no installed lookup, still yields a text, and ZtGetLastError then
  // returns OV_SUCCESS.
  return "not found device, please check, uniqueid:" + std::to_string(handle);
}

}  // namespace ZTAPI

extern "C" {

ZT_EXPORT const char* ZtGetErrorStateString(int code) {
  switch (code) {
    // The leading space is part of each returned text. The pointers refer to string literals, so
    // the caller must not free them.
    case 0: return " OV_SUCCESS";
    case 2: return " OV_W_NOT_SUPPORT";
    case 25: return " OV_W_LOAD_KARVONDLIB_ERROR";
    case -1: return " OV_ERROR";
    case -2: return " OV_E_NOT_SUPPORT";
    case -3: return " OV_E_NETWORK_ERROR";
    case -4: return " OV_E_INPUT_ILLEGAL";
    case -5: return " OV_E_RECONNECTING";
    case -6: return " OV_E_DEVICE_ERROR";
    case -7: return " OV_E_DEVICE_NEED_UPDATE";
    case -8: return " OV_E_API_NEED_UPDATE";
    case -9: return " OV_E_CTRL_PERMISS_ERROR";
    case -10: return " OV_E_GET_DEVICEINFO_ERROR";
    case -11: return " OV_E_IMAGE_SIZE_ERROR";
    case -12: return " OV_E_IMAGE_PARTITION_ERROR";
    case -13: return " OV_E_DEVICE_NOT_CONNECTED";
    case -14: return " OV_E_DEVICE_INIT_FAILED";
    case -15: return " OV_E_DEVICE_NOT_FOUND";
    case -16: return " OV_E_FILE_INVALID";
    case -17: return " OV_E_CRC_CHECK_FAILED";
    case -18: return " OV_E_TIME_OUT";
    case -19: return " OV_E_FRAME_LOSS";
    case -20: return " OV_E_ENABLE_ANYSTREAM_FAILED";
    case -21: return " OV_E_NOT_RECEIVE_STREAM";
    case -22: return " OV_E_PARSE_STREAM_FAILED";
    case -23: return " OV_E_PROCESS_IMAGE_FAILED";
    case -24: return " OV_E_SETTING_NOT_ALLOWED";
    case -25: return " OV_E_LOAD_KARVONDLIB_ERROR";
    case -26: return " OV_E_FUNCTION_CALL_LOGIC_ERROR";
    case -27: return " OV_E_IPAPPDR_UNREACHABLE_ERROR";
    case -28: return " OV_E_FRAME_ID_NOT_MATCH";
    case -29: return " OV_E_FRAME_MULTI_MACHINE";
    default: return " Unknow Error";
  }
}

ZT_EXPORT const char* ZtGetErrorString(int code) { return ZtGetErrorStateString(code); }

ZT_EXPORT OV_STATE ZtGetLastError(char* err, int max_size, uint64_t handle) {
  try {
    if (err == nullptr || max_size <= 0) {
      LOG_E << "call ZtGetLastError error, input param:err or max_size is illegal";
      return OV_E_INPUT_ILLEGAL;
    }
    std::string text;
    if (handle != 0) {
      text = ZTAPI::devLastError(handle);
    } else {
      std::lock_guard<std::mutex> g(ZTAPI::g_common_err_lk);
      text = ZTAPI::g_common_err;
    }
    // The whole buffer is cleared, so max_size must not exceed its real size. At most max_size - 1
    // bytes follow, which keeps the end terminated: with max_size 8 the text "success, no error."
    // arrives as "success".
    std::memset(err, 0, static_cast<size_t>(max_size));
    size_t n = text.size() < static_cast<size_t>(max_size) ? text.size() : static_cast<size_t>(max_size) - 1;
    std::memcpy(err, text.data(), n);
    return OV_SUCCESS;
  } catch (...) {
    return OV_ERROR;
  }
}

}  // extern "C"
