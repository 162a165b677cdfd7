// Shared helpers of the exported image-processing functions: the log line of
// this module, the null-handle test, the exception boundary and the debug
// dump points.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "ov_algo_params.h"
#include "ov_common_inside.h"

// Lines of this module carry one file name, whichever source file emits them.
// Inside an export's guarded body (a lambda) the export's own name is used.
static constexpr const char* ov_fn = nullptr;
#define OV_FN_NAME                  \
  const char* ov_fn = __FUNCTION__; \
  (void)ov_fn
#define HLOG(lvl, ...)                                                                                   \
  do {                                                                                                   \
    if (qv::g_qv_log_level <= (lvl))                                                                     \
      qv::LogLine((lvl), "ov_image_process.cpp", __LINE__, ov_fn ? ov_fn : __FUNCTION__, ##__VA_ARGS__); \
  } while (0)
#define HLOG_T(...) HLOG(-1, ##__VA_ARGS__)
#define HLOG_D(...) HLOG(0, ##__VA_ARGS__)
#define HLOG_I(...) HLOG(1, ##__VA_ARGS__)
#define HLOG_E(...) HLOG(2, ##__VA_ARGS__)

namespace qv {

inline ALGO_PARAMS* AsParams(void* handle) { return static_cast<ALGO_PARAMS*>(handle); }

// Runs an export body; no exception leaves the library. A JSON error is bad
// input (-4), an OpenCV error -26, anything else -1; a non-zero `fail` is
// returned for every exception instead (families with their own fixed code).
template <typename F>
int ExportGuard(const char* func, F&& body, int fail = 0, const char* source = "ov_image_process.cpp") {
  try {
    return body();
  } catch (const nlohmann::json::exception& e) {
    qv::LogLine(2, source, __LINE__, func, "json error: ", e.what());
    return fail ? fail : -4;
  } catch (const cv::Exception& e) {
    qv::LogLine(2, source, __LINE__, func, e.what());
    return fail ? fail : -26;
  } catch (const std::exception& e) {
    qv::LogLine(2, source, __LINE__, func, "unknow error ", e.what());
    return fail ? fail : -1;
  } catch (...) {
    qv::LogLine(2, source, __LINE__, func, "unknow error");
    return fail ? fail : -1;
  }
}

// A handle body takes (p) or (p, timer).
template <typename F>
int CallBody(F& body, ALGO_PARAMS* p, OvTime& timer) {
  if constexpr (std::is_invocable_v<F&, ALGO_PARAMS*, OvTime&>)
    return body(p, timer);
  else
    return body(p);
}

// The prologue of every export on a handle: a null handle logs
// "input PARAMS_HANDLE is NULL! " + what and gives -3; otherwise the body
// runs as body(ALGO_PARAMS* p, OvTime& timer) with the handle's recursive
// mutex held, the timer started, and no exception leaving (ExportGuard,
// with its `fail` code).
template <typename F>
int RunOnHandle(const char* func, void* handle, F&& body, const char* what = "handle", int fail = 0,
                const char* source = "ov_image_process.cpp") {
  if (handle == nullptr) {
    qv::LogLine(2, source, __LINE__, func, "input PARAMS_HANDLE is NULL! ", what);
    return -3;
  }
  ALGO_PARAMS* p = AsParams(handle);
  OvTime timer;
  return ExportGuard(
      func,
      [&]() -> int {
        std::lock_guard<std::recursive_mutex> lock(p->mutex);
        return CallBody(body, p, timer);
      },
      fail, source);
}

// The initialisers' form: `handle` itself must not be null (-3); a null
// *handle gets a new processing handle first.
int EnsureHandle(const char* func, void** handle);
template <typename F>
int RunOnNewHandle(const char* func, void** handle, F&& body) {
  const int ret = ExportGuard(func, [&]() -> int { return EnsureHandle(func, handle); });
  if (ret != 0) return ret;
  return RunOnHandle(func, *handle, std::forward<F>(body));
}

// The same without the lock, for the calls whose callers hold the handle's
// lock themselves when they share a handle between threads.
template <typename F>
int RunOnHandleUnlocked(const char* func, void* handle, F&& body, const char* what = "handle") {
  if (handle == nullptr) {
    qv::LogLine(2, "ov_image_process.cpp", __LINE__, func, "input PARAMS_HANDLE is NULL! ", what);
    return -3;
  }
  ALGO_PARAMS* p = AsParams(handle);
  OvTime timer;
  return ExportGuard(func, [&]() -> int { return CallBody(body, p, timer); });
}

// A stage result image that still holds another owner's pixels (a caller's
// buffer handed over by SetProcessMark, or a buffer shared elsewhere) is let
// go before a stage writes into it, so the stage gets its own buffer.
inline void DetachBorrowed(cv::Mat& m) {
  if (m.data != nullptr && (m.u == nullptr || m.u->refcount > 1)) m.release();
}

// One debug dump point: the first handle that dumped here gets prefix 0,
// every other handle 1; the counter advances only while continuous saving is on.
struct DumpPoint {
  std::atomic<void*> first{nullptr};
  std::atomic<int> counter{0};
};

// File name "<k>_<n><name>" of the next dump at this point.
std::string DumpName(DumpPoint& point, void* handle, const char* name);
// Writes img through SaveImage when dumps are on ("save" is logged first).
void DumpImage(DumpPoint& point, void* handle, cv::Mat& img, const char* name);

}  // namespace qv
