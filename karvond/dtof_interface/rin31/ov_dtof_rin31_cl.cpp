// OpenCL side of the Rin31 centroid peak finder. The two-peak program is not
// part of this build yet: the wrapper reports a failure and the operator
// searches the frame's peaks on the CPU instead.
#include "rin31_module.h"

int find_peak_Centroid_rin31::DT_CL::find_peak_cl_2peaks_v2_0(cv::Mat* binned_hist, cv::Mat*, cv::Mat*, cv::Mat*,
                                                              cv::Mat*, int, int, int) {
  qv::LogLine(-1, "ov_dtof_rin31_cl.cpp", __LINE__, __FUNCTION__, "find_peak_cl_2peaks_v2_0.............");
  if (binned_hist == nullptr || binned_hist->empty() || IsGpuEnable() != 1) return -1;
  if (qv::g_qv_log_level <= 2)
    qv::LogLine(2, "ov_dtof_rin31_cl.cpp", __LINE__, __FUNCTION__, "ERROR:", "two-peak program not available");
  return -1;
}

RIN31_AUTO_REGISTER();
