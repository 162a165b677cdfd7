/*
 * Supplies the answers a camera family inherits for whatever it does not override. No method is
 * pure virtual, so a derived class implements just what its device supports and callers need no
 * check for missing functions. Real work is done only on shared state: capability flags,
 * attributes, the parameter path and the last error text. The capability tables, the attributes
 * and the writing of the error text each have their own lock, separate from the interface mutex.
 */
#include "interface_base.h"

#include "OvFeatureIds.h"

namespace ZTAPI {

InterfaceBase::InterfaceBase() = default;
InterfaceBase::~InterfaceBase() = default;

// Here 0 means that the record was not filled; it is not a success code as in the neighbouring
// methods.
int InterfaceBase::GetDeviceInfo(DeviceInfo&) { return 0; }
int InterfaceBase::OpenDevice(std::string&, int&, OV_DEVICE_TYPE&, std::string&, bool, int) { return OV_ERROR; }
void InterfaceBase::Close() {}
int InterfaceBase::Start() { return OV_ERROR; }
int InterfaceBase::StartMsop() { return OV_ERROR; }
void InterfaceBase::Stop() {}
void InterfaceBase::StopMsop() {}
bool InterfaceBase::IsOpened() { return false; }
bool InterfaceBase::IsStarted() { return false; }
int InterfaceBase::SetIntValue(int, int) { return OV_ERROR; }
// The getters that fail leave their output untouched, so callers must test the result before
// reading it.
int InterfaceBase::GetIntValue(int, OvIntValueInfo*, bool) { return OV_ERROR; }
int InterfaceBase::SetFloatValue(int, float) { return OV_ERROR; }
int InterfaceBase::GetFloatValue(int, OvFloatValueInfo*, bool) { return OV_ERROR; }
int InterfaceBase::SetBoolValue(int, bool) { return OV_ERROR; }
int InterfaceBase::GetBoolValue(int, bool*, bool) { return OV_ERROR; }
int InterfaceBase::SetStringValue(int, const char*) { return OV_ERROR; }
int InterfaceBase::GetStringValue(int, char**) { return OV_ERROR; }
int InterfaceBase::GetPtrValue(int, void**) { return OV_ERROR; }
int InterfaceBase::SetCmd(int) { return OV_ERROR; }
int InterfaceBase::CaptureOnce(int, std::vector<uint8_t>&) { return OV_ERROR; }

// Works in two passes per table: first every entry is switched off, then the listed ones get their
// own setting. Each table is locked only for its own passes, so another thread may briefly see new
// function entries next to old integer ones.
int InterfaceBase::SetCapbility(std::vector<FunctionAttribute> functions, std::vector<CapbilityAttribute> ints,
                                std::vector<CapbilityAttribute> floats) {
  {
    std::lock_guard<std::mutex> g(m_func_cap_mutex);
    // 2 is the value that a function keeps when the list does not mention it.
    for (auto& e : m_func_cap) e.second = 2;
    for (const auto& f : functions) {
      // Uses find, not the index operator, so an unknown feature is ignored instead of being
      // added. The tables must therefore be filled before this call.
      auto it = m_func_cap.find(f.feature);
      if (it != m_func_cap.end()) it->second = f.support;
    }
  }
  {
    std::lock_guard<std::mutex> g(m_int_cap_mutex);
    for (auto& e : m_int_cap) e.second.is_available = false;
    // With features 1 and 2 in the table and a list that enables 2 and 3, feature 1 ends up
    // unavailable, 2 available and 3 is skipped.
    for (const auto& c : ints) {
      auto it = m_int_cap.find(c.feature);
      if (it != m_int_cap.end()) it->second.is_available = c.enable != 0;
    }
  }
  {
    std::lock_guard<std::mutex> g(m_float_cap_mutex);
    for (auto& e : m_float_cap) e.second.is_available = false;
    for (const auto& c : floats) {
      auto it = m_float_cap.find(c.feature);
      if (it != m_float_cap.end()) it->second.is_available = c.enable != 0;
    }
  }
  return OV_SUCCESS;
}

int InterfaceBase::SetRoIOffset(int, int, int, int, int) { return OV_ERROR; }
int InterfaceBase::SpecialControl(const std::string&, void*, int) { return OV_ERROR; }
int InterfaceBase::OperCustomReg(int, int, unsigned&, unsigned&) { return OV_ERROR; }
int InterfaceBase::OperCustomMem(int, unsigned, unsigned char**, unsigned&, bool) { return OV_ERROR; }
int InterfaceBase::UpLoadFiles(const std::vector<std::string>&, OV_UPLOAD_FILE_TYPE) { return OV_ERROR; }
int InterfaceBase::SetRegValue(unsigned&, unsigned&) { return OV_ERROR; }

// Adds the key or overwrites its earlier value. The write lock keeps out FindAttribute, which may
// run on another thread while the map rehashes.
int InterfaceBase::SetAttribute(OV_ATTRIBUTE key, int value) {
  OV_RWGuard g(m_attribute_lock, OV_RWMode::Write);
  m_attributes[key] = value;
  return OV_SUCCESS;
}

// Leaves value unchanged when the key is absent, so a caller can preset a default.
bool InterfaceBase::FindAttribute(OV_ATTRIBUTE key, int& value) {
  OV_RWGuard g(m_attribute_lock, OV_RWMode::Read);
  auto it = m_attributes.find(key);
  if (it == m_attributes.end()) return false;
  value = it->second;
  return true;
}

int InterfaceBase::SaveXYZ(const std::string&) { return OV_ERROR; }
// Reports success without storing the callback, so registering with a family that has no such
// stream is not an error; the callback is simply not called from here.
int InterfaceBase::RegistCallback(OvFrameCallback, void*) { return OV_SUCCESS; }
void InterfaceBase::UnRegistCallback() {}
bool InterfaceBase::InOwnCallback() { return false; }
// Locks the interface mutex and then asks the virtual GetBoolValue, so a derived class that
// overrides only that method is covered too. Passes false for cached.
int InterfaceBase::GetConnectState(bool* out) {
  std::lock_guard<ApiMutex> g(m_mutex);
  return GetBoolValue(OV_BOOL_CONNECT_STATE, out, false);
}
void InterfaceBase::RegisterStatusCallback(OvStatusCallback, void*) {}
void InterfaceBase::UnRegisterStatusCallback() {}
int InterfaceBase::RegisterImuDataCallback(void (*)(OvImuData*, void*), void*) { return OV_SUCCESS; }
void InterfaceBase::UnRegisterImuDataCallback() {}
int InterfaceBase::RegisterMsopDataCallback(void (*)(MsopData*, void*), void*) { return OV_SUCCESS; }
void InterfaceBase::UnRegisterMsopDataCallback() {}
int InterfaceBase::SaveJsonConf() { return OV_SUCCESS; }
// Reads the atomic flag without a lock; it is true from construction on, before any device is
// opened.
bool InterfaceBase::GetReconnectStatus() { return m_connected.load(); }
OV_DEVICE_TYPE InterfaceBase::GetDeviceType() { return m_device_type; }
std::string& InterfaceBase::GetLastError() { return m_last_error; }
int InterfaceBase::GetLastErrorCode() { return OV_SUCCESS; }
int InterfaceBase::GetErrorCodeRegister(int&) { return OV_SUCCESS; }
uint64_t InterfaceBase::get_close_time() { return m_close_time; }

int InterfaceBase::SetParamPath(const std::string& path) {
  m_param_path = path;
  return OV_SUCCESS;
}

// The mutex is recursive, so a thread that already holds it can still set the text.
void InterfaceBase::SetLastError(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(m_error_mutex);
  m_last_error = text;
}

}  // namespace ZTAPI
