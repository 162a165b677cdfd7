// Exports on a device handle: typed features, streams, callbacks, registers,
// memory, user data, settings and files. Each checks what it can without a
// device, finds the interface, holds its mutex over one log line and one
// interface call, and returns that call's result.
#include "ov_camera_api.h"

#include <limits>
#include <vector>

#include "ZtApi.h"
#include "lib_loader.h"
#include "zt_error.h"
#include "zt_log.h"

namespace ZTAPI {

// The swap happens under g_common_err_lk, the same mutex readers copy the text under, so a reader
// gets the old text or the new one whole. Never call this while already holding that mutex: it is
// a plain std::mutex and can't be locked twice by one thread.
void SetCommonError(const std::string& text) {
  std::lock_guard<std::mutex> g(g_common_err_lk);
  g_common_err = text;
}

namespace {

// The wiring of the export layer: last errors of open cameras come from the
// device manager, the depth-processing library's log goes into ours.
const bool kInstalled = [] {
  // All of this runs as kInstalled is initialised; the bool exists just to give the code a moment
  // to run. The lookup answers true for every handle, so an empty text from the manager still
  // counts as an answer.
  SetDevLastErrorLookup([](uint64_t handle, std::string& text) {
    text = DeviceManager::Instance().GetDevLastError(handle);
    return true;
  });
  KarvondLogBinding b;
  // The flag is taken once, here, and travels with the binding.
  b.loaded = LibKarvondLoader::GetInstance()->lib_handle != nullptr;
  b.set_log_path = [](const char* path, int level, bool screen) {
    // The function pointer is tested at each call, not at installation, so a library without this
    // symbol gives -1 instead of a jump through null. The 0 below says that the call was made, not
    // that the library accepted the path.
    if (!qv_SetLogPath) return -1;
    qv_SetLogPath(path, level, screen);
    return 0;
  };
  b.set_log_callback = [](void (*cb)(const char*, int, void*), void* user) {
    // Here the library's own result is passed on, and -1 again stands for a missing symbol.
    return qv_SetLogCallback ? qv_SetLogCallback(cb, user) : -1;
  };
  // Unlike the two setters, this entry is filled only when the library is loaded and has the
  // symbol; otherwise it stays as the binding was constructed, so its user has to allow for that.
  if (b.loaded && qv_GetLibVersion) b.get_lib_version = [] { return qv_GetLibVersion(); };
  SetKarvondLogBinding(std::move(b));
  return true;
}();

// The id's range test: the id minus the range's start, unsigned, at most 999.
bool inRange(int id, int first) { return static_cast<uint32_t>(id) - static_cast<uint32_t>(first) <= 999u; }

// Each kind of feature owns a block of 1000 ids. With first = 1000, id 1999 gives 999 and passes,
// 2000 gives 1000 and fails, and 999 wraps round to 4294967295 and fails too, so one comparison
// covers both ends.
bool rangeOk(int id, int first, const char* text) {
  if (inRange(id, first)) return true;
  OV_LOG_RAW(LOG_ERROR) << text << id;
  return false;
}

// Also guards the input text of ZtSetStringValue, not just outputs. The log line names the
// feature, so callers run rangeOk first and the id is known to lie in its block by then.
bool outputOk(int id, const void* out) {
  if (out != nullptr) return true;
  OV_LOG_RAW(LOG_ERROR) << GetFeatureString(id) << " input value is NULL";
  return false;
}

// Wording for the log alone: 0 reads, and any other number is shown as a write. The interface
// still receives the number the caller gave.
const char* direction(int operation) { return operation == 0 ? " read" : " write"; }

}  // namespace

}  // namespace ZTAPI

using namespace ZTAPI;

extern "C" {

// ---- last errors kept by the device manager ----

ZT_EXPORT OV_STATE ZtGetLastErrorCode(OV_DEVICE_HANDLE handle, int* code) {
  // No interface lookup and no interface mutex at this level: the manager is asked by handle, and
  // Guarded is there to turn an exception into -1.
  return Guarded([&]() -> int { return DeviceManager::Instance().GetDevLastErrorCode(handle, code); });
}

ZT_EXPORT OV_STATE ZtGetDeviceErrorCodeRegister(OV_DEVICE_HANDLE handle, int* value) {
  return Guarded([&]() -> int { return DeviceManager::Instance().GetDeviceErrorCodeRegister(handle, value); });
}

// ---- typed features ----

ZT_EXPORT OV_STATE ZtSetIntValue(OV_DEVICE_HANDLE handle, int id, int value) {
  // Tested before the handle is looked up, so a wrong id answers OV_E_INPUT_ILLEGAL even when the
  // camera is closed. The other typed features keep this order: id, then pointer if there is one,
  // then handle.
  if (!rangeOk(id, 1000, "input cmd is not int value ")) return OV_E_INPUT_ILLEGAL;
  // Setters leave out kDuringOwnClose: called from a camera callback that ZtCloseDevice is waiting
  // for, they answer OV_E_DEVICE_NOT_FOUND.
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << dev.m_log_prefix << " Set feature " << GetFeatureString(id) << " " << value;
    return dev.SetIntValue(id, value);
  });
}

