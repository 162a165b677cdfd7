// OpenCL side of the Rin31 centroid peak finder: one work item per pixel
// finds up to two peaks in the pixel's binned histogram. The images live in
// memory shared with the device and are mapped back, never copied out.
#include "rin31_module.h"

// The text must end in a zero byte, since the string below is built from the bare pointer.
extern const char ovcl_dtof_rin31[];

namespace {

// The string is built once, on the first call, and every caller gets a reference to that same
// object.
std::string& dtof_cl() {
  static std::string kernels(ovcl_dtof_rin31);
  return kernels;
}

// The level is tested first, so arguments of a suppressed message aren't evaluated. The do-while
// form makes the macro one statement, usable in an unbraced if.
#define CLLOG(lvl, ...)                                                                  \
  do {                                                                                   \
    if (qv::g_qv_log_level <= (lvl))                                                     \
      qv::LogLine((lvl), "ov_dtof_rin31_cl.cpp", __LINE__, __FUNCTION__, ##__VA_ARGS__); \
  } while (0)

}  // namespace

// Only binned_hist is checked for null; the other matrices are dereferenced and must be valid
// pointers. Each setup step returns its own error code at once, before the kernel runs.
int find_peak_Centroid_rin31::DT_CL::find_peak_cl_2peaks_v2_0(cv::Mat* binned_hist, cv::Mat* peak_out,
                                                              cv::Mat* binning_totalcount, cv::Mat* base,
                                                              cv::Mat* coeffs, int base_ratio, int cols, int rows) {
  CLLOG(-1, "find_peak_cl_2peaks_v2_0.............");
  if (binned_hist == nullptr || binned_hist->data == nullptr || binned_hist->empty() || IsGpuEnable() != 1) return -1;
  int ret = Init(dtof_cl(), "find_peak_cl_2peaks_v2_0", " -cl-std=CL2.0", GetCvTypeName(binned_hist->type()));
  if (ret != 0) {
    CLLOG(2, "ERROR:", "find_peak_cl_2peaks_v2_0 init:", ret);
    return ret;
  }
  CLLOG(-1, "find_peak_cl_2peaks_v2_0.............init done");
  // The array position is also the index passed on, so this order must stay in step with the
  // kernel; the scalars follow at 5 to 7.
  cv::Mat* inputs[5] = {binned_hist, peak_out, binning_totalcount, base, coeffs};
  const int modes[5] = {OV_CL_READ_ONLY, OV_CL_WRITE_ONLY, OV_CL_READ_ONLY, OV_CL_READ_ONLY, OV_CL_READ_ONLY};
  for (int i = 0; i < 5; ++i) {
    ret = SetInputImage(*inputs[i], i, modes[i]);
    if (ret != 0) {
      CLLOG(2, "ERROR:", "find_peak_cl_2peaks_v2_0 SetInputImage ", i, ":", ret);
      return ret;
    }
  }
  CLLOG(-1, "find_peak_cl_2peaks_v2_0.............SetInputImage done");
  // Dividing by a double keeps the fraction: 20 gives about 1.333, not 1.
  const float ratio = static_cast<float>(base_ratio / 15.0);
  // The first failure skips the remaining arguments and keeps its code. Rows go before columns
  // here, while RunKernel takes columns first.
  ret = SetKernelArg(5, sizeof(int), &rows);
  if (ret == 0) ret = SetKernelArg(6, sizeof(int), &cols);
  if (ret == 0) ret = SetKernelArg(7, sizeof(float), &ratio);
  if (ret != 0) {
    CLLOG(2, "ERROR:", "find_peak_cl_2peaks_v2_0 SetKernelArg:", ret);
    return ret;
  }
  CLLOG(-1, "find_peak_cl_2peaks_v2_0.............SetKernelArg done");
  ret = RunKernel(16, 16, static_cast<size_t>(cols), static_cast<size_t>(rows));
  if (ret != 0) {
    CLLOG(2, "ERROR:", "find_peak_cl_2peaks_v2_0 RunKernel:", ret);
    return ret;
  }
  CLLOG(-1, "find_peak_cl_2peaks_v2_0.............RunKernel done");
  // The inputs binned_hist, binning_totalcount and base are mapped back along with the result, so
  // the CPU can use them again.
  cv::Mat* outputs[4] = {peak_out, binned_hist, binning_totalcount, base};
  for (cv::Mat* m : outputs) GetOutputImage(*m, 0, OV_CL_WRITE_ONLY, false);
  CLLOG(-1, "find_peak_cl_2peaks_v2_0.............GetOutputImage done");
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  // The first failed mapping returns -27 and leaves the later matrices unmapped.
  for (cv::Mat* m : outputs)
    if (IsGpuEnable() == 1 && ctx->MapToCPUMem(*m) != 0) return -27;
  CLLOG(-1, "find_peak_cl_2peaks_v2_0.............MAP_CPU done");
  return 0;
}

RIN31_AUTO_REGISTER();
