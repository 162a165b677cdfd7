// Exports of the depth-to-Z stage: OpenCL first, CPU when that fails.
#include <mutex>

#include "ov_image_process.h"
#include "ov_image_process_cl.h"
#include "ov_image_process_depthz.h"
#include "ov_image_process_impl.h"
#include "ov_image_process_util.h"
#include "ov_thread_slot.h"

namespace {
// The OpenCL and CPU paths have a dump point each but write under the same name, depth_z.bin.
qv::DumpPoint g_dump_z_cl;
qv::DumpPoint g_dump_z_cpu;
}  // namespace

extern "C" {

int ApplyDepthToZ(void* handle, int offset, int minimum_depth, int maximum_depth) {
  HLOG_D("offset ", offset, " minimum_depth ", minimum_depth, " maximum_depth ", maximum_depth);
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    // The mark turns a repeated call into a successful no-op; multiplying by the ray factor a
    // second time would shorten the distances again.
    if (p->process_mark.depth_to_z) return 0;
    if (!p->intr_info) {
      HLOG_E("input PARAMS_HANDLE is NULL! ", "intri");
      return -3;
    }
    // BuildTofRays makes one factor per raw, still distorted pixel, so once the depth has been
    // undistorted the table no longer matches its grid.
    if (p->process_mark.depth_undistort) return -4;
    cv::Mat ratio = p->intr_info->ray_inv_norm;
    if (p->cur_depth.empty() || p->cur_depth.rows != ratio.rows || p->cur_depth.cols != ratio.cols) {
      HLOG_E("image size:", p->cur_depth.size(), " param size:", ratio.size());
      return -11;
    }
    if (p->cur_depth.depth() != CV_16U && p->cur_depth.depth() != CV_32F) {
      HLOG_E("Intput depth type not correct");
      return -4;
    }
    // The output buffer is kept from call to call and allocated anew just when the size or type of
    // the depth changes.
    if (p->depth_z_out.size() != p->cur_depth.size() || p->depth_z_out.type() != p->cur_depth.type()) {
      HLOG_T("new memory");
      try {
        p->depth_z_out.create(p->cur_depth.size(), p->cur_depth.type());
      } catch (const cv::Exception& e) {
        HLOG_E(e.what());
        return -26;
      } catch (...) {
        HLOG_E("unknow error");
        return -1;
      }
    }
    // The bounds come before the offset here, unlike in DepthToZCpu. On success cur_depth becomes
    // a header on depth_z_out, so no pixels are copied.
    if (qv::SlotOf(p->converz_cl)
            .distance2z(p->cur_depth, p->depth_z_out, ratio, minimum_depth, maximum_depth, offset) == 0) {
      p->cur_depth = p->depth_z_out;
      p->process_mark.depth_to_z = 1;
      HLOG_D(timer.GetTotalTime(), " ms OPENCL ", p->cur_depth.size());
      qv::DumpImage(g_dump_z_cl, handle, p->cur_depth, "depth_z.bin");
      return 0;
    }
    // The CPU loop reads and writes through plain pointers, so GPU-shared images must be mapped
    // first; a failed mapping ends the call with -27 and leaves depth_to_z unset.
    if (IsGpuEnable() == 1) {
      CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
      if (ctx->MapToCPUMem(p->cur_depth) != 0 || ctx->MapToCPUMem(p->depth_z_out) != 0 || ctx->MapToCPUMem(ratio) != 0)
        return -27;
    }
    // Works in place on cur_depth: depth 1000 with factor 0.5 and offset 5 gives 505, kept if it
    // lies within the bounds. Images with more than one channel, which the type test above lets
    // through, are refused here.
    if (qv::DepthToZCpu(p->cur_depth, ratio, offset, minimum_depth, maximum_depth) != 0) {
      HLOG_E("Intput depth type not correct");
      return -4;
    }
    p->process_mark.depth_to_z = 1;
    HLOG_D(timer.GetTotalTime(), " ms ", p->cur_depth.size());
    qv::DumpImage(g_dump_z_cpu, handle, p->cur_depth, "depth_z.bin");
    return 0;
  });
}

// Divides by the factor in place, on the CPU alone: 500 with factor 0.5 becomes 1000. An offset
// added by ApplyDepthToZ is not subtracted.
int ApplyZToDepth(void* handle) {
  HLOG_D("");
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (!p->intr_info) {
      HLOG_E("input PARAMS_HANDLE is NULL! ", "intri");
      return -3;
    }
    if (p->process_mark.depth_undistort) return -4;
    cv::Mat ratio = p->intr_info->ray_inv_norm;
    // This also turns away an empty depth when the table is filled, since 0 rows cannot match.
    if (p->cur_depth.rows != ratio.rows || p->cur_depth.cols != ratio.cols) {
      HLOG_E("size not match ", p->cur_depth.size(), " != ", ratio.size());
      return -4;
    }
    // The depth may live in GPU-shared memory; the CPU loop needs it mapped.
    if (IsGpuEnable() == 1) {
      CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
      if (ctx->MapToCPUMem(p->cur_depth) != 0 || ctx->MapToCPUMem(ratio) != 0) return -27;
    }
    if (qv::ZToDepthCpu(p->cur_depth, ratio) != 0) {
      HLOG_E("Intput depth type not correct");
      return -4;
    }
    HLOG_D(timer.GetTotalTime(), " ms ", p->cur_depth.size());
    return 0;
  });
}

}  // extern "C"
