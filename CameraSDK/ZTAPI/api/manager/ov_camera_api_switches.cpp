// Library-wide switches: version, PTP master, GPU and thread count of the
// depth-processing library, its optional OpenCV, the JPEG decoder.
#include <mutex>

#include "ZtApi.h"
#include "jpeg_decode.h"
#include "lib_loader.h"
#include "ov_camera_api.h"
#include "ptp.h"

namespace ZTAPI {

// The marker string below repeats this value after a prefix. The two literals are independent, so
// a version change has to touch both.
const char* const ZT_API_VERSION = "2.4.70,20260911_18";
// Marker found by tools that read the library file; no code reads it.
[[gnu::used]] static const char str_version_info[] = "API_VERSION:2.4.70,20260911_18";

std::atomic<bool> is_gpu_init{false};
std::atomic<bool> is_parallel_init{false};

namespace {

// std::call_once marks the flag as used when the lambda returns normally, even on its early return
// without a library, so loading the library later does not reopen the choice.
std::once_flag gpu_init_flag;
// The one GPU choice found no depth-processing library; the answer stays.
std::atomic<bool> gpu_lib_missing{false};

bool karvondLoaded() { return LibKarvondLoader::GetInstance()->lib_handle != nullptr; }

}  // namespace

}  // namespace ZTAPI

using namespace ZTAPI;

extern "C" {

ZT_EXPORT const char* ZtGetApiVersion(void) { return ZT_API_VERSION; }

ZT_EXPORT OV_STATE ZtSetPtpEnable(bool enable) {
  return Guarded([&]() -> int {
    DeviceManager::Instance();
    // Only flips a flag that later manager calls check. It neither starts nor stops a master.
    PtpManager::instance()->setPtpEnable(enable);
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtGetPtpEnable(bool* enable) {
  if (enable == nullptr) return OV_E_INPUT_ILLEGAL;
  return Guarded([&]() -> int {
    *enable = PtpManager::instance()->getPtpEnable();
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtSetPtpClockCallback(OvPtpClockCallback clock) {
  return Guarded([&]() -> int {
    // Null goes back to the system clock. The manager keeps the first non-null function, so a
    // replacement needs that reset in between.
    PtpManager::instance()->setPtpClockCallBack(clock);
    return OV_SUCCESS;
  });
}

// One choice per process: after a first call that found the library, a second call gets
// OV_E_FUNCTION_CALL_LOGIC_ERROR, even with the same value.
ZT_EXPORT OV_STATE ZtSetGpuEnable(bool enable) {
  return Guarded([&]() -> int {
    if (is_gpu_init.load()) {
      OV_LOG_RAW(LOG_ERROR) << "gpu init must before open device";
      return OV_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    // Tells the thread that executed the lambda from one that merely waited for it in call_once;
    // result means something only for the former.
    bool ran = false;
    int result = OV_SUCCESS;
    std::call_once(gpu_init_flag, [&] {
      ran = true;
      if (!karvondLoaded()) {
        gpu_lib_missing = true;
        result = OV_W_LOAD_KARVONDLIB_ERROR;
        return;
      }
      if (qv_SetEnableGpu) qv_SetEnableGpu(enable);
      is_gpu_init = true;
      OV_LOG_RAW(LOG_INFO) << "GPU initialized with status: " << (enable ? 1 : 0);
    });
    if (ran) return result;
    if (gpu_lib_missing.load()) return static_cast<int>(OV_W_LOAD_KARVONDLIB_ERROR);
    // Another thread made the choice meanwhile.
    OV_LOG_RAW(LOG_ERROR) << "gpu init must before open device";
    return static_cast<int>(OV_E_FUNCTION_CALL_LOGIC_ERROR);
  });
}

ZT_EXPORT OV_STATE ZtGetGpuEnable(bool* enable) {
  if (enable == nullptr) return OV_E_INPUT_ILLEGAL;
  return Guarded([&]() -> int {
    *enable = false;
    // The false written above stays when the library or its query function is absent, so the
    // caller has a defined value even with the warning.
    if (!karvondLoaded()) return OV_W_LOAD_KARVONDLIB_ERROR;
    if (qv_GetGpuEnable) *enable = qv_GetGpuEnable();
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtSetParallelThread(int count) {
  return Guarded([&]() -> int {
    // Set before the library check, so it records the request even when the count could not be
    // passed on.
    is_parallel_init = true;
    if (!karvondLoaded()) return OV_W_LOAD_KARVONDLIB_ERROR;
    if (qv_SetParallelThread) qv_SetParallelThread(count);
    return OV_SUCCESS;
  });
}

ZT_EXPORT OV_STATE ZtSetLoadCv(bool load) {
  return Guarded([&]() -> int { return qv_SetLoadOpenCV ? qv_SetLoadOpenCV(load) : static_cast<int>(OV_SUCCESS); });
}

ZT_EXPORT OV_STATE ZtSetJpegDecodeMethod(int method) {
  // Negative methods are refused: the decoder would refuse every frame.
  if (method > 3 || method < 0) return OV_E_INPUT_ILLEGAL;
  return Guarded([&]() -> int {
    if (method == JPEG_DECODE_RKMPP && LibRkmppLoader::GetInstance()->lib_handle == nullptr) {
      OV_LOG_RAW(LOG_ERROR) << "load rkmpp.so failed.";
      return OV_E_NOT_SUPPORT;
    }
    if (method == JPEG_DECODE_QV_GPU) {
      bool gpu = false;
      // The state is ignored on purpose: without the library gpu stays false and the method is
      // refused below.
      ZtGetGpuEnable(&gpu);
      if (!gpu) {
        OV_LOG_RAW(LOG_WARN) << "ZtSetGpuEnable first.";
        return OV_E_INPUT_ILLEGAL;
      }
    }
    // Reached only after the checks, so a refused method leaves the previous mode in force.
    g_jpeg_decode_mode = method;
    OV_LOG_RAW(LOG_WARN) << "JPEG_DECODE_METHOD: " << method;
    return OV_SUCCESS;
  });
}

}  // extern "C"
