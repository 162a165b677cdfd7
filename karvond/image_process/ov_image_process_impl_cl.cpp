// OpenCL stages of the dense and the sparse depth-to-colour registration.
#include <CL/cl.h>

#include "ov_image_process_impl_priv.h"

// Projects a 16-bit depth image, with or without a 16-bit amplitude image, into the colour
// camera's frame with OpenCL kernels chosen by name. The dense class scatters into device buffers
// it keeps between calls, then runs a second program that turns each buffer into the caller's
// target. The sparse class has no second stage: its kernel writes into two member images, which
// are then handed to the caller. In both, Init selects the kernel first, arguments follow in
// strictly rising index order, RunKernel comes next and GetOutputImage last.
extern const char ovcl_rgbd_align[];
extern const char ovcl_rgbd_refine[];

namespace {
// The sample type is fixed at ushort here, which is why both rgbd methods refuse any other image
// type with -4 before they build a program.
const char kOptions[] = "-D T=ushort  -D T4=ushort4";

// (Re)creates a device buffer of the given byte size.
void EnsureBuffer(void*& buf, size_t& size, size_t want) {
  // A null buffer never counts as a match, so a failed creation is tried again on the next call
  // even if the size is unchanged.
  if (size == want && buf) return;
  if (buf) clReleaseMemObject(static_cast<cl_mem>(buf));
  cl_int err = 0;
  buf = clCreateBuffer(static_cast<cl_context>(CL_CONTEXT::GetInstance()->context()), CL_MEM_READ_WRITE, want, nullptr,
                       &err);
  // The size is recorded even when creation failed; rgbd sets it back to 0 for a buffer that is
  // null.
  size = want;
}

// The fill pattern is two bytes wide, so OpenCL requires size to be a multiple of 2. Buffers sized
// from a ushort target meet this: 640 x 480 gives 614400 bytes.
void FillZero(void* buf, size_t size) {
  const cl_ushort zero = 0;
  clEnqueueFillBuffer(static_cast<cl_command_queue>(CL_CONTEXT::GetInstance()->cmdque()), static_cast<cl_mem>(buf),
                      &zero, sizeof(zero), 0, size, 0, nullptr, nullptr);
}
}  // namespace

rgbd_CL::rgbd_CL() = default;

rgbd_CL::~rgbd_CL() {
  if (depth_buf) clReleaseMemObject(static_cast<cl_mem>(depth_buf));
  if (amp_buf) clReleaseMemObject(static_cast<cl_mem>(amp_buf));
}

// The string is built on the first call and shared by all instances; the returned reference stays
// valid until the program ends.
std::string& rgbd_CL::align_cl() {
  static std::string text = ovcl_rgbd_align;
  return text;
}

std::string& rgbd_CL::align_refine() {
  static std::string text = ovcl_rgbd_refine;
  return text;
}

