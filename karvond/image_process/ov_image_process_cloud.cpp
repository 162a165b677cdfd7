// Point cloud of the handle's depth, cloud files (PCD, .xyz, 16-bit PNG) and
// the obstacle test against per-pixel bounds.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "load_cv_func.h"
#include "ov_image_process.h"
#include "ov_image_process_cloudrow.h"
#include "ov_image_process_impl.h"
#include "ov_image_process_util.h"

namespace {

using qv::ALGO_PARAMS;

// The setting of the depth camera that the camera model refers to.
cv::Mat RoiDepth(qv::IntrInfo& intr) {
  return intr.tof_roi_param != nullptr ? intr.tof_roi_param->dst_first : cv::Mat();
}

}  // namespace

extern "C" {

int GetPointCloud(void* handle, OvMat* out, int process_flag) {
  HLOG_D("process_flag ", process_flag);
  OV_FN_NAME;
  return qv::RunOnHandle(ov_fn, handle, [&](qv::ALGO_PARAMS* p, OvTime& timer) -> int {
    if (out == nullptr) {
      HLOG_E("input ptr is empty");
      return -4;
    }
    if (!p->intr_info) {
      HLOG_E("input PARAMS_HANDLE is NULL! ", "intri");
      return -3;
    }
    qv::IntrInfo& intr = *p->intr_info;
    const ProcessMark& mk = p->process_mark;
    int flag = process_flag;
    if (flag == -1) {
      flag = (mk.depth_roi_binning ? ENABLE_ROI_BINNING : 0) | (mk.depth_undistort ? ENABLE_UNDISTORT : 0) |
             (mk.depth_align_rgb ? ENABLE_RGBD : 0);
    }
    // Run the missing stage first: it also creates the setting the rays take.
    cv::Mat src;
    int ret = 0;
    if (flag & ENABLE_RGBD) {
      if (!mk.depth_align_rgb) ret = ApplyRgbD(handle);
      src = intr.rgbd_depth;
    } else if (flag & ENABLE_UNDISTORT) {
      if (!mk.depth_undistort) ret = ApplyUndistort(handle, IMAGE_TOF);
      src = intr.undist_depth;
    } else if (flag & ENABLE_ROI_BINNING) {
      if (!mk.depth_roi_binning) ret = ApplyRoiAndBinning(handle, IMAGE_TOF);
      src = RoiDepth(intr);
    } else {
      src = !p->depth_full.empty() ? p->depth_full : p->cur_depth;
    }
    if (ret != 0) {
      HLOG_E("ERROR:", ret);
      return ret;
    }
    // Stages marked done without a ROI/binning setting: the tables as they
    // stand, and the current depth when the stage's own result does not fit.
    cv::Mat rays = intr.GetRays(flag);
    if (src.size() != rays.size()) src = p->cur_depth;
    if (src.data == nullptr || src.total() == 0 || src.size() != rays.size()) {
      HLOG_E("size not match. ", src.size(), "!=", rays.size());
      return -11;
    }
    const int sdepth = src.depth();
    if (src.channels() != 1 || (sdepth != CV_16U && sdepth != CV_16S && sdepth != CV_32F) || rays.type() != CV_32FC3) {
      HLOG_E("input illegal");
      return -4;
    }
    if (out->data == nullptr) {
      cv::Mat& pc = intr.point_cloud;
      // A header over a caller's buffer (no buffer record) is never reused.
      if (pc.u == nullptr || pc.size() != src.size() || pc.type() != CV_32FC3) {
        HLOG_T("new memory");
        try {
          pc = cv::Mat(src.size(), CV_32FC3);
        } catch (const cv::Exception& e) {
          HLOG_E(e.what());
          return -26;
        } catch (...) {
          HLOG_E("unknow error");
          return -1;
        }
      }
    } else {
      if (out->rows != src.rows || out->cols != src.cols) {
        HLOG_E("image size not match ", out->rows, " ", out->cols, " ", src.size());
        return -11;
      }
      if (out->depth != CV_32F || out->channels != 3) {
        HLOG_E("input illegal");
        return -4;
      }
      intr.point_cloud = OvMat2CvMat(*out);
    }
    cv::Mat& pc = intr.point_cloud;
    if (IsGpuEnable() == 1) {
      CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
      if (ctx->MapToCPUMem(src) != 0 || ctx->MapToCPUMem(pc) != 0) return -27;
    }
    const float ratio = p->depth_ratio;
    const bool is16 = sdepth != CV_32F;
    qv::ParallelRows(src.rows, [&](cv::Range range) {
      for (int r = range.start; r < range.end; ++r) {
        const float* ray = rays.ptr<float>(r);
        float* dst = pc.ptr<float>(r);
        if (is16)
          qv::CloudRow(src.ptr<uint16_t>(r), ray, dst, src.cols, ratio);
        else
          qv::CloudRow(src.ptr<float>(r), ray, dst, src.cols, ratio);
      }
    });
    if (out->data == nullptr) *out = CvMat2OvMat(pc, true);
    HLOG_D(timer.GetTotalTime(), "ms");
    return 0;
  });
}

}  // extern "C"
