// Host sides of the iToF OpenCL wrappers.
#include "ov_tof_cl.h"

#include <string>

extern const char ovcl_tof_phase_shift[];
extern const char ovcl_tof_split_fusion[];
extern const char ovcl_tof_st_phase_shift[];

// The text becomes part of the build options that SPLIT_DEPTH_CL and FREQ_FUSION_CL hand to Init.
// The leading space lets it be appended to other options.
std::string TofHalfOptions() { return CL_CONTEXT::GetInstance()->has_half ? " -D OV_HALF=1" : " -D OV_HALF=0"; }

namespace {

// Built on first use and then shared by PhaseShift_CL and PhaseShift_CL_Binning, which pick
// different kernels out of the same source.
std::string& PhaseShiftProgram() {
  static std::string text(ovcl_tof_phase_shift);
  return text;
}

bool HasPixels(const cv::Mat& m) { return m.data != nullptr && m.total() > 0; }

std::string& StProgram() {
  static std::string text(ovcl_tof_st_phase_shift);
  return text;
}

// The kernels address outputs by element offset and row stride: the last
// pixel they write must lie inside the image.
bool HoldsBlock(const cv::Mat& m, int offset, int rows, int cols) {
  // The size arithmetic below assumes two-byte elements and no padding between rows, so other
  // images are refused first.
  if (!HasPixels(m) || m.elemSize() != 2 || !m.isContinuous() || offset < 0 || rows <= 0 || cols <= 0) return false;
  // Byte position just past the block's last pixel. For a 640 x 480 image with step 1280, a 320 x
  // 240 block at offset 240 * 640 + 320 = 153920 gives 307840 + 239 * 1280 + 640 = 614400, which
  // equals the image size and still fits.
  const size_t last =
      static_cast<size_t>(offset) * 2 + (static_cast<size_t>(rows) - 1) * m.step[0] + static_cast<size_t>(cols) * 2;
  return last <= m.total() * 2;
}

}  // namespace