int rgbd_CL::rgbd(cv::Mat& depth, cv::Mat* depth_dst, cv::Mat& amp, cv::Mat* amp_dst, cv::Mat& rays, cv::Vec3f t,
                  const float* intr, float depth_ratio, int mode) {
  if (!usable || !IsGpuEnable()) return -1;
  if (GetCvTypeName(depth.type()) != "ushort") return -4;
  // An empty amplitude image is the caller's way to ask for depth only. It selects the shorter
  // kernel and argument list, and amp_dst is then not touched.
  const bool with_amp = !amp.empty();
  if (with_amp && GetCvTypeName(amp.type()) != "ushort") return -4;
  // Both device buffers are sized from the depth target.
  if (with_amp && amp_dst->size() != depth_dst->size()) return -4;
  const std::string tag = GetCvTypeName(depth.type());
  const std::string kernel = with_amp ? "align_to_rgb_all" : "align_to_rgb";
  const size_t bytes = depth_dst->total() * depth_dst->elemSize();
  EnsureBuffer(depth_buf, depth_buf_size, bytes);
  // The amplitude buffer is made even for depth-only calls, so the null check below applies to
  // both buffers in either case.
  EnsureBuffer(amp_buf, amp_buf_size, bytes);
  // Without device buffers the kernels would write through null pointers.
  if (!depth_buf || !amp_buf) {
    LOGE("ERROR:", "device buffer not created");
    if (!depth_buf) depth_buf_size = 0;
    if (!amp_buf) amp_buf_size = 0;
    return -1;
  }
  // The buffers survive from call to call, so samples of the previous frame would remain wherever
  // the kernel writes nothing.
  FillZero(depth_buf, bytes);
  if (with_amp) FillZero(amp_buf, bytes);
  const int res_h = depth_dst->rows, res_w = depth_dst->cols;
  const int count = static_cast<int>(depth.total());
  const float scalars[7] = {intr[0], intr[1], intr[2], intr[3], t[0], t[1], t[2]};
  cl_mem dbuf = static_cast<cl_mem>(depth_buf), abuf = static_cast<cl_mem>(amp_buf);
  auto fail = [](int r) {
    LOGE("ERROR:", r);
    return r;
  };
  int ret = Init(align_cl(), kernel, kOptions, tag);
  if (ret) return fail(ret);
  // The running index keeps both kernel signatures in one sequence. Depth only: depth 0, buffer 1,
  // rays 2, seven floats 3 to 9, then 10 to 13. With amplitude two more arguments move rays to 4
  // and the floats to 5 to 11, so the last index is 15.
  int idx = 0;
  if ((ret = SetInputImage(depth, idx++, 4))) return fail(ret);
  if ((ret = SetKernelArg(idx++, sizeof(cl_mem), &dbuf))) return fail(ret);
  if (with_amp) {
    if ((ret = SetInputImage(amp, idx++, 4))) return fail(ret);
    if ((ret = SetKernelArg(idx++, sizeof(cl_mem), &abuf))) return fail(ret);
  }
  const int ray_idx = idx;
  if ((ret = SetInputImage(rays, idx++, 4))) return fail(ret);
  for (float s : scalars)
    if ((ret = SetKernelArg(idx++, sizeof(float), &s))) return fail(ret);
  if ((ret = SetKernelArg(idx++, sizeof(int), &res_h))) return fail(ret);
  if ((ret = SetKernelArg(idx++, sizeof(int), &res_w))) return fail(ret);
  if ((ret = SetKernelArg(idx++, sizeof(float), &depth_ratio))) return fail(ret);
  if ((ret = SetKernelArg(idx++, sizeof(int), &count))) return fail(ret);
  // One item per 8 samples; the last one also takes the remainder.
  if ((ret = RunKernel(16, 0, (count + 7) / 8, 0))) return fail(ret);
  // Index and flag repeat those given to SetInputImage: depth was argument 0 and amplitude, when
  // present, argument 2.
  GetOutputImage(depth, 0, 4, false);
  if (with_amp) GetOutputImage(amp, 2, 4, false);
  (void)ray_idx;

  const std::string post = mode != 0 ? "align_refine" : "fill_hole";
  // Runs the second stage for one buffer, with one work item per target pixel. Init switches to
  // another program and kernel, so all four arguments are set again on each run. The captured
  // sizes come from the depth target and also suit amplitude, since unequal target sizes were
  // refused above.
  auto run_post = [&](cl_mem buf, cv::Mat& target) -> int {
    int r = Init(align_refine(), post, kOptions, tag);
    if (r == 0) r = SetKernelArg(0, sizeof(cl_mem), &buf);
    if (r == 0) r = SetInputImage(target, 1, 2);
    if (r == 0) r = SetKernelArg(2, sizeof(int), &res_h);
    if (r == 0) r = SetKernelArg(3, sizeof(int), &res_w);
    if (r == 0) r = RunKernel(16, 16, res_w, res_h);
    if (r != 0) return r;
    GetOutputImage(target, 1, 2, false);
    return 0;
  };
  if ((ret = run_post(dbuf, *depth_dst))) return fail(ret);
  if (!with_amp) return 0;
  LOGD("refine amp ");
  if ((ret = run_post(abuf, *amp_dst))) return fail(ret);
  return 0;
}

rgbd_sparse_CL::~rgbd_sparse_CL() {
  amp_dst.release();
  depth_dst.release();
}

std::string& rgbd_sparse_CL::align_cl() {
  static std::string text = ovcl_rgbd_align;
  return text;
}

