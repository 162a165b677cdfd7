// Flying-pixel removal: a pixel whose window spans more depth than
// v * k1 + k0 is cleared.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "cl_params.h"
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"
#include "ov_thread_slot.h"

extern const char ovcl_rmflypixel_filter[];

using qv::filt::Empty;

std::string& RmFlyPixelProgramText() { return RmFlyPixelFilter_CL::rmFlyPixel(); }

std::string& RmFlyPixelFilter_CL::rmFlyPixel() {
  static std::string kernels(ovcl_rmflypixel_filter);
  return kernels;
}

int RmFlyPixelFilter_CL::run(cv::Mat& in, cv::Mat* out, int ksize, float k1, float k0) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (in.channels() != 1 || Empty(in)) {
    FLOG_E("input illegal");
    return -4;
  }
  const std::string tn = GetCvTypeName(in.type());
  if (tn != "ushort") return -1;
  if (!qv::filt::FitsBlockKernel(in, out)) return -1;
  int ret =
      Init(rmFlyPixel(), ksize == 3 ? "rmFlyPixelFilter3_u" : "rmFlyPixelFilter5_u", FilterTypeOptions(tn, 1), tn);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  cv::Mat src = out->data == in.data ? in.clone() : in;
  if ((ret = qv::filt::BindBlockImages(*this, src, *out)) != 0 || (ret = SetKernelArg(6, sizeof(float), &k1)) != 0 ||
      (ret = SetKernelArg(7, sizeof(float), &k0)) != 0 || (ret = RunKernel(16, 16, src.cols / 4, src.rows / 4)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY);
  return GetOutputImage(*out, 1, OV_CL_WRITE_ONLY);
}

namespace {

// Candidates (zeros out of the minimum, values of 32767 or more out of the
// maximum), then the square window's minimum and maximum as separable row
// and column passes (OpenCV's rectangular erode / dilate, windows clipped at
// the image edge), then the decision. Any radius is safe.
void RmFlyPixelCpu(const cv::Mat& src, cv::Mat& dst, int r, float k1, float k0) {
  const int rows = src.rows, cols = src.cols;
  cv::Mat min_cand(rows, cols, CV_16UC1), max_cand(rows, cols, CV_16UC1), win_min, win_max;
  qv::ParallelRows(rows, [&](cv::Range range) {
    for (int y = range.start; y < range.end; ++y) {
      const uint16_t* s = src.ptr<uint16_t>(y);
      uint16_t* mn = min_cand.ptr<uint16_t>(y);
      uint16_t* mx = max_cand.ptr<uint16_t>(y);
      for (int x = 0; x < cols; ++x) {
        mn[x] = s[x] == 0 ? 65535 : s[x];
        mx[x] = s[x] >= 32767 ? 0 : s[x];
      }
    }
  });
  const cv::Mat el = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1));
  cv::erode(min_cand, win_min, el);
  cv::dilate(max_cand, win_max, el);
  qv::ParallelRows(rows, [&](cv::Range range) {
    for (int y = range.start; y < range.end; ++y) {
      const uint16_t* s = src.ptr<uint16_t>(y);
      const uint16_t* mn = win_min.ptr<uint16_t>(y);
      const uint16_t* mx = win_max.ptr<uint16_t>(y);
      uint16_t* d = dst.ptr<uint16_t>(y);
      for (int x = 0; x < cols; ++x) {
        const uint16_t v = s[x];
        if (v == 0) {
          d[x] = 0;
          continue;
        }
        const float thr = std::fmaf(static_cast<float>(v), k1, k0);
        d[x] = (mx[x] < mn[x] || static_cast<float>(mx[x] - mn[x]) > thr) ? 0 : v;
      }
    }
  });
}

}  // namespace

extern "C" OV_EXPORT int ApplyRmflypixelFilter(OvMat* in, OvMat* out, int r, float k1, float k0) {
  FLOG_T("");
  if (in == nullptr || out == nullptr || in->data == nullptr || in->depth != CV_16U || in->channels != 1) return -4;
  if (r < 0) {
    *out = *in;
    FLOG_D("input r not correct");
    return 0;
  }
  OvTime timer;
  cv::Mat src = OvMat2CvMat(*in);
  if (Empty(src)) return -4;
  if (out->data == nullptr) *out = *in;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(src, dst)) {
    FLOG_E("input illegal");
    return -4;
  }
  RmFlyPixelFilter_CL& kernel = qv::SlotOf(CL_PARAMS::GetInstance()->rmflypix_cl);
  if (kernel.run(src, &dst, r == 2 ? 5 : 3, k1, k0) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D("r:", r, " k0:", k0, " k1:", k1, " ", timer.GetTotalTime(), " ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  if (dst.data != src.data) {
    RmFlyPixelCpu(src, dst, r, k1, k0);
  } else {
    cv::Mat tmp(src.rows, src.cols, CV_16UC1);
    RmFlyPixelCpu(src, tmp, r, k1, k0);
    tmp.copyTo(src);
    *out = CvMat2OvMat(src, true);
  }
  FLOG_D("r:", r, " k0:", k0, " k1:", k1, " ", timer.GetTotalTime(), " ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyRmflypixelFilter2(void* handle, int r, float k1, float k0) {
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::rmflypix_out,
                               [=](OvMat* in, OvMat* out) { return ApplyRmflypixelFilter(in, out, r, k1, k0); });
}
