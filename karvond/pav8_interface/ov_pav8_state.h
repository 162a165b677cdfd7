// Module state of the Pav8 interface: the one processing handle, the filter
// text and the settings taken from it, the algorithm parameters and the
// five-coefficient camera models. Internal to libKarvond.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_algo_params.h"
#include "ov_common_function.h"
#include "ov_pav8_process.h"

namespace qv {
class TofCalculationParam;

namespace pav8 {

// The handle every Pav8 export works on; null until set-up.
extern std::atomic<ALGO_PARAMS*> g_handle;
// Guards the unified images between the raw parsers and the frame pipeline.
extern std::mutex g_unified_mtx;
// Guards filter_config; nothing else is locked while it is held.
extern std::mutex g_config_js_mtx;
extern std::string filter_config;
// A copy of filter_config, taken under g_config_js_mtx.
std::string HeldFilterConfig();

// Taken from the filter text.
extern std::atomic<float> overexp_r, overexp_thr;
extern std::atomic<int32_t> motion_blur_tolerance;

// Taken from algo_param_conf.json.
extern std::atomic<int32_t> k_multicamdetect_level, k_multicamdetect_reset_threshold;
extern std::atomic<float> k_multicamdetect_ratio, k_multicamdetect_offset, k_multicamdetect_amp_ratio,
    k_multicamdetect_amp_offset;
extern std::atomic<bool> fix_period, use_three_freqs, is_check_exposure;
extern std::atomic<float> sigma, k_threefreqfusion_threshold_scale;

// Five-coefficient models of the ToF and colour cameras and views on them.
extern std::vector<double> Intr_TOF_5, distCoeffs_TOF_5, Intr_RGB_5, distCoeffs_RGB_5;
extern OvMat Intr_TOF_5M, distCoeffs_TOF_5M, Intr_RGB_5M, distCoeffs_RGB_5M;

// Everything above and the set-up's camera values back as at load time, the
// handle released: a later call starts as in a fresh process.
void ResetModuleState();
// The set-up's part of that (camera values, last parameters, GPU switch).
void ResetSetupState();

// The handle, created (as CreateHandle does) when there is none yet.
ALGO_PARAMS* EnsureHandle();
// The global handle, or null after logging that there is none.
ALGO_PARAMS* HandleOrLog();

// One debug dump point: "0" or "1" (whether the handle is the one it first
// saw), "_", its counter, then the file text ("depth_final.bin" for the
// final depth of the global handle).
class DepthDump {
 public:
  void Save(const OvMat& depth);
  void Save(const OvMat& image, const void* handle, const char* file);

 private:
  std::mutex mtx_;
  const void* first_handle_ = nullptr;
  bool first_ = true;
  int32_t counter_ = 0;
};

// Seconds (low 32 bits) and nanoseconds of a time in nanoseconds since the epoch.
void SplitEpochNs(uint64_t t, int* seconds, int* nanoseconds);

// Logs "ERROR:" and the code of a stage that ends a frame; returns the code.
int StageFailed(int ret);

// The stages after distance-to-Z shared by both depth pipelines: filter chain,
// ROI/binning, undistortion and the registration of the output mode.
// `set_amp` lets the gray selector switch the amplitude registration.
int FinishDepth(ALGO_PARAMS* p, const VariableParam& vp, bool set_amp);

// Reads, completes and applies algo_param_conf.json.
void LoadParamConfig();
// Copies the fusion and exposure-check values into a calculation state.
void PushFusionParams(TofCalculationParam& t);

// The built-in filter text and the filter text check.
const std::string& DefaultFilterString();
bool test_filter_json(nlohmann::json js);

}  // namespace pav8
}  // namespace qv
