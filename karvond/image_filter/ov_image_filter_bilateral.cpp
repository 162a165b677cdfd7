// Amplitude-guided bilateral filter over a 5x5 window.
#include <cmath>
#include <vector>

#include "cl_params.h"
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"
#include "ov_thread_slot.h"

extern const char ovcl_bilateral_filter[];

using qv::filt::Empty;

std::string& BilateralFilter_CL::bilateralFilter() {
  static std::string kernels(ovcl_bilateral_filter);
  return kernels;
}

int BilateralFilter_CL::run(cv::Mat& amplitude, cv::Mat& depth, cv::Mat* out, float sigma_a, float sigma_d) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (amplitude.channels() != 1 || Empty(amplitude) || amplitude.rows != depth.rows || amplitude.cols != depth.cols) {
    FLOG_E("input illegal");
    return -4;
  }
  const std::string tn = GetCvTypeName(amplitude.type());
  if (tn.empty() || tn == "?") return -1;
  // The kernel reads 16-bit packed rows; partial blocks go to the CPU path.
  if (amplitude.type() != CV_16UC1 || depth.type() != CV_16UC1 || depth.cols % 4 != 0 || depth.rows % 4 != 0 ||
      !amplitude.isContinuous() || !depth.isContinuous() || out == nullptr || !qv::filt::SameShape(depth, *out) ||
      !out->isContinuous())
    return -1;
  int ret = Init(bilateralFilter(), "bilateralfilter_5", "", tn);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  cv::Mat src = out->data == depth.data ? depth.clone() : depth;
  cv::Mat amp = out->data == amplitude.data ? amplitude.clone() : amplitude;
  const int cols = src.cols, rows = src.rows;
  if ((ret = SetInputImage(amp, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(src, 1, OV_CL_READ_ONLY)) != 0 ||
      (ret = SetInputImage(*out, 2, OV_CL_WRITE_ONLY)) != 0 || (ret = SetKernelArg(3, sizeof(int), &cols)) != 0 ||
      (ret = SetKernelArg(4, sizeof(int), &rows)) != 0 || (ret = SetKernelArg(5, sizeof(float), &sigma_a)) != 0 ||
      (ret = SetKernelArg(6, sizeof(float), &sigma_d)) != 0 || (ret = RunKernel(16, 16, cols / 4, rows / 4)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(amp, 0, OV_CL_READ_ONLY);
  GetOutputImage(src, 1, OV_CL_READ_ONLY);
  return GetOutputImage(*out, 2, OV_CL_WRITE_ONLY);
}

namespace {

// Weight of one window sample; borders of the image use this directly.
inline void BilateralPixel(const cv::Mat& amp, const cv::Mat& depth, uint16_t* d, int i, int x, float ca, float cd) {
  const int rows = amp.rows, cols = amp.cols;
  const float ap = amp.ptr<uint16_t>(i)[x], dp = depth.ptr<uint16_t>(i)[x];
  float acc = 0.0f, wsum = 0.0f;
  for (int y = i - 2; y <= i + 2; ++y) {
    if (y < 0 || y >= rows) continue;
    const uint16_t* ar = amp.ptr<uint16_t>(y);
    const uint16_t* dr = depth.ptr<uint16_t>(y);
    for (int c = x - 2; c <= x + 2; ++c) {
      if (c < 0 || c >= cols) continue;
      const float da = std::fabs(static_cast<float>(ar[c]) - ap);
      const float dd = std::fabs(static_cast<float>(dr[c]) - dp);
      const float wa = da < ca ? ca - da : 0.0f;
      const float wd = dd < cd ? cd - dd : 0.0f;
      const float w = wa * wd;
      wsum += w;
      acc = std::fmaf(static_cast<float>(dr[c]), w, acc);
    }
  }
  const float q = acc / wsum;
  d[x] = std::isnan(q) ? 0 : static_cast<uint16_t>(q);
}

// Interior columns of one row: every pixel keeps its own running sums in the
// same window order as BilateralPixel, but the loop runs across the row so
// the compiler can process several pixels per instruction.
__attribute__((always_inline)) inline void BilateralRowBody(const cv::Mat& amp, const cv::Mat& depth, uint16_t* d,
                                                            int i, float ca, float cd, float* acc, float* wsum) {
  const int rows = amp.rows, cols = amp.cols;
  const uint16_t* ac = amp.ptr<uint16_t>(i);
  const uint16_t* dc = depth.ptr<uint16_t>(i);
  const int n = cols - 4;
  for (int x = 0; x < n; ++x) acc[x] = wsum[x] = 0.0f;
  for (int y = i - 2; y <= i + 2; ++y) {
    if (y < 0 || y >= rows) continue;
    const uint16_t* ar = amp.ptr<uint16_t>(y);
    const uint16_t* dr = depth.ptr<uint16_t>(y);
    for (int k = 0; k < 5; ++k) {
      const uint16_t* an = ar + k;
      const uint16_t* dn = dr + k;
      for (int x = 0; x < n; ++x) {
        const float ap = ac[x + 2], dp = dc[x + 2];
        const float dv = dn[x];
        const float da = std::fabs(static_cast<float>(an[x]) - ap);
        const float dd = std::fabs(dv - dp);
        const float wa = da < ca ? ca - da : 0.0f;
        const float wd = dd < cd ? cd - dd : 0.0f;
        const float w = wa * wd;
        wsum[x] += w;
        acc[x] = std::fmaf(dv, w, acc[x]);
      }
    }
  }
  for (int x = 0; x < n; ++x) {
    const float q = acc[x] / wsum[x];
    d[x + 2] = std::isnan(q) ? 0 : static_cast<uint16_t>(q);
  }
}

void BilateralRowGeneric(const cv::Mat& amp, const cv::Mat& depth, uint16_t* d, int i, float ca, float cd, float* acc,
                         float* wsum) {
  BilateralRowBody(amp, depth, d, i, ca, cd, acc, wsum);
}


void BilateralCpu(const cv::Mat& amp, const cv::Mat& depth, cv::Mat& dst, float sigma_a, float sigma_d) {
  const int rows = amp.rows, cols = amp.cols;
  const float ca = 3.0f * sigma_a, cd = 3.0f * sigma_d;
  auto row_fn = &BilateralRowGeneric;
  qv::ParallelRows(rows, [&](cv::Range range) {
    std::vector<float> buf(cols > 4 ? 2 * static_cast<size_t>(cols - 4) : 0);
    for (int i = range.start; i < range.end; ++i) {
      uint16_t* d = dst.ptr<uint16_t>(i);
      if (cols <= 4) {
        for (int x = 0; x < cols; ++x) BilateralPixel(amp, depth, d, i, x, ca, cd);
        continue;
      }
      for (int x = 0; x < 2; ++x) BilateralPixel(amp, depth, d, i, x, ca, cd);
      row_fn(amp, depth, d, i, ca, cd, buf.data(), buf.data() + (cols - 4));
      for (int x = cols - 2; x < cols; ++x) BilateralPixel(amp, depth, d, i, x, ca, cd);
    }
  });
}

}  // namespace

extern "C" OV_EXPORT int ApplyBilateralFilter(OvMat amplitude, OvMat depth, OvMat* out, float sigma_a, float sigma_d) {
  FLOG_T("");
  cv::Mat amp = OvMat2CvMat(amplitude), dep = OvMat2CvMat(depth);
  if (Empty(amp) || Empty(dep) || out == nullptr) {
    FLOG_T("image empty");
    return -4;
  }
  // Both images are walked together pixel by pixel as 16-bit values.
  if (amp.rows != dep.rows || amp.cols != dep.cols || amp.type() != CV_16UC1 || dep.type() != CV_16UC1) {
    FLOG_E("input illegal");
    return -4;
  }
  OvTime timer;
  if (out->data == nullptr) *out = depth;
  cv::Mat dst = OvMat2CvMat(*out);
  if (!qv::filt::SameShape(dst, dep)) {
    FLOG_E("input illegal");
    return -4;
  }
  BilateralFilter_CL& kernel = qv::SlotOf(CL_PARAMS::GetInstance()->bilateral_cl);
  if (kernel.run(amp, dep, &dst, sigma_a, sigma_d) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D(timer.GetTotalTime(), "ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&amp, &dep, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  if (dst.data != dep.data) {
    dep.copyTo(dst);
    cv::Mat a = dst.data == amp.data ? amp.clone() : amp;
    BilateralCpu(a, dep, dst, sigma_a, sigma_d);
  } else {
    cv::Mat tmp = dep.clone();
    BilateralCpu(amp, dep, tmp, sigma_a, sigma_d);
    tmp.copyTo(dep);
    *out = CvMat2OvMat(dep, true);
  }
  FLOG_D(timer.GetTotalTime(), "ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyBilateralFilter2(void* handle, float sigma_a, float sigma_d) {
  qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(handle);
  return qv::filt::RunOnHandle(__FUNCTION__, handle, &qv::ALGO_PARAMS::bilateral_out, [=](OvMat* in, OvMat* out) {
    OvMat amp = CvMat2OvMat(p->cur_ampt, true);
    return ApplyBilateralFilter(amp, *in, out, sigma_a, sigma_d);
  });
}
