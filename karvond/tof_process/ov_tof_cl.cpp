// Host sides of the iToF OpenCL wrappers.
#include "ov_tof_cl.h"

#include <string>

extern const char ovcl_tof_phase_shift[];
extern const char ovcl_tof_split_fusion[];

std::string TofHalfOptions() { return CL_CONTEXT::GetInstance()->has_half ? " -D OV_HALF=1" : " -D OV_HALF=0"; }

namespace {

std::string& PhaseShiftProgram() {
  static std::string text(ovcl_tof_phase_shift);
  return text;
}

bool HasPixels(const cv::Mat& m) { return m.data != nullptr && m.total() > 0; }

}  // namespace

namespace qv {

int PhaseShift_CL::run(cv::Mat& raw, cv::Mat* amp, cv::Mat* phase, int freq_count, int hdr_count, int phase_shift_count,
                       int min_amp, int max_amp, int threshold, int dcs_offset, float* ratio) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (amp == nullptr || phase == nullptr || ratio == nullptr || freq_count < 1 || hdr_count < 1) return -1;
  const std::string type = GetCvTypeName(amp->type());
  if (type.empty()) return -1;
  const std::string name = "phase_shift_all_" + std::to_string(phase_shift_count);
  LOGI(name);
  const int rows = amp->rows / freq_count;
  const int cols = amp->cols / hdr_count;
  int ret = Init(PhaseShiftProgram(), name, "", type);
  if (ret != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  const int args[8] = {rows, cols, freq_count, hdr_count, min_amp, max_amp, threshold, dcs_offset};
  if ((ret = SetInputImage(raw, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(*amp, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetInputImage(*phase, 2, OV_CL_WRITE_ONLY)) != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  for (int i = 0; i < 8; ++i) {
    if ((ret = SetKernelArg(3 + i, sizeof(int), &args[i])) != 0) {
      LOGE("ERROR:", ret);
      return ret;
    }
  }
  if ((ret = SetKernelPtr(11, sizeof(float) * freq_count, ratio, OV_CL_READ_ONLY)) != 0 ||
      (ret = RunKernel(16, 16, (cols + 3) / 4, rows)) != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  GetOutputImage(raw, 0, OV_CL_READ_ONLY);
  GetOutputImage(*amp, 1, OV_CL_WRITE_ONLY);
  GetOutputImage(*phase, 2, OV_CL_WRITE_ONLY);
  return 0;
}

SPLIT_DEPTH_CL::SPLIT_DEPTH_CL() : program_text(ovcl_tof_split_fusion) {}

int SPLIT_DEPTH_CL::split(cv::Mat& src, cv::Mat* depth, cv::Mat* amp, int freq_count, float* scale, int flag) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (!HasPixels(src)) {
    LOGE("input illegal");
    return -4;
  }
  if (GetCvTypeName(CV_MAKETYPE(src.depth(), 1)) != "ushort" || src.channels() != 2) return -1;
  if (depth == nullptr || amp == nullptr || scale == nullptr || freq_count < 1) return -1;
  const int cols = src.cols;
  const int rows = src.rows / freq_count;
  // The kernels write whole planes of the outputs: they must hold them.
  const int out_rows = flag != 0 ? rows * freq_count : rows;
  if (depth->rows != out_rows || depth->cols != cols || amp->size() != depth->size() || depth->type() != CV_16UC1 ||
      amp->type() != CV_16UC1 || (flag != 0 && freq_count > 3))
    return -1;
  int ret = Init(program_text, flag != 0 ? "split" : "split2", TofHalfOptions(), "ushort");
  if (ret != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  const int iargs[3] = {cols, rows, freq_count};
  if ((ret = SetInputImage(src, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(*depth, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetInputImage(*amp, 2, OV_CL_WRITE_ONLY)) != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  for (int i = 0; i < 3; ++i)
    if ((ret = SetKernelArg(3 + i, sizeof(int), &iargs[i])) != 0) {
      LOGE("ERROR:", ret);
      return ret;
    }
  for (int i = 0; i < 3; ++i)
    if ((ret = SetKernelArg(6 + i, sizeof(float), &scale[i])) != 0) {
      LOGE("ERROR:", ret);
      return ret;
    }
  if ((ret = RunKernel(16, 16, (cols + 3) / 4, rows)) != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY);
  GetOutputImage(*depth, 1, OV_CL_WRITE_ONLY);
  GetOutputImage(*amp, 2, OV_CL_WRITE_ONLY);
  return 0;
}

}  // namespace qv

FREQ_FUSION_CL::FREQ_FUSION_CL() : program_text(ovcl_tof_split_fusion) {}

int FREQ_FUSION_CL::freq_fusion_2(cv::Mat& src, cv::Mat* dst, float period1, float period2) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (src.channels() > 1 || !HasPixels(src)) {
    LOGE("input illegal");
    return -4;
  }
  if (GetCvTypeName(src.type()) != "ushort") return -1;
  const int len = static_cast<int>(src.total() / 2);
  if (dst == nullptr || dst->type() != CV_16UC1 || static_cast<int>(dst->total()) != len) return -1;
  int ret = Init(program_text, "freq_fusion_2", TofHalfOptions(), "ushort");
  if (ret != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  if ((ret = SetInputImage(src, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(*dst, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetKernelArg(2, sizeof(int), &len)) != 0 || (ret = SetKernelArg(3, sizeof(float), &period1)) != 0 ||
      (ret = SetKernelArg(4, sizeof(float), &period2)) != 0 || (ret = RunKernel(16, 0, (len + 7) / 8, 0)) != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  GetOutputImage(src, 0, OV_CL_READ_ONLY);
  GetOutputImage(*dst, 1, OV_CL_WRITE_ONLY);
  return 0;
}
