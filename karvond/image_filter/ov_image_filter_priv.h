// Internals shared by the filter sources: the log line of this module, the
// handle-form skeleton and small helpers.
#pragma once

#include <exception>
#include <functional>
#include <mutex>

#include <opencv2/core.hpp>

#include "ov_algo_params.h"
#include "ov_common_inside.h"
#include "ov_image_filter.h"

#define FLOG(lvl, ...)                                                                                                 \
  do {                                                                                                                 \
    if (qv::g_qv_log_level <= (lvl)) qv::LogLine((lvl), "ov_image_filter.cpp", __LINE__, __FUNCTION__, ##__VA_ARGS__); \
  } while (0)
#define FLOG_T(...) FLOG(-1, ##__VA_ARGS__)
#define FLOG_D(...) FLOG(0, ##__VA_ARGS__)
#define FLOG_E(...) FLOG(2, ##__VA_ARGS__)

namespace qv {
namespace filt {

inline bool Empty(const cv::Mat& m) { return m.data == nullptr || m.total() == 0; }

// Maps images for host access when GPU use is on; -27 on failure.
inline int MapForCpu(std::initializer_list<const cv::Mat*> mats) {
  if (IsGpuEnable() != 1) return 0;
  for (const cv::Mat* m : mats)
    if (m && CL_CONTEXT::GetInstance()->MapToCPUMem(*m) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  return 0;
}

// True when a caller's output buffer describes an image of the input's shape.
// An empty input is not refused by the window filters: the output buffer, if
// the caller passed one, is cleared and nothing is filtered.
inline int ClearForEmptyInput(const OvMat& out) {
  cv::Mat dst = OvMat2CvMat(out);
  if (Empty(dst)) return 0;
  if (MapForCpu({&dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  dst.setTo(0);
  return 0;
}

inline bool SameShape(const cv::Mat& a, const cv::Mat& b) {
  return a.rows == b.rows && a.cols == b.cols && a.type() == b.type();
}

// The 4 x 4 block kernels take whole blocks of a contiguous image into a
// contiguous output of its shape; anything else takes the CPU path.
inline bool FitsBlockKernel(const cv::Mat& in, const cv::Mat* out) {
  return !(in.cols % 4 != 0 || in.rows % 4 != 0 || !in.isContinuous() || out == nullptr || !SameShape(in, *out) ||
           !out->isContinuous());
}

// Binds a block kernel's images and geometry (arguments 0 to 5); the first
// failing call's code, 0 when all succeed.
inline int BindBlockImages(Kernel_Param& k, cv::Mat& src, cv::Mat& out) {
  const int step = static_cast<int>(src.step[0]), offset = 0, rows = src.rows, cols = src.cols;
  int ret;
  if ((ret = k.SetInputImage(src, 0, OV_CL_READ_ONLY)) != 0 || (ret = k.SetInputImage(out, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = k.SetKernelArg(2, sizeof(int), &step)) != 0 || (ret = k.SetKernelArg(3, sizeof(int), &offset)) != 0 ||
      (ret = k.SetKernelArg(4, sizeof(int), &rows)) != 0 || (ret = k.SetKernelArg(5, sizeof(int), &cols)) != 0)
    return ret;
  return 0;
}

// The 3x3 median of a 16-bit image into another buffer of its size, with
// the border replicated (cv::medianBlur's result), rows over the library's
// threads. signed_lanes: sort values offset into signed lanes, the faster
// form where the vector unit has signed 16-bit minima only (plain SSE2).
#if defined(CV_SSE2) && CV_SSE2 && !(defined(CV_SSE4_1) && CV_SSE4_1)
constexpr bool kMedianSignedLanes = true;
#else
constexpr bool kMedianSignedLanes = false;
#endif
void Median3x3U16(const cv::Mat& src, cv::Mat& dst, bool signed_lanes = kMedianSignedLanes);

// The handle form every filter shares: null test, lock, empty test, work
// image (re)allocation, the plain filter from cur_depth into the work image,
// and cur_depth taking the result. `what` names the caller in log lines.
int RunOnHandle(const char* what, void* handle, cv::Mat ALGO_PARAMS::*work,
                const std::function<int(OvMat* in, OvMat* out)>& filter);

}  // namespace filt
}  // namespace qv