ZT_EXPORT OV_STATE ZtGetIntValue(OV_DEVICE_HANDLE handle, int id, OvIntValueInfo* value) {
  if (!rangeOk(id, 1000, "input cmd is not int value ")) return OV_E_INPUT_ILLEGAL;
  if (!outputOk(id, value)) return OV_E_INPUT_ILLEGAL;
  // kDuringOwnClose lets a callback go on reading features while the close waits for it; without
  // the flag the handle would already count as not open.
  return WithDevice(
      handle, [&](InterfaceBase& dev) -> int { return dev.GetIntValue(id, value, false); }, kDuringOwnClose);
}

ZT_EXPORT OV_STATE ZtSetFloatValue(OV_DEVICE_HANDLE handle, int id, float value) {
  if (!rangeOk(id, 2000, "input cmd is not float value ")) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << dev.m_log_prefix << " Set feature " << GetFeatureString(id) << " "
                         << static_cast<double>(value);
    return dev.SetFloatValue(id, value);
  });
}

ZT_EXPORT OV_STATE ZtGetFloatValue(OV_DEVICE_HANDLE handle, int id, OvFloatValueInfo* value) {
  if (!rangeOk(id, 2000, "input cmd is not float value ")) return OV_E_INPUT_ILLEGAL;
  if (!outputOk(id, value)) return OV_E_INPUT_ILLEGAL;
  return WithDevice(
      handle, [&](InterfaceBase& dev) -> int { return dev.GetFloatValue(id, value, false); }, kDuringOwnClose);
}

ZT_EXPORT OV_STATE ZtSetBoolValue(OV_DEVICE_HANDLE handle, int id, bool value) {
  if (!rangeOk(id, 3000, "input cmd is not bool value ")) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << dev.m_log_prefix << " Set feature " << GetFeatureString(id) << " " << (value ? 1 : 0);
    return dev.SetBoolValue(id, value);
  });
}

ZT_EXPORT OV_STATE ZtGetBoolValue(OV_DEVICE_HANDLE handle, int id, bool* value) {
  if (!rangeOk(id, 3000, "input cmd is not bool value ")) return OV_E_INPUT_ILLEGAL;
  if (!outputOk(id, value)) return OV_E_INPUT_ILLEGAL;
  // The connection state answers at once, also while a reconnection's
  // refresh holds the interface.
  if (id == OV_BOOL_CONNECT_STATE)
    return WithDevice(
        handle, [&](InterfaceBase& dev) -> int { return dev.GetConnectState(value); },
        kWithoutMutex | kDuringOwnClose);
  // The remaining bool features take the mutex, so they wait for whatever call holds the
  // interface.
  return WithDevice(
      handle, [&](InterfaceBase& dev) -> int { return dev.GetBoolValue(id, value, false); }, kDuringOwnClose);
}

ZT_EXPORT OV_STATE ZtSetStringValue(OV_DEVICE_HANDLE handle, int id, const char* value) {
  if (!rangeOk(id, 4000, "input cmd is not string value ")) return OV_E_INPUT_ILLEGAL;
  if (!outputOk(id, value)) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtSetStringValue"
                         << " " << GetFeatureString(id);
    // The result is kept so that the second log line can show it next to the value.
    int r = dev.SetStringValue(id, value);
    // The text of id 4109 must stay out of the log; for it, only the line with the feature's name
    // is written. Keep the value out of the line above as well, since that one is written for
    // every id.
    if (id != 4109)
      OV_LOG_RAW(LOG_WARN) << dev.m_log_prefix << " Set feature " << GetFeatureString(id) << " " << value
                           << " sret:" << r;
    return r;
  });
}