int rgbd_sparse_CL::rgbd(cv::Mat& depth, cv::Mat* depth_out, cv::Mat& amp, cv::Mat* amp_out, cv::Mat& rays, cv::Vec3f t,
                         float* intrinsics, cv::Mat& coefficients, int model, float depth_ratio) {
  if (!usable || !IsGpuEnable()) return -1;
  if (GetCvTypeName(depth.type()) != "ushort") return -4;
  const bool with_amp = !amp.empty();
  if (with_amp && GetCvTypeName(amp.type()) != "ushort") return -4;
  const bool with_k = !coefficients.empty();
  std::string kernel;
  size_t nk = 0;
  if (!with_k) {
    kernel = with_amp ? "align_to_rgb_all" : "align_to_rgb";
  } else if (model == 15) {
    kernel = with_amp ? "align_to_rgb_with_distort_fisheye_all" : "align_to_rgb_with_distort_fisheye";
    nk = 4;
  } else if (model >= 5 && model <= 14) {
    kernel = with_amp ? "align_to_rgb_with_distort_pinhole_all" : "align_to_rgb_with_distort_pinhole";
    nk = 12;
  } else {
    return -4;
  }
  const cv::Size out_size = depth_out->size();
  // These images are kept between calls and reallocated only when the size or type changes. On
  // success the caller's Mats share their pixels, so a later call of the same size rewrites what
  // those Mats show; clone them to keep a frame.
  if (depth_dst.size() != out_size || depth_dst.type() != CV_16UC1) {
    LOGD("new memory");
    depth_dst.create(out_size, CV_16UC1);
  }
  if (amp_dst.size() != out_size || amp_dst.type() != CV_16UC1) {
    LOGD("new memory");
    amp_dst.create(out_size, CV_16UC1);
  }
  depth_dst.setTo(0);
  // Cleared even without amplitude input, because amp_out is assigned in every successful call and
  // then receives an all-zero image.
  amp_dst.setTo(0);
  auto fail = [](int r) {
    LOGE("ERROR:", r);
    return r;
  };
  int ret = Init(align_cl(), kernel, kOptions, GetCvTypeName(depth.type()));
  if (ret) return fail(ret);
  int idx = 0;
  if ((ret = SetInputImage(depth, idx++, 4))) return fail(ret);
  if ((ret = SetInputImage(depth_dst, idx++, 2))) return fail(ret);
  if (with_amp) {
    if ((ret = SetInputImage(amp, idx++, 4))) return fail(ret);
    if ((ret = SetInputImage(amp_dst, idx++, 2))) return fail(ret);
  }
  if ((ret = SetInputImage(rays, idx++, 4))) return fail(ret);
  // The coefficients are passed as one float row, padded with zeros to the length set for the
  // chosen model. Five pinhole coefficients give a 1 x 12 row whose last seven entries are 0. A
  // longer input keeps its full length.
  cv::Mat k;
  if (with_k) {
    k = cv::Mat::zeros(1, static_cast<int>(std::max(nk, coefficients.total())), CV_32FC1);
    cv::Mat c;
    coefficients.convertTo(c, CV_32F);
    c = c.reshape(1, 1);
    c.copyTo(k.colRange(0, c.cols));
    if ((ret = SetInputImage(k, idx++, 4))) return fail(ret);
  }
  // With amplitude and coefficients the row k is argument 5, so these floats take 6 to 12 and the
  // count ends at 16; without coefficients everything after rays moves down by one.
  const float scalars[7] = {intrinsics[0], intrinsics[1], intrinsics[2], intrinsics[3], t[0], t[1], t[2]};
  for (float s : scalars)
    if ((ret = SetKernelArg(idx++, sizeof(float), &s))) return fail(ret);
  const int res_h = out_size.height, res_w = out_size.width;
  const int count = static_cast<int>(depth.total());
  if ((ret = SetKernelArg(idx++, sizeof(int), &res_h))) return fail(ret);
  if ((ret = SetKernelArg(idx++, sizeof(int), &res_w))) return fail(ret);
  if ((ret = SetKernelArg(idx++, sizeof(float), &depth_ratio))) return fail(ret);
  if ((ret = SetKernelArg(idx++, sizeof(int), &count))) return fail(ret);
  if ((ret = RunKernel(16, 0, (count + 7) / 8, 0))) return fail(ret);
  GetOutputImage(depth, 0, 4, false);
  GetOutputImage(depth_dst, 1, 2, false);
  if (with_amp) {
    GetOutputImage(amp, 2, 4, false);
    GetOutputImage(amp_dst, 3, 2, false);
  }
  *depth_out = depth_dst;
  *amp_out = amp_dst;
  return 0;
}
