/*
 * Turns radial distance into Z with one kernel run per call. The wrapper, the GPU switch and the
 * images are checked first, so a refused call never reaches Init. After that the kernel is
 * prepared, its arguments are bound by index and it runs. Both 16-bit images are then fetched
 * under the indexes they were bound to.
 */
#include "ov_image_process_cl.h"

#include "ov_image_process_util.h"

extern const char ovcl_converz[];

ConverZ_CL::ConverZ_CL() : program_source(ovcl_converz) {}

ConverZ_CL::~ConverZ_CL() {}

int ConverZ_CL::distance2z(cv::Mat& src, cv::Mat& dst, cv::Mat& ratio, int min_depth, int max_depth, int offset) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (src.channels() > 1 || src.data == nullptr || src.total() == 0) {
    HLOG_E("input illegal");
    return -4;
  }
  const std::string type_name = GetCvTypeName(src.type());
  if (type_name.empty() || type_name != "ushort") return -1;
  // The kernel reads the ratio as one float per pixel and writes dst whole.
  if (ratio.type() != CV_32FC1 || ratio.total() != src.total() || dst.type() != src.type() ||
      dst.total() != src.total()) {
    HLOG_E("input illegal");
    return -4;
  }
  int ret = Init(program_source, "distance2z", "", "ushort");
  if (ret != 0) {
    HLOG_E("ERROR:", ret);
    return ret;
  }
  const int count = static_cast<int>(src.total());
  // Evaluation stops at the first failing call, and ret keeps that call's code for the log and the
  // caller.
  if ((ret = SetInputImage(src, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(dst, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetInputImage(ratio, 2, OV_CL_READ_ONLY)) != 0 || (ret = SetKernelArg(3, sizeof(int), &min_depth)) != 0 ||
      (ret = SetKernelArg(4, sizeof(int), &max_depth)) != 0 || (ret = SetKernelArg(5, sizeof(int), &offset)) != 0 ||
      (ret = SetKernelArg(6, sizeof(int), &count)) != 0) {
    HLOG_E("ERROR:", ret);
    return ret;
  }
  // One item per eight pixels plus one for a tail that is not a whole group.
  const size_t items = static_cast<size_t>(count / 8 + (count % 8 != 0 ? 1 : 0));
  // For 20 pixels items is 2 + 1 = 3; for 16 it is 2.
  if ((ret = RunKernel(16, 0, items, 0)) != 0) {
    HLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY, false);
  GetOutputImage(dst, 1, OV_CL_WRITE_ONLY, false);
  return 0;
}
