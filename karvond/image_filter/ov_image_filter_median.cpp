// Median filter: 3x3 / 5x5, OpenCL first, OpenCV's median otherwise.
#include <climits>

#include "cl_params.h"
#include "load_cv_func.h"
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"
#include "ov_thread_slot.h"

extern const char ovcl_median_filter[];

using qv::filt::Empty;

std::string& MedianProgramText() { return MedianFilter_CL::median(); }

std::string& MedianFilter_CL::median() {
  static std::string kernels(ovcl_median_filter);
  return kernels;
}

int MedianFilter_CL::run(cv::Mat& in, cv::Mat* out, int ksize) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (in.channels() != 1 || Empty(in)) {
    FLOG_E("input illegal");
    return -4;
  }
  // Partial 4 x 4 blocks and strided images take the CPU path.
  if (!qv::filt::FitsBlockKernel(in, out)) return -1;
  const std::string tn = GetCvTypeName(in.type());
  int ret = Init(median(), ksize == 3 ? "medianFilter3_u" : "medianFilter5_u", FilterTypeOptions(tn, 1), tn);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  // In place the kernel still reads the unfiltered image.
  cv::Mat src = out->data == in.data ? in.clone() : in;
  if ((ret = qv::filt::BindBlockImages(*this, src, *out)) != 0 ||
      (ret = RunKernel(16, 16, src.cols / 4, src.rows / 4)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY);
  return GetOutputImage(*out, 1, OV_CL_WRITE_ONLY);
}

extern "C" OV_EXPORT int ApplyMedianFilter(OvMat* in, OvMat* out, int r) {
  FLOG_T("");
  if (in == nullptr || in->data == nullptr || out == nullptr) return -4;
  OvTime timer;
  // 2r overflows 32 bits from here on; such a radius is no size at all.
  if (r >= (1 << 30)) {
    FLOG_E("input illegal ", r);
    return -4;
  }
  if (r <= 0 || 2LL * r >= in->rows || 2LL * r >= in->cols) {
    *out = *in;
    return 0;
  }
  const int ksize = r == 1 ? 3 : 5;
  cv::Mat src = OvMat2CvMat(*in);
  if (Empty(src)) return -4;
  if (out->data == nullptr) *out = *in;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(src, dst)) {
    FLOG_E("input illegal");
    return -4;
  }
  MedianFilter_CL& kernel = qv::SlotOf(CL_PARAMS::GetInstance()->median_cl);
  if (kernel.run(src, &dst, ksize) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D("r:", r, " ", timer.GetTotalTime(), " ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  cv::Mat source = src.data == dst.data ? src.clone() : src;
  cv_medianBlur(source, dst, ksize);
  FLOG_D("r:", r, " ", timer.GetTotalTime(), " ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyMedianFilter2(void* handle, int r) {
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::median_out,
                               [r](OvMat* in, OvMat* out) { return ApplyMedianFilter(in, out, r); });
}