ZT_EXPORT OV_STATE ZtGetStringValue(OV_DEVICE_HANDLE handle, int id, char** value) {
  if (!rangeOk(id, 4000, "input cmd is not string value ")) return OV_E_INPUT_ILLEGAL;
  if (!outputOk(id, value)) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_INFO) << "ZtGetStringValue"
                         << " " << GetFeatureString(id);
    return dev.GetStringValue(id, value);
  }, kDuringOwnClose);
}

ZT_EXPORT OV_STATE ZtGetPtrValue(OV_DEVICE_HANDLE handle, int id, void** value) {
  if (!rangeOk(id, 6000, "input cmd is not ptr value ")) return OV_E_INPUT_ILLEGAL;
  if (!outputOk(id, value)) return OV_E_INPUT_ILLEGAL;
  // The mutex covers the interface call alone and is released before the caller follows the
  // pointer it got.
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_INFO) << "ZtGetPtrValue"
                         << " " << GetFeatureString(id);
    return dev.GetPtrValue(id, value);
  }, kDuringOwnClose);
}

ZT_EXPORT OV_STATE ZtSetCmd(OV_DEVICE_HANDLE handle, int id) {
  if (!rangeOk(id, 5000, "input cmd is not commond value ")) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_INFO) << "ZtSetCmd"
                         << " " << GetFeatureString(id);
    return dev.SetCmd(id);
  });
}

// ---- retired ----

ZT_EXPORT OV_STATE ZtGetMDepthAmp(OV_DEVICE_HANDLE, void*, void*) { return OV_ERROR; }
// Answers -1 for an open handle too and touches no register; ZtSetRegValue is the export that
// writes one.
ZT_EXPORT OV_STATE ZtSetRegister(OV_DEVICE_HANDLE, unsigned, unsigned) { return OV_ERROR; }
ZT_EXPORT OV_STATE ZtGetFrequency(OV_DEVICE_HANDLE, void*) { return OV_ERROR; }
ZT_EXPORT OV_STATE ZtGetRays(OV_DEVICE_HANDLE, void*) { return OV_ERROR; }

// ---- streams and callbacks ----

ZT_EXPORT OV_STATE ZtStartStream(OV_DEVICE_HANDLE handle) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    DeviceLine("ZtStartStream", dev, handle);
    return dev.Start();
  });
}

ZT_EXPORT OV_STATE ZtStopStream(OV_DEVICE_HANDLE handle) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    DeviceLine("ZtStopStream", dev, handle);
    // Stop's outcome isn't consulted: success means that the camera was found and Stop returned
    // without throwing. The unregister exports and ZtStopMsop answer the same way.
    dev.Stop();
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtRegisterFrameCallback(OV_DEVICE_HANDLE handle, OvFrameCallback callback, void* user) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtRegisterFrameCallback";
    // The one registration here whose refusal is reported: a false from the interface becomes
    // OV_E_NOT_SUPPORT.
    return dev.RegistCallback(callback, user) ? OV_SUCCESS : OV_E_NOT_SUPPORT;
  });
}

ZT_EXPORT OV_STATE ZtUnregisterFrameCallback(OV_DEVICE_HANDLE handle) {
  // Called from inside a callback while the camera is being closed, this answers
  // OV_E_DEVICE_NOT_FOUND and the interface isn't reached.
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtUnregisterFrameCallback";
    dev.UnRegistCallback();
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtRegisterCameraStatusCallback(OV_DEVICE_HANDLE handle, OvStatusCallback callback, void* user) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtRegisterCameraStatusCallback";
    dev.RegisterStatusCallback(callback, user);
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtUnregisterCameraStatusCallback(OV_DEVICE_HANDLE handle) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtUnregisterCameraStatusCallback";
    dev.UnRegisterStatusCallback();
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtRegisterImuDataCallback(OV_DEVICE_HANDLE handle, OvImuCallback callback, void* user) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtRegisterImuDataCallback";
    dev.RegisterImuDataCallback(callback, user);
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtUnregisterImuDataCallback(OV_DEVICE_HANDLE handle) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtUnregisterImuDataCallback";
    dev.UnRegisterImuDataCallback();
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtRegisterMsopDataCallback(OV_DEVICE_HANDLE handle, OvMsopCallback callback, void* user) {
  // Registering and ZtStartMsop are separate calls, and neither export checks whether the other
  // has been made.
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtRegisterMsopDataCallback";
    dev.RegisterMsopDataCallback(callback, user);
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtUnregisterMsopDataCallback(OV_DEVICE_HANDLE handle) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtUnregisterMsopDataCallback";
    dev.UnRegisterMsopDataCallback();
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtStartMsop(OV_DEVICE_HANDLE handle) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtStartMsop";
    return dev.StartMsop();
  });
}

