// The per-frame Pav8 pipeline: raw frame to unified images, unified images to
// calibrated, fused, filtered and registered depth. Lock order everywhere:
// g_unified_mtx, then the handle's mutex; g_config_js_mtx is taken last.
#include <algorithm>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "load_cv_func.h"
#include "ov_common_inside.h"
#include "ov_image_filter.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"
#include "ov_tof_process.h"

namespace qv {
namespace pav8 {
namespace {

// Carries a Pav8 frame from raw bytes or unified images to the final depth and gray images.
// ParseRaw fills the handle's unified images, RunFrame calibrates and fuses them, and FinishDepth
// filters, crops, undistorts and registers the result. The stages share their images through the
// handle, so the order of the calls determines the outcome. ParseRawDCS does the whole path in one
// call; ParseRawData, GetUnifiedData and ProcessDataMain offer it in steps.
bool HasPixels(const OvMat& m) { return m.data != nullptr; }

DepthDump g_frame_dump;

// Over-exposure filtering of the first row of sub-frames, in place on the
// caller's unified images.
void FilterOverExposure(const OvMat& depth, const OvMat& amp, int w, int rows) {
  const cv::Mat d = OvMat2CvMat(depth), a = OvMat2CvMat(amp);
  // Only whole windows count: 1300 columns with w = 640 give n = 2, and the last 20 columns stay
  // untouched. Each sub-frame is filtered by itself.
  const int n = w > 0 ? d.cols / w : 0;
  const int32_t thr = static_cast<int32_t>(overexp_thr.load()), r = static_cast<int32_t>(overexp_r.load());
  for (int i = 0; i < n; ++i) {
    const cv::Rect win(i * w, 0, w, rows);
    cv::Mat dw = d(win), aw = a(win);
    OverExposureFilter(CvMat2OvMat(aw, false), CvMat2OvMat(dw, false), thr, r);
  }
}

// The second output from the first sub-frame of the amplitude input when the
// pipeline left none.
int GrayFallback(ALGO_PARAMS* p, const OvMat& amp_in, const OvMat* out1, OvMat* out2) {
  LOGD("");
  int w = 0, h = 0;
  GetImageSize(p, IMAGE_TOF, &w, &h, 0);
  try {
    std::lock_guard<std::recursive_mutex> lk(p->mutex);
    const cv::Mat a = OvMat2CvMat(amp_in);
    // OpenCV throws if this window reaches outside the amplitude image, hence the try block around
    // it.
    cv::Mat first = a(cv::Rect(0, 0, w, h));
    cv::Mat resized;
    cv_resize(first, resized, cv::Size(out1->cols, out1->rows), 0, 0, 0);
    // cv::Mat counts references, so storing it in the handle keeps the pixels alive after the
    // local matrix is gone.
    p->cur_ampt = resized;
    *out2 = CvMat2OvMat(p->cur_ampt, true);
  }
  OV_CATCH_AS_RESULT
  return 0;
}

// unified_held says that the caller already owns g_unified_mtx. That mutex is not recursive, so it
// must not be locked here a second time.
int RunFrame(OvMat in1, OvMat in2, OvMat* out1, OvMat* out2, const VariableParam& vp, bool unified_held) {
  LOGD("enable_gray_output ", vp.enable_gray_output);
  OvTime timer;
  // Cleared before the first check, so that a caller who gets -3 or -4 sees empty images rather
  // than old ones.
  if (out1 != nullptr) *out1 = OvMat{};
  if (out2 != nullptr) *out2 = OvMat{};
  ALGO_PARAMS* p = HandleOrLog();
  if (p == nullptr) return -3;
  if (!HasPixels(in1) || !HasPixels(in2) || out1 == nullptr || out2 == nullptr) return -4;
  int w = 0, h = 0;
  // The radius is truncated to an integer, so 0.5 counts as off.
  const bool overexp = static_cast<int32_t>(overexp_r.load()) != 0;
  if (overexp) {
    GetImageSize(p, IMAGE_TOF, &w, &h, 0);
    // The over-exposure windows must lie inside both inputs.
    if (h <= 0 || in1.rows < h || in2.rows < h || in2.cols < in1.cols / std::max(w, 1) * w) return -4;
  }
  std::unique_lock<std::mutex> unified(g_unified_mtx, std::defer_lock);
  SetSrcImage(p, in1, in2, OvMat{});
  {
    std::lock_guard<std::recursive_mutex> lk(p->mutex);
    p->enable_rgb_to_d = false;
  }
  // Locked only after the block above has released the handle's mutex; locking inside it would
  // reverse the lock order.
  if (!unified_held) unified.lock();
  if (overexp) FilterOverExposure(in1, in2, w, h);
  if (vp.enable_temperature != 0) ApplyTemperatureCalibration(p, vp.temperature);
  // Releases only a lock taken in this function; one owned by ParseRawDCS stays held until that
  // function returns.
  if (unified.owns_lock()) unified.unlock();
  if (vp.enable_wiggling != 0) ApplyWigglingCalibration(p);
  // Exposures 1000 and 250 give 4.0; if either is zero the ratio is -1, which also avoids a
  // division by zero.
  const float ratio = vp.exposure1 != 0 && vp.exposure2 != 0
                          ? static_cast<float>(vp.exposure1) / static_cast<float>(vp.exposure2)
                          : -1.0f;
  LOGD("variable_param.exposure1 ", vp.exposure1, " variable_param.exposure2 ", vp.exposure2,
       " variable_param.exposure3 ", vp.exposure3, "except_ratio ", ratio);
  int ret = ApplyHdrFusion(p, vp.hdr_mode, ratio);
  if (ret != 0) return StageFailed(ret);
  ret = ApplyFrequencyFusion(p);
  if (ret != 0) return StageFailed(ret);
  if (vp.enable_temperature != 0) ApplyTemperatureCalibration(p, vp.temperature);
  // Any alignment mode forces the conversion to Z, even with enable_depth_to_z at 0.
  const bool to_z = vp.enable_align_rgbtodepth != 0 || vp.enable_depth_to_z != 0;
  // A failing FPPN step does not end the frame: only the value filter in this block is skipped.
  if (vp.enable_fppn != 0 && ApplyFppnCalibration(p, to_z) == 0) {
    GetDstImage(p, out1, out2, nullptr);
    ret = DepthValueFilter(out1, vp.depth_offset, vp.min_depth, vp.max_depth, true);
    if (ret != 0) return StageFailed(ret);
  }
  if (to_z) {
    ret = ApplyDepthToZ(p, vp.depth_offset, vp.min_depth, vp.max_depth);
    if (ret != 0) return StageFailed(ret);
  }
  // FinishDepth has already logged its error, so the code is passed on without StageFailed.
  ret = FinishDepth(p, vp, true);
  if (ret != 0) return ret;
  GetDstImage(p, out1, out2, nullptr);
  if (!HasPixels(*out2)) {
    ret = GrayFallback(p, in2, out1, out2);
    if (ret != 0) return ret;
  }
  {
    std::lock_guard<std::recursive_mutex> lk(p->mutex);
    p->enable_rgb_to_d = true;
  }
  LOGI(timer.GetTotalTime(), "ms..........................");
  if (g_qv_save_image) g_frame_dump.Save(*out1);
  return 0;
}

// Unpacks layout by groups of four bits: the lowest is hdr_flag, the next pixel_mode, the third
// pyr_binning. For example, 0x123 gives 3, 2 and 1, and the 0x002 of ParseRawDCS gives 2, 0 and 0.
int ParseRaw(ALGO_PARAMS* p, void* raw, int length, int gray, int layout) {
  const int ret = RawtoUnifiedData(p, raw, length, motion_blur_tolerance.load(), gray, layout & 0xF,
                                   (layout >> 4) & 0xF, (layout >> 8) & 0xF);
  if (ret != 0) LOGE("ERROR:", ret);
  return ret;
}

}  // namespace

int StageFailed(int ret) {
  LOGE("ERROR:", ret);
  return ret;
}

// Runs the stages shared by RunFrame and ProcessImageMain. Filtering comes before cropping and
// binning, and registration comes last, on the image that any undistortion has produced.
int FinishDepth(ALGO_PARAMS* p, const VariableParam& vp, bool set_amp) {
  int ret = 0;
  if (vp.enable_filter != 0) {
    // A copy: the filter takes the handle's lock, which set-up holds while it
    // takes the text's.
    const std::string text = HeldFilterConfig();
    // With no text held the filter stage is skipped without an error, even when enable_filter is
    // set.
    if (!text.empty()) {
      ret = ApplyFilter(p, text.c_str(), true);
      if (ret != 0) return StageFailed(ret);
    }
  }
  ret = ApplyRoiAndBinning(p, IMAGE_TOF);
  if (ret != 0) return StageFailed(ret);
  // Mode 2 brings colour onto the depth grid, so depth is undistorted here even when its own
  // switch is off.
  if (vp.enable_undistort != 0 || vp.enable_align_rgbtodepth == 2) {
    ret = ApplyUndistort(p, IMAGE_TOF);
    if (ret != 0) return StageFailed(ret);
  }
  if (vp.enable_align_rgbtodepth == 1) {
    // RunFrame passes true, so gray output 2 turns amplitude off for the registration;
    // ProcessImageMain passes false and leaves the handle's setting alone.
    if (set_amp) SetEnableAmp(p, vp.enable_gray_output != 2);
    ret = ApplyRgbD(p);
    if (ret != 0) return StageFailed(ret);
  } else if (vp.enable_align_rgbtodepth == 3) {
    ret = ApplyRgbDSparse(p);
    if (ret != 0) return StageFailed(ret);
  }
  return 0;
}

}  // namespace pav8
}  // namespace qv

