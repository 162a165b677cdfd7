// The Pav8 depth side for depth that is already made (distance-to-Z onwards)
// and the colour side of a frame; both follow the frame's output mode so that
// depth and colour end on the same pixel grid.
#include <mutex>

#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_image_process_impl.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"

namespace qv {
namespace pav8 {
namespace {

DepthDump g_image_dump;

// A planar 4:2:0 frame has half as many rows again as the colour camera.
IMAGE_SELECT ColourKindOf(const OvMat& rgb, const IntrInfo& intr) {
  return static_cast<double>(rgb.rows) == intr.rgb_height * 1.5 ? IMAGE_RGB_YUV420 : IMAGE_RGB;
}

}  // namespace
}  // namespace pav8
}  // namespace qv

extern "C" {

int ProcessImageMain(OvMat depth, OvMat amplitude, OvMat* out1, OvMat* out2, VariableParam variable_param) {
  using namespace qv::pav8;
  LOGD("");
  if (out1 == nullptr || out2 == nullptr) return -4;
  OvTime timer;
  const VariableParam& vp = variable_param;
  // Without a global handle every stage reports -3 itself.
  qv::ALGO_PARAMS* p = g_handle.load();
  SetSrcImage(p, depth, amplitude, OvMat{});
  int ret = 0;
  if (vp.enable_depth_to_z != 0) {
    ret = ApplyDepthToZ(p, vp.depth_offset, vp.min_depth, vp.max_depth);
    if (ret != 0) return StageFailed(ret);
  }
  ret = FinishDepth(p, vp, false);
  if (ret != 0) return ret;
  GetDstImage(p, out1, out2, nullptr);
  if (out2->data == nullptr) *out2 = *out1;
  LOGI(timer.GetTotalTime(), "ms..........................");
  if (qv::g_qv_save_image) g_image_dump.Save(*out1);
  return 0;
}

int ProcessRgb(OvMat rgb, OvMat* out, VariableParam variable_param) {
  using namespace qv::pav8;
  LOGD("");
  OvTime timer;
  qv::ALGO_PARAMS* p = HandleOrLog();
  if (p == nullptr) return -3;
  if (out == nullptr) return -4;
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  *out = OvMat{};
  if (!p->intr_info) {
    LOGE("input PARAMS_HANDLE is NULL! ", "IntrInfo");
    return -3;
  }
  const IMAGE_SELECT kind = ColourKindOf(rgb, *p->intr_info);
  const int mode = variable_param.enable_align_rgbtodepth;
  int ret = SetSrcImage(p, OvMat{}, OvMat{}, rgb);
  if (ret != 0) return StageFailed(ret);
  if (mode == 2) {
    // Colour onto the depth grid: no ROI/binning or undistortion of its own.
    ret = ApplyRgbtoD(p);
    if (ret != 0) return StageFailed(ret);
  } else {
    ret = ApplyRoiAndBinning(p, kind);
    if (ret != 0) return StageFailed(ret);
    if (variable_param.enable_rgb_undistort != 0 || mode == 1) {
      ret = ApplyUndistort(p, kind);
      if (ret != 0) return StageFailed(ret);
    }
  }
  OvMat unused_depth, unused_amp;
  ret = GetDstImage(p, &unused_depth, &unused_amp, out);
  if (ret != 0) return StageFailed(ret);
  LOGI(timer.GetTotalTime(), "ms");
  return 0;
}

}  // extern "C"