ZT_EXPORT OV_STATE ZtStopMsop(OV_DEVICE_HANDLE handle) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtStopMsop";
    dev.StopMsop();
    return OV_SUCCESS;
  });
}

// ---- registers, memory and user data ----

ZT_EXPORT OV_STATE ZtOperCustomReg(OV_DEVICE_HANDLE handle, int sensor_type, int operation, unsigned* address,
                                   unsigned* value) {
  // Both pointers are dereferenced whatever the operation, so a read needs a valid value pointer
  // too.
  if (address == nullptr || value == nullptr) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtOperCustomReg"
                         << " sensor_type:" << sensor_type << direction(operation) << " address:" << *address;
    return dev.OperCustomReg(sensor_type, operation, *address, *value);
  });
}

ZT_EXPORT OV_STATE ZtOperCustomMem(OV_DEVICE_HANDLE handle, int operation, unsigned start, unsigned char** data,
                                   unsigned* size) {
  // Only the outer pointers are tested; a null *data goes on to the interface. The final false
  // below is what sets this call apart from the user data exports, which pass true to the same
  // OperCustomMem.
  if (data == nullptr || size == nullptr) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtOperCustomMem" << direction(operation) << " start_addr:" << start
                         << " data_size:" << *size;
    return dev.OperCustomMem(operation, start, data, *size, false);
  });
}

ZT_EXPORT OV_STATE ZtSetRegValue(OV_DEVICE_HANDLE handle, unsigned* address, unsigned* value) {
  // The address and value come by pointer though both are inputs, and both are read for the log
  // before the write.
  if (address == nullptr || value == nullptr) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtSetRegValue"
                         << " reg_addr:" << *address << " reg_val:" << *value;
    return dev.SetRegValue(*address, *value);
  });
}

ZT_EXPORT OV_STATE ZtWriteUserData(OV_DEVICE_HANDLE handle, unsigned start, unsigned char* data, int size) {
  // A negative size would reach the device layer as a huge unsigned one.
  if (size < 0 || (data == nullptr && size > 0)) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtWriteUserData"
                         << " start_addr:" << static_cast<int>(start) << " data_size:" << size;
    // OperCustomMem takes the address of a pointer, so it gets local copies and the caller's
    // arguments stay as they were. The leading 1 selects the write. A null pointer with size 0 is
    // allowed and arrives as a write of length 0.
    unsigned char* p = data;
    unsigned n = static_cast<unsigned>(size);
    return dev.OperCustomMem(1, start, &p, n, true);
  });
}

ZT_EXPORT OV_STATE ZtReadUserData(OV_DEVICE_HANDLE handle, unsigned start, unsigned char* buffer, int* size) {
  // The null test has to come first, as the other two read *size. A size of -1 is refused, while 0
  // with a null buffer passes.
  if (size == nullptr || *size < 0 || (buffer == nullptr && *size > 0)) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_WARN) << "ZtReadUserData"
                         << " start_addr:" << start << " data_size:" << *size;
    // p is local, so bytes reach the caller only when they are written into the buffer itself; a p
    // pointed elsewhere would be lost on return.
    unsigned char* p = buffer;
    unsigned n = static_cast<unsigned>(*size);  // a copy: the caller's size stays
    return dev.OperCustomMem(0, start, &p, n, true);
  });
}

// ---- settings, commands and files ----

static OV_STATE specialControl(const char* name, OV_DEVICE_HANDLE handle, const char* command, void* value,
                               int timeout_ms, bool extend) {
  // Has to precede the std::string built from command below, which must not be given null. A null
  // value is refused for every command, including those that might not use it.
  if (command == nullptr || value == nullptr) {
    OV_LOG_RAW(LOG_ERROR) << "  SpecialControl input command or value is NULL";
    return OV_E_INPUT_ILLEGAL;
  }
  // This exact, case-sensitive name goes to the manager by handle, with no interface lookup or
  // mutex here. Its value must point to an int. Success says that the request was passed on.
  if (std::string(command) == "OvSetPrivilege") {
    DeviceManager::Instance().SetPrivilege(handle, *static_cast<int*>(value));
    return OV_SUCCESS;
  }
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    OV_LOG_RAW(LOG_INFO) << name << " " << command;
    // Without extend the wait is 1800 whatever was passed. With it, 5000 stays 5000, while 0 or -1
    // falls back to the camera's m_default_timeout, read under the mutex.
    int t = extend ? (timeout_ms > 0 ? timeout_ms : dev.m_default_timeout) : 1800;
    return dev.SpecialControl(command, value, t);
  });
}

