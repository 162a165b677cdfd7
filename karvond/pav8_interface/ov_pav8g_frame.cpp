// ProcessImagePav8G: the all-GPU frame of the Pav8G camera. One two-frequency
// ToF frame and one UYVY colour frame in; undistorted colour and depth
// registered onto it left on the handle. The host checks, copies the inputs
// into SVM, enqueues seven kernels chained by events and waits once.
//
// No handle lock is taken: the caller runs one call per handle at a time.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_image_process_impl.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"
#include "ov_pav8g_cl.h"
#include "ov_tof_calc.h"
#include "ov_tof_temperature.h"
#include "ov_tof_wiggling.h"

namespace qv {
namespace pav8 {
namespace {

using qv::pav8g::KernelId;

constexpr char kNullHandle[] = "input PARAMS_HANDLE is NULL! ";
constexpr size_t kLocal = 16;

size_t RoundUp16(size_t n) { return (n + kLocal - 1) / kLocal * kLocal; }
size_t Blocks4(int n) { return (static_cast<size_t>(n) + 3) / 4; }

// Four process-wide dump points: source colour, source ToF, result colour,
// result depth.
DepthDump g_dump_src_rgb, g_dump_src_tof, g_dump_dst_rgb, g_dump_dst_depth;

void Dump(DepthDump& point, const cv::Mat& image, const void* handle, const char* file) {
  cv::Mat packed = image.isContinuous() ? image : image.clone();
  point.Save(CvMat2OvMat(packed, true), handle, file);
}

// "[" cols " x " rows "] " type: the tail of the size lines.
std::string SizeTail(const cv::Mat& m) {
  return "[" + std::to_string(m.cols) + " x " + std::to_string(m.rows) + "] " + std::to_string(m.type());
}

// Everything one call reads of the handle, held for the call.
struct Inputs {
  std::shared_ptr<TofCalculationParam> calc;
  std::shared_ptr<IntrInfo> intr;
  std::shared_ptr<WigglingParam> wiggling;
  std::shared_ptr<TempCalibParam> temperature;
  int W = 0, H = 0, Wc = 0, Hc = 0, rgb_type = CV_8UC2;
};

// One kernel argument: an SVM image, a device buffer or a plain value.
struct KArg {
  enum Kind { kSvm, kMem, kValue } kind;
  const void* ptr;
  size_t size;
};
KArg Svm(const cv::Mat& m) { return {KArg::kSvm, m.data, 0}; }
KArg Mem(const cl_mem& b) { return {KArg::kMem, &b, sizeof(cl_mem)}; }
template <typename T>
KArg Val(const T& v) {
  return {KArg::kValue, &v, sizeof(T)};
}

// Sets the arguments and enqueues; the OR of every OpenCL code.
cl_int Enqueue(cl_kernel k, std::initializer_list<KArg> args, cl_uint dims, const size_t* global, const size_t* local,
               cl_event* wait, cl_event* done) {
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  // Cached kernels are shared: arguments and enqueue go together.
  std::lock_guard<std::recursive_mutex> lk(ctx->cl_mutex);
  cl_int err = CL_SUCCESS;
  cl_uint i = 0;
  for (const KArg& a : args) {
    if (a.kind == KArg::kSvm)
      err |= clSetKernelArgSVMPointer(k, i, a.ptr);
    else
      err |= clSetKernelArg(k, i, a.size, a.ptr);
    ++i;
  }
  const cl_uint n_wait = wait != nullptr && *wait != nullptr ? 1 : 0;
  err |= clEnqueueNDRangeKernel(ctx->cmdque(), k, dims, nullptr, global, local, n_wait, n_wait ? wait : nullptr, done);
  return err;
}

void ReleaseEvent(cl_event& e) {
  if (e != nullptr) clReleaseEvent(e);
  e = nullptr;
}

void ReleaseFrameEvents(Pav8G_CL& g) {
  for (cl_event* e : {&g.rgb_copy_event, &g.remap_event, &g.tof_copy_event, &g.split_event, &g.median_event,
                      &g.rmfly_event, &g.align_event, &g.refine_event})
    ReleaseEvent(*e);
}

// Host image into an SVM image: one copy, or one per row when the input rows
// are padded.
void CopyIn(const cv::Mat& src, cv::Mat& dst, cl_event* done) {
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  const size_t row = static_cast<size_t>(src.cols) * src.elemSize();
  if (src.isContinuous()) {
    clEnqueueSVMMemcpy(ctx->cmdque(), CL_FALSE, dst.data, src.data, row * src.rows, 0, nullptr, done);
    return;
  }
  for (int r = 0; r < src.rows; ++r)
    clEnqueueSVMMemcpy(ctx->cmdque(), CL_FALSE, dst.ptr(r), src.ptr(r), row, 0, nullptr,
                       r + 1 == src.rows ? done : nullptr);
}

bool IsTable(const cv::Mat& m, int rows, int cols, int type) {
  return m.rows == rows && m.cols == cols && m.type() == type && m.isContinuous();
}

// The per-handle set-up on a fresh holder: kernels, wiggling tables, rays,
// colour maps and their uploads. Nothing of it reaches the handle unless it
// all succeeded.
int SetUp(Pav8G_CL& g, const Inputs& in) {
  if (IsGpuEnable() != 1) {
    LOGE("OpenCL is not usable, no kernel can be prepared");
    return -1;
  }
  int ret = g.AllocateImages(in.W, in.H, in.Wc, in.Hc, in.rgb_type);
  if (ret != 0) return ret;
  if (g.BuildKernel(pav8g::kSplitToZ) != 0 || g.BuildKernel(pav8g::kSplit) != 0) return -1;
  if (!in.wiggling) {
    LOGE(kNullHandle, "wiggling");
    return -3;
  }
  const cv::Mat lut0 = in.wiggling->GetLut(in.calc->freq1), lut1 = in.wiggling->GetLut(in.calc->freq2);
  if (lut0.empty() || lut1.empty()) {
    LOGE("not found wiggling lut");
    return -4;
  }
  if (lut0.type() != CV_32SC1 || lut1.type() != CV_32SC1 || !lut0.isContinuous() || !lut1.isContinuous()) {
    LOGE("not found wiggling lut");
    return -4;
  }
  if (g.BuildKernel(pav8g::kMedian) != 0 || g.BuildKernel(pav8g::kRmFlyPixel) != 0 || g.BuildKernel(pav8g::kAlign) != 0)
    return -1;
  // The model's tables must cover exactly the frames they serve.
  const IntrInfo& intr = *in.intr;
  const int map_rows = intr.map_rgb_x.rows * 2 / 3;
  if (!IsTable(intr.ray_inv_norm, in.H, in.W, CV_32FC1) || intr.rays_rot.rows != in.H || intr.rays_rot.cols != in.W ||
      intr.rays_rot.type() != CV_32FC3 || map_rows != in.Hc ||
      !IsTable(intr.map_rgb_x, intr.map_rgb_x.rows, in.Wc, CV_32FC1) ||
      !IsTable(intr.map_rgb_y, intr.map_rgb_x.rows, in.Wc, CV_32FC1)) {
    LOGE("camera model size not correct. rays [", intr.rays_rot.cols, " x ", intr.rays_rot.rows, "] ratio [",
         intr.ray_inv_norm.cols, " x ", intr.ray_inv_norm.rows, "] map [", intr.map_rgb_x.cols, " x ",
         intr.map_rgb_x.rows, "] for tof [", in.W, " x ", in.H, "] rgb [", in.Wc, " x ", in.Hc, "]");
    return -4;
  }
  std::vector<cv::Mat> rays;
  try {
    cv::split(intr.rays_rot, rays);
  }
  OV_CATCH_AS_RESULT
  if (g.BuildKernel(pav8g::kRefine) != 0 || g.BuildKernel(pav8g::kRemap) != 0) return -1;
  // The maps are laid out for 4:2:0 colour; the luma rows are the top two thirds.
  const cv::Mat map_x = intr.map_rgb_x.rowRange(0, map_rows), map_y = intr.map_rgb_y.rowRange(0, map_rows);
  ret = g.AllocateBuffers(in.W, in.H, in.Wc, in.Hc, lut0.rows, lut1.rows);
  if (ret != 0) return ret;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  const std::pair<cl_mem, const cv::Mat*> uploads[] = {
      {g.ratio_buf, &intr.ray_inv_norm}, {g.lut0_buf, &lut0},     {g.lut1_buf, &lut1},   {g.ray_x_buf, &rays[0]},
      {g.ray_y_buf, &rays[1]},           {g.ray_z_buf, &rays[2]}, {g.map_x_buf, &map_x}, {g.map_y_buf, &map_y}};
  cl_int err = CL_SUCCESS;
  for (const auto& u : uploads)
    err |= clEnqueueWriteBuffer(ctx->cmdque(), u.first, CL_FALSE, 0, u.second->total() * u.second->elemSize(),
                                u.second->data, 0, nullptr, nullptr);
  // The host tables must outlive the uploads.
  err |= clFinish(ctx->cmdque());
  if (err != CL_SUCCESS) {
    LOGE("clEnqueueWriteBuffer");
    return -1;
  }
  g.uploaded_intr = in.intr;
  g.uploaded_wiggling = in.wiggling;
  g.uploaded_freq1 = in.calc->freq1;
  g.uploaded_freq2 = in.calc->freq2;
  return 0;
}

bool Serves(const Pav8G_CL& g, const Inputs& in) {
  return g.uploaded_intr.lock() == in.intr && g.uploaded_wiggling.lock() == in.wiggling &&
         g.uploaded_freq1 == in.calc->freq1 && g.uploaded_freq2 == in.calc->freq2 && g.tof_width == in.W &&
         g.tof_height == in.H && g.rgb_width == in.Wc && g.rgb_height == in.Hc && g.rgb_type == in.rgb_type;
}

// The holder for this call: the handle's own while it still serves the
// handle's objects, else a new one stored only once its set-up succeeded.
int Holder(ALGO_PARAMS* p, const Inputs& in, std::shared_ptr<Pav8G_CL>* out) {
  std::shared_ptr<Pav8G_CL> g = p->pav8g_cl;
  if (g && Serves(*g, in)) {
    *out = g;
    return 0;
  }
  auto fresh = std::make_shared<Pav8G_CL>();
  const int ret = SetUp(*fresh, in);
  if (ret != 0) return ret;
  if (g) {
    // The current images may still show the old holder's pixels.
    for (cv::Mat* m : {&p->cur_depth, &p->cur_rgb})
      if (m->data != nullptr && (m->data == g->depth_svm.data || m->data == g->rgb_remap_svm.data)) m->release();
  }
  p->pav8g_cl = fresh;
  ProcessMark mark{};
  int32_t* marks = &mark.depth_wiggling;
  for (int i = 0; i < 13; ++i) marks[i] = 1;
  SetProcessMark(p, mark);
  *out = fresh;
  return 0;
}

struct FrameValues {
  float t0 = 0, t1 = 0, T = 0;
  int32_t temp_delta = 0;
  float fx = 0, fy = 0, cx = 0, cy = 0, tx = 0, ty = 0, tz = 0;
};

// The nominal unambiguous range of a frequency (MHz) in mm, per phase count.
float PhaseStep(int32_t freq) {
  return static_cast<float>(3e11 / (static_cast<double>(freq) * 2 * 1e6) * 6.103515625e-05);
}

// The enqueued frame. On failure the caller drains the queue.
int RunFrame(Pav8G_CL& g, const Inputs& in, const cv::Mat& tof, const cv::Mat& rgb, const VariableParam& vp,
             const FrameValues& fv) {
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  // Coarse-grained SVM: the results go back to the device before it writes them.
  g.UNMAP(g.rgb_remap_svm);
  g.UNMAP(g.depth_svm);

  // One work item per UYVY group: half the colour width.
  const size_t remap_g[2] = {RoundUp16((static_cast<size_t>(in.Wc) + 1) / 2), RoundUp16(in.Hc)};
  const size_t split_g[2] = {RoundUp16(in.W / 4), RoundUp16(in.H)};
  const size_t filter_g[2] = {RoundUp16(Blocks4(in.W)), RoundUp16(Blocks4(in.H))};
  const size_t pixels = static_cast<size_t>(in.W) * in.H;
  const size_t align_g[1] = {RoundUp16((pixels + 7) / 8)};
  const size_t refine_g[2] = {RoundUp16(in.Wc / 4), RoundUp16(in.Hc / 4)};
  const size_t local2[2] = {kLocal, kLocal}, local1[1] = {kLocal};

  CopyIn(rgb, g.rgb_svm, &g.rgb_copy_event);
  cl_int err =
      Enqueue(g.remap_kernel,
              {Svm(g.rgb_svm), Svm(g.rgb_remap_svm), Mem(g.map_x_buf), Mem(g.map_y_buf), Val(in.Hc), Val(in.Wc)}, 2,
              remap_g, local2, nullptr, &g.remap_event);
  if (err != CL_SUCCESS) {
    LOGE("remap ", err);
    return -1;
  }
  CopyIn(tof, g.tof_svm, &g.tof_copy_event);
  const int32_t z_delta = vp.depth_offset, minimum = vp.min_depth, maximum = vp.max_depth;
  if (vp.enable_wiggling != 0) {
    err = Enqueue(g.split_to_z_kernel,
                  {Svm(g.tof_svm), Mem(g.split_buf), Mem(g.lut0_buf), Mem(g.lut1_buf), Mem(g.ratio_buf), Val(in.H),
                   Val(in.W), Val(fv.t0), Val(fv.t1), Val(g.lut0_size), Val(g.lut1_size), Val(fv.T), Val(fv.temp_delta),
                   Val(z_delta), Val(minimum), Val(maximum)},
                  2, split_g, local2, nullptr, &g.split_event);
  } else {
    err = Enqueue(g.split_kernel,
                  {Svm(g.tof_svm), Mem(g.split_buf), Mem(g.ratio_buf), Val(in.H), Val(in.W), Val(z_delta), Val(minimum),
                   Val(maximum)},
                  2, split_g, local2, nullptr, &g.split_event);
  }
  if (err != CL_SUCCESS) {
    LOGE("split ", err);
    return -1;
  }
  const int32_t step = in.W * 2, offset = 0;
  err = Enqueue(g.median_kernel, {Mem(g.split_buf), Mem(g.median_buf), Val(step), Val(offset), Val(in.H), Val(in.W)}, 2,
                filter_g, local2, &g.split_event, &g.median_event);
  if (err != CL_SUCCESS) {
    LOGE("median ", err);
    return -1;
  }
  ReleaseEvent(g.split_event);
  const float k1 = 0.05f, k0 = 10.0f;
  err = Enqueue(g.rmflypixel_kernel,
                {Mem(g.median_buf), Mem(g.rmfly_buf), Val(step), Val(offset), Val(in.H), Val(in.W), Val(k1), Val(k0)},
                2, filter_g, local2, &g.median_event, &g.rmfly_event);
  if (err != CL_SUCCESS) {
    LOGE("rmfly ", err);
    return -1;
  }
  ReleaseEvent(g.median_event);
  const uint16_t zero = 0;
  err = clEnqueueFillBuffer(ctx->cmdque(), g.align_buf, &zero, sizeof(zero), 0,
                            static_cast<size_t>(in.Wc) * in.Hc * sizeof(uint16_t), 0, nullptr, nullptr);
  const int32_t total = static_cast<int32_t>(pixels);
  err |= Enqueue(
      g.align_kernel,
      {Mem(g.rmfly_buf), Mem(g.align_buf), Mem(g.ray_x_buf), Mem(g.ray_y_buf), Mem(g.ray_z_buf), Val(fv.fx), Val(fv.fy),
       Val(fv.cx), Val(fv.cy), Val(fv.tx), Val(fv.ty), Val(fv.tz), Val(in.Hc), Val(in.Wc), Val(total)},
      1, align_g, local1, &g.rmfly_event, &g.align_event);
  if (err != CL_SUCCESS) {
    LOGE("align ", err);
    return -1;
  }
  ReleaseEvent(g.rmfly_event);
  err = Enqueue(g.refine_kernel, {Mem(g.align_buf), Svm(g.depth_svm), Val(in.Hc), Val(in.Wc)}, 2, refine_g, local2,
                &g.align_event, &g.refine_event);
  if (err != CL_SUCCESS) {
    LOGE("refine ", err);
    return -1;
  }
  ReleaseEvent(g.align_event);
  std::vector<cl_event> last;
  for (cl_event e : {g.remap_event, g.refine_event})
    if (e != nullptr) last.push_back(e);
  if (!last.empty() && clWaitForEvents(static_cast<cl_uint>(last.size()), last.data()) != CL_SUCCESS) {
    LOGE("clWaitForEvents");
    return -1;
  }
  ReleaseFrameEvents(g);
  g.MAPCPU(g.rgb_remap_svm);
  g.MAPCPU(g.depth_svm);
  return 0;
}

// Checks, set-up and frame; exceptions are the caller's to catch.
int Process(ALGO_PARAMS* p, const OvMat& tof_in, const OvMat& rgb_in, const VariableParam& vp) {
  if (g_qv_log_level < 0) LOGD("start");
  if (p == nullptr) {
    LOGE(kNullHandle, "handle");
    return -3;
  }
  Inputs in;
  in.calc = p->tof_calc_param;
  in.intr = p->intr_info;
  in.wiggling = p->wiggling_param;
  in.temperature = p->temp_calib_param;
  if (!in.calc) {
    LOGE(kNullHandle, "TofCalculationParam");
    return -3;
  }
  if (!in.intr) {
    LOGE(kNullHandle, "intri");
    return -3;
  }
  in.W = in.calc->raw_subframe_width;
  in.H = in.calc->raw_subframe_height;
  in.Wc = in.intr->rgb_width;
  in.Hc = in.intr->rgb_height;
  cv::Mat tof, rgb;
  try {
    tof = OvMat2CvMat(tof_in);
    rgb = OvMat2CvMat(rgb_in);
  } catch (const cv::Exception& e) {
    // A row step that is not a whole number of elements, or a negative size.
    LOGE("input image not correct. ", e.what());
    return -4;
  }
  // The kernels tile the ToF rows by 4 and the projection by 8 pixels, the
  // colour image by 4 x 4 blocks; there is no other path for other sizes.
  if (in.W <= 0 || in.H <= 0 || tof.rows != 2LL * in.H || tof.cols != in.W || tof.type() != CV_16UC2 || in.W % 4 != 0 ||
      (static_cast<int64_t>(in.W) * in.H) % 8 != 0) {
    LOGE("input tof size not correct. ", SizeTail(tof));
    return -4;
  }
  if (in.Wc <= 0 || in.Hc <= 0 || rgb.rows != in.Hc || rgb.cols != in.Wc || rgb.type() != CV_8UC2 || in.Wc % 4 != 0 ||
      in.Hc % 4 != 0) {
    LOGE("input rgb size not correct. ", SizeTail(rgb));
    return -4;
  }
  FrameValues fv;
  if (vp.enable_wiggling != 0) {
    if (in.calc->freq1 <= 0 || in.calc->freq2 <= 0 || !(in.calc->period1 > 0.0f) || !std::isfinite(in.calc->period1)) {
      LOGE("input frequency not correct ", in.calc->freq1, " ", in.calc->freq2, " period ", in.calc->period1);
      return -4;
    }
    fv.t0 = PhaseStep(in.calc->freq1);
    fv.t1 = PhaseStep(in.calc->freq2);
    fv.T = in.calc->period1;
  }
  std::shared_ptr<Pav8G_CL> holder;
  int ret = Holder(p, in, &holder);
  if (ret != 0) return ret;
  Pav8G_CL& g = *holder;

  if (g_qv_save_image) {
    Dump(g_dump_src_rgb, rgb, p, "src_rgb.bin");
    Dump(g_dump_src_tof, tof, p, "src_tof.bin");
  }
  if (vp.enable_wiggling != 0) {
    if (!in.temperature) {
      LOGE(kNullHandle, "temperature");
      return -3;
    }
    const double delta = in.temperature->getDelta(vp.temperature);
    if (!std::isfinite(delta) || std::fabs(delta) >= 2147483648.0) {
      LOGE("input temperature not correct ", vp.temperature);
      return -4;
    }
    fv.temp_delta = static_cast<int32_t>(delta);
  }
  const cv::Mat& K = in.intr->intr_rgb_undist;
  const cv::Mat& t = in.intr->trans_tof_to_rgb;
  if (K.rows != 3 || K.cols != 3 || K.type() != CV_64FC1 || t.total() != 3 || t.type() != CV_64FC1) {
    LOGE("camera model size not correct. intrinsic ", SizeTail(K), " translation ", SizeTail(t));
    return -4;
  }
  fv.fx = static_cast<float>(K.at<double>(0, 0));
  fv.fy = static_cast<float>(K.at<double>(1, 1));
  fv.cx = static_cast<float>(K.at<double>(0, 2));
  fv.cy = static_cast<float>(K.at<double>(1, 2));
  fv.tx = static_cast<float>(t.at<double>(0));
  fv.ty = static_cast<float>(t.at<double>(1));
  fv.tz = static_cast<float>(t.at<double>(2));

  ret = RunFrame(g, in, tof, rgb, vp, fv);
  if (ret != 0) {
    // The queue may still read the caller's buffers: drain it before they go.
    clFinish(CL_CONTEXT::GetInstance()->cmdque());
    ReleaseFrameEvents(g);
    return ret;
  }
  p->cur_rgb = g.rgb_remap_svm;
  p->cur_depth = g.depth_svm;
  if (g_qv_save_image) {
    Dump(g_dump_dst_rgb, g.rgb_remap_svm, p, "dst_rgb.bin");
    Dump(g_dump_dst_depth, g.depth_svm, p, "dst_depth.bin");
  }
  return 0;
}

}  // namespace
}  // namespace pav8
}  // namespace qv

extern "C" {

int ProcessImagePav8G(void* handle, OvMat tof, OvMat rgb, VariableParam variable_param) {
  try {
    return qv::pav8::Process(static_cast<qv::ALGO_PARAMS*>(handle), tof, rgb, variable_param);
  } catch (const cv::Exception& e) {
    LOGE(e.what());
    return -26;
  } catch (const std::bad_alloc& e) {
    LOGE(e.what());
    return -26;
  } catch (...) {
    LOGE("unknow error");
    return -1;
  }
}

}  // extern "C"