extern "C" {

int ProcessDataMain(OvMat unified_depth, OvMat unified_amp, OvMat* out1, OvMat* out2, VariableParam variable_param) {
  return qv::pav8::RunFrame(unified_depth, unified_amp, out1, out2, variable_param, false);
}

int ParseRawDCS(void* raw, int length, OvMat* out1, OvMat* out2, VariableParam variable_param) {
  using namespace qv::pav8;
  LOGD("");
  qv::ALGO_PARAMS* p = HandleOrLog();
  if (p == nullptr) return -3;
  // Same order as ParseRawData: the unified images first, then the handle.
  std::lock_guard<std::mutex> unified(g_unified_mtx);
  // This mutex is recursive, so RunFrame can lock it again on the same thread while it is held
  // here.
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  if (out1 != nullptr) *out1 = OvMat{};
  if (out2 != nullptr) *out2 = OvMat{};
  const int ret = ParseRaw(p, raw, length, variable_param.enable_gray_output, 0x002);
  if (ret != 0) return ret;
  OvMat depth, amp;
  GetUnifiedIamge(p, &depth, &amp);
  // True because g_unified_mtx is held by the guard above for the whole call.
  return RunFrame(depth, amp, out1, out2, variable_param, true);
}

int ParseRawData(void* raw, int length, int layout, VariableParam variable_param) {
  using namespace qv::pav8;
  LOGD("");
  OvTime timer;
  qv::ALGO_PARAMS* p = HandleOrLog();
  if (p == nullptr) return -3;
  std::lock_guard<std::mutex> unified(g_unified_mtx);
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  LOGD("lock ", timer.GetTotalTime(), "ms");
  return ParseRaw(p, raw, length, variable_param.enable_gray_output, layout);
}

// Either output pointer may be null, and neither is written unless the fetch succeeds.
int GetUnifiedData(OvMat* unified_depth, OvMat* unified_amp) {
  using namespace qv::pav8;
  qv::ALGO_PARAMS* p = HandleOrLog();
  if (p == nullptr) return -3;
  OvMat depth, amp;
  const int ret = GetUnifiedIamge(p, &depth, &amp);
  if (ret != 0) return ret;
  if (unified_depth != nullptr) *unified_depth = depth;
  if (unified_amp != nullptr) *unified_amp = amp;
  return 0;
}

}  // extern "C"