ZT_EXPORT OV_STATE ZtSpecialControl(OV_DEVICE_HANDLE handle, const char* command, void* value) {
  // Guarded is needed round the helper because its null checks, its string comparison and the
  // privilege branch run outside WithDevice's own exception handling.
  return Guarded([&]() -> int { return specialControl("ZtSpecialControl", handle, command, value, 1800, false); });
}

ZT_EXPORT OV_STATE ZtSpecialControlExtend(OV_DEVICE_HANDLE handle, const char* command, void* value, int timeout_ms) {
  return Guarded(
      [&]() -> int { return specialControl("ZtSpecialControlExtend", handle, command, value, timeout_ms, true); });
}

ZT_EXPORT OV_STATE ZtSetROI(OV_DEVICE_HANDLE handle, int offset_x, int offset_y, int width, int height, int image) {
  // The rectangle isn't checked or logged at this level; the interface's result is the whole
  // answer.
  return WithDevice(
      handle, [&](InterfaceBase& dev) -> int { return dev.SetRoIOffset(offset_x, offset_y, width, height, image); });
}

ZT_EXPORT OV_STATE ZtSetCapability(OV_DEVICE_HANDLE handle, std::vector<FunctionAttribute> functions,
                                   std::vector<CapbilityAttribute> params, std::vector<CapbilityAttribute> filters) {
  // C linkage affects the name alone: the vectors are still C++ objects, so the calling program
  // needs a compatible compiler and standard library. ZtCaptureOnce and ZtUpLoadFiles carry the
  // same condition.
  return WithDevice(handle, [&](InterfaceBase& dev) -> int { return dev.SetCapbility(functions, params, filters); });
}

ZT_EXPORT OV_STATE ZtSetAttribute(OV_DEVICE_HANDLE handle, OV_ATTRIBUTE key, int value) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int {
    dev.SetAttribute(key, value);
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtSaveXYZ(OV_DEVICE_HANDLE handle, const char* path) {
  // A null path is also stored as the library-wide error text, which the other argument checks of
  // these exports don't do. Guarded's result is dropped on purpose, so the caller gets
  // OV_E_INPUT_ILLEGAL even if the logging throws.
  if (path == nullptr) {
    std::string text = "handle : " + std::to_string(handle) + "ZtSaveXYZ" + "input param illegal";
    Guarded([&]() -> int {
      SetCommonError(text);
      OV_LOG_RAW(LOG_ERROR) << text;
      return 0;
    });
    return OV_E_INPUT_ILLEGAL;
  }
  return WithDevice(handle, [&](InterfaceBase& dev) -> int { return dev.SaveXYZ(path); });
}

ZT_EXPORT OV_STATE ZtSaveJsonConf(OV_DEVICE_HANDLE handle) {
  return WithDevice(handle, [&](InterfaceBase& dev) -> int { return dev.SaveJsonConf(); });
}

ZT_EXPORT OV_STATE ZtCaptureOnce(OV_DEVICE_HANDLE handle, int image_type, std::vector<uint8_t>& bytes) {
  // The mutex is held until the capture returns, so calls from other threads that need it for this
  // camera wait that long.
  return WithDevice(handle, [&](InterfaceBase& dev) -> int { return dev.CaptureOnce(image_type, bytes); });
}

ZT_EXPORT OV_STATE ZtUpLoadFiles(OV_DEVICE_HANDLE handle, std::vector<std::string> files, OV_UPLOAD_FILE_TYPE type) {
  // The whole upload runs under the mutex; a query of OV_BOOL_CONNECT_STATE still answers
  // meanwhile, as it doesn't take it.
  return WithDevice(handle, [&](InterfaceBase& dev) -> int { return dev.UpLoadFiles(files, type); });
}

ZT_EXPORT OV_STATE ZtSetParamPath(OV_DEVICE_HANDLE handle, const char* directory) {
  if (directory == nullptr) return OV_E_INPUT_ILLEGAL;
  return WithDevice(handle, [&](InterfaceBase& dev) -> int { return dev.SetParamPath(directory); });
}

}  // extern "C"