namespace qv {

int PhaseShift_CL::run(cv::Mat& raw, cv::Mat* amp, cv::Mat* phase, int freq_count, int hdr_count, int phase_shift_count,
                       int min_amp, int max_amp, int threshold, int dcs_offset, float* ratio) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (amp == nullptr || phase == nullptr || ratio == nullptr || freq_count < 1 || hdr_count < 1) return -1;
  const std::string type = GetCvTypeName(amp->type());
  if (type.empty()) return -1;
  // The number of phase shifts selects the kernel: 4 gives "phase_shift_all_4". A count without a
  // kernel of that name has to fail in Init.
  const std::string name = "phase_shift_all_" + std::to_string(phase_shift_count);
  LOGI(name);
  // The outputs stack the frequencies downwards and set the exposures side by side. An amplitude
  // image of 960 rows and 1280 columns with two of each has blocks of 480 x 640.
  const int rows = amp->rows / freq_count;
  const int cols = amp->cols / hdr_count;
  int ret = Init(PhaseShiftProgram(), name, "", type);
  if (ret != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  // The order is the kernel's parameter order: these fill slots 3 to 10, after the three images
  // and before the ratios in slot 11.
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
  // ratio must point to at least freq_count floats. The launch width is a quarter of the columns,
  // rounded up, so 640 columns give 160 and 642 give 161.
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

int PhaseShift_CL_Binning::setSrcAndDst(const cv::Mat& src, cv::Mat* amp_out, cv::Mat* phase_out, int, int, int,
                                        std::vector<double> ratio_list) {
  if (IsGpuEnable() != 1) return -1;
  ratios = std::move(ratio_list);
  // Taken from the caller's frame even if the pixels are copied below, because run measures the
  // taps against it. For a continuous frame the same byte offsets hold in the copy.
  source_start = src.data;
  amp = amp_out;
  phase = phase_out;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  if (amp) ctx->MapToGPUMem(*amp);
  if (phase) ctx->MapToGPUMem(*phase);
  // If the device can see the caller's frame, no pixels are copied: source becomes a second header
  // on it, and the frame must stay unchanged until the kernels have finished.
  if (ctx->MapToGPUMem(src) == 0) {
    source = src;
    source_shared = true;
    return 0;
  }
  if (source_shared) source.release();  // never copy into the last frame's buffer
  source_shared = false;
  if (source.size() != src.size() || source.type() != src.type()) source.create(src.size(), src.type());
  // The buffer may still belong to the device from the last frame, so the host takes it back
  // before writing and hands it over again afterwards.
  int ret = ctx->MapToCPUMem(source);
  if (ret == 0) {
    src.copyTo(source);
    ret = ctx->MapToGPUMem(source);
  }
  if (ret != 0) LOGE(ret);
  return ret;
}

int PhaseShift_CL_Binning::run(cv::Mat* taps, int offset, int phase_shift_count, int min_amp, int max_amp,
                               int threshold, float ratio, int pyr_binning, int dcs_offset) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (taps == nullptr || amp == nullptr || phase == nullptr || phase_shift_count < 1) return -1;
  const std::string type = GetCvTypeName(taps[0].type());
  if (type.empty()) return -1;
  const int rows = taps[0].rows, cols = taps[0].cols;
  // Whole 4 x 4 blocks only, on continuous device-visible images; anything
  // else is the CPU path's.
  const size_t source_bytes = source.total() * source.elemSize();
  // The kernel receives a single step and a single offset for both outputs, so amplitude and phase
  // must have the same layout.
  bool fits = rows % 4 == 0 && cols % 4 == 0 && amp->step[0] == phase->step[0] && amp->size() == phase->size() &&
              HoldsBlock(*amp, offset, rows, cols) && HoldsBlock(*phase, offset, rows, cols) &&
              GetSVMBlock(*amp) != nullptr && GetSVMBlock(*phase) != nullptr && GetSVMBlock(source) != nullptr;
  std::vector<cl_int> offsets(phase_shift_count);
  for (int t = 0; t < phase_shift_count && fits; ++t) {
    const cv::Mat& tap = taps[t];
    // Byte distance of the tap from the start of the frame. The third tap of 640 x 480 two-byte
    // images stored one after another lies at 2 * 614400 = 1228800. A tap outside the frame, or
    // too far for a cl_int, makes the launch refuse.
    const ptrdiff_t at = tap.data - source_start;
    fits = tap.isContinuous() && tap.rows == rows && tap.cols == cols && tap.elemSize() == 2 && at >= 0 &&
           static_cast<size_t>(at) + tap.total() * 2 <= source_bytes && at <= INT32_MAX;
    if (fits) offsets[t] = static_cast<cl_int>(at);
  }
  if (!fits) return -4;
  const std::string name = "phase_shift_bin_" + std::to_string(phase_shift_count);
  if (Init(PhaseShiftProgram(), name, "", type) != 0) {
    LOGE("init failed!", name);
    return -4;
  }
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  // Arguments are state of the kernel object. Setting them and queuing the launch under one lock
  // keeps another thread that takes this lock from mixing its values in.
  std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
  cl_kernel k = KernelObject();
  const cl_int step = static_cast<cl_int>(amp->step[0]);
  cl_uint arg = 0;
  // Error codes are OR-ed together, so one failure is enough to leave st non-zero, but the logged
  // number may be a blend of several codes.
  cl_int st = clSetKernelArgSVMPointer(k, arg++, amp->data);
  st |= clSetKernelArgSVMPointer(k, arg++, phase->data);
  st |= clSetKernelArgSVMPointer(k, arg++, source.data);
  // One argument per tap, which is why the index is counted and not fixed: with 4 taps they take 3
  // to 6 and rows becomes argument 7.
  for (cl_int o : offsets) st |= clSetKernelArg(k, arg++, sizeof(cl_int), &o);
  const cl_int ints[7] = {rows, cols, step, offset, min_amp, max_amp, threshold};
  for (int i = 0; i < 4; ++i) st |= clSetKernelArg(k, arg++, sizeof(cl_int), &ints[i]);
  for (int i = 4; i < 7; ++i) st |= clSetKernelArg(k, arg++, sizeof(cl_int), &ints[i]);
  st |= clSetKernelArg(k, arg++, sizeof(float), &ratio);
  const cl_int tail[2] = {pyr_binning, dcs_offset};
  st |= clSetKernelArg(k, arg++, sizeof(cl_int), &tail[0]);
  st |= clSetKernelArg(k, arg++, sizeof(cl_int), &tail[1]);
  if (st != CL_SUCCESS) {
    LOGE("setting kernel arguments ", st);
    // Both images were handed to the device in setSrcAndDst. They go back to the host so that the
    // CPU path can write them.
    ctx->MapToCPUMem(*amp);
    ctx->MapToCPUMem(*phase);
    return -1;
  }
  const size_t local[2] = {16, 16};
  // One work-item per 4 x 4 block, rounded up to whole groups of 16. 480 rows give 120 blocks and
  // a global size of 128, so the last 8 lie beyond the image.
  const size_t global[2] = {(static_cast<size_t>(cols / 4) + 15) / 16 * 16,
                            (static_cast<size_t>(rows / 4) + 15) / 16 * 16};
  st = clEnqueueNDRangeKernel(ctx->cmdque(), k, 2, nullptr, global, local, 0, nullptr, nullptr);
  if (st != CL_SUCCESS) {
    LOGE("queuing kernel for execution ", st);
    ctx->MapToCPUMem(*amp);
    ctx->MapToCPUMem(*phase);
    return -1;
  }
  // The launch is queued here without waiting, so 0 does not mean that the results are ready;
  // finish has to come first.
  return 0;
}

// Uses the output pointers kept by setSrcAndDst, so both images must still exist. The source is
// mapped back as well, since it may be the caller's own frame.
void PhaseShift_CL_Binning::finish() {
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  if (amp) ctx->MapToCPUMem(*amp);
  if (phase) ctx->MapToCPUMem(*phase);
  if (HasPixels(source)) ctx->MapToCPUMem(source);
}

int ST_PhaseShift_CL::run(cv::Mat* amp, cv::Mat* phase, std::vector<cv::Mat> diffs, int offset, int min_amp,
                          int max_amp, int threshold, float ratio, float hardware_delay) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (amp == nullptr || phase == nullptr || diffs.size() != 3) return -1;
  const std::string type = GetCvTypeName(diffs[0].type());
  if (type.empty()) return -1;
  const int rows = diffs[0].rows, cols = diffs[0].cols;
  // The kernel gets one set of dimensions and no step for the inputs, so the three images must be
  // signed 16-bit, equal in size and without row padding.
  for (const cv::Mat& d : diffs)
    if (d.size() != diffs[0].size() || d.type() != CV_16SC1 || !d.isContinuous()) return -1;
  if (amp->step[0] != phase->step[0] || !HoldsBlock(*amp, offset, rows, cols) ||
      !HoldsBlock(*phase, offset, rows, cols))
    return -1;
  int ret = Init(StProgram(), "st_phase_shift", "", type);
  if (ret != 0) {
    LOGE("ERROR:");
    return ret;
  }
  const int step = static_cast<int>(amp->step[0]);
  // Fills slots 5 to 11, after two outputs and three inputs; the two floats follow in 12 and 13.
  const int ints[7] = {rows, cols, step, offset, min_amp, max_amp, threshold};
  if ((ret = SetInputImage(*amp, 0, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetInputImage(*phase, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetInputImage(diffs[0], 2, OV_CL_READ_ONLY)) != 0 ||
      (ret = SetInputImage(diffs[1], 3, OV_CL_READ_ONLY)) != 0 ||
      (ret = SetInputImage(diffs[2], 4, OV_CL_READ_ONLY)) != 0) {
    LOGE("ERROR:");
    return ret;
  }
  for (int i = 0; i < 7; ++i)
    if ((ret = SetKernelArg(5 + i, sizeof(int), &ints[i])) != 0) {
      LOGE("ERROR:");
      return ret;
    }
  // Here the launch width is an eighth of the columns, rounded up: 640 columns give 80.
  if ((ret = SetKernelArg(12, sizeof(float), &ratio)) != 0 ||
      (ret = SetKernelArg(13, sizeof(float), &hardware_delay)) != 0 ||
      (ret = RunKernel(16, 16, (cols + 7) / 8, rows)) != 0) {
    LOGE("ERROR:");
    return ret;
  }
  GetOutputImage(*amp, 0, OV_CL_WRITE_ONLY);
  GetOutputImage(*phase, 1, OV_CL_WRITE_ONLY);
  return 0;
}

SPLIT_DEPTH_CL::SPLIT_DEPTH_CL() : program_text(ovcl_tof_split_fusion) {}

int SPLIT_DEPTH_CL::split(cv::Mat& src, cv::Mat* depth, cv::Mat* amp, int freq_count, float* scale, int flag) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (!HasPixels(src)) {
    LOGE("input illegal");
    return -4;
  }
  // The channel count is stripped before the name is looked up, so the test covers the element
  // type, and the two interleaved channels are checked apart from it.
  if (GetCvTypeName(CV_MAKETYPE(src.depth(), 1)) != "ushort" || src.channels() != 2) return -1;
  if (depth == nullptr || amp == nullptr || scale == nullptr || freq_count < 1) return -1;
  const int cols = src.cols;
  // The source stacks its frequencies downwards: 960 rows with two frequencies are 480 per plane.
  // A non-zero flag keeps both planes, so the outputs need 960 rows; with flag 0 they need 480.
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
  // Three factors are read whatever freq_count is, so scale must hold three floats even for a
  // single frequency.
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
  // The source holds two planes of equal size one after the other, so the result has half its
  // elements: 960 x 640 gives 307200. dst is compared by element count only, not by shape.
  const int len = static_cast<int>(src.total() / 2);
  if (dst == nullptr || dst->type() != CV_16UC1 || static_cast<int>(dst->total()) != len) return -1;
  int ret = Init(program_text, "freq_fusion_2", TofHalfOptions(), "ushort");
  if (ret != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  // A one-dimensional launch over an eighth of the pixels, rounded up: 307200 pixels give 38400.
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
