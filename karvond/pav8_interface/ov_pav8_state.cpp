// The Pav8 module state and the exports that expose, replace or drop its
// handle.
#include "ov_pav8_state.h"

#include <string>

#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"

namespace qv {
namespace pav8 {

// Keeps the state shared by the Pav8 calls and can put it back to its starting values. The handle
// sits in one atomic pointer that EnsureHandle fills on demand, SetHandle overwrites and
// ReleasePav8 empties. ResetModuleState drops the handle first, then the filter text, the settings
// and the camera models. DepthDump builds numbered file names for debug images under a lock of its
// own.
std::atomic<ALGO_PARAMS*> g_handle{nullptr};
std::mutex g_unified_mtx;
std::mutex g_config_js_mtx;
std::string filter_config;

namespace {
// Values before any filter text or algo_param_conf.json was read.
constexpr float kOverexpR = 0.0f, kOverexpThr = 0.0f;
// The constants of this block feed both the initialisers below and ResetModuleState, so a default
// changed here stays the same in both.
constexpr int32_t kMotionBlurTolerance = 1000;
constexpr int32_t kMultiCamLevel = -1, kMultiCamResetThreshold = 500;
constexpr float kMultiCamRatio = 1.0f, kMultiCamOffset = 20000.0f, kMultiCamAmpRatio = 0.01f, kMultiCamAmpOffset = 0.0f;
constexpr bool kFixPeriod = true, kUseThreeFreqs = false, kCheckExposure = false;
constexpr float kSigma = 0.1f, kThreeFreqThresholdScale = 0.8f;
}  // namespace

std::atomic<float> overexp_r{kOverexpR}, overexp_thr{kOverexpThr};
std::atomic<int32_t> motion_blur_tolerance{kMotionBlurTolerance};

std::atomic<int32_t> k_multicamdetect_level{kMultiCamLevel}, k_multicamdetect_reset_threshold{kMultiCamResetThreshold};
std::atomic<float> k_multicamdetect_ratio{kMultiCamRatio}, k_multicamdetect_offset{kMultiCamOffset},
    k_multicamdetect_amp_ratio{kMultiCamAmpRatio}, k_multicamdetect_amp_offset{kMultiCamAmpOffset};
std::atomic<bool> fix_period{kFixPeriod}, use_three_freqs{kUseThreeFreqs}, is_check_exposure{kCheckExposure};
std::atomic<float> sigma{kSigma}, k_threefreqfusion_threshold_scale{kThreeFreqThresholdScale};

std::vector<double> Intr_TOF_5, distCoeffs_TOF_5, Intr_RGB_5, distCoeffs_RGB_5;
OvMat Intr_TOF_5M, distCoeffs_TOF_5M, Intr_RGB_5M, distCoeffs_RGB_5M;

void ResetModuleState() {
  ReleasePav8();
  {
    std::lock_guard<std::mutex> lk(g_config_js_mtx);
    filter_config.clear();
  }
  overexp_r = kOverexpR;
  overexp_thr = kOverexpThr;
  motion_blur_tolerance = kMotionBlurTolerance;
  k_multicamdetect_level = kMultiCamLevel;
  k_multicamdetect_reset_threshold = kMultiCamResetThreshold;
  k_multicamdetect_ratio = kMultiCamRatio;
  k_multicamdetect_offset = kMultiCamOffset;
  k_multicamdetect_amp_ratio = kMultiCamAmpRatio;
  k_multicamdetect_amp_offset = kMultiCamAmpOffset;
  fix_period = kFixPeriod;
  use_three_freqs = kUseThreeFreqs;
  is_check_exposure = kCheckExposure;
  sigma = kSigma;
  k_threefreqfusion_threshold_scale = kThreeFreqThresholdScale;
  for (auto* v : {&Intr_TOF_5, &distCoeffs_TOF_5, &Intr_RGB_5, &distCoeffs_RGB_5}) v->clear();
  for (auto* m : {&Intr_TOF_5M, &distCoeffs_TOF_5M, &Intr_RGB_5M, &distCoeffs_RGB_5M}) *m = OvMat{};
  ResetSetupState();
}

ALGO_PARAMS* EnsureHandle() {
  ALGO_PARAMS* p = g_handle.load();
  if (p != nullptr) return p;
  void* h = nullptr;
  // An error code and a null result both count as failure; g_handle is then left as it was.
  if (CreateHandle(&h) != 0 || h == nullptr) return nullptr;
  g_handle.store(static_cast<ALGO_PARAMS*>(h));
  return static_cast<ALGO_PARAMS*>(h);
}

ALGO_PARAMS* HandleOrLog() {
  ALGO_PARAMS* p = g_handle.load();
  if (p == nullptr) LOGE("input PARAMS_HANDLE is NULL! ", "handle");
  return p;
}

void DepthDump::Save(const OvMat& depth) { Save(depth, g_handle.load(), "depth_final.bin"); }

void DepthDump::Save(const OvMat& image, const void* now, const char* file) {
  LOGE("save");
  std::string name;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // A flag marks the first call because null is a possible first handle: the one-argument Save
    // passes on whatever g_handle holds.
    if (first_) {
      first_ = false;
      first_handle_ = now;
    }
    if (g_qv_save_continue) ++counter_;
    // With g_qv_save_continue set, a first call for handle A and "src_tof.bin" gives
    // "0_1src_tof.bin", and a second one for handle B gives "1_2src_tof.bin". Without it the
    // counter stands still, so calls for one handle and file text reuse one name.
    name = std::string(now != first_handle_ ? "1" : "0") + "_" + std::to_string(counter_) + file;
  }
  // The file is written after the lock is given up, so a slow write does not hold up other
  // callers; the name is a local copy.
  SaveImage(image, name.c_str());
}

}  // namespace pav8
}  // namespace qv

extern "C" {

int GetHandle(void** handle) {
  if (handle == nullptr) {
    LOGE("input PARAMS_HANDLE is NULL! handle");
    return -4;
  }
  *handle = qv::pav8::g_handle.load();
  if (*handle == nullptr) {
    LOGE("input PARAMS_HANDLE is NULL! handle");
    return -3;
  }
  return 0;
}

int SetHandle(void* handle) {
  // The former handle is only overwritten, not released.
  qv::pav8::g_handle.store(static_cast<qv::ALGO_PARAMS*>(handle));
  return 0;
}

int ReleasePav8() {
  // The exchange gives the pointer to one caller only: a second call, even at the same time, gets
  // null, skips ReleaseHandle and still returns 0.
  void* h = qv::pav8::g_handle.exchange(nullptr);
  if (h != nullptr) ReleaseHandle(&h);
  return 0;
}

}  // extern "C"
