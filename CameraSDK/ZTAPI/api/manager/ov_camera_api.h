// The call frame shared by the exports on a device handle: find the camera's
// interface, hold its mutex for the whole call, and never let an exception
// cross the plain-linkage boundary.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device_manager.h"
#include "interface_base.h"
#include "ov_state.h"
#include "spdlog_stream.h"

namespace ZTAPI {

// Replaces the library-wide error text whole.
void SetCommonError(const std::string& text);

// How an export reaches the interface of its handle.
enum DeviceCall : unsigned {
  kUnderMutex = 0,
  // Without the interface mutex: the operation reads atomics only.
  kWithoutMutex = 1,
  // Also from inside one of the camera's own callbacks while ZtCloseDevice
  // waits for that callback (the handle is out of the map then).
  kDuringOwnClose = 2,
};

// Runs `op` on the interface of `handle` under its mutex (unless `how` says
// otherwise); -15 (silent) when the handle is not open or its close began
// before the mutex was taken, -1 when the operation throws.
template <typename Op>
OV_STATE WithDevice(uint64_t handle, Op&& op, unsigned how = kUnderMutex) {
  try {
    std::shared_ptr<InterfaceBase> dev = DeviceManager::Instance().IsInDevMap(handle);
    if (!dev && (how & kDuringOwnClose)) dev = DeviceManager::Instance().ClosingForOwnCallback(handle);
    if (!dev) return OV_E_DEVICE_NOT_FOUND;
    if (how & kWithoutMutex) return static_cast<OV_STATE>(static_cast<int>(op(*dev)));
    std::lock_guard<ApiMutex> lock(dev->InterfaceMutex());
    // A close began while the call waited for the mutex: the handle is not
    // open any more (a callback the close waits for still reads its frame).
    if (dev->m_closing.load() && !((how & kDuringOwnClose) && dev->InOwnCallback())) return OV_E_DEVICE_NOT_FOUND;
    return static_cast<OV_STATE>(static_cast<int>(op(*dev)));
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "exception in device call, handle:" << handle << " " << e.what();
    return OV_ERROR;
  } catch (...) {
    return OV_ERROR;
  }
}

// Runs an export body that needs no device, mapping exceptions to -1.
template <typename Body>
OV_STATE Guarded(Body&& body) {
  try {
    return static_cast<OV_STATE>(static_cast<int>(body()));
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "exception in export: " << e.what();
    return OV_ERROR;
  } catch (...) {
    return OV_ERROR;
  }
}

// Warning line "<name> <log prefix>,cameraid=<id>,handle=<handle>"; the
// caller holds the interface mutex.
void DeviceLine(const char* name, InterfaceBase& dev, uint64_t handle);

// The library-wide switches the opening exports read (first use set-up).
extern std::atomic<bool> is_gpu_init;
extern std::atomic<bool> is_parallel_init;

// The version text of the library.
extern const char* const ZT_API_VERSION;

}  // namespace ZTAPI
