// The four exported dToF functions. Each holds the handle's recursive mutex
// for its whole call; no exception leaves them (a malformed pipeline file or
// an operator's error must not end the host): -16 from InitDtofHandle, -4
// from the others.
#include "ov_dtof_process.h"

#include <cstring>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ov_dtof_common.h"
#include "ov_image_process.h"
#include "ov_image_process_util.h"

// Lines carry this file's name and the export's own, also from inside its
// guarded body and from the shared handle checks.
constexpr char kSource[] = "ov_dtof_process.cpp";
#define PLOG(lvl, ...)                                                                         \
  do {                                                                                         \
    if (qv::g_qv_log_level <= (lvl)) qv::LogLine((lvl), kSource, __LINE__, fn, ##__VA_ARGS__); \
  } while (0)

extern "C" {

int InitDtofHandle(void** handle, const char* config_dir, const InputInfo* info) {
  const char* fn = __FUNCTION__;
  OvTime timer;
  PLOG(-1, "InitDtofHandle");
  if (handle == nullptr || config_dir == nullptr || info == nullptr) {
    PLOG(2, "input illegal: null handle pointer, directory or InputInfo");
    return -16;
  }
  // The record is raw memory: its work-mode text must end inside the field.
  if (!dtof::WorkmodeText(*info, nullptr)) {
    PLOG(2, "input illegal: InputInfo workmode has no terminating NUL");
    return -16;
  }
  if (qv::ExportGuard(
          fn, [&]() -> int { return qv::EnsureHandle(fn, handle); }, -16, kSource) != 0)
    return -16;
  return qv::RunOnHandle(
      fn, *handle,
      [&](qv::ALGO_PARAMS* p) -> int {
        if (!p->dtof_module) p->dtof_module = std::make_shared<dtof_module_impl>();
        InputInfo copy;
        std::memcpy(&copy, info, sizeof(copy));
        if (p->dtof_module->init(config_dir, copy, *handle) != 0) {
          PLOG(2, "init failed.");
          return -16;
        }
        PLOG(0, "Init Done !", timer.GetTotalTime(), "ms");
        return 0;
      },
      "handle", -16, kSource);
}

int SetDtofConfig(void* handle, const ProcessParams* params) {
  const char* fn = __FUNCTION__;
  PLOG(-1, "SetDtofConfig");
  return qv::RunOnHandle(
      fn, handle,
      [&](qv::ALGO_PARAMS* p) -> int {
        if (p->dtof_module && params == nullptr) {
          PLOG(2, "input illegal: null ProcessParams");
          return -4;
        }
        if (p->dtof_module) std::memcpy(&p->dtof_module->process_params, params, sizeof(ProcessParams));
        PLOG(0, "SetDtofConfig Done");
        return 0;
      },
      "handle", -4, kSource);
}

int GetDtofConfig(void* handle, ProcessParams* params) {
  const char* fn = __FUNCTION__;
  PLOG(-1, "GetDtofConfig");
  return qv::RunOnHandle(
      fn, handle,
      [&](qv::ALGO_PARAMS* p) -> int {
        if (p->dtof_module && params == nullptr) {
          PLOG(2, "input illegal: null ProcessParams");
          return -4;
        }
        if (p->dtof_module) std::memcpy(params, &p->dtof_module->process_params, sizeof(ProcessParams));
        PLOG(0, "GetDtofConfig Done");
        return 0;
      },
      "handle", -4, kSource);
}

int DtofProcess(void* handle, void* raw, int raw_size) {
  const char* fn = __FUNCTION__;
  PLOG(-1, "DtofProcess");
  if (raw == nullptr) {
    PLOG(2, "raw ptr is null");
    return -4;
  }
  return qv::RunOnHandle(
      fn, handle,
      [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
        int r = -1;
        dtof_module_impl* m = p->dtof_module.get();
        if (m != nullptr) {
          const ProcessParams& pp = m->process_params;
          PLOG(0, "processparams >>>> min_amp:", pp.min_amp, ",laser_temp:", pp.laser_temp, ",tof_temp:", pp.tof_temp,
               ",enable_remove_glare:", pp.enable_remove_glare, ",nhist:", pp.nhist,
               ",src_log_level:", qv::g_qv_log_level.load());
          if (IsGpuEnable() == 1 && CL_CONTEXT::GetInstance()->MapToCPUMem(m->depth) != 0) return -27;
          r = m->work(raw, raw_size, handle);
          // Views of the module's results; an empty record leaves the handle's image.
          OvMat depth = CvMat2OvMat(m->depth, true);
          OvMat amplitude = CvMat2OvMat(m->amplitude, true);
          OvMat rgb;
          const int s = SetSrcImage(handle, depth, amplitude, rgb);
          if (s != 0) {
            PLOG(2, "ERROR:");
            return s;
          }
        }
        PLOG(0, "process done. ", timer.GetTotalTime(), "ms");
        return (r == 0 || r == 27) ? 0 : r;
      },
      "handle", -4, kSource);
}

}  // extern "C"
