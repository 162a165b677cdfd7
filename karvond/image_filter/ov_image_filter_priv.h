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

#define FLOG(lvl, ...)                                                                     \
  do {                                                                                     \
    if (qv::g_qv_log_level <= (lvl))                                                       \
      qv::LogLine((lvl), "ov_image_filter.cpp", __LINE__, __FUNCTION__, ##__VA_ARGS__);    \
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
inline bool SameShape(const cv::Mat& a, const cv::Mat& b) {
  return a.rows == b.rows && a.cols == b.cols && a.type() == b.type();
}

// The handle form every filter shares: null test, lock, empty test, work
// image (re)allocation, the plain filter from cur_depth into the work image,
// and cur_depth taking the result. `what` names the caller in log lines.
int RunOnHandle(const char* what, void* handle, cv::Mat ALGO_PARAMS::*work,
                const std::function<int(OvMat* in, OvMat* out)>& filter);

}  // namespace filt
}  // namespace qv
